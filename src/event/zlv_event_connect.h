// zlv_event_connect.h -- outgoing connections: the peer request that the
// upstream, mail and stream code fill in, and the call that turns it into a
// connected (or connecting) connection record.
//
// The balancer behind `get` chooses the peer; zlv_event_connect_peer then
// opens the socket and connects. A peer that refuses or cannot be reached
// answers ZLV_DECLINED, so that the caller may try another one; only local
// failures answer ZLV_ERROR. Either way no connection is left behind.
#pragma once

#include "core/zlv_core.h"
#include "event/zlv_event.h"

struct zlv_peer_connection_t;

// (peer request, balancer data): ZLV_OK with sockaddr, socklen and name
// set, ZLV_BUSY, ZLV_DONE (a kept connection was put into `connection`) or
// ZLV_ERROR.
typedef zlv_int_t (*zlv_event_get_peer_pt)(zlv_peer_connection_t *pc, void *data);
// (peer request, balancer data, outcome of the attempt).
typedef void (*zlv_event_free_peer_pt)(zlv_peer_connection_t *pc, void *data, zlv_uint_t state);
typedef void (*zlv_event_notify_peer_pt)(zlv_peer_connection_t *pc, void *data, zlv_uint_t type);
typedef zlv_int_t (*zlv_event_set_peer_session_pt)(zlv_peer_connection_t *pc, void *data);
typedef void (*zlv_event_save_peer_session_pt)(zlv_peer_connection_t *pc, void *data);

struct zlv_peer_connection_t {
    zlv_connection_t *connection; // none while not connected

    w32_sockaddr *sockaddr;
    zlv_socklen_t socklen;
    zlv_str_t *name;

    zlv_uint_t tries; // attempts left, kept by the balancers
    zlv_msec_t start_time;

    zlv_event_get_peer_pt get;
    zlv_event_free_peer_pt free;
    zlv_event_notify_peer_pt notify;
    void *data;

    zlv_event_set_peer_session_pt set_session;
    zlv_event_save_peer_session_pt save_session;

    zlv_addr_t *local; // bound before connecting, or none

    int type;   // 0 or SOCK_STREAM: stream; SOCK_DGRAM
    int rcvbuf; // 0: the system's default

    zlv_log_t *log;

    unsigned cached : 1;
    unsigned transparent : 1;
    unsigned so_keepalive : 1;
    unsigned down : 1;

    // The connection's error-log policy (ZLV_ERROR_ALERT ... ).
    unsigned log_error : 2;
};

// ZLV_OK (connected), ZLV_AGAIN (in progress: the write event reports the
// end), ZLV_DECLINED (this peer refused or is unreachable), ZLV_BUSY or
// ZLV_DONE (passed on from get) or ZLV_ERROR.
zlv_int_t zlv_event_connect_peer(zlv_peer_connection_t *pc);
// True for a failure of the peer or of the way to it (logged at "error":
// another peer may do better), false for one of our own ("crit").
bool zlv_event_connect_peer_error(zlv_err_t err);
// A get operation for callers that filled sockaddr themselves: ZLV_OK.
zlv_int_t zlv_event_get_peer(zlv_peer_connection_t *pc, void *data);

// There are no datagram sessions to clean up on this platform.
void zlv_delete_udp_connection(void *data);
