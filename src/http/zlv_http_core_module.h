// zlv_http_core_module.h -- the core HTTP module's three configuration
// records, the phases and the flat phase-handler array, the static location
// tree, listen options and the per-address run-time tables, the filter
// chain heads and the MIME-type list helpers.
//
// Every record here is built while a configuration is read (by the http
// block and its server, location and listen directives) and is read-only
// afterwards; the request code reads the merged records through
// r->main_conf, r->srv_conf and r->loc_conf at zlv_http_core_module's
// ctx_index. Unset markers follow the configuration language: all ones
// for numbers, sizes, times, flags and pointers merged as pointer values,
// no data for strings, 0 for bit masks, a count of 0 for buffer pairs.
#pragma once

#include "http/zlv_http.h"

struct zlv_resolver_t;
struct zlv_open_file_cache_t;
struct zlv_http_core_loc_conf_t;
struct zlv_http_core_srv_conf_t;

// --- phases ---

enum zlv_http_phases {
    ZLV_HTTP_POST_READ_PHASE = 0,
    ZLV_HTTP_SERVER_REWRITE_PHASE,
    ZLV_HTTP_FIND_CONFIG_PHASE,
    ZLV_HTTP_REWRITE_PHASE,
    ZLV_HTTP_POST_REWRITE_PHASE,
    ZLV_HTTP_PREACCESS_PHASE,
    ZLV_HTTP_ACCESS_PHASE,
    ZLV_HTTP_POST_ACCESS_PHASE,
    ZLV_HTTP_PRECONTENT_PHASE,
    ZLV_HTTP_CONTENT_PHASE,
    ZLV_HTTP_LOG_PHASE
};

#define ZLV_HTTP_PHASES (ZLV_HTTP_LOG_PHASE + 1)

struct zlv_http_phase_handler_t;

// A phase checker: ZLV_OK stops the engine, anything else goes on.
typedef zlv_int_t (*zlv_http_phase_handler_pt)(zlv_http_request_t *r, zlv_http_phase_handler_t *ph);

struct zlv_http_phase_handler_t {
    zlv_http_phase_handler_pt checker; // none ends the array
    zlv_http_handler_pt handler;
    zlv_uint_t next; // first entry of the next phase
};

struct zlv_http_phase_engine_t {
    zlv_http_phase_handler_t *handlers;
    zlv_uint_t server_rewrite_index;
    zlv_uint_t location_rewrite_index;
};

// The handlers modules registered for one phase (zlv_http_handler_pt).
struct zlv_http_phase_t {
    zlv_array_t handlers;
};

// Appends a module's handler to one phase (any phase but the three the
// engine runs itself: find-config, post-rewrite, post-access); for
// postconfiguration hooks, which run once the lists exist. ZLV_OK or
// ZLV_ERROR.
zlv_int_t zlv_http_add_phase_handler(zlv_conf_t *cf, zlv_uint_t phase, zlv_http_handler_pt handler);

zlv_int_t zlv_http_core_generic_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph);
zlv_int_t zlv_http_core_rewrite_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph);
zlv_int_t zlv_http_core_find_config_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph);
zlv_int_t zlv_http_core_post_rewrite_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph);
zlv_int_t zlv_http_core_access_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph);
zlv_int_t zlv_http_core_post_access_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph);
zlv_int_t zlv_http_core_content_phase(zlv_http_request_t *r, zlv_http_phase_handler_t *ph);

// --- filter chains ---

typedef zlv_int_t (*zlv_http_output_header_filter_pt)(zlv_http_request_t *r);
typedef zlv_int_t (*zlv_http_output_body_filter_pt)(zlv_http_request_t *r, zlv_chain_t *chain);
typedef zlv_int_t (*zlv_http_request_body_filter_pt)(zlv_http_request_t *r, zlv_chain_t *chain);

extern zlv_http_output_header_filter_pt zlv_http_top_header_filter;
extern zlv_http_output_body_filter_pt zlv_http_top_body_filter;
extern zlv_http_request_body_filter_pt zlv_http_top_request_body_filter;

// The bottom of the request-body chain: keeps the body in memory or in a
// temporary file. ZLV_OK or 500.
zlv_int_t zlv_http_request_body_save_filter(zlv_http_request_t *r, zlv_chain_t *in);

// --- listen addresses ---

struct zlv_http_listen_opt_t {
    zlv_sockaddr_t sockaddr;
    zlv_socklen_t socklen;
    zlv_str_t addr_text; // with the port

