// zlv_http_request_body.cpp -- request bodies: reading them for content
// handlers (in memory or spilled to a temporary file, or unbuffered for a
// consumer that passes them on), decoding chunked transfer encoding, the
// "100 Continue" interim response, and dropping bodies nobody reads so that
// the connection can be kept alive.
//
// A body is read from what is already in the header buffer and then from
// the socket into one read buffer (client_body_buffer_size, or just the
// rest when that is smaller). Every piece goes through the request-body
// chain: the length/chunked step first makes body buffers that point into
// the read buffer (nothing is copied but small chunks, which are moved
// together in place), then the modules' filters, then the save step at the
// bottom, which collects them in `bufs` and writes them to a temporary file
// whenever the read buffer is full and more is to come. The read buffer is
// emptied only when the chain holds none of its bytes any more.
//
// Subtle:
// - Under the completion port a read is posted with its buffer and filled
//   after the call returned; the next call only collects the count. So the
//   read buffer and its free room must stay as they were while a read is
//   outstanding: it is emptied only at the top of the loop when it is full,
//   which it never is while a read is posted into it. Bytes read only to be
//   dropped go to zlv_http_drain_buffer, which lives as long as the
//   connection. "100 Continue" goes out with the plain send there, since
//   the connection's send would only post it.
// - A Content-Length body is never read past its end; a chunked one is read
//   in steps that may reach into a pipelined next request, whose bytes are
//   moved into the header buffer (or a large header buffer) for keep-alive.
// - The reader holds one reference on the main request from the first call;
//   the caller drops it by returning ZLV_DONE, and the post handler
//   finalizes. A status of 300 or more leaves the body to be discarded and
//   the connection to close lingering.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "os/zlv_io.h"
#include "http/zlv_http.h"
#include "http/v2/zlv_http_v2.h"

static zlv_int_t zlv_http_test_expect(zlv_http_request_t *r);
static zlv_int_t zlv_http_do_read_client_request_body(zlv_http_request_t *r);
static void zlv_http_read_client_request_body_handler(zlv_http_request_t *r);
static zlv_int_t zlv_http_request_body_filter(zlv_http_request_t *r, zlv_chain_t *in);
static zlv_int_t zlv_http_request_body_length_filter(zlv_http_request_t *r, zlv_chain_t *in);
static zlv_int_t zlv_http_request_body_chunked_filter(zlv_http_request_t *r, zlv_chain_t *in);
static zlv_int_t zlv_http_write_request_body(zlv_http_request_t *r);
static zlv_int_t zlv_http_discard_request_body_filter(zlv_http_request_t *r, zlv_buf_t *b);
static zlv_int_t zlv_http_read_discarded_request_body(zlv_http_request_t *r);
static zlv_int_t zlv_http_request_body_save_pipelined(zlv_http_request_t *r, zlv_buf_t *b);

// Body buffers made by the length/chunked step carry this tag, so that only
// that step recycles them.
static const zlv_buf_tag_t zlv_http_request_body_tag =
    (zlv_buf_tag_t) &zlv_http_read_client_request_body;

// Chunks up to this size that arrive behind another chunk of the same read
// are moved down to it, so that a body of tiny chunks does not turn into as
// many buffers.
static constexpr zlv_off_t ZLV_HTTP_BODY_SMALL_CHUNK = 128;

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

    if (r->expect_tested || r->headers_in.expect == nullptr || r->http_version < ZLV_HTTP_VERSION_11
        || r->stream)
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

    // Under the completion port the connection's send only posts the line
    // and answers ZLV_AGAIN, and its completion would later be collected by
    // the response's first send as if it were its own. The line goes out
    // before any byte of the response, so the socket has room for it and
    // the plain send takes it at once.
    zlv_send_pt send =
        (zlv_event_flags & ZLV_USE_IOCP_EVENT) ? zlv_os_io.send : r->connection->send;

    ssize_t n = send(r->connection, (u_char *) continue_line, sizeof(continue_line) - 1);

    if (n == (ssize_t) (sizeof(continue_line) - 1)) {
        return ZLV_OK;
    }

    // A part of the line on the wire cannot be taken back: the connection
    // is unusable.
    r->connection->error = 1;

    return ZLV_ERROR;
}

