// zlv_core_module.cpp -- the core module: the process-wide settings of the
// main level (daemon, master_process, worker_processes, pid, env, ...) and
// their defaults, and the process-wide values of the start-up sequence.
//
// Most directives are plain slot setters; a few have their own handlers:
// worker_processes ("auto"), worker_priority (a sign), env (NAME=value kept
// as NAME), and the options this platform lacks, which are accepted with a
// warning so that a configuration written elsewhere still loads.
//
// Subtle points:
// - `oldpid`'s length counts its terminator, as the pid file's sister name
//   is used as a zero-terminated string by whoever renames to it.
// - `user` is honoured only when the process runs as the super-user (the
//   workers drop to that account); then the names are looked up now, so a
//   misspelt account fails the configuration test rather than the start.
#include "core/zlv_core.h"
#include "core/zlv_core_module.h"
#include "os/winapi/zlv_w32_host.h"

zlv_int_t zlv_max_sockets = -1;
zlv_uint_t zlv_inherited;
zlv_pid_t zlv_parent;

char *const *zlv_os_argv;
int zlv_argc;
char **zlv_argv;
char **zlv_os_environ;

static void *zlv_core_module_create_conf(zlv_cycle_t *cycle);
static char *zlv_core_module_init_conf(zlv_cycle_t *cycle, void *conf);
static char *zlv_set_user(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_set_env(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_set_priority(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_set_cpu_affinity(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_set_worker_processes(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

static zlv_conf_enum_t zlv_debug_points[] = {
    {zlv_string("stop"), ZLV_DEBUG_POINTS_STOP},
    {zlv_string("abort"), ZLV_DEBUG_POINTS_ABORT},
    {zlv_null_string, 0},
};

#define ZLV_CORE_MAIN (ZLV_MAIN_CONF | ZLV_DIRECT_CONF)

// clang-format off
static zlv_command_t zlv_core_commands[] = {

    { zlv_string("daemon"), ZLV_CORE_MAIN | ZLV_CONF_FLAG, zlv_conf_set_flag_slot, 0,
      offsetof(zlv_core_conf_t, daemon), nullptr },

    { zlv_string("master_process"), ZLV_CORE_MAIN | ZLV_CONF_FLAG, zlv_conf_set_flag_slot, 0,
      offsetof(zlv_core_conf_t, master), nullptr },

    { zlv_string("timer_resolution"), ZLV_CORE_MAIN | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot, 0,
      offsetof(zlv_core_conf_t, timer_resolution), nullptr },

    { zlv_string("pid"), ZLV_CORE_MAIN | ZLV_CONF_TAKE1, zlv_conf_set_str_slot, 0,
      offsetof(zlv_core_conf_t, pid), nullptr },

    { zlv_string("lock_file"), ZLV_CORE_MAIN | ZLV_CONF_TAKE1, zlv_conf_set_str_slot, 0,
      offsetof(zlv_core_conf_t, lock_file), nullptr },

    { zlv_string("worker_processes"), ZLV_CORE_MAIN | ZLV_CONF_TAKE1, zlv_set_worker_processes, 0,
      0, nullptr },

    { zlv_string("debug_points"), ZLV_CORE_MAIN | ZLV_CONF_TAKE1, zlv_conf_set_enum_slot, 0,
      offsetof(zlv_core_conf_t, debug_points), &zlv_debug_points },

    { zlv_string("user"), ZLV_CORE_MAIN | ZLV_CONF_TAKE12, zlv_set_user, 0, 0, nullptr },

    { zlv_string("worker_priority"), ZLV_CORE_MAIN | ZLV_CONF_TAKE1, zlv_set_priority, 0, 0,
      nullptr },

    { zlv_string("worker_cpu_affinity"), ZLV_CORE_MAIN | ZLV_CONF_1MORE, zlv_set_cpu_affinity, 0,
      0, nullptr },

    { zlv_string("worker_rlimit_nofile"), ZLV_CORE_MAIN | ZLV_CONF_TAKE1, zlv_conf_set_num_slot, 0,
      offsetof(zlv_core_conf_t, rlimit_nofile), nullptr },

    { zlv_string("worker_rlimit_core"), ZLV_CORE_MAIN | ZLV_CONF_TAKE1, zlv_conf_set_off_slot, 0,
      offsetof(zlv_core_conf_t, rlimit_core), nullptr },

    { zlv_string("worker_shutdown_timeout"), ZLV_CORE_MAIN | ZLV_CONF_TAKE1,
      zlv_conf_set_msec_slot, 0, offsetof(zlv_core_conf_t, shutdown_timeout), nullptr },

    { zlv_string("working_directory"), ZLV_CORE_MAIN | ZLV_CONF_TAKE1, zlv_conf_set_str_slot, 0,
      offsetof(zlv_core_conf_t, working_directory), nullptr },

    { zlv_string("env"), ZLV_CORE_MAIN | ZLV_CONF_TAKE1, zlv_set_env, 0, 0, nullptr },

    { zlv_string("load_module"), ZLV_CORE_MAIN | ZLV_CONF_TAKE1, zlv_load_module, 0, 0, nullptr },

    zlv_null_command,
};
// clang-format on

static zlv_core_module_t zlv_core_module_ctx = {
    zlv_string("core"),
    zlv_core_module_create_conf,
    zlv_core_module_init_conf,
};

zlv_module_t zlv_core_module = {
    ZLV_MODULE_V1,
    &zlv_core_module_ctx,
    zlv_core_commands,
    ZLV_CORE_MODULE,
    nullptr, // init_master
    nullptr, // init_module
    nullptr, // init_process
    nullptr, // init_thread
    nullptr, // exit_thread
    nullptr, // exit_process
    nullptr, // exit_master
    ZLV_MODULE_V1_PADDING,
};

static void *
zlv_core_module_create_conf(zlv_cycle_t *cycle)
{
    auto *ccf = (zlv_core_conf_t *) zlv_pcalloc(cycle->pool, sizeof(zlv_core_conf_t));
    if (ccf == nullptr) {
        return nullptr;
    }

    // Zeroed: priority 0; working_directory, lock_file, pid and oldpid empty.

    ccf->daemon = ZLV_CONF_UNSET;
    ccf->master = ZLV_CONF_UNSET;
    ccf->timer_resolution = ZLV_CONF_UNSET_MSEC;
    ccf->shutdown_timeout = ZLV_CONF_UNSET_MSEC;

    ccf->worker_processes = ZLV_CONF_UNSET;
    ccf->debug_points = ZLV_CONF_UNSET_UINT;

    ccf->rlimit_nofile = ZLV_CONF_UNSET;
    ccf->rlimit_core = ZLV_CONF_UNSET;

    ccf->user = ZLV_CONF_UNSET_ID;
    ccf->group = ZLV_CONF_UNSET_ID;

    if (zlv_array_init(&ccf->env, cycle->pool, 1, sizeof(zlv_str_t)) != ZLV_OK) {
        return nullptr;
    }

    return ccf;
}

static char *
zlv_core_module_init_conf(zlv_cycle_t *cycle, void *conf)
{
    auto *ccf = (zlv_core_conf_t *) conf;

    zlv_conf_init_value(ccf->daemon, 1);
    zlv_conf_init_value(ccf->master, 1);
    zlv_conf_init_msec_value(ccf->timer_resolution, 0);
    zlv_conf_init_msec_value(ccf->shutdown_timeout, 0);
    zlv_conf_init_value(ccf->worker_processes, 1);
    zlv_conf_init_uint_value(ccf->debug_points, 0);

    if (ccf->pid.len == 0) {
        zlv_str_set(&ccf->pid, ZLV_PID_PATH);
    }

    if (ccf->pid.len == 3 && zlv_strncmp(ccf->pid.data, "off", 3) == 0) {
        ccf->pid.len = 0;
        ccf->pid.data = nullptr;
        ccf->oldpid.len = 0;
        ccf->oldpid.data = nullptr;

    } else {
        if (zlv_conf_full_name(cycle, &ccf->pid, 0) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

        ccf->oldpid.len = ccf->pid.len + sizeof(ZLV_OLDPID_EXT);

        ccf->oldpid.data = (u_char *) zlv_pnalloc(cycle->pool, ccf->oldpid.len);
        if (ccf->oldpid.data == nullptr) {
            return ZLV_CONF_ERROR;
        }

        zlv_memcpy(zlv_cpymem(ccf->oldpid.data, ccf->pid.data, ccf->pid.len), ZLV_OLDPID_EXT,
                   sizeof(ZLV_OLDPID_EXT));
    }

    if (ccf->working_directory.len
        && zlv_conf_full_name(cycle, &ccf->working_directory, 0) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

static char *
zlv_set_user(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *ccf = (zlv_core_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    // Only the super-user can hand the workers another account.
    if (!w32_is_superuser()) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "\"user\" is not supported, ignored");
        return ZLV_CONF_OK;
    }

    if (ccf->user != ZLV_CONF_UNSET_ID) {
        return (char *) "is duplicate";
    }

    uint32_t uid, gid;

    if (!w32_lookup_user((char *) value[1].data, &uid, &gid)) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, zlv_errno, "getpwnam(\"%s\") failed", value[1].data);
        return ZLV_CONF_ERROR;
    }

    // Without a group the account's own primary group is taken: many
    // accounts have no group of their own name.
    if (cf->args->nelts == 3 && !w32_lookup_group((char *) value[2].data, &gid)) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, zlv_errno, "getgrnam(\"%s\") failed", value[2].data);
        return ZLV_CONF_ERROR;
    }

    ccf->username = value[1];
    ccf->user = uid;
    ccf->group = gid;

    return ZLV_CONF_OK;
}

static char *
zlv_set_env(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *ccf = (zlv_core_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    auto *var = (zlv_str_t *) zlv_array_push(&ccf->env);
    if (var == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *var = value[1];

    // NAME=value is kept as NAME: the whole text stays behind the length.
    for (zlv_uint_t i = 0; i < value[1].len; i++) {
        if (value[1].data[i] == '=') {
            var->len = i;
            break;
        }
    }

    return ZLV_CONF_OK;
}

static char *
zlv_set_priority(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *ccf = (zlv_core_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    // 0 is both the created value and a valid setting, so only a non-zero
    // earlier value counts as a duplicate.
    if (ccf->priority != 0) {
        return (char *) "is duplicate";
    }

    zlv_str_t number = value[1];
    bool minus = false;

    if (number.len && (number.data[0] == '-' || number.data[0] == '+')) {
        minus = number.data[0] == '-';
        number.data++;
        number.len--;
    }

    zlv_int_t n = zlv_atoi(number.data, number.len);

    // The value is kept in 32 bits; a larger one must not wrap.
    if (n == ZLV_ERROR || n > ZLV_MAX_INT32_VALUE) {
        return (char *) "invalid number";
    }

    ccf->priority = minus ? (int32_t) -n : (int32_t) n;

    return ZLV_CONF_OK;
}

static char *
zlv_set_cpu_affinity(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    zlv_conf_log_error(ZLV_LOG_WARN, cf, 0,
                       "\"worker_cpu_affinity\" is not supported on this platform, ignored");

    return ZLV_CONF_OK;
}

static char *
zlv_set_worker_processes(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *ccf = (zlv_core_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (ccf->worker_processes != ZLV_CONF_UNSET) {
        return (char *) "is duplicate";
    }

    if (value[1].len == 4 && zlv_strcmp(value[1].data, "auto") == 0) {
        ccf->worker_processes = (zlv_int_t) zlv_ncpu;
        return ZLV_CONF_OK;
    }

    ccf->worker_processes = zlv_atoi(value[1].data, value[1].len);

    if (ccf->worker_processes == ZLV_ERROR) {
        return (char *) "invalid value";
    }

    return ZLV_CONF_OK;
}
