// zlv_http_v2_filter_module.cpp -- `zlv_http_v2_filter_module`: the
// response side of HTTP/2 streams. The header filter encodes a response
// header into an HPACK block (static indexes, literals and Huffman, no
// dynamic table of the server's own) and queues it as HEADERS and
// CONTINUATION frames; the chain sender installed on each stream's fake
// connection cuts the body into DATA frames within the stream and
// connection windows and ends it with trailers when there are any.
//
// Body bytes are never copied: a DATA frame points at the response's
// buffers, or at shadow records over the part of a buffer that fits the
// frame; the completion handlers pass a shadow's progress back to the
// buffer it covers. Frame records, frame-header buffers and shadows are
// recycled per stream.
//
// Subtle: for a request without a stream the header filter only passes
// the request on; for a stream's request it never does, so the HTTP/1
// chunked filter and header writer are not used for streams. A request
// freed while its DATA frames wait takes them out of the queue and gives
// their sizes back to the connection window (they had consumed it).
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "http/zlv_http.h"
#include "http/v2/zlv_http_v2.h"

namespace {

// The encoded Server values: "palomeria/1.31.3" (server_tokens on), the
// build text, and "palomeria" (off), each made once per worker.
struct zlv_http_v2_server_value_t {
    const char *text;
    u_char encoded[32];
    // Zero until the first request that needs this value; zlv_http_v2_server_value takes it as the
    // sign that `encoded` is still empty.
    size_t len;
};

// The order follows the server_tokens values asserted below, so an entry moved here would send the
// wrong text. The records are writable because the encoded form is filled in at first use.
zlv_http_v2_server_value_t zlv_http_v2_server_values[] = {
    {"palomeria", {}, 0},
    {ZELVA_VER, {}, 0},
    {ZELVA_VER_BUILD, {}, 0},
};

static_assert(ZLV_HTTP_SERVER_TOKENS_OFF == 0 && ZLV_HTTP_SERVER_TOKENS_ON == 1
                  && ZLV_HTTP_SERVER_TOKENS_BUILD == 2,
              "the Server values are indexed by server_tokens");

// "Accept-Encoding" Huffman-coded behind its length byte.
constexpr u_char zlv_http_v2_accept_encoding[] = {
    0x8b, 0x84, 0x84, 0x2d, 0x69, 0x5b, 0x05, 0x44, 0x3c, 0x86, 0xaa, 0x6f,
};

// Encoded size of a date: the length byte and 29 characters.
constexpr size_t ZLV_HTTP_V2_ENCODED_DATE_LEN = 30;

// The filter that was on top when this module was installed. It receives the requests that have no
// stream.
zlv_http_output_header_filter_pt zlv_http_next_header_filter;

zlv_int_t zlv_http_v2_header_filter(zlv_http_request_t *r);
zlv_int_t zlv_http_v2_filter_init(zlv_conf_t *cf);
zlv_chain_t *zlv_http_v2_send_chain(zlv_connection_t *fc, zlv_chain_t *in, zlv_off_t limit);
zlv_int_t zlv_http_v2_headers_frame_handler(zlv_http_v2_connection_t *h2c,
                                            zlv_http_v2_out_frame_t *frame);
zlv_int_t zlv_http_v2_data_frame_handler(zlv_http_v2_connection_t *h2c,
                                         zlv_http_v2_out_frame_t *frame);
zlv_chain_t *zlv_http_v2_filter_get_shadow(zlv_http_v2_stream_t *stream, zlv_buf_t *buf,
                                           zlv_off_t offset, zlv_off_t size);
void zlv_http_v2_filter_cleanup(void *data);

zlv_http_module_t zlv_http_v2_filter_module_ctx = {
    nullptr,                 // preconfiguration
    zlv_http_v2_filter_init, // postconfiguration
    nullptr,                 // create main configuration
    nullptr,                 // init main configuration
    nullptr,                 // create server configuration
    nullptr,                 // merge server configuration
    nullptr,                 // create location configuration
    nullptr,                 // merge location configuration
};

// The tags are addresses used as unique marks; what they point at is not used. When a frame has
// been written, its handler tells by the tag whether a link is a frame header, a shadow or a plain
// response buffer, and this decides which free list the link goes to.
const zlv_buf_tag_t zlv_http_v2_shadow_tag = (zlv_buf_tag_t) &zlv_http_v2_filter_get_shadow;
const zlv_buf_tag_t zlv_http_v2_header_tag = (zlv_buf_tag_t) &zlv_http_v2_module;

// Returns the ready-made Server value for a server_tokens setting, encoding it on first use. A
// setting above 2 takes entry 1. The result includes the length prefix, so a writer puts just the
// name index in front and copies `len` octets.
zlv_http_v2_server_value_t *
zlv_http_v2_server_value(zlv_uint_t tokens)
{
    zlv_http_v2_server_value_t *sv = &zlv_http_v2_server_values[tokens > 2 ? 1 : tokens];

    if (sv->len == 0) {
        u_char tmp[32];
        size_t len = zlv_strlen(sv->text);

        sv->len = zlv_http_v2_write_value(sv->encoded, (u_char *) sv->text, len, tmp) - sv->encoded;
    }

    return sv;
}

// Turns an encoded block into one queue entry holding a HEADERS frame and as many CONTINUATION
// frames as the peer's frame size asks for. Because they share one entry, no other frame can get
// between them, which HTTP/2 requires. The payload buffers point into the block, so it must live
// until the entry is sent. Null means an allocation failed.
zlv_http_v2_out_frame_t *
zlv_http_v2_create_headers_frame(zlv_http_request_t *r, u_char *pos, u_char *end, zlv_uint_t fin)
{
    zlv_http_v2_stream_t *stream = r->stream;
    size_t frame_size = stream->connection->frame_size;

    auto *frame = (zlv_http_v2_out_frame_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_v2_out_frame_t));
    if (frame == nullptr) {
        return nullptr;
    }

    frame->handler = zlv_http_v2_headers_frame_handler;
    frame->stream = stream;
    // Starts as the block size and grows by 9 for each CONTINUATION. A block of 20000 octets with
    // a frame size of 16384 gives payloads of 16384 and 3616 and a length of 20009;
    // zlv_http_v2_handle_frame adds the first header's 9, making 20018 octets on the wire.
    frame->length = end - pos;
    // Makes later insertions stop behind this entry, so DATA of the same stream cannot overtake
    // it, and makes zlv_http_v2_filter_cleanup leave it in the queue.
    frame->blocked = 1;
    frame->fin = fin;

