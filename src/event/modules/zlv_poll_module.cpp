// zlv_poll_module.cpp -- the WSAPoll notification method ("poll").
//
// One poll entry serves both events of a connection: its requested bits
// are the union of the registered kinds (the event kinds are the system's
// readable and writable bit sets, so they go in as they are), and both
// events carry the entry's position in `index`. A parallel array maps each
// entry back to its connection. Removing an entry moves the last one into
// its place, so the array stays dense. Ready events are posted, never
// handled inside the wait.
//
// What is subtle:
// - An error, hang-up or invalid-handle report counts as readable and
//   writable at once, so whichever event is registered hears of it (a
//   hang-up with only the write event active posts the write event).
// - WSAPoll refuses an empty array, which the pass would then report as a
//   failure at once and spin on; with nothing registered the pass sleeps
//   for the timer instead, as select does.
// - WSAPoll is looked up at start-up; choosing this method without it
//   fails the configuration.
// - The walk after the wait goes through the array in order up to the
//   last ready entry, idle ones included; unless event debugging is on
//   (which logs every entry walked), the idle ones are skipped in a tight
//   loop.
#include "core/zlv_core.h"
#include "core/zlv_cmdline.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"
#include "os/zlv_os_init.h"
#include "os/winapi/zlv_w32_sync.h"
#include "os/winapi/zlv_w32_wsapoll.h"

static zlv_int_t zlv_poll_init(zlv_cycle_t *cycle, zlv_msec_t timer);
static void zlv_poll_done(zlv_cycle_t *cycle);
static zlv_int_t zlv_poll_add_event(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags);
static zlv_int_t zlv_poll_del_event(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags);
static zlv_int_t zlv_poll_process_events(zlv_cycle_t *cycle, zlv_msec_t timer, zlv_uint_t flags);
static char *zlv_poll_init_conf(zlv_cycle_t *cycle, void *conf);

static WSAPOLLFD *event_list;
static zlv_connection_t **event_index;
static zlv_uint_t nevents;

// The platform start-up finds WSAPoll by name in the program; this keeps
// it in the link.
[[gnu::used]] static zlv_wsapoll_pt zlv_poll_wsapoll = WSAPoll;

static zlv_str_t poll_name = zlv_string("poll");

static zlv_event_module_t zlv_poll_module_ctx = {&poll_name,
                                                 nullptr,            // create configuration
                                                 zlv_poll_init_conf, // init configuration
                                                 {
                                                     zlv_poll_add_event,      // add an event
                                                     zlv_poll_del_event,      // delete an event
                                                     zlv_poll_add_event,      // enable an event
                                                     zlv_poll_del_event,      // disable an event
                                                     nullptr,                 // add a connection
                                                     nullptr,                 // delete a connection
                                                     nullptr,                 // trigger a notify
                                                     zlv_poll_process_events, // process the events
                                                     zlv_poll_init,           // init the events
                                                     zlv_poll_done            // done the events
                                                 }};

zlv_module_t zlv_poll_module = {ZLV_MODULE_V1,
                                &zlv_poll_module_ctx,
                                nullptr,
                                ZLV_EVENT_MODULE,
                                nullptr, // init master
                                nullptr, // init module
                                nullptr, // init process
                                nullptr, // init thread
                                nullptr, // exit thread
                                nullptr, // exit process
                                nullptr, // exit master
                                ZLV_MODULE_V1_PADDING};

static zlv_int_t
zlv_poll_init(zlv_cycle_t *cycle, zlv_msec_t timer)
{
    if (event_list == nullptr) {
        nevents = 0;
    }

    if (zlv_process >= ZLV_PROCESS_WORKER || cycle->old_cycle == nullptr
        || cycle->old_cycle->connection_n < cycle->connection_n)
    {
        auto list = (WSAPOLLFD *) zlv_alloc(sizeof(WSAPOLLFD) * cycle->connection_n, cycle->log);
        if (list == nullptr) {
            return ZLV_ERROR;
        }

        auto index = (zlv_connection_t **) zlv_alloc(
            sizeof(zlv_connection_t *) * cycle->connection_n, cycle->log);
        if (index == nullptr) {
            zlv_free(list);
            return ZLV_ERROR;
        }

        if (event_list) {
            zlv_memcpy(list, event_list, sizeof(WSAPOLLFD) * nevents);
            zlv_memcpy(index, event_index, sizeof(zlv_connection_t *) * nevents);
            zlv_free(event_list);
            zlv_free(event_index);
        }

        event_list = list;
        event_index = index;
    }

    zlv_io = zlv_os_io;

    zlv_event_actions = zlv_poll_module_ctx.actions;

    zlv_event_flags = ZLV_USE_LEVEL_EVENT;

    return ZLV_OK;
}

