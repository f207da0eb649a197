// zlv_stream_limit_conn_module.cpp -- `limit_conn_zone`, `limit_conn` and
// friends for stream: how many sessions that share a key may run at once,
// counted in the core's shared zones (core/zlv_limit_conn.h).
//
// The pre-access handler counts the session once in every zone of its
// server; the counts stay until the connection's pool goes at the end of
// the session. A refusal is always 503; in dry-run mode the session goes
// on and the limits after the refusing one are not evaluated.
#include "core/zlv_limit_conn.h"
#include "stream/zlv_stream.h"

// Caps concurrent sessions per key. Parsing a zone compiles its key into a context that hangs off
// the shared zone, and each limit directive adds a zone to the server's list. At run time the
// pre-access handler walks that list, evaluates each zone's key for the session and asks the core
// checker for a verdict. The verdict is kept as a small number in the session, which the status
// variable turns into text later. Zone and limit directives both pass this module's address to the
// core, so they must go on using the same one.
struct zlv_stream_limit_conn_ctx_t {
    zlv_limit_conn_shctx_t sh; // first: the core finds the tree through it
    zlv_stream_complex_value_t key;
};

typedef zlv_limit_conn_conf_t zlv_stream_limit_conn_conf_t;

// Session states.
constexpr unsigned ZLV_STREAM_LIMIT_CONN_PASSED = 1;
constexpr unsigned ZLV_STREAM_LIMIT_CONN_REJECTED = 2;
constexpr unsigned ZLV_STREAM_LIMIT_CONN_REJECTED_DRY_RUN = 3;

static zlv_int_t zlv_stream_limit_conn_status_variable(zlv_stream_session_t *s,
                                                       zlv_stream_variable_value_t *v,
                                                       uintptr_t data);
