// zlv_resolver.h -- the asynchronous DNS resolver: names to addresses (A
// and AAAA), services to weighted address lists (SRV), addresses to names
// (PTR), with a cache shared by every request of one resolver.
//
// Three files hold it: zlv_resolver.cpp (requests, the cache, timers and
// configuration), zlv_resolver_message.cpp (building queries and checking
// answers) and zlv_resolver_transport.cpp (the UDP and TCP name-server
// connections). Everything runs in the worker's event-loop thread and takes
// no lock. Nodes and requests live on the heap, never in a pool, because
// they outlive any request; the resolver record itself and its name-server
// table live in the configuration pool, whose cleanup tears it all down.
//
// A request's handler is called exactly once (possibly inside
// zlv_resolve_name for cache hits); the caller then ends the request with
// the matching done operation, which also abandons a request still waiting.
#pragma once

#include "core/zlv_core.h"
#include "event/zlv_event.h"

#define ZLV_RESOLVE_A     1
#define ZLV_RESOLVE_CNAME 5
#define ZLV_RESOLVE_PTR   12
#define ZLV_RESOLVE_AAAA  28
#define ZLV_RESOLVE_SRV   33
#define ZLV_RESOLVE_DNAME 39

// Request states beyond ZLV_OK, ZLV_AGAIN and ZLV_ERROR: the name server's
// response code, or the request's own timeout.
#define ZLV_RESOLVE_FORMERR  1
#define ZLV_RESOLVE_SERVFAIL 2
#define ZLV_RESOLVE_NXDOMAIN 3
#define ZLV_RESOLVE_NOTIMP   4
#define ZLV_RESOLVE_REFUSED  5
#define ZLV_RESOLVE_TIMEDOUT WSAETIMEDOUT

static_assert(ZLV_RESOLVE_TIMEDOUT == 10060);

// What zlv_resolve_start answers for a resolver without name servers.
#define ZLV_NO_RESOLVER ((zlv_resolver_ctx_t *) -1)

#define ZLV_RESOLVER_MAX_RECURSION 50

// The largest DNS message over TCP and its length prefix; the UDP reader's
// datagram limit; the TCP query buffer.
#define ZLV_RESOLVER_TCP_RSIZE (2 + 65535)
#define ZLV_RESOLVER_TCP_WSIZE 8192
#define ZLV_RESOLVER_UDP_SIZE  4096

struct zlv_resolver_t;
struct zlv_resolver_ctx_t;

typedef void (*zlv_resolver_handler_t)(zlv_resolver_ctx_t *ctx);

// One name server: its connections and, once TCP was needed, its buffers.
struct zlv_resolver_connection_t {
    zlv_connection_t *udp;
    zlv_connection_t *tcp;
    w32_sockaddr *sockaddr;
    zlv_socklen_t socklen;
    zlv_str_t server;
    zlv_log_t log; // made on first use from the resolver's log
    zlv_buf_t *read_buf;
    zlv_buf_t *write_buf;
    u_char *udp_buf; // outlives a posted overlapped read
    zlv_resolver_t *resolver;
    unsigned log_ready : 1;
};

struct zlv_resolver_srv_t {
    zlv_str_t name;
    u_short priority;
    u_short weight;
    u_short port;
};

struct zlv_resolver_addr_t {
    w32_sockaddr *sockaddr;
    zlv_socklen_t socklen;
    zlv_str_t name; // the SRV target, empty for plain names
    u_short priority;
    u_short weight;
};

struct zlv_resolver_srv_name_t {
    zlv_str_t name;
    u_short priority;
    u_short weight;
    u_short port;
    zlv_resolver_ctx_t *ctx; // while the target is being resolved
    zlv_int_t state;
    zlv_uint_t naddrs;
    zlv_addr_t *addrs; // with the port applied
};

// A count of 65535 means "answer still awaited".
#define ZLV_RESOLVER_AWAITED 0xffff

