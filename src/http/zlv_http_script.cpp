// zlv_http_script.cpp -- compiling configuration values with variables and
// captures into code arrays, the slot setters of complex values, the codes
// that copy literals, variables, captures and argument marks, the runs
// that evaluate complex values and scripts for a request, and the codes of
// the rewrite module's program (regex rules and tests, return, break, if,
// comparisons, file tests, pushing and storing variables).
//
// A compiled value is a pair of arrays in the configuration pool: the
// length array holds (code, number) words only; the value array holds the
// same codes with a literal's text stored inline after its record, padded
// with zero bytes to a multiple of 8, so that every record starts on a word
// boundary. Both arrays end with a zero word when "complete". The rewrite
// module builds its program into the same value array around the codes of
// this file and keeps `main` pointing at its current code: every value
// code added here shifts that pointer when the array moves.
//
// What is subtle:
// - A value that begins with '$' is made a full name at run time (a
//   full-name code at the end of the value array); any other text is made
//   one now, variables or not.
// - The variable codes read through the indexed read when the engine is
//   "flushed" (the run refreshed the listed variables first), so that the
//   length pass and the value pass see one value.
// - A capture code writes even in a skipped pass: the rewrite module's
//   regex code relies on it.
// - The rewrite codes share one value stack per run; a rule sizes its
//   output with its own length engine and then lets the value codes that
//   follow it in the program write into that buffer, so the two passes
//   must agree (a value that grows in between hits the room check).
// - A redirect is decoded in place before it becomes the Location line,
//   but only bytes that cannot change how the line is read are decoded.
#include "http/zlv_http.h"

static zlv_int_t zlv_http_script_add_copy_code(zlv_http_script_compile_t *sc, zlv_str_t *value,
                                               bool last);
static zlv_int_t zlv_http_script_add_var_code(zlv_http_script_compile_t *sc, zlv_str_t *name);
static zlv_int_t zlv_http_script_add_args_code(zlv_http_script_compile_t *sc);
static zlv_int_t zlv_http_script_add_capture_code(zlv_http_script_compile_t *sc, zlv_uint_t n);
static zlv_int_t zlv_http_script_add_full_name_code(zlv_http_script_compile_t *sc);
static zlv_int_t zlv_http_script_done(zlv_http_script_compile_t *sc);

static uintptr_t zlv_http_script_exit_code = 0;
u_char *const zlv_http_script_exit_marker = (u_char *) &zlv_http_script_exit_code;

// Room the compiler reserves per variable: a literal pair and a variable
// record on each side.
#define ZLV_HTTP_SCRIPT_VAR_ROOM                                              \
    (2 * sizeof(zlv_http_script_copy_code_t) + sizeof(zlv_http_script_var_code_t))

static_assert(ZLV_HTTP_SCRIPT_VAR_ROOM == 48, "48 bytes of codes per variable");

static inline bool
zlv_http_script_name_byte(u_char ch)
{
    return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')
           || ch == '_';
}

zlv_uint_t
zlv_http_script_variables_count(zlv_str_t *value)
{
    zlv_uint_t n = 0;

    for (size_t i = 0; i < value->len; i++) {
        if (value->data[i] == '$') {
            n++;
        }
    }

    return n;
}

