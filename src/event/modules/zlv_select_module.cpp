// zlv_select_module.cpp -- the select notification method (the default).
//
// Two master sets (read, write) hold the registered sockets in the
// system's layout; before each wait they are copied into work sets, the
// write set twice, because a connect that failed shows in the exception
// set only. The event index lists every registered event, and an event's
// `index` is its place there; deleting moves the last entry into the hole,
// so the index stays dense and a pass scans only registered events. No
// handler runs inside the wait: every ready event is posted.
//
// What is subtle:
// - A set holds at most 1024 sockets (the size of the system's set, not a
//   limit on descriptor values), so a 1025th registration in one direction
//   fails and the caller fails that connection.
// - select refuses three empty sets; with nothing registered (or nothing
//   left after a repair) the pass sleeps for the timer instead, like a
//   wait that timed out, rather than failing at once on every pass.
// - The walk over the index asks for each event whether its socket is in
//   a work set. A set is an unordered array, so asking the set itself
//   would cost the registered events times the ready sockets per pass;
//   the ready sockets are first entered into a small open-addressing table
//   by socket instead, and each question is one probe.
// - A socket both writable and in the exception set counts twice toward
//   the total that select reports, so the recount after the scan must
//   count it twice too; a mismatch (or a socket that is no socket any
//   more) makes the method drop the sockets that fail a socket option
//   query from the master sets.
#include "core/zlv_core.h"
#include "core/zlv_cmdline.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"
#include "os/winapi/zlv_w32_select.h"
#include "os/winapi/zlv_w32_sync.h"

static zlv_int_t zlv_select_init(zlv_cycle_t *cycle, zlv_msec_t timer);
static void zlv_select_done(zlv_cycle_t *cycle);
static zlv_int_t zlv_select_add_event(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags);
static zlv_int_t zlv_select_del_event(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags);
static zlv_int_t zlv_select_process_events(zlv_cycle_t *cycle, zlv_msec_t timer, zlv_uint_t flags);
static void zlv_select_repair_fd_sets(zlv_cycle_t *cycle);
static char *zlv_select_init_conf(zlv_cycle_t *cycle, void *conf);

static w32_fd_set master_read_fd_set;
static w32_fd_set master_write_fd_set;
static w32_fd_set work_read_fd_set;
static w32_fd_set work_write_fd_set;
static w32_fd_set work_except_fd_set;

static zlv_uint_t max_read;
static zlv_uint_t max_write;
static zlv_uint_t nevents;

static zlv_event_t **event_index;

// The sockets of the work sets after a wait, by socket: an entry is in use
// when its `pass` is the current one, so a pass never clears the table.
// Three sets of 1024 fill at most 3072 entries; the table used is at
// least twice the sockets reported.
#define ZLV_SELECT_IN_READ   1u
#define ZLV_SELECT_IN_WRITE  2u
#define ZLV_SELECT_IN_EXCEPT 4u
#define ZLV_SELECT_TABLE     8192

struct zlv_select_ready_t {
    SOCKET s;
    uint32_t pass;
    uint32_t in;
};

static zlv_select_ready_t ready_table[ZLV_SELECT_TABLE];
static uint32_t ready_pass;
static unsigned ready_shift;

static zlv_str_t select_name = zlv_string("select");

static zlv_event_module_t zlv_select_module_ctx = {
    &select_name,
    nullptr,              // create configuration
    zlv_select_init_conf, // init configuration
    {
        zlv_select_add_event,      // add an event
        zlv_select_del_event,      // delete an event
        zlv_select_add_event,      // enable an event
        zlv_select_del_event,      // disable an event
        nullptr,                   // add a connection
        nullptr,                   // delete a connection
        nullptr,                   // trigger a notify
        zlv_select_process_events, // process the events
        zlv_select_init,           // init the events
        zlv_select_done            // done the events
    }};

