// zlv_list.h -- lists of fixed-size array parts in a pool.
//
// Unlike arrays, pushed elements never move: a full part is followed by a new
// one. Readers walk `part` and then the `next` parts.
#pragma once

#include "core/zlv_core.h"

struct zlv_list_part_t {
    void *elts;
    zlv_uint_t nelts;
    zlv_list_part_t *next;
};

struct zlv_list_t {
    zlv_list_part_t *last;
    zlv_list_part_t part;
    size_t size;
    zlv_uint_t nalloc;
    zlv_pool_t *pool;
};

zlv_list_t *zlv_list_create(zlv_pool_t *pool, zlv_uint_t n, size_t size);

// A push onto a full part: a new part linked after it.
void *zlv_list_push_part(zlv_list_t *list);

// Inline while the last part has room: requests push every header line.
inline void *
zlv_list_push(zlv_list_t *l)
{
    zlv_list_part_t *last = l->last;

    if (last->nelts == l->nalloc) {
        return zlv_list_push_part(l);
    }

    void *elt = (u_char *) last->elts + l->size * last->nelts;
    last->nelts++;

    return elt;
}

static inline zlv_int_t
zlv_list_init(zlv_list_t *list, zlv_pool_t *pool, zlv_uint_t n, size_t size)
{
    // A part that holds nothing would never have room for a push.
    assert(n > 0);

    list->part.elts = zlv_palloc(pool, n * size);
    if (list->part.elts == nullptr) {
        return ZLV_ERROR;
    }

    list->part.nelts = 0;
    list->part.next = nullptr;
    list->last = &list->part;
    list->size = size;
    list->nalloc = n;
    list->pool = pool;

    return ZLV_OK;
}
