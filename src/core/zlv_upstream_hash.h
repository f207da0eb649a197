// zlv_upstream_hash.h -- the `hash` balancer of HTTP and stream over the
// round-robin peer lists: a key evaluated once per request or session,
// hashed either modulo the weights or onto a consistent-hash ring, so that
// one key keeps reaching one server.
//
// The protocol evaluates the key, builds the round-robin data at the head
// of zlv_upstream_hash_peer_data_t and names its own round-robin choice,
// which takes over after 20 rejected candidates, for a single peer or an
// empty key.
//
// Subtle:
// - Every rejected candidate (tried, down, failed, at max_conns) counts as
//   one probe, so a list whose peers are all unusable ends with the
//   round-robin BUSY instead of looping.
// - The ring holds weight x 160 points per server, built from the server's
//   text (host, a zero byte, port), so adding one server moves only the
//   keys that land on its points: about 1/N of them.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_upstream_round_robin.h"

struct zlv_upstream_chash_point_t {
    uint32_t hash;
    zlv_str_t *server;
};

// Sorted by hash, no two points of equal hash.
struct zlv_upstream_chash_points_t {
    zlv_uint_t number;
    zlv_upstream_chash_point_t *point;
};

struct zlv_upstream_hash_peer_data_t {
    // First: the round-robin operations work on this record directly.
    zlv_upstream_rr_peer_data_t rrp;
    zlv_upstream_chash_points_t *points; // the ring (consistent hash only)
    zlv_str_t key;
    zlv_uint_t tries;
    zlv_uint_t rehash;
    uint32_t hash; // running hash, or ring position
    zlv_event_get_peer_pt get_rr_peer;
};

// The ring of the primary list of `peers`, in `pool`; none on failure.
zlv_upstream_chash_points_t *zlv_upstream_chash_build(zlv_pool_t *pool,
                                                      zlv_upstream_rr_peers_t *peers);
// The host and port halves of a server text ("unix:" paths have no port).
void zlv_upstream_chash_split(const zlv_str_t *server, zlv_str_t *host, zlv_str_t *port);

// After the round-robin set-up of hp->rrp: the key, the ring (none for
// the plain hash) and the fallback; with a ring, the key's position on it.
void zlv_upstream_hash_init_peer(zlv_upstream_hash_peer_data_t *hp, const zlv_str_t *key,
                                 zlv_upstream_chash_points_t *points,
                                 zlv_event_get_peer_pt get_rr_peer);

zlv_int_t zlv_upstream_get_hash_peer(zlv_peer_connection_t *pc, void *data);
zlv_int_t zlv_upstream_get_chash_peer(zlv_peer_connection_t *pc, void *data);
