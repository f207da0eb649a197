// zlv_queue.cpp -- the two queue operations that are not one-liners.
//
// The sort is a stable merge sort over the links themselves: it allocates
// nothing but one sentinel on the stack per level of recursion, and depth
// grows with the logarithm of the length because every split is at the
// middle.
#include "core/zlv_core.h"

static void zlv_queue_merge(zlv_queue_t *queue, zlv_queue_t *tail,
                            zlv_int_t (*cmp)(const zlv_queue_t *, const zlv_queue_t *));

// The element at index n/2 (counting from 0); the head for 0 or 1 elements.
zlv_queue_t *
zlv_queue_middle(zlv_queue_t *queue)
{
    zlv_queue_t *middle = zlv_queue_head(queue);

    if (middle == zlv_queue_last(queue)) {
        return middle;
    }

    zlv_queue_t *next = zlv_queue_head(queue);

    for (;;) {
        middle = zlv_queue_next(middle);

        next = zlv_queue_next(next);

        if (next == zlv_queue_last(queue)) {
            return middle;
        }

        next = zlv_queue_next(next);

        if (next == zlv_queue_last(queue)) {
            return middle;
        }
    }
}

void
zlv_queue_sort(zlv_queue_t *queue, zlv_int_t (*cmp)(const zlv_queue_t *, const zlv_queue_t *))
{
    zlv_queue_t *q = zlv_queue_head(queue);

    if (q == zlv_queue_last(queue)) {
        return;
    }

    zlv_queue_t tail;

    q = zlv_queue_middle(queue);

    zlv_queue_split(queue, q, &tail);

    zlv_queue_sort(queue, cmp);
    zlv_queue_sort(&tail, cmp);

    zlv_queue_merge(queue, &tail, cmp);
}

// Merges the sorted `tail` into the sorted `queue`; on equal keys the
// element of `queue` stays first, which keeps the sort stable.
static void
zlv_queue_merge(zlv_queue_t *queue, zlv_queue_t *tail,
                zlv_int_t (*cmp)(const zlv_queue_t *, const zlv_queue_t *))
{
    zlv_queue_t *q1 = zlv_queue_head(queue);
    zlv_queue_t *q2 = zlv_queue_head(tail);

    for (;;) {
        if (q1 == zlv_queue_sentinel(queue)) {
            zlv_queue_add(queue, tail);
            break;
        }

        if (q2 == zlv_queue_sentinel(tail)) {
            break;
        }

        if (cmp(q1, q2) <= 0) {
            q1 = zlv_queue_next(q1);
            continue;
        }

        zlv_queue_remove(q2);
        zlv_queue_insert_before(q1, q2);

        q2 = zlv_queue_head(tail);
    }
}
