// zlv_rwlock.h -- a read-write lock on one 32-bit word.
//
// The word is 0 when free, all ones while a writer holds it, and otherwise
// the number of readers. Readers never wait for each other; a writer waits
// until the count drops to 0 and has no priority over arriving readers, so
// the lock suits data that many read and few rarely change.
#pragma once

#include "core/zlv_core.h"

#define ZLV_RWLOCK_WLOCK ((zlv_atomic_uint_t) -1)

void zlv_rwlock_wlock(zlv_atomic_t *lock);
void zlv_rwlock_rlock(zlv_atomic_t *lock);
// Releases a writer's or one reader's hold, whichever the word shows.
void zlv_rwlock_unlock(zlv_atomic_t *lock);
// The writer becomes the only reader, letting other readers in.
void zlv_rwlock_downgrade(zlv_atomic_t *lock);
