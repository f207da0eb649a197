// zlv_upstream_hash.cpp -- plain and consistent hash choices (see
// zlv_upstream_hash.h).
#include "core/zlv_upstream_hash.h"
#include "core/zlv_crc32.h"
#include "core/zlv_upstream_peer.h"

#include <algorithm>
#include <cassert>

namespace {

// The counter is tested with "greater than", so the fallback comes at the 21st rejected pick. It
// lives in the peer data and keeps its value between calls for the same request.
constexpr zlv_uint_t ZLV_HASH_MAX_TRIES = 20;

} // namespace

// Copies only the pointer and length of the key, so its bytes must outlive `hp`. With null
// `points` the setup ends here; otherwise `hp->rrp.peers` must already be set, as its lock is
// taken below.
void
zlv_upstream_hash_init_peer(zlv_upstream_hash_peer_data_t *hp, const zlv_str_t *key,
                            zlv_upstream_chash_points_t *points, zlv_event_get_peer_pt get_rr_peer)
{
    hp->key = *key;
    hp->points = points;
    hp->get_rr_peer = get_rr_peer;
    hp->tries = 0;
    hp->rehash = 0;
    hp->hash = 0;

    if (points == nullptr) {
        return;
    }

    uint32_t h = zlv_crc32_short(hp->key.data, hp->key.len);

    zlv_upstream_rr_peers_rlock(hp->rrp.peers);

    // Finds the first point whose hash is not below `h`; the points must be sorted. With hashes
    // 10, 20, 30 and h = 25, lo goes to 2, then hi to 2, giving index 2. For h = 35 the result is
    // 3, one past the end, which the modulo in zlv_upstream_get_chash_peer() wraps to point 0.
    zlv_uint_t lo = 0, hi = points->number;

    while (lo < hi) {
        zlv_uint_t mid = (lo + hi) / 2;
        if (points->point[mid].hash < h) {
            lo = mid + 1;
        } else if (points->point[mid].hash > h) {
            hi = mid;
        } else {
            lo = mid;
            break;
        }
    }

    zlv_upstream_rr_peers_unlock(hp->rrp.peers);

    // For consistent hashing this field holds an index into the points, not a hash value.
    hp->hash = (uint32_t) lo;
}

// Picks by weight from a running hash. `hash`, `rehash` and `tries` survive between calls, so a
// further attempt continues the sequence instead of starting again at the first peer.
zlv_int_t
zlv_upstream_get_hash_peer(zlv_peer_connection_t *pc, void *data)
{
    auto *hp = (zlv_upstream_hash_peer_data_t *) data;
    zlv_upstream_rr_peers_t *peers = hp->rrp.peers;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "get hash peer, try: %ui", pc->tries);

    zlv_upstream_rr_peers_rlock(peers);

    // A single peer or an empty key leaves nothing to choose by, and a spent try count stays spent
    // on later calls. The list lock is released before the fallback is called.
    if (hp->tries > ZLV_HASH_MAX_TRIES || peers->single || hp->key.len == 0) {
        zlv_upstream_rr_peers_unlock(peers);
        return hp->get_rr_peer(pc, &hp->rrp);
    }

    pc->cached = 0;
    pc->connection = nullptr;

    time_t now = zlv_time();
    zlv_upstream_rr_peer_t *peer;
    zlv_uint_t p;

    for (;;) {
        // Hash the key, or "<rehash count><key>" after a rejection.
        uint32_t crc;
        zlv_crc32_init(crc);

        // For the key "abc" the rounds hash "abc", "1abc", "2abc" and so on, so a rejected pick
        // leads to a new value.
        if (hp->rehash > 0) {
            u_char buf[ZLV_INT_T_LEN];
            size_t size = zlv_sprintf(buf, "%ui", hp->rehash) - buf;
            zlv_crc32_update(&crc, buf, size);
        }

        zlv_crc32_update(&crc, hp->key.data, hp->key.len);
        zlv_crc32_final(crc);

        // Adds 15 bits of the upper half, 0 to 32767, to the earlier sum: a crc of 0x9abc1234 adds
        // 0x1abc, or 6844.
        hp->hash += (crc >> 16) & 0x7fff;
        hp->rehash++;

        zlv_uint_t w = hp->hash % peers->total_weight;
        peer = peers->peer;
        p = 0;

        // With weights 5, 1, 2 and w = 6, the walk leaves 1, then 0, and stops at the third peer
        // with p = 2. There is no end-of-list check: `total_weight` must equal the sum of the
        // listed weights.
        while (w >= (zlv_uint_t) peer->weight) {
            w -= peer->weight;
            peer = peer->next;
            p++;
        }

        if (!zlv_upstream_peer_tried(&hp->rrp, p)) {
            zlv_upstream_rr_peer_lock(peers, peer);

            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "get hash peer, value:%uD, peer:%ui",
                          hp->hash, p);

            // Leaving the loop here keeps the peer locked, so its state cannot change under that
            // lock before it is taken below.
            if (zlv_upstream_peer_usable(peer, now)) {
                break;
            }

            zlv_upstream_rr_peer_unlock(peers, peer);
        }

        if (++hp->tries > ZLV_HASH_MAX_TRIES) {
            zlv_upstream_rr_peers_unlock(peers);
            return hp->get_rr_peer(pc, &hp->rrp);
        }
    }

    zlv_upstream_peer_take(pc, &hp->rrp, peer, p, now);

    zlv_upstream_rr_peer_unlock(peers, peer);
    zlv_upstream_rr_peers_unlock(peers);

    return ZLV_OK;
}

