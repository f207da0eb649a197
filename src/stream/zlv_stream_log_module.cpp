// zlv_stream_log_module.cpp -- the stream access log: `log_format` with
// three escapings, `access_log` to files (names may hold variables) with
// an `if=` condition, written in the log phase when a session ends.
//
// A line's length is computed before any byte is written, so it is
// allocated once. A file name built from variables is refused when
// session data made it climb above the configured name or cut it with a
// zero byte: the check is the one the HTTP access log uses.
#include "stream/zlv_stream.h"

struct zlv_stream_log_op_t;

typedef u_char *(*zlv_stream_log_op_run_pt)(zlv_stream_session_t *s, u_char *buf, u_char *end,
                                            zlv_stream_log_op_t *op);
typedef size_t (*zlv_stream_log_op_getlen_pt)(zlv_stream_session_t *s, uintptr_t data);

struct zlv_stream_log_op_t {
    size_t                       len;
    zlv_stream_log_op_getlen_pt  getlen;
    zlv_stream_log_op_run_pt     run;
    uintptr_t                    data;
};

struct zlv_stream_log_fmt_t {
    zlv_str_t     name;
    zlv_array_t  *flushes;
    zlv_array_t  *ops;
};

struct zlv_stream_log_main_conf_t {
    zlv_array_t  formats;
};

struct zlv_stream_log_script_t {
    zlv_array_t  *lengths;
    zlv_array_t  *values;
    zlv_uint_t    dotdot;   // ".." segments the configured name itself has
};

struct zlv_stream_log_t {
    zlv_open_file_t              *file;
    zlv_stream_log_script_t      *script;
    time_t                        disk_full_time;
    time_t                        error_log_time;
    zlv_stream_log_fmt_t         *format;
    zlv_stream_complex_value_t   *filter;
};

struct zlv_stream_log_srv_conf_t {
    zlv_array_t  *logs;
    zlv_flag_t    off;
};

