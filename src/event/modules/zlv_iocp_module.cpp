// zlv_iocp_module.cpp -- the completion-port notification method ("iocp").
//
// Every socket is associated with one port of the process under a
// completion key that tells what its completions mean: 0 for listening
// sockets (an AcceptEx finished), 1 for connections (a read or a send
// finished: the event becomes `complete` and its next I/O call collects
// the result), 2 for connects. A pass takes the completions that are ready
// and calls their events' handlers directly. With `timer_resolution` a clock
// thread refreshes the cached time, so the pass itself does not.
//
// What is subtle:
// - A connection's socket skips the completions of operations that
//   succeed at once (SetFileCompletionNotificationModes): the overlapped
//   calls take such a result as the call returns it, so a request whose
//   reads and sends finish at once runs straight through, as under the
//   level methods, instead of once more from the port for each operation.
//   Listening sockets keep their completions: the accept path expects one
//   for every accept it posts. A pass hands over only a share of reads
//   that way (ZLV_IOCP_AT_ONCE_READS); the rest are finished in the next
//   pass as though their completions had come. Otherwise a connection whose
//   client always has its next request waiting would be served from the
//   posted queue without end, and no completion, timer or accept would get
//   a turn.
// - Completions that report ERROR_OPERATION_ABORTED (995) are dropped
//   untouched: they may belong to a connection record that was closed and
//   taken again since, and the engine turns every completion of a closed
//   socket into one of those.
// - A reset connection completes with ERROR_NETNAME_DELETED (64). Its
//   handler is called like for any completion, with the error its socket
//   call would give (WSAECONNRESET) in the event's record, so that the
//   owner's next I/O call fails and the connection is closed at once: an
//   owner left waiting for a completion that will never come would hold
//   the socket and the record until a timer happened to fire.
// - An accept completion with 64 or 995 brings no connection: its record is
//   released and a fresh accept posted, or the listening socket would lose
//   one of its posted accepts each time until it accepted nothing.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "event/zlv_event_posted.h"
#include "event/modules/zlv_iocp_module.h"
#include "os/zlv_io.h"
#include "os/zlv_socket.h"
#include "os/zlv_thread.h"
#include "os/winapi/zlv_w32_iocp.h"

static zlv_int_t zlv_iocp_init(zlv_cycle_t *cycle, zlv_msec_t timer);
static zlv_thread_value_t zlv_iocp_timer(void *data);
static void zlv_iocp_done(zlv_cycle_t *cycle);
static zlv_int_t zlv_iocp_add_event(zlv_event_t *ev, zlv_int_t event, zlv_uint_t key);
static zlv_int_t zlv_iocp_del_connection(zlv_connection_t *c, zlv_uint_t flags);
static zlv_int_t zlv_iocp_process_events(zlv_cycle_t *cycle, zlv_msec_t timer, zlv_uint_t flags);
static void *zlv_iocp_create_conf(zlv_cycle_t *cycle);
static char *zlv_iocp_init_conf(zlv_cycle_t *cycle, void *conf);

HANDLE zlv_iocp;

// Reads finished within their call that one pass hands over directly, as
// many as the completions one wait takes.
#define ZLV_IOCP_AT_ONCE_READS 64

static zlv_uint_t at_once_left = ZLV_IOCP_AT_ONCE_READS;
// Events whose read finished at once beyond the pass's share, linked
// through their posted link (so that closing the connection takes them
// out); finished by the next pass.
static zlv_queue_t at_once_later;

static HANDLE timer_thread;
static zlv_msec_t msec;

static zlv_str_t iocp_name = zlv_string("iocp");

static zlv_command_t zlv_iocp_commands[] = {
    {zlv_string("iocp_threads"), ZLV_EVENT_CONF | ZLV_CONF_TAKE1, zlv_conf_set_num_slot, 0,
     offsetof(zlv_iocp_conf_t, threads), nullptr},

    {zlv_string("post_acceptex"), ZLV_EVENT_CONF | ZLV_CONF_TAKE1, zlv_conf_set_num_slot, 0,
     offsetof(zlv_iocp_conf_t, post_acceptex), nullptr},

    {zlv_string("acceptex_read"), ZLV_EVENT_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot, 0,
     offsetof(zlv_iocp_conf_t, acceptex_read), nullptr},

    zlv_null_command};

