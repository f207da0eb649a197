// zlv_http_split_clients_module.cpp -- `split_clients`: a variable that
// puts each request into one of several groups by percentage, from the
// MurmurHash2 of a source text, so that a source always lands in the same
// group.
//
// The shares, boundaries and the pick are the core's (zlv_split_clients);
// this file reads the block and registers the variable. The module keeps no
// configuration record: the block's context is the variable's data.
//
// What is subtle: value texts are taken as written, never expanded, and a
// line with a single word is refused rather than read past its end.
#include "core/zlv_core.h"
#include "core/zlv_split_clients.h"
#include "http/zlv_http.h"

typedef zlv_split_clients_part_t zlv_http_split_clients_part_t;

extern zlv_module_t zlv_http_split_clients_module;

namespace {

struct zlv_http_split_clients_ctx_t {
    zlv_http_complex_value_t value;
    zlv_array_t parts; // zlv_http_split_clients_part_t, in line order
};

char *zlv_http_split_clients_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_split_clients_commands[] = {

    {zlv_string("split_clients"), ZLV_HTTP_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_TAKE2,
     zlv_http_split_clients_block, 0, 0, nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_split_clients_module_ctx = {
    nullptr, // preconfiguration
    nullptr, // postconfiguration
    nullptr, // create main configuration
    nullptr, // init main configuration
    nullptr, // create server configuration
    nullptr, // merge server configuration
    nullptr, // create location configuration
    nullptr, // merge location configuration
};

zlv_int_t
zlv_http_split_clients_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    auto *ctx = (zlv_http_split_clients_ctx_t *) data;
    zlv_str_t val;

    *v = zlv_http_variable_null_value;

    if (zlv_http_complex_value(r, &ctx->value, &val) != ZLV_OK) {
        return ZLV_OK;
    }

    zlv_http_split_clients_part_t *part =
        zlv_split_clients_pick((zlv_http_split_clients_part_t *) ctx->parts.elts, ctx->parts.nelts,
                               &val, r->connection->log, ZLV_LOG_DEBUG_HTTP, "http");

    if (part) {
        *v = part->value;
    }

    return ZLV_OK;
}

char *
zlv_http_split_clients_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    zlv_str_t *value = (zlv_str_t *) cf->args->elts;

    auto *ctx = (zlv_http_split_clients_ctx_t *) zlv_pcalloc(cf->pool,
                                                             sizeof(zlv_http_split_clients_ctx_t));
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    if (zlv_http_add_derived_variable(cf, &value[1], &ctx->value, &value[2],
                                      zlv_http_split_clients_variable, (uintptr_t) ctx)
        == nullptr)
    {
        return ZLV_CONF_ERROR;
    }

    return zlv_split_clients_parse(cf, &ctx->parts);
}

} // namespace

zlv_module_t zlv_http_split_clients_module = {ZLV_MODULE_V1,
                                              &zlv_http_split_clients_module_ctx, // module context
                                              zlv_http_split_clients_commands, // module directives
                                              ZLV_HTTP_MODULE,                 // module type
                                              nullptr,                         // init master
                                              nullptr,                         // init module
                                              nullptr,                         // init process
                                              nullptr,                         // init thread
                                              nullptr,                         // exit thread
                                              nullptr,                         // exit process
                                              nullptr,                         // exit master
                                              ZLV_MODULE_V1_PADDING};
