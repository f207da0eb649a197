// zlv_http_v2.h -- the records of HTTP/2: the connection with its frame
// reader and HPACK table, streams and their priority nodes, queued output
// frames, the module's configuration records, and the operations that the
// connection, stream, body and output files share.
//
// One client connection that speaks HTTP/2 owns a zlv_http_v2_connection_t
// (its `data`); every stream's request runs on a fake connection record of
// its own, a copy of the client connection whose `data` is the request. The
// real connection is read and written only by the HTTP/2 code: requests
// hand their output to the fake connection's chain sender, which queues
// frames on the real one.
//
// Subtle: everything of a connection runs in the worker's event-loop thread;
// the `blocked` flag is what keeps handlers from re-entering the output
// queue or finalizing the connection while another of them is in it.
#pragma once

#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "http/zlv_http.h"

#define ZLV_HTTP_V2_ALPN_PROTO "\x02h2"

#define ZLV_HTTP_V2_STATE_BUFFER_SIZE 16

#define ZLV_HTTP_V2_DEFAULT_FRAME_SIZE (1 << 14)
#define ZLV_HTTP_V2_MAX_FRAME_SIZE     ((1 << 24) - 1)

#define ZLV_HTTP_V2_INT_OCTETS 4
#define ZLV_HTTP_V2_MAX_FIELD  (127 + (1 << (ZLV_HTTP_V2_INT_OCTETS - 1) * 7) - 1)

#define ZLV_HTTP_V2_STREAM_ID_SIZE 4

#define ZLV_HTTP_V2_FRAME_HEADER_SIZE 9
#define ZLV_HTTP_V2_FRAME_BUFFER_SIZE 24

#define ZLV_HTTP_V2_DEFAULT_WINDOW 65535
#define ZLV_HTTP_V2_MAX_WINDOW     ((1U << 31) - 1)

#define ZLV_HTTP_V2_TABLE_SIZE 4096

#define ZLV_HTTP_V2_MAX_FRAMES 10000

// Frame types.
#define ZLV_HTTP_V2_DATA_FRAME          0x0
#define ZLV_HTTP_V2_HEADERS_FRAME       0x1
#define ZLV_HTTP_V2_PRIORITY_FRAME      0x2
#define ZLV_HTTP_V2_RST_STREAM_FRAME    0x3
#define ZLV_HTTP_V2_SETTINGS_FRAME      0x4
#define ZLV_HTTP_V2_PUSH_PROMISE_FRAME  0x5
#define ZLV_HTTP_V2_PING_FRAME          0x6
#define ZLV_HTTP_V2_GOAWAY_FRAME        0x7
#define ZLV_HTTP_V2_WINDOW_UPDATE_FRAME 0x8
#define ZLV_HTTP_V2_CONTINUATION_FRAME  0x9

// Frame flags.
#define ZLV_HTTP_V2_NO_FLAG          0x00
#define ZLV_HTTP_V2_ACK_FLAG         0x01
#define ZLV_HTTP_V2_END_STREAM_FLAG  0x01
#define ZLV_HTTP_V2_END_HEADERS_FLAG 0x04
#define ZLV_HTTP_V2_PADDED_FLAG      0x08
#define ZLV_HTTP_V2_PRIORITY_FLAG    0x20

// Error codes of RST_STREAM and GOAWAY.
#define ZLV_HTTP_V2_NO_ERROR            0x0
#define ZLV_HTTP_V2_PROTOCOL_ERROR      0x1
#define ZLV_HTTP_V2_INTERNAL_ERROR      0x2
#define ZLV_HTTP_V2_FLOW_CTRL_ERROR     0x3
#define ZLV_HTTP_V2_SETTINGS_TIMEOUT    0x4
#define ZLV_HTTP_V2_STREAM_CLOSED       0x5
#define ZLV_HTTP_V2_SIZE_ERROR          0x6
#define ZLV_HTTP_V2_REFUSED_STREAM      0x7
#define ZLV_HTTP_V2_CANCEL              0x8
#define ZLV_HTTP_V2_COMP_ERROR          0x9
#define ZLV_HTTP_V2_CONNECT_ERROR       0xa
#define ZLV_HTTP_V2_ENHANCE_YOUR_CALM   0xb
#define ZLV_HTTP_V2_INADEQUATE_SECURITY 0xc
#define ZLV_HTTP_V2_HTTP_1_1_REQUIRED   0xd

