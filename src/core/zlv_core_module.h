// zlv_core_module.h -- the core module's settings (zlv_core_conf_t) and the
// process-wide values the start-up sequence sets before the first cycle.
//
// The core module holds what the whole process obeys: whether there is a
// master, how many workers, the pid file, the graceful-quit limit. Its
// record sits in every cycle's conf_ctx at zlv_core_module's index; read it
// with zlv_get_core_conf(cycle) once the cycle's init_conf ran, when every
// value is settled (unset ones got their defaults).
//
// `user` is the one directive this platform honours only in part: started
// as root it names the account the workers drop to, so its user and group
// are looked up and checked at configuration time; otherwise it is accepted
// with a warning and changes nothing.
#pragma once

#include "core/zlv_core.h"

#define ZLV_DEBUG_POINTS_STOP  1
#define ZLV_DEBUG_POINTS_ABORT 2

#define ZLV_PID_PATH   "logs/zelva.pid"
#define ZLV_OLDPID_EXT ".oldbin"

// No account set: the workers keep the identity they were started with.
#define ZLV_CONF_UNSET_ID ((uint32_t) -1)

struct zlv_core_conf_t {
    zlv_flag_t daemon;
    zlv_flag_t master;

    zlv_msec_t timer_resolution;
    zlv_msec_t shutdown_timeout;

    zlv_int_t worker_processes;
    zlv_uint_t debug_points; // 0, stop or abort (enumeration slot)

    zlv_int_t rlimit_nofile;
    zlv_off_t rlimit_core;

    int32_t priority;

    zlv_str_t working_directory;
    zlv_str_t lock_file;
    zlv_str_t pid;
    zlv_str_t oldpid; // its length counts the terminator

    zlv_array_t env; // of zlv_str_t: NAME, or NAME=value cut to NAME

    // `user` when started as root: the account the workers drop to.
    uint32_t user; // ZLV_CONF_UNSET_ID when not set
    uint32_t group;
    zlv_str_t username;
};

#define zlv_get_core_conf(cycle) \
    ((zlv_core_conf_t *) zlv_get_conf((cycle)->conf_ctx, zlv_core_module))

// Set by the start-up sequence, read by the process model and the sockets.
extern zlv_int_t zlv_max_sockets; // -1 until the platform says otherwise
extern zlv_uint_t zlv_inherited;  // sockets came from the ZELVA variable
extern zlv_pid_t zlv_parent;      // always 0 here: no process has a parent to tell

extern char *const *zlv_os_argv; // the arguments as received
extern int zlv_argc;
extern char **zlv_argv;       // heap copy, ends with a null entry
extern char **zlv_os_environ; // the runtime library's environment block

extern zlv_module_t zlv_core_module;