static char *zlv_stream_log_set_format(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_stream_log_set_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static void *zlv_stream_log_create_main_conf(zlv_conf_t *cf);
static void *zlv_stream_log_create_srv_conf(zlv_conf_t *cf);
static char *zlv_stream_log_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
static zlv_int_t zlv_stream_log_init(zlv_conf_t *cf);

static zlv_command_t zlv_stream_log_commands[] = {
    { zlv_string("log_format"), ZLV_STREAM_MAIN_CONF | ZLV_CONF_2MORE, zlv_stream_log_set_format,
      ZLV_STREAM_MAIN_CONF_OFFSET, 0, nullptr },
    { zlv_string("access_log"), ZLV_STREAM_MAIN_CONF | ZLV_STREAM_SRV_CONF | ZLV_CONF_1MORE,
      zlv_stream_log_set_log, ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr },
    zlv_null_command
};

static zlv_stream_module_t zlv_stream_log_module_ctx = {
    nullptr, zlv_stream_log_init, zlv_stream_log_create_main_conf, nullptr,
    zlv_stream_log_create_srv_conf, zlv_stream_log_merge_srv_conf
};

zlv_module_t zlv_stream_log_module = {
    ZLV_MODULE_V1, &zlv_stream_log_module_ctx, zlv_stream_log_commands, ZLV_STREAM_MODULE,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ZLV_MODULE_V1_PADDING
};

static u_char *
zlv_stream_log_room(zlv_stream_session_t *s, u_char *buf, u_char *end, size_t need)
{
    if ((size_t) (end - buf) < need) {
        zlv_log_error(ZLV_LOG_ALERT, s->connection->log, 0, "no buffer space in log script copy");
        return nullptr;
    }
    return buf;
}

static u_char *
zlv_stream_log_copy_short(zlv_stream_session_t *s, u_char *buf, u_char *end,
                          zlv_stream_log_op_t *op)
{
    if (zlv_stream_log_room(s, buf, end, op->len) == nullptr) {
        return nullptr;
    }

    uintptr_t d = op->data;

    for (size_t i = 0; i < op->len; i++) {
        *buf++ = (u_char) (d & 0xff);
        d >>= 8;
    }

    return buf;
}

static u_char *
zlv_stream_log_copy_long(zlv_stream_session_t *s, u_char *buf, u_char *end,
                         zlv_stream_log_op_t *op)
{
    if (zlv_stream_log_room(s, buf, end, op->len) == nullptr) {
        return nullptr;
    }

    return zlv_cpymem(buf, (u_char *) op->data, op->len);
}

static bool
zlv_stream_log_needs_escape(u_char c)
{
    return c < 0x20 || c == '"' || c == '\\' || c >= 0x7f;
}

static size_t
zlv_stream_log_variable_getlen(zlv_stream_session_t *s, uintptr_t data)
{
    zlv_stream_variable_value_t *v = zlv_stream_get_indexed_variable(s, data);

    if (v == nullptr || v->not_found) {
        return 1;
    }

    size_t n = 0;

    for (size_t i = 0; i < v->len; i++) {
        n += zlv_stream_log_needs_escape(v->data[i]);
    }

    v->escape = n ? 1 : 0;

    return v->len + n * 3;
}

static u_char *
zlv_stream_log_variable(zlv_stream_session_t *s, u_char *buf, u_char *end,
                        zlv_stream_log_op_t *op)
{
    zlv_stream_variable_value_t *v = zlv_stream_get_indexed_variable(s, op->data);

    if (v == nullptr || v->not_found) {
        if (zlv_stream_log_room(s, buf, end, 1) == nullptr) {
            return nullptr;
        }
        *buf = '-';
        return buf + 1;
    }

    if (!v->escape) {
        if (zlv_stream_log_room(s, buf, end, v->len) == nullptr) {
            return nullptr;
        }
        return zlv_cpymem(buf, v->data, v->len);
    }

    static const u_char hex[] = "0123456789ABCDEF";

    for (size_t i = 0; i < v->len; i++) {
        u_char c = v->data[i];

        if (zlv_stream_log_needs_escape(c)) {
            if (zlv_stream_log_room(s, buf, end, 4) == nullptr) {
                return nullptr;
            }
            *buf++ = '\\';
            *buf++ = 'x';
            *buf++ = hex[c >> 4];
            *buf++ = hex[c & 0xf];

        } else {
            if (zlv_stream_log_room(s, buf, end, 1) == nullptr) {
                return nullptr;
            }
            *buf++ = c;
        }
    }

    return buf;
}

static size_t
zlv_stream_log_json_variable_getlen(zlv_stream_session_t *s, uintptr_t data)
{
    zlv_stream_variable_value_t *v = zlv_stream_get_indexed_variable(s, data);

    if (v == nullptr || v->not_found) {
        return 0;
    }

    uintptr_t len = zlv_escape_json(nullptr, v->data, v->len);
    v->escape = len ? 1 : 0;

    return v->len + len;
}

static u_char *
zlv_stream_log_json_variable(zlv_stream_session_t *s, u_char *buf, u_char *end,
                             zlv_stream_log_op_t *op)
{
    zlv_stream_variable_value_t *v = zlv_stream_get_indexed_variable(s, op->data);

    if (v == nullptr || v->not_found) {
        return buf;
    }

    size_t need = v->len + (v->escape ? zlv_escape_json(nullptr, v->data, v->len) : 0);

    if (zlv_stream_log_room(s, buf, end, need) == nullptr) {
        return nullptr;
    }

    if (v->escape) {
        return (u_char *) zlv_escape_json(buf, v->data, v->len);
    }

    return zlv_cpymem(buf, v->data, v->len);
}

static size_t
zlv_stream_log_unescaped_variable_getlen(zlv_stream_session_t *s, uintptr_t data)
{
    zlv_stream_variable_value_t *v = zlv_stream_get_indexed_variable(s, data);

    if (v == nullptr || v->not_found) {
        return 0;
    }

    v->escape = 0;

    return v->len;
}

static u_char *
zlv_stream_log_unescaped_variable(zlv_stream_session_t *s, u_char *buf, u_char *end,
                                  zlv_stream_log_op_t *op)
{
    zlv_stream_variable_value_t *v = zlv_stream_get_indexed_variable(s, op->data);

    if (v == nullptr || v->not_found) {
        return buf;
    }

    if (zlv_stream_log_room(s, buf, end, v->len) == nullptr) {
        return nullptr;
    }

    return zlv_cpymem(buf, v->data, v->len);
}

static void
zlv_stream_log_write(zlv_stream_session_t *s, zlv_stream_log_t *log, u_char *buf, size_t len)
{
    zlv_connection_t *c = s->connection;
    zlv_fd_t fd;
    zlv_str_t name;
    bool opened = false;

    if (log->script) {
        if (zlv_stream_script_run(s, &name, log->script->lengths->elts, 1,
                                  log->script->values->elts)
            == nullptr)
        {
            return;
        }

        name.data[name.len - 1] = '\0';

        if (zlv_access_log_unsafe_name(log->script->dotdot, name.data, name.len - 1)) {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0, "unsafe log file name \"%s\"", name.data);
            return;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "stream log \"%s\"", name.data);

        fd = zlv_open_file(name.data, ZLV_FILE_APPEND, ZLV_FILE_CREATE_OR_OPEN,
                           ZLV_FILE_DEFAULT_ACCESS);
        if (fd == ZLV_INVALID_FILE) {
            zlv_log_error(ZLV_LOG_CRIT, c->log, zlv_errno, "%s \"%s\" failed",
                          zlv_open_file_n, name.data);
            return;
        }

        opened = true;

    } else {
        fd = log->file->fd;
        name = log->file->name;
    }

    ssize_t n = zlv_write_fd(fd, buf, len);

    zlv_err_t err = zlv_errno;

    if (opened) {
        zlv_close_file(fd);
    }

    if (n == (ssize_t) len) {
        return;
    }

    time_t now = zlv_time();

    if (n == -1 && err == ZLV_ENOSPC) {
        log->disk_full_time = now;
    }

    if (now - log->error_log_time > 59) {
        if (n == -1) {
            zlv_log_error(ZLV_LOG_ALERT, c->log, err, "WriteFile() to \"%s\" failed", name.data);
        } else {
            zlv_log_error(ZLV_LOG_ALERT, c->log, err,
                          "WriteFile() to \"%s\" was incomplete: %z of %uz", name.data, n, len);
        }

        log->error_log_time = now;
    }
}

