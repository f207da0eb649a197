// zlv_event_posted.cpp -- the three posted-event queues of the process and
// the loops that run them.
//
// The queues are emptied (made to point to themselves) when a worker's
// event loop is set up; until then they must not be used. A handler may
// post further events, also on the queue being run: they run in the same
// loop, which ends only when the queue is empty.
#include "core/zlv_core.h"
#include "event/zlv_event.h"

zlv_queue_t zlv_posted_accept_events;
zlv_queue_t zlv_posted_next_events;
zlv_queue_t zlv_posted_events;

void
zlv_event_process_posted(zlv_cycle_t *cycle, zlv_queue_t *posted)
{
    while (!zlv_queue_empty(posted)) {
        zlv_queue_t *q = zlv_queue_head(posted);
        auto ev = zlv_queue_data(q, zlv_event_t, queue);

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "posted event %p", ev);

        zlv_delete_posted_event(ev);

        ev->handler(ev);
    }
}

void
zlv_event_move_posted_next(zlv_cycle_t *cycle)
{
    if (zlv_queue_empty(&zlv_posted_next_events)) {
        return;
    }

    for (zlv_queue_t *q = zlv_queue_head(&zlv_posted_next_events);
         q != zlv_queue_sentinel(&zlv_posted_next_events); q = zlv_queue_next(q))
    {
        auto ev = zlv_queue_data(q, zlv_event_t, queue);

        ev->ready = 1;
        ev->available = -1;

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "posted next event %p", ev);
    }

    zlv_queue_add(&zlv_posted_events, &zlv_posted_next_events);
    zlv_queue_init(&zlv_posted_next_events);
}
