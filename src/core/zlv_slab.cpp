// zlv_slab.cpp -- the slab allocator of shared zones.
//
// Layout behind the header: one list head per chunk slot (8 bytes up to
// half a page), one statistics record per slot, one descriptor per page,
// padding to a page boundary, the pages. A chunk page stays in its slot's
// list while it has a free chunk; a full one is off every list (next null,
// prev holding only its type), which is how freeing recognises that it must
// go back to its list.
//
// Free page runs form one list headed by pool->free. The first descriptor of
// a run holds its length and the list links; the last one of a run longer
// than one page points back at the first (prev), so that freeing the run
// behind it can find the run's start in one step; the ones between are zero.
//
// What is subtle:
// - a small page's bitmap occupies its first chunks, which are marked used
//   forever; a pointer into them is no chunk of the caller's;
// - chunk bit numbers are chunk indexes within the page: for big pages they
//   start at bit 32 of the slab word, whose low bits hold the shift;
// - every bad pointer is only reported: nothing is changed, so a double free
//   can never put a chunk into use twice.
#include "core/zlv_core.h"

zlv_uint_t zlv_slab_max_size;
zlv_uint_t zlv_slab_exact_size;
zlv_uint_t zlv_slab_exact_shift;

namespace {

constexpr zlv_uint_t ZLV_SLAB_WORD_BITS = 8 * sizeof(uintptr_t);

zlv_slab_page_t *
zlv_slab_slots(zlv_slab_pool_t *pool)
{
    return (zlv_slab_page_t *) ((u_char *) pool + sizeof(zlv_slab_pool_t));
}

uintptr_t
zlv_slab_page_type(const zlv_slab_page_t *page)
{
    return page->prev & ZLV_SLAB_PAGE_MASK;
}

zlv_slab_page_t *
zlv_slab_page_prev(const zlv_slab_page_t *page)
{
    return (zlv_slab_page_t *) (page->prev & ~(uintptr_t) ZLV_SLAB_PAGE_MASK);
}

u_char *
zlv_slab_page_addr(zlv_slab_pool_t *pool, zlv_slab_page_t *page)
{
    return pool->start + ((uintptr_t) (page - pool->pages) << zlv_pagesize_shift);
}

// The number of chunks of a small page that its own bitmap takes.
zlv_uint_t
zlv_slab_bitmap_chunks(zlv_uint_t shift)
{
    zlv_uint_t n = (zlv_pagesize >> shift) / (((zlv_uint_t) 1 << shift) * 8);
    return n == 0 ? 1 : n;
}

void
zlv_slab_error(zlv_slab_pool_t *pool, zlv_uint_t level, const char *text)
{
    if (zlv_cycle == nullptr || zlv_cycle->log == nullptr) {
        return;
    }
    zlv_log_error(level, zlv_cycle->log, 0, "%s%s", text, pool->log_ctx);
}

void
zlv_slab_debug(const char *fmt, size_t a, zlv_uint_t b, bool two)
{
    if (zlv_cycle == nullptr || zlv_cycle->log == nullptr) {
        return;
    }
    if (two) {
        zlv_log_debug(ZLV_LOG_DEBUG_ALLOC, zlv_cycle->log, 0, fmt, a, b);
    } else {
        zlv_log_debug(ZLV_LOG_DEBUG_ALLOC, zlv_cycle->log, 0, fmt, a);
    }
}

void
zlv_slab_debug_ptr(const char *fmt, void *p)
{
    if (zlv_cycle == nullptr || zlv_cycle->log == nullptr) {
        return;
    }
    zlv_log_debug(ZLV_LOG_DEBUG_ALLOC, zlv_cycle->log, 0, fmt, p);
}

// Takes `page` out of the doubly linked list it is on.
void
zlv_slab_unlink(zlv_slab_page_t *page)
{
    zlv_slab_page_t *prev = zlv_slab_page_prev(page);
    prev->next = page->next;
    page->next->prev = page->prev;
}

// Puts a chunk page at the head of its slot's list.
void
zlv_slab_list_push(zlv_slab_page_t *slot, zlv_slab_page_t *page, uintptr_t type)
{
    page->next = slot->next;
    page->prev = (uintptr_t) slot | type;
    slot->next->prev = (uintptr_t) page | type;
    slot->next = page;
}

// A chunk page that just became full leaves its list.
void
zlv_slab_list_drop(zlv_slab_page_t *page, uintptr_t type)
{
    zlv_slab_unlink(page);
    page->next = nullptr;
    page->prev = type;
}

zlv_slab_page_t *
zlv_slab_alloc_pages(zlv_slab_pool_t *pool, zlv_uint_t pages)
{
    for (zlv_slab_page_t *page = pool->free.next; page != &pool->free; page = page->next) {
        if (page->slab < pages) {
            continue;
        }

        if (page->slab > pages) {
            // The remainder keeps the run's place in the list.
            zlv_slab_page_t *rest = &page[pages];

            page[page->slab - 1].prev = (uintptr_t) rest;

            rest->slab = page->slab - pages;
            rest->next = page->next;
            rest->prev = page->prev;

            zlv_slab_page_t *prev = (zlv_slab_page_t *) page->prev;
            prev->next = rest;
            page->next->prev = (uintptr_t) rest;

        } else {
            zlv_slab_unlink(page);
        }

        page->slab = pages | ZLV_SLAB_PAGE_START;
        page->next = nullptr;
        page->prev = ZLV_SLAB_PAGE;

        pool->pfree -= pages;

        for (zlv_slab_page_t *p = page + 1; p < page + pages; p++) {
            p->slab = ZLV_SLAB_PAGE_BUSY;
            p->next = nullptr;
            p->prev = ZLV_SLAB_PAGE;
        }

        return page;
    }

    if (pool->log_nomem) {
        zlv_slab_error(pool, ZLV_LOG_CRIT, "zlv_slab_alloc() failed: no memory");
    }

    return nullptr;
}

void
zlv_slab_free_pages(zlv_slab_pool_t *pool, zlv_slab_page_t *page, zlv_uint_t pages)
{
    assert(pages > 0 && page + pages <= pool->last);

    pool->pfree += pages;

    page->slab = pages--;

    if (pages) {
        memset(&page[1], 0, pages * sizeof(zlv_slab_page_t));
    }

    if (page->next) {
        zlv_slab_unlink(page);
    }

    // pages is now the offset of the run's last descriptor.

    zlv_slab_page_t *join = page + page->slab;

    if (join < pool->last && zlv_slab_page_type(join) == ZLV_SLAB_PAGE && join->next != nullptr) {
        // The run behind is free: take it in.
        pages += join->slab;
        page->slab += join->slab;

        zlv_slab_unlink(join);

        join->slab = ZLV_SLAB_PAGE_FREE;
        join->next = nullptr;
        join->prev = ZLV_SLAB_PAGE;
    }

    if (page > pool->pages) {
        join = page - 1;

        if (zlv_slab_page_type(join) == ZLV_SLAB_PAGE) {
            if (join->slab == ZLV_SLAB_PAGE_FREE) {
                // The last page of a longer free run points at its first.
                join = (zlv_slab_page_t *) join->prev;
            }

            if (join != nullptr && join->next != nullptr) {
                assert(zlv_slab_page_type(join) == ZLV_SLAB_PAGE);

                pages += join->slab;
                join->slab += page->slab;

                zlv_slab_unlink(join);

                page->slab = ZLV_SLAB_PAGE_FREE;
                page->next = nullptr;
                page->prev = ZLV_SLAB_PAGE;

                page = join;
            }
        }
    }

    if (pages) {
        page[pages].prev = (uintptr_t) page;
    }

    page->prev = (uintptr_t) &pool->free;
    page->next = pool->free.next;

    page->next->prev = (uintptr_t) page;

    pool->free.next = page;
}

// A free bit of a listed chunk page, or nullptr when it has none.
void *
zlv_slab_take_chunk(zlv_slab_pool_t *pool, zlv_slab_page_t *page, zlv_uint_t shift)
{
    u_char *base = zlv_slab_page_addr(pool, page);

    if (shift < zlv_slab_exact_shift) {
        uintptr_t *bitmap = (uintptr_t *) base;
        zlv_uint_t map = (zlv_pagesize >> shift) / ZLV_SLAB_WORD_BITS;

        for (zlv_uint_t n = 0; n < map; n++) {
            if (bitmap[n] == ZLV_SLAB_BUSY) {
                continue;
            }

            zlv_uint_t i = (zlv_uint_t) __builtin_ctzll(~(unsigned long long) bitmap[n]);
            bitmap[n] |= (uintptr_t) 1 << i;

            void *p = base + ((n * ZLV_SLAB_WORD_BITS + i) << shift);

            if (bitmap[n] == ZLV_SLAB_BUSY) {
                zlv_uint_t k = n + 1;
                while (k < map && bitmap[k] == ZLV_SLAB_BUSY) {
                    k++;
                }
                if (k == map) {
                    zlv_slab_list_drop(page, ZLV_SLAB_SMALL);
                }
            }

            return p;
        }

        return nullptr;
    }

    if (shift == zlv_slab_exact_shift) {
        if (page->slab == ZLV_SLAB_BUSY) {
            return nullptr;
        }

        zlv_uint_t i = (zlv_uint_t) __builtin_ctzll(~(unsigned long long) page->slab);
        page->slab |= (uintptr_t) 1 << i;

        if (page->slab == ZLV_SLAB_BUSY) {
            zlv_slab_list_drop(page, ZLV_SLAB_EXACT);
        }

        return base + (i << shift);
    }

    // Big: the chunk bits start at bit 32.
    zlv_uint_t chunks = zlv_pagesize >> shift;
    uintptr_t mask = (((uintptr_t) 1 << chunks) - 1) << ZLV_SLAB_MAP_SHIFT;
    uintptr_t taken = page->slab & mask;

    if (taken == mask) {
        return nullptr;
    }

    zlv_uint_t i =
        (zlv_uint_t) __builtin_ctzll(~(unsigned long long) taken & mask) - ZLV_SLAB_MAP_SHIFT;
    page->slab |= (uintptr_t) 1 << (i + ZLV_SLAB_MAP_SHIFT);

    if ((page->slab & ZLV_SLAB_MAP_MASK) == mask) {
        zlv_slab_list_drop(page, ZLV_SLAB_BIG);
    }

    return base + (i << shift);
}

} // namespace