zlv_int_t
zlv_http_compile_complex_value(zlv_http_compile_complex_value_t *ccv)
{
    zlv_str_t *v = ccv->value;
    zlv_uint_t nv = 0;
    zlv_uint_t nc = 0;

    for (size_t i = 0; i < v->len; i++) {
        if (v->data[i] != '$') {
            continue;
        }

        if (i + 1 < v->len && v->data[i + 1] >= '1' && v->data[i + 1] <= '9') {
            nc++;
        } else {
            nv++;
        }
    }

    if ((v->len == 0 || v->data[0] != '$') && (ccv->conf_prefix || ccv->root_prefix)) {
        if (zlv_conf_full_name(ccv->cf->cycle, v, ccv->conf_prefix) != ZLV_OK) {
            return ZLV_ERROR;
        }

        ccv->conf_prefix = 0;
        ccv->root_prefix = 0;
    }

    zlv_http_complex_value_t *cv = ccv->complex_value;

    cv->value = *v;
    cv->flushes = nullptr;
    cv->lengths = nullptr;
    cv->values = nullptr;

    if (nv == 0 && nc == 0) {
        return ZLV_OK;
    }

    zlv_pool_t *pool = ccv->cf->pool;

    zlv_array_t flushes, lengths, values;

    if (zlv_array_init(&flushes, pool, nv + 1, sizeof(zlv_uint_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    size_t n = nv * ZLV_HTTP_SCRIPT_VAR_ROOM + sizeof(uintptr_t);

    if (zlv_array_init(&lengths, pool, n, 1) != ZLV_OK) {
        return ZLV_ERROR;
    }

    n = zlv_align(n + v->len, sizeof(uintptr_t));

    if (zlv_array_init(&values, pool, n, 1) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_array_t *pf = &flushes;
    zlv_array_t *pl = &lengths;
    zlv_array_t *pv = &values;

    zlv_http_script_compile_t sc;
    zlv_memzero(&sc, sizeof(zlv_http_script_compile_t));

    sc.cf = ccv->cf;
    sc.source = v;
    sc.flushes = &pf;
    sc.lengths = &pl;
    sc.values = &pv;
    sc.variables = nv;
    sc.complete_lengths = 1;
    sc.complete_values = 1;
    sc.zero = ccv->zero;
    sc.conf_prefix = ccv->conf_prefix;
    sc.root_prefix = ccv->root_prefix;

    if (zlv_http_script_compile(&sc) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (flushes.nelts) {
        auto *last = (zlv_uint_t *) zlv_array_push(&flushes);
        if (last == nullptr) {
            return ZLV_ERROR;
        }

        *last = (zlv_uint_t) -1;
        cv->flushes = (zlv_uint_t *) flushes.elts;
    }

    cv->lengths = lengths.elts;
    cv->values = values.elts;

    return ZLV_OK;
}

// The common part of the complex value slots: a new value compiled from
// the directive's first argument.
static char *
zlv_http_complex_value_slot(zlv_conf_t *cf, zlv_http_complex_value_t **cv, bool zero)
{
    *cv = (zlv_http_complex_value_t *) zlv_palloc(cf->pool, sizeof(zlv_http_complex_value_t));
    if (*cv == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = *cv;
    ccv.zero = zero;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

char *
zlv_http_set_complex_value_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto **cv = (zlv_http_complex_value_t **) ((char *) conf + cmd->offset);

    if (*cv != nullptr && *cv != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    return zlv_http_complex_value_slot(cf, cv, false);
}

char *
zlv_http_set_complex_value_zero_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto **cv = (zlv_http_complex_value_t **) ((char *) conf + cmd->offset);

    if (*cv != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    return zlv_http_complex_value_slot(cf, cv, true);
}

char *
zlv_http_set_complex_value_size_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    char *rv = zlv_http_set_complex_value_slot(cf, cmd, conf);
    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    auto *cv = *(zlv_http_complex_value_t **) ((char *) conf + cmd->offset);

    if (cv->lengths) {
        return ZLV_CONF_OK;
    }

    cv->u.size = (size_t) zlv_parse_size(&cv->value);
    if (cv->u.size == (size_t) ZLV_ERROR) {
        return (char *) "invalid value";
    }

    return ZLV_CONF_OK;
}

char *
zlv_http_set_predicate_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto **a = (zlv_array_t **) ((char *) conf + cmd->offset);

    // A slot that a record left none is as good as unset: pushing into it
    // would dereference nothing.
    if (*a == ZLV_CONF_UNSET_PTR || *a == nullptr) {
        *a = zlv_array_create(cf->pool, 1, sizeof(zlv_http_complex_value_t));
        if (*a == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *value = (zlv_str_t *) cf->args->elts;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        auto *cv = (zlv_http_complex_value_t *) zlv_array_push(*a);
        if (cv == nullptr) {
            return ZLV_CONF_ERROR;
        }

        zlv_http_compile_complex_value_t ccv;
        zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

        ccv.cf = cf;
        ccv.value = &value[i];
        ccv.complex_value = cv;

        if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_script_compile(zlv_http_script_compile_t *sc)
{
    if (sc->flushes && *sc->flushes == nullptr) {
        zlv_uint_t n = sc->variables ? sc->variables : 1;
        *sc->flushes = zlv_array_create(sc->cf->pool, n, sizeof(zlv_uint_t));
        if (*sc->flushes == nullptr) {
            return ZLV_ERROR;
        }
    }

    if (*sc->lengths == nullptr) {
        size_t n = sc->variables * ZLV_HTTP_SCRIPT_VAR_ROOM + sizeof(uintptr_t);
        *sc->lengths = zlv_array_create(sc->cf->pool, n, 1);
        if (*sc->lengths == nullptr) {
            return ZLV_ERROR;
        }
    }

    if (*sc->values == nullptr) {
        size_t n = zlv_align(sc->source->len, sizeof(uintptr_t))
                   + sc->variables * ZLV_HTTP_SCRIPT_VAR_ROOM + sizeof(uintptr_t);
        *sc->values = zlv_array_create(sc->cf->pool, n, 1);
        if (*sc->values == nullptr) {
            return ZLV_ERROR;
        }
    }

    sc->variables = 0;

    u_char *src = sc->source->data;
    size_t len = sc->source->len;
    zlv_str_t name;

    for (size_t i = 0; i < len; /* void */) {
        name.len = 0;

        if (src[i] == '$') {
            if (++i == len) {
                goto invalid_variable;
            }

            if (src[i] >= '1' && src[i] <= '9') {
                zlv_uint_t n = (zlv_uint_t) (src[i] - '0');

                if (sc->ncaptures < n) {
                    sc->ncaptures = n;
                }

                if (zlv_http_script_add_capture_code(sc, n) != ZLV_OK) {
                    return ZLV_ERROR;
                }

                i++;
                continue;
            }

            bool bracket = false;

            if (src[i] == '{') {
                bracket = true;

                if (++i == len) {
                    goto invalid_variable;
                }
            }

            name.data = &src[i];

            for (/* void */; i < len; i++, name.len++) {
                u_char ch = src[i];

                if (ch == '}' && bracket) {
                    i++;
                    bracket = false;
                    break;
                }

                if (!zlv_http_script_name_byte(ch)) {
                    break;
                }
            }

            if (bracket) {
                zlv_conf_log_error(ZLV_LOG_EMERG, sc->cf, 0,
                                   "the closing bracket in \"%V\" variable is missing", &name);
                return ZLV_ERROR;
            }

            if (name.len == 0) {
                goto invalid_variable;
            }

            sc->variables++;

            if (zlv_http_script_add_var_code(sc, &name) != ZLV_OK) {
                return ZLV_ERROR;
            }

            continue;
        }

        if (src[i] == '?' && sc->compile_args) {
            sc->args = 1;
            sc->compile_args = 0;

            if (zlv_http_script_add_args_code(sc) != ZLV_OK) {
                return ZLV_ERROR;
            }

            i++;
            continue;
        }

        name.data = &src[i];

        while (i < len) {
            if (src[i] == '$') {
                break;
            }

            if (src[i] == '?') {
                sc->args = 1;

                if (sc->compile_args) {
                    break;
                }
            }

            i++;
            name.len++;
        }

        sc->size += name.len;

        if (zlv_http_script_add_copy_code(sc, &name, i == len) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return zlv_http_script_done(sc);

invalid_variable:

    zlv_conf_log_error(ZLV_LOG_EMERG, sc->cf, 0, "invalid variable name");

    return ZLV_ERROR;
}

static zlv_int_t
zlv_http_script_done(zlv_http_script_compile_t *sc)
{
    if (sc->zero) {
        zlv_str_t zero = { 1, (u_char *) "\0" };

        if (zlv_http_script_add_copy_code(sc, &zero, false) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    if (sc->conf_prefix || sc->root_prefix) {
        if (zlv_http_script_add_full_name_code(sc) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    if (sc->complete_lengths) {
        auto *code = (uintptr_t *) zlv_http_script_add_code(*sc->lengths, sizeof(uintptr_t),
                                                            nullptr);
        if (code == nullptr) {
            return ZLV_ERROR;
        }
        *code = 0;
    }

    if (sc->complete_values) {
        auto *code = (uintptr_t *) zlv_http_script_add_code(*sc->values, sizeof(uintptr_t),
                                                            &sc->main);
        if (code == nullptr) {
            return ZLV_ERROR;
        }
        *code = 0;
    }

    return ZLV_OK;
}

void *
zlv_http_script_start_code(zlv_pool_t *pool, zlv_array_t **codes, size_t size)
{
    if (*codes == nullptr) {
        *codes = zlv_array_create(pool, 256, 1);
        if (*codes == nullptr) {
            return nullptr;
        }
    }

    return zlv_array_push_n(*codes, size);
}

void *
zlv_http_script_add_code(zlv_array_t *codes, size_t size, void **main)
{
    assert(size % sizeof(uintptr_t) == 0);

    auto *elts = (u_char *) codes->elts;

    void *code = zlv_array_push_n(codes, size);
    if (code == nullptr) {
        return nullptr;
    }

    if (main && *main && (u_char *) codes->elts != elts) {
        *main = (u_char *) codes->elts + ((u_char *) *main - elts);
    }

    return code;
}

// A length code is stored in the same word as a value code; the engine
// casts it back before calling it. The detour through the generic function
// type says that the cast is meant.
template <typename F>
static inline zlv_http_script_code_pt
zlv_http_script_code(F f)
{
    return reinterpret_cast<zlv_http_script_code_pt>(reinterpret_cast<void (*)(void)>(f));
}

static zlv_int_t
zlv_http_script_add_copy_code(zlv_http_script_compile_t *sc, zlv_str_t *value, bool last)
{
    bool zero = sc->zero && last;
    size_t len = value->len + (zero ? 1 : 0);

    auto *lcode = (zlv_http_script_copy_code_t *) zlv_http_script_add_code(
        *sc->lengths, sizeof(zlv_http_script_copy_code_t), nullptr);
    if (lcode == nullptr) {
        return ZLV_ERROR;
    }

    lcode->code = zlv_http_script_code(zlv_http_script_copy_len_code);
    lcode->len = len;

    size_t size = zlv_http_script_copy_size(len);

    auto *code = (zlv_http_script_copy_code_t *) zlv_http_script_add_code(*sc->values, size,
                                                                          &sc->main);
    if (code == nullptr) {
        return ZLV_ERROR;
    }

    code->code = zlv_http_script_copy_code;
    code->len = len;

    u_char *p = zlv_cpymem((u_char *) code + sizeof(zlv_http_script_copy_code_t), value->data,
                           value->len);

    if (zero) {
        *p++ = '\0';
        sc->zero = 0;
    }

    // The padding is zero bytes, so that an array reads the same whatever
    // memory it grew into.
    zlv_memzero(p, (size_t) ((u_char *) code + size - p));

    return ZLV_OK;
}

static zlv_int_t
zlv_http_script_add_var_code(zlv_http_script_compile_t *sc, zlv_str_t *name)
{
    zlv_int_t index = zlv_http_get_variable_index(sc->cf, name);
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

    auto *lcode = (zlv_http_script_var_code_t *) zlv_http_script_add_code(
        *sc->lengths, sizeof(zlv_http_script_var_code_t), nullptr);
    if (lcode == nullptr) {
        return ZLV_ERROR;
    }

    lcode->code = zlv_http_script_code(zlv_http_script_copy_var_len_code);
    lcode->index = (uintptr_t) index;

    auto *code = (zlv_http_script_var_code_t *) zlv_http_script_add_code(
        *sc->values, sizeof(zlv_http_script_var_code_t), &sc->main);
    if (code == nullptr) {
        return ZLV_ERROR;
    }

    code->code = zlv_http_script_copy_var_code;
    code->index = (uintptr_t) index;

    return ZLV_OK;
}

static zlv_int_t
zlv_http_script_add_args_code(zlv_http_script_compile_t *sc)
{
    auto *lcode = (uintptr_t *) zlv_http_script_add_code(*sc->lengths, sizeof(uintptr_t),
                                                         nullptr);
    if (lcode == nullptr) {
        return ZLV_ERROR;
    }

    *lcode = (uintptr_t) zlv_http_script_code(zlv_http_script_mark_args_code);

    auto *code = (uintptr_t *) zlv_http_script_add_code(*sc->values, sizeof(uintptr_t),
                                                        &sc->main);
    if (code == nullptr) {
        return ZLV_ERROR;
    }

    *code = (uintptr_t) zlv_http_script_start_args_code;

    return ZLV_OK;
}

static zlv_int_t
zlv_http_script_add_capture_code(zlv_http_script_compile_t *sc, zlv_uint_t n)
{
    auto *lcode = (zlv_http_script_copy_capture_code_t *) zlv_http_script_add_code(
        *sc->lengths, sizeof(zlv_http_script_copy_capture_code_t), nullptr);
    if (lcode == nullptr) {
        return ZLV_ERROR;
    }

    lcode->code = zlv_http_script_code(zlv_http_script_copy_capture_len_code);
    lcode->n = 2 * n;

    auto *code = (zlv_http_script_copy_capture_code_t *) zlv_http_script_add_code(
        *sc->values, sizeof(zlv_http_script_copy_capture_code_t), &sc->main);
    if (code == nullptr) {
        return ZLV_ERROR;
    }

    code->code = zlv_http_script_copy_capture_code;
    code->n = 2 * n;

    return ZLV_OK;
}

static zlv_int_t
zlv_http_script_add_full_name_code(zlv_http_script_compile_t *sc)
{
    auto *code = (zlv_http_script_full_name_code_t *) zlv_http_script_add_code(
        *sc->values, sizeof(zlv_http_script_full_name_code_t), &sc->main);
    if (code == nullptr) {
        return ZLV_ERROR;
    }

    code->code = zlv_http_script_full_name_value_code;
    code->conf_prefix = sc->conf_prefix;

    return ZLV_OK;
}

// --- runs ---

static inline zlv_http_script_len_code_pt
zlv_http_script_len_code(u_char *ip)
{
    return reinterpret_cast<zlv_http_script_len_code_pt>(
        reinterpret_cast<void (*)(void)>(*(zlv_http_script_code_pt *) ip));
}

// Sums the length codes; the engine is flushed, so each variable is
// computed at most once for both passes.
static size_t
zlv_http_script_lengths(zlv_http_script_engine_t *e, void *lengths)
{
    size_t len = 0;

    e->ip = (u_char *) lengths;

    while (*(uintptr_t *) e->ip) {
        len += zlv_http_script_len_code(e->ip)(e);
    }

    return len;
}

static void
zlv_http_script_values(zlv_http_script_engine_t *e, void *values)
{
    e->ip = (u_char *) values;

    while (*(uintptr_t *) e->ip) {
        (*(zlv_http_script_code_pt *) e->ip)(e);
    }
}

static inline void
zlv_http_script_refresh(zlv_http_request_t *r, zlv_uint_t index)
{
    zlv_http_variable_value_t *v = &r->variables[index];

    if (v->no_cacheable) {
        v->valid = 0;
        v->not_found = 0;
    }
}

zlv_int_t
zlv_http_complex_value(zlv_http_request_t *r, zlv_http_complex_value_t *val, zlv_str_t *value)
{
    if (val->lengths == nullptr) {
        *value = val->value;
        return ZLV_OK;
    }

    zlv_http_script_flush_complex_value(r, val);

    zlv_http_script_engine_t e;
    zlv_memzero(&e, sizeof(zlv_http_script_engine_t));

    e.request = r;
    e.flushed = 1;

    size_t len = zlv_http_script_lengths(&e, val->lengths);

    value->len = len;
    value->data = (u_char *) zlv_pnalloc(r->pool, len ? len : 1);
    if (value->data == nullptr) {
        return ZLV_ERROR;
    }

    e.pos = value->data;
    e.end = value->data + len;
    e.buf = *value;

    zlv_http_script_values(&e, val->values);

    if (e.status) {
        return ZLV_ERROR;
    }

    *value = e.buf;

    return ZLV_OK;
}

size_t
zlv_http_complex_value_size(zlv_http_request_t *r, zlv_http_complex_value_t *val,
                            size_t default_value)
{
    if (val == nullptr) {
        return default_value;
    }

    if (val->lengths == nullptr) {
        return val->u.size;
    }

    zlv_str_t value;

    if (zlv_http_complex_value(r, val, &value) != ZLV_OK) {
        return default_value;
    }

    ssize_t size = zlv_parse_size(&value);

    if (size == ZLV_ERROR) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "invalid size \"%V\"", &value);
        return default_value;
    }

    return (size_t) size;
}

// Whether a predicate's value counts as set: not empty and not "0".
static inline bool
zlv_http_predicate_set(const zlv_str_t *val)
{
    return val->len && (val->len != 1 || val->data[0] != '0');
}

zlv_int_t
zlv_http_test_predicates(zlv_http_request_t *r, zlv_array_t *predicates)
{
    if (predicates == nullptr) {
        return ZLV_OK;
    }

    auto *cv = (zlv_http_complex_value_t *) predicates->elts;

    for (zlv_uint_t i = 0; i < predicates->nelts; i++) {
        zlv_str_t val;

        if (zlv_http_complex_value(r, &cv[i], &val) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (zlv_http_predicate_set(&val)) {
            return ZLV_DECLINED;
        }
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_test_required_predicates(zlv_http_request_t *r, zlv_array_t *predicates)
{
    if (predicates == nullptr) {
        return ZLV_OK;
    }

    auto *cv = (zlv_http_complex_value_t *) predicates->elts;

    for (zlv_uint_t i = 0; i < predicates->nelts; i++) {
        zlv_str_t val;

        if (zlv_http_complex_value(r, &cv[i], &val) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (!zlv_http_predicate_set(&val)) {
            return ZLV_DECLINED;
        }
    }

    return ZLV_OK;
}

void
zlv_http_script_flush_complex_value(zlv_http_request_t *r, zlv_http_complex_value_t *val)
{
    zlv_uint_t *index = val->flushes;

    if (index == nullptr) {
        return;
    }

    for (/* void */; *index != (zlv_uint_t) -1; index++) {
        zlv_http_script_refresh(r, *index);
    }
}

void
zlv_http_script_flush_no_cacheable_variables(zlv_http_request_t *r, zlv_array_t *indices)
{
    if (indices == nullptr) {
        return;
    }

    auto *index = (zlv_uint_t *) indices->elts;

    for (zlv_uint_t n = 0; n < indices->nelts; n++) {
        zlv_http_script_refresh(r, index[n]);
    }
}

u_char *
zlv_http_script_run(zlv_http_request_t *r, zlv_str_t *value, void *code_lengths,
                    size_t reserved, void *code_values)
{
    auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(
        r, zlv_http_core_module);

    for (zlv_uint_t i = 0; i < cmcf->variables.nelts; i++) {
        zlv_http_script_refresh(r, i);
    }

    zlv_http_script_engine_t e;
    zlv_memzero(&e, sizeof(zlv_http_script_engine_t));

    e.request = r;
    e.flushed = 1;

    size_t len = reserved + zlv_http_script_lengths(&e, code_lengths);

    value->len = len;
    value->data = (u_char *) zlv_pnalloc(r->pool, len ? len : 1);
    if (value->data == nullptr) {
        return nullptr;
    }

    e.pos = value->data;
    e.end = value->data + len;
    e.buf = *value;

    zlv_http_script_values(&e, code_values);

    if (e.status) {
        return nullptr;
    }

    return e.pos;
}

// --- the codes ---

zlv_int_t
zlv_http_script_check_length(zlv_http_script_engine_t *e, size_t len)
{
    if (e->end && (size_t) (e->end - e->pos) < len) {
        zlv_log_error(ZLV_LOG_ALERT, e->request->connection->log, 0,
                      "no buffer space in script copy");
        e->ip = zlv_http_script_exit_marker;
        e->status = ZLV_HTTP_INTERNAL_SERVER_ERROR;
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

size_t
zlv_http_script_copy_len_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_copy_code_t *) e->ip;

    e->ip += sizeof(zlv_http_script_copy_code_t);

    return code->len;
}

void
zlv_http_script_copy_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_copy_code_t *) e->ip;
    u_char *p = e->pos;

    if (!e->skip) {
        if (zlv_http_script_check_length(e, code->len) != ZLV_OK) {
            return;
        }

        e->pos = zlv_cpymem(p, e->ip + sizeof(zlv_http_script_copy_code_t), code->len);
    }

    e->ip += zlv_http_script_copy_size(code->len);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script copy: \"%*s\"", e->pos - p, p);
}

static zlv_http_variable_value_t *
zlv_http_script_read_var(zlv_http_script_engine_t *e, zlv_uint_t index)
{
    if (e->flushed) {
        return zlv_http_get_indexed_variable(e->request, index);
    }

    return zlv_http_get_flushed_variable(e->request, index);
}

size_t
zlv_http_script_copy_var_len_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_var_code_t *) e->ip;

    e->ip += sizeof(zlv_http_script_var_code_t);

    zlv_http_variable_value_t *value = zlv_http_script_read_var(e, code->index);

    if (value && !value->not_found) {
        return value->len;
    }

    return 0;
}

void
zlv_http_script_copy_var_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_var_code_t *) e->ip;

    e->ip += sizeof(zlv_http_script_var_code_t);

    if (e->skip) {
        return;
    }

    zlv_http_variable_value_t *value = zlv_http_script_read_var(e, code->index);

    if (value == nullptr || value->not_found) {
        return;
    }

    if (zlv_http_script_check_length(e, value->len) != ZLV_OK) {
        return;
    }

    u_char *p = e->pos;
    e->pos = zlv_cpymem(p, value->data, value->len);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script var: \"%*s\"", e->pos - p, p);
}

// The bytes of capture pair n of the last match, or none when the match
// did not have it (or the group took no part in it).
static bool
zlv_http_script_capture(zlv_http_request_t *r, zlv_uint_t n, u_char **start, size_t *len)
{
    if (n >= r->ncaptures || r->captures == nullptr) {
        return false;
    }

    int *cap = r->captures;

    if (cap[n] < 0 || cap[n + 1] < cap[n]) {
        return false;
    }

    *start = r->captures_data + cap[n];
    *len = (size_t) (cap[n + 1] - cap[n]);

    return true;
}

// Captures that came from an escaped or "+"-holding URI are escaped again
// where they land in arguments or where the rewrite asks for it.
static inline bool
zlv_http_script_escape_capture(zlv_http_script_engine_t *e)
{
    zlv_http_request_t *r = e->request;

    return (e->is_args || e->quote) && (r->quoted_uri || r->plus_in_uri);
}

size_t
zlv_http_script_copy_capture_len_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_copy_capture_code_t *) e->ip;

    e->ip += sizeof(zlv_http_script_copy_capture_code_t);

    u_char *p;
    size_t len;

    if (!zlv_http_script_capture(e->request, code->n, &p, &len)) {
        return 0;
    }

    if (zlv_http_script_escape_capture(e)) {
        return len + 2 * zlv_escape_uri(nullptr, p, len, ZLV_ESCAPE_ARGS);
    }

    return len;
}

void
zlv_http_script_copy_capture_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_copy_capture_code_t *) e->ip;

    e->ip += sizeof(zlv_http_script_copy_capture_code_t);

    u_char *src;
    size_t len;

    if (!zlv_http_script_capture(e->request, code->n, &src, &len)) {
        return;
    }

    u_char *p = e->pos;

    if (zlv_http_script_escape_capture(e)) {
        size_t need = len + 2 * zlv_escape_uri(nullptr, src, len, ZLV_ESCAPE_ARGS);

        if (zlv_http_script_check_length(e, need) != ZLV_OK) {
            return;
        }

        e->pos = (u_char *) zlv_escape_uri(p, src, len, ZLV_ESCAPE_ARGS);

    } else {
        if (zlv_http_script_check_length(e, len) != ZLV_OK) {
            return;
        }

        e->pos = zlv_cpymem(p, src, len);
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script capture: \"%*s\"", e->pos - p, p);
}

size_t
zlv_http_script_mark_args_code(zlv_http_script_engine_t *e)
{
    e->is_args = 1;
    e->ip += sizeof(uintptr_t);

    return 1;
}

void
zlv_http_script_start_args_code(zlv_http_script_engine_t *e)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, e->request->connection->log, 0, "http script args");

    e->is_args = 1;
    e->args = e->pos;
    e->ip += sizeof(uintptr_t);
}

void
zlv_http_script_full_name_value_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_full_name_code_t *) e->ip;
    auto *cycle = (zlv_cycle_t *) zlv_cycle;

    zlv_str_t value;
    value.data = e->buf.data;
    value.len = (size_t) (e->pos - e->buf.data);

    zlv_str_t *prefix = code->conf_prefix ? &cycle->conf_prefix : &cycle->prefix;

    if (zlv_get_full_name(e->request->pool, prefix, &value) != ZLV_OK) {
        e->ip = zlv_http_script_exit_marker;
        e->status = ZLV_HTTP_INTERNAL_SERVER_ERROR;
        return;
    }

    e->buf = value;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script fullname: \"%V\"", &value);

    e->ip += sizeof(zlv_http_script_full_name_code_t);
}

