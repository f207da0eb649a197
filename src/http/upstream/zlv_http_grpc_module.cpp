// zlv_http_grpc_module.cpp -- `grpc_pass`: a location passes its requests
// to a gRPC server as one stream of an HTTP/2 connection, clear text or
// TLS with ALPN "h2", and relays the answer with its trailers.
//
// This file holds the module's configuration (28 directives, the header
// set, the merge, the TLS client context), its content handler, the
// per-connection record found again on a kept connection, the request
// builder (HPACK with the static table only, through the HTTP/2 code's
// string encoder), the body output filter that cuts the client body into
// DATA frames within the peer's windows, and the frame reader for the
// answer: header block, DATA, trailers and the connection-level frames.
//
// Subtle:
// - The connection record hangs on the upstream connection's pool as a
//   cleanup entry with a handler that does nothing: that is how a request
//   on a kept connection finds the peer's windows and the last stream id.
// - The request header buffer is built for stream 1 with the connection
//   preface in front; on a kept connection the output filter skips the
//   preface and rewrites the stream ids in place.
// - The response header block stays in the upstream buffer until it is
//   complete (so it is bounded by grpc_buffer_size); trailers come while
//   the body is relayed, so their decoded size is counted against the
//   same bound.
// - Values of the request (decoded URI, variables) that hold CR, LF or
//   NUL are refused before they are encoded: HTTP/2 forbids them, and a
//   back end may join fields back into lines.
// - The connection goes back to the keepalive cache only when the stream
//   ended cleanly on both sides with nothing pending and no GOAWAY.
#include "http/upstream/zlv_http_grpc_module.h"
#include "http/v2/zlv_http_v2.h"
#include "event/zlv_event_openssl.h"

namespace {

using zlv_http_grpc_headers_t = zlv_http_upstream_headers_t;

// Settings of one location. A fixed target fills upstream.upstream and host when the configuration
// is read; a target with variables fills grpc_lengths and grpc_values instead and is worked out
// for each request. zlv_http_grpc_prepare tells the two apart by grpc_lengths being null, so the
// two forms must not be mixed in one record.
struct zlv_http_grpc_loc_conf_t {
    zlv_http_upstream_conf_t upstream;

    // The compiled form of the request fields: a hash of their names, the length codes and the
    // value codes. The merge builds it from headers_source, which holds the raw name and value
    // pairs of grpc_set_header.
    zlv_http_grpc_headers_t headers;
    zlv_array_t *headers_source;

    zlv_str_t host;
    // Set when grpc_set_header names Host. The request builder then writes no :authority from
    // `host`, and the configured Host goes out as an ordinary field with its name in lower case.
    zlv_uint_t host_set;

    zlv_array_t *grpc_lengths;
    zlv_array_t *grpc_values;

    // Tells the merge that a TLS client context may be needed. For a target with variables it is
    // set whatever the scheme turns out to be, so it does not say that a given request uses TLS;
    // u->ssl does.
    zlv_uint_t ssl;
    zlv_http_upstream_ssl_conf_t ssl_conf;
};

// The bytes of the nine-byte frame header in wire order, then the two payload phases. The order
// matters: the code tests `state < zlv_http_grpc_st_payload` to learn whether a frame header is
// still being read. The first value must stay 0, since a new context is zero-filled and the retry
// code stores a plain 0.
enum zlv_http_grpc_state_e {
    zlv_http_grpc_st_start = 0,
    zlv_http_grpc_st_length_2,
    zlv_http_grpc_st_length_3,
    zlv_http_grpc_st_type,
    zlv_http_grpc_st_flags,
    zlv_http_grpc_st_stream_id,
    zlv_http_grpc_st_stream_id_2,
    zlv_http_grpc_st_stream_id_3,
    zlv_http_grpc_st_stream_id_4,
    zlv_http_grpc_st_payload,
    zlv_http_grpc_st_padding
};

// What must outlive one request on a kept connection. It is allocated on the connection's pool,
// while zlv_http_grpc_ctx_t belongs to the request and points here.
struct zlv_http_grpc_conn_t {
    // The peer's initial window for new streams, taken from its SETTINGS. A later stream on this
    // connection starts with this value, and a change of it moves the current stream's window by
    // the difference.
    size_t init_window;
    // Body bytes the peer still accepts on the whole connection. It is lowered with each DATA
    // frame written and raised by WINDOW_UPDATE on stream 0; SETTINGS leave it alone.
    size_t send_window;
    size_t recv_window;
    // The id of the newest stream opened here: 1 on a new connection, then 3, 5 and so on, since
    // streams opened by a client have odd ids.
    zlv_uint_t last_stream_id;
};

// State of one request. The parsers keep their whole position here, because a frame, a field or
// even a number may be split between two reads; a call resumes from these fields and not from
// local variables.
struct zlv_http_grpc_ctx_t {
    zlv_uint_t state;
    // Position inside the current payload. Its meaning depends on the frame type: a byte counter
    // for SETTINGS, PING, GOAWAY and the 32-bit frames, a sub-state for header blocks, a "padding
    // length handled" mark for DATA. zlv_http_grpc_parse_frame sets it back to 0 for a new frame.
    zlv_uint_t frame_state;
    // Position inside the current HPACK field. Unlike frame_state it survives the end of a frame,
    // since a field may start in HEADERS and end in CONTINUATION.
    zlv_uint_t fragment_state;

    // Body buffers taken over by the output filter but not yet framed, usually because a flow
    // control window is used up. While this is not empty the filter answers ZLV_AGAIN and the
    // connection cannot be kept.
    zlv_chain_t *in;
    // Control frames (acknowledgements and window updates) queued by the response parser. The
    // output filter sends them ahead of further body.
    zlv_chain_t *out;
    // Buffers that have been sent and may be used again. The limits on SETTINGS and PING frames
    // also look at it: an empty chain means no sent buffer has come back.
    zlv_chain_t *free;
    zlv_chain_t *busy;

    zlv_http_grpc_conn_t *connection;

    // The stream id of this request, given out when the connection record is attached. Frames for
    // another non-zero stream are refused by comparing with it.
    zlv_uint_t id;

    // These two count PING and SETTINGS frames that arrive while the free chain is empty, to bound
    // the queue of acknowledgements.
    zlv_uint_t pings;
    zlv_uint_t settings;
    // Interim 1xx answers seen so far; the twelfth ends the request.
    zlv_uint_t responses;

    // Body bytes the peer still accepts on this stream. It is signed because a SETTINGS frame may
    // lower the initial window below what was already sent: with 1000 left, a change from 65535 to
    // 16384 gives 1000 - 49151 = -48151.
    ssize_t send_window;
    size_t recv_window;

    // Body bytes still expected by Content-Length, or -1 when the length is not known and nothing
    // is counted.
    zlv_off_t rest;

    // Payload bytes of the current frame still to be read. For a DATA frame with padding, the
    // padding is taken off once its length is known.
    size_t length;
    size_t padding;
    // The stream of the current frame. After a GOAWAY payload has been read it holds that frame's
    // last stream id instead, which the caller compares with `id`.
    zlv_uint_t stream_id;
    u_char type;
    u_char flags;

    zlv_uint_t error;
    // The increment of a WINDOW_UPDATE. The GOAWAY parser also gathers the last stream id here
    // while its bytes arrive.
    zlv_uint_t window_update;

    zlv_uint_t setting_id;
    zlv_uint_t setting_value;

    u_char ping_data[8];

    zlv_uint_t index;
    zlv_str_t name;
    zlv_str_t value;

    u_char *field_end;
    // First the string length or table index being put together; field_rest is meanwhile the
    // number of seven-bit groups read. Once a string starts, field_rest becomes its count of
    // encoded bytes still to come.
    size_t field_length;
    size_t field_rest;
    u_char field_state;

    // decoded bytes of the trailer block, bounded by grpc_buffer_size
    size_t trailers_size;

    // The current field carries its value in the block. When clear, both name and value come from
    // one static table entry.
    unsigned literal : 1;
    unsigned field_huffman : 1;

    unsigned header_sent : 1;
    // The frame with END_STREAM has been handed to the writer, so no more body may follow on this
    // stream.
    unsigned output_closed : 1;
    // The last run of the output filter ended with ZLV_AGAIN: bytes are still waiting for the
    // socket or for a window.
    unsigned output_blocked : 1;
    // A header block is open. Until END_HEADERS only CONTINUATION frames may come, as HTTP/2
    // requires, and the upstream buffer must not be rewound.
    unsigned parsing_headers : 1;
    // The HEADERS frame of the current block carried END_STREAM. The stream counts as ended
    // (`done`) later, when the block is complete.
    unsigned end_stream : 1;
    // The peer has ended the stream. What follows for this stream may only be RST_STREAM or
    // WINDOW_UPDATE.
    unsigned done : 1;
    unsigned status : 1;
    // A RST_STREAM with error 0 was taken after the end of the answer; a second one is refused.
    unsigned rst : 1;
    unsigned goaway : 1;

    // The input filter callbacks are given this context alone and reach the request through it.
    zlv_http_request_t *request;

    zlv_str_t host;
};

// Room for two WINDOW_UPDATE frames: the largest control output.
#define ZLV_HTTP_GRPC_CONTROL_SIZE 26
// 24 bytes of preface, a SETTINGS frame of 9 + 3 * 6 = 27 and a WINDOW_UPDATE of 9 + 4 = 13 make
// 64. The output filter uses the same number to step over this part on a kept connection, so it
// must change with the array below.
#define ZLV_HTTP_GRPC_PREFACE_SIZE 64
// The longest name or value the request builder accepts. It equals the longest string length the
// answer's field parser can read, 127 + 2097151.
#define ZLV_HTTP_GRPC_MAX_FIELD    2097278
#define ZLV_HTTP_GRPC_MAX_CONTROL  1001

// What a client says first on a new HTTP/2 connection. The header table size of 0 lets the answer
// parser do without a dynamic table. The WINDOW_UPDATE lifts the connection window from its
// default: 65535 + 2147418112 = 2147483647, the largest window HTTP/2 allows.
const u_char zlv_http_grpc_connection_start[ZLV_HTTP_GRPC_PREFACE_SIZE] = {
    'P', 'R', 'I', ' ', '*', ' ', 'H', 'T', 'T', 'P', '/', '2', '.', '0', '\r', '\n', '\r', '\n',
    'S', 'M', '\r', '\n', '\r', '\n',
    // SETTINGS: header table size 0, no push, initial window 2^31-1
    0x00, 0x00, 0x12, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x7f, 0xff, 0xff, 0xff,
    // WINDOW_UPDATE of the connection by 2147418112
    0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x7f, 0xff, 0x00, 0x00};

zlv_int_t zlv_http_grpc_handler(zlv_http_request_t *r);
zlv_int_t zlv_http_grpc_create_request(zlv_http_request_t *r);
zlv_int_t zlv_http_grpc_reinit_request(zlv_http_request_t *r);
zlv_int_t zlv_http_grpc_body_output_filter(void *data, zlv_chain_t *in);
zlv_int_t zlv_http_grpc_process_header(zlv_http_request_t *r);
zlv_int_t zlv_http_grpc_filter_init(void *data);
zlv_int_t zlv_http_grpc_filter(void *data, ssize_t bytes);

zlv_int_t zlv_http_grpc_parse_frame(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b);
zlv_int_t zlv_http_grpc_parse_header(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b);
zlv_int_t zlv_http_grpc_parse_fragment(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx,
                                       zlv_buf_t *b);
zlv_int_t zlv_http_grpc_validate_header_name(zlv_http_request_t *r, zlv_str_t *s);
zlv_int_t zlv_http_grpc_validate_header_value(zlv_http_request_t *r, zlv_str_t *s);
zlv_int_t zlv_http_grpc_parse_rst_stream(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx,
                                         zlv_buf_t *b);
zlv_int_t zlv_http_grpc_parse_goaway(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b);
zlv_int_t zlv_http_grpc_parse_window_update(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx,
                                            zlv_buf_t *b);
zlv_int_t zlv_http_grpc_parse_settings(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx,
                                       zlv_buf_t *b);
zlv_int_t zlv_http_grpc_parse_ping(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b);

zlv_int_t zlv_http_grpc_send_settings_ack(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx);
zlv_int_t zlv_http_grpc_send_ping_ack(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx);
zlv_int_t zlv_http_grpc_send_window_update(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx);

zlv_chain_t *zlv_http_grpc_get_buf(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx);
zlv_chain_t *zlv_http_grpc_get_data_buf(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx);
zlv_http_grpc_ctx_t *zlv_http_grpc_get_ctx(zlv_http_request_t *r);
zlv_int_t zlv_http_grpc_get_connection_data(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx,
                                            zlv_peer_connection_t *pc);
void zlv_http_grpc_cleanup(void *data);

void zlv_http_grpc_abort_request(zlv_http_request_t *r);
void zlv_http_grpc_finalize_request(zlv_http_request_t *r, zlv_int_t rc);

zlv_int_t zlv_http_grpc_internal_trailers_variable(zlv_http_request_t *r,
                                                   zlv_http_variable_value_t *v, uintptr_t data);

zlv_int_t zlv_http_grpc_add_variables(zlv_conf_t *cf);
void *zlv_http_grpc_create_loc_conf(zlv_conf_t *cf);
char *zlv_http_grpc_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child);

