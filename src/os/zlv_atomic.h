// zlv_atomic.h -- 32-bit atomic words shared between threads and processes.
//
// Counters and lock words live in shared zones as plain 32-bit words, so the
// operations work on the words in place (the compiler's atomic built-ins)
// rather than on std::atomic objects. Compare-and-swap and fetch-and-add are
// full barriers.
#pragma once

#include "core/zlv_config.h"

#define ZLV_HAVE_ATOMIC_OPS 1

static inline zlv_uint_t
zlv_atomic_cmp_set(zlv_atomic_t *lock, zlv_atomic_uint_t old, zlv_atomic_uint_t set)
{
    return __atomic_compare_exchange_n(lock, &old, set, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Returns the value before the addition.
static inline zlv_atomic_uint_t
zlv_atomic_fetch_add(zlv_atomic_t *value, zlv_atomic_int_t add)
{
    return __atomic_fetch_add(value, (zlv_atomic_uint_t) add, __ATOMIC_SEQ_CST);
}

static inline zlv_atomic_uint_t
zlv_atomic_load(const zlv_atomic_t *value)
{
    return __atomic_load_n(value, __ATOMIC_ACQUIRE);
}

static inline void
zlv_atomic_store(zlv_atomic_t *value, zlv_atomic_uint_t v)
{
    __atomic_store_n(value, v, __ATOMIC_RELEASE);
}

static inline uint64_t
zlv_atomic_fetch_add64(volatile uint64_t *value, uint64_t add)
{
    return __atomic_fetch_add(value, add, __ATOMIC_SEQ_CST);
}

#define zlv_memory_barrier() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#define zlv_cpu_pause()      __builtin_ia32_pause()