// --- the codes of the rewrite program ---

static inline bool
zlv_http_script_log_rewrite(zlv_http_script_engine_t *e)
{
    return e->log || (e->request->connection->log->log_level & ZLV_LOG_DEBUG_HTTP);
}

// Ends the run with 500: an internal failure, already logged if at all.
static inline void
zlv_http_script_fail(zlv_http_script_engine_t *e)
{
    e->ip = zlv_http_script_exit_marker;
    e->status = ZLV_HTTP_INTERNAL_SERVER_ERROR;
}

static inline void
zlv_http_script_push(zlv_http_script_engine_t *e, const zlv_http_variable_value_t *v)
{
    *e->sp++ = *v;
}

static inline zlv_http_variable_value_t *
zlv_http_script_pop(zlv_http_script_engine_t *e)
{
    return --e->sp;
}

// Runs length codes in an engine of their own that sees the same subject
// and request; the caller's engine is left where it is.
static size_t
zlv_http_script_sub_lengths(zlv_http_script_engine_t *e, void *lengths, bool quote,
                            bool is_args)
{
    if (lengths == nullptr) {
        return 0;
    }

    zlv_http_script_engine_t le;
    zlv_memzero(&le, sizeof(zlv_http_script_engine_t));

    le.line = e->line;
    le.request = e->request;
    le.quote = quote;
    le.is_args = is_args;

    return zlv_http_script_lengths(&le, lengths);
}

