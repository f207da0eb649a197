// zlv_process.h -- the master's table of workers, starting a worker, and
// telling a running master what to do (-s).
//
// A worker is this executable started again with the same command line and
// environment; the master adds "zlv_unique" to the environment before the
// first start, which is how the new process knows it is a worker. Workers
// are started one at a time: the master waits up to 5 seconds for the new
// one to set the acknowledgement event (zlv_master_process_event) and then
// opens the worker's three events by their names. The table has room for
// 60 workers, because one wait covers at most 64 handles and the master's
// four control events take four of them.
#pragma once

#include "core/zlv_core.h"

#define ZLV_MAX_PROCESSES     60
#define ZLV_PROCESS_SYNC_NAME 36 // bytes of each worker event name

// Values of the slot argument of zlv_spawn_process besides a slot number.
#define ZLV_SPAWN_NEW          -2
#define ZLV_SPAWN_AFTER_RELOAD -3

// How long the master waits for a new worker's acknowledgement (ms).
#define ZLV_WORKER_ACK_TIMEOUT 5000

struct zlv_process_t {
    HANDLE handle; // none while the slot is free
    zlv_pid_t pid;
    const char *name; // "worker"

    HANDLE term;
    HANDLE quit;
    HANDLE reopen;

    u_char term_event[ZLV_PROCESS_SYNC_NAME];
    u_char quit_event[ZLV_PROCESS_SYNC_NAME];
    u_char reopen_event[ZLV_PROCESS_SYNC_NAME];

    unsigned just_spawn : 1; // started by the reload in progress
    unsigned exiting : 1;    // told to quit, or killed

    // The respawn back-off of a worker that keeps dying soon after its
    // start: when it was started, how often in a row it died early, and
    // when a delayed respawn is due (0: none).
    zlv_msec_t started;
    zlv_uint_t early_exits;
    zlv_msec_t respawn_at;
};

// What zlv_execute starts: the executable, the process kind for messages,
// the command line (argv and envp stay empty on this platform) and, after
// the start, the child's handle.
struct zlv_exec_ctx_t {
    char *path;
    const char *name;
    char *args;
    char **argv;
    char **envp;
    HANDLE child;
};

extern zlv_process_t zlv_processes[ZLV_MAX_PROCESSES];
extern zlv_int_t zlv_last_process;

// Starts one worker into `slot` (a slot number to respawn into, or
// ZLV_SPAWN_NEW / ZLV_SPAWN_AFTER_RELOAD for the first free one) and waits
// for its acknowledgement. The worker's pid, or 0 when it could not be
// started or did not acknowledge (it is then killed).
zlv_pid_t zlv_spawn_process(zlv_cycle_t *cycle, const char *name, zlv_int_t slot);
// Starts ctx->path with ctx->args; the pid, or 0 after a crit message.
zlv_pid_t zlv_execute(zlv_cycle_t *cycle, zlv_exec_ctx_t *ctx);
// Closes a handle; an alert "CloseHandle(%p) failed" when that fails.
void zlv_close_handle(HANDLE h);

// Sets the event "Global\zlv_<signal>_<pid>" of the master `pid`. The exit
// code of -s: 0 when the event was set, 1 otherwise.
zlv_int_t zlv_os_signal_process(zlv_cycle_t *cycle, char *sig, zlv_pid_t pid);