char *zlv_http_grpc_pass(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_conf_bitmask_t zlv_http_grpc_next_upstream_masks[] = {
    {zlv_string("error"), ZLV_HTTP_UPSTREAM_FT_ERROR},
    {zlv_string("timeout"), ZLV_HTTP_UPSTREAM_FT_TIMEOUT},
    {zlv_string("invalid_header"), ZLV_HTTP_UPSTREAM_FT_INVALID_HEADER},
    {zlv_string("non_idempotent"), ZLV_HTTP_UPSTREAM_FT_NON_IDEMPOTENT},
    {zlv_string("http_500"), ZLV_HTTP_UPSTREAM_FT_HTTP_500},
    {zlv_string("http_502"), ZLV_HTTP_UPSTREAM_FT_HTTP_502},
    {zlv_string("http_503"), ZLV_HTTP_UPSTREAM_FT_HTTP_503},
    {zlv_string("http_504"), ZLV_HTTP_UPSTREAM_FT_HTTP_504},
    {zlv_string("http_403"), ZLV_HTTP_UPSTREAM_FT_HTTP_403},
    {zlv_string("http_404"), ZLV_HTTP_UPSTREAM_FT_HTTP_404},
    {zlv_string("http_429"), ZLV_HTTP_UPSTREAM_FT_HTTP_429},
    {zlv_string("off"), ZLV_HTTP_UPSTREAM_FT_OFF},
    {zlv_null_string, 0}};

#define ZLV_GRPC_LOC (ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF)
// Offsets for the generic directive setters: the first of a field of the location record, the
// second of a field of the upstream settings nested in it.
#define zlv_glcf(f)  offsetof(zlv_http_grpc_loc_conf_t, f)
#define zlv_gucf(f)  offsetof(zlv_http_grpc_loc_conf_t, upstream.f)

zlv_command_t zlv_http_grpc_commands[] = {

    {zlv_string("grpc_pass"), ZLV_HTTP_LOC_CONF | ZLV_HTTP_LOCATION_IF_CONF | ZLV_CONF_TAKE1,
     zlv_http_grpc_pass, ZLV_HTTP_LOC_CONF_OFFSET, 0, nullptr},

    {zlv_string("grpc_bind"), ZLV_GRPC_LOC | ZLV_CONF_TAKE12, zlv_http_upstream_bind_set_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_gucf(local), nullptr},

    {zlv_string("grpc_socket_keepalive"), ZLV_GRPC_LOC | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_gucf(socket_keepalive), nullptr},

    {zlv_string("grpc_connect_timeout"), ZLV_GRPC_LOC | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_gucf(connect_timeout), nullptr},

    {zlv_string("grpc_send_timeout"), ZLV_GRPC_LOC | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_gucf(send_timeout), nullptr},

    {zlv_string("grpc_intercept_errors"), ZLV_GRPC_LOC | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_gucf(intercept_errors), nullptr},

    {zlv_string("grpc_buffer_size"), ZLV_GRPC_LOC | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_gucf(buffer_size), nullptr},

    {zlv_string("grpc_read_timeout"), ZLV_GRPC_LOC | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_gucf(read_timeout), nullptr},

    {zlv_string("grpc_next_upstream"), ZLV_GRPC_LOC | ZLV_CONF_1MORE, zlv_conf_set_bitmask_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_gucf(next_upstream), &zlv_http_grpc_next_upstream_masks},

    {zlv_string("grpc_next_upstream_tries"), ZLV_GRPC_LOC | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_gucf(next_upstream_tries), nullptr},

    {zlv_string("grpc_next_upstream_timeout"), ZLV_GRPC_LOC | ZLV_CONF_TAKE1,
     zlv_conf_set_msec_slot, ZLV_HTTP_LOC_CONF_OFFSET, zlv_gucf(next_upstream_timeout), nullptr},

    {zlv_string("grpc_set_header"), ZLV_GRPC_LOC | ZLV_CONF_TAKE2, zlv_conf_set_keyval_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_glcf(headers_source), nullptr},

    {zlv_string("grpc_pass_header"), ZLV_GRPC_LOC | ZLV_CONF_TAKE1, zlv_conf_set_str_array_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_gucf(pass_headers), nullptr},

    {zlv_string("grpc_hide_header"), ZLV_GRPC_LOC | ZLV_CONF_TAKE1, zlv_conf_set_str_array_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_gucf(hide_headers), nullptr},

    {zlv_string("grpc_ignore_headers"), ZLV_GRPC_LOC | ZLV_CONF_1MORE, zlv_conf_set_bitmask_slot,
     ZLV_HTTP_LOC_CONF_OFFSET, zlv_gucf(ignore_headers), &zlv_http_upstream_ignore_headers_masks},

    ZLV_HTTP_UPSTREAM_SSL_COMMANDS("grpc", zlv_http_grpc_loc_conf_t),

    zlv_null_command};

zlv_http_module_t zlv_http_grpc_module_ctx = {
    zlv_http_grpc_add_variables,   // preconfiguration
    nullptr,                       // postconfiguration
    nullptr,                       // create main configuration
    nullptr,                       // init main configuration
    nullptr,                       // create server configuration
    nullptr,                       // merge server configuration
    zlv_http_grpc_create_loc_conf, // create location configuration
    zlv_http_grpc_merge_loc_conf,  // merge location configuration
};

zlv_str_t zlv_http_grpc_hide_headers[] = {zlv_string("Date"),
                                          zlv_string("Server"),
                                          zlv_string("X-Accel-Expires"),
                                          zlv_string("X-Accel-Redirect"),
                                          zlv_string("X-Accel-Limit-Rate"),
                                          zlv_string("X-Accel-Buffering"),
                                          zlv_string("X-Accel-Charset"),
                                          zlv_null_string};

// Fields set unless the configuration sets them itself. An empty value gives a length of 0, so the
// request builder writes no such field. HTTP/2 forbids Connection, Transfer-Encoding, Keep-Alive
// and Upgrade, and Host is carried by :authority. TE takes its value from the variable below,
// which yields "trailers" or nothing.
zlv_keyval_t zlv_http_grpc_headers[] = {
    {zlv_string("Content-Length"), zlv_string("$content_length")},
    {zlv_string("TE"), zlv_string("$grpc_internal_trailers")},
    {zlv_string("Host"), zlv_string("")},
    {zlv_string("Connection"), zlv_string("")},
    {zlv_string("Transfer-Encoding"), zlv_string("")},
    {zlv_string("Keep-Alive"), zlv_string("")},
    {zlv_string("Expect"), zlv_string("")},
    {zlv_string("Upgrade"), zlv_string("")},
    {zlv_null_string, zlv_null_string}};

const zlv_http_variable_t zlv_http_grpc_vars[] = {

    {zlv_string("grpc_internal_trailers"), nullptr, zlv_http_grpc_internal_trailers_variable, 0,
     ZLV_HTTP_VAR_NOCACHEABLE | ZLV_HTTP_VAR_NOHASH, 0},

    zlv_http_null_variable};

} // namespace

zlv_module_t zlv_http_grpc_module = {
    ZLV_MODULE_V1,
    &zlv_http_grpc_module_ctx,
    zlv_http_grpc_commands,
    ZLV_HTTP_MODULE,
    nullptr, // init_master
    nullptr, // init_module
    nullptr, // init_process
    nullptr, // init_thread
    nullptr, // exit_thread
    nullptr, // exit_process
    nullptr, // exit_master
    ZLV_MODULE_V1_PADDING,
};

namespace {

// ---------------------------------------------------------------------------
// The content handler

// The :authority of a URL: its host, with a colon and the port as written
// when it has one.
zlv_int_t
zlv_http_grpc_set_host(zlv_pool_t *pool, zlv_url_t *u, zlv_str_t *host)
{
    // Without a written port the result shares the host's memory in the URL and nothing is
    // allocated.
    if (u->no_port || u->port_text.len == 0) {
        *host = u->host;
        return ZLV_OK;
    }

    // "backend:50051" needs 7 + 1 + 5 = 13 bytes. The port is copied as text, and no closing zero
    // byte is added.
    host->len = u->host.len + 1 + u->port_text.len;
    host->data = (u_char *) zlv_pnalloc(pool, host->len);
    if (host->data == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = zlv_cpymem(host->data, u->host.data, u->host.len);
    *p++ = ':';
    zlv_memcpy(p, u->port_text.data, u->port_text.len);

    return ZLV_OK;
}

// Works out a target that holds variables, for this request: the script result is split into
// scheme and address, the address is parsed without a name lookup, and u->resolved and ctx->host
// are filled from it.
zlv_int_t
zlv_http_grpc_eval(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_http_grpc_loc_conf_t *glcf)
{
    zlv_str_t target;

    if (zlv_http_script_run(r, &target, glcf->grpc_lengths->elts, 0, glcf->grpc_values->elts)
        == nullptr)
    {
        return ZLV_ERROR;
    }

    zlv_http_upstream_t *u = r->upstream;
    size_t add = 0;

    if (target.len > 7 && zlv_strncasecmp(target.data, (u_char *) "grpc://", 7) == 0) {
        add = 7;

    } else if (target.len > 8 && zlv_strncasecmp(target.data, (u_char *) "grpcs://", 8) == 0) {
        add = 8;
        u->ssl = 1;
    }

    if (add) {
        u->schema.len = add;
        u->schema.data = target.data;
    } else {
        zlv_str_set(&u->schema, "grpc://");
    }

    zlv_url_t url;
    zlv_memzero(&url, sizeof(zlv_url_t));

    url.url.len = target.len - add;
    url.url.data = target.data + add;
    // A host name must not be looked up here, in the middle of a request; it is left in
    // u->resolved with its port.
    url.no_resolve = 1;

    if (zlv_parse_url(r->pool, &url) != ZLV_OK) {
        if (url.err) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "%s in upstream \"%V\"", url.err,
                          &url.url);
        }
        return ZLV_ERROR;
    }

    u->resolved =
        (zlv_http_upstream_resolved_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_upstream_resolved_t));
    if (u->resolved == nullptr) {
        return ZLV_ERROR;
    }

    // The target was an address and not a name: its first entry is recorded as the one address, so
    // no lookup is needed.
    if (url.addrs) {
        u->resolved->sockaddr = url.addrs[0].sockaddr;
        u->resolved->socklen = url.addrs[0].socklen;
        u->resolved->name = url.addrs[0].name;
        u->resolved->naddrs = 1;
    }

    u->resolved->host = url.host;
    u->resolved->port = url.port;
    u->resolved->no_port = url.no_port;

    return zlv_http_grpc_set_host(r->pool, &url, &ctx->host);
}

} // namespace

