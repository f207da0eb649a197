// zlv_array.h -- growable arrays in a pool.
//
// An array grows in place while its storage is the last thing taken from the
// pool's first block; otherwise it doubles by copying, so element addresses
// are not stable across pushes.
#pragma once

#include "core/zlv_core.h"

struct zlv_array_t {
    void *elts;
    zlv_uint_t nelts;
    size_t size;
    zlv_uint_t nalloc;
    zlv_pool_t *pool;
};

zlv_array_t *zlv_array_create(zlv_pool_t *p, zlv_uint_t n, size_t size);
void zlv_array_destroy(zlv_array_t *a);
void *zlv_array_push(zlv_array_t *a);
void *zlv_array_push_n(zlv_array_t *a, zlv_uint_t n);

// Initialises an array embedded in another record.
static inline zlv_int_t
zlv_array_init(zlv_array_t *array, zlv_pool_t *pool, zlv_uint_t n, size_t size)
{
    array->nelts = 0;
    array->size = size;
    array->nalloc = n;
    array->pool = pool;

    array->elts = zlv_palloc(pool, n * size);
    if (array->elts == nullptr) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}
