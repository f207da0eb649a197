// zlv_upstream_random.cpp -- random and "two" random choices (see
// zlv_upstream_random.h).
#include "core/zlv_upstream_random.h"
#include "core/zlv_upstream_peer.h"

namespace {

// Picks peers at random in proportion to weight, using a table of running weight totals that is
// parallel to the primary list. The table is built once, and an entry's index is also the peer's
// number in the tried bitmap, so table and list must keep the same order. Both choosers lock the
// list, check that random choice still applies, then probe until a peer is taken or the session's
// probe count runs out. From then on the session's round-robin function decides, and it is called
// with the list unlocked because it may lock the list itself.
constexpr zlv_uint_t ZLV_RANDOM_MAX_TRIES = 20;

// Finds the last entry whose range is not above x. Weights 5, 1 and 2 give ranges 0, 5 and 6 and a
// total of 8; x = 5 moves lo to 1, then hi to 2, and returns peer 1. The total weight must not be
// zero, since it is the divisor.
zlv_uint_t
zlv_random_pick(zlv_upstream_random_range_t *ranges, zlv_upstream_rr_peers_t *peers)
{
    zlv_uint_t x = (zlv_uint_t) zlv_random() % peers->total_weight;

    zlv_uint_t lo = 0, hi = peers->number;

    while (hi - lo > 1) {
        zlv_uint_t mid = (lo + hi) / 2;
        if (x < ranges[mid].range) {
            hi = mid;
        } else {
            lo = mid;
        }
    }

    return lo;
}

// With the list locked: whether this choice goes on (the cached flag and
// connection cleared), or the lock is released for the round-robin choice.
bool
zlv_random_go_on(zlv_peer_connection_t *pc, zlv_upstream_random_peer_data_t *rp)
{
    if (rp->tries > ZLV_RANDOM_MAX_TRIES || rp->rrp.peers->single) {
        zlv_upstream_rr_peers_unlock(rp->rrp.peers);
        return false;
    }

    pc->cached = 0;
    pc->connection = nullptr;

    return true;
}

} // namespace

