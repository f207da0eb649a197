// zlv_http_upstream_round_robin.cpp -- the default HTTP balancer and the
// base of all others, over the protocol-free round-robin core.
//
// The lists are built once per configuration load from the block's server
// lines, or from the addresses of an implicit block's host name (max_fails
// 1, fail_timeout 10); a name resolved per request gets a list in the
// request's pool whose failures are never counted (max_fails 0). The
// choice, the release and the saved sessions are the core's.
#include "http/upstream/zlv_http_upstream_round_robin.h"

// Connects the HTTP upstream framework to the shared round-robin core in two stages. At
// configuration time the block's peer list is built once and stored in its peer.data, with an init
// hook beside it; for a request, that hook ties per-request data to the list and installs the
// choice and session functions on the peer connection. A name resolved per request skips the first
// stage: its list is made from the addresses at hand and then goes through the same per-request
// setup.
zlv_int_t
zlv_http_upstream_init_round_robin(zlv_conf_t *cf, zlv_http_upstream_srv_conf_t *us)
{
    us->peer.init = zlv_http_upstream_init_round_robin_peer;
    us->peer.data =
        zlv_upstream_rr_init_block(cf, us->servers, &us->host, us->port, us->file_name, us->line);

    return us->peer.data ? ZLV_OK : ZLV_ERROR;
}

zlv_int_t
zlv_http_upstream_rr_peer_data_init(zlv_pool_t *pool, zlv_http_upstream_rr_peer_data_t *rrp,
                                    zlv_http_upstream_rr_peers_t *peers, zlv_peer_connection_t *pc)
{
    // Saved across the core's init and put back below, so the caller's own record stays in place
    // whatever that call stores there.
    void *data = pc->data;

    if (zlv_upstream_rr_init_peer(pool, pc, peers, rrp) != ZLV_OK) {
        return ZLV_ERROR;
    }

    pc->data = data;
    // Assigned after the core's init, so that the wrapper which clears the cached flag is the one
    // that stays.
    pc->get = zlv_http_upstream_get_round_robin_peer;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_init_round_robin_peer(zlv_http_request_t *r, zlv_http_upstream_srv_conf_t *us)
{
    zlv_http_upstream_t *u = r->upstream;

    auto *rrp = (zlv_http_upstream_rr_peer_data_t *) u->peer.data;

    // A record already in the slot is reused and read as round-robin data, so a larger record put
    // there by another balancer must begin with that data.
    if (rrp == nullptr) {
        rrp = (zlv_http_upstream_rr_peer_data_t *) zlv_palloc(
            r->pool, sizeof(zlv_http_upstream_rr_peer_data_t));
        if (rrp == nullptr) {
            return ZLV_ERROR;
        }
        u->peer.data = rrp;
    }

    auto *peers = (zlv_http_upstream_rr_peers_t *) us->peer.data;

    if (zlv_http_upstream_rr_peer_data_init(r->pool, rrp, peers, &u->peer) != ZLV_OK) {
        return ZLV_ERROR;
    }

    u->peer.set_session = zlv_upstream_rr_set_session;
    u->peer.save_session = zlv_upstream_rr_save_session;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_create_round_robin_peer(zlv_http_request_t *r, zlv_http_upstream_resolved_t *ur)
{
    auto *rrp = (zlv_http_upstream_rr_peer_data_t *) r->upstream->peer.data;

    if (rrp == nullptr) {
        rrp = (zlv_http_upstream_rr_peer_data_t *) zlv_palloc(
            r->pool, sizeof(zlv_http_upstream_rr_peer_data_t));
        if (rrp == nullptr) {
            return ZLV_ERROR;
        }
        r->upstream->peer.data = rrp;
    }

    zlv_http_upstream_rr_peers_t *peers;

    if (ur->sockaddr) {
        // An address given literally: one peer, named by the record.
        zlv_addr_t addr;
        addr.sockaddr = ur->sockaddr;
        addr.socklen = ur->socklen;
        // The host stands in when the record carries no name of its own.
        addr.name = ur->name.data ? ur->name : ur->host;

        peers = zlv_upstream_rr_from_addrs(r->pool, &addr, 1, &ur->host, 0, 0);

    } else {
        auto *addrs = (zlv_addr_t *) zlv_palloc(r->pool, sizeof(zlv_addr_t) * ur->naddrs);
        if (addrs == nullptr) {
            return ZLV_ERROR;
        }

        for (zlv_uint_t i = 0; i < ur->naddrs; i++) {
            zlv_socklen_t len = ur->addrs[i].socklen;

            auto *sa = (w32_sockaddr *) zlv_palloc(r->pool, len);
            if (sa == nullptr) {
                return ZLV_ERROR;
            }
            // The port is written into a copy, leaving the resolved addresses unchanged, and
            // before zlv_sock_ntop turns the address into text.
            zlv_memcpy(sa, ur->addrs[i].sockaddr, len);
            zlv_inet_set_port(sa, ur->port);

            auto *p = (u_char *) zlv_pnalloc(r->pool, ZLV_SOCKADDR_STRLEN);
            if (p == nullptr) {
                return ZLV_ERROR;
            }

            addrs[i].sockaddr = sa;
            addrs[i].socklen = len;
            addrs[i].name.data = p;
            addrs[i].name.len = zlv_sock_ntop(sa, len, p, ZLV_SOCKADDR_STRLEN, 1);
        }

        peers = zlv_upstream_rr_from_addrs(r->pool, addrs, ur->naddrs, &ur->host, 0, 0);
    }

    if (peers == nullptr) {
        return ZLV_ERROR;
    }

    if (zlv_http_upstream_rr_peer_data_init(r->pool, rrp, peers, &r->upstream->peer) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // This list lives in the request's pool, so a session saved in it could not serve a later
    // request; the empty functions take the place of the core's.
    r->upstream->peer.set_session = zlv_upstream_rr_empty_set_session;
    r->upstream->peer.save_session = zlv_upstream_rr_empty_save_session;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_get_round_robin_peer(zlv_peer_connection_t *pc, void *data)
{
    // Cleared before the choice, so the flag is down even when no peer is found.
    pc->cached = 0;

    return zlv_upstream_rr_get_peer(pc, data);
}

void
zlv_http_upstream_free_round_robin_peer(zlv_peer_connection_t *pc, void *data, zlv_uint_t state)
{
    zlv_upstream_rr_free_peer(pc, data, state);
}

// The init hook above installs the core's session functions directly, so code added to this
// wrapper would not run for the peers it sets up.
zlv_int_t
zlv_http_upstream_set_round_robin_peer_session(zlv_peer_connection_t *pc, void *data)
{
    return zlv_upstream_rr_set_session(pc, data);
}

void
zlv_http_upstream_save_round_robin_peer_session(zlv_peer_connection_t *pc, void *data)
{
    zlv_upstream_rr_save_session(pc, data);
}