void
zlv_http_script_regex_start_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_regex_code_t *) e->ip;
    zlv_http_request_t *r = e->request;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script regex: \"%V\"",
                  &code->name);

    if (code->uri) {
        e->line = r->uri;

    } else {
        zlv_http_variable_value_t *v = zlv_http_script_pop(e);
        e->line.len = v->len;
        // The matcher wants a subject even when it is empty.
        e->line.data = v->data ? v->data : (u_char *) "";
    }

    zlv_int_t rc = zlv_http_regex_exec(r, code->regex, &e->line);

    if (rc == ZLV_DECLINED) {
        if (zlv_http_script_log_rewrite(e)) {
            zlv_log_error(ZLV_LOG_NOTICE, r->connection->log, 0, "\"%V\" does not match \"%V\"",
                          &code->name, &e->line);
        }

        // A later capture reference must not see a match that no longer
        // holds.
        r->ncaptures = 0;

        if (code->test) {
            zlv_http_script_push(e, code->negative_test ? &zlv_http_variable_true_value
                                                        : &zlv_http_variable_null_value);
            e->ip += sizeof(zlv_http_script_regex_code_t);
            return;
        }

        e->ip += code->next;
        return;
    }

    if (rc == ZLV_ERROR) {
        zlv_http_script_fail(e);
        return;
    }

    if (zlv_http_script_log_rewrite(e)) {
        zlv_log_error(ZLV_LOG_NOTICE, r->connection->log, 0, "\"%V\" matches \"%V\"",
                      &code->name, &e->line);
    }

    if (code->test) {
        zlv_http_script_push(e, code->negative_test ? &zlv_http_variable_null_value
                                                    : &zlv_http_variable_true_value);
        e->ip += sizeof(zlv_http_script_regex_code_t);
        return;
    }

    if (code->status) {
        e->status = code->status;

        if (!code->redirect) {
            e->ip = zlv_http_script_exit_marker;
            return;
        }
    }

    if (code->uri) {
        r->internal = 1;
        r->valid_unparsed_uri = 0;

        if (code->break_cycle) {
            r->valid_location = 0;
            r->uri_changed = 0;

        } else {
            r->uri_changed = 1;
        }
    }

    size_t len = zlv_http_script_sub_lengths(e, code->lengths, code->redirect, e->is_args);

    if (code->add_args && r->args.len) {
        len += r->args.len + 1;
    }

    e->buf.len = len;
    e->buf.data = (u_char *) zlv_pnalloc(r->pool, len ? len : 1);
    if (e->buf.data == nullptr) {
        zlv_http_script_fail(e);
        return;
    }

    e->quote = code->redirect;

    e->pos = e->buf.data;
    e->end = e->buf.data + len;

    e->ip += sizeof(zlv_http_script_regex_code_t);
}

