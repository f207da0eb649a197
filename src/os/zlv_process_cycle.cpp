// zlv_process_cycle.cpp -- the master, a worker's four threads, the single
// process and the console handler.
//
// The master waits in one call on its four control events and on the
// handles of its live workers (at most 60, so the call stays within 64
// handles), and reacts to one at a time: stop and quit tell the workers to
// quit (stop also arms a 5 second kill deadline), reopen reopens the
// master's logs and passes the request on, reload builds a new cycle and
// replaces the workers, and a worker's end is logged and, unless it was
// asked for, answered by a new worker in the same slot. The master exits
// when the last worker is gone during stop or quit.
//
// The master holds the listening sockets of its cycle and every worker it
// starts inherits them, so a worker that quits leaves the clients queued on
// them to the others, and nothing else can listen on the same addresses.
//
// A worker's main thread only waits for the worker's terminate, quit and
// reopen events and sets flags; the event-loop thread does all connection
// work and notices the flags after every pass; the cache manager thread
// runs the cache paths' managers while it holds the instance's cache
// manager mutex, and the cache loader thread runs their loaders once.
//
// What is subtle:
// * A worker that keeps dying soon after its start is respawned after a
//   growing delay instead of at once, so that a fault in the worker start
//   does not turn into a respawn loop that floods the log; the delay is a
//   timeout of the master's wait, and a pending respawn is dropped when the
//   master stops, quits or replaces the workers.
// * The cache loader waits for its start on the cache threads' wake event
//   rather than sleeping, and the worker waits for it before releasing its
//   cycle, so that no thread runs on a cycle that is gone.
// * A quit seen at the top of the event loop starts the graceful steps like
//   one seen after a pass, so that no moment of the loop turns a graceful
//   quit into dropped connections.
// * The single process tells its event loop to stop and removes its pid
//   file before it returns.
// * Stop or quit that finds no worker left ends the master at once.
// * The system's shutdown (SIGTERM here) stops the instance like -s stop,
//   with or without a console, and a worker whose master has gone (its
//   process handle is in the worker's waits) quits gracefully and ends
//   itself after the master's kill delay: no worker outlives its master.
#include "core/zlv_core.h"
#include "core/zlv_cmdline.h"
#include "core/zlv_connection.h"
#include "core/zlv_core_module.h"
#include "event/zlv_event.h"
#include "os/zlv_os_init.h"
#include "os/zlv_process.h"
#include "os/zlv_process_cycle.h"
#include "os/zlv_thread.h"
#include "os/winapi/zlv_w32_console.h"
#include "os/winapi/zlv_w32_process.h"
#include "os/winapi/zlv_w32_thread.h"

zlv_atomic_t zlv_terminate;
zlv_atomic_t zlv_quit;
zlv_atomic_t zlv_reopen;
zlv_atomic_t zlv_exiting;

HANDLE zlv_master_process_event;
u_char zlv_master_process_event_name[ZLV_PROCESS_SYNC_NAME];

HANDLE zlv_cache_manager_mutex;
u_char zlv_cache_manager_mutex_name[ZLV_PROCESS_SYNC_NAME];
HANDLE zlv_cache_manager_event;

// A worker that ends within this time after its start died "at start".
#define ZLV_WORKER_EARLY_EXIT 5000
// The first early death is answered at once; each further one in a row
// doubles the delay from here, up to the limit.
#define ZLV_RESPAWN_DELAY_FIRST 1000
#define ZLV_RESPAWN_DELAY_MAX   60000

#define ZLV_KILL_DELAY 5000

#define ZLV_CACHE_MANAGER_MAX  3600000
#define ZLV_CACHE_LOADER_DELAY 60000

// How long the single process lets its event loop finish the pass it is in.
#define ZLV_SINGLE_LOOP_END_WAIT 1000

// The master's (and the single process's) control events, in wait order.
enum { ZLV_STOP_EVENT, ZLV_QUIT_EVENT, ZLV_REOPEN_EVENT, ZLV_RELOAD_EVENT, ZLV_CONTROL_EVENTS };

static HANDLE zlv_control_events[ZLV_CONTROL_EVENTS];
static u_char zlv_control_event_names[ZLV_CONTROL_EVENTS][64];
static const char *const zlv_control_event_patterns[ZLV_CONTROL_EVENTS] = {
    "Global\\zlv_stop_%s%Z",
    "Global\\zlv_quit_%s%Z",
    "Global\\zlv_reopen_%s%Z",
    "Global\\zlv_reload_%s%Z",
};

[[noreturn]] static void zlv_worker_process_cycle(zlv_cycle_t *cycle);
[[noreturn]] static void zlv_master_process_exit(zlv_cycle_t *cycle);

