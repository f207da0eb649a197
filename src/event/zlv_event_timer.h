// zlv_event_timer.h -- timers: a red-black tree of events keyed by their
// absolute expiry on the monotonic millisecond clock (zlv_current_msec).
//
// Adding and deleting are inline because every read and write re-arms a
// timer. Re-arming is lazy: a timer whose new expiry lies within
// ZLV_TIMER_LAZY_DELAY of the armed one is left as it is, which saves a tree
// delete and insert per I/O call at the price of firing up to 300 ms off.
// Keys are compared as signed differences, so the comparison stays right
// across a wrap of the clock.
#pragma once

#include "core/zlv_core.h"
#include "event/zlv_event.h"

#define ZLV_TIMER_INFINITE   ((zlv_msec_t) -1)
#define ZLV_TIMER_LAZY_DELAY 300

extern zlv_rbtree_t zlv_event_timer_rbtree;

// Empties the tree. ZLV_OK.
zlv_int_t zlv_event_timer_init(zlv_log_t *log);
// Milliseconds until the nearest timer (0 when it is due), or
// ZLV_TIMER_INFINITE when there is none.
zlv_msec_t zlv_event_find_timer(void);
// Fires every timer that is due now, in key order; a handler may arm new
// timers, and one that is already due fires in the same run.
void zlv_event_expire_timers(void);
// ZLV_OK when no timer is armed or every armed one is cancelable, else
// ZLV_AGAIN.
zlv_int_t zlv_event_no_timers_left(void);

// The socket of an event's connection, for the debug lines; a bare timer
// event's owner is no connection, so callers only use it at debug level.
int zlv_event_ident(zlv_event_t *ev);

static inline void
zlv_event_del_timer(zlv_event_t *ev)
{
    assert(ev->timer_set);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "event timer del: %d: %M", zlv_event_ident(ev),
                  (zlv_msec_t) ev->timer.key);

    zlv_rbtree_delete(&zlv_event_timer_rbtree, &ev->timer);

#ifndef NDEBUG
    ev->timer.left = nullptr;
    ev->timer.right = nullptr;
    ev->timer.parent = nullptr;
#endif

    ev->timer_set = 0;
}

static inline void
zlv_event_add_timer(zlv_event_t *ev, zlv_msec_t timer)
{
    zlv_msec_t key = zlv_current_msec + timer;

    if (ev->timer_set) {
        // Within the lazy delay either way: keep the armed timer.
        zlv_msec_int_t diff = (zlv_msec_int_t) (key - ev->timer.key);

        if (zlv_abs(diff) < ZLV_TIMER_LAZY_DELAY) {
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "event timer: %d, old: %M, new: %M",
                          zlv_event_ident(ev), (zlv_msec_t) ev->timer.key, key);
            return;
        }

        zlv_event_del_timer(ev);
    }

    ev->timer.key = key;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "event timer add: %d: %M:%M",
                  zlv_event_ident(ev), timer, (zlv_msec_t) ev->timer.key);

    zlv_rbtree_insert(&zlv_event_timer_rbtree, &ev->timer);

    ev->timer_set = 1;
}
