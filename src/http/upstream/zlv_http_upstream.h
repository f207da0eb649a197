// zlv_http_upstream.h -- the upstream framework: upstream blocks and their
// servers, the balancer hooks, the per-location settings every protocol
// module embeds, the per-request upstream state with the protocol
// callbacks, the parsed response headers and the per-attempt records.
//
// A protocol module (proxy and, later, its sisters) puts a
// zlv_http_upstream_conf_t first in its location record, creates the
// request's upstream state in its content handler, fills the callbacks and
// starts the framework with zlv_http_upstream_init once the client body is
// read. The framework then chooses a peer through the block's balancer,
// connects, sends what create_request built, lets process_header parse the
// answer, relays the body (buffered through the event pipe, unbuffered, or
// both ways after a protocol switch) and ends in one finalization that
// releases the peer exactly once.
//
// Subtle: the failure-type bits are shared by `*_next_upstream` and
// `*_cache_use_stale`; the record of an attempt is pushed by connect, so a
// request that tried three peers has three records, and a record with no
// peer separates the attempts of two upstream groups (an internal redirect
// or an error page that proxies again).
#pragma once

#include "http/zlv_http.h"
#include "event/zlv_event.h"
#include "event/zlv_event_connect.h"
#include "event/zlv_event_pipe.h"
#include "event/zlv_event_openssl.h"
#include "event/zlv_event_upstream_ssl.h"

#include "core/zlv_resolver.h"
#include "core/zlv_upstream_local.h"
#include "core/zlv_upstream_round_robin.h"

// Failure types: the keywords of `*_next_upstream` and `*_cache_use_stale`.
#define ZLV_HTTP_UPSTREAM_FT_ERROR          0x00000002
#define ZLV_HTTP_UPSTREAM_FT_TIMEOUT        0x00000004
#define ZLV_HTTP_UPSTREAM_FT_INVALID_HEADER 0x00000008
#define ZLV_HTTP_UPSTREAM_FT_HTTP_500       0x00000010
#define ZLV_HTTP_UPSTREAM_FT_HTTP_502       0x00000020
#define ZLV_HTTP_UPSTREAM_FT_HTTP_503       0x00000040
#define ZLV_HTTP_UPSTREAM_FT_HTTP_504       0x00000080
#define ZLV_HTTP_UPSTREAM_FT_HTTP_403       0x00000100
#define ZLV_HTTP_UPSTREAM_FT_HTTP_404       0x00000200
#define ZLV_HTTP_UPSTREAM_FT_HTTP_429       0x00000400
#define ZLV_HTTP_UPSTREAM_FT_UPDATING       0x00000800
#define ZLV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT 0x00004000
#define ZLV_HTTP_UPSTREAM_FT_NOLIVE         0x40000000
#define ZLV_HTTP_UPSTREAM_FT_OFF            0x80000000

#define ZLV_HTTP_UPSTREAM_FT_STATUS                                                                \
    (ZLV_HTTP_UPSTREAM_FT_HTTP_500 | ZLV_HTTP_UPSTREAM_FT_HTTP_502 | ZLV_HTTP_UPSTREAM_FT_HTTP_503 \
     | ZLV_HTTP_UPSTREAM_FT_HTTP_504 | ZLV_HTTP_UPSTREAM_FT_HTTP_403                               \
     | ZLV_HTTP_UPSTREAM_FT_HTTP_404 | ZLV_HTTP_UPSTREAM_FT_HTTP_429)

// Response headers whose special processing `*_ignore_headers` turns off.
#define ZLV_HTTP_UPSTREAM_IGN_XA_REDIRECT   0x00000002
#define ZLV_HTTP_UPSTREAM_IGN_XA_EXPIRES    0x00000004
#define ZLV_HTTP_UPSTREAM_IGN_EXPIRES       0x00000008
#define ZLV_HTTP_UPSTREAM_IGN_CACHE_CONTROL 0x00000010
#define ZLV_HTTP_UPSTREAM_IGN_SET_COOKIE    0x00000020
#define ZLV_HTTP_UPSTREAM_IGN_XA_LIMIT_RATE 0x00000040
#define ZLV_HTTP_UPSTREAM_IGN_XA_BUFFERING  0x00000080
#define ZLV_HTTP_UPSTREAM_IGN_XA_CHARSET    0x00000100
#define ZLV_HTTP_UPSTREAM_IGN_VARY          0x00000200
#define ZLV_HTTP_UPSTREAM_IGN_AGE           0x00000400

// What process_header may answer beside the core codes.
#define ZLV_HTTP_UPSTREAM_INVALID_HEADER 40

// The balancer release states ZLV_PEER_* are the round-robin core's.

// Flags of zlv_http_upstream_srv_conf_t: who declared the block and which
// `server` parameters its balancer accepts.
#define ZLV_HTTP_UPSTREAM_CREATE       0x0001
#define ZLV_HTTP_UPSTREAM_WEIGHT       0x0002
#define ZLV_HTTP_UPSTREAM_MAX_FAILS    0x0004
#define ZLV_HTTP_UPSTREAM_FAIL_TIMEOUT 0x0008
#define ZLV_HTTP_UPSTREAM_DOWN         0x0010
#define ZLV_HTTP_UPSTREAM_BACKUP       0x0020
#define ZLV_HTTP_UPSTREAM_MAX_CONNS    0x0100

