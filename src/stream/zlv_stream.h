// zlv_stream.h -- the records of the stream proxy: configuration contexts
// and the STRM module context, the core configuration, the phase engine,
// the session, variables and complex values, the upstream state and the
// output chain.
//
// Stream code includes this one header. The variables and complex values
// are thin wrappers over the protocol-free cores (core/zlv_variables.h and
// the shared value layout), the upstream peer lists over the round-robin
// core (core/zlv_upstream_round_robin.h); the names here are the stream
// subsystem's public names.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_conf_block.h"
#include "core/zlv_variables.h"
#include "core/zlv_script.h"
#include "core/zlv_resolver.h"
#include "core/zlv_access_log.h"
#include "core/zlv_upstream_round_robin.h"
#include "event/zlv_event.h"
#include "event/zlv_event_connect.h"
#include "event/zlv_event_openssl.h"

// Ties the stream modules together through arrays indexed by module: a module's ctx_index picks
// its slot in the main and server arrays of a configuration context, and again in the arrays that
// a session carries. While the configuration is read, modules work through zlv_conf_t and the
// hooks of their module context; at run time phase handlers, variable handlers and the per-session
// balancer set-up receive the session instead. The session points to its upstream record, which
// holds the peer connection and the buffers, chains and rate counters of both directions.
struct zlv_stream_session_t;
struct zlv_stream_upstream_srv_conf_t;

// The lowest byte, 0x53, is the letter S, so the value reads "STRM" in the memory of a
// little-endian machine.
#define ZLV_STREAM_MODULE 0x4d525453 /* "STRM" */

// Each level is a separate bit, so one command can allow several of them by OR-ing the values.
#define ZLV_STREAM_MAIN_CONF 0x02000000
#define ZLV_STREAM_SRV_CONF  0x04000000
#define ZLV_STREAM_UPS_CONF  0x08000000

// Session statuses.
#define ZLV_STREAM_OK                    200
// The numbers follow the HTTP status codes of the same names, although the session itself need not
// carry HTTP.
#define ZLV_STREAM_BAD_REQUEST           400
#define ZLV_STREAM_FORBIDDEN             403
#define ZLV_STREAM_INTERNAL_SERVER_ERROR 500
#define ZLV_STREAM_BAD_GATEWAY           502
#define ZLV_STREAM_SERVICE_UNAVAILABLE   503

// The bit of the connection's buffered flags that the write filter owns.
#define ZLV_STREAM_WRITE_BUFFERED 0x10

typedef zlv_conf_block_ctx_t zlv_stream_conf_ctx_t;

// Byte offsets of the two pointer arrays inside a context, for code that has to choose between
// main and server records by number.
#define ZLV_STREAM_MAIN_CONF_OFFSET offsetof(zlv_stream_conf_ctx_t, main_conf)
#define ZLV_STREAM_SRV_CONF_OFFSET  offsetof(zlv_stream_conf_ctx_t, srv_conf)

// The hooks of one stream module, reached through the module's ctx pointer. zlv_stream_block calls
// the first two directly and skips them when null; the other four go to the shared block code
// through zlv_stream_module_hooks.
struct zlv_stream_module_t {
    // Runs before the block's body is parsed, with cf->ctx already the stream context. Anything
    // but ZLV_OK ends the configuration.
    zlv_int_t (*preconfiguration)(zlv_conf_t *cf);
    // Runs after the merge, when the phase arrays are ready, so this is the place to add phase
    // handlers.
    zlv_int_t (*postconfiguration)(zlv_conf_t *cf);
    void *(*create_main_conf)(zlv_conf_t *cf);
    char *(*init_main_conf)(zlv_conf_t *cf, void *conf);
    void *(*create_srv_conf)(zlv_conf_t *cf);
    // `prev` is the outer level's record and `conf` the server's own, which takes what it lacks
    // from the outer one.
    char *(*merge_srv_conf)(zlv_conf_t *cf, void *prev, void *conf);
};

// The configuration hooks of a stream module, for the block set-up.
void zlv_stream_module_hooks(zlv_module_t *m, zlv_conf_block_hooks_t *h);