    unsigned set : 1; // an option that needs a socket of its own
    unsigned default_server : 1;
    unsigned bind : 1;
    unsigned wildcard : 1;
    unsigned ssl : 1;
    unsigned http2 : 1;
    unsigned ipv6only : 1;
    unsigned so_keepalive : 2; // 0 untouched, 1 on, 2 off
    unsigned proxy_protocol : 1;

    int backlog;
    int rcvbuf; // -1: the system's
    int sndbuf;
    int type; // W32_SOCK_STREAM
};

// One virtual server name: exact or wildcard (regex none), or a regex.
struct zlv_http_server_name_t {
    zlv_http_regex_t *regex;
    zlv_http_core_srv_conf_t *server;
    zlv_str_t name; // lower case, or the pattern without "~"
};

struct zlv_http_virtual_names_t {
    zlv_hash_combined_t names;
    zlv_uint_t nregex;
    zlv_http_server_name_t *regex;
};

static_assert(sizeof(zlv_http_virtual_names_t) == 48, "virtual names are copied whole");

struct zlv_http_addr_conf_t {
    zlv_http_core_srv_conf_t *default_server;
    zlv_http_virtual_names_t *virtual_names; // none: one server, nothing to tell apart

    unsigned ssl : 1;
    unsigned http2 : 1;
    unsigned proxy_protocol : 1;
};

struct zlv_http_in_addr_t {
    zlv_in_addr_t addr; // network byte order
    zlv_http_addr_conf_t conf;
};

struct zlv_http_in6_addr_t {
    w32_in6_addr addr6;
    zlv_http_addr_conf_t conf;
};

// A listening socket's table (zlv_listening_t.servers): the addresses it
// answers for, each with its default server and names; the last entry
// serves a local address that no other entry matches.
struct zlv_http_port_t {
    void *addrs; // zlv_http_in_addr_t or zlv_http_in6_addr_t, after the family
    zlv_uint_t naddrs;
};

// Configuration-time records of the listen addresses (the core main
// configuration's `ports`), read by postconfiguration hooks that check
// every server of an address.
struct zlv_http_conf_port_t {
    int family;
    int type;
    zlv_in_port_t port;
    zlv_array_t addrs; // zlv_http_conf_addr_t
};

struct zlv_http_conf_addr_t {
    zlv_http_listen_opt_t opt;

    unsigned protocols : 3;
    unsigned protocols_set : 1;
    unsigned protocols_changed : 1;

    zlv_hash_t hash;
    zlv_hash_wildcard_t *wc_head;
    zlv_hash_wildcard_t *wc_tail;

    zlv_uint_t nregex;
    zlv_http_server_name_t *regex;

    zlv_http_core_srv_conf_t *default_server;
    zlv_array_t servers; // zlv_http_core_srv_conf_t *
};

// --- locations ---

// An element of a location level's queue while the configuration is read.
struct zlv_http_location_queue_t {
    zlv_queue_t queue;
    zlv_http_core_loc_conf_t *exact;     // exact, regex, named or unnamed
    zlv_http_core_loc_conf_t *inclusive; // plain prefix
    zlv_str_t *name;
    u_char *file_name;
    zlv_uint_t line;
    zlv_queue_t list; // prefix locations nested by name
};

// A node of the static location tree. `name` holds only the bytes after
// the prefix of the node above (through `tree`); `left` and `right` are
// siblings ordered by name.
struct zlv_http_location_tree_node_t {
    zlv_http_location_tree_node_t *left;
    zlv_http_location_tree_node_t *right;
    zlv_http_location_tree_node_t *tree;

    zlv_http_core_loc_conf_t *exact;
    zlv_http_core_loc_conf_t *inclusive;

    uint16_t len;
    u_char auto_redirect;
    u_char name[1];
};

// --- the records ---

struct zlv_http_core_main_conf_t {
    zlv_array_t servers; // zlv_http_core_srv_conf_t *

    zlv_http_phase_engine_t phase_engine;

    zlv_hash_t headers_in_hash;

    zlv_hash_t variables_hash;

    zlv_array_t variables;        // zlv_http_variable_t, indexed
    zlv_array_t prefix_variables; // zlv_http_variable_t
    zlv_uint_t ncaptures;

    zlv_uint_t server_names_hash_max_size;
    zlv_uint_t server_names_hash_bucket_size;

    zlv_uint_t variables_hash_max_size;
    zlv_uint_t variables_hash_bucket_size;

    zlv_hash_keys_arrays_t *variables_keys; // configuration time only

    zlv_array_t *ports; // configuration time only

    zlv_http_phase_t phases[ZLV_HTTP_PHASES];
};

struct zlv_http_core_srv_conf_t {
    zlv_array_t server_names; // zlv_http_server_name_t

