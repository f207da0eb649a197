// zlv_module_placeholders.cpp -- stand-in descriptors for the modules of
// the static list that are not built yet.
//
// Entries leave this file as modules are built: each module's own file then
// defines its descriptor, and its line here is deleted. The entries stay in
// the order of the static list.
//
// A placeholder has an empty directive table and no hooks, so the parser
// finds none of its directives and the cycle calls nothing of it. A "CORE"
// placeholder carries its block's name and no create_conf or init_conf;
// every other placeholder shares one context of null operations, large
// enough for the context record of any module type, so that code walking
// the modules of a type meets only absent operations, never a null context.
#include "core/zlv_core.h"

namespace {

zlv_command_t zlv_placeholder_commands[] = { zlv_null_command };

void *zlv_placeholder_ctx[32];

constexpr zlv_uint_t ZLV_PLACEHOLDER_STRM = zlv_module_tag("STRM");

} // namespace

#define ZLV_PLACEHOLDER(m, ctx, type)                                         \
    zlv_module_t m = { ZLV_MODULE_V1, ctx, zlv_placeholder_commands, type,   \
                       nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  \
                       nullptr, ZLV_MODULE_V1_PADDING };

#define ZLV_PLACEHOLDER_CORE(m, block)                                        \
    static zlv_core_module_t m##_ctx = { zlv_string(block), nullptr, nullptr }; \
    ZLV_PLACEHOLDER(m, &m##_ctx, ZLV_CORE_MODULE)

#define ZLV_PLACEHOLDER_OF(m, type)                                           \
    ZLV_PLACEHOLDER(m, zlv_placeholder_ctx, ZLV_PLACEHOLDER_##type)

ZLV_PLACEHOLDER_OF(zlv_stream_upstream_hash_module, STRM)
ZLV_PLACEHOLDER_OF(zlv_stream_upstream_least_conn_module, STRM)
ZLV_PLACEHOLDER_OF(zlv_stream_upstream_random_module, STRM)
