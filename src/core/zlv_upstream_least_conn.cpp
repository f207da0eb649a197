// zlv_upstream_least_conn.cpp -- the least-connections choice (see
// zlv_upstream_least_conn.h).
#include "core/zlv_upstream_least_conn.h"
#include "core/zlv_upstream_peer.h"

// Chooses, under the list's write lock, the usable peer with the lowest ratio of conns to weight.
// One pass finds that ratio and notes a tie; on a tie a second pass runs the smooth weighted
// round-robin step over the tied peers alone. The winner is taken before the lock is released, so
// the next caller sees its raised conns. With no usable peer, rrp moves to the backup list and the
// function calls itself, and ZLV_BUSY is returned when that fails too.
zlv_int_t
zlv_upstream_get_least_conn_peer(zlv_peer_connection_t *pc, zlv_upstream_rr_peer_data_t *rrp,
                                 zlv_event_get_peer_pt get_rr_peer)
{
    zlv_upstream_rr_peers_t *peers = rrp->peers;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "get least conn peer, try: %ui", pc->tries);

    if (peers->single) {
        return get_rr_peer(pc, rrp);
    }

    pc->cached = 0;
    pc->connection = nullptr;

    time_t now = zlv_time();

    zlv_upstream_rr_peers_wlock(peers);

    zlv_upstream_rr_peer_t *best = nullptr;
    zlv_uint_t p = 0;
    bool many = false;

    zlv_uint_t i = 0;
    for (zlv_upstream_rr_peer_t *peer = peers->peer; peer; peer = peer->next, i++) {
        if (zlv_upstream_peer_tried(rrp, i) || !zlv_upstream_peer_usable(peer, now)) {
            continue;
        }

        // A peer with 3 conns at weight 4 beats a best with 1 conn at weight 1, as 3 * 1 < 1 * 4.
        // A new leader clears many, because earlier ties were at a worse ratio.
        if (best == nullptr || peer->conns * best->weight < best->conns * peer->weight) {
            best = peer;
            many = false;
            p = i;

        } else if (peer->conns * best->weight == best->conns * peer->weight) {
            many = true;
        }
    }

    if (best == nullptr) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "get least conn peer, no peer found");

        if (peers->next) {
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "get least conn peer, backup servers");

            rrp->peers = peers->next;

            // Bit numbers start again at 0 in the backup list, so bits left from the primary list
            // would hide untried peers. With 64-bit words, 65 peers need (65 + 63) / 64 = 2 words.
            zlv_uint_t n =
                (rrp->peers->number + (ZLV_UPSTREAM_TRIED_BITS - 1)) / ZLV_UPSTREAM_TRIED_BITS;
            for (zlv_uint_t k = 0; k < n; k++) {
                rrp->tried[k] = 0;
            }

            zlv_upstream_rr_peers_unlock(peers);

            zlv_int_t rc = zlv_upstream_get_least_conn_peer(pc, rrp, get_rr_peer);
            if (rc != ZLV_BUSY) {
                return rc;
            }

        } else {
            zlv_upstream_rr_peers_unlock(peers);
        }

        pc->name = peers->name;
        return ZLV_BUSY;
    }

    zlv_int_t total = 0;

    if (many) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "get least conn peer, many");

        zlv_upstream_rr_peer_t *first = best;
        best = nullptr;

        i = p;
        // Peers before the first leader were unusable or had a worse ratio, so the walk can start
        // there, with i kept in step for the bitmap.
        for (zlv_upstream_rr_peer_t *peer = first; peer; peer = peer->next, i++) {
            if (peer->conns * first->weight != first->conns * peer->weight) {
                continue;
            }

            if (zlv_upstream_peer_tried(rrp, i) || !zlv_upstream_peer_usable(peer, now)) {
                continue;
            }

            if (zlv_upstream_peer_weigh(peer, best, &total)) {
                best = peer;
                p = i;
            }
        }
    }

    // Without a tie total is 0 and the round-robin state stays as it was.
    best->current_weight -= total;

    zlv_upstream_peer_take(pc, rrp, best, p, now);

    zlv_upstream_rr_peers_unlock(peers);

    return ZLV_OK;
}
