// zlv_http_upstream_least_conn_module.cpp -- the `least_conn` balancer:
// each attempt goes to the usable peer with the fewest active connections
// relative to its weight; ties go by the smooth weighted round robin.
//
// Ratios conns/weight are compared by cross-multiplication, never divided.
// The choice reads only the peer lists, the round-robin per-request data
// and the peer connection, so the stream proxy can call it as it is.
// Backup servers are kept: when no primary peer is usable the choice runs
// again on the backup list.
#include "http/upstream/zlv_http_upstream_round_robin.h"

namespace {

char *zlv_http_upstream_least_conn(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_upstream_least_conn_commands[] = {

    {zlv_string("least_conn"), ZLV_HTTP_UPS_CONF | ZLV_CONF_NOARGS, zlv_http_upstream_least_conn, 0,
     0, nullptr},

    zlv_null_command};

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

bool
zlv_least_conn_usable(zlv_http_upstream_rr_peer_data_t *rrp, zlv_http_upstream_rr_peer_t *peer,
                      zlv_uint_t i, time_t now)
{
    zlv_uint_t n = i / (8 * sizeof(uintptr_t));
    uintptr_t m = (uintptr_t)1 << i % (8 * sizeof(uintptr_t));

    return !(rrp->tried[n] & m) && !peer->down &&
           !(peer->max_fails && peer->fails >= peer->max_fails &&
             now - peer->checked <= peer->fail_timeout) &&
           !(peer->max_conns && peer->conns >= peer->max_conns);
}

zlv_int_t
zlv_http_upstream_get_least_conn_peer(zlv_peer_connection_t *pc, void *data)
{
    auto *rrp = (zlv_http_upstream_rr_peer_data_t *)data;
    zlv_http_upstream_rr_peers_t *peers = rrp->peers;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get least conn peer, try: %ui", pc->tries);

    if (peers->single) {
        return zlv_http_upstream_get_round_robin_peer(pc, rrp);
    }

    pc->cached = 0;
    pc->connection = nullptr;

    time_t now = zlv_time();

    zlv_http_upstream_rr_peer_t *best = nullptr;
    zlv_uint_t p = 0;
    bool many = false;

    zlv_uint_t i = 0;
    for (zlv_http_upstream_rr_peer_t *peer = peers->peer; peer; peer = peer->next, i++) {
        if (!zlv_least_conn_usable(rrp, peer, i, now)) {
            continue;
        }

        if (best == nullptr || peer->conns * best->weight < best->conns * peer->weight) {
            best = peer;
            many = false;
            p = i;

        } else if (peer->conns * best->weight == best->conns * peer->weight) {
            many = true;
        }
    }

    if (best == nullptr) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get least conn peer, no peer found");

        if (peers->next) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get least conn peer, backup servers");

            rrp->peers = peers->next;

            zlv_uint_t n =
                (rrp->peers->number + (8 * sizeof(uintptr_t) - 1)) / (8 * sizeof(uintptr_t));
            for (zlv_uint_t k = 0; k < n; k++) {
                rrp->tried[k] = 0;
            }

            zlv_int_t rc = zlv_http_upstream_get_least_conn_peer(pc, rrp);
            if (rc != ZLV_BUSY) {
                return rc;
            }
        }

        pc->name = peers->name;
        return ZLV_BUSY;
    }

    zlv_int_t total = 0;

    if (many) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get least conn peer, many");

        zlv_http_upstream_rr_peer_t *first = best;
        zlv_uint_t fi = p;
        best = nullptr;

        i = fi;
        for (zlv_http_upstream_rr_peer_t *peer = first; peer; peer = peer->next, i++) {
            if (peer->conns * first->weight != first->conns * peer->weight) {
                continue;
            }

            if (!zlv_least_conn_usable(rrp, peer, i, now)) {
                continue;
            }

            peer->current_weight += peer->effective_weight;
            total += peer->effective_weight;

            if (peer->effective_weight < peer->weight) {
                peer->effective_weight++;
            }

            if (best == nullptr || peer->current_weight > best->current_weight) {
                best = peer;
                p = i;
            }
        }
    }

    best->current_weight -= total;

    if (now - best->checked > best->fail_timeout) {
        best->checked = now;
    }

    pc->sockaddr = best->sockaddr;
    pc->socklen = best->socklen;
    pc->name = &best->name;

    best->conns++;

    rrp->current = best;

    zlv_uint_t n = p / (8 * sizeof(uintptr_t));
    uintptr_t m = (uintptr_t)1 << p % (8 * sizeof(uintptr_t));
    rrp->tried[n] |= m;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_init_least_conn_peer(zlv_http_request_t *r, zlv_http_upstream_srv_conf_t *us)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "init least conn peer");

    if (zlv_http_upstream_init_round_robin_peer(r, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    r->upstream->peer.get = zlv_http_upstream_get_least_conn_peer;

    return ZLV_OK;
}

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
    auto *uscf = (zlv_http_upstream_srv_conf_t *)zlv_http_conf_get_module_srv_conf(
        cf, zlv_http_upstream_module);

    if (uscf->peer.init_upstream) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "load balancing method redefined");
    }

    uscf->peer.init_upstream = zlv_http_upstream_init_least_conn;

    uscf->flags = ZLV_HTTP_UPSTREAM_CREATE | ZLV_HTTP_UPSTREAM_WEIGHT |
                  ZLV_HTTP_UPSTREAM_MAX_CONNS | ZLV_HTTP_UPSTREAM_MAX_FAILS |
                  ZLV_HTTP_UPSTREAM_FAIL_TIMEOUT | ZLV_HTTP_UPSTREAM_DOWN |
                  ZLV_HTTP_UPSTREAM_BACKUP;

    return ZLV_CONF_OK;
}

} // namespace
