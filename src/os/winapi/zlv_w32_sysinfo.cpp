// zlv_w32_sysinfo.cpp -- GetSystemInfo and the processor identification
// instruction over Linux.
//
// The processor count is the number of online processors (what Windows
// reports for the processor group), not the affinity of this process. The
// active-processor mask has one bit per processor up to the width of the
// field. The application address range is the x86-64 user half without the
// first and last 64 KB, as Windows reports it.
#include "os/winapi/zlv_w32_sysinfo.h"

#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

void
w32_cpuid(int regs[4], int leaf)
{
    unsigned a = 0, b = 0, c = 0, d = 0;

#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count((unsigned) leaf, 0, a, b, c, d);
#endif

    regs[0] = (int) a;
    regs[1] = (int) b;
    regs[2] = (int) c;
    regs[3] = (int) d;
}

void
GetSystemInfo(SYSTEM_INFO *si)
{
    long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
    if (ncpu < 1) {
        ncpu = 1;
    }

    long page = sysconf(_SC_PAGESIZE);
    if (page < 1) {
        page = 4096;
    }

#if defined(__x86_64__)
    si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    si->dwProcessorType = PROCESSOR_AMD_X8664;
#elif defined(__i386__)
    si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    si->dwProcessorType = PROCESSOR_INTEL_PENTIUM;
#elif defined(__aarch64__)
    si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
    si->dwProcessorType = 0;
#else
    si->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
    si->dwProcessorType = 0;
#endif

    si->wReserved = 0;
    si->dwPageSize = (DWORD) page;
    si->lpMinimumApplicationAddress = (LPVOID) (uintptr_t) W32_ALLOCATION_GRANULARITY;
    si->lpMaximumApplicationAddress =
        (LPVOID) (uintptr_t) (sizeof(void *) == 8 ? 0x00007ffffffeffffULL : 0x7ffeffffUL);

    const unsigned bits = sizeof(DWORD_PTR) * 8;
    si->dwActiveProcessorMask =
        (unsigned long) ncpu >= bits ? ~(DWORD_PTR) 0 : ((DWORD_PTR) 1 << ncpu) - 1;
    si->dwNumberOfProcessors = (DWORD) ncpu;
    si->dwAllocationGranularity = W32_ALLOCATION_GRANULARITY;

    // Level and revision as Windows derives them for x86: the family, and
    // the model and stepping bytes of leaf 1.
    int regs[4];
    w32_cpuid(regs, 0);
    if (regs[0] >= 1) {
        w32_cpuid(regs, 1);
        unsigned eax = (unsigned) regs[0];
        unsigned family = (eax >> 8) & 0xf;
        unsigned model = (eax >> 4) & 0xf;
        if (family == 0xf) {
            family += (eax >> 20) & 0xff;
        }
        if (family == 0x6 || family >= 0xf) {
            model |= ((eax >> 16) & 0xf) << 4;
        }
        si->wProcessorLevel = (WORD) family;
        si->wProcessorRevision = (WORD) ((model << 8) | (eax & 0xf));
    } else {
        si->wProcessorLevel = 0;
        si->wProcessorRevision = 0;
    }
}