// The count of stream modules, set by zlv_stream_block before it creates the context whose arrays
// it sizes.
extern zlv_uint_t zlv_stream_max_module;
extern zlv_module_t zlv_stream_module;
extern zlv_module_t zlv_stream_core_module;
extern zlv_module_t zlv_stream_log_module;
extern zlv_module_t zlv_stream_proxy_module;
extern zlv_module_t zlv_stream_upstream_module;
extern zlv_module_t zlv_stream_write_filter_module;
extern zlv_module_t zlv_stream_return_module;
extern zlv_module_t zlv_stream_set_module;
extern zlv_module_t zlv_stream_ssl_module;

// A `listen ... ssl` in the server being parsed: its TLS context is built
// at merge time, and messages name this place.
void zlv_stream_ssl_mark_listen(zlv_conf_t *cf);

// Valid only while cf->ctx points to a stream context. `module` is the module object itself, not a
// pointer to it, and the result is an untyped pointer that the caller casts.
#define zlv_stream_conf_get_module_main_conf(cf, module) \
    (((zlv_stream_conf_ctx_t *) (cf)->ctx)->main_conf[(module).ctx_index])
#define zlv_stream_conf_get_module_srv_conf(cf, module) \
    (((zlv_stream_conf_ctx_t *) (cf)->ctx)->srv_conf[(module).ctx_index])
// The session forms read the session's own arrays, so they need no zlv_conf_t and also work after
// the configuration has been read.
#define zlv_stream_get_module_main_conf(s, module) (s)->main_conf[(module).ctx_index]
#define zlv_stream_get_module_srv_conf(s, module)  (s)->srv_conf[(module).ctx_index]
// Reads the slot that zlv_stream_set_ctx writes, one for each module and session. Note that the
// setter takes the value before the module.
#define zlv_stream_get_module_ctx(s, module)       (s)->ctx[(module).ctx_index]
#define zlv_stream_set_ctx(s, c, module)           (s)->ctx[(module).ctx_index] = (c)

// --- phases ---

enum {
    // The order of these values is the order of the engine, which takes in the phases below the
    // content phase. A new phase that should have handlers in the engine therefore belongs before
    // ZLV_STREAM_CONTENT_PHASE.
    ZLV_STREAM_POST_ACCEPT_PHASE = 0,
    ZLV_STREAM_PREACCESS_PHASE,
    ZLV_STREAM_ACCESS_PHASE,
    ZLV_STREAM_SSL_PHASE,
    // The one phase with a checker of its own; the others before the content phase share the
    // generic one.
    ZLV_STREAM_PREREAD_PHASE,
    ZLV_STREAM_CONTENT_PHASE,
    // Must stay last, because the array of phases is sized by this value plus one: seven elements,
    // indexes 0 to 6.
    ZLV_STREAM_LOG_PHASE
};

struct zlv_stream_phase_handler_t;

typedef zlv_int_t (*zlv_stream_handler_pt)(zlv_stream_session_t *s);
// Returns nothing, unlike a phase handler, so the engine gets no result from which to choose a
// next entry.
typedef void (*zlv_stream_content_handler_pt)(zlv_stream_session_t *s);
// The checker receives its entry as well as the session, which gives it both the handler to call
// and the index to jump to.
typedef zlv_int_t (*zlv_stream_phase_handler_pt)(zlv_stream_session_t *s,
                                                 zlv_stream_phase_handler_t *ph);

struct zlv_stream_phase_handler_t {
    // Decides how the handler's result moves the session on; the handler itself knows nothing of
    // the engine's layout.
    zlv_stream_phase_handler_pt checker;
    // Null in the content entry, whose checker has no phase handler to call.
    zlv_stream_handler_pt handler;
    // An index into phase_engine, not a pointer: the first entry of the phase that follows. It is
    // the same for all handlers of one phase, and 0 in the content entry.
    zlv_uint_t next;
};

struct zlv_stream_phase_t {
    // Elements are zlv_stream_handler_pt, in order of registration; the engine holds them in the
    // reverse order.
    zlv_array_t handlers;
};

// --- the core configuration ---