void
zlv_slab_sizes_init(void)
{
    zlv_slab_max_size = zlv_pagesize / 2;
    zlv_slab_exact_size = zlv_pagesize / ZLV_SLAB_WORD_BITS;

    zlv_slab_exact_shift = 0;
    for (zlv_uint_t n = zlv_slab_exact_size; n >>= 1; /* void */) {
        zlv_slab_exact_shift++;
    }
}

void
zlv_slab_init(zlv_slab_pool_t *pool)
{
    assert(pool->min_shift > 0 && pool->min_shift < zlv_slab_exact_shift);
    assert(zlv_slab_max_size == zlv_pagesize / 2);

    pool->min_size = (size_t) 1 << pool->min_shift;

    zlv_slab_page_t *slots = zlv_slab_slots(pool);
    u_char *p = (u_char *) slots;
    zlv_uint_t n = zlv_pagesize_shift - pool->min_shift;

    // The zone must hold at least the header, the slot heads, the
    // statistics and one descriptor.
    assert((size_t) (pool->end - p)
           >= n * (sizeof(zlv_slab_page_t) + sizeof(zlv_slab_stat_t)) + sizeof(zlv_slab_page_t));

    size_t size = (size_t) (pool->end - p);

    for (zlv_uint_t i = 0; i < n; i++) {
        slots[i].slab = 0;
        slots[i].next = &slots[i];
        slots[i].prev = 0;
    }

    p += n * sizeof(zlv_slab_page_t);

    pool->stats = (zlv_slab_stat_t *) p;
    memset(pool->stats, 0, n * sizeof(zlv_slab_stat_t));

    p += n * sizeof(zlv_slab_stat_t);

    size -= n * (sizeof(zlv_slab_page_t) + sizeof(zlv_slab_stat_t));

    zlv_uint_t pages = size / (zlv_pagesize + sizeof(zlv_slab_page_t));

    pool->pages = (zlv_slab_page_t *) p;
    memset(pool->pages, 0, pages * sizeof(zlv_slab_page_t));

    zlv_slab_page_t *page = pool->pages;

    pool->free.slab = 0;
    pool->free.next = page;
    pool->free.prev = 0;

    page->slab = pages;
    page->next = &pool->free;
    page->prev = (uintptr_t) &pool->free;

    pool->start = zlv_align_ptr(p + pages * sizeof(zlv_slab_page_t), zlv_pagesize);

    // The padding to the page boundary may cost the last page.
    zlv_uint_t fit =
        pool->end > pool->start ? (zlv_uint_t) (pool->end - pool->start) >> zlv_pagesize_shift : 0;
    if (fit < pages) {
        pages = fit;
        page->slab = pages;
    }

    pool->last = pool->pages + pages;
    pool->pfree = pages;

    pool->log_nomem = 1;
    pool->log_ctx = &pool->zero;
    pool->zero = '\0';
}

