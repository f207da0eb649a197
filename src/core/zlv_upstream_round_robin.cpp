// zlv_upstream_round_robin.cpp -- smooth weighted round robin over peer
// lists, with failure accounting, backup lists and saved TLS sessions.
//
// Each choice pass raises every usable peer's current weight by its
// effective weight and takes the highest (the earliest on ties), which then
// gives back the total: over a cycle every peer is chosen in proportion to
// its weight, and the choices are spread out rather than bunched. A peer
// that failed lowers its effective weight, which climbs back by one per
// pass. One session never gets the same peer twice (a bitmap of tried
// peers); when no primary peer is usable the session moves to the backup
// list for good.
//
// Lists in a zone: the choice changes the weights of several peers and so
// holds the list lock for writing; a release or a session save changes one
// peer, under the list lock for reading and that peer's lock. The list lock
// is always taken first. The slab mutex is taken only around the
// allocation of session bytes, inside both.
#include "core/zlv_upstream_round_robin.h"
#include "core/zlv_slab.h"
#include "event/zlv_event_openssl.h"

// Builds peer lists from configured servers or resolved addresses, then chooses, releases and
// accounts for peers on behalf of each session. At configuration time zlv_upstream_rr_init_block
// makes the primary list with an optional backup list behind it. Per session,
// zlv_upstream_rr_init_peer installs the handlers and an empty tried bitmap. Each successful get
// stores the peer in rrp->current, which the free, notify and TLS session functions then work on,
// and it must be matched by one free so that conns balances. The list and peer locks guard the
// counters shared between sessions.
static zlv_upstream_rr_peers_t *
zlv_upstream_rr_list(zlv_pool_t *pool, zlv_array_t *servers, bool backup, zlv_str_t *name)
{
    auto *server = (zlv_upstream_server_t *) servers->elts;
    zlv_uint_t n = 0, w = 0, t = 0;

    for (zlv_uint_t i = 0; i < servers->nelts; i++) {
        if (server[i].backup != backup) {
            continue;
        }
        // Every resolved address becomes a peer of its own with the server's full weight: 2
        // addresses at weight 3 add 2 to n and 6 to w. Down servers stay in the list but add no
        // tries.
        n += server[i].naddrs;
        w += server[i].naddrs * server[i].weight;
        if (!server[i].down) {
            t += server[i].naddrs;
        }
    }

    if (n == 0) {
        return nullptr;
    }

    auto *peers = (zlv_upstream_rr_peers_t *) zlv_pcalloc(pool, sizeof(zlv_upstream_rr_peers_t));
    auto *peer = (zlv_upstream_rr_peer_t *) zlv_pcalloc(pool, sizeof(zlv_upstream_rr_peer_t) * n);
    if (peers == nullptr || peer == nullptr) {
        // The value -1 marks a failed allocation, since nullptr already means that no server
        // belongs to this list.
        return (zlv_upstream_rr_peers_t *) -1;
    }

    peers->single = (n == 1);
    peers->number = n;
    // With every weight at 1 the sum equals the count, and the list counts as unweighted.
    peers->weighted = (w != n);
    peers->total_weight = w;
    peers->tries = t;
    peers->name = name;

    // Peers are linked in configuration order, so a peer's position in the list is its bit number
    // in the tried bitmap. The last next stays null from the zeroed allocation.
    zlv_upstream_rr_peer_t **peerp = &peers->peer;
    zlv_uint_t k = 0;

    for (zlv_uint_t i = 0; i < servers->nelts; i++) {
        if (server[i].backup != backup) {
            continue;
        }

        for (zlv_uint_t j = 0; j < server[i].naddrs; j++) {
            peer[k].sockaddr = server[i].addrs[j].sockaddr;
            peer[k].socklen = server[i].addrs[j].socklen;
            peer[k].name = server[i].addrs[j].name;
            peer[k].server = server[i].name;
            peer[k].weight = (zlv_int_t) server[i].weight;
            peer[k].effective_weight = (zlv_int_t) server[i].weight;
            peer[k].current_weight = 0;
            peer[k].max_conns = server[i].max_conns;
            peer[k].max_fails = server[i].max_fails;
            peer[k].fail_timeout = server[i].fail_timeout;
            peer[k].down = server[i].down;

            *peerp = &peer[k];
            peerp = &peer[k].next;
            k++;
        }
    }

    return peers;
}

