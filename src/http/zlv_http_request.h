// zlv_http_request.h -- the records that the whole HTTP side shares: the
// request, the per-connection HTTP state, the request and response headers,
// one header line, the known request-header table and the log context.
//
// A request lives in its own pool (a subrequest in its parent's) and
// everything it points at -- header lists, values, decoded URI -- lives in
// the same pool or in the connection's header buffers. Header names and
// values are not copied out of those buffers: a header line points into them
// and is terminated in place, so a record must not outlive its buffers.
// Counters that must cover a whole family of requests (`count`, `blocked`,
// `posted_requests`, `cleanup`, the send_min_rate period) are kept on the
// main request only.
//
// The parser state at the end of the request record is what lets the
// HTTP/1.x parsers stop at the end of a buffer and resume later: every
// pointer in it points into `header_in`, and whoever moves a partial line
// into a larger buffer moves these pointers with it.
#pragma once

#include "http/zlv_http.h"

// Method bits of zlv_http_request_t.method.
#define ZLV_HTTP_UNKNOWN   0x00000001
#define ZLV_HTTP_GET       0x00000002
#define ZLV_HTTP_HEAD      0x00000004
#define ZLV_HTTP_POST      0x00000008
#define ZLV_HTTP_PUT       0x00000010
#define ZLV_HTTP_DELETE    0x00000020
#define ZLV_HTTP_MKCOL     0x00000040
#define ZLV_HTTP_COPY      0x00000080
#define ZLV_HTTP_MOVE      0x00000100
#define ZLV_HTTP_OPTIONS   0x00000200
#define ZLV_HTTP_PROPFIND  0x00000400
#define ZLV_HTTP_PROPPATCH 0x00000800
#define ZLV_HTTP_LOCK      0x00001000
#define ZLV_HTTP_UNLOCK    0x00002000
#define ZLV_HTTP_PATCH     0x00004000
#define ZLV_HTTP_TRACE     0x00008000
#define ZLV_HTTP_CONNECT   0x00010000

// zlv_http_request_t.http_version: major * 1000 + minor.
#define ZLV_HTTP_VERSION_9  9
#define ZLV_HTTP_VERSION_10 1000
#define ZLV_HTTP_VERSION_11 1001
#define ZLV_HTTP_VERSION_20 2000

// zlv_http_headers_in_t.connection_type.
#define ZLV_HTTP_CONNECTION_CLOSE      1
#define ZLV_HTTP_CONNECTION_KEEP_ALIVE 2

// Response statuses.
#define ZLV_HTTP_CONTINUE            100
#define ZLV_HTTP_SWITCHING_PROTOCOLS 101
#define ZLV_HTTP_PROCESSING          102

#define ZLV_HTTP_OK              200
#define ZLV_HTTP_CREATED         201
#define ZLV_HTTP_ACCEPTED        202
#define ZLV_HTTP_NO_CONTENT      204
#define ZLV_HTTP_PARTIAL_CONTENT 206

#define ZLV_HTTP_SPECIAL_RESPONSE   300
#define ZLV_HTTP_MOVED_PERMANENTLY  301
#define ZLV_HTTP_MOVED_TEMPORARILY  302
#define ZLV_HTTP_SEE_OTHER          303
#define ZLV_HTTP_NOT_MODIFIED       304
#define ZLV_HTTP_TEMPORARY_REDIRECT 307
#define ZLV_HTTP_PERMANENT_REDIRECT 308

#define ZLV_HTTP_BAD_REQUEST              400
#define ZLV_HTTP_UNAUTHORIZED             401
#define ZLV_HTTP_FORBIDDEN                403
#define ZLV_HTTP_NOT_FOUND                404
#define ZLV_HTTP_NOT_ALLOWED              405
#define ZLV_HTTP_REQUEST_TIME_OUT         408
#define ZLV_HTTP_CONFLICT                 409
#define ZLV_HTTP_LENGTH_REQUIRED          411
#define ZLV_HTTP_PRECONDITION_FAILED      412
#define ZLV_HTTP_REQUEST_ENTITY_TOO_LARGE 413
#define ZLV_HTTP_REQUEST_URI_TOO_LARGE    414
#define ZLV_HTTP_UNSUPPORTED_MEDIA_TYPE   415
#define ZLV_HTTP_RANGE_NOT_SATISFIABLE    416
#define ZLV_HTTP_MISDIRECTED_REQUEST      421
#define ZLV_HTTP_TOO_MANY_REQUESTS        429

