// zlv_stream_set_module.cpp -- `set`: values (with variables) stored into
// session variables in the preaccess phase, in directive order, so that
// later phases, the proxy and the access log see them.
#include "stream/zlv_stream.h"

// Runs a server's `set` directives for each session. At configuration time each directive becomes
// one array entry that pairs a variable's index with a compiled value. The preaccess handler walks
// the array, evaluating and storing one entry before it turns to the next, so a later value can
// use an earlier one: after `set $a x`, `set $b $a$a` gives "xx". The handler is registered once
// for all servers, and those without entries pass straight through.
struct zlv_stream_set_cmd_t {
    zlv_int_t index;
    zlv_stream_complex_value_t value;
};

struct zlv_stream_set_srv_conf_t {
    // Null until the server's first `set`. The directive is allowed only at server level, so there
    // is nothing to inherit and no merge function.
    zlv_array_t *commands;
};

static char *zlv_stream_set(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static void *zlv_stream_set_create_srv_conf(zlv_conf_t *cf);
static zlv_int_t zlv_stream_set_init(zlv_conf_t *cf);

static zlv_command_t zlv_stream_set_commands[] = {
    {zlv_string("set"), ZLV_STREAM_SRV_CONF | ZLV_CONF_TAKE2, zlv_stream_set,
     ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_set_module_ctx = {
    nullptr, zlv_stream_set_init, nullptr, nullptr, zlv_stream_set_create_srv_conf, nullptr};

zlv_module_t zlv_stream_set_module = {ZLV_MODULE_V1,
                                      &zlv_stream_set_module_ctx,
                                      zlv_stream_set_commands,
                                      ZLV_STREAM_MODULE,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      ZLV_MODULE_V1_PADDING};

static zlv_int_t
zlv_stream_set_handler(zlv_stream_session_t *s)
{
    auto *scf =
        (zlv_stream_set_srv_conf_t *) zlv_stream_get_module_srv_conf(s, zlv_stream_set_module);

    // No `set` in this server: the session goes on unchanged.
    if (scf->commands == nullptr) {
        return ZLV_DECLINED;
    }

    auto *cmds = (zlv_stream_set_cmd_t *) scf->commands->elts;

    for (zlv_uint_t i = 0; i < scf->commands->nelts; i++) {
        zlv_str_t str;

        // The first failure stops the walk with an error; variables stored by earlier entries keep
        // their new values.
        if (zlv_stream_complex_value(s, &cmds[i].value, &str) != ZLV_OK) {
            return ZLV_ERROR;
        }

        zlv_stream_variable_value_t vv;
        // Clears the flag bits too, so that only valid is set and the value does not read as not
        // found.
        zlv_memzero(&vv, sizeof(vv));
        vv.len = (unsigned) str.len;
        // Points at the evaluated text, which must therefore last as long as the variable can be
        // read.
        vv.data = str.data;
        vv.valid = 1;

        zlv_stream_set_indexed_variable(s, (zlv_uint_t) cmds[i].index, &vv);
    }

    return ZLV_DECLINED;
}

// The getter for a variable that has no other source. It answers reads that come before the store,
// such as one in a phase ahead of preaccess, with the null value.
static zlv_int_t
zlv_stream_set_var(zlv_stream_session_t *s, zlv_stream_variable_value_t *v, uintptr_t data)
{
    *v = zlv_stream_variable_null_value;
    return ZLV_OK;
}

static void *
zlv_stream_set_create_srv_conf(zlv_conf_t *cf)
{
    return zlv_pcalloc(cf->pool, sizeof(zlv_stream_set_srv_conf_t));
}

static char *
zlv_stream_set(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *scf = (zlv_stream_set_srv_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    // The length is tested first, since an empty argument has no first byte to look at.
    if (value[1].len == 0 || value[1].data[0] != '$') {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid variable name \"%V\"", &value[1]);
        return ZLV_CONF_ERROR;
    }

    // A copy of the string header, so that dropping the "$" leaves the directive's argument as it
    // was: "$a" of length 2 becomes "a" of length 1.
    zlv_str_t name = value[1];
    name.len--;
    name.data++;

    zlv_stream_variable_t *v =
        zlv_stream_add_variable(cf, &name, ZLV_STREAM_VAR_CHANGEABLE | ZLV_STREAM_VAR_WEAK);
    if (v == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // The name is resolved here once; the handler then stores by index without a lookup.
    zlv_int_t index = zlv_stream_get_variable_index(cf, &name);
    if (index == ZLV_ERROR) {
        return ZLV_CONF_ERROR;
    }

    // The variable may already exist with a getter of its own, which is kept and supplies the
    // value until the handler stores one.
    if (v->get_handler == nullptr) {
        v->get_handler = zlv_stream_set_var;
    }

    if (scf->commands == nullptr) {
        scf->commands = zlv_array_create(cf->pool, 1, sizeof(zlv_stream_set_cmd_t));
        if (scf->commands == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    // The pointer is good only until the next push, which may move the array as it grows, so it is
    // not kept beyond this call.
    auto *set = (zlv_stream_set_cmd_t *) zlv_array_push(scf->commands);
    if (set == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // Entries are appended as the directives are read, which gives the handler their order.
    set->index = index;

    zlv_stream_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(ccv));
    ccv.cf = cf;
    ccv.value = &value[2];
    ccv.complex_value = &set->value;

    if (zlv_stream_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

static zlv_int_t
zlv_stream_set_init(zlv_conf_t *cf)
{
    auto *cmcf = (zlv_stream_core_main_conf_t *) zlv_stream_conf_get_module_main_conf(
        cf, zlv_stream_core_module);

    auto *h = (zlv_stream_handler_pt *) zlv_array_push(
        &cmcf->phases[ZLV_STREAM_PREACCESS_PHASE].handlers);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    *h = zlv_stream_set_handler;

    return ZLV_OK;
}
