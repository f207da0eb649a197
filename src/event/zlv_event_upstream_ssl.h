// zlv_event_upstream_ssl.h -- TLS toward an upstream, written once for
// every proxy (HTTP, gRPC, stream): the settings of one configuration
// level, their merge and the client context made from them, and per
// connection the TLS state, the server name (SNI), a client certificate
// from variables, session reuse, the handshake and the check after it.
//
// A protocol module keeps the settings in its own records and hands the
// core a view: pointers to each of them. A level that sets any of the
// context's settings gets a context record of its own; the others share
// their parent's, made empty in the parent when it has none. The library
// context is made by the first level that turns TLS on, at merge time, so
// the order of the settings in the file does not matter and a level that
// turns TLS on never runs with an empty context.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_script.h"
#include "event/zlv_event_openssl.h"
#include "event/zlv_event_openssl_conf.h"
#include "event/zlv_event_connect.h"

// The settings of one level, where the protocol module keeps them.
struct zlv_upstream_ssl_view_t {
    zlv_str_t *prefix; // "proxy", "grpc": the directives' prefix
    zlv_ssl_t **ssl;   // the (maybe shared) context record
    zlv_flag_t *session_reuse;
    zlv_uint_t *protocols;
    zlv_str_t *ciphers;
    zlv_complex_value_t **name;
    zlv_flag_t *server_name;
    zlv_flag_t *verify;
    zlv_uint_t *verify_depth;
    zlv_str_t *trusted_certificate;
    zlv_str_t *crl;
    zlv_complex_value_t **certificate; // text ending in a zero byte
    zlv_complex_value_t **certificate_key;
    zlv_array_t **passwords;
    zlv_array_t **conf_commands;
};

// The unset markers, at level creation (the record is zeroed before).
void zlv_upstream_ssl_unset(const zlv_upstream_ssl_view_t *v);

// Shares or makes the context record, inherits or defaults every value
// and, with `need`, makes the library context unless it exists, offering
// `alpn` (wire form; none: no ALPN). ZLV_OK or ZLV_ERROR (logged).
zlv_int_t zlv_upstream_ssl_merge(zlv_conf_t *cf, const zlv_upstream_ssl_view_t *conf,
                                 const zlv_upstream_ssl_view_t *prev, bool need,
                                 const zlv_str_t *alpn);

// Per connection: the session's side of a TLS start.
struct zlv_upstream_ssl_start_t {
    void *owner; // evaluates the complex values
    const zlv_script_owner_t *ops;
    zlv_pool_t *pool;
    zlv_str_t *ssl_name;                    // in: the upstream's host; out: the name used
    zlv_peer_connection_t *peer;            // its set_session is called with reuse
    zlv_connection_handler_pt save_session; // with reuse: the hook that saves it
    zlv_connection_handler_pt done;         // the handshake's completion handler
    zlv_msec_t timeout;                     // a handshake that waits arms the write timer
};

// Creates the TLS state of `c` (a buffered client connection), settles the
// name (cut of its port, SNI unless an address), loads a certificate from
// variables, sets up session reuse and starts the handshake. Of the view
// it reads ssl, session_reuse, name, server_name, verify, certificate,
// certificate_key and passwords.
// ZLV_AGAIN: it waits and `done` is called later; ZLV_OK: it is over
// (complete or failed: the caller calls `done` itself); ZLV_ERROR: an
// internal failure (logged), the session ends.
zlv_int_t zlv_upstream_ssl_start(zlv_connection_t *c, const zlv_upstream_ssl_view_t *v,
                                 zlv_upstream_ssl_start_t *st);

// Cuts the port off `name` (after a closing bracket for an IPv6 literal)
// and, with `server_name`, presents it as the TLS server name unless it is
// an address. ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_upstream_ssl_name(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *name,
                                bool server_name);

// After a completed handshake, with verification on: the chain was
// verified and matches `name`. ZLV_OK, or ZLV_ERROR after the message.
zlv_int_t zlv_upstream_ssl_verify(zlv_connection_t *c, zlv_str_t *name);