static zlv_cycle_t *
zlv_current_cycle(void)
{
    return (zlv_cycle_t *) zlv_cycle;
}

static bool
zlv_flag(zlv_atomic_t *flag)
{
    return zlv_atomic_load(flag) != 0;
}

// ---------------------------------------------------------------------------
// The console

static BOOL
zlv_console_handler(DWORD type)
{
    const char *msg;

    switch (type) {
    case CTRL_C_EVENT:
        msg = "Ctrl-C pressed, exiting";
        break;
    case CTRL_BREAK_EVENT:
        msg = "Ctrl-Break pressed, exiting";
        break;
    case CTRL_CLOSE_EVENT:
        msg = "console closing, exiting";
        break;
    case CTRL_LOGOFF_EVENT:
        msg = "user logs off, exiting";
        break;
    // What kill and service managers send: the whole instance stops, as
    // for -s stop, instead of the master alone ending by default.
    case CTRL_SHUTDOWN_EVENT:
        msg = "system shuts down, exiting";
        break;
    default:
        return FALSE;
    }

    zlv_log_t *log = zlv_current_cycle()->log;

    zlv_log_error(ZLV_LOG_NOTICE, log, 0, "%s", msg);

    if (SetEvent(zlv_control_events[ZLV_STOP_EVENT]) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, "SetEvent(\"%s\") failed",
                      zlv_control_event_names[ZLV_STOP_EVENT]);
    }

    return TRUE;
}

static void
zlv_console_init(zlv_cycle_t *cycle)
{
    zlv_core_conf_t *ccf = zlv_get_core_conf(cycle);

    if (ccf->daemon) {
        if (FreeConsole() == 0) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "FreeConsole() failed");
        }
        // Without a console only the shutdown reaches the handler.
    }

    if (SetConsoleCtrlHandler(zlv_console_handler, 1) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "SetConsoleCtrlHandler() failed");
    }
}

static zlv_int_t
zlv_create_signal_events(zlv_cycle_t *cycle)
{
    for (int i = 0; i < ZLV_CONTROL_EVENTS; i++) {
        u_char *name = zlv_control_event_names[i];

        (void) zlv_snprintf(name, sizeof(zlv_control_event_names[i]), zlv_control_event_patterns[i],
                            zlv_unique);

        zlv_control_events[i] = CreateEventA(nullptr, 1, 0, (char *) name);
        if (zlv_control_events[i] == nullptr) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "CreateEvent(\"%s\") failed", name);
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

static void
zlv_reset_control_event(zlv_cycle_t *cycle, int which)
{
    if (ResetEvent(zlv_control_events[which]) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "ResetEvent(\"%s\") failed",
                      zlv_control_event_names[which]);
    }
}

// ---------------------------------------------------------------------------
// The master's work on its workers

// Every worker started from now on receives the cycle's listening sockets
// as inherited handles, named in ZELVA ("6;7;"): the master holds the
// sockets, and workers share them instead of opening their own.
static void
zlv_pass_listening_sockets(zlv_cycle_t *cycle)
{
    auto ls = (zlv_listening_t *) cycle->listening.elts;
    size_t size = cycle->listening.nelts * (ZLV_INT64_LEN + 1) + 1;
    u_char *text = (u_char *) zlv_pnalloc(cycle->pool, size);
    u_char *p = text;

    for (zlv_uint_t i = 0; text != nullptr && i < cycle->listening.nelts; i++) {
        if (ls[i].ignore || ls[i].fd == ZLV_INVALID_SOCKET) {
            continue;
        }

        if (SetHandleInformation((HANDLE) ls[i].fd, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) == 0)
        {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "SetHandleInformation(%V) failed",
                          &ls[i].addr_text);
            continue;
        }

        p = zlv_sprintf(p, "%d;", (int) ls[i].fd);
    }

    if (text == nullptr) {
        return;
    }
    *p = '\0';

    if (SetEnvironmentVariableA(ZELVA_VAR, p != text ? (char *) text : nullptr) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno,
                      "SetEnvironmentVariable(\"" ZELVA_VAR "\") failed");
    }
}

// The number of workers started (stops at the first failure).
static zlv_uint_t
zlv_start_worker_processes(zlv_cycle_t *cycle, zlv_int_t type)
{
    zlv_core_conf_t *ccf = zlv_get_core_conf(cycle);
    zlv_uint_t n;

    zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "start worker processes");

    zlv_pass_listening_sockets(cycle);

    for (n = 0; n < (zlv_uint_t) ccf->worker_processes; n++) {
        if (zlv_spawn_process(cycle, "worker", type) == 0) {
            break;
        }
    }

    return n;
}