    zlv_chain_t **ll = &frame->first;
    zlv_uint_t type = ZLV_HTTP_V2_HEADERS_FRAME;
    // END_STREAM belongs on the HEADERS frame even when CONTINUATION frames follow, so the flags
    // are reset before the next round. END_HEADERS goes on whichever frame carries the end of the
    // block.
    u_char flags = fin ? ZLV_HTTP_V2_END_STREAM_FLAG : ZLV_HTTP_V2_NO_FLAG;

    for (;;) {
        zlv_chain_t *cl = zlv_alloc_chain_link(r->pool);
        if (cl == nullptr) {
            return nullptr;
        }

        zlv_buf_t *b = zlv_create_temp_buf(r->pool, ZLV_HTTP_V2_FRAME_HEADER_SIZE);
        if (b == nullptr) {
            return nullptr;
        }

        b->tag = zlv_http_v2_header_tag;

        size_t rest = end - pos;

        if (rest > frame_size) {
            rest = frame_size;

        } else {
            flags |= ZLV_HTTP_V2_END_HEADERS_FLAG;
        }

        // Length and type share one 32-bit write: 24 bits of length, then 8 bits of type. With the
        // flags octet and the 4 octets of stream id this fills the 9 octets of the header exactly.
        b->last = zlv_http_v2_write_len_and_type(b->last, rest, type);
        *b->last++ = flags;
        b->last = zlv_http_v2_write_sid(b->last, (uint32_t) stream->node->id);

        cl->buf = b;
        *ll = cl;

        b = zlv_calloc_buf(r->pool);
        if (b == nullptr) {
            return nullptr;
        }

        b->pos = pos;
        pos += rest;
        b->last = pos;
        b->start = b->pos;
        b->end = b->last;
        b->temporary = 1;

        cl = zlv_alloc_chain_link(r->pool);
        if (cl == nullptr) {
            return nullptr;
        }

        cl->buf = b;
        cl->next = nullptr;

        (*ll)->next = cl;

        if (pos == end) {
            b->last_buf = fin ? 1 : 0;
            frame->last = cl;

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, stream->request->connection->log, 0,
                          "http2:%ui create HEADERS frame %p: len:%uz fin:%ui", stream->node->id,
                          frame, frame->length, fin);

            return frame;
        }

        ll = &cl->next;

        type = ZLV_HTTP_V2_CONTINUATION_FRAME;
        flags = ZLV_HTTP_V2_NO_FLAG;

        frame->length += ZLV_HTTP_V2_FRAME_HEADER_SIZE;
    }
}

// The block size of a header list (trailers or the generic response
// headers): ZLV_OK, or ZLV_ERROR after a crit message for a field too long
// to encode.
zlv_int_t
zlv_http_v2_size_headers(zlv_http_request_t *r, zlv_list_t *list, bool trailers, size_t *len,
                         size_t *tmp_len)
{
    // Adds an upper bound to `len`: one octet for the representation, up to four for each string
    // length, and the raw strings. Huffman coding is used when it is shorter, so the raw size
    // covers both forms. `tmp_len` keeps the longest single string, since the scratch buffer is
    // reused for each one.
    for (zlv_list_part_t *part = &list->part; part; part = part->next) {
        auto *h = (zlv_http_header_elt_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            // zlv_http_v2_write_headers skips the same entries. The two tests must stay alike, or
            // the block could outgrow its allocation. A zero hash is also how Location is kept out
            // of this list once the fixed headers have taken it.
            if (h[i].hash == 0) {
                continue;
            }

            // Four octets of length hold at most 127 in the prefix plus 21 bits in the three
            // octets after it, that is 127 + 2097151 = 2097278. A longer string would need a fifth
            // octet that the size above does not count.
            if (h[i].key.len > ZLV_HTTP_V2_MAX_FIELD) {
                zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0,
                              trailers ? "too long response trailer name: \"%*s...\""
                                       : "too long response header name: \"%*s...\"",
                              (size_t) 256, h[i].key.data);
                return ZLV_ERROR;
            }

            if (h[i].value.len > ZLV_HTTP_V2_MAX_FIELD) {
                zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0,
                              trailers ? "too long response trailer value: \"%V: %*s...\""
                                       : "too long response header value: \"%V: %*s...\"",
                              &h[i].key, (size_t) 256, h[i].value.data);
                return ZLV_ERROR;
            }

            *len +=
                1 + ZLV_HTTP_V2_INT_OCTETS + h[i].key.len + ZLV_HTTP_V2_INT_OCTETS + h[i].value.len;

            *tmp_len = zlv_max(*tmp_len, zlv_max(h[i].key.len, h[i].value.len));
        }
    }

    return ZLV_OK;
}

// Writes each live entry as an HPACK literal without indexing: a zero octet, then the name and the
// value as strings. The name is lowercased while it is encoded, because HTTP/2 does not allow
// capitals in field names. `pos` needs the room computed by zlv_http_v2_size_headers for the same
// list, and `tmp` the longest string.
u_char *
zlv_http_v2_write_headers(zlv_http_request_t *r, zlv_list_t *list, bool trailers, u_char *pos,
                          u_char *tmp)
{
    for (zlv_list_part_t *part = &list->part; part; part = part->next) {
        auto *h = (zlv_http_header_elt_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            if (h[i].hash == 0) {
                continue;
            }

            if (r->connection->log->log_level & ZLV_LOG_DEBUG_HTTP) {
                // The lowercase copy is for the log alone, so a name longer than 256 octets is cut
                // here but still sent whole.
                u_char lc[256];
                size_t n = zlv_min(h[i].key.len, sizeof(lc));

                zlv_strlow(lc, h[i].key.data, n);

                zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                              trailers ? "http2 output trailer: \"%*s: %V\""
                                       : "http2 output header: \"%*s: %V\"",
                              n, lc, &h[i].value);
            }

            *pos++ = 0;

            pos = zlv_http_v2_write_name(pos, h[i].key.data, h[i].key.len, tmp);
            pos = zlv_http_v2_write_value(pos, h[i].value.data, h[i].value.len, tmp);
        }
    }

    return pos;
}

// The trailers as a HEADERS frame ending the stream; none when there are
// no trailers. False on failure.
bool
zlv_http_v2_create_trailers_frame(zlv_http_request_t *r, zlv_http_v2_out_frame_t **frame)
{
    size_t len = 0;
    size_t tmp_len = 0;

    *frame = nullptr;

    if (zlv_http_v2_size_headers(r, &r->headers_out.trailers, true, &len, &tmp_len) != ZLV_OK) {
        return false;
    }

    // Success with a null frame: the caller then leaves END_STREAM on the last DATA frame.
    if (len == 0) {
        return true;
    }

    u_char *tmp = (u_char *) zlv_palloc(r->pool, tmp_len + 1);
    u_char *start = (u_char *) zlv_pnalloc(r->pool, len);

    if (tmp == nullptr || start == nullptr) {
        return false;
    }

    u_char *pos = zlv_http_v2_write_headers(r, &r->headers_out.trailers, true, start, tmp);

    *frame = zlv_http_v2_create_headers_frame(r, start, pos, 1);

    return *frame != nullptr;
}

