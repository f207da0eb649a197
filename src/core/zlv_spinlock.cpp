// zlv_spinlock.cpp -- the waiting loop shared by the spin lock, the
// cross-process mutex and the writer side of the read-write lock.
//
// One round is a try, then, with several processors, up to log2(spin) more
// tries separated by idle loops of 1, 2, 4, ... rounds of the processor's
// pause hint, then a yield. The pause keeps the idle loop from being optimised
// away and leaves the pipeline to the sibling hardware thread. On a single
// processor spinning cannot help (the holder is not running), so every
// failed try yields at once.
#include "core/zlv_core.h"

void
zlv_spinlock(zlv_atomic_t *lock, zlv_atomic_uint_t value, zlv_uint_t spin)
{
    assert(value != 0);

    for (;;) {
        if (zlv_trylock(lock, value)) {
            return;
        }

        if (zlv_ncpu > 1) {
            for (zlv_uint_t n = 1; n < spin; n <<= 1) {
                for (zlv_uint_t i = 0; i < n; i++) {
                    zlv_cpu_pause();
                }

                if (zlv_trylock(lock, value)) {
                    return;
                }
            }
        }

        zlv_sched_yield();
    }
}
