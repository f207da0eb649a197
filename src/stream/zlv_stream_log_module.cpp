// zlv_stream_log_module.cpp -- the stream access log on the shared engine
// (core/zlv_access_log): `log_format` with three escapings, `access_log` to
// files (names may hold variables), syslog collectors, buffers with
// flush= and gzip, an `if=` condition, and `open_log_file_cache`; a line is
// written in the log phase when a session ends. Every value of a stream
// format is a variable: the engine's built-ins are not used here.
#include "stream/zlv_stream.h"

// Binds the shared access-log engine to stream sessions. Directives gather named formats in the
// main configuration, and a list of logs with an open-file cache in the server configuration;
// merging lets a server without settings of its own take its parent's logs. When a session reaches
// the log phase, the handler passes the merged list to the engine together with an owner table.
// Through that table the engine, which sees the session as an opaque pointer, gets back to the
// stream script and to the server's file cache.
struct zlv_stream_log_main_conf_t {
    zlv_array_t formats; // of zlv_access_log_fmt_t
};

struct zlv_stream_log_srv_conf_t {
    // Stays null until the first access_log that names a log; the merge reads null as nothing set
    // at this level.
    zlv_array_t *logs; // of zlv_access_log_t
    zlv_access_log_cache_t cache;
    // Set by "access_log off". The handler tests it before the list, so it wins over logs named at
    // the same level.
    zlv_flag_t off;
};