// Sends the connection's queue for a stream whose frames are queued:
// ZLV_OK (none left), ZLV_AGAIN (some still queued) or ZLV_ERROR.
zlv_int_t
zlv_http_v2_filter_send(zlv_connection_t *fc, zlv_http_v2_stream_t *stream)
{
    zlv_http_v2_connection_t *h2c = stream->connection;

    // With nothing of this stream queued and nothing buffered on the real connection, there is no
    // output to push. If the connection still has buffered output, the queue is run even though
    // this stream has no frame in it.
    if (stream->queued == 0 && !h2c->connection->buffered) {
        fc->buffered &= ~ZLV_HTTP_V2_BUFFERED;
        return ZLV_OK;
    }

    // While this is set, zlv_http_v2_handle_stream does not post the stream's write event. The
    // code that is sending learns the result from the return value, so a wake-up for frames
    // completed during this call would be superfluous.
    stream->blocked = 1;

    if (zlv_http_v2_send_output_queue(h2c) == ZLV_ERROR) {
        fc->error = 1;
        return ZLV_ERROR;
    }

    stream->blocked = 0;

    // The sender did not get through all of the stream's frames. The fake connection is marked as
    // not writable until a frame handler reports progress and zlv_http_v2_handle_stream posts the
    // write event.
    if (stream->queued) {
        fc->buffered |= ZLV_HTTP_V2_BUFFERED;
        fc->write->active = 1;
        fc->write->ready = 0;
        return ZLV_AGAIN;
    }

    fc->buffered &= ~ZLV_HTTP_V2_BUFFERED;

    return ZLV_OK;
}

void
zlv_http_v2_waiting_queue(zlv_http_v2_connection_t *h2c, zlv_http_v2_stream_t *stream)
{
    // The stream has a single queue link, so inserting it a second time would corrupt the list. A
    // stream that meets the closed window again keeps its place.
    if (stream->waiting) {
        return;
    }

    stream->waiting = 1;

    zlv_queue_t *q;

    // Searches from the tail for the first stream that should go before this one: a lower rank, or
    // the same rank with an equal or larger relative weight. With ranks 1 and 3 waiting, a stream
    // of rank 2 passes the 3 and is placed after the 1. Equals keep their order of arrival.
    for (q = zlv_queue_last(&h2c->waiting); q != zlv_queue_sentinel(&h2c->waiting);
         q = zlv_queue_prev(q))
    {
        auto *s = zlv_queue_data(q, zlv_http_v2_stream_t, queue);

        if (s->node->rank < stream->node->rank
            || (s->node->rank == stream->node->rank
                && s->node->rel_weight >= stream->node->rel_weight))
        {
            break;
        }
    }

    zlv_queue_insert_after(q, &stream->queue);
}

// ZLV_OK when the stream may send, ZLV_DECLINED when a window stops it.
zlv_int_t
zlv_http_v2_flow_control(zlv_http_v2_connection_t *h2c, zlv_http_v2_stream_t *stream)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2:%ui windows: conn:%uz stream:%z", stream->node->id, h2c->send_window,
                  stream->send_window);

    // The stream's own window is tested first. When it is used up, the stream is marked
    // `exhausted` and not put in the connection's waiting list, since more connection window would
    // not let it send. The value may be negative after the peer lowers the initial window size.
    if (stream->send_window <= 0) {
        stream->exhausted = 1;
        return ZLV_DECLINED;
    }

    if (h2c->send_window == 0) {
        zlv_http_v2_waiting_queue(h2c, stream);
        return ZLV_DECLINED;
    }

    return ZLV_OK;
}