// Sets a request up for this module without starting it: creates the upstream object and the
// context, settles target, scheme and :authority, and hangs the callbacks on the upstream. It
// returns ZLV_OK or an HTTP status, and the handler passes that status on as it is.
zlv_int_t
zlv_http_grpc_prepare(zlv_http_request_t *r)
{
    if (zlv_http_upstream_create(r) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Zero-filled memory matters: it puts the frame parser at a frame start, leaves the chains
    // empty and leaves `connection` null, which is how zlv_http_grpc_get_ctx knows that no
    // connection has been attached yet.
    auto *ctx = (zlv_http_grpc_ctx_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_grpc_ctx_t));
    if (ctx == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    ctx->request = r;

    zlv_http_set_ctx(r, ctx, zlv_http_grpc_module);

    auto *glcf = (zlv_http_grpc_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_grpc_module);

    zlv_http_upstream_t *u = r->upstream;

    // A fixed target: host and scheme were settled when the configuration was read. Otherwise
    // zlv_http_grpc_eval sets the scheme, u->ssl and ctx->host itself.
    if (glcf->grpc_lengths == nullptr) {
        ctx->host = glcf->host;

        if (glcf->ssl) {
            u->ssl = 1;
            zlv_str_set(&u->schema, "grpcs://");
        } else {
            zlv_str_set(&u->schema, "grpc://");
        }

    } else if (zlv_http_grpc_eval(r, ctx, glcf) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // Marks the buffers the input filter makes for the client side. The buffers going to the gRPC
    // server carry a different tag, the address of the output filter.
    u->output.tag = (zlv_buf_tag_t) &zlv_http_grpc_module;

    u->conf = &glcf->upstream;

    u->create_request = zlv_http_grpc_create_request;
    u->reinit_request = zlv_http_grpc_reinit_request;
    u->process_header = zlv_http_grpc_process_header;
    u->abort_request = zlv_http_grpc_abort_request;
    u->finalize_request = zlv_http_grpc_finalize_request;

    // The input filter takes DATA frames apart, so what the client gets is body bytes without the
    // HTTP/2 framing.
    u->input_filter_init = zlv_http_grpc_filter_init;
    u->input_filter = zlv_http_grpc_filter;
    u->input_filter_ctx = ctx;

    return ZLV_OK;
}

namespace {

// The content handler. After the set-up it reads the client body with zlv_http_upstream_init as
// the function to go on with.
zlv_int_t
zlv_http_grpc_handler(zlv_http_request_t *r)
{
    zlv_int_t rc = zlv_http_grpc_prepare(r);

    if (rc != ZLV_OK) {
        return rc;
    }

    // Asks for the body to be passed on as it arrives, which a stream with long-lived messages
    // needs. The request builder looks at this flag again to see whether the body is already at
    // hand.
    r->request_body_no_buffering = 1;

    rc = zlv_http_read_client_request_body(r, zlv_http_upstream_init);

    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    return ZLV_DONE;
}

// ---------------------------------------------------------------------------
// The request header

// A literal field with a new name: 0x00, the name lower-cased, the value.
u_char *
zlv_http_grpc_write_field(u_char *p, zlv_str_t *name, u_char *value, size_t vlen, u_char *tmp)
{
    *p++ = 0;
    // The leading zero byte means a literal that the peer must not add to its table, so a kept
    // connection gathers no state from these fields. `tmp` is scratch space for both writers and
    // holds nothing between the calls.
    p = zlv_http_v2_write_name(p, name->data, name->len, tmp);
    return zlv_http_v2_write_value(p, value, vlen, tmp);
}

// Checks a value taken from the request before it is encoded. `what` names the value for the log
// line; the value itself is not logged.
bool
zlv_http_grpc_value_safe(zlv_http_request_t *r, const char *what, u_char *p, size_t len)
{
    if (zlv_http_upstream_header_value_safe(p, len)) {
        return true;
    }

    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                  "%s to grpc holds a line break or a zero byte", what);
    return false;
}

// Runs the length codes of one configured header: its name's length, then
// its value's, which is 0 for a header left out.
void
zlv_http_grpc_header_lengths(zlv_http_script_engine_t *le, size_t *key_len, size_t *val_len)
{
    auto lcode = *(zlv_http_script_len_code_pt *) le->ip;
    *key_len = lcode(le);

    *val_len = 0;
    // The codes of a header end with a zero word. The pointer is then moved past it, to the next
    // header or to the zero word that ends the whole list.
    while (*(uintptr_t *) le->ip) {
        lcode = *(zlv_http_script_len_code_pt *) le->ip;
        *val_len += lcode(le);
    }
    le->ip += sizeof(uintptr_t);
}

// The next of the client's header lines that go on as they are: those the
// configuration sets itself (`configured`) are left out. *part and *i say
// where the walk is; nullptr after the last.
zlv_http_header_elt_t *
zlv_http_grpc_next_passed(zlv_hash_t *configured, zlv_list_part_t **part, zlv_uint_t *i)
{
    // The request builder walks the list twice, once to add up sizes and once to write. Both walks
    // must use this function with the same hash, or the second could write fields that were given
    // no room.
    for (;;) {
        if (*i >= (*part)->nelts) {
            if ((*part)->next == nullptr) {
                return nullptr;
            }

            *part = (*part)->next;
            *i = 0;
            continue;
        }

        auto *h = (zlv_http_header_elt_t *) (*part)->elts + (*i)++;

        if (zlv_hash_find(configured, h->hash, h->lowcase_key, h->key.len) == nullptr) {
            return h;
        }
    }
}

// Builds the preface and the header block in one buffer in two passes: the first adds up the room,
// the second writes the HPACK fields. The block is then cut into frames, the body buffers are
// chained behind it when they are there, and the output filter is installed. Stream id 1 is
// written for now.
zlv_int_t
zlv_http_grpc_create_request(zlv_http_request_t *r)
{
    zlv_http_upstream_t *u = r->upstream;

    auto *glcf = (zlv_http_grpc_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_grpc_module);
    auto *ctx = (zlv_http_grpc_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_grpc_module);

    size_t len = ZLV_HTTP_GRPC_PREFACE_SIZE + ZLV_HTTP_V2_FRAME_HEADER_SIZE;
    size_t tmp_len = 0;

    // :method
    if (r->method != ZLV_HTTP_GET && r->method != ZLV_HTTP_POST) {
        len += 1 + ZLV_HTTP_V2_INT_OCTETS + r->method_name.len;
        // tmp_len follows the longest single string, since the scratch area of the encoder is
        // shared by the fields and used for one at a time.
        tmp_len = r->method_name.len;
    }

    if (r->method_name.len > ZLV_HTTP_GRPC_MAX_FIELD) {
        zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0,
                      "too long grpc request header value: \":method: %*s...\"", (size_t) 256,
                      r->method_name.data);
        return ZLV_ERROR;
    }

    // :scheme
    len += 1;

    // :path
    zlv_uint_t escape = 0;
    bool unparsed = r->valid_unparsed_uri;

    // The URI as the client sent it is used while it is still valid. After a rewrite it is built
    // again from the decoded URI, escaped, with the arguments behind it.
    if (unparsed) {
        len += 1 + ZLV_HTTP_V2_INT_OCTETS + r->unparsed_uri.len;
        tmp_len = zlv_max(tmp_len, r->unparsed_uri.len);

    } else {
        // With no target given, zlv_escape_uri counts the bytes that need escaping. Each grows
        // from one byte to three, hence the factor 2: "/a b" has one such byte and takes 4 + 2 = 6
        // bytes, "/a%20b".
        escape = 2 * zlv_escape_uri(nullptr, r->uri.data, r->uri.len, ZLV_ESCAPE_URI);
        size_t plen = r->uri.len + escape + (r->args.len ? 1 + r->args.len : 0);
        len += 1 + ZLV_HTTP_V2_INT_OCTETS + plen;
        tmp_len = zlv_max(tmp_len, plen);
    }

    size_t path_len =
        unparsed ? r->unparsed_uri.len : r->uri.len + escape + (r->args.len ? 1 + r->args.len : 0);

    if (path_len > ZLV_HTTP_GRPC_MAX_FIELD) {
        zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0,
                      "too long grpc request header value: \":path: %*s...\"", (size_t) 256,
                      unparsed ? r->unparsed_uri.data : r->uri.data);
        return ZLV_ERROR;
    }

    // :authority
    if (!glcf->host_set) {
        if (ctx->host.len > ZLV_HTTP_GRPC_MAX_FIELD) {
            zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0,
                          "too long grpc request header value: \":authority: %*s...\"",
                          (size_t) 256, ctx->host.data);
            return ZLV_ERROR;
        }

        len += 1 + ZLV_HTTP_V2_INT_OCTETS + ctx->host.len;
        tmp_len = zlv_max(tmp_len, ctx->host.len);
    }

    // Variables that must not be cached are dropped once, here. The engines below are marked as
    // flushed, so that the sizing and the writing pass work from the same values.
    zlv_http_script_flush_no_cacheable_variables(r, glcf->headers.flushes);

    zlv_http_script_engine_t le;
    zlv_memzero(&le, sizeof(zlv_http_script_engine_t));
    le.ip = (u_char *) glcf->headers.lengths->elts;
    le.owner = r;
    le.ops = &zlv_http_script_owner;
    le.flushed = 1;

    while (*(uintptr_t *) le.ip) {
        size_t key_len, val_len;
        zlv_http_grpc_header_lengths(&le, &key_len, &val_len);

        // A header with an empty value is left out altogether. The writing pass must come to the
        // same decision, and there the value codes of such a header have to be stepped over as
        // well.
        if (val_len == 0) {
            continue;
        }

        if (key_len > ZLV_HTTP_GRPC_MAX_FIELD || val_len > ZLV_HTTP_GRPC_MAX_FIELD) {
            zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0,
                          "too long grpc request header value: \"%*s: %*s...\"", (size_t) 0,
                          (u_char *) "", (size_t) 0, (u_char *) "");
            return ZLV_ERROR;
        }

        len += 1 + ZLV_HTTP_V2_INT_OCTETS + key_len + ZLV_HTTP_V2_INT_OCTETS + val_len;
        tmp_len = zlv_max(tmp_len, zlv_max(key_len, val_len));
    }

    // Client fields not set by the configuration. The name and the value may each be encoded with
    // a length prefix of their own, so that room is added twice.
    if (glcf->upstream.pass_request_headers) {
        zlv_list_part_t *part = &r->headers_in.headers.part;
        zlv_uint_t i = 0;

        while (zlv_http_header_elt_t *h = zlv_http_grpc_next_passed(&glcf->headers.hash, &part, &i))
        {
            if (h->key.len > ZLV_HTTP_GRPC_MAX_FIELD) {
                zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0,
                              "too long grpc request header name: \"%*s...\"", (size_t) 256,
                              h->key.data);
                return ZLV_ERROR;
            }

            if (h->value.len > ZLV_HTTP_GRPC_MAX_FIELD) {
                zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0,
                              "too long grpc request header value: \"%V: %*s...\"", &h->key,
                              (size_t) 256, h->value.data);
                return ZLV_ERROR;
            }

            len += 1 + ZLV_HTTP_V2_INT_OCTETS + h->key.len + ZLV_HTTP_V2_INT_OCTETS + h->value.len;
            tmp_len = zlv_max(tmp_len, zlv_max(h->key.len, h->value.len));
        }
    }

    // room for the CONTINUATION frame headers
    len += ZLV_HTTP_V2_FRAME_HEADER_SIZE * (len / ZLV_HTTP_V2_DEFAULT_FRAME_SIZE + 1);

    // The block is written in one piece and later spread out within this same buffer, so the room
    // for the inner frame headers has to be there from the start.
    zlv_buf_t *b = zlv_create_temp_buf(r->pool, len);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    auto *tmp = (u_char *) zlv_palloc(r->pool, 3 * tmp_len + 1);
    if (tmp == nullptr) {
        return ZLV_ERROR;
    }

    zlv_chain_t *cl = zlv_alloc_chain_link(r->pool);
    if (cl == nullptr) {
        return ZLV_ERROR;
    }

    cl->buf = b;
    cl->next = nullptr;

    b->last = zlv_cpymem(b->last, zlv_http_grpc_connection_start, ZLV_HTTP_GRPC_PREFACE_SIZE);

    // The length and flags of this HEADERS frame are not known yet. Its place is kept, and the
    // nine bytes are completed once the block has been written.
    u_char *headers_frame = b->last;
    b->last = zlv_http_v2_write_len_and_type(b->last, 0, ZLV_HTTP_V2_HEADERS_FRAME);
    *b->last++ = 0;
    b->last = zlv_http_v2_write_sid(b->last, 1);

    u_char *start = b->last;

    // 0x82 and 0x83 are whole fields of the HPACK static table, :method GET and :method POST. 0x42
    // takes the name from that table and is followed by the value as a string. The single bytes
    // for scheme, path and authority below follow the same scheme.
    if (r->method == ZLV_HTTP_GET) {
        *b->last++ = 0x82;
    } else if (r->method == ZLV_HTTP_POST) {
        *b->last++ = 0x83;
    } else {
        *b->last++ = 0x42;
        b->last = zlv_http_v2_write_value(b->last, r->method_name.data, r->method_name.len, tmp);
    }

    *b->last++ = u->ssl ? 0x87 : 0x86;

    // The path "/" has a static table entry of its own, so it takes one byte. Other paths are
    // written as a literal value behind the table's :path name.
    if (unparsed && r->unparsed_uri.len == 1 && r->unparsed_uri.data[0] == '/') {
        *b->last++ = 0x84;

    } else {
        u_char *path;
        size_t plen;

        if (unparsed) {
            path = r->unparsed_uri.data;
            plen = r->unparsed_uri.len;

        } else {
            // path_len was worked out in the first pass with the same `escape`, so the text
            // written here fits it exactly: the URI, its added escape bytes, a question mark and
            // the arguments.
            path = (u_char *) zlv_pnalloc(r->pool, path_len);
            if (path == nullptr) {
                return ZLV_ERROR;
            }

            u_char *p = path;

            if (escape) {
                p = (u_char *) zlv_escape_uri(p, r->uri.data, r->uri.len, ZLV_ESCAPE_URI);
            } else {
                p = zlv_cpymem(p, r->uri.data, r->uri.len);
            }

            if (r->args.len) {
                *p++ = '?';
                p = zlv_cpymem(p, r->args.data, r->args.len);
            }

            plen = p - path;
        }

        // The check is on the text as it will be sent. A refusal answers the client with 400,
        // since the bytes came from its request.
        if (!zlv_http_grpc_value_safe(r, "URI", path, plen)) {
            return ZLV_HTTP_BAD_REQUEST;
        }

        *b->last++ = 0x44;
        b->last = zlv_http_v2_write_value(b->last, path, plen, tmp);
    }

    // The order of the fields matters: HTTP/2 wants the fields whose names begin with a colon
    // ahead of the ordinary ones, so :authority comes before the configured headers.
    if (!glcf->host_set) {
        if (!zlv_http_grpc_value_safe(r, "authority", ctx->host.data, ctx->host.len)) {
            return ZLV_HTTP_BAD_REQUEST;
        }

        *b->last++ = 0x41;
        b->last = zlv_http_v2_write_value(b->last, ctx->host.data, ctx->host.len, tmp);
    }

    // configured headers: names and values are first written raw into a
    // scratch area, then encoded
    zlv_http_script_engine_t e;
    zlv_memzero(&e, sizeof(zlv_http_script_engine_t));

    e.ip = (u_char *) glcf->headers.values->elts;
    e.owner = r;
    e.ops = &zlv_http_script_owner;
    e.flushed = 1;

    // The length codes run a second time, in step with the value codes. Both lists describe the
    // same headers in the same order, and both engines must stand at the same header at the top of
    // the loop.
    le.ip = (u_char *) glcf->headers.lengths->elts;

    while (*(uintptr_t *) le.ip) {
        size_t key_len, val_len;
        zlv_http_grpc_header_lengths(&le, &key_len, &val_len);

        // The value codes of a header that is left out still have to be run, with `skip` set so
        // that they write nothing. Without this the next header would be written with the codes of
        // this one.
        if (val_len == 0) {
            e.skip = 1;

            while (*(uintptr_t *) e.ip) {
                auto code = *(zlv_http_script_code_pt *) e.ip;
                code(&e);
            }
            e.ip += sizeof(uintptr_t);

            e.skip = 0;

            continue;
        }

        // The raw text is made at the buffer's end and copied out before
        // the field is encoded in the room sized for it (never more than
        // the raw text and its prefixes).
        size_t raw = key_len + val_len;

        if ((size_t) (b->end - b->last) < 1 + 2 * ZLV_HTTP_V2_INT_OCTETS + raw) {
            zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0,
                          "no buffer space in grpc create request");
            return ZLV_ERROR;
        }

        // The free end of the output buffer serves as scratch: `raw` bytes are set aside there,
        // and `end` tells the engine where to stop.
        e.pos = b->end - raw;
        e.end = b->end;

        u_char *name = e.pos;

        // The first code writes the name and the codes up to the zero word write the value. The
        // two texts lie next to each other, and e.pos after the first code marks the border.
        auto code = *(zlv_http_script_code_pt *) e.ip;
        code(&e);

        u_char *value = e.pos;

        while (*(uintptr_t *) e.ip) {
            code = *(zlv_http_script_code_pt *) e.ip;
            code(&e);
        }
        e.ip += sizeof(uintptr_t);

        // a value that grew since it was sized meets the engine's room
        // check; one that shrank is taken as it is now
        if (e.status || value - name != (ssize_t) key_len) {
            zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0,
                          "no buffer space in grpc create request");
            return ZLV_ERROR;
        }

        // The length actually written counts from here on and not the one computed before, as a
        // value may have become shorter, or empty, in between.
        val_len = e.pos - value;
        raw = key_len + val_len;

        if (val_len == 0) {
            continue;
        }

        zlv_str_t hname = {key_len, name};

        if (!zlv_http_upstream_header_value_safe(value, val_len)) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "value of header \"%V\" to grpc holds a line break or a zero byte",
                          &hname);
            return ZLV_HTTP_BAD_REQUEST;
        }

        // the scratch text may be overwritten by the encoder: copy it
        auto *copy = (u_char *) zlv_pnalloc(r->pool, raw);
        if (copy == nullptr) {
            return ZLV_ERROR;
        }

        zlv_memcpy(copy, name, raw);
        hname.data = copy;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc header: \"%V: %*s\"", &hname,
                      val_len, copy + key_len);

        b->last = zlv_http_grpc_write_field(b->last, &hname, copy + key_len, val_len, tmp);
    }

    if (glcf->upstream.pass_request_headers) {
        zlv_list_part_t *part = &r->headers_in.headers.part;
        zlv_uint_t i = 0;

        while (zlv_http_header_elt_t *h = zlv_http_grpc_next_passed(&glcf->headers.hash, &part, &i))
        {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc header: \"%V: %V\"",
                          &h->key, &h->value);

            b->last = zlv_http_grpc_write_field(b->last, &h->key, h->value.data, h->value.len, tmp);
        }
    }

    // frame the block: HEADERS, then CONTINUATION frames of at most 16384
    // bytes each, moving the data up to open room for their headers
    size_t block = b->last - start;
    // The number of CONTINUATION frames needed. Subtracting one keeps an exact fit in a single
    // frame: a block of 16384 bytes gives 0 and one of 16385 gives 1.
    zlv_uint_t frames = block ? (block - 1) / ZLV_HTTP_V2_DEFAULT_FRAME_SIZE : 0;

    if (frames) {
        u_char *src_end = b->last;
        b->last += frames * ZLV_HTTP_V2_FRAME_HEADER_SIZE;

        // move from the last fragment backwards
        for (zlv_uint_t n = frames; n > 0; n--) {
            // With a block of 40000 bytes, frames is 2. The last fragment starts at 32768, has
            // 7232 bytes and moves up by 18; the middle one starts at 16384 and moves up by 9. The
            // first stays where it is, behind the HEADERS frame header already in place.
            u_char *frag = start + n * ZLV_HTTP_V2_DEFAULT_FRAME_SIZE;
            size_t flen = (size_t) (src_end - frag);
            u_char *dst = frag + n * ZLV_HTTP_V2_FRAME_HEADER_SIZE;

            // Going backwards keeps a fragment from being overwritten before it has moved. The
            // ranges may overlap, since the shift is smaller than the fragment, so a plain copy
            // would not do.
            zlv_memmove(dst, frag, flen);

            u_char *h = dst - ZLV_HTTP_V2_FRAME_HEADER_SIZE;
            h = zlv_http_v2_write_len_and_type(h, flen, ZLV_HTTP_V2_CONTINUATION_FRAME);
            *h++ = (n == frames) ? ZLV_HTTP_V2_END_HEADERS_FLAG : 0;
            (void) zlv_http_v2_write_sid(h, 1);

            src_end = frag;
        }

        (void) zlv_http_v2_write_len_and_type(headers_frame, ZLV_HTTP_V2_DEFAULT_FRAME_SIZE,
                                              ZLV_HTTP_V2_HEADERS_FRAME);

    } else {
        (void) zlv_http_v2_write_len_and_type(headers_frame, block, ZLV_HTTP_V2_HEADERS_FRAME);
        // Byte 4 of a frame header holds the flags. The whole block fits in this frame, so
        // END_HEADERS belongs here; in the other branch the last CONTINUATION frame carries it.
        headers_frame[4] = ZLV_HTTP_V2_END_HEADERS_FLAG;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc header: %*xs",
                  (size_t) (b->last - headers_frame), headers_frame);

    // The body is still on its way: only the header goes into the chain. The body buffers reach
    // the output filter later, and the one marked last_buf ends the stream.
    if (r->request_body_no_buffering) {
        u->request_bufs = cl;

    } else {
        zlv_chain_t *body = u->request_bufs;
        u->request_bufs = cl;

        // No body at all: the HEADERS frame ends the stream itself. The header buffer also gets
        // last_buf below, from which the output filter learns that it must not send an empty DATA
        // frame.
        if (body == nullptr) {
            headers_frame[4] |= ZLV_HTTP_V2_END_STREAM_FLAG;
        }

        while (body) {
            zlv_buf_t *nb = zlv_alloc_buf(r->pool);
            if (nb == nullptr) {
                return ZLV_ERROR;
            }

            // The buffer records are copied, while the bytes they point to are shared. Marking the
            // end of the body below therefore does not touch the records of the request body.
            zlv_memcpy(nb, body->buf, sizeof(zlv_buf_t));

            cl->next = zlv_alloc_chain_link(r->pool);
            if (cl->next == nullptr) {
                return ZLV_ERROR;
            }

            cl = cl->next;
            cl->buf = nb;

            body = body->next;
        }

        // the whole body is here: its end is the stream's end
        cl->buf->last_buf = 1;
    }

    cl->buf->flush = 1;
    cl->next = nullptr;

    // From now on what is sent to the server passes through the framing filter, the header buffer
    // included.
    u->output.output_filter = zlv_http_grpc_body_output_filter;
    u->output.filter_ctx = r;

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// The request body

