// zlv_http_upstream_round_robin.h -- the HTTP names of the round-robin
// balancer: the peer lists every HTTP balancer builds, and the smooth
// weighted choice with failure accounting, backup servers and saved TLS
// sessions.
//
// The records and the choice are the protocol-free core's
// (core/zlv_upstream_round_robin.h), which the stream proxy uses too; what
// is HTTP's own here is where the lists come from (the block's servers or
// a name resolved per request, in the request's pool) and that a choice
// clears the peer connection's cached flag, which the keepalive cache
// sets.
#pragma once

#include "http/upstream/zlv_http_upstream.h"
#include "core/zlv_upstream_round_robin.h"

typedef zlv_upstream_rr_peer_t zlv_http_upstream_rr_peer_t;
typedef zlv_upstream_rr_peers_t zlv_http_upstream_rr_peers_t;
typedef zlv_upstream_rr_peer_data_t zlv_http_upstream_rr_peer_data_t;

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
// (the pool gives the bitmap of lists larger than 64 peers); leaves the
// peer connection's data to the caller. ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_http_upstream_rr_peer_data_init(zlv_pool_t *pool,
                                              zlv_http_upstream_rr_peer_data_t *rrp,
                                              zlv_http_upstream_rr_peers_t *peers,
                                              zlv_peer_connection_t *pc);
