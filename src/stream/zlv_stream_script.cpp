// zlv_stream_script.cpp -- stream complex values: configuration values
// with variables and capture references compiled into a length program
// and a value program, and the small engine that runs them for a session.
//
// A program is a byte array of code records laid end to end, each
// starting with the function that carries it out and padded to 8 bytes; a
// zero word ends it. A value without '$' stays a literal and costs nothing
// at run time. The value program checks its room against the bytes the
// length program measured, so a variable that grew in between can never
// write past the result.
#include "stream/zlv_stream.h"

namespace {

struct copy_code_t {
    zlv_stream_script_code_pt  code;
    uintptr_t                  len;
};

struct var_code_t {
    zlv_stream_script_code_pt  code;
    uintptr_t                  index;
};

struct capture_code_t {
    zlv_stream_script_code_pt  code;
    uintptr_t                  n;
};

struct full_name_code_t {
    zlv_stream_script_code_pt  code;
    uintptr_t                  conf_prefix;
};

constexpr size_t ZLV_STREAM_SCRIPT_VAR_ROOM = 48;

uintptr_t zlv_stream_script_exit_code = 0;

size_t
copy_size(size_t len)
{
    return (sizeof(copy_code_t) + len + sizeof(uintptr_t) - 1) & ~(sizeof(uintptr_t) - 1);
}

template <class F>
zlv_stream_script_code_pt
as_code(F f)
{
    return (zlv_stream_script_code_pt) (void *) f;
}

} // namespace

zlv_uint_t
zlv_stream_script_variables_count(zlv_str_t *value)
{
    zlv_uint_t n = 0;

    for (zlv_uint_t i = 0; i < value->len; i++) {
        if (value->data[i] == '$') {
            n++;
        }
    }

    return n;
}

static void *
zlv_stream_script_add_code(zlv_array_t *codes, size_t size, void **main)
{
    u_char *elts = (u_char *) codes->elts;

    auto *p = (u_char *) zlv_array_push_n(codes, size);
    if (p == nullptr) {
        return nullptr;
    }

    if (main && elts != codes->elts) {
        *main = (u_char *) *main + ((u_char *) codes->elts - elts);
    }

    return p;
}

static size_t
zlv_stream_script_copy_len_code(zlv_stream_script_engine_t *e)
{
    auto *code = (copy_code_t *) e->ip;
    e->ip += sizeof(copy_code_t);
    return code->len;
}

static zlv_int_t
zlv_stream_script_check_length(zlv_stream_script_engine_t *e, size_t len)
{
    if (e->end == nullptr || (size_t) (e->end - e->pos) >= len) {
        return ZLV_OK;
    }

    zlv_log_error(ZLV_LOG_ALERT, e->session->connection->log, 0,
                  "no buffer space in script copy");

    e->ip = (u_char *) &zlv_stream_script_exit_code;
    e->status = ZLV_STREAM_INTERNAL_SERVER_ERROR;

    return ZLV_ERROR;
}

static void
zlv_stream_script_copy_code(zlv_stream_script_engine_t *e)
{
    auto *code = (copy_code_t *) e->ip;
    u_char *p = e->ip + sizeof(copy_code_t);
    size_t len = code->len;

    e->ip += copy_size(len);

    if (!e->skip) {
        if (zlv_stream_script_check_length(e, len) != ZLV_OK) {
            return;
        }

        e->pos = zlv_cpymem(e->pos, p, len);
    }

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, e->session->connection->log, 0,
                  "stream script copy: \"%*s\"", len, p);
}

static zlv_stream_variable_value_t *
zlv_stream_script_read_var(zlv_stream_script_engine_t *e, zlv_uint_t index)
{
    return e->flushed ? zlv_stream_get_indexed_variable(e->session, index)
                      : zlv_stream_get_flushed_variable(e->session, index);
}