zlv_int_t
zlv_http_grpc_body_output_filter(void *data, zlv_chain_t *in)
{
    // Turns body buffers into DATA frames. In order: take over the new buffers, put the request
    // header first if it has not been sent, then queued control frames, then as much body as both
    // windows allow. It is also run without new input, to send control frames or body left in
    // ctx->in.
    auto *r = (zlv_http_request_t *) data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc output filter");

    zlv_http_grpc_ctx_t *ctx = zlv_http_grpc_get_ctx(r);
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_http_upstream_t *u = r->upstream;

    // Copies of the new buffers: they are cut by the windows while the
    // caller's buffers stay unconsumed until their last piece is sent.
    zlv_chain_t **ll = &ctx->in;
    // New buffers go behind those left from earlier calls, which keeps the body in order.
    while (*ll) {
        ll = &(*ll)->next;
    }

    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        zlv_chain_t *tl = zlv_alloc_chain_link(r->pool);
        zlv_buf_t *b = zlv_calloc_buf(r->pool);
        if (tl == nullptr || b == nullptr) {
            return ZLV_ERROR;
        }

        *b = *cl->buf;
        // The link back to the caller's buffer. When the last piece has gone out, that buffer is
        // marked as used up through this pointer.
        b->shadow = cl->buf;

        tl->buf = b;
        tl->next = nullptr;
        *ll = tl;
        ll = &tl->next;
    }

    zlv_chain_t *out = nullptr;
    ll = &out;

    if (!ctx->header_sent) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc output header");

        ctx->header_sent = 1;

        // The first run on a connection must find the request header as the first buffer; ctx->in
        // is read here without a test.
        zlv_buf_t *b = ctx->in->buf;

        // A stream id other than 1 means that an earlier request has already sent the preface on
        // this connection. This copy's start moves 64 bytes on; the caller's record is not
        // changed.
        if (ctx->id != 1) {
            // a kept connection: no preface
            b->pos += ZLV_HTTP_GRPC_PREFACE_SIZE;
        }

        // this stream's id in every frame of the header block (a retry
        // may have rewritten them for another connection)
        for (u_char *p = b->start + ZLV_HTTP_GRPC_PREFACE_SIZE; p < b->last;) {
            // Walks the block frame by frame, using the 24-bit length of each. For a block of
            // 40000 bytes that is three frames: one HEADERS and two CONTINUATION.
            size_t flen = ((size_t) p[0] << 16) | ((size_t) p[1] << 8) | p[2];
            (void) zlv_http_v2_write_sid(p + 5, ctx->id);
            p += ZLV_HTTP_V2_FRAME_HEADER_SIZE + flen;
        }

        // The request has no body, and its HEADERS frame already carries END_STREAM. Marking the
        // output as closed keeps the code below from framing anything more.
        if (b->last_buf) {
            ctx->output_closed = 1;
        }

        // The header buffer is no body piece, so it loses its link to the caller's buffer. Its tag
        // differs from the one handed to zlv_chain_update_chains below, which tells it apart from
        // the buffers this filter makes for itself.
        b->shadow = nullptr;
        b->tag = (zlv_buf_tag_t) &zlv_http_grpc_module;

        *ll = ctx->in;
        ll = &ctx->in->next;

        ctx->in = ctx->in->next;
        *ll = nullptr;
    }

    // Control frames must not fall inside the header block, which HTTP/2 forbids; here they follow
    // the whole of it. They are not subject to flow control and go out even when the windows are
    // empty.
    if (ctx->out) {
        // control frames go before more body
        *ll = ctx->out;

        while (*ll) {
            ll = &(*ll)->next;
        }

        ctx->out = nullptr;
    }

    zlv_buf_t *frame_b = nullptr;
    bool last = false;

    if (!ctx->output_closed) {
        // The smaller of the two windows, with a negative stream window counted as 0. With 20000
        // left on the stream and 65535 on the connection, a body of 30000 bytes gives frames of
        // 16384 and 3616, and 10000 bytes wait in ctx->in.
        size_t limit =
            zlv_min(ctx->connection->send_window, (size_t) zlv_max(ctx->send_window, (ssize_t) 0));

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc output limit: %uz w:%z:%uz",
                      limit, ctx->send_window, ctx->connection->send_window);

        while (ctx->in) {
            zlv_buf_t *in_b = ctx->in->buf;
            auto size = (size_t) zlv_buf_size(in_b);

            // Empty buffers pass even with no window left, because the end of the body may come as
            // an empty buffer marked last_buf and an END_STREAM without data needs no window.
            if (size) {
                if (limit == 0) {
                    break;
                }

                size_t len = zlv_min(size, limit);
                len = zlv_min(len, (size_t) ZLV_HTTP_V2_DEFAULT_FRAME_SIZE);

                // Each DATA frame takes two links: a small buffer with the nine-byte header and a
                // second one that points at the body bytes, so the body is not copied.
                zlv_chain_t *cl = zlv_http_grpc_get_buf(r, ctx);
                if (cl == nullptr) {
                    return ZLV_ERROR;
                }

                zlv_buf_t *b = cl->buf;

                b->last = zlv_http_v2_write_len_and_type(b->last, len, ZLV_HTTP_V2_DATA_FRAME);
                *b->last++ = 0;
                b->last = zlv_http_v2_write_sid(b->last, ctx->id);

                frame_b = b;

                *ll = cl;
                ll = &cl->next;

                cl = zlv_http_grpc_get_data_buf(r, ctx);
                if (cl == nullptr) {
                    return ZLV_ERROR;
                }

                b = cl->buf;

                // The piece takes the next `len` bytes and the source copy moves on by as many.
                // For file data only the offsets are set; the writer reads the bytes.
                if (in_b->in_file) {
                    b->in_file = 1;
                    b->file = in_b->file;
                    b->file_pos = in_b->file_pos;
                    b->file_last = in_b->file_pos + (zlv_off_t) len;
                    in_b->file_pos += (zlv_off_t) len;

                } else {
                    b->temporary = 1;
                    b->pos = in_b->pos;
                    b->last = in_b->pos + len;
                    in_b->pos += len;
                }

                *ll = cl;
                ll = &cl->next;

                limit -= len;
                // Both windows are charged for payload alone; frame headers do not count.
                ctx->send_window -= (ssize_t) len;
                ctx->connection->send_window -= len;

                if (zlv_buf_size(in_b)) {
                    // cut short by the window
                    continue;
                }

                // the caller's buffer is consumed once this piece is sent
                b->shadow = in_b->shadow;
            }

            // The end mark counts only once the buffer has been framed in full. If the window
            // stops the loop earlier, the buffer stays in ctx->in and the mark is met in a later
            // run.
            if (in_b->last_buf) {
                last = true;
            }

            ctx->in = ctx->in->next;
        }
    }

    if (last) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc output last");

        ctx->output_closed = 1;

        // When this run wrote a DATA frame, END_STREAM is added to the last of them. If the body
        // had already gone out and only the end mark was left, an empty DATA frame of nine bytes
        // carries the flag.
        if (frame_b) {
            frame_b->pos[4] |= ZLV_HTTP_V2_END_STREAM_FLAG;

        } else {
            zlv_chain_t *cl = zlv_http_grpc_get_buf(r, ctx);
            if (cl == nullptr) {
                return ZLV_ERROR;
            }

            zlv_buf_t *b = cl->buf;

            b->last = zlv_http_v2_write_len_and_type(b->last, 0, ZLV_HTTP_V2_DATA_FRAME);
            *b->last++ = ZLV_HTTP_V2_END_STREAM_FLAG;
            b->last = zlv_http_v2_write_sid(b->last, ctx->id);

            *ll = cl;
            ll = &cl->next;
        }
    }

    *ll = nullptr;

    // The chain cannot be empty here, since ending the stream has put at least one frame into it.
    // The mark goes on its very last buffer.
    if (last) {
        zlv_chain_t *cl = out;
        while (cl->next) {
            cl = cl->next;
        }
        cl->buf->last_buf = 1;
    }

    zlv_int_t rc = zlv_chain_writer(&u->writer, out);

    // The tag picks out the buffers made by zlv_http_grpc_get_buf and zlv_http_grpc_get_data_buf,
    // so that the sent ones go to ctx->free for another use.
    zlv_chain_update_chains(r->pool, &ctx->free, &ctx->busy, &out,
                            (zlv_buf_tag_t) &zlv_http_grpc_body_output_filter);

    // A sent piece that was the last of its source buffer has `shadow` set: the caller's buffer is
    // now moved to its end, which tells its owner that the bytes are no longer needed. Clearing
    // the link keeps it from being applied twice.
    for (zlv_chain_t *cl = ctx->free; cl; cl = cl->next) {
        zlv_buf_t *b = cl->buf;

        if (b->shadow) {
            b->shadow->pos = b->shadow->last;
            b->shadow->file_pos = b->shadow->file_last;
            b->shadow = nullptr;
        }
    }

    // All frames may have been written to the socket, yet body is left that no window covers.
    // ZLV_AGAIN tells the caller that the request is not fully sent.
    if (ctx->in) {
        rc = ZLV_AGAIN;
    }

    ctx->output_blocked = rc == ZLV_AGAIN;

    if (ctx->done) {
        // the response ended first: the finish is decided here
        u->length = 0;

        // The same test as at the end of the input filter, needed in both places because either
        // side may finish last. A connection with unsent body, an open stream, a GOAWAY or a
        // half-read frame must not be used for another request.
        if (ctx->in == nullptr && ctx->out == nullptr && ctx->output_closed && !ctx->output_blocked
            && !ctx->goaway && ctx->state == zlv_http_grpc_st_start)
        {
            u->keepalive = 1;
        }

        // The answer has already been read, so perhaps nothing more arrives on the socket. Posting
        // the read event makes the read side run and see the length of 0.
        zlv_post_event(u->peer.connection->read, &zlv_posted_events);
    }

    return rc;
}

// A link of the free chain whose buffer has memory of its own (`memory`)
// or has none, taken out of the chain; else a new link with a new, empty
// buffer.
zlv_chain_t *
zlv_http_grpc_free_link(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, bool memory)
{
    zlv_chain_t *cl;

    // The two kinds of buffer share one chain and are told apart by `start`: control buffers own
    // 26 bytes, body records own none. Mixing them up would lose that memory or write a frame
    // header without any.
    for (zlv_chain_t **ll = &ctx->free; *ll; ll = &(*ll)->next) {
        if (((*ll)->buf->start != nullptr) == memory) {
            cl = *ll;
            *ll = cl->next;
            cl->next = nullptr;
            return cl;
        }
    }

    cl = zlv_alloc_chain_link(r->pool);
    if (cl == nullptr) {
        return nullptr;
    }

    cl->buf = zlv_calloc_buf(r->pool);
    if (cl->buf == nullptr) {
        return nullptr;
    }

    cl->next = nullptr;

    return cl;
}

// A control buffer (26 bytes of our own) from the free chain, or a new one.
zlv_chain_t *
zlv_http_grpc_get_buf(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx)
{
    zlv_chain_t *cl = zlv_http_grpc_free_link(r, ctx, true);
    if (cl == nullptr) {
        return nullptr;
    }

    zlv_buf_t *b = cl->buf;

    // A buffer fresh from the free chain already has its memory; only a new one is given some. The
    // fields below are reset in both cases, as an earlier use may have left last_buf set.
    if (b->start == nullptr) {
        b->start = (u_char *) zlv_palloc(r->pool, ZLV_HTTP_GRPC_CONTROL_SIZE);
        if (b->start == nullptr) {
            return nullptr;
        }

        b->end = b->start + ZLV_HTTP_GRPC_CONTROL_SIZE;
        b->tag = (zlv_buf_tag_t) &zlv_http_grpc_body_output_filter;
        b->temporary = 1;
    }

    b->flush = 1;
    b->last_buf = 0;
    b->pos = b->start;
    b->last = b->start;

    return cl;
}

// A record for a piece of a body buffer: no memory of its own.
zlv_chain_t *
zlv_http_grpc_get_data_buf(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx)
{
    zlv_chain_t *cl = zlv_http_grpc_free_link(r, ctx, false);
    if (cl == nullptr) {
        return nullptr;
    }

    // Clears what an earlier piece left behind, such as file offsets or a link to a caller's
    // buffer. That is harmless to memory, since a record of this kind has no `start` to lose.
    zlv_memzero(cl->buf, sizeof(zlv_buf_t));
    cl->buf->tag = (zlv_buf_tag_t) &zlv_http_grpc_body_output_filter;

    return cl;
}

// ---------------------------------------------------------------------------
// The connection record

void
zlv_http_grpc_cleanup(void *)
{
}

// The context with its connection record attached. The first caller after a connect or a retry
// triggers the attachment, whether that is the output filter or the header parser; later calls
// find the pointer set. It returns nullptr when the record cannot be had.
zlv_http_grpc_ctx_t *
zlv_http_grpc_get_ctx(zlv_http_request_t *r)
{
    auto *ctx = (zlv_http_grpc_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_grpc_module);

    if (ctx->connection == nullptr) {
        zlv_http_upstream_t *u = r->upstream;

        if (zlv_http_grpc_get_connection_data(r, ctx, &u->peer) != ZLV_OK) {
            return nullptr;
        }
    }

    return ctx;
}

// Attaches the per-connection record and gives the request its stream id and windows. A new
// connection gets a new record; a cached one must already carry the record left by an earlier
// request.
zlv_int_t
zlv_http_grpc_get_connection_data(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx,
                                  zlv_peer_connection_t *pc)
{
    zlv_connection_t *c = pc->connection;

    if (pc->cached) {
        // a kept connection: its record is a cleanup entry of its pool
        for (zlv_pool_cleanup_t *cln = c->pool->cleanup; cln; cln = cln->next) {
            // The handler's address serves as the mark of our entry among the other clean-up
            // entries of the pool. This is why the handler exists although it does nothing.
            if (cln->handler == zlv_http_grpc_cleanup) {
                ctx->connection = (zlv_http_grpc_conn_t *) cln->data;
                break;
            }
        }

        if (ctx->connection == nullptr) {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0,
                          "no connection data found for keepalive http2 connection");
            return ZLV_ERROR;
        }

        // A new stream starts with the peer's initial window as last announced, while the
        // connection's own windows carry on from where the previous request left them.
        ctx->send_window = (ssize_t) ctx->connection->init_window;
        ctx->recv_window = ZLV_HTTP_V2_MAX_WINDOW;

        // The id is used up here, before anything has been sent, so the next request on this
        // connection is given another one: 1, then 3, then 5.
        ctx->connection->last_stream_id += 2;
        ctx->id = ctx->connection->last_stream_id;

        return ZLV_OK;
    }

    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(c->pool, sizeof(zlv_http_grpc_conn_t));
    if (cln == nullptr) {
        return ZLV_ERROR;
    }

    cln->handler = zlv_http_grpc_cleanup;
    ctx->connection = (zlv_http_grpc_conn_t *) cln->data;

    // Until the peer's SETTINGS arrive, HTTP/2's default window applies to what we send. Our own
    // receive windows start at the maximum, because the connection start in front of the request
    // grants that much.
    ctx->connection->init_window = ZLV_HTTP_V2_DEFAULT_WINDOW;
    ctx->connection->send_window = ZLV_HTTP_V2_DEFAULT_WINDOW;
    ctx->connection->recv_window = ZLV_HTTP_V2_MAX_WINDOW;
    ctx->connection->last_stream_id = 1;

    ctx->send_window = ZLV_HTTP_V2_DEFAULT_WINDOW;
    ctx->recv_window = ZLV_HTTP_V2_MAX_WINDOW;

    ctx->id = 1;

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// The response

zlv_int_t
zlv_http_grpc_reinit_request(zlv_http_request_t *r)
{
    // Makes the context ready to send the same request over another connection. The free chain is
    // kept, as its buffers belong to the request's pool, and so is ctx->host.
    auto *ctx = (zlv_http_grpc_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_grpc_module);

    if (ctx == nullptr) {
        return ZLV_OK;
    }

    ctx->state = 0;
    ctx->header_sent = 0;
    ctx->output_closed = 0;
    ctx->output_blocked = 0;
    ctx->parsing_headers = 0;
    ctx->end_stream = 0;
    ctx->done = 0;
    ctx->status = 0;
    ctx->rst = 0;
    ctx->goaway = 0;
    // The old record belongs to the old connection's pool. Clearing the pointer makes
    // zlv_http_grpc_get_ctx attach the next connection, which also sets a new stream id and new
    // windows.
    ctx->connection = nullptr;
    ctx->in = nullptr;
    ctx->out = nullptr;
    ctx->busy = nullptr;
    ctx->pings = 0;
    ctx->settings = 0;
    ctx->responses = 0;
    ctx->trailers_size = 0;

    return ZLV_OK;
}

