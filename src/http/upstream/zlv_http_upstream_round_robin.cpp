// zlv_http_upstream_round_robin.cpp -- the default balancer and the base of
// all others: peer lists built once per configuration load, a smooth
// weighted round-robin choice per attempt, failure accounting with
// max_fails and fail_timeout, and the switch to the backup list.
//
// Smooth weighting: every pass adds each usable peer's effective weight to
// its current weight and picks the largest; the winner then loses the sum
// of the effective weights. Weights 5, 1, 1 give a a b a c a a, not five
// a's in a row. A failure lowers the effective weight by weight/max_fails;
// it climbs back by one per pass, so a recovered peer gets its share back
// gradually.
//
// Subtle:
// - A list with exactly one peer and no backup never counts failures and
//   drops the request's tries to 0 on release: there is nobody to retry.
// - A disabled peer becomes usable again once fail_timeout has passed since
//   `checked`; the request that then picks it moves `checked` to now, so
//   exactly one request probes it. Its success (accessed < checked) clears
//   the failures.
// - Peer lists in a shared zone take the list lock, then the peer lock;
//   lists in process memory (the only ones built so far) take none.
#include "http/upstream/zlv_http_upstream_round_robin.h"

#define zlv_http_upstream_rr_peers_wlock(peers)                                                    \
    if ((peers)->shpool) {                                                                         \
        zlv_rwlock_wlock(&(peers)->rwlock);                                                        \
    }
#define zlv_http_upstream_rr_peers_rlock(peers)                                                    \
    if ((peers)->shpool) {                                                                         \
        zlv_rwlock_rlock(&(peers)->rwlock);                                                        \
    }
#define zlv_http_upstream_rr_peers_unlock(peers)                                                   \
    if ((peers)->shpool) {                                                                         \
        zlv_rwlock_unlock(&(peers)->rwlock);                                                       \
    }
#define zlv_http_upstream_rr_peer_lock(peers, peer)                                                \
    if ((peers)->shpool) {                                                                         \
        zlv_rwlock_wlock(&(peer)->lock);                                                           \
    }
#define zlv_http_upstream_rr_peer_unlock(peers, peer)                                              \
    if ((peers)->shpool) {                                                                         \
        zlv_rwlock_unlock(&(peer)->lock);                                                          \
    }