static void
zlv_quit_worker_processes(zlv_cycle_t *cycle, zlv_uint_t old)
{
    for (zlv_int_t n = 0; n < zlv_last_process; n++) {
        zlv_process_t *p = &zlv_processes[n];

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0, "process: %d %P %p e:%d j:%d", (int) n,
                      p->pid, p->handle, (int) p->exiting, (int) p->just_spawn);

        if (old && p->just_spawn) {
            p->just_spawn = 0;
            continue;
        }

        // A worker waiting for a delayed respawn is not wanted any more.
        p->respawn_at = 0;

        if (p->handle == nullptr) {
            continue;
        }

        if (SetEvent(p->quit) == 0) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "SetEvent(\"%s\") failed",
                          p->quit_event);
        }

        p->exiting = 1;
    }
}

static void
zlv_reopen_worker_processes(zlv_cycle_t *cycle)
{
    for (zlv_int_t n = 0; n < zlv_last_process; n++) {
        zlv_process_t *p = &zlv_processes[n];

        if (p->handle == nullptr) {
            continue;
        }

        if (SetEvent(p->reopen) == 0) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "SetEvent(\"%s\") failed",
                          p->reopen_event);
        }
    }
}

static void
zlv_terminate_worker_processes(zlv_cycle_t *cycle)
{
    for (zlv_int_t n = 0; n < zlv_last_process; n++) {
        zlv_process_t *p = &zlv_processes[n];

        if (p->handle == nullptr) {
            continue;
        }

        if (TerminateProcess(p->handle, 0) == 0) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "TerminateProcess(\"%p\") failed",
                          p->handle);
        }

        p->exiting = 1;

        HANDLE *owned[] = {&p->term, &p->quit, &p->reopen, &p->handle};
        for (HANDLE *h : owned) {
            if (*h != nullptr) {
                zlv_close_handle(*h);
                *h = nullptr;
            }
        }
    }
}

static bool
zlv_workers_alive(void)
{
    for (zlv_int_t n = 0; n < zlv_last_process; n++) {
        if (zlv_processes[n].handle != nullptr) {
            return true;
        }
    }
    return false;
}

static void
zlv_respawn(zlv_cycle_t *cycle, zlv_int_t n)
{
    zlv_process_t *p = &zlv_processes[n];

    if (zlv_spawn_process(cycle, p->name, n) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0, "could not respawn %s", p->name);

        if (n == zlv_last_process - 1) {
            zlv_last_process--;
        }
    }
}

// A worker that ended unasked: respawn at once, or after a delay when it
// keeps dying soon after its start.
static void
zlv_respawn_worker(zlv_cycle_t *cycle, zlv_int_t n)
{
    zlv_process_t *p = &zlv_processes[n];

    if (zlv_current_msec - p->started < ZLV_WORKER_EARLY_EXIT) {
        p->early_exits++;
    } else {
        p->early_exits = 0;
    }

    if (p->early_exits < 2) {
        zlv_respawn(cycle, n);
        return;
    }

    zlv_uint_t shift = p->early_exits - 2;
    zlv_msec_t delay =
        shift >= 6 ? ZLV_RESPAWN_DELAY_MAX : (zlv_msec_t) ZLV_RESPAWN_DELAY_FIRST << shift;
    if (delay > ZLV_RESPAWN_DELAY_MAX) {
        delay = ZLV_RESPAWN_DELAY_MAX;
    }

    zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0,
                  "%s process %P died %ui times in a row within %d ms of its start, "
                  "respawning in %M ms",
                  p->name, p->pid, p->early_exits, ZLV_WORKER_EARLY_EXIT, delay);

    p->respawn_at = zlv_current_msec + delay;
    if (p->respawn_at == 0) {
        p->respawn_at = 1;
    }
}

static void
zlv_respawn_due_workers(zlv_cycle_t *cycle)
{
    for (zlv_int_t n = 0; n < zlv_last_process; n++) {
        zlv_process_t *p = &zlv_processes[n];

        if (p->respawn_at != 0 && p->handle == nullptr && p->respawn_at <= zlv_current_msec) {
            p->respawn_at = 0;
            zlv_respawn(cycle, n);
        }
    }
}

static void
zlv_reap_worker(zlv_cycle_t *cycle, HANDLE h)
{
    zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0, "reap worker");

    zlv_int_t n;
    for (n = 0; n < zlv_last_process; n++) {
        if (zlv_processes[n].handle == h) {
            break;
        }
    }

    if (n == zlv_last_process) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0, "unknown process handle %p", h);
        return;
    }

    zlv_process_t *p = &zlv_processes[n];
    DWORD code = 0;

    if (GetExitCodeProcess(h, &code) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "GetExitCodeProcess(%P) failed",
                      p->pid);
    }

    zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "%s process %P exited with code %Xl", p->name,
                  p->pid, (uint32_t) code);

    HANDLE *owned[] = {&p->term, &p->quit, &p->reopen, &p->handle};
    for (HANDLE *ph : owned) {
        if (*ph != nullptr) {
            zlv_close_handle(*ph);
            *ph = nullptr;
        }
    }

    if (!p->exiting && !zlv_flag(&zlv_terminate) && !zlv_flag(&zlv_quit)) {
        zlv_respawn_worker(cycle, n);
    }
}

