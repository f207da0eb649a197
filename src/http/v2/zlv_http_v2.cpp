// zlv_http_v2.cpp -- one HTTP/2 client connection: its start, the frame
// reader, the control frames, the output queue, idle and closing states,
// the streams with their header blocks and priorities, and request bodies.
//
// Bytes are read into one receive buffer per worker and fed through a
// resumable state machine of reader steps: a step consumes what it can
// and either returns the position behind it or saves the unfinished rest
// (at most 16 bytes) in the connection and returns the end. Every read is
// consumed or saved before the read handler returns, which is what lets
// all connections of a worker share the buffer.
//
// Output goes through a queue of frames, newest first, that is sent in one
// chain send; the insertion rules (blocked, ordered, by priority) decide
// the order. Streams run their requests on fake connection records; the
// request's output reaches the queue through the HTTP/2 filter module's
// chain sender.
//
// Subtle: under the completion port a clear-text connection's posted read
// fills its buffer after the call returned, so such a connection reads
// into a buffer of its own instead of the shared one; a posted send keeps
// the queued frames it was given, so those frames are marked blocked and
// nothing is inserted ahead of them until the send completes.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "event/zlv_event_openssl.h"
#include "http/zlv_http.h"
#include "http/v2/zlv_http_v2.h"
#include "os/zlv_process_cycle.h"
#include "os/zlv_socket.h"