    zlv_http_conf_ctx_t *ctx;

    u_char *file_name;
    zlv_uint_t line;

    zlv_str_t server_name;

    size_t connection_pool_size;
    size_t request_pool_size;
    size_t client_header_buffer_size;

    zlv_bufs_t large_client_header_buffers;

    zlv_msec_t client_header_timeout;

    zlv_uint_t max_headers;

    zlv_flag_t ignore_invalid_headers;
    zlv_flag_t merge_slashes;
    zlv_flag_t underscores_in_headers;

    unsigned listen : 1;
    unsigned captures : 1;

    zlv_http_core_loc_conf_t **named_locations; // null-terminated
};

// One error_page code.
struct zlv_http_err_page_t {
    zlv_int_t status;
    zlv_int_t overwrite; // -1 keep, 0 the target's, else this code
    zlv_http_complex_value_t value;
    zlv_str_t args;
};

struct zlv_http_core_loc_conf_t {
    zlv_str_t name;
    zlv_str_t escaped_name;

    zlv_http_regex_t *regex;

    unsigned noname : 1;
    unsigned lmt_excpt : 1;
    unsigned named : 1;

    unsigned exact_match : 1;
    unsigned noregex : 1;

    unsigned auto_redirect : 1;
    unsigned gzip_disable_msie6 : 2; // 3 unset

    zlv_http_location_tree_node_t *static_locations;
    zlv_http_core_loc_conf_t **regex_locations; // null-terminated, file order

    void **loc_conf;

    zlv_uint_t limit_except;
    void **limit_except_loc_conf;

    zlv_http_handler_pt handler;

    // 0: root; else how many leading URI bytes the alias replaces; all ones
    // for a regex location whose alias may hold captures.
    size_t alias;
    zlv_str_t root;
    zlv_str_t post_action;

    zlv_array_t *root_lengths;
    zlv_array_t *root_values;

    zlv_array_t *types; // zlv_hash_key_t, configuration time
    zlv_hash_t types_hash;
    zlv_str_t default_type;

    zlv_off_t client_max_body_size;
    zlv_off_t directio;
    zlv_off_t directio_alignment;

    size_t client_body_buffer_size;
    size_t client_body_min_rate;
    size_t send_min_rate;
    size_t send_lowat;
    size_t postpone_output;
    size_t sendfile_max_chunk;
    size_t read_ahead;
    size_t subrequest_output_buffer_size;

    zlv_http_complex_value_t *limit_rate;
    zlv_http_complex_value_t *limit_rate_after;

    zlv_msec_t client_body_timeout;
    zlv_msec_t send_timeout;
    zlv_msec_t keepalive_time;
    zlv_msec_t keepalive_timeout;
    zlv_msec_t lingering_time;
    zlv_msec_t lingering_timeout;
    zlv_msec_t resolver_timeout;
    zlv_msec_t auth_delay;

    zlv_resolver_t *resolver;

    zlv_time_t keepalive_header;

    zlv_uint_t keepalive_requests;
    zlv_uint_t keepalive_disable;
    zlv_uint_t satisfy;
    zlv_uint_t lingering_close;
    zlv_uint_t if_modified_since;
    zlv_uint_t max_ranges;
    zlv_uint_t client_body_in_file_only;

    zlv_flag_t client_body_in_single_buffer;
    zlv_flag_t internal;
    zlv_flag_t sendfile;
    zlv_flag_t aio;
    zlv_flag_t aio_write;
    zlv_flag_t tcp_nopush;
    zlv_flag_t tcp_nodelay;
    zlv_flag_t reset_timedout_connection;
    zlv_flag_t absolute_redirect;
    zlv_flag_t server_name_in_redirect;
    zlv_flag_t port_in_redirect;
    zlv_flag_t msie_padding;
    zlv_flag_t msie_refresh;
    zlv_flag_t log_not_found;
    zlv_flag_t log_subrequest;
    zlv_flag_t recursive_error_pages;
    zlv_uint_t server_tokens;
    zlv_flag_t chunked_transfer_encoding;
    zlv_flag_t etag;

    zlv_flag_t gzip_vary;

    zlv_uint_t gzip_http_version;
    zlv_uint_t gzip_proxied;

    zlv_array_t *gzip_disable; // zlv_regex_elt_t

    zlv_array_t *error_pages; // zlv_http_err_page_t

    zlv_path_t *client_body_temp_path;

    zlv_open_file_cache_t *open_file_cache;
    zlv_time_t open_file_cache_valid;
    zlv_uint_t open_file_cache_min_uses;
    zlv_flag_t open_file_cache_errors;
    zlv_flag_t open_file_cache_events;