// Internal statuses: never sent as such. 444 closes without a response,
// 494 to 497 are answered with a 400 page of their own, 499 is only logged.
#define ZLV_HTTP_CLOSE                    444
#define ZLV_HTTP_REQUEST_HEADER_TOO_LARGE 494
#define ZLV_HTTPS_CERT_ERROR              495
#define ZLV_HTTPS_NO_CERT                 496
#define ZLV_HTTP_TO_HTTPS                 497
#define ZLV_HTTP_CLIENT_CLOSED_REQUEST    499

#define ZLV_HTTP_INTERNAL_SERVER_ERROR 500
#define ZLV_HTTP_NOT_IMPLEMENTED       501
#define ZLV_HTTP_BAD_GATEWAY           502
#define ZLV_HTTP_SERVICE_UNAVAILABLE   503
#define ZLV_HTTP_GATEWAY_TIME_OUT      504
#define ZLV_HTTP_VERSION_NOT_SUPPORTED 505
#define ZLV_HTTP_INSUFFICIENT_STORAGE  507

// zlv_http_request_t.http_state.
enum zlv_http_state_e {
    ZLV_HTTP_READING_REQUEST_STATE = 1,
    ZLV_HTTP_PROCESS_REQUEST_STATE = 2,
    ZLV_HTTP_WRITING_REQUEST_STATE = 6
};

// The four bytes "HTTP" as zlv_http_request_t.signature holds them.
#define ZLV_HTTP_REQUEST_SIGNATURE 0x50545448

// Room of the parser's lower-cased copy of a header name; a power of two,
// since the copy index wraps.
#define ZLV_HTTP_LC_HEADER_LEN 32

// Elements per part of the header lists.
#define ZLV_HTTP_HEADERS_IN_NALLOC  20
#define ZLV_HTTP_HEADERS_OUT_NALLOC 20
#define ZLV_HTTP_TRAILERS_NALLOC    4

struct zlv_http_connection_t {
    zlv_http_addr_conf_t *addr_conf;
    zlv_http_conf_ctx_t *conf_ctx;

    zlv_str_t *ssl_servername;              // validated, lower-cased
    zlv_http_regex_t *ssl_servername_regex; // run again per request

    zlv_chain_t *busy; // large header buffers in use, newest first
    zlv_uint_t nbusy;
    zlv_chain_t *free; // large header buffers for reuse

    zlv_msec_t keepalive_rest;

    u_char *drain; // see zlv_http_drain_buffer

    unsigned ssl : 1;
    unsigned proxy_protocol : 1;
};

// The connection log's data while the connection speaks HTTP.
struct zlv_http_log_ctx_t {
    zlv_connection_t *connection;
    zlv_http_request_t *request;         // being read or processed
    zlv_http_request_t *current_request; // whose handler runs now
};

// One header line. `key` and `value` are followed in memory by a zero
// byte; `lowcase_key` has the length of `key`. A hash of 0 marks a line
// that was deleted and must not be output.
struct zlv_http_header_elt_t {
    zlv_uint_t hash;
    zlv_str_t key;
    zlv_str_t value;
    u_char *lowcase_key;
    zlv_http_header_elt_t *next; // next line of the same known header
};

// One row of the known request-header table.
struct zlv_http_header_t {
    zlv_str_t name;
    zlv_uint_t offset; // of the row's pointer in zlv_http_headers_in_t
    zlv_http_header_handler_pt handler;
};

// One row of the well-known response-header table.
struct zlv_http_header_out_t {
    zlv_str_t name;
    zlv_uint_t offset; // of the row's pointer in zlv_http_headers_out_t
};

struct zlv_http_headers_in_t {
    zlv_list_t headers; // of zlv_http_header_elt_t, in arrival order
    zlv_uint_t count;   // lines seen, compared with max_headers