// One cache entry: in one tree and, while it exists, in exactly one queue.
struct zlv_resolver_node_t {
    zlv_rbtree_node_t node;
    zlv_queue_t queue;

    u_char *name;       // name and SRV nodes: the looked-up name
    w32_in6_addr addr6; // IPv6 address nodes

    u_short nlen;
    u_short qlen;

    u_char *query;
    u_char *query6; // in the same allocation as query

    union {
        zlv_in_addr_t addr; // network byte order
        zlv_in_addr_t *addrs;
        u_char *cname;
        zlv_resolver_srv_t *srvs;
    } u;

    u_char code;
    u_short naddrs;
    u_short nsrvs;
    u_short cnlen;

    union {
        w32_in6_addr addr6;
        w32_in6_addr *addrs6;
    } u6;

    u_short naddrs6;

    zlv_time_t expire;
    zlv_time_t valid;
    uint32_t ttl;

    unsigned tcp : 1;
    unsigned tcp6 : 1;

    zlv_uint_t last_connection;

    zlv_resolver_ctx_t *waiting;
};

struct zlv_resolver_t {
    zlv_event_t *event; // the resend timer
    zlv_log_t *log;

    // Where a connection keeps its socket: the event layer's debug lines
    // read -1 here.
    int ident;

    zlv_array_t connections; // of zlv_resolver_connection_t
    zlv_uint_t last_connection;

    zlv_rbtree_t name_rbtree;
    zlv_rbtree_node_t name_sentinel;

    zlv_rbtree_t srv_rbtree;
    zlv_rbtree_node_t srv_sentinel;

    zlv_rbtree_t addr_rbtree;
    zlv_rbtree_node_t addr_sentinel;

    zlv_queue_t name_resend_queue;
    zlv_queue_t srv_resend_queue;
    zlv_queue_t addr_resend_queue;

    zlv_queue_t name_expire_queue;
    zlv_queue_t srv_expire_queue;
    zlv_queue_t addr_expire_queue;

    unsigned ipv4 : 1;
    unsigned ipv6 : 1;

    zlv_rbtree_t addr6_rbtree;
    zlv_rbtree_node_t addr6_sentinel;
    zlv_queue_t addr6_resend_queue;
    zlv_queue_t addr6_expire_queue;

    zlv_time_t resend_timeout;
    zlv_time_t tcp_timeout;
    zlv_time_t expire;
    zlv_time_t valid;

    zlv_uint_t log_level;
};

struct zlv_resolver_ctx_t {
    zlv_resolver_ctx_t *next;
    zlv_resolver_t *resolver;
    zlv_resolver_node_t *node;

    int ident;

    zlv_int_t state;
    zlv_str_t name;
    zlv_str_t service;

    zlv_time_t valid;
    zlv_uint_t naddrs;
    zlv_resolver_addr_t *addrs;
    zlv_resolver_addr_t addr; // a one-address answer, or the reverse lookup's input
    w32_sockaddr_in sin;

    zlv_uint_t count;
    zlv_uint_t nsrvs;
    zlv_resolver_srv_name_t *srvs;

    zlv_resolver_handler_t handler;
    void *data;
    zlv_msec_t timeout;

    unsigned quick : 1;
    unsigned async : 1;
    unsigned cancelable : 1;
    zlv_uint_t recursion;
    zlv_event_t *event;
};

// A resolver for the words of a `resolver` directive (count 0: one
// without name servers); none after a configuration error was logged.
zlv_resolver_t *zlv_resolver_create(zlv_conf_t *cf, zlv_str_t *names, zlv_uint_t n);
// A request (the template itself when its name is an IPv4 literal), none
// when memory runs out, or ZLV_NO_RESOLVER.
zlv_resolver_ctx_t *zlv_resolve_start(zlv_resolver_t *r, zlv_resolver_ctx_t *temp);
// ZLV_OK (the handler runs now or later) or ZLV_ERROR (the request was
// freed, its handler never runs).
zlv_int_t zlv_resolve_name(zlv_resolver_ctx_t *ctx);
void zlv_resolve_name_done(zlv_resolver_ctx_t *ctx);
zlv_int_t zlv_resolve_addr(zlv_resolver_ctx_t *ctx);
void zlv_resolve_addr_done(zlv_resolver_ctx_t *ctx);
const char *zlv_resolver_strerror(zlv_int_t err);