// Rewrites a Location value that is a bare path into scheme, host, optional port and path, in
// memory from the request pool. The header element itself is changed, so the sizing, the encoding
// and the log that follow all see the absolute form.
zlv_int_t
zlv_http_v2_absolute_location(zlv_http_request_t *r, zlv_http_header_elt_t *location)
{
    zlv_connection_t *fc = r->connection;
    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);
    zlv_str_t host;
    u_char addr[ZLV_SOCKADDR_STRLEN];

    if (clcf->server_name_in_redirect) {
        host = ((zlv_http_core_srv_conf_t *) zlv_http_get_module_srv_conf(r, zlv_http_core_module))
                   ->server_name;

    } else if (r->headers_in.server.len) {
        host = r->headers_in.server;

    } else {
        // The length goes in as the capacity of `addr` and comes back as the length of the text.
        // `addr` is on the stack, which is enough because the host is copied into pool memory
        // below.
        host.len = ZLV_SOCKADDR_STRLEN;
        host.data = addr;

        if (zlv_connection_local_sockaddr(fc, &host, 0) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    zlv_uint_t port = 0;

    if (clcf->port_in_redirect) {
        port = zlv_inet_get_port(fc->local_sockaddr);

        // The scheme's default port is left out: 443 with TLS and 80 without are dropped, while
        // 8443 with TLS is kept. Zero means that no port is written.
        if (port == (fc->ssl ? 443u : 80u)) {
            port = 0;
        }
    }

    // An upper bound that assumes the longer scheme and a five-digit port; the real length is
    // taken from the pointers after writing.
    size_t len = sizeof("https://") - 1 + host.len + sizeof(":65535") - 1 + location->value.len;

    u_char *p = (u_char *) zlv_pnalloc(r->pool, len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    u_char *start = p;

    if (fc->ssl) {
        p = zlv_cpymem(p, "https://", sizeof("https://") - 1);
    } else {
        p = zlv_cpymem(p, "http://", sizeof("http://") - 1);
    }

    p = zlv_cpymem(p, host.data, host.len);

    if (port) {
        p = zlv_sprintf(p, ":%ui", port);
    }

    p = zlv_cpymem(p, location->value.data, location->value.len);

    location->value.len = p - start;
    location->value.data = start;
    zlv_str_set(&location->key, "Location");

    return ZLV_OK;
}

// The fixed part of a response header: what sizing found and writing uses.
struct zlv_http_v2_fixed_headers_t {
    zlv_uint_t status;
    zlv_uint_t index; // of the status in the static table, 0 when it is written out
    // Null when the response already has a Server header, in which case the filter writes none of
    // its own.
    zlv_http_v2_server_value_t *server;
    // Null when there is no Location or its value is empty.
    zlv_http_header_elt_t *location;
};

// Finds the status in the static table and drops what the status does not carry.
zlv_uint_t
zlv_http_v2_status_index(zlv_http_request_t *r, zlv_uint_t status)
{
    // The results are positions in HPACK's static table, where entries 8 to 14 are ":status" with
    // 200, 204, 206, 304, 400, 404 and 500. This must run before sizing, because it also clears
    // header fields that the size depends on.
    switch (status) {

    case ZLV_HTTP_OK:
        return 8;

    case ZLV_HTTP_NO_CONTENT:
        r->header_only = 1;

        zlv_str_null(&r->headers_out.content_type);

        r->headers_out.content_length = nullptr;
        r->headers_out.content_length_n = -1;

        r->headers_out.last_modified_time = -1;
        r->headers_out.last_modified = nullptr;

        return 9;

    case ZLV_HTTP_PARTIAL_CONTENT:
        return 10;

    case ZLV_HTTP_NOT_MODIFIED:
        r->header_only = 1;
        return 11;

    // Last-Modified goes out with 200, 206 and 304; any status that arrives here loses it. A
    // status without a static entry returns 0 and is later written as three digits.
    default:
        r->headers_out.last_modified_time = -1;
        r->headers_out.last_modified = nullptr;

        switch (status) {
        case ZLV_HTTP_BAD_REQUEST:
            return 12;
        case ZLV_HTTP_NOT_FOUND:
            return 13;
        case ZLV_HTTP_INTERNAL_SERVER_ERROR:
            return 14;
        default:
            return 0;
        }
    }
}

// Sizes the status and the headers the filter writes itself; a relative Location becomes
// absolute here, so the size is that of what is sent.
zlv_int_t
zlv_http_v2_size_fixed_headers(zlv_http_request_t *r, zlv_http_core_loc_conf_t *clcf,
                               zlv_http_v2_fixed_headers_t *fh, size_t *lenp)
{
    zlv_connection_t *fc = r->connection;
    zlv_http_v2_connection_t *h2c = r->stream->connection;

    // From here on, each addition matches a write in zlv_http_v2_write_fixed_headers under the
    // same condition. A change to one function needs the same change in the other, since the block
    // is allocated from this sum.
    size_t len = h2c->table_update ? 1 : 0;

    // One octet when the static table holds the whole field. Otherwise five: the name index, the
    // length and three digits.
    len += fh->index ? 1 : 1 + 1 + 3;

    fh->server = nullptr;

    if (r->headers_out.server == nullptr) {
        fh->server = zlv_http_v2_server_value(clcf->server_tokens);
        len += 1 + fh->server->len;
    }

    if (r->headers_out.date == nullptr) {
        len += 1 + ZLV_HTTP_V2_ENCODED_DATE_LEN;
    }

    if (r->headers_out.content_type.len) {
        len += 1 + ZLV_HTTP_V2_INT_OCTETS + r->headers_out.content_type.len;

        // The charset is appended when content_type_len equals the full length of the type. If the
        // two differ, the type is sent as it stands. The writer repeats this test.
        if (r->headers_out.content_type_len == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            len += sizeof("; charset=") - 1 + r->headers_out.charset.len;
        }

        if (r->headers_out.content_type.len > ZLV_HTTP_V2_MAX_FIELD) {
            zlv_log_error(ZLV_LOG_CRIT, fc->log, 0,
                          "too long response header value: \"Content-Type: %*s...\"", (size_t) 256,
                          r->headers_out.content_type.data);
            return ZLV_ERROR;
        }
    }

    if (r->headers_out.content_length == nullptr && r->headers_out.content_length_n >= 0) {
        len += 1 + ZLV_HTTP_V2_INT_OCTETS + ZLV_INT64_LEN;
    }

    if (r->headers_out.last_modified == nullptr && r->headers_out.last_modified_time != -1) {
        len += 1 + ZLV_HTTP_V2_ENCODED_DATE_LEN;
    }

    zlv_http_header_elt_t *location = r->headers_out.location;

    if (location && location->value.len) {
        if (location->value.data[0] == '/' && clcf->absolute_redirect) {
            if (zlv_http_v2_absolute_location(r, location) != ZLV_OK) {
                return ZLV_ERROR;
            }
        }

        // The filter writes Location itself, so the generic header passes must skip it or it would
        // be sent twice. An empty Location does not come here and keeps its hash.
        location->hash = 0;

        if (location->value.len > ZLV_HTTP_V2_MAX_FIELD) {
            zlv_log_error(ZLV_LOG_CRIT, fc->log, 0,
                          "too long response header value: \"Location: %*s...\"", (size_t) 256,
                          location->value.data);
            return ZLV_ERROR;
        }

        len += 1 + ZLV_HTTP_V2_INT_OCTETS + location->value.len;

    } else {
        location = nullptr;
    }

    fh->location = location;
    *lenp = len;

    return ZLV_OK;
}

// Encodes the status and the headers the filter writes itself; nullptr when the pool is out.
u_char *
zlv_http_v2_write_fixed_headers(zlv_http_request_t *r, zlv_http_v2_fixed_headers_t *fh, u_char *pos,
                                u_char *tmp)
{
    zlv_connection_t *fc = r->connection;
    zlv_http_v2_connection_t *h2c = r->stream->connection;

    // HPACK wants a table size update at the very start of a header block, so it comes before the
    // status. The octet 0x20 sets the size to zero. Clearing the flag keeps the connection's next
    // block from repeating it.
    if (h2c->table_update) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 table size update: 0");
        *pos++ = (1 << 5) | 0;
        h2c->table_update = 0;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 output header: \":status: %03ui\"",
                  fh->status);

    // An indexed field is a single octet: 200 has index 8 and becomes 128 + 8 = 136. Without an
    // index, 302 becomes 72 (64 + 8, a literal that borrows the name of entry 8), then the length
    // 3 and the digits. The pseudo-header has to come before all regular fields.
    if (fh->index) {
        *pos++ = (u_char) zlv_http_v2_inc_indexed(fh->index);

    } else {
        *pos++ = zlv_http_v2_indexed(8);
        *pos++ = 3;
        pos = zlv_sprintf(pos, "%03ui", fh->status);
    }

    if (fh->server) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 output header: \"server: %s\"",
                      fh->server->text);

        *pos++ = zlv_http_v2_indexed(54);
        pos = zlv_cpymem(pos, fh->server->encoded, fh->server->len);
    }

    if (r->headers_out.date == nullptr) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 output header: \"date: %V\"",
                      &zlv_cached_http_time);

        *pos++ = zlv_http_v2_indexed(33);
        pos =
            zlv_http_v2_write_value(pos, zlv_cached_http_time.data, zlv_cached_http_time.len, tmp);
    }

    if (r->headers_out.content_type.len) {
        *pos++ = zlv_http_v2_indexed(31);

        if (r->headers_out.content_type_len == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            // The joined value gets memory of its own because the original type has no room behind
            // it. Once the length is updated it no longer equals content_type_len, so the same
            // test would not append the charset a second time.
            size_t n = r->headers_out.content_type.len + sizeof("; charset=") - 1
                       + r->headers_out.charset.len;

            u_char *p = (u_char *) zlv_pnalloc(r->pool, n);
            if (p == nullptr) {
                return nullptr;
            }

            u_char *q =
                zlv_cpymem(p, r->headers_out.content_type.data, r->headers_out.content_type.len);
            q = zlv_cpymem(q, "; charset=", sizeof("; charset=") - 1);
            q = zlv_cpymem(q, r->headers_out.charset.data, r->headers_out.charset.len);

            // What gets logged is what was sent.
            r->headers_out.content_type.len = q - p;
            r->headers_out.content_type.data = p;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 output header: \"content-type: %V\"",
                      &r->headers_out.content_type);

        pos = zlv_http_v2_write_value(pos, r->headers_out.content_type.data,
                                      r->headers_out.content_type.len, tmp);
    }

    if (r->headers_out.content_length == nullptr && r->headers_out.content_length_n >= 0) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 output header: \"content-length: %O\"",
                      r->headers_out.content_length_n);

        *pos++ = zlv_http_v2_indexed(28);

        // One octet is reserved for the length and filled in after printing. This works because a
        // 64-bit number has far fewer than 127 digits, so its length fits the 7-bit prefix. A
        // length of 1234 gives 92, 4 and the four digits, without Huffman coding.
        u_char *p = pos;
        pos = zlv_sprintf(pos + 1, "%O", r->headers_out.content_length_n);
        *p = (u_char) (pos - p - 1);
    }

    if (r->headers_out.last_modified == nullptr && r->headers_out.last_modified_time != -1) {
        *pos++ = zlv_http_v2_indexed(44);

        // Formatted in place and coded from there: the Huffman form of a
        // date is always shorter, so the coding goes through `tmp`.
        zlv_http_time(pos, r->headers_out.last_modified_time);
        size_t n = sizeof("Wed, 31 Dec 1986 18:00:00 GMT") - 1;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 output header: \"last-modified: %*s\"",
                      n, pos);

        pos = zlv_http_v2_write_value(pos, pos, n, tmp);
    }

    if (fh->location) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 output header: \"location: %V\"",
                      &fh->location->value);

        *pos++ = zlv_http_v2_indexed(46);
        pos = zlv_http_v2_write_value(pos, fh->location->value.data, fh->location->value.len, tmp);
    }

    if (r->gzip_vary) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0,
                      "http2 output header: \"vary: Accept-Encoding\"");

        *pos++ = zlv_http_v2_indexed(59);
        pos = zlv_cpymem(pos, zlv_http_v2_accept_encoding, sizeof(zlv_http_v2_accept_encoding));
    }

    return pos;
}