static zlv_event_module_t zlv_iocp_module_ctx = {&iocp_name,
                                                 zlv_iocp_create_conf, // create configuration
                                                 zlv_iocp_init_conf,   // init configuration
                                                 {
                                                     zlv_iocp_add_event,      // add an event
                                                     nullptr,                 // delete an event
                                                     nullptr,                 // enable an event
                                                     nullptr,                 // disable an event
                                                     nullptr,                 // add a connection
                                                     zlv_iocp_del_connection, // delete a connection
                                                     nullptr,                 // trigger a notify
                                                     zlv_iocp_process_events, // process the events
                                                     zlv_iocp_init,           // init the events
                                                     zlv_iocp_done            // done the events
                                                 }};

zlv_module_t zlv_iocp_module = {ZLV_MODULE_V1,
                                &zlv_iocp_module_ctx,
                                zlv_iocp_commands,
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
zlv_iocp_init(zlv_cycle_t *cycle, zlv_msec_t timer)
{
    if (zlv_iocp == nullptr) {
        auto cf = (zlv_iocp_conf_t *) zlv_event_get_conf(cycle->conf_ctx, zlv_iocp_module);

        zlv_iocp = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, (DWORD) cf->threads);

        if (zlv_iocp == nullptr) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "CreateIoCompletionPort() failed");
            return ZLV_ERROR;
        }
    }

    if (at_once_later.next == nullptr) {
        zlv_queue_init(&at_once_later);
    }

    zlv_io = zlv_iocp_io;

    zlv_event_actions = zlv_iocp_module_ctx.actions;

    zlv_event_flags = ZLV_USE_IOCP_EVENT;

    if (timer == 0) {
        return ZLV_OK;
    }

    // The clock thread keeps the cached time fresh at the configured
    // resolution; the pass then waits without updating it.
    if (timer_thread == nullptr) {
        msec = timer;

        if (zlv_create_thread(&timer_thread, zlv_iocp_timer, &msec, cycle->log) != 0) {
            return ZLV_ERROR;
        }
    }

    zlv_event_flags |= ZLV_USE_TIMER_EVENT;

    return ZLV_OK;
}

static zlv_thread_value_t
zlv_iocp_timer(void *data)
{
    auto timer = *(zlv_msec_t *) data;
    zlv_log_t *log = zlv_cycle->log;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, log, 0, "THREAD %p %p", &msec, data);

    // The thread runs on while the worker's main thread tears the cycle
    // down at exit: the log, in the cycle's pool, is only looked at again
    // when event debugging was on from the start.
    bool debug = (log->log_level & ZLV_LOG_DEBUG_EVENT) != 0;

    for (;;) {
        Sleep((DWORD) timer);
        zlv_time_update();

        if (debug) {
            zlv_log_debug_core(log, 0, "timer");
        }
    }

    return 0;
}

static void
zlv_iocp_done(zlv_cycle_t *cycle)
{
    if (CloseHandle(zlv_iocp) == FALSE) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "iocp CloseHandle() failed");
    }

    zlv_iocp = nullptr;
}

static zlv_int_t
zlv_iocp_skip_at_once(zlv_connection_t *c)
{
    if (SetFileCompletionNotificationModes((HANDLE) c->fd, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS)
        == FALSE)
    {
        zlv_log_error(ZLV_LOG_ALERT, c->log, zlv_errno,
                      "SetFileCompletionNotificationModes() failed");
        return ZLV_ERROR;
    }

    c->iocp_skip = 1;

    return ZLV_OK;
}

// The third argument is the completion key of the association.
static zlv_int_t
zlv_iocp_add_event(zlv_event_t *ev, zlv_int_t event, zlv_uint_t key)
{
    auto c = (zlv_connection_t *) ev->data;

    c->read->active = 1;
    c->write->active = 1;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "iocp add: fd:%d k:%ui ov:%p", (int) c->fd, key,
                  &ev->ovlp);

    if (CreateIoCompletionPort((HANDLE) c->fd, zlv_iocp, key, 0) == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, zlv_errno, "CreateIoCompletionPort() failed");
        return ZLV_ERROR;
    }

    return key == ZLV_IOCP_IO ? zlv_iocp_skip_at_once(c) : ZLV_OK;
}