    // First line of each known header, in table order; further lines of a
    // chaining header hang on `next`.
    zlv_http_header_elt_t *host;
    zlv_http_header_elt_t *connection;
    zlv_http_header_elt_t *if_modified_since;
    zlv_http_header_elt_t *if_unmodified_since;
    zlv_http_header_elt_t *if_match;
    zlv_http_header_elt_t *if_none_match;
    zlv_http_header_elt_t *user_agent;
    zlv_http_header_elt_t *referer;
    zlv_http_header_elt_t *content_length;
    zlv_http_header_elt_t *content_range;
    zlv_http_header_elt_t *content_type;
    zlv_http_header_elt_t *range;
    zlv_http_header_elt_t *if_range;
    zlv_http_header_elt_t *transfer_encoding;
    zlv_http_header_elt_t *te;
    zlv_http_header_elt_t *expect;
    zlv_http_header_elt_t *upgrade;
    zlv_http_header_elt_t *accept_encoding;
    zlv_http_header_elt_t *via;
    zlv_http_header_elt_t *authorization;
    zlv_http_header_elt_t *keep_alive;
    zlv_http_header_elt_t *x_forwarded_for;
    zlv_http_header_elt_t *x_real_ip;
    zlv_http_header_elt_t *depth;
    zlv_http_header_elt_t *destination;
    zlv_http_header_elt_t *overwrite;
    zlv_http_header_elt_t *date;
    zlv_http_header_elt_t *cookie;

    zlv_str_t user; // from Authorization, by the access modules
    zlv_str_t passwd;

    zlv_str_t server; // validated host: absolute URI, else Host

    zlv_off_t content_length_n; // -1: absent
    zlv_time_t keep_alive_n;    // -1: absent

    unsigned connection_type : 2;
    unsigned chunked : 1;
    unsigned msie : 1;
    unsigned msie6 : 1;
    unsigned opera : 1;
    unsigned gecko : 1;
    unsigned chrome : 1;
    unsigned safari : 1;
    unsigned konqueror : 1;

    // zlv_http_link_multi_headers ran / found lines sharing a name.
    unsigned multi_linked : 1;
    unsigned multi : 1;
};

struct zlv_http_headers_out_t {
    zlv_list_t headers;  // of zlv_http_header_elt_t
    zlv_list_t trailers; // of zlv_http_header_elt_t

    zlv_uint_t status;     // 0 until set
    zlv_str_t status_line; // "200 OK" form, overrides the table

    zlv_http_header_elt_t *server;
    zlv_http_header_elt_t *date;
    zlv_http_header_elt_t *content_length;
    zlv_http_header_elt_t *content_encoding;
    zlv_http_header_elt_t *location;
    zlv_http_header_elt_t *refresh;
    zlv_http_header_elt_t *last_modified;
    zlv_http_header_elt_t *content_range;
    zlv_http_header_elt_t *accept_ranges;
    zlv_http_header_elt_t *www_authenticate;
    zlv_http_header_elt_t *expires;
    zlv_http_header_elt_t *etag;
    zlv_http_header_elt_t *cache_control;
    zlv_http_header_elt_t *link;
    zlv_http_header_elt_t *age;

    zlv_str_t *override_charset;

    size_t content_type_len; // media type without parameters
    zlv_str_t content_type;
    zlv_str_t charset; // appended as "; charset="
    u_char *content_type_lowcase;
    zlv_uint_t content_type_hash;

    zlv_off_t content_length_n; // -1: unknown
    zlv_off_t content_offset;
    zlv_time_t date_time;
    zlv_time_t last_modified_time; // -1: none
};

// Bits of a request's `buffered` field: which body filter of the request
// holds data it has not passed on (the connection's own bits are in
// core/zlv_connection.h). Each bit has one owner.
constexpr unsigned ZLV_HTTP_SUB_BUFFERED = 0x02;
constexpr unsigned ZLV_HTTP_COPY_BUFFERED = 0x04;

static_assert(zlv_bits_disjoint({ZLV_HTTP_SUB_BUFFERED, ZLV_HTTP_COPY_BUFFERED}),
              "request buffered bits overlap");
static_assert(((ZLV_HTTP_SUB_BUFFERED | ZLV_HTTP_COPY_BUFFERED) & ~0x0fu) == 0,
              "request buffered bits fit its four bits");

struct zlv_http_request_t {
    uint32_t signature; // ZLV_HTTP_REQUEST_SIGNATURE

    zlv_connection_t *connection; // HTTP/2: the stream's fake connection

    void **ctx; // zlv_http_max_module per-module contexts
    void **main_conf;
    void **srv_conf;
    void **loc_conf;

