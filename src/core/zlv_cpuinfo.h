// zlv_cpuinfo.h -- the cache line size from the processor identification.
//
// Platform start-up fixes the cache line at 64 bytes; zlv_cpuinfo is offered
// to loadable modules that want the processor's own figure. Only Intel and
// AMD processors are recognised; anything else leaves the size alone.
#pragma once

#include "core/zlv_core.h"

// Sets zlv_cacheline_size from the processor identification.
void zlv_cpuinfo(void);

// The cache line size that a processor with this 12-byte vendor text and
// this EAX of leaf 1 has, or 0 when the identification says nothing.
zlv_uint_t zlv_cpuinfo_cacheline(const u_char *vendor, uint32_t leaf1_eax);
