// zlv_event_timer.cpp -- the timer tree of the process: finding the nearest
// timer, firing those that are due, and telling whether a shutting-down
// worker still has timers that matter.
//
// Keys are absolute times of the monotonic millisecond clock; they are
// compared as signed differences with zlv_current_msec, so a timer due
// exactly now fires. The tree and its sentinel belong to the event-loop
// thread alone.
//
// An event's data is its connection only for the two events of a
// connection record; bare timer events point to any record of their owner.
// zlv_event_ident therefore reads a socket only from a record of the
// current cycle's connection array, where every connection record lives.
#include "core/zlv_core.h"
#include "event/zlv_event.h"

zlv_rbtree_t zlv_event_timer_rbtree;
static zlv_rbtree_node_t zlv_event_timer_sentinel;

zlv_int_t
zlv_event_timer_init(zlv_log_t *log)
{
    zlv_rbtree_init(&zlv_event_timer_rbtree, &zlv_event_timer_sentinel,
                    zlv_rbtree_insert_timer_value);

    return ZLV_OK;
}

zlv_msec_t
zlv_event_find_timer(void)
{
    zlv_rbtree_node_t *root = zlv_event_timer_rbtree.root;
    zlv_rbtree_node_t *sentinel = zlv_event_timer_rbtree.sentinel;

    if (root == sentinel) {
        return ZLV_TIMER_INFINITE;
    }

    zlv_rbtree_node_t *node = zlv_rbtree_min(root, sentinel);

    zlv_msec_int_t timer = (zlv_msec_int_t) (node->key - zlv_current_msec);

    return (zlv_msec_t) (timer > 0 ? timer : 0);
}

void
zlv_event_expire_timers(void)
{
    zlv_rbtree_node_t *sentinel = zlv_event_timer_rbtree.sentinel;

    for (;;) {
        zlv_rbtree_node_t *root = zlv_event_timer_rbtree.root;

        if (root == sentinel) {
            return;
        }

        zlv_rbtree_node_t *node = zlv_rbtree_min(root, sentinel);

        if ((zlv_msec_int_t) (node->key - zlv_current_msec) > 0) {
            return;
        }

        auto ev = zlv_queue_data(node, zlv_event_t, timer);

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "event timer del: %d: %M",
                      zlv_event_ident(ev), (zlv_msec_t) ev->timer.key);

        zlv_rbtree_delete(&zlv_event_timer_rbtree, &ev->timer);

#ifndef NDEBUG
        ev->timer.left = nullptr;
        ev->timer.right = nullptr;
        ev->timer.parent = nullptr;
#endif

        ev->timer_set = 0;
        ev->timedout = 1;

        // The handler may arm timers again, also one that is due already.
        ev->handler(ev);
    }
}

zlv_int_t
zlv_event_no_timers_left(void)
{
    zlv_rbtree_t *tree = &zlv_event_timer_rbtree;
    zlv_rbtree_node_t *sentinel = tree->sentinel;

    if (tree->root == sentinel) {
        return ZLV_OK;
    }

    for (zlv_rbtree_node_t *node = zlv_rbtree_min(tree->root, sentinel); node;
         node = zlv_rbtree_next(tree, node))
    {
        auto ev = zlv_queue_data(node, zlv_event_t, timer);

        if (!ev->cancelable) {
            return ZLV_AGAIN;
        }
    }

    // Only timers that need not hold the worker back are left.
    return ZLV_OK;
}

int
zlv_event_ident(zlv_event_t *ev)
{
    const zlv_cycle_t *cycle = (const zlv_cycle_t *) zlv_cycle;

    if (cycle == nullptr || ev->data == nullptr || cycle->connections == nullptr) {
        return -1;
    }

    // Compared as addresses: a pointer outside the array is no connection.
    uintptr_t p = (uintptr_t) ev->data;
    uintptr_t lo = (uintptr_t) cycle->connections;
    uintptr_t hi = (uintptr_t) (cycle->connections + cycle->connection_n);

    if (p < lo || p >= hi || (p - lo) % sizeof(zlv_connection_t) != 0) {
        return -1;
    }

    return (int) ((const zlv_connection_t *) ev->data)->fd;
}