namespace {

// A receive buffer of its own under the completion port: a few frames.
constexpr size_t ZLV_HTTP_V2_OWN_RECV_BUFFER_SIZE = 16384 + ZLV_HTTP_V2_STATE_BUFFER_SIZE;

// Once this many nodes belong to closed streams, zlv_http_v2_get_node_by_id recycles the oldest of
// them instead of allocating. Nodes are taken from the connection's pool, so without the bound a
// long connection would keep growing with the stream ids it has seen.
constexpr zlv_uint_t ZLV_HTTP_V2_MAX_CLOSED_NODES = 32;

// The number of parameters that zlv_http_v2_send_settings writes. The frame length and the buffer
// size are computed from it, so a parameter added or removed there has to change this count as
// well.
constexpr size_t ZLV_HTTP_V2_SETTINGS_PARAMS = 3;

// The size of the table of frame readers, for the types 0 to 9. zlv_http_v2_state_head skips a
// frame of a higher type before it would index the table past its end.
constexpr zlv_uint_t ZLV_HTTP_V2_FRAME_STATES = 10;

// Methods known to the request record, tried in this order.
struct zlv_http_v2_method_t {
    zlv_str_t name;
    zlv_uint_t method;
};

// zlv_http_v2_pseudo_header compares length and bytes exactly, so "get" does not match "GET". A
// method that is missing here is not refused for that reason: its characters are checked there and
// r->method keeps the value it had.
const zlv_http_v2_method_t zlv_http_v2_methods[] = {
    {zlv_string("GET"), ZLV_HTTP_GET},
    {zlv_string("POST"), ZLV_HTTP_POST},
    {zlv_string("HEAD"), ZLV_HTTP_HEAD},
    {zlv_string("OPTIONS"), ZLV_HTTP_OPTIONS},
    {zlv_string("PROPFIND"), ZLV_HTTP_PROPFIND},
    {zlv_string("PUT"), ZLV_HTTP_PUT},
    {zlv_string("MKCOL"), ZLV_HTTP_MKCOL},
    {zlv_string("DELETE"), ZLV_HTTP_DELETE},
    {zlv_string("COPY"), ZLV_HTTP_COPY},
    {zlv_string("MOVE"), ZLV_HTTP_MOVE},
    {zlv_string("PROPPATCH"), ZLV_HTTP_PROPPATCH},
    {zlv_string("LOCK"), ZLV_HTTP_LOCK},
    {zlv_string("UNLOCK"), ZLV_HTTP_UNLOCK},
    {zlv_string("PATCH"), ZLV_HTTP_PATCH},
    {zlv_string("TRACE"), ZLV_HTTP_TRACE},
    {zlv_string("CONNECT"), ZLV_HTTP_CONNECT},
};

// Header fields that belong to one HTTP/1.x hop and have no meaning in
// HTTP/2; a request carrying one is malformed.
const zlv_str_t zlv_http_v2_connection_headers[] = {
    zlv_string("connection"),        zlv_string("keep-alive"), zlv_string("proxy-connection"),
    zlv_string("transfer-encoding"), zlv_string("upgrade"),
};

void zlv_http_v2_read_handler(zlv_event_t *rev);
void zlv_http_v2_write_handler(zlv_event_t *wev);
void zlv_http_v2_handle_connection(zlv_http_v2_connection_t *h2c);
void zlv_http_v2_idle_handler(zlv_event_t *rev);
void zlv_http_v2_handle_connection_handler(zlv_event_t *rev);
void zlv_http_v2_lingering_close(zlv_connection_t *c);
void zlv_http_v2_lingering_ssl_done(zlv_connection_t *c);
void zlv_http_v2_lingering_close_handler(zlv_event_t *rev);
void zlv_http_v2_lingering_wait(zlv_connection_t *c, zlv_http_core_loc_conf_t *clcf);

u_char *zlv_http_v2_state_preface(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_preface_end(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_head(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_data(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_read_data(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_headers(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_header_block(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_field_len(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_field_huff(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_field_raw(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_field_skip(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_process_header(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_header_complete(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_handle_continuation(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end,
                                        zlv_http_v2_handler_pt handler);
u_char *zlv_http_v2_state_priority(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_rst_stream(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_settings(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_settings_params(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_push_promise(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_ping(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_goaway(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_window_update(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_continuation(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_complete(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_skip_padded(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_skip(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end);
u_char *zlv_http_v2_state_save(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end,
                               zlv_http_v2_handler_pt handler);
u_char *zlv_http_v2_state_headers_save(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end,
                                       zlv_http_v2_handler_pt handler);
u_char *zlv_http_v2_connection_error(zlv_http_v2_connection_t *h2c, zlv_uint_t err);
bool zlv_http_v2_state_sized(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end, size_t size,
                             bool at_least, const char *name, zlv_http_v2_handler_pt handler,
                             u_char **next);
void zlv_http_v2_wake_stream(zlv_http_v2_stream_t *stream);

zlv_int_t zlv_http_v2_send_settings(zlv_http_v2_connection_t *h2c);
zlv_int_t zlv_http_v2_settings_frame_handler(zlv_http_v2_connection_t *h2c,
                                             zlv_http_v2_out_frame_t *frame);
zlv_int_t zlv_http_v2_frame_handler(zlv_http_v2_connection_t *h2c, zlv_http_v2_out_frame_t *frame);
zlv_int_t zlv_http_v2_adjust_windows(zlv_http_v2_connection_t *h2c, ssize_t delta);

zlv_http_v2_stream_t *zlv_http_v2_create_stream(zlv_http_v2_connection_t *h2c);
zlv_http_v2_node_t *zlv_http_v2_get_closed_node(zlv_http_v2_connection_t *h2c);
void zlv_http_v2_node_children_update(zlv_http_v2_node_t *node);
zlv_int_t zlv_http_v2_apply_field(zlv_http_request_t *r, zlv_http_v2_header_t *header);
zlv_int_t zlv_http_v2_pseudo_header(zlv_http_request_t *r, zlv_http_v2_header_t *header);
void zlv_http_v2_run_request(zlv_http_request_t *r);
zlv_int_t zlv_http_v2_construct_cookie_header(zlv_http_request_t *r);
void zlv_http_v2_close_stream_handler(zlv_event_t *ev);
void zlv_http_v2_retry_close_stream_handler(zlv_event_t *ev);
void zlv_http_v2_pool_cleanup(void *data);

zlv_int_t zlv_http_v2_process_request_body(zlv_http_request_t *r, u_char *pos, size_t size,
                                           zlv_uint_t last, zlv_uint_t flush);
zlv_int_t zlv_http_v2_filter_request_body(zlv_http_request_t *r);
void zlv_http_v2_read_client_request_body_handler(zlv_http_request_t *r);

// Indexed by the type byte of the frame header, so the order is that of the HTTP/2 frame types,
// from DATA at 0 to CONTINUATION at 9. Swapping two entries would hand the payload of one type to
// the reader of another.
const zlv_http_v2_handler_pt zlv_http_v2_frame_states[ZLV_HTTP_V2_FRAME_STATES] = {
    zlv_http_v2_state_data,         zlv_http_v2_state_headers,  zlv_http_v2_state_priority,
    zlv_http_v2_state_rst_stream,   zlv_http_v2_state_settings, zlv_http_v2_state_push_promise,
    zlv_http_v2_state_ping,         zlv_http_v2_state_goaway,   zlv_http_v2_state_window_update,
    zlv_http_v2_state_continuation,
};

// --- the configuration records of a connection and of a request ---

zlv_http_v2_srv_conf_t *
zlv_http_v2_h2scf(zlv_http_v2_connection_t *h2c)
{
    // This goes through the connection, not through a request, so the result does not depend on
    // the host that a stream asks for. The settings of the server chosen by a request's host come
    // from the helpers that take the request.
    return (zlv_http_v2_srv_conf_t *)
        h2c->http_connection->conf_ctx->srv_conf[zlv_http_v2_module.ctx_index];
}

zlv_http_core_srv_conf_t *
zlv_http_v2_cscf(zlv_http_v2_connection_t *h2c)
{
    return (zlv_http_core_srv_conf_t *)
        h2c->http_connection->conf_ctx->srv_conf[zlv_http_core_module.ctx_index];
}

zlv_http_core_loc_conf_t *
zlv_http_v2_clcf(zlv_http_v2_connection_t *h2c)
{
    return (zlv_http_core_loc_conf_t *)
        h2c->http_connection->conf_ctx->loc_conf[zlv_http_core_module.ctx_index];
}

zlv_http_core_srv_conf_t *
zlv_http_v2_request_cscf(zlv_http_request_t *r)
{
    // The request's own server configuration, which can differ from that of zlv_http_v2_cscf once
    // the host of the request has selected another server. The limits for header fields are read
    // from here.
    return (zlv_http_core_srv_conf_t *) zlv_http_get_module_srv_conf(r, zlv_http_core_module);
}

zlv_http_core_loc_conf_t *
zlv_http_v2_request_clcf(zlv_http_request_t *r)
{
    return (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);
}

// The window that SETTINGS announced for new streams: the default server's
// preread size. Every stream's first window and its preread buffer use
// this one value, whatever server the stream's host selects later.
size_t
zlv_http_v2_preread_size(zlv_http_v2_connection_t *h2c)
{
    return zlv_http_v2_h2scf(h2c)->preread_size;
}

// Stream ids opened by a client are odd, so the lowest bit tells nothing and is shifted out: ids
// 1, 3 and 5 fall into buckets 0, 1 and 2. The mask is the number of buckets less one, which is
// why the walks over the whole index use streams_index_mask + 1. The result is the address of the
// list head, so a caller can insert a node through it.
zlv_http_v2_node_t **
zlv_http_v2_index_bucket(zlv_http_v2_connection_t *h2c, zlv_uint_t sid)
{
    return &h2c->streams_index[(sid >> 1) & zlv_http_v2_h2scf(h2c)->streams_index_mask];
}

} // namespace

// Either switch is enough: the one of the listening address or the one of the server block that
// the connection's configuration points to. zlv_http_v2_run_request repeats this test with the
// server that the request's host selected, since that one may differ.
bool
zlv_http_v2_enabled(zlv_http_connection_t *hc)
{
    auto *h2scf = (zlv_http_v2_srv_conf_t *) hc->conf_ctx->srv_conf[zlv_http_v2_module.ctx_index];

    return hc->addr_conf->http2 || h2scf->enable;
}

// ---------------------------------------------------------------------------
// Start

void
zlv_http_v2_init(zlv_event_t *rev)
{
    // Until this function ends c->data is the HTTP connection record; afterwards it is the HTTP/2
    // one, and the handlers below rely on that. Each failure on the way closes the connection and
    // returns without touching it again.
    auto *c = (zlv_connection_t *) rev->data;
    auto *hc = (zlv_http_connection_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "init http2 connection");

    c->log->action = "processing HTTP/2 connection";

    auto *h2mcf = (zlv_http_v2_main_conf_t *) hc->conf_ctx->main_conf[zlv_http_v2_module.ctx_index];

    // Allocated by the first HTTP/2 connection that needs it and taken from the cycle's pool, not
    // from the connection's, because later connections go on using it after this one is gone.
    if (h2mcf->recv_buffer == nullptr) {
        h2mcf->recv_buffer = (u_char *) zlv_palloc(zlv_cycle->pool, h2mcf->recv_buffer_size);
        if (h2mcf->recv_buffer == nullptr) {
            zlv_http_close_connection(c);
            return;
        }
    }

    // The record is zeroed, and much depends on it: empty queues of frames, no free frames, no
    // streams being processed, no GOAWAY sent, and a reader state without saved bytes.
    auto *h2c = (zlv_http_v2_connection_t *) zlv_pcalloc(c->pool, sizeof(zlv_http_v2_connection_t));
    if (h2c == nullptr) {
        zlv_http_close_connection(c);
        return;
    }

    h2c->connection = c;
    h2c->http_connection = hc;

    // The receive window starts at its largest value although the protocol's initial one is
    // smaller. The WINDOW_UPDATE sent below gives the client the difference, so that both sides
    // agree on the number.
    h2c->send_window = ZLV_HTTP_V2_DEFAULT_WINDOW;
    h2c->recv_window = ZLV_HTTP_V2_MAX_WINDOW;
    h2c->init_window = ZLV_HTTP_V2_DEFAULT_WINDOW;
    h2c->frame_size = ZLV_HTTP_V2_DEFAULT_FRAME_SIZE;

    zlv_http_v2_srv_conf_t *h2scf = zlv_http_v2_h2scf(h2c);

    // The allowance of PRIORITY frames: zlv_http_v2_state_priority counts it down and each new
    // stream adds concurrent_streams to it. With concurrent_streams of 128 it starts at 128, with
    // 10 it starts at 100.
    h2c->priority_limit = zlv_max(h2scf->concurrent_streams, (zlv_uint_t) 100);

    if ((zlv_event_flags & ZLV_USE_IOCP_EVENT) && c->ssl == nullptr) {
        h2c->own_recv_buffer = (u_char *) zlv_palloc(
            c->pool, zlv_min(h2mcf->recv_buffer_size, ZLV_HTTP_V2_OWN_RECV_BUFFER_SIZE));
        if (h2c->own_recv_buffer == nullptr) {
            zlv_http_close_connection(c);
            return;
        }
    }

    // A pool apart from the connection's: it holds the control frames and the fake connections,
    // and zlv_http_v2_handle_connection destroys it when the connection goes idle, while c->pool
    // has to stay.
    h2c->pool = zlv_create_pool(h2scf->pool_size, h2c->connection->log);
    if (h2c->pool == nullptr) {
        zlv_http_close_connection(c);
        return;
    }

    // The new pool is not tied to the connection until this cleanup is registered. If the
    // registration fails, it has to be destroyed by hand here; on the later failures the cleanup
    // takes care of it.
    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(c->pool, 0);
    if (cln == nullptr) {
        zlv_destroy_pool(h2c->pool);
        zlv_http_close_connection(c);
        return;
    }

    cln->handler = zlv_http_v2_pool_cleanup;
    cln->data = h2c;

    // One list head for each value that the masked stream id can take, all of them null at first.
    // The nodes are chained through their index field.
    h2c->streams_index = (zlv_http_v2_node_t **) zlv_pcalloc(
        c->pool, (h2scf->streams_index_mask + 1) * sizeof(zlv_http_v2_node_t *));
    if (h2c->streams_index == nullptr) {
        zlv_http_close_connection(c);
        return;
    }

    // SETTINGS is queued before anything else, as HTTP/2 wants it to be the first frame that a
    // server sends. The frames queued here go out with the first flush of the queue, at the end of
    // the read handler or earlier.
    if (zlv_http_v2_send_settings(h2c) == ZLV_ERROR) {
        zlv_http_close_connection(c);
        return;
    }

    // Stream id 0 addresses the window of the connection as a whole. The increment is exactly what
    // recv_window above already counts on.
    if (zlv_http_v2_send_window_update(h2c, 0, ZLV_HTTP_V2_MAX_WINDOW - ZLV_HTTP_V2_DEFAULT_WINDOW)
        == ZLV_ERROR)
    {
        zlv_http_close_connection(c);
        return;
    }

    h2c->state.handler = zlv_http_v2_state_preface;

    // Queue heads need to point at themselves to be empty; the zeroed memory is not a valid empty
    // queue. The first field or frame that reaches the priority tree or the closing code would
    // follow a null pointer otherwise.
    zlv_queue_init(&h2c->waiting);
    zlv_queue_init(&h2c->dependencies);
    zlv_queue_init(&h2c->closed);

    c->data = h2c;

    rev->handler = zlv_http_v2_read_handler;
    c->write->handler = zlv_http_v2_write_handler;

    // The client gets client_header_timeout to send its preface and open a stream. A timer that is
    // already running is left alone, so the change of protocol gives no extra time.
    // zlv_http_v2_create_stream removes the timer.
    if (!rev->timer_set) {
        zlv_event_add_timer(rev, zlv_http_v2_cscf(h2c)->client_header_timeout);
    }

    c->idle = 1;
    zlv_reusable_connection(c, 0);

    // Bytes that were read into c->buffer before this protocol took over go through the same
    // reader steps as bytes from the socket. A null result means that the connection has been
    // finalized, and neither h2c nor c may be touched then.
    if (c->buffer && c->buffer->pos != c->buffer->last) {
        u_char *p = c->buffer->pos;
        u_char *end = c->buffer->last;

        do {
            p = h2c->state.handler(h2c, p, end);

            if (p == nullptr) {
                return;
            }

        } while (p != end);

        h2c->total_bytes += end - c->buffer->pos;
        c->buffer->pos = end;
    }

    // Called directly, not left to the next event: the socket may have more to read already, and
    // this handler is also what sends the SETTINGS and WINDOW_UPDATE frames queued above.
    zlv_http_v2_read_handler(rev);
}

// ---------------------------------------------------------------------------
// Reading and writing the connection

namespace {

// Drains the socket through the current reader step, then sends what the steps have queued, and
// last decides whether the connection is idle. With c->close set nothing is read: the connection
// either ends at once or is told to wind down. After a finalize call the handler returns without
// using the connection again.
void
zlv_http_v2_read_handler(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *h2c = (zlv_http_v2_connection_t *) c->data;

    if (rev->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, ZLV_ETIMEDOUT, "client timed out");
        zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http2 read handler");

    // While blocked is set, a stream that ends does not post the connection's event and the window
    // code leaves the sending to this handler, which flushes the queue once at the end.
    // new_streams counts the streams opened during one run of this handler and limits them in
    // zlv_http_v2_state_headers.
    h2c->blocked = 1;
    h2c->new_streams = 0;

    // The connection is asked to go away. With no stream open, or after an error, it ends now.
    // Otherwise GOAWAY is sent once and the open streams may finish; the last one to close posts
    // the event that leads to zlv_http_v2_handle_connection, which then closes the connection
    // because goaway is set.
    if (c->close) {
        c->close = 0;

        if (c->error || h2c->processing == 0) {
            zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_NO_ERROR);
            return;
        }

        if (!h2c->goaway) {
            h2c->goaway = 1;

            if (zlv_http_v2_send_goaway(h2c, ZLV_HTTP_V2_NO_ERROR) == ZLV_ERROR) {
                zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
                return;
            }

            if (zlv_http_v2_send_output_queue(h2c) == ZLV_ERROR) {
                zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_NO_ERROR);
                return;
            }
        }

        h2c->blocked = 0;
        return;
    }

    auto *h2mcf = (zlv_http_v2_main_conf_t *)
                      h2c->http_connection->conf_ctx->main_conf[zlv_http_v2_module.ctx_index];

    // A buffer of its own may be smaller than the shared one, so its size has to be computed by
    // the same expression that zlv_http_v2_init allocated it with.
    u_char *buffer = h2c->own_recv_buffer ? h2c->own_recv_buffer : h2mcf->recv_buffer;
    size_t size = h2c->own_recv_buffer
                      ? zlv_min(h2mcf->recv_buffer_size, ZLV_HTTP_V2_OWN_RECV_BUFFER_SIZE)
                      : h2mcf->recv_buffer_size;
    // Room is kept for the rest that a step may have saved: it is put back in front of the new
    // bytes, so a read that filled the whole buffer behind it would run over the end.
    size_t available = size - ZLV_HTTP_V2_STATE_BUFFER_SIZE;

    do {
        // The saved rest and the new bytes have to be contiguous, because a step parses from one
        // pointer. With 5 saved bytes of a frame header, the socket's bytes land at offset 5 and
        // zlv_http_v2_state_head sees the header whole.
        zlv_memcpy(buffer, h2c->state.buffer, h2c->state.buffer_used);
        u_char *end = buffer + h2c->state.buffer_used;

        ssize_t n = c->recv(c, end, available);

        // buffer_used is not cleared on this path, so the saved rest stays in the connection and
        // is copied in again on the next read, when another connection may have used the shared
        // buffer in between.
        if (n == ZLV_AGAIN) {
            break;
        }

        if (n == 0 || n == ZLV_ERROR) {
            // An end of the stream between frames with no request open is an ordinary close and is
            // not logged. c->error is set first so that zlv_http_v2_finalize_connection sends no
            // GOAWAY on a connection that is gone.
            if (n == 0 && (h2c->state.incomplete || h2c->processing)) {
                zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client prematurely closed connection");
            }

            c->error = 1;
            zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_NO_ERROR);
            return;
        }

        end += n;

        // Cleared before the steps run, since a step that lacks bytes sets both again through
        // zlv_http_v2_state_save.
        h2c->state.buffer_used = 0;
        h2c->state.incomplete = 0;

        u_char *p = buffer;

        // One step may stop in the middle of the input, behind a frame or a header field, with
        // state.handler naming the step that goes on. The loop calls it again until the input is
        // used up, which keeps a long run of frames or fields from nesting calls.
        do {
            p = h2c->state.handler(h2c, p, end);

            if (p == nullptr) {
                return;
            }

        } while (p != end);

        h2c->total_bytes += n;

        // A client that makes the server work without asking for anything
        // useful (control frames, empty frames, tiny windows) is cut off.
        if (h2c->total_bytes / 8 > h2c->payload_bytes + 1048576) {
            // The allowance is eight bytes of traffic for each byte of payload, plus a fixed part:
            // with no payload at all, 8388608 bytes are still accepted, since 8388608 / 8 is
            // 1048576 and not more than it. total_bytes also grows by the control frames sent in
            // reply.
            zlv_log_error(ZLV_LOG_INFO, c->log, 0, "http2 flood detected");
            zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_NO_ERROR);
            return;
        }

    } while (rev->ready);

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
        return;
    }

    // Frames queued by the steps go out here in one send. An error at this point is one of the
    // socket, so the finalizing that follows finds c->error set and sends nothing more.
    if (h2c->last_out && zlv_http_v2_send_output_queue(h2c) == ZLV_ERROR) {
        zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_NO_ERROR);
        return;
    }

    h2c->blocked = 0;

    zlv_http_v2_handle_connection(h2c);
}

// Continues an output that the socket could not take at once. When the queue is empty and nothing
// is buffered below it, the event only removes the send timer and checks for idleness; otherwise
// the queue is sent, and the connection is looked at again once everything is out.
void
zlv_http_v2_write_handler(zlv_event_t *wev)
{
    auto *c = (zlv_connection_t *) wev->data;
    auto *h2c = (zlv_http_v2_connection_t *) c->data;

    // The client stopped taking data. c->error is set before finalizing, because a GOAWAY could
    // not be delivered to it either.
    if (wev->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, ZLV_ETIMEDOUT, "client timed out");
        c->error = 1;
        c->timedout = 1;
        zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_NO_ERROR);
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http2 write handler");

    if (h2c->last_out == nullptr && !c->buffered) {
        if (wev->timer_set) {
            zlv_event_del_timer(wev);
        }

        zlv_http_v2_handle_connection(h2c);
        return;
    }

    h2c->blocked = 1;

    zlv_int_t rc = zlv_http_v2_send_output_queue(h2c);

    if (rc == ZLV_ERROR) {
        zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_NO_ERROR);
        return;
    }

    h2c->blocked = 0;

    // The timer for the rest was set, or left running, by zlv_http_v2_send_output_queue; the next
    // write event comes back here.
    if (rc == ZLV_AGAIN) {
        return;
    }

    zlv_http_v2_handle_connection(h2c);
}

} // namespace

// Sends the queue and keeps what did not go out. ZLV_OK means that all was taken and the socket is
// still writable, ZLV_AGAIN that a write event has to come first, ZLV_ERROR that c->error is set.
// The connection is not closed here: callers finalize it, or the posted write event does.
zlv_int_t
zlv_http_v2_send_output_queue(zlv_http_v2_connection_t *h2c)
{
    zlv_connection_t *c = h2c->connection;
    zlv_event_t *wev = c->write;

    if (c->error) {
        goto error;
    }

    if (!wev->ready) {
        return ZLV_AGAIN;
    }

    {
        // The body stands in a block of its own because C++ does not let a goto jump forward past
        // initialized variables, and the error label lies behind them.
        zlv_chain_t *cl = nullptr;
        zlv_http_v2_out_frame_t *out = nullptr;
        zlv_http_v2_out_frame_t *fn;

        // The walk goes from the newest frame to the oldest and puts each in front of the ones
        // before it. A queue C, B, A (C newest) becomes the buffer chain A, B, C, and the frames
        // are relinked through next in the same sending order, with `out` at A.
        for (zlv_http_v2_out_frame_t *frame = h2c->last_out; frame; frame = fn) {
            frame->last->next = cl;
            cl = frame->first;

            fn = frame->next;
            frame->next = out;
            out = frame;

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0,
                          "http2 frame out: %p sid:%ui bl:%d len:%uz", out,
                          out->stream ? out->stream->node->id : 0, (int) out->blocked, out->length);
        }

        // Remembered so that the bytes taken by this one send can be told from the total, for the
        // minimum rate below.
        zlv_off_t sent = c->sent;

        cl = c->send_chain(c, cl, 0);

        if (cl == ZLV_CHAIN_ERROR) {
            goto error;
        }

        zlv_http_core_loc_conf_t *clcf = zlv_http_v2_clcf(h2c);

        if (zlv_handle_write_event(wev, clcf->send_lowat) != ZLV_OK) {
            goto error;
        }

        bool tcp_nodelay = true;

        // With the socket corked, the last partial packet would wait in the kernel; pushing lets
        // it go. The no-delay option is then left for a later call instead of being set in the
        // same round.
        if (c->tcp_nopush == ZLV_TCP_NOPUSH_SET) {
            if (zlv_tcp_push(c->fd) == -1) {
                zlv_connection_error(c, (zlv_err_t) zlv_socket_errno, zlv_tcp_push_n " failed");
                goto error;
            }

            c->tcp_nopush = ZLV_TCP_NOPUSH_UNSET;
            tcp_nodelay = false;
        }

        if (tcp_nodelay && clcf->tcp_nodelay && zlv_tcp_nodelay(c) != ZLV_OK) {
            goto error;
        }

        // The frames are visited in sending order and each handler tells whether its frame has
        // gone out completely. The first that has not may have been sent in part: it is marked
        // blocked so that no other frame gets in front of it and into the middle of its bytes, and
        // the frames behind it are not looked at.
        for (; out; out = fn) {
            fn = out->next;

            if (out->handler(h2c, out) != ZLV_OK) {
                out->blocked = 1;
                break;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0,
                          "http2 frame sent: %p sid:%ui bl:%d len:%uz", out,
                          out->stream ? out->stream->node->id : 0, (int) out->blocked, out->length);
        }

        // A posted send holds what it was given until it completes: nothing
        // may be queued ahead of those frames or dropped from under it.
        if ((zlv_event_flags & ZLV_USE_IOCP_EVENT) && !wev->ready) {
            for (zlv_http_v2_out_frame_t *f = out; f; f = f->next) {
                f->blocked = 1;
            }
        }

        // What is left is in sending order and is turned round again, as last_out has to name the
        // newest frame. If all frames are gone, the loop does not run and last_out becomes null.
        zlv_http_v2_out_frame_t *frame = nullptr;

        for (; out; out = fn) {
            fn = out->next;
            out->next = frame;
            frame = out;
        }

        h2c->last_out = frame;

        if (wev->ready) {
            if (wev->timer_set) {
                zlv_event_del_timer(wev);
            }

            return ZLV_OK;
        }

        // The socket took less than it was given. From here on the code decides whether this was
        // enough progress to start the send timer afresh.
        sent = c->sent - sent;

        if (clcf->send_min_rate > 0) {
            // The first partial send has nothing to measure against and starts a period. A running
            // period counts only while the timer is set, since a send that emptied the queue in
            // between has removed it.
            if (h2c->min_rate_start && wev->timer_set) {
                zlv_msec_int_t elapsed = (zlv_msec_int_t) (zlv_current_msec - h2c->min_rate_start);

                // The clock is taken as signed, so a step back gives a negative span; it counts as
                // zero.
                if (elapsed < 0) {
                    elapsed = 0;
                }

                zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http2 min rate: %O, %O, %M", sent,
                              (zlv_off_t) h2c->min_rate_sent, (zlv_msec_t) elapsed);

                // The timer is not renewed while the average since the start of the period is at
                // or below send_min_rate, so a client that takes a few bytes now and then still
                // times out. At a rate of 1000 and 2000 ms elapsed, 2000 bytes or fewer leave the
                // old timer running and are added up; 2001 start a new period.
                if (sent + h2c->min_rate_sent
                    <= (zlv_off_t) elapsed * (zlv_off_t) clcf->send_min_rate / 1000) {
                    h2c->min_rate_sent += sent;
                    return ZLV_AGAIN;
                }
            }

            h2c->min_rate_start = zlv_current_msec;
            h2c->min_rate_sent = 0;

        } else if (sent == 0 && wev->timer_set) {
            return ZLV_AGAIN;
        }

        zlv_event_add_timer(wev, clcf->send_timeout);

        return ZLV_AGAIN;
    }

error:

    // When blocked is set, a caller up the stack checks the result and finalizes. Otherwise the
    // call may come from deep inside a request, so the write event is posted and the connection is
    // taken down from the event loop, not under the caller's feet.
    c->error = 1;

    if (!h2c->blocked) {
        zlv_post_event(wev, &zlv_posted_events);
    }

    return ZLV_ERROR;
}

// ---------------------------------------------------------------------------
// Control frames

namespace {

// The server's SETTINGS frame is built by hand and not by zlv_http_v2_get_frame, with a buffer
// made to its own size. Its handler gives the chain link back and does not put the frame on the
// free list, where a frame with a buffer of another size would be taken for a common one.
zlv_int_t
zlv_http_v2_send_settings(zlv_http_v2_connection_t *h2c)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0, "http2 send SETTINGS frame");

    auto *frame =
        (zlv_http_v2_out_frame_t *) zlv_pcalloc(h2c->pool, sizeof(zlv_http_v2_out_frame_t));
    if (frame == nullptr) {
        return ZLV_ERROR;
    }

    zlv_chain_t *cl = zlv_alloc_chain_link(h2c->pool);
    if (cl == nullptr) {
        return ZLV_ERROR;
    }

    size_t len = ZLV_HTTP_V2_SETTINGS_PARAM_SIZE * ZLV_HTTP_V2_SETTINGS_PARAMS;

    zlv_buf_t *buf = zlv_create_temp_buf(h2c->pool, ZLV_HTTP_V2_FRAME_HEADER_SIZE + len);
    if (buf == nullptr) {
        return ZLV_ERROR;
    }

    buf->last_buf = 1;

    cl->buf = buf;
    cl->next = nullptr;

    frame->first = cl;
    frame->last = cl;
    frame->handler = zlv_http_v2_settings_frame_handler;
    frame->stream = nullptr;
    frame->length = len;
    frame->blocked = 0;

    buf->last = zlv_http_v2_write_len_and_type(buf->last, len, ZLV_HTTP_V2_SETTINGS_FRAME);
    *buf->last++ = ZLV_HTTP_V2_NO_FLAG;
    buf->last = zlv_http_v2_write_sid(buf->last, 0);

    zlv_http_v2_srv_conf_t *h2scf = zlv_http_v2_h2scf(h2c);

    buf->last = zlv_http_v2_write_uint16(buf->last, ZLV_HTTP_V2_MAX_STREAMS_SETTING);
    buf->last = zlv_http_v2_write_uint32(buf->last, (uint32_t) h2scf->concurrent_streams);

    buf->last = zlv_http_v2_write_uint16(buf->last, ZLV_HTTP_V2_INIT_WINDOW_SIZE_SETTING);
    // This value becomes the client's first window for each stream, and zlv_http_v2_create_stream
    // takes the same one as recv_window. The preread buffer has that size too, so the three have
    // to change together.
    buf->last = zlv_http_v2_write_uint32(buf->last, (uint32_t) h2scf->preread_size);

    buf->last = zlv_http_v2_write_uint16(buf->last, ZLV_HTTP_V2_MAX_FRAME_SIZE_SETTING);
    buf->last = zlv_http_v2_write_uint32(buf->last, ZLV_HTTP_V2_MAX_FRAME_SIZE);

    zlv_http_v2_queue_blocked_frame(h2c, frame);

    return ZLV_OK;
}

zlv_int_t
zlv_http_v2_settings_frame_handler(zlv_http_v2_connection_t *h2c, zlv_http_v2_out_frame_t *frame)
{
    // A buffer whose pos has not reached last has bytes left to send. The sender then keeps the
    // frame at the front of the queue and asks again after the next send.
    zlv_buf_t *buf = frame->first->buf;

    if (buf->pos != buf->last) {
        return ZLV_AGAIN;
    }

    zlv_free_chain(h2c->pool, frame->first);

    return ZLV_OK;
}

// The handler of the common control frames. A frame that has gone out is put on the free list with
// its chain link and buffer, from where zlv_http_v2_get_frame takes it for the next one.
zlv_int_t
zlv_http_v2_frame_handler(zlv_http_v2_connection_t *h2c, zlv_http_v2_out_frame_t *frame)
{
    zlv_buf_t *buf = frame->first->buf;

    if (buf->pos != buf->last) {
        return ZLV_AGAIN;
    }

    frame->next = h2c->free_frames;
    h2c->free_frames = frame;

    // Replies count as traffic too. A client that sends PING after PING thus moves total_bytes by
    // both its own frames and the answers, and reaches the limit in the read handler sooner.
    h2c->total_bytes += ZLV_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    return ZLV_OK;
}

} // namespace

// Gives a control frame with its header written and buf->last behind it. The caller has to append
// exactly `length` bytes and queue the frame. A recycled frame comes first, then a new one while
// fewer than ZLV_HTTP_V2_MAX_FRAMES exist; beyond that the client makes the server queue faster
// than it reads, and the connection is marked as failed.
zlv_http_v2_out_frame_t *
zlv_http_v2_get_frame(zlv_http_v2_connection_t *h2c, size_t length, zlv_uint_t type, u_char flags,
                      zlv_uint_t sid)
{
    zlv_http_v2_out_frame_t *frame = h2c->free_frames;
    zlv_buf_t *buf;

    if (frame) {
        h2c->free_frames = frame->next;

        buf = frame->first->buf;
        // Only pos is rewound here: last is set further down, when the new header is written from
        // pos.
        buf->pos = buf->start;

        frame->blocked = 0;

    } else if (h2c->frames < ZLV_HTTP_V2_MAX_FRAMES) {
        // An idle connection has no pool of its own, yet closing it still needs a GOAWAY frame.
        // The frame then comes from the connection's pool.
        zlv_pool_t *pool = h2c->pool ? h2c->pool : h2c->connection->pool;

        frame = (zlv_http_v2_out_frame_t *) zlv_pcalloc(pool, sizeof(zlv_http_v2_out_frame_t));
        if (frame == nullptr) {
            return nullptr;
        }

        zlv_chain_t *cl = zlv_alloc_chain_link(pool);
        if (cl == nullptr) {
            return nullptr;
        }

        buf = zlv_create_temp_buf(pool, ZLV_HTTP_V2_FRAME_BUFFER_SIZE);
        if (buf == nullptr) {
            return nullptr;
        }

        buf->last_buf = 1;

        cl->buf = buf;
        cl->next = nullptr;

        frame->first = cl;
        frame->last = cl;
        frame->handler = zlv_http_v2_frame_handler;

        h2c->frames++;

    } else {
        zlv_log_error(ZLV_LOG_INFO, h2c->connection->log, 0, "http2 flood detected");

        h2c->connection->error = 1;
        return nullptr;
    }

    // The buffers of these frames have one fixed size, header included. A longer payload would be
    // written past the end by the caller, so the request is refused instead.
    if (length > ZLV_HTTP_V2_FRAME_BUFFER_SIZE - ZLV_HTTP_V2_FRAME_HEADER_SIZE) {
        zlv_log_error(ZLV_LOG_ALERT, h2c->connection->log, 0,
                      "requested control frame is too large: %uz", length);
        return nullptr;
    }

    frame->length = length;

    buf->last = zlv_http_v2_write_len_and_type(buf->pos, length, type);
    *buf->last++ = flags;
    buf->last = zlv_http_v2_write_sid(buf->last, (uint32_t) sid);

    return frame;
}

// Queues the frame without sending it and without touching any recv_window: each caller adjusts
// its own count to what it has granted. Id 0 means the window of the connection.
zlv_int_t
zlv_http_v2_send_window_update(zlv_http_v2_connection_t *h2c, zlv_uint_t sid, size_t window)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 send WINDOW_UPDATE frame sid:%ui, window:%uz", sid, window);

    zlv_http_v2_out_frame_t *frame = zlv_http_v2_get_frame(
        h2c, ZLV_HTTP_V2_STREAM_ID_SIZE, ZLV_HTTP_V2_WINDOW_UPDATE_FRAME, ZLV_HTTP_V2_NO_FLAG, sid);
    if (frame == nullptr) {
        return ZLV_ERROR;
    }

    zlv_buf_t *buf = frame->first->buf;
    buf->last = zlv_http_v2_write_uint32(buf->last, (uint32_t) window);

    zlv_http_v2_queue_blocked_frame(h2c, frame);

    return ZLV_OK;
}

// Tells the client that the stream has ended, by its number alone, so it also works for a stream
// that was refused and has no record here. Marking a stream as reset is left to the caller.
zlv_int_t
zlv_http_v2_send_rst_stream(zlv_http_v2_connection_t *h2c, zlv_uint_t sid, zlv_uint_t status)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 send RST_STREAM frame sid:%ui, status:%ui", sid, status);

    zlv_http_v2_out_frame_t *frame =
        zlv_http_v2_get_frame(h2c, 4, ZLV_HTTP_V2_RST_STREAM_FRAME, ZLV_HTTP_V2_NO_FLAG, sid);
    if (frame == nullptr) {
        return ZLV_ERROR;
    }

    zlv_buf_t *buf = frame->first->buf;
    buf->last = zlv_http_v2_write_uint32(buf->last, (uint32_t) status);

    zlv_http_v2_queue_blocked_frame(h2c, frame);

    return ZLV_OK;
}

// The frame names the highest stream id that was taken up, so the client knows that requests with
// a higher one were not processed and may be repeated elsewhere. Setting h2c->goaway, which keeps
// a second frame from being sent, is up to the caller.
zlv_int_t
zlv_http_v2_send_goaway(zlv_http_v2_connection_t *h2c, zlv_uint_t status)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 send GOAWAY frame: last sid %ui, error %ui", h2c->last_sid, status);

    zlv_http_v2_out_frame_t *frame =
        zlv_http_v2_get_frame(h2c, 8, ZLV_HTTP_V2_GOAWAY_FRAME, ZLV_HTTP_V2_NO_FLAG, 0);
    if (frame == nullptr) {
        return ZLV_ERROR;
    }

    zlv_buf_t *buf = frame->first->buf;
    buf->last = zlv_http_v2_write_sid(buf->last, (uint32_t) h2c->last_sid);
    buf->last = zlv_http_v2_write_uint32(buf->last, (uint32_t) status);

    zlv_http_v2_queue_blocked_frame(h2c, frame);

    return ZLV_OK;
}

// Ends one stream for an error of the client while the connection goes on. The read handler of the
// fake connection runs at once and may free the request together with the stream, so callers must
// not use `stream` after this. A second call for the same stream sends nothing.
zlv_int_t
zlv_http_v2_terminate_stream(zlv_http_v2_connection_t *h2c, zlv_http_v2_stream_t *stream,
                             zlv_uint_t status)
{
    if (stream->rst_sent) {
        return ZLV_OK;
    }

    if (zlv_http_v2_send_rst_stream(h2c, stream->node->id, status) == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    // Set before the handler runs: rst_sent keeps zlv_http_v2_close_stream from sending a second
    // reset, and skip_data makes the reader drop DATA that still arrives if the stream outlives
    // this call.
    stream->rst_sent = 1;
    stream->skip_data = 1;

    zlv_connection_t *fc = stream->request->connection;
    fc->error = 1;

    zlv_event_t *rev = fc->read;
    rev->handler(rev);

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// Idle, finalizing and closing

namespace {

// Decides what becomes of a connection on which nothing happens. With frames queued or streams
// open it returns at once. Otherwise an error closes it, a sent GOAWAY starts the lingering close,
// and in the plain case it is put to sleep with as little memory as possible.
void
zlv_http_v2_handle_connection(zlv_http_v2_connection_t *h2c)
{
    if (h2c->last_out || h2c->processing) {
        return;
    }

    zlv_connection_t *c = h2c->connection;

    if (c->error) {
        zlv_http_close_connection(c);
        return;
    }

    // The frame queue is empty, but a layer below still holds bytes. Sending the empty queue
    // passes a null chain to send_chain, which pushes them out. The connection does not go idle
    // until this has succeeded.
    if (c->buffered) {
        h2c->blocked = 1;

        zlv_int_t rc = zlv_http_v2_send_output_queue(h2c);

        h2c->blocked = 0;

        if (rc == ZLV_ERROR) {
            zlv_http_close_connection(c);
            return;
        }

        if (rc == ZLV_AGAIN) {
            return;
        }
    }

    if (h2c->goaway) {
        zlv_http_v2_lingering_close(c);
        return;
    }

    zlv_http_core_loc_conf_t *clcf = zlv_http_v2_clcf(h2c);

    // Creating a stream removed the read timer, so the first check after the last stream sets
    // keepalive_timeout. A timer that runs already is not renewed: control frames alone do not
    // keep the connection alive for longer.
    if (!c->read->timer_set) {
        zlv_event_add_timer(c->read, clcf->keepalive_timeout);
    }

    zlv_reusable_connection(c, 1);

    // The reader waits for the rest of a frame. The connection may be taken back for reuse, but
    // its pool stays and the normal read handler remains in place.
    if (h2c->state.incomplete) {
        return;
    }

    // Idle: everything that a new stream can rebuild goes back.
    zlv_destroy_pool(h2c->pool);

    // These point into the pool that was just destroyed, or count what was in it, so they are
    // reset along with it. A frame or fake connection left on a free list would be used after its
    // memory is gone.
    h2c->pool = nullptr;
    h2c->free_frames = nullptr;
    h2c->frames = 0;
    h2c->free_fake_connections = nullptr;

    if (c->ssl) {
        zlv_ssl_free_buffer(c);
    }

    c->destroyed = 1;

    c->write->handler = zlv_http_empty_handler;
    c->read->handler = zlv_http_v2_idle_handler;

    if (c->write->timer_set) {
        zlv_event_del_timer(c->write);
    }
}

// The first event on a sleeping connection. It undoes what zlv_http_v2_handle_connection did, with
// a new pool and the usual handlers, and passes the event on to the read handler. On a timeout or
// a request to close, the connection is finalized without waking it.
void
zlv_http_v2_idle_handler(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *h2c = (zlv_http_v2_connection_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http2 idle handler");

    if (rev->timedout || c->close) {
        zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_NO_ERROR);
        return;
    }

    // A client that wakes the connection again and again without ever
    // opening a stream costs a pool each time.
    if (h2c->idle++ > 10 * zlv_http_v2_clcf(h2c)->keepalive_requests) {
        // The limit is ten times keepalive_requests: with 1000 there, the connection may be woken
        // some 10000 times.
        zlv_log_error(ZLV_LOG_INFO, c->log, 0, "http2 flood detected");
        zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_NO_ERROR);
        return;
    }

    c->destroyed = 0;
    // Taken off the list of reusable connections before any work starts, as a connection with a
    // request on it must not be picked for closing.
    zlv_reusable_connection(c, 0);

    h2c->pool = zlv_create_pool(zlv_http_v2_h2scf(h2c)->pool_size, h2c->connection->log);
    if (h2c->pool == nullptr) {
        zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
        return;
    }

    c->write->handler = zlv_http_v2_write_handler;

    rev->handler = zlv_http_v2_read_handler;
    zlv_http_v2_read_handler(rev);
}

// Runs from the event queue after the last stream has closed outside the connection's own
// handlers; zlv_http_v2_close_stream puts it in the place of the read handler. It puts that
// handler back, then reads if there is input, or else flushes the queue and checks for idleness.
void
zlv_http_v2_handle_connection_handler(zlv_event_t *rev)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, rev->log, 0, "http2 handle connection handler");

    auto *c = (zlv_connection_t *) rev->data;
    auto *h2c = (zlv_http_v2_connection_t *) c->data;

    if (c->error) {
        zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_NO_ERROR);
        return;
    }

    rev->handler = zlv_http_v2_read_handler;

    // An event that reported input may have been used up by this posted call, so the flag is
    // looked at and the reading is done here. The read handler flushes the queue and checks for
    // idleness itself.
    if (rev->ready) {
        zlv_http_v2_read_handler(rev);
        return;
    }

    if (h2c->last_out && zlv_http_v2_send_output_queue(h2c) == ZLV_ERROR) {
        zlv_http_v2_finalize_connection(h2c, ZLV_HTTP_V2_NO_ERROR);
        return;
    }

    zlv_http_v2_handle_connection(h2c);
}

// Closes in two steps: first the sending side, then, after the client's remaining bytes have been
// read and dropped, the socket. Closing a TCP socket with unread input can reset the connection,
// and the client could lose the GOAWAY or the end of a response that is still on its way.
void
zlv_http_v2_lingering_close(zlv_connection_t *c)
{
    auto *h2c = (zlv_http_v2_connection_t *) c->data;
    zlv_http_core_loc_conf_t *clcf = zlv_http_v2_clcf(h2c);

    if (clcf->lingering_close == ZLV_HTTP_LINGERING_OFF) {
        zlv_http_close_connection(c);
        return;
    }

    // An absolute deadline for the whole of the lingering, set once.
    // zlv_http_v2_lingering_close_handler measures against it, so a client that keeps sending
    // cannot move it.
    if (h2c->lingering_time == 0) {
        h2c->lingering_time = zlv_current_msec + clcf->lingering_time;
    }

    if (c->ssl) {
        // The closing alert now, keeping the TLS state for the reads.
        c->ssl->no_wait_shutdown = 1;
        c->ssl->keep_after_shutdown = 1;

        zlv_int_t rc = zlv_ssl_shutdown(c);

        // The result alone is not enough: c->ssl is looked at again, because without the TLS state
        // the reads that follow are not possible.
        if (c->ssl == nullptr || rc == ZLV_ERROR) {
            zlv_http_close_connection(c);
            return;
        }

        // The alert could not be written at once. The rest of the close continues in
        // zlv_http_v2_lingering_ssl_done when it is out.
        if (rc == ZLV_AGAIN) {
            c->ssl->done_handler = zlv_http_v2_lingering_ssl_done;
            return;
        }
    }

    zlv_event_t *rev = c->read;
    rev->handler = zlv_http_v2_lingering_close_handler;

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        zlv_http_close_connection(c);
        return;
    }

    zlv_event_t *wev = c->write;
    wev->handler = zlv_http_empty_handler;

    // A level-triggered event would report the writable socket again and again to the empty
    // handler, so it is removed from the event mechanism.
    if (wev->active && (zlv_event_flags & ZLV_USE_LEVEL_EVENT)) {
        if (zlv_del_event(wev, ZLV_WRITE_EVENT, 0) != ZLV_OK) {
            zlv_http_close_connection(c);
            return;
        }
    }

    if (zlv_shutdown_socket(c->fd, ZLV_WRITE_SHUTDOWN) == -1) {
        (void) zlv_connection_error(c, (zlv_err_t) zlv_socket_errno,
                                    zlv_shutdown_socket_n " failed");
        zlv_http_close_connection(c);
        return;
    }

    zlv_http_v2_lingering_wait(c, clcf);
}

// The second half of zlv_http_v2_lingering_close for a TLS alert that took its time. A missing TLS
// state, a timeout or an error ends the connection at once; otherwise the socket's sending side is
// shut and the wait for the client begins.
void
zlv_http_v2_lingering_ssl_done(zlv_connection_t *c)
{
    if (c->ssl == nullptr || c->timedout || c->error) {
        zlv_http_close_connection(c);
        return;
    }

    c->write->handler = zlv_http_empty_handler;

    auto *h2c = (zlv_http_v2_connection_t *) c->data;
    zlv_http_core_loc_conf_t *clcf = zlv_http_v2_clcf(h2c);
    zlv_event_t *rev = c->read;

    rev->handler = zlv_http_v2_lingering_close_handler;

    if (zlv_handle_read_event(rev, 0) != ZLV_OK
        || zlv_shutdown_socket(c->fd, ZLV_WRITE_SHUTDOWN) == -1) {
        zlv_http_close_connection(c);
        return;
    }

    zlv_http_v2_lingering_wait(c, clcf);
}

// The write side is shut and the reads are drained from now on: the
// connection may be taken back for reuse while it waits.
void
zlv_http_v2_lingering_wait(zlv_connection_t *c, zlv_http_core_loc_conf_t *clcf)
{
    zlv_event_t *rev = c->read;

    // c->close may be left over from the request that started the closing.
    // zlv_http_v2_lingering_close_handler takes the flag as the order to stop waiting, so it has
    // to be clear before the connection is offered for reuse.
    c->close = 0;
    zlv_reusable_connection(c, 1);

    // The timer has to be set before the handler is called directly: the handler may close the
    // connection, after which its event must not be touched.
    zlv_event_add_timer(rev, clcf->lingering_timeout);

    if (rev->ready) {
        zlv_http_v2_lingering_close_handler(rev);
    }
}

// Reads and drops what the client still sends. The connection closes when the client does, on a
// read error, when a timer fires, when the connection is wanted for reuse, or when the deadline in
// lingering_time has passed.
void
zlv_http_v2_lingering_close_handler(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *h2c = (zlv_http_v2_connection_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http2 lingering close handler");

    if (rev->timedout || c->close) {
        zlv_http_close_connection(c);
        return;
    }

    // The difference is taken as signed: past the deadline it is negative, not a huge wait.
    zlv_msec_int_t timer = (zlv_msec_int_t) (h2c->lingering_time - zlv_current_msec);

    if (timer <= 0) {
        zlv_http_close_connection(c);
        return;
    }

    // A posted read under the completion port fills its buffer later: it
    // must outlive this call.
    u_char stack[ZLV_HTTP_DRAIN_BUFFER_SIZE];
    u_char *buffer = stack;

    if (zlv_event_flags & ZLV_USE_IOCP_EVENT) {
        zlv_http_connection_t *hc = h2c->http_connection;

        // Allocated once and kept for the following calls. As the content is thrown away, one read
        // may overwrite the other.
        if (hc->drain == nullptr) {
            hc->drain = (u_char *) zlv_pnalloc(c->pool, ZLV_HTTP_DRAIN_BUFFER_SIZE);
            if (hc->drain == nullptr) {
                zlv_http_close_connection(c);
                return;
            }
        }

        buffer = hc->drain;
    }

    do {
        ssize_t n = c->recv(c, buffer, ZLV_HTTP_DRAIN_BUFFER_SIZE);

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "lingering read: %z", n);

        if (n == ZLV_AGAIN) {
            break;
        }

        if (n == ZLV_ERROR || n == 0) {
            zlv_http_close_connection(c);
            return;
        }

    } while (rev->ready);

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        zlv_http_close_connection(c);
        return;
    }

    zlv_http_core_loc_conf_t *clcf = zlv_http_v2_clcf(h2c);

    // The wait for the next bytes is the shorter of lingering_timeout and the time left to the
    // deadline. With a timeout of 5 s, 30 s left give 5 s and 2 s left give 2 s.
    if (timer > (zlv_msec_int_t) clcf->lingering_timeout) {
        timer = (zlv_msec_int_t) clcf->lingering_timeout;
    }

    zlv_event_add_timer(rev, (zlv_msec_t) timer);
}

// Runs when the connection's pool is destroyed. state.pool is set if the connection ended in the
// middle of a header block, and h2c->pool is null if it was asleep, so both are tested.
void
zlv_http_v2_pool_cleanup(void *data)
{
    auto *h2c = (zlv_http_v2_connection_t *) data;

    if (h2c->state.pool) {
        zlv_destroy_pool(h2c->state.pool);
    }

    if (h2c->pool) {
        zlv_destroy_pool(h2c->pool);
    }
}

} // namespace

// Ends the connection for whatever reason. GOAWAY goes out once if the socket still works, then
// each open stream is failed through its own handler. If all of them are gone the socket is
// closed, directly after an error and lingering otherwise; if some cannot end yet, the last of
// them brings the connection to its end later.
void
zlv_http_v2_finalize_connection(zlv_http_v2_connection_t *h2c, zlv_uint_t status)
{
    zlv_connection_t *c = h2c->connection;

    // Streams that close in the loop below would otherwise post the connection's event when the
    // last one goes, while this function still holds the connection.
    h2c->blocked = 1;

    if (!c->error && !h2c->goaway) {
        h2c->goaway = 1;

        if (zlv_http_v2_send_goaway(h2c, status) != ZLV_ERROR) {
            (void) zlv_http_v2_send_output_queue(h2c);
        }
    }

    if (h2c->processing) {
        // From here on events of the socket must not start the reader or the sender again; the
        // streams drive what remains.
        c->read->handler = zlv_http_empty_handler;
        c->write->handler = zlv_http_empty_handler;

        // The frames are dropped, not sent. Nothing else may refer to them as queued, which is why
        // the loop clears stream->queued as well.
        h2c->last_out = nullptr;

        // Streams about to end must not find each other in the queue.
        zlv_queue_init(&h2c->waiting);

        zlv_uint_t size = zlv_http_v2_h2scf(h2c)->streams_index_mask + 1;

        for (zlv_uint_t i = 0; i < size; i++) {
            // A stream that closes during the walk stays in the index: its node loses the stream
            // pointer and goes on the closed list, but keeps its link to the next node.
            for (zlv_http_v2_node_t *node = h2c->streams_index[i]; node; node = node->index) {
                zlv_http_v2_stream_t *stream = node->stream;

                if (stream == nullptr) {
                    continue;
                }

                stream->waiting = 0;

                zlv_connection_t *fc = stream->request->connection;
                fc->error = 1;

                zlv_event_t *ev;

                // This stream waited for its frames to leave the queue, and
                // zlv_http_v2_close_stream refuses to end it as long as queued is set. With the
                // frames dropped the count goes to zero and the write handler runs, as if the
                // socket had become writable. A stream without queued frames is told through its
                // read handler.
                if (stream->queued) {
                    stream->queued = 0;

                    ev = fc->write;
                    ev->active = 0;
                    ev->ready = 1;

                } else {
                    ev = fc->read;
                }

                ev->eof = 1;
                ev->handler(ev);
            }
        }

        h2c->blocked = 0;

        // Some requests could not end in their handler. The connection stays for them, with
        // c->error set, and since blocked is clear again, closing the last one posts
        // zlv_http_v2_handle_connection_handler, which comes back here.
        if (h2c->processing) {
            c->error = 1;
            return;
        }
    }

    if (c->error) {
        zlv_http_close_connection(c);
        return;
    }

    zlv_http_v2_lingering_close(c);
}

// ---------------------------------------------------------------------------
// The frame reader

namespace {

// The client preface has 24 bytes and is checked in two parts of 16 and 8. The text is cut because
// an unfinished step may save at most 16 bytes: a missing last byte of the whole would leave 23 to
// keep. The terminating null is not part of it, hence the sizeof less one.
constexpr u_char zlv_http_v2_preface_start[] = "PRI * HTTP/2.0\r\n";
constexpr u_char zlv_http_v2_preface_rest[] = "\r\nSM\r\n\r\n";

// The first step of a connection. It needs the 16 bytes of the first part at once and passes on to
// zlv_http_v2_state_preface_end, which saves under its own name, so that the first part is not
// expected a second time.
u_char *
zlv_http_v2_state_preface(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    if ((size_t) (end - pos) < sizeof(zlv_http_v2_preface_start) - 1) {
        return zlv_http_v2_state_save(h2c, pos, end, zlv_http_v2_state_preface);
    }

    if (zlv_memcmp(pos, zlv_http_v2_preface_start, sizeof(zlv_http_v2_preface_start) - 1) != 0) {
        zlv_log_error(ZLV_LOG_INFO, h2c->connection->log, 0, "invalid connection preface");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    return zlv_http_v2_state_preface_end(h2c, pos + sizeof(zlv_http_v2_preface_start) - 1, end);
}

u_char *
zlv_http_v2_state_preface_end(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    if ((size_t) (end - pos) < sizeof(zlv_http_v2_preface_rest) - 1) {
        return zlv_http_v2_state_save(h2c, pos, end, zlv_http_v2_state_preface_end);
    }

    if (zlv_memcmp(pos, zlv_http_v2_preface_rest, sizeof(zlv_http_v2_preface_rest) - 1) != 0) {
        zlv_log_error(ZLV_LOG_INFO, h2c->connection->log, 0, "invalid connection preface");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    // From here on the input is a sequence of frames, and zlv_http_v2_state_head is the step to
    // which each of them returns.
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0, "http2 preface verified");

    return zlv_http_v2_state_head(h2c, pos + sizeof(zlv_http_v2_preface_rest) - 1, end);
}

// Reads the nine bytes of a frame header into h2c->state and calls the step for the type. The
// bytes 00 00 08 06 00 and a zero id mean a payload of 8 bytes and type 6, so
// zlv_http_v2_frame_states[6] takes the PING. From here on state.length is the count of payload
// bytes that are not yet consumed.
u_char *
zlv_http_v2_state_head(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    if (end - pos < ZLV_HTTP_V2_FRAME_HEADER_SIZE) {
        return zlv_http_v2_state_save(h2c, pos, end, zlv_http_v2_state_head);
    }

    // The first four bytes hold the 24-bit length and, in the lowest byte, the type. The flags
    // byte and the stream id follow at offsets 4 and 5.
    uint32_t head = zlv_http_v2_parse_uint32(pos);

    h2c->state.length = zlv_http_v2_parse_length(pos);
    h2c->state.flags = pos[4];
    h2c->state.sid = zlv_http_v2_parse_sid(&pos[5]);

    pos += ZLV_HTTP_V2_FRAME_HEADER_SIZE;

    zlv_uint_t type = zlv_http_v2_parse_type(head);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 frame type:%ui f:%Xd l:%uz sid:%ui", type, (int) h2c->state.flags,
                  h2c->state.length, h2c->state.sid);

    // HTTP/2 asks receivers to ignore types they do not know, so this is no error and the payload
    // is passed over by its length.
    if (type >= ZLV_HTTP_V2_FRAME_STATES) {
        zlv_log_error(ZLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent frame with unknown type %ui", type);
        return zlv_http_v2_state_skip(h2c, pos, end);
    }

    return zlv_http_v2_frame_states[type](h2c, pos, end);
}

// Checks a DATA frame and charges it to the windows before any byte of it is used;
// zlv_http_v2_state_read_data then takes the content in as many pieces as it comes. A violation of
// the connection's window ends the connection, one of the stream's own window or state resets that
// stream alone.
u_char *
zlv_http_v2_state_data(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_log_t *log = h2c->connection->log;
    // The full payload, with padding and its length byte. This is the number that counts for flow
    // control, so it is kept before state.length is reduced to the data.
    size_t size = h2c->state.length;

    if (h2c->state.flags & ZLV_HTTP_V2_PADDED_FLAG) {
        if (h2c->state.length == 0) {
            zlv_log_error(ZLV_LOG_INFO, log, 0,
                          "client sent padded DATA frame with incorrect length: 0");
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_SIZE_ERROR);
        }

        // Nothing has been changed yet, so the step can be entered again from its start when the
        // padding length arrives.
        if (end - pos == 0) {
            return zlv_http_v2_state_save(h2c, pos, end, zlv_http_v2_state_data);
        }

        h2c->state.padding = *pos++;

        // The length byte belongs to the payload: in a frame of 10 bytes a padding of 9 leaves no
        // data and is accepted, while 10 cannot fit.
        if (h2c->state.padding >= size) {
            zlv_log_error(ZLV_LOG_INFO, log, 0,
                          "client sent padded DATA frame with incorrect length: %uz, "
                          "padding: %uz",
                          size, h2c->state.padding);
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
        }

        h2c->state.length -= 1 + h2c->state.padding;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 DATA frame");

    if (h2c->state.sid == 0) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent DATA frame with incorrect identifier");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (size > h2c->recv_window) {
        zlv_log_error(ZLV_LOG_INFO, log, 0,
                      "client violated connection flow control: received DATA frame length %uz, "
                      "available window %uz",
                      size, h2c->recv_window);
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_FLOW_CTRL_ERROR);
    }

    // Charged also for a stream that is unknown or closed. The client has counted these bytes
    // against the connection, and leaving them out would let the two counts drift apart.
    h2c->recv_window -= size;

    // The window is filled up to the largest size once three quarters are used, which takes one
    // WINDOW_UPDATE for a great many DATA frames. The connection thus puts hardly any limit on the
    // client; the windows of the streams do that.
    if (h2c->recv_window < ZLV_HTTP_V2_MAX_WINDOW / 4) {
        if (zlv_http_v2_send_window_update(h2c, 0, ZLV_HTTP_V2_MAX_WINDOW - h2c->recv_window)
            == ZLV_ERROR) {
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
        }

        h2c->recv_window = ZLV_HTTP_V2_MAX_WINDOW;
    }

    zlv_http_v2_node_t *node = zlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

    if (node == nullptr || node->stream == nullptr) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "unknown http2 stream");
        return zlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    zlv_http_v2_stream_t *stream = node->stream;

    if (size > stream->recv_window) {
        zlv_log_error(ZLV_LOG_INFO, log, 0,
                      "client violated flow control for stream %ui: received DATA frame length "
                      "%uz, available window %uz",
                      node->id, size, stream->recv_window);

        if (zlv_http_v2_terminate_stream(h2c, stream, ZLV_HTTP_V2_FLOW_CTRL_ERROR) == ZLV_ERROR) {
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
        }

        return zlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    stream->recv_window -= size;

    // A body that is buffered as a whole has no limit by window: its stream is topped up in the
    // same way as the connection. For the other streams zlv_http_v2_grant_window opens the window
    // as the body is consumed.
    if (stream->no_flow_control && stream->recv_window < ZLV_HTTP_V2_MAX_WINDOW / 4) {
        if (zlv_http_v2_send_window_update(h2c, node->id,
                                           ZLV_HTTP_V2_MAX_WINDOW - stream->recv_window)
            == ZLV_ERROR)
        {
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
        }

        stream->recv_window = ZLV_HTTP_V2_MAX_WINDOW;
    }

    // The client had already ended its side with END_STREAM. The frame has been charged to the
    // windows above and is now dropped, and the stream is reset.
    if (stream->in_closed) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent DATA frame for half-closed stream %ui",
                      node->id);

        if (zlv_http_v2_terminate_stream(h2c, stream, ZLV_HTTP_V2_STREAM_CLOSED) == ZLV_ERROR) {
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
        }

        return zlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    // Remembered because the content may arrive over several reads. zlv_http_v2_close_stream
    // clears it if the stream ends in between.
    h2c->state.stream = stream;

    return zlv_http_v2_state_read_data(h2c, pos, end);
}

// Takes the part of the data that is here. It goes into the request body if one is being read, or
// into the preread buffer if the request has not asked for its body yet. It is entered again for
// the rest of the frame, and by then the stream may be gone; the rest is skipped in that case.
u_char *
zlv_http_v2_state_read_data(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_http_v2_stream_t *stream = h2c->state.stream;

    if (stream == nullptr) {
        return zlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    zlv_http_request_t *r = stream->request;

    // Dropped if the request has given up on its body, or if it announced none: no Content-Length
    // and not marked chunked by zlv_http_v2_run_request.
    if (stream->skip_data || (r->headers_in.content_length_n < 0 && !r->headers_in.chunked)) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0, "skipping http2 DATA frame");
        return zlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    zlv_connection_t *fc = r->connection;
    size_t size = end - pos;

    // END_STREAM takes effect with the last data byte of the frame. Setting it on an earlier piece
    // would end the body while part of it is still to be read.
    if (size >= h2c->state.length) {
        size = h2c->state.length;
        stream->in_closed = (h2c->state.flags & ZLV_HTTP_V2_END_STREAM_FLAG) ? 1 : 0;
    }

    h2c->payload_bytes += size;

    if (r->request_body) {
        zlv_int_t rc = zlv_http_v2_process_request_body(r, pos, size, stream->in_closed, 0);

        // Neither finished nor waiting: the request fails with this status. skip_data is set
        // first, so that data which comes before the request is gone does not reach the body
        // again.
        if (rc != ZLV_OK && rc != ZLV_AGAIN) {
            stream->skip_data = 1;
            r->discard_body = 1;
            r->request_body->bufs = nullptr;
            zlv_http_finalize_request(r, rc);
        }

        zlv_http_run_posted_requests(fc);

    } else if (size) {
        zlv_buf_t *buf = stream->preread;

        if (buf == nullptr) {
            // The client was promised this many bytes by the SETTINGS frame, and the window of the
            // stream does not grow until zlv_http_v2_read_request_body has emptied the buffer.
            // Data within the window therefore fits.
            buf = zlv_create_temp_buf(r->pool, zlv_http_v2_preread_size(h2c));
            if (buf == nullptr) {
                return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
            }

            stream->preread = buf;
        }

        if (size > (size_t) (buf->end - buf->last)) {
            zlv_log_error(ZLV_LOG_ALERT, h2c->connection->log, 0, "http2 preread buffer overflow");
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
        }

        buf->last = zlv_cpymem(buf->last, pos, size);
    }

    // Finalizing the request may have freed the stream, so only the state of the connection is
    // used from here on.
    pos += size;
    h2c->state.length -= size;

    if (h2c->state.length) {
        return zlv_http_v2_state_save(h2c, pos, end, zlv_http_v2_state_read_data);
    }

    if (h2c->state.padding) {
        return zlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    return zlv_http_v2_state_complete(h2c, pos, end);
}

// Puts a stream into the dependency tree or moves it there. The stream need not be open: clients
// may build the tree ahead of their requests, and then the node exists without a stream and stands
// on the list of closed nodes.
u_char *
zlv_http_v2_state_priority(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_log_t *log = h2c->connection->log;

    if (h2c->state.length != 5) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent PRIORITY frame with incorrect length %uz",
                      h2c->state.length);
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_SIZE_ERROR);
    }

    // Changing the tree costs work and serves no request, so the number of these frames is tied to
    // the number of streams, through the allowance that zlv_http_v2_create_stream adds to.
    if (--h2c->priority_limit == 0) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent too many PRIORITY frames");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    if (end - pos < 5) {
        // The frame is counted once, not again when its bytes are complete.
        h2c->priority_limit++;
        return zlv_http_v2_state_save(h2c, pos, end, zlv_http_v2_state_priority);
    }

    // The top bit is the exclusive flag and the other 31 are the id of the parent stream. The
    // weight is sent less one: a byte of 15 means 16, and 255 means 256.
    zlv_uint_t depend = zlv_http_v2_parse_uint32(pos);
    zlv_uint_t excl = depend >> 31;
    depend &= 0x7fffffff;
    zlv_uint_t weight = pos[4] + 1;

    pos += 5;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0,
                  "http2 PRIORITY frame sid:%ui depends on %ui excl:%ui weight:%ui", h2c->state.sid,
                  depend, excl, weight);

