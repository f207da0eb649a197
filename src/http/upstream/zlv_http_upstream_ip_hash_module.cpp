// zlv_http_upstream_ip_hash_module.cpp -- the `ip_hash` balancer: the
// client's network picks the server, so one client keeps reaching one
// server while it is usable.
//
// The hash covers the first three bytes of an IPv4 address (its /24) and
// all sixteen of an IPv6 one. The choice looks only at the round-robin
// lists, the per-request data and the peer connection; only the set-up
// reads the client address from the request.
//
// Subtle: every rejected candidate counts as a probe and the running hash
// carries over from probe to probe; after 20 the round-robin choice takes
// over, so peers that are all unusable end in its BUSY, not a loop.
#include "http/upstream/zlv_http_upstream_round_robin.h"
#include "core/zlv_upstream_peer.h"

namespace {

constexpr zlv_uint_t ZLV_IP_HASH_MAX_TRIES = 20;

struct zlv_http_upstream_ip_hash_peer_data_t {
    // First: the round-robin operations work on this record directly.
    zlv_http_upstream_rr_peer_data_t rrp;
    zlv_uint_t hash;
    u_char addrlen;
    u_char *addr;
    u_char tries;
    zlv_event_get_peer_pt get_rr_peer;
};

char *zlv_http_upstream_ip_hash(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_upstream_ip_hash_commands[] = {

    {zlv_string("ip_hash"), ZLV_HTTP_UPS_CONF | ZLV_CONF_NOARGS, zlv_http_upstream_ip_hash, 0, 0,
     nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_upstream_ip_hash_module_ctx = {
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

zlv_module_t zlv_http_upstream_ip_hash_module = {
    ZLV_MODULE_V1,
    &zlv_http_upstream_ip_hash_module_ctx,
    zlv_http_upstream_ip_hash_commands,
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

u_char zlv_http_upstream_ip_hash_pseudo_addr[3];

zlv_int_t
zlv_http_upstream_get_ip_hash_peer(zlv_peer_connection_t *pc, void *data)
{
    auto *iphp = (zlv_http_upstream_ip_hash_peer_data_t *) data;
    zlv_http_upstream_rr_peers_t *peers = iphp->rrp.peers;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get ip hash peer, try: %ui", pc->tries);

    zlv_upstream_rr_peers_rlock(peers);

    if (iphp->tries > ZLV_IP_HASH_MAX_TRIES || peers->single) {
        zlv_upstream_rr_peers_unlock(peers);
        return iphp->get_rr_peer(pc, &iphp->rrp);
    }

    pc->cached = 0;
    pc->connection = nullptr;

    time_t now = zlv_time();
    zlv_uint_t hash = iphp->hash;

    for (;;) {
        for (zlv_uint_t i = 0; i < iphp->addrlen; i++) {
            hash = (hash * 113 + iphp->addr[i]) % 6271;
        }

        zlv_uint_t w = hash % peers->total_weight;
        zlv_http_upstream_rr_peer_t *peer = peers->peer;
        zlv_uint_t p = 0;

        while (w >= (zlv_uint_t) peer->weight) {
            w -= peer->weight;
            peer = peer->next;
            p++;
        }

        if (!zlv_upstream_peer_tried(&iphp->rrp, p)) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get ip hash peer, hash: %ui %04XL", p,
                          (uint64_t) ((uintptr_t) 1 << p % ZLV_UPSTREAM_TRIED_BITS));

            zlv_upstream_rr_peer_lock(peers, peer);

            if (zlv_upstream_peer_usable(peer, now)) {
                zlv_upstream_peer_take(pc, &iphp->rrp, peer, p, now);
                zlv_upstream_rr_peer_unlock(peers, peer);
                zlv_upstream_rr_peers_unlock(peers);
                iphp->hash = hash;
                return ZLV_OK;
            }

            zlv_upstream_rr_peer_unlock(peers, peer);
        }

        if (++iphp->tries > ZLV_IP_HASH_MAX_TRIES) {
            zlv_upstream_rr_peers_unlock(peers);
            return iphp->get_rr_peer(pc, &iphp->rrp);
        }
    }
}

zlv_int_t
zlv_http_upstream_init_ip_hash_peer(zlv_http_request_t *r, zlv_http_upstream_srv_conf_t *us)
{
    auto *iphp = (zlv_http_upstream_ip_hash_peer_data_t *) zlv_palloc(
        r->pool, sizeof(zlv_http_upstream_ip_hash_peer_data_t));
    if (iphp == nullptr) {
        return ZLV_ERROR;
    }

    r->upstream->peer.data = &iphp->rrp;

    if (zlv_http_upstream_init_round_robin_peer(r, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    r->upstream->peer.get = zlv_http_upstream_get_ip_hash_peer;
    iphp->get_rr_peer = zlv_http_upstream_get_round_robin_peer;

    w32_sockaddr *sa = r->connection->sockaddr;

    switch (sa->sa_family) {
    case W32_AF_INET:
        iphp->addr = (u_char *) &((w32_sockaddr_in *) sa)->sin_addr;
        iphp->addrlen = 3;
        break;

    case W32_AF_INET6:
        iphp->addr = (u_char *) &((w32_sockaddr_in6 *) sa)->sin6_addr;
        iphp->addrlen = 16;
        break;

    default:
        iphp->addr = zlv_http_upstream_ip_hash_pseudo_addr;
        iphp->addrlen = 3;
    }

    iphp->hash = 89;
    iphp->tries = 0;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_init_ip_hash(zlv_conf_t *cf, zlv_http_upstream_srv_conf_t *us)
{
    if (zlv_http_upstream_init_round_robin(cf, us) != ZLV_OK) {
        return ZLV_ERROR;
    }

    us->peer.init = zlv_http_upstream_init_ip_hash_peer;

    return ZLV_OK;
}

char *
zlv_http_upstream_ip_hash(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *uscf = (zlv_http_upstream_srv_conf_t *) zlv_http_conf_get_module_srv_conf(
        cf, zlv_http_upstream_module);

    if (uscf->peer.init_upstream) {
        zlv_conf_log_error(ZLV_LOG_WARN, cf, 0, "load balancing method redefined");
    }

    uscf->peer.init_upstream = zlv_http_upstream_init_ip_hash;

    uscf->flags = ZLV_HTTP_UPSTREAM_CREATE | ZLV_HTTP_UPSTREAM_WEIGHT | ZLV_HTTP_UPSTREAM_MAX_CONNS
                  | ZLV_HTTP_UPSTREAM_MAX_FAILS | ZLV_HTTP_UPSTREAM_FAIL_TIMEOUT
                  | ZLV_HTTP_UPSTREAM_DOWN;

    return ZLV_CONF_OK;
}

} // namespace
