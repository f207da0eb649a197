// zlv_event_openssl.h -- the TLS layer: library start, contexts filled from
// the directives, and the per-connection state that replaces a connection's
// I/O operations with TLS ones.
//
// The library never touches the socket itself: a channel of our own reads
// and writes through the active I/O table, into buffers that live as long
// as the connection. That keeps the completion port's rule (a posted read
// fills the buffer it was given after the call returned) and lets bytes that
// arrived with the accept reach the handshake.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_buf.h"
#include "core/zlv_conf_file.h"
#include "core/zlv_connection.h"
#include "core/zlv_cycle.h"
#include "core/zlv_queue.h"
#include "core/zlv_rbtree.h"
#include "core/zlv_slab.h"

#include <openssl/ssl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <openssl/hmac.h>

#define ZLV_SSL_SSLv2   0x0002
#define ZLV_SSL_SSLv3   0x0004
#define ZLV_SSL_TLSv1   0x0008
#define ZLV_SSL_TLSv1_1 0x0010
#define ZLV_SSL_TLSv1_2 0x0020
#define ZLV_SSL_TLSv1_3 0x0040

#define ZLV_SSL_BUFFER 1
#define ZLV_SSL_CLIENT 2

#define ZLV_SSL_BUFSIZE 16384

#define ZLV_SSL_PASSWORD_BUFFER_SIZE 4096

// Session cache modes (`ssl_session_cache`); 0 or more is the size of the
// library's own per-worker cache, so the modes are negative.
#define ZLV_SSL_SCACHE_OFF             -2
#define ZLV_SSL_SCACHE_NONE            -3
#define ZLV_SSL_SCACHE_NO_BUILTIN      -4
#define ZLV_SSL_SCACHE_BUILTIN_DEFAULT -5

// Sessions serialise to at most this many bytes in the shared cache.
#define ZLV_SSL_MAX_SESSION_SIZE 4096

struct zlv_ssl_t {
    SSL_CTX *ctx;
    zlv_log_t *log;
    size_t buffer_size;
};

struct zlv_ssl_ocsp_t;

struct zlv_ssl_connection_t {
    SSL *lib_conn;
    SSL_CTX *cache_ctx;
    zlv_int_t last_recv;
    zlv_buf_t *out_buf;
    size_t buffer_size;
    zlv_connection_handler_pt done_handler;
    SSL_SESSION *new_session;
    zlv_connection_handler_pt save_session;
    zlv_event_handler_pt parked_read_handler;
    zlv_event_handler_pt parked_write_handler;
    zlv_ssl_ocsp_t *ocsp;
    u_char early_byte;

    unsigned handshake_done : 1;
    unsigned handshake_rejected : 1;
    unsigned renegotiating : 1;
    unsigned buffered_output : 1;
    unsigned direct_file_send : 1;
    unsigned no_wait_shutdown : 1;
    unsigned no_send_shutdown : 1;
    unsigned keep_after_shutdown : 1;
    unsigned handshake_buffer_grown : 1;
    unsigned session_time_fixed : 1;
    unsigned try_early_data : 1;
    unsigned reading_early : 1;
    unsigned ocsp_pending : 1;
    unsigned early_byte_pending : 1;
    unsigned early_write_blocked : 1;

    // The socket channel (see the file comment). `in` keeps its address for
    // the connection's life: a posted read may still be filling it. NULL
    // until a readiness method needs it.
    u_char *in;
    u_char *in_pos;
    u_char *in_last;
    size_t in_size;
    u_char *wcopy;     // a posted send's bytes (completion port)
    size_t wposted;    // their count while the send runs
    zlv_err_t bio_err; // socket error of the channel's last failure
    unsigned read_posted : 1;
    unsigned write_posted : 1;
    unsigned short_read : 1; // the last socket read did not fill `in`
    // Records made by one chain send wait in `wg` and leave in one socket
    // send (one posted send under the completion port, `wg_posted` while
    // it runs); `wg_pos` to `wg_last` is unsent.
    unsigned gather : 1;
    unsigned wg_posted : 1;
    u_char *wg;
    size_t wg_pos;
    size_t wg_last;
};

