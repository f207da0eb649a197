// zlv_http_ssl_module.h -- the HTTP TLS server configuration, read by the
// HTTP core to start TLS on a connection, to follow the server that the
// client names and to check client certificates.
#pragma once

#include "core/zlv_core.h"
#include "event/zlv_event_openssl.h"
#include "event/zlv_event_openssl_conf.h"
#include "http/zlv_http.h"

#define ZLV_HTTP_SSL_VERIFY_OFF            0
#define ZLV_HTTP_SSL_VERIFY_ON             1
#define ZLV_HTTP_SSL_VERIFY_OPTIONAL       2
#define ZLV_HTTP_SSL_VERIFY_OPTIONAL_NO_CA 3

struct zlv_http_ssl_srv_conf_t {
    zlv_ssl_srv_conf_t tls; // what every protocol has

    zlv_flag_t early_data;
    zlv_flag_t reject_handshake;

    size_t buffer_size;

    zlv_array_t *encrypted_hello_keys;
};

extern zlv_module_t zlv_http_ssl_module;

// The server-name callback that the module installs on every context it
// makes; it lives with the HTTP connection code.
int zlv_http_ssl_servername(SSL *ssl_conn, int *ad, void *arg);

// The certificate callback of a context whose certificate names hold
// variables: loads the pair named for this connection (HTTP connection code).
int zlv_http_ssl_certificate(SSL *ssl_conn, void *arg);
