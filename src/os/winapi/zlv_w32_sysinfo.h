// zlv_w32_sysinfo.h -- the stand-in layer's system information: processor
// count, page size, allocation granularity, and the processor
// identification instruction.
//
// The record keeps the documented Windows field order and widths. The
// allocation granularity is the Windows 64 KB, not the Linux page, because
// shared mappings are placed at addresses advanced by it and every process
// must compute the same ones. Only standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"

typedef uintptr_t DWORD_PTR;

#define PROCESSOR_ARCHITECTURE_INTEL   0
#define PROCESSOR_ARCHITECTURE_ARM64   12
#define PROCESSOR_ARCHITECTURE_AMD64   9
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xffff

#define PROCESSOR_INTEL_386     386
#define PROCESSOR_INTEL_486     486
#define PROCESSOR_INTEL_PENTIUM 586
#define PROCESSOR_AMD_X8664     8664

#define W32_ALLOCATION_GRANULARITY (64 * 1024)

struct SYSTEM_INFO {
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};

void GetSystemInfo(SYSTEM_INFO *si);

// The processor identification instruction for leaf `leaf` (sub-leaf 0):
// regs receives EAX, EBX, ECX, EDX in that order. On a processor without it
// all four are 0.
void w32_cpuid(int regs[4], int leaf);