// Skips the rest of a frame's payload; ZLV_OK at its end.
zlv_int_t
zlv_http_grpc_skip_frame(zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b)
{
    // Takes what is there, which may be less than the rest of the payload. A frame with no payload
    // ends at once, so a length of 0 gives ZLV_OK without reading a byte.
    size_t n = zlv_min((size_t) (b->last - b->pos), ctx->length);

    b->pos += n;
    ctx->length -= n;

    if (ctx->length) {
        return ZLV_AGAIN;
    }

    ctx->state = zlv_http_grpc_st_start;
    return ZLV_OK;
}

// Applies SETTINGS, WINDOW_UPDATE and PING frames, judges the others that
// may come in either phase and skips those of no meaning here; ZLV_OK when
// done with the frame, ZLV_AGAIN or ZLV_ERROR.
zlv_int_t
zlv_http_grpc_control_frame(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b)
{
    zlv_http_upstream_t *u = r->upstream;
    zlv_int_t rc;

    switch (ctx->type) {
    case ZLV_HTTP_V2_SETTINGS_FRAME:
        rc = zlv_http_grpc_parse_settings(r, ctx, b);
        break;

    case ZLV_HTTP_V2_WINDOW_UPDATE_FRAME:
        rc = zlv_http_grpc_parse_window_update(r, ctx, b);
        break;

    case ZLV_HTTP_V2_PING_FRAME:
        rc = zlv_http_grpc_parse_ping(r, ctx, b);
        // The acknowledgement has just been queued in ctx->out. The write event is posted because
        // otherwise nothing might call the output filter while the client sends no body.
        if (rc == ZLV_OK) {
            zlv_post_event(u->peer.connection->write, &zlv_posted_events);
        }
        return rc;

    case ZLV_HTTP_V2_GOAWAY_FRAME:
        rc = zlv_http_grpc_parse_goaway(r, ctx, b);

        if (rc != ZLV_OK) {
            return rc;
        }

        // a stream at or below the last id may still finish, on a
        // connection that is not kept
        if (ctx->stream_id < ctx->id) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "upstream sent goaway with error %ui",
                          ctx->error);
            return ZLV_ERROR;
        }

        ctx->goaway = 1;
        return ZLV_OK;

    case ZLV_HTTP_V2_PUSH_PROMISE_FRAME:
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent unexpected push promise frame");
        return ZLV_ERROR;

    default:
        return zlv_http_grpc_skip_frame(ctx, b);
    }

    // Either side may now have something to do: a larger window can free body waiting in ctx->in,
    // and a SETTINGS frame has queued its acknowledgement in ctx->out.
    if (rc == ZLV_OK && (ctx->in || ctx->out)) {
        zlv_post_event(u->peer.connection->write, &zlv_posted_events);
    }

    return rc;
}

// The field just decoded, added to a list of header lines; its name is in
// lower case already, as HTTP/2 requires. nullptr when out of memory.
zlv_http_header_elt_t *
zlv_http_grpc_push_field(zlv_http_grpc_ctx_t *ctx, zlv_list_t *list)
{
    auto *h = (zlv_http_header_elt_t *) zlv_list_push(list);
    if (h == nullptr) {
        return nullptr;
    }

    h->key = ctx->name;
    h->value = ctx->value;
    // The name doubles as its own lower-case form, since zlv_http_grpc_validate_header_name
    // refuses capitals in literal names. The hash must be computed over that form for the lookups
    // to work.
    h->lowcase_key = h->key.data;
    h->hash = zlv_hash_key(h->key.data, h->key.len);
    h->next = nullptr;

    return h;
}

// Reads frames until the answer's header block is complete. Bytes behind the block stay in the
// buffer for the input filter. It returns ZLV_OK, ZLV_AGAIN for more input,
// ZLV_HTTP_UPSTREAM_INVALID_HEADER for a bad answer, or what a header handler reported.
zlv_int_t
zlv_http_grpc_process_header(zlv_http_request_t *r)
{
    zlv_http_upstream_t *u = r->upstream;

    zlv_http_grpc_ctx_t *ctx = zlv_http_grpc_get_ctx(r);
    if (ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_buf_t *b = &u->buffer;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc response: %*xs%s, len: %uz",
                  (size_t) zlv_min(b->last - b->pos, 256), b->pos,
                  b->last - b->pos > 256 ? "..." : "", (size_t) (b->last - b->pos));

    for (;;) {
        // After an earlier ZLV_AGAIN inside a payload the state is still "payload", so the frame
        // header is not read a second time and the parser for ctx->type goes on where it stopped.
        if (ctx->state < zlv_http_grpc_st_payload) {
            zlv_int_t rc = zlv_http_grpc_parse_frame(r, ctx, b);

            if (rc == ZLV_AGAIN) {
                // control frames never fill the buffer: start over unless
                // a header block is being gathered
                if (!ctx->parsing_headers && b->pos == b->last) {
                    b->pos = b->start;
                    b->last = b->start;
                }

                return ZLV_AGAIN;
            }

            if (rc == ZLV_ERROR) {
                return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            // a frame header was read: check it
            if ((ctx->type == ZLV_HTTP_V2_CONTINUATION_FRAME && !ctx->parsing_headers)
                || (ctx->type != ZLV_HTTP_V2_CONTINUATION_FRAME && ctx->parsing_headers)
                || ctx->type == ZLV_HTTP_V2_DATA_FRAME)
            {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent unexpected http2 frame: %d", ctx->type);
                return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            // Stream 0 passes, as connection-level frames use it. At most one stream is open on
            // the connection, so a non-zero id other than ours cannot be an answer to anything.
            if (ctx->stream_id && ctx->stream_id != ctx->id) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent frame for unknown stream %ui", ctx->stream_id);
                return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
            }
        }

        // the payload

        if (ctx->type == ZLV_HTTP_V2_RST_STREAM_FRAME) {
            // Before the header is complete a reset ends the request whatever its error code, 0
            // included. The code is read in full first, so that it can be logged.
            zlv_int_t rc = zlv_http_grpc_parse_rst_stream(r, ctx, b);

            if (rc == ZLV_AGAIN) {
                return ZLV_AGAIN;
            }

            if (rc == ZLV_OK) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream rejected request with error %ui", ctx->error);
            }

            return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        if (ctx->type != ZLV_HTTP_V2_HEADERS_FRAME && ctx->type != ZLV_HTTP_V2_CONTINUATION_FRAME) {
            zlv_int_t rc = zlv_http_grpc_control_frame(r, ctx, b);

            if (rc == ZLV_AGAIN) {
                return ZLV_AGAIN;
            }

            if (rc == ZLV_ERROR) {
                return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
            }

            continue;
        }

        // HEADERS and CONTINUATION: decode the fields one by one
        for (;;) {
            // One call yields at most one field in ctx->name and ctx->value. ZLV_DECLINED means
            // that this frame is used up but the block goes on, so the outer loop must read the
            // next frame header.
            zlv_int_t rc = zlv_http_grpc_parse_header(r, ctx, b);

            if (rc == ZLV_AGAIN) {
                return ZLV_AGAIN;
            }

            if (rc == ZLV_DECLINED) {
                break;
            }

            if (rc == ZLV_OK) {
                zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc header: \"%V: %V\"",
                              &ctx->name, &ctx->value);

                // The one field with a leading colon that an answer may hold is :status, once in a
                // block. It is not added to the list of headers.
                if (ctx->name.len && ctx->name.data[0] == ':') {
                    if (ctx->name.len != sizeof(":status") - 1
                        || zlv_strncmp(ctx->name.data, ":status", sizeof(":status") - 1) != 0)
                    {
                        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                      "upstream sent invalid header \"%V: %V\"", &ctx->name,
                                      &ctx->value);
                        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
                    }

                    if (ctx->status) {
                        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                      "upstream sent duplicate :status header");
                        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
                    }

                    zlv_str_t *status_line = &ctx->value;

                    if (status_line->len != 3) {
                        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                      "upstream sent invalid :status \"%V\"", status_line);
                        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
                    }

                    zlv_int_t status = zlv_atoi(status_line->data, 3);

                    if (status == ZLV_ERROR) {
                        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                      "upstream sent invalid :status \"%V\"", status_line);
                        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
                    }

                    u->headers_in.status_n = (zlv_uint_t) status;

                    // Recorded only while still 0, so a value that is already there is kept.
                    if (u->state && u->state->status == 0) {
                        u->state->status = (zlv_uint_t) status;
                    }

                    ctx->status = 1;
                    continue;
                }

                // An ordinary field ahead of :status is refused, which enforces the HTTP/2 order
                // of the fields.
                if (!ctx->status) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent no :status header");
                    return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
                }

                zlv_http_header_elt_t *h = zlv_http_grpc_push_field(ctx, &u->headers_in.headers);
                if (h == nullptr) {
                    return ZLV_ERROR;
                }

                auto *umcf = (zlv_http_upstream_main_conf_t *) zlv_http_get_module_main_conf(
                    r, zlv_http_upstream_module);

                auto *hh = (zlv_http_upstream_header_t *) zlv_hash_find(
                    &umcf->headers_in_hash, h->hash, h->lowcase_key, h->key.len);

                // Headers with a meaning to the upstream code, such as Content-Length, have a
                // handler that stores them where that code looks. Any result other than ZLV_OK
                // ends the parsing with that result.
                if (hh) {
                    rc = hh->handler(r, h, hh->offset);

                    if (rc != ZLV_OK) {
                        return rc;
                    }
                }

                continue;
            }

            if (rc == ZLV_HTTP_PARSE_HEADER_DONE) {
                zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc header done");

                zlv_uint_t status = u->headers_in.status_n;

                if (!ctx->status) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent no :status header");
                    return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
                }

                // HTTP/2 has no 101 answer, and a status below 100 such as "099" is three digits
                // but no valid status.
                if (status == ZLV_HTTP_SWITCHING_PROTOCOLS || status < 100) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent unexpected status \"%03ui\"", status);
                    return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
                }

                if (status < ZLV_HTTP_OK) {
                    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc 1xx ignored");

                    // An interim answer promises a final one, so it cannot end the stream.
                    if (ctx->end_stream) {
                        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                      "upstream sent 1xx response with end stream flag");
                        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
                    }

                    // The counter is raised first: eleven interim answers pass and the twelfth is
                    // refused, which bounds how long a peer can hold the request this way.
                    if (++ctx->responses > 11) {
                        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                      "upstream sent too many 1xx responses");
                        return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
                    }

                    // What the interim block stored must not mix with the final answer. The status
                    // is set back too, so that the next block may, and must, bring its own
                    // :status.
                    if (zlv_http_upstream_clear_headers(r, u) != ZLV_OK) {
                        return ZLV_ERROR;
                    }

                    if (u->state) {
                        u->state->status = 0;
                    }

                    u->headers_in.status_n = 0;
                    ctx->status = 0;

                    break;
                }

                // the header is complete
                if (ctx->end_stream) {
                    // An answer that ends with its header block has no body. gRPC servers do this
                    // when a call fails at once and the status is sent in the header.
                    u->headers_in.content_length_n = 0;

                    // Nothing may be left in either direction, including bytes in the buffer
                    // behind this frame: they would otherwise be taken for the beginning of the
                    // next request's answer.
                    if (ctx->in == nullptr && ctx->out == nullptr && ctx->output_closed
                        && !ctx->output_blocked && !ctx->goaway && b->last == b->pos)
                    {
                        u->keepalive = 1;
                    }
                }

                return ZLV_OK;
            }

            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "upstream sent invalid header");
            return ZLV_HTTP_UPSTREAM_INVALID_HEADER;
        }

        // next block after a 1xx: the frame parser again
    }
}

// Called between the header and the body, before the first run of the input filter. It settles how
// much body to expect and whether there is anything to read at all.
zlv_int_t
zlv_http_grpc_filter_init(void *data)
{
    auto *ctx = (zlv_http_grpc_ctx_t *) data;

    zlv_http_request_t *r = ctx->request;
    zlv_http_upstream_t *u = r->upstream;

    // These answers have no body even when they carry a Content-Length. With rest at 0, any DATA
    // payload is refused as larger than indicated, while an empty DATA frame with END_STREAM still
    // passes.
    if (u->headers_in.status_n == ZLV_HTTP_NO_CONTENT
        || u->headers_in.status_n == ZLV_HTTP_NOT_MODIFIED || r->method == ZLV_HTTP_HEAD)
    {
        ctx->rest = 0;

    } else {
        ctx->rest = u->headers_in.content_length_n;
    }

    // The header block already closed the stream, so a length of 0 reports the end of the answer
    // at once.
    if (ctx->end_stream) {
        if (ctx->rest > 0) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "upstream prematurely closed stream");
            return ZLV_ERROR;
        }

        ctx->rest = 0;
        ctx->done = 1;
        u->length = 0;

        return ZLV_OK;
    }

    // Not a count of bytes: it stays at 1 while the stream is open and is set to 0 when the answer
    // is complete. The real counting is done in ctx->rest.
    u->length = 1;

    return ZLV_OK;
}