// The wait's timeout: the kill deadline and the next delayed respawn.
static DWORD
zlv_master_timeout(bool deadline_set, zlv_msec_t deadline)
{
    zlv_msec_t now = zlv_current_msec;
    zlv_msec_t until = 0;
    bool limited = false;

    if (deadline_set) {
        until = deadline;
        limited = true;
    }

    for (zlv_int_t n = 0; n < zlv_last_process; n++) {
        zlv_msec_t at = zlv_processes[n].respawn_at;
        if (at != 0 && (!limited || at < until)) {
            until = at;
            limited = true;
        }
    }

    if (!limited) {
        return INFINITE;
    }

    return until > now ? (DWORD) (until - now) : 0;
}

// ---------------------------------------------------------------------------
// The master

void
zlv_master_process_cycle(zlv_cycle_t *cycle)
{
    if (zlv_process == ZLV_PROCESS_WORKER) {
        zlv_worker_process_cycle(cycle);
    }

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0, "master started");

    zlv_console_init(cycle);

    if (SetEnvironmentVariableA(ZLV_UNIQUE_VAR, zlv_unique) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno,
                      "SetEnvironmentVariable(\"" ZLV_UNIQUE_VAR "\") failed");
        exit(2);
    }

    (void) zlv_snprintf(zlv_master_process_event_name, ZLV_PROCESS_SYNC_NAME, "zlv_master_%s%Z",
                        zlv_unique);

    zlv_master_process_event = CreateEventA(nullptr, 1, 0, (char *) zlv_master_process_event_name);
    if (zlv_master_process_event == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "CreateEvent(\"%s\") failed",
                      zlv_master_process_event_name);
        exit(2);
    }

    if (zlv_create_signal_events(cycle) != ZLV_OK) {
        exit(2);
    }

    (void) zlv_snprintf(zlv_cache_manager_mutex_name, ZLV_PROCESS_SYNC_NAME,
                        "zlv_cache_manager_mutex_%s%Z", zlv_unique);

    zlv_cache_manager_mutex = CreateMutexA(nullptr, 0, (char *) zlv_cache_manager_mutex_name);
    if (zlv_cache_manager_mutex == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "CreateMutex(\"%s\") failed",
                      zlv_cache_manager_mutex_name);
        exit(2);
    }

    if (zlv_start_worker_processes(cycle, ZLV_SPAWN_NEW) == 0) {
        exit(2);
    }

    bool deadline_set = false;
    zlv_msec_t deadline = 0;

    for (;;) {
        HANDLE events[MAXIMUM_WAIT_OBJECTS];
        DWORD nev = 0;

        for (HANDLE h : zlv_control_events) {
            events[nev++] = h;
        }

        for (zlv_int_t n = 0; n < zlv_last_process; n++) {
            if (zlv_processes[n].handle != nullptr) {
                events[nev++] = zlv_processes[n].handle;
            }
        }

        DWORD timeout = zlv_master_timeout(deadline_set, deadline);

        DWORD ev = WaitForMultipleObjects(nev, events, 0, timeout);

        zlv_time_update();

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0, "master WaitForMultipleObjects: %ul",
                      (uint32_t) ev);

        if (ev == WAIT_OBJECT_0 + ZLV_STOP_EVENT) {
            zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "exiting");

            zlv_reset_control_event(cycle, ZLV_STOP_EVENT);

            if (!deadline_set) {
                deadline = zlv_current_msec + ZLV_KILL_DELAY;
                deadline_set = true;
            }

            zlv_atomic_store(&zlv_terminate, 1);
            zlv_quit_worker_processes(cycle, 0);

            if (!zlv_workers_alive()) {
                zlv_master_process_exit(cycle);
            }
            continue;
        }

        if (ev == WAIT_OBJECT_0 + ZLV_QUIT_EVENT) {
            zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "shutting down");

            zlv_reset_control_event(cycle, ZLV_QUIT_EVENT);

            zlv_atomic_store(&zlv_quit, 1);
            zlv_quit_worker_processes(cycle, 0);

            if (!zlv_workers_alive()) {
                zlv_master_process_exit(cycle);
            }
            continue;
        }

        if (ev == WAIT_OBJECT_0 + ZLV_REOPEN_EVENT) {
            zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "reopening logs");

            zlv_reset_control_event(cycle, ZLV_REOPEN_EVENT);

            (void) zlv_reopen_files(cycle);
            zlv_reopen_worker_processes(cycle);
            continue;
        }

        if (ev == WAIT_OBJECT_0 + ZLV_RELOAD_EVENT) {
            zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "reconfiguring");

            zlv_reset_control_event(cycle, ZLV_RELOAD_EVENT);

            zlv_cycle_t *c = zlv_init_cycle(cycle);
            if (c == nullptr) {
                // The previous configuration stays in force.
                cycle = zlv_current_cycle();
                continue;
            }

            cycle = c;
            zlv_cycle = cycle;

            if (zlv_start_worker_processes(cycle, ZLV_SPAWN_AFTER_RELOAD)) {
                zlv_quit_worker_processes(cycle, 1);
            }
            continue;
        }

        if (ev > WAIT_OBJECT_0 + ZLV_RELOAD_EVENT && ev < WAIT_OBJECT_0 + nev) {
            zlv_reap_worker(cycle, events[ev - WAIT_OBJECT_0]);

            if ((zlv_flag(&zlv_terminate) || zlv_flag(&zlv_quit)) && !zlv_workers_alive()) {
                zlv_master_process_exit(cycle);
            }
            continue;
        }

        if (ev == WAIT_TIMEOUT) {
            if (deadline_set && zlv_current_msec >= deadline) {
                break;
            }
            zlv_respawn_due_workers(cycle);
            continue;
        }

        if (ev == WAIT_FAILED) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "WaitForMultipleObjects() failed");
            continue;
        }

        zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0,
                      "WaitForMultipleObjects() returned unexpected value %ul", (uint32_t) ev);
    }

    zlv_terminate_worker_processes(cycle);

    zlv_master_process_exit(cycle);
}

