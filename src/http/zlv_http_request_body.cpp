// zlv_http_request_body.cpp -- request bodies that nobody reads: dropping
// them so that the connection can be kept alive (the discarding half of
// request-body handling; reading bodies for content handlers is added with
// the request-body step).
//
// A body is consumed from what is already in the header buffer, then read
// from the socket into a 4096-byte buffer on the stack and dropped, as a
// Content-Length count or through the chunked parser. When the client is
// slower than the response, discarding continues from the read handler
// after the response (zlv_http_discarded_request_body_handler) and holds one
// reference on the main request until it ends, bounded by lingering_time.
//
// Subtle: a chunked body is read in steps that may reach past its end into
// a pipelined next request; those bytes are moved into the header buffer
// (or a large header buffer) so that keep-alive finds them. A Content-Length
// body is never read past its end.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "http/zlv_http.h"

static zlv_int_t zlv_http_test_expect(zlv_http_request_t *r);
static zlv_int_t zlv_http_discard_request_body_filter(zlv_http_request_t *r, zlv_buf_t *b);
static zlv_int_t zlv_http_read_discarded_request_body(zlv_http_request_t *r);
static zlv_int_t zlv_http_request_body_save_pipelined(zlv_http_request_t *r, zlv_buf_t *b);

static zlv_http_core_srv_conf_t *
zlv_http_srv_conf(zlv_http_request_t *r)
{
    return (zlv_http_core_srv_conf_t *) zlv_http_get_module_srv_conf(r, zlv_http_core_module);
}

static zlv_http_core_loc_conf_t *
zlv_http_loc_conf(zlv_http_request_t *r)
{
    return (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);
}

// The interim response a client asked for with "Expect: 100-continue"; it
// is sent at most once per request.
static zlv_int_t
zlv_http_test_expect(zlv_http_request_t *r)
{
    static const char continue_line[] = "HTTP/1.1 100 Continue" CRLF CRLF;

    if (r->expect_tested || r->headers_in.expect == nullptr
        || r->http_version < ZLV_HTTP_VERSION_11 || r->stream)
    {
        return ZLV_OK;
    }

    r->expect_tested = 1;

    zlv_str_t *expect = &r->headers_in.expect->value;

    if (expect->len != sizeof("100-continue") - 1
        || zlv_strncasecmp(expect->data, (u_char *) "100-continue", expect->len) != 0)
    {
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "send 100 Continue");

    ssize_t n = r->connection->send(r->connection, (u_char *) continue_line,
                                    sizeof(continue_line) - 1);

    if (n == (ssize_t) (sizeof(continue_line) - 1)) {
        return ZLV_OK;
    }

    r->connection->error = 1;

    return ZLV_ERROR;
}

zlv_int_t
zlv_http_discard_request_body(zlv_http_request_t *r)
{
    if (r != r->main || r->discard_body || r->request_body) {
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http set discard body");

    r->discard_body = 1;

    assert(r->stream == nullptr);

    if (zlv_http_test_expect(r) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_event_t *rev = r->connection->read;

    if (rev->timer_set) {
        zlv_event_del_timer(rev);
    }

    if (r->headers_in.content_length_n <= 0 && !r->headers_in.chunked) {
        return ZLV_OK;
    }

    size_t size = (size_t) (r->header_in->last - r->header_in->pos);

    if (size || r->headers_in.chunked) {
        zlv_int_t rc = zlv_http_discard_request_body_filter(r, r->header_in);

        if (rc != ZLV_OK) {
            return rc;
        }

        if (r->headers_in.content_length_n == 0) {
            return ZLV_OK;
        }
    }

    zlv_int_t rc = zlv_http_read_discarded_request_body(r);

    if (rc == ZLV_OK) {
        r->lingering_close = 0;
        return ZLV_OK;
    }

    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
        return rc;
    }

    assert(rc == ZLV_AGAIN);

    r->read_event_handler = zlv_http_discarded_request_body_handler;

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    // The rest is dropped from the read handler; that holds the request.
    r->count++;
    r->discarding_body = 1;

    return ZLV_OK;
}

void
zlv_http_discarded_request_body_handler(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;
    zlv_event_t *rev = c->read;

    if (rev->timedout) {
        c->timedout = 1;
        c->error = 1;
        zlv_http_finalize_request(r, ZLV_ERROR);
        return;
    }

    zlv_msec_int_t left = 0;

    if (r->lingering_time) {
        left = (zlv_msec_int_t) (r->lingering_time - zlv_current_msec);

        if (left <= 0) {
            r->discarding_body = 0;
            r->lingering_close = 0;
            zlv_http_finalize_request(r, ZLV_ERROR);
            return;
        }
    }

    zlv_int_t rc = zlv_http_read_discarded_request_body(r);

    if (rc == ZLV_OK) {
        r->discarding_body = 0;
        r->lingering_close = 0;
        r->lingering_time = 0;

        // Drops the reference taken when discarding began.
        zlv_http_finalize_request(r, ZLV_DONE);
        return;
    }

    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
        c->error = 1;
        zlv_http_finalize_request(r, ZLV_ERROR);
        return;
    }

    assert(rc == ZLV_AGAIN);

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        c->error = 1;
        zlv_http_finalize_request(r, ZLV_ERROR);
        return;
    }

    if (left > 0) {
        zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);
        zlv_event_add_timer(rev, zlv_min((zlv_msec_t) left, clcf->lingering_timeout));
    }
}