    if (h2c->state.sid == 0) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent PRIORITY frame with incorrect identifier");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (depend == h2c->state.sid) {
        zlv_log_error(ZLV_LOG_INFO, log, 0,
                      "client sent PRIORITY frame for stream %ui with incorrect dependency",
                      h2c->state.sid);
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    zlv_http_v2_node_t *node = zlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 1);
    if (node == nullptr) {
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
    }

    node->weight = weight;

    // Without a stream the node can be recycled. No parent means that it was created just now and
    // enters the list and the count; one already in the tree is on the list and moves to its tail,
    // so that it is recycled later than nodes not mentioned for longer.
    if (node->stream == nullptr) {
        if (node->parent == nullptr) {
            h2c->closed_nodes++;

        } else {
            zlv_queue_remove(&node->reuse);
        }

        zlv_queue_insert_tail(&h2c->closed, &node->reuse);
    }

    zlv_http_v2_set_dependency(h2c, node, depend, excl);

    return zlv_http_v2_state_complete(h2c, pos, end);
}

// The client gives up a stream. A reset for a stream that has ended here already is normal, since
// the two may cross on the way, and it is ignored.
u_char *
zlv_http_v2_state_rst_stream(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_log_t *log = h2c->connection->log;

    u_char *next;

    if (!zlv_http_v2_state_sized(h2c, pos, end, 4, false, "RST_STREAM",
                                 zlv_http_v2_state_rst_stream, &next))
    {
        return next;
    }

    zlv_uint_t status = zlv_http_v2_parse_uint32(pos);

    pos += 4;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 RST_STREAM frame, sid:%ui status:%ui",
                  h2c->state.sid, status);

    if (h2c->state.sid == 0) {
        zlv_log_error(ZLV_LOG_INFO, log, 0,
                      "client sent RST_STREAM frame with incorrect identifier");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    zlv_http_v2_node_t *node = zlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

    if (node == nullptr || node->stream == nullptr) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "unknown http2 stream");
        return zlv_http_v2_state_complete(h2c, pos, end);
    }

    zlv_http_v2_stream_t *stream = node->stream;

    // With both directions closed, zlv_http_v2_close_stream sends no reset back. fc->error makes
    // the request's handlers stop, and the read handler is run at once so that it learns of it
    // now.
    stream->in_closed = 1;
    stream->out_closed = 1;

    zlv_connection_t *fc = stream->request->connection;
    fc->error = 1;

    switch (status) {

    case ZLV_HTTP_V2_CANCEL:
        zlv_log_error(ZLV_LOG_INFO, fc->log, 0, "client canceled stream %ui", h2c->state.sid);
        break;

    case ZLV_HTTP_V2_INTERNAL_ERROR:
        zlv_log_error(ZLV_LOG_INFO, fc->log, 0,
                      "client terminated stream %ui due to internal error", h2c->state.sid);
        break;

    default:
        zlv_log_error(ZLV_LOG_INFO, fc->log, 0, "client terminated stream %ui with status %ui",
                      h2c->state.sid, status);
        break;
    }

    zlv_event_t *ev = fc->read;
    ev->handler(ev);

    return zlv_http_v2_state_complete(h2c, pos, end);
}

