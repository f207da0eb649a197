// zlv_palloc.h -- region allocators (pools) and their cleanups.
//
// A pool hands out small pieces by bumping a pointer inside large blocks and
// releases everything at once when destroyed. Requests above `max` become
// separate heap blocks that alone can be freed early. Anything that must be
// released with the owner registers a cleanup; cleanups run newest first.
// Aligned pieces start at multiples of ZLV_POOL_ALIGNMENT: 8 bytes on this
// platform (the machine word), not the 4 of the 32-bit design.
#pragma once

#include "core/zlv_core.h"

// Requests up to this size may be served from a pool's blocks.
#define ZLV_MAX_ALLOC_FROM_POOL (zlv_pagesize - 1)

#define ZLV_DEFAULT_POOL_SIZE   (16 * 1024)
#define ZLV_POOL_ALIGNMENT_SIZE 16
// Room for the pool record and two large records of two pointers each (a
// record that holds more only costs the first large piece a new block).
#define ZLV_MIN_POOL_SIZE \
    zlv_align((sizeof(zlv_pool_t) + 2 * 2 * sizeof(void *)), ZLV_POOL_ALIGNMENT_SIZE)

typedef void (*zlv_pool_cleanup_pt)(void *data);

struct zlv_pool_cleanup_t {
    zlv_pool_cleanup_pt handler; // none means disarmed
    void *data;
    zlv_pool_cleanup_t *next;
};

struct zlv_pool_large_t {
    zlv_pool_large_t *next;
    void *alloc; // none after an early free
    size_t size; // 0: aligned, straight back to the heap
};

struct zlv_pool_data_t {
    u_char *last;
    u_char *end;
    zlv_pool_t *next;
    zlv_uint_t failed;
};

struct zlv_pool_t {
    zlv_pool_data_t d;
    size_t max;
    zlv_pool_t *current;
    zlv_chain_t *chain;
    zlv_pool_large_t *large;
    zlv_pool_cleanup_t *cleanup;
    zlv_log_t *log;
};

struct zlv_pool_cleanup_file_t {
    zlv_fd_t fd;
    u_char *name;
    zlv_log_t *log;
};

zlv_pool_t *zlv_create_pool(size_t size, zlv_log_t *log);
void zlv_destroy_pool(zlv_pool_t *pool);
void zlv_reset_pool(zlv_pool_t *pool);

// Every piece not served from the current block's room: a later block, a
// new block, or a large piece.
void *zlv_palloc_slow(zlv_pool_t *pool, size_t size, bool align);

// The common case, a piece from the current block, is inline: a request
// takes a few dozen pieces, and the call cost as much as the bump itself.
inline void *
zlv_palloc_fast(zlv_pool_t *pool, size_t size, bool align)
{
    zlv_pool_t *p = pool->current;
    u_char *m = p->d.last;

    if (align) {
        m = zlv_align_ptr(m, ZLV_POOL_ALIGNMENT);
    }

    // Rounding up may step past the end of a block of an odd size.
    if (size <= pool->max && m <= p->d.end && (size_t) (p->d.end - m) >= size) {
        p->d.last = m + size;
        return m;
    }

    return zlv_palloc_slow(pool, size, align);
}

inline void *
zlv_palloc(zlv_pool_t *pool, size_t size)
{
    return zlv_palloc_fast(pool, size, true);
}

inline void *
zlv_pnalloc(zlv_pool_t *pool, size_t size)
{
    return zlv_palloc_fast(pool, size, false);
}

inline void *
zlv_pcalloc(zlv_pool_t *pool, size_t size)
{
    void *p = zlv_palloc_fast(pool, size, true);
    if (p) {
        (void) memset(p, 0, size);
    }

    return p;
}
void *zlv_pmemalign(zlv_pool_t *pool, size_t size, size_t alignment);
zlv_int_t zlv_pfree(zlv_pool_t *pool, void *p);

zlv_pool_cleanup_t *zlv_pool_cleanup_add(zlv_pool_t *p, size_t size);
void zlv_pool_run_cleanup_file(zlv_pool_t *p, zlv_fd_t fd);
void zlv_pool_cleanup_file(void *data);
void zlv_pool_delete_file(void *data);
