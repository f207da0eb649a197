// zlv_http_geo_module.cpp -- `geo`: variables whose value depends on the
// client address, by longest network match or by IPv4 range.
//
// The block language, the trees, the ranges and the compiled range base are
// the core's (zlv_geo_base), which reads the block; this file registers the
// variable and picks the address at run time: the connection's, or the
// value of a source variable, corrected through X-Forwarded-For when the
// block lists trusted proxies.
#include "core/zlv_core.h"
#include "core/zlv_geo_base.h"
#include "http/zlv_http.h"

typedef zlv_geo_range_t zlv_http_geo_range_t;
typedef zlv_geo_high_ranges_t zlv_http_geo_high_ranges_t;
typedef zlv_geo_header_t zlv_http_geo_header_t;
typedef zlv_geo_conf_ctx_t zlv_http_geo_conf_ctx_t;

extern zlv_module_t zlv_http_geo_module;

namespace {

typedef zlv_geo_ctx_t zlv_http_geo_ctx_t;

char *zlv_http_geo_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_geo_commands[] = {

    {zlv_string("geo"), ZLV_HTTP_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_TAKE12, zlv_http_geo_block,
     ZLV_HTTP_MAIN_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_geo_module_ctx = {
    nullptr, // preconfiguration
    nullptr, // postconfiguration
    nullptr, // create main configuration
    nullptr, // init main configuration
    nullptr, // create server configuration
    nullptr, // merge server configuration
    nullptr, // create location configuration
    nullptr, // merge location configuration
};

// --- run time ---

// The address to look up, in `addr`; false when it is unknown.
bool
zlv_http_geo_addr(zlv_http_request_t *r, zlv_http_geo_ctx_t *ctx, zlv_addr_t *addr)
{
    if (ctx->index == -1) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http geo started: %V",
                      &r->connection->addr_text);

        addr->sockaddr = r->connection->sockaddr;
        addr->socklen = r->connection->socklen;

    } else {
        zlv_http_variable_value_t *v = zlv_http_get_flushed_variable(r, (zlv_uint_t) ctx->index);

        if (v == nullptr || v->not_found) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http geo not found");
            return false;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http geo started: %v", v);

        if (zlv_parse_addr(r->pool, addr, v->data, v->len) != ZLV_OK) {
            return false;
        }
    }

    if (ctx->proxies && r->headers_in.x_forwarded_for) {
        (void) zlv_http_get_forwarded_addr(r, addr, r->headers_in.x_forwarded_for, nullptr,
                                           ctx->proxies, ctx->proxy_recursive);
    }

    return true;
}

zlv_int_t
zlv_http_geo_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    auto *ctx = (zlv_http_geo_ctx_t *) data;
    zlv_addr_t addr;

    const w32_sockaddr *sa = zlv_http_geo_addr(r, ctx, &addr) ? addr.sockaddr : nullptr;

    *v = *zlv_geo_find(&ctx->tables, sa);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http geo: %v", v);

    return ZLV_OK;
}

// --- configuration ---

char *
zlv_http_geo_block(zlv_conf_t *cf, zlv_command_t *, void *)
{
    zlv_str_t name;
    zlv_http_geo_ctx_t *geo;

    char *rv = zlv_geo_conf(cf, &name, zlv_http_get_variable_index, &zlv_http_variable_null_value,
                            true, &geo);
    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    zlv_http_variable_t *var = zlv_http_add_variable(cf, &name, ZLV_HTTP_VAR_CHANGEABLE);
    if (var == nullptr) {
        return ZLV_CONF_ERROR;
    }

    var->get_handler = zlv_http_geo_variable;
    var->data = (uintptr_t) geo;

    return ZLV_CONF_OK;
}

} // namespace

zlv_module_t zlv_http_geo_module = {ZLV_MODULE_V1,
                                    &zlv_http_geo_module_ctx, // module context
                                    zlv_http_geo_commands,    // module directives
                                    ZLV_HTTP_MODULE,          // module type
                                    nullptr,                  // init master
                                    nullptr,                  // init module
                                    nullptr,                  // init process
                                    nullptr,                  // init thread
                                    nullptr,                  // exit thread
                                    nullptr,                  // exit process
                                    nullptr,                  // exit master
                                    ZLV_MODULE_V1_PADDING};