namespace {

// Fills `n` peers from the servers whose backup flag equals `backup`;
// answers the list or none without memory.
zlv_http_upstream_rr_peers_t *
zlv_http_upstream_rr_build(zlv_conf_t *cf, zlv_http_upstream_srv_conf_t *us, bool backup,
                           zlv_uint_t *count)
{
    auto *server = (zlv_http_upstream_server_t *)us->servers->elts;

    zlv_uint_t n = 0, w = 0, t = 0;

    for (zlv_uint_t i = 0; i < us->servers->nelts; i++) {
        if ((bool)server[i].backup != backup) {
            continue;
        }
        n += server[i].naddrs;
        w += server[i].naddrs * server[i].weight;
        if (!server[i].down) {
            t += server[i].naddrs;
        }
    }

    *count = n;

    if (n == 0) {
        return nullptr;
    }

    auto *peers =
        (zlv_http_upstream_rr_peers_t *)zlv_pcalloc(cf->pool, sizeof(zlv_http_upstream_rr_peers_t));
    auto *peer = (zlv_http_upstream_rr_peer_t *)zlv_pcalloc(
        cf->pool, sizeof(zlv_http_upstream_rr_peer_t) * n);
    if (peers == nullptr || peer == nullptr) {
        *count = (zlv_uint_t)-1;
        return nullptr;
    }

    peers->single = (n == 1);
    peers->number = n;
    peers->weighted = (w != n);
    peers->total_weight = w;
    peers->tries = t;
    peers->name = &us->host;

    zlv_uint_t k = 0;
    zlv_http_upstream_rr_peer_t **peerp = &peers->peer;

    for (zlv_uint_t i = 0; i < us->servers->nelts; i++) {
        if ((bool)server[i].backup != backup) {
            continue;
        }

        for (zlv_uint_t j = 0; j < server[i].naddrs; j++) {
            peer[k].sockaddr = server[i].addrs[j].sockaddr;
            peer[k].socklen = server[i].addrs[j].socklen;
            peer[k].name = server[i].addrs[j].name;
            peer[k].weight = (zlv_int_t)server[i].weight;
            peer[k].effective_weight = (zlv_int_t)server[i].weight;
            peer[k].current_weight = 0;
            peer[k].max_conns = server[i].max_conns;
            peer[k].max_fails = server[i].max_fails;
            peer[k].fail_timeout = server[i].fail_timeout;
            peer[k].down = server[i].down;
            peer[k].server = server[i].name;

            *peerp = &peer[k];
            peerp = &peer[k].next;
            k++;
        }
    }

    return peers;
}

zlv_http_upstream_rr_peer_t *
zlv_http_upstream_get_peer(zlv_http_upstream_rr_peer_data_t *rrp)
{
    zlv_time_t now = zlv_time();

    zlv_http_upstream_rr_peer_t *best = nullptr;
    zlv_int_t total = 0;
    uintptr_t p = 0;

    zlv_uint_t i = 0;
    for (auto *peer = rrp->peers->peer; peer; peer = peer->next, i++) {
        uintptr_t n = i / (8 * sizeof(uintptr_t));
        uintptr_t m = (uintptr_t)1 << i % (8 * sizeof(uintptr_t));

        if (rrp->tried[n] & m) {
            continue;
        }

        if (peer->down) {
            continue;
        }

        if (peer->max_fails && peer->fails >= peer->max_fails &&
            now - peer->checked <= peer->fail_timeout) {
            continue;
        }

        if (peer->max_conns && peer->conns >= peer->max_conns) {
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

    if (best == nullptr) {
        return nullptr;
    }

    rrp->current = best;

    uintptr_t n = p / (8 * sizeof(uintptr_t));
    uintptr_t m = (uintptr_t)1 << p % (8 * sizeof(uintptr_t));

    rrp->tried[n] |= m;

    best->current_weight -= total;

    if (now - best->checked > best->fail_timeout) {
        best->checked = now;
    }

    return best;
}

// The sessions saved in process memory go with the configuration.
void
zlv_http_upstream_rr_free_sessions(void *data)
{
    for (auto *peers = (zlv_http_upstream_rr_peers_t *)data; peers; peers = peers->next) {
        for (auto *peer = peers->peer; peer; peer = peer->next) {
            if (peer->ssl_session && peers->shpool == nullptr) {
                SSL_SESSION_free((SSL_SESSION *)peer->ssl_session);
                peer->ssl_session = nullptr;
            }
        }
    }
}

zlv_int_t
zlv_http_upstream_empty_set_session(zlv_peer_connection_t *, void *)
{
    return ZLV_OK;
}

void
zlv_http_upstream_empty_save_session(zlv_peer_connection_t *, void *)
{
}

} // namespace

zlv_int_t
zlv_http_upstream_init_round_robin(zlv_conf_t *cf, zlv_http_upstream_srv_conf_t *us)
{
    us->peer.init = zlv_http_upstream_init_round_robin_peer;

    if (us->servers) {
        zlv_uint_t n;
        auto *peers = zlv_http_upstream_rr_build(cf, us, false, &n);

        if (n == (zlv_uint_t)-1) {
            return ZLV_ERROR;
        }

        if (n == 0) {
            zlv_log_error(ZLV_LOG_EMERG, cf->log, 0, "no servers in upstream \"%V\" in %s:%ui",
                          &us->host, us->file_name, us->line);
            return ZLV_ERROR;
        }

        us->peer.data = peers;

        zlv_uint_t nb;
        auto *backup = zlv_http_upstream_rr_build(cf, us, true, &nb);

        if (nb == (zlv_uint_t)-1) {
            return ZLV_ERROR;
        }

        if (backup) {
            backup->single = 0;
            peers->single = 0;
            peers->next = backup;
        }

        zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(cf->pool, 0);
        if (cln == nullptr) {
            return ZLV_ERROR;
        }

        cln->handler = zlv_http_upstream_rr_free_sessions;
        cln->data = peers;

        return ZLV_OK;
    }

    // An implicit upstream named by a host: its addresses now.
    if (us->port == 0) {
        zlv_log_error(ZLV_LOG_EMERG, cf->log, 0, "no port in upstream \"%V\" in %s:%ui", &us->host,
                      us->file_name, us->line);
        return ZLV_ERROR;
    }

    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));