// Checks a SETTINGS frame. The parameters are read by a step of their own, which can be entered
// again in the middle of the list without clearing settings_window_delta a second time.
u_char *
zlv_http_v2_state_settings(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_log_t *log = h2c->connection->log;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 SETTINGS frame");

    if (h2c->state.sid) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent SETTINGS frame with incorrect identifier");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (h2c->state.flags == ZLV_HTTP_V2_ACK_FLAG) {
        if (h2c->state.length != 0) {
            zlv_log_error(ZLV_LOG_INFO, log, 0,
                          "client sent SETTINGS frame with the ACK flag and nonzero length");
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_SIZE_ERROR);
        }

        // From now on the client is known to use the window announced for new streams.
        // zlv_http_v2_state_headers refuses some requests with a body as long as this is not set.
        h2c->settings_ack = 1;

        return zlv_http_v2_state_complete(h2c, pos, end);
    }

    if (h2c->state.length % ZLV_HTTP_V2_SETTINGS_PARAM_SIZE) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent SETTINGS frame with incorrect length %uz",
                      h2c->state.length);
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_SIZE_ERROR);
    }

    h2c->settings_window_delta = 0;

    return zlv_http_v2_state_settings_params(h2c, pos, end);
}

// Reads the parameters one by one, six bytes each, then queues the acknowledgement and applies the
// change of window. The windows change after the whole list has been read, so a frame with an
// invalid parameter ends the connection without having altered any stream's window.
u_char *
zlv_http_v2_state_settings_params(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_log_t *log = h2c->connection->log;

    while (h2c->state.length) {
        if (end - pos < ZLV_HTTP_V2_SETTINGS_PARAM_SIZE) {
            return zlv_http_v2_state_save(h2c, pos, end, zlv_http_v2_state_settings_params);
        }

        h2c->state.length -= ZLV_HTTP_V2_SETTINGS_PARAM_SIZE;

        // Each parameter is a 16-bit id followed by a 32-bit value. Ids without a case below are
        // ignored, as the protocol asks.
        zlv_uint_t id = zlv_http_v2_parse_uint16(pos);
        zlv_uint_t value = zlv_http_v2_parse_uint32(&pos[2]);

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 setting %ui:%ui", id, value);

        switch (id) {

        case ZLV_HTTP_V2_INIT_WINDOW_SIZE_SETTING:
            if (value > ZLV_HTTP_V2_MAX_WINDOW) {
                zlv_log_error(ZLV_LOG_INFO, log, 0,
                              "client sent SETTINGS frame with incorrect INITIAL_WINDOW_SIZE "
                              "value %ui",
                              value);
                return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_FLOW_CTRL_ERROR);
            }

            // The difference is taken from init_window, which does not change during the loop, so
            // if the parameter occurs twice the last one counts. With 65535 in force, 100000 gives
            // 34465, and a following 65535 makes it 0 again.
            h2c->settings_window_delta = (ssize_t) value - (ssize_t) h2c->init_window;
            break;

        case ZLV_HTTP_V2_MAX_FRAME_SIZE_SETTING:
            if (value > ZLV_HTTP_V2_MAX_FRAME_SIZE || value < ZLV_HTTP_V2_DEFAULT_FRAME_SIZE) {
                zlv_log_error(ZLV_LOG_INFO, log, 0,
                              "client sent SETTINGS frame with incorrect MAX_FRAME_SIZE value %ui",
                              value);
                return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
            }

            h2c->frame_size = value;
            break;

        case ZLV_HTTP_V2_ENABLE_PUSH_SETTING:
            if (value > 1) {
                zlv_log_error(ZLV_LOG_INFO, log, 0,
                              "client sent SETTINGS frame with incorrect ENABLE_PUSH value %ui",
                              value);
                return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
            }
            break;

        case ZLV_HTTP_V2_HEADER_TABLE_SIZE_SETTING:
            // The flag alone is set here; the size that the client sent is not kept.
            h2c->table_update = 1;
            break;

        default:
            break;
        }

        pos += ZLV_HTTP_V2_SETTINGS_PARAM_SIZE;
    }

    zlv_http_v2_out_frame_t *frame =
        zlv_http_v2_get_frame(h2c, 0, ZLV_HTTP_V2_SETTINGS_FRAME, ZLV_HTTP_V2_ACK_FLAG, 0);
    if (frame == nullptr) {
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
    }

    // The acknowledgement is queued before the windows change, because waking a stream below runs
    // its writer at once and may put more frames into the queue.
    zlv_http_v2_queue_ordered_frame(h2c, frame);

    if (h2c->settings_window_delta) {
        zlv_int_t rc = zlv_http_v2_adjust_windows(h2c, h2c->settings_window_delta);

        if (rc == ZLV_DECLINED) {
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_FLOW_CTRL_ERROR);
        }

        if (rc != ZLV_OK) {
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
        }
    }

    return zlv_http_v2_state_complete(h2c, pos, end);
}

// A new INITIAL_WINDOW_SIZE changes every open stream's send window by the
// difference. A window pushed beyond the largest one is a connection
// error (not one stream's), as RFC 9113 asks: ZLV_DECLINED.
zlv_int_t
zlv_http_v2_adjust_windows(zlv_http_v2_connection_t *h2c, ssize_t delta)
{
    zlv_uint_t size = zlv_http_v2_h2scf(h2c)->streams_index_mask + 1;

    // The first pass changes nothing: the connection either takes the new size for all streams or
    // fails. The test subtracts from the largest window instead of adding to the stream's, so the
    // sum is not formed when it would be too large. When the size shrinks there is nothing to
    // exceed.
    if (delta > 0) {
        for (zlv_uint_t i = 0; i < size; i++) {
            for (zlv_http_v2_node_t *node = h2c->streams_index[i]; node; node = node->index) {
                zlv_http_v2_stream_t *stream = node->stream;

                if (stream && stream->send_window > (ssize_t) ZLV_HTTP_V2_MAX_WINDOW - delta) {
                    zlv_log_error(ZLV_LOG_INFO, h2c->connection->log, 0,
                                  "client violated flow control for stream %ui: "
                                  "INITIAL_WINDOW_SIZE change %z not allowed for window %z",
                                  node->id, delta, stream->send_window);
                    return ZLV_DECLINED;
                }
            }
        }
    }

    // New streams start from this value, so it moves together with the windows of the open ones.
    h2c->init_window += delta;

    for (zlv_uint_t i = 0; i < size; i++) {
        for (zlv_http_v2_node_t *node = h2c->streams_index[i]; node; node = node->index) {
            zlv_http_v2_stream_t *stream = node->stream;

            if (stream == nullptr) {
                continue;
            }

            // The result may be negative, which is why the field is signed: a stream with 1000
            // left whose initial window shrinks by 5000 stands at -4000, and the client has to
            // grant more than 4000 before anything can be sent on it.
            stream->send_window += delta;

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                          "http2:%ui adjusted window: %z", node->id, stream->send_window);

            // The flag is cleared before the writer runs, since the writer may use up the window
            // again and set it anew.
            if (stream->send_window > 0 && stream->exhausted) {
                stream->exhausted = 0;
                zlv_http_v2_wake_stream(stream);
            }
        }
    }

    return ZLV_OK;
}

u_char *
zlv_http_v2_state_push_promise(zlv_http_v2_connection_t *h2c, u_char *, u_char *)
{
    zlv_log_error(ZLV_LOG_INFO, h2c->connection->log, 0, "client sent PUSH_PROMISE frame");

    return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
}

// Answers with the same eight bytes and the ACK flag. A PING that carries this flag itself is an
// answer and gets none, or the two sides would reply to each other without end. In that case
// nothing has been consumed yet and the whole payload is skipped.
u_char *
zlv_http_v2_state_ping(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_log_t *log = h2c->connection->log;

    u_char *next;

    if (!zlv_http_v2_state_sized(h2c, pos, end, 8, false, "PING", zlv_http_v2_state_ping, &next)) {
        return next;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 PING frame");

    if (h2c->state.sid) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent PING frame with incorrect identifier");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (h2c->state.flags & ZLV_HTTP_V2_ACK_FLAG) {
        return zlv_http_v2_state_skip(h2c, pos, end);
    }

    zlv_http_v2_out_frame_t *frame =
        zlv_http_v2_get_frame(h2c, 8, ZLV_HTTP_V2_PING_FRAME, ZLV_HTTP_V2_ACK_FLAG, 0);
    if (frame == nullptr) {
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
    }

    zlv_buf_t *buf = frame->first->buf;
    buf->last = zlv_cpymem(buf->last, pos, 8);

    zlv_http_v2_queue_blocked_frame(h2c, frame);

    return zlv_http_v2_state_complete(h2c, pos + 8, end);
}

// The client's GOAWAY is logged and has no other effect: the open streams go on, and the
// connection ends when the client closes it or stays idle for too long. The frame may carry data
// behind its eight fixed bytes, which are skipped.
u_char *
zlv_http_v2_state_goaway(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_log_t *log = h2c->connection->log;

    u_char *next;

    if (!zlv_http_v2_state_sized(h2c, pos, end, 8, true, "GOAWAY", zlv_http_v2_state_goaway, &next))
    {
        return next;
    }

    if (h2c->state.sid) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent GOAWAY frame with incorrect identifier");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 GOAWAY frame: last sid %ui, error %ui",
                  (zlv_uint_t) zlv_http_v2_parse_sid(pos),
                  (zlv_uint_t) zlv_http_v2_parse_uint32(&pos[4]));

    h2c->state.length -= 8;

    return zlv_http_v2_state_skip(h2c, pos + 8, end);
}