struct zlv_stream_core_main_conf_t {
    // The merge walks this list and uses the offset of `ctx` in the core server record to reach
    // each server's context.
    zlv_array_t servers;
    // Collected during parsing and handed to zlv_conf_block_listen as the last step of the block.
    zlv_array_t listen;
    // Built once, after all postconfiguration hooks, from the arrays in `phases`.
    zlv_stream_phase_handler_t *phase_engine;
    zlv_hash_t variables_hash;
    zlv_array_t variables;
    zlv_array_t prefix_variables;
    zlv_uint_t ncaptures;
    zlv_uint_t variables_hash_max_size;
    zlv_uint_t variables_hash_bucket_size;
    zlv_hash_keys_arrays_t *variables_keys;
    // Used only to collect handlers while the configuration is read, except for the log phase,
    // which stays out of the engine. zlv_stream_block sets up no array for the content phase.
    zlv_stream_phase_t phases[ZLV_STREAM_LOG_PHASE + 1];
};

struct zlv_stream_core_srv_conf_t {
    zlv_stream_content_handler_pt handler;
    // Lets the merge get from a core server record back to the records of all modules for that
    // server, so moving or retyping it affects the offset passed in zlv_stream_block.
    zlv_stream_conf_ctx_t *ctx;
    u_char *file_name;
    zlv_uint_t line;
    zlv_flag_t tcp_nodelay;
    size_t preread_buffer_size;
    zlv_msec_t preread_timeout;
    // The log that zlv_stream_error_log hands to the block core for a server's listening sockets.
    zlv_log_t *error_log;
    zlv_msec_t resolver_timeout;
    zlv_resolver_t *resolver;
    zlv_msec_t proxy_protocol_timeout;
    // One bit wide: only the lowest bit of an assigned number is kept, so storing 2 would leave 0.
    unsigned listen : 1;
};

// The listen, address and port records are the block core's.
typedef zlv_conf_listen_t zlv_stream_listen_t;
typedef zlv_conf_addr_t zlv_stream_addr_conf_t;
typedef zlv_conf_in_addr_t zlv_stream_in_addr_t;
typedef zlv_conf_in6_addr_t zlv_stream_in6_addr_t;
typedef zlv_conf_port_t zlv_stream_port_t;

// --- variables ---

typedef zlv_variable_value_t zlv_stream_variable_value_t;

// `data` comes from the variable's record, which lets one handler serve several variables, for
// example by passing a field offset.
typedef zlv_int_t (*zlv_stream_get_variable_pt)(zlv_stream_session_t *s,
                                                zlv_stream_variable_value_t *v, uintptr_t data);
typedef void (*zlv_stream_set_variable_pt)(zlv_stream_session_t *s, zlv_stream_variable_value_t *v,
                                           uintptr_t data);

// Plain aliases, so flags given under the stream names can go to the shared variable core without
// translation.
#define ZLV_STREAM_VAR_CHANGEABLE  ZLV_VAR_CHANGEABLE
#define ZLV_STREAM_VAR_NOCACHEABLE ZLV_VAR_NOCACHEABLE
#define ZLV_STREAM_VAR_INDEXED     ZLV_VAR_INDEXED
#define ZLV_STREAM_VAR_NOHASH      ZLV_VAR_NOHASH
#define ZLV_STREAM_VAR_WEAK        ZLV_VAR_WEAK
#define ZLV_STREAM_VAR_PREFIX      ZLV_VAR_PREFIX

struct zlv_stream_variable_t {
    // A length of zero marks the end of a module's table.
    zlv_str_t name;
    // zlv_stream_add_variables does not copy this from a table, so a variable that needs one must
    // have it set on the record returned by zlv_stream_add_variable.
    zlv_stream_set_variable_pt set_handler;
    zlv_stream_get_variable_pt get_handler;
    uintptr_t data;
    zlv_uint_t flags;
    zlv_uint_t index;
};

// Ends a table for zlv_stream_add_variables. The six initialisers follow the field order of
// zlv_stream_variable_t and must change with it.
#define zlv_stream_null_variable                   \
    {                                              \
        zlv_null_string, nullptr, nullptr, 0, 0, 0 \
    }

typedef zlv_variables_regex_variable_t zlv_stream_regex_variable_t;
typedef zlv_variables_regex_t zlv_stream_regex_t;

extern zlv_stream_variable_value_t zlv_stream_variable_null_value;
extern zlv_stream_variable_value_t zlv_stream_variable_true_value;

