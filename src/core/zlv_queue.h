// zlv_queue.h -- intrusive circular doubly linked queues.
//
// The queue head is a sentinel link: empty when it points to itself. Records
// embed a link and are reached from it with zlv_queue_data().
#pragma once

#include "core/zlv_config.h"

struct zlv_queue_t {
    zlv_queue_t *prev;
    zlv_queue_t *next;
};

static inline void
zlv_queue_init(zlv_queue_t *q)
{
    q->prev = q;
    q->next = q;
}
static inline bool
zlv_queue_empty(const zlv_queue_t *h)
{
    return h == h->prev;
}

static inline void
zlv_queue_insert_head(zlv_queue_t *h, zlv_queue_t *x)
{
    x->next = h->next;
    x->next->prev = x;
    x->prev = h;
    h->next = x;
}

#define zlv_queue_insert_after zlv_queue_insert_head

static inline void
zlv_queue_insert_tail(zlv_queue_t *h, zlv_queue_t *x)
{
    x->prev = h->prev;
    x->prev->next = x;
    x->next = h;
    h->prev = x;
}

#define zlv_queue_insert_before zlv_queue_insert_tail

static inline zlv_queue_t *
zlv_queue_head(zlv_queue_t *h)
{
    return h->next;
}
static inline zlv_queue_t *
zlv_queue_last(zlv_queue_t *h)
{
    return h->prev;
}
static inline zlv_queue_t *
zlv_queue_sentinel(zlv_queue_t *h)
{
    return h;
}
static inline zlv_queue_t *
zlv_queue_next(zlv_queue_t *q)
{
    return q->next;
}
static inline zlv_queue_t *
zlv_queue_prev(zlv_queue_t *q)
{
    return q->prev;
}

static inline void
zlv_queue_remove(zlv_queue_t *x)
{
    x->next->prev = x->prev;
    x->prev->next = x->next;
#ifndef NDEBUG
    x->prev = nullptr;
    x->next = nullptr;
#endif
}

// Moves q and everything after it from queue h into the empty queue n.
static inline void
zlv_queue_split(zlv_queue_t *h, zlv_queue_t *q, zlv_queue_t *n)
{
    n->prev = h->prev;
    n->prev->next = n;
    n->next = q;
    h->prev = q->prev;
    h->prev->next = h;
    q->prev = n;
}

// Appends every element of n to h; n is left unusable until re-initialised.
static inline void
zlv_queue_add(zlv_queue_t *h, zlv_queue_t *n)
{
    h->prev->next = n->next;
    n->next->prev = h->prev;
    h->prev = n->prev;
    h->prev->next = h;
}

#define zlv_queue_data(q, type, link) ((type *) ((u_char *) (q) -offsetof(type, link)))

zlv_queue_t *zlv_queue_middle(zlv_queue_t *queue);
void zlv_queue_sort(zlv_queue_t *queue, zlv_int_t (*cmp)(const zlv_queue_t *, const zlv_queue_t *));