// Gives more room for sending, to one stream or, with id 0, to the connection. A stream's writer
// runs at once if the stream had used up its window; for the connection the streams that wait for
// it are woken in turn.
u_char *
zlv_http_v2_state_window_update(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_log_t *log = h2c->connection->log;

    u_char *next;

    if (!zlv_http_v2_state_sized(h2c, pos, end, 4, false, "WINDOW_UPDATE",
                                 zlv_http_v2_state_window_update, &next))
    {
        return next;
    }

    size_t window = zlv_http_v2_parse_window(pos);

    pos += 4;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 WINDOW_UPDATE frame sid:%ui window:%uz",
                  h2c->state.sid, window);

    if (window == 0) {
        zlv_log_error(ZLV_LOG_INFO, log, 0,
                      "client sent WINDOW_UPDATE frame with incorrect window increment 0");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (h2c->state.sid) {
        zlv_http_v2_node_t *node = zlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 0);

        // A stream closed or never opened: the frame is complete and
        // nothing else happens.
        if (node == nullptr || node->stream == nullptr) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "unknown http2 stream");
            return zlv_http_v2_state_complete(h2c, pos, end);
        }

        zlv_http_v2_stream_t *stream = node->stream;

        // Compared as signed numbers because a stream's window can be below zero after a change of
        // settings. An excess on a stream resets that stream, an excess on the connection further
        // down ends the connection.
        if ((ssize_t) window > (ssize_t) ZLV_HTTP_V2_MAX_WINDOW - stream->send_window) {
            zlv_log_error(ZLV_LOG_INFO, log, 0,
                          "client violated flow control for stream %ui: received WINDOW_UPDATE "
                          "frame with window increment %uz not allowed for window %z",
                          h2c->state.sid, window, stream->send_window);

            if (zlv_http_v2_terminate_stream(h2c, stream, ZLV_HTTP_V2_FLOW_CTRL_ERROR) == ZLV_ERROR)
            {
                return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
            }

            return zlv_http_v2_state_complete(h2c, pos, end);
        }

        stream->send_window += window;

        if (stream->exhausted) {
            stream->exhausted = 0;
            zlv_http_v2_wake_stream(stream);
        }

        return zlv_http_v2_state_complete(h2c, pos, end);
    }

    if (window > ZLV_HTTP_V2_MAX_WINDOW - h2c->send_window) {
        zlv_log_error(ZLV_LOG_INFO, log, 0,
                      "client violated connection flow control: received WINDOW_UPDATE frame "
                      "with window increment %uz not allowed for window %uz",
                      window, h2c->send_window);
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_FLOW_CTRL_ERROR);
    }

    h2c->send_window += window;

    zlv_http_v2_wake_waiting(h2c, false);

    return zlv_http_v2_state_complete(h2c, pos, end);
}

// CONTINUATION frames are taken by zlv_http_v2_handle_continuation inside a header block. One that
// gets here through the frame table stands outside of any block.
u_char *
zlv_http_v2_state_continuation(zlv_http_v2_connection_t *h2c, u_char *, u_char *)
{
    zlv_log_error(ZLV_LOG_INFO, h2c->connection->log, 0,
                  "client sent unexpected CONTINUATION frame");

    return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
}

// The end of each frame: the next bytes are a new header. state.stream is cleared, so that later
// code does not take the stream of a finished frame for the one being read.
u_char *
zlv_http_v2_state_complete(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0, "http2 frame complete pos:%p end:%p",
                  pos, end);

    if (pos > end) {
        zlv_log_error(ZLV_LOG_ALERT, h2c->connection->log, 0, "receive buffer overrun");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
    }

    h2c->state.stream = nullptr;
    h2c->state.handler = zlv_http_v2_state_head;

    return pos;
}

// Counts the padding back into the payload and clears it, so one skip passes over both and the
// padding cannot be skipped twice. It also fits where no data is left and the padding alone
// remains.
u_char *
zlv_http_v2_state_skip_padded(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    h2c->state.length += h2c->state.padding;
    h2c->state.padding = 0;

    return zlv_http_v2_state_skip(h2c, pos, end);
}

// Passes over the rest of the payload. If less than that is here, all of it is dropped and the
// step is saved with `end` as its position: no bytes are kept, just the count that is still to
// come.
u_char *
zlv_http_v2_state_skip(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    size_t size = end - pos;

    if (size < h2c->state.length) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0, "http2 frame skip %uz of %uz",
                      size, h2c->state.length);

        h2c->state.length -= size;
        return zlv_http_v2_state_save(h2c, end, end, zlv_http_v2_state_skip);
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0, "http2 frame skip %uz",
                  h2c->state.length);

    return zlv_http_v2_state_complete(h2c, pos + h2c->state.length, end);
}

// The opening of a frame whose payload has a fixed size (or at least that
// size, with `at_least`): true when that much of it is here; otherwise
// *next is what the state returns, a size error or the state saved until
// more bytes come.
bool
zlv_http_v2_state_sized(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end, size_t size,
                        bool at_least, const char *name, zlv_http_v2_handler_pt handler,
                        u_char **next)
{
    // The length is checked before waiting for bytes. A frame announced with too short a payload
    // would otherwise wait for bytes that belong to the next frame.
    if (at_least ? h2c->state.length < size : h2c->state.length != size) {
        zlv_log_error(ZLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent %s frame with incorrect length %uz", name, h2c->state.length);
        *next = zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_SIZE_ERROR);
        return false;
    }

    if ((size_t) (end - pos) < size) {
        *next = zlv_http_v2_state_save(h2c, pos, end, handler);
        return false;
    }

    return true;
}

// Lets the writer of a stream whose window opened run again.
void
zlv_http_v2_wake_stream(zlv_http_v2_stream_t *stream)
{
    // Marked as ready because the stream's write event has no socket of its own that would report
    // it. A delayed writer is not called: it is left to its own delay, and finds the window open
    // afterwards.
    zlv_event_t *wev = stream->request->connection->write;

    wev->active = 0;
    wev->ready = 1;

    if (!wev->delayed) {
        wev->handler(wev);
    }
}

// Keeps the bytes from pos to end for the next read and names the step that will see them again,
// from the first of them. A step must therefore leave consumed bytes behind pos and save less than
// the size of the buffer; more is a mistake in the step and ends the connection. Returning `end`
// stops the loop of the read handler.
u_char *
zlv_http_v2_state_save(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end,
                       zlv_http_v2_handler_pt handler)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 frame state save pos:%p end:%p handler:%p", pos, end, (void *) handler);

    size_t size = end - pos;

    if (size > ZLV_HTTP_V2_STATE_BUFFER_SIZE) {
        zlv_log_error(ZLV_LOG_ALERT, h2c->connection->log, 0,
                      "state buffer overflow: %uz bytes required", size);
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
    }

    zlv_memcpy(h2c->state.buffer, pos, size);

    h2c->state.buffer_used = size;
    h2c->state.handler = handler;
    // Tells the read handler that the client broke off inside a frame if it closes now, and keeps
    // zlv_http_v2_handle_connection from giving up the pool.
    h2c->state.incomplete = 1;

    return end;
}

u_char *
zlv_http_v2_state_headers_save(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end,
                               zlv_http_v2_handler_pt handler)
{
    if (h2c->state.stream) {
        zlv_http_request_t *r = h2c->state.stream->request;
        zlv_event_t *ev = r->connection->read;

        // The timer is set when the first piece of the headers is missing and is not renewed by
        // later pieces, so client_header_timeout covers the block as a whole. It sits on the
        // stream's fake connection, whose read handler closes the stream when the time is up.
        // Without a stream there is nothing to time.
        if (!ev->timer_set) {
            zlv_event_add_timer(ev, zlv_http_v2_request_cscf(r)->client_header_timeout);
        }
    }

    return zlv_http_v2_state_save(h2c, pos, end, handler);
}

// The one way for a step to give up the connection. The null it returns goes up through all
// callers to the read loop, which stops without touching the connection, as it may be freed by
// now.
u_char *
zlv_http_v2_connection_error(zlv_http_v2_connection_t *h2c, zlv_uint_t err)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0, "http2 state connection error");

    zlv_http_v2_finalize_connection(h2c, err);

    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Header blocks

namespace {

// Opens a stream from a HEADERS frame: checks the frame, takes the optional priority, decides
// whether the stream is refused, and creates node, request and stream. The block is then decoded
// by zlv_http_v2_state_header_block, for a refused stream too.
u_char *
zlv_http_v2_state_headers(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_log_t *log = h2c->connection->log;
    bool padded = (h2c->state.flags & ZLV_HTTP_V2_PADDED_FLAG) != 0;
    bool priority = (h2c->state.flags & ZLV_HTTP_V2_PRIORITY_FLAG) != 0;

    // The optional bytes in front of the header block: one for the padding length and five for the
    // dependency and the weight, so 0, 1, 5 or 6.
    size_t size = (padded ? 1 : 0) + (priority ? 5 : 0);

    if (h2c->state.length < size) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent HEADERS frame with incorrect length %uz",
                      h2c->state.length);
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_SIZE_ERROR);
    }

    if (h2c->state.length == size) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent HEADERS frame with empty header block");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_SIZE_ERROR);
    }

    // After GOAWAY no new stream is taken, and last_sid stays at the number that the client was
    // told.
    if (h2c->goaway) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "skipping http2 HEADERS frame");
        return zlv_http_v2_state_skip(h2c, pos, end);
    }

    // state.length has not been reduced yet, so the step can start over with the same checks when
    // the bytes are here.
    if ((size_t) (end - pos) < size) {
        return zlv_http_v2_state_save(h2c, pos, end, zlv_http_v2_state_headers);
    }

    h2c->state.length -= size;

    if (padded) {
        h2c->state.padding = *pos++;

        if (h2c->state.padding > h2c->state.length) {
            zlv_log_error(ZLV_LOG_INFO, log, 0,
                          "client sent padded HEADERS frame with incorrect length: %uz, "
                          "padding: %uz",
                          h2c->state.length, h2c->state.padding);
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
        }

        h2c->state.length -= h2c->state.padding;
    }

    zlv_uint_t depend = 0;
    zlv_uint_t excl = 0;
    // The weight that HTTP/2 gives to a stream without priority. Together with a dependency of 0
    // it places the stream directly under the root.
    zlv_uint_t weight = 16;

    if (priority) {
        depend = zlv_http_v2_parse_uint32(pos);
        excl = depend >> 31;
        depend &= 0x7fffffff;
        weight = pos[4] + 1;
        pos += 5;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0,
                  "http2 HEADERS frame sid:%ui depends on %ui excl:%ui weight:%ui", h2c->state.sid,
                  depend, excl, weight);

    // Streams opened by a client have odd ids that grow: after 5 comes 7 or higher. An id that is
    // not above the last one would reuse the number of an old stream.
    if (h2c->state.sid % 2 == 0 || h2c->state.sid <= h2c->last_sid) {
        zlv_log_error(ZLV_LOG_INFO, log, 0,
                      "client sent HEADERS frame with incorrect identifier %ui, the last was %ui",
                      h2c->state.sid, h2c->last_sid);
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    if (depend == h2c->state.sid) {
        zlv_log_error(ZLV_LOG_INFO, log, 0,
                      "client sent HEADERS frame for stream %ui with incorrect dependency",
                      h2c->state.sid);
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    // Advanced even if the stream is refused below, since its number is used up for the client.
    h2c->last_sid = h2c->state.sid;

    // Holds the decoded names and values of this block. If a stream is created, the pool passes to
    // it and lives as long as the request, whose headers point into it; otherwise
    // zlv_http_v2_state_header_complete destroys it.
    h2c->state.pool = zlv_create_pool(1024, h2c->connection->log);
    if (h2c->state.pool == nullptr) {
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
    }

    zlv_http_core_srv_conf_t *cscf = zlv_http_v2_cscf(h2c);

    // The budget for all names and values of the block, counted as decoded by
    // zlv_http_v2_state_process_header. Four buffers of 8192 bytes give 32768.
    h2c->state.header_limit =
        cscf->large_client_header_buffers.size * cscf->large_client_header_buffers.num;

    zlv_http_v2_srv_conf_t *h2scf = zlv_http_v2_h2scf(h2c);

    bool refuse = false;

    // Streams being processed are limited by the number that SETTINGS announced. The second test
    // catches streams that are opened and ended so quickly that the first never sees them: at most
    // twice that number may be opened in one run of the read handler.
    if (h2c->processing >= h2scf->concurrent_streams) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "concurrent streams exceeded %ui", h2c->processing);
        refuse = true;

    } else if (h2c->new_streams++ >= 2 * h2scf->concurrent_streams) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent too many streams at once");
        refuse = true;

    } else if (!h2c->settings_ack && !(h2c->state.flags & ZLV_HTTP_V2_END_STREAM_FLAG)
               && h2scf->preread_size < ZLV_HTTP_V2_DEFAULT_WINDOW)
    {
        // Until the client has acknowledged the settings it may still send the protocol's default
        // window for a stream, which is larger than preread_size here. The preread buffer could
        // not hold that, so the stream is refused and the client may repeat it.
        zlv_log_error(ZLV_LOG_INFO, log, 0,
                      "client sent stream with data before settings were acknowledged");
        refuse = true;
    }

    if (refuse) {
        // A client that goes on opening refused streams costs decoding and replies for nothing.
        // The connection ends after as many as concurrent_streams, or 100 if that is more.
        if (h2c->refused_streams++ > zlv_max(h2scf->concurrent_streams, (zlv_uint_t) 100)) {
            zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent too many refused streams");
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_NO_ERROR);
        }

        if (zlv_http_v2_send_rst_stream(h2c, h2c->state.sid, ZLV_HTTP_V2_REFUSED_STREAM) != ZLV_OK)
        {
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
        }

        // Decoded all the same, without a stream: the HPACK table must
        // learn what the block indexes.
        return zlv_http_v2_state_header_block(h2c, pos, end);
    }

    zlv_http_v2_node_t *node = zlv_http_v2_get_node_by_id(h2c, h2c->state.sid, 1);
    if (node == nullptr) {
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
    }

    // A PRIORITY frame has named this stream before. Its node leaves the list of closed nodes, or
    // it could be recycled while the stream uses it.
    if (node->parent) {
        zlv_queue_remove(&node->reuse);
        h2c->closed_nodes--;
    }

    zlv_http_v2_stream_t *stream = zlv_http_v2_create_stream(h2c);
    if (stream == nullptr) {
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
    }

    h2c->state.stream = stream;

    stream->pool = h2c->state.pool;
    // From here on the stream owns the pool and the end of the block must not destroy it.
    // zlv_http_v2_close_stream clears the flag again if the stream ends while the block is still
    // being read.
    h2c->state.keep_pool = 1;

    // The size of the block as it was sent, without padding; each CONTINUATION frame adds its own
    // length.
    stream->request->request_length = h2c->state.length;

    stream->in_closed = (h2c->state.flags & ZLV_HTTP_V2_END_STREAM_FLAG) ? 1 : 0;
    stream->node = node;

    node->stream = stream;

    // A node placed by an earlier PRIORITY frame keeps its place if these headers carry no
    // priority of their own. A new node has no parent and has to be put into the tree in either
    // case.
    if (priority || node->parent == nullptr) {
        node->weight = weight;
        zlv_http_v2_set_dependency(h2c, node, depend, excl);
    }

    zlv_http_core_loc_conf_t *clcf = zlv_http_v2_clcf(h2c);
    zlv_connection_t *c = h2c->connection;

    // The connection has served its share or the worker is about to exit. GOAWAY is sent while
    // this stream is still accepted: last_sid includes it already, so the client does not repeat
    // it.
    if (zlv_exiting || clcf->keepalive_timeout == 0 || c->requests >= clcf->keepalive_requests
        || zlv_current_msec - c->start_time > clcf->keepalive_time)
    {
        h2c->goaway = 1;

        if (zlv_http_v2_send_goaway(h2c, ZLV_HTTP_V2_NO_ERROR) == ZLV_ERROR) {
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
        }
    }

    return zlv_http_v2_state_header_block(h2c, pos, end);
}

// Decodes the start of one header field. The highest set bit of the first byte tells its form, and
// the bits below it begin a number. 0x82 is an indexed field with number 2, 0x40 a literal to be
// indexed whose name follows, 0x20 a change of the table size to 0.
u_char *
zlv_http_v2_state_header_block(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_log_t *log = h2c->connection->log;

    if (end - pos < 1) {
        return zlv_http_v2_state_headers_save(h2c, pos, end, zlv_http_v2_state_header_block);
    }

    // The number may be split between this frame and the CONTINUATION behind it. If the frame
    // might hold too little of it, the rest is first joined with the next frame's payload, and
    // this step starts again on the joined bytes.
    if (!(h2c->state.flags & ZLV_HTTP_V2_END_HEADERS_FLAG)
        && h2c->state.length < ZLV_HTTP_V2_INT_OCTETS)
    {
        return zlv_http_v2_handle_continuation(h2c, pos, end, zlv_http_v2_state_header_block);
    }

    bool size_update = false;
    bool indexed = false;
    zlv_uint_t prefix;
    u_char ch = *pos;

    if (ch >= (1 << 7)) {
        // indexed header field
        indexed = true;
        prefix = zlv_http_v2_prefix(7);

    } else if (ch >= (1 << 6)) {
        // literal header field with incremental indexing
        h2c->state.index = 1;
        prefix = zlv_http_v2_prefix(6);

    } else if (ch >= (1 << 5)) {
        // dynamic table size update
        size_update = true;
        prefix = zlv_http_v2_prefix(5);

    } else {
        // literal header field without indexing, or never indexed
        prefix = zlv_http_v2_prefix(4);
    }

    zlv_int_t value = zlv_http_v2_parse_int(h2c, &pos, end, prefix);

    if (value < 0) {
        if (value == ZLV_AGAIN) {
            return zlv_http_v2_state_headers_save(h2c, pos, end, zlv_http_v2_state_header_block);
        }

        if (value == ZLV_DECLINED) {
            zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent header block with too long %s value",
                          size_update ? "size update" : "header index");
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_COMP_ERROR);
        }

        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent header block with incorrect length");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_SIZE_ERROR);
    }

    // Name and value both come from the table, so there is no string to read and the field can be
    // processed at once.
    if (indexed) {
        if (zlv_http_v2_get_indexed_header(h2c, value, 0) != ZLV_OK) {
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_COMP_ERROR);
        }

        return zlv_http_v2_state_process_header(h2c, pos, end);
    }

    if (size_update) {
        if (zlv_http_v2_table_size(h2c, value) != ZLV_OK) {
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_COMP_ERROR);
        }

        return zlv_http_v2_state_header_complete(h2c, pos, end);
    }

    // In a literal, number 0 means that the name follows as a string; any other number takes the
    // name from the table. The value follows in both cases, so parse_value is set either way, and
    // zlv_http_v2_state_process_header uses the two flags to tell what a finished string was.
    if (value == 0) {
        h2c->state.parse_name = 1;

    } else if (zlv_http_v2_get_indexed_header(h2c, value, 1) != ZLV_OK) {
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_COMP_ERROR);
    }

    h2c->state.parse_value = 1;

    return zlv_http_v2_state_field_len(h2c, pos, end);
}

// Reads the length in front of a name or value, whose top bit marks Huffman coding, and chooses
// the step for its bytes. This step runs twice for a field with a literal name: once for the name
// and once for the value.
u_char *
zlv_http_v2_state_field_len(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_log_t *log = h2c->connection->log;

    if (!(h2c->state.flags & ZLV_HTTP_V2_END_HEADERS_FLAG)
        && h2c->state.length < ZLV_HTTP_V2_INT_OCTETS)
    {
        return zlv_http_v2_handle_continuation(h2c, pos, end, zlv_http_v2_state_field_len);
    }

    if (h2c->state.length < 1) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent header block with incorrect length");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_SIZE_ERROR);
    }

    if (end - pos < 1) {
        return zlv_http_v2_state_headers_save(h2c, pos, end, zlv_http_v2_state_field_len);
    }

    bool huff = (*pos >> 7) != 0;

    zlv_int_t len = zlv_http_v2_parse_int(h2c, &pos, end, zlv_http_v2_prefix(7));

    if (len < 0) {
        if (len == ZLV_AGAIN) {
            return zlv_http_v2_state_headers_save(h2c, pos, end, zlv_http_v2_state_field_len);
        }

        if (len == ZLV_DECLINED) {
            zlv_log_error(ZLV_LOG_INFO, log, 0,
                          "client sent header field with too long length value");
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_COMP_ERROR);
        }

        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent header block with incorrect length");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_SIZE_ERROR);
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 %s string, len:%i", huff ? "encoded" : "raw",
                  len);

    if ((size_t) len > zlv_http_v2_cscf(h2c)->large_client_header_buffers.size) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent too large header field");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    // field_rest goes down as bytes arrive, while field_len keeps the full length for a string
    // that is skipped and has no copy to measure.
    h2c->state.field_rest = len;
    h2c->state.field_len = len;

    // With no stream to receive the field and no table entry to make, nobody will read the string.
    // Its bytes are passed over without being decoded, and the null field_start marks that.
    if (h2c->state.stream == nullptr && !h2c->state.index) {
        h2c->state.field_start = nullptr;
        h2c->state.field_end = nullptr;
        return zlv_http_v2_state_field_skip(h2c, pos, end);
    }

    // The shortest Huffman code has 5 bits, so a byte can give up to 8/5 characters: 10 coded
    // bytes need room for 16, and one more for the terminating null.
    size_t alloc = (huff ? len * 8 / 5 : len) + 1;

    h2c->state.field_start = (u_char *) zlv_pnalloc(h2c->state.pool, alloc);
    if (h2c->state.field_start == nullptr) {
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
    }

    h2c->state.field_end = h2c->state.field_start;

    if (huff) {
        // The root of the code tree. The decoder's state is kept in the connection, because a
        // string may be cut between two bytes of a code by the end of a read or of a frame.
        h2c->state.field_state = 0;
        return zlv_http_v2_state_field_huff(h2c, pos, end);
    }

    return zlv_http_v2_state_field_raw(h2c, pos, end);
}