// Sets *err only when there is no primary server. A null result with *err untouched is an
// allocation failure, so the caller has to clear *err first.
zlv_upstream_rr_peers_t *
zlv_upstream_rr_build(zlv_pool_t *pool, zlv_array_t *servers, zlv_str_t *name, const char **err)
{
    zlv_upstream_rr_peers_t *peers = zlv_upstream_rr_list(pool, servers, false, name);

    if (peers == nullptr) {
        *err = "no servers in upstream";
        return nullptr;
    }

    if (peers == (zlv_upstream_rr_peers_t *) -1) {
        return nullptr;
    }

    zlv_upstream_rr_peers_t *backup = zlv_upstream_rr_list(pool, servers, true, name);

    if (backup == (zlv_upstream_rr_peers_t *) -1) {
        return nullptr;
    }

    // With a backup list even one primary peer must take the general path. The single path would
    // set pc->tries to 0 on release and so end the session's attempts before the backup list was
    // reached.
    if (backup) {
        backup->single = 0;
        peers->single = 0;
        peers->next = backup;
    }

    return peers;
}

// Gives every address weight 1, so the total weight equals the count. Fields not set here stay
// zero: the peers are not down, have no max_conns limit and the list is unweighted.
zlv_upstream_rr_peers_t *
zlv_upstream_rr_from_addrs(zlv_pool_t *pool, zlv_addr_t *addrs, zlv_uint_t naddrs, zlv_str_t *name,
                           zlv_uint_t max_fails, time_t fail_timeout)
{
    assert(naddrs > 0);

    auto *peers = (zlv_upstream_rr_peers_t *) zlv_pcalloc(pool, sizeof(zlv_upstream_rr_peers_t));
    auto *peer =
        (zlv_upstream_rr_peer_t *) zlv_pcalloc(pool, sizeof(zlv_upstream_rr_peer_t) * naddrs);
    if (peers == nullptr || peer == nullptr) {
        return nullptr;
    }

    peers->single = (naddrs == 1);
    peers->number = naddrs;
    peers->total_weight = naddrs;
    peers->tries = naddrs;
    peers->name = name;

    zlv_upstream_rr_peer_t **peerp = &peers->peer;

    for (zlv_uint_t i = 0; i < naddrs; i++) {
        peer[i].sockaddr = addrs[i].sockaddr;
        peer[i].socklen = addrs[i].socklen;
        peer[i].name = addrs[i].name;
        peer[i].weight = 1;
        peer[i].effective_weight = 1;
        peer[i].max_fails = max_fails;
        peer[i].fail_timeout = fail_timeout;
        *peerp = &peer[i];
        peerp = &peer[i].next;
    }

    return peers;
}

// Uses the servers of an upstream block when there are any; otherwise the host itself is resolved
// now, during configuration, and must come with a port. Failures with a known cause are logged
// with the place in the configuration.
zlv_upstream_rr_peers_t *
zlv_upstream_rr_init_block(zlv_conf_t *cf, zlv_array_t *servers, zlv_str_t *host,
                           zlv_in_port_t port, u_char *file, zlv_uint_t line)
{
    zlv_upstream_rr_peers_t *peers;

    if (servers) {
        const char *err = nullptr;

        peers = zlv_upstream_rr_build(cf->pool, servers, host, &err);
        if (peers == nullptr) {
            if (err) {
                zlv_log_error(ZLV_LOG_EMERG, cf->log, 0, "no servers in upstream \"%V\" in %s:%ui",
                              host, file, line);
            }
            return nullptr;
        }

    } else {
        if (port == 0) {
            zlv_log_error(ZLV_LOG_EMERG, cf->log, 0, "no port in upstream \"%V\" in %s:%ui", host,
                          file, line);
            return nullptr;
        }

        zlv_url_t u;
        zlv_memzero(&u, sizeof(zlv_url_t));
        u.host = *host;
        u.port = port;

        if (zlv_inet_resolve_host(cf->pool, &u) != ZLV_OK) {
            if (u.err) {
                zlv_log_error(ZLV_LOG_EMERG, cf->log, 0, "%s in upstream \"%V\" in %s:%ui", u.err,
                              host, file, line);
            }
            return nullptr;
        }

        // Peers from a plain host are set aside after 1 failure for 10 seconds.
        peers = zlv_upstream_rr_from_addrs(cf->pool, u.addrs, u.naddrs, host, 1, 10);
        if (peers == nullptr) {
            return nullptr;
        }
    }

    // Saved TLS sessions are not pool memory, so destroying the pool would leak them without this
    // handler. It is given the primary list and follows next to the backup list.
    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(cf->pool, 0);
    if (cln == nullptr) {
        return nullptr;
    }

    cln->handler = zlv_upstream_rr_cleanup_sessions;
    cln->data = peers;

    return peers;
}