// Queues the HEADERS frame, ending the stream when no body follows, and switches the
// connection's sending to the stream's frames.
zlv_int_t
zlv_http_v2_queue_header(zlv_http_request_t *r, u_char *start, u_char *pos)
{
    zlv_connection_t *fc = r->connection;
    zlv_http_v2_stream_t *stream = r->stream;

    zlv_uint_t fin =
        r->header_only || (r->headers_out.content_length_n == 0 && !r->expect_trailers);

    zlv_http_v2_out_frame_t *frame = zlv_http_v2_create_headers_frame(r, start, pos, fin);
    if (frame == nullptr) {
        return ZLV_ERROR;
    }

    // Goes ahead of the DATA frames waiting for any stream, up to the nearest entry that is
    // blocked or has no stream. Headers use no flow-control window, so nothing is charged here.
    zlv_http_v2_queue_blocked_frame(stream->connection, frame);

    // This is the first frame the stream queues through this filter, hence a plain assignment. The
    // frame handlers count it down again.
    stream->queued = 1;

    zlv_http_cleanup_t *cln = zlv_http_cleanup_add(r, 0);
    if (cln == nullptr) {
        return ZLV_ERROR;
    }

    // The queue holds pointers into the request's memory, so waiting DATA frames must be taken out
    // when the request goes away.
    cln->handler = zlv_http_v2_filter_cleanup;
    cln->data = stream;

    // From here on the body written to the fake connection goes through the framing code. The two
    // flags ask for empty last and flush buffers to be passed down as well; the last one matters
    // because END_STREAM is set from its last_buf mark.
    fc->send_chain = zlv_http_v2_send_chain;
    fc->need_last_buf = 1;
    fc->need_flush_buf = 1;

    return zlv_http_v2_filter_send(fc, stream);
}