void *
zlv_slab_alloc(zlv_slab_pool_t *pool, size_t size)
{
    zlv_shmtx_lock(&pool->mutex);
    void *p = zlv_slab_alloc_locked(pool, size);
    zlv_shmtx_unlock(&pool->mutex);
    return p;
}

void *
zlv_slab_alloc_locked(zlv_slab_pool_t *pool, size_t size)
{
    void *p = nullptr;

    if (size > zlv_slab_max_size) {
        zlv_slab_debug("slab alloc: %uz", size, 0, false);

        zlv_uint_t pages = (size >> zlv_pagesize_shift) + ((size % zlv_pagesize) ? 1 : 0);
        zlv_slab_page_t *page = zlv_slab_alloc_pages(pool, pages);
        if (page) {
            p = zlv_slab_page_addr(pool, page);
        }

        zlv_slab_debug_ptr("slab alloc: %p", p);
        return p;
    }

    zlv_uint_t shift, slot;

    if (size > pool->min_size) {
        shift = 1;
        for (size_t s = size - 1; s >>= 1; shift++) {
            /* void */
        }
        slot = shift - pool->min_shift;

    } else {
        shift = pool->min_shift;
        slot = 0;
    }

    pool->stats[slot].reqs++;

    zlv_slab_debug("slab alloc: %uz slot: %ui", size, slot, true);

    zlv_slab_page_t *slots = zlv_slab_slots(pool);
    zlv_slab_page_t *page = slots[slot].next;

    if (page != &slots[slot]) {
        p = zlv_slab_take_chunk(pool, page, shift);
        if (p) {
            goto done;
        }

        zlv_slab_error(pool, ZLV_LOG_ALERT, "zlv_slab_alloc(): page is busy");
    }

    page = zlv_slab_alloc_pages(pool, 1);

    if (page == nullptr) {
        pool->stats[slot].fails++;
        zlv_slab_debug_ptr("slab alloc: %p", p);
        return nullptr;
    }

    if (shift < zlv_slab_exact_shift) {
        uintptr_t *bitmap = (uintptr_t *) zlv_slab_page_addr(pool, page);
        zlv_uint_t n = zlv_slab_bitmap_chunks(shift);
        zlv_uint_t map = (zlv_pagesize >> shift) / ZLV_SLAB_WORD_BITS;

        // The bitmap's own chunks and the one handed out now.
        zlv_uint_t used = n + 1;
        zlv_uint_t i;

        for (i = 0; i < used / ZLV_SLAB_WORD_BITS; i++) {
            bitmap[i] = ZLV_SLAB_BUSY;
        }
        if (i < map) {
            bitmap[i++] = ((uintptr_t) 1 << (used % ZLV_SLAB_WORD_BITS)) - 1;
        }
        for (; i < map; i++) {
            bitmap[i] = 0;
        }

        page->slab = shift;
        zlv_slab_list_push(&slots[slot], page, ZLV_SLAB_SMALL);

        pool->stats[slot].total += (zlv_pagesize >> shift) - n;

        p = zlv_slab_page_addr(pool, page) + (n << shift);

    } else if (shift == zlv_slab_exact_shift) {
        page->slab = 1;
        zlv_slab_list_push(&slots[slot], page, ZLV_SLAB_EXACT);

        pool->stats[slot].total += ZLV_SLAB_WORD_BITS;

        p = zlv_slab_page_addr(pool, page);

    } else {
        page->slab = ((uintptr_t) 1 << ZLV_SLAB_MAP_SHIFT) | shift;
        zlv_slab_list_push(&slots[slot], page, ZLV_SLAB_BIG);

        pool->stats[slot].total += zlv_pagesize >> shift;

        p = zlv_slab_page_addr(pool, page);
    }

done:

    pool->stats[slot].used++;

    zlv_slab_debug_ptr("slab alloc: %p", p);

    return p;
}