// Reads `bytes` new bytes behind b->last as frames. DATA payload is added to u->out_bufs, trailers
// go to their list, and control frames are applied. The loop ends when the input is used up or on
// an error.
zlv_int_t
zlv_http_grpc_filter(void *data, ssize_t bytes)
{
    auto *ctx = (zlv_http_grpc_ctx_t *) data;

    zlv_http_request_t *r = ctx->request;
    zlv_http_upstream_t *u = r->upstream;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc filter bytes:%z", bytes);

    zlv_buf_t *b = &u->buffer;
    // The new bytes start at the old end of the buffer; what lies before it was parsed in earlier
    // calls.
    b->pos = b->last;
    b->last += bytes;

    zlv_chain_t **ll = &u->out_bufs;
    for (zlv_chain_t *cl = u->out_bufs; cl; cl = cl->next) {
        ll = &cl->next;
    }

    for (;;) {
        if (ctx->state < zlv_http_grpc_st_payload) {
            zlv_int_t rc = zlv_http_grpc_parse_frame(r, ctx, b);

            // The input is used up between or inside frame headers. Frames that arrived together
            // with the end of the stream have thus been handled before the end is decided.
            if (rc == ZLV_AGAIN) {
                if (!ctx->done) {
                    return ZLV_AGAIN;
                }

                // The stream ended before Content-Length was reached. With an unknown length rest
                // is -1 and this test does not apply.
                if (ctx->rest > 0) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream prematurely closed stream");
                    return ZLV_ERROR;
                }

                if (ctx->out) {
                    // control frames still to send
                    zlv_post_event(u->peer.connection->write, &zlv_posted_events);
                    return ZLV_AGAIN;
                }

                u->length = 0;

                // An open request side prevents keeping the connection even though the answer is
                // complete. If the body is finished later, the output filter makes this decision
                // instead.
                if (ctx->in == nullptr && ctx->output_closed && !ctx->output_blocked && !ctx->goaway
                    && ctx->state == zlv_http_grpc_st_start)
                {
                    u->keepalive = 1;
                }

                return ZLV_OK;
            }

            if (rc == ZLV_ERROR) {
                return ZLV_ERROR;
            }

            if ((ctx->type == ZLV_HTTP_V2_CONTINUATION_FRAME && !ctx->parsing_headers)
                || (ctx->type != ZLV_HTTP_V2_CONTINUATION_FRAME && ctx->parsing_headers))
            {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent unexpected http2 frame: %d", ctx->type);
                return ZLV_ERROR;
            }

            if (ctx->type == ZLV_HTTP_V2_DATA_FRAME) {
                if (ctx->stream_id != ctx->id) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent data frame for unknown stream %ui",
                                  ctx->stream_id);
                    return ZLV_ERROR;
                }

                // The frame's full length is charged as soon as its header is read, padding
                // included, as HTTP/2 counts it. A sender that went past the window it was given
                // is refused before its data is taken.
                if (ctx->length > ctx->recv_window) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream violated stream flow control, "
                                  "received %uz data frame with window %uz",
                                  ctx->length, ctx->recv_window);
                    return ZLV_ERROR;
                }

                if (ctx->length > ctx->connection->recv_window) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream violated connection flow control, "
                                  "received %uz data frame with window %uz",
                                  ctx->length, ctx->connection->recv_window);
                    return ZLV_ERROR;
                }

                ctx->recv_window -= ctx->length;
                ctx->connection->recv_window -= ctx->length;

                // Windows are topped up when either falls below a quarter of the maximum, so one
                // update serves many DATA frames and the sender still has room left while it
                // travels.
                if (ctx->connection->recv_window < ZLV_HTTP_V2_MAX_WINDOW / 4
                    || ctx->recv_window < ZLV_HTTP_V2_MAX_WINDOW / 4)
                {
                    if (zlv_http_grpc_send_window_update(r, ctx) != ZLV_OK) {
                        return ZLV_ERROR;
                    }

                    zlv_post_event(u->peer.connection->write, &zlv_posted_events);
                }
            }

            if (ctx->stream_id && ctx->stream_id != ctx->id) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent frame for unknown stream %ui", ctx->stream_id);
                return ZLV_ERROR;
            }

            // After END_STREAM the peer may still send RST_STREAM or WINDOW_UPDATE for the stream,
            // as those can cross with our body. Frames on stream 0 are accepted as before.
            if (ctx->stream_id && ctx->done && ctx->type != ZLV_HTTP_V2_RST_STREAM_FRAME
                && ctx->type != ZLV_HTTP_V2_WINDOW_UPDATE_FRAME)
            {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent frame for closed stream %ui", ctx->stream_id);
                return ZLV_ERROR;
            }

            // A padding length belongs to one frame and must not leak into the next.
            ctx->padding = 0;
        }

        // This state is entered for DATA frames only; header blocks read their padding in their
        // own parser. The padding may come in several reads, and then the remainder is carried in
        // ctx->padding.
        if (ctx->state == zlv_http_grpc_st_padding) {
            if (b->last - b->pos < (ssize_t) ctx->padding) {
                ctx->padding -= b->last - b->pos;
                b->pos = b->last;
                return ZLV_AGAIN;
            }

            b->pos += ctx->padding;
            ctx->padding = 0;
            ctx->state = zlv_http_grpc_st_start;

            // END_STREAM takes effect after the padding. Ending earlier would leave padding bytes
            // to be read as a frame header.
            if (ctx->flags & ZLV_HTTP_V2_END_STREAM_FLAG) {
                ctx->done = 1;
            }

            continue;
        }

        // state == payload

        if (ctx->type == ZLV_HTTP_V2_DATA_FRAME) {
            // frame_state keeps the padding length byte from being read twice when the payload
            // comes in pieces. A length of 10 with a first byte of 3 leaves 9, and after the
            // padding is taken off 6 bytes of data, then 3 to skip.
            if (ctx->frame_state == 0 && (ctx->flags & ZLV_HTTP_V2_PADDED_FLAG)) {
                if (ctx->length == 0) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent too short http2 frame");
                    return ZLV_ERROR;
                }

                if (b->pos == b->last) {
                    return ZLV_AGAIN;
                }

                ctx->padding = *b->pos++;
                ctx->length--;

                if (ctx->padding > ctx->length) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent http2 frame with too long padding: %d in "
                                  "frame %uz",
                                  (int) ctx->padding, ctx->length);
                    return ZLV_ERROR;
                }

                ctx->length -= ctx->padding;
            }

            ctx->frame_state = 1;

            // Nothing at hand but payload still due. A frame of length 0 does not stop here and is
            // finished below without any input, which is how an empty END_STREAM frame works.
            if (b->pos == b->last && ctx->length) {
                return ZLV_AGAIN;
            }

            size_t len = zlv_min((size_t) (b->last - b->pos), ctx->length);

            if (len) {
                zlv_chain_t *cl = zlv_chain_get_free_buf(r->pool, &u->free_bufs);
                if (cl == nullptr) {
                    return ZLV_ERROR;
                }

                *ll = cl;
                ll = &cl->next;

                zlv_buf_t *buf = cl->buf;

                buf->flush = 1;
                buf->memory = 1;

                // The output buffer points into the upstream buffer and no bytes are copied.
                // Flushing each piece lets messages reach the client as they come instead of
                // waiting for more.
                buf->pos = b->pos;
                buf->tag = u->output.tag;

                zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc output buf %p",
                              buf->pos);

                b->pos += len;
                buf->last = b->pos;

                ctx->length -= len;

                // The count is skipped for an unknown length. With 10 bytes left, a piece of 12 is
                // refused and a piece of 4 leaves 6.
                if (ctx->rest != -1) {
                    if ((zlv_off_t) len > ctx->rest) {
                        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                      "upstream sent response body larger than indicated "
                                      "content length");
                        return ZLV_ERROR;
                    }

                    ctx->rest -= len;
                }
            }

            // The rest of this frame comes with the next read; state and type are kept, and that
            // read continues in this branch.
            if (ctx->length) {
                return ZLV_AGAIN;
            }

            ctx->frame_state = 0;

            if (ctx->padding) {
                ctx->state = zlv_http_grpc_st_padding;
                continue;
            }

            ctx->state = zlv_http_grpc_st_start;

            // Only a mark: the loop goes on, so frames behind this one are still read before the
            // end of the answer is reported.
            if (ctx->flags & ZLV_HTTP_V2_END_STREAM_FLAG) {
                ctx->done = 1;
            }

            continue;
        }

        if (ctx->type == ZLV_HTTP_V2_HEADERS_FRAME || ctx->type == ZLV_HTTP_V2_CONTINUATION_FRAME) {
            // trailers
            for (;;) {
                zlv_int_t rc = zlv_http_grpc_parse_header(r, ctx, b);

                if (rc == ZLV_AGAIN) {
                    return ZLV_AGAIN;
                }

                if (rc == ZLV_DECLINED) {
                    break;
                }

                if (rc == ZLV_OK) {
                    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                                  "grpc trailer: \"%V: %V\"", &ctx->name, &ctx->value);

                    // Names with a leading colon are for the header block; HTTP/2 does not allow
                    // them in trailers.
                    if (ctx->name.len && ctx->name.data[0] == ':') {
                        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                      "upstream sent invalid trailer \"%V: %V\"", &ctx->name,
                                      &ctx->value);
                        return ZLV_ERROR;
                    }

                    // bounded like a header block: 32 bytes of overhead a
                    // field, as HTTP/2 counts a header list
                    ctx->trailers_size += ctx->name.len + ctx->value.len + 32;

                    // The trailer "grpc-status: 0" counts 11 + 1 + 32 = 44 bytes. The overhead per
                    // field also bounds the number of very short fields.
                    if (ctx->trailers_size > u->conf->buffer_size) {
                        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                      "upstream sent too large trailer block, more than "
                                      "%uz bytes",
                                      u->conf->buffer_size);
                        return ZLV_ERROR;
                    }

                    zlv_http_header_elt_t *h =
                        zlv_http_grpc_push_field(ctx, &u->headers_in.trailers);
                    if (h == nullptr) {
                        return ZLV_ERROR;
                    }

                    continue;
                }

                if (rc == ZLV_HTTP_PARSE_HEADER_DONE) {
                    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc trailer done");

                    // A second header block is valid only as the end of the stream. The flag was
                    // noted from the HEADERS frame, while CONTINUATION frames may have come in
                    // between.
                    if (ctx->end_stream) {
                        ctx->done = 1;
                        break;
                    }

                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent trailer without end stream flag");
                    return ZLV_ERROR;
                }

                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "upstream sent invalid trailer");

                return ZLV_ERROR;
            }

            continue;
        }

        if (ctx->type == ZLV_HTTP_V2_RST_STREAM_FRAME) {
            zlv_int_t rc = zlv_http_grpc_parse_rst_stream(r, ctx, b);

            if (rc == ZLV_AGAIN) {
                return ZLV_AGAIN;
            }

            if (rc == ZLV_ERROR) {
                return ZLV_ERROR;
            }

            // A reset with error 0 after the complete answer is how an HTTP/2 server says that it
            // does not need the rest of the request body, so it is not an error. In any other case
            // the answer is cut short.
            if (ctx->error || !ctx->done) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream rejected request with error %ui", ctx->error);
                return ZLV_ERROR;
            }

            if (ctx->rst) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent frame for closed stream %ui", ctx->stream_id);
                return ZLV_ERROR;
            }

            ctx->rst = 1;

            continue;
        }

        zlv_int_t rc = zlv_http_grpc_control_frame(r, ctx, b);

        if (rc == ZLV_AGAIN) {
            return ZLV_AGAIN;
        }

        if (rc == ZLV_ERROR) {
            return ZLV_ERROR;
        }
    }
}

// ---------------------------------------------------------------------------
// Frame and payload parsers

zlv_int_t
zlv_http_grpc_parse_frame(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b)
{
    // Reads the nine bytes of a frame header, one state for each byte, so it can stop and resume
    // at any of them. On ZLV_OK the state is "payload" and length, type, flags and stream_id are
    // set; bytes of the payload are not touched.
    zlv_uint_t state = ctx->state;

    u_char *p;

    for (p = b->pos; p < b->last && state < zlv_http_grpc_st_payload; p++) {
        u_char ch = *p;

        switch (state) {
        case zlv_http_grpc_st_start:
            ctx->setting_id = 0;
            // The length has 24 bits with the highest byte first: 0x00, 0x12, 0x34 gives 0x1200 +
            // 0x34 = 4660. This first byte assigns and the next two add, so nothing is left of the
            // previous frame's length.
            ctx->length = (size_t) ch << 16;
            state = zlv_http_grpc_st_length_2;
            break;

        case zlv_http_grpc_st_length_2:
            ctx->length |= (size_t) ch << 8;
            state = zlv_http_grpc_st_length_3;
            break;

        case zlv_http_grpc_st_length_3:
            ctx->length |= ch;
            state = zlv_http_grpc_st_type;
            break;

        case zlv_http_grpc_st_type:
            ctx->type = ch;
            state = zlv_http_grpc_st_flags;
            break;

        case zlv_http_grpc_st_flags:
            ctx->flags = ch;
            state = zlv_http_grpc_st_stream_id;
            break;

        case zlv_http_grpc_st_stream_id:
            // The top bit of the stream id is reserved in HTTP/2 and is to be ignored on receipt,
            // hence the mask.
            ctx->stream_id = (zlv_uint_t) (ch & 0x7f) << 24;
            state = zlv_http_grpc_st_stream_id_2;
            break;

        case zlv_http_grpc_st_stream_id_2:
            ctx->stream_id |= (zlv_uint_t) ch << 16;
            state = zlv_http_grpc_st_stream_id_3;
            break;

        case zlv_http_grpc_st_stream_id_3:
            ctx->stream_id |= (zlv_uint_t) ch << 8;
            state = zlv_http_grpc_st_stream_id_4;
            break;

        case zlv_http_grpc_st_stream_id_4:
            ctx->stream_id |= ch;
            state = zlv_http_grpc_st_payload;
            break;
        }
    }

    b->pos = p;
    ctx->state = state;

    if (state < zlv_http_grpc_st_payload) {
        return ZLV_AGAIN;
    }

    // Our SETTINGS do not raise the maximum frame size, so the peer is held to HTTP/2's default of
    // 16384 bytes.
    if (ctx->length > ZLV_HTTP_V2_DEFAULT_FRAME_SIZE) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "upstream sent too large http2 frame: %uz", ctx->length);
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "grpc frame: %d, len: %uz, f:%d, i:%ui", ctx->type, ctx->length, ctx->flags,
                  ctx->stream_id);

    ctx->frame_state = 0;

    return ZLV_OK;
}

// Frame sub-states of a header block frame: its opening (padding length
// and priority of a HEADERS frame), the fields, the padding at its end.
enum zlv_http_grpc_header_state_e {
    // The priority part has five bytes, and frame_state counts through them: it starts at 2 and
    // reaches 7, which is zlv_http_grpc_hs_fields. The values between the two have no names of
    // their own, so the + 5 must stay.
    zlv_http_grpc_hs_start = 0,
    zlv_http_grpc_hs_pad_length,
    zlv_http_grpc_hs_priority,
    zlv_http_grpc_hs_fields = zlv_http_grpc_hs_priority + 5,
    zlv_http_grpc_hs_padding
};

// Walks one HEADERS or CONTINUATION frame. ZLV_OK: one field is in ctx->name and ctx->value, call
// again. ZLV_HTTP_PARSE_HEADER_DONE: the block is complete. ZLV_DECLINED: the frame is over, the
// block is not. ZLV_AGAIN and ZLV_ERROR have their usual meaning.
zlv_int_t
zlv_http_grpc_parse_header(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b)
{
    bool headers = ctx->type == ZLV_HTTP_V2_HEADERS_FRAME;

    if (ctx->frame_state == zlv_http_grpc_hs_start) {
        ctx->padding = 0;

        if (headers) {
            // A HEADERS frame opens a new block: the field parser starts afresh and END_STREAM is
            // noted. A CONTINUATION frame does none of this, so a field cut off by the end of the
            // last frame goes on in it.
            ctx->parsing_headers = 1;
            ctx->fragment_state = 0;
            ctx->end_stream = (ctx->flags & ZLV_HTTP_V2_END_STREAM_FLAG) ? 1 : 0;

            size_t min = (ctx->flags & ZLV_HTTP_V2_PADDED_FLAG ? 1 : 0)
                         + (ctx->flags & ZLV_HTTP_V2_PRIORITY_FLAG ? 5 : 0);

            if (ctx->length < min) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent too short http2 frame");
                return ZLV_ERROR;
            }
        }

        ctx->frame_state = zlv_http_grpc_hs_pad_length;
    }

    if (ctx->frame_state == zlv_http_grpc_hs_pad_length) {
        if (headers && (ctx->flags & ZLV_HTTP_V2_PADDED_FLAG)) {
            if (b->pos == b->last) {
                return ZLV_AGAIN;
            }

            ctx->padding = *b->pos++;
            ctx->length--;

            if (ctx->padding > ctx->length) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent http2 frame with too long padding: %d in frame %uz",
                              (int) ctx->padding, ctx->length);
                return ZLV_ERROR;
            }
        }

        ctx->frame_state = (headers && (ctx->flags & ZLV_HTTP_V2_PRIORITY_FLAG))
                               ? zlv_http_grpc_hs_priority
                               : zlv_http_grpc_hs_fields;
    }

    // stream dependency and weight: not used
    while (ctx->frame_state < zlv_http_grpc_hs_fields) {
        if (b->pos == b->last) {
            return ZLV_AGAIN;
        }

        b->pos++;
        ctx->length--;
        ctx->frame_state++;
    }

    while (ctx->frame_state == zlv_http_grpc_hs_fields) {
        if (ctx->length == ctx->padding) {
            // The frame's fields are used up. If this was the block's last frame, a field must not
            // be left half read; if more frames follow, a half-read field is normal.
            if (ctx->fragment_state != 0 && (ctx->flags & ZLV_HTTP_V2_END_HEADERS_FLAG)) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent truncated http2 header");
                return ZLV_ERROR;
            }

            ctx->frame_state = zlv_http_grpc_hs_padding;
            break;
        }

        // a field, possibly across frames; the parser sees only this
        // frame's part of the buffer
        zlv_buf_t frag = *b;
        size_t payload = ctx->length - ctx->padding;

        if ((size_t) (frag.last - frag.pos) > payload) {
            frag.last = frag.pos + payload;
        }

        zlv_int_t rc = zlv_http_grpc_parse_fragment(r, ctx, &frag);

        // The bytes taken by the field parser are charged to the frame, and the real buffer moves
        // on by as many.
        ctx->length -= frag.pos - b->pos;
        b->pos = frag.pos;

        // A complete field or an error goes straight to the caller. frame_state stays at the
        // fields, so the next call continues with the byte behind this field.
        if (rc != ZLV_AGAIN) {
            return rc;
        }

        // The field parser wants more, and the frame still has bytes that have not arrived. If the
        // frame has none left, the loop turns once more and ends it through the test at its top.
        if (ctx->length != ctx->padding) {
            return ZLV_AGAIN;
        }
    }

    // the padding of the frame
    while (ctx->padding) {
        if (b->pos == b->last) {
            return ZLV_AGAIN;
        }

        b->pos++;
        ctx->padding--;
        ctx->length--;
    }

    // Back to a frame start before either result is returned, so that the caller's next step reads
    // a new frame header.
    ctx->state = zlv_http_grpc_st_start;
    ctx->frame_state = zlv_http_grpc_hs_start;

    if (ctx->flags & ZLV_HTTP_V2_END_HEADERS_FLAG) {
        ctx->parsing_headers = 0;
        return ZLV_HTTP_PARSE_HEADER_DONE;
    }

    // the block goes on in a CONTINUATION frame
    return ZLV_DECLINED;
}