zlv_int_t
zlv_iocp_associate(zlv_connection_t *c)
{
    if (c->iocp_skip) {
        return ZLV_OK;
    }

    if (w32_iocp_socket_port(c->fd) == nullptr
        && CreateIoCompletionPort((HANDLE) c->fd, zlv_iocp, ZLV_IOCP_IO, 0) == nullptr)
    {
        zlv_log_error(ZLV_LOG_ALERT, c->log, zlv_errno, "CreateIoCompletionPort() failed");
        return ZLV_ERROR;
    }

    return zlv_iocp_skip_at_once(c);
}

bool
zlv_iocp_read_at_once(zlv_event_t *rev)
{
    if (at_once_left > 0) {
        at_once_left--;
        return true;
    }

    rev->active = 1;
    rev->ready = 0;

    // Its handler runs when the result is handed over, not before.
    if (rev->posted) {
        zlv_delete_posted_event(rev);
    }

    zlv_post_event(rev, &at_once_later);

    return false;
}

// The reads that finished at once in an earlier pass, as completions: those
// queued before this call only, so that a handler reading at once again
// waits for the next pass.
static void
zlv_iocp_finish_at_once_reads(zlv_cycle_t *cycle)
{
    if (zlv_queue_empty(&at_once_later)) {
        return;
    }

    zlv_queue_t mark;
    zlv_queue_insert_tail(&at_once_later, &mark);

    while (zlv_queue_head(&at_once_later) != &mark) {
        auto ev = zlv_queue_data(zlv_queue_head(&at_once_later), zlv_event_t, queue);

        zlv_delete_posted_event(ev);

        ev->complete = 1;
        ev->ready = 1;
        ev->ovlp.error = 0;
        ev->available = (int32_t) ev->ovlp.ovlp.InternalHigh;

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "iocp at-once event handler: %p",
                      (void *) ev->handler);

        ev->handler(ev);
    }

    zlv_queue_remove(&mark);
}

static zlv_int_t
zlv_iocp_del_connection(zlv_connection_t *c, zlv_uint_t flags)
{
    // Closing the socket ends its operations; there is nothing to remove.
    return ZLV_OK;
}

// An accept operation that brought no connection: its record goes back,
// and the listening socket gets a fresh operation in its place.
static void
zlv_iocp_replace_accept(zlv_event_t *ev)
{
    auto c = (zlv_connection_t *) ev->data;
    zlv_listening_t *ls = c->listening;
    zlv_pool_t *pool = c->pool;
    zlv_socket_t fd = c->fd;

    zlv_free_connection(c);

    c->fd = (zlv_socket_t) -1;

    if (zlv_close_socket(fd) == -1) {
        zlv_log_error(ZLV_LOG_ALERT, &ls->log, zlv_socket_errno, zlv_close_socket_n " failed");
    }

    if (pool) {
        c->pool = nullptr;
        zlv_destroy_pool(pool);
    }

    if (ls->fd != (zlv_socket_t) -1) {
        (void) zlv_event_post_acceptex(ls, 1);
    }
}

