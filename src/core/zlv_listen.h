// zlv_listen.h -- the socket parameters that every `listen` directive
// shares (HTTP, mail and stream): bind, backlog=, rcvbuf=, sndbuf=,
// ipv6only=, so_keepalive= and the ignored multipath, and the addresses a
// listen URL resolved to, each once.
//
// Each protocol keeps its own listen record and its own parameters (ssl,
// proxy_protocol, default_server ...) and hands the rest to this reader.
#pragma once

#include "core/zlv_core.h"

struct zlv_listen_sock_opt_t {
    int backlog; // ZLV_LISTEN_BACKLOG unless given
    int rcvbuf;  // -1: the system's
    int sndbuf;
    unsigned bind : 1; // the address needs a socket of its own
    unsigned ipv6only : 1;
    unsigned so_keepalive : 2; // 0 untouched, 1 on, 2 off
};

// The defaults a listen starts from.
void zlv_listen_sock_opt_init(zlv_listen_sock_opt_t *opt);

// Reads `v` when it is one of the shared parameters: ZLV_OK (taken),
// ZLV_DECLINED (not one of them) or ZLV_ERROR after the message.
zlv_int_t zlv_listen_parse_sock_param(zlv_conf_t *cf, const zlv_str_t *v,
                                      zlv_listen_sock_opt_t *opt);

// Parses the address of a `listen` directive into `u` (the message at
// emerg on failure); `default_port` 0 for none. ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_listen_parse_url(zlv_conf_t *cf, const zlv_str_t *url, zlv_url_t *u,
                               zlv_in_port_t default_port);

// Whether address n of the URL repeats an earlier one (address and port).
bool zlv_listen_addr_repeated(const zlv_url_t *u, zlv_uint_t n);

// Gives the listening record the socket options.
void zlv_listen_apply_sock_opt(zlv_listening_t *ls, const zlv_listen_sock_opt_t *opt);
