// zlv_list.cpp -- lists of fixed-size array parts in a pool.
//
// A full part is never grown: a new part of the same capacity is linked
// after it, so element addresses stay valid for the life of the pool.
#include "core/zlv_core.h"

zlv_list_t *
zlv_list_create(zlv_pool_t *pool, zlv_uint_t n, size_t size)
{
    auto *list = (zlv_list_t *) zlv_palloc(pool, sizeof(zlv_list_t));
    if (list == nullptr) {
        return nullptr;
    }

    if (zlv_list_init(list, pool, n, size) != ZLV_OK) {
        return nullptr;
    }

    return list;
}

void *
zlv_list_push_part(zlv_list_t *l)
{
    assert(l->last->nelts == l->nalloc);

    auto *last = (zlv_list_part_t *) zlv_palloc(l->pool, sizeof(zlv_list_part_t));
    if (last == nullptr) {
        return nullptr;
    }

    last->elts = zlv_palloc(l->pool, l->nalloc * l->size);
    if (last->elts == nullptr) {
        return nullptr;
    }

    last->nelts = 1;
    last->next = nullptr;

    l->last->next = last;
    l->last = last;

    return last->elts;
}