// Sends the response header in two passes over the same fields: the first computes an upper bound,
// the second encodes into one allocation of that size. Between the passes nothing may change a
// field that either pass tests. The return value is that of the first send attempt, so ZLV_AGAIN
// means the header is queued but has not left completely.
zlv_int_t
zlv_http_v2_header_filter(zlv_http_request_t *r)
{
    zlv_http_v2_stream_t *stream = r->stream;

    if (stream == nullptr) {
        return zlv_http_next_header_filter(r);
    }

    zlv_connection_t *fc = r->connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 header filter");

    if (r->header_sent) {
        return ZLV_OK;
    }

    r->header_sent = 1;

    // A subrequest is marked as having sent its header but puts nothing on the wire; the stream
    // carries one response header, that of the main request.
    if (r != r->main) {
        return ZLV_OK;
    }

    if (fc->error) {
        return ZLV_ERROR;
    }

    if (r->method == ZLV_HTTP_HEAD) {
        r->header_only = 1;
    }

    zlv_http_v2_fixed_headers_t fh;
    fh.status = r->headers_out.status;
    fh.index = zlv_http_v2_status_index(r, fh.status);

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    size_t len;

    if (zlv_http_v2_size_fixed_headers(r, clcf, &fh, &len) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Huffman coding needs scratch room for the longest value: the fixed headers together
    // bound theirs, and the vary line is written already coded.
    size_t tmp_len = len;

    // When the location has gzip_vary off, the request's flag is cleared, so that the writer,
    // which looks at the request alone, adds no Vary line that was not counted.
    if (r->gzip_vary) {
        if (clcf->gzip_vary) {
            len += 1 + sizeof(zlv_http_v2_accept_encoding);

        } else {
            r->gzip_vary = 0;
        }
    }

    if (zlv_http_v2_size_headers(r, &r->headers_out.headers, false, &len, &tmp_len) != ZLV_OK) {
        return ZLV_ERROR;
    }

    u_char *tmp = (u_char *) zlv_palloc(r->pool, tmp_len + 1);
    u_char *start = (u_char *) zlv_pnalloc(r->pool, len);

    if (tmp == nullptr || start == nullptr) {
        return ZLV_ERROR;
    }

    u_char *pos = zlv_http_v2_write_fixed_headers(r, &fh, start, tmp);
    if (pos == nullptr) {
        return ZLV_ERROR;
    }

    pos = zlv_http_v2_write_headers(r, &r->headers_out.headers, false, pos, tmp);

    assert(pos <= start + len);

    return zlv_http_v2_queue_header(r, start, pos);
}

// Builds a DATA frame around a chain of payload links by putting a header link in front. `len`
// must equal the payload in the chain, as it goes into the frame header. The frame ends the stream
// if its last buffer is marked last_buf, so the caller has to settle the question of trailers
// first.
zlv_http_v2_out_frame_t *
zlv_http_v2_filter_get_data_frame(zlv_http_v2_stream_t *stream, size_t len, zlv_chain_t *first,
                                  zlv_chain_t *last)
{
    zlv_http_request_t *r = stream->request;
    zlv_http_v2_connection_t *h2c = stream->connection;
    u_char flags = last->buf->last_buf ? ZLV_HTTP_V2_END_STREAM_FLAG : ZLV_HTTP_V2_NO_FLAG;

    // Records come back through zlv_http_v2_handle_frame, so a long body needs just as many as are
    // queued at one time. New ones count against a limit for the whole connection; reaching it
    // marks the real connection as failed.
    zlv_http_v2_out_frame_t *frame = stream->free_frames;

    if (frame) {
        stream->free_frames = frame->next;

    } else if (h2c->frames < ZLV_HTTP_V2_MAX_FRAMES) {
        frame = (zlv_http_v2_out_frame_t *) zlv_palloc(r->pool, sizeof(zlv_http_v2_out_frame_t));
        if (frame == nullptr) {
            return nullptr;
        }

        stream->frames++;
        h2c->frames++;

    } else {
        zlv_log_error(ZLV_LOG_INFO, h2c->connection->log, 0, "http2 flood detected");

        h2c->connection->error = 1;
        return nullptr;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http2:%ui create DATA frame %p: len:%uz flags:%ui", stream->node->id, frame, len,
                  (zlv_uint_t) flags);

    zlv_chain_t *cl = zlv_chain_get_free_buf(r->pool, &stream->free_frame_headers);
    if (cl == nullptr) {
        return nullptr;
    }

    zlv_buf_t *buf = cl->buf;

    // A new buffer has no storage yet. One from the free list keeps its 9 octets and its tag, and
    // needs just the positions reset.
    if (buf->start == nullptr) {
        buf->start = (u_char *) zlv_palloc(r->pool, ZLV_HTTP_V2_FRAME_HEADER_SIZE);
        if (buf->start == nullptr) {
            return nullptr;
        }

        buf->end = buf->start + ZLV_HTTP_V2_FRAME_HEADER_SIZE;
        buf->tag = zlv_http_v2_header_tag;
        buf->memory = 1;
    }

    buf->pos = buf->start;
    buf->last = buf->pos;

    buf->last = zlv_http_v2_write_len_and_type(buf->last, len, ZLV_HTTP_V2_DATA_FRAME);
    *buf->last++ = flags;
    buf->last = zlv_http_v2_write_sid(buf->last, (uint32_t) stream->node->id);

    cl->next = first;

    last->buf->flush = 1;

    frame->first = cl;
    frame->last = last;
    frame->handler = zlv_http_v2_data_frame_handler;
    frame->stream = stream;
    frame->length = len;
    frame->blocked = 0;
    frame->fin = last->buf->last_buf;
    frame->next = nullptr;

    return frame;
}

// Cuts the chain into DATA frames while both windows and `limit` allow, queues them and tries to
// send. What it returns is the part of the chain not yet queued, not the part unsent; queued
// frames are tracked by stream->queued. Null means everything was taken over.
zlv_chain_t *
zlv_http_v2_send_chain(zlv_connection_t *fc, zlv_chain_t *in, zlv_off_t limit)
{
    auto *r = (zlv_http_request_t *) fc->data;
    zlv_http_v2_stream_t *stream = r->stream;
    zlv_http_v2_connection_t *h2c = stream->connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, fc->log, 0, "http2 send chain: %p", in);

    zlv_off_t size = 0;

    // Skips leading buffers that carry neither data nor the end mark. An empty buffer marked
    // last_buf stops the search, because it must still produce the frame that ends the stream.
    while (in) {
        size = zlv_buf_size(in->buf);

        if (size || in->buf->last_buf) {
            break;
        }

        in = in->next;
    }

    if (in == nullptr || stream->out_closed) {
        if (size) {
            zlv_log_error(ZLV_LOG_ERR, fc->log, 0, "output on closed stream");
            return ZLV_CHAIN_ERROR;
        }

        if (zlv_http_v2_filter_send(fc, stream) == ZLV_ERROR) {
            return ZLV_CHAIN_ERROR;
        }

        return nullptr;
    }

    // An empty final buffer skips this check: a DATA frame of length zero uses no window and may
    // go out when both are closed. With data to send, the queued frames are pushed once and the
    // windows looked at again before the stream gives up.
    if (size && zlv_http_v2_flow_control(h2c, stream) == ZLV_DECLINED) {
        if (zlv_http_v2_filter_send(fc, stream) == ZLV_ERROR) {
            return ZLV_CHAIN_ERROR;
        }

        if (zlv_http_v2_flow_control(h2c, stream) == ZLV_DECLINED) {
            fc->write->active = 1;
            fc->write->ready = 0;
            return in;
        }
    }

    zlv_off_t offset = 0;

    if (in->buf->tag == zlv_http_v2_shadow_tag) {
        // A shadow left by the last call over the unsent rest: back to the
        // buffer it covers, remembering what of it is queued already.
        zlv_chain_t *cl = zlv_alloc_chain_link(r->pool);
        if (cl == nullptr) {
            return ZLV_CHAIN_ERROR;
        }

        cl->buf = in->buf;
        // The offset is the part already queued but not yet sent. If a 6000-octet buffer had 5000
        // queued and 3000 of them have left, its position has moved by 3000, the shadow starts at
        // 5000, and the offset is 2000. `size` keeps the value taken from the shadow, the unqueued
        // 1000.
        in->buf = cl->buf->shadow;

        offset = zlv_buf_in_memory(in->buf) ? (cl->buf->pos - in->buf->pos)
                                            : (cl->buf->file_pos - in->buf->file_pos);

        cl->next = stream->free_bufs;
        stream->free_bufs = cl;
    }

    // A limit of zero means none was given. The smallest bound wins: with no limit, a connection
    // window of 65535 and a stream window of 10000, at most 10000 octets are queued. A negative
    // stream window counts as zero.
    if (limit == 0 || limit > (zlv_off_t) h2c->send_window) {
        limit = (zlv_off_t) h2c->send_window;
    }

    if (limit > stream->send_window) {
        limit = stream->send_window > 0 ? stream->send_window : 0;
    }

    auto *h2lcf = (zlv_http_v2_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_v2_module);

    size_t frame_size = zlv_min(h2c->frame_size, h2lcf->chunk_size);

    zlv_http_v2_out_frame_t *trailers = nullptr;

    // Each round builds one frame. With a frame size of 8192 and buffers of 5000 and 6000, the
    // first frame takes the whole first buffer and a shadow over 3192 octets of the second,
    // leaving offset 3192 and size 2808. The second round shadows those 2808 and shortens the
    // frame to match.
    for (;;) {
        if ((zlv_off_t) frame_size > limit) {
            frame_size = (size_t) limit;
        }

        zlv_chain_t *out = nullptr;
        zlv_chain_t **ln = &out;
        zlv_chain_t *cl = nullptr;
        zlv_off_t rest = (zlv_off_t) frame_size;

        // Equality matters: when a buffer fills the frame exactly, the loop goes on with zero room
        // and still takes in empty buffers behind it. An empty last buffer thus joins this frame
        // instead of needing one of its own.
        while (rest >= size) {
            if (offset) {
                cl = zlv_http_v2_filter_get_shadow(stream, in->buf, offset, size);
                if (cl == nullptr) {
                    return ZLV_CHAIN_ERROR;
                }

                offset = 0;

            } else {
                cl = zlv_alloc_chain_link(r->pool);
                if (cl == nullptr) {
                    return ZLV_CHAIN_ERROR;
                }

                cl->buf = in->buf;
            }

            *ln = cl;
            ln = &cl->next;

            rest -= size;
            in = in->next;

            if (in == nullptr) {
                frame_size -= (size_t) rest;
                rest = 0;
                break;
            }

            size = zlv_buf_size(in->buf);
        }

        if (rest) {
            cl = zlv_http_v2_filter_get_shadow(stream, in->buf, offset, rest);
            if (cl == nullptr) {
                return ZLV_CHAIN_ERROR;
            }

            // The shadow copied the flags of the whole buffer but covers only its beginning. Left
            // set, last_buf would end the stream before the rest is sent.
            cl->buf->flush = 0;
            cl->buf->last_buf = 0;

            *ln = cl;

            offset += rest;
            size -= rest;
        }

        cl->next = nullptr;

        if (cl->buf->last_buf) {
            if (!zlv_http_v2_create_trailers_frame(r, &trailers)) {
                return ZLV_CHAIN_ERROR;
            }

            // The trailers carry END_STREAM, so the DATA frame before them must not. If that
            // leaves an empty frame without an end mark, no DATA frame is made and the trailers go
            // out alone.
            if (trailers) {
                cl->buf->last_buf = 0;
            }
        }

        if (frame_size || cl->buf->last_buf) {
            zlv_http_v2_out_frame_t *frame =
                zlv_http_v2_filter_get_data_frame(stream, frame_size, out, cl);
            if (frame == nullptr) {
                return ZLV_CHAIN_ERROR;
            }

            zlv_http_v2_queue_frame(h2c, frame);

            // Both windows are charged when the frame is queued, not when it is written, so
            // several streams filling the queue cannot promise the same octets twice.
            h2c->send_window -= frame_size;

            stream->send_window -= frame_size;
            stream->queued++;
        }

        if (in == nullptr) {
            if (trailers) {
                // Queued by priority like DATA: the search stops at the stream's own newest frame,
                // whose rank and weight are equal, and so the trailers are sent after it.
                zlv_http_v2_queue_frame(h2c, trailers);
                stream->queued++;
            }

            break;
        }

        limit -= frame_size;

        if (limit == 0) {
            break;
        }
    }

    // Part of the current buffer is queued. The returned chain gets a shadow over the rest in
    // place of the buffer, and the next call turns it back. Only the link is freed, as the shadow
    // record is now in the caller's chain.
    if (offset) {
        zlv_chain_t *cl = zlv_http_v2_filter_get_shadow(stream, in->buf, offset, size);
        if (cl == nullptr) {
            return ZLV_CHAIN_ERROR;
        }

        in->buf = cl->buf;
        zlv_free_chain(r->pool, cl);
    }

    if (zlv_http_v2_filter_send(fc, stream) == ZLV_ERROR) {
        return ZLV_CHAIN_ERROR;
    }

    if (in && zlv_http_v2_flow_control(h2c, stream) == ZLV_DECLINED) {
        fc->write->active = 1;
        fc->write->ready = 0;
    }

    return in;
}