static void
zlv_master_process_exit(zlv_cycle_t *cycle)
{
    zlv_delete_pidfile(cycle);

    zlv_close_handle(zlv_cache_manager_mutex);

    for (HANDLE h : zlv_control_events) {
        zlv_close_handle(h);
    }

    zlv_close_handle(zlv_master_process_event);

    zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "exit");

    for (zlv_uint_t i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->exit_master) {
            cycle->modules[i]->exit_master(cycle);
        }
    }

    zlv_destroy_pool(cycle->pool);

    exit(0);
}

// ---------------------------------------------------------------------------
// A worker's threads

// The modules' per-thread state of the event-loop thread (the TLS
// library's, for one) goes before the thread reports its end: the process
// may exit as soon as it has.
static void
zlv_worker_thread_exit(zlv_cycle_t *cycle)
{
    for (zlv_uint_t i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->exit_thread) {
            cycle->modules[i]->exit_thread(cycle);
        }
    }
}

static zlv_thread_value_t
zlv_worker_thread(void *data)
{
    zlv_cycle_t *cycle = zlv_current_cycle();
    zlv_time_slot_t *tp = zlv_timeofday();

    w32_srand(((unsigned) zlv_pid << 16) ^ (unsigned) tp->sec ^ (unsigned) zlv_time_msec(tp));

    for (zlv_uint_t i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->init_process) {
            if (cycle->modules[i]->init_process(cycle) == ZLV_ERROR) {
                // Nothing can run without its modules' process state.
                exit(2);
            }
        }
    }

    for (;;) {
        if (zlv_flag(&zlv_quit)) {
            zlv_event_quit_gracefully(cycle);
            zlv_atomic_store(&zlv_quit, 0);
        }

        if (zlv_exiting && zlv_event_no_timers_left() == ZLV_OK) {
            break;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0, "worker cycle");

        zlv_process_events_and_timers(cycle);

        if (zlv_flag(&zlv_terminate)) {
            if (zlv_event_flags & ZLV_USE_IOCP_EVENT) {
                zlv_event_close_posted_acceptex(cycle);
            }
            zlv_worker_thread_exit(cycle);
            return 0;
        }

        if (zlv_flag(&zlv_reopen)) {
            zlv_atomic_store(&zlv_reopen, 0);
            (void) zlv_reopen_files(cycle);
            // A release that keeps a request raised meanwhile: the main
            // thread loads the flag before it logs, and so writes to the
            // new descriptors.
            (void) zlv_atomic_fetch_add(&zlv_reopen, 0);
        }
    }

    if (zlv_event_flags & ZLV_USE_IOCP_EVENT) {
        zlv_event_close_posted_acceptex(cycle);
    }

    zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "exiting");

    zlv_worker_thread_exit(cycle);

    return 0;
}

static bool
zlv_cache_threads_done(void)
{
    return zlv_flag(&zlv_terminate) || zlv_flag(&zlv_quit) || zlv_flag(&zlv_exiting);
}