    u.host = us->host;
    u.port = us->port;

    if (zlv_inet_resolve_host(cf->pool, &u) != ZLV_OK) {
        if (u.err) {
            zlv_log_error(ZLV_LOG_EMERG, cf->log, 0, "%s in upstream \"%V\" in %s:%ui", u.err,
                          &us->host, us->file_name, us->line);
        }
        return ZLV_ERROR;
    }

    zlv_uint_t n = u.naddrs;

    auto *peers =
        (zlv_http_upstream_rr_peers_t *)zlv_pcalloc(cf->pool, sizeof(zlv_http_upstream_rr_peers_t));
    auto *peer = (zlv_http_upstream_rr_peer_t *)zlv_pcalloc(
        cf->pool, sizeof(zlv_http_upstream_rr_peer_t) * n);
    if (peers == nullptr || peer == nullptr) {
        return ZLV_ERROR;
    }

    peers->single = (n == 1);
    peers->number = n;
    peers->weighted = 0;
    peers->total_weight = n;
    peers->tries = n;
    peers->name = &us->host;

    zlv_http_upstream_rr_peer_t **peerp = &peers->peer;

    for (zlv_uint_t i = 0; i < u.naddrs; i++) {
        peer[i].sockaddr = u.addrs[i].sockaddr;
        peer[i].socklen = u.addrs[i].socklen;
        peer[i].name = u.addrs[i].name;
        peer[i].weight = 1;
        peer[i].effective_weight = 1;
        peer[i].current_weight = 0;
        peer[i].max_conns = 0;
        peer[i].max_fails = 1;
        peer[i].fail_timeout = 10;
        *peerp = &peer[i];
        peerp = &peer[i].next;
    }

    us->peer.data = peers;

    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(cf->pool, 0);
    if (cln == nullptr) {
        return ZLV_ERROR;
    }

