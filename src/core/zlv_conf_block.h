// zlv_conf_block.h -- the set-up that the two-level protocol blocks (mail,
// stream) share: a block context with a main and a server record of every
// module of the protocol, a server context that shares the main records,
// and the pass after the block was read that completes each main record
// and merges each server's records with the block's; the listen records
// of such a block, their grouping by port into listening sockets, and the
// choice of a connection's address record.
//
// Each protocol keeps its own module record; it hands this code a small
// function that reads the four configuration hooks out of one.
#pragma once

#include "core/zlv_core.h"

// The records of a block or a server; the mail and stream contexts are
// this record.
struct zlv_conf_block_ctx_t {
    void **main_conf;
    void **srv_conf;
};

struct zlv_conf_block_hooks_t {
    void *(*create_main_conf)(zlv_conf_t *cf);
    char *(*init_main_conf)(zlv_conf_t *cf, void *conf);
    void *(*create_srv_conf)(zlv_conf_t *cf);
    char *(*merge_srv_conf)(zlv_conf_t *cf, void *prev, void *conf);
};

// Fills `h` with the hooks of a module of the protocol.
typedef void (*zlv_conf_block_hooks_pt)(zlv_module_t *m, zlv_conf_block_hooks_t *h);

// A block context of `n` slots with every module's main and server
// records; none without memory or when a hook failed.
zlv_conf_block_ctx_t *zlv_conf_block_ctx(zlv_conf_t *cf, zlv_uint_t type, zlv_uint_t n,
                                         zlv_conf_block_hooks_pt hooks);

// A server context inside `parent`: the main records shared, a server
// record of every module; none on failure.
zlv_conf_block_ctx_t *zlv_conf_block_server_ctx(zlv_conf_t *cf, zlv_uint_t type, zlv_uint_t n,
                                                zlv_conf_block_ctx_t *parent,
                                                zlv_conf_block_hooks_pt hooks);

// After the block was read: completes each module's main record (in the
// block context) and merges the block's server record into each server's
// (in that server's context). `servers` holds pointers to the core server
// records, whose context pointer is at `ctx_offset`. cf->ctx is left
// changed; the caller restores its configuration state.
char *zlv_conf_block_merge(zlv_conf_t *cf, zlv_uint_t type, zlv_conf_block_ctx_t *ctx,
                           zlv_array_t *servers, size_t ctx_offset, zlv_conf_block_hooks_pt hooks);

// Adds the server's core record to the block's `servers` (pointers) and
// reads the server block in `ctx` with `command_type`. ZLV_CONF_OK or the
// error.
char *zlv_conf_block_server(zlv_conf_t *cf, zlv_conf_block_ctx_t *ctx, zlv_uint_t command_type,
                            zlv_array_t *servers, void *cscf);
// What a server block that was read (`rv`) comes to: a server without a
// listen is refused.
char *zlv_conf_block_server_done(zlv_conf_t *cf, char *rv, bool listen, u_char *file_name,
                                 zlv_uint_t line);

// --- listen addresses ---

// One parsed address of a `listen` directive.
struct zlv_conf_listen_t {
    zlv_sockaddr_t sockaddr;
    zlv_socklen_t socklen;
    zlv_str_t addr_text;
    zlv_conf_block_ctx_t *ctx;
    unsigned bind : 1;
    unsigned wildcard : 1;
    unsigned ssl : 1;
    unsigned ipv6only : 1;
    unsigned so_keepalive : 2;
    unsigned proxy_protocol : 1;
    int backlog;
    int rcvbuf;
    int sndbuf;
    int type; // W32_SOCK_STREAM unless a datagram listen
};

// What a connection's local address selects.
struct zlv_conf_addr_t {
    zlv_conf_block_ctx_t *ctx;
    zlv_str_t addr_text;
    unsigned ssl : 1;
    unsigned proxy_protocol : 1;
};

struct zlv_conf_in_addr_t {
    zlv_in_addr_t addr;
    zlv_conf_addr_t conf;
};

struct zlv_conf_in6_addr_t {
    u_char addr6[16];
    zlv_conf_addr_t conf;
};

// The servers of one listening socket: the addresses it serves, the one it
// was opened for last.
struct zlv_conf_port_t {
    void *addrs;
    zlv_uint_t naddrs;
};

// Opens a listening socket for each address that needs one of its own and
// one for the wildcard of each family and port, which serves the others;
// each calls `handler` and logs to the error log `error_log` gives for the
// context of its first address. ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_conf_block_listen(zlv_conf_t *cf, zlv_array_t *listen,
                                zlv_connection_handler_pt handler,
                                zlv_log_t *(*error_log)(zlv_conf_block_ctx_t *ctx));

// The address record of a new connection: the one of its local address, or
// the listening socket's last; none when the local address is unknown.
zlv_conf_addr_t *zlv_conf_block_addr(zlv_connection_t *c);
