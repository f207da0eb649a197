// zlv_palloc.cpp -- region allocators (pools) and their cleanups.
//
// A pool is a chain of equally sized blocks; the first block starts with the
// pool record itself. Small requests bump `last` of the first block from
// `current` on that has room; a block that keeps missing (more than five
// times while a new block had to be added) drops out of the search for good,
// so `current` only moves forward. Requests above `max` are heap blocks kept
// on the `large` list, which alone may be freed early; their records are
// reused among the five newest.
//
// Subtle: aligned pieces are aligned to ZLV_POOL_ALIGNMENT (8 bytes on this
// platform, where the classic design used 4), and rounding up may step past a
// block's end when the block size is not a multiple of it, so the room test
// checks that first. The pool's log may itself live in the pool, so every
// debug line of destruction is written before anything is freed.
//
// Blocks of destroyed pools are kept per thread (the eight last, of any
// size) and handed to the next pool or block of the same size: every request creates
// and destroys a pool of one or two blocks, and the heap's round trip for
// them cost more than the rest of the pool's work. A kept block is poisoned
// under the address sanitizer, so a use after the destroy is still caught.
// Large pieces up to zlv_pool_kept_large go the same way: a keep-alive
// connection frees its header buffer after every request and allocates it
// again for the next, and a response allocates its output buffers.
#include "core/zlv_core.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZLV_POOL_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZLV_POOL_POISON 1
#endif
#endif

#if defined(ZLV_POOL_POISON)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr zlv_uint_t zlv_pool_kept_max = 8;

// Larger heap pieces go straight back: they are rare, and eight of them
// would hold much memory for nothing.
constexpr size_t zlv_pool_kept_large = 64 * 1024;

struct zlv_pool_kept_t {
    zlv_uint_t n = 0;
    bool gone = false; // the thread is ending: blocks go back to the heap
    struct {
        void *block;
        size_t size;
    } kept[zlv_pool_kept_max];

    ~zlv_pool_kept_t()
    {
        while (n) {
            n--;
#if defined(ZLV_POOL_POISON)
            ASAN_UNPOISON_MEMORY_REGION(kept[n].block, kept[n].size);
#endif
            zlv_free(kept[n].block);
        }
        gone = true;
    }
};

thread_local zlv_pool_kept_t zlv_pool_kept;

// A block of `size` bytes: a kept one, else from the heap.
void *
zlv_pool_block_alloc(size_t size, zlv_log_t *log)
{
    zlv_pool_kept_t &k = zlv_pool_kept;

    for (zlv_uint_t i = k.n; i-- > 0;) {
        if (k.kept[i].size == size) {
            void *block = k.kept[i].block;
            k.n--;
            // Mostly the newest matches: nothing to move, no library call.
            if (i != k.n) {
                memmove(&k.kept[i], &k.kept[i + 1], (k.n - i) * sizeof(k.kept[0]));
            }
#if defined(ZLV_POOL_POISON)
            ASAN_UNPOISON_MEMORY_REGION(block, size);
#endif
            return block;
        }
    }

    return zlv_alloc(size, log);
}

void
zlv_pool_block_free(void *block, size_t size)
{
    zlv_pool_kept_t &k = zlv_pool_kept;

    if (k.gone) {
        zlv_free(block);
        return;
    }

    if (k.n == zlv_pool_kept_max) {
        // The oldest makes room: the sizes in use now are the ones to keep.
#if defined(ZLV_POOL_POISON)
        ASAN_UNPOISON_MEMORY_REGION(k.kept[0].block, k.kept[0].size);
#endif
        zlv_free(k.kept[0].block);
        k.n--;
        memmove(&k.kept[0], &k.kept[1], k.n * sizeof(k.kept[0]));
    }

#if defined(ZLV_POOL_POISON)
    ASAN_POISON_MEMORY_REGION(block, size);
#endif
    k.kept[k.n].block = block;
    k.kept[k.n].size = size;
    k.n++;
}

// A large piece back to the heap, or kept when it came from
// zlv_palloc_large at a size worth keeping.
void
zlv_pool_large_free(zlv_pool_large_t *l)
{
    if (l->size != 0 && l->size <= zlv_pool_kept_large) {
        zlv_pool_block_free(l->alloc, l->size);
    } else {
        zlv_free(l->alloc);
    }

    l->alloc = nullptr;
}

} // namespace

// The slow paths stay out of line: inlined, they would cost every small
// piece the register saves of their own frames.
static void *zlv_palloc_small(zlv_pool_t *pool, size_t size, bool align);
__attribute__((noinline)) static void *zlv_palloc_block(zlv_pool_t *pool, size_t size);
__attribute__((noinline)) static void *zlv_palloc_large(zlv_pool_t *pool, size_t size);

// A record of a block is only examined this many times at the head of the
// large list before a new record is made.
static constexpr zlv_uint_t zlv_pool_large_reuse = 5;

