// zlv_event_openssl_stapling.h -- OCSP over plain HTTP/1.0: stapled
// responses for a context's certificates, checks of client certificates
// against their responders, and the cache of answers shared by the workers.
//
// Both roles run one asynchronous exchange (resolve, connect, GET, parse,
// check the answer) in the worker's event loop; see the .cpp for the steps.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_queue.h"
#include "core/zlv_rbtree.h"
#include "core/zlv_string.h"

#include <openssl/ssl.h>
#include <openssl/ocsp.h>

struct zlv_ssl_t;
struct zlv_resolver_t;
struct zlv_ssl_ocsp_conf_t;
struct zlv_ssl_ocsp_ctx_t;

// The cache key: SHA-1 of the issuer's name, SHA-1 of its public key, and
// the serial number as a fixed-width big-endian number (zeros on the left),
// so that two serials share a key only when they are the same number.
#define ZLV_SSL_OCSP_KEY_SIZE    60
#define ZLV_SSL_OCSP_SERIAL_SIZE 20

// The client-certificate check of one connection.
struct zlv_ssl_ocsp_t {
    STACK_OF(X509) * certs; // the verified chain, leaf first, with references
    zlv_uint_t ncert;       // the certificate being checked
    int cert_status;        // V_OCSP_CERTSTATUS_* of the last answer
    zlv_int_t status;       // ZLV_AGAIN while checking, then ZLV_OK or ZLV_ERROR
    zlv_ssl_ocsp_conf_t *conf;
    zlv_ssl_ocsp_ctx_t *ctx; // the running exchange
};

// The shared cache zone's header (the slab pool's `data`); its tree is a
// shared one (zlv_rbtree_init_shared).
struct zlv_ssl_ocsp_cache_t {
    zlv_rbtree_t tree;
    zlv_rbtree_node_t sentinel;
    zlv_queue_t expire_queue; // newest at the head
};

struct zlv_ssl_ocsp_cache_node_t {
    zlv_rbtree_node_t node; // key: zlv_hash_key of the cache key
    zlv_str_t key_str;      // the cache key, stored right after the record
    zlv_queue_t queue;
    int status;
    time_t valid_until;
};

static_assert(sizeof(zlv_ssl_ocsp_cache_t) == 80 && offsetof(zlv_ssl_ocsp_cache_t, sentinel) == 24
                  && offsetof(zlv_ssl_ocsp_cache_t, expire_queue) == 64,
              "OCSP cache header layout");
static_assert(sizeof(zlv_ssl_ocsp_cache_node_t) == 88
                  && offsetof(zlv_ssl_ocsp_cache_node_t, key_str) == 40
                  && offsetof(zlv_ssl_ocsp_cache_node_t, queue) == 56
                  && offsetof(zlv_ssl_ocsp_cache_node_t, status) == 72
                  && offsetof(zlv_ssl_ocsp_cache_node_t, valid_until) == 80,
              "OCSP cache entry layout");

// Configuration (ZLV_OK or ZLV_ERROR).
zlv_int_t zlv_ssl_stapling(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *file, zlv_str_t *responder,
                           zlv_uint_t verify);
zlv_int_t zlv_ssl_stapling_resolver(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_resolver_t *resolver,
                                    zlv_msec_t resolver_timeout);
zlv_int_t zlv_ssl_ocsp(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *responder, zlv_uint_t depth,
                       zlv_shm_zone_t *shm_zone);
zlv_int_t zlv_ssl_ocsp_resolver(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_resolver_t *resolver,
                                zlv_msec_t resolver_timeout);
zlv_int_t zlv_ssl_ocsp_cache_init(zlv_shm_zone_t *shm_zone, void *data);

// Run time: ZLV_OK (nothing to check, or checked), ZLV_AGAIN (the handshake
// waits) or ZLV_ERROR.
zlv_int_t zlv_ssl_ocsp_validate(zlv_connection_t *c);
// ZLV_OK, or ZLV_DECLINED with the reason in *s.
zlv_int_t zlv_ssl_ocsp_get_status(zlv_connection_t *c, const char **s);
void zlv_ssl_ocsp_cleanup(zlv_connection_t *c);

// Building blocks, open for the tests.

// False when the serial is negative or longer than 160 bits.
bool zlv_ssl_ocsp_cache_key(X509 *cert, X509 *issuer, u_char key[ZLV_SSL_OCSP_KEY_SIZE]);

// What a fetched answer does to a staple: a good one replaces it, a revoked
// one removes it (a client must not be shown the last good answer of a
// revoked certificate), anything else leaves it. `body` is copied.
// ZLV_OK, or ZLV_ERROR when memory ran out (the staple is then unchanged).
zlv_int_t zlv_ssl_stapling_update(zlv_str_t *staple, time_t *valid_until, int status,
                                  const zlv_str_t *body, time_t answer_valid_until, zlv_log_t *log);

// The responder's HTTP answer, read one buffer at a time.
struct zlv_ssl_ocsp_http_t {
    zlv_uint_t step; // 0 status line, 1 headers, 2 body
    zlv_uint_t state;
    zlv_uint_t http_status;
    zlv_uint_t status_digits;
    u_char *status_start;
    u_char *status_end;
    u_char *name_start;
    u_char *name_end;
    u_char *value_start;
    u_char *value_end;
    u_char *body; // where the body starts, once the headers ended
};

// Parses from *pos to last, advancing *pos: ZLV_AGAIN (more bytes needed;
// the body step always wants more), ZLV_ERROR after the message. The
// buffer's bytes before *pos must stay in place (one response buffer).
zlv_int_t zlv_ssl_ocsp_parse(zlv_ssl_ocsp_http_t *p, u_char **pos, u_char *last, zlv_log_t *log);