// Cache statuses kept in the upstream state (the cache fills them).
#define ZLV_HTTP_CACHE_MISS        1
#define ZLV_HTTP_CACHE_BYPASS      2
#define ZLV_HTTP_CACHE_EXPIRED     3
#define ZLV_HTTP_CACHE_STALE       4
#define ZLV_HTTP_CACHE_UPDATING    5
#define ZLV_HTTP_CACHE_REVALIDATED 6
#define ZLV_HTTP_CACHE_HIT         7
#define ZLV_HTTP_CACHE_SCARCE      8

struct zlv_http_upstream_srv_conf_t;

// One attempt, shown by the $upstream_* variables.
struct zlv_http_upstream_state_t {
    zlv_uint_t status;
    zlv_msec_t response_time; // -1 until set
    zlv_msec_t connect_time;
    zlv_msec_t header_time;
    zlv_off_t response_length;
    zlv_off_t bytes_received;
    zlv_off_t bytes_sent;
    zlv_str_t *peer; // none: a separator between two groups
};

typedef zlv_int_t (*zlv_http_upstream_init_pt)(zlv_conf_t *cf, zlv_http_upstream_srv_conf_t *us);
typedef zlv_int_t (*zlv_http_upstream_init_peer_pt)(zlv_http_request_t *r,
                                                    zlv_http_upstream_srv_conf_t *us);

struct zlv_http_upstream_peer_t {
    zlv_http_upstream_init_pt init_upstream;
    zlv_http_upstream_init_peer_pt init;
    void *data;
};

// One `server` line: the core's record, whose peer lists every balancer
// builds.
typedef zlv_upstream_server_t zlv_http_upstream_server_t;

struct zlv_http_upstream_srv_conf_t {
    zlv_http_upstream_peer_t peer;
    void **srv_conf;

    zlv_array_t *servers; // zlv_http_upstream_server_t

    zlv_uint_t flags;
    zlv_str_t host;
    u_char *file_name;
    zlv_uint_t line;
    zlv_in_port_t port;
    zlv_uint_t no_port;

    zlv_shm_zone_t *shm_zone;
};

// The value of a `*_bind` directive: a fixed address or a complex value.
typedef zlv_upstream_local_t zlv_http_upstream_local_t;

// One `fastcgi_param`-like line.
struct zlv_http_upstream_param_t {
    zlv_str_t key;
    zlv_str_t value;
    zlv_uint_t skip_empty;
};

// The per-location settings every protocol module embeds first.
struct zlv_http_upstream_conf_t {
    zlv_http_upstream_srv_conf_t *upstream;

    zlv_msec_t connect_timeout;
    zlv_msec_t send_timeout;
    zlv_msec_t read_timeout;
    zlv_msec_t next_upstream_timeout;

    size_t send_lowat;
    size_t buffer_size;
    size_t limit_rate;

    size_t busy_buffers_size;
    size_t max_temp_file_size;
    size_t temp_file_write_size;

    size_t busy_buffers_size_conf;
    size_t max_temp_file_size_conf;
    size_t temp_file_write_size_conf;

    zlv_bufs_t bufs;

    zlv_uint_t ignore_headers;
    zlv_uint_t next_upstream;
    zlv_uint_t store_access;
    zlv_uint_t next_upstream_tries;
    zlv_flag_t buffering;
    zlv_flag_t request_buffering;
    zlv_flag_t pass_request_headers;
    zlv_flag_t pass_request_body;

    zlv_flag_t ignore_client_abort;
    zlv_flag_t intercept_errors;
    zlv_flag_t cyclic_temp_file;
    zlv_flag_t force_ranges;
    zlv_flag_t allow_duplicate_chunked;

    zlv_path_t *temp_path;

    zlv_hash_t hide_headers_hash;
    zlv_array_t *hide_headers; // zlv_str_t
    zlv_array_t *pass_headers;

    zlv_http_upstream_local_t *local;
    zlv_flag_t socket_keepalive;

    zlv_shm_zone_t *cache_zone;
    zlv_http_complex_value_t *cache_value;

    zlv_uint_t cache_min_uses;
    zlv_uint_t cache_use_stale;
    zlv_uint_t cache_methods;

    zlv_off_t cache_max_range_offset;

    zlv_flag_t cache_lock;
    zlv_msec_t cache_lock_timeout;
    zlv_msec_t cache_lock_age;

    zlv_flag_t cache_revalidate;
    zlv_flag_t cache_convert_head;
    zlv_flag_t cache_background_update;

    zlv_array_t *cache_valid;
    zlv_array_t *cache_bypass;
    zlv_array_t *no_cache;

    zlv_array_t *store_lengths;
    zlv_array_t *store_values;

    signed cache : 2;
    signed store : 2;
    unsigned intercept_404 : 1;
    unsigned change_buffering : 1;
    unsigned pass_trailers : 1;
    unsigned preserve_output : 1;

    zlv_ssl_t *ssl;
    zlv_flag_t ssl_session_reuse;

    zlv_http_complex_value_t *ssl_name;
    zlv_flag_t ssl_server_name;
    zlv_flag_t ssl_verify;

    zlv_http_complex_value_t *ssl_certificate;
    zlv_http_complex_value_t *ssl_certificate_key;
    zlv_array_t *ssl_passwords;

