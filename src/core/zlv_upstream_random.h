// zlv_upstream_random.h -- the `random` balancer of HTTP and stream over
// the round-robin peer lists: peers picked at random in proportion to their
// weights, or with "two", two distinct picks of which the less loaded
// (conns per weight) is taken.
//
// The weight ranges (one entry per primary peer: the total weight before
// it) are built once; a pick is a binary search over them.
//
// Subtle: every probe counts, skipped or not; after 20 the protocol's
// round-robin choice takes over, so one usable peer left, or none, cannot
// make "two" loop waiting for a second distinct pick.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_upstream_round_robin.h"

struct zlv_upstream_random_range_t {
    zlv_upstream_rr_peer_t *peer;
    zlv_uint_t range;
};

struct zlv_upstream_random_peer_data_t {
    // First: the round-robin operations work on this record directly.
    zlv_upstream_rr_peer_data_t rrp;
    zlv_upstream_random_range_t *ranges;
    zlv_event_get_peer_pt get_rr_peer;
    u_char tries;
};

// The words after `random`: none, "two", or "two" "least_conn"; sets *two.
// ZLV_CONF_OK, or ZLV_CONF_ERROR after "invalid parameter \"%V\"".
char *zlv_upstream_random_conf(zlv_conf_t *cf, zlv_uint_t *two);

// The ranges of the primary list of `peers`, from `pool`; none on failure.
zlv_upstream_random_range_t *zlv_upstream_random_ranges(zlv_pool_t *pool,
                                                        zlv_upstream_rr_peers_t *peers);
// The ranges a session uses: *ranges when built (at configuration end for
// lists in process memory), else built now for a list in a zone, in this
// worker's cycle pool under the list's read lock, and kept. None on
// failure.
zlv_upstream_random_range_t *zlv_upstream_random_worker_ranges(zlv_upstream_random_range_t **ranges,
                                                               zlv_upstream_rr_peers_t *peers);

zlv_int_t zlv_upstream_get_random_peer(zlv_peer_connection_t *pc, void *data);
zlv_int_t zlv_upstream_get_random2_peer(zlv_peer_connection_t *pc, void *data);
