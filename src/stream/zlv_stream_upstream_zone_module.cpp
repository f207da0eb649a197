// zlv_stream_upstream_zone_module.cpp -- `zone` in a stream upstream block:
// the block's peer lists live in a named shared zone, so that session
// counts, failures, weights and saved TLS sessions are shared by all
// workers.
//
// A thin wrapper over the protocol-free zone (core/zlv_upstream_zone.h):
// this file only knows where the stream blocks are.
#include "stream/zlv_stream.h"
#include "core/zlv_upstream_zone.h"

static char *zlv_stream_upstream_zone(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

static zlv_command_t zlv_stream_upstream_zone_commands[] = {
    {zlv_string("zone"), ZLV_STREAM_UPS_CONF | ZLV_CONF_TAKE12, zlv_stream_upstream_zone, 0, 0,
     nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_upstream_zone_module_ctx = {nullptr, nullptr, nullptr,
                                                                  nullptr, nullptr, nullptr};

zlv_module_t zlv_stream_upstream_zone_module = {ZLV_MODULE_V1,
                                                &zlv_stream_upstream_zone_module_ctx,
                                                zlv_stream_upstream_zone_commands,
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
zlv_stream_upstream_init_zone(zlv_shm_zone_t *shm_zone, void *)
{
    static const zlv_upstream_zone_layout_t layout = {
        offsetof(zlv_stream_upstream_srv_conf_t, shm_zone),
        offsetof(zlv_stream_upstream_srv_conf_t, peer) + offsetof(zlv_stream_upstream_peer_t, data),
    };

    return zlv_upstream_zone_init(shm_zone, &layout);
}

static char *
zlv_stream_upstream_zone(zlv_conf_t *cf, zlv_command_t *, void *)
{
    auto *uscf = (zlv_stream_upstream_srv_conf_t *) zlv_stream_conf_get_module_srv_conf(
        cf, zlv_stream_upstream_module);
    auto *umcf = (zlv_stream_upstream_main_conf_t *) zlv_stream_conf_get_module_main_conf(
        cf, zlv_stream_upstream_module);

    uscf->shm_zone = zlv_upstream_zone_add(cf, (zlv_str_t *) cf->args->elts, cf->args->nelts,
                                           &zlv_stream_upstream_module,
                                           zlv_stream_upstream_init_zone, &umcf->upstreams);

    return uscf->shm_zone ? ZLV_CONF_OK : ZLV_CONF_ERROR;
}