zlv_int_t
zlv_http_read_client_request_body(zlv_http_request_t *r,
                                  zlv_http_client_body_handler_pt post_handler)
{
    zlv_int_t rc;
    zlv_http_request_body_t *rb;
    zlv_connection_t *c = r->connection;

    r->main->count++;

    if (r != r->main || r->request_body) {
        r->request_body_no_buffering = 0;

        if (r->request_body == nullptr) {
            // A subrequest whose parent never read a body has none.
            post_handler(r);
            return ZLV_OK;
        }

        rb = r->request_body;

        // Someone read it before. An unbuffered reader has consumed it, so
        // nothing is left to give, and what the client still sends must be
        // drained as the connection closes.
        if (rb->unbuffered) {
            r->discard_body = 1;
            rb->bufs = nullptr;

            if (r->reading_body) {
                r->keepalive = 0;
                r->lingering_close = 1;
                r->reading_body = 0;
            }
        }

        post_handler(r);
        return ZLV_OK;
    }

    if (r->discard_body) {
        r->request_body_no_buffering = 0;
        post_handler(r);
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http read request body");

    if (zlv_http_test_expect(r) != ZLV_OK) {
        rc = ZLV_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    rb = (zlv_http_request_body_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_request_body_t));
    if (rb == nullptr) {
        rc = ZLV_HTTP_INTERNAL_SERVER_ERROR;
        goto done;
    }

    rb->rest = -1;
    rb->post_handler = post_handler;

    r->request_body = rb;

    if (r->headers_in.content_length_n < 0 && !r->headers_in.chunked) {
        r->request_body_no_buffering = 0;
        post_handler(r);
        return ZLV_OK;
    }

    c->log->action = "reading request body";

    // A stream's body comes in DATA frames, read by its own layer.
    if (r->stream) {
        rc = zlv_http_v2_read_request_body(r);
        goto done;
    }

    {
        size_t preread = (size_t) (r->header_in->last - r->header_in->pos);

        if (preread) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http client request body preread %uz",
                          preread);

            zlv_chain_t out;
            out.buf = r->header_in;
            out.next = nullptr;

            rc = zlv_http_request_body_filter(r, &out);

            if (rc != ZLV_OK) {
                goto done;
            }

            r->request_length +=
                (zlv_off_t) (preread - (size_t) (r->header_in->last - r->header_in->pos));

            if (!r->headers_in.chunked && rb->rest > 0
                && rb->rest <= (zlv_off_t) (r->header_in->end - r->header_in->last))
            {
                // The rest fits behind what was read with the header: read
                // it there, without a buffer of its own.
                zlv_buf_t *b = zlv_calloc_buf(r->pool);
                if (b == nullptr) {
                    rc = ZLV_HTTP_INTERNAL_SERVER_ERROR;
                    goto done;
                }

                b->temporary = 1;
                b->start = r->header_in->pos;
                b->pos = r->header_in->pos;
                b->last = r->header_in->last;
                b->end = r->header_in->end;

                rb->buf = b;

                r->read_event_handler = zlv_http_read_client_request_body_handler;
                r->write_event_handler = zlv_http_request_empty_handler;

                rc = zlv_http_do_read_client_request_body(r);
                goto done;
            }

        } else {
            // Sets rb->rest.
            rc = zlv_http_request_body_filter(r, nullptr);

            if (rc != ZLV_OK) {
                goto done;
            }
        }

        if (rb->rest == 0 && rb->last_saved) {
            // The whole body came with the header.
            r->request_body_no_buffering = 0;
            c->log->action = nullptr;
            post_handler(r);
            return ZLV_OK;
        }

        if (rb->rest < 0) {
            zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "negative request body rest");
            rc = ZLV_HTTP_INTERNAL_SERVER_ERROR;
            goto done;
        }

        zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

        size_t size = clcf->client_body_buffer_size;
        size += size >> 2;

        // A body a little larger than the buffer still gets one read; a
        // chunked body has no known size and takes the configured one.
        if (!r->headers_in.chunked && rb->rest < (zlv_off_t) size) {
            size = (size_t) rb->rest;

            if (r->request_body_in_single_buf) {
                size += preread;
            }

            if (size == 0) {
                size++;
            }

        } else {
            size = clcf->client_body_buffer_size;
        }

        rb->buf = zlv_create_temp_buf(r->pool, size);
        if (rb->buf == nullptr) {
            rc = ZLV_HTTP_INTERNAL_SERVER_ERROR;
            goto done;
        }

        r->read_event_handler = zlv_http_read_client_request_body_handler;
        r->write_event_handler = zlv_http_request_empty_handler;

        rc = zlv_http_do_read_client_request_body(r);
    }