// A caller may pass its own record, such as one at the head of a larger structure; with null a
// record is allocated. The bitmap and the handlers are set up either way.
zlv_int_t
zlv_upstream_rr_init_peer(zlv_pool_t *pool, zlv_peer_connection_t *pc,
                          zlv_upstream_rr_peers_t *peers, zlv_upstream_rr_peer_data_t *rrp)
{
    if (rrp == nullptr) {
        rrp =
            (zlv_upstream_rr_peer_data_t *) zlv_pcalloc(pool, sizeof(zlv_upstream_rr_peer_data_t));
        if (rrp == nullptr) {
            return ZLV_ERROR;
        }
    }

    rrp->config = 0;
    rrp->peers = peers;
    rrp->current = nullptr;

    zlv_uint_t n = peers->number;

    // The same bitmap is cleared and reused after the move to the backup list, so it is sized for
    // the longer of the two.
    if (peers->next && peers->next->number > n) {
        n = peers->next->number;
    }

    constexpr zlv_uint_t bits = 8 * sizeof(uintptr_t);

    // Up to one word of peers, 64 where pointers have 64 bits, the bitmap lives in the record
    // itself and needs no allocation. Because tried then points into the record, the record must
    // not be moved or copied.
    if (n <= bits) {
        rrp->data = 0;
        rrp->tried = &rrp->data;

    } else {
        rrp->tried = (uintptr_t *) zlv_pcalloc(pool, (n + bits - 1) / bits * sizeof(uintptr_t));
        if (rrp->tried == nullptr) {
            return ZLV_ERROR;
        }
    }

    pc->get = zlv_upstream_rr_get_peer;
    pc->free = zlv_upstream_rr_free_peer;
    // The attempts allowed are the addresses not down in both lists: 3 primary peers with one
    // down, plus 2 backup peers, give 4.
    pc->tries = peers->tries + (peers->next ? peers->next->tries : 0);
    pc->data = rrp;

    return ZLV_OK;
}

