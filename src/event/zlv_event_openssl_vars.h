// zlv_event_openssl_vars.h -- getters that turn a connection's TLS state
// into text for the ssl_ variables of the HTTP and stream TLS modules.
#pragma once

#include "core/zlv_variables.h"
#include "event/zlv_event_openssl.h"

typedef zlv_int_t (*zlv_ssl_variable_handler_pt)(zlv_connection_t *c, zlv_pool_t *pool,
                                                 zlv_str_t *s);

// A variable's value from a getter, for the wrappers of every protocol:
// with `pool` null the getter answers a library-owned terminated text,
// valid even when empty; with a pool it builds the text there and empty
// is "not found". A connection without TLS: not found.
zlv_int_t zlv_ssl_variable_value(zlv_connection_t *c, zlv_pool_t *pool, zlv_variable_value_t *v,
                                 zlv_ssl_variable_handler_pt getter);

#define ZLV_SSL_GETTER(name) zlv_int_t name(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)

ZLV_SSL_GETTER(zlv_ssl_get_protocol);
ZLV_SSL_GETTER(zlv_ssl_get_cipher_name);
ZLV_SSL_GETTER(zlv_ssl_get_ciphers);
ZLV_SSL_GETTER(zlv_ssl_get_curve);
ZLV_SSL_GETTER(zlv_ssl_get_curves);
ZLV_SSL_GETTER(zlv_ssl_get_session_id);
ZLV_SSL_GETTER(zlv_ssl_get_session_reused);
ZLV_SSL_GETTER(zlv_ssl_get_early_data);
ZLV_SSL_GETTER(zlv_ssl_get_encrypted_hello);
ZLV_SSL_GETTER(zlv_ssl_get_server_name);
ZLV_SSL_GETTER(zlv_ssl_get_alpn_protocol);
ZLV_SSL_GETTER(zlv_ssl_get_certificate);
ZLV_SSL_GETTER(zlv_ssl_get_raw_certificate);
ZLV_SSL_GETTER(zlv_ssl_get_escaped_certificate);
ZLV_SSL_GETTER(zlv_ssl_get_subject_dn);
ZLV_SSL_GETTER(zlv_ssl_get_issuer_dn);
ZLV_SSL_GETTER(zlv_ssl_get_subject_dn_legacy);
ZLV_SSL_GETTER(zlv_ssl_get_issuer_dn_legacy);
ZLV_SSL_GETTER(zlv_ssl_get_serial_number);
ZLV_SSL_GETTER(zlv_ssl_get_fingerprint);
ZLV_SSL_GETTER(zlv_ssl_get_fingerprint_sha256);
ZLV_SSL_GETTER(zlv_ssl_get_client_verify);
ZLV_SSL_GETTER(zlv_ssl_get_client_v_start);
ZLV_SSL_GETTER(zlv_ssl_get_client_v_end);
ZLV_SSL_GETTER(zlv_ssl_get_client_v_remain);

#undef ZLV_SSL_GETTER