done:

    if (r->request_body_no_buffering && (rc == ZLV_OK || rc == ZLV_AGAIN)) {
        if (rc == ZLV_OK) {
            r->request_body_no_buffering = 0;

        } else {
            // The consumer reads on through zlv_http_read_unbuffered_request_body.
            r->reading_body = 1;
            r->request_body->unbuffered = 1;
        }

        r->read_event_handler = zlv_http_block_reading;
        c->log->action = nullptr;
        post_handler(r);

        return rc;
    }

    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
        r->lingering_close = 1;
        r->discard_body = 1;

        if (r->request_body) {
            r->request_body->bufs = nullptr;
        }

        r->main->count--;
        r->read_event_handler = zlv_http_block_reading;
    }

    return rc;
}

zlv_int_t
zlv_http_read_unbuffered_request_body(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;

    assert(r->request_body != nullptr);

    if (r->stream) {
        zlv_int_t rc = zlv_http_v2_read_unbuffered_request_body(r);

        if (rc == ZLV_OK) {
            r->reading_body = 0;
        }

        return rc;
    }

    if (c->read->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, ZLV_ETIMEDOUT, "client timed out");
        c->timedout = 1;
        return ZLV_HTTP_REQUEST_TIME_OUT;
    }

    zlv_int_t rc = zlv_http_do_read_client_request_body(r);

    if (rc == ZLV_OK) {
        r->reading_body = 0;
    }

    return rc;
}

static void
zlv_http_read_client_request_body_handler(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;

    if (c->read->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, ZLV_ETIMEDOUT, "client timed out");
        c->timedout = 1;
        zlv_http_finalize_request(r, ZLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    zlv_int_t rc = zlv_http_do_read_client_request_body(r);

    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE) {
        r->lingering_close = 1;
        r->discard_body = 1;
        r->request_body->bufs = nullptr;
        r->read_event_handler = zlv_http_block_reading;
        zlv_http_finalize_request(r, rc);
    }
}