void *
zlv_slab_calloc(zlv_slab_pool_t *pool, size_t size)
{
    zlv_shmtx_lock(&pool->mutex);
    void *p = zlv_slab_calloc_locked(pool, size);
    zlv_shmtx_unlock(&pool->mutex);
    return p;
}

void *
zlv_slab_calloc_locked(zlv_slab_pool_t *pool, size_t size)
{
    void *p = zlv_slab_alloc_locked(pool, size);
    if (p) {
        memset(p, 0, size);
    }
    return p;
}

void
zlv_slab_free(zlv_slab_pool_t *pool, void *p)
{
    zlv_shmtx_lock(&pool->mutex);
    zlv_slab_free_locked(pool, p);
    zlv_shmtx_unlock(&pool->mutex);
}

void
zlv_slab_free_locked(zlv_slab_pool_t *pool, void *p)
{
    zlv_slab_debug_ptr("slab free: %p", p);

    u_char *area_end = pool->start + ((uintptr_t) (pool->last - pool->pages) << zlv_pagesize_shift);

    if ((u_char *) p < pool->start || (u_char *) p >= area_end) {
        zlv_slab_error(pool, ZLV_LOG_ALERT, "zlv_slab_free(): outside of pool");
        return;
    }

    uintptr_t offset = (uintptr_t) ((u_char *) p - pool->start);
    zlv_slab_page_t *page = &pool->pages[offset >> zlv_pagesize_shift];
    uintptr_t in_page = offset & (zlv_pagesize - 1);
    uintptr_t slab = page->slab;
    uintptr_t type = zlv_slab_page_type(page);

    zlv_slab_page_t *slots = zlv_slab_slots(pool);
    zlv_uint_t shift, slot;

    switch (type) {

    case ZLV_SLAB_SMALL: {
        shift = slab & ZLV_SLAB_SHIFT_MASK;

        zlv_uint_t n = zlv_slab_bitmap_chunks(shift);
        zlv_uint_t chunk = in_page >> shift;

        // The chunks that hold the bitmap were never handed out.
        if ((in_page & (((uintptr_t) 1 << shift) - 1)) || chunk < n) {
            goto wrong_chunk;
        }

        uintptr_t *bitmap = (uintptr_t *) ((u_char *) p - in_page);
        uintptr_t m = (uintptr_t) 1 << (chunk % ZLV_SLAB_WORD_BITS);
        zlv_uint_t w = chunk / ZLV_SLAB_WORD_BITS;

        if (!(bitmap[w] & m)) {
            goto chunk_already_free;
        }

        slot = shift - pool->min_shift;

        if (page->next == nullptr) {
            zlv_slab_list_push(&slots[slot], page, ZLV_SLAB_SMALL);
        }

        bitmap[w] &= ~m;

        // Any chunk still used beyond the bitmap's own?
        zlv_uint_t i = n / ZLV_SLAB_WORD_BITS;
        uintptr_t own = ((uintptr_t) 1 << (n % ZLV_SLAB_WORD_BITS)) - 1;
        zlv_uint_t map = (zlv_pagesize >> shift) / ZLV_SLAB_WORD_BITS;

        if (i < map && (bitmap[i] & ~own)) {
            goto done;
        }
        for (i++; i < map; i++) {
            if (bitmap[i]) {
                goto done;
            }
        }

        zlv_slab_free_pages(pool, page, 1);
        pool->stats[slot].total -= (zlv_pagesize >> shift) - n;
        goto done;
    }

    case ZLV_SLAB_EXACT: {
        shift = zlv_slab_exact_shift;

        if (in_page & (zlv_slab_exact_size - 1)) {
            goto wrong_chunk;
        }

        uintptr_t m = (uintptr_t) 1 << (in_page >> shift);

        if (!(slab & m)) {
            goto chunk_already_free;
        }

        slot = shift - pool->min_shift;

        if (page->next == nullptr) {
            zlv_slab_list_push(&slots[slot], page, ZLV_SLAB_EXACT);
        }

        page->slab &= ~m;

        if (page->slab) {
            goto done;
        }

        zlv_slab_free_pages(pool, page, 1);
        pool->stats[slot].total -= ZLV_SLAB_WORD_BITS;
        goto done;
    }

    case ZLV_SLAB_BIG: {
        shift = slab & ZLV_SLAB_SHIFT_MASK;

        if (in_page & (((uintptr_t) 1 << shift) - 1)) {
            goto wrong_chunk;
        }

        uintptr_t m = (uintptr_t) 1 << ((in_page >> shift) + ZLV_SLAB_MAP_SHIFT);

        if (!(slab & m)) {
            goto chunk_already_free;
        }

        slot = shift - pool->min_shift;

        if (page->next == nullptr) {
            zlv_slab_list_push(&slots[slot], page, ZLV_SLAB_BIG);
        }

        page->slab &= ~m;

        if (page->slab & ZLV_SLAB_MAP_MASK) {
            goto done;
        }

        zlv_slab_free_pages(pool, page, 1);
        pool->stats[slot].total -= zlv_pagesize >> shift;
        goto done;
    }

    default: // ZLV_SLAB_PAGE
        if (in_page) {
            goto wrong_chunk;
        }

        if (!(slab & ZLV_SLAB_PAGE_START)) {
            zlv_slab_error(pool, ZLV_LOG_ALERT, "zlv_slab_free(): page is already free");
            return;
        }

        if (slab == ZLV_SLAB_PAGE_BUSY) {
            zlv_slab_error(pool, ZLV_LOG_ALERT, "zlv_slab_free(): pointer to wrong page");
            return;
        }

        zlv_slab_free_pages(pool, page, slab & ~ZLV_SLAB_PAGE_START);
        return;
    }

done:

    pool->stats[slot].used--;
    return;

wrong_chunk:

    zlv_slab_error(pool, ZLV_LOG_ALERT, "zlv_slab_free(): pointer to wrong chunk");
    return;

chunk_already_free:

    zlv_slab_error(pool, ZLV_LOG_ALERT, "zlv_slab_free(): chunk is already free");
}
