// zlv_http_log_module.cpp -- the HTTP access log on the shared engine
// (core/zlv_access_log): the request's built-in values (pipe, status,
// request_time, byte counts, request_length), the default target
// "logs/access.log" with the "combined" format, names with variables only
// under a root that exists and opened under the location's symlink rules,
// and the log-phase handler.
#include "core/zlv_core.h"
#include "core/zlv_access_log.h"
#include "http/zlv_http.h"

// Connects HTTP configuration and requests to the shared logging engine. While directives are
// read, access_log adds targets to its location's array and log_format adds to the format list of
// the main configuration; the merge then lets a level inherit its parent's targets or builds a
// default one. Postconfiguration compiles the built-in format if some target took it and registers
// the handler. At the end of a request the handler passes the request, the location's targets and
// an owner table to the engine, which reaches the values and hooks here through that table. The
// request travels as an opaque pointer, and the callbacks cast it back.
extern zlv_module_t zlv_http_log_module;

namespace {

// One flag serves all locations: the merge and the access_log handler set combined_used, and
// postconfiguration reads it once to decide whether entry 0 must be compiled.
struct zlv_http_log_main_conf_t {
    zlv_array_t formats; // of zlv_access_log_fmt_t; 0 is "combined"
    zlv_uint_t combined_used;
};

// A null `logs` together with a zero `off` means that the level has no access_log of its own; the
// merge depends on this state to know when to inherit.
struct zlv_http_log_loc_conf_t {
    zlv_array_t *logs; // of zlv_access_log_t
    zlv_access_log_cache_t cache;
    zlv_uint_t off;
};

// The default target of a level without access_log of its own.
constexpr char ZLV_HTTP_LOG_PATH[] = "logs/access.log";

// Kept as an array rather than a pointer, because zlv_http_log_init takes the text length from
// sizeof.
const char zlv_http_combined_fmt[] = "$remote_addr - $remote_user [$time_local] "
                                     "\"$request\" $status $body_bytes_sent "
                                     "\"$http_referer\" \"$http_user_agent\"";

void *zlv_http_log_create_main_conf(zlv_conf_t *cf);
void *zlv_http_log_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_log_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_http_log_set_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_log_set_format(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_log_open_file_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
zlv_int_t zlv_http_log_init(zlv_conf_t *cf);

zlv_command_t zlv_http_log_commands[] = {

    {zlv_string("log_format"), ZLV_HTTP_MAIN_CONF | ZLV_CONF_2MORE, zlv_http_log_set_format,
     ZLV_HTTP_MAIN_CONF_OFFSET, 0, nullptr},

    {zlv_string("access_log"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_HTTP_LOCATION_IF_CONF
         | ZLV_HTTP_LIMIT_EXCEPT_CONF | ZLV_CONF_1MORE,
     zlv_http_log_set_log, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("open_log_file_cache"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1234,
     zlv_http_log_open_file_cache, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

// Postconfiguration has to come after the location merges, since a merge that builds the default
// target may be the one that sets combined_used.
zlv_http_module_t zlv_http_log_module_ctx = {
    nullptr,                       // preconfiguration
    zlv_http_log_init,             // postconfiguration
    zlv_http_log_create_main_conf, // create main configuration
    nullptr,                       // init main configuration
    nullptr,                       // create server configuration
    nullptr,                       // merge server configuration
    zlv_http_log_create_loc_conf,  // create location configuration
    zlv_http_log_merge_loc_conf,   // merge location configuration
};

// --- the built-in values ---

u_char *
zlv_http_log_pipe(zlv_access_log_run_t *lr, u_char *buf, u_char *end, zlv_access_log_op_t *op)
{
    auto *r = (zlv_http_request_t *) lr->owner;

    // The value writers ask for room before they touch the buffer, and return null without writing
    // when there is none; otherwise they return the position after their last byte.
    if (!zlv_access_log_room(lr, buf, end, 1)) {
        return nullptr;
    }

    *buf++ = r->pipeline ? 'p' : '.';
    return buf;
}

u_char *
zlv_http_log_request_time(zlv_access_log_run_t *lr, u_char *buf, u_char *end,
                          zlv_access_log_op_t *op)
{
    auto *r = (zlv_http_request_t *) lr->owner;

    if (!zlv_access_log_room(lr, buf, end, op->len)) {
        return nullptr;
    }

    // The difference is made signed so that a clock behind the start time shows up as negative and
    // can be clamped: a start of 5000 and a current time of 4990 give -10, logged as 0.000.
    zlv_msec_int_t ms = (zlv_msec_int_t) (zlv_current_msec - r->start_msec);
    ms = zlv_max(ms, 0);

    // The remainder is padded to three digits, or the fraction would be wrong: 1045 ms prints as
    // 1.045, not 1.45.
    return zlv_sprintf(buf, "%T.%03M", (zlv_time_t) ms / 1000, (zlv_msec_t) ms % 1000);
}

u_char *
zlv_http_log_status(zlv_access_log_run_t *lr, u_char *buf, u_char *end, zlv_access_log_op_t *op)
{
    auto *r = (zlv_http_request_t *) lr->owner;

    if (!zlv_access_log_room(lr, buf, end, op->len)) {
        return nullptr;
    }

    zlv_uint_t status;

    // The order sets the precedence: an error status hides the one in the response headers, so
    // err_status 404 with a header status of 200 logs 404. The HTTP/0.9 case counts only when
    // neither is set.
    if (r->err_status) {
        status = r->err_status;

    } else if (r->headers_out.status) {
        status = r->headers_out.status;

    } else if (r->http_version == ZLV_HTTP_VERSION_9) {
        status = 9;

    } else {
        status = 0;
    }

    // At least three digits are printed, so the fallback values come out as 009 and 000.
    return zlv_sprintf(buf, "%03ui", status);
}

u_char *
zlv_http_log_bytes_sent(zlv_access_log_run_t *lr, u_char *buf, u_char *end, zlv_access_log_op_t *op)
{
    auto *r = (zlv_http_request_t *) lr->owner;

    if (!zlv_access_log_room(lr, buf, end, op->len)) {
        return nullptr;
    }

    return zlv_sprintf(buf, "%O", r->connection->sent);
}

// The bytes sent less the response header, never negative.
u_char *
zlv_http_log_body_bytes_sent(zlv_access_log_run_t *lr, u_char *buf, u_char *end,
                             zlv_access_log_op_t *op)
{
    auto *r = (zlv_http_request_t *) lr->owner;

    if (!zlv_access_log_room(lr, buf, end, op->len)) {
        return nullptr;
    }

    // The header size is cast to the signed offset type so that the result can go below zero. With
    // 500 bytes sent and a 200-byte header it is 300; with only 100 sent it is -100, and the code
    // below writes a single 0.
    zlv_off_t length = r->connection->sent - (zlv_off_t) r->header_size;

    if (length > 0) {
        return zlv_sprintf(buf, "%O", length);
    }

    *buf = '0';
    return buf + 1;
}

u_char *
zlv_http_log_request_length(zlv_access_log_run_t *lr, u_char *buf, u_char *end,
                            zlv_access_log_op_t *op)
{
    auto *r = (zlv_http_request_t *) lr->owner;

    if (!zlv_access_log_room(lr, buf, end, op->len)) {
        return nullptr;
    }

    return zlv_sprintf(buf, "%O", r->request_length);
}

// Each row holds a name, a length in bytes and a writer. The two date lengths are measured on
// sample texts without the final NUL, giving 26 and 25, so a change of date layout needs a new
// sample too. The owner table counts the rows with sizeof, so an added row needs no other edit.
const zlv_access_log_var_t zlv_http_log_vars[] = {
    {zlv_string("pipe"), 1, zlv_http_log_pipe},
    {zlv_string("time_local"), sizeof("28/Sep/1970:12:00:00 +0600") - 1, zlv_access_log_time},
    {zlv_string("time_iso8601"), sizeof("1970-09-28T12:00:00+06:00") - 1, zlv_access_log_iso8601},
    {zlv_string("msec"), ZLV_ACCESS_LOG_TIME_LEN, zlv_access_log_msec},
    {zlv_string("request_time"), ZLV_ACCESS_LOG_TIME_LEN, zlv_http_log_request_time},
    {zlv_string("status"), ZLV_INT_T_LEN, zlv_http_log_status},
    {zlv_string("bytes_sent"), ZLV_ACCESS_LOG_OFF_LEN, zlv_http_log_bytes_sent},
    {zlv_string("body_bytes_sent"), ZLV_ACCESS_LOG_OFF_LEN, zlv_http_log_body_bytes_sent},
    {zlv_string("request_length"), ZLV_ACCESS_LOG_OFF_LEN, zlv_http_log_request_length},
};

// Twenty bytes hold any 64-bit number in decimal: the lowest signed value has 19 digits and a
// minus sign, the highest unsigned one has 20 digits.
static_assert(ZLV_INT_T_LEN == 20 && ZLV_ACCESS_LOG_OFF_LEN == 20,
              "the built-in numbers take at most 20 bytes");
// --- the request's side of the engine ---

zlv_access_log_cache_t *
zlv_http_log_cache(void *owner)
{
    auto *r = (zlv_http_request_t *) owner;
    auto *llcf = (zlv_http_log_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_log_module);

    // The address lies inside the location's configuration, so requests in that location share one
    // cache setting and the caller must not free it.
    return &llcf->cache;
}

// The root must be there: a request for a host or a path that has no
// files should not create log files either.
bool
zlv_http_log_script_ready(void *owner)
{
    auto *r = (zlv_http_request_t *) owner;

    // A root that was already tested spares the path mapping and the lookup below. This function
    // does not set the flag itself.
    if (r->root_tested) {
        return true;
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);
    zlv_open_file_info_t of;
    zlv_str_t path;
    size_t root;

    // The mapping yields the full file path and, in `root`, the length of its root part.
    if (zlv_http_map_uri_to_path(r, &path, &root, 0) == nullptr) {
        return false;
    }

    // Cuts the URI part off in place: for /data/www/a/b.html with a root length of 9, /data/www is
    // left. The NUL is needed because the messages below print path.data as a C string.
    path.data[root] = '\0';
    path.len = root;

    // `of` is an uninitialised local, so the init call must come before the single fields are set.
    // Only a test is asked for, as the directory itself is not going to be read.
    zlv_http_open_file_init(clcf, &of);
    of.test_dir = 1;
    of.test_only = 1;
    of.directio = ZLV_OPEN_FILE_DIRECTIO_OFF;

    if (zlv_http_open_file(r, clcf, &path, &of) != ZLV_OK) {
        // A failure that carries no system error is not logged here, but still makes the answer
        // false.
        if (of.err) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, of.err,
                          "testing \"%s\" existence failed", path.data);
        }

        return false;
    }

    // The lookup also succeeds when the root names a plain file. No system error exists for that
    // case, so ENOTDIR is supplied for the message.
    if (!of.is_dir) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, ZLV_ENOTDIR,
                      "testing \"%s\" existence failed", path.data);
        return false;
    }

    return true;
}

zlv_int_t
zlv_http_log_open_info(void *owner, zlv_str_t *name, zlv_open_file_info_t *of)
{
    auto *r = (zlv_http_request_t *) owner;
    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    // The symlink settings of the request's location go into `of`, so this has to run before the
    // engine opens the name.
    return zlv_http_set_disable_symlinks(r, clcf, name, of);
}

// The initialisers are positional: the three callbacks must keep the order cache, readiness test,
// open settings.
const zlv_access_log_owner_t zlv_http_log_owner = {
    &zlv_http_script_owner,
    zlv_http_log_vars,
    sizeof(zlv_http_log_vars) / sizeof(zlv_http_log_vars[0]),
    zlv_http_log_cache,
    zlv_http_log_script_ready,
    zlv_http_log_open_info,
};

zlv_int_t
zlv_http_log_handler(zlv_http_request_t *r)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http log handler");

    auto *lcf = (zlv_http_log_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_log_module);

    // `off` wins even if the same level also lists targets, because both can be set by separate
    // access_log lines.
    if (lcf->off || lcf->logs == nullptr) {
        return ZLV_OK;
    }

    return zlv_access_log_lines(r, &zlv_http_log_owner, lcf->logs);
}

// --- configuration ---

void *
zlv_http_log_create_main_conf(zlv_conf_t *cf)
{
    // The zeroed memory matters: combined_used must start at 0, so that the format is compiled
    // only on demand.
    auto *conf =
        (zlv_http_log_main_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_log_main_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // Entry 0 is reserved before any directive is read, so a target can refer to "combined" early;
    // its operations are filled in only by zlv_http_log_init.
    if (zlv_access_log_formats_init(cf, &conf->formats, "combined") != ZLV_OK) {
        return nullptr;
    }

    return conf;
}

void *
zlv_http_log_create_loc_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_http_log_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_log_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // Zero already means "not set" for the other fields. The cache pointer gets the unset marker
    // instead, which keeps null free as a value of its own when levels are merged.
    conf->cache.cache = (zlv_open_file_cache_t *) ZLV_CONF_UNSET_PTR;

    return conf;
}

char *
zlv_http_log_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_log_loc_conf_t *) parent;
    auto *conf = (zlv_http_log_loc_conf_t *) child;

    // Must stay ahead of the early returns below, or a level with its own access_log would not
    // inherit the cache setting.
    zlv_access_log_merge_cache(&conf->cache, &prev->cache);

    // A level's own setting replaces the parent's as a whole: with target A outside and B inside,
    // only B is written for the inner level.
    if (conf->logs || conf->off) {
        return ZLV_CONF_OK;
    }

    // The array is shared with the parent, not copied, so a push through either level after this
    // point would change both.
    conf->logs = prev->logs;
    conf->off = prev->off;

    if (conf->logs || conf->off) {
        return ZLV_CONF_OK;
    }

    conf->logs = zlv_array_create(cf->pool, 2, sizeof(zlv_access_log_t));
    if (conf->logs == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *log = (zlv_access_log_t *) zlv_array_push(conf->logs);
    if (log == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // A pushed element is raw memory; clearing it leaves everything but the file and format set
    // below at zero.
    zlv_memzero(log, sizeof(zlv_access_log_t));

    // The length leaves out the final NUL, giving 15. The text is static, so the name may point
    // straight at it.
    zlv_str_t name = {sizeof(ZLV_HTTP_LOG_PATH) - 1, (u_char *) ZLV_HTTP_LOG_PATH};

    log->file = zlv_conf_open_file(cf->cycle, &name);
    if (log->file == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *lmcf =
        (zlv_http_log_main_conf_t *) zlv_http_conf_get_module_main_conf(cf, zlv_http_log_module);

    // The start of the element storage is the address of entry 0, the "combined" format. The flag
    // must be set with it, or the target would be left with a format that is never compiled.
    log->format = (zlv_access_log_fmt_t *) lmcf->formats.elts;
    lmcf->combined_used = 1;

    return ZLV_CONF_OK;
}

char *
zlv_http_log_set_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *llcf = (zlv_http_log_loc_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (zlv_strcmp(value[1].data, "off") == 0) {
        llcf->off = 1;

        // The count includes the directive's name, so 2 means a bare "access_log off". In
        // "access_log off main" the extra word is reported and the configuration fails.
        if (cf->args->nelts == 2) {
            return ZLV_CONF_OK;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[2]);
        return ZLV_CONF_ERROR;
    }

    // Made by the first access_log of a level; later ones append to it, so several targets can
    // receive the same request.
    if (llcf->logs == nullptr) {
        llcf->logs = zlv_array_create(cf->pool, 2, sizeof(zlv_access_log_t));
        if (llcf->logs == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *lmcf =
        (zlv_http_log_main_conf_t *) zlv_http_conf_get_module_main_conf(cf, zlv_http_log_module);

    auto *log = (zlv_access_log_t *) zlv_array_push(llcf->logs);
    if (log == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // No format has this index, so if the call returns without storing one, the test for 0 below
    // does not mark "combined" as used.
    zlv_uint_t used = (zlv_uint_t) -1;

    char *rv = zlv_access_log_set_log(cf, log, &lmcf->formats, "combined",
                                      zlv_http_get_variable_index, &used);

    // "combined" is compiled only when some target takes it.
    if (used == 0) {
        lmcf->combined_used = 1;
    }

    return rv;
}

char *
zlv_http_log_set_format(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    // This directive uses the main offset, so `conf` is the main configuration;
    // zlv_http_log_set_log gets the location's and has to look the main one up.
    auto *lmcf = (zlv_http_log_main_conf_t *) conf;

    return zlv_access_log_set_format(cf, &zlv_http_log_owner, zlv_http_get_variable_index,
                                     &lmcf->formats);
}

char *
zlv_http_log_open_file_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *llcf = (zlv_http_log_loc_conf_t *) conf;

    return zlv_access_log_set_cache(cf, &llcf->cache);
}

zlv_int_t
zlv_http_log_init(zlv_conf_t *cf)
{
    auto *lmcf =
        (zlv_http_log_main_conf_t *) zlv_http_conf_get_module_main_conf(cf, zlv_http_log_module);

    if (lmcf->combined_used) {
        zlv_str_t text = {sizeof(zlv_http_combined_fmt) - 1, (u_char *) zlv_http_combined_fmt};
        zlv_array_t a;

        // A one-element view of a local string, made without a pool. Only these two fields are
        // set, so it can be read but must not be pushed to.
        a.elts = &text;
        a.nelts = 1;

        auto *fmt = (zlv_access_log_fmt_t *) lmcf->formats.elts;

        // Compiles into the operations of entry 0 in place. Targets were tied to that format
        // earlier and need no update. An error here stops before the handler is registered.
        if (zlv_access_log_compile_format(cf, &zlv_http_log_owner, zlv_http_get_variable_index,
                                          nullptr, fmt[0].ops, &a, 0)
            != ZLV_CONF_OK)
        {
            return ZLV_ERROR;
        }
    }

    // Registered even if logging is off everywhere; the handler checks each request's location
    // itself.
    return zlv_http_add_phase_handler(cf, ZLV_HTTP_LOG_PHASE, zlv_http_log_handler);
}

} // namespace

// Stands outside the unnamed namespace because other translation units must be able to link to it.
zlv_module_t zlv_http_log_module = {
    ZLV_MODULE_V1,
    &zlv_http_log_module_ctx,
    zlv_http_log_commands,
    ZLV_HTTP_MODULE,
    nullptr, // init_master
    nullptr, // init_module
    nullptr, // init_process
    nullptr, // init_thread
    nullptr, // exit_thread
    nullptr, // exit_process
    nullptr, // exit_master
    ZLV_MODULE_V1_PADDING,
};