zlv_int_t
zlv_upstream_get_chash_peer(zlv_peer_connection_t *pc, void *data)
{
    auto *hp = (zlv_upstream_hash_peer_data_t *) data;
    zlv_upstream_rr_peers_t *peers = hp->rrp.peers;
    zlv_upstream_chash_points_t *points = hp->points;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "get consistent hash peer, try: %ui", pc->tries);

    // A write lock, because the selection changes the peers' `current_weight` and no peer is
    // locked on its own.
    zlv_upstream_rr_peers_wlock(peers);

    if (hp->tries > ZLV_HASH_MAX_TRIES || peers->single || hp->key.len == 0 || points->number == 0)
    {
        zlv_upstream_rr_peers_unlock(peers);
        return hp->get_rr_peer(pc, &hp->rrp);
    }

    pc->cached = 0;
    pc->connection = nullptr;

    time_t now = zlv_time();
    zlv_upstream_rr_peer_t *best;
    zlv_uint_t best_i = 0;

    for (;;) {
        zlv_str_t *server = points->point[hp->hash % points->number].server;

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "consistent hash peer:%uD, server:\"%V\"",
                      hp->hash, server);

        best = nullptr;
        zlv_int_t total = 0;
        zlv_uint_t i = 0;

        // Several peers may carry the same server name; the point selects the name, and the
        // weights decide among its peers. `i` also advances over skipped peers, as it must match
        // the peer's position in the list.
        for (zlv_upstream_rr_peer_t *peer = peers->peer; peer; peer = peer->next, i++) {
            if (peer->server.len != server->len
                || zlv_strncmp(peer->server.data, server->data, server->len) != 0)
            {
                continue;
            }

            if (zlv_upstream_peer_tried(&hp->rrp, i) || !zlv_upstream_peer_usable(peer, now)) {
                continue;
            }

            if (zlv_upstream_peer_weigh(peer, best, &total)) {
                best = peer;
                best_i = i;
            }
        }

        if (best) {
            // Taking the gathered total off the winner lets the other peers of that server have
            // their turn in later choices.
            best->current_weight -= total;
            break;
        }

        // Moves to the next point on the ring. Neighbouring points may belong to the same server,
        // and each still costs a try.
        hp->hash++;

        if (++hp->tries > ZLV_HASH_MAX_TRIES) {
            zlv_upstream_rr_peers_unlock(peers);
            return hp->get_rr_peer(pc, &hp->rrp);
        }
    }

    zlv_upstream_peer_take(pc, &hp->rrp, best, best_i, now);

    zlv_upstream_rr_peers_unlock(peers);

    return ZLV_OK;
}

