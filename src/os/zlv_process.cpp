// zlv_process.cpp -- starting a worker and signalling a running master.
//
// Starting a worker is a handshake: the master resets the acknowledgement
// event, starts the child, and waits up to 5 seconds for either the event
// (the child has built its configuration and created its own three events)
// or the child's end. Only then are the child's events opened by name,
// which is why the names are the child's pid and not an instance tag. A
// child that does not get that far is killed and the slot stays free.
//
// The acknowledgement event is reset before every start, not only after a
// successful one: a child that was given up on (timeout) may still set the
// event before it is killed, and that stale set must not pass for the next
// child's acknowledgement.
#include "core/zlv_core.h"
#include "core/zlv_core_module.h"
#include "os/zlv_process.h"
#include "os/zlv_process_cycle.h"
#include "os/winapi/zlv_w32_module.h"
#include "os/winapi/zlv_w32_process.h"

zlv_process_t zlv_processes[ZLV_MAX_PROCESSES];
zlv_int_t zlv_last_process;

static void
zlv_process_close_events(zlv_process_t *p)
{
    HANDLE *events[] = {&p->term, &p->quit, &p->reopen};
    for (HANDLE *h : events) {
        if (*h != nullptr) {
            zlv_close_handle(*h);
            *h = nullptr;
        }
    }
}

zlv_pid_t
zlv_spawn_process(zlv_cycle_t *cycle, const char *name, zlv_int_t slot)
{
    zlv_int_t s = slot;

    if (s < 0) {
        for (s = 0; s < zlv_last_process; s++) {
            if (zlv_processes[s].handle == nullptr) {
                break;
            }
        }
    }

    if (s == ZLV_MAX_PROCESSES) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0, "no more than %d processes can be spawned",
                      ZLV_MAX_PROCESSES);
        return 0;
    }

    assert(s >= 0 && s < ZLV_MAX_PROCESSES);

    char file[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(nullptr, file, MAX_PATH);

    if (n == 0 || n >= MAX_PATH) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "GetModuleFileName() failed");
        return 0;
    }

    file[n] = '\0';

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0, "GetModuleFileName: \"%s\"", file);

    if (ResetEvent(zlv_master_process_event) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "ResetEvent(\"%s\") failed",
                      zlv_master_process_event_name);
        return 0;
    }

    zlv_exec_ctx_t ctx;
    zlv_memzero(&ctx, sizeof(zlv_exec_ctx_t));
    ctx.path = file;
    ctx.name = name;
    ctx.args = GetCommandLineA();

    zlv_pid_t pid = zlv_execute(cycle, &ctx);
    if (pid == 0) {
        return 0;
    }

    zlv_process_t *p = &zlv_processes[s];

    // A respawn into the same slot keeps the count of early deaths.
    zlv_uint_t early_exits = slot >= 0 ? p->early_exits : 0;

    zlv_memzero(p, sizeof(zlv_process_t));
    p->handle = ctx.child;
    p->pid = pid;
    p->name = name;
    p->early_exits = early_exits;

    (void) zlv_sprintf(p->term_event, "zlv_%s_term_%P%Z", name, pid);
    (void) zlv_sprintf(p->quit_event, "zlv_%s_quit_%P%Z", name, pid);
    (void) zlv_sprintf(p->reopen_event, "zlv_%s_reopen_%P%Z", name, pid);

    HANDLE events[2] = {zlv_master_process_event, ctx.child};

    DWORD rc = WaitForMultipleObjects(2, events, 0, ZLV_WORKER_ACK_TIMEOUT);

    zlv_time_update();

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, cycle->log, 0, "WaitForMultipleObjects: %ul", (uint32_t) rc);

    switch (rc) {

    case WAIT_OBJECT_0:
        p->term = OpenEventA(EVENT_MODIFY_STATE, 0, (char *) p->term_event);
        if (p->term == nullptr) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "OpenEvent(\"%s\") failed",
                          p->term_event);
            goto failed;
        }

        p->quit = OpenEventA(EVENT_MODIFY_STATE, 0, (char *) p->quit_event);
        if (p->quit == nullptr) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "OpenEvent(\"%s\") failed",
                          p->quit_event);
            goto failed;
        }

        p->reopen = OpenEventA(EVENT_MODIFY_STATE, 0, (char *) p->reopen_event);
        if (p->reopen == nullptr) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "OpenEvent(\"%s\") failed",
                          p->reopen_event);
            goto failed;
        }

        if (ResetEvent(zlv_master_process_event) == 0) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "ResetEvent(\"%s\") failed",
                          zlv_master_process_event_name);
            goto failed;
        }

        break;

    case WAIT_OBJECT_0 + 1: {
        DWORD code = 0;
        if (GetExitCodeProcess(ctx.child, &code) == 0) {
            zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "GetExitCodeProcess(%P) failed",
                          pid);
        }
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0, "%s process %P exited with code %Xl", name, pid,
                      (uint32_t) code);
        goto failed;
    }

    case WAIT_TIMEOUT:
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, 0, "the event \"%s\" was not signaled for 5s",
                      zlv_master_process_event_name);
        goto failed;

    default:
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "WaitForSingleObject(\"%s\") failed",
                      zlv_master_process_event_name);
        goto failed;
    }

    p->started = zlv_current_msec;

    if (slot >= 0) {
        return pid;
    }

    p->just_spawn = slot == ZLV_SPAWN_AFTER_RELOAD;

    if (s == zlv_last_process) {
        zlv_last_process++;
    }

    return pid;

