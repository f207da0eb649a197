// zlv_shmtx.h -- the mutex shared between processes.
//
// The mutex is one 32-bit word in shared memory holding 0 when free and the
// holder's process id otherwise. It records a process, not a thread: another
// thread of the holding process waits like any other process, and any thread
// of the holder may release it. Because the owner is known, a lock left behind
// by a process that died can be broken with zlv_shmtx_force_unlock.
#pragma once

#include "core/zlv_core.h"

// The shared part, placed inside a shared zone.
struct zlv_shmtx_sh_t {
    zlv_atomic_t lock; // 0 or the holder's process id
};

// A process's handle on the mutex.
struct zlv_shmtx_t {
    zlv_atomic_t *lock;
    zlv_uint_t spin; // spin bound; all ones: only ever tried, never waited for
};

static_assert(sizeof(zlv_shmtx_sh_t) == 4, "the shared mutex word is 32 bits");

// Points `mtx` at the word of `addr`. The spin bound becomes 2048 unless the
// caller preset it to all ones. `name` is not used on this platform.
zlv_int_t zlv_shmtx_create(zlv_shmtx_t *mtx, zlv_shmtx_sh_t *addr, u_char *name);
void zlv_shmtx_destroy(zlv_shmtx_t *mtx);

// 1 when taken, 0 when another process (or this one) holds it.
zlv_uint_t zlv_shmtx_trylock(zlv_shmtx_t *mtx);
void zlv_shmtx_lock(zlv_shmtx_t *mtx);
// Releases the mutex if this process holds it; another holder's word is
// left alone.
void zlv_shmtx_unlock(zlv_shmtx_t *mtx);
// 1 when the mutex was held by `pid` and is now free, 0 otherwise.
zlv_uint_t zlv_shmtx_force_unlock(zlv_shmtx_t *mtx, zlv_pid_t pid);
