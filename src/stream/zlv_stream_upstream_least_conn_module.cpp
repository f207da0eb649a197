// zlv_stream_upstream_least_conn_module.cpp -- `least_conn` in stream
// upstream blocks: the directive and the set-up; the choice is the core's
// (core/zlv_upstream_least_conn.h), shared with the HTTP twin.
#include "core/zlv_upstream_least_conn.h"
#include "stream/zlv_stream.h"

// Directs each session to the peer chosen by the core's least-connections code, using unchanged
// round-robin lists and state. Control passes through three steps: the directive registers an init
// function, that function builds the lists at the end of configuration, and the session function
// it installs swaps in the getter. Each of the last two calls its round-robin counterpart first
// and then overrides a single hook. There are no settings of its own, so the module needs no
// configuration structure.
static char *zlv_stream_upstream_least_conn(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

// The offset is 0 because the handler ignores its conf argument; zlv_stream_upstream_set_balancer
// finds the block's record through cf.
static zlv_command_t zlv_stream_upstream_least_conn_commands[] = {
    {zlv_string("least_conn"), ZLV_STREAM_UPS_CONF | ZLV_CONF_NOARGS,
     zlv_stream_upstream_least_conn, 0, 0, nullptr},
    zlv_null_command};

static zlv_stream_module_t zlv_stream_upstream_least_conn_module_ctx = {nullptr, nullptr, nullptr,
                                                                        nullptr, nullptr, nullptr};

zlv_module_t zlv_stream_upstream_least_conn_module = {ZLV_MODULE_V1,
                                                      &zlv_stream_upstream_least_conn_module_ctx,
                                                      zlv_stream_upstream_least_conn_commands,
                                                      ZLV_STREAM_MODULE,
                                                      nullptr,
                                                      nullptr,
                                                      nullptr,
                                                      nullptr,
                                                      nullptr,
                                                      nullptr,
                                                      nullptr,
                                                      ZLV_MODULE_V1_PADDING};

// Adapts the core's function to the getter signature by adding the round-robin getter as a third
// argument.
static zlv_int_t
zlv_stream_upstream_get_least_conn_peer(zlv_peer_connection_t *pc, void *data)
{
    return zlv_upstream_get_least_conn_peer(pc, (zlv_upstream_rr_peer_data_t *) data,
                                            zlv_stream_upstream_get_round_robin_peer);
}

static zlv_int_t
zlv_stream_upstream_init_least_conn_peer(zlv_stream_session_t *s,
                                         zlv_stream_upstream_srv_conf_t *us)
{
    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "init least conn peer");

    // pc->data is not prepared here, unlike in the hash and random methods, as the plain
    // round-robin state is all this method uses.
    if (zlv_stream_upstream_init_round_robin_peer(s, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Comes after the round-robin set-up so that this getter is the one that remains. The notify
    // and session hooks from that set-up stay in place.
    s->upstream->peer.get = zlv_stream_upstream_get_least_conn_peer;

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_upstream_init_least_conn(zlv_conf_t *cf, zlv_stream_upstream_srv_conf_t *us)
{
    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, cf->log, 0, "init least conn");

    if (zlv_stream_upstream_init_round_robin(cf, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Replaces the session function that the round-robin call has just stored, so it must follow
    // that call.
    us->peer.init = zlv_stream_upstream_init_least_conn_peer;

    return ZLV_OK;
}

static char *
zlv_stream_upstream_least_conn(zlv_conf_t *cf, zlv_command_t *, void *)
{
    // The flags equal those of a block without a balancing directive, so every `server` parameter
    // stays allowed, `backup` included.
    zlv_stream_upstream_set_balancer(
        cf, zlv_stream_upstream_init_least_conn,
        ZLV_STREAM_UPSTREAM_CREATE | ZLV_STREAM_UPSTREAM_WEIGHT | ZLV_STREAM_UPSTREAM_MAX_CONNS
            | ZLV_STREAM_UPSTREAM_MAX_FAILS | ZLV_STREAM_UPSTREAM_FAIL_TIMEOUT
            | ZLV_STREAM_UPSTREAM_DOWN | ZLV_STREAM_UPSTREAM_BACKUP);

    return ZLV_CONF_OK;
}