    zlv_str_t module;
};

typedef zlv_int_t (*zlv_http_upstream_header_handler_pt)(zlv_http_request_t *r,
                                                         zlv_http_header_elt_t *h,
                                                         zlv_uint_t offset);

// One row of the known upstream response-header table.
struct zlv_http_upstream_header_t {
    zlv_str_t name;
    zlv_http_upstream_header_handler_pt handler;
    zlv_uint_t offset;
    zlv_http_upstream_header_handler_pt copy_handler;
    zlv_uint_t conf;
    zlv_uint_t redirect; // kept under X-Accel-Redirect
};

struct zlv_http_upstream_headers_in_t {
    zlv_list_t headers;
    zlv_list_t trailers;

    zlv_uint_t status_n;
    zlv_str_t status_line;

    zlv_http_header_elt_t *status;
    zlv_http_header_elt_t *date;
    zlv_http_header_elt_t *server;
    zlv_http_header_elt_t *connection;

    zlv_http_header_elt_t *expires;
    zlv_http_header_elt_t *etag;
    zlv_http_header_elt_t *x_accel_expires;
    zlv_http_header_elt_t *x_accel_redirect;
    zlv_http_header_elt_t *x_accel_limit_rate;

    zlv_http_header_elt_t *content_type;
    zlv_http_header_elt_t *content_length;

    zlv_http_header_elt_t *last_modified;
    zlv_http_header_elt_t *location;
    zlv_http_header_elt_t *refresh;
    zlv_http_header_elt_t *www_authenticate;
    zlv_http_header_elt_t *transfer_encoding;
    zlv_http_header_elt_t *vary;

    zlv_http_header_elt_t *cache_control;
    zlv_http_header_elt_t *set_cookie;
    zlv_http_header_elt_t *age;

    zlv_off_t content_length_n;
    zlv_time_t last_modified_time;
    zlv_time_t age_n;

    unsigned connection_close : 1;
    unsigned chunked : 1;
    unsigned no_cache : 1;
    unsigned expired : 1;
    unsigned relative_validity : 1;
};

// A target known only per request (a pass address with variables).
struct zlv_http_upstream_resolved_t {
    zlv_str_t host;
    zlv_in_port_t port;
    zlv_uint_t no_port;

    zlv_uint_t naddrs;
    zlv_resolver_addr_t *addrs;

    w32_sockaddr *sockaddr;
    zlv_socklen_t socklen;
    zlv_str_t name;

    zlv_resolver_ctx_t *ctx;
};

typedef void (*zlv_http_upstream_handler_pt)(zlv_http_request_t *r, zlv_http_upstream_t *u);

struct zlv_http_upstream_t {
    zlv_http_upstream_handler_pt read_event_handler;
    zlv_http_upstream_handler_pt write_event_handler;

    zlv_peer_connection_t peer;

    zlv_event_pipe_t *pipe;

    zlv_chain_t *request_bufs;

    zlv_output_chain_ctx_t output;
    zlv_chain_writer_ctx_t writer;

    zlv_http_upstream_conf_t *conf;
    zlv_http_upstream_srv_conf_t *upstream;
    zlv_array_t *caches;

    zlv_http_upstream_headers_in_t headers_in;

    zlv_http_upstream_resolved_t *resolved;

    zlv_buf_t from_client;

    zlv_buf_t buffer;
    zlv_off_t length;

    zlv_chain_t *out_bufs;
    zlv_chain_t *busy_bufs;
    zlv_chain_t *free_bufs;

    zlv_int_t (*input_filter_init)(void *data);
    zlv_int_t (*input_filter)(void *data, ssize_t bytes);
    void *input_filter_ctx;

    zlv_int_t (*create_key)(zlv_http_request_t *r);
    zlv_int_t (*create_request)(zlv_http_request_t *r);
    zlv_int_t (*reinit_request)(zlv_http_request_t *r);
    zlv_int_t (*process_header)(zlv_http_request_t *r);
    void (*abort_request)(zlv_http_request_t *r);
    void (*finalize_request)(zlv_http_request_t *r, zlv_int_t rc);
    zlv_int_t (*rewrite_redirect)(zlv_http_request_t *r, zlv_http_header_elt_t *h, size_t prefix);
    zlv_int_t (*rewrite_cookie)(zlv_http_request_t *r, zlv_http_header_elt_t *h);

    zlv_msec_t start_time;

    zlv_http_upstream_state_t *state;

    zlv_str_t method;
    zlv_str_t schema;
    zlv_str_t uri;

    zlv_str_t ssl_name;

    zlv_http_cleanup_t *cleanup; // none once finalized

    unsigned store : 1;
    unsigned cacheable : 1;
    unsigned accel : 1;
    unsigned ssl : 1;
    unsigned cache_status : 3;

    unsigned buffering : 1;
    unsigned keepalive : 1;
    unsigned upgrade : 1;
    unsigned error : 1;

    unsigned request_sent : 1;
    unsigned request_body_sent : 1;
    unsigned request_body_blocked : 1;
    unsigned header_sent : 1;

    unsigned peer_state : 3;
};

struct zlv_http_upstream_main_conf_t {
    zlv_hash_t headers_in_hash;
    zlv_array_t upstreams; // zlv_http_upstream_srv_conf_t *
};