// ZLV_OK when the body is complete (the post handler has run unless the
// reading is unbuffered), ZLV_AGAIN, or a status.
static zlv_int_t
zlv_http_do_read_client_request_body(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;
    zlv_http_request_body_t *rb = r->request_body;
    zlv_buf_t *b = rb->buf;

    // Whether the filters still have to be run once without input, so that
    // a filter holding data sees that nothing new has come.
    bool flush = true;
    zlv_off_t total = 0;
    ssize_t n = 0;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http read client request body");

    for (;;) {
        for (;;) {
            if (rb->rest == 0) {
                break;
            }

            if (b->last == b->end) {
                // Full: let the chain take what it can, and start over at
                // the beginning once none of its bytes is held any more.
                zlv_int_t rc = zlv_http_request_body_filter(r, nullptr);

                if (rc != ZLV_OK) {
                    return rc;
                }

                if (rb->busy != nullptr) {
                    if (r->request_body_no_buffering) {
                        // The consumer has not taken the buffers yet; it
                        // asks again when it has, so no timer meanwhile.
                        if (c->read->timer_set) {
                            zlv_event_del_timer(c->read);
                        }

                        if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
                            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
                        }

                        return ZLV_AGAIN;
                    }

                    if (rb->filter_need_buffering) {
                        zlv_http_request_body_timeout(r, total);

                        if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
                            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
                        }

                        return ZLV_AGAIN;
                    }

                    zlv_log_error(ZLV_LOG_ALERT, c->log, 0,
                                  "busy buffers after request body flush");

                    return ZLV_HTTP_INTERNAL_SERVER_ERROR;
                }

                flush = false;
                b->pos = b->start;
                b->last = b->start;
            }

            size_t size = (size_t) (b->end - b->last);
            zlv_off_t rest = rb->rest - (zlv_off_t) (b->last - b->pos);

            if ((zlv_off_t) size > rest) {
                size = (size_t) rest;
            }

            if (size == 0) {
                break;
            }

            n = c->recv(c, b->last, size);

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http client request body recv %z", n);

            if (n == ZLV_AGAIN) {
                break;
            }

            if (n == 0) {
                zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client prematurely closed connection");
            }

            if (n == 0 || n == ZLV_ERROR) {
                c->error = 1;
                return ZLV_HTTP_BAD_REQUEST;
            }

            b->last += n;
            r->request_length += n;
            total += n;

            zlv_chain_t out;
            out.buf = b;
            out.next = nullptr;

            zlv_int_t rc = zlv_http_request_body_filter(r, &out);

            if (rc != ZLV_OK) {
                return rc;
            }

            flush = false;

            if (rb->rest == 0 || !c->read->ready) {
                break;
            }
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http client request body rest %O", rb->rest);

        if (flush) {
            zlv_int_t rc = zlv_http_request_body_filter(r, nullptr);

            if (rc != ZLV_OK) {
                return rc;
            }
        }

        if (rb->rest == 0 && rb->last_saved) {
            break;
        }

        if (n == ZLV_AGAIN || !c->read->ready || rb->rest == 0) {
            zlv_http_request_body_timeout(r, total);

            if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            return ZLV_AGAIN;
        }
    }

    if (zlv_http_request_body_save_pipelined(r, b) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (c->read->timer_set) {
        zlv_event_del_timer(c->read);
    }

    if (r->request_body_no_buffering) {
        return ZLV_OK;
    }

    r->read_event_handler = zlv_http_block_reading;
    c->log->action = nullptr;

    rb->post_handler(r);

    return ZLV_OK;
}

void
zlv_http_request_body_timeout(zlv_http_request_t *r, zlv_off_t n)
{
    zlv_http_request_body_t *rb = r->request_body;
    zlv_event_t *rev = r->connection->read;
    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

    size_t rate = clcf->client_body_min_rate;

    if (rate == 0) {
        // Any progress moves the deadline; none keeps it.
        if (n <= 0 && rev->timer_set) {
            return;
        }

    } else if (rb->rate_start == 0 || !rev->timer_set) {
        rb->rate_start = zlv_current_msec;
        rb->rate_bytes = 0;

    } else {
        auto elapsed = (zlv_msec_int_t) (zlv_current_msec - rb->rate_start);
        if (elapsed < 0) {
            elapsed = 0;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http body min rate: %O, %O, %M",
                      n, rb->rate_bytes, (zlv_msec_t) elapsed);

        zlv_off_t bytes = rb->rate_bytes + n;

        // Not ahead of the rate since the deadline last moved: it stays,
        // so a client trickling slower than the rate runs into it.
        if (bytes <= (zlv_off_t) ((uint64_t) elapsed * rate / 1000)) {
            rb->rate_bytes = bytes;
            return;
        }

        rb->rate_start = zlv_current_msec;
        rb->rate_bytes = 0;
    }

    zlv_event_add_timer(rev, clcf->client_body_timeout);
}

