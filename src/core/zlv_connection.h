// zlv_connection.h -- listening sockets and connection records.
//
// A cycle holds one zlv_listening_t per distinct listen address; a worker
// holds a fixed array of zlv_connection_t, one per open socket (accepted
// clients, outgoing upstream, mail and resolver connections, and one per
// listening socket to carry its accept event). Free records are chained
// through `data`; idle connections that may be closed when records run
// short sit in the cycle's reusable queue, newest at the head. A record's
// two events stay with it for the life of the worker.
//
// All of it runs in the event-loop thread of the process that owns the
// cycle; the only shared value touched here is the waiting counter, changed
// atomically. The event-layer records (zlv_event_t, the method's
// operations) are in event/zlv_event.h; this header needs only their names.
#pragma once

#include "core/zlv_core.h"
#include "os/zlv_socket.h"

#include <initializer_list>

typedef zlv_connection_handler_pt zlv_connection_handler_t;

// Whether no two of the flag values share a bit; for compile-time checks of
// bit sets with several owners.
constexpr bool
zlv_bits_disjoint(std::initializer_list<unsigned> bits)
{
    unsigned seen = 0;

    for (unsigned b : bits) {
        if (seen & b) {
            return false;
        }
        seen |= b;
    }

    return true;
}

// Bits of a connection's `buffered` byte: which layer holds output of the
// connection that is not sent yet. Each bit has one owner; the low four
// belong to the layers below a protocol's filters, which the write filters
// wait for.
constexpr unsigned ZLV_SSL_BUFFERED = 0x01;     // the TLS record buffer
constexpr unsigned ZLV_HTTP_V2_BUFFERED = 0x02; // a stream's frames queued on HTTP/2
constexpr unsigned ZLV_LOWLEVEL_BUFFERED = 0x0f;
constexpr unsigned ZLV_HTTP_WRITE_BUFFERED = 0x10; // the HTTP write filter
constexpr unsigned ZLV_HTTP_GZIP_BUFFERED = 0x20;  // the HTTP gzip filter

static_assert(((ZLV_SSL_BUFFERED | ZLV_HTTP_V2_BUFFERED) & ~ZLV_LOWLEVEL_BUFFERED) == 0,
              "the TLS layer and HTTP/2 lie below the filters");
static_assert(zlv_bits_disjoint({ZLV_SSL_BUFFERED, ZLV_HTTP_V2_BUFFERED}),
              "low-level buffered bits overlap");
static_assert(zlv_bits_disjoint({ZLV_LOWLEVEL_BUFFERED, ZLV_HTTP_WRITE_BUFFERED,
                                 ZLV_HTTP_GZIP_BUFFERED}),
              "connection buffered bits overlap");
static_assert(((ZLV_LOWLEVEL_BUFFERED | ZLV_HTTP_WRITE_BUFFERED | ZLV_HTTP_GZIP_BUFFERED) & ~0xffu)
                  == 0,
              "connection buffered bits fit its byte");

// The connection I/O operations (the table is zlv_os_io_t of the event
// layer). recv: bytes, 0 at end of stream, ZLV_AGAIN or ZLV_ERROR;
// send_chain: the first link not fully sent, null when all went, or
// ZLV_CHAIN_ERROR.
typedef ssize_t (*zlv_recv_pt)(zlv_connection_t *c, u_char *buf, size_t size);
typedef ssize_t (*zlv_recv_chain_pt)(zlv_connection_t *c, zlv_chain_t *in, zlv_off_t limit);
typedef ssize_t (*zlv_send_pt)(zlv_connection_t *c, u_char *buf, size_t size);
typedef zlv_chain_t *(*zlv_send_chain_pt)(zlv_connection_t *c, zlv_chain_t *in, zlv_off_t limit);

#define ZLV_LISTEN_BACKLOG 511

// Values of zlv_listening_t.keepalive.
#define ZLV_KEEPALIVE_UNSET 0
#define ZLV_KEEPALIVE_ON    1
#define ZLV_KEEPALIVE_OFF   2

struct zlv_listening_t {
    zlv_socket_t fd;

    w32_sockaddr *sockaddr;
    zlv_socklen_t socklen;    // at most ZLV_SOCKADDRLEN
    size_t addr_text_max_len; // of the address without port
    zlv_str_t addr_text;      // with port: every message uses it

    int type;
    int backlog;
    int rcvbuf; // -1: leave alone
    int sndbuf; // -1: leave alone

    zlv_connection_handler_t handler; // gets each accepted connection

    void *servers; // the protocol's per-port data

    zlv_log_t log; // copied from *logp when configured
    zlv_log_t *logp;

    size_t pool_size;
    size_t post_accept_buffer_size;

    zlv_listening_t *previous;    // the old cycle's record taken over
    zlv_connection_t *connection; // carries the accept event

    zlv_uint_t acceptex_missing; // accepts to post again
    unsigned open : 1;
    unsigned remain : 1;
    unsigned ignore : 1;
    unsigned inherited : 1;
    unsigned listen : 1;
    unsigned addr_ntop : 1;
    unsigned wildcard : 1;
    unsigned ipv6only : 1;
    unsigned keepalive : 2;
};

