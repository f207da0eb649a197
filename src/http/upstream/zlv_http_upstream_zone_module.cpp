// zlv_http_upstream_zone_module.cpp -- `zone` in an upstream block: the
// block's peer lists live in a named shared zone, so that every worker sees
// the same connection counts, failures, weights and saved TLS sessions.
//
// A thin wrapper over the protocol-free zone (core/zlv_upstream_zone.h):
// this file only knows where the HTTP blocks are. Several blocks may share
// one zone; their lists are chained in the order of the upstream module's
// blocks, which is the same in the master and in every worker.
#include "http/upstream/zlv_http_upstream_round_robin.h"
#include "core/zlv_upstream_zone.h"

namespace {

char *zlv_http_upstream_zone(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_upstream_zone_commands[] = {

    {zlv_string("zone"), ZLV_HTTP_UPS_CONF | ZLV_CONF_TAKE12, zlv_http_upstream_zone, 0, 0,
     nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_upstream_zone_module_ctx = {
    nullptr, // preconfiguration
    nullptr, // postconfiguration
    nullptr, // create main configuration
    nullptr, // init main configuration
    nullptr, // create server configuration
    nullptr, // merge server configuration
    nullptr, // create location configuration
    nullptr, // merge location configuration
};

} // namespace

zlv_module_t zlv_http_upstream_zone_module = {
    ZLV_MODULE_V1,
    &zlv_http_upstream_zone_module_ctx,
    zlv_http_upstream_zone_commands,
    ZLV_HTTP_MODULE,
    nullptr, // init_master
    nullptr, // init_module
    nullptr, // init_process
    nullptr, // init_thread
    nullptr, // exit_thread
    nullptr, // exit_process
    nullptr, // exit_master
    ZLV_MODULE_V1_PADDING,
};

namespace {

zlv_int_t
zlv_http_upstream_init_zone(zlv_shm_zone_t *shm_zone, void *)
{
    static const zlv_upstream_zone_layout_t layout = {
        offsetof(zlv_http_upstream_srv_conf_t, shm_zone),
        offsetof(zlv_http_upstream_srv_conf_t, peer) + offsetof(zlv_http_upstream_peer_t, data),
    };

    return zlv_upstream_zone_init(shm_zone, &layout);
}

char *
zlv_http_upstream_zone(zlv_conf_t *cf, zlv_command_t *, void *)
{
    auto *uscf = (zlv_http_upstream_srv_conf_t *) zlv_http_conf_get_module_srv_conf(
        cf, zlv_http_upstream_module);
    auto *umcf = (zlv_http_upstream_main_conf_t *) zlv_http_conf_get_module_main_conf(
        cf, zlv_http_upstream_module);

    uscf->shm_zone = zlv_upstream_zone_add(cf, (zlv_str_t *) cf->args->elts, cf->args->nelts,
                                           &zlv_http_upstream_module, zlv_http_upstream_init_zone,
                                           &umcf->upstreams);

    return uscf->shm_zone ? ZLV_CONF_OK : ZLV_CONF_ERROR;
}

} // namespace