    zlv_http_event_handler_pt read_event_handler;
    zlv_http_event_handler_pt write_event_handler;

    zlv_http_cache_t *cache;
    zlv_http_upstream_t *upstream;
    zlv_array_t *upstream_states; // per-attempt upstream states

    zlv_pool_t *pool;
    zlv_buf_t *header_in; // connection buffer or newest large one

    zlv_http_headers_in_t headers_in;
    zlv_http_headers_out_t headers_out;

    zlv_http_request_body_t *request_body;

    zlv_msec_t lingering_time; // absolute
    zlv_msec_t start_msec;     // absolute

    zlv_uint_t method; // a method bit; ZLV_HTTP_UNKNOWN
    zlv_uint_t http_version;

    zlv_str_t request_line;
    zlv_str_t uri; // decoded path
    zlv_str_t args;
    zlv_str_t exten;
    zlv_str_t unparsed_uri; // the raw request target
    zlv_str_t method_name;
    zlv_str_t http_protocol; // "HTTP/1.1"
    zlv_str_t schema;        // of an absolute URI

    zlv_chain_t *out; // not yet sent by the write filter

    zlv_http_request_t *main; // itself for a main request
    zlv_http_request_t *parent;
    zlv_http_postponed_request_t *postponed;
    zlv_http_post_subrequest_t *post_subrequest;
    zlv_http_posted_request_t *posted_requests; // main request only

    zlv_int_t phase_handler;
    zlv_http_handler_pt content_handler;
    zlv_uint_t access_code;

    zlv_http_variable_value_t *variables; // one per indexed variable

    zlv_uint_t ncaptures;
    int *captures; // 32-bit offsets into captures_data
    u_char *captures_data;

    size_t alias_len; // URI part an alias replaces, 0 = none

    size_t limit_rate;
    size_t limit_rate_after;
    zlv_msec_t limit_rate_last;
    zlv_off_t limit_rate_excess;

    zlv_msec_t send_min_rate_start; // main request only
    zlv_off_t send_min_rate_sent;

    size_t header_size;       // of the response header as written
    zlv_off_t request_length; // request line, headers and body

    zlv_uint_t err_status;

    zlv_http_connection_t *http_connection;
    zlv_http_v2_stream_t *stream; // none for HTTP/1.x

    zlv_http_log_handler_pt log_handler;

    zlv_http_cleanup_t *cleanup; // main request only, newest first

    unsigned count : 16;      // references, main request only
    unsigned subrequests : 8; // nesting still allowed
    unsigned blocked : 8;     // operations that forbid closing

    unsigned aio : 1;

    unsigned http_state : 4; // zlv_http_state_e

    // The path needs normalising: a double slash, a backslash, a number sign
    // or a segment that begins or ends with a dot.
    unsigned complex_uri : 1;
    unsigned quoted_uri : 1; // it holds a percent sign
    unsigned plus_in_uri : 1;
    unsigned empty_path_in_uri : 1; // an absolute URI without path

    unsigned invalid_header : 1; // the line's name has a bad byte

    unsigned valid_location : 1;
    unsigned valid_unparsed_uri : 1;
    unsigned uri_changed : 1;
    unsigned uri_changes : 4;

    unsigned request_body_in_single_buf : 1;
    unsigned request_body_in_file_only : 1;
    unsigned request_body_in_persistent_file : 1;
    unsigned request_body_in_clean_file : 1;
    unsigned request_body_file_group_access : 1;
    unsigned request_body_file_log_level : 3;
    unsigned request_body_no_buffering : 1;

    unsigned subrequest_in_memory : 1;
    unsigned waited : 1;
    unsigned cached : 1;
    unsigned gzip_tested : 1;
    unsigned gzip_ok : 1;
    unsigned gzip_vary : 1;

    unsigned realloc_captures : 1;

    unsigned limit_conn_status : 2;
    unsigned limit_req_status : 3;

    unsigned limit_rate_set : 1;
    unsigned limit_rate_after_set : 1;