// One ticket key, in a context's key array and (for automatic keys) in the
// shared zone: the same layout in both places.
struct zlv_ssl_ticket_key_t {
    u_char name[16];
    u_char hmac_key[32];
    u_char aes_key[32];
    time_t expire;       // 0 unset, 1 file key, else needed until then
    u_char size;         // 48 or 80
    unsigned shared : 1; // a placeholder filled from the zone
};

// A session kept in the shared cache; `der` is a separate slab block.
struct zlv_ssl_sess_id_t {
    zlv_rbtree_node_t node; // key: CRC-32 of the id; data: id length
    size_t der_len;
    zlv_queue_t queue;
    time_t expire;
    u_char id[32];
    u_char *der;
};

// The header of a shared cache zone, the slab pool's `data`.
struct zlv_ssl_session_cache_t {
    zlv_rbtree_t session_tree;
    zlv_rbtree_node_t sentinel;
    zlv_queue_t expire_queue;
    zlv_ssl_ticket_key_t ticket_keys[3]; // current, previous, next
    time_t fail_time;
};

static_assert(sizeof(zlv_ssl_ticket_key_t) == 96 && offsetof(zlv_ssl_ticket_key_t, expire) == 80
                  && offsetof(zlv_ssl_ticket_key_t, size) == 88,
              "ticket key layout");
static_assert(sizeof(zlv_ssl_sess_id_t) == 112 && offsetof(zlv_ssl_sess_id_t, der_len) == 40
                  && offsetof(zlv_ssl_sess_id_t, queue) == 48
                  && offsetof(zlv_ssl_sess_id_t, expire) == 64
                  && offsetof(zlv_ssl_sess_id_t, id) == 72
                  && offsetof(zlv_ssl_sess_id_t, der) == 104,
              "shared session layout");
static_assert(sizeof(zlv_ssl_session_cache_t) == 376
                  && offsetof(zlv_ssl_session_cache_t, sentinel) == 24
                  && offsetof(zlv_ssl_session_cache_t, expire_queue) == 64
                  && offsetof(zlv_ssl_session_cache_t, ticket_keys) == 80
                  && offsetof(zlv_ssl_session_cache_t, fail_time) == 368,
              "shared session cache header layout");

struct zlv_openssl_conf_t {
    zlv_uint_t engine;
};

extern int zlv_ssl_connection_index;
extern int zlv_ssl_server_conf_index;
extern int zlv_ssl_session_cache_index;
extern int zlv_ssl_ticket_keys_index;
extern int zlv_ssl_ocsp_index;
extern int zlv_ssl_trusted_list_index;
extern int zlv_ssl_certificate_index;
extern int zlv_ssl_next_certificate_index;
extern int zlv_ssl_certificate_name_index;
extern int zlv_ssl_stapling_index;

extern zlv_module_t zlv_openssl_module;

// Library start and contexts.
zlv_int_t zlv_ssl_init(zlv_log_t *log);
zlv_int_t zlv_ssl_create(zlv_ssl_t *ssl, zlv_uint_t protocols, void *data);
zlv_int_t zlv_ssl_certificates(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_array_t *certs,
                               zlv_array_t *keys, zlv_array_t *passwords);
zlv_int_t zlv_ssl_certificate(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *cert, zlv_str_t *key,
                              zlv_array_t *passwords);
zlv_int_t zlv_ssl_connection_certificate(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *cert,
                                         zlv_str_t *key, zlv_array_t *passwords);
zlv_int_t zlv_ssl_ciphers(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *ciphers,
                          zlv_uint_t prefer_server_ciphers);
zlv_int_t zlv_ssl_client_certificate(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *cert,
                                     zlv_int_t depth);
zlv_int_t zlv_ssl_trusted_certificate(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *cert,
                                      zlv_int_t depth);
