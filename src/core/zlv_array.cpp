// zlv_array.cpp -- growable arrays in a pool.
//
// Growth first tries to extend the storage in place: that works only while
// the storage is the last thing taken from the pool's first block and that
// block has room left. Otherwise the storage doubles by copying and the old
// storage stays in the pool until it goes, so pointers to elements are not
// stable across pushes.
#include "core/zlv_core.h"

zlv_array_t *
zlv_array_create(zlv_pool_t *p, zlv_uint_t n, size_t size)
{
    auto *a = (zlv_array_t *) zlv_palloc(p, sizeof(zlv_array_t));
    if (a == nullptr) {
        return nullptr;
    }

    if (zlv_array_init(a, p, n, size) != ZLV_OK) {
        return nullptr;
    }

    return a;
}

void
zlv_array_destroy(zlv_array_t *a)
{
    zlv_pool_t *p = a->pool;

    if ((u_char *) a->elts + a->size * a->nalloc == p->d.last) {
        p->d.last -= a->size * a->nalloc;
    }

    if ((u_char *) a + sizeof(zlv_array_t) == p->d.last) {
        p->d.last = (u_char *) a;
    }
}

// True when `bytes` more can be taken right after the storage in place.
static bool
zlv_array_grows_in_place(zlv_array_t *a, size_t bytes)
{
    zlv_pool_t *p = a->pool;

    return (u_char *) a->elts + a->size * a->nalloc == p->d.last
           && (size_t) (p->d.end - p->d.last) >= bytes;
}

void *
zlv_array_push(zlv_array_t *a)
{
    if (a->nelts == a->nalloc) {
        if (zlv_array_grows_in_place(a, a->size)) {
            a->pool->d.last += a->size;
            a->nalloc++;

        } else {
            // An array created empty would not grow by doubling.
            zlv_uint_t nalloc = a->nalloc ? 2 * a->nalloc : 1;

            void *fresh = zlv_palloc(a->pool, nalloc * a->size);
            if (fresh == nullptr) {
                return nullptr;
            }

            if (a->nelts) {
                zlv_memcpy(fresh, a->elts, a->nelts * a->size);
            }

            a->elts = fresh;
            a->nalloc = nalloc;
        }
    }

    assert(a->nelts < a->nalloc);

    void *elt = (u_char *) a->elts + a->size * a->nelts;
    a->nelts++;

    return elt;
}

void *
zlv_array_push_n(zlv_array_t *a, zlv_uint_t n)
{
    if (n > a->nalloc - a->nelts) {
        zlv_uint_t nalloc = 2 * zlv_max(n, a->nalloc);

        // A count from far away must not wrap the byte sizes below.
        if (a->size && (nalloc / 2 < n || nalloc > SIZE_MAX / a->size)) {
            return nullptr;
        }

        size_t size = n * a->size;

        if (zlv_array_grows_in_place(a, size)) {
            a->pool->d.last += size;
            a->nalloc += n;

        } else {
            void *fresh = zlv_palloc(a->pool, nalloc * a->size);
            if (fresh == nullptr) {
                return nullptr;
            }

            if (a->nelts) {
                zlv_memcpy(fresh, a->elts, a->nelts * a->size);
            }

            a->elts = fresh;
            a->nalloc = nalloc;
        }
    }

    assert(a->nelts + n <= a->nalloc);

    void *elt = (u_char *) a->elts + a->size * a->nelts;
    a->nelts += n;

    return elt;
}