    unsigned pipeline : 1;
    unsigned chunked : 1;
    unsigned header_only : 1;
    unsigned expect_trailers : 1;
    unsigned keepalive : 1;
    unsigned lingering_close : 1;
    unsigned discard_body : 1;
    unsigned discarding_body : 1;
    unsigned reading_body : 1;
    unsigned internal : 1;
    unsigned error_page : 1;
    unsigned filter_finalize : 1;
    // The response a filter put in place went out (filter_replaced), or
    // was handed to an error_page redirect (filter_redirected): the
    // handler's ZLV_ERROR that follows is the filter's stop, not a failure.
    unsigned filter_replaced : 1;
    unsigned filter_redirected : 1;
    unsigned post_action : 1;
    unsigned request_complete : 1;
    unsigned request_output : 1;
    unsigned header_sent : 1;
    unsigned response_sent : 1;
    unsigned expect_tested : 1;
    unsigned root_tested : 1;
    unsigned done : 1;
    unsigned logged : 1;
    unsigned terminated : 1;

    unsigned buffered : 4; // ZLV_HTTP_..._BUFFERED bits

    unsigned main_filter_need_in_memory : 1;
    unsigned filter_need_in_memory : 1;
    unsigned filter_need_temporary : 1;
    unsigned preserve_body : 1;
    unsigned allow_ranges : 1;
    unsigned subrequest_ranges : 1;
    unsigned single_range : 1;
    unsigned disable_not_modified : 1;
    unsigned stat_reading : 1;
    unsigned stat_writing : 1;

    unsigned background : 1;

    // Parser state, kept between reads; the pointers point into header_in.
    zlv_uint_t state;
    zlv_uint_t header_hash;
    zlv_uint_t lowcase_index;
    u_char lowcase_header[ZLV_HTTP_LC_HEADER_LEN];

    u_char *header_name_start;
    u_char *header_name_end;
    u_char *header_start;
    u_char *header_end;

    u_char *uri_start;
    u_char *uri_end;
    u_char *uri_ext;
    u_char *args_start;
    u_char *request_start;
    u_char *request_end;
    u_char *method_end;
    u_char *schema_start;
    u_char *schema_end;
    u_char *host_start;
    u_char *host_end;

    unsigned http_minor : 16;
    unsigned http_major : 16;
};

// The known request headers: ZLV_HTTP_HEADERS_IN_N rows followed by a row
// with an empty name.
#define ZLV_HTTP_HEADERS_IN_N 28
extern zlv_http_header_t zlv_http_headers_in[];

// The well-known response headers, ending with a row with an empty name.
extern zlv_http_header_out_t zlv_http_headers_out[];

// Row handlers of zlv_http_headers_in (they belong to request reading).
zlv_int_t zlv_http_process_header_line(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                       zlv_uint_t offset);
zlv_int_t zlv_http_process_unique_header_line(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                              zlv_uint_t offset);
zlv_int_t zlv_http_process_host(zlv_http_request_t *r, zlv_http_header_elt_t *h, zlv_uint_t offset);
zlv_int_t zlv_http_process_connection(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                      zlv_uint_t offset);
zlv_int_t zlv_http_process_user_agent(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                      zlv_uint_t offset);

// The connection handler that the http block gives every HTTP listening
// socket; on any failure it closes the connection itself.
void zlv_http_init_connection(zlv_connection_t *c);

// --- response output, subrequests, redirects, finalization and special
// responses (zlv_http_core_output.cpp, zlv_http_finalize.cpp,
// zlv_http_special_response.cpp) ---

struct zlv_complex_value_t;
typedef zlv_complex_value_t zlv_http_complex_value_t;
struct zlv_http_core_loc_conf_t;
struct zlv_open_file_info_t;

// Flags of zlv_http_send_special.
#define ZLV_HTTP_LAST  1
#define ZLV_HTTP_FLUSH 2

// Flags of zlv_http_subrequest.
#define ZLV_HTTP_SUBREQUEST_IN_MEMORY  0x2
#define ZLV_HTTP_SUBREQUEST_WAITED     0x4
#define ZLV_HTTP_SUBREQUEST_CLONE      0x8
#define ZLV_HTTP_SUBREQUEST_BACKGROUND 0x10

// Nesting and reference limits of subrequests: `subrequests` starts at 51,
// so at most 50 levels; a new subrequest is refused once the main request's
// 16-bit `count` has reached this.
#define ZLV_HTTP_MAX_SUBREQUESTS 50
#define ZLV_HTTP_MAX_COUNT       64535

// Called by finalization when a subrequest is done, with its result; the
// handler's result replaces it.
typedef zlv_int_t (*zlv_http_post_subrequest_pt)(zlv_http_request_t *r, void *data, zlv_int_t rc);