// --- configuration (zlv_http_upstream.cpp) ---

// The block for a URL's host and port, created when needed; none after the
// message. flags 0: a pass directive's implicit use (the URL is parsed);
// ZLV_HTTP_UPSTREAM_CREATE...: the `upstream` directive.
zlv_http_upstream_srv_conf_t *zlv_http_upstream_add(zlv_conf_t *cf, zlv_url_t *u, zlv_uint_t flags);
char *zlv_http_upstream_bind_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_upstream_param_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
// The start of every pass directive: the location's content handler, the
// redirect of a location name ending in "/", and an address holding
// variables compiled into `lengths`/`values` (ZLV_OK). ZLV_DECLINED: a
// plain address, left to the caller; ZLV_ERROR.
zlv_int_t zlv_http_upstream_pass_start(zlv_conf_t *cf, zlv_http_handler_pt handler, zlv_str_t *url,
                                       zlv_array_t **lengths, zlv_array_t **values);
// Merges the hide/pass lists and builds conf->hide_headers_hash; ZLV_OK or
// ZLV_ERROR. `default_hide_headers` ends with an empty name.
zlv_int_t zlv_http_upstream_hide_headers_hash(zlv_conf_t *cf, zlv_http_upstream_conf_t *conf,
                                              zlv_http_upstream_conf_t *prev,
                                              zlv_str_t *default_hide_headers,
                                              zlv_hash_init_t *hash);

// A compiled request-header set: length and value codes of every
// configured header with a value, and the hash of all configured names
// (the client's own lines of those names are not passed).
struct zlv_http_upstream_headers_t {
    zlv_array_t *flushes;
    zlv_array_t *lengths;
    zlv_array_t *values;
    zlv_hash_t hash;
};

// The TLS client settings a protocol module keeps beside its upstream
// settings (embedded in its location record).
struct zlv_http_upstream_ssl_conf_t {
    zlv_uint_t protocols;
    zlv_str_t ciphers;
    zlv_uint_t verify_depth;
    zlv_str_t trusted_certificate;
    zlv_str_t crl;
    zlv_array_t *conf_commands;
};

// The thirteen `*_ssl_*` directives of a protocol module named by the
// string literal P, for a location record of type T that holds the
// upstream settings at the member path U and the TLS settings at S.
#define ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, name, args, set, field, post)                \
    {                                                                                 \
        zlv_string(P "_ssl_" name),                                                   \
            ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | (args), set, \
            ZLV_HTTP_LOC_CONF_OFFSET, field, post                                     \
    }

#define ZLV_HTTP_UPSTREAM_SSL_COMMANDS_AT(P, T, U, S)                                              \
    ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, "session_reuse", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,       \
                                  offsetof(T, U.ssl_session_reuse), nullptr),                      \
        ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, "protocols", ZLV_CONF_1MORE, zlv_conf_set_bitmask_slot,   \
                                      offsetof(T, S.protocols), zlv_ssl_protocol_words),           \
        ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, "ciphers", ZLV_CONF_TAKE1, zlv_conf_set_str_slot,         \
                                      offsetof(T, S.ciphers), nullptr),                            \
        ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, "name", ZLV_CONF_TAKE1, zlv_http_set_complex_value_slot,  \
                                      offsetof(T, U.ssl_name), nullptr),                           \
        ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, "server_name", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,     \
                                      offsetof(T, U.ssl_server_name), nullptr),                    \
        ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, "verify", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,          \
                                      offsetof(T, U.ssl_verify), nullptr),                         \
        ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, "verify_depth", ZLV_CONF_TAKE1, zlv_conf_set_num_slot,    \
                                      offsetof(T, S.verify_depth), nullptr),                       \
        ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, "trusted_certificate", ZLV_CONF_TAKE1,                    \
                                      zlv_conf_set_str_slot, offsetof(T, S.trusted_certificate),   \
                                      nullptr),                                                    \
        ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, "crl", ZLV_CONF_TAKE1, zlv_conf_set_str_slot,             \
                                      offsetof(T, S.crl), nullptr),                                \
        ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, "certificate", ZLV_CONF_TAKE1,                            \
                                      zlv_http_set_complex_value_zero_slot,                        \
                                      offsetof(T, U.ssl_certificate), nullptr),                    \
        ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, "certificate_key", ZLV_CONF_TAKE1,                        \
                                      zlv_http_set_complex_value_zero_slot,                        \
                                      offsetof(T, U.ssl_certificate_key), nullptr),                \
        ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, "password_file", ZLV_CONF_TAKE1,                          \
                                      zlv_http_upstream_ssl_password_file_slot, offsetof(T, U),    \
                                      nullptr),                                                    \
        ZLV_HTTP_UPSTREAM_SSL_COMMAND(P, "conf_command", ZLV_CONF_TAKE2, zlv_conf_set_keyval_slot, \
                                      offsetof(T, S.conf_commands),                                \
                                      &zlv_http_upstream_ssl_conf_command_post)

// The same for a record with `upstream` and `ssl_conf` at its top.
#define ZLV_HTTP_UPSTREAM_SSL_COMMANDS(P, T) \
    ZLV_HTTP_UPSTREAM_SSL_COMMANDS_AT(P, T, upstream, ssl_conf)