char *
zlv_upstream_random_conf(zlv_conf_t *cf, zlv_uint_t *two)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    if (cf->args->nelts == 1) {
        return ZLV_CONF_OK;
    }

    // A bare directive has returned above and left *two as the caller set it.
    if (zlv_strcmp(value[1].data, "two") != 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[1]);
        return ZLV_CONF_ERROR;
    }

    *two = 1;

    if (cf->args->nelts == 3 && zlv_strcmp(value[2].data, "least_conn") != 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", &value[2]);
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

zlv_upstream_random_range_t *
zlv_upstream_random_ranges(zlv_pool_t *pool, zlv_upstream_rr_peers_t *peers)
{
    size_t size = sizeof(zlv_upstream_random_range_t) * peers->number;

    auto *ranges = (zlv_upstream_random_range_t *) zlv_palloc(pool, size);
    if (ranges == nullptr) {
        return nullptr;
    }

    zlv_uint_t total = 0, i = 0;
    for (zlv_upstream_rr_peer_t *peer = peers->peer; peer; peer = peer->next, i++) {
        ranges[i].peer = peer;
        // The total is stored before this peer's weight is added, so the first range is 0 and x
        // always falls in some entry.
        ranges[i].range = total;
        total += peer->weight;
    }

    return ranges;
}

zlv_upstream_random_range_t *
zlv_upstream_random_worker_ranges(zlv_upstream_random_range_t **ranges,
                                  zlv_upstream_rr_peers_t *peers)
{
    if (*ranges == nullptr) {
        // Peer addresses in a zone are this worker's mapping of it, so
        // the ranges are this worker's too, in its own cycle's pool.
        zlv_upstream_rr_peers_rlock(peers);
        *ranges = zlv_upstream_random_ranges(zlv_cycle->pool, peers);
        zlv_upstream_rr_peers_unlock(peers);
    }

    return *ranges;
}

// The list is locked for reading, so several workers can choose at once, and the chosen peer's own
// lock guards its counters.
zlv_int_t
zlv_upstream_get_random_peer(zlv_peer_connection_t *pc, void *data)
{
    auto *rp = (zlv_upstream_random_peer_data_t *) data;
    zlv_upstream_rr_peers_t *peers = rp->rrp.peers;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "get random peer, try: %ui", pc->tries);

    zlv_upstream_rr_peers_rlock(peers);

    if (!zlv_random_go_on(pc, rp)) {
        return rp->get_rr_peer(pc, &rp->rrp);
    }

    time_t now = zlv_time();

    for (;;) {
        zlv_uint_t i = zlv_random_pick(rp->ranges, peers);
        zlv_upstream_rr_peer_t *peer = rp->ranges[i].peer;

        // The bitmap belongs to this session, so it is tested before the peer lock is taken.
        if (!zlv_upstream_peer_tried(&rp->rrp, i)) {
            zlv_upstream_rr_peer_lock(peers, peer);

            // Test and take share one hold of the peer lock; otherwise two workers could both
            // claim the last slot under max_conns.
            if (zlv_upstream_peer_usable(peer, now)) {
                zlv_upstream_peer_take(pc, &rp->rrp, peer, i, now);
                zlv_upstream_rr_peer_unlock(peers, peer);
                zlv_upstream_rr_peers_unlock(peers);
                return ZLV_OK;
            }

            zlv_upstream_rr_peer_unlock(peers, peer);
        }

        // The count is kept in rp across attempts, so a session past the limit goes straight to
        // round robin next time.
        if (++rp->tries > ZLV_RANDOM_MAX_TRIES) {
            zlv_upstream_rr_peers_unlock(peers);
            return rp->get_rr_peer(pc, &rp->rrp);
        }
    }
}

// Takes the list lock for writing, which lets it compare the counters of two peers without locking
// either one.
zlv_int_t
zlv_upstream_get_random2_peer(zlv_peer_connection_t *pc, void *data)
{
    auto *rp = (zlv_upstream_random_peer_data_t *) data;
    zlv_upstream_rr_peers_t *peers = rp->rrp.peers;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, pc->log, 0, "get random2 peer, try: %ui", pc->tries);

    zlv_upstream_rr_peers_wlock(peers);

    if (!zlv_random_go_on(pc, rp)) {
        return rp->get_rr_peer(pc, &rp->rrp);
    }

    time_t now = zlv_time();

    zlv_upstream_rr_peer_t *prev = nullptr;
    zlv_uint_t prev_i = 0;

    for (;;) {
        zlv_uint_t i = zlv_random_pick(rp->ranges, peers);
        zlv_upstream_rr_peer_t *peer = rp->ranges[i].peer;

        // The first pick is not marked as tried until it is taken, so it has to be excluded by
        // pointer from being the second.
        if (peer != prev && !zlv_upstream_peer_tried(&rp->rrp, i)
            && zlv_upstream_peer_usable(peer, now)) {
            if (prev == nullptr) {
                prev = peer;
                prev_i = i;

            } else {
                // With equal weights, 2 conns on the first pick against 3 on the second returns to
                // the first; on equal load the second pick stays.
                if (prev->conns * peer->weight < peer->conns * prev->weight) {
                    peer = prev;
                    i = prev_i;
                }

                rp->tries++;
                zlv_upstream_peer_take(pc, &rp->rrp, peer, i, now);
                zlv_upstream_rr_peers_unlock(peers);
                return ZLV_OK;
            }
        }

        // A first pick still waiting for a partner is dropped here unmarked, so round robin may
        // yet choose it.
        if (++rp->tries > ZLV_RANDOM_MAX_TRIES) {
            zlv_upstream_rr_peers_unlock(peers);
            return rp->get_rr_peer(pc, &rp->rrp);
        }
    }
}