struct zlv_http_post_subrequest_t {
    zlv_http_post_subrequest_pt handler;
    void *data;
};

// An entry of a request's `postponed` list: a subrequest whose output comes
// at this point, or output held back (`request` none).
struct zlv_http_postponed_request_t {
    zlv_http_request_t *request;
    zlv_chain_t *out;
    zlv_http_postponed_request_t *next;
};

// An entry of the main request's FIFO of requests whose write handler is to
// run after the current handler returns.
struct zlv_http_posted_request_t {
    zlv_http_request_t *request;
    zlv_http_posted_request_t *next;
};

typedef void (*zlv_http_cleanup_pt)(void *data);

// A request cleanup (kept on the main request, newest first); a handler of
// none is disarmed.
struct zlv_http_cleanup_t {
    zlv_http_cleanup_pt handler;
    void *data;
    zlv_http_cleanup_t *next;
};

// The method name "GET", given to requests that are turned into GET.
extern zlv_str_t zlv_http_core_get_method;

// Runs the header filter chain once. ZLV_OK (also for a post action, which
// sends nothing), ZLV_ERROR ("header already sent"), or the chain's result.
zlv_int_t zlv_http_send_header(zlv_http_request_t *r);
// Runs the body filter chain; ZLV_ERROR marks the connection with an error.
zlv_int_t zlv_http_output_filter(zlv_http_request_t *r, zlv_chain_t *in);
// A subrequest on the parent's connection, posted to run after the current
// handler. ZLV_OK (stored in *psr) or ZLV_ERROR.
zlv_int_t zlv_http_subrequest(zlv_http_request_t *r, zlv_str_t *uri, zlv_str_t *args,
                              zlv_http_request_t **psr, zlv_http_post_subrequest_t *ps,
                              zlv_uint_t flags);
// Both restart the request (or finalize it with 500); always ZLV_DONE.
zlv_int_t zlv_http_internal_redirect(zlv_http_request_t *r, zlv_str_t *uri, zlv_str_t *args);
zlv_int_t zlv_http_named_location(zlv_http_request_t *r, zlv_str_t *name);
// A disarmed cleanup at the head of the main request's list with `size`
// bytes of data (none for 0); none without memory.
zlv_http_cleanup_t *zlv_http_cleanup_add(zlv_http_request_t *r, size_t size);

zlv_int_t zlv_http_set_content_type(zlv_http_request_t *r);
void zlv_http_set_exten(zlv_http_request_t *r);
zlv_int_t zlv_http_set_etag(zlv_http_request_t *r);
void zlv_http_weak_etag(zlv_http_request_t *r);
// Root or alias and the URI into *path (allocated with `reserved` more
// bytes); the position of the terminating zero, or none.
u_char *zlv_http_map_uri_to_path(zlv_http_request_t *r, zlv_str_t *path, size_t *root_length,
                                 size_t reserved);
zlv_int_t zlv_http_auth_basic_user(zlv_http_request_t *r);
zlv_int_t zlv_http_gzip_ok(zlv_http_request_t *r);
zlv_int_t zlv_http_get_forwarded_addr(zlv_http_request_t *r, zlv_addr_t *addr,
                                      zlv_http_header_elt_t *headers, zlv_str_t *value,
                                      zlv_array_t *proxies, int recursive);
zlv_int_t zlv_http_link_multi_headers(zlv_http_request_t *r);
zlv_int_t zlv_http_set_disable_symlinks(zlv_http_request_t *r, zlv_http_core_loc_conf_t *clcf,
                                        zlv_str_t *path, zlv_open_file_info_t *of);

// Opening files under a root (zlv_http_open_file.cpp).
// The record zeroed, then set from the location: read-ahead, direct I/O
// and the open-file cache's validity, minimum uses, error caching and
// events. The caller adds what it only tests (test_dir, test_only).
void zlv_http_open_file_init(zlv_http_core_loc_conf_t *clcf, zlv_open_file_info_t *of);
// Opens the zero-terminated `path` through the location's open-file cache
// with its symlink settings. ZLV_OK, or ZLV_ERROR with of->err (0: nothing
// to log, the answer is 500).
zlv_int_t zlv_http_open_file(zlv_http_request_t *r, zlv_http_core_loc_conf_t *clcf, zlv_str_t *path,
                             zlv_open_file_info_t *of);