// Appends '&' or '?' (`sep`) and the request's arguments after a room check.
static zlv_int_t
zlv_http_script_append_args(zlv_http_script_engine_t *e, u_char sep)
{
    zlv_http_request_t *r = e->request;

    if (zlv_http_script_check_length(e, r->args.len + 1) != ZLV_OK) {
        return ZLV_ERROR;
    }

    *e->pos++ = sep;
    e->pos = zlv_cpymem(e->pos, r->args.data, r->args.len);

    return ZLV_OK;
}

void
zlv_http_script_regex_end_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_regex_end_code_t *) e->ip;
    zlv_http_request_t *r = e->request;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script regex end");

    e->quote = 1;
    e->is_args = 0;

    if (code->redirect) {
        u_char *dst = e->buf.data;
        u_char *src = e->buf.data;

        zlv_unescape_uri(&dst, &src, (size_t) (e->pos - e->buf.data), ZLV_UNESCAPE_REDIRECT);

        // Decoding stops at the arguments, which stay as they are.
        if (src < e->pos) {
            dst = zlv_movemem(dst, src, (size_t) (e->pos - src));
        }

        e->pos = dst;

        if (code->add_args && r->args.len) {
            if (zlv_http_script_append_args(e, code->args ? '&' : '?') != ZLV_OK) {
                return;
            }
        }

        e->buf.len = (size_t) (e->pos - e->buf.data);

        if (zlv_http_script_log_rewrite(e)) {
            zlv_log_error(ZLV_LOG_NOTICE, r->connection->log, 0, "rewritten redirect: \"%V\"",
                          &e->buf);
        }

        if (r->headers_out.location) {
            r->headers_out.location->hash = 0;
            r->headers_out.location = nullptr;
        }

        auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
        if (h == nullptr) {
            zlv_http_script_fail(e);
            return;
        }

        h->hash = 1;
        h->next = nullptr;
        zlv_str_set(&h->key, "Location");
        h->lowcase_key = (u_char *) "location";
        h->value = e->buf;

        r->headers_out.location = h;

        e->ip += sizeof(zlv_http_script_regex_end_code_t);
        return;
    }

    if (e->args) {
        e->buf.len = (size_t) (e->args - e->buf.data);

        if (code->add_args && r->args.len) {
            if (zlv_http_script_append_args(e, '&') != ZLV_OK) {
                return;
            }
        }

        r->args.len = (size_t) (e->pos - e->args);
        r->args.data = e->args;

        e->args = nullptr;

    } else {
        e->buf.len = (size_t) (e->pos - e->buf.data);

        if (!code->add_args) {
            r->args.len = 0;
        }
    }

    if (zlv_http_script_log_rewrite(e)) {
        zlv_log_error(ZLV_LOG_NOTICE, r->connection->log, 0,
                      "rewritten data: \"%V\", args: \"%V\"", &e->buf, &r->args);
    }

    if (code->uri) {
        r->uri = e->buf;

        if (r->uri.len == 0) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "the rewritten URI has a zero length");
            zlv_http_script_fail(e);
            return;
        }

        zlv_http_set_exten(r);
    }

    e->ip += sizeof(zlv_http_script_regex_end_code_t);
}