// The bytes of the current string that this fragment holds and that are
// at hand; both counters go down by them.
size_t
zlv_http_v2_field_take(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    // The smallest of three numbers: with 40 bytes here, 100 left in the string and 60 left in the
    // frame, 40 are taken, and 60 and 20 remain.
    size_t size = end - pos;

    if (size > h2c->state.field_rest) {
        size = h2c->state.field_rest;
    }

    if (size > h2c->state.length) {
        size = h2c->state.length;
    }

    h2c->state.length -= size;
    h2c->state.field_rest -= size;

    return size;
}

// What a string step does after taking its bytes.
u_char *
zlv_http_v2_field_next(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end,
                       zlv_http_v2_handler_pt handler)
{
    // The string is complete. The terminating null goes into the extra byte that was allocated for
    // it; a skipped string has no memory and gets none.
    if (h2c->state.field_rest == 0) {
        if (h2c->state.field_end) {
            *h2c->state.field_end = '\0';
        }

        return zlv_http_v2_state_process_header(h2c, pos, end);
    }

    // The frame has more bytes than have been read so far. All that was here has been taken, so
    // pos is at end and nothing but the step itself is saved.
    if (h2c->state.length) {
        return zlv_http_v2_state_headers_save(h2c, pos, end, handler);
    }

    // This frame was the last of the block and it ends inside the string. Without END_HEADERS the
    // string goes on in a CONTINUATION frame.
    if (h2c->state.flags & ZLV_HTTP_V2_END_HEADERS_FLAG) {
        zlv_log_error(ZLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent header field with incorrect length");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_SIZE_ERROR);
    }

    return zlv_http_v2_handle_continuation(h2c, pos, end, handler);
}

// The decoder is told that the string ends as soon as zlv_http_v2_field_take has brought
// field_rest to 0. It then checks that the bits left over are valid padding, which must not be
// asked of a piece from the middle.
u_char *
zlv_http_v2_state_field_huff(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    size_t size = zlv_http_v2_field_take(h2c, pos, end);

    if (zlv_http_huff_decode(&h2c->state.field_state, pos, size, &h2c->state.field_end,
                             h2c->state.field_rest == 0, h2c->connection->log)
        != ZLV_OK)
    {
        zlv_log_error(ZLV_LOG_INFO, h2c->connection->log, 0,
                      "client sent invalid encoded header field");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_COMP_ERROR);
    }

    return zlv_http_v2_field_next(h2c, pos + size, end, zlv_http_v2_state_field_huff);
}

u_char *
zlv_http_v2_state_field_raw(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    size_t size = zlv_http_v2_field_take(h2c, pos, end);

    h2c->state.field_end = zlv_cpymem(h2c->state.field_end, pos, size);

    return zlv_http_v2_field_next(h2c, pos + size, end, zlv_http_v2_state_field_raw);
}

// Keeps the counters right for a string that nobody needs. field_end stays null, so
// zlv_http_v2_field_next writes nothing.
u_char *
zlv_http_v2_state_field_skip(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    size_t size = zlv_http_v2_field_take(h2c, pos, end);

    return zlv_http_v2_field_next(h2c, pos + size, end, zlv_http_v2_state_field_skip);
}

// Called when a string is complete or an indexed field was found. After a name it goes back for
// the value. After a value, or with both from the table, the field is charged to the limit, added
// to the table if asked for, and given to the request.
u_char *
zlv_http_v2_state_process_header(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    zlv_http_v2_header_t *header = &h2c->state.header;

    // A skipped string has no bytes; it counts with its length.
    size_t len = h2c->state.field_start ? (size_t) (h2c->state.field_end - h2c->state.field_start)
                                        : h2c->state.field_len;

    if (h2c->state.parse_name) {
        h2c->state.parse_name = 0;

        header->name.len = len;
        header->name.data = h2c->state.field_start;

        if (header->name.len == 0) {
            zlv_log_error(ZLV_LOG_INFO, h2c->connection->log, 0,
                          "client sent zero header name length");
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
        }

        return zlv_http_v2_state_field_len(h2c, pos, end);
    }

    if (h2c->state.parse_value) {
        h2c->state.parse_value = 0;

        header->value.len = len;
        header->value.data = h2c->state.field_start;
    }

    // Charged as decoded and also for fields that come from the table. A field of many bytes can
    // be repeated by one byte on the wire, so the size of the frame would say little about the
    // size of the headers.
    len = header->name.len + header->value.len;

    if (len > h2c->state.header_limit) {
        zlv_log_error(ZLV_LOG_INFO, h2c->connection->log, 0, "client sent too large header");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_ENHANCE_YOUR_CALM);
    }

    h2c->state.header_limit -= len;

    // Done before looking at the stream: the encoder on the other side has made its entry in any
    // case, and later blocks refer to it by number.
    if (h2c->state.index) {
        if (zlv_http_v2_add_header(h2c, header) != ZLV_OK) {
            return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
        }

        h2c->state.index = 0;
    }

    if (h2c->state.stream == nullptr) {
        return zlv_http_v2_state_header_complete(h2c, pos, end);
    }

    zlv_http_request_t *r = h2c->state.stream->request;

    // The fake connection outlives the request, which a bad field may free.
    zlv_connection_t *fc = r->connection;

    // Applying the field may answer and free the request, and then the stream too. The result says
    // whether they may still be used: not after ZLV_DECLINED.
    zlv_int_t rc = zlv_http_v2_apply_field(r, header);

    if (rc == ZLV_ERROR) {
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_INTERNAL_ERROR);
    }

    if (rc == ZLV_DECLINED) {
        // The request is answered; the rest of the block keeps the HPACK
        // table in step without it.
        h2c->state.stream = nullptr;

        zlv_http_run_posted_requests(fc);
    }

    return zlv_http_v2_state_header_complete(h2c, pos, end);
}

// Follows each field. With bytes left in the frame it returns to the loop of the read handler,
// which calls the block step again; so a block of a thousand fields does not nest a thousand
// calls. At the end of the last frame of the block it starts the request and ends the frame.
u_char *
zlv_http_v2_state_header_complete(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end)
{
    if (h2c->state.length) {
        if (end - pos > 0) {
            h2c->state.handler = zlv_http_v2_state_header_block;
            return pos;
        }

        return zlv_http_v2_state_headers_save(h2c, pos, end, zlv_http_v2_state_header_block);
    }

    if (!(h2c->state.flags & ZLV_HTTP_V2_END_HEADERS_FLAG)) {
        return zlv_http_v2_handle_continuation(h2c, pos, end, zlv_http_v2_state_header_complete);
    }

    zlv_http_v2_stream_t *stream = h2c->state.stream;

    if (stream) {
        // Called while state.pool is still set: if the request is finished within this call,
        // zlv_http_v2_close_stream finds its pool in use by the reader, leaves it and clears
        // keep_pool, and the pool is destroyed right below.
        zlv_http_v2_run_request(stream->request);
    }

    if (!h2c->state.keep_pool) {
        zlv_destroy_pool(h2c->state.pool);
    }

    h2c->state.pool = nullptr;
    h2c->state.keep_pool = 0;

    if (h2c->state.padding) {
        return zlv_http_v2_state_skip_padded(h2c, pos, end);
    }

    return zlv_http_v2_state_complete(h2c, pos, end);
}

// Joins a header block across frames. The unread rest of the current payload is moved over the
// header of the CONTINUATION frame behind it, so that the decoder finds one contiguous block. If 2
// bytes are left, then after the move they stand directly in front of the new payload, and
// state.length is 2 more than its length.
u_char *
zlv_http_v2_handle_continuation(zlv_http_v2_connection_t *h2c, u_char *pos, u_char *end,
                                zlv_http_v2_handler_pt handler)
{
    zlv_log_t *log = h2c->connection->log;
    size_t len = h2c->state.length;

    // Padding lies between the rest of the payload and the next frame. The rest is moved up over
    // as much of the padding as is here, and the remainder is taken off on a later call, which is
    // why state.padding goes down by what was skipped.
    if (h2c->state.padding && (size_t) (end - pos) > len) {
        size_t skip = zlv_min(h2c->state.padding, (size_t) (end - pos) - len);

        h2c->state.padding -= skip;

        u_char *p = pos;
        pos += skip;
        zlv_memmove(pos, p, len);
    }

    // Rest and frame header have to be here together. They are saved with the step that asked, and
    // that step comes back to this function by the same condition.
    if ((size_t) (end - pos) < len + ZLV_HTTP_V2_FRAME_HEADER_SIZE) {
        return zlv_http_v2_state_headers_save(h2c, pos, end, handler);
    }

    u_char *p = pos + len;

    uint32_t head = zlv_http_v2_parse_uint32(p);

    if (zlv_http_v2_parse_type(head) != ZLV_HTTP_V2_CONTINUATION_FRAME) {
        zlv_log_error(ZLV_LOG_INFO, log, 0,
                      "client sent inappropriate frame while CONTINUATION was expected");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    // The flags are added to those of HEADERS. END_HEADERS on this frame thereby ends the block,
    // while those of the first frame stay in force.
    h2c->state.flags |= p[4];

    if (h2c->state.sid != zlv_http_v2_parse_sid(&p[5])) {
        zlv_log_error(ZLV_LOG_INFO, log, 0,
                      "client sent CONTINUATION frame with incorrect identifier");
        return zlv_http_v2_connection_error(h2c, ZLV_HTTP_V2_PROTOCOL_ERROR);
    }

    // The frame header is read before the moved bytes overwrite its end.
    size_t length = head >> 8;

    p = pos;
    pos += ZLV_HTTP_V2_FRAME_HEADER_SIZE;

    // Source and target may overlap when more than nine bytes are left, so the move has to allow
    // for that.
    zlv_memmove(pos, p, len);

    len = length;

    h2c->state.length += len;

    if (h2c->state.stream) {
        h2c->state.stream->request->request_length += len;
    }

    // Returns to the reading loop and does not call the step directly, so a long chain of
    // CONTINUATION frames uses no stack.
    h2c->state.handler = handler;

    return pos;
}

} // namespace

// ---------------------------------------------------------------------------
// Header fields to requests

namespace {

// The lengths are compared first, so the bytes of `text` are not read past its end. The comparison
// is by case, which is enough because names with capital letters are refused before they get here.
bool
zlv_http_v2_str_is(const zlv_str_t *s, const char *text, size_t len)
{
    return s->len == len && zlv_memcmp(s->data, text, len) == 0;
}

// `text` has to be a string literal: its length is taken with sizeof, less the null. For a pointer
// that would be the size of the pointer.
#define zlv_http_v2_is(s, text) zlv_http_v2_str_is(s, text, sizeof(text) - 1)

// Appends a header line and runs its row handler of the core's table.
// ZLV_OK, ZLV_DECLINED (the handler answered the request) or ZLV_ERROR.
zlv_int_t
zlv_http_v2_push_header(zlv_http_request_t *r, zlv_str_t *name, zlv_str_t *value, bool run_handler)
{
    // The list element takes the pointers and copies no bytes. Name and value therefore have to
    // live as long as the request: they are in the stream's pool, in the request's pool, or
    // static.
    auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_in.headers);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    h->key = *name;
    h->value = *value;
    // The name serves as its own lower-case form, since zlv_http_v2_apply_field has refused names
    // with capital letters.
    h->lowcase_key = name->data;
    h->next = nullptr;
    h->hash = zlv_hash_key(name->data, name->len);

    if (!run_handler) {
        return ZLV_OK;
    }

    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_core_module);

    // Names that the core knows have a handler, which stores the header in its place or answers
    // the request if the value is wrong. A name that is not found is just kept in the list.
    auto *hh = (zlv_http_header_t *) zlv_hash_find(&cmcf->headers_in_hash, h->hash, h->lowcase_key,
                                                   h->key.len);

    if (hh && hh->handler(r, h, hh->offset) != ZLV_OK) {
        return ZLV_DECLINED;
    }

    return ZLV_OK;
}

// Validates a decoded field and applies it to the request: ZLV_OK,
// ZLV_DECLINED (the request was answered, 400 and the like) or ZLV_ERROR.
zlv_int_t
zlv_http_v2_apply_field(zlv_http_request_t *r, zlv_http_v2_header_t *header)
{
    zlv_log_t *log = r->connection->log;
    zlv_http_v2_stream_t *stream = r->stream;
    zlv_http_core_srv_conf_t *cscf = zlv_http_v2_request_cscf(r);

    r->invalid_header = 0;

    // The loop starts behind the colon of a pseudo-header, and a colon anywhere else is refused.
    // The first byte may be read without a test because zlv_http_v2_state_process_header has
    // rejected empty literal names.
    for (size_t i = (header->name.data[0] == ':'); i < header->name.len; i++) {
        u_char ch = header->name.data[i];

        if ((ch >= 'a' && ch <= 'z') || ch == '-' || (ch >= '0' && ch <= '9')
            || (ch == '_' && cscf->underscores_in_headers))
        {
            continue;
        }

        // Characters that can never stand in an HTTP/2 name end the request. Others that are
        // merely unusual, such as a dot, or an underscore where it is not allowed, mark the header
        // as invalid, and ignore_invalid_headers decides further down.
        if (ch <= 0x20 || ch == 0x7f || ch == ':' || (ch >= 'A' && ch <= 'Z')) {
            zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent invalid header name: \"%V\"",
                          &header->name);
            zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
            return ZLV_DECLINED;
        }

        r->invalid_header = 1;
    }

    for (size_t i = 0; i < header->value.len; i++) {
        u_char ch = header->value.data[i];

        // A line break or null in a value would end the line early if the header were written out
        // in HTTP/1.x form, so the request is refused.
        if (ch == '\0' || ch == LF || ch == CR) {
            zlv_log_error(ZLV_LOG_INFO, log, 0,
                          "client sent header \"%V\" with invalid value: \"%V\"", &header->name,
                          &header->value);
            zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
            return ZLV_DECLINED;
        }
    }

    if (header->name.data[0] == ':') {
        // Pseudo-headers come first; one behind a regular field would be
        // taken for a header by whatever reads the request next.
        if (stream->regular_field) {
            zlv_log_error(ZLV_LOG_INFO, log, 0,
                          "client sent pseudo-header \"%V\" after regular header fields",
                          &header->name);
            zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
            return ZLV_DECLINED;
        }

        return zlv_http_v2_pseudo_header(r, header);
    }

    // Set even for a field that is ignored or refused below: what matters for the order is that a
    // regular field has been seen.
    stream->regular_field = 1;

    if (r->invalid_header && cscf->ignore_invalid_headers) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent invalid header: \"%V\"", &header->name);
        return ZLV_OK;
    }

    // Fields of one HTTP/1.x hop have no meaning here; passed on they
    // would let a request smuggle framing to an HTTP/1.1 back end.
    bool hop = false;

    for (const zlv_str_t &name : zlv_http_v2_connection_headers) {
        if (header->name.len == name.len && zlv_memcmp(header->name.data, name.data, name.len) == 0)
        {
            hop = true;
        }
    }

    // HTTP/2 allows the header "te" with the single value "trailers"; with any other value it is
    // treated like the names in the table.
    if (zlv_http_v2_is(&header->name, "te") && !zlv_http_v2_is(&header->value, "trailers")) {
        hop = true;
    }

    if (hop) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent connection-specific header \"%V\"",
                      &header->name);
        zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
        return ZLV_DECLINED;
    }

    // HTTP/2 lets a client split its cookies over several fields. They are gathered here and
    // joined to one header by zlv_http_v2_construct_cookie_header when the block is complete. They
    // do not count against max_headers but do use up the size limit of the block.
    if (zlv_http_v2_is(&header->name, "cookie")) {
        if (stream->cookies == nullptr) {
            stream->cookies = zlv_array_create(r->pool, 2, sizeof(zlv_str_t));
            if (stream->cookies == nullptr) {
                return ZLV_ERROR;
            }
        }

        auto *cookie = (zlv_str_t *) zlv_array_push(stream->cookies);
        if (cookie == nullptr) {
            return ZLV_ERROR;
        }

        *cookie = header->value;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 header: \"%V: %V\"", &header->name,
                      &header->value);

        return ZLV_OK;
    }

    // The count is compared before it is raised: with max_headers of 100 the hundredth line passes
    // and the next one is refused.
    if (r->headers_in.count++ >= cscf->max_headers) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent too many header lines");
        zlv_http_finalize_request(r, ZLV_HTTP_REQUEST_HEADER_TOO_LARGE);
        return ZLV_DECLINED;
    }

    // ":authority" is the request's authority; a "host" line beside it
    // is kept as it came and selects nothing.
    bool run_handler = !(stream->authority && zlv_http_v2_is(&header->name, "host"));

    zlv_int_t rc = zlv_http_v2_push_header(r, &header->name, &header->value, run_handler);

    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 header: \"%V: %V\"", &header->name,
                  &header->value);

    return ZLV_OK;
}

// Takes one of the four request pseudo-headers; any other name is an error. An empty value is
// refused for method, scheme and path, because a length of zero is what tells the duplicate checks
// and zlv_http_v2_run_request that the header has not come.
zlv_int_t
zlv_http_v2_pseudo_header(zlv_http_request_t *r, zlv_http_v2_header_t *header)
{
    zlv_log_t *log = r->connection->log;
    // The name without its colon, pointing into the same bytes.
    zlv_str_t name = {header->name.len - 1, header->name.data + 1};
    zlv_str_t *value = &header->value;

    if (zlv_http_v2_is(&name, "method")) {
        if (r->method_name.len) {
            zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent duplicate :method header");
            goto bad;
        }

        if (value->len == 0) {
            zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent empty :method header");
            goto bad;
        }

        r->method_name = *value;

        for (const zlv_http_v2_method_t &m : zlv_http_v2_methods) {
            if (value->len == m.name.len && zlv_memcmp(value->data, m.name.data, m.name.len) == 0) {
                r->method = m.method;
                goto done;
            }
        }

        // Not one of the known methods. Capital letters, underscore and hyphen are let through, so
        // that an extension method reaches the request by its name.
        for (size_t i = 0; i < value->len; i++) {
            u_char ch = value->data[i];

            if ((ch < 'A' || ch > 'Z') && ch != '_' && ch != '-') {
                zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent invalid method: \"%V\"", value);
                goto bad;
            }
        }

        goto done;
    }

    if (zlv_http_v2_is(&name, "scheme")) {
        if (r->schema.len) {
            zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent duplicate :scheme header");
            goto bad;
        }

        if (value->len == 0) {
            zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent empty :scheme header");
            goto bad;
        }

        for (size_t i = 0; i < value->len; i++) {
            u_char ch = value->data[i];
            // Setting bit 0x20 turns a capital letter into the small one, so one range covers
            // both. No other character becomes a letter by it: '@' gives a backquote and '[' a
            // brace.
            u_char c = (u_char) (ch | 0x20);

            if (c >= 'a' && c <= 'z') {
                continue;
            }

            // Digits, plus, hyphen and dot may appear in a scheme but not as its first character.
            if (((ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.') && i > 0) {
                continue;
            }

            zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent invalid :scheme header: \"%V\"",
                          value);
            goto bad;
        }

        r->schema = *value;
        goto done;
    }

    if (zlv_http_v2_is(&name, "authority")) {
        // Static because the header list keeps the pointer to the name. ":authority" is entered as
        // a "host" line and goes through the same handler, which is how the server for the request
        // gets chosen.
        static zlv_str_t host = zlv_string("host");

        zlv_int_t rc = zlv_http_v2_push_header(r, &host, value, true);

        if (rc != ZLV_OK) {
            return rc;
        }

        // Set after the handler has accepted the value. A "host" line that follows is then stored
        // without running the handler, and cannot change the choice.
        r->stream->authority = 1;
        goto done;
    }

    if (zlv_http_v2_is(&name, "path")) {
        if (r->unparsed_uri.len) {
            zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent duplicate :path header");
            goto bad;
        }

        if (value->len == 0) {
            zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent empty :path header");
            goto bad;
        }

        // The URI parser works on this range of the request record, which points into the decoded
        // value.
        r->uri_start = value->data;
        r->uri_end = value->data + value->len;

        if (zlv_http_parse_uri(r) != ZLV_OK) {
            zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent invalid :path header: \"%V\"", value);
            goto bad;
        }

        if (zlv_http_process_request_uri(r) != ZLV_OK) {
            // Answered by the URI processing itself.
            return ZLV_DECLINED;
        }

        goto done;
    }

    zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent unknown pseudo-header \":%V\"", &name);

bad:

    zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
    return ZLV_DECLINED;