// One finished operation, as the wait handed it out.
static zlv_int_t
zlv_iocp_handle(zlv_cycle_t *cycle, const OVERLAPPED_ENTRY *e)
{
    DWORD bytes = e->dwNumberOfBytesTransferred;
    ULONG_PTR key = e->lpCompletionKey;
    OVERLAPPED *povlp = e->lpOverlapped;
    // Read only now: closing a socket marks its entries not yet reached.
    zlv_err_t err = (zlv_err_t) e->Internal;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "iocp: %d b:%d k:%d ov:%p", err == 0,
                  (int) bytes, (int) key, povlp);

    if (povlp == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0,
                      "GetQueuedCompletionStatus() returned no operation");
        return ZLV_ERROR;
    }

    // The overlapped record is the first member, so the system's pointer
    // leads back to the event.
    auto ovlp = (zlv_event_ovlp_t *) povlp;
    zlv_event_t *ev = ovlp->event;

    assert(ev != nullptr);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, err, "iocp event:%p", ev);

    if (err == ERROR_OPERATION_ABORTED) {
        // Possibly of a record closed and taken again since: not touched,
        // except that an accept keeps the listening socket's number of
        // posted operations.
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, err, "iocp: aborted event %p", ev);

        if (key == ZLV_IOCP_ACCEPT) {
            zlv_iocp_replace_accept(ev);
        }

        return ZLV_OK;
    }

    ovlp->error = err;

    if (err == ERROR_NETNAME_DELETED) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, err, "iocp: aborted event %p", ev);

        if (key == ZLV_IOCP_ACCEPT) {
            zlv_iocp_replace_accept(ev);
            return ZLV_OK;
        }

        // Reported by the next I/O call as a reset, logged by the
        // connection's own rules.
        ovlp->error = WSAECONNRESET;
        bytes = 0;

    } else if (err) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, err,
                      "GetQueuedCompletionStatus() returned operation error");
    }

    switch (key) {
    case ZLV_IOCP_ACCEPT:
        if (bytes) {
            ev->ready = 1;
        }
        break;

    case ZLV_IOCP_IO:
        ev->complete = 1;
        ev->ready = 1;
        break;

    case ZLV_IOCP_CONNECT:
        ev->ready = 1;
        break;
    }

    ev->available = (int32_t) bytes;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "iocp event handler: %p",
                  (void *) ev->handler);

    ev->handler(ev);

    return ZLV_OK;
}

// Takes every completion that is ready (up to a batch) in one wait and
// handles them in order, so that the work of a pass runs back to back
// instead of one operation per pass. The batch lives outside the stack:
// the engine may still mark entries of a socket closed by a handler.
static zlv_int_t
zlv_iocp_process_events(zlv_cycle_t *cycle, zlv_msec_t timer, zlv_uint_t flags)
{
    static OVERLAPPED_ENTRY entries[64];

    DWORD ms = !zlv_queue_empty(&at_once_later) ? 0
               : (timer == ZLV_TIMER_INFINITE)  ? INFINITE
               : (timer >= INFINITE)            ? INFINITE - 1
                                                : (DWORD) timer;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "iocp timer: %M", timer);

    ULONG n = 0;
    BOOL rc = GetQueuedCompletionStatusEx(zlv_iocp, entries, 64, &n, ms, FALSE);

    zlv_err_t err = rc == 0 ? zlv_errno : 0;

    zlv_msec_t delta = zlv_current_msec;

    if (flags & ZLV_UPDATE_TIME) {
        zlv_time_update();
    }

    if (timer != ZLV_TIMER_INFINITE) {
        delta = zlv_current_msec - delta;

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "iocp timer: %M, delta: %M", timer,
                      delta);
    }

    at_once_left = ZLV_IOCP_AT_ONCE_READS;

    zlv_iocp_finish_at_once_reads(cycle);

    if (!rc) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, cycle->log, 0, "iocp: %d b:%d k:%d ov:%p", rc, 0, 0,
                      nullptr);

        if (err == WAIT_TIMEOUT) {
            return ZLV_OK;
        }

        zlv_log_error(ZLV_LOG_ALERT, cycle->log, err, "GetQueuedCompletionStatus() failed");
        return ZLV_ERROR;
    }

    zlv_int_t result = ZLV_OK;

    for (ULONG i = 0; i < n; i++) {
        if (zlv_iocp_handle(cycle, &entries[i]) != ZLV_OK) {
            result = ZLV_ERROR;
        }
    }

    return result;
}

static void *
zlv_iocp_create_conf(zlv_cycle_t *cycle)
{
    auto cf = (zlv_iocp_conf_t *) zlv_palloc(cycle->pool, sizeof(zlv_iocp_conf_t));
    if (cf == nullptr) {
        return nullptr;
    }

    cf->threads = ZLV_CONF_UNSET;
    cf->post_acceptex = ZLV_CONF_UNSET;
    cf->acceptex_read = ZLV_CONF_UNSET;

    return cf;
}

static char *
zlv_iocp_init_conf(zlv_cycle_t *cycle, void *conf)
{
    auto cf = (zlv_iocp_conf_t *) conf;

    zlv_conf_init_value(cf->threads, 0);
    zlv_conf_init_value(cf->post_acceptex, 10);
    zlv_conf_init_value(cf->acceptex_read, 1);

    return ZLV_CONF_OK;
}