// Consumes body bytes of `b`; content_length_n then says how many bytes are
// still worth reading (0 at the end of the body).
static zlv_int_t
zlv_http_discard_request_body_filter(zlv_http_request_t *r, zlv_buf_t *b)
{
    if (!r->headers_in.chunked) {
        size_t size = (size_t) (b->last - b->pos);

        if ((zlv_off_t) size > r->headers_in.content_length_n) {
            b->pos += r->headers_in.content_length_n;
            r->headers_in.content_length_n = 0;

        } else {
            b->pos = b->last;
            r->headers_in.content_length_n -= (zlv_off_t) size;
        }

        return ZLV_OK;
    }

    zlv_http_request_body_t *rb = r->request_body;

    if (rb == nullptr) {
        rb = (zlv_http_request_body_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_request_body_t));
        if (rb == nullptr) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        rb->chunked = (zlv_http_chunked_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_chunked_t));
        if (rb->chunked == nullptr) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        r->request_body = rb;
    }

    for (;;) {
        zlv_int_t rc = zlv_http_parse_chunked(r, b, rb->chunked);

        if (rc == ZLV_OK) {
            // Chunk data: skipped.
            size_t size = (size_t) (b->last - b->pos);

            if ((zlv_off_t) size > rb->chunked->size) {
                b->pos += rb->chunked->size;
                rb->chunked->size = 0;

            } else {
                rb->chunked->size -= (zlv_off_t) size;
                b->pos = b->last;
            }

            continue;
        }

        if (rc == ZLV_DONE) {
            r->headers_in.content_length_n = 0;
            return ZLV_OK;
        }

        if (rc == ZLV_AGAIN) {
            zlv_http_core_srv_conf_t *cscf = zlv_http_srv_conf(r);

            r->headers_in.content_length_n =
                zlv_max(rb->chunked->length,
                        (zlv_off_t) cscf->large_client_header_buffers.size);
            return ZLV_OK;
        }

        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "client sent invalid chunked body");

        return ZLV_HTTP_BAD_REQUEST;
    }
}

// ZLV_OK (the body is gone, or the client is: the connection is then marked
// with an error or at end of file), ZLV_AGAIN, or a status.
static zlv_int_t
zlv_http_read_discarded_request_body(zlv_http_request_t *r)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http read discarded body");

    u_char stack[ZLV_HTTP_DRAIN_BUFFER_SIZE];
    u_char *buffer = zlv_http_drain_buffer(r, stack);
    if (buffer == nullptr) {
        // Like a failed read: the connection cannot be kept.
        r->connection->error = 1;
        return ZLV_OK;
    }

    zlv_buf_t b;
    zlv_memzero(&b, sizeof(zlv_buf_t));
    b.temporary = 1;

    for (;;) {
        if (r->headers_in.content_length_n == 0) {
            break;
        }

        if (!r->connection->read->ready) {
            return ZLV_AGAIN;
        }

        size_t size = (size_t) zlv_min(r->headers_in.content_length_n,
                                       (zlv_off_t) ZLV_HTTP_DRAIN_BUFFER_SIZE);

        ssize_t n = r->connection->recv(r->connection, buffer, size);

        if (n == ZLV_ERROR) {
            r->connection->error = 1;
            return ZLV_OK;
        }

        if (n == ZLV_AGAIN) {
            return ZLV_AGAIN;
        }

        if (n == 0) {
            return ZLV_OK;
        }

        b.start = buffer;
        b.pos = buffer;
        b.last = buffer + n;
        b.end = buffer + ZLV_HTTP_DRAIN_BUFFER_SIZE;

        zlv_int_t rc = zlv_http_discard_request_body_filter(r, &b);

        if (rc != ZLV_OK) {
            return rc;
        }
    }

    if (zlv_http_request_body_save_pipelined(r, &b) != ZLV_OK) {
        r->connection->error = 1;
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    r->read_event_handler = zlv_http_block_reading;

    return ZLV_OK;
}