// How socket errors of a connection are logged (zlv_connection_error).
#define ZLV_ERROR_ALERT             0
#define ZLV_ERROR_ERR               1
#define ZLV_ERROR_INFO              2
#define ZLV_ERROR_IGNORE_ECONNRESET 3
#define ZLV_ERROR_IGNORE_EINVAL     4
#define ZLV_ERROR_IGNORE_EMSGSIZE   5
#define ZLV_ERROR_DEBUG             6

// Values of zlv_connection_t.tcp_nodelay and .tcp_nopush.
#define ZLV_TCP_NODELAY_UNSET    0
#define ZLV_TCP_NODELAY_SET      1
#define ZLV_TCP_NODELAY_DISABLED 2

#define ZLV_TCP_NOPUSH_UNSET    0
#define ZLV_TCP_NOPUSH_SET      1
#define ZLV_TCP_NOPUSH_DISABLED 2

struct zlv_connection_t {
    void *data; // the owner's state; on the free list: the next record
    zlv_event_t *read;
    zlv_event_t *write;

    zlv_socket_t fd;

    zlv_recv_pt recv;
    zlv_send_pt send;
    zlv_recv_chain_pt recv_chain;
    zlv_send_chain_pt send_chain;

    zlv_listening_t *listening;

    zlv_off_t sent;

    zlv_log_t *log;

    zlv_pool_t *pool;

    int type;

    w32_sockaddr *sockaddr; // the peer
    zlv_socklen_t socklen;
    zlv_str_t addr_text; // the peer without port

    zlv_proxy_protocol_t *proxy_protocol;

    zlv_ssl_connection_t *ssl;

    zlv_udp_connection_t *udp; // never set on this platform

    w32_sockaddr *local_sockaddr;
    zlv_socklen_t local_socklen;

    zlv_buf_t *buffer;

    zlv_queue_t queue; // link in the cycle's reusable queue

    zlv_atomic_uint_t number; // "*%uA" in log lines

    zlv_msec_t start_time;
    zlv_uint_t requests;

    unsigned buffered : 8; // ZLV_..._BUFFERED bits

    unsigned log_error : 3;

    unsigned timedout : 1;
    unsigned error : 1;
    unsigned destroyed : 1;
    unsigned pipeline : 1;

    unsigned idle : 1;
    unsigned reusable : 1;
    unsigned close : 1;
    unsigned shared : 1;

    unsigned sendfile : 1;
    unsigned sndlowat : 1;
    unsigned tcp_nodelay : 2;
    unsigned tcp_nopush : 2;

    unsigned need_last_buf : 1;
    unsigned need_flush_buf : 1;

    unsigned nonblocking : 1; // switched to non-blocking since opened
    unsigned iocp_skip : 1;   // on the port; what succeeds at once queues nothing
};

// A new listening record for the address in the cycle being built, with
// its text and the defaults (fd -1, stream, backlog 511, buffers left
// alone); null when memory runs out.
zlv_listening_t *zlv_create_listening(zlv_conf_t *cf, const w32_sockaddr *sockaddr,
                                      zlv_socklen_t socklen);
// No per-worker copies of a listening socket on this platform: ZLV_OK.
zlv_int_t zlv_clone_listening(zlv_conf_t *cf, zlv_listening_t *ls);
// Completes the records that start-up made for the sockets of the ZELVA
// variable; a socket that cannot be examined is marked `ignore`.
zlv_int_t zlv_set_inherited_sockets(zlv_cycle_t *cycle);
// Opens, binds and listens on every record not yet open; an address in use
// is tried five times, 500 ms apart.
zlv_int_t zlv_open_listening_sockets(zlv_cycle_t *cycle);
// Applies the log, buffer sizes, keepalive and backlog; failures are
// logged and ignored.
void zlv_configure_listening_sockets(zlv_cycle_t *cycle);
// Closes the cycle's listening sockets (in a worker its copies: what is
// queued stays for the processes that hold them too) and frees their
// connection records.
void zlv_close_listening_sockets(zlv_cycle_t *cycle);

// A free record for the socket (null, logged, when none is left).
zlv_connection_t *zlv_get_connection(zlv_socket_t s, zlv_log_t *log);
// Back to the free list; the socket and the pool are the caller's.
void zlv_free_connection(zlv_connection_t *c);
// Timers, events, the reusable queue, the free list and the socket.
void zlv_close_connection(zlv_connection_t *c);
void zlv_reusable_connection(zlv_connection_t *c, zlv_uint_t reusable);
void zlv_close_idle_connections(zlv_cycle_t *cycle);

// ZLV_OK when the connection's log_error setting ignores `err`, else
// ZLV_ERROR after logging `text` with it.
zlv_int_t zlv_connection_error(zlv_connection_t *c, zlv_err_t err, const char *text);
// Makes sure the connection knows its real local address; with `s`,
// writes it as text into s (at most s->len bytes), with the port when
// `port` is nonzero.
zlv_int_t zlv_connection_local_sockaddr(zlv_connection_t *c, zlv_str_t *s, zlv_uint_t port);
zlv_int_t zlv_tcp_nodelay(zlv_connection_t *c);