// A block that has missed more than this many times leaves the search path.
static constexpr zlv_uint_t zlv_pool_block_misses = 4;

zlv_pool_t *
zlv_create_pool(size_t size, zlv_log_t *log)
{
    // Callers take their sizes from validated settings; a block must hold
    // the pool record and the first large records.
    assert(size >= ZLV_MIN_POOL_SIZE);

    auto *p = (zlv_pool_t *) zlv_pool_block_alloc(size, log);
    if (p == nullptr) {
        return nullptr;
    }

    p->d.last = (u_char *) p + sizeof(zlv_pool_t);
    p->d.end = (u_char *) p + size;
    p->d.next = nullptr;
    p->d.failed = 0;

    size -= sizeof(zlv_pool_t);
    p->max = (size < ZLV_MAX_ALLOC_FROM_POOL) ? size : ZLV_MAX_ALLOC_FROM_POOL;

    p->current = p;
    p->chain = nullptr;
    p->large = nullptr;
    p->cleanup = nullptr;
    p->log = log;

    return p;
}

void
zlv_destroy_pool(zlv_pool_t *pool)
{
    for (zlv_pool_cleanup_t *c = pool->cleanup; c; c = c->next) {
        if (c->handler) {
            zlv_log_debug(ZLV_LOG_DEBUG_ALLOC, pool->log, 0, "run cleanup: %p", c);
            c->handler(c->data);
        }
    }

    // The log may be allocated from this pool: report everything first.
    if (pool->log->log_level & ZLV_LOG_DEBUG_ALLOC) {
        for (zlv_pool_large_t *l = pool->large; l; l = l->next) {
            zlv_log_debug_core(pool->log, 0, "free: %p", l->alloc);
        }

        for (zlv_pool_t *p = pool; p; p = p->d.next) {
            zlv_log_debug_core(pool->log, 0, "free: %p, unused: %uz", p,
                               (size_t) (p->d.end - p->d.last));
        }
    }

    for (zlv_pool_large_t *l = pool->large; l; l = l->next) {
        if (l->alloc) {
            zlv_pool_large_free(l);
        }
    }

    // The large records and the pool record live in the blocks being freed;
    // every block has the size of the first.
    size_t size = (size_t) (pool->d.end - (u_char *) pool);
    zlv_pool_t *p = pool;
    while (p) {
        zlv_pool_t *n = p->d.next;
        assert((size_t) (p->d.end - (u_char *) p) == size);
        zlv_pool_block_free(p, size);
        p = n;
    }
}

void
zlv_reset_pool(zlv_pool_t *pool)
{
    for (zlv_pool_large_t *l = pool->large; l; l = l->next) {
        if (l->alloc) {
            zlv_pool_large_free(l);
        }
    }

    pool->d.last = (u_char *) pool + sizeof(zlv_pool_t);
    pool->d.failed = 0;

    // Later blocks begin with a block header only; their first piece starts
    // right after it (the header size is a multiple of the alignment).
    for (zlv_pool_t *p = pool->d.next; p; p = p->d.next) {
        p->d.last = (u_char *) p + sizeof(zlv_pool_data_t);
        p->d.failed = 0;
    }

    pool->current = pool;
    pool->chain = nullptr;
    pool->large = nullptr;
}

void *
zlv_palloc_slow(zlv_pool_t *pool, size_t size, bool align)
{
    if (size <= pool->max) {
        return zlv_palloc_small(pool, size, align);
    }

    return zlv_palloc_large(pool, size);
}

static void *
zlv_palloc_small(zlv_pool_t *pool, size_t size, bool align)
{
    zlv_pool_t *p = pool->current;

    do {
        u_char *m = p->d.last;

        if (align) {
            m = zlv_align_ptr(m, ZLV_POOL_ALIGNMENT);
        }

        if (m <= p->d.end && (size_t) (p->d.end - m) >= size) {
            p->d.last = m + size;
            return m;
        }

        p = p->d.next;

    } while (p);

    return zlv_palloc_block(pool, size);
}

static void *
zlv_palloc_block(zlv_pool_t *pool, size_t size)
{
    size_t psize = (size_t) (pool->d.end - (u_char *) pool);

    u_char *m = (u_char *) zlv_pool_block_alloc(psize, pool->log);
    if (m == nullptr) {
        return nullptr;
    }

    auto *fresh = (zlv_pool_t *) m;

    fresh->d.end = m + psize;
    fresh->d.next = nullptr;
    fresh->d.failed = 0;

    m += sizeof(zlv_pool_data_t);
    m = zlv_align_ptr(m, ZLV_POOL_ALIGNMENT);
    assert(m + size <= fresh->d.end);
    fresh->d.last = m + size;

    // Every block passed on the way to the end has missed once more; one
    // that missed for the sixth time is no longer searched.
    zlv_pool_t *p;
    for (p = pool->current; p->d.next; p = p->d.next) {
        if (p->d.failed++ > zlv_pool_block_misses) {
            pool->current = p->d.next;
        }
    }

    p->d.next = fresh;

    return m;
}