// Builds a header set once: the configured pairs, then the defaults whose
// names are not configured (`default_headers` ends with an empty name);
// `names` gives the hash's sizes and name. ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_http_upstream_init_headers(zlv_conf_t *cf, zlv_array_t *headers_source,
                                         zlv_http_upstream_headers_t *headers,
                                         zlv_keyval_t *default_headers, zlv_hash_init_t *names);
// The unset markers of every TLS setting, at location creation.
void zlv_http_upstream_ssl_conf_unset(zlv_http_upstream_conf_t *conf,
                                      zlv_http_upstream_ssl_conf_t *sc);
// Merges the TLS settings through the upstream TLS core (see
// zlv_upstream_ssl_merge): a level that sets any of them gets a context
// record of its own, the others share their parent's. With `need`, the
// library context is made unless it exists, offering `alpn` (wire form,
// may be null); the messages name conf->module's directives.
zlv_int_t zlv_http_upstream_merge_ssl(zlv_conf_t *cf, zlv_http_upstream_conf_t *conf,
                                      zlv_http_upstream_ssl_conf_t *sc,
                                      zlv_http_upstream_conf_t *prev,
                                      zlv_http_upstream_ssl_conf_t *psc, bool need,
                                      zlv_str_t *alpn);
// `*_ssl_password_file`: cmd->offset is that of the upstream settings.
char *zlv_http_upstream_ssl_password_file_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

extern zlv_conf_post_t zlv_http_upstream_ssl_conf_command_post;

// --- shared settings of the protocol modules (zlv_http_upstream_conf.cpp) ---

// Unset markers for a new record; `module` ("proxy", "fastcgi"...) names
// the directives in messages.
void zlv_http_upstream_conf_init(zlv_http_upstream_conf_t *conf, const char *module);
// Merges the settings of reaching a peer (source address, tries, timeouts,
// header buffer, next_upstream): all that a module without buffering needs.
void zlv_http_upstream_merge_peer_conf(zlv_http_upstream_conf_t *conf,
                                       zlv_http_upstream_conf_t *prev);
// Merges the shared settings (those above among them) and checks the buffer sizes; temp_path may be
// none for a module without temporary files.
char *zlv_http_upstream_merge_conf(zlv_conf_t *cf, zlv_http_upstream_conf_t *conf,
                                   zlv_http_upstream_conf_t *prev, zlv_path_init_t *temp_path);
// `*_store`: cmd->offset is that of the zlv_http_upstream_conf_t.
char *zlv_http_upstream_store_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
extern zlv_conf_post_t zlv_http_upstream_lowat_post;
// A pass directive's address: an upstream block, or (lengths given and
// the address holds variables) codes run per request. Sets the handler.
char *zlv_http_upstream_pass_set(zlv_conf_t *cf, zlv_http_upstream_conf_t *ucf, zlv_str_t *url,
                                 zlv_array_t **lengths, zlv_array_t **values,
                                 zlv_http_handler_pt handler);
// A per-request address (already without its scheme) for r->upstream:
// ZLV_OK, or ZLV_ERROR after the message.
zlv_int_t zlv_http_upstream_eval_pass(zlv_http_request_t *r, zlv_str_t *url);
zlv_int_t zlv_http_upstream_set_resolved(zlv_http_request_t *r, zlv_url_t *u, zlv_in_port_t port);

// --- what the CGI-like clients share (zlv_http_upstream_cgi.cpp) ---

struct zlv_http_upstream_param_code_t {
    zlv_str_t key;
    zlv_http_complex_value_t value;
    zlv_uint_t skip_empty;
};

struct zlv_http_upstream_params_t {
    zlv_array_t *params; // zlv_http_upstream_param_code_t; none without any
    zlv_uint_t number;   // header names replaced by HTTP_ parameters
    zlv_hash_t hash;     // of those names, lower case with '_' for '-'
    unsigned built : 1;
};

// The set of `source` and, when given, the pairs of `extra` (ending with
// an empty key) not set there already, each left out when empty.
zlv_int_t zlv_http_upstream_init_params(zlv_conf_t *cf, zlv_array_t *source,
                                        const zlv_keyval_t *extra,
                                        zlv_http_upstream_params_t *params, const char *hash_name);
// Inherits the list and sets of the enclosing level when this one has no
// `*_param`, builds the plain set and, when `cache`, the cache set, and
// shares them back with an unbuilt parent.
char *zlv_http_upstream_merge_params(zlv_conf_t *cf, zlv_array_t **source,
                                     zlv_array_t **prev_source, zlv_http_upstream_params_t *params,
                                     zlv_http_upstream_params_t *prev,
                                     zlv_http_upstream_params_t *params_cache,
                                     zlv_http_upstream_params_t *prev_cache, bool cache,
                                     const char *hash_name);
// The pairs to send (zlv_keyval_t): parameters not skipped, then, with
// pass_headers, the request's header lines as HTTP_ pairs.
zlv_int_t zlv_http_upstream_eval_params(zlv_http_request_t *r, zlv_http_upstream_params_t *params,
                                        bool pass_headers, zlv_array_t **out);

