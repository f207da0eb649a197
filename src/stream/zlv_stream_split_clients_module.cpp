// zlv_stream_split_clients_module.cpp -- `split_clients` for stream: a
// session variable that puts each source text into one of several groups
// by percentage of its MurmurHash2.
//
// The block, the boundaries and the pick are the core's
// (core/zlv_split_clients.h); this file compiles the source and registers
// the variable. Shares that add up to less than 100% leave the rest of the
// hash range with the empty value.
#include "core/zlv_split_clients.h"
#include "stream/zlv_stream.h"

struct zlv_stream_split_clients_ctx_t {
    zlv_stream_complex_value_t value;
    zlv_array_t parts; // zlv_split_clients_part_t, in line order
};

static char *zlv_stream_split_clients_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

static zlv_command_t zlv_stream_split_clients_commands[] = {
    {zlv_string("split_clients"), ZLV_STREAM_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_TAKE2,
     zlv_stream_split_clients_block, 0, 0, nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_split_clients_module_ctx = {nullptr, nullptr, nullptr,
                                                                  nullptr, nullptr, nullptr};

zlv_module_t zlv_stream_split_clients_module = {ZLV_MODULE_V1,
                                                &zlv_stream_split_clients_module_ctx,
                                                zlv_stream_split_clients_commands,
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
zlv_stream_split_clients_variable(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                  uintptr_t data)
{
    auto *ctx = (zlv_stream_split_clients_ctx_t *) data;
    zlv_str_t val;

    *v = zlv_stream_variable_null_value;

    if (zlv_stream_complex_value(s, &ctx->value, &val) != ZLV_OK) {
        return ZLV_OK;
    }

    zlv_split_clients_part_t *part =
        zlv_split_clients_pick((zlv_split_clients_part_t *) ctx->parts.elts, ctx->parts.nelts, &val,
                               s->connection->log, ZLV_LOG_DEBUG_STREAM, "stream");

    if (part) {
        *v = part->value;
    }

    return ZLV_OK;
}

static char *
zlv_stream_split_clients_block(zlv_conf_t *cf, zlv_command_t *, void *)
{
    zlv_str_t *value = (zlv_str_t *) cf->args->elts;

    auto *ctx = (zlv_stream_split_clients_ctx_t *) zlv_pcalloc(
        cf->pool, sizeof(zlv_stream_split_clients_ctx_t));
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    if (zlv_stream_add_derived_variable(cf, &value[1], &ctx->value, &value[2],
                                        zlv_stream_split_clients_variable, (uintptr_t) ctx)
        == nullptr)
    {
        return ZLV_CONF_ERROR;
    }

    return zlv_split_clients_parse(cf, &ctx->parts);
}