void
zlv_http_script_return_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_return_code_t *) e->ip;

    // An error status without a text is left to the error pages.
    if (code->status < ZLV_HTTP_BAD_REQUEST || code->text.value.len || code->text.lengths) {
        e->status = (zlv_uint_t) zlv_http_send_response(e->request, code->status, nullptr,
                                                        &code->text);
    } else {
        e->status = code->status;
    }

    e->ip = zlv_http_script_exit_marker;
}

void
zlv_http_script_break_code(zlv_http_script_engine_t *e)
{
    zlv_http_request_t *r = e->request;

    if (r->uri_changed) {
        r->valid_location = 0;
        r->uri_changed = 0;
    }

    e->ip = zlv_http_script_exit_marker;
}

void
zlv_http_script_if_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_if_code_t *) e->ip;
    zlv_http_request_t *r = e->request;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script if");

    zlv_http_variable_value_t *v = zlv_http_script_pop(e);

    if (v->len && (v->len != 1 || v->data[0] != '0')) {
        if (code->loc_conf) {
            r->loc_conf = code->loc_conf;
            zlv_http_update_location_config(r);
        }

        e->ip += sizeof(zlv_http_script_if_code_t);
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script if: false");

    e->ip += code->next;
}

// Pops the right value and replaces the left one by the comparison.
static void
zlv_http_script_compare(zlv_http_script_engine_t *e, bool equal)
{
    zlv_http_variable_value_t *val = zlv_http_script_pop(e);
    zlv_http_variable_value_t *res = e->sp - 1;

    e->ip += sizeof(uintptr_t);

    bool same = val->len == res->len
                && (val->len == 0 || zlv_memcmp(val->data, res->data, val->len) == 0);

    if (same == equal) {
        *res = zlv_http_variable_true_value;
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  equal ? "http script equal: no" : "http script not equal: no");

    *res = zlv_http_variable_null_value;
}