    zlv_log_t *error_log;

    zlv_uint_t types_hash_max_size;
    zlv_uint_t types_hash_bucket_size;

    zlv_queue_t *locations; // zlv_http_location_queue_t
};

// --- enumerations ---

#define ZLV_HTTP_LINGERING_OFF    0
#define ZLV_HTTP_LINGERING_ON     1
#define ZLV_HTTP_LINGERING_ALWAYS 2

#define ZLV_HTTP_SATISFY_ALL 0
#define ZLV_HTTP_SATISFY_ANY 1

#define ZLV_HTTP_IMS_OFF    0
#define ZLV_HTTP_IMS_EXACT  1
#define ZLV_HTTP_IMS_BEFORE 2

#define ZLV_HTTP_SERVER_TOKENS_OFF   0
#define ZLV_HTTP_SERVER_TOKENS_ON    1
#define ZLV_HTTP_SERVER_TOKENS_BUILD 2

#define ZLV_HTTP_REQUEST_BODY_FILE_OFF   0
#define ZLV_HTTP_REQUEST_BODY_FILE_ON    1
#define ZLV_HTTP_REQUEST_BODY_FILE_CLEAN 2

#define ZLV_HTTP_KEEPALIVE_DISABLE_NONE   0x0002
#define ZLV_HTTP_KEEPALIVE_DISABLE_MSIE6  0x0004
#define ZLV_HTTP_KEEPALIVE_DISABLE_SAFARI 0x0008

#define ZLV_HTTP_GZIP_PROXIED_OFF      0x0002
#define ZLV_HTTP_GZIP_PROXIED_EXPIRED  0x0004
#define ZLV_HTTP_GZIP_PROXIED_NO_CACHE 0x0008
#define ZLV_HTTP_GZIP_PROXIED_NO_STORE 0x0010
#define ZLV_HTTP_GZIP_PROXIED_PRIVATE  0x0020
#define ZLV_HTTP_GZIP_PROXIED_NO_LM    0x0040
#define ZLV_HTTP_GZIP_PROXIED_NO_ETAG  0x0080
#define ZLV_HTTP_GZIP_PROXIED_AUTH     0x0100
#define ZLV_HTTP_GZIP_PROXIED_ANY      0x0200

// The all-types marker of a MIME-type list slot, and the value every key
// of such a list carries.
#define ZLV_HTTP_ALL_TYPES   ((zlv_array_t *) -1)
#define ZLV_HTTP_TYPE_MARKER ((void *) 4)

// --- operations ---

// Appends a location to a level's queue (created on first use in the
// temporary pool) and sets its escaped name. ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_http_add_location(zlv_conf_t *cf, zlv_queue_t **locations,
                                zlv_http_core_loc_conf_t *clcf);
// Registers one address of a server. ZLV_OK or ZLV_ERROR (logged).
zlv_int_t zlv_http_add_listen(zlv_conf_t *cf, zlv_http_core_srv_conf_t *cscf,
                              zlv_http_listen_opt_t *lsopt);

// MIME-type list directives of filter modules: the slot is a zlv_array_t
// pointer; cmd->post may point at the zlv_str_t of a default type that a
// new list starts with. The default lists given to zlv_http_merge_types
// and zlv_http_set_default_types end with an empty name.
char *zlv_http_types_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_merge_types(zlv_conf_t *cf, zlv_array_t **keys, zlv_hash_t *types_hash,
                           zlv_array_t **prev_keys, zlv_hash_t *prev_types_hash,
                           zlv_str_t *default_types);
zlv_int_t zlv_http_set_default_types(zlv_conf_t *cf, zlv_array_t **types, zlv_str_t *default_type);
// A non-null marker when the response's content type is in the hash.
void *zlv_http_test_content_type(zlv_http_request_t *r, zlv_hash_t *types_hash);

extern zlv_module_t zlv_http_core_module;

// --- the phase engine (zlv_http_core_phases.cpp) ---

// Starts the engine for a request (an internal one at the server-rewrite
// phase).
void zlv_http_handler(zlv_http_request_t *r);
// Runs checkers from r->phase_handler until one stops the engine.
void zlv_http_core_run_phases(zlv_http_request_t *r);
// Selects the location for r->uri from the records in effect (r->loc_conf).
// ZLV_OK exact match, ZLV_DONE auto redirect, ZLV_AGAIN prefix match,
// ZLV_DECLINED none, ZLV_ERROR regex failure.
zlv_int_t zlv_http_core_find_location(zlv_http_request_t *r);
// Applies r->loc_conf to the request and its connection.
void zlv_http_update_location_config(zlv_http_request_t *r);
