// zlv_cpuinfo.cpp -- the cache line size by processor vendor and family.
//
// The vendor text is the EBX, EDX and ECX bytes of leaf 0, in that order
// (that is how "GenuineIntel" reads). For Intel family 6 the model is
// compared with the extended model bits moved down next to the model bits:
// models above 0xcf (the Pentium M and everything after) have 64-byte lines,
// the older ones 32.
#include "core/zlv_core.h"
#include "os/winapi/zlv_w32_sysinfo.h"

zlv_uint_t
zlv_cpuinfo_cacheline(const u_char *vendor, uint32_t leaf1_eax)
{
    if (zlv_memcmp(vendor, "GenuineIntel", 12) == 0) {
        switch ((leaf1_eax & 0xf00) >> 8) {

        case 5: // Pentium
            return 32;

        case 6: { // Pentium Pro, II, III, M and the Core families
            uint32_t model = ((leaf1_eax & 0xf0000) >> 8) | (leaf1_eax & 0xf0);
            return model > 0xcf ? 64 : 32;
        }

        case 15: // Pentium 4 and Netburst Xeon
            return 128;

        default:
            return 0;
        }
    }

    if (zlv_memcmp(vendor, "AuthenticAMD", 12) == 0) {
        return 64;
    }

    return 0;
}

void
zlv_cpuinfo(void)
{
    int regs[4];

    w32_cpuid(regs, 0);
    if (regs[0] == 0) {
        return;
    }

    u_char vendor[12];
    zlv_memcpy(&vendor[0], &regs[1], 4); // EBX
    zlv_memcpy(&vendor[4], &regs[3], 4); // EDX
    zlv_memcpy(&vendor[8], &regs[2], 4); // ECX

    w32_cpuid(regs, 1);

    zlv_uint_t size = zlv_cpuinfo_cacheline(vendor, (uint32_t) regs[0]);
    if (size) {
        zlv_cacheline_size = size;
    }
}