zlv_int_t zlv_ssl_crl(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *crl);
zlv_int_t zlv_ssl_dhparam(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *file);
zlv_int_t zlv_ssl_ecdh_curve(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *name);
zlv_int_t zlv_ssl_conf_commands(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_array_t *commands);
zlv_int_t zlv_ssl_early_data(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_uint_t enable);
zlv_int_t zlv_ssl_encrypted_hello_keys(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_array_t *keys);
zlv_array_t *zlv_ssl_read_password_file(zlv_conf_t *cf, zlv_str_t *file);
zlv_array_t *zlv_ssl_preserve_passwords(zlv_conf_t *cf, zlv_array_t *passwords);
void zlv_ssl_cleanup_ctx(void *data);
int zlv_ssl_password_callback(char *buf, int size, int rwflag, void *userdata);

// Sessions: the session id context and cache mode, the cache shared by
// the workers in a zone, ticket keys, and sessions kept by clients.
zlv_int_t zlv_ssl_session_cache(zlv_ssl_t *ssl, zlv_str_t *sess_ctx, zlv_array_t *certificates,
                                zlv_int_t builtin_session_cache, zlv_shm_zone_t *shm_zone,
                                time_t timeout);
zlv_int_t zlv_ssl_session_cache_init(zlv_shm_zone_t *shm_zone, void *data);
void zlv_ssl_remove_cached_session(SSL_CTX *ctx, SSL_SESSION *sess);
zlv_int_t zlv_ssl_session_ticket_keys(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_array_t *paths);
zlv_int_t zlv_ssl_client_session_cache(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_uint_t enable);
zlv_int_t zlv_ssl_set_session(zlv_connection_t *c, SSL_SESSION *session);
SSL_SESSION *zlv_ssl_get_session(zlv_connection_t *c);
SSL_SESSION *zlv_ssl_get0_session(zlv_connection_t *c);

// Library callbacks, open for the tests.
int zlv_ssl_shared_session_add(SSL *ssl_conn, SSL_SESSION *sess);
SSL_SESSION *zlv_ssl_shared_session_get(SSL *ssl_conn, const u_char *id, int len, int *copy);
void zlv_ssl_shared_session_remove(SSL_CTX *ctx, SSL_SESSION *sess);
void zlv_ssl_session_tree_insert(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                                 zlv_rbtree_node_t *sentinel);
void zlv_ssl_session_expire(zlv_ssl_session_cache_t *cache, zlv_slab_pool_t *shpool, zlv_uint_t n);
int zlv_ssl_ticket_key_cb(SSL *ssl_conn, u_char *name, u_char *iv, EVP_CIPHER_CTX *ectx,
                          HMAC_CTX *hctx, int enc);
int zlv_ssl_client_new_session_cb(SSL *ssl_conn, SSL_SESSION *sess);

void zlv_ssl_error(zlv_uint_t level, zlv_log_t *log, zlv_err_t err, const char *fmt, ...);

// Connections.
zlv_int_t zlv_ssl_create_connection(zlv_ssl_t *ssl, zlv_connection_t *c, zlv_uint_t flags);
zlv_int_t zlv_ssl_handshake(zlv_connection_t *c);
ssize_t zlv_ssl_recv(zlv_connection_t *c, u_char *buf, size_t size);
ssize_t zlv_ssl_recv_chain(zlv_connection_t *c, zlv_chain_t *chain, zlv_off_t limit);
ssize_t zlv_ssl_write(zlv_connection_t *c, u_char *data, size_t size);
zlv_chain_t *zlv_ssl_send_chain(zlv_connection_t *c, zlv_chain_t *in, zlv_off_t limit);
zlv_int_t zlv_ssl_shutdown(zlv_connection_t *c);
void zlv_ssl_free_buffer(zlv_connection_t *c);
void zlv_ssl_handshake_log(zlv_connection_t *c);
zlv_int_t zlv_ssl_check_host(zlv_connection_t *c, zlv_str_t *name);
zlv_int_t zlv_ssl_check_verify_context(zlv_connection_t *c, zlv_ssl_t *ssl);
void zlv_ssl_connection_error_log(zlv_connection_t *c, int sslerr, zlv_err_t err, const char *text);
void zlv_ssl_state_info_cb(const SSL *ssl, int where, int ret);

// OCSP stapling and client-certificate checks.
#include "event/zlv_event_openssl_stapling.h"
