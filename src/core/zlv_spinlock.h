// zlv_spinlock.h -- the busy-waiting lock on one 32-bit word, and the common
// try that every lock of the system is built on.
//
// A lock word is read first and swapped only when it holds the free value:
// the plain read is a hint that keeps a busy word out of the locked
// instruction's way. Waiting spins with a doubling idle loop (only when more
// than one processor can run the holder meanwhile) and then yields the
// processor; nothing here sleeps on a kernel object.
#pragma once

#include "core/zlv_core.h"

// The longest idle loop between two tries is half the spin bound; the
// default bound of the mutex and of the read-write lock.
#define ZLV_SPINLOCK_SPIN 2048

// Lets another thread run; on one processor this is how the holder gets to
// release the word.
#define zlv_sched_yield() (void) SwitchToThread()

// The common try: 1 when the word went from 0 to `value`.
static inline zlv_uint_t
zlv_trylock(zlv_atomic_t *lock, zlv_atomic_uint_t value)
{
    return zlv_atomic_load(lock) == 0 && zlv_atomic_cmp_set(lock, 0, value);
}

// The holder of a spin lock releases it by storing the free value.
static inline void
zlv_unlock(zlv_atomic_t *lock)
{
    zlv_atomic_store(lock, 0);
}

// Returns holding `lock` with `value` stored in it. `spin` bounds the idle
// loop (1, 2, 4, ... below `spin` rounds between tries).
void zlv_spinlock(zlv_atomic_t *lock, zlv_atomic_uint_t value, zlv_uint_t spin);