// A missing file or path, a malformed name, or one too long to exist: a
// test of it answers "no" without a log line.
bool zlv_http_file_missing(zlv_err_t err);
// The status for the error of a failed file operation and the level to log
// it at: missing 404 (414 for a name too long to exist) and refused 403 at
// "error", anything else 500 at "crit".
zlv_int_t zlv_http_file_error_status(zlv_err_t err, zlv_uint_t *level);
// A content handler's answer to a failed zlv_http_open_file(): the status
// of the error, logged with the call that failed (a missing file, also one
// whose name is too long, only with `log_not_found`); 500 without a line when of->err is 0.
zlv_int_t zlv_http_open_file_error(zlv_http_request_t *r, zlv_http_core_loc_conf_t *clcf,
                                   zlv_open_file_info_t *of, zlv_str_t *path);
// The opening steps of a handler serving the file its URI names (`name`
// for the debug log): ZLV_OK with the plain file open in `of` and its
// zero-terminated name in `path`, or the handler's answer (405 for other
// methods than GET and HEAD, ZLV_DECLINED for a directory URI or a file
// that is not plain, the status of a failed body discard, map or open).
zlv_int_t zlv_http_open_uri_file(zlv_http_request_t *r, const char *name, zlv_str_t *path,
                                 zlv_open_file_info_t *of);

// rc: a result code or an HTTP status.
void zlv_http_finalize_request(zlv_http_request_t *r, zlv_int_t rc);
// Drops one reference of the main request; frees it and closes the
// connection at zero.
void zlv_http_close_request(zlv_http_request_t *r, zlv_int_t rc);

// Room for bytes that are read only to be thrown away (a discarded body, a
// lingering close). Under the completion port a posted read fills its
// buffer after the call returns and the next call only collects the count,
// so the memory must live as long as the connection and stay the same
// across calls; elsewhere the caller's stack buffer is returned. Null when
// memory runs out.
#define ZLV_HTTP_DRAIN_BUFFER_SIZE 4096

u_char *zlv_http_drain_buffer(zlv_http_request_t *r, u_char *stack);
// Cleanups, counters, the log phase and the request pool; the connection
// stays.
void zlv_http_free_request(zlv_http_request_t *r, zlv_int_t rc);
void zlv_http_close_connection(zlv_connection_t *c);
// The connection's read and write handler while a request is processed.
void zlv_http_request_handler(zlv_event_t *ev);
void zlv_http_run_posted_requests(zlv_connection_t *c);
// Appends to the main request's posted requests; `pr` none: allocated.
zlv_int_t zlv_http_post_request(zlv_http_request_t *r, zlv_http_posted_request_t *pr);
// An empty buffer marking the end (ZLV_HTTP_LAST) and/or a flush
// (ZLV_HTTP_FLUSH) through the body filters.
zlv_int_t zlv_http_send_special(zlv_http_request_t *r, zlv_uint_t flags);
// Re-arms the send timer after `n` bytes were sent (send_min_rate rules).
void zlv_http_send_timeout(zlv_http_request_t *r, zlv_off_t n);
void zlv_http_block_reading(zlv_http_request_t *r);
void zlv_http_test_reading(zlv_http_request_t *r);
void zlv_http_log_request(zlv_http_request_t *r);

// Answers a status with an error_page rule or the built-in page.
zlv_int_t zlv_http_special_response_handler(zlv_http_request_t *r, zlv_int_t error);
// For a filter that replaces a response not yet sent; ZLV_ERROR when the
// replacement went out (so the filter stops), else its result.
zlv_int_t zlv_http_filter_finalize_request(zlv_http_request_t *r, zlv_module_t *m, zlv_int_t error);
void zlv_http_clean_header(zlv_http_request_t *r);
// The built-in page of a status: its slot (0: none) and the slot's text
// (empty for codes without a page).
zlv_uint_t zlv_http_special_response_slot(zlv_uint_t status);
const zlv_str_t *zlv_http_special_response_page(zlv_uint_t slot);
// A small response: `cv` as the body (or, for redirects, as Location).
zlv_int_t zlv_http_send_response(zlv_http_request_t *r, zlv_uint_t status, zlv_str_t *ct,
                                 zlv_http_complex_value_t *cv);

