// zlv_http_rewrite_module.cpp -- `rewrite`, `return`, `break`, `if` and
// `set`: a small program per server and location, compiled while the
// configuration is read into code records of the script engine and run in
// the server-rewrite phase (server level) and the rewrite phase (location
// level).
//
// Each level has one code array; the directives append to it in file order
// and the merge closes it with a stop word. Records that must skip ahead
// (a rule that does not match, a false condition) hold byte distances, not
// addresses, because the array moves while it grows; a record still being
// filled while later codes are appended is reached through the compiler's
// `main` pointer, which is shifted whenever the array moves.
//
// What is subtle:
// - An `if` block gets a location context of its own (so that the core
//   merges it like a nested location and a true condition inside a location
//   can switch the request to it), but its directives append to the
//   enclosing level's array, and the block keeps no program of its own.
// - Server-level directives run in the server-rewrite phase with the
//   server's records; when no location matched, the rewrite phase finds the
//   same records again and must not run them a second time.
// - A variable of `set` that is read before any `set` gave it a value gets
//   a get handler that answers empty (and warns where asked).
#include "core/zlv_core.h"
#include "http/zlv_http.h"

#include <initializer_list>
#include <string_view>

extern zlv_module_t zlv_http_rewrite_module;

namespace {

struct zlv_http_rewrite_loc_conf_t {
    zlv_array_t *codes; // none while the level has no program
    zlv_uint_t stack_size;
    zlv_flag_t log;
    zlv_flag_t uninitialized_variable_warn;
};

constexpr zlv_uint_t ZLV_HTTP_REWRITE_STACK_SIZE = 10;

void *zlv_http_rewrite_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_rewrite_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_rewrite_init(zlv_conf_t *cf);
char *zlv_http_rewrite(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_rewrite_return(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_rewrite_break(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_rewrite_if(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_rewrite_set(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

#define ZLV_HTTP_REWRITE_CONF \
    (ZLV_HTTP_SRV_CONF | ZLV_HTTP_SERVER_IF_CONF | ZLV_HTTP_LOC_CONF | ZLV_HTTP_LOCATION_IF_CONF)

zlv_command_t zlv_http_rewrite_commands[] = {

    {zlv_string("rewrite"), ZLV_HTTP_REWRITE_CONF | ZLV_CONF_TAKE23, zlv_http_rewrite,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("return"), ZLV_HTTP_REWRITE_CONF | ZLV_CONF_TAKE12, zlv_http_rewrite_return,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("break"), ZLV_HTTP_REWRITE_CONF | ZLV_CONF_NOARGS, zlv_http_rewrite_break,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("if"), ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_BLOCK | ZLV_CONF_1MORE,
     zlv_http_rewrite_if, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("set"), ZLV_HTTP_REWRITE_CONF | ZLV_CONF_TAKE2, zlv_http_rewrite_set,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("rewrite_log"), ZLV_HTTP_MAIN_CONF | ZLV_HTTP_REWRITE_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_rewrite_loc_conf_t, log),
     nullptr},

    {zlv_string("uninitialized_variable_warn"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_REWRITE_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_rewrite_loc_conf_t, uninitialized_variable_warn),
     nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_rewrite_module_ctx = {
    nullptr,                          // preconfiguration
    zlv_http_rewrite_init,            // postconfiguration
    nullptr,                          // create main configuration
    nullptr,                          // init main configuration
    nullptr,                          // create server configuration
    nullptr,                          // merge server configuration
    zlv_http_rewrite_create_loc_conf, // create location configuration
    zlv_http_rewrite_merge_loc_conf,  // merge location configuration
};

// --- run time ---

zlv_int_t
zlv_http_rewrite_handler(zlv_http_request_t *r)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_core_module);

    // The handler sits in two phases; from the rewrite phase on, records
    // that are still the server's own have run already.
    if ((zlv_uint_t) r->phase_handler >= cmcf->phase_engine.location_rewrite_index) {
        auto *cscf =
            (zlv_http_core_srv_conf_t *) zlv_http_get_module_srv_conf(r, zlv_http_core_module);

        if (r->loc_conf == cscf->ctx->loc_conf) {
            return ZLV_DECLINED;
        }
    }

    auto *rlcf =
        (zlv_http_rewrite_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_rewrite_module);

    if (rlcf->codes == nullptr) {
        return ZLV_DECLINED;
    }

    auto *e = (zlv_http_script_engine_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_script_engine_t));
    if (e == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    auto *stack = (zlv_http_variable_value_t *) zlv_pcalloc(
        r->pool, rlcf->stack_size * sizeof(zlv_http_variable_value_t));
    if (stack == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    e->sp = stack;
    e->ip = (u_char *) rlcf->codes->elts;
    e->owner = r;
    e->ops = &zlv_http_script_owner;
    e->quote = 1;
    e->log = rlcf->log ? 1 : 0;
    e->status = (zlv_uint_t) ZLV_DECLINED;

    while (*(uintptr_t *) e->ip) {
        (*(zlv_http_script_code_pt *) e->ip)(e);

        // No condition of this module pushes more than two values.
        assert(e->sp >= stack && e->sp <= stack + rlcf->stack_size);
    }

    return (zlv_int_t) e->status;
}

// The value of a `set` variable before anything set it in this request.
zlv_int_t
zlv_http_rewrite_var(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    auto *rlcf =
        (zlv_http_rewrite_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_rewrite_module);

    if (rlcf->uninitialized_variable_warn) {
        auto *cmcf =
            (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_core_module);
        auto *var = (zlv_http_variable_t *) cmcf->variables.elts;

        zlv_log_error(ZLV_LOG_WARN, r->connection->log, 0, "using uninitialized \"%V\" variable",
                      &var[data].name);
    }

    *v = zlv_http_variable_null_value;

    return ZLV_OK;
}

// --- configuration ---

void *
zlv_http_rewrite_create_loc_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_rewrite_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_rewrite_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    conf->stack_size = ZLV_CONF_UNSET_UINT;
    conf->log = ZLV_CONF_UNSET;
    conf->uninitialized_variable_warn = ZLV_CONF_UNSET;

    return conf;
}

char *
zlv_http_rewrite_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_rewrite_loc_conf_t *) parent;
    auto *conf = (zlv_http_rewrite_loc_conf_t *) child;

    zlv_conf_merge_value(conf->log, prev->log, 0);
    zlv_conf_merge_value(conf->uninitialized_variable_warn, prev->uninitialized_variable_warn, 1);
    zlv_conf_merge_uint_value(conf->stack_size, prev->stack_size, ZLV_HTTP_REWRITE_STACK_SIZE);

    if (conf->codes == nullptr || conf->codes == prev->codes) {
        return ZLV_CONF_OK;
    }

    auto *stop = (uintptr_t *) zlv_http_script_add_code(conf->codes, sizeof(uintptr_t), nullptr);
    if (stop == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *stop = 0;

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_rewrite_init(zlv_conf_t *cf)
{
    // Only the module's own directives make programs or `if` blocks:
    // without one the handler declines in both phases, and with no
    // rewrite-phase handler the core also drops its post-rewrite step.
    if (!zlv_module_configured(cf->cycle, &zlv_http_rewrite_module)) {
        return ZLV_OK;
    }

    for (zlv_uint_t phase : {ZLV_HTTP_SERVER_REWRITE_PHASE, ZLV_HTTP_REWRITE_PHASE}) {
        if (zlv_http_add_phase_handler(cf, phase, zlv_http_rewrite_handler) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// A code word of its own (a stop or a comparison).
zlv_int_t
zlv_http_rewrite_add_word(zlv_http_rewrite_loc_conf_t *lcf, zlv_conf_t *cf,
                          zlv_http_script_code_pt code)
{
    auto *p = (uintptr_t *) zlv_http_script_start_code(cf->pool, &lcf->codes, sizeof(uintptr_t));
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    *p = (uintptr_t) code;

    return ZLV_OK;
}

bool
zlv_http_rewrite_is_url(const zlv_str_t *s)
{
    std::string_view v((const char *) s->data, s->len);

    return v.starts_with("http://") || v.starts_with("https://") || v.starts_with("$scheme");
}

bool
zlv_http_rewrite_word_is(const zlv_str_t *s, std::string_view word)
{
    return std::string_view((const char *) s->data, s->len) == word;
}

char *
zlv_http_rewrite(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *lcf = (zlv_http_rewrite_loc_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (value[2].len == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "empty replacement");
        return ZLV_CONF_ERROR;
    }

    auto *regex = (zlv_http_script_regex_code_t *) zlv_http_script_start_code(
        cf->pool, &lcf->codes, sizeof(zlv_http_script_regex_code_t));
    if (regex == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_memzero(regex, sizeof(zlv_http_script_regex_code_t));

    u_char errstr[ZLV_MAX_CONF_ERRSTR];

    zlv_regex_compile_t rc;
    zlv_memzero(&rc, sizeof(zlv_regex_compile_t));

    rc.pattern = value[1];
    rc.err.len = ZLV_MAX_CONF_ERRSTR;
    rc.err.data = errstr;

    // Compiling adds no code, so the record stays where it is meanwhile.
    regex->regex = zlv_http_regex_compile(cf, &rc);
    if (regex->regex == nullptr) {
        return ZLV_CONF_ERROR;
    }

    regex->code = zlv_http_script_regex_start_code;
    regex->uri = 1;
    regex->name = value[1];

    zlv_str_t replacement = value[2];

    // A trailing "?" only says that the request's arguments are dropped.
    if (replacement.data[replacement.len - 1] == '?') {
        replacement.len--;

    } else {
        regex->add_args = 1;
    }

    bool last = false;

    if (zlv_http_rewrite_is_url(&value[2])) {
        regex->status = ZLV_HTTP_MOVED_TEMPORARILY;
        regex->redirect = 1;
        last = true;
    }

    if (cf->args->nelts == 4) {
        if (zlv_http_rewrite_word_is(&value[3], "last")) {
            last = true;

        } else if (zlv_http_rewrite_word_is(&value[3], "break")) {
            regex->break_cycle = 1;
            last = true;

        } else if (zlv_http_rewrite_word_is(&value[3], "redirect")) {
            regex->status = ZLV_HTTP_MOVED_TEMPORARILY;
            regex->redirect = 1;
            last = true;

        } else if (zlv_http_rewrite_word_is(&value[3], "permanent")) {
            regex->status = ZLV_HTTP_MOVED_PERMANENTLY;
            regex->redirect = 1;
            last = true;

        } else {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[3]);
            return ZLV_CONF_ERROR;
        }
    }

    zlv_array_t *lengths = nullptr;

    zlv_http_script_compile_t sc;
    zlv_memzero(&sc, sizeof(zlv_http_script_compile_t));

    sc.cf = cf;
    sc.source = &replacement;
    sc.lengths = &lengths;
    sc.values = &lcf->codes;
    sc.variables = zlv_http_script_variables_count(&replacement);
    sc.main = regex;
    sc.complete_lengths = 1;
    sc.compile_args = !regex->redirect;

    if (zlv_http_script_compile(&sc) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    regex = (zlv_http_script_regex_code_t *) sc.main;

    regex->size = sc.size;
    regex->args = sc.args;
    regex->lengths = lengths->elts;

    auto *end = (zlv_http_script_regex_end_code_t *) zlv_http_script_add_code(
        lcf->codes, sizeof(zlv_http_script_regex_end_code_t), &sc.main);
    if (end == nullptr) {
        return ZLV_CONF_ERROR;
    }

    regex = (zlv_http_script_regex_code_t *) sc.main;

    zlv_memzero(end, sizeof(zlv_http_script_regex_end_code_t));

    end->code = zlv_http_script_regex_end_code;
    end->uri = regex->uri;
    end->args = regex->args;
    end->add_args = regex->add_args;
    end->redirect = regex->redirect;

    if (last) {
        auto *stop =
            (uintptr_t *) zlv_http_script_add_code(lcf->codes, sizeof(uintptr_t), &sc.main);
        if (stop == nullptr) {
            return ZLV_CONF_ERROR;
        }

        *stop = 0;

        regex = (zlv_http_script_regex_code_t *) sc.main;
    }

    regex->next = (uintptr_t) ((u_char *) lcf->codes->elts + lcf->codes->nelts - (u_char *) regex);

    return ZLV_CONF_OK;
}

char *
zlv_http_rewrite_return(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *lcf = (zlv_http_rewrite_loc_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    auto *ret = (zlv_http_script_return_code_t *) zlv_http_script_start_code(
        cf->pool, &lcf->codes, sizeof(zlv_http_script_return_code_t));
    if (ret == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_memzero(ret, sizeof(zlv_http_script_return_code_t));

    ret->code = zlv_http_script_return_code;

    zlv_str_t *text = nullptr;
    zlv_int_t status = zlv_atoi(value[1].data, value[1].len);

    if (status == ZLV_ERROR) {
        if (cf->args->nelts != 2 || !zlv_http_rewrite_is_url(&value[1])) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid return code \"%V\"", &value[1]);
            return ZLV_CONF_ERROR;
        }

        status = ZLV_HTTP_MOVED_TEMPORARILY;
        text = &value[1];

    } else {
        if (status > 999) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid return code \"%V\"", &value[1]);
            return ZLV_CONF_ERROR;
        }

        if (cf->args->nelts == 3) {
            text = &value[2];
        }
    }

    ret->status = (uintptr_t) status;

    if (text == nullptr) {
        // Empty but not absent: a redirect without a text still gets a
        // Location line, and its value must point somewhere.
        zlv_str_set(&ret->text.value, "");
        return ZLV_CONF_OK;
    }

    // A complex value builds arrays of its own; the record does not move.
    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = text;
    ccv.complex_value = &ret->text;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

char *
zlv_http_rewrite_break(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *lcf = (zlv_http_rewrite_loc_conf_t *) conf;

    if (zlv_http_rewrite_add_word(lcf, cf, zlv_http_script_break_code) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Compiles a value that is pushed at run time: a literal, or a complex
// value whose value codes follow its record.
char *
zlv_http_rewrite_value(zlv_conf_t *cf, zlv_http_rewrite_loc_conf_t *lcf, zlv_str_t *value)
{
    zlv_uint_t n = zlv_http_script_variables_count(value);

    if (n == 0) {
        auto *val = (zlv_http_script_value_code_t *) zlv_http_script_start_code(
            cf->pool, &lcf->codes, sizeof(zlv_http_script_value_code_t));
        if (val == nullptr) {
            return ZLV_CONF_ERROR;
        }

        zlv_int_t number = zlv_atoi(value->data, value->len);

        val->code = zlv_http_script_value_code;
        val->value = number == ZLV_ERROR ? 0 : (uintptr_t) number;
        val->text_len = value->len;
        val->text_data = (uintptr_t) value->data;

        return ZLV_CONF_OK;
    }

    auto *complex = (zlv_http_script_complex_value_code_t *) zlv_http_script_start_code(
        cf->pool, &lcf->codes, sizeof(zlv_http_script_complex_value_code_t));
    if (complex == nullptr) {
        return ZLV_CONF_ERROR;
    }

    complex->code = zlv_http_script_complex_value_code;
    complex->lengths = nullptr;

    zlv_array_t *lengths = nullptr;

    zlv_http_script_compile_t sc;
    zlv_memzero(&sc, sizeof(zlv_http_script_compile_t));

    sc.cf = cf;
    sc.source = value;
    sc.lengths = &lengths;
    sc.values = &lcf->codes;
    sc.variables = n;
    sc.main = complex;
    sc.complete_lengths = 1;

    if (zlv_http_script_compile(&sc) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    complex = (zlv_http_script_complex_value_code_t *) sc.main;
    complex->lengths = lengths->elts;

    return ZLV_CONF_OK;
}

char *
zlv_http_rewrite_set(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *lcf = (zlv_http_rewrite_loc_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (value[1].len < 2 || value[1].data[0] != '$') {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid variable name \"%V\"", &value[1]);
        return ZLV_CONF_ERROR;
    }

    value[1].len--;
    value[1].data++;

    zlv_http_variable_t *v =
        zlv_http_add_variable(cf, &value[1], ZLV_HTTP_VAR_CHANGEABLE | ZLV_HTTP_VAR_WEAK);
    if (v == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_int_t index = zlv_http_get_variable_index(cf, &value[1]);
    if (index == ZLV_ERROR) {
        return ZLV_CONF_ERROR;
    }

    if (v->get_handler == nullptr) {
        v->get_handler = zlv_http_rewrite_var;
        v->data = (uintptr_t) index;
    }

    if (zlv_http_rewrite_value(cf, lcf, &value[2]) != ZLV_CONF_OK) {
        return ZLV_CONF_ERROR;
    }

    auto *vcode = (zlv_http_script_var_code_t *) zlv_http_script_start_code(
        cf->pool, &lcf->codes, sizeof(zlv_http_script_var_code_t));
    if (vcode == nullptr) {
        return ZLV_CONF_ERROR;
    }

    vcode->code = zlv_http_script_set_var_code;
    vcode->index = (uintptr_t) index;

    return ZLV_CONF_OK;
}

char *
zlv_http_rewrite_invalid_condition(zlv_conf_t *cf, zlv_str_t *word)
{
    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid condition \"%V\"", word);
    return ZLV_CONF_ERROR;
}

struct zlv_http_rewrite_file_test_t {
    std::string_view word;
    uintptr_t op;
};

constexpr zlv_http_rewrite_file_test_t zlv_http_rewrite_file_tests[] = {
    {"-f", zlv_http_script_file_plain},  {"!-f", zlv_http_script_file_not_plain},
    {"-d", zlv_http_script_file_dir},    {"!-d", zlv_http_script_file_not_dir},
    {"-e", zlv_http_script_file_exists}, {"!-e", zlv_http_script_file_not_exists},
    {"-x", zlv_http_script_file_exec},   {"!-x", zlv_http_script_file_not_exec},
};

// Compiles the words of an `if` (after the directive's name) into codes
// that leave the condition's value on the stack.
char *
zlv_http_rewrite_if_condition(zlv_conf_t *cf, zlv_http_rewrite_loc_conf_t *lcf)
{
    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_uint_t cur = 1;
    zlv_uint_t last = cf->args->nelts - 1;

    // Messages name the words as they were written.
    zlv_str_t first = value[1];
    zlv_str_t final = value[last];

    if (value[1].len < 1 || value[1].data[0] != '(') {
        return zlv_http_rewrite_invalid_condition(cf, &first);
    }

    if (value[1].len == 1) {
        cur = 2;

    } else {
        value[1].len--;
        value[1].data++;
    }

    if (value[last].len < 1 || value[last].data[value[last].len - 1] != ')') {
        return zlv_http_rewrite_invalid_condition(cf, &final);
    }

    if (value[last].len == 1) {
        if (last == 1) {
            return zlv_http_rewrite_invalid_condition(cf, &final);
        }

        last--;

    } else {
        value[last].len--;
        value[last].data[value[last].len] = '\0';
    }

    if (cur > last || value[cur].len == 0) {
        return zlv_http_rewrite_invalid_condition(cf, &first);
    }

    zlv_str_t *word = &value[cur];
    u_char *p = word->data;

    if (word->len > 1 && p[0] == '$') {
        if (cur != last && cur + 2 != last) {
            return zlv_http_rewrite_invalid_condition(cf, word);
        }

        zlv_str_t name = {word->len - 1, p + 1};

        zlv_int_t index = zlv_http_get_variable_index(cf, &name);
        if (index == ZLV_ERROR) {
            return ZLV_CONF_ERROR;
        }

        auto *var = (zlv_http_script_var_code_t *) zlv_http_script_start_code(
            cf->pool, &lcf->codes, sizeof(zlv_http_script_var_code_t));
        if (var == nullptr) {
            return ZLV_CONF_ERROR;
        }

        var->code = zlv_http_script_var_code;
        var->index = (uintptr_t) index;

        if (cur == last) {
            return ZLV_CONF_OK;
        }

        zlv_str_t *op = &value[cur + 1];
        zlv_str_t *right = &value[last];

        if (zlv_http_rewrite_word_is(op, "=") || zlv_http_rewrite_word_is(op, "!=")) {
            if (zlv_http_rewrite_value(cf, lcf, right) != ZLV_CONF_OK) {
                return ZLV_CONF_ERROR;
            }

            zlv_http_script_code_pt code =
                op->len == 1 ? zlv_http_script_equal_code : zlv_http_script_not_equal_code;

            if (zlv_http_rewrite_add_word(lcf, cf, code) != ZLV_OK) {
                return ZLV_CONF_ERROR;
            }

            return ZLV_CONF_OK;
        }

        if (zlv_http_rewrite_word_is(op, "~") || zlv_http_rewrite_word_is(op, "~*")
            || zlv_http_rewrite_word_is(op, "!~") || zlv_http_rewrite_word_is(op, "!~*"))
        {
            auto *regex = (zlv_http_script_regex_code_t *) zlv_http_script_start_code(
                cf->pool, &lcf->codes, sizeof(zlv_http_script_regex_code_t));
            if (regex == nullptr) {
                return ZLV_CONF_ERROR;
            }

            zlv_memzero(regex, sizeof(zlv_http_script_regex_code_t));

            u_char errstr[ZLV_MAX_CONF_ERRSTR];

            zlv_regex_compile_t rc;
            zlv_memzero(&rc, sizeof(zlv_regex_compile_t));

            rc.pattern = *right;
            rc.err.len = ZLV_MAX_CONF_ERRSTR;
            rc.err.data = errstr;

            if (op->data[op->len - 1] == '*') {
                rc.options = ZLV_REGEX_CASELESS;
            }

            regex->regex = zlv_http_regex_compile(cf, &rc);
            if (regex->regex == nullptr) {
                return ZLV_CONF_ERROR;
            }

            regex->code = zlv_http_script_regex_start_code;
            regex->test = 1;
            regex->negative_test = op->data[0] == '!';
            regex->name = *right;

            return ZLV_CONF_OK;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unexpected \"%V\" in condition", op);
        return ZLV_CONF_ERROR;
    }

    for (const auto &t : zlv_http_rewrite_file_tests) {
        if (!zlv_http_rewrite_word_is(word, t.word)) {
            continue;
        }

        if (cur + 1 != last) {
            return zlv_http_rewrite_invalid_condition(cf, word);
        }

        // The name is tested as a zero-terminated string; its zero travels
        // with it (the parser leaves room for it behind every word).
        zlv_str_t *name = &value[last];
        name->data[name->len] = '\0';
        name->len++;

        if (zlv_http_rewrite_value(cf, lcf, name) != ZLV_CONF_OK) {
            return ZLV_CONF_ERROR;
        }

        auto *fop = (zlv_http_script_file_code_t *) zlv_http_script_start_code(
            cf->pool, &lcf->codes, sizeof(zlv_http_script_file_code_t));
        if (fop == nullptr) {
            return ZLV_CONF_ERROR;
        }

        fop->code = zlv_http_script_file_code;
        fop->op = t.op;

        return ZLV_CONF_OK;
    }

    return zlv_http_rewrite_invalid_condition(cf, word);
}

char *
zlv_http_rewrite_if(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *lcf = (zlv_http_rewrite_loc_conf_t *) conf;
    auto *pctx = (zlv_http_conf_ctx_t *) cf->ctx;

    auto *ctx = (zlv_http_conf_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_conf_ctx_t));
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    ctx->main_conf = pctx->main_conf;
    ctx->srv_conf = pctx->srv_conf;

    ctx->loc_conf = (void **) zlv_pcalloc(cf->pool, sizeof(void *) * zlv_http_max_module);
    if (ctx->loc_conf == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_module_t **modules = cf->cycle->modules;

    for (zlv_uint_t i = 0; modules[i]; i++) {
        if (modules[i]->type != ZLV_HTTP_MODULE) {
            continue;
        }

        auto *module = (zlv_http_module_t *) modules[i]->ctx;

        if (module->create_loc_conf) {
            void *mconf = module->create_loc_conf(cf);
            if (mconf == nullptr) {
                return ZLV_CONF_ERROR;
            }

            ctx->loc_conf[modules[i]->ctx_index] = mconf;
        }
    }

    auto *pclcf = (zlv_http_core_loc_conf_t *) pctx->loc_conf[zlv_http_core_module.ctx_index];
    auto *clcf = (zlv_http_core_loc_conf_t *) ctx->loc_conf[zlv_http_core_module.ctx_index];

    clcf->loc_conf = ctx->loc_conf;
    clcf->name = pclcf->name;
    clcf->noname = 1;

    if (zlv_http_add_location(cf, &pclcf->locations, clcf) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    if (zlv_http_rewrite_if_condition(cf, lcf) != ZLV_CONF_OK) {
        return ZLV_CONF_ERROR;
    }

    auto *if_code = (zlv_http_script_if_code_t *) zlv_http_script_start_code(
        cf->pool, &lcf->codes, sizeof(zlv_http_script_if_code_t));
    if (if_code == nullptr) {
        return ZLV_CONF_ERROR;
    }

    if_code->code = zlv_http_script_if_code;
    if_code->next = 0;

    size_t offset = (size_t) ((u_char *) if_code - (u_char *) lcf->codes->elts);

    auto *nlcf = (zlv_http_rewrite_loc_conf_t *) ctx->loc_conf[zlv_http_rewrite_module.ctx_index];
    nlcf->codes = lcf->codes;

    zlv_conf_t save = *cf;
    cf->ctx = ctx;

    if (cf->command_type == ZLV_HTTP_SRV_CONF) {
        if_code->loc_conf = nullptr;
        cf->command_type = ZLV_HTTP_SERVER_IF_CONF;

    } else {
        if_code->loc_conf = ctx->loc_conf;
        cf->command_type = ZLV_HTTP_LOCATION_IF_CONF;
    }

    char *rv = zlv_conf_parse(cf, nullptr);

    *cf = save;

    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    // The block's directives grew the array; the record is found again by
    // its offset.
    if_code = (zlv_http_script_if_code_t *) ((u_char *) lcf->codes->elts + offset);
    if_code->next = lcf->codes->nelts - offset;

    // The program belongs to the enclosing level.
    nlcf->codes = nullptr;

    return ZLV_CONF_OK;
}

} // namespace

zlv_module_t zlv_http_rewrite_module = {ZLV_MODULE_V1,
                                        &zlv_http_rewrite_module_ctx, // module context
                                        zlv_http_rewrite_commands,    // module directives
                                        ZLV_HTTP_MODULE,              // module type
                                        nullptr,                      // init master
                                        nullptr,                      // init module
                                        nullptr,                      // init process
                                        nullptr,                      // init thread
                                        nullptr,                      // exit thread
                                        nullptr,                      // exit process
                                        nullptr,                      // exit master
                                        ZLV_MODULE_V1_PADDING};
