// zlv_upstream_least_conn.h -- the `least_conn` balancer of HTTP and
// stream over the round-robin peer lists: each attempt goes to the usable
// peer with the fewest active connections relative to its weight, ties
// decided by the smooth weighted round robin, the backup list used when no
// primary peer is usable.
//
// Ratios conns/weight are compared by cross-multiplication, never divided.
// The per-request (or per-session) data is the round-robin data itself;
// `get_rr_peer` is the protocol's round-robin choice, used for a single
// peer.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_upstream_round_robin.h"

zlv_int_t zlv_upstream_get_least_conn_peer(zlv_peer_connection_t *pc,
                                           zlv_upstream_rr_peer_data_t *rrp,
                                           zlv_event_get_peer_pt get_rr_peer);