static void *
zlv_palloc_large(zlv_pool_t *pool, size_t size)
{
    void *p = size <= zlv_pool_kept_large ? zlv_pool_block_alloc(size, pool->log)
                                          : zlv_alloc(size, pool->log);
    if (p == nullptr) {
        return nullptr;
    }

    zlv_uint_t n = 0;

    for (zlv_pool_large_t *large = pool->large; large; large = large->next) {
        if (large->alloc == nullptr) {
            large->alloc = p;
            large->size = size;
            return p;
        }

        if (++n >= zlv_pool_large_reuse) {
            break;
        }
    }

    auto *large = (zlv_pool_large_t *) zlv_palloc_small(pool, sizeof(zlv_pool_large_t), true);
    if (large == nullptr) {
        zlv_pool_large_t gone = {nullptr, p, size};
        zlv_pool_large_free(&gone);
        return nullptr;
    }

    large->alloc = p;
    large->size = size;
    large->next = pool->large;
    pool->large = large;

    return p;
}

// Aligned large blocks: on this platform the heap honours the alignment
// (the posix call wants at least the pointer size and a power of two).
void *
zlv_pmemalign(zlv_pool_t *pool, size_t size, size_t alignment)
{
    assert(alignment != 0 && (alignment & (alignment - 1)) == 0);

    if (alignment < sizeof(void *)) {
        alignment = sizeof(void *);
    }

    void *p = zlv_memalign(alignment, size, pool->log);
    if (p == nullptr) {
        return nullptr;
    }

    auto *large = (zlv_pool_large_t *) zlv_palloc_small(pool, sizeof(zlv_pool_large_t), true);
    if (large == nullptr) {
        zlv_free(p);
        return nullptr;
    }

    large->alloc = p;
    large->size = 0;
    large->next = pool->large;
    pool->large = large;

    return p;
}

zlv_int_t
zlv_pfree(zlv_pool_t *pool, void *p)
{
    // A null pointer would match an emptied record.
    if (p == nullptr) {
        return ZLV_DECLINED;
    }

    for (zlv_pool_large_t *l = pool->large; l; l = l->next) {
        if (p == l->alloc) {
            zlv_log_debug(ZLV_LOG_DEBUG_ALLOC, pool->log, 0, "free: %p", l->alloc);
            zlv_pool_large_free(l);

            return ZLV_OK;
        }
    }

    return ZLV_DECLINED;
}

zlv_pool_cleanup_t *
zlv_pool_cleanup_add(zlv_pool_t *p, size_t size)
{
    auto *c = (zlv_pool_cleanup_t *) zlv_palloc(p, sizeof(zlv_pool_cleanup_t));
    if (c == nullptr) {
        return nullptr;
    }

    if (size) {
        c->data = zlv_palloc(p, size);
        if (c->data == nullptr) {
            return nullptr;
        }

    } else {
        c->data = nullptr;
    }

    c->handler = nullptr;
    c->next = p->cleanup;

    p->cleanup = c;

    zlv_log_debug(ZLV_LOG_DEBUG_ALLOC, p->log, 0, "add cleanup: %p", c);

    return c;
}

void
zlv_pool_run_cleanup_file(zlv_pool_t *p, zlv_fd_t fd)
{
    for (zlv_pool_cleanup_t *c = p->cleanup; c; c = c->next) {
        if (c->handler == zlv_pool_cleanup_file) {
            auto *cf = (zlv_pool_cleanup_file_t *) c->data;

            if (cf->fd == fd) {
                c->handler(cf);
                c->handler = nullptr;
                return;
            }
        }
    }
}

void
zlv_pool_cleanup_file(void *data)
{
    auto *c = (zlv_pool_cleanup_file_t *) data;

    zlv_log_debug(ZLV_LOG_DEBUG_ALLOC, c->log, 0, "file cleanup: fd:%d", (int) (intptr_t) c->fd);

    if (zlv_close_file(c->fd) == ZLV_FILE_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, zlv_errno, "CloseHandle() \"%s\" failed", c->name);
    }
}

void
zlv_pool_delete_file(void *data)
{
    auto *c = (zlv_pool_cleanup_file_t *) data;

    zlv_log_debug(ZLV_LOG_DEBUG_ALLOC, c->log, 0, "file cleanup: fd:%d %s", (int) (intptr_t) c->fd,
                  c->name);

    if (zlv_delete_file(c->name) == ZLV_FILE_ERROR) {
        zlv_err_t err = zlv_errno;

        // Someone already removed it: that is what was wanted.
        if (err != ZLV_ENOENT) {
            zlv_log_error(ZLV_LOG_CRIT, c->log, err, "DeleteFile() \"%s\" failed", c->name);
        }
    }

    if (zlv_close_file(c->fd) == ZLV_FILE_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, zlv_errno, "CloseHandle() \"%s\" failed", c->name);
    }
}