done:

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http2 header: \":%V: %V\"", &name, value);

    return ZLV_OK;
}

// Builds the request line that HTTP/1.x would have had, for code that reads r->request_line. "GET"
// and "/a" give "GET /a HTTP/2.0", 3 + 1 + 2 + 9 = 15 bytes, and one more is allocated for the
// null that is not counted in the length.
zlv_int_t
zlv_http_v2_construct_request_line(zlv_http_request_t *r)
{
    static const u_char ending[] = " HTTP/2.0";

    r->request_line.len = r->method_name.len + 1 + r->unparsed_uri.len + sizeof(ending) - 1;

    u_char *p = (u_char *) zlv_pnalloc(r->pool, r->request_line.len + 1);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    r->request_line.data = p;

    p = zlv_cpymem(p, r->method_name.data, r->method_name.len);
    *p++ = ' ';
    p = zlv_cpymem(p, r->unparsed_uri.data, r->unparsed_uri.len);
    p = zlv_cpymem(p, ending, sizeof(ending) - 1);
    *p = '\0';

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http2 request line: \"%V\"",
                  &r->request_line);

    return ZLV_OK;
}

// Joins the gathered cookies with "; ", as one HTTP/1.x header has them. For "a=1" and "b=2" the
// sum is 5 + 5, less the 2 for the separator that the last one does not need: 8 bytes, "a=1; b=2".
// The array holds at least one element here, or the subtraction would go below zero.
zlv_int_t
zlv_http_v2_construct_cookie_header(zlv_http_request_t *r)
{
    static zlv_str_t cookie = zlv_string("cookie");

    zlv_array_t *cookies = r->stream->cookies;
    auto *vals = (zlv_str_t *) cookies->elts;

    size_t len = 0;

    for (zlv_uint_t i = 0; i < cookies->nelts; i++) {
        len += vals[i].len + 2;
    }

    len -= 2;

    u_char *buf = (u_char *) zlv_pnalloc(r->pool, len + 1);
    if (buf == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = buf;

    for (zlv_uint_t i = 0; i < cookies->nelts; i++) {
        if (i) {
            *p++ = ';';
            *p++ = ' ';
        }

        p = zlv_cpymem(p, vals[i].data, vals[i].len);
    }

    *p = '\0';

    zlv_str_t value = {len, buf};

    return zlv_http_v2_push_header(r, &cookie, &value, true);
}

// Runs after the last field of the block. It checks that the required pseudo-headers have come,
// completes the request record and hands it to the HTTP core. The request may be finished and
// freed in any of these calls, which is why the connection is taken from it at the start.
void
zlv_http_v2_run_request(zlv_http_request_t *r)
{
    zlv_connection_t *fc = r->connection;
    zlv_log_t *log = fc->log;
    zlv_http_v2_stream_t *stream = r->stream;

    auto *h2scf = (zlv_http_v2_srv_conf_t *) zlv_http_get_module_srv_conf(r, zlv_http_v2_module);

    // The connection agreed on HTTP/2 with one server, but the host of this request may have
    // selected another one for which it is not enabled. Status 421 tells the client to use a
    // different connection.
    if (!h2scf->enable && !r->http_connection->addr_conf->http2) {
        zlv_log_error(ZLV_LOG_INFO, log, 0,
                      "client attempted to request the server name for which the negotiated "
                      "protocol is disabled");
        zlv_http_finalize_request(r, ZLV_HTTP_MISDIRECTED_REQUEST);
        goto failed;
    }

    if (r->method_name.len == 0) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent no :method header");
        zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
        goto failed;
    }

    if (r->schema.len == 0) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent no :scheme header");
        zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
        goto failed;
    }

    if (r->unparsed_uri.len == 0) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client sent no :path header");
        zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
        goto failed;
    }

    if (zlv_http_v2_construct_request_line(r) != ZLV_OK) {
        zlv_http_close_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        goto failed;
    }

    if (stream->cookies) {
        zlv_int_t rc = zlv_http_v2_construct_cookie_header(r);

        if (rc == ZLV_ERROR) {
            zlv_http_close_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
            goto failed;
        }

        if (rc == ZLV_DECLINED) {
            goto failed;
        }
    }

    r->http_state = ZLV_HTTP_PROCESS_REQUEST_STATE;

    if (zlv_http_process_request_header(r) != ZLV_OK) {
        goto failed;
    }

    // The stream ended with its headers although a body was announced. The body can no longer
    // come, so the request is refused here and not left to wait for it.
    if (r->headers_in.content_length_n > 0 && stream->in_closed) {
        zlv_log_error(ZLV_LOG_INFO, log, 0, "client prematurely closed stream");

        stream->skip_data = 1;
        r->discard_body = 1;

        zlv_http_finalize_request(r, ZLV_HTTP_BAD_REQUEST);
        goto failed;
    }

    // The length of a body is known only at its end.
    if (r->headers_in.content_length_n == -1 && !stream->in_closed) {
        r->headers_in.chunked = 1;
    }

    // Counts the headers as useful traffic, which raises the limit that the read handler compares
    // total_bytes with.
    stream->connection->payload_bytes += r->request_length;

    zlv_http_process_request(r);

failed:

    // Reached on success as well as by the jumps: requests posted during the processing have to
    // run in both cases.
    zlv_http_run_posted_requests(fc);
}

// ---------------------------------------------------------------------------
// Streams

zlv_http_v2_stream_t *
zlv_http_v2_create_stream(zlv_http_v2_connection_t *h2c)
{
    zlv_connection_t *c = h2c->connection;
    zlv_connection_t *fc = h2c->free_fake_connections;
    zlv_event_t *rev, *wev;
    zlv_log_t *log;
    zlv_http_log_ctx_t *ctx;

    // Fake connections of closed streams are used again, with their events, log and log context.
    // They are chained through the data field, which has no other use while they are free.
    if (fc) {
        h2c->free_fake_connections = (zlv_connection_t *) fc->data;

        rev = fc->read;
        wev = fc->write;
        log = fc->log;
        ctx = (zlv_http_log_ctx_t *) log->data;

    } else {
        fc = (zlv_connection_t *) zlv_palloc(h2c->pool, sizeof(zlv_connection_t));
        rev = (zlv_event_t *) zlv_palloc(h2c->pool, sizeof(zlv_event_t));
        wev = (zlv_event_t *) zlv_palloc(h2c->pool, sizeof(zlv_event_t));
        log = (zlv_log_t *) zlv_palloc(h2c->pool, sizeof(zlv_log_t));
        ctx = (zlv_http_log_ctx_t *) zlv_palloc(h2c->pool, sizeof(zlv_http_log_ctx_t));

        if (fc == nullptr || rev == nullptr || wev == nullptr || log == nullptr || ctx == nullptr) {
            return nullptr;
        }
    }

    ctx->connection = fc;
    ctx->request = nullptr;
    ctx->current_request = nullptr;

    // The log is a copy of the connection's, so that each stream can have its own context and
    // action in its messages.
    zlv_memcpy(log, c->log, sizeof(zlv_log_t));

    log->data = ctx;
    log->action = "reading client request headers";

    zlv_memzero(rev, sizeof(zlv_event_t));

    rev->data = fc;
    rev->ready = 1;
    // Until the request sets handlers of its own, an event on the stream closes it: a reset by the
    // client, a timeout while headers are read, or the end of the connection. The write event is
    // copied from this one afterwards and so gets the same handler.
    rev->handler = zlv_http_v2_close_stream_handler;
    rev->log = log;

    zlv_memcpy(wev, rev, sizeof(zlv_event_t));

    wev->write = 1;

    // The record begins as a copy of the real connection, with its socket, addresses and TLS
    // state, and then the fields that belong to one stream are reset. Flags such as error and
    // close have to start clear, or the stream would take the state of the connection for its own.
    zlv_memcpy(fc, c, sizeof(zlv_connection_t));

    fc->data = h2c->http_connection;
    fc->read = rev;
    fc->write = wev;
    fc->sent = 0;
    fc->log = log;
    fc->buffered = 0;
    fc->buffer = nullptr;
    fc->sndlowat = 1;
    fc->tcp_nodelay = ZLV_TCP_NODELAY_DISABLED;
    fc->destroyed = 0;
    fc->error = 0;
    fc->timedout = 0;
    fc->close = 0;
    fc->idle = 0;
    fc->reusable = 0;
    zlv_queue_init(&fc->queue);

    // data holds the HTTP connection while the request is created and the request itself after
    // that. On failure the record goes back to the free list, whose link is the same field.
    zlv_http_request_t *r = zlv_http_create_request(fc);
    if (r == nullptr) {
        fc->data = h2c->free_fake_connections;
        h2c->free_fake_connections = fc;
        return nullptr;
    }

    zlv_str_set(&r->http_protocol, "HTTP/2.0");

    r->http_version = ZLV_HTTP_VERSION_20;
    r->valid_location = 1;

    fc->data = r;
    c->requests++;

    zlv_http_core_srv_conf_t *cscf = zlv_http_v2_request_cscf(r);

    r->header_in = zlv_create_temp_buf(r->pool, cscf->client_header_buffer_size);
    if (r->header_in == nullptr) {
        zlv_http_free_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return nullptr;
    }

    if (zlv_list_init(&r->headers_in.headers, r->pool, ZLV_HTTP_HEADERS_IN_NALLOC,
                      sizeof(zlv_http_header_elt_t))
        != ZLV_OK)
    {
        zlv_http_free_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return nullptr;
    }

    r->headers_in.connection_type = ZLV_HTTP_CONNECTION_CLOSE;

    auto *stream = (zlv_http_v2_stream_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_v2_stream_t));
    if (stream == nullptr) {
        zlv_http_free_request(r, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        return nullptr;
    }

    r->stream = stream;

    stream->request = r;
    stream->connection = h2c;

    // The sending window follows what the client has set by now, the receiving one what this
    // server announced for all streams.
    stream->send_window = (ssize_t) h2c->init_window;
    stream->recv_window = zlv_http_v2_preread_size(h2c);

    // Counted as the last thing, when nothing can fail any more. zlv_http_v2_close_stream takes it
    // back.
    h2c->processing++;

    h2c->priority_limit += zlv_http_v2_h2scf(h2c)->concurrent_streams;

    // With a stream open the timeouts of the request apply. The connection's own timer comes back
    // when zlv_http_v2_handle_connection finds no stream left.
    if (c->read->timer_set) {
        zlv_event_del_timer(c->read);
    }

    return stream;
}

// Ends the stream from an event before the request has handlers of its own. After a timeout
// fc->timedout is set first, since zlv_http_v2_close_stream picks the error code of the reset by
// it.
void
zlv_http_v2_close_stream_handler(zlv_event_t *ev)
{
    auto *fc = (zlv_connection_t *) ev->data;
    auto *r = (zlv_http_request_t *) fc->data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 close stream handler");

    if (ev->timedout) {
        zlv_log_error(ZLV_LOG_INFO, fc->log, ZLV_ETIMEDOUT, "client timed out");

        fc->timedout = 1;

        zlv_http_v2_close_stream(r->stream, ZLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    zlv_http_v2_close_stream(r->stream, 0);
}

// Stands in for both handlers of a stream that wanted to close while it still had frames in the
// queue. Each event tries again; the attempt succeeds once the queue has let go of the last frame.
void
zlv_http_v2_retry_close_stream_handler(zlv_event_t *ev)
{
    auto *fc = (zlv_connection_t *) ev->data;
    auto *r = (zlv_http_request_t *) fc->data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 retry close stream handler");

    zlv_http_v2_close_stream(r->stream, 0);
}

} // namespace

// Ends a stream and frees its request: tells the client if the stream is not finished on both
// sides, keeps the node for the priority tree, and puts the fake connection back. Neither the
// stream nor the request may be used afterwards, except when frames are still queued: then nothing
// is freed and the closing is put off.
void
zlv_http_v2_close_stream(zlv_http_v2_stream_t *stream, zlv_int_t rc)
{
    zlv_http_v2_connection_t *h2c = stream->connection;
    zlv_http_v2_node_t *node = stream->node;
    zlv_connection_t *fc = stream->request->connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2 close stream %ui, queued %ui, processing %ui", node->id, stream->queued,
                  h2c->processing);

    // Queued frames point to the stream and to buffers of its request, so neither can be freed
    // yet. The error flag keeps the request from producing more.
    if (stream->queued) {
        fc->error = 1;
        fc->write->handler = zlv_http_v2_retry_close_stream_handler;
        fc->read->handler = zlv_http_v2_retry_close_stream_handler;
        return;
    }

    // Three cases. With the response unfinished, the client gets an error. With the response
    // complete but the client still sending, NO_ERROR asks it to stop. With both sides closed
    // there is nothing to say.
    if (!stream->rst_sent && !h2c->connection->error) {
        if (!stream->out_closed) {
            if (zlv_http_v2_send_rst_stream(h2c, node->id,
                                            fc->timedout ? ZLV_HTTP_V2_PROTOCOL_ERROR
                                                         : ZLV_HTTP_V2_INTERNAL_ERROR)
                != ZLV_OK)
            {
                h2c->connection->error = 1;
            }

        } else if (!stream->in_closed) {
            if (zlv_http_v2_send_rst_stream(h2c, node->id, ZLV_HTTP_V2_NO_ERROR) != ZLV_OK) {
                h2c->connection->error = 1;
            }
        }
    }

    // The reader may be in the middle of a frame for this stream. It finds the null pointer when
    // it continues and skips the rest.
    if (h2c->state.stream == stream) {
        h2c->state.stream = nullptr;
    }

    // The node stays in the tree, because other streams may depend on it, and becomes the last in
    // line for recycling.
    node->stream = nullptr;

    zlv_queue_insert_tail(&h2c->closed, &node->reuse);
    h2c->closed_nodes++;

    // The stream lives in the request's pool: what is needed of it is
    // taken before the request is freed.
    h2c->frames -= stream->frames;

    zlv_pool_t *pool = stream->pool;

    zlv_http_free_request(stream->request, rc);

    // A closed stream normally takes its pool of decoded headers with it. It is compared by
    // address because the block being read may belong to another stream.
    if (pool != h2c->state.pool) {
        zlv_destroy_pool(pool);

    } else {
        // The reader still decodes into it: it goes when the block ends.
        h2c->state.keep_pool = 0;
    }

    zlv_event_t *ev = fc->read;

    if (ev->timer_set) {
        zlv_event_del_timer(ev);
    }

    if (ev->posted) {
        zlv_delete_posted_event(ev);
    }

    ev = fc->write;

    if (ev->timer_set) {
        zlv_event_del_timer(ev);
    }

    if (ev->posted) {
        zlv_delete_posted_event(ev);
    }

    // Nothing may run on the record any more (posted requests look here).
    fc->destroyed = 1;

    fc->data = h2c->free_fake_connections;
    h2c->free_fake_connections = fc;

    h2c->processing--;

    // Other streams keep the connection busy, or a handler of the connection is running and will
    // look at it before it returns. Otherwise nobody would notice that it has become idle, so a
    // call is posted; it is not made directly, as the caller may still be using the connection.
    if (h2c->processing || h2c->blocked) {
        return;
    }

    ev = h2c->connection->read;

    ev->handler = zlv_http_v2_handle_connection_handler;
    zlv_post_event(ev, &zlv_posted_events);
}

// ---------------------------------------------------------------------------
// Priorities

zlv_http_v2_node_t *
zlv_http_v2_get_node_by_id(zlv_http_v2_connection_t *h2c, zlv_uint_t sid, zlv_uint_t alloc)
{
    zlv_http_v2_node_t **bucket = zlv_http_v2_index_bucket(h2c, sid);

    for (zlv_http_v2_node_t *node = *bucket; node; node = node->index) {
        if (node->id == sid) {
            return node;
        }
    }

    if (!alloc) {
        return nullptr;
    }

    zlv_http_v2_node_t *node;

    // Below the bound a node is allocated; at the bound the oldest closed one is taken over. The
    // list cannot be empty then, as the count says how many are on it.
    if (h2c->closed_nodes < ZLV_HTTP_V2_MAX_CLOSED_NODES) {
        node =
            (zlv_http_v2_node_t *) zlv_pcalloc(h2c->connection->pool, sizeof(zlv_http_v2_node_t));
        if (node == nullptr) {
            return nullptr;
        }

    } else {
        node = zlv_http_v2_get_closed_node(h2c);
    }

    node->id = sid;

    zlv_queue_init(&node->children);

    // The reused node may have come out of this very bucket.
    bucket = zlv_http_v2_index_bucket(h2c, sid);

    node->index = *bucket;
    *bucket = node;

    return node;
}

// Puts a node under the stream `depend`, or under the root if that is 0 or unknown. rank is the
// depth, starting with 1 below the root. rel_weight is the share of the whole: a weight of 16
// below the root gives 16 / 256 = 0.0625, and a child of it with weight 128 gets half of that,
// 0.03125.
void
zlv_http_v2_set_dependency(zlv_http_v2_connection_t *h2c, zlv_http_v2_node_t *node,
                           zlv_uint_t depend, zlv_uint_t exclusive)
{
    zlv_http_v2_node_t *parent = depend ? zlv_http_v2_get_node_by_id(h2c, depend, 0) : nullptr;
    zlv_queue_t *children;

    if (parent == nullptr) {
        parent = ZLV_HTTP_V2_ROOT;

        // The parent asked for is not known. The node goes below the root, but it must not take
        // all the streams there as its children, so the exclusive flag is dropped.
        if (depend != 0) {
            exclusive = 0;
        }

        node->rank = 1;
        node->rel_weight = (1.0 / 256) * node->weight;

        children = &h2c->dependencies;

    } else {
        // A node that is in the tree already may be given one of its own descendants as parent,
        // which would make a circle. The walk goes up from the new parent and stops at ranks above
        // the node's own, where the node cannot be met any more.
        if (node->parent != nullptr) {
            for (zlv_http_v2_node_t *next = parent->parent;
                 next != ZLV_HTTP_V2_ROOT && next != nullptr && next->rank >= node->rank;
                 next = next->parent)
            {
                if (next != node) {
                    continue;
                }

                // The new parent depends on the node: it takes the node's
                // place first.
                zlv_queue_remove(&parent->queue);
                zlv_queue_insert_after(&node->queue, &parent->queue);

                parent->parent = node->parent;

                if (node->parent == ZLV_HTTP_V2_ROOT) {
                    parent->rank = 1;
                    parent->rel_weight = (1.0 / 256) * parent->weight;

                } else {
                    parent->rank = node->parent->rank + 1;
                    parent->rel_weight = (node->parent->rel_weight / 256) * parent->weight;
                }

                // The new parent has changed its depth, and its children follow. In the exclusive
                // case these children move below the node a few lines down, and the update of the
                // node at the end reaches them.
                if (!exclusive) {
                    zlv_http_v2_node_children_update(parent);
                }

                break;
            }
        }

        node->rank = parent->rank + 1;
        node->rel_weight = (parent->rel_weight / 256) * node->weight;

        // A parent without a stream is on the closed list. It is moved to the tail since it is
        // still being referred to, so other closed nodes are recycled before it.
        if (parent->stream == nullptr) {
            zlv_queue_remove(&parent->reuse);
            zlv_queue_insert_tail(&h2c->closed, &parent->reuse);
        }

        children = &parent->children;
    }

    // Taken out of its old place before the exclusive case below collects the children of the
    // parent. A node that was already one of them would otherwise become its own child.
    if (node->parent != nullptr) {
        zlv_queue_remove(&node->queue);
    }

    // Exclusive: all present children of the parent are appended to those of the node, and the
    // node becomes the only child. Their parent pointers, ranks and shares are corrected by the
    // update at the end.
    if (exclusive) {
        zlv_queue_add(&node->children, children);
        zlv_queue_init(children);
    }

    zlv_queue_insert_tail(children, &node->queue);

    node->parent = parent;

    // Needed even if the place is unchanged, because a new weight changes the shares of everything
    // below the node.
    zlv_http_v2_node_children_update(node);
}