static zlv_thread_value_t
zlv_cache_manager_thread(void *data)
{
    zlv_cycle_t *cycle = zlv_current_cycle();
    HANDLE events[2] = {zlv_cache_manager_event, zlv_cache_manager_mutex};

    DWORD ev = WaitForMultipleObjects(2, events, 0, INFINITE);

    zlv_time_update();

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0, "cache manager WaitForMultipleObjects: %ul",
                  (uint32_t) ev);

    if (ev == WAIT_FAILED) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "WaitForMultipleObjects() failed");
        // Without the mutex no manager may run.
        return 0;
    }

    bool owned = ev == WAIT_OBJECT_0 + 1;

    if (zlv_cache_threads_done()) {
        zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "exiting");

        // A thread that ends owning the mutex gives it up, as the system
        // would for it.
        if (owned && ReleaseMutex(zlv_cache_manager_mutex) == 0) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "ReleaseMutex() failed");
        }
        return 0;
    }

    while (!zlv_flag(&zlv_quit) && !zlv_flag(&zlv_exiting)) {
        zlv_msec_t next = ZLV_CACHE_MANAGER_MAX;
        zlv_path_t **path = (zlv_path_t **) cycle->paths.elts;

        for (zlv_uint_t i = 0; i < cycle->paths.nelts; i++) {
            if (path[i]->manager) {
                zlv_msec_t n = path[i]->manager(path[i]->data);

                next = n < next ? n : next;

                zlv_time_update();
            }
        }

        if (next == 0) {
            next = 1;
        }

        ev = WaitForSingleObject(zlv_cache_manager_event, (DWORD) next);

        if (ev != WAIT_TIMEOUT) {
            zlv_time_update();

            zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0,
                          "cache manager WaitForSingleObject: %ul", (uint32_t) ev);
        }

        if (zlv_flag(&zlv_terminate)) {
            break;
        }
    }

    zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "exiting");

    if (ReleaseMutex(zlv_cache_manager_mutex) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "ReleaseMutex() failed");
    }

    return 0;
}

static zlv_thread_value_t
zlv_cache_loader_thread(void *data)
{
    zlv_cycle_t *cycle = zlv_current_cycle();

    // The wake event ends the wait early when the worker exits meanwhile.
    (void) WaitForSingleObject(zlv_cache_manager_event, ZLV_CACHE_LOADER_DELAY);

    zlv_path_t **path = (zlv_path_t **) cycle->paths.elts;

    for (zlv_uint_t i = 0; i < cycle->paths.nelts; i++) {
        if (zlv_cache_threads_done()) {
            break;
        }

        if (path[i]->loader) {
            path[i]->loader(path[i]->data);
            zlv_time_update();
        }
    }

    return 0;
}

// ---------------------------------------------------------------------------
// A worker's main thread

[[noreturn]] static void
zlv_worker_failed(void)
{
    exit(2);
}

static HANDLE
zlv_worker_create_event(zlv_cycle_t *cycle, const char *pattern, u_char *name)
{
    (void) zlv_snprintf(name, ZLV_PROCESS_SYNC_NAME, pattern, zlv_pid);

    HANDLE h = CreateEventA(nullptr, 1, 0, (char *) name);
    if (h == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "CreateEvent(\"%s\") failed", name);
        zlv_worker_failed();
    }
    return h;
}

// The master of this worker and, once it is gone, the time by which the
// worker ends whatever it still serves, as the master's kill deadline
// would have ended it.
struct zlv_worker_master_t {
    HANDLE handle; // none once the master has gone
    zlv_pid_t pid;
    bool gone;
    zlv_msec_t deadline;
};

static void
zlv_worker_master_gone(zlv_cycle_t *cycle, zlv_worker_master_t *m)
{
    m->gone = true;
    m->deadline = zlv_current_msec + ZLV_KILL_DELAY;
    zlv_atomic_store(&zlv_quit, 1);

    zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0,
                  "master process %P exited, gracefully shutting down", m->pid);
}