zlv_module_t zlv_select_module = {ZLV_MODULE_V1,
                                  &zlv_select_module_ctx,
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

// A set is a count and the handles before it: only those are copied, not
// the room for all 1024 (8 KB a set, three sets every pass).
static void
zlv_select_copy_set(w32_fd_set *to, const w32_fd_set *from)
{
    assert(from->fd_count <= W32_FD_SETSIZE);
    to->fd_count = from->fd_count;
    zlv_memcpy(to->fd_array, from->fd_array, from->fd_count * sizeof(from->fd_array[0]));
}

static zlv_uint_t
zlv_select_slot(SOCKET s)
{
    // Handles are spaced apart (multiples of 4 on the system): a
    // multiplicative hash spreads them over the table's high bits.
    return (zlv_uint_t) (((uint64_t) s * 0x9e3779b97f4a7c15ull) >> ready_shift);
}

// Starts the table of a pass for `total` reported sockets.
static void
zlv_select_ready_start(zlv_uint_t total)
{
    assert(total <= 3 * W32_FD_SETSIZE);

    if (++ready_pass == 0) {
        zlv_memzero(ready_table, sizeof(ready_table));
        ready_pass = 1;
    }

    unsigned bits = 4;
    while (((zlv_uint_t) 1 << bits) < 2 * total) {
        bits++;
    }
    assert(((zlv_uint_t) 1 << bits) <= ZLV_SELECT_TABLE);
    ready_shift = 64 - bits;
}

static void
zlv_select_ready_enter(const w32_fd_set *set, uint32_t in)
{
    zlv_uint_t mask = ((zlv_uint_t) 1 << (64 - ready_shift)) - 1;

    for (UINT i = 0; i < set->fd_count; i++) {
        SOCKET s = set->fd_array[i];
        zlv_uint_t k = zlv_select_slot(s);

        while (ready_table[k].pass == ready_pass && ready_table[k].s != s) {
            k = (k + 1) & mask;
        }

        if (ready_table[k].pass != ready_pass) {
            ready_table[k].s = s;
            ready_table[k].pass = ready_pass;
            ready_table[k].in = 0;
        }

        ready_table[k].in |= in;
    }
}

// The work sets `s` is in, as ZLV_SELECT_IN_ bits.
static uint32_t
zlv_select_ready_find(SOCKET s)
{
    zlv_uint_t mask = ((zlv_uint_t) 1 << (64 - ready_shift)) - 1;
    zlv_uint_t k = zlv_select_slot(s);

    while (ready_table[k].pass == ready_pass) {
        if (ready_table[k].s == s) {
            return ready_table[k].in;
        }
        k = (k + 1) & mask;
    }

    return 0;
}

static zlv_int_t
zlv_select_init(zlv_cycle_t *cycle, zlv_msec_t timer)
{
    if (event_index == nullptr) {
        W32_FD_ZERO(&master_read_fd_set);
        W32_FD_ZERO(&master_write_fd_set);
        nevents = 0;
    }

    if (zlv_process >= ZLV_PROCESS_WORKER || cycle->old_cycle == nullptr
        || cycle->old_cycle->connection_n < cycle->connection_n)
    {
        auto index =
            (zlv_event_t **) zlv_alloc(sizeof(zlv_event_t *) * 2 * cycle->connection_n, cycle->log);
        if (index == nullptr) {
            return ZLV_ERROR;
        }

        if (event_index) {
            zlv_memcpy(index, event_index, sizeof(zlv_event_t *) * nevents);
            zlv_free(event_index);
        }

        event_index = index;
    }

    zlv_io = zlv_os_io;

    zlv_event_actions = zlv_select_module_ctx.actions;

    zlv_event_flags = ZLV_USE_LEVEL_EVENT;

    max_read = 0;
    max_write = 0;

    return ZLV_OK;
}

static void
zlv_select_done(zlv_cycle_t *cycle)
{
    zlv_free(event_index);

    event_index = nullptr;
}

static zlv_int_t
zlv_select_add_event(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags)
{
    auto c = (zlv_connection_t *) ev->data;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "select add event fd:%d ev:%i", (int) c->fd,
                  event);

    if (ev->index != ZLV_INVALID_INDEX) {
        zlv_log_error(ZLV_LOG_ALERT, ev->log, 0, "select event fd:%d ev:%i is already set",
                      (int) c->fd, event);
        return ZLV_OK;
    }

    if ((event == ZLV_READ_EVENT && ev->write) || (event == ZLV_WRITE_EVENT && !ev->write)) {
        zlv_log_error(ZLV_LOG_ALERT, ev->log, 0, "invalid select %s event fd:%d ev:%i",
                      ev->write ? "write" : "read", (int) c->fd, event);
        return ZLV_ERROR;
    }

    if ((event == ZLV_READ_EVENT && max_read >= W32_FD_SETSIZE)
        || (event == ZLV_WRITE_EVENT && max_write >= W32_FD_SETSIZE))
    {
        zlv_log_error(ZLV_LOG_ERR, ev->log, 0,
                      "maximum number of descriptors supported by select() is %d", W32_FD_SETSIZE);
        return ZLV_ERROR;
    }

    if (event == ZLV_READ_EVENT) {
        W32_FD_SET(c->fd, &master_read_fd_set);
        max_read++;

    } else if (event == ZLV_WRITE_EVENT) {
        W32_FD_SET(c->fd, &master_write_fd_set);
        max_write++;
    }

    ev->active = 1;

    event_index[nevents] = ev;
    ev->index = nevents;
    nevents++;

    return ZLV_OK;
}

static zlv_int_t
zlv_select_del_event(zlv_event_t *ev, zlv_int_t event, zlv_uint_t flags)
{
    auto c = (zlv_connection_t *) ev->data;

    ev->active = 0;

    if (ev->index == ZLV_INVALID_INDEX) {
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "select del event fd:%d ev:%i", (int) c->fd,
                  event);

    // The direction is the event's own: add refused any other.
    if (ev->write) {
        W32_FD_CLR(c->fd, &master_write_fd_set);
        max_write--;

    } else {
        W32_FD_CLR(c->fd, &master_read_fd_set);
        max_read--;
    }

    assert(ev->index < nevents && event_index[ev->index] == ev);

    if (ev->index < --nevents) {
        zlv_event_t *e = event_index[nevents];
        event_index[ev->index] = e;
        e->index = ev->index;
    }

    ev->index = ZLV_INVALID_INDEX;

    return ZLV_OK;
}

