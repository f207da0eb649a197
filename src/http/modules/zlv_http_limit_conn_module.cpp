// zlv_http_limit_conn_module.cpp -- `limit_conn_zone`, `limit_conn` and
// friends: how many requests that share a key may be in progress at once,
// counted in shared zones that every worker process sees.
//
// The zones themselves (tree, nodes, counts and their cleanups) are the
// core's (core/zlv_limit_conn.h); a pre-access handler counts the main
// request once in every zone of its location and a cleanup on the request
// pool takes each count back when the request ends.
//
// What is subtle:
// - When one limit refuses, the counts taken by earlier limits of the same
//   request are returned at once: their cleanups were added last and so
//   lead the pool's cleanup list, and are run and unlinked from its head.
// - Internal redirects and subrequests never count again: the main
//   request's state says it was checked.
#include "core/zlv_core.h"
#include "core/zlv_limit_conn.h"
#include "http/zlv_http.h"

extern zlv_module_t zlv_http_limit_conn_module;

namespace {

struct zlv_http_limit_conn_ctx_t {
    zlv_limit_conn_shctx_t sh; // first: the core finds the tree through it
    zlv_http_complex_value_t key;
};

struct zlv_http_limit_conn_conf_t {
    zlv_limit_conn_conf_t lc;
    zlv_uint_t status_code;
};

// Main-request states.
constexpr unsigned ZLV_HTTP_LIMIT_CONN_PASSED = 1;
constexpr unsigned ZLV_HTTP_LIMIT_CONN_REJECTED = 2;
constexpr unsigned ZLV_HTTP_LIMIT_CONN_REJECTED_DRY_RUN = 3;

zlv_int_t zlv_http_limit_conn_init_zone(zlv_shm_zone_t *shm_zone, void *data);
zlv_int_t zlv_http_limit_conn_handler(zlv_http_request_t *r);
zlv_int_t zlv_http_limit_conn_status_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                              uintptr_t data);
void *zlv_http_limit_conn_create_conf(zlv_conf_t *cf);
char *zlv_http_limit_conn_merge_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_http_limit_conn_zone(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_limit_conn(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
zlv_int_t zlv_http_limit_conn_add_variables(zlv_conf_t *cf);
zlv_int_t zlv_http_limit_conn_init(zlv_conf_t *cf);

zlv_conf_num_bounds_t zlv_http_limit_conn_status_bounds = {zlv_conf_check_num_bounds, 400, 599};

zlv_command_t zlv_http_limit_conn_commands[] = {

    {zlv_string("limit_conn_zone"), ZLV_HTTP_MAIN_CONF | ZLV_CONF_2MORE, zlv_http_limit_conn_zone,
     0, 0, nullptr},

    {zlv_string("limit_conn"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE2,
     zlv_http_limit_conn, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("limit_conn_log_level"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_enum_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_limit_conn_conf_t, lc.log_level), &zlv_limit_conn_log_levels},

    {zlv_string("limit_conn_status"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_num_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_limit_conn_conf_t, status_code), &zlv_http_limit_conn_status_bounds},

    {zlv_string("limit_conn_dry_run"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_HTTP_LOC_CONF_OFFSET,
     offsetof(zlv_http_limit_conn_conf_t, lc.dry_run), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_limit_conn_module_ctx = {
    zlv_http_limit_conn_add_variables, // preconfiguration
    zlv_http_limit_conn_init,          // postconfiguration
    nullptr,                           // create main configuration
    nullptr,                           // init main configuration
    nullptr,                           // create server configuration
    nullptr,                           // merge server configuration
    zlv_http_limit_conn_create_conf,   // create location configuration
    zlv_http_limit_conn_merge_conf,    // merge location configuration
};

zlv_http_variable_t zlv_http_limit_conn_vars[] = {{zlv_string("limit_conn_status"), nullptr,
                                                   zlv_http_limit_conn_status_variable, 0,
                                                   ZLV_HTTP_VAR_NOCACHEABLE, 0},
                                                  zlv_http_null_variable};

zlv_str_t zlv_http_limit_conn_status[] = {
    zlv_string("PASSED"),
    zlv_string("REJECTED"),
    zlv_string("REJECTED_DRY_RUN"),
};

// --- run time ---

zlv_int_t
zlv_http_limit_conn_refuse(zlv_http_request_t *r, zlv_http_limit_conn_conf_t *lccf)
{
    if (lccf->lc.dry_run) {
        r->main->limit_conn_status = ZLV_HTTP_LIMIT_CONN_REJECTED_DRY_RUN;
        return ZLV_DECLINED;
    }

    r->main->limit_conn_status = ZLV_HTTP_LIMIT_CONN_REJECTED;

    return (zlv_int_t) lccf->status_code;
}

zlv_int_t
zlv_http_limit_conn_handler(zlv_http_request_t *r)
{
    if (r->main->limit_conn_status) {
        return ZLV_DECLINED;
    }

    auto *lccf =
        (zlv_http_limit_conn_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_limit_conn_module);

    if (lccf->lc.limits == nullptr) {
        return ZLV_DECLINED;
    }

    auto *limits = (zlv_limit_conn_limit_t *) lccf->lc.limits->elts;

    for (zlv_uint_t i = 0; i < lccf->lc.limits->nelts; i++) {
        auto *ctx = (zlv_http_limit_conn_ctx_t *) limits[i].shm_zone->data;

        zlv_str_t key;

        if (zlv_http_complex_value(r, &ctx->key, &key) != ZLV_OK) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        zlv_int_t rc = zlv_limit_conn_check(r->pool, &lccf->lc, &limits[i], &ctx->key.value, &key,
                                            r->connection->log, ZLV_LOG_DEBUG_HTTP);

        if (rc == ZLV_DECLINED) {
            continue;
        }

        r->main->limit_conn_status = ZLV_HTTP_LIMIT_CONN_PASSED;

        if (rc == ZLV_BUSY) {
            return zlv_http_limit_conn_refuse(r, lccf);
        }

        if (rc != ZLV_OK) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }
    }

    return ZLV_DECLINED;
}

zlv_int_t
zlv_http_limit_conn_init_zone(zlv_shm_zone_t *shm_zone, void *data)
{
    auto *octx = (zlv_http_limit_conn_ctx_t *) data;
    auto *ctx = (zlv_http_limit_conn_ctx_t *) shm_zone->data;

    return zlv_limit_conn_init_shared(shm_zone, data, &ctx->key.value,
                                      octx ? &octx->key.value : nullptr);
}

zlv_int_t
zlv_http_limit_conn_status_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t)
{
    unsigned state = r->main->limit_conn_status;

    if (state == 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_str_t &s = zlv_http_limit_conn_status[state - 1];

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;
    v->len = (unsigned) s.len;
    v->data = s.data;

    return ZLV_OK;
}

// --- configuration ---

void *
zlv_http_limit_conn_create_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_limit_conn_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_limit_conn_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    zlv_limit_conn_conf_init(&conf->lc);
    conf->status_code = ZLV_CONF_UNSET_UINT;

    return conf;
}

char *
zlv_http_limit_conn_merge_conf(zlv_conf_t *, void *parent, void *child)
{
    auto *prev = (zlv_http_limit_conn_conf_t *) parent;
    auto *conf = (zlv_http_limit_conn_conf_t *) child;

    zlv_limit_conn_conf_merge(&prev->lc, &conf->lc);
    zlv_conf_merge_uint_value(conf->status_code, prev->status_code, ZLV_HTTP_SERVICE_UNAVAILABLE);

    return ZLV_CONF_OK;
}

char *
zlv_http_limit_conn_zone(zlv_conf_t *cf, zlv_command_t *cmd, void *)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    auto *ctx =
        (zlv_http_limit_conn_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_limit_conn_ctx_t));
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));

    ccv.cf = cf;
    ccv.value = &value[1];
    ccv.complex_value = &ctx->key;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return zlv_limit_conn_conf_zone(cf, cmd, &zlv_http_limit_conn_module,
                                    zlv_http_limit_conn_init_zone, ctx,
                                    offsetof(zlv_http_limit_conn_ctx_t, key.value));
}