// Makes a buffer record over `size` octets starting at `offset` of another buffer; the data is
// shared, not copied. The record is copied whole, so it also carries the flags of the original,
// and the tag and the shadow pointer have to be set after the copy.
zlv_chain_t *
zlv_http_v2_filter_get_shadow(zlv_http_v2_stream_t *stream, zlv_buf_t *buf, zlv_off_t offset,
                              zlv_off_t size)
{
    zlv_chain_t *cl = zlv_chain_get_free_buf(stream->request->pool, &stream->free_bufs);
    if (cl == nullptr) {
        return nullptr;
    }

    zlv_buf_t *chunk = cl->buf;

    zlv_memcpy(chunk, buf, sizeof(zlv_buf_t));

    chunk->tag = zlv_http_v2_shadow_tag;
    chunk->shadow = buf;

    if (zlv_buf_in_memory(chunk)) {
        chunk->pos += offset;
        chunk->last = chunk->pos + size;
    }

    // A buffer can be in memory and in a file at once, so both ranges move together. Offset 3192
    // and size 2808 end at 6000 in either.
    if (chunk->in_file) {
        chunk->file_pos += offset;
        chunk->file_last = chunk->file_pos + size;
    }

    return cl;
}

// Does the accounting common to both frame kinds once the last octet is written, then recycles the
// record. HEADERS records go to the same list, so a later DATA frame may reuse one. The handlers
// read what they need from the frame before this call.
void
zlv_http_v2_handle_frame(zlv_http_v2_stream_t *stream, zlv_http_v2_out_frame_t *frame)
{
    zlv_http_request_t *r = stream->request;

    r->connection->sent += ZLV_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    stream->connection->total_bytes += ZLV_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    if (frame->fin) {
        stream->out_closed = 1;
    }

    frame->next = stream->free_frames;
    stream->free_frames = frame;

    stream->queued--;
}