// Decodes HPACK up to the end of one field. ZLV_OK leaves b->pos behind the field; ZLV_AGAIN means
// that all bytes were used and the position is kept in ctx. Names come from the static table or
// from the block, and strings are gathered in memory of the request's pool, so they outlast the
// buffer.
zlv_int_t
zlv_http_grpc_parse_fragment(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b)
{
    // states: 0 first byte; 1 index continuation; 2-5 name length; 6 name
    // string; 8-11 value length; 12 value string
    zlv_uint_t state = ctx->fragment_state;
    zlv_str_t *str;

    for (u_char *p = b->pos; p < b->last; p++) {
        u_char ch = *p;

        switch (state) {
        case 0: {
            ctx->index = 0;
            ctx->literal = 0;
            ctx->name.len = 0;
            ctx->value.len = 0;

            zlv_uint_t prefix;

            if (ch & 0x80) {
                // indexed field
                prefix = 0x7f;
                ctx->index = ch & prefix;

            } else if (ch & 0x40) {
                // literal with incremental indexing
                prefix = 0x3f;
                ctx->index = ch & prefix;
                ctx->literal = 1;

            } else if (ch & 0x20) {
                // dynamic table size update: only 0 fits our table size
                if ((ch & 0x1f) != 0) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent invalid http2 table size update");
                    return ZLV_ERROR;
                }

                continue;

            } else {
                // literal without indexing or never indexed
                prefix = 0x0f;
                ctx->index = ch & prefix;
                ctx->literal = 1;
            }

            // HPACK integers: a prefix with all bits set means that the number goes on in further
            // bytes. For a literal with a four-bit prefix, 0x0f 0x10 gives 15 + 16 = 31.
            if (ctx->index == prefix) {
                ctx->field_length = prefix;
                state = 1;
                ctx->field_rest = 0;
                break;
            }

            // A literal with index 0 brings its own name as a string. An indexed field with index
            // 0 is not caught here and is refused at index_done.
            if (ctx->index == 0 && ctx->literal) {
                state = 2;
                break;
            }

            goto index_done;
        }

        case 1:
            ctx->field_length += (size_t) (ch & 0x7f) << (ctx->field_rest * 7);

            if (ch & 0x80) {
                // The groups are counted so that the shift stays small: an index of more than four
                // such bytes is refused long before the sum could overflow.
                if (++ctx->field_rest == 4) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent http2 table index with length overflow");
                    return ZLV_ERROR;
                }
                break;
            }

            ctx->index = ctx->field_length;

        index_done:
            // The static table has entries 1 to 61. Higher numbers would mean the dynamic table,
            // which is empty at size 0.
            if (ctx->index == 0 || ctx->index > 61) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent invalid http2 table index: %ui", ctx->index);
                return ZLV_ERROR;
            }

            ctx->name = *zlv_http_v2_get_static_name(ctx->index);

            // A fully indexed field is complete with its number. A literal takes only the name
            // from the table and goes on with its value in state 8.
            if (!ctx->literal) {
                ctx->value = *zlv_http_v2_get_static_value(ctx->index);
                b->pos = p + 1;
                ctx->fragment_state = 0;
                return ZLV_OK;
            }

            state = 8;
            break;

        case 2: // name length, first byte
        case 8: // value length, first byte
            // The top bit says that the string is Huffman coded; the other seven are its length
            // or, when all are set, the start of a longer number. Name and value share this code,
            // with the value states 6 above the name states.
            ctx->field_huffman = (ch & 0x80) ? 1 : 0;
            ctx->field_length = ch & 0x7f;

            if (ctx->field_length == 0x7f) {
                ctx->field_rest = 0;
                state++;
                break;
            }

            goto length_done;

        case 3:
        case 4:
        case 5:
        case 9:
        case 10:
        case 11:
            ctx->field_length += (size_t) (ch & 0x7f) << (ctx->field_rest * 7);
            ctx->field_rest++;

            if (ch & 0x80) {
                // Three further bytes are the limit. The largest length is therefore 127 + 127 +
                // 127 * 128 + 127 * 16384 = 2097278.
                if (state == 5 || state == 11) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent http2 table index with length overflow");
                    return ZLV_ERROR;
                }

                state++;
                break;
            }

        length_done : {
            // The shortest Huffman code has five bits, so n coded bytes give at most n * 8 / 5
            // characters: 10 bytes give up to 16. One more byte is for the closing zero.
            size_t size = ctx->field_huffman ? ctx->field_length * 8 / 5 : ctx->field_length;

            auto *s = (u_char *) zlv_pnalloc(r->pool, size + 1);
            if (s == nullptr) {
                return ZLV_ERROR;
            }

            str = (state < 8) ? &ctx->name : &ctx->value;

            str->data = s;
            str->len = 0;

            ctx->field_end = s;
            ctx->field_rest = ctx->field_length;
            ctx->field_state = 0;

            state = (state < 8) ? 6 : 12;

            // An empty string has no bytes to wait for. It is finished at once, while p still
            // stands on the length byte; otherwise the first byte of the next item would be taken
            // for part of it.
            if (ctx->field_rest == 0) {
                goto string_done;
            }

            break;
        }

        case 6:
        case 12:
            if (ctx->field_rest) {
                // Takes as much of the string as this piece of input holds. The decoder keeps its
                // bit state in ctx->field_state between pieces and is told when the last one
                // comes, so that it can check the ending.
                size_t n = zlv_min((size_t) (b->last - p), ctx->field_rest);

                if (ctx->field_huffman) {
                    if (zlv_http_huff_decode(&ctx->field_state, p, n, &ctx->field_end,
                                             ctx->field_rest == n, r->connection->log)
                        != ZLV_OK)
                    {
                        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                      "upstream sent invalid encoded header");
                        return ZLV_ERROR;
                    }

                } else {
                    ctx->field_end = zlv_cpymem(ctx->field_end, p, n);
                }

                ctx->field_rest -= n;
                // The loop's own p++ adds the missing one. At string_done p thus stands on the
                // last byte used, and p + 1 is the next field in both ways of getting there.
                p += n - 1;

                if (ctx->field_rest) {
                    break;
                }
            }

        string_done:
            str = (state == 6) ? &ctx->name : &ctx->value;
            // The length is that of the decoded text, which for a Huffman string differs from the
            // length on the wire.
            str->len = ctx->field_end - str->data;
            *ctx->field_end = '\0';

            if (state == 6) {
                if (zlv_http_grpc_validate_header_name(r, str) != ZLV_OK) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "upstream sent invalid header: \"%V\"", str);
                    return ZLV_ERROR;
                }

                // The name is done and the value's length byte comes next. A name from the static
                // table joins here from its own branch.
                state = 8;
                break;
            }

            if (zlv_http_grpc_validate_header_value(r, str) != ZLV_OK) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent invalid header value: \"%V\"", str);
                return ZLV_ERROR;
            }

            b->pos = p + 1;
            ctx->fragment_state = 0;

            return ZLV_OK;
        }
    }

    // The input ended inside a field or just before one. In the second case the saved state is 0,
    // which is how the caller tells a clean end of the block from a truncated one.
    b->pos = b->last;
    ctx->fragment_state = state;

    return ZLV_AGAIN;
}

// Accepts visible ASCII without capitals. A colon passes in the first place alone, so ":status" is
// valid here and the callers decide which such names they take. An empty name is refused.
zlv_int_t
zlv_http_grpc_validate_header_name(zlv_http_request_t *, zlv_str_t *s)
{
    if (s->len == 0) {
        return ZLV_ERROR;
    }

    for (size_t i = 0; i < s->len; i++) {
        u_char ch = s->data[i];

        if (ch == ':' && i == 0) {
            continue;
        }

        // names are lower case in HTTP/2
        if (ch <= 0x20 || ch >= 0x7f || ch == ':' || (ch >= 'A' && ch <= 'Z')) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// An empty value is valid. A line break or zero byte is refused, since the client may be answered
// over HTTP/1, where it would split the header.
zlv_int_t
zlv_http_grpc_validate_header_value(zlv_http_request_t *, zlv_str_t *s)
{
    for (size_t i = 0; i < s->len; i++) {
        u_char ch = s->data[i];

        if (ch == '\0' || ch == CR || ch == LF) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// The payload of a RST_STREAM or WINDOW_UPDATE frame: one 32-bit value,
// read across calls (frame_state counts its bytes). ZLV_OK at the frame's
// end, with the parser at a frame start.
zlv_int_t
zlv_http_grpc_parse_uint32(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b,
                           const char *what, zlv_uint_t *value)
{
    if (ctx->frame_state == 0) {
        // The length is checked once, before the first byte. The counter then runs from 1 to 5,
        // and the value lives in ctx, so a frame split after two bytes goes on correctly.
        if (ctx->length != 4) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent %s frame with invalid length: %uz", what, ctx->length);
            return ZLV_ERROR;
        }

        ctx->frame_state = 1;
        *value = 0;
    }

    while (ctx->frame_state < 5) {
        if (b->pos == b->last) {
            return ZLV_AGAIN;
        }

        *value = (*value << 8) | *b->pos++;
        ctx->frame_state++;
    }

    ctx->length = 0;
    ctx->state = zlv_http_grpc_st_start;

    return ZLV_OK;
}

// Leaves the error code in ctx->error. What a reset means depends on the phase, so the judgement
// is left to the callers.
zlv_int_t
zlv_http_grpc_parse_rst_stream(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b)
{
    zlv_int_t rc = zlv_http_grpc_parse_uint32(r, ctx, b, "rst stream", &ctx->error);

    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc error: %ui", ctx->error);

    return ZLV_OK;
}

zlv_int_t
zlv_http_grpc_parse_goaway(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b)
{
    // GOAWAY concerns the whole connection, hence stream 0. Eight bytes are the fixed part, the
    // last stream id and the error code; more may follow.
    if (ctx->frame_state == 0) {
        if (ctx->stream_id) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent goaway frame with non-zero stream id: %ui",
                          ctx->stream_id);
            return ZLV_ERROR;
        }

        if (ctx->length < 8) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent goaway frame with invalid length: %uz", ctx->length);
            return ZLV_ERROR;
        }

        ctx->frame_state = 1;
        ctx->error = 0;
        ctx->window_update = 0;
    }

    // the last stream id (kept in stream_id once read) and the error code
    while (ctx->frame_state < 9) {
        if (b->pos == b->last) {
            return ZLV_AGAIN;
        }

        u_char ch = *b->pos++;
        ctx->length--;

        if (ctx->frame_state < 5) {
            // Bytes 1 to 4 make up the last stream id and 5 to 8 the error code, both with the
            // highest byte first.
            ctx->window_update = (ctx->window_update << 8) | ch;
        } else {
            ctx->error = (ctx->error << 8) | ch;
        }

        ctx->frame_state++;
    }

    if (ctx->frame_state == 9) {
        // Done once, when frame_state is 9. It then moves to 10, so a later call that skips the
        // remaining payload comes past here without touching stream_id again.
        ctx->stream_id = ctx->window_update & 0x7fffffff;
        ctx->window_update = 0;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc goaway: %ui, stream %ui",
                      ctx->error, ctx->stream_id);

        ctx->frame_state = 10;
    }

    // debug data, skipped
    return zlv_http_grpc_skip_frame(ctx, b);
}

zlv_int_t
zlv_http_grpc_parse_window_update(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b)
{
    // The increment is read as 32 bits, and its reserved top bit is dropped before use.
    zlv_int_t rc = zlv_http_grpc_parse_uint32(r, ctx, b, "window update", &ctx->window_update);

    if (rc != ZLV_OK) {
        return rc;
    }

    ctx->window_update &= 0x7fffffff;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc window update: %ui",
                  ctx->window_update);

    if (ctx->stream_id) {
        // HTTP/2 windows must not pass the maximum, so the test is made before the addition. The
        // stream window may be negative here, and then the allowed increment is larger by that
        // amount.
        if (ctx->window_update > (size_t) ZLV_HTTP_V2_MAX_WINDOW - ctx->send_window) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent too large window update");
            return ZLV_ERROR;
        }

        ctx->send_window += (ssize_t) ctx->window_update;

    } else {
        // The same for the connection's window. A window of 65535 takes an increment of up to
        // 2147418112 and not one more.
        if (ctx->window_update > ZLV_HTTP_V2_MAX_WINDOW - ctx->connection->send_window) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent too large window update");
            return ZLV_ERROR;
        }

        ctx->connection->send_window += ctx->window_update;
    }

    ctx->length = 0;
    ctx->state = zlv_http_grpc_st_start;

    return ZLV_OK;
}

// Applies the peer's SETTINGS and queues the acknowledgement. Of the settings only the initial
// window size matters here; the others are read and passed over.
zlv_int_t
zlv_http_grpc_parse_settings(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b)
{
    if (ctx->frame_state == 0) {
        if (ctx->stream_id) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent settings frame with non-zero stream id: %ui",
                          ctx->stream_id);
            return ZLV_ERROR;
        }

        // The peer's answer to the SETTINGS in our connection start. It has no payload and is not
        // acknowledged in turn.
        if (ctx->flags & ZLV_HTTP_V2_ACK_FLAG) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc settings ack");

            if (ctx->length != 0) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent settings frame with ack flag and non-zero length: "
                              "%uz",
                              ctx->length);
                return ZLV_ERROR;
            }

            ctx->state = zlv_http_grpc_st_start;
            return ZLV_OK;
        }

        if (ctx->length % ZLV_HTTP_V2_SETTINGS_PARAM_SIZE) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent settings frame with invalid length: %uz", ctx->length);
            return ZLV_ERROR;
        }

        // Counted only while no sent buffer is free for another use. The counter passes with
        // values 0 to 1001, so 1002 such frames are taken and the next is refused; this bounds the
        // acknowledgements a peer can make us queue without reading them.
        if (ctx->free == nullptr && ctx->settings++ > ZLV_HTTP_GRPC_MAX_CONTROL) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent too many settings frames");
            return ZLV_ERROR;
        }

        ctx->frame_state = 1;
    }

    while (ctx->length) {
        // an entry: 2 bytes of id, 4 of value
        while (ctx->frame_state < 7) {
            if (b->pos == b->last) {
                return ZLV_AGAIN;
            }

            u_char ch = *b->pos++;

            if (ctx->frame_state == 1) {
                ctx->setting_id = ch;
                ctx->setting_value = 0;
            } else if (ctx->frame_state == 2) {
                ctx->setting_id = (ctx->setting_id << 8) | ch;
            } else {
                ctx->setting_value = (ctx->setting_value << 8) | ch;
            }

            ctx->frame_state++;
        }

        // The length falls by a whole entry at a time. frame_state goes back to 1 and not to 0,
        // since 0 would run the checks for the start of the frame again.
        ctx->length -= ZLV_HTTP_V2_SETTINGS_PARAM_SIZE;
        ctx->frame_state = 1;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc setting: %ui %ui",
                      ctx->setting_id, ctx->setting_value);

        if (ctx->setting_id == ZLV_HTTP_V2_INIT_WINDOW_SIZE_SETTING) {
            if (ctx->setting_value > ZLV_HTTP_V2_MAX_WINDOW) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent settings frame with too large initial window "
                              "size: %ui",
                              ctx->setting_value);
                return ZLV_ERROR;
            }

            // The new size applies to a stream that is already open, so its window moves by the
            // difference. From 65535 to 1048576 it gains 983041 bytes; a smaller size takes bytes
            // away and may leave it below zero.
            ssize_t window_update =
                (ssize_t) ctx->setting_value - (ssize_t) ctx->connection->init_window;

            if (window_update > 0
                && ctx->send_window > (ssize_t) ZLV_HTTP_V2_MAX_WINDOW - window_update) {
                zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                              "upstream sent settings frame with too large initial window "
                              "size: %ui",
                              ctx->setting_value);
                return ZLV_ERROR;
            }

            ctx->send_window += window_update;
            // Kept on the connection, for later requests on it as well as for the next difference.
            ctx->connection->init_window = ctx->setting_value;
        }
    }

    ctx->state = zlv_http_grpc_st_start;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc send settings ack");

    // The acknowledgement is queued after the settings have been applied, and a frame without
    // entries gets one too.
    return zlv_http_grpc_send_settings_ack(r, ctx);
}