namespace {

// Recomputes parent, rank and share for all nodes below this one, from the top down, as each value
// is derived from the parent's. The node's own values have to be right before the call. The depth
// of the recursion is the depth of the tree below the node.
void
zlv_http_v2_node_children_update(zlv_http_v2_node_t *node)
{
    for (zlv_queue_t *q = zlv_queue_head(&node->children); q != zlv_queue_sentinel(&node->children);
         q = zlv_queue_next(q))
    {
        auto *child = zlv_queue_data(q, zlv_http_v2_node_t, queue);

        child->parent = node;
        child->rank = node->rank + 1;
        child->rel_weight = (node->rel_weight / 256) * child->weight;

        zlv_http_v2_node_children_update(child);
    }
}

// The oldest node of a closed stream, taken out of the tree with its
// children given to its parent, and zeroed.
zlv_http_v2_node_t *
zlv_http_v2_get_closed_node(zlv_http_v2_connection_t *h2c)
{
    // Has to be called with at least one node on the closed list: the head is taken without a
    // test. The oldest is the one least likely to be named again as a parent.
    h2c->closed_nodes--;

    zlv_queue_t *q = zlv_queue_head(&h2c->closed);

    zlv_queue_remove(q);

    auto *node = zlv_queue_data(q, zlv_http_v2_node_t, reuse);

    // The index list is singly linked, so it is walked by the address of the links. When the node
    // is found, the link that led to it is set to its successor, and the head of the bucket needs
    // no case of its own.
    for (zlv_http_v2_node_t **next = zlv_http_v2_index_bucket(h2c, node->id); *next;
         next = &(*next)->index)
    {
        if (*next == node) {
            *next = node->index;
            break;
        }
    }

    if (node->parent) {
        zlv_queue_remove(&node->queue);
    }

    // The sum of the children's weights, needed to divide the weight of the node among them.
    // Without children it stays 0, but then the loop that divides by it does not run.
    zlv_uint_t weight = 0;

    for (q = zlv_queue_head(&node->children); q != zlv_queue_sentinel(&node->children);
         q = zlv_queue_next(q))
    {
        weight += zlv_queue_data(q, zlv_http_v2_node_t, queue)->weight;
    }

    zlv_http_v2_node_t *parent = node->parent;
    zlv_queue_t *children;
    zlv_uint_t rank;
    double rel_weight;

    // Children of a node directly below the root move to the top level: the values chosen here
    // give them rank 1 and a share computed from the whole.
    if (parent == ZLV_HTTP_V2_ROOT || parent == nullptr) {
        parent = ZLV_HTTP_V2_ROOT;
        rank = 0;
        rel_weight = 1.0;
        children = &h2c->dependencies;

    } else {
        rank = parent->rank;
        rel_weight = parent->rel_weight;
        children = &parent->children;
    }

    for (q = zlv_queue_head(&node->children); q != zlv_queue_sentinel(&node->children);
         q = zlv_queue_next(q))
    {
        auto *child = zlv_queue_data(q, zlv_http_v2_node_t, queue);

        child->parent = parent;
        // Each child inherits the part of the node's weight that it had among its siblings. For a
        // node of weight 32 with children of 16 and 48 the sum is 64, and they become 32 * 16 / 64
        // = 8 and 24. The division rounds down, so a result of 0 is raised to 1, the smallest
        // weight there is.
        child->weight = node->weight * child->weight / weight;

        if (child->weight == 0) {
            child->weight = 1;
        }

        child->rank = rank + 1;
        child->rel_weight = (rel_weight / 256) * child->weight;

        zlv_http_v2_node_children_update(child);
    }

    // The whole list is moved in one step after the loop has changed its members; moving them
    // during the loop would alter the links that it follows.
    if (!zlv_queue_empty(&node->children)) {
        zlv_queue_add(children, &node->children);
    }

    zlv_memzero(node, sizeof(zlv_http_v2_node_t));

    return node;
}

} // namespace

// ---------------------------------------------------------------------------
// Request bodies

zlv_int_t
zlv_http_v2_read_request_body(zlv_http_request_t *r)
{
    zlv_http_v2_stream_t *stream = r->stream;
    zlv_http_v2_connection_t *h2c = stream->connection;
    zlv_http_request_body_t *rb = r->request_body;
    zlv_http_core_loc_conf_t *clcf = zlv_http_v2_request_clcf(r);
    size_t preread = zlv_http_v2_preread_size(h2c);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http2 read request body");

    // The body is being thrown away, so there is nothing to wait for: the post handler runs at
    // once.
    if (stream->skip_data) {
        r->request_body_no_buffering = 0;
        r->connection->log->action = nullptr;
        rb->post_handler(r);
        return ZLV_OK;
    }

    // Not a count of bytes here: it stays 1 until the end of the stream has been seen and then
    // becomes 0. The body code tests it as "more to come".
    rb->rest = 1;

    // Lets the body filters ask for buffering.
    zlv_int_t rc = zlv_http_top_request_body_filter(r, nullptr);

    if (rc != ZLV_OK) {
        stream->skip_data = 1;
        return rc;
    }

    zlv_off_t len = r->headers_in.content_length_n;

    // The length is unknown or too large for one buffer, so the configured size is used and the
    // buffer is emptied to the filters whenever it is full. A body that fits gets a buffer with
    // one byte to spare, which also keeps the size above zero for an empty one.
    if (len < 0 || len > (zlv_off_t) clcf->client_body_buffer_size) {
        len = (zlv_off_t) clcf->client_body_buffer_size;

    } else {
        len++;
    }

    if (r->request_body_no_buffering || rb->filter_need_buffering) {
        // The client is granted the buffer as its window: at least what
        // it may send before the body is read.
        if (len < (zlv_off_t) preread) {
            len = (zlv_off_t) preread;
        }

        if (len > (zlv_off_t) ZLV_HTTP_V2_MAX_WINDOW) {
            len = ZLV_HTTP_V2_MAX_WINDOW;
        }
    }

    rb->buf = zlv_create_temp_buf(r->pool, (size_t) len);
    if (rb->buf == nullptr) {
        stream->skip_data = 1;
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_buf_t *buf = stream->preread;

    // The client has finished sending, so all there will ever be is in the preread buffer, or
    // there is no body data at all. No window has to be opened; the call with `last` set marks the
    // end of the body.
    if (stream->in_closed) {
        if (!rb->filter_need_buffering) {
            r->request_body_no_buffering = 0;
        }

        if (buf) {
            rc = zlv_http_v2_process_request_body(r, buf->pos, buf->last - buf->pos, 1, 0);
            // The bytes have been copied into the body's buffer, so this one is freed and later
            // DATA frames no longer go to it.
            zlv_pfree(r->pool, buf->start);
            stream->preread = nullptr;

        } else {
            rc = zlv_http_v2_process_request_body(r, nullptr, 0, 1, 0);
        }

        if (rc != ZLV_AGAIN) {
            return rc;
        }

        // Processing without `flush` has posted the stream's read event. This handler has to be in
        // place before that event runs, since it is what passes the data on to the filters.
        r->read_event_handler = zlv_http_v2_read_client_request_body_handler;
        r->write_event_handler = zlv_http_request_empty_handler;

        return ZLV_AGAIN;
    }

    if (buf) {
        rc = zlv_http_v2_process_request_body(r, buf->pos, buf->last - buf->pos, 0, 0);

        zlv_pfree(r->pool, buf->start);
        stream->preread = nullptr;

        if (rc != ZLV_OK && rc != ZLV_AGAIN) {
            stream->skip_data = 1;
            return rc;
        }
    }

    size_t window;

    // The client already had the preread size as its window, so the buffer is granted less that
    // part. With 65536 of preread and a buffer of 1048576, 983040 are added, and what it may send
    // in total is just what the buffer can hold.
    if (r->request_body_no_buffering || rb->filter_need_buffering) {
        window = (size_t) len - preread;

    } else {
        // The body is written out when the buffer is full, so the client need not be held back.
        // The window goes to its largest size, and zlv_http_v2_state_data keeps it filled from
        // then on.
        stream->no_flow_control = 1;
        window = ZLV_HTTP_V2_MAX_WINDOW - stream->recv_window;
    }

    if (window) {
        if (zlv_http_v2_send_window_update(h2c, stream->node->id, window) == ZLV_ERROR) {
            stream->skip_data = 1;
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // Outside the connection's own handlers nobody would send the frame soon, so the queue is
        // flushed here. Within them the running handler does it.
        if (!h2c->blocked && zlv_http_v2_send_output_queue(h2c) == ZLV_ERROR) {
            stream->skip_data = 1;
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        stream->recv_window += window;
    }

    // No data has come yet, so the timeout for the body starts now. With preread data the
    // processing above has already set it.
    if (buf == nullptr) {
        zlv_http_request_body_timeout(r, 0);
    }

    r->read_event_handler = zlv_http_v2_read_client_request_body_handler;
    r->write_event_handler = zlv_http_request_empty_handler;

    return ZLV_AGAIN;
}

namespace {

// Copies received bytes into the body buffer and moves the body along. The reader calls it with
// data, and it then posts the stream's read event; the handler of that event calls it with `flush`
// and no data, which runs the filters. ZLV_OK means that the body is complete, ZLV_AGAIN that more
// is awaited, anything else is a status to fail with.
zlv_int_t
zlv_http_v2_process_request_body(zlv_http_request_t *r, u_char *pos, size_t size, zlv_uint_t last,
                                 zlv_uint_t flush)
{
    zlv_connection_t *fc = r->connection;
    zlv_http_request_body_t *rb = r->request_body;
    zlv_buf_t *buf = rb->buf;
    size_t total = size;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 process request body");

    // Nothing new: no bytes, no end of the stream, no request to pass data on. An empty DATA frame
    // therefore does not renew the timeout.
    if (size == 0 && !last && !flush) {
        return ZLV_AGAIN;
    }

    while (size) {
        // The buffer is full and more bytes follow. For a buffered body the content is pushed
        // through the filters so that the buffer can be used again from its start, which requires
        // that none of them still holds on to it; a busy list that is not empty would mean that
        // its bytes get overwritten.
        if (buf->last == buf->end) {
            if (r->request_body_no_buffering) {
                // Flow control keeps this from happening.
                zlv_log_error(ZLV_LOG_ALERT, fc->log, 0, "no space in http2 body buffer");
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 body update chains");

            zlv_int_t rc = zlv_http_v2_filter_request_body(r);

            if (rc != ZLV_OK) {
                return rc;
            }

            if (rb->busy != nullptr) {
                zlv_log_error(ZLV_LOG_ALERT, fc->log, 0, "busy buffers after request body flush");
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            buf->pos = buf->start;
            buf->last = buf->start;
        }

        size_t n = zlv_min(size, (size_t) (buf->end - buf->last));

        buf->last = zlv_cpymem(buf->last, pos, n);
        pos += n;
        size -= n;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 request body recv %uz", n);
    }

    if (last) {
        rb->rest = 0;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 request body rest %O", rb->rest);

    if (flush) {
        zlv_int_t rc = zlv_http_v2_filter_request_body(r);

        if (rc != ZLV_OK) {
            return rc;
        }
    }

    // The end has been received and the filters have taken the last buffer. Without buffering the
    // consumer reads the result on its own and just has to be woken; with it, the post handler of
    // the request is called here.
    if (rb->rest == 0 && rb->last_saved) {
        if (fc->read->timer_set) {
            zlv_event_del_timer(fc->read);
        }

        if (r->request_body_no_buffering) {
            if (!flush) {
                // The call came from the reader, so the consumer is told by an event. With `flush`
                // set it is the consumer itself that called, and it gets the result directly.
                zlv_post_event(fc->read, &zlv_posted_events);
            }

            return ZLV_OK;
        }

        // The length was unknown at the start and is known now, so the request goes on as if it
        // had been declared.
        if (r->headers_in.chunked) {
            r->headers_in.content_length_n = rb->received;
        }

        r->read_event_handler = zlv_http_block_reading;
        fc->log->action = nullptr;

        // The post handler may finish the request, so nothing of it is touched after this call.
        rb->post_handler(r);

        return ZLV_OK;
    }

    zlv_http_request_body_timeout(r, (zlv_off_t) total);

    if (!flush) {
        zlv_post_event(fc->read, &zlv_posted_events);
    }

    return ZLV_AGAIN;
}

// Passes the new part of the body buffer on as a separate buffer that refers to the same memory,
// checks the sizes, and marks the end. With nothing new, or with the end already passed on, the
// filters are called with no buffer, so that they can go on with what they hold.
zlv_int_t
zlv_http_v2_filter_request_body(zlv_http_request_t *r)
{
    zlv_http_request_body_t *rb = r->request_body;
    zlv_buf_t *buf = rb->buf;
    zlv_chain_t *cl = nullptr;
    auto tag = (zlv_buf_tag_t) &zlv_http_v2_filter_request_body;

    if (buf->pos == buf->last && (rb->rest || rb->last_sent)) {
        goto update;
    }

    cl = zlv_chain_get_free_buf(r->pool, &rb->free);
    if (cl == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    {
        zlv_buf_t *b = cl->buf;

        zlv_memzero(b, sizeof(zlv_buf_t));

        if (buf->pos != buf->last) {
            zlv_off_t n = buf->last - buf->pos;

            // Counted as the data goes to the filters, each byte once, because buf->pos moves up
            // to buf->last below.
            r->request_length += n;
            rb->received += n;

            if (r->headers_in.content_length_n != -1) {
                // More than Content-Length announced: with 10 declared, 12 received are refused.
                // Without a declared length the configured maximum is checked here, as the total
                // is not known earlier; a maximum of 0 means no limit.
                if (rb->received > r->headers_in.content_length_n) {
                    zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0,
                                  "client intended to send body data larger than declared");
                    return ZLV_HTTP_BAD_REQUEST;
                }

            } else {
                zlv_http_core_loc_conf_t *clcf = zlv_http_v2_request_clcf(r);

                if (clcf->client_max_body_size && rb->received > clcf->client_max_body_size) {
                    zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                                  "client intended to send too large chunked body: %O bytes",
                                  rb->received);
                    return ZLV_HTTP_REQUEST_ENTITY_TOO_LARGE;
                }
            }

            b->temporary = 1;
            b->pos = buf->pos;
            b->last = buf->last;
            // start and end are set to the part that is passed on, not to the whole body buffer,
            // so that a filter sees no free room behind it.
            b->start = b->pos;
            b->end = b->last;

            buf->pos = buf->last;
        }

        // The client has ended the stream. A body shorter than declared is an error; otherwise the
        // buffer is marked as the last, even if it carries no data, and last_sent keeps it from
        // being passed on twice.
        if (!rb->rest) {
            if (r->headers_in.content_length_n != -1
                && r->headers_in.content_length_n != rb->received) {
                zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0,
                              "client prematurely closed stream: only %O out of %O bytes of "
                              "request body received",
                              rb->received, r->headers_in.content_length_n);
                return ZLV_HTTP_BAD_REQUEST;
            }

            b->last_buf = 1;
            rb->last_sent = 1;
        }

        b->tag = tag;
        b->flush = r->request_body_no_buffering;
    }

update:

    // The lists are updated even when a filter returns an error, and the filter's result is what
    // the caller gets.
    zlv_int_t rc = zlv_http_top_request_body_filter(r, cl);

    zlv_chain_update_chains(r->pool, &rb->free, &rb->busy, &cl, tag);

    return rc;
}

// The window the client may use now: the body buffer, less the DATA frame
// being read for this stream. ZLV_OK, or 500 when it would shrink.
zlv_int_t
zlv_http_v2_grant_window(zlv_http_request_t *r)
{
    zlv_http_v2_stream_t *stream = r->stream;
    zlv_http_v2_connection_t *h2c = stream->connection;
    zlv_buf_t *buf = r->request_body->buf;

    // The buffer starts over, so the callers make sure first that the filters hold nothing of it:
    // they come here only when the busy list is empty.
    buf->pos = buf->start;
    buf->last = buf->start;

    size_t window = buf->end - buf->start;

    // The frame being read was charged to recv_window as a whole, but a part of it has yet to
    // arrive and needs room in this buffer. With 65536 bytes of buffer and 6384 to come, the
    // client may be granted 59152.
    if (h2c->state.stream == stream) {
        window -= h2c->state.length;
    }

    if (window <= stream->recv_window) {
        if (window < stream->recv_window) {
            zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "http2 negative window update");
            stream->skip_data = 1;
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        return ZLV_OK;
    }

    // What is sent is the difference, while recv_window takes the new total. A window that is
    // already as large needs no frame.
    if (zlv_http_v2_send_window_update(h2c, stream->node->id, window - stream->recv_window)
        == ZLV_ERROR)
    {
        stream->skip_data = 1;
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    stream->recv_window = window;

    if (!h2c->blocked && zlv_http_v2_send_output_queue(h2c) == ZLV_ERROR) {
        stream->skip_data = 1;
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    return ZLV_OK;
}

// Runs on events of the stream while a body is read: a timeout, an error, or data that
// zlv_http_v2_process_request_body has announced by posting the event. It pushes the data through
// the filters and, where the window limits the client, opens it again.
void
zlv_http_v2_read_client_request_body_handler(zlv_http_request_t *r)
{
    zlv_connection_t *fc = r->connection;
    zlv_http_v2_stream_t *stream = r->stream;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 read client request body handler");

    if (fc->read->timedout) {
        zlv_log_error(ZLV_LOG_INFO, fc->log, ZLV_ETIMEDOUT, "client timed out");

        fc->timedout = 1;
        stream->skip_data = 1;

        zlv_http_finalize_request(r, ZLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (fc->error) {
        zlv_log_error(ZLV_LOG_INFO, fc->log, 0, "client prematurely closed stream");

        stream->skip_data = 1;

        zlv_http_finalize_request(r, ZLV_HTTP_CLIENT_CLOSED_REQUEST);
        return;
    }

    zlv_int_t rc = zlv_http_v2_process_request_body(r, nullptr, 0, stream->in_closed, 1);

    if (rc != ZLV_OK && rc != ZLV_AGAIN) {
        stream->skip_data = 1;
        r->discard_body = 1;
        r->request_body->bufs = nullptr;

        zlv_http_finalize_request(r, rc);
        return;
    }

    // The post handler has run inside the call above and the request may be gone already.
    if (rc == ZLV_OK) {
        return;
    }

    // No grant if the window is managed elsewhere, if the client has sent all it will, or if the
    // filters still use the buffer. In the last case a later event comes back here when they are
    // done.
    if (stream->no_flow_control || r->request_body->rest == 0 || r->request_body->busy != nullptr) {
        return;
    }

    rc = zlv_http_v2_grant_window(r);

    if (rc != ZLV_OK) {
        zlv_http_finalize_request(r, rc);
    }
}

} // namespace

// The reader for a consumer that takes the body piece by piece. It does what the event handler
// above does, but returns a status instead of finalizing the request, and so leaves the decision
// to the consumer.
zlv_int_t
zlv_http_v2_read_unbuffered_request_body(zlv_http_request_t *r)
{
    zlv_connection_t *fc = r->connection;
    zlv_http_v2_stream_t *stream = r->stream;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 read unbuffered request body");

    if (fc->read->timedout) {
        // The timeout is the client's fault only if it was allowed to send. With a window of 0 it
        // had to wait for this side, so the flag is cleared and reading goes on.
        if (stream->recv_window) {
            zlv_log_error(ZLV_LOG_INFO, fc->log, ZLV_ETIMEDOUT, "client timed out");

            stream->skip_data = 1;
            fc->timedout = 1;

            return ZLV_HTTP_REQUEST_TIME_OUT;
        }

        // No window was granted: the client is not to blame.
        fc->read->timedout = 0;
    }

    if (fc->error) {
        stream->skip_data = 1;
        return ZLV_HTTP_BAD_REQUEST;
    }

    zlv_int_t rc = zlv_http_v2_process_request_body(r, nullptr, 0, stream->in_closed, 1);

    if (rc != ZLV_OK && rc != ZLV_AGAIN) {
        stream->skip_data = 1;
        return rc;
    }

    if (rc == ZLV_OK) {
        return ZLV_OK;
    }

    if (r->request_body->rest == 0 || r->request_body->busy != nullptr) {
        return ZLV_AGAIN;
    }

    rc = zlv_http_v2_grant_window(r);

    if (rc != ZLV_OK) {
        return rc;
    }

    return ZLV_AGAIN;
}

// Wakes the streams that stopped because the window of the connection was used up, in the order of
// the queue. With `post` they run later from the event loop and all of them are woken; without it
// each runs now, and the loop stops when the window is used up again, leaving the others waiting.
void
zlv_http_v2_wake_waiting(zlv_http_v2_connection_t *h2c, bool post)
{
    while (!zlv_queue_empty(&h2c->waiting)) {
        zlv_queue_t *q = zlv_queue_head(&h2c->waiting);

        // Removed and unmarked before the writer runs, since the writer may find too little window
        // and put the stream back into the queue.
        zlv_queue_remove(q);

        auto *stream = zlv_queue_data(q, zlv_http_v2_stream_t, queue);

        stream->waiting = 0;

        zlv_event_t *wev = stream->request->connection->write;

        wev->active = 0;
        wev->ready = 1;

        if (wev->delayed) {
            continue;
        }

        if (post) {
            zlv_post_event(wev, &zlv_posted_events);
            continue;
        }

        wev->handler(wev);

        if (h2c->send_window == 0) {
            break;
        }
    }
}
