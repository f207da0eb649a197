// zlv_http_upstream_least_conn_module.cpp -- the `least_conn` balancer of
// HTTP upstream blocks: the directive and the set-up; the choice is the
// core's (core/zlv_upstream_least_conn.h), shared with the stream twin.
#include "http/upstream/zlv_http_upstream_round_robin.h"
#include "core/zlv_upstream_least_conn.h"

namespace {

char *zlv_http_upstream_least_conn(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_upstream_least_conn_commands[] = {

    {zlv_string("least_conn"), ZLV_HTTP_UPS_CONF | ZLV_CONF_NOARGS, zlv_http_upstream_least_conn, 0,
     0, nullptr},

    zlv_null_command};

// The method has no settings of its own, so no create callback is needed, and the directive
// handler leaves its conf argument unused.
zlv_http_module_t zlv_http_upstream_least_conn_module_ctx = {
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

zlv_module_t zlv_http_upstream_least_conn_module = {
    ZLV_MODULE_V1,
    &zlv_http_upstream_least_conn_module_ctx,
    zlv_http_upstream_least_conn_commands,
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

// Adapts the core choice to the `get` signature. The cast holds only while the HTTP and core
// round-robin records share one layout, which the hash module checks at compile time. The
// round-robin choice is passed in because the core is shared with stream.
zlv_int_t
zlv_http_upstream_get_least_conn_peer(zlv_peer_connection_t *pc, void *data)
{
    return zlv_upstream_get_least_conn_peer(pc, (zlv_upstream_rr_peer_data_t *) data,
                                            zlv_http_upstream_get_round_robin_peer);
}

// Unlike hash and ip_hash, this allocates no record of its own: the round-robin per-request data
// is all the choice needs, and it stays in peer.data as set up.
zlv_int_t
zlv_http_upstream_init_least_conn_peer(zlv_http_request_t *r, zlv_http_upstream_srv_conf_t *us)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "init least conn peer");

    if (zlv_http_upstream_init_round_robin_peer(r, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Only `get` is replaced, after the round-robin set-up, so the rest of what that set-up
    // installed stays in force.
    r->upstream->peer.get = zlv_http_upstream_get_least_conn_peer;

    return ZLV_OK;
}

// Runs at configuration end, called through init_upstream either directly or by the keepalive
// wrapper, which saves us->peer.init afterwards and calls it for each request.
zlv_int_t
zlv_http_upstream_init_least_conn(zlv_conf_t *cf, zlv_http_upstream_srv_conf_t *us)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, cf->log, 0, "init least conn");

    if (zlv_http_upstream_init_round_robin(cf, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    us->peer.init = zlv_http_upstream_init_least_conn_peer;

    return ZLV_OK;
}

char *
zlv_http_upstream_least_conn(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *uscf = (zlv_http_upstream_srv_conf_t *) zlv_http_conf_get_module_srv_conf(
        cf, zlv_http_upstream_module);

    // Also true when `keepalive` came first; the assignment below would then replace its wrapper.
    if (uscf->peer.init_upstream) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "load balancing method redefined");
    }

    uscf->peer.init_upstream = zlv_http_upstream_init_least_conn;

    // Includes ZLV_HTTP_UPSTREAM_BACKUP, which the two hash methods leave out.
    uscf->flags = ZLV_HTTP_UPSTREAM_CREATE | ZLV_HTTP_UPSTREAM_WEIGHT | ZLV_HTTP_UPSTREAM_MAX_CONNS
                  | ZLV_HTTP_UPSTREAM_MAX_FAILS | ZLV_HTTP_UPSTREAM_FAIL_TIMEOUT
                  | ZLV_HTTP_UPSTREAM_DOWN | ZLV_HTTP_UPSTREAM_BACKUP;

    return ZLV_CONF_OK;
}

} // namespace