failed:

    zlv_process_close_events(p);

    // A child that has ended already cannot be terminated; that is fine.
    (void) TerminateProcess(p->handle, 2);

    zlv_close_handle(p->handle);
    p->handle = nullptr;

    return 0;
}

zlv_pid_t
zlv_execute(zlv_cycle_t *cycle, zlv_exec_ctx_t *ctx)
{
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;

    zlv_memzero(&si, sizeof(STARTUPINFOA));
    si.cb = sizeof(STARTUPINFOA);
    zlv_memzero(&pi, sizeof(PROCESS_INFORMATION));

    // Handles are inherited: the listening sockets the master made
    // inheritable, named in ZELVA.
    if (CreateProcessA(ctx->path, ctx->args, nullptr, nullptr, 1, CREATE_NO_WINDOW, nullptr,
                       nullptr, &si, &pi)
        == 0)
    {
        const char *first = zlv_argv != nullptr && zlv_argv[0] != nullptr ? zlv_argv[0] : ctx->path;
        zlv_log_error(ZLV_LOG_CRIT, cycle->log, zlv_errno, "CreateProcess(\"%s\") failed", first);
        return 0;
    }

    ctx->child = pi.hProcess;

    if (CloseHandle(pi.hThread) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "CloseHandle(pi.hThread) failed");
    }

    zlv_log_error(ZLV_LOG_NOTICE, cycle->log, 0, "start %s process %P", ctx->name,
                  (zlv_pid_t) pi.dwProcessId);

    return (zlv_pid_t) pi.dwProcessId;
}

void
zlv_close_handle(HANDLE h)
{
    if (CloseHandle(h) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, zlv_cycle->log, zlv_errno, "CloseHandle(%p) failed", h);
    }
}

zlv_int_t
zlv_os_signal_process(zlv_cycle_t *cycle, char *sig, zlv_pid_t pid)
{
    u_char name[64];

    (void) zlv_snprintf(name, sizeof(name), "Global\\zlv_%s_%P%Z", sig, pid);

    HANDLE ev = OpenEventA(EVENT_MODIFY_STATE, 0, (char *) name);

    if (ev == nullptr) {
        zlv_log_error(ZLV_LOG_ERR, cycle->log, zlv_errno, "OpenEvent(\"%s\") failed", name);
        return 1;
    }

    if (SetEvent(ev) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, cycle->log, zlv_errno, "SetEvent(\"%s\") failed", name);
        zlv_close_handle(ev);
        return 1;
    }

    zlv_close_handle(ev);

    return 0;
}