// Logs the line zlv_http_parse_header_line refused and answers
// ZLV_HTTP_UPSTREAM_INVALID_HEADER.
zlv_int_t zlv_http_upstream_invalid_header(zlv_http_request_t *r);
// Adds the line zlv_http_parse_header_line has just parsed to the
// upstream's headers and runs its table handler: ZLV_OK, ZLV_ERROR or the
// handler's result; *hp (when given) gets the new line.
zlv_int_t zlv_http_upstream_add_parsed_header(zlv_http_request_t *r, zlv_http_header_elt_t **hp);
// The status of a header block without a status line: "Status", else 302
// with "Location", else 200. ZLV_OK or ZLV_HTTP_UPSTREAM_INVALID_HEADER.
zlv_int_t zlv_http_upstream_cgi_status(zlv_http_request_t *r, zlv_http_upstream_t *u);

// An optional status line, then header lines: the process_header of the
// uwsgi and SCGI clients (their module context is the status line record).
zlv_int_t zlv_http_upstream_cgi_process_status_line(zlv_http_request_t *r);
zlv_int_t zlv_http_upstream_cgi_process_header(zlv_http_request_t *r);
zlv_int_t zlv_http_upstream_cgi_reinit_request(zlv_http_request_t *r);
// The debug lines of the abort and finalize callbacks, named by the module.
void zlv_http_upstream_abort_request(zlv_http_request_t *r);
void zlv_http_upstream_finalize_module_request(zlv_http_request_t *r, zlv_int_t rc);

// The expected body length of a uwsgi or SCGI answer: none for 204 and
// 304, until the close for HEAD, else the Content-Length (-1: the close).
zlv_int_t zlv_http_upstream_cgi_filter_init(void *data);

// The part of the FastCGI, uwsgi and SCGI location records they share,
// first in each.
struct zlv_http_upstream_cgi_conf_t {
    zlv_http_upstream_conf_t upstream;
    zlv_http_upstream_params_t params;
    zlv_http_upstream_params_t params_cache; // for a cacheable request
    zlv_array_t *params_source;              // zlv_http_upstream_param_t
    zlv_array_t *lengths;                    // a pass address with variables
    zlv_array_t *values;
    zlv_http_complex_value_t cache_key;
    zlv_uint_t ssl; // a TLS context is prepared: a TLS scheme or variables
};

// Their main records: the caches their `*_cache_path` declare.
struct zlv_http_upstream_cgi_main_conf_t {
    zlv_array_t caches; // zlv_http_file_cache_t *
};

void *zlv_http_upstream_cgi_create_main_conf(zlv_conf_t *cf);
// The set of parameters a request is sent with: the cache set when its
// response may be stored.
zlv_http_upstream_params_t *zlv_http_upstream_cgi_params(zlv_http_request_t *r,
                                                         zlv_http_upstream_cgi_conf_t *conf);

// What differs in their merges.
struct zlv_http_upstream_cgi_names_t {
    zlv_path_init_t *temp_path;
    zlv_str_t *hide_headers; // ends with an empty name
    const char *hide_hash;
    const char *params_hash;
    zlv_http_handler_pt handler;
    const char *cache_key; // the key directive's name
};

// The shared settings, the hidden headers, the pass address of a location
// without a name, and the parameter set.
char *zlv_http_upstream_cgi_merge(zlv_conf_t *cf, zlv_http_upstream_cgi_conf_t *conf,
                                  zlv_http_upstream_cgi_conf_t *prev,
                                  const zlv_http_upstream_cgi_names_t *names);
// The pass directive of such a client; `scheme` ("uwsgi://") is cut off a
// fixed address when present, none: no scheme is accepted. With
// `tls_scheme` ("suwsgi://") that one is cut off too and sets conf->ssl, as
// does an address with variables.
char *zlv_http_upstream_cgi_pass(zlv_conf_t *cf, zlv_http_upstream_cgi_conf_t *conf,
                                 const char *scheme, const char *tls_scheme,
                                 zlv_http_handler_pt handler);
// The request chain: the buffer b, then (when the body is passed and was
// read whole) copies of the body's buffer records; the last one flushes.
zlv_int_t zlv_http_upstream_cgi_request_chain(zlv_http_request_t *r, zlv_buf_t *b);

// What a CGI-like client gives the framework: its module (whose location
// record begins with zlv_http_upstream_cgi_conf_t and which becomes the
// output tag), the scheme text, its request builder and, where it has its
// own, the response callbacks; the others are the CGI-style header reader
// with a status line record as the module context, and the framework's
// copying body filters.
struct zlv_http_upstream_cgi_t {
    zlv_module_t *module;
    zlv_str_t schema;
    size_t ctx_size; // 0: a status line record
    zlv_int_t (*create_request)(zlv_http_request_t *r);
    zlv_int_t (*reinit_request)(zlv_http_request_t *r);
    zlv_int_t (*process_header)(zlv_http_request_t *r);
    zlv_int_t (*input_filter_init)(void *data);
    zlv_event_pipe_input_filter_pt pipe_filter;
    zlv_int_t (*input_filter)(void *data, ssize_t bytes);
    bool frames_body;     // a chunked body may be streamed: the protocol frames it
    zlv_str_t tls_schema; // "suwsgi://"; empty: the protocol has no TLS
};

