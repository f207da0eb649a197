// zlv_stream.cpp -- the `stream` block: numbering the STRM modules,
// building and merging their configuration records, the phase engine and
// the listening sockets with their address tables.
//
// The listen records are grouped by family, type and port. Within a
// group the explicit addresses sort before a wildcard; when a wildcard is
// present only addresses marked `bind` get sockets of their own, and the
// wildcard's socket carries a table of every other address of the port, so
// that a session can still find its server by local address.
#include "core/zlv_listen.h"
#include "stream/zlv_stream.h"

// Turns one `stream` block into a running configuration in a fixed order: records are created,
// preconfiguration hooks run, the body is parsed and merged, postconfiguration hooks run, and the
// result is then frozen into the phase engine and the sockets. The modules meet in the core main
// record, where a hook adds its handlers to per-phase arrays that are flattened only after the
// last hook. The helpers at the end let modules register handlers and variables while cf->ctx is
// the stream context.
zlv_uint_t zlv_stream_max_module;

static char *zlv_stream_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

static zlv_command_t zlv_stream_commands[] = {{zlv_string("stream"),
                                               ZLV_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_NOARGS,
                                               zlv_stream_block, 0, 0, nullptr},
                                              zlv_null_command};

static zlv_core_module_t zlv_stream_module_ctx = {zlv_string("stream"), nullptr, nullptr};

// Its type is the core's, not ZLV_STREAM_MODULE, so the loops over stream modules below pass it
// by.
zlv_module_t zlv_stream_module = {ZLV_MODULE_V1,
                                  &zlv_stream_module_ctx,
                                  zlv_stream_commands,
                                  ZLV_CORE_MODULE,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  nullptr,
                                  ZLV_MODULE_V1_PADDING};

// The cast holds only for a module of type ZLV_STREAM_MODULE; the loops below check the type
// before calling this.
static zlv_stream_module_t *
zlv_stream_module_ctx_of(zlv_module_t *m)
{
    return (zlv_stream_module_t *) m->ctx;
}

// Preconfiguration and postconfiguration are left out because zlv_stream_block calls those two
// itself.
void
zlv_stream_module_hooks(zlv_module_t *m, zlv_conf_block_hooks_t *h)
{
    zlv_stream_module_t *module = zlv_stream_module_ctx_of(m);

    h->create_main_conf = module->create_main_conf;
    h->init_main_conf = module->init_main_conf;
    h->create_srv_conf = module->create_srv_conf;
    h->merge_srv_conf = module->merge_srv_conf;
}

// Each entry's `next` is the index of the first entry after its phase, so a checker can leave a
// phase without stepping through its other handlers. With two handlers in the first phase, one in
// the second and no more, entries 0 and 1 get next 2, entry 2 gets next 3, and the content entry
// sits at index 3.
static zlv_int_t
zlv_stream_init_phase_handlers(zlv_conf_t *cf, zlv_stream_core_main_conf_t *cmcf)
{
    zlv_uint_t n = 1; // the content entry

    for (zlv_uint_t i = 0; i < ZLV_STREAM_LOG_PHASE; i++) {
        n += cmcf->phases[i].handlers.nelts;
    }

    // The one entry beyond the count stays zero, so a null checker follows the content entry.
    auto *ph = (zlv_stream_phase_handler_t *) zlv_pcalloc(
        cf->pool, (n + 1) * sizeof(zlv_stream_phase_handler_t));
    if (ph == nullptr) {
        return ZLV_ERROR;
    }

    cmcf->phase_engine = ph;
    n = 0;

    for (zlv_uint_t i = 0; i < ZLV_STREAM_CONTENT_PHASE; i++) {
        zlv_stream_phase_handler_pt checker = (i == ZLV_STREAM_PREREAD_PHASE)
                                                  ? zlv_stream_core_preread_phase
                                                  : zlv_stream_core_generic_phase;
        zlv_uint_t count = cmcf->phases[i].handlers.nelts;
        auto *h = (zlv_stream_handler_pt *) cmcf->phases[i].handlers.elts;

        n += count;

        // Laid out backwards: the handler registered last in a phase comes first. The index is
        // signed so that an empty phase, starting at -1, adds nothing.
        for (zlv_int_t j = (zlv_int_t) count - 1; j >= 0; j--) {
            ph->checker = checker;
            ph->handler = h[j];
            ph->next = n;
            ph++;
        }
    }

    ph->checker = zlv_stream_core_content_phase;
    ph->handler = nullptr;
    ph->next = 0;

    return ZLV_OK;
}

static zlv_log_t *
zlv_stream_error_log(zlv_conf_block_ctx_t *ctx)
{
    auto *cscf = (zlv_stream_core_srv_conf_t *) ctx->srv_conf[zlv_stream_core_module.ctx_index];
    return cscf->error_log;
}