static zlv_int_t
zlv_select_process_events(zlv_cycle_t *cycle, zlv_msec_t timer, zlv_uint_t flags)
{
    if (cycle->log->log_level & ZLV_LOG_DEBUG_ALL) {
        for (zlv_uint_t i = 0; i < nevents; i++) {
            zlv_event_t *ev = event_index[i];
            auto c = (zlv_connection_t *) ev->data;
            zlv_log_debug(ZLV_LOG_DEBUG_ALL, cycle->log, 0, "select event: fd:%d wr:%d",
                          (int) c->fd, (int) ev->write);
        }
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "select timer: %M", timer);

    zlv_select_copy_set(&work_read_fd_set, &master_read_fd_set);
    zlv_select_copy_set(&work_write_fd_set, &master_write_fd_set);
    zlv_select_copy_set(&work_except_fd_set, &master_write_fd_set);

    int ready;

    // The sets themselves, not the counts, say whether there is anything
    // to wait for: a repair may have emptied them under registered events.
    if (master_read_fd_set.fd_count || master_write_fd_set.fd_count) {
        w32_timeval tv;
        w32_timeval *tp = nullptr;

        if (timer != ZLV_TIMER_INFINITE) {
            tv.tv_sec = (LONG) (timer / 1000);
            tv.tv_usec = (LONG) ((timer % 1000) * 1000);
            tp = &tv;
        }

        ready = w32_select(0, &work_read_fd_set, &work_write_fd_set, &work_except_fd_set, tp);

    } else {
        // The system refuses select with three empty sets.
        Sleep(timer == ZLV_TIMER_INFINITE ? INFINITE : (DWORD) timer);
        ready = 0;
    }

    zlv_err_t err = (ready == -1) ? zlv_socket_errno : 0;

    if (flags & ZLV_UPDATE_TIME) {
        zlv_time_update();
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "select ready %d", ready);

    if (err) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, err, "select() failed");

        if (err == WSAENOTSOCK) {
            zlv_select_repair_fd_sets(cycle);
        }

        return ZLV_ERROR;
    }

    if (ready == 0) {
        if (timer != ZLV_TIMER_INFINITE) {
            return ZLV_OK;
        }

        zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0, "select() returned no events without timeout");
        return ZLV_ERROR;
    }

    zlv_select_ready_start(work_read_fd_set.fd_count + work_write_fd_set.fd_count
                           + work_except_fd_set.fd_count);
    zlv_select_ready_enter(&work_read_fd_set, ZLV_SELECT_IN_READ);
    zlv_select_ready_enter(&work_write_fd_set, ZLV_SELECT_IN_WRITE);
    zlv_select_ready_enter(&work_except_fd_set, ZLV_SELECT_IN_EXCEPT);

    int nready = 0;

    for (zlv_uint_t i = 0; i < nevents; i++) {
        zlv_event_t *ev = event_index[i];
        auto c = (zlv_connection_t *) ev->data;
        uint32_t in = zlv_select_ready_find(c->fd);
        int found = 0;

        if (ev->write) {
            if (in & ZLV_SELECT_IN_WRITE) {
                found++;
                zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "select write %d", (int) c->fd);
            }

            if (in & ZLV_SELECT_IN_EXCEPT) {
                found++;
                zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "select except %d", (int) c->fd);
            }

        } else {
            if (in & ZLV_SELECT_IN_READ) {
                found++;
                zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "select read %d", (int) c->fd);
            }
        }

        if (found) {
            ev->ready = 1;
            ev->available = -1;

            zlv_queue_t *queue = ev->accept ? &zlv_posted_accept_events : &zlv_posted_events;

            zlv_post_event(ev, queue);

            nready += found;
        }
    }

    if (ready != nready) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0, "select ready != events: %d:%d", ready, nready);

        zlv_select_repair_fd_sets(cycle);
    }

    return ZLV_OK;
}

// Drops from a master set every socket that no longer answers a socket
// option query; the later entries move down, so the walk stays in place.
static void
zlv_select_repair_fd_set(zlv_cycle_t *cycle, w32_fd_set *set, const char *text)
{
    for (UINT i = 0; i < set->fd_count;) {
        SOCKET s = set->fd_array[i];
        int type;
        int len = sizeof(int);

        if (w32_getsockopt(s, W32_SOL_SOCKET, W32_SO_TYPE, (char *) &type, &len) == -1) {
            zlv_err_t err = zlv_socket_errno;

            zlv_log_error(ZLV_LOG_ALERT, cycle->log, err, text, (int) s);

            W32_FD_CLR(s, set);
            continue;
        }

        i++;
    }
}

static void
zlv_select_repair_fd_sets(zlv_cycle_t *cycle)
{
    zlv_select_repair_fd_set(cycle, &master_read_fd_set, "invalid descriptor #%d in read fd_set");
    zlv_select_repair_fd_set(cycle, &master_write_fd_set, "invalid descriptor #%d in write fd_set");
}

static char *
zlv_select_init_conf(zlv_cycle_t *cycle, void *conf)
{
    return ZLV_CONF_OK;
}