void
zlv_upstream_chash_split(const zlv_str_t *server, zlv_str_t *host, zlv_str_t *port)
{
    port->data = nullptr;
    port->len = 0;

    if (server->len >= 5 && zlv_strncasecmp(server->data, (u_char *) "unix:", 5) == 0) {
        host->data = server->data + 5;
        host->len = server->len - 5;
        return;
    }

    *host = *server;

    // Scans back over digits until a colon: "example.com:8080" meets it at j = 4, giving an
    // 11-byte host and the port "8080". Any other character first, as in "[::1]", leaves the whole
    // name as host and the port empty.
    for (size_t j = 0; j < server->len; j++) {
        u_char c = server->data[server->len - j - 1];

        if (c == ':') {
            host->len = server->len - j - 1;
            port->data = server->data + server->len - j;
            port->len = j;
            return;
        }

        if (c < '0' || c > '9') {
            return;
        }
    }
}

// Builds the sorted ring, 160 points per unit of weight, or returns null if an allocation fails.
// Points refer to the peers' own `server` strings, so the peers must live as long as the ring.
zlv_upstream_chash_points_t *
zlv_upstream_chash_build(zlv_pool_t *pool, zlv_upstream_rr_peers_t *peers)
{
    zlv_uint_t n = peers->total_weight * 160;

    auto *points =
        (zlv_upstream_chash_points_t *) zlv_palloc(pool, sizeof(zlv_upstream_chash_points_t));
    if (points == nullptr) {
        return nullptr;
    }

    points->point = (zlv_upstream_chash_point_t *) zlv_palloc(
        pool, sizeof(zlv_upstream_chash_point_t) * (n ? n : 1));
    if (points->point == nullptr) {
        return nullptr;
    }

    points->number = 0;

    for (zlv_upstream_rr_peer_t *peer = peers->peer; peer; peer = peer->next) {
        zlv_str_t *server = &peer->server;
        zlv_str_t host, port;

        zlv_upstream_chash_split(server, &host, &port);

        // Kept unfinalised, so that each point can continue from this common prefix without
        // hashing the name again.
        uint32_t base;
        zlv_crc32_init(base);
        zlv_crc32_update(&base, host.data, host.len);
        zlv_crc32_update(&base, (u_char *) "", 1);
        zlv_crc32_update(&base, port.data, port.len);

        uint32_t prev_hash = 0;
        zlv_uint_t npoints = peer->weight * 160;

        // Each hash feeds the next, starting from zero. A server's points thus depend only on its
        // name and weight: going from weight 1 to 2 keeps the first 160 and adds 160 more.
        for (zlv_uint_t j = 0; j < npoints; j++) {
            uint32_t hash = base;

            // Little-endian bytes of the previous point's hash.
            u_char le[4] = {(u_char) (prev_hash & 0xff), (u_char) ((prev_hash >> 8) & 0xff),
                            (u_char) ((prev_hash >> 16) & 0xff),
                            (u_char) ((prev_hash >> 24) & 0xff)};
            zlv_crc32_update(&hash, le, 4);
            zlv_crc32_final(hash);

            points->point[points->number].hash = hash;
            points->point[points->number].server = server;
            points->number++;

            prev_hash = hash;
        }
    }

    assert(points->number <= n);

    // Stable, so that among equal hashes the server listed first keeps
    // the point.
    std::stable_sort(points->point, points->point + points->number,
                     [](const zlv_upstream_chash_point_t &a, const zlv_upstream_chash_point_t &b) {
                         return a.hash < b.hash;
                     });

    // Compacts in place, `j` never passing `i`: hashes 5, 5, 9 become 5, 9 with j = 2.
    zlv_uint_t j = 0;
    for (zlv_uint_t i = 0; i < points->number; i++) {
        if (j > 0 && points->point[j - 1].hash == points->point[i].hash) {
            continue;
        }
        points->point[j++] = points->point[i];
    }

    points->number = j;

    return points;
}