// Runs one choice pass; the caller holds the list's write lock. For weights 5, 1 and 1 the first
// pass reaches 5, 1, 1 and leaves the first peer at 5 - 7 = -2. The second reaches 3, 2, 2 and
// leaves it at -4, and the third reaches 1, 3, 3 and takes the second peer.
static zlv_upstream_rr_peer_t *
zlv_upstream_rr_best(zlv_upstream_rr_peer_data_t *rrp)
{
    constexpr zlv_uint_t bits = 8 * sizeof(uintptr_t);

    time_t now = zlv_time();
    zlv_upstream_rr_peer_t *best = nullptr;
    zlv_int_t total = 0;
    zlv_uint_t i = 0, p = 0;

    for (zlv_upstream_rr_peer_t *peer = rrp->peers->peer; peer; peer = peer->next, i++) {
        uintptr_t m = (uintptr_t) 1 << (i % bits);

        if (rrp->tried[i / bits] & m) {
            continue;
        }

        if (peer->down) {
            continue;
        }

        // The peer is skipped only within the window: with checked at 100 and a fail_timeout of 10
        // it is refused up to 110 and may be tried again at 111, though fails is still at its
        // limit.
        if (peer->max_fails && peer->fails >= peer->max_fails
            && now - peer->checked <= peer->fail_timeout) {
            continue;
        }

        if (peer->max_conns && peer->conns >= peer->max_conns) {
            continue;
        }

        // Weight and total grow by the same amount, before recovery raises effective_weight, so
        // what the winner gives back below equals what this pass handed out.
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

    rrp->tried[p / bits] |= (uintptr_t) 1 << (p % bits);

    best->current_weight -= total;

    // After a quiet period this attempt acts as a probe. Moving checked forward keeps a peer still
    // at its failure limit closed to other sessions for another fail_timeout, and puts checked
    // past accessed, which lets a success clear fails.
    if (now - best->checked > best->fail_timeout) {
        best->checked = now;
    }

    return best;
}

// Tries the session's current list and then the backup list, at most once each per call. ZLV_BUSY
// means neither had a usable peer.
zlv_int_t
zlv_upstream_rr_get_peer(zlv_peer_connection_t *pc, void *data)
{
    auto *rrp = (zlv_upstream_rr_peer_data_t *) data;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "get rr peer, try: %ui", pc->tries);

    pc->connection = nullptr;

    for (;;) {
        zlv_upstream_rr_peers_t *peers = rrp->peers;
        zlv_upstream_rr_peer_t *peer;

        zlv_upstream_rr_peers_wlock(peers);

        // A lone peer is refused only when down or at max_conns. Its failures are not considered,
        // and it is not marked as tried.
        if (peers->single) {
            peer = peers->peer;

            if (peer->down || (peer->max_conns && peer->conns >= peer->max_conns)) {
                peer = nullptr;
            }

        } else {
            peer = zlv_upstream_rr_best(rrp);

            if (peer) {
                zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "get rr peer, current: %p %i", peer,
                              peer->current_weight);
            }
        }

        if (peer) {
            rrp->current = peer;
            pc->sockaddr = peer->sockaddr;
            pc->socklen = peer->socklen;
            pc->name = &peer->name;
            peer->conns++;

            zlv_upstream_rr_peers_unlock(peers);
            return ZLV_OK;
        }

        // The lock is dropped before the next list is locked, so this function never holds two
        // list locks.
        zlv_upstream_rr_peers_unlock(peers);

        if (peers->next == nullptr) {
            break;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "backup servers");

        // The change lasts for the session. It also keeps rrp->peers the list that owns
        // rrp->current, on which the locking at release depends.
        rrp->peers = peers->next;

        constexpr zlv_uint_t bits = 8 * sizeof(uintptr_t);
        zlv_uint_t n = (rrp->peers->number + bits - 1) / bits;

        // Peers are numbered from 0 again in the new list, so the old bits must go.
        for (zlv_uint_t i = 0; i < n; i++) {
            rrp->tried[i] = 0;
        }
    }

    // With no peer to name, the connection carries the name of the upstream.
    pc->name = rrp->peers->name;

    return ZLV_BUSY;
}

// Ends the attempt begun by a successful get: records the outcome, gives back the connection count
// and uses up one try. A state without ZLV_PEER_FAILED counts as success.
void
zlv_upstream_rr_free_peer(zlv_peer_connection_t *pc, void *data, zlv_uint_t state)
{
    auto *rrp = (zlv_upstream_rr_peer_data_t *) data;
    zlv_upstream_rr_peer_t *peer = rrp->current;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "free rr peer %ui %ui", pc->tries, state);

    assert(peer != nullptr);
    if (peer == nullptr) {
        return;
    }

    zlv_upstream_rr_peers_t *peers = rrp->peers;

    zlv_upstream_rr_peers_rlock(peers);
    zlv_upstream_rr_peer_lock(peers, peer);

    // A lone peer leaves nothing to retry, so the tries drop to 0 and no failure is recorded.
    if (peers->single) {
        peer->conns--;

        zlv_upstream_rr_peer_unlock(peers, peer);
        zlv_upstream_rr_peers_unlock(peers);

        pc->tries = 0;
        return;
    }

    if (state & ZLV_PEER_FAILED) {
        time_t now = zlv_time();

        peer->fails++;
        // Both times become equal, so a success of another session does not clear fails right
        // away; that takes a later choice that moves checked ahead.
        peer->accessed = now;
        peer->checked = now;

        if (peer->max_fails) {
            // Integer division sets the step: weight 5 with max_fails 2 loses 2 per failure, going
            // 5, 3, 1, while weight 1 with max_fails 3 loses nothing.
            peer->effective_weight -= peer->weight / (zlv_int_t) peer->max_fails;

            if (peer->fails >= peer->max_fails) {
                zlv_log_error(ZLV_LOG_WARN, pc->log, 0, "upstream server temporarily disabled");
            }
        }

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "free rr peer failed: %p %i", peer,
                      peer->effective_weight);

        // Zero is the floor, and not a lasting one: each choice pass that considers the peer
        // raises the value by one until it is back at the weight.
        if (peer->effective_weight < 0) {
            peer->effective_weight = 0;
        }

    } else if (peer->accessed < peer->checked) {
        peer->fails = 0;
    }

    peer->conns--;

    zlv_upstream_rr_peer_unlock(peers, peer);
    zlv_upstream_rr_peers_unlock(peers);

    // The counter may already be 0, and taking one more would wrap an unsigned value.
    if (pc->tries) {
        pc->tries--;
    }
}