static size_t
zlv_stream_script_copy_var_len_code(zlv_stream_script_engine_t *e)
{
    auto *code = (var_code_t *) e->ip;
    e->ip += sizeof(var_code_t);

    zlv_stream_variable_value_t *value = zlv_stream_script_read_var(e, code->index);

    return (value && !value->not_found) ? value->len : 0;
}

static void
zlv_stream_script_copy_var_code(zlv_stream_script_engine_t *e)
{
    auto *code = (var_code_t *) e->ip;
    e->ip += sizeof(var_code_t);

    if (e->skip) {
        return;
    }

    zlv_stream_variable_value_t *value = zlv_stream_script_read_var(e, code->index);

    if (value && !value->not_found) {
        if (zlv_stream_script_check_length(e, value->len) != ZLV_OK) {
            return;
        }

        u_char *p = e->pos;
        e->pos = zlv_cpymem(p, value->data, value->len);

        zlv_log_debug(ZLV_LOG_DEBUG_STREAM, e->session->connection->log, 0,
                      "stream script var: \"%*s\"", e->pos - p, p);
    }
}

static size_t
zlv_stream_script_copy_capture_len_code(zlv_stream_script_engine_t *e)
{
    auto *code = (capture_code_t *) e->ip;
    e->ip += sizeof(capture_code_t);

    zlv_stream_session_t *s = e->session;

    if (code->n < s->ncaptures) {
        return (size_t) (s->captures[code->n + 1] - s->captures[code->n]);
    }

    return 0;
}

static void
zlv_stream_script_copy_capture_code(zlv_stream_script_engine_t *e)
{
    auto *code = (capture_code_t *) e->ip;
    e->ip += sizeof(capture_code_t);

    zlv_stream_session_t *s = e->session;

    if (code->n < s->ncaptures) {
        size_t len = (size_t) (s->captures[code->n + 1] - s->captures[code->n]);

        if (zlv_stream_script_check_length(e, len) != ZLV_OK) {
            return;
        }

        u_char *p = e->pos;
        e->pos = zlv_cpymem(p, &s->captures_data[s->captures[code->n]], len);

        zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0,
                      "stream script capture: \"%*s\"", e->pos - p, p);
    }
}

static size_t
zlv_stream_script_full_name_len_code(zlv_stream_script_engine_t *e)
{
    e->ip += sizeof(full_name_code_t);
    return 0;
}

static void
zlv_stream_script_full_name_code(zlv_stream_script_engine_t *e)
{
    auto *code = (full_name_code_t *) e->ip;

    zlv_str_t value;
    value.data = e->buf.data;
    value.len = e->pos - e->buf.data;

    auto *cycle = (zlv_cycle_t *) zlv_cycle;
    zlv_str_t *prefix = code->conf_prefix ? &cycle->conf_prefix : &cycle->prefix;

    if (zlv_get_full_name(e->session->connection->pool, prefix, &value) != ZLV_OK) {
        e->ip = (u_char *) &zlv_stream_script_exit_code;
        e->status = ZLV_STREAM_INTERNAL_SERVER_ERROR;
        return;
    }

    e->buf = value;

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, e->session->connection->log, 0,
                  "stream script fullname: \"%V\"", &value);

    e->ip += sizeof(full_name_code_t);
}