// Returns null on failure. The callers in the stream block code fill in the get handler and data
// on the returned record afterwards.
zlv_stream_variable_t *zlv_stream_add_variable(zlv_conf_t *cf, zlv_str_t *name, zlv_uint_t flags);
zlv_int_t zlv_stream_get_variable_index(zlv_conf_t *cf, zlv_str_t *name);
// Registers every variable of a module's table (ended by an empty name),
// taking over its get handler and data: ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_stream_add_variables(zlv_conf_t *cf, const zlv_stream_variable_t *vars);
zlv_stream_regex_t *zlv_stream_regex_compile(zlv_conf_t *cf, zlv_regex_compile_t *rc);
zlv_int_t zlv_stream_variables_add_core_vars(zlv_conf_t *cf);
// Called once by zlv_stream_block, after the last postconfiguration hook, so variables added by
// those hooks are already known.
zlv_int_t zlv_stream_variables_init_vars(zlv_conf_t *cf);

zlv_stream_variable_value_t *zlv_stream_get_indexed_variable(zlv_stream_session_t *s,
                                                             zlv_uint_t index);
zlv_stream_variable_value_t *zlv_stream_get_flushed_variable(zlv_stream_session_t *s,
                                                             zlv_uint_t index);
zlv_stream_variable_value_t *zlv_stream_get_variable(zlv_stream_session_t *s, zlv_str_t *name,
                                                     zlv_uint_t key);
void zlv_stream_set_indexed_variable(zlv_stream_session_t *s, zlv_uint_t index,
                                     zlv_stream_variable_value_t *value);
zlv_int_t zlv_stream_regex_exec(zlv_stream_session_t *s, zlv_stream_regex_t *re, zlv_str_t *str);

// --- complex values ---

// The engine and its records are the core's; the names are the stream's.
typedef zlv_complex_value_t zlv_stream_complex_value_t;
// Zero the whole record before setting cf, value and complex_value, so that the options not
// mentioned are off.
typedef zlv_compile_complex_value_t zlv_stream_compile_complex_value_t;
typedef zlv_script_compile_t zlv_stream_script_compile_t;
typedef zlv_script_engine_t zlv_stream_script_engine_t;
typedef zlv_script_code_pt zlv_stream_script_code_pt;
typedef zlv_script_len_code_pt zlv_stream_script_len_code_pt;

// What the engine asks of a session.
extern const zlv_script_owner_t zlv_stream_script_owner;

zlv_int_t zlv_stream_compile_complex_value(zlv_stream_compile_complex_value_t *ccv);
zlv_int_t zlv_stream_complex_value(zlv_stream_session_t *s, zlv_stream_complex_value_t *val,
                                   zlv_str_t *value);
size_t zlv_stream_complex_value_size(zlv_stream_session_t *s, zlv_stream_complex_value_t *val,
                                     size_t default_value);
char *zlv_stream_set_complex_value_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_stream_set_complex_value_zero_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_stream_set_complex_value_size_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

// Inline because the body stands in a header that many sources include; without it each would
// define the function again and the link would fail.
inline zlv_uint_t
zlv_stream_script_variables_count(zlv_str_t *value)
{
    return zlv_script_variables_count(value);
}

zlv_int_t zlv_stream_script_compile(zlv_stream_script_compile_t *sc);
u_char *zlv_stream_script_run(zlv_stream_session_t *s, zlv_str_t *value, void *code_lengths,
                              size_t len, void *code_values);
// A variable computed from a source value, as the map and split_clients
// blocks define it: `source` compiled into *cv, then the changeable
// variable of the "$name" word `target` with its get handler and data.
// The variable, or none after the message.
zlv_stream_variable_t *zlv_stream_add_derived_variable(zlv_conf_t *cf, zlv_str_t *source,
                                                       zlv_stream_complex_value_t *cv,
                                                       zlv_str_t *target,
                                                       zlv_stream_get_variable_pt handler,
                                                       uintptr_t data);
void zlv_stream_script_flush_complex_value(zlv_stream_session_t *s,
                                           zlv_stream_complex_value_t *val);
void zlv_stream_script_flush_no_cacheable_variables(zlv_stream_session_t *s, zlv_array_t *indices);