// Waits until the event-loop and cache manager threads have ended, or the
// terminate event is set, or the master has been gone for the kill delay;
// true when the threads have ended.
static bool
zlv_worker_wait_threads(zlv_cycle_t *cycle, HANDLE term, zlv_worker_master_t *m, HANDLE *threads,
                        DWORD nthreads)
{
    HANDLE events[5];
    DWORD nev = 0;

    assert(nthreads <= 3);

    events[nev++] = term;
    DWORD first = nev;
    if (!m->gone) {
        events[nev++] = m->handle;
        first = nev;
    }
    for (DWORD i = 0; i < nthreads; i++) {
        events[nev++] = threads[i];
    }

    while (nev > first) {
        DWORD ms = INFINITE;
        if (m->gone) {
            ms = m->deadline > zlv_current_msec ? (DWORD) (m->deadline - zlv_current_msec) : 0;
        }

        DWORD ev = WaitForMultipleObjects(nev, events, 0, ms);

        zlv_time_update();

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0, "worker exit WaitForMultipleObjects: %ul",
                      (uint32_t) ev);

        if (ev == WAIT_OBJECT_0) {
            return false;
        }

        if (ev == WAIT_TIMEOUT) {
            // Nobody is left to end this worker: it ends itself.
            zlv_atomic_store(&zlv_terminate, 1);
            return false;
        }

        if (ev == WAIT_FAILED) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "WaitForMultipleObjects() failed");
            return false;
        }

        if (ev >= WAIT_OBJECT_0 + first && ev < WAIT_OBJECT_0 + nev) {
            // Wait for the rest only.
            events[ev - WAIT_OBJECT_0] = events[nev - 1];
            nev--;
            continue;
        }

        if (first == 2 && ev == WAIT_OBJECT_0 + 1) {
            zlv_worker_master_gone(cycle, m);
            events[1] = events[--nev];
            first = 1;
        }
    }

    return true;
}

static void
zlv_worker_report_open_sockets(zlv_cycle_t *cycle)
{
    zlv_connection_t *c = cycle->connections;

    if (c == nullptr) {
        return;
    }

    for (zlv_uint_t i = 0; i < cycle->connection_n; i++) {
        if (c[i].fd == ZLV_INVALID_SOCKET || c[i].read == nullptr || c[i].read->accept
            || c[i].read->channel || c[i].read->resolver)
        {
            continue;
        }

        zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0, "*%uA open socket #%d left in connection %ui",
                      c[i].number, (int) c[i].fd, i);
    }
}