    cln->handler = zlv_http_upstream_rr_free_sessions;
    cln->data = peers;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_rr_peer_data_init(zlv_pool_t *pool, zlv_http_upstream_rr_peer_data_t *rrp,
                                    zlv_http_upstream_rr_peers_t *peers, zlv_peer_connection_t *pc)
{
    rrp->config = 0;
    rrp->peers = peers;
    rrp->current = nullptr;

    zlv_uint_t n = peers->number;

    if (peers->next && peers->next->number > n) {
        n = peers->next->number;
    }

    if (n <= 8 * sizeof(uintptr_t)) {
        rrp->tried = &rrp->data;
        rrp->data = 0;

    } else {
        n = (n + (8 * sizeof(uintptr_t) - 1)) / (8 * sizeof(uintptr_t));

        rrp->tried = (uintptr_t *)zlv_pcalloc(pool, n * sizeof(uintptr_t));
        if (rrp->tried == nullptr) {
            return ZLV_ERROR;
        }
    }

    pc->get = zlv_http_upstream_get_round_robin_peer;
    pc->free = zlv_http_upstream_free_round_robin_peer;
    pc->tries = peers->tries + (peers->next ? peers->next->tries : 0);

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_init_round_robin_peer(zlv_http_request_t *r, zlv_http_upstream_srv_conf_t *us)
{
    zlv_http_upstream_t *u = r->upstream;

    auto *rrp = (zlv_http_upstream_rr_peer_data_t *)u->peer.data;

    if (rrp == nullptr) {
        rrp = (zlv_http_upstream_rr_peer_data_t *)zlv_palloc(
            r->pool, sizeof(zlv_http_upstream_rr_peer_data_t));
        if (rrp == nullptr) {
            return ZLV_ERROR;
        }
        u->peer.data = rrp;
    }

    auto *peers = (zlv_http_upstream_rr_peers_t *)us->peer.data;

    if (zlv_http_upstream_rr_peer_data_init(r->pool, rrp, peers, &u->peer) != ZLV_OK) {
        return ZLV_ERROR;
    }

    u->peer.set_session = zlv_http_upstream_set_round_robin_peer_session;
    u->peer.save_session = zlv_http_upstream_save_round_robin_peer_session;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_create_round_robin_peer(zlv_http_request_t *r, zlv_http_upstream_resolved_t *ur)
{
    auto *rrp = (zlv_http_upstream_rr_peer_data_t *)r->upstream->peer.data;

    if (rrp == nullptr) {
        rrp = (zlv_http_upstream_rr_peer_data_t *)zlv_palloc(
            r->pool, sizeof(zlv_http_upstream_rr_peer_data_t));
        if (rrp == nullptr) {
            return ZLV_ERROR;
        }
        r->upstream->peer.data = rrp;
    }

    auto *peers =
        (zlv_http_upstream_rr_peers_t *)zlv_pcalloc(r->pool, sizeof(zlv_http_upstream_rr_peers_t));
    if (peers == nullptr) {
        return ZLV_ERROR;
    }

    zlv_uint_t n = ur->sockaddr ? 1 : ur->naddrs;

    auto *peer = (zlv_http_upstream_rr_peer_t *)zlv_pcalloc(
        r->pool, sizeof(zlv_http_upstream_rr_peer_t) * n);
    if (peer == nullptr) {
        return ZLV_ERROR;
    }

    peers->single = (n == 1);
    peers->number = n;
    peers->tries = n;
    peers->total_weight = n;
    peers->name = &ur->host;

    zlv_http_upstream_rr_peer_t **peerp = &peers->peer;

    if (ur->sockaddr) {
        peer[0].sockaddr = ur->sockaddr;
        peer[0].socklen = ur->socklen;
        peer[0].name = ur->name.data ? ur->name : ur->host;
        peer[0].weight = 1;
        peer[0].effective_weight = 1;
        peer[0].current_weight = 0;
        *peerp = &peer[0];

    } else {
        for (zlv_uint_t i = 0; i < ur->naddrs; i++) {
            zlv_socklen_t len = ur->addrs[i].socklen;

            auto *sa = (w32_sockaddr *)zlv_palloc(r->pool, len);
            if (sa == nullptr) {
                return ZLV_ERROR;
            }
            zlv_memcpy(sa, ur->addrs[i].sockaddr, len);
            zlv_inet_set_port(sa, ur->port);

            auto *p = (u_char *)zlv_pnalloc(r->pool, ZLV_SOCKADDR_STRLEN);
            if (p == nullptr) {
                return ZLV_ERROR;
            }

            len = (zlv_socklen_t)zlv_sock_ntop(sa, len, p, ZLV_SOCKADDR_STRLEN, 1);

            peer[i].sockaddr = sa;
            peer[i].socklen = ur->addrs[i].socklen;
            peer[i].name.len = len;
            peer[i].name.data = p;
            peer[i].weight = 1;
            peer[i].effective_weight = 1;
            peer[i].current_weight = 0;
            *peerp = &peer[i];
            peerp = &peer[i].next;
        }
    }

    if (zlv_http_upstream_rr_peer_data_init(r->pool, rrp, peers, &r->upstream->peer) != ZLV_OK) {
        return ZLV_ERROR;
    }

    r->upstream->peer.set_session = zlv_http_upstream_empty_set_session;
    r->upstream->peer.save_session = zlv_http_upstream_empty_save_session;

    return ZLV_OK;
}

zlv_int_t
zlv_http_upstream_get_round_robin_peer(zlv_peer_connection_t *pc, void *data)
{
    auto *rrp = (zlv_http_upstream_rr_peer_data_t *)data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get rr peer, try: %ui", pc->tries);

    pc->cached = 0;
    pc->connection = nullptr;

    for (;;) {
        zlv_http_upstream_rr_peers_t *peers = rrp->peers;
        zlv_http_upstream_rr_peer_t *peer;

        zlv_http_upstream_rr_peers_wlock(peers);

        if (peers->single) {
            peer = peers->peer;

            if (peer->down || (peer->max_conns && peer->conns >= peer->max_conns)) {
                peer = nullptr;
            } else {
                rrp->current = peer;
            }

        } else {
            peer = zlv_http_upstream_get_peer(rrp);
        }

        if (peer) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "get rr peer, current: %p %i", peer,
                          peer->current_weight);

            pc->sockaddr = peer->sockaddr;
            pc->socklen = peer->socklen;
            pc->name = &peer->name;

            peer->conns++;

            zlv_http_upstream_rr_peers_unlock(peers);
            return ZLV_OK;
        }

        // Nothing usable here: the backup list, once.
        if (peers->next && rrp->peers != peers->next) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "backup servers");

            rrp->peers = peers->next;

            zlv_uint_t n =
                (rrp->peers->number + (8 * sizeof(uintptr_t) - 1)) / (8 * sizeof(uintptr_t));
            for (zlv_uint_t i = 0; i < n; i++) {
                rrp->tried[i] = 0;
            }

            zlv_http_upstream_rr_peers_unlock(peers);
            continue;
        }