// SETTINGS parameters.
#define ZLV_HTTP_V2_SETTINGS_PARAM_SIZE       6
#define ZLV_HTTP_V2_HEADER_TABLE_SIZE_SETTING 0x1
#define ZLV_HTTP_V2_ENABLE_PUSH_SETTING       0x2
#define ZLV_HTTP_V2_MAX_STREAMS_SETTING       0x3
#define ZLV_HTTP_V2_INIT_WINDOW_SIZE_SETTING  0x4
#define ZLV_HTTP_V2_MAX_FRAME_SIZE_SETTING    0x5
#define ZLV_HTTP_V2_HEADER_LIST_SIZE_SETTING  0x6

#define ZLV_HTTP_V2_ROOT ((zlv_http_v2_node_t *) -1)

struct zlv_http_v2_node_t;
struct zlv_http_v2_out_frame_t;

// --- configuration ---

struct zlv_http_v2_main_conf_t {
    size_t recv_buffer_size;
    u_char *recv_buffer;
};

struct zlv_http_v2_srv_conf_t {
    zlv_flag_t enable;
    size_t pool_size;
    zlv_uint_t concurrent_streams;
    size_t preread_size;
    zlv_uint_t streams_index_mask;
};

struct zlv_http_v2_loc_conf_t {
    size_t chunk_size;
};

extern zlv_module_t zlv_http_v2_module;
extern zlv_module_t zlv_http_v2_filter_module;

// --- HPACK ---

struct zlv_http_v2_header_t {
    zlv_str_t name;
    zlv_str_t value;
};

struct zlv_http_v2_hpack_t {
    zlv_http_v2_header_t **entries;
    zlv_uint_t added;
    zlv_uint_t deleted;
    zlv_uint_t reused;
    zlv_uint_t allocated;
    size_t size;
    size_t free;
    u_char *storage;
    u_char *pos;
};

// --- the connection ---

typedef u_char *(*zlv_http_v2_handler_pt)(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);

struct zlv_http_v2_state_t {
    zlv_uint_t sid;
    size_t length;
    size_t padding;
    unsigned flags : 8;

    unsigned incomplete : 1;
    unsigned keep_pool : 1;

    // HPACK
    unsigned parse_name : 1;
    unsigned parse_value : 1;
    unsigned index : 1;
    zlv_http_v2_header_t header;
    size_t header_limit;
    u_char field_state;
    u_char *field_start;
    u_char *field_end;
    size_t field_rest;
    size_t field_len; // of the current string, decoded or skipped
    zlv_pool_t *pool;

    zlv_http_v2_stream_t *stream;

    u_char buffer[ZLV_HTTP_V2_STATE_BUFFER_SIZE];
    size_t buffer_used;
    zlv_http_v2_handler_pt handler;
};

struct zlv_http_v2_connection_t {
    zlv_connection_t *connection;
    zlv_http_connection_t *http_connection;

    int64_t total_bytes;
    int64_t payload_bytes;

    zlv_uint_t processing;
    zlv_uint_t frames;
    zlv_uint_t idle;
    zlv_uint_t new_streams;
    zlv_uint_t refused_streams;
    zlv_uint_t priority_limit;

    size_t send_window;
    size_t recv_window;
    size_t init_window;

    size_t frame_size;

    zlv_queue_t waiting;

    zlv_http_v2_state_t state;

    zlv_http_v2_hpack_t hpack;

    zlv_pool_t *pool;

    zlv_http_v2_out_frame_t *free_frames;
    zlv_connection_t *free_fake_connections;

    zlv_http_v2_node_t **streams_index;

    zlv_http_v2_out_frame_t *last_out;

    zlv_queue_t dependencies;
    zlv_queue_t closed;
    zlv_uint_t closed_nodes;

    zlv_uint_t last_sid;

    zlv_msec_t lingering_time;

    zlv_msec_t min_rate_start;
    int64_t min_rate_sent;

    // Not in the record layout of the rest: the receive buffer of a clear-
    // text connection under the completion port, whose posted read fills
    // it after the call returns (the per-worker buffer cannot be lent).
    u_char *own_recv_buffer;

    // INITIAL_WINDOW_SIZE change of the SETTINGS frame being read; the
    // frame's parameters may arrive in several reads.
    ssize_t settings_window_delta;

    unsigned settings_ack : 1;
    unsigned table_update : 1;
    unsigned blocked : 1;
    unsigned goaway : 1;
};