// --- the session ---

typedef u_char *(*zlv_stream_log_handler_pt)(zlv_stream_session_t *s, u_char *buf, size_t len);

struct zlv_stream_upstream_t;

struct zlv_stream_session_t {
    uint32_t signature; // "STRM"
    zlv_connection_t *connection;
    off_t received;
    zlv_msec_t start_msec;
    zlv_stream_log_handler_pt log_handler;
    // One slot per stream module for its state in this session, read and written through the two
    // ctx macros.
    void **ctx;
    void **main_conf;
    void **srv_conf;
    zlv_stream_upstream_t *upstream;
    zlv_array_t *upstream_states;
    zlv_stream_variable_value_t *variables;
    zlv_uint_t ncaptures;
    int *captures;
    u_char *captures_data;
    zlv_int_t phase_handler;
    zlv_uint_t status;
    unsigned ssl : 1;
    // Two bits hold the values 0 to 3; a larger number would be cut to its low two bits.
    unsigned limit_conn_status : 2;
};

// The connection handler that zlv_stream_block passes to the listening set-up, and so the point
// where an accepted connection enters the stream code.
void zlv_stream_init_connection(zlv_connection_t *c);
void zlv_stream_session_handler(zlv_event_t *rev);
void zlv_stream_finalize_session(zlv_stream_session_t *s, zlv_uint_t rc);
void zlv_stream_close_connection(zlv_connection_t *c);
u_char *zlv_stream_log_error(zlv_log_t *log, u_char *buf, size_t len);

void zlv_stream_core_run_phases(zlv_stream_session_t *s);
// Appends a handler to a phase (a module's postconfiguration): ZLV_OK or
// ZLV_ERROR.
zlv_int_t zlv_stream_add_phase_handler(zlv_conf_t *cf, zlv_uint_t phase,
                                       zlv_stream_handler_pt handler);
// The three checkers differ only in what they do, not in type, so the engine's builder can store
// any of them in an entry.
zlv_int_t zlv_stream_core_generic_phase(zlv_stream_session_t *s, zlv_stream_phase_handler_t *ph);
zlv_int_t zlv_stream_core_preread_phase(zlv_stream_session_t *s, zlv_stream_phase_handler_t *ph);
zlv_int_t zlv_stream_core_content_phase(zlv_stream_session_t *s, zlv_stream_phase_handler_t *ph);

// --- the output chain ---

typedef zlv_int_t (*zlv_stream_filter_pt)(zlv_stream_session_t *s, zlv_chain_t *chain,
                                          zlv_uint_t from_upstream);

// `from_upstream` tells a filter which way the data flows, since both directions pass through the
// same chain.
extern zlv_stream_filter_pt zlv_stream_top_filter;

// --- upstreams ---

#define ZLV_STREAM_UPSTREAM_CREATE       0x0001
// Separate bits, so a set of parameters is an OR of them: weight with max_fails is 0x0002 | 0x0004
// = 0x0006. A balancer states the ones it supports through zlv_stream_upstream_set_balancer.
#define ZLV_STREAM_UPSTREAM_WEIGHT       0x0002
#define ZLV_STREAM_UPSTREAM_MAX_FAILS    0x0004
#define ZLV_STREAM_UPSTREAM_FAIL_TIMEOUT 0x0008
#define ZLV_STREAM_UPSTREAM_DOWN         0x0010
#define ZLV_STREAM_UPSTREAM_BACKUP       0x0020
#define ZLV_STREAM_UPSTREAM_MAX_CONNS    0x0100

typedef zlv_upstream_rr_peer_t zlv_stream_upstream_rr_peer_t;
typedef zlv_upstream_rr_peers_t zlv_stream_upstream_rr_peers_t;
typedef zlv_upstream_rr_peer_data_t zlv_stream_upstream_rr_peer_data_t;
typedef zlv_upstream_server_t zlv_stream_upstream_server_t;

// Takes zlv_conf_t and no session: it prepares an upstream block while the configuration is read.
// The next type takes a session and prepares the choice of a peer for that session alone.
typedef zlv_int_t (*zlv_stream_upstream_init_pt)(zlv_conf_t *cf,
                                                 zlv_stream_upstream_srv_conf_t *us);
