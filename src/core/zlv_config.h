// zlv_config.h -- the base types and build-wide constants.
//
// Every source file starts its includes with this header (through zlv_core.h).
// It pulls in only standard C++ headers: platform headers stay behind the
// stand-in layer in src/os/winapi/*.cpp.
#pragma once

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#define ZELVA_VERSION    "1.31.3"
#define ZELVA_VER        "palomeria/" ZELVA_VERSION
#define ZELVA_VER_BUILD  ZELVA_VER
#define ZELVA_VAR        "ZELVA"
#define ZLV_PROGRAM_NAME "zelva"
#define zelva_version    1031003

// Signed and unsigned machine words.
typedef intptr_t zlv_int_t;
typedef uintptr_t zlv_uint_t;
typedef intptr_t zlv_flag_t;
typedef unsigned char u_char;

// 32-bit words shared between threads and processes.
typedef int32_t zlv_atomic_int_t;
typedef uint32_t zlv_atomic_uint_t;
typedef volatile uint32_t zlv_atomic_t;

#define ZLV_INT32_LEN        (sizeof("-2147483648") - 1)
#define ZLV_INT64_LEN        (sizeof("-9223372036854775808") - 1)
#define ZLV_INT_T_LEN        ZLV_INT64_LEN
#define ZLV_ATOMIC_T_LEN     (sizeof("-2147483648") - 1)
#define ZLV_MAX_INT_T_VALUE  INT64_MAX
#define ZLV_MAX_UINT32_VALUE 0xffffffffU
#define ZLV_MAX_INT32_VALUE  0x7fffffff

// Pool allocations and aligned records use the machine word on this platform.
#define ZLV_ALIGNMENT      sizeof(uintptr_t)
#define ZLV_POOL_ALIGNMENT 8

#define zlv_align(d, a) (((d) + ((a) -1)) & ~((a) -1))
#define zlv_align_ptr(p, a) \
    (u_char *) (((uintptr_t) (p) + ((uintptr_t) (a) -1)) & ~((uintptr_t) (a) -1))

#define zlv_abs(value)      (((value) >= 0) ? (value) : -(value))
#define zlv_max(val1, val2) (((val1) < (val2)) ? (val2) : (val1))
#define zlv_min(val1, val2) (((val1) > (val2)) ? (val2) : (val1))

#define ZLV_MAXHOSTNAMELEN 256
#define ZLV_MAX_PATH       4096