// The content handler of such a client; the module context is a status
// line record.
zlv_int_t zlv_http_upstream_cgi_handler(zlv_http_request_t *r, const zlv_http_upstream_cgi_t *cgi);
// Appends copies of the body's buffer records behind *cl (which moves to
// the last link).
zlv_int_t zlv_http_upstream_copy_body(zlv_http_request_t *r, zlv_chain_t **cl, zlv_chain_t *body);
// A location without a name inherits the enclosing pass address; a
// limit_except block gets the handler when an address is set.
void zlv_http_upstream_inherit_pass(zlv_conf_t *cf, zlv_http_upstream_conf_t *conf,
                                    zlv_http_upstream_conf_t *prev, zlv_array_t **lengths,
                                    zlv_array_t **values, zlv_array_t *prev_lengths,
                                    zlv_array_t *prev_values, zlv_http_handler_pt handler);

extern zlv_conf_bitmask_t zlv_http_upstream_cgi_next_upstream_masks[];
extern zlv_str_t zlv_http_upstream_cgi_hide_headers[];

// The directive rows every protocol module has under its own prefix.
#define ZLV_HTTP_UPSTREAM_LOC          (ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF)
#define ZLV_HTTP_UPSTREAM_OFF(type, f) offsetof(type, upstream.f)
#define ZLV_HTTP_UPSTREAM_ROW(pfx, name, args, set, type, f, post)                             \
    {                                                                                          \
        zlv_string(pfx "_" name), ZLV_HTTP_UPSTREAM_LOC | args, set, ZLV_HTTP_LOC_CONF_OFFSET, \
            ZLV_HTTP_UPSTREAM_OFF(type, f), post                                               \
    }

#define ZLV_HTTP_UPSTREAM_COMMANDS(pfx, type, masks)                                               \
    {zlv_string(pfx "_store"),         ZLV_HTTP_UPSTREAM_LOC | ZLV_CONF_TAKE1,                     \
     zlv_http_upstream_store_set_slot, ZLV_HTTP_LOC_CONF_OFFSET,                                   \
     offsetof(type, upstream),         nullptr},                                                   \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "store_access", ZLV_CONF_TAKE123, zlv_conf_set_access_slot,     \
                              type, store_access, nullptr),                                        \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "buffering", ZLV_CONF_FLAG, zlv_conf_set_flag_slot, type,       \
                              buffering, nullptr),                                                 \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "request_buffering", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,     \
                              type, request_buffering, nullptr),                                   \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "ignore_client_abort", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,   \
                              type, ignore_client_abort, nullptr),                                 \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "bind", ZLV_CONF_TAKE12, zlv_http_upstream_bind_set_slot, type, \
                              local, nullptr),                                                     \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "socket_keepalive", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,      \
                              type, socket_keepalive, nullptr),                                    \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "connect_timeout", ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,      \
                              type, connect_timeout, nullptr),                                     \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "send_timeout", ZLV_CONF_TAKE1, zlv_conf_set_msec_slot, type,   \
                              send_timeout, nullptr),                                              \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "intercept_errors", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,      \
                              type, intercept_errors, nullptr),                                    \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "pass_request_headers", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,  \
                              type, pass_request_headers, nullptr),                                \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "pass_request_body", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,     \
                              type, pass_request_body, nullptr),                                   \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "buffer_size", ZLV_CONF_TAKE1, zlv_conf_set_size_slot, type,    \
                              buffer_size, nullptr),                                               \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "read_timeout", ZLV_CONF_TAKE1, zlv_conf_set_msec_slot, type,   \
                              read_timeout, nullptr),                                              \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "buffers", ZLV_CONF_TAKE2, zlv_conf_set_bufs_slot, type, bufs,  \
                              nullptr),                                                            \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "busy_buffers_size", ZLV_CONF_TAKE1, zlv_conf_set_size_slot,    \
                              type, busy_buffers_size_conf, nullptr),                              \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "force_ranges", ZLV_CONF_FLAG, zlv_conf_set_flag_slot, type,    \
                              force_ranges, nullptr),                                              \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "limit_rate", ZLV_CONF_TAKE1, zlv_conf_set_size_slot, type,     \
                              limit_rate, nullptr),                                                \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "temp_path", ZLV_CONF_TAKE1234, zlv_conf_set_path_slot, type,   \
                              temp_path, nullptr),                                                 \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "max_temp_file_size", ZLV_CONF_TAKE1, zlv_conf_set_size_slot,   \
                              type, max_temp_file_size_conf, nullptr),                             \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "temp_file_write_size", ZLV_CONF_TAKE1, zlv_conf_set_size_slot, \
                              type, temp_file_write_size_conf, nullptr),                           \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "next_upstream", ZLV_CONF_1MORE, zlv_conf_set_bitmask_slot,     \
                              type, next_upstream, &masks),                                        \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "next_upstream_tries", ZLV_CONF_TAKE1, zlv_conf_set_num_slot,   \
                              type, next_upstream_tries, nullptr),                                 \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "next_upstream_timeout", ZLV_CONF_TAKE1,                        \
                              zlv_conf_set_msec_slot, type, next_upstream_timeout, nullptr),       \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "pass_header", ZLV_CONF_TAKE1, zlv_conf_set_str_array_slot,     \
                              type, pass_headers, nullptr),                                        \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "hide_header", ZLV_CONF_TAKE1, zlv_conf_set_str_array_slot,     \
                              type, hide_headers, nullptr),                                        \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "ignore_headers", ZLV_CONF_1MORE, zlv_conf_set_bitmask_slot,    \
                              type, ignore_headers, &zlv_http_upstream_ignore_headers_masks)

