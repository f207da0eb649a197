// zlv_http_ssl_module.h -- the HTTP TLS server configuration, read by the
// HTTP core to start TLS on a connection, to follow the server that the
// client names and to check client certificates.
#pragma once

#include "core/zlv_core.h"
#include "event/zlv_event_openssl.h"
#include "http/zlv_http.h"

#define ZLV_HTTP_SSL_VERIFY_OFF             0
#define ZLV_HTTP_SSL_VERIFY_ON              1
#define ZLV_HTTP_SSL_VERIFY_OPTIONAL        2
#define ZLV_HTTP_SSL_VERIFY_OPTIONAL_NO_CA  3

struct zlv_http_ssl_srv_conf_t {
    zlv_ssl_t         ssl;

    zlv_flag_t        prefer_server_ciphers;
    zlv_flag_t        early_data;
    zlv_flag_t        reject_handshake;

    zlv_uint_t        protocols;

    zlv_uint_t        verify;
    zlv_uint_t        verify_depth;

    size_t            buffer_size;

    zlv_int_t         builtin_session_cache;

    time_t            session_timeout;

    zlv_array_t      *certificates;
    zlv_array_t      *certificate_keys;

    zlv_array_t      *certificate_values;
    zlv_array_t      *certificate_key_values;

    zlv_str_t         dhparam;
    zlv_str_t         ecdh_curve;
    zlv_str_t         client_certificate;
    zlv_str_t         trusted_certificate;
    zlv_str_t         crl;

    zlv_str_t         ciphers;

    zlv_array_t      *passwords;
    zlv_array_t      *conf_commands;

    zlv_shm_zone_t   *shm_zone;

    zlv_flag_t        session_tickets;
    zlv_array_t      *session_ticket_keys;

    zlv_array_t      *encrypted_hello_keys;

    zlv_uint_t        ocsp;
    zlv_str_t         ocsp_responder;
    zlv_shm_zone_t   *ocsp_cache_zone;

    zlv_flag_t        stapling;
    zlv_flag_t        stapling_verify;
    zlv_str_t         stapling_file;
    zlv_str_t         stapling_responder;
};

extern zlv_module_t  zlv_http_ssl_module;

// The server-name callback that the module installs on every context it
// makes; it lives with the HTTP connection code.
int zlv_http_ssl_servername(SSL *ssl_conn, int *ad, void *arg);

// The certificate callback of a context whose certificate names hold
// variables: loads the pair named for this connection (HTTP connection code).
int zlv_http_ssl_certificate(SSL *ssl_conn, void *arg);