void
zlv_http_script_equal_code(zlv_http_script_engine_t *e)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, e->request->connection->log, 0, "http script equal");

    zlv_http_script_compare(e, true);
}

void
zlv_http_script_not_equal_code(zlv_http_script_engine_t *e)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, e->request->connection->log, 0, "http script not equal");

    zlv_http_script_compare(e, false);
}

// Whether a test holds for a name that could not be looked at: only the
// negated ones do.
static inline bool
zlv_http_script_file_negated(uintptr_t op)
{
    return op == zlv_http_script_file_not_plain || op == zlv_http_script_file_not_dir
           || op == zlv_http_script_file_not_exists || op == zlv_http_script_file_not_exec;
}

void
zlv_http_script_file_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_file_code_t *) e->ip;
    zlv_http_request_t *r = e->request;
    zlv_http_variable_value_t *value = e->sp - 1;

    e->ip += sizeof(zlv_http_script_file_code_t);

    zlv_str_t path;

    // The value carries a terminating zero that its length counts; one
    // that does not (an empty value) gets a copy that has it.
    if (value->len && value->data[value->len - 1] == '\0') {
        path.len = value->len - 1;
        path.data = value->data;

    } else {
        path.len = value->len;
        path.data = (u_char *) zlv_pnalloc(r->pool, value->len + 1);
        if (path.data == nullptr) {
            zlv_http_script_fail(e);
            return;
        }

        *zlv_cpymem(path.data, value->data, value->len) = '\0';
    }

    if (zlv_get_full_name(r->pool, &((zlv_cycle_t *) zlv_cycle)->prefix, &path) != ZLV_OK) {
        zlv_http_script_fail(e);
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script file op %p \"%V\"",
                  (void *) code->op, &path);

    auto *clcf =
        (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    zlv_open_file_info_t of;
    zlv_http_open_file_init(clcf, &of);
    of.test_only = 1;

    bool result;

    if (zlv_http_open_file(r, clcf, &path, &of) != ZLV_OK) {
        if (of.err == 0) {
            zlv_http_script_fail(e);
            return;
        }

        // Any failure counts as "not there"; only an unusual one is worth
        // a line.
        if (!zlv_http_file_missing(of.err)) {
            zlv_log_error(ZLV_LOG_CRIT, r->connection->log, of.err, "%s \"%s\" failed",
                          of.failed, path.data);
        }

        result = zlv_http_script_file_negated(code->op);

    } else {
        bool exists = of.is_file || of.is_dir || of.is_link;

        switch (code->op) {
        case zlv_http_script_file_plain:      result = of.is_file; break;
        case zlv_http_script_file_not_plain:  result = !of.is_file; break;
        case zlv_http_script_file_dir:        result = of.is_dir; break;
        case zlv_http_script_file_not_dir:    result = !of.is_dir; break;
        case zlv_http_script_file_exists:     result = exists; break;
        case zlv_http_script_file_not_exists: result = !exists; break;
        case zlv_http_script_file_exec:       result = of.is_exec; break;
        case zlv_http_script_file_not_exec:   result = !of.is_exec; break;
        default:
            assert(!"unknown file operation");
            result = false;
            break;
        }
    }

    if (result) {
        *value = zlv_http_variable_true_value;
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script file op false");

    *value = zlv_http_variable_null_value;
}

void
zlv_http_script_complex_value_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_complex_value_code_t *) e->ip;
    zlv_http_request_t *r = e->request;

    e->ip += sizeof(zlv_http_script_complex_value_code_t);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http script complex value");

    size_t len = zlv_http_script_sub_lengths(e, code->lengths, e->quote, e->is_args);

    // Zeroed: a variable that shrinks between the two passes leaves the
    // rest of the pushed value defined.
    e->buf.len = len;
    e->buf.data = (u_char *) zlv_pcalloc(r->pool, len ? len : 1);
    if (e->buf.data == nullptr) {
        zlv_http_script_fail(e);
        return;
    }

    e->pos = e->buf.data;
    e->end = e->buf.data + len;

    zlv_http_variable_value_t v;
    zlv_memzero(&v, sizeof(zlv_http_variable_value_t));
    v.len = (unsigned) len;
    v.data = e->buf.data;
    v.valid = 1;

    zlv_http_script_push(e, &v);
}