// --- the length/chunked step: the top of every body's way down the chain ---

static zlv_int_t
zlv_http_request_body_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    if (r->headers_in.chunked) {
        return zlv_http_request_body_chunked_filter(r, in);
    }

    return zlv_http_request_body_length_filter(r, in);
}

// A body buffer over the unread bytes of `in`, or an empty one (`in` none)
// for the end mark; none without memory.
static zlv_chain_t *
zlv_http_request_body_new_buf(zlv_http_request_t *r, zlv_buf_t *in)
{
    zlv_http_request_body_t *rb = r->request_body;

    zlv_chain_t *tl = zlv_chain_get_free_buf(r->pool, &rb->free);
    if (tl == nullptr) {
        return nullptr;
    }

    zlv_buf_t *b = tl->buf;
    zlv_memzero(b, sizeof(zlv_buf_t));

    b->tag = zlv_http_request_body_tag;

    if (in) {
        b->temporary = 1;
        b->start = in->pos;
        b->pos = in->pos;
        b->last = in->last;
        b->end = in->end;
        b->flush = r->request_body_no_buffering;
    }

    return tl;
}

// Hands the step's buffers to the rest of the chain, then takes back those
// that the chain is done with.
static zlv_int_t
zlv_http_request_body_pass(zlv_http_request_t *r, zlv_chain_t *out)
{
    zlv_http_request_body_t *rb = r->request_body;

    zlv_int_t rc = zlv_http_top_request_body_filter(r, out);

    zlv_chain_update_chains(r->pool, &rb->free, &rb->busy, &out, zlv_http_request_body_tag);

    return rc;
}

static zlv_int_t
zlv_http_request_body_length_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    zlv_http_request_body_t *rb = r->request_body;
    zlv_chain_t *out = nullptr;
    zlv_chain_t **ll = &out;
    zlv_chain_t *tl;

    if (rb->rest == -1) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http request body content length filter");

        rb->rest = r->headers_in.content_length_n;

        if (rb->rest == 0) {
            tl = zlv_http_request_body_new_buf(r, nullptr);
            if (tl == nullptr) {
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            tl->buf->last_buf = 1;

            *ll = tl;
            ll = &tl->next;
        }
    }

    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        if (rb->rest == 0) {
            break;
        }

        tl = zlv_http_request_body_new_buf(r, cl->buf);
        if (tl == nullptr) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        zlv_buf_t *b = tl->buf;
        auto size = (zlv_off_t) (cl->buf->last - cl->buf->pos);

        if (size < rb->rest) {
            cl->buf->pos = cl->buf->last;
            rb->rest -= size;

        } else {
            // The body ends inside this buffer; what follows is the next
            // request's.
            cl->buf->pos += rb->rest;
            rb->rest = 0;
            b->last = cl->buf->pos;
            b->last_buf = 1;
        }

        *ll = tl;
        ll = &tl->next;
    }

    return zlv_http_request_body_pass(r, out);
}