static void
zlv_poll_done(zlv_cycle_t *cycle)
{
    zlv_free(event_list);
    zlv_free(event_index);

    event_list = nullptr;
    event_index = nullptr;
}

static zlv_int_t
zlv_poll_add_event(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags)
{
    auto c = (zlv_connection_t *) ev->data;

    ev->active = 1;

    if (ev->index != ZLV_INVALID_INDEX) {
        zlv_log_error(ZLV_LOG_ALERT, ev->log, 0, "poll event fd:%d ev:%i is already set",
                      (int) c->fd, event);
        return ZLV_OK;
    }

    zlv_event_t *e = (event == ZLV_READ_EVENT) ? c->write : c->read;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "poll add event: fd:%d ev:%i", (int) c->fd,
                  event);

    if (e == nullptr || e->index == ZLV_INVALID_INDEX) {
        event_list[nevents].fd = c->fd;
        event_list[nevents].events = (int16_t) event;
        event_list[nevents].revents = 0;

        event_index[nevents] = c;

        ev->index = nevents;
        nevents++;

    } else {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "poll add index: %i", (zlv_int_t) e->index);

        event_list[e->index].events |= (int16_t) event;
        ev->index = e->index;
    }

    return ZLV_OK;
}

static zlv_int_t
zlv_poll_del_event(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags)
{
    auto c = (zlv_connection_t *) ev->data;

    ev->active = 0;

    if (ev->index == ZLV_INVALID_INDEX) {
        zlv_log_error(ZLV_LOG_ALERT, ev->log, 0, "poll event fd:%d ev:%i is already deleted",
                      (int) c->fd, event);
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "poll del event: fd:%d ev:%i", (int) c->fd,
                  event);

    zlv_event_t *e = (event == ZLV_READ_EVENT) ? c->write : c->read;

    if (e == nullptr || e->index == ZLV_INVALID_INDEX) {
        assert(nevents > 0 && ev->index < nevents);

        nevents--;

        if (ev->index < nevents) {
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "index: copy event %ui to %i", nevents,
                          (zlv_int_t) ev->index);

            event_list[ev->index] = event_list[nevents];
            event_index[ev->index] = event_index[nevents];

            zlv_connection_t *moved = event_index[ev->index];

            if (moved->fd == (zlv_socket_t) -1) {
                zlv_log_error(ZLV_LOG_ALERT, ev->log, 0, "unexpected last event");

            } else {
                if (moved->read->index == nevents) {
                    moved->read->index = ev->index;
                }

                if (moved->write->index == nevents) {
                    moved->write->index = ev->index;
                }
            }
        }

    } else {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "poll del index: %i", (zlv_int_t) e->index);

        event_list[e->index].events &= (int16_t) ~event;
    }

    ev->index = ZLV_INVALID_INDEX;

    return ZLV_OK;
}

// The first entry from `i` on with returned bits, or nevents. Most of
// the array is idle connections: four entries are tested at a time.
static zlv_uint_t
zlv_poll_next_ready(zlv_uint_t i)
{
    const WSAPOLLFD *e = event_list;
    zlv_uint_t n = nevents;

    while (i + 4 <= n
           && (e[i].revents | e[i + 1].revents | e[i + 2].revents | e[i + 3].revents) == 0) {
        i += 4;
    }
    while (i < n && e[i].revents == 0) {
        i++;
    }
    return i;
}

