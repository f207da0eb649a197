// zlv_http_access_module.cpp -- `allow` and `deny`: ordered address rules
// checked in the access phase against the client's address.
//
// Rules keep the order of the directives, one list per address family;
// the first rule whose network holds the address decides. A level with any
// rule of its own ignores every rule of the levels above (for both
// families), so a location can replace the server's policy outright.
//
// Subtle: an IPv4-mapped IPv6 client is judged by the IPv4 rules as soon as
// any exist, and the IPv6 rules are then not consulted at all. The address
// used is the connection's, which realip may have replaced earlier.
#include "core/zlv_core.h"
#include "core/zlv_access_rules.h"
#include "http/zlv_http.h"
#include "http/modules/zlv_http_access_module.h"

extern zlv_module_t zlv_http_access_module;

namespace {

struct zlv_http_access_loc_conf_t {
    zlv_access_rules_t rules;
};

char *zlv_http_access_rule(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
void *zlv_http_access_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_access_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);
zlv_int_t zlv_http_access_init(zlv_conf_t *cf);

constexpr zlv_uint_t ZLV_HTTP_ACCESS_CONTEXTS =
    ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_HTTP_LIMIT_EXCEPT_CONF;

zlv_command_t zlv_http_access_commands[] = {

    {zlv_string("allow"), ZLV_HTTP_ACCESS_CONTEXTS | ZLV_CONF_TAKE1, zlv_http_access_rule,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("deny"), ZLV_HTTP_ACCESS_CONTEXTS | ZLV_CONF_TAKE1, zlv_http_access_rule,
     ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_access_module_ctx = {
    nullptr,                         // preconfiguration
    zlv_http_access_init,            // postconfiguration
    nullptr,                         // create main configuration
    nullptr,                         // init main configuration
    nullptr,                         // create server configuration
    nullptr,                         // merge server configuration
    zlv_http_access_create_loc_conf, // create location configuration
    zlv_http_access_merge_loc_conf,  // merge location configuration
};

zlv_int_t
zlv_http_access_handler(zlv_http_request_t *r)
{
    auto *alcf =
        (zlv_http_access_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_access_module);

    zlv_int_t rc = zlv_access_rules_check(&alcf->rules, r->connection->sockaddr, r->connection->log,
                                          ZLV_LOG_DEBUG_HTTP);

    if (rc == ZLV_ACCESS_NO_RULE) {
        return ZLV_DECLINED;
    }

    if (rc == ZLV_ACCESS_ALLOW) {
        return ZLV_OK;
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    if (clcf->satisfy == ZLV_HTTP_SATISFY_ALL) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "access forbidden by rule");
    }

    return ZLV_HTTP_FORBIDDEN;
}

char *
zlv_http_access_rule(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *alcf = (zlv_http_access_loc_conf_t *) conf;

    return zlv_access_rules_add(cf, &alcf->rules);
}

void *
zlv_http_access_create_loc_conf(zlv_conf_t *cf)
{
    // Both lists start absent; zeroed memory says so.
    return zlv_pcalloc(cf->pool, sizeof(zlv_http_access_loc_conf_t));
}

char *
zlv_http_access_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    (void) cf;
    auto *prev = (zlv_http_access_loc_conf_t *) parent;
    auto *conf = (zlv_http_access_loc_conf_t *) child;

    zlv_access_rules_merge(&prev->rules, &conf->rules);

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_access_init(zlv_conf_t *cf)
{
    // Without any of its directives the handler declines every request.
    if (!zlv_module_configured(cf->cycle, &zlv_http_access_module)) {
        return ZLV_OK;
    }

    return zlv_http_add_phase_handler(cf, ZLV_HTTP_ACCESS_PHASE, zlv_http_access_handler);
}

} // namespace

zlv_int_t
zlv_http_access_check(zlv_http_request_t *r, void **loc_conf)
{
    // The handler reads the rules and the satisfy mode through the
    // request's configuration.
    void **own = r->loc_conf;
    r->loc_conf = loc_conf;

    zlv_int_t rc = zlv_http_access_handler(r);

    r->loc_conf = own;

    return rc;
}

zlv_module_t zlv_http_access_module = {ZLV_MODULE_V1,
                                       &zlv_http_access_module_ctx, // module context
                                       zlv_http_access_commands,    // module directives
                                       ZLV_HTTP_MODULE,             // module type
                                       nullptr,                     // init master
                                       nullptr,                     // init module
                                       nullptr,                     // init process
                                       nullptr,                     // init thread
                                       nullptr,                     // exit thread
                                       nullptr,                     // exit process
                                       nullptr,                     // exit master
                                       ZLV_MODULE_V1_PADDING};