static void
zlv_worker_process_cycle(zlv_cycle_t *cycle)
{
    u_char term_name[ZLV_PROCESS_SYNC_NAME];
    u_char quit_name[ZLV_PROCESS_SYNC_NAME];
    u_char reopen_name[ZLV_PROCESS_SYNC_NAME];

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0, "worker started");

    HANDLE term = zlv_worker_create_event(cycle, "zlv_worker_term_%P%Z", term_name);
    HANDLE quit = zlv_worker_create_event(cycle, "zlv_worker_quit_%P%Z", quit_name);
    HANDLE reopen = zlv_worker_create_event(cycle, "zlv_worker_reopen_%P%Z", reopen_name);

    // Opened before the start is acknowledged, while the master surely
    // waits for it, so the handle is that of the master.
    zlv_worker_master_t master{};
    master.pid = (zlv_pid_t) zlv_atoi((u_char *) zlv_unique, zlv_strlen(zlv_unique));
    master.handle = master.pid > 0 ? OpenProcess(SYNCHRONIZE, 0, (DWORD) master.pid) : nullptr;
    if (master.handle == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "OpenProcess(%P) failed", master.pid);
        zlv_worker_failed();
    }

    (void) zlv_snprintf(zlv_master_process_event_name, ZLV_PROCESS_SYNC_NAME, "zlv_master_%s%Z",
                        zlv_unique);

    zlv_master_process_event =
        OpenEventA(EVENT_MODIFY_STATE, 0, (char *) zlv_master_process_event_name);
    if (zlv_master_process_event == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "OpenEvent(\"%s\") failed",
                      zlv_master_process_event_name);
        zlv_worker_failed();
    }

    if (SetEvent(zlv_master_process_event) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "SetEvent(\"%s\") failed",
                      zlv_master_process_event_name);
        zlv_worker_failed();
    }

    (void) zlv_snprintf(zlv_cache_manager_mutex_name, ZLV_PROCESS_SYNC_NAME,
                        "zlv_cache_manager_mutex_%s%Z", zlv_unique);

    zlv_cache_manager_mutex = OpenMutexA(SYNCHRONIZE, 0, (char *) zlv_cache_manager_mutex_name);
    if (zlv_cache_manager_mutex == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "OpenMutex(\"%s\") failed",
                      zlv_cache_manager_mutex_name);
        zlv_worker_failed();
    }

    zlv_cache_manager_event = CreateEventA(nullptr, 1, 0, nullptr);
    if (zlv_cache_manager_event == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno,
                      "CreateEvent(\"zlv_cache_manager_event\") failed");
        zlv_worker_failed();
    }

    HANDLE wtid, cmtid, cltid;

    if (zlv_create_thread(&wtid, zlv_worker_thread, nullptr, cycle->log) != 0
        || zlv_create_thread(&cmtid, zlv_cache_manager_thread, nullptr, cycle->log) != 0
        || zlv_create_thread(&cltid, zlv_cache_loader_thread, nullptr, cycle->log) != 0)
    {
        zlv_worker_failed();
    }

    HANDLE events[4] = {term, quit, reopen, master.handle};

    for (;;) {
        DWORD ev = WaitForMultipleObjects(4, events, 0, INFINITE);

        zlv_time_update();

        // Orders a reopen the event loop has finished before this thread's
        // log lines; one still under way when the next event comes can
        // still meet them.
        (void) zlv_flag(&zlv_reopen);

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0, "worker WaitForMultipleObjects: %ul",
                      (uint32_t) ev);

        if (ev == WAIT_OBJECT_0) {
            zlv_atomic_store(&zlv_terminate, 1);
            zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "exiting");

            if (ResetEvent(term) == 0) {
                zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "ResetEvent(\"%s\") failed",
                              term_name);
            }
            break;
        }

        if (ev == WAIT_OBJECT_0 + 1) {
            zlv_atomic_store(&zlv_quit, 1);
            zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "gracefully shutting down");
            break;
        }

        if (ev == WAIT_OBJECT_0 + 2) {
            // Logged before the flag is raised: the event-loop thread then
            // swaps the log's descriptor, which this line must not meet.
            zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "reopening logs");
            zlv_atomic_store(&zlv_reopen, 1);

            if (ResetEvent(reopen) == 0) {
                zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "ResetEvent(\"%s\") failed",
                              reopen_name);
            }
            continue;
        }

        if (ev == WAIT_OBJECT_0 + 3) {
            zlv_worker_master_gone(cycle, &master);
            break;
        }

        if (ev == WAIT_FAILED) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "WaitForMultipleObjects() failed");
            zlv_worker_failed();
        }
    }

    if (SetEvent(zlv_cache_manager_event) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno,
                      "SetEvent(\"zlv_cache_manager_event\") failed");
    }

    HANDLE threads[2] = {wtid, cmtid};
    bool ended = zlv_worker_wait_threads(cycle, term, &master, threads, 2);

    // The loader too, before its cycle goes; it ends at once now that the
    // wake event is set, or after the loader callback it is in.
    if (ended) {
        ended = zlv_worker_wait_threads(cycle, term, &master, &cltid, 1);
    }

    HANDLE handles[] = {wtid,
                        cmtid,
                        cltid,
                        term,
                        quit,
                        reopen,
                        master.handle,
                        zlv_master_process_event,
                        zlv_cache_manager_mutex,
                        zlv_cache_manager_event};
    for (HANDLE h : handles) {
        zlv_close_handle(h);
    }

    zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "exit");

    for (zlv_uint_t i = 0; cycle->modules[i]; i++) {
        if (cycle->modules[i]->exit_process) {
            cycle->modules[i]->exit_process(cycle);
        }
    }

    if (zlv_flag(&zlv_exiting) && !zlv_flag(&zlv_terminate)) {
        zlv_worker_report_open_sockets(cycle);
    }

    // A thread cut short by the terminate event may still use the cycle.
    if (ended) {
        // The connection and event arrays live outside the pool, once per
        // worker; nothing refers to them once the pool is gone.
        zlv_free(cycle->connections);
        zlv_free(cycle->read_events);
        zlv_free(cycle->write_events);
        cycle->connections = nullptr;
        cycle->read_events = nullptr;
        cycle->write_events = nullptr;

        zlv_destroy_pool(cycle->pool);
    }

    exit(0);
}

// ---------------------------------------------------------------------------
// The single process

void
zlv_single_process_cycle(zlv_cycle_t *cycle)
{
    zlv_console_init(cycle);

    if (zlv_create_signal_events(cycle) != ZLV_OK) {
        exit(2);
    }

    HANDLE wtid;

    if (zlv_create_thread(&wtid, zlv_worker_thread, nullptr, cycle->log) != 0) {
        exit(2);
    }

    // Only stop is obeyed; quit, reopen and reload find their events and
    // change nothing.
    for (;;) {
        DWORD ev = WaitForSingleObject(zlv_control_events[ZLV_STOP_EVENT], INFINITE);

        zlv_time_update();

        if (ev == WAIT_OBJECT_0) {
            break;
        }

        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "WaitForSingleObject(\"%s\") failed",
                      zlv_control_event_names[ZLV_STOP_EVENT]);
        Sleep(100);
    }

    // Let the event loop finish its pass instead of ending under it.
    zlv_atomic_store(&zlv_terminate, 1);
    (void) WaitForSingleObject(wtid, ZLV_SINGLE_LOOP_END_WAIT);

    zlv_close_handle(wtid);
    for (HANDLE h : zlv_control_events) {
        zlv_close_handle(h);
    }

    zlv_delete_pidfile(cycle);
}