// Clears the failure count as soon as a stream socket connects, without waiting for the release at
// the end of a session. The same accessed and checked test applies as on release, and other socket
// types are ignored.
void
zlv_upstream_rr_notify_peer(zlv_peer_connection_t *pc, void *data, zlv_uint_t type)
{
    auto *rrp = (zlv_upstream_rr_peer_data_t *) data;
    zlv_upstream_rr_peer_t *peer = rrp->current;

    if (type != ZLV_PEER_NOTIFY_CONNECTED || peer == nullptr || pc->connection == nullptr
        || pc->connection->type != W32_SOCK_STREAM)
    {
        return;
    }

    zlv_upstream_rr_peers_rlock(rrp->peers);
    zlv_upstream_rr_peer_lock(rrp->peers, peer);

    if (peer->accessed < peer->checked) {
        peer->fails = 0;
    }

    zlv_upstream_rr_peer_unlock(rrp->peers, peer);
    zlv_upstream_rr_peers_unlock(rrp->peers);
}

// A zone keeps a session as its DER bytes: an object of the TLS library
// lives in one process's heap.
static zlv_int_t
zlv_upstream_rr_set_shared_session(zlv_peer_connection_t *pc, zlv_upstream_rr_peer_data_t *rrp)
{
    zlv_upstream_rr_peers_t *peers = rrp->peers;
    zlv_upstream_rr_peer_t *peer = rrp->current;
    u_char buf[ZLV_UPSTREAM_RR_SESSION_MAX];
    int len = 0;

    // The bytes are copied out under the locks and decoded after they are released, so other
    // workers do not wait for the parsing.
    zlv_upstream_rr_peers_rlock(peers);
    zlv_upstream_rr_peer_lock(peers, peer);

    if (peer->ssl_session && peer->ssl_session_len > 0) {
        len = peer->ssl_session_len;
        assert(len <= ZLV_UPSTREAM_RR_SESSION_MAX);
        zlv_memcpy(buf, peer->ssl_session, (size_t) len);
    }

    zlv_upstream_rr_peer_unlock(peers, peer);
    zlv_upstream_rr_peers_unlock(peers);

    // With nothing saved the connection proceeds to a full handshake.
    if (len == 0) {
        return ZLV_OK;
    }

    // d2i_SSL_SESSION advances the pointer it is given, so it gets a separate variable and not
    // buf.
    const u_char *p = buf;
    SSL_SESSION *session = d2i_SSL_SESSION(nullptr, &p, len);

    zlv_int_t rc = zlv_ssl_set_session(pc->connection, session);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "set session: %p", session);

    // The decoded object belongs to this function, so its reference is released here.
    if (session) {
        SSL_SESSION_free(session);
    }

    return rc;
}