// Between the resolver's own files.

// Checks one DNS message and applies it to the cache; no result.
void zlv_resolver_process_answer(zlv_resolver_t *r, u_char *buf, size_t n, zlv_uint_t tcp);
// ZLV_OK, or ZLV_ERROR after logging; with `name`, a new heap copy.
zlv_int_t zlv_resolver_read_name(zlv_resolver_t *r, zlv_str_t *name, u_char *buf, u_char *src,
                                 u_char *last);
// ZLV_OK, ZLV_DECLINED (the name cannot be encoded) or ZLV_ERROR.
zlv_int_t zlv_resolver_create_name_query(zlv_resolver_t *r, zlv_resolver_node_t *rn,
                                         zlv_str_t *name);
zlv_int_t zlv_resolver_create_srv_query(zlv_resolver_t *r, zlv_resolver_node_t *rn,
                                        zlv_str_t *name);
zlv_int_t zlv_resolver_create_addr_query(zlv_resolver_t *r, zlv_resolver_node_t *rn,
                                         zlv_resolver_addr_t *addr);

zlv_int_t zlv_resolver_send_query(zlv_resolver_t *r, zlv_resolver_node_t *rn);
zlv_int_t zlv_resolver_send_tcp_query(zlv_resolver_t *r, zlv_resolver_connection_t *rec,
                                      u_char *query, u_short qlen);
void zlv_resolver_close_connections(zlv_resolver_t *r);

// Cache operations that answer processing shares with requests.
zlv_resolver_node_t *zlv_resolver_lookup_name(zlv_resolver_t *r, zlv_rbtree_t *tree,
                                              zlv_str_t *name, uint32_t hash);
zlv_resolver_node_t *zlv_resolver_lookup_addr(zlv_resolver_t *r, zlv_in_addr_t addr);
zlv_resolver_node_t *zlv_resolver_lookup_addr6(zlv_resolver_t *r, const w32_in6_addr *addr,
                                               uint32_t hash);
// Releases what a node holds besides its name (queries, addresses, CNAME,
// SRV records); the node itself stays.
void zlv_resolver_free_node_data(zlv_resolver_t *r, zlv_resolver_node_t *rn);
void zlv_resolver_free_node(zlv_resolver_t *r, zlv_resolver_node_t *rn);
// With rotation for cache hits; none when memory runs out. Frees with zlv_free.
zlv_resolver_addr_t *zlv_resolver_export(zlv_resolver_t *r, zlv_resolver_node_t *rn,
                                         zlv_uint_t rotate);
// Gives each request of the chain the node's addresses (its one IPv4
// address when addrs is null) and calls its handler.
void zlv_resolver_hand_addrs(zlv_resolver_node_t *rn, zlv_resolver_ctx_t *ctx,
                             zlv_resolver_addr_t *addrs, zlv_uint_t naddrs);
// Resolves `name` for a chain of requests (from the step after dropping
// the trailing dot); ZLV_OK or ZLV_ERROR with nothing linked.
zlv_int_t zlv_resolve_name_locked(zlv_resolver_t *r, zlv_resolver_ctx_t *ctx, zlv_str_t *name);
void zlv_resolver_resolve_srv_names(zlv_resolver_ctx_t *ctx, zlv_resolver_node_t *rn);
// The 16-bit query identifier: unpredictable, since it is what guards a
// pending query against forged answers.
u_short zlv_resolver_query_ident(void);
