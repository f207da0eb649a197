// zlv_stream_geo_module.cpp -- `geo` for stream: a session variable whose
// value depends on the client address (after realip) or on the address in
// a source variable, by longest network match or by IPv4 range.
//
// The block language, the trees, the ranges and the compiled "GEORNG"
// range base are the core's (core/zlv_geo_base.h), so a base written by an
// HTTP block serves a stream block for the same include and the other way
// round. Stream blocks know no trusted proxies: "proxy" is no keyword here.
#include "core/zlv_geo_base.h"
#include "stream/zlv_stream.h"

typedef zlv_geo_ctx_t zlv_stream_geo_ctx_t;

static char *zlv_stream_geo_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

static zlv_command_t zlv_stream_geo_commands[] = {
    {zlv_string("geo"), ZLV_STREAM_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_TAKE12,
     zlv_stream_geo_block, 0, 0, nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_geo_module_ctx = {nullptr, nullptr, nullptr,
                                                        nullptr, nullptr, nullptr};

zlv_module_t zlv_stream_geo_module = {ZLV_MODULE_V1,
                                      &zlv_stream_geo_module_ctx,
                                      zlv_stream_geo_commands,
                                      ZLV_STREAM_MODULE,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      ZLV_MODULE_V1_PADDING};

// The address to look up; none when it is unknown.
static const w32_sockaddr *
zlv_stream_geo_addr(zlv_stream_session_t *s, zlv_stream_geo_ctx_t *ctx, zlv_addr_t *addr)
{
    zlv_connection_t *c = s->connection;

    if (ctx->index == -1) {
        zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "stream geo started: %V", &c->addr_text);
        return c->sockaddr;
    }

    zlv_stream_variable_value_t *v = zlv_stream_get_flushed_variable(s, (zlv_uint_t) ctx->index);

    if (v == nullptr || v->not_found) {
        zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "stream geo not found");
        return nullptr;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "stream geo started: %v", v);

    if (zlv_parse_addr(c->pool, addr, v->data, v->len) != ZLV_OK) {
        return nullptr;
    }

    return addr->sockaddr;
}

static zlv_int_t
zlv_stream_geo_variable(zlv_stream_session_t *s, zlv_stream_variable_value_t *v, uintptr_t data)
{
    auto *ctx = (zlv_stream_geo_ctx_t *) data;
    zlv_addr_t addr;

    *v = *zlv_geo_find(&ctx->tables, zlv_stream_geo_addr(s, ctx, &addr));

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "stream geo: %v", v);

    return ZLV_OK;
}

static char *
zlv_stream_geo_block(zlv_conf_t *cf, zlv_command_t *, void *)
{
    zlv_str_t name;
    zlv_stream_geo_ctx_t *geo;

    char *rv = zlv_geo_conf(cf, &name, zlv_stream_get_variable_index,
                            &zlv_stream_variable_null_value, false, &geo);
    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    zlv_stream_variable_t *var = zlv_stream_add_variable(cf, &name, ZLV_STREAM_VAR_CHANGEABLE);
    if (var == nullptr) {
        return ZLV_CONF_ERROR;
    }

    var->get_handler = zlv_stream_geo_variable;
    var->data = (uintptr_t) geo;

    return ZLV_CONF_OK;
}
