// zlv_event_posted.h -- the posted queues: events whose handlers run after
// the wait of a pass rather than inside it.
//
// select and WSAPoll post every ready event; accept events go to their own
// queue, which runs before the timers and the other events. An event that
// is posted again before its queue runs stays where it is and is handled
// once. Events posted on zlv_posted_next_events wait for the next pass,
// which then does not wait (for example a read stopped at a rate limit).
#pragma once

#include "core/zlv_core.h"
#include "event/zlv_event.h"

extern zlv_queue_t zlv_posted_accept_events;
extern zlv_queue_t zlv_posted_next_events;
extern zlv_queue_t zlv_posted_events;

// Runs the queue's events in order until it is empty, including events
// that handlers post on it meanwhile.
void zlv_event_process_posted(zlv_cycle_t *cycle, zlv_queue_t *posted);
// Marks every event of zlv_posted_next_events ready and moves them, in
// order, to the tail of zlv_posted_events.
void zlv_event_move_posted_next(zlv_cycle_t *cycle);

static inline void
zlv_post_event(zlv_event_t *ev, zlv_queue_t *q)
{
    if (!ev->posted) {
        ev->posted = 1;
        zlv_queue_insert_tail(q, &ev->queue);

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, ev->log, 0, "post event %p", ev);

    } else {
        zlv_log_debug(ZLV_LOG_DEBUG_CORE, ev->log, 0, "update posted event %p", ev);
    }
}

static inline void
zlv_delete_posted_event(zlv_event_t *ev)
{
    assert(ev->posted);

    ev->posted = 0;
    zlv_queue_remove(&ev->queue);

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, ev->log, 0, "delete posted event %p", ev);
}
