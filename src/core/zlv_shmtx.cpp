// zlv_shmtx.cpp -- the cross-process mutex over a word in shared memory.
//
// Locking is the spin lock's loop with the process id as the held value, so
// the word always names its holder. Unlocking swaps only the own id back to
// 0: a process that does not hold the mutex cannot free it by mistake, and a
// forced unlock swaps only the given dead holder's id, so it cannot break a
// lock that a live process took in the meantime.
#include "core/zlv_core.h"

// The cycle belongs to the start-up code. Zones can be locked before the
// first cycle exists, and programs that link no cycle at all (tools, tests)
// use the mutex too, so the debug lines go to the cycle's log only when
// there is one.
#pragma weak zlv_cycle

static void
zlv_shmtx_debug(const char *text)
{
    if (&zlv_cycle == nullptr || zlv_cycle == nullptr || zlv_cycle->log == nullptr) {
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, zlv_cycle->log, 0, "%s", text);
}

zlv_int_t
zlv_shmtx_create(zlv_shmtx_t *mtx, zlv_shmtx_sh_t *addr, u_char *name)
{
    mtx->lock = &addr->lock;

    if (mtx->spin == (zlv_uint_t) -1) {
        return ZLV_OK;
    }

    mtx->spin = ZLV_SPINLOCK_SPIN;

    return ZLV_OK;
}

void
zlv_shmtx_destroy(zlv_shmtx_t *mtx)
{
}

zlv_uint_t
zlv_shmtx_trylock(zlv_shmtx_t *mtx)
{
    assert(zlv_pid != 0);

    return zlv_trylock(mtx->lock, zlv_pid);
}

void
zlv_shmtx_lock(zlv_shmtx_t *mtx)
{
    assert(zlv_pid != 0);

    zlv_shmtx_debug("shmtx lock");

    zlv_spinlock(mtx->lock, zlv_pid, mtx->spin);
}

void
zlv_shmtx_unlock(zlv_shmtx_t *mtx)
{
    if (mtx->spin != (zlv_uint_t) -1) {
        zlv_shmtx_debug("shmtx unlock");
    }

    (void) zlv_atomic_cmp_set(mtx->lock, zlv_pid, 0);
}

zlv_uint_t
zlv_shmtx_force_unlock(zlv_shmtx_t *mtx, zlv_pid_t pid)
{
    zlv_shmtx_debug("shmtx forced unlock");

    return zlv_atomic_cmp_set(mtx->lock, pid, 0);
}