static void *zlv_stream_limit_conn_create_conf(zlv_conf_t *cf);
static char *zlv_stream_limit_conn_merge_conf(zlv_conf_t *cf, void *parent, void *child);
static char *zlv_stream_limit_conn_zone(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static char *zlv_stream_limit_conn(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
static zlv_int_t zlv_stream_limit_conn_add_variables(zlv_conf_t *cf);
static zlv_int_t zlv_stream_limit_conn_init(zlv_conf_t *cf);

// limit_conn_zone has no configuration offset because its result is reached through the shared
// zone; the other three directives write into the server configuration.
static zlv_command_t zlv_stream_limit_conn_commands[] = {
    {zlv_string("limit_conn_zone"), ZLV_STREAM_MAIN_CONF | ZLV_CONF_2MORE,
     zlv_stream_limit_conn_zone, 0, 0, nullptr},
    {zlv_string("limit_conn"), ZLV_STREAM_MAIN_CONF | ZLV_STREAM_SRV_CONF | ZLV_CONF_TAKE2,
     zlv_stream_limit_conn, ZLV_STREAM_SRV_CONF_OFFSET, 0, nullptr},
    {zlv_string("limit_conn_log_level"),
     ZLV_STREAM_MAIN_CONF | ZLV_STREAM_SRV_CONF | ZLV_CONF_TAKE1, zlv_conf_set_enum_slot,
     ZLV_STREAM_SRV_CONF_OFFSET, offsetof(zlv_stream_limit_conn_conf_t, log_level),
     &zlv_limit_conn_log_levels},
    {zlv_string("limit_conn_dry_run"), ZLV_STREAM_MAIN_CONF | ZLV_STREAM_SRV_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_STREAM_SRV_CONF_OFFSET,
     offsetof(zlv_stream_limit_conn_conf_t, dry_run), nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_limit_conn_module_ctx = {
    zlv_stream_limit_conn_add_variables, zlv_stream_limit_conn_init,      nullptr, nullptr,
    zlv_stream_limit_conn_create_conf,   zlv_stream_limit_conn_merge_conf};

zlv_module_t zlv_stream_limit_conn_module = {ZLV_MODULE_V1,
                                             &zlv_stream_limit_conn_module_ctx,
                                             zlv_stream_limit_conn_commands,
                                             ZLV_STREAM_MODULE,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             nullptr,
                                             ZLV_MODULE_V1_PADDING};

// Not cacheable because the state changes while the session runs: a value cached before the
// pre-access handler would go on reading as not found.
static zlv_stream_variable_t zlv_stream_limit_conn_vars[] = {
    {zlv_string("limit_conn_status"), nullptr, zlv_stream_limit_conn_status_variable, 0,
     ZLV_STREAM_VAR_NOCACHEABLE, 0},
    zlv_stream_null_variable};

// Indexed by session state minus one, so the order must follow the state constants: state 3 picks
// element 2, REJECTED_DRY_RUN. A new state needs its text at the matching place.
static zlv_str_t zlv_stream_limit_conn_status[] = {
    zlv_string("PASSED"),
    zlv_string("REJECTED"),
    zlv_string("REJECTED_DRY_RUN"),
};

static zlv_int_t
zlv_stream_limit_conn_handler(zlv_stream_session_t *s)
{
    auto *lccf = (zlv_stream_limit_conn_conf_t *) zlv_stream_get_module_srv_conf(
        s, zlv_stream_limit_conn_module);
    zlv_connection_t *c = s->connection;

    // No limit applies to this server, so the session goes on and its status stays unset.
    if (lccf->limits == nullptr) {
        return ZLV_DECLINED;
    }

    auto *limits = (zlv_limit_conn_limit_t *) lccf->limits->elts;

    for (zlv_uint_t i = 0; i < lccf->limits->nelts; i++) {
        auto *ctx = (zlv_stream_limit_conn_ctx_t *) limits[i].shm_zone->data;

        zlv_str_t key;

        // The key is evaluated anew in each round because each zone has a key expression of its
        // own; a failure here stops the session with an error instead of letting it pass
        // uncounted.
        if (zlv_stream_complex_value(s, &ctx->key, &key) != ZLV_OK) {
            return ZLV_ERROR;
        }

        zlv_int_t rc = zlv_limit_conn_check(c->pool, lccf, &limits[i], &ctx->key.value, &key,
                                            c->log, ZLV_LOG_DEBUG_STREAM);

        // A zone that declines leaves the status as it was. If every zone declines, the status
        // variable reports not found instead of PASSED.
        if (rc == ZLV_DECLINED) {
            continue;
        }

        // Set before the refusal test and overwritten there. With two zones, a pass in the first
        // and BUSY in the second therefore ends as one of the rejected states.
        s->limit_conn_status = ZLV_STREAM_LIMIT_CONN_PASSED;

        if (rc == ZLV_BUSY) {
            if (lccf->dry_run) {
                s->limit_conn_status = ZLV_STREAM_LIMIT_CONN_REJECTED_DRY_RUN;
                return ZLV_DECLINED;
            }

            s->limit_conn_status = ZLV_STREAM_LIMIT_CONN_REJECTED;
            return ZLV_STREAM_SERVICE_UNAVAILABLE;
        }

        if (rc != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_DECLINED;
}

// Bridges the core's zone initialiser to this module's context type by handing it the key texts of
// the new context and of the former one. The former context is null when there is none, so its key
// may be taken only after that test.
static zlv_int_t
zlv_stream_limit_conn_init_zone(zlv_shm_zone_t *shm_zone, void *data)
{
    auto *octx = (zlv_stream_limit_conn_ctx_t *) data;
    auto *ctx = (zlv_stream_limit_conn_ctx_t *) shm_zone->data;

    return zlv_limit_conn_init_shared(shm_zone, data, &ctx->key.value,
                                      octx ? &octx->key.value : nullptr);
}

static zlv_int_t
zlv_stream_limit_conn_status_variable(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                      uintptr_t)
{
    unsigned state = s->limit_conn_status;

    // Zero means that no zone has given a verdict. It must be handled before the table lookup,
    // since state is unsigned and state - 1 would wrap to a huge index.
    if (state == 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_str_t *text = &zlv_stream_limit_conn_status[state - 1];

    zlv_variable_value_set(v, text->data, text->len);

    return ZLV_OK;
}

static void *
zlv_stream_limit_conn_create_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_stream_limit_conn_conf_t *) zlv_palloc(cf->pool, sizeof(zlv_stream_limit_conn_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    // The block was allocated without zeroing, so this call has to set the fields that the merge
    // and the handler read later.
    zlv_limit_conn_conf_init(conf);

    return conf;
}

static char *
zlv_stream_limit_conn_merge_conf(zlv_conf_t *, void *parent, void *child)
{
    zlv_limit_conn_conf_merge((zlv_stream_limit_conn_conf_t *) parent,
                              (zlv_stream_limit_conn_conf_t *) child);

    return ZLV_CONF_OK;
}

// Compiles the first argument as the key before the core handles the rest of the directive. The
// context is zeroed, so its shared part starts out empty until the zone is initialised.
static char *
zlv_stream_limit_conn_zone(zlv_conf_t *cf, zlv_command_t *cmd, void *)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    auto *ctx =
        (zlv_stream_limit_conn_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_stream_limit_conn_ctx_t));
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_stream_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_stream_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &ctx->key;

    if (zlv_stream_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    // The core does not know this context type; the offset tells it where the key's text lies
    // inside the context.
    return zlv_limit_conn_conf_zone(cf, cmd, &zlv_stream_limit_conn_module,
                                    zlv_stream_limit_conn_init_zone, ctx,
                                    offsetof(zlv_stream_limit_conn_ctx_t, key.value));
}

static char *
zlv_stream_limit_conn(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *lccf = (zlv_stream_limit_conn_conf_t *) conf;

    return zlv_limit_conn_conf_limit(cf, &lccf->limits, &zlv_stream_limit_conn_module);
}

static zlv_int_t
zlv_stream_limit_conn_add_variables(zlv_conf_t *cf)
{
    return zlv_stream_add_variables(cf, zlv_stream_limit_conn_vars);
}

static zlv_int_t
zlv_stream_limit_conn_init(zlv_conf_t *cf)
{
    return zlv_stream_add_phase_handler(cf, ZLV_STREAM_PREACCESS_PHASE,
                                        zlv_stream_limit_conn_handler);
}