char *
zlv_http_limit_conn(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *lccf = (zlv_http_limit_conn_conf_t *) conf;

    return zlv_limit_conn_conf_limit(cf, &lccf->lc.limits, &zlv_http_limit_conn_module);
}

zlv_int_t
zlv_http_limit_conn_add_variables(zlv_conf_t *cf)
{
    return zlv_http_add_variables(cf, zlv_http_limit_conn_vars);
}

zlv_int_t
zlv_http_limit_conn_init(zlv_conf_t *cf)
{
    // Without any of its directives the handler declines every request.
    if (!zlv_module_configured(cf->cycle, &zlv_http_limit_conn_module)) {
        return ZLV_OK;
    }

    return zlv_http_add_phase_handler(cf, ZLV_HTTP_PREACCESS_PHASE, zlv_http_limit_conn_handler);
}

} // namespace

zlv_module_t zlv_http_limit_conn_module = {ZLV_MODULE_V1,
                                           &zlv_http_limit_conn_module_ctx, // module context
                                           zlv_http_limit_conn_commands,    // module directives
                                           ZLV_HTTP_MODULE,                 // module type
                                           nullptr,                         // init master
                                           nullptr,                         // init module
                                           nullptr,                         // init process
                                           nullptr,                         // init thread
                                           nullptr,                         // exit thread
                                           nullptr,                         // exit process
                                           nullptr,                         // exit master
                                           ZLV_MODULE_V1_PADDING};