static zlv_int_t
zlv_stream_log_handler(zlv_stream_session_t *s)
{
    auto *lscf = (zlv_stream_log_srv_conf_t *) zlv_stream_get_module_srv_conf(
        s, zlv_stream_log_module);

    if (lscf->off || lscf->logs == nullptr) {
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "stream log handler");

    auto *log = (zlv_stream_log_t *) lscf->logs->elts;

    for (zlv_uint_t l = 0; l < lscf->logs->nelts; l++) {
        if (log[l].filter) {
            zlv_str_t val;

            if (zlv_stream_complex_value(s, log[l].filter, &val) != ZLV_OK) {
                return ZLV_ERROR;
            }

            if (val.len == 0 || (val.len == 1 && val.data[0] == '0')) {
                continue;
            }
        }

        if (zlv_time() == log[l].disk_full_time) {
            continue;
        }

        zlv_stream_script_flush_no_cacheable_variables(s, log[l].format->flushes);

        auto *op = (zlv_stream_log_op_t *) log[l].format->ops->elts;
        size_t len = 0;

        for (zlv_uint_t i = 0; i < log[l].format->ops->nelts; i++) {
            len += op[i].len ? op[i].len : op[i].getlen(s, op[i].data);
        }

        len += 1;

        auto *line = (u_char *) zlv_pnalloc(s->connection->pool, len);
        if (line == nullptr) {
            return ZLV_ERROR;
        }

        u_char *p = line;
        u_char *end = line + len - 1;

        for (zlv_uint_t i = 0; i < log[l].format->ops->nelts; i++) {
            p = op[i].run(s, p, end, &op[i]);
            if (p == nullptr) {
                return ZLV_ERROR;
            }
        }

        *p++ = '\n';

        zlv_stream_log_write(s, &log[l], line, p - line);
    }

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_log_compile_format(zlv_conf_t *cf, zlv_stream_log_fmt_t *fmt, zlv_array_t *args,
                              zlv_uint_t s, zlv_uint_t escape)
{
    auto *value = (zlv_str_t *) args->elts;

    for (/* void */; s < args->nelts; s++) {
        size_t i = 0;

        while (i < value[s].len) {
            auto *op = (zlv_stream_log_op_t *) zlv_array_push(fmt->ops);
            if (op == nullptr) {
                return ZLV_ERROR;
            }

            u_char *data = &value[s].data[i];

            if (value[s].data[i] == '$') {
                if (++i == value[s].len) {
                    goto invalid;
                }

                bool bracket = false;

                if (value[s].data[i] == '{') {
                    bracket = true;

                    if (++i == value[s].len) {
                        goto invalid;
                    }
                }

                zlv_str_t var;
                var.data = &value[s].data[i];

                for (var.len = 0; i < value[s].len; i++, var.len++) {
                    u_char ch = value[s].data[i];

                    if (ch == '}' && bracket) {
                        i++;
                        bracket = false;
                        break;
                    }

                    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')
                        || (ch >= '0' && ch <= '9') || ch == '_')
                    {
                        continue;
                    }

                    break;
                }

                if (bracket) {
                    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                       "the closing bracket in \"%V\" variable is missing", &var);
                    return ZLV_ERROR;
                }

                if (var.len == 0) {
                    goto invalid;
                }

                zlv_int_t index = zlv_stream_get_variable_index(cf, &var);
                if (index == ZLV_ERROR) {
                    return ZLV_ERROR;
                }

                auto *flush = (zlv_uint_t *) zlv_array_push(fmt->flushes);
                if (flush == nullptr) {
                    return ZLV_ERROR;
                }

                *flush = (zlv_uint_t) index;

                op->len = 0;
                op->data = (uintptr_t) index;

                if (escape == 1) {
                    op->getlen = zlv_stream_log_json_variable_getlen;
                    op->run = zlv_stream_log_json_variable;
                } else if (escape == 2) {
                    op->getlen = zlv_stream_log_unescaped_variable_getlen;
                    op->run = zlv_stream_log_unescaped_variable;
                } else {
                    op->getlen = zlv_stream_log_variable_getlen;
                    op->run = zlv_stream_log_variable;
                }

                continue;
            }

            i++;

            while (i < value[s].len && value[s].data[i] != '$') {
                i++;
            }

            size_t len = &value[s].data[i] - data;

            op->len = len;
            op->getlen = nullptr;

            if (len <= sizeof(uintptr_t)) {
                op->run = zlv_stream_log_copy_short;
                op->data = 0;

                while (len--) {
                    op->data <<= 8;
                    op->data |= data[len];
                }

            } else {
                op->run = zlv_stream_log_copy_long;

                auto *p = (u_char *) zlv_pnalloc(cf->pool, len);
                if (p == nullptr) {
                    return ZLV_ERROR;
                }

                zlv_memcpy(p, data, len);
                op->data = (uintptr_t) p;
            }
        }
    }

    return ZLV_OK;