typedef zlv_int_t (*zlv_stream_upstream_init_peer_pt)(zlv_stream_session_t *s,
                                                      zlv_stream_upstream_srv_conf_t *us);

struct zlv_stream_upstream_peer_t {
    // zlv_stream_upstream_init_round_robin has this type, and
    // zlv_stream_upstream_init_round_robin_peer that of `init`; a balancer supplies its own pair.
    zlv_stream_upstream_init_pt init_upstream;
    zlv_stream_upstream_init_peer_pt init;
    void *data;
};

struct zlv_stream_upstream_srv_conf_t {
    zlv_stream_upstream_peer_t peer;
    void **srv_conf;
    zlv_array_t *servers;
    zlv_uint_t flags;
    zlv_str_t host;
    u_char *file_name;
    zlv_uint_t line;
    zlv_in_port_t port;
    zlv_uint_t no_port;
    zlv_shm_zone_t *shm_zone;
};

struct zlv_stream_upstream_main_conf_t {
    zlv_array_t upstreams;
};

// The figures of one attempt at a peer; the session's upstream_states keeps the records, while the
// upstream's `state` points to the current one.
struct zlv_stream_upstream_state_t {
    zlv_msec_t response_time;
    zlv_msec_t connect_time;
    zlv_msec_t first_byte_time;
    off_t bytes_sent;
    off_t bytes_received;
    // A pointer to the name, not a copy, so the string must live as long as the record is read.
    zlv_str_t *peer;
};

struct zlv_stream_upstream_resolved_t {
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

// The proxied side of one session. Fields named upstream and downstream keep the two directions
// apart, so each has its own buffer, chains, rate and excess.
struct zlv_stream_upstream_t {
    zlv_peer_connection_t peer;
    zlv_buf_t downstream_buf;
    zlv_buf_t upstream_buf;
    zlv_chain_t *free;
    zlv_chain_t *upstream_out;
    zlv_chain_t *upstream_busy;
    zlv_chain_t *downstream_out;
    zlv_chain_t *downstream_busy;
    off_t received;
    zlv_uint_t requests;
    zlv_uint_t responses;
    zlv_msec_t start_time;
    size_t upload_rate;
    size_t download_rate;
    zlv_msec_t upload_last_time;
    zlv_msec_t download_last_time;
    off_t upload_excess;
    off_t download_excess;
    zlv_str_t ssl_name;
    zlv_stream_upstream_srv_conf_t *upstream;
    // Holds the addresses of a peer found at run time, as opposed to one listed in an upstream
    // block.
    zlv_stream_upstream_resolved_t *resolved;
    zlv_stream_upstream_state_t *state;
    unsigned connected : 1;
    unsigned proxy_protocol : 1;
    unsigned half_closed : 1;
};

zlv_stream_upstream_srv_conf_t *zlv_stream_upstream_add(zlv_conf_t *cf, zlv_url_t *u,
                                                        zlv_uint_t flags);

// A balancer directive of an upstream block: its init_upstream and the
// server parameters it supports ("load balancing method redefined" when
// the block had one already).
void zlv_stream_upstream_set_balancer(zlv_conf_t *cf, zlv_stream_upstream_init_pt init,
                                      zlv_uint_t flags);

zlv_int_t zlv_stream_upstream_init_round_robin(zlv_conf_t *cf, zlv_stream_upstream_srv_conf_t *us);
zlv_int_t zlv_stream_upstream_init_round_robin_peer(zlv_stream_session_t *s,
                                                    zlv_stream_upstream_srv_conf_t *us);
// Takes the resolved addresses instead of an upstream block's record, so a session can have a peer
// list of its own.
zlv_int_t zlv_stream_upstream_create_round_robin_peer(zlv_stream_session_t *s,
                                                      zlv_stream_upstream_resolved_t *ur);
// This and the free function below share the untyped `data`, the state of the peer choice; both
// must get the same pointer.
zlv_int_t zlv_stream_upstream_get_round_robin_peer(zlv_peer_connection_t *pc, void *data);
void zlv_stream_upstream_free_round_robin_peer(zlv_peer_connection_t *pc, void *data,
                                               zlv_uint_t state);