        zlv_http_upstream_rr_peers_unlock(peers);

        pc->name = peers->name;
        return ZLV_BUSY;
    }
}

void
zlv_http_upstream_free_round_robin_peer(zlv_peer_connection_t *pc, void *data, zlv_uint_t state)
{
    auto *rrp = (zlv_http_upstream_rr_peer_data_t *)data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "free rr peer %ui %ui", pc->tries, state);

    zlv_http_upstream_rr_peer_t *peer = rrp->current;

    // Every peer that get gave is released exactly once.
    assert(peer != nullptr);

    zlv_http_upstream_rr_peers_rlock(rrp->peers);
    zlv_http_upstream_rr_peer_lock(rrp->peers, peer);

    if (rrp->peers->single) {
        peer->conns--;

        zlv_http_upstream_rr_peer_unlock(rrp->peers, peer);
        zlv_http_upstream_rr_peers_unlock(rrp->peers);

        pc->tries = 0;
        return;
    }

    if (state & ZLV_PEER_FAILED) {
        zlv_time_t now = zlv_time();

        peer->fails++;
        peer->accessed = now;
        peer->checked = now;

        if (peer->max_fails) {
            peer->effective_weight -= peer->weight / (zlv_int_t)peer->max_fails;

            if (peer->fails >= peer->max_fails) {
                zlv_log_error(ZLV_LOG_WARN, pc->log, 0, "upstream server temporarily disabled");
            }
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "free rr peer failed: %p %i", peer,
                      peer->effective_weight);

        if (peer->effective_weight < 0) {
            peer->effective_weight = 0;
        }

    } else if (peer->accessed < peer->checked) {
        // A check passed after the last failure.
        peer->fails = 0;
    }

    peer->conns--;

    zlv_http_upstream_rr_peer_unlock(rrp->peers, peer);
    zlv_http_upstream_rr_peers_unlock(rrp->peers);

    if (pc->tries) {
        pc->tries--;
    }
}

zlv_int_t
zlv_http_upstream_set_round_robin_peer_session(zlv_peer_connection_t *pc, void *data)
{
    auto *rrp = (zlv_http_upstream_rr_peer_data_t *)data;
    zlv_http_upstream_rr_peer_t *peer = rrp->current;

    if (peer == nullptr || rrp->peers->shpool) {
        // Sessions in a zone arrive with the zone.
        return ZLV_OK;
    }

    auto *session = (SSL_SESSION *)peer->ssl_session;

    zlv_int_t rc = zlv_ssl_set_session(pc->connection, session);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "set session: %p", session);

    return rc;
}

void
zlv_http_upstream_save_round_robin_peer_session(zlv_peer_connection_t *pc, void *data)
{
    auto *rrp = (zlv_http_upstream_rr_peer_data_t *)data;
    zlv_http_upstream_rr_peer_t *peer = rrp->current;

    if (peer == nullptr || rrp->peers->shpool) {
        return;
    }

    SSL_SESSION *session = zlv_ssl_get_session(pc->connection);
    if (session == nullptr) {
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, pc->log, 0, "save session: %p", session);

    auto *old = (SSL_SESSION *)peer->ssl_session;
    peer->ssl_session = session;

    if (old) {
        SSL_SESSION_free(old);
    }
}