zlv_int_t
zlv_http_grpc_parse_ping(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx, zlv_buf_t *b)
{
    if (ctx->frame_state == 0) {
        if (ctx->stream_id) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent ping frame with non-zero stream id: %ui", ctx->stream_id);
            return ZLV_ERROR;
        }

        // The checks of a PING: it belongs to the connection, carries exactly eight bytes and must
        // not be an acknowledgement, as we send no PING of our own.
        if (ctx->length != 8) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent ping frame with invalid length: %uz", ctx->length);
            return ZLV_ERROR;
        }

        if (ctx->flags & ZLV_HTTP_V2_ACK_FLAG) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "upstream sent ping frame with ack flag");
            return ZLV_ERROR;
        }

        // The same bound as for SETTINGS, with a counter of its own.
        if (ctx->free == nullptr && ctx->pings++ > ZLV_HTTP_GRPC_MAX_CONTROL) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "upstream sent too many ping frames");
            return ZLV_ERROR;
        }

        ctx->frame_state = 1;
    }

    while (ctx->frame_state < 9) {
        if (b->pos == b->last) {
            return ZLV_AGAIN;
        }

        // The eight bytes are kept because the acknowledgement has to return them unchanged.
        ctx->ping_data[ctx->frame_state - 1] = *b->pos++;
        ctx->frame_state++;
    }

    ctx->length = 0;
    ctx->state = zlv_http_grpc_st_start;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc ping");
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc send ping ack");

    return zlv_http_grpc_send_ping_ack(r, ctx);
}

// ---------------------------------------------------------------------------
// Control frames

zlv_buf_t *
zlv_http_grpc_queue_control(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx)
{
    // Only queues: the frame goes out when the output filter next runs, and the callers of the
    // parsers post the write event for that. Adding at the end keeps the acknowledgements in the
    // order of the frames they answer.
    zlv_chain_t *cl = zlv_http_grpc_get_buf(r, ctx);
    if (cl == nullptr) {
        return nullptr;
    }

    zlv_chain_t **ll = &ctx->out;
    while (*ll) {
        ll = &(*ll)->next;
    }

    *ll = cl;
    cl->next = nullptr;

    return cl->buf;
}

zlv_int_t
zlv_http_grpc_send_settings_ack(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx)
{
    zlv_buf_t *b = zlv_http_grpc_queue_control(r, ctx);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    b->last = zlv_http_v2_write_len_and_type(b->last, 0, ZLV_HTTP_V2_SETTINGS_FRAME);
    *b->last++ = ZLV_HTTP_V2_ACK_FLAG;
    b->last = zlv_http_v2_write_sid(b->last, 0);

    return ZLV_OK;
}

zlv_int_t
zlv_http_grpc_send_ping_ack(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx)
{
    zlv_buf_t *b = zlv_http_grpc_queue_control(r, ctx);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    b->last = zlv_http_v2_write_len_and_type(b->last, 8, ZLV_HTTP_V2_PING_FRAME);
    *b->last++ = ZLV_HTTP_V2_ACK_FLAG;
    b->last = zlv_http_v2_write_sid(b->last, 0);
    // 9 + 8 = 17 bytes, which fits the 26 of a control buffer.
    b->last = zlv_cpymem(b->last, ctx->ping_data, 8);

    return ZLV_OK;
}

// Brings both receive windows back to the maximum with up to two frames in one buffer: 2 * (9 + 4)
// = 26 bytes. The input filter calls it when either window runs low, and the other is topped up
// along with it.
zlv_int_t
zlv_http_grpc_send_window_update(zlv_http_request_t *r, zlv_http_grpc_ctx_t *ctx)
{
    zlv_buf_t *b = zlv_http_grpc_queue_control(r, ctx);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    // The increment is what has been used since the last update: a window that is 1000000 below
    // the maximum gets 1000000.
    size_t conn_inc = ZLV_HTTP_V2_MAX_WINDOW - ctx->connection->recv_window;
    size_t stream_inc = ZLV_HTTP_V2_MAX_WINDOW - ctx->recv_window;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "grpc send window update: %uz %uz",
                  conn_inc, stream_inc);

    // a zero increment is a protocol error: such a frame is not written
    if (conn_inc) {
        b->last = zlv_http_v2_write_len_and_type(b->last, 4, ZLV_HTTP_V2_WINDOW_UPDATE_FRAME);
        *b->last++ = 0;
        b->last = zlv_http_v2_write_sid(b->last, 0);
        b->last = zlv_http_v2_write_uint32(b->last, (uint32_t) conn_inc);
    }

    if (stream_inc) {
        b->last = zlv_http_v2_write_len_and_type(b->last, 4, ZLV_HTTP_V2_WINDOW_UPDATE_FRAME);
        *b->last++ = 0;
        b->last = zlv_http_v2_write_sid(b->last, ctx->id);
        b->last = zlv_http_v2_write_uint32(b->last, (uint32_t) stream_inc);
    }

    // Our count must follow what the peer will believe after the update. The connection's value
    // stays with the connection, where the next request on it finds it.
    ctx->connection->recv_window = ZLV_HTTP_V2_MAX_WINDOW;
    ctx->recv_window = ZLV_HTTP_V2_MAX_WINDOW;

    return ZLV_OK;
}

void
zlv_http_grpc_abort_request(zlv_http_request_t *r)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "abort grpc request");
}

void
zlv_http_grpc_finalize_request(zlv_http_request_t *r, zlv_int_t)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "finalize grpc request");
}

// ---------------------------------------------------------------------------
// The variable

zlv_int_t
zlv_http_grpc_internal_trailers_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                         uintptr_t)
{
    // The value of $grpc_internal_trailers. A client that sent "TE: gzip, trailers" gives
    // "trailers"; without that word the variable is not found. HTTP/2 allows no other value for
    // TE, so the client's own text is not passed on.
    zlv_http_header_elt_t *te = r->headers_in.te;

    if (te == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    if (zlv_strlcasestrn(te->value.data, te->value.data + te->value.len, (u_char *) "trailers",
                         8 - 1)
        == nullptr)
    {
        v->not_found = 1;
        return ZLV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    v->data = (u_char *) "trailers";
    v->len = sizeof("trailers") - 1;

    return ZLV_OK;
}

zlv_int_t
zlv_http_grpc_add_variables(zlv_conf_t *cf)
{
    return zlv_http_add_variables(cf, zlv_http_grpc_vars);
}

// ---------------------------------------------------------------------------
// Configuration

char *
zlv_http_grpc_pass(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *glcf = (zlv_http_grpc_loc_conf_t *) conf;

    // One of the two is set once a grpc_pass has been read, for a fixed target or for one with
    // variables.
    if (glcf->upstream.upstream || glcf->grpc_lengths) {
        return (char *) "is duplicate";
    }

    auto *value = (zlv_str_t *) cf->args->elts;
    zlv_str_t *url = &value[1];

    // ZLV_OK means that the target holds variables and its codes are in grpc_lengths and
    // grpc_values. With any other result but an error, the target is fixed and is handled below.
    zlv_int_t rc = zlv_http_upstream_pass_start(cf, zlv_http_grpc_handler, url, &glcf->grpc_lengths,
                                                &glcf->grpc_values);
    if (rc == ZLV_ERROR) {
        return ZLV_CONF_ERROR;
    }

    if (rc == ZLV_OK) {
        // the scheme, and so the need of TLS, is known only per request
        glcf->ssl = 1;
        return ZLV_CONF_OK;
    }

    size_t add = 0;

    // The scheme is cut off before the address is parsed. A target without one is taken as clear
    // text.
    if (zlv_strncasecmp(url->data, (u_char *) "grpc://", 7) == 0) {
        add = 7;

    } else if (zlv_strncasecmp(url->data, (u_char *) "grpcs://", 8) == 0) {
        glcf->ssl = 1;
        add = 8;
    }

    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));

    u.url.len = url->len - add;
    u.url.data = url->data + add;
    u.no_resolve = 1;

    // The address may also be the name of a configured upstream group, so it is registered and not
    // looked up here.
    glcf->upstream.upstream = zlv_http_upstream_add(cf, &u, 0);
    if (glcf->upstream.upstream == nullptr) {
        return ZLV_CONF_ERROR;
    }

    if (zlv_http_grpc_set_host(cf->pool, &u, &glcf->host) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Zero-filled memory is the starting value for what is not set here, such as host_set and the bit
// masks. The unset marks tell the merge that a directive was not given, which a plain 0 or null
// could not.
void *
zlv_http_grpc_create_loc_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_http_grpc_loc_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_grpc_loc_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    conf->upstream.next_upstream_tries = ZLV_CONF_UNSET_UINT;

    conf->upstream.local = (zlv_http_upstream_local_t *) ZLV_CONF_UNSET_PTR;
    conf->upstream.socket_keepalive = ZLV_CONF_UNSET;
    conf->upstream.next_upstream_timeout = ZLV_CONF_UNSET_MSEC;
    conf->upstream.connect_timeout = ZLV_CONF_UNSET_MSEC;
    conf->upstream.send_timeout = ZLV_CONF_UNSET_MSEC;
    conf->upstream.read_timeout = ZLV_CONF_UNSET_MSEC;

    conf->upstream.buffer_size = ZLV_CONF_UNSET_SIZE;

    conf->upstream.hide_headers = (zlv_array_t *) ZLV_CONF_UNSET_PTR;
    conf->upstream.pass_headers = (zlv_array_t *) ZLV_CONF_UNSET_PTR;

    conf->upstream.intercept_errors = ZLV_CONF_UNSET;

    zlv_http_upstream_ssl_conf_unset(&conf->upstream, &conf->ssl_conf);

    // fixed: the body is streamed and the answer relayed as it comes
    conf->upstream.cyclic_temp_file = 0;
    // These are definite values and not unset marks, and none of the grpc_ directives listed in
    // the table changes them.
    conf->upstream.buffering = 0;
    conf->upstream.ignore_client_abort = 0;
    conf->upstream.send_lowat = 0;
    conf->upstream.bufs.num = 0;
    conf->upstream.busy_buffers_size = 0;
    conf->upstream.max_temp_file_size = 0;
    conf->upstream.temp_file_write_size = 0;
    conf->upstream.pass_request_headers = 1;
    conf->upstream.pass_request_body = 1;
    conf->upstream.force_ranges = 0;
    conf->upstream.pass_trailers = 1;
    conf->upstream.preserve_output = 1;
    conf->upstream.change_buffering = 0;

    // Unset differs from null here: it means that this level has no grpc_set_header, and the merge
    // then takes the parent's headers.
    conf->headers_source = (zlv_array_t *) ZLV_CONF_UNSET_PTR;

    zlv_str_set(&conf->upstream.module, "grpc");

    return conf;
}

// Completes a location from its parent: upstream values, TLS settings, hidden headers, the target
// for unnamed locations and last the request headers. prev may be changed too, to share a header
// set.
char *
zlv_http_grpc_merge_loc_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_http_grpc_loc_conf_t *) parent;
    auto *conf = (zlv_http_grpc_loc_conf_t *) child;

    zlv_http_upstream_merge_peer_conf(&conf->upstream, &prev->upstream);

    zlv_conf_merge_bitmask_value(conf->upstream.ignore_headers, prev->upstream.ignore_headers,
                                 ZLV_CONF_BITMASK_SET);

    zlv_conf_merge_value(conf->upstream.intercept_errors, prev->upstream.intercept_errors, 0);

    // The protocol name offered in the TLS handshake, by which the server learns that HTTP/2
    // follows.
    zlv_str_t alpn = zlv_string(ZLV_HTTP_V2_ALPN_PROTO);

    if (zlv_http_upstream_merge_ssl(cf, &conf->upstream, &conf->ssl_conf, &prev->upstream,
                                    &prev->ssl_conf, conf->ssl, &alpn)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    zlv_hash_init_t hash;
    hash.max_size = 512;
    hash.bucket_size = zlv_align(64, zlv_cacheline_size);
    hash.name = (char *) "grpc_headers_hash";

    if (zlv_http_upstream_hide_headers_hash(cf, &conf->upstream, &prev->upstream,
                                            zlv_http_grpc_hide_headers, &hash)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    auto *clcf =
        (zlv_http_core_loc_conf_t *) zlv_http_conf_get_module_loc_conf(cf, zlv_http_core_module);

    // An unnamed location, such as an `if` block, without a target of its own takes the parent's.
    // The parts of the target are taken together, since host, scheme and codes belong to one
    // grpc_pass.
    if (clcf->noname && conf->upstream.upstream == nullptr && conf->grpc_lengths == nullptr) {
        conf->upstream.upstream = prev->upstream.upstream;
        conf->host = prev->host;

        conf->grpc_lengths = prev->grpc_lengths;
        conf->grpc_values = prev->grpc_values;

        conf->ssl = prev->ssl;
    }

    // A limit_except block has inherited the target but has no handler, so its requests would not
    // reach this module.
    if (clcf->lmt_excpt && clcf->handler == nullptr
        && (conf->upstream.upstream || conf->grpc_lengths)) {
        clcf->handler = zlv_http_grpc_handler;
    }

    // The headers are inherited as a whole or not at all: a single grpc_set_header at this level
    // replaces the parent's list. host_set goes with the list it was computed from.
    if (conf->headers_source == ZLV_CONF_UNSET_PTR) {
        conf->headers = prev->headers;
        conf->headers_source = prev->headers_source;
        conf->host_set = prev->host_set;
    }

    // A set taken over ready-made from the parent has its hash already and is not built again.
    if (conf->headers.hash.buckets == nullptr) {
        if (conf->headers_source && conf->headers_source != ZLV_CONF_UNSET_PTR) {
            auto *kv = (zlv_keyval_t *) conf->headers_source->elts;

            for (zlv_uint_t i = 0; i < conf->headers_source->nelts; i++) {
                // Names are compared without regard to case. This has to be found out now, because
                // the request builder looks at host_set and not at the list.
                if (kv[i].key.len == 4
                    && zlv_strncasecmp(kv[i].key.data, (u_char *) "Host", 4) == 0) {
                    conf->host_set = 1;
                }
            }
        }

        if (zlv_http_upstream_init_headers(cf, conf->headers_source, &conf->headers,
                                           zlv_http_grpc_headers, &hash)
            != ZLV_OK)
        {
            return ZLV_CONF_ERROR;
        }

        // siblings that set nothing share the set built for the first
        if (prev->headers.hash.buckets == nullptr && conf->headers_source == prev->headers_source) {
            prev->headers = conf->headers;
            prev->host_set = conf->host_set;
        }
    }

    return ZLV_CONF_OK;
}

} // namespace
