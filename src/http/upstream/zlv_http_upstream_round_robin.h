// zlv_http_upstream_round_robin.h -- the peer lists every HTTP balancer
// builds, and the smooth weighted round-robin choice with failure
// accounting, backup servers and saved TLS sessions.
//
// The choice (get) and the release (free) look only at the peer lists, the
// per-request peer data and the peer connection: nothing of the HTTP
// request, so the stream proxy can use the same operations over the same
// records. Only building a list for a name resolved per request needs the
// request, for its pool.
#pragma once

#include "http/upstream/zlv_http_upstream.h"

struct zlv_http_upstream_rr_peers_t;

struct zlv_http_upstream_rr_peer_t {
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
    zlv_time_t accessed;
    zlv_time_t checked;

    zlv_uint_t max_fails;
    zlv_time_t fail_timeout;

    zlv_uint_t down;

    void *ssl_session;
    int ssl_session_len;

    zlv_atomic_t lock;

    zlv_http_upstream_rr_peer_t *next;
};

struct zlv_http_upstream_rr_peers_t {
    zlv_uint_t number;

    zlv_slab_pool_t *shpool;
    zlv_atomic_t rwlock;
    zlv_http_upstream_rr_peers_t *zone_next;

    zlv_uint_t total_weight;
    zlv_uint_t tries;

    unsigned single : 1;
    unsigned weighted : 1;

    zlv_str_t *name;

    zlv_http_upstream_rr_peers_t *next; // the backup list

    zlv_http_upstream_rr_peer_t *peer;
};

struct zlv_http_upstream_rr_peer_data_t {
    zlv_uint_t config;
    zlv_http_upstream_rr_peers_t *peers;
    zlv_http_upstream_rr_peer_t *current;
    uintptr_t *tried;
    uintptr_t data;
};

zlv_int_t zlv_http_upstream_init_round_robin(zlv_conf_t *cf, zlv_http_upstream_srv_conf_t *us);
zlv_int_t zlv_http_upstream_init_round_robin_peer(zlv_http_request_t *r,
                                                  zlv_http_upstream_srv_conf_t *us);
zlv_int_t zlv_http_upstream_create_round_robin_peer(zlv_http_request_t *r,
                                                    zlv_http_upstream_resolved_t *ur);
zlv_int_t zlv_http_upstream_get_round_robin_peer(zlv_peer_connection_t *pc, void *data);
void zlv_http_upstream_free_round_robin_peer(zlv_peer_connection_t *pc, void *data,
                                             zlv_uint_t state);
zlv_int_t zlv_http_upstream_set_round_robin_peer_session(zlv_peer_connection_t *pc, void *data);
void zlv_http_upstream_save_round_robin_peer_session(zlv_peer_connection_t *pc, void *data);

// The per-request data over a list, for callers without an HTTP request
// (the pool gives the bitmap of lists larger than 64 peers): ZLV_OK or
// ZLV_ERROR.
zlv_int_t zlv_http_upstream_rr_peer_data_init(zlv_pool_t *pool,
                                              zlv_http_upstream_rr_peer_data_t *rrp,
                                              zlv_http_upstream_rr_peers_t *peers,
                                              zlv_peer_connection_t *pc);