struct zlv_http_v2_node_t {
    zlv_uint_t id;
    zlv_http_v2_node_t *index;
    zlv_http_v2_node_t *parent;
    zlv_queue_t queue;
    zlv_queue_t children;
    zlv_queue_t reuse;
    zlv_uint_t rank;
    zlv_uint_t weight;
    double rel_weight;
    zlv_http_v2_stream_t *stream;
};

struct zlv_http_v2_stream_t {
    zlv_http_request_t *request;
    zlv_http_v2_connection_t *connection;
    zlv_http_v2_node_t *node;

    zlv_uint_t queued;

    // A smaller INITIAL_WINDOW_SIZE from the client may make it negative.
    ssize_t send_window;
    size_t recv_window;

    zlv_buf_t *preread;

    zlv_uint_t frames;

    zlv_http_v2_out_frame_t *free_frames;
    zlv_chain_t *free_frame_headers;
    zlv_chain_t *free_bufs;

    zlv_queue_t queue;

    zlv_array_t *cookies;

    zlv_pool_t *pool;

    unsigned waiting : 1;
    unsigned blocked : 1;
    unsigned exhausted : 1;
    unsigned in_closed : 1;
    unsigned out_closed : 1;
    unsigned rst_sent : 1;
    unsigned no_flow_control : 1;
    unsigned skip_data : 1;

    // The request has its host from ":authority"; a regular field came;
    // checked by the header-block reader.
    unsigned authority : 1;
    unsigned regular_field : 1;
};

struct zlv_http_v2_out_frame_t {
    zlv_http_v2_out_frame_t *next;
    zlv_chain_t *first;
    zlv_chain_t *last;
    zlv_int_t (*handler)(zlv_http_v2_connection_t *h2c, zlv_http_v2_out_frame_t *frame);

    zlv_http_v2_stream_t *stream;
    size_t length;

    unsigned blocked : 1;
    unsigned fin : 1;
};

// --- output queue insertion ---

static inline void
zlv_http_v2_queue_frame(zlv_http_v2_connection_t *h2c, zlv_http_v2_out_frame_t *frame)
{
    zlv_http_v2_out_frame_t **out;

    for (out = &h2c->last_out; *out; out = &(*out)->next) {
        if ((*out)->blocked || (*out)->stream == nullptr) {
            break;
        }

        if ((*out)->stream->node->rank < frame->stream->node->rank
            || ((*out)->stream->node->rank == frame->stream->node->rank
                && (*out)->stream->node->rel_weight >= frame->stream->node->rel_weight))
        {
            break;
        }
    }

    frame->next = *out;
    *out = frame;
}

static inline void
zlv_http_v2_queue_blocked_frame(zlv_http_v2_connection_t *h2c, zlv_http_v2_out_frame_t *frame)
{
    zlv_http_v2_out_frame_t **out;

    for (out = &h2c->last_out; *out; out = &(*out)->next) {
        if ((*out)->blocked || (*out)->stream == nullptr) {
            break;
        }
    }

    frame->next = *out;
    *out = frame;
}

static inline void
zlv_http_v2_queue_ordered_frame(zlv_http_v2_connection_t *h2c, zlv_http_v2_out_frame_t *frame)
{
    frame->next = h2c->last_out;
    h2c->last_out = frame;
}

// --- big-endian helpers ---

static inline uint32_t
zlv_http_v2_parse_uint16(const u_char *p)
{
    return ((uint32_t) p[0] << 8) | p[1];
}

static inline uint32_t
zlv_http_v2_parse_uint32(const u_char *p)
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | p[3];
}

static inline u_char *
zlv_http_v2_write_uint16(u_char *p, uint32_t s)
{
    p[0] = (u_char) (s >> 8);
    p[1] = (u_char) s;
    return p + 2;
}

static inline u_char *
zlv_http_v2_write_uint32(u_char *p, uint32_t s)
{
    p[0] = (u_char) (s >> 24);
    p[1] = (u_char) (s >> 16);
    p[2] = (u_char) (s >> 8);
    p[3] = (u_char) s;
    return p + 4;
}

#define zlv_http_v2_parse_length(p) (zlv_http_v2_parse_uint32(p) >> 8)
#define zlv_http_v2_parse_type(p)   ((p) &0xff)
#define zlv_http_v2_parse_sid(p)    (zlv_http_v2_parse_uint32(p) & 0x7fffffff)
#define zlv_http_v2_parse_window(p) (zlv_http_v2_parse_uint32(p) & 0x7fffffff)

#define zlv_http_v2_write_len_and_type(p, l, t) \
    zlv_http_v2_write_uint32(p, (uint32_t) (l) << 8 | (t))