static zlv_int_t
zlv_poll_process_events(zlv_cycle_t *cycle, zlv_msec_t timer, zlv_uint_t flags)
{
    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "poll timer: %M", timer);

    int ready;

    if (nevents) {
        int wait = timer == ZLV_TIMER_INFINITE    ? -1
                   : timer > (zlv_msec_t) INT_MAX ? INT_MAX
                                                  : (int) timer;

        ready = zlv_wsapoll(event_list, (ULONG) nevents, wait);

    } else {
        // WSAPoll refuses an empty array: wait for the timer as select does.
        Sleep(timer == ZLV_TIMER_INFINITE ? INFINITE : (DWORD) timer);
        ready = 0;
    }

    zlv_err_t err = (ready == -1) ? zlv_socket_errno : 0;

    if ((flags & ZLV_UPDATE_TIME) || zlv_event_timer_alarm) {
        zlv_time_update();
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "poll ready %d of %ui", ready, nevents);

    if (err) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, err, "WSAPoll() failed");
        return ZLV_ERROR;
    }

    if (ready == 0) {
        if (timer != ZLV_TIMER_INFINITE) {
            return ZLV_OK;
        }

        zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0, "WSAPoll() returned no events without timeout");
        return ZLV_ERROR;
    }

    // Every walked entry is logged when debugging events; otherwise the
    // idle ones say nothing and are passed over in a tight loop.
    bool quiet = !(cycle->log->log_level & ZLV_LOG_DEBUG_EVENT);

    for (zlv_uint_t i = 0; i < nevents && ready; i++) {
        if (quiet) {
            i = zlv_poll_next_ready(i);
            if (i == nevents) {
                break;
            }
        }

        int revents = (uint16_t) event_list[i].revents;
        int events = (uint16_t) event_list[i].events;
        int fd = (int) event_list[i].fd;

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "poll: %ui: fd:%d ev:%04Xd rev:%04Xd", i,
                      fd, events, revents);

        if (revents == 0) {
            continue;
        }

        if (revents & W32_POLLNVAL) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0, "poll() error fd:%d ev:%04Xd rev:%04Xd", fd,
                          events, revents);
        }

        if (revents & ~(W32_POLLIN | W32_POLLOUT | W32_POLLERR | W32_POLLHUP | W32_POLLNVAL)) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0,
                          "strange poll() events fd:%d ev:%04Xd rev:%04Xd", fd, events, revents);
        }

        if (event_list[i].fd == (SOCKET) -1) {
            // A dead entry kept until the array is compacted.
            continue;
        }

        zlv_connection_t *c = event_index[i];

        if (c->fd == (zlv_socket_t) -1) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0, "unexpected event");

            if (i == nevents - 1) {
                nevents--;
            } else {
                event_list[i].fd = (SOCKET) -1;
            }

            continue;
        }

        if (revents & (W32_POLLERR | W32_POLLHUP | W32_POLLNVAL)) {
            // The event handlers learn what happened from their next call.
            revents |= W32_POLLIN | W32_POLLOUT;
        }

        bool found = false;

        if ((revents & W32_POLLIN) && c->read->active) {
            found = true;

            zlv_event_t *ev = c->read;
            ev->ready = 1;
            ev->available = -1;

            zlv_queue_t *queue = ev->accept ? &zlv_posted_accept_events : &zlv_posted_events;
            zlv_post_event(ev, queue);
        }

        if ((revents & W32_POLLOUT) && c->write->active) {
            found = true;

            zlv_event_t *ev = c->write;
            ev->ready = 1;

            zlv_post_event(ev, &zlv_posted_events);
        }

        if (found) {
            ready--;
        }
    }

    if (ready != 0) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0, "poll ready != events");
    }

    return ZLV_OK;
}

static char *
zlv_poll_init_conf(zlv_cycle_t *cycle, void *conf)
{
    auto ecf = (zlv_event_conf_t *) zlv_event_get_conf(cycle->conf_ctx, zlv_event_core_module);

    if (ecf->use != zlv_poll_module.ctx_index) {
        return ZLV_CONF_OK;
    }

    if (!zlv_have_wsapoll) {
        zlv_log_error(ZLV_LOG_EMERG, cycle->log, 0, "poll is not available on this platform");
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}