invalid:

    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%s\"", value[s].data);

    return ZLV_ERROR;
}

static char *
zlv_stream_log_set_format(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *lmcf = (zlv_stream_log_main_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    auto *fmt = (zlv_stream_log_fmt_t *) lmcf->formats.elts;

    for (zlv_uint_t i = 0; i < lmcf->formats.nelts; i++) {
        if (fmt[i].name.len == value[1].len
            && zlv_strcmp(fmt[i].name.data, value[1].data) == 0)
        {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate \"log_format\" name \"%V\"",
                               &value[1]);
            return ZLV_CONF_ERROR;
        }
    }

    auto *nf = (zlv_stream_log_fmt_t *) zlv_array_push(&lmcf->formats);
    if (nf == nullptr) {
        return ZLV_CONF_ERROR;
    }

    nf->name = value[1];
    nf->flushes = zlv_array_create(cf->pool, 4, sizeof(zlv_uint_t));
    nf->ops = zlv_array_create(cf->pool, 16, sizeof(zlv_stream_log_op_t));
    if (nf->flushes == nullptr || nf->ops == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_uint_t escape = 0, start = 2;

    if (cf->args->nelts > 2 && value[2].len > 7
        && zlv_strncmp(value[2].data, "escape=", 7) == 0)
    {
        u_char *e = value[2].data + 7;

        if (zlv_strcmp(e, "json") == 0) {
            escape = 1;
        } else if (zlv_strcmp(e, "none") == 0) {
            escape = 2;
        } else if (zlv_strcmp(e, "default") != 0) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unknown log format escaping \"%s\"", e);
            return ZLV_CONF_ERROR;
        }

        start = 3;
    }

    if (zlv_stream_log_compile_format(cf, nf, cf->args, start, escape) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

static char *
zlv_stream_log_set_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *lscf = (zlv_stream_log_srv_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (zlv_strcmp(value[1].data, "off") == 0) {
        lscf->off = 1;

        if (cf->args->nelts == 2) {
            return ZLV_CONF_OK;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[2]);
        return ZLV_CONF_ERROR;
    }

    if (lscf->logs == nullptr) {
        lscf->logs = zlv_array_create(cf->pool, 2, sizeof(zlv_stream_log_t));
        if (lscf->logs == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *log = (zlv_stream_log_t *) zlv_array_push(lscf->logs);
    if (log == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_memzero(log, sizeof(zlv_stream_log_t));

    zlv_uint_t n = zlv_stream_script_variables_count(&value[1]);

    if (n == 0) {
        log->file = zlv_conf_open_file(cf->cycle, &value[1]);
        if (log->file == nullptr) {
            return ZLV_CONF_ERROR;
        }

    } else {
        if (zlv_conf_full_name(cf->cycle, &value[1], 0) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }

        log->script = (zlv_stream_log_script_t *) zlv_pcalloc(cf->pool,
                                                              sizeof(zlv_stream_log_script_t));
        if (log->script == nullptr) {
            return ZLV_CONF_ERROR;
        }

        log->script->dotdot = zlv_access_log_dotdot_segments(value[1].data, value[1].len);

        zlv_stream_script_compile_t sc;
        zlv_memzero(&sc, sizeof(sc));
        sc.cf = cf;
        sc.source = &value[1];
        sc.lengths = &log->script->lengths;
        sc.values = &log->script->values;
        sc.variables = n;
        sc.complete_lengths = 1;
        sc.complete_values = 1;

        if (zlv_stream_script_compile(&sc) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    if (cf->args->nelts < 3) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "log format is not specified");
        return ZLV_CONF_ERROR;
    }

    auto *lmcf = (zlv_stream_log_main_conf_t *) zlv_stream_conf_get_module_main_conf(
        cf, zlv_stream_log_module);
    auto *fmt = (zlv_stream_log_fmt_t *) lmcf->formats.elts;

    for (zlv_uint_t i = 0; i < lmcf->formats.nelts; i++) {
        if (fmt[i].name.len == value[2].len
            && zlv_strcasecmp(fmt[i].name.data, value[2].data) == 0)
        {
            log->format = &fmt[i];
            break;
        }
    }

    if (log->format == nullptr) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unknown log format \"%V\"", &value[2]);
        return ZLV_CONF_ERROR;
    }

    for (zlv_uint_t i = 3; i < cf->args->nelts; i++) {
        if (zlv_strncmp(value[i].data, "if=", 3) == 0) {
            zlv_str_t cond = { value[i].len - 3, value[i].data + 3 };

            log->filter = (zlv_stream_complex_value_t *) zlv_palloc(
                cf->pool, sizeof(zlv_stream_complex_value_t));
            if (log->filter == nullptr) {
                return ZLV_CONF_ERROR;
            }

            zlv_stream_compile_complex_value_t ccv;
            zlv_memzero(&ccv, sizeof(ccv));
            ccv.cf = cf;
            ccv.value = &cond;
            ccv.complex_value = log->filter;

            if (zlv_stream_compile_complex_value(&ccv) != ZLV_OK) {
                return ZLV_CONF_ERROR;
            }

            continue;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[i]);
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

static void *
zlv_stream_log_create_main_conf(zlv_conf_t *cf)
{
    auto *conf = (zlv_stream_log_main_conf_t *) zlv_pcalloc(cf->pool,
                                                            sizeof(zlv_stream_log_main_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    if (zlv_array_init(&conf->formats, cf->pool, 4, sizeof(zlv_stream_log_fmt_t)) != ZLV_OK) {
        return nullptr;
    }

    return conf;
}

static void *
zlv_stream_log_create_srv_conf(zlv_conf_t *cf)
{
    return zlv_pcalloc(cf->pool, sizeof(zlv_stream_log_srv_conf_t));
}

static char *
zlv_stream_log_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_stream_log_srv_conf_t *) parent;
    auto *conf = (zlv_stream_log_srv_conf_t *) child;

    if (conf->logs || conf->off) {
        return ZLV_CONF_OK;
    }

    conf->logs = prev->logs;
    conf->off = prev->off;

    return ZLV_CONF_OK;
}

static zlv_int_t
zlv_stream_log_init(zlv_conf_t *cf)
{
    auto *cmcf = (zlv_stream_core_main_conf_t *) zlv_stream_conf_get_module_main_conf(
        cf, zlv_stream_core_module);

    auto *h = (zlv_stream_handler_pt *) zlv_array_push(
        &cmcf->phases[ZLV_STREAM_LOG_PHASE].handlers);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    *h = zlv_stream_log_handler;

    return ZLV_OK;
}
