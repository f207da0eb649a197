// zlv_upstream_round_robin.h -- the protocol-free round-robin balancer:
// peer lists built from an upstream block's server lines, the per-session
// (or per-request) choice by smooth weighted round robin with failure
// accounting and backup servers, and the saved TLS sessions of the peers.
//
// The HTTP and stream balancers are thin users: they build the lists with
// zlv_upstream_rr_build from their blocks' server arrays and fill a peer
// connection (event/zlv_event_connect.h) with the operations below. Lists
// in process memory take no locks; lists copied into an upstream zone
// (core/zlv_upstream_zone.h) have `shpool` set and are shared by every
// worker, so every look or change takes the list's lock first, then the
// peer's.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_rwlock.h"
#include "event/zlv_event_connect.h"

#define ZLV_PEER_KEEPALIVE 1
#define ZLV_PEER_NEXT      2
#define ZLV_PEER_FAILED    4

// The notify type sent once a connection to the peer is established.
#define ZLV_PEER_NOTIFY_CONNECTED 1

// One `server` line of an upstream block.
struct zlv_upstream_server_t {
    zlv_str_t name;
    zlv_addr_t *addrs;
    zlv_uint_t naddrs;
    zlv_uint_t weight;
    zlv_uint_t max_conns;
    zlv_uint_t max_fails;
    time_t fail_timeout;
    zlv_msec_t slow_start; // read by HTTP only
    zlv_uint_t down;
    unsigned backup : 1;
};

struct zlv_upstream_rr_peer_t {
    w32_sockaddr *sockaddr;
    zlv_socklen_t socklen;
    zlv_str_t name;
    zlv_str_t server;
    zlv_int_t current_weight;
    zlv_int_t effective_weight;
    zlv_int_t weight;
    zlv_uint_t conns;
    zlv_uint_t max_conns;
    zlv_uint_t fails;
    time_t accessed;
    time_t checked;
    zlv_uint_t max_fails;
    time_t fail_timeout;
    zlv_uint_t down;
    void *ssl_session;
    int ssl_session_len;
    zlv_atomic_t lock;
    zlv_upstream_rr_peer_t *next;
};

struct zlv_upstream_rr_peers_t {
    zlv_uint_t number;
    zlv_slab_pool_t *shpool;
    zlv_atomic_t rwlock;
    zlv_upstream_rr_peers_t *zone_next;
    zlv_uint_t total_weight;
    zlv_uint_t tries;
    unsigned single : 1;
    unsigned weighted : 1;
    zlv_str_t *name;
    zlv_upstream_rr_peers_t *next;
    zlv_upstream_rr_peer_t *peer;
};

// The locks of a list in a zone; lists in process memory are used by one
// process only and take none.
#define zlv_upstream_rr_peers_rlock(peers)  \
    if ((peers)->shpool) {                  \
        zlv_rwlock_rlock(&(peers)->rwlock); \
    }
#define zlv_upstream_rr_peers_wlock(peers)  \
    if ((peers)->shpool) {                  \
        zlv_rwlock_wlock(&(peers)->rwlock); \
    }
#define zlv_upstream_rr_peers_unlock(peers)  \
    if ((peers)->shpool) {                   \
        zlv_rwlock_unlock(&(peers)->rwlock); \
    }
#define zlv_upstream_rr_peer_lock(peers, peer) \
    if ((peers)->shpool) {                     \
        zlv_rwlock_wlock(&(peer)->lock);       \
    }
#define zlv_upstream_rr_peer_unlock(peers, peer) \
    if ((peers)->shpool) {                       \
        zlv_rwlock_unlock(&(peer)->lock);        \
    }

// The longest TLS session a zone keeps for a peer.
#define ZLV_UPSTREAM_RR_SESSION_MAX 4096

struct zlv_upstream_rr_peer_data_t {
    zlv_uint_t config;
    zlv_upstream_rr_peers_t *peers;
    zlv_upstream_rr_peer_t *current;
    uintptr_t *tried;
    uintptr_t data;
};

// The primary list (with the backup list behind it) of the non-backup and
// backup lines of `servers`, named `name`; none with *err set to a
// message for no peers, or none without err on allocation failure.
zlv_upstream_rr_peers_t *zlv_upstream_rr_build(zlv_pool_t *pool, zlv_array_t *servers,
                                               zlv_str_t *name, const char **err);
// A list of plain peers for addresses (weight 1, max_fails `max_fails`,
// fail_timeout `fail_timeout`), named `name`; none on allocation failure.
zlv_upstream_rr_peers_t *zlv_upstream_rr_from_addrs(zlv_pool_t *pool, zlv_addr_t *addrs,
                                                    zlv_uint_t naddrs, zlv_str_t *name,
                                                    zlv_uint_t max_fails, time_t fail_timeout);

// The lists of an upstream block named `host`, declared at file:line: from
// its server lines or, for an implicit block (`servers` null), from the
// addresses `host` with `port` resolves to now (max_fails 1, fail_timeout
// 10). The TLS sessions saved in them go with the configuration's pool.
// None after the message ("no servers in upstream \"%V\" in %s:%ui", "no
// port in upstream ...", the resolver's "%s in upstream ...").
zlv_upstream_rr_peers_t *zlv_upstream_rr_init_block(zlv_conf_t *cf, zlv_array_t *servers,
                                                    zlv_str_t *host, zlv_in_port_t port,
                                                    u_char *file, zlv_uint_t line);

// Per session or request: fills `rrp` (allocated by the caller or here
// from `pool` when null) for `peers` and sets get, free, tries and data
// of `pc`. ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_upstream_rr_init_peer(zlv_pool_t *pool, zlv_peer_connection_t *pc,
                                    zlv_upstream_rr_peers_t *peers,
                                    zlv_upstream_rr_peer_data_t *rrp);

zlv_int_t zlv_upstream_rr_get_peer(zlv_peer_connection_t *pc, void *data);
void zlv_upstream_rr_free_peer(zlv_peer_connection_t *pc, void *data, zlv_uint_t state);
// Once a stream connection to the current peer is established, a peer
// being probed after its fail_timeout counts as recovered.
void zlv_upstream_rr_notify_peer(zlv_peer_connection_t *pc, void *data, zlv_uint_t type);
zlv_int_t zlv_upstream_rr_set_session(zlv_peer_connection_t *pc, void *data);
void zlv_upstream_rr_save_session(zlv_peer_connection_t *pc, void *data);
zlv_int_t zlv_upstream_rr_empty_set_session(zlv_peer_connection_t *pc, void *data);
void zlv_upstream_rr_empty_save_session(zlv_peer_connection_t *pc, void *data);
// Releases the saved TLS sessions of a list in process memory and its
// backup (a pool cleanup); lists in a zone go with the zone.
void zlv_upstream_rr_cleanup_sessions(void *data);