void
zlv_http_script_value_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_value_code_t *) e->ip;

    e->ip += sizeof(zlv_http_script_value_code_t);

    zlv_http_variable_value_t v;
    zlv_memzero(&v, sizeof(zlv_http_variable_value_t));
    v.len = (unsigned) code->text_len;
    v.data = (u_char *) code->text_data;
    v.valid = 1;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                  "http script value: \"%v\"", &v);

    zlv_http_script_push(e, &v);
}

void
zlv_http_script_set_var_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_var_code_t *) e->ip;

    e->ip += sizeof(zlv_http_script_var_code_t);

    zlv_http_variable_value_t *v = zlv_http_script_pop(e);

    zlv_http_set_indexed_variable(e->request, code->index, v);
}

void
zlv_http_script_var_code(zlv_http_script_engine_t *e)
{
    auto *code = (zlv_http_script_var_code_t *) e->ip;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, e->request->connection->log, 0, "http script var");

    e->ip += sizeof(zlv_http_script_var_code_t);

    zlv_http_variable_value_t *value = zlv_http_get_flushed_variable(e->request, code->index);

    if (value && !value->not_found) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, e->request->connection->log, 0,
                      "http script var: \"%v\"", value);

        zlv_http_script_push(e, value);
        return;
    }

    zlv_http_script_push(e, &zlv_http_variable_null_value);
}

void
zlv_http_script_nop_code(zlv_http_script_engine_t *e)
{
    e->ip += sizeof(uintptr_t);
}
