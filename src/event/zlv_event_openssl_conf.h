// zlv_event_openssl_conf.h -- configuration words shared by the TLS server
// modules of every protocol.
#pragma once

#include "core/zlv_core.h"
#include "event/zlv_event_openssl.h"

// The words of `ssl_protocols` and of `ssl_verify_client` (off 0, on 1,
// optional 2, optional_no_ca 3).
extern zlv_conf_bitmask_t zlv_ssl_protocol_words[];
extern zlv_conf_enum_t zlv_ssl_verify_words[];

// An ALPN selection callback's work: the client's list against the
// server's `protos` (the wire form), logged at the `debug` mask. The
// library's answer: a fatal alert when nothing is common.
int zlv_ssl_alpn_select_one_of(SSL *ssl_conn, const unsigned char **out, unsigned char *outlen,
                               const unsigned char *in, unsigned int inlen,
                               const unsigned char *protos, size_t protos_len, zlv_uint_t debug);

// The arguments of `ssl_session_cache` ("off", "none", "builtin",
// "builtin:N", "shared:name:size") into the module's mode and zone (a zone
// owned by `tag`, with the session cache's init). ZLV_CONF_OK or
// ZLV_CONF_ERROR after "invalid session cache \"%V\"" or "session cache
// \"%V\" is too small".
char *zlv_ssl_session_cache_conf(zlv_conf_t *cf, zlv_int_t *builtin, zlv_shm_zone_t **shm_zone,
                                 void *tag);
