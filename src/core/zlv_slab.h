// zlv_slab.h -- the allocator inside every shared zone.
//
// The zone is one mapping at the same address in every process of the
// instance; the pool header sits at its start and everything it hands out
// lies inside it, so pointers into the zone kept in the zone are valid
// everywhere. Nothing in a zone holds a code address or points into a
// program image: each process is a run of its own at its own randomised
// address. Large requests get whole pages; small ones get power-of-two
// chunks from pages of their slot, whose occupancy bitmap is kept in the
// page descriptor (exact and big chunks) or in the first chunks of the page
// itself (small chunks). Free page runs are kept in one list, first fit,
// merged with their neighbours when freed.
//
// The layout is shared by every process of the instance and fixed (offsets
// for the 64-bit build are checked below). Every change happens under the
// zone's cross-process mutex: the plain calls take it, the _locked ones
// expect the caller to hold it.
#pragma once

#include "core/zlv_core.h"

struct zlv_slab_page_t {
    uintptr_t slab; // meaning depends on the page type
    zlv_slab_page_t *next;
    uintptr_t prev; // previous descriptor, page type in the low 2 bits
};

struct zlv_slab_stat_t {
    zlv_uint_t total; // chunks in the pages of this slot
    zlv_uint_t used;
    zlv_uint_t reqs;
    zlv_uint_t fails;
};

struct zlv_slab_pool_t {
    zlv_shmtx_sh_t lock;
    size_t min_size;
    size_t min_shift;
    zlv_slab_page_t *pages;
    zlv_slab_page_t *last;
    zlv_slab_page_t free;
    zlv_slab_stat_t *stats;
    zlv_uint_t pfree;
    u_char *start;
    u_char *end;
    zlv_shmtx_t mutex;
    u_char *log_ctx;
    u_char zero;
    uint32_t log_nomem : 1;
    void *data;
    void *addr;
};

static_assert(sizeof(zlv_slab_page_t) == 24);
static_assert(sizeof(zlv_slab_stat_t) == 32);
static_assert(sizeof(zlv_slab_pool_t) == 144);
static_assert(offsetof(zlv_slab_pool_t, min_size) == 8);
static_assert(offsetof(zlv_slab_pool_t, min_shift) == 16);
static_assert(offsetof(zlv_slab_pool_t, pages) == 24);
static_assert(offsetof(zlv_slab_pool_t, last) == 32);
static_assert(offsetof(zlv_slab_pool_t, free) == 40);
static_assert(offsetof(zlv_slab_pool_t, stats) == 64);
static_assert(offsetof(zlv_slab_pool_t, pfree) == 72);
static_assert(offsetof(zlv_slab_pool_t, start) == 80);
static_assert(offsetof(zlv_slab_pool_t, end) == 88);
static_assert(offsetof(zlv_slab_pool_t, mutex) == 96);
static_assert(offsetof(zlv_slab_pool_t, log_ctx) == 112);
static_assert(offsetof(zlv_slab_pool_t, zero) == 120);
static_assert(offsetof(zlv_slab_pool_t, data) == 128);
static_assert(offsetof(zlv_slab_pool_t, addr) == 136);

// Page types (low two bits of prev).
#define ZLV_SLAB_PAGE_MASK 3
#define ZLV_SLAB_PAGE      0
#define ZLV_SLAB_BIG       1
#define ZLV_SLAB_EXACT     2
#define ZLV_SLAB_SMALL     3

// The slab word of whole-page runs.
#define ZLV_SLAB_PAGE_FREE  0
#define ZLV_SLAB_PAGE_BUSY  ((uintptr_t) 0xffffffffffffffff)
#define ZLV_SLAB_PAGE_START ((uintptr_t) 0x8000000000000000)

// The slab word of chunk pages.
#define ZLV_SLAB_SHIFT_MASK ((uintptr_t) 0x000000000000000f)
#define ZLV_SLAB_MAP_MASK   ((uintptr_t) 0xffffffff00000000)
#define ZLV_SLAB_MAP_SHIFT  32
#define ZLV_SLAB_BUSY       ((uintptr_t) 0xffffffffffffffff)

// Process-wide sizes derived from the page size.
extern zlv_uint_t zlv_slab_max_size;
extern zlv_uint_t zlv_slab_exact_size;
extern zlv_uint_t zlv_slab_exact_shift;

// Called once at start, after the platform set zlv_pagesize.
void zlv_slab_sizes_init(void);

// Lays out a fresh zone whose header has `end`, `min_shift` and `addr` set
// (and the mutex created on `lock`).
void zlv_slab_init(zlv_slab_pool_t *pool);

// Addresses inside the zone, or nullptr when it has no room.
void *zlv_slab_alloc(zlv_slab_pool_t *pool, size_t size);
void *zlv_slab_alloc_locked(zlv_slab_pool_t *pool, size_t size);
void *zlv_slab_calloc(zlv_slab_pool_t *pool, size_t size);
void *zlv_slab_calloc_locked(zlv_slab_pool_t *pool, size_t size);

// A pointer the pool did not hand out (or already took back) is reported at
// alert and changes nothing.
void zlv_slab_free(zlv_slab_pool_t *pool, void *p);
void zlv_slab_free_locked(zlv_slab_pool_t *pool, void *p);