static zlv_int_t
zlv_http_request_body_chunked_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    zlv_http_request_body_t *rb = r->request_body;
    zlv_http_core_srv_conf_t *cscf = zlv_http_srv_conf(r);
    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);
    zlv_log_t *log = r->connection->log;
    zlv_chain_t *out = nullptr;
    zlv_chain_t **ll = &out;

    if (rb->rest == -1) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http request body chunked filter");

        rb->chunked = (zlv_http_chunked_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_chunked_t));
        if (rb->chunked == nullptr) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // From here on it counts the decoded bytes.
        r->headers_in.content_length_n = 0;
        rb->rest = (zlv_off_t) cscf->large_client_header_buffers.size;
    }

    zlv_off_t max = clcf->client_max_body_size;

    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        // The last body buffer made over this input buffer, which small
        // chunks are moved behind.
        zlv_buf_t *b = nullptr;

        for (;;) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0,
                          "http body chunked buf t:%d f:%d %p, pos %p, size: %z file: %O, "
                          "size: %O",
                          cl->buf->temporary, cl->buf->in_file, cl->buf->start, cl->buf->pos,
                          cl->buf->last - cl->buf->pos, cl->buf->file_pos,
                          cl->buf->file_last - cl->buf->file_pos);

            zlv_int_t rc = zlv_http_parse_chunked(r, cl->buf, rb->chunked);
            zlv_off_t csize = rb->chunked->size;

            if (rc == ZLV_OK) {
                if (max) {
                    if (rb->chunked->count > max) {
                        zlv_log_error(ZLV_LOG_ERR, log, 0, "client sent too many chunk extensions");
                        return ZLV_HTTP_REQUEST_ENTITY_TOO_LARGE;
                    }

                    // Written as a difference: a chunk size may be near
                    // the largest offset.
                    if (max - r->headers_in.content_length_n < csize) {
                        zlv_log_error(ZLV_LOG_ERR, log, 0,
                                      "client intended to send too large chunked body: "
                                      "%O+%O bytes",
                                      r->headers_in.content_length_n, csize);
                        return ZLV_HTTP_REQUEST_ENTITY_TOO_LARGE;
                    }
                }

                if (b && csize <= ZLV_HTTP_BODY_SMALL_CHUNK
                    && cl->buf->last - cl->buf->pos >= csize) {
                    // The data lies behind the buffer's framing bytes; it
                    // may overlap its new place.
                    zlv_memmove(b->last, cl->buf->pos, (size_t) csize);
                    b->last += csize;
                    cl->buf->pos += csize;
                    rb->chunked->size = 0;
                    r->headers_in.content_length_n += csize;
                    continue;
                }

                zlv_chain_t *tl = zlv_http_request_body_new_buf(r, cl->buf);
                if (tl == nullptr) {
                    return ZLV_HTTP_INTERNAL_SERVER_ERROR;
                }

                b = tl->buf;

                auto size = (zlv_off_t) (cl->buf->last - cl->buf->pos);

                if (size > csize) {
                    cl->buf->pos += csize;
                    r->headers_in.content_length_n += csize;
                    rb->chunked->size = 0;

                } else {
                    rb->chunked->size -= size;
                    r->headers_in.content_length_n += size;
                    cl->buf->pos = cl->buf->last;
                }

                b->last = cl->buf->pos;

                *ll = tl;
                ll = &tl->next;

                continue;
            }

            if (rc == ZLV_DONE) {
                rb->rest = 0;

                zlv_chain_t *tl = zlv_http_request_body_new_buf(r, nullptr);
                if (tl == nullptr) {
                    return ZLV_HTTP_INTERNAL_SERVER_ERROR;
                }

                tl->buf->last_buf = 1;

                *ll = tl;
                ll = &tl->next;

                break;
            }

            if (rc == ZLV_AGAIN) {
                if (max && rb->chunked->count > max) {
                    zlv_log_error(ZLV_LOG_ERR, log, 0,
                                  "client sent too many chunk extensions or trailer headers");
                    return ZLV_HTTP_REQUEST_ENTITY_TOO_LARGE;
                }

                // At least what the parser still needs, and no less than a
                // large header buffer's worth.
                rb->rest = zlv_max(rb->chunked->length,
                                   (zlv_off_t) cscf->large_client_header_buffers.size);
                break;
            }

            zlv_log_error(ZLV_LOG_ERR, log, 0, "client sent invalid chunked body");

            return ZLV_HTTP_BAD_REQUEST;
        }
    }

    return zlv_http_request_body_pass(r, out);
}