static char *
zlv_stream_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    // The slot is filled before the body is parsed, so any later block finds it set and is
    // refused.
    if (*(zlv_stream_conf_ctx_t **) conf) {
        return (char *) "is duplicate";
    }

    zlv_stream_max_module = (zlv_uint_t) zlv_count_modules(cf->cycle, ZLV_STREAM_MODULE);

    zlv_stream_conf_ctx_t *ctx =
        zlv_conf_block_ctx(cf, ZLV_STREAM_MODULE, zlv_stream_max_module, zlv_stream_module_hooks);
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *(zlv_stream_conf_ctx_t **) conf = ctx;

    zlv_module_t **modules = cf->cycle->modules;

    // The context and both type fields of *cf change below, so every return before the final
    // restore has to put this copy back.
    zlv_conf_t pcf = *cf;
    cf->ctx = ctx;

    for (zlv_uint_t m = 0; modules[m]; m++) {
        if (modules[m]->type != ZLV_STREAM_MODULE) {
            continue;
        }

        zlv_stream_module_t *module = zlv_stream_module_ctx_of(modules[m]);

        if (module->preconfiguration && module->preconfiguration(cf) != ZLV_OK) {
            *cf = pcf;
            return ZLV_CONF_ERROR;
        }
    }

    // Set only after the preconfiguration hooks, which still see the outer types.
    cf->module_type = ZLV_STREAM_MODULE;
    cf->command_type = ZLV_STREAM_MAIN_CONF;

    char *rv = zlv_conf_parse(cf, nullptr);
    if (rv != ZLV_CONF_OK) {
        *cf = pcf;
        return rv;
    }

    auto *cmcf = (zlv_stream_core_main_conf_t *) ctx->main_conf[zlv_stream_core_module.ctx_index];

    rv = zlv_conf_block_merge(cf, ZLV_STREAM_MODULE, ctx, &cmcf->servers,
                              offsetof(zlv_stream_core_srv_conf_t, ctx), zlv_stream_module_hooks);
    if (rv != ZLV_CONF_OK) {
        *cf = pcf;
        return rv;
    }

    // Postconfiguration hooks find the main records through cf->ctx, so it must be the main
    // context here, whatever the merge left in it.
    cf->ctx = ctx;

    // The arrays must exist before the hooks push to them. The content phase gets none, as the
    // engine gives it one fixed entry.
    for (zlv_uint_t i = 0; i <= ZLV_STREAM_LOG_PHASE; i++) {
        if (i == ZLV_STREAM_CONTENT_PHASE) {
            continue;
        }

        if (zlv_array_init(&cmcf->phases[i].handlers, cf->pool, 1, sizeof(zlv_stream_handler_pt))
            != ZLV_OK) {
            *cf = pcf;
            return ZLV_CONF_ERROR;
        }
    }

    for (zlv_uint_t m = 0; modules[m]; m++) {
        if (modules[m]->type != ZLV_STREAM_MODULE) {
            continue;
        }

        zlv_stream_module_t *module = zlv_stream_module_ctx_of(modules[m]);

        if (module->postconfiguration && module->postconfiguration(cf) != ZLV_OK) {
            *cf = pcf;
            return ZLV_CONF_ERROR;
        }
    }

    if (zlv_stream_variables_init_vars(cf) != ZLV_OK) {
        *cf = pcf;
        return ZLV_CONF_ERROR;
    }

    *cf = pcf;

    // Handlers are counted once, here; one registered later would not enter the engine.
    if (zlv_stream_init_phase_handlers(cf, cmcf) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    if (zlv_conf_block_listen(cf, &cmcf->listen, zlv_stream_init_connection, zlv_stream_error_log)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Meant for postconfiguration hooks: the phase arrays are not set up earlier. `phase` is used
// directly as an index and must not be the content phase. Log phase handlers are kept in their
// array but get no engine entry.
zlv_int_t
zlv_stream_add_phase_handler(zlv_conf_t *cf, zlv_uint_t phase, zlv_stream_handler_pt handler)
{
    auto *cmcf = (zlv_stream_core_main_conf_t *) zlv_stream_conf_get_module_main_conf(
        cf, zlv_stream_core_module);

    auto *h = (zlv_stream_handler_pt *) zlv_array_push(&cmcf->phases[phase].handlers);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    *h = handler;

    return ZLV_OK;
}

// The table's set_handler is not carried over. A failure partway leaves the earlier variables
// registered.
zlv_int_t
zlv_stream_add_variables(zlv_conf_t *cf, const zlv_stream_variable_t *vars)
{
    for (const zlv_stream_variable_t *v = vars; v->name.len; v++) {
        zlv_str_t name = v->name;
        zlv_stream_variable_t *var = zlv_stream_add_variable(cf, &name, v->flags);
        if (var == nullptr) {
            return ZLV_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return ZLV_OK;
}

// The source is compiled first, so a bad target name returns null with *cv already filled in.
zlv_stream_variable_t *
zlv_stream_add_derived_variable(zlv_conf_t *cf, zlv_str_t *source, zlv_stream_complex_value_t *cv,
                                zlv_str_t *target, zlv_stream_get_variable_pt handler,
                                uintptr_t data)
{
    zlv_stream_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_stream_compile_complex_value_t));
    ccv.cf = cf;
    ccv.value = source;
    ccv.complex_value = cv;

    if (zlv_stream_compile_complex_value(&ccv) != ZLV_OK) {
        return nullptr;
    }

    zlv_str_t name;

    if (zlv_conf_variable_name(cf, target, &name) != ZLV_OK) {
        return nullptr;
    }

    zlv_stream_variable_t *var = zlv_stream_add_variable(cf, &name, ZLV_STREAM_VAR_CHANGEABLE);
    if (var == nullptr) {
        return nullptr;
    }

    var->get_handler = handler;
    var->data = data;

    return var;
}
