// zlv_upstream_peer.h -- the small steps every balancer over the
// round-robin peer lists repeats: the tried bitmap, the usability test
// and taking a peer for an attempt. The locks of lists kept in an upstream zone
// are the round-robin core's; they are always taken list first, then peer.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_rwlock.h"
#include "core/zlv_upstream_round_robin.h"

constexpr zlv_uint_t ZLV_UPSTREAM_TRIED_BITS = 8 * sizeof(uintptr_t);

inline bool
zlv_upstream_peer_tried(const zlv_upstream_rr_peer_data_t *rrp, zlv_uint_t i)
{
    return (rrp->tried[i / ZLV_UPSTREAM_TRIED_BITS]
            & ((uintptr_t) 1 << i % ZLV_UPSTREAM_TRIED_BITS))
           != 0;
}

inline void
zlv_upstream_peer_set_tried(zlv_upstream_rr_peer_data_t *rrp, zlv_uint_t i)
{
    rrp->tried[i / ZLV_UPSTREAM_TRIED_BITS] |= (uintptr_t) 1 << i % ZLV_UPSTREAM_TRIED_BITS;
}

// Not down, not failed within fail_timeout, not at max_conns.
inline bool
zlv_upstream_peer_usable(const zlv_upstream_rr_peer_t *peer, time_t now)
{
    return !peer->down
           && !(peer->max_fails && peer->fails >= peer->max_fails
                && now - peer->checked <= peer->fail_timeout)
           && !(peer->max_conns && peer->conns >= peer->max_conns);
}

// One smooth weighted round-robin step over a candidate (its current
// weight grows by its effective weight, which recovers towards its weight);
// true when it now leads `best`.
inline bool
zlv_upstream_peer_weigh(zlv_upstream_rr_peer_t *peer, const zlv_upstream_rr_peer_t *best,
                        zlv_int_t *total)
{
    peer->current_weight += peer->effective_weight;
    *total += peer->effective_weight;

    if (peer->effective_weight < peer->weight) {
        peer->effective_weight++;
    }

    return best == nullptr || peer->current_weight > best->current_weight;
}

// Makes peer number i the attempt's peer.
inline void
zlv_upstream_peer_take(zlv_peer_connection_t *pc, zlv_upstream_rr_peer_data_t *rrp,
                       zlv_upstream_rr_peer_t *peer, zlv_uint_t i, time_t now)
{
    rrp->current = peer;
    pc->sockaddr = peer->sockaddr;
    pc->socklen = peer->socklen;
    pc->name = &peer->name;

    peer->conns++;

    if (now - peer->checked > peer->fail_timeout) {
        peer->checked = now;
    }

    zlv_upstream_peer_set_tried(rrp, i);
}