// Encodes the session before taking any lock, then stores the bytes under the list's read lock and
// the peer's lock. The session is only borrowed and is not freed here.
static void
zlv_upstream_rr_save_shared_session(zlv_peer_connection_t *pc, zlv_upstream_rr_peer_data_t *rrp)
{
    zlv_upstream_rr_peers_t *peers = rrp->peers;
    zlv_upstream_rr_peer_t *peer = rrp->current;

    SSL_SESSION *session = zlv_ssl_get0_session(pc->connection);
    if (session == nullptr) {
        return;
    }

    // A null output pointer makes i2d_SSL_SESSION return the length without writing.
    int len = i2d_SSL_SESSION(session, nullptr);

    // A session too long for the buffer is not kept; the next handshake
    // to the peer is a full one.
    if (len <= 0 || len > ZLV_UPSTREAM_RR_SESSION_MAX) {
        return;
    }

    u_char buf[ZLV_UPSTREAM_RR_SESSION_MAX];
    // The encoder moves p past the bytes it writes, while buf still marks their start.
    u_char *p = buf;
    (void) i2d_SSL_SESSION(session, &p);

    zlv_upstream_rr_peers_rlock(peers);
    zlv_upstream_rr_peer_lock(peers, peer);

    // The stored length is the size of the allocation. After 1200 bytes a session of 1000 reuses
    // the space and the length stays 1200; the extra bytes do no harm, because DER carries its own
    // length and decoding stops there.
    if (len > peer->ssl_session_len) {
        zlv_shmtx_lock(&peers->shpool->mutex);

        if (peer->ssl_session) {
            zlv_slab_free_locked(peers->shpool, peer->ssl_session);
        }

        peer->ssl_session = zlv_slab_alloc_locked(peers->shpool, (size_t) len);

        zlv_shmtx_unlock(&peers->shpool->mutex);

        // The old block is freed first, so a failed allocation leaves no session at all. Length 0
        // then keeps readers away and makes the next save allocate again.
        peer->ssl_session_len = peer->ssl_session ? len : 0;
    }

    if (peer->ssl_session) {
        zlv_memcpy(peer->ssl_session, buf, (size_t) len);
    }

    zlv_upstream_rr_peer_unlock(peers, peer);
    zlv_upstream_rr_peers_unlock(peers);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "save session: %p", session);
}

// Offers the peer's saved session to a new connection. ssl_session holds DER bytes when the list
// has a shpool and an SSL_SESSION pointer otherwise, so the list decides how it may be read.
zlv_int_t
zlv_upstream_rr_set_session(zlv_peer_connection_t *pc, void *data)
{
    auto *rrp = (zlv_upstream_rr_peer_data_t *) data;
    zlv_upstream_rr_peer_t *peer = rrp->current;

    if (peer == nullptr) {
        return ZLV_OK;
    }

    if (rrp->peers->shpool) {
        return zlv_upstream_rr_set_shared_session(pc, rrp);
    }

    auto *session = (SSL_SESSION *) peer->ssl_session;

    zlv_int_t rc = zlv_ssl_set_session(pc->connection, session);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "set session: %p", session);

    return rc;
}

// Keeps the session of a finished handshake for the next connection to this peer. In process
// memory the peer holds the reference itself, until a newer session replaces it or the pool
// cleanup runs.
void
zlv_upstream_rr_save_session(zlv_peer_connection_t *pc, void *data)
{
    auto *rrp = (zlv_upstream_rr_peer_data_t *) data;
    zlv_upstream_rr_peer_t *peer = rrp->current;

    if (peer == nullptr) {
        return;
    }

    if (rrp->peers->shpool) {
        zlv_upstream_rr_save_shared_session(pc, rrp);
        return;
    }

    SSL_SESSION *session = zlv_ssl_get_session(pc->connection);
    if (session == nullptr) {
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "save session: %p", session);

    // The new session is stored before the old one is released, so the peer never points to a
    // freed object.
    auto *old = (SSL_SESSION *) peer->ssl_session;
    peer->ssl_session = session;

    if (old) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "old session: %p", old);
        SSL_SESSION_free(old);
    }
}

// Stands in where no session is to be offered: it reports success and leaves the connection
// untouched.
zlv_int_t
zlv_upstream_rr_empty_set_session(zlv_peer_connection_t *pc, void *data)
{
    return ZLV_OK;
}

void
zlv_upstream_rr_empty_save_session(zlv_peer_connection_t *pc, void *data)
{
}

// Releases the sessions of the primary and backup lists when the configuration pool is destroyed.
void
zlv_upstream_rr_cleanup_sessions(void *data)
{
    for (auto *peers = (zlv_upstream_rr_peers_t *) data; peers; peers = peers->next) {
        // Lists in a zone hold DER bytes in slab memory, which must not be passed to
        // SSL_SESSION_free.
        if (peers->shpool) {
            continue;
        }

        for (zlv_upstream_rr_peer_t *peer = peers->peer; peer; peer = peer->next) {
            if (peer->ssl_session) {
                SSL_SESSION_free((SSL_SESSION *) peer->ssl_session);
                peer->ssl_session = nullptr;
            }
        }
    }
}