// Request bodies that nobody reads are dropped so that the connection can
// be kept alive: ZLV_OK or a status.
zlv_int_t zlv_http_discard_request_body(zlv_http_request_t *r);
// The read handler while discarding continues after the response.
void zlv_http_discarded_request_body_handler(zlv_http_request_t *r);

// --- connection start and request reading (zlv_http_request.cpp) ---

struct zlv_http_virtual_names_t;
struct zlv_http_core_srv_conf_t;

// The connection log's context while the connection speaks HTTP: " while
// <action>", ", client: <peer>", then what the request's log handler adds,
// or ", server: <listening address>" while there is no request.
u_char *zlv_http_log_error(zlv_log_t *log, u_char *buf, size_t len);
// The request's log handler: server name, request line, subrequest,
// upstream, Host and Referer, each while room is left.
u_char *zlv_http_log_error_handler(zlv_http_request_t *r, zlv_http_request_t *sr, u_char *buf,
                                   size_t len);

// A new request on the connection, counted and made the log context's
// request; none without memory.
zlv_http_request_t *zlv_http_create_request(zlv_connection_t *c);
// The allocation alone (its own pool, the default server's records).
zlv_http_request_t *zlv_http_alloc_request(zlv_connection_t *c);
// The read handler while the request line is read (also where a kept-alive
// connection continues with its next request).
void zlv_http_process_request_line(zlv_event_t *rev);
// The parsed target into uri, args, exten and unparsed_uri. ZLV_OK, or
// ZLV_ERROR after the request was answered.
zlv_int_t zlv_http_process_request_uri(zlv_http_request_t *r);
// The checks after the last header line. ZLV_OK, or ZLV_ERROR after the
// request was answered.
zlv_int_t zlv_http_process_request_header(zlv_http_request_t *r);
// The request is complete: TLS checks, counters and handlers, then the
// phase engine.
void zlv_http_process_request(zlv_http_request_t *r);

// ZLV_OK (host shortened to the name and, when it had upper case or `alloc`
// is set, replaced by a lower-cased copy from `pool`), ZLV_DECLINED
// (invalid) or ZLV_ERROR (no memory).
zlv_int_t zlv_http_validate_host(zlv_str_t *host, zlv_pool_t *pool, zlv_uint_t alloc);
// Selects the server for a validated host. ZLV_OK, or ZLV_ERROR after the
// request was closed with 500.
zlv_int_t zlv_http_set_virtual_server(zlv_http_request_t *r, zlv_str_t *host);
// Exact and wildcard names first, then the regex names in configuration
// order (with a request: through zlv_http_regex_exec, captures kept; without
// one, for the TLS name, plain and remembered in ssl_servername_regex).
// ZLV_OK (*cscfp set), ZLV_DECLINED or ZLV_ERROR.
zlv_int_t zlv_http_find_virtual_server(zlv_connection_t *c, zlv_http_virtual_names_t *vn,
                                       zlv_str_t *host, zlv_http_request_t *r,
                                       zlv_http_core_srv_conf_t **cscfp);

// Event and request handlers that do nothing but say so at debug level.
void zlv_http_empty_handler(zlv_event_t *ev);
void zlv_http_request_empty_handler(zlv_http_request_t *r);

// The read handler that reads and parses the request line; keep-alive
// starts the next request of a connection with it.
void zlv_http_process_request_line(zlv_event_t *rev);

// --- request bodies (zlv_http_request_body.cpp) ---

// Called once when the body is complete (at once for unbuffered reading).
typedef void (*zlv_http_client_body_handler_pt)(zlv_http_request_t *r);

// Body reading state of a request (allocated zeroed from the request pool).
struct zlv_http_request_body_t {
    zlv_temp_file_t *temp_file;
    zlv_chain_t *bufs; // the body collected so far
    zlv_buf_t *buf;    // the socket is read into this
    zlv_off_t rest;    // -1 before the first pass
    zlv_off_t received;
    zlv_msec_t rate_start; // client_body_min_rate period
    zlv_off_t rate_bytes;
    zlv_chain_t *free;
    zlv_chain_t *busy;
    zlv_http_chunked_t *chunked;
    zlv_http_client_body_handler_pt post_handler;
    unsigned unbuffered : 1;
    unsigned filter_need_buffering : 1;
    unsigned last_sent : 1;
    unsigned last_saved : 1;
};