// Bytes of a pipelined next request read together with the end of a body
// go where keep-alive looks for them: the header buffer.
static zlv_int_t
zlv_http_request_body_save_pipelined(zlv_http_request_t *r, zlv_buf_t *b)
{
    if (b == r->header_in || b->pos == nullptr || b->pos >= b->last) {
        return ZLV_OK;
    }

    size_t size = (size_t) (b->last - b->pos);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http body pipelined header: %uz",
                  size);

    zlv_buf_t *hb = r->header_in;

    if (size > (size_t) (hb->end - hb->last)) {
        zlv_connection_t *c = r->connection;
        zlv_http_connection_t *hc = r->http_connection;
        zlv_http_core_srv_conf_t *cscf = zlv_http_srv_conf(r);
        zlv_chain_t *cl;

        if (hc->free) {
            cl = hc->free;
            hc->free = cl->next;

            hb = cl->buf;

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http large header free: %p %uz",
                          hb->pos, (size_t) (hb->end - hb->start));

        } else {
            hb = zlv_create_temp_buf(c->pool, cscf->large_client_header_buffers.size);
            if (hb == nullptr) {
                return ZLV_ERROR;
            }

            cl = zlv_alloc_chain_link(c->pool);
            if (cl == nullptr) {
                return ZLV_ERROR;
            }

            cl->buf = hb;

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http large header alloc: %p %uz",
                          hb->pos, (size_t) (hb->end - hb->start));
        }

        hb->pos = hb->start;
        hb->last = hb->start;

        cl->next = hc->busy;
        hc->busy = cl;
        hc->nbusy++;

        r->header_in = hb;

        if (size > (size_t) (hb->end - hb->last)) {
            zlv_log_error(ZLV_LOG_ALERT, c->log, 0,
                          "too large pipelined header after reading body");
            return ZLV_ERROR;
        }
    }

    hb->last = zlv_cpymem(hb->last, b->pos, size);

    r->request_length -= (zlv_off_t) size;

    return ZLV_OK;
}

// The bottom of the request-body chain. Body reading (which alone passes
// buffers down this chain) is not built in yet, so only the in-memory part
// is here: buffers are collected in `bufs`; a body that would have to go to
// a temporary file is refused with 500 until file spilling arrives with the
// reader.
zlv_int_t
zlv_http_request_body_save_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    zlv_http_request_body_t *rb = r->request_body;

    assert(rb != nullptr);

    zlv_chain_t **ll = &rb->bufs;
    while (*ll) {
        ll = &(*ll)->next;
    }

    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http body new buf t:%d f:%d %p, pos %p, size: %z file: %O, size: %O",
                      cl->buf->temporary, cl->buf->in_file, cl->buf->start, cl->buf->pos,
                      cl->buf->last - cl->buf->pos, cl->buf->file_pos,
                      cl->buf->file_last - cl->buf->file_pos);

        if (cl->buf->last_buf) {
            if (rb->last_saved) {
                zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0,
                              "duplicate last buf in save filter");
                *ll = nullptr;
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            rb->last_saved = 1;
        }

        zlv_chain_t *tl = zlv_alloc_chain_link(r->pool);
        if (tl == nullptr) {
            *ll = nullptr;
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        tl->buf = cl->buf;
        *ll = tl;
        ll = &tl->next;
    }

    *ll = nullptr;

    if (r->request_body_no_buffering) {
        return ZLV_OK;
    }

    bool full = rb->buf && rb->buf->last == rb->buf->end;

    if ((rb->rest > 0 && rb->bufs && full)
        || (rb->last_saved && (rb->temp_file || r->request_body_in_file_only)))
    {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0,
                      "request body buffering to a file is not available");
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    return ZLV_OK;
}