static zlv_int_t
zlv_stream_script_add_copy_code(zlv_stream_script_compile_t *sc, zlv_str_t *value, bool last)
{
    size_t len = value->len;
    bool zero = sc->zero && last;

    if (zero) {
        len++;
        sc->zero = 0;
    }

    auto *lc = (copy_code_t *) zlv_stream_script_add_code(*sc->lengths, sizeof(copy_code_t),
                                                          nullptr);
    if (lc == nullptr) {
        return ZLV_ERROR;
    }

    lc->code = (zlv_stream_script_code_pt) (void *) zlv_stream_script_copy_len_code;
    lc->len = len;

    size_t size = copy_size(len);

    auto *vc = (copy_code_t *) zlv_stream_script_add_code(*sc->values, size, &sc->main);
    if (vc == nullptr) {
        return ZLV_ERROR;
    }

    vc->code = zlv_stream_script_copy_code;
    vc->len = len;

    u_char *p = zlv_cpymem((u_char *) vc + sizeof(copy_code_t), value->data, value->len);

    if (zero) {
        *p++ = '\0';
    }

    zlv_memzero(p, (u_char *) vc + size - p);

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_script_add_var_code(zlv_stream_script_compile_t *sc, zlv_str_t *name)
{
    zlv_int_t index = zlv_stream_get_variable_index(sc->cf, name);
    if (index == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    if (sc->flushes) {
        auto *p = (zlv_uint_t *) zlv_array_push(*sc->flushes);
        if (p == nullptr) {
            return ZLV_ERROR;
        }
        *p = (zlv_uint_t) index;
    }

    auto *lc = (var_code_t *) zlv_stream_script_add_code(*sc->lengths, sizeof(var_code_t),
                                                         nullptr);
    auto *vc = lc ? (var_code_t *) zlv_stream_script_add_code(*sc->values, sizeof(var_code_t),
                                                              &sc->main)
                  : nullptr;
    if (vc == nullptr) {
        return ZLV_ERROR;
    }

    lc->code = (zlv_stream_script_code_pt) (void *) zlv_stream_script_copy_var_len_code;
    lc->index = (uintptr_t) index;
    vc->code = zlv_stream_script_copy_var_code;
    vc->index = (uintptr_t) index;

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_script_add_capture_code(zlv_stream_script_compile_t *sc, zlv_uint_t n)
{
    auto *lc = (capture_code_t *) zlv_stream_script_add_code(*sc->lengths,
                                                             sizeof(capture_code_t), nullptr);
    auto *vc = lc ? (capture_code_t *) zlv_stream_script_add_code(
                        *sc->values, sizeof(capture_code_t), &sc->main)
                  : nullptr;
    if (vc == nullptr) {
        return ZLV_ERROR;
    }

    lc->code = (zlv_stream_script_code_pt) (void *) zlv_stream_script_copy_capture_len_code;
    lc->n = 2 * n;
    vc->code = zlv_stream_script_copy_capture_code;
    vc->n = 2 * n;

    if (sc->ncaptures < n) {
        sc->ncaptures = n;
    }

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_script_end(zlv_array_t *codes, void **main)
{
    auto *code = (uintptr_t *) zlv_stream_script_add_code(codes, sizeof(uintptr_t), main);
    if (code == nullptr) {
        return ZLV_ERROR;
    }

    *code = 0;

    return ZLV_OK;
}

static bool
zlv_stream_script_name_byte(u_char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')
           || ch == '_';
}

zlv_int_t
zlv_stream_script_compile(zlv_stream_script_compile_t *sc)
{
    zlv_pool_t *pool = sc->cf->pool;
    zlv_uint_t n = sc->variables ? sc->variables : 1;

    if (sc->flushes && *sc->flushes == nullptr) {
        *sc->flushes = zlv_array_create(pool, n, sizeof(zlv_uint_t));
        if (*sc->flushes == nullptr) {
            return ZLV_ERROR;
        }
    }

    size_t room = sc->variables * ZLV_STREAM_SCRIPT_VAR_ROOM + sizeof(uintptr_t);

    if (*sc->lengths == nullptr) {
        *sc->lengths = zlv_array_create(pool, room, 1);
        if (*sc->lengths == nullptr) {
            return ZLV_ERROR;
        }
    }

    if (*sc->values == nullptr) {
        *sc->values = zlv_array_create(
            pool, room + ((sc->source->len + sizeof(uintptr_t) - 1) & ~(sizeof(uintptr_t) - 1)),
            1);
        if (*sc->values == nullptr) {
            return ZLV_ERROR;
        }
    }

    sc->variables = 0;

    zlv_str_t *src = sc->source;

    for (zlv_uint_t i = 0; i < src->len; /* void */) {
        if (src->data[i] == '$') {
            if (++i == src->len) {
                zlv_conf_log_error(ZLV_LOG_EMERG, sc->cf, 0, "invalid variable name");
                return ZLV_ERROR;
            }

            if (src->data[i] >= '1' && src->data[i] <= '9') {
                if (zlv_stream_script_add_capture_code(sc, src->data[i] - '0') != ZLV_OK) {
                    return ZLV_ERROR;
                }

                i++;
                continue;
            }

            bool bracket = false;

            if (src->data[i] == '{') {
                bracket = true;

                if (++i == src->len) {
                    zlv_conf_log_error(ZLV_LOG_EMERG, sc->cf, 0, "invalid variable name");
                    return ZLV_ERROR;
                }
            }

            zlv_str_t name;
            name.data = &src->data[i];
            name.len = 0;

            for (/* void */; i < src->len; i++, name.len++) {
                u_char ch = src->data[i];

                if (ch == '}' && bracket) {
                    i++;
                    bracket = false;
                    break;
                }

                if (!zlv_stream_script_name_byte(ch)) {
                    break;
                }
            }

            if (bracket) {
                zlv_conf_log_error(ZLV_LOG_EMERG, sc->cf, 0,
                                   "the closing bracket in \"%V\" variable is missing", &name);
                return ZLV_ERROR;
            }

            if (name.len == 0) {
                zlv_conf_log_error(ZLV_LOG_EMERG, sc->cf, 0, "invalid variable name");
                return ZLV_ERROR;
            }

            sc->variables++;

            if (zlv_stream_script_add_var_code(sc, &name) != ZLV_OK) {
                return ZLV_ERROR;
            }

            continue;
        }

        zlv_str_t name;
        name.data = &src->data[i];

        while (i < src->len && src->data[i] != '$') {
            i++;
        }

        name.len = &src->data[i] - name.data;
        sc->size += name.len;

        if (zlv_stream_script_add_copy_code(sc, &name, i == src->len) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    if (sc->zero) {
        auto *lc = (copy_code_t *) zlv_stream_script_add_code(*sc->lengths, sizeof(copy_code_t),
                                                              nullptr);
        auto *vc = lc ? (copy_code_t *) zlv_stream_script_add_code(*sc->values, copy_size(1),
                                                                   &sc->main)
                      : nullptr;
        if (vc == nullptr) {
            return ZLV_ERROR;
        }

        lc->code = (zlv_stream_script_code_pt) (void *) zlv_stream_script_copy_len_code;
        lc->len = 1;
        vc->code = zlv_stream_script_copy_code;
        vc->len = 1;
        zlv_memzero((u_char *) vc + sizeof(copy_code_t), copy_size(1) - sizeof(copy_code_t));
        sc->zero = 0;
    }

    if (sc->conf_prefix || sc->root_prefix) {
        auto *lc = (full_name_code_t *) zlv_stream_script_add_code(
            *sc->lengths, sizeof(full_name_code_t), nullptr);
        auto *vc = lc ? (full_name_code_t *) zlv_stream_script_add_code(
                            *sc->values, sizeof(full_name_code_t), &sc->main)
                      : nullptr;
        if (vc == nullptr) {
            return ZLV_ERROR;
        }

        lc->code = (zlv_stream_script_code_pt) (void *) zlv_stream_script_full_name_len_code;
        lc->conf_prefix = sc->conf_prefix;
        vc->code = zlv_stream_script_full_name_code;
        vc->conf_prefix = sc->conf_prefix;
    }

    if (sc->complete_lengths && zlv_stream_script_end(*sc->lengths, nullptr) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (sc->complete_values && zlv_stream_script_end(*sc->values, &sc->main) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

zlv_int_t
zlv_stream_compile_complex_value(zlv_stream_compile_complex_value_t *ccv)
{
    zlv_str_t *v = ccv->value;
    zlv_uint_t nv = 0, nc = 0;

    for (zlv_uint_t i = 0; i < v->len; i++) {
        if (v->data[i] == '$') {
            if (i + 1 < v->len && v->data[i + 1] >= '1' && v->data[i + 1] <= '9') {
                nc++;
            } else {
                nv++;
            }
        }
    }

    bool conf_prefix = ccv->conf_prefix, root_prefix = ccv->root_prefix;

    if ((v->len == 0 || v->data[0] != '$') && (conf_prefix || root_prefix)) {
        if (zlv_conf_full_name(ccv->cf->cycle, v, conf_prefix) != ZLV_OK) {
            return ZLV_ERROR;
        }

        conf_prefix = false;
        root_prefix = false;
    }

    zlv_stream_complex_value_t *cv = ccv->complex_value;

    cv->value = *v;
    cv->flushes = nullptr;
    cv->lengths = nullptr;
    cv->values = nullptr;

    if (nv == 0 && nc == 0) {
        return ZLV_OK;
    }

    zlv_array_t flushes, *pf = &flushes;
    zlv_array_t *lengths = nullptr, *values = nullptr;

    if (zlv_array_init(&flushes, ccv->cf->pool, nv + 1, sizeof(zlv_uint_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_stream_script_compile_t sc;
    zlv_memzero(&sc, sizeof(sc));

    sc.cf = ccv->cf;
    sc.source = v;
    sc.flushes = &pf;
    sc.lengths = &lengths;
    sc.values = &values;
    sc.variables = nv;
    sc.complete_lengths = 1;
    sc.complete_values = 1;
    sc.zero = ccv->zero;
    sc.conf_prefix = conf_prefix;
    sc.root_prefix = root_prefix;

    if (zlv_stream_script_compile(&sc) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (flushes.nelts) {
        auto *p = (zlv_uint_t *) zlv_array_push(&flushes);
        if (p == nullptr) {
            return ZLV_ERROR;
        }
        *p = (zlv_uint_t) -1;
        cv->flushes = (zlv_uint_t *) flushes.elts;
    }

    cv->lengths = lengths->elts;
    cv->values = values->elts;

    return ZLV_OK;
}

void
zlv_stream_script_flush_complex_value(zlv_stream_session_t *s, zlv_stream_complex_value_t *val)
{
    if (val->flushes == nullptr) {
        return;
    }

    for (zlv_uint_t *index = val->flushes; *index != (zlv_uint_t) -1; index++) {
        if (s->variables[*index].no_cacheable) {
            s->variables[*index].valid = 0;
            s->variables[*index].not_found = 0;
        }
    }
}

void
zlv_stream_script_flush_no_cacheable_variables(zlv_stream_session_t *s, zlv_array_t *indices)
{
    if (indices == nullptr) {
        return;
    }

    auto *index = (zlv_uint_t *) indices->elts;

    for (zlv_uint_t n = 0; n < indices->nelts; n++) {
        if (s->variables[index[n]].no_cacheable) {
            s->variables[index[n]].valid = 0;
            s->variables[index[n]].not_found = 0;
        }
    }
}

static size_t
zlv_stream_script_lengths(zlv_stream_script_engine_t *e, void *lengths, size_t len)
{
    e->ip = (u_char *) lengths;

    while (*(uintptr_t *) e->ip) {
        auto lcode = (zlv_stream_script_len_code_pt) (void *) *(uintptr_t *) e->ip;
        len += lcode(e);
    }

    return len;
}

static void
zlv_stream_script_values(zlv_stream_script_engine_t *e, void *values)
{
    e->ip = (u_char *) values;

    while (*(uintptr_t *) e->ip) {
        auto code = *(zlv_stream_script_code_pt *) e->ip;
        code(e);
    }
}

zlv_int_t
zlv_stream_complex_value(zlv_stream_session_t *s, zlv_stream_complex_value_t *val,
                         zlv_str_t *value)
{
    if (val->lengths == nullptr) {
        *value = val->value;
        return ZLV_OK;
    }

    zlv_stream_script_flush_complex_value(s, val);

    zlv_stream_script_engine_t e;
    zlv_memzero(&e, sizeof(e));
    e.session = s;
    e.flushed = 1;

    size_t len = zlv_stream_script_lengths(&e, val->lengths, 0);

    value->len = len;
    value->data = (u_char *) zlv_pnalloc(s->connection->pool, len ? len : 1);
    if (value->data == nullptr) {
        return ZLV_ERROR;
    }

    e.pos = value->data;
    e.end = value->data + len;
    e.buf = *value;

    zlv_stream_script_values(&e, val->values);

    if (e.status) {
        return ZLV_ERROR;
    }

    *value = e.buf;

    if (e.buf.data == value->data) {
        value->len = e.pos - value->data;
    }

    return ZLV_OK;
}

size_t
zlv_stream_complex_value_size(zlv_stream_session_t *s, zlv_stream_complex_value_t *val,
                              size_t default_value)
{
    if (val == nullptr) {
        return default_value;
    }

    if (val->lengths == nullptr) {
        return val->size;
    }

    zlv_str_t value;

    if (zlv_stream_complex_value(s, val, &value) != ZLV_OK) {
        return default_value;
    }

    ssize_t size = zlv_parse_size(&value);

    if (size == ZLV_ERROR) {
        zlv_log_error(ZLV_LOG_ERR, s->connection->log, 0, "invalid size \"%V\"", &value);
        return default_value;
    }

    return (size_t) size;
}

u_char *
zlv_stream_script_run(zlv_stream_session_t *s, zlv_str_t *value, void *code_lengths, size_t len,
                      void *code_values)
{
    auto *cmcf = (zlv_stream_core_main_conf_t *) zlv_stream_get_module_main_conf(
        s, zlv_stream_core_module);

    for (zlv_uint_t i = 0; i < cmcf->variables.nelts; i++) {
        if (s->variables[i].no_cacheable) {
            s->variables[i].valid = 0;
            s->variables[i].not_found = 0;
        }
    }

    zlv_stream_script_engine_t e;
    zlv_memzero(&e, sizeof(e));
    e.session = s;
    e.flushed = 1;

    len = zlv_stream_script_lengths(&e, code_lengths, len);

    value->len = len;
    value->data = (u_char *) zlv_pnalloc(s->connection->pool, len);
    if (value->data == nullptr) {
        return nullptr;
    }

    e.pos = value->data;
    e.end = value->data + len;
    e.buf = *value;

    zlv_stream_script_values(&e, code_values);

    return e.status ? nullptr : e.pos;
}

static char *
zlv_stream_complex_value_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf, bool zero,
                              zlv_stream_complex_value_t **out)
{
    auto **cv = (zlv_stream_complex_value_t **) ((char *) conf + cmd->offset);

    if (*cv != nullptr && *cv != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    *cv = (zlv_stream_complex_value_t *) zlv_palloc(cf->pool, sizeof(zlv_stream_complex_value_t));
    if (*cv == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_stream_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(ccv));
    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = *cv;
    ccv.zero = zero;

    if (zlv_stream_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    *out = *cv;

    return ZLV_CONF_OK;
}

char *
zlv_stream_set_complex_value_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    zlv_stream_complex_value_t *cv;
    return zlv_stream_complex_value_slot(cf, cmd, conf, false, &cv);
}

char *
zlv_stream_set_complex_value_zero_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    zlv_stream_complex_value_t *cv;
    return zlv_stream_complex_value_slot(cf, cmd, conf, true, &cv);
}

char *
zlv_stream_set_complex_value_size_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    zlv_stream_complex_value_t *cv;
    char *rv = zlv_stream_complex_value_slot(cf, cmd, conf, false, &cv);

    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    if (cv->lengths == nullptr) {
        ssize_t size = zlv_parse_size(&cv->value);
        if (size == ZLV_ERROR) {
            return (char *) "invalid value";
        }
        cv->size = (size_t) size;
    }

    return ZLV_CONF_OK;
}