// --- the save step: the bottom of the chain ---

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
        // The consumer takes `bufs` as they come.
        return ZLV_OK;
    }

    if (rb->rest > 0) {
        // More is to come and there is no room for it: what is collected
        // goes to the file, so that the read buffer can be used again.
        if (rb->bufs && rb->buf && rb->buf->last == rb->buf->end) {
            if (zlv_http_write_request_body(r) != ZLV_OK) {
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }
        }

        return ZLV_OK;
    }

    if (!rb->last_saved) {
        return ZLV_OK;
    }

    if (rb->temp_file || r->request_body_in_file_only) {
        if (rb->bufs && rb->bufs->buf->in_file) {
            zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "body already in file");
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        if (zlv_http_write_request_body(r) != ZLV_OK) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        // A successful write always leaves the file, even for an empty body.
        assert(rb->temp_file != nullptr);

        if (rb->temp_file->offset != 0) {
            // The whole body is now the file.
            zlv_chain_t *cl = zlv_alloc_chain_link(r->pool);
            if (cl == nullptr) {
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            zlv_buf_t *b = zlv_calloc_buf(r->pool);
            if (b == nullptr) {
                return ZLV_HTTP_INTERNAL_SERVER_ERROR;
            }

            b->in_file = 1;
            b->file_pos = 0;
            b->file_last = rb->temp_file->offset;
            b->file = &rb->temp_file->file;

            cl->buf = b;
            cl->next = nullptr;

            rb->bufs = cl;
        }
    }

    return ZLV_OK;
}

// Writes `bufs` to the body's temporary file (made on first use) and
// empties it. ZLV_OK or ZLV_ERROR.
static zlv_int_t
zlv_http_write_request_body(zlv_http_request_t *r)
{
    zlv_http_request_body_t *rb = r->request_body;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http write client request body, bufs %p", rb->bufs);

    if (rb->temp_file == nullptr) {
        auto *tf = (zlv_temp_file_t *) zlv_pcalloc(r->pool, sizeof(zlv_temp_file_t));
        if (tf == nullptr) {
            return ZLV_ERROR;
        }

        zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

        tf->file.fd = ZLV_INVALID_FILE;
        tf->file.log = r->connection->log;
        tf->path = clcf->client_body_temp_path;
        tf->pool = r->pool;
        tf->warn = "a client request body is buffered to a temporary file";
        tf->log_level = r->request_body_file_log_level;
        tf->persistent = r->request_body_in_persistent_file;
        tf->clean = r->request_body_in_clean_file;

        if (r->request_body_file_group_access) {
            tf->access = 0660;
        }

        rb->temp_file = tf;

        if (rb->bufs == nullptr) {
            // An empty body that must still be a file.
            if (zlv_create_temp_file(&tf->file, tf->path, tf->pool, tf->persistent, tf->clean,
                                     tf->access)
                != ZLV_OK)
            {
                return ZLV_ERROR;
            }

            return ZLV_OK;
        }
    }

    if (rb->bufs == nullptr) {
        return ZLV_OK;
    }

    // The file's offset moves on with what was written.
    if (zlv_write_chain_to_temp_file(rb->temp_file, rb->bufs) == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    // Written buffers are consumed, so that the length/chunked step can
    // take them back and the read buffer can be emptied.
    zlv_chain_t *cl = rb->bufs;

    while (cl) {
        cl->buf->pos = cl->buf->last;

        zlv_chain_t *ln = cl;
        cl = cl->next;
        zlv_free_chain(r->pool, ln);
    }

    rb->bufs = nullptr;

    return ZLV_OK;
}

// --- discarding ---

zlv_int_t
zlv_http_discard_request_body(zlv_http_request_t *r)
{
    if (r != r->main || r->discard_body || r->request_body) {
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http set discard body");

    // A stream drops its DATA frames in its own layer.
    if (r->stream) {
        r->stream->skip_data = 1;
        return ZLV_OK;
    }

    r->discard_body = 1;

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
                zlv_max(rb->chunked->length, (zlv_off_t) cscf->large_client_header_buffers.size);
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

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http large header free: %p %uz", hb->pos,
                          (size_t) (hb->end - hb->start));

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

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http large header alloc: %p %uz", hb->pos,
                          (size_t) (hb->end - hb->start));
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