// The cache rows of a protocol module (which includes the file cache's
// header): `type` is its location record, `key` the field of its cache key
// there (a complex value), `mtype` its main record holding `caches`,
// `module` the tag of its zones, `stale` the keywords of
// `*_cache_use_stale`.
#define ZLV_HTTP_UPSTREAM_CACHE_COMMANDS(pfx, type, key, mtype, module, stale)                     \
    {zlv_string(pfx "_cache"),         ZLV_HTTP_UPSTREAM_LOC | ZLV_CONF_TAKE1,                     \
     zlv_http_upstream_cache_set_slot, ZLV_HTTP_LOC_CONF_OFFSET,                                   \
     offsetof(type, upstream),         &module},                                                   \
        {zlv_string(pfx "_cache_key"),                                                             \
         ZLV_HTTP_UPSTREAM_LOC | ZLV_CONF_TAKE1,                                                   \
         zlv_http_upstream_cache_key_set_slot,                                                     \
         ZLV_HTTP_LOC_CONF_OFFSET,                                                                 \
         offsetof(type, key),                                                                      \
         nullptr},                                                                                 \
        {zlv_string(pfx "_cache_path"), ZLV_HTTP_MAIN_CONF | ZLV_CONF_2MORE,                       \
         zlv_http_file_cache_set_slot,  ZLV_HTTP_MAIN_CONF_OFFSET,                                 \
         offsetof(mtype, caches),       &module},                                                  \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "cache_bypass", ZLV_CONF_1MORE, zlv_http_set_predicate_slot,    \
                              type, cache_bypass, nullptr),                                        \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "no_cache", ZLV_CONF_1MORE, zlv_http_set_predicate_slot, type,  \
                              no_cache, nullptr),                                                  \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "cache_valid", ZLV_CONF_1MORE,                                  \
                              zlv_http_file_cache_valid_set_slot, type, cache_valid, nullptr),     \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "cache_min_uses", ZLV_CONF_TAKE1, zlv_conf_set_num_slot, type,  \
                              cache_min_uses, nullptr),                                            \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "cache_max_range_offset", ZLV_CONF_TAKE1,                       \
                              zlv_conf_set_off_slot, type, cache_max_range_offset, nullptr),       \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "cache_use_stale", ZLV_CONF_1MORE, zlv_conf_set_bitmask_slot,   \
                              type, cache_use_stale, &stale),                                      \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "cache_methods", ZLV_CONF_1MORE, zlv_conf_set_bitmask_slot,     \
                              type, cache_methods, &zlv_http_upstream_cache_method_mask),          \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "cache_lock", ZLV_CONF_FLAG, zlv_conf_set_flag_slot, type,      \
                              cache_lock, nullptr),                                                \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "cache_lock_timeout", ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,   \
                              type, cache_lock_timeout, nullptr),                                  \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "cache_lock_age", ZLV_CONF_TAKE1, zlv_conf_set_msec_slot, type, \
                              cache_lock_age, nullptr),                                            \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "cache_revalidate", ZLV_CONF_FLAG, zlv_conf_set_flag_slot,      \
                              type, cache_revalidate, nullptr),                                    \
        ZLV_HTTP_UPSTREAM_ROW(pfx, "cache_background_update", ZLV_CONF_FLAG,                       \
                              zlv_conf_set_flag_slot, type, cache_background_update, nullptr)

// `*_cache`: cmd->offset is the upstream record's, cmd->post the module.
char *zlv_http_upstream_cache_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
// `*_cache_key` into the complex value at cmd->offset.
char *zlv_http_upstream_cache_key_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

extern zlv_conf_bitmask_t zlv_http_upstream_cache_method_mask[];
extern zlv_conf_bitmask_t zlv_http_upstream_ignore_headers_masks[];
extern zlv_conf_bitmask_t zlv_http_upstream_next_upstream_masks[];

extern zlv_http_upstream_header_t zlv_http_upstream_headers_in[];

// --- run time (zlv_http_upstream_request.cpp) ---

// A new upstream state for the request (a previous one is cleaned up
// first): ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_http_upstream_create(zlv_http_request_t *r);
// The completion handler of the client body: starts the upstream part.
void zlv_http_upstream_init(zlv_http_request_t *r);
zlv_int_t zlv_http_upstream_non_buffered_filter_init(void *data);
zlv_int_t zlv_http_upstream_non_buffered_filter(void *data, ssize_t bytes);
// Makes headers_in empty (creating its lists the first time).
zlv_int_t zlv_http_upstream_clear_headers(zlv_http_request_t *r, zlv_http_upstream_t *u);
// Appends ", upstream: ..." to a log line of the request.
u_char *zlv_http_upstream_log_error(zlv_http_request_t *r, u_char *buf, size_t len);
// True when a value may go into a header line as it is (no CR, LF or NUL).
bool zlv_http_upstream_header_value_safe(const u_char *p, size_t len);
// The run-time TLS settings in the upstream settings, for the upstream TLS
// core; a module adds the pointers to the settings it keeps beside them.
zlv_upstream_ssl_view_t zlv_http_upstream_ssl_view(zlv_http_upstream_conf_t *conf);

extern zlv_module_t zlv_http_upstream_module;

#define zlv_http_conf_upstream_srv_conf(uscf, module) (uscf)->srv_conf[(module).ctx_index]
