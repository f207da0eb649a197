// zlv_rwlock.cpp -- the read-write lock.
//
// A writer takes the word from 0 to all ones with the spin lock's loop. A
// reader swaps the current count for the count plus one whenever the word
// is not all ones; the swap fails when another reader or a writer changed
// the word in between, and the reader then spins and retries. Unlock tells
// the two holders apart by the word alone: all ones can only be the writer,
// anything else is a reader count that is decremented atomically.
#include "core/zlv_core.h"

static zlv_uint_t
zlv_rwlock_try_read(zlv_atomic_t *lock)
{
    zlv_atomic_uint_t readers = zlv_atomic_load(lock);

    return readers != ZLV_RWLOCK_WLOCK && zlv_atomic_cmp_set(lock, readers, readers + 1);
}

void
zlv_rwlock_wlock(zlv_atomic_t *lock)
{
    zlv_spinlock(lock, ZLV_RWLOCK_WLOCK, ZLV_SPINLOCK_SPIN);
}

void
zlv_rwlock_rlock(zlv_atomic_t *lock)
{
    for (;;) {
        if (zlv_rwlock_try_read(lock)) {
            return;
        }

        if (zlv_ncpu > 1) {
            for (zlv_uint_t n = 1; n < ZLV_SPINLOCK_SPIN; n <<= 1) {
                for (zlv_uint_t i = 0; i < n; i++) {
                    zlv_cpu_pause();
                }

                if (zlv_rwlock_try_read(lock)) {
                    return;
                }
            }
        }

        zlv_sched_yield();
    }
}

void
zlv_rwlock_unlock(zlv_atomic_t *lock)
{
    if (zlv_atomic_load(lock) == ZLV_RWLOCK_WLOCK) {
        (void) zlv_atomic_cmp_set(lock, ZLV_RWLOCK_WLOCK, 0);
        return;
    }

    // A reader leaves; a free word here means an unlock without a lock.
    zlv_atomic_uint_t readers = zlv_atomic_fetch_add(lock, -1);
    assert(readers != 0);
    (void) readers;
}

void
zlv_rwlock_downgrade(zlv_atomic_t *lock)
{
    if (zlv_atomic_load(lock) == ZLV_RWLOCK_WLOCK) {
        zlv_atomic_store(lock, 1);
    }
}