// Wakes the stream's request after its frames left, unless a window or
// its own sending holds it.
void
zlv_http_v2_handle_stream(zlv_http_v2_connection_t *, zlv_http_v2_stream_t *stream)
{
    if (stream->waiting || stream->blocked) {
        return;
    }

    zlv_connection_t *fc = stream->request->connection;

    // With the stream window used up, waking the writer would achieve nothing. A failed connection
    // is woken all the same, so that the request can notice the error and end; the test for a
    // delayed event below makes the same exception.
    if (!fc->error && stream->exhausted) {
        return;
    }

    zlv_event_t *wev = fc->write;

    wev->active = 0;
    wev->ready = 1;

    if (!fc->error && wev->delayed) {
        return;
    }

    // Posted and not called, so the writer runs later from the event loop and not in the middle of
    // the output queue's processing.
    zlv_post_event(wev, &zlv_posted_events);
}

zlv_int_t
zlv_http_v2_headers_frame_handler(zlv_http_v2_connection_t *h2c, zlv_http_v2_out_frame_t *frame)
{
    zlv_http_v2_stream_t *stream = frame->stream;
    zlv_chain_t *cl = frame->first;

    for (;;) {
        zlv_chain_t *ln = cl->next;

        // The frame is resumed from this link on the next attempt. The links before it are already
        // on the free lists, so `first` has to move past them.
        if (cl->buf->pos != cl->buf->last) {
            frame->first = cl;

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                          "http2:%ui HEADERS frame %p was sent partially", stream->node->id, frame);

            return ZLV_AGAIN;
        }

        // Decided before the link is put on a free list, which overwrites its `next`; the
        // successor was saved above for the same reason.
        bool last = cl == frame->last;

        if (cl->buf->tag == zlv_http_v2_header_tag) {
            cl->next = stream->free_frame_headers;
            stream->free_frame_headers = cl;

        } else {
            cl->next = stream->free_bufs;
            stream->free_bufs = cl;
        }

        if (last) {
            break;
        }

        cl = ln;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                  "http2:%ui HEADERS frame %p was sent", stream->node->id, frame);

    // The whole frame counts as header octets, including the CONTINUATION headers within its
    // length. The DATA handler counts just the 9 octets of its frame header.
    stream->request->header_size += ZLV_HTTP_V2_FRAME_HEADER_SIZE + frame->length;

    h2c->payload_bytes += frame->length;

    zlv_http_v2_handle_frame(stream, frame);
    zlv_http_v2_handle_stream(h2c, stream);

    return ZLV_OK;
}

zlv_int_t
zlv_http_v2_data_frame_handler(zlv_http_v2_connection_t *h2c, zlv_http_v2_out_frame_t *frame)
{
    zlv_http_v2_stream_t *stream = frame->stream;
    zlv_chain_t *cl = frame->first;

    // After a partial write the frame may already start at a payload link, its header link having
    // been recycled. The tag tells which case this is.
    if (cl->buf->tag == zlv_http_v2_header_tag) {
        if (cl->buf->pos != cl->buf->last) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                          "http2:%ui DATA frame %p was sent partially", stream->node->id, frame);

            return ZLV_AGAIN;
        }

        zlv_chain_t *ln = cl->next;
        bool last = cl == frame->last;

        cl->next = stream->free_frame_headers;
        stream->free_frame_headers = cl;

        if (last) {
            goto done;
        }

        cl = ln;
    }

    for (;;) {
        // The response's own buffer is not in the chain when a shadow stands for it, so the
        // progress is copied over even for a partial write. Without this, its owner would not see
        // the data leave, and the offset computed in zlv_http_v2_send_chain would be wrong.
        if (cl->buf->tag == zlv_http_v2_shadow_tag) {
            zlv_buf_t *buf = cl->buf->shadow;

            if (zlv_buf_in_memory(buf)) {
                buf->pos = cl->buf->pos;
            }

            if (buf->in_file) {
                buf->file_pos = cl->buf->file_pos;
            }
        }

        if (zlv_buf_size(cl->buf) != 0) {
            // At least one link is finished although the frame is not, so the request is woken
            // early and can go on with what has already left.
            if (cl != frame->first) {
                frame->first = cl;
                zlv_http_v2_handle_stream(h2c, stream);
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0,
                          "http2:%ui DATA frame %p was sent partially", stream->node->id, frame);

            return ZLV_AGAIN;
        }

        zlv_chain_t *ln = cl->next;
        bool last = cl == frame->last;

        // A shadow goes back with its buffer record for reuse. For a plain link, just the link is
        // freed, because the buffer belongs to the response.
        if (cl->buf->tag == zlv_http_v2_shadow_tag) {
            cl->next = stream->free_bufs;
            stream->free_bufs = cl;

        } else {
            zlv_free_chain(stream->request->pool, cl);
        }

        if (last) {
            break;
        }

        cl = ln;
    }

done:

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, h2c->connection->log, 0, "http2:%ui DATA frame %p was sent",
                  stream->node->id, frame);

    stream->request->header_size += ZLV_HTTP_V2_FRAME_HEADER_SIZE;

    h2c->payload_bytes += frame->length;

    zlv_http_v2_handle_frame(stream, frame);
    zlv_http_v2_handle_stream(h2c, stream);

    return ZLV_OK;
}

// Detaches a stream from the connection when its request is freed. It leaves the waiting list, and
// its unblocked frames leave the output queue.
void
zlv_http_v2_filter_cleanup(void *data)
{
    auto *stream = (zlv_http_v2_stream_t *) data;
    zlv_http_v2_connection_t *h2c = stream->connection;

    if (stream->waiting) {
        stream->waiting = 0;
        zlv_queue_remove(&stream->queue);
    }

    if (stream->queued == 0) {
        return;
    }

    size_t window = 0;

    for (zlv_http_v2_out_frame_t **fn = &h2c->last_out; *fn;) {
        zlv_http_v2_out_frame_t *frame = *fn;

        // Frames of other streams stay, as do blocked ones, HEADERS and trailers among them. The
        // count of queued frames therefore may not reach zero, and the loop then runs to the end
        // of the queue.
        if (frame->stream != stream || frame->blocked) {
            fn = &frame->next;
            continue;
        }

        *fn = frame->next;

        // DATA frames had charged their payload when they were queued. Two removed frames of 8192
        // and 2808 octets give 11000 back.
        window += frame->length;

        if (--stream->queued == 0) {
            break;
        }
    }

    // Streams wait on the connection when its window is zero, so this is tested before the window
    // is returned. Their writers are posted instead of run at once, and so they start after the
    // addition below and find the window open.
    if (h2c->send_window == 0 && window) {
        zlv_http_v2_wake_waiting(h2c, true);
    }

    h2c->send_window += window;
}

zlv_int_t
zlv_http_v2_filter_init(zlv_conf_t *)
{
    // Puts this filter on top of the chain and remembers the previous top. Requests without a
    // stream continue there, while a stream's header ends here.
    zlv_http_next_header_filter = zlv_http_top_header_filter;
    zlv_http_top_header_filter = zlv_http_v2_header_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_v2_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_v2_filter_module_ctx,
    nullptr, // module directives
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