#define zlv_http_v2_write_sid zlv_http_v2_write_uint32

// --- HPACK and Huffman (zlv_http_v2_table.cpp, zlv_http_v2_encode.cpp,
// zlv_http_huff_decode.cpp, zlv_http_huff_encode.cpp) ---

zlv_str_t *zlv_http_v2_get_static_name(zlv_uint_t index);
zlv_str_t *zlv_http_v2_get_static_value(zlv_uint_t index);

zlv_int_t zlv_http_v2_get_indexed_header(zlv_http_v2_connection_t *h2c, zlv_uint_t index,
                                         zlv_uint_t name_only);
zlv_int_t zlv_http_v2_add_header(zlv_http_v2_connection_t *h2c, zlv_http_v2_header_t *header);
zlv_int_t zlv_http_v2_table_size(zlv_http_v2_connection_t *h2c, size_t size);
// The integer; ZLV_AGAIN (more bytes needed), ZLV_DECLINED (too long) or
// ZLV_ERROR (beyond the fragment).
zlv_int_t zlv_http_v2_parse_int(zlv_http_v2_connection_t *h2c, u_char **pos, u_char *end,
                                zlv_uint_t prefix);

zlv_int_t zlv_http_huff_decode(u_char *state, u_char *src, size_t len, u_char **dst,
                               zlv_uint_t last, zlv_log_t *log);
size_t zlv_http_huff_encode(u_char *src, size_t len, u_char *dst, zlv_uint_t lower);

u_char *zlv_http_v2_string_encode(u_char *dst, u_char *src, size_t len, u_char *tmp,
                                  zlv_uint_t lower);
u_char *zlv_http_v2_write_int(u_char *pos, zlv_uint_t prefix, zlv_uint_t value);

#define zlv_http_v2_prefix(bits)                    ((1 << (bits)) - 1)
#define zlv_http_v2_write_name(dst, src, len, tmp)  zlv_http_v2_string_encode(dst, src, len, tmp, 1)
#define zlv_http_v2_write_value(dst, src, len, tmp) zlv_http_v2_string_encode(dst, src, len, tmp, 0)

#define zlv_http_v2_inc_indexed(i) (128 + (i))
#define zlv_http_v2_indexed(i)     (64 + (i))

// --- the connection (zlv_http_v2.cpp) ---

void zlv_http_v2_init(zlv_event_t *rev);

zlv_int_t zlv_http_v2_read_request_body(zlv_http_request_t *r);
zlv_int_t zlv_http_v2_read_unbuffered_request_body(zlv_http_request_t *r);

void zlv_http_v2_close_stream(zlv_http_v2_stream_t *stream, zlv_int_t rc);

zlv_int_t zlv_http_v2_send_output_queue(zlv_http_v2_connection_t *h2c);

zlv_int_t zlv_http_v2_send_window_update(zlv_http_v2_connection_t *h2c, zlv_uint_t sid,
                                         size_t window);
zlv_int_t zlv_http_v2_send_rst_stream(zlv_http_v2_connection_t *h2c, zlv_uint_t sid,
                                      zlv_uint_t status);
zlv_int_t zlv_http_v2_send_goaway(zlv_http_v2_connection_t *h2c, zlv_uint_t status);
zlv_int_t zlv_http_v2_terminate_stream(zlv_http_v2_connection_t *h2c, zlv_http_v2_stream_t *stream,
                                       zlv_uint_t status);
void zlv_http_v2_finalize_connection(zlv_http_v2_connection_t *h2c, zlv_uint_t status);
// Wakes the streams waiting for the connection window: their writers run
// at once until the window is used up again, or all are posted.
void zlv_http_v2_wake_waiting(zlv_http_v2_connection_t *h2c, bool post);
zlv_http_v2_out_frame_t *zlv_http_v2_get_frame(zlv_http_v2_connection_t *h2c, size_t length,
                                               zlv_uint_t type, u_char flags, zlv_uint_t sid);

zlv_http_v2_node_t *zlv_http_v2_get_node_by_id(zlv_http_v2_connection_t *h2c, zlv_uint_t sid,
                                               zlv_uint_t alloc);
void zlv_http_v2_set_dependency(zlv_http_v2_connection_t *h2c, zlv_http_v2_node_t *node,
                                zlv_uint_t depend, zlv_uint_t exclusive);

// Whether HTTP/2 may be spoken on a connection: the listen's "http2" or the
// default server's "http2" directive.
bool zlv_http_v2_enabled(zlv_http_connection_t *hc);