static char *zlv_stream_log_set_format(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_stream_log_set_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_stream_log_open_file_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static void *zlv_stream_log_create_main_conf(zlv_conf_t *cf);
static void *zlv_stream_log_create_srv_conf(zlv_conf_t *cf);
static char *zlv_stream_log_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
static zlv_int_t zlv_stream_log_init(zlv_conf_t *cf);

static zlv_command_t zlv_stream_log_commands[] = {
    {zlv_string("log_format"), ZLV_STREAM_MAIN_CONF | ZLV_CONF_2MORE, zlv_stream_log_set_format,
     ZLV_STREAM_MAIN_CONF_OFFSET, 0, nullptr},
    {zlv_string("access_log"), ZLV_STREAM_MAIN_CONF | ZLV_STREAM_SRV_CONF | ZLV_CONF_1MORE,
     zlv_stream_log_set_log, ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    {zlv_string("open_log_file_cache"),
     ZLV_STREAM_MAIN_CONF | ZLV_STREAM_SRV_CONF | ZLV_CONF_TAKE1234, zlv_stream_log_open_file_cache,
     ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_log_module_ctx = {nullptr,
                                                        zlv_stream_log_init,
                                                        zlv_stream_log_create_main_conf,
                                                        nullptr,
                                                        zlv_stream_log_create_srv_conf,
                                                        zlv_stream_log_merge_srv_conf};

zlv_module_t zlv_stream_log_module = {ZLV_MODULE_V1,
                                      &zlv_stream_log_module_ctx,
                                      zlv_stream_log_commands,
                                      ZLV_STREAM_MODULE,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      ZLV_MODULE_V1_PADDING};

// The owner is the session that zlv_stream_log_handler gave to the engine. The cache is looked up
// per session because servers may have different ones.
static zlv_access_log_cache_t *
zlv_stream_log_cache(void *owner)
{
    auto *s = (zlv_stream_session_t *) owner;
    auto *lscf =
        (zlv_stream_log_srv_conf_t *) zlv_stream_get_module_srv_conf(s, zlv_stream_log_module);

    return &lscf->cache;
}

// Used both when formats are parsed and when lines are written, so the two sides agree on how a
// format's values are evaluated.
static const zlv_access_log_owner_t zlv_stream_log_owner = {
    &zlv_stream_script_owner, nullptr, 0, zlv_stream_log_cache, nullptr, nullptr,
};

static zlv_int_t
zlv_stream_log_handler(zlv_stream_session_t *s)
{
    auto *lscf =
        (zlv_stream_log_srv_conf_t *) zlv_stream_get_module_srv_conf(s, zlv_stream_log_module);

    // There is no default log: the list stays null when no level has an access_log, and the
    // session then ends without a line.
    if (lscf->off || lscf->logs == nullptr) {
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "stream log handler");

    return zlv_access_log_lines(s, &zlv_stream_log_owner, lscf->logs);
}

static char *
zlv_stream_log_set_format(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *lmcf = (zlv_stream_log_main_conf_t *) conf;

    // Variable names in the format are turned into stream variable indexes while parsing, so an
    // unknown kind of owner cannot be mixed in later: the index function and the owner table
    // belong together.
    return zlv_access_log_set_format(cf, &zlv_stream_log_owner, zlv_stream_get_variable_index,
                                     &lmcf->formats);
}

static char *
zlv_stream_log_set_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *lscf = (zlv_stream_log_srv_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (zlv_strcmp(value[1].data, "off") == 0) {
        lscf->off = 1;

        // The argument count includes the directive name, so "access_log off" has 2. With
        // "access_log off x" it is 3, and value[2], the surplus word, goes into the error message.
        if (cf->args->nelts == 2) {
            return ZLV_CONF_OK;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[2]);
        return ZLV_CONF_ERROR;
    }

    // Created on first use, not with the configuration, because an empty but present list would
    // stop the parent's logs from being inherited.
    if (lscf->logs == nullptr) {
        lscf->logs = zlv_array_create(cf->pool, 2, sizeof(zlv_access_log_t));
        if (lscf->logs == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    // The entry is pushed first because the engine fills it in place. Several access_log lines at
    // one level add one entry each.
    auto *log = (zlv_access_log_t *) zlv_array_push(lscf->logs);
    if (log == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // The conf argument is the server part; the formats that a log refers to by name live in the
    // main part and have to be fetched separately.
    auto *lmcf = (zlv_stream_log_main_conf_t *) zlv_stream_conf_get_module_main_conf(
        cf, zlv_stream_log_module);

    zlv_uint_t used;

    return zlv_access_log_set_log(cf, log, &lmcf->formats, nullptr, zlv_stream_get_variable_index,
                                  &used);
}

static char *
zlv_stream_log_open_file_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *lscf = (zlv_stream_log_srv_conf_t *) conf;

    return zlv_access_log_set_cache(cf, &lscf->cache);
}

static void *
zlv_stream_log_create_main_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_stream_log_main_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_stream_log_main_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    if (zlv_access_log_formats_init(cf, &conf->formats, nullptr) != ZLV_OK) {
        return nullptr;
    }

    return conf;
}

static void *
zlv_stream_log_create_srv_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_stream_log_srv_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_stream_log_srv_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // The zeroed list and flag already mean unset, but the cache pointer needs its own marker so
    // that the merge can tell an unset cache from a null one.
    conf->cache.cache = (zlv_open_file_cache_t *) ZLV_CONF_UNSET_PTR;

    return conf;
}

static char *
zlv_stream_log_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_stream_log_srv_conf_t *) parent;
    auto *conf = (zlv_stream_log_srv_conf_t *) child;

    // Merged ahead of the early return below, so a server with its own logs can still inherit the
    // cache.
    zlv_access_log_merge_cache(&conf->cache, &prev->cache);

    // Logs replace, they do not add up: with two logs outside and one in the server, sessions of
    // that server write to one.
    if (conf->logs || conf->off) {
        return ZLV_CONF_OK;
    }

    // The list itself is shared with the parent, not copied, so its entries must not be altered on
    // behalf of one server.
    conf->logs = prev->logs;
    conf->off = prev->off;

    return ZLV_CONF_OK;
}

static zlv_int_t
zlv_stream_log_init(zlv_conf_t *cf)
{
    auto *cmcf = (zlv_stream_core_main_conf_t *) zlv_stream_conf_get_module_main_conf(
        cf, zlv_stream_core_module);

    auto *h =
        (zlv_stream_handler_pt *) zlv_array_push(&cmcf->phases[ZLV_STREAM_LOG_PHASE].handlers);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    *h = zlv_stream_log_handler;

    return ZLV_OK;
}
