// zlv_http_finalize.cpp -- the end of a request and what then becomes of
// its connection, and the event plumbing of a request in progress.
//
// Every request ends through zlv_http_finalize_request(r, rc), which decides
// from rc and the request's state whether the phases run on, a status is
// answered (zlv_http_special_response_handler), output must still drain
// (the writer becomes the write handler), a subrequest wakes its parent,
// the whole request is terminated at once, or the main request is complete.
// A complete main request leaves its connection kept alive (a pipelined
// request starts at once from the bytes already read), closing lingering
// (sending side shut down, input dropped for a while so that the client
// sees our response rather than a reset), or closed.
//
// Ownership: the main request's `count` counts the references that
// subrequests, redirects, body readers and background discards hold; the
// request pool is destroyed only when it reaches 0 with nothing `blocked`.
// Between keep-alive requests only the connection pool stays, and the
// connection buffer gives its memory back when the pool can free it (its
// read position none marks that).
//
// Subtle: termination must not allocate (it runs when memory may be gone),
// so the posted-request link that schedules the terminate handler lives in
// the main request's parser-pointer area, which is dead once the request
// line has been parsed. Send and lingering timers follow the lazy 300 ms
// rule of the timer tree.
//
// Over TLS a close sends the closing alert first (a slow peer gets it
// finished from the events) and an idle kept-alive connection gives its
// record buffer back. HTTP/2 streams are not served yet: requests here
// never carry a stream, which the asserts state.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "event/zlv_event_openssl.h"
#include "os/zlv_io.h"
#include "os/zlv_process_cycle.h"
#include "http/zlv_http.h"
#include "http/v2/zlv_http_v2.h"

// This platform has no corking option, so nothing forbids TCP_NODELAY
// after a push.
static constexpr bool zlv_tcp_nodelay_and_tcp_nopush = true;

static void zlv_http_terminate_request(zlv_http_request_t *r, zlv_int_t rc);
static void zlv_http_terminate_handler(zlv_http_request_t *r);
static void zlv_http_finalizer(zlv_http_request_t *r);
static void zlv_http_finalize_connection(zlv_http_request_t *r);
static zlv_int_t zlv_http_set_write_handler(zlv_http_request_t *r);
static void zlv_http_writer(zlv_http_request_t *r);
static zlv_int_t zlv_http_post_action(zlv_http_request_t *r);
static void zlv_http_set_keepalive(zlv_http_request_t *r);
static void zlv_http_keepalive_handler(zlv_event_t *ev);
static void zlv_http_set_lingering_close(zlv_connection_t *c);
static void zlv_http_lingering_close_handler(zlv_event_t *ev);

// The terminate link rides in the first two parser pointers of the main
// request (uri_start, uri_end), which nothing reads after the request line.
static_assert(offsetof(zlv_http_request_t, uri_end) - offsetof(zlv_http_request_t, uri_start)
                      == sizeof(void *)
                  && sizeof(zlv_http_posted_request_t) == 2 * sizeof(void *),
              "the terminate link fits the parser pointers");

static zlv_http_posted_request_t *
zlv_http_terminate_link(zlv_http_request_t *mr)
{
    return reinterpret_cast<zlv_http_posted_request_t *>(&mr->uri_start);
}

static zlv_http_core_loc_conf_t *
zlv_http_loc_conf(zlv_http_request_t *r)
{
    return (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);
}

static bool
zlv_http_worker_ending()
{
    return zlv_atomic_load(&zlv_terminate) || zlv_exiting;
}

void
zlv_http_request_handler(zlv_event_t *ev)
{
    auto *c = (zlv_connection_t *) ev->data;
    auto *r = (zlv_http_request_t *) c->data;

    auto *ctx = (zlv_http_log_ctx_t *) c->log->data;
    ctx->current_request = r;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http run request: \"%V?%V\"", &r->uri, &r->args);

    if (c->close) {
        r->main->count++;
        zlv_http_terminate_request(r, 0);
        zlv_http_run_posted_requests(c);
        return;
    }

    if (ev->delayed && ev->timedout) {
        ev->delayed = 0;
        ev->timedout = 0;
    }

    if (ev->write) {
        r->write_event_handler(r);

    } else {
        r->read_event_handler(r);
    }

    zlv_http_run_posted_requests(c);
}

void
zlv_http_run_posted_requests(zlv_connection_t *c)
{
    for (;;) {
        if (c->destroyed) {
            return;
        }

        auto *r = (zlv_http_request_t *) c->data;
        zlv_http_posted_request_t *pr = r->main->posted_requests;

        if (pr == nullptr) {
            return;
        }

        r->main->posted_requests = pr->next;

        r = pr->request;

        auto *ctx = (zlv_http_log_ctx_t *) c->log->data;
        ctx->current_request = r;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http posted request: \"%V?%V\"", &r->uri,
                      &r->args);

        r->write_event_handler(r);
    }
}

zlv_int_t
zlv_http_post_request(zlv_http_request_t *r, zlv_http_posted_request_t *pr)
{
    if (pr == nullptr) {
        pr = (zlv_http_posted_request_t *) zlv_palloc(r->pool, sizeof(zlv_http_posted_request_t));
        if (pr == nullptr) {
            return ZLV_ERROR;
        }
    }

    pr->request = r;
    pr->next = nullptr;

    zlv_http_posted_request_t **p = &r->main->posted_requests;
    while (*p) {
        p = &(*p)->next;
    }

    *p = pr;

    return ZLV_OK;
}

void
zlv_http_finalize_request(zlv_http_request_t *r, zlv_int_t rc)
{
    zlv_connection_t *c = r->connection;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http finalize request: %i, \"%V?%V\" a:%d, c:%d",
                  rc, &r->uri, &r->args, r == c->data, r->main->count);

    if (rc == ZLV_ERROR && r->filter_replaced) {
        // The handler stopped because a filter answered in its place: that
        // answer is complete, so the request ends as after any error page
        // and the connection may stay open.
        rc = r->filter_redirected ? ZLV_DONE : ZLV_OK;
        r->filter_replaced = 0;
        r->filter_redirected = 0;
        r->filter_finalize = 0;
    }

    if (rc == ZLV_DONE) {
        zlv_http_finalize_connection(r);
        return;
    }

    if (rc == ZLV_OK && r->filter_finalize) {
        c->error = 1;
    }

    if (rc == ZLV_DECLINED) {
        r->content_handler = nullptr;
        r->write_event_handler = zlv_http_core_run_phases;
        zlv_http_core_run_phases(r);
        return;
    }

    if (r != r->main && r->post_subrequest) {
        rc = r->post_subrequest->handler(r, r->post_subrequest->data, rc);
    }

    if (rc == ZLV_ERROR || rc == ZLV_HTTP_REQUEST_TIME_OUT || rc == ZLV_HTTP_CLIENT_CLOSED_REQUEST
        || c->error)
    {
        if (zlv_http_post_action(r) == ZLV_OK) {
            return;
        }

        zlv_http_terminate_request(r, rc);
        return;
    }

    if (rc >= ZLV_HTTP_SPECIAL_RESPONSE || rc == ZLV_HTTP_CREATED || rc == ZLV_HTTP_NO_CONTENT) {
        if (rc == ZLV_HTTP_CLOSE) {
            // No answer at all; reset_timedout_connection may reset it.
            c->timedout = 1;
            zlv_http_terminate_request(r, rc);
            return;
        }

        if (r == r->main) {
            if (c->read->timer_set) {
                zlv_event_del_timer(c->read);
            }

            if (c->write->timer_set) {
                zlv_event_del_timer(c->write);
            }
        }

        c->read->handler = zlv_http_request_handler;
        c->write->handler = zlv_http_request_handler;

        zlv_http_finalize_request(r, zlv_http_special_response_handler(r, rc));
        return;
    }

    if (r != r->main) {
        if (r->buffered || r->postponed) {
            if (zlv_http_set_write_handler(r) != ZLV_OK) {
                zlv_http_terminate_request(r, 0);
            }

            return;
        }

        zlv_http_request_t *pr = r->parent;

        if (r == c->data || r->background) {
            if (!r->logged) {
                zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

                if (clcf->log_subrequest) {
                    zlv_http_log_request(r);
                }

                r->logged = 1;

            } else {
                zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "subrequest: \"%V?%V\" logged again",
                              &r->uri, &r->args);
            }

            r->done = 1;

            if (r->background) {
                zlv_http_finalize_connection(r);
                return;
            }

            r->main->count--;

            if (pr->postponed && pr->postponed->request == r) {
                pr->postponed = pr->postponed->next;
            }

            c->data = pr;

        } else {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0,
                          "http finalize non-active request: \"%V?%V\"", &r->uri, &r->args);

            r->write_event_handler = zlv_http_finalizer;

            if (r->waited) {
                r->done = 1;
            }
        }

        if (zlv_http_post_request(pr, nullptr) != ZLV_OK) {
            r->main->count++;
            zlv_http_terminate_request(r, 0);
            return;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http wake parent request: \"%V?%V\"",
                      &pr->uri, &pr->args);

        return;
    }

    if (r->buffered || c->buffered || r->postponed) {
        if (zlv_http_set_write_handler(r) != ZLV_OK) {
            zlv_http_terminate_request(r, 0);
        }

        return;
    }

    if (r != c->data) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "http finalize non-active request: \"%V?%V\"",
                      &r->uri, &r->args);
        return;
    }

    r->done = 1;

    r->read_event_handler = zlv_http_block_reading;
    r->write_event_handler = zlv_http_request_empty_handler;

    if (!r->post_action) {
        r->request_complete = 1;
    }

    if (zlv_http_post_action(r) == ZLV_OK) {
        return;
    }

    if (c->read->timer_set) {
        zlv_event_del_timer(c->read);
    }

    if (c->write->timer_set) {
        c->write->delayed = 0;
        zlv_event_del_timer(c->write);
    }

    zlv_http_finalize_connection(r);
}

static void
zlv_http_terminate_request(zlv_http_request_t *r, zlv_int_t rc)
{
    zlv_http_request_t *mr = r->main;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http terminate request count:%d",
                  mr->count);

    mr->terminated = 1;

    if (rc > 0 && (mr->headers_out.status == 0 || mr->connection->sent == 0)) {
        mr->headers_out.status = (zlv_uint_t) rc;
    }

    zlv_http_cleanup_t *cln = mr->cleanup;
    mr->cleanup = nullptr;

    while (cln) {
        if (cln->handler) {
            cln->handler(cln->data);
        }

        cln = cln->next;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http terminate cleanup count:%d blk:%d", mr->count, mr->blocked);

    if (mr->write_event_handler) {
        if (mr->blocked) {
            // An operation still owns the request; it finalizes when done.
            auto *ar = (zlv_http_request_t *) r->connection->data;

            r->connection->error = 1;
            ar->write_event_handler = zlv_http_finalizer;

            return;
        }

        mr->posted_requests = nullptr;
        mr->write_event_handler = zlv_http_terminate_handler;
        (void) zlv_http_post_request(mr, zlv_http_terminate_link(mr));
        return;
    }

    zlv_http_close_request(mr, rc);
}

static void
zlv_http_terminate_handler(zlv_http_request_t *r)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http terminate handler count:%d",
                  r->count);

    // Whatever still held references is gone with the termination.
    r->count = 1;

    zlv_http_close_request(r, 0);
}

static void
zlv_http_finalizer(zlv_http_request_t *r)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http finalizer done: \"%V?%V\"",
                  &r->uri, &r->args);

    zlv_http_finalize_request(r, 0);
}

static void
zlv_http_finalize_connection(zlv_http_request_t *r)
{
    // A stream ends with its request; the connection is its layer's.
    if (r->stream) {
        zlv_http_close_request(r, 0);
        return;
    }

    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

    if (r->main->count != 1) {
        if (r->discarding_body) {
            // The rest of the body is dropped in the background, but not
            // for longer than lingering_time allows.
            r->read_event_handler = zlv_http_discarded_request_body_handler;
            zlv_event_add_timer(r->connection->read, clcf->lingering_timeout);

            if (r->lingering_time == 0) {
                r->lingering_time = zlv_current_msec + clcf->lingering_time;
            }
        }

        zlv_http_close_request(r, 0);
        return;
    }

    r = r->main;
    clcf = zlv_http_loc_conf(r);

    if (r->connection->read->eof) {
        zlv_http_close_request(r, 0);
        return;
    }

    if (r->reading_body) {
        r->keepalive = 0;
        r->lingering_close = 1;
    }

    if (!zlv_http_worker_ending() && r->keepalive && clcf->keepalive_timeout > 0) {
        zlv_http_set_keepalive(r);
        return;
    }

    if (clcf->lingering_close == ZLV_HTTP_LINGERING_ALWAYS
        || (clcf->lingering_close == ZLV_HTTP_LINGERING_ON
            && (r->lingering_close || r->header_in->pos < r->header_in->last
                || r->connection->read->ready || r->connection->pipeline)))
    {
        zlv_http_set_lingering_close(r->connection);
        return;
    }

    zlv_http_close_request(r, 0);
}

static zlv_int_t
zlv_http_set_write_handler(zlv_http_request_t *r)
{
    r->http_state = ZLV_HTTP_WRITING_REQUEST_STATE;

    r->read_event_handler =
        r->discarding_body ? zlv_http_discarded_request_body_handler : zlv_http_test_reading;
    r->write_event_handler = zlv_http_writer;

    zlv_event_t *wev = r->connection->write;

    if (wev->ready && wev->delayed) {
        return ZLV_OK;
    }

    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

    if (!wev->delayed) {
        zlv_http_send_timeout(r, 0);
    }

    if (zlv_handle_write_event(wev, clcf->send_lowat) != ZLV_OK) {
        zlv_http_close_request(r, 0);
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

static void
zlv_http_writer(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;
    zlv_event_t *wev = c->write;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, wev->log, 0, "http writer handler: \"%V?%V\"", &r->uri,
                  &r->args);

    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r->main);

    if (wev->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, ZLV_ETIMEDOUT, "client timed out");
        c->timedout = 1;

        zlv_http_finalize_request(r, ZLV_HTTP_REQUEST_TIME_OUT);
        return;
    }

    if (wev->delayed || r->aio) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, wev->log, 0, "http writer delayed");

        if (!wev->delayed) {
            zlv_http_send_timeout(r, 0);
        }

        if (zlv_handle_write_event(wev, clcf->send_lowat) != ZLV_OK) {
            zlv_http_close_request(r, 0);
        }

        return;
    }

    zlv_off_t sent = c->sent;

    zlv_int_t rc = zlv_http_output_filter(r, nullptr);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http writer output filter: %i, \"%V?%V\"", rc,
                  &r->uri, &r->args);

    if (rc == ZLV_ERROR) {
        zlv_http_finalize_request(r, rc);
        return;
    }

    if (r->buffered || r->postponed || (r == r->main && c->buffered)) {
        if (!wev->delayed) {
            zlv_http_send_timeout(r, c->sent - sent);
        }

        if (zlv_handle_write_event(wev, clcf->send_lowat) != ZLV_OK) {
            zlv_http_close_request(r, 0);
        }

        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, wev->log, 0, "http writer done: \"%V?%V\"", &r->uri,
                  &r->args);

    r->write_event_handler = zlv_http_request_empty_handler;

    zlv_http_finalize_request(r, rc);
}

void
zlv_http_send_timeout(zlv_http_request_t *r, zlv_off_t n)
{
    zlv_http_request_t *mr = r->main;
    zlv_event_t *wev = r->connection->write;

    size_t rate = zlv_http_loc_conf(mr)->send_min_rate;

    if (rate == 0) {
        // Any progress moves the deadline; none keeps it.
        if (n <= 0 && wev->timer_set) {
            return;
        }

    } else if (mr->send_min_rate_start == 0 || !wev->timer_set) {
        mr->send_min_rate_start = zlv_current_msec;
        mr->send_min_rate_sent = 0;

    } else {
        auto elapsed = (zlv_msec_int_t) (zlv_current_msec - mr->send_min_rate_start);
        if (elapsed < 0) {
            elapsed = 0;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http min rate: %O, %O, %M", n,
                      mr->send_min_rate_sent, (zlv_msec_t) elapsed);

        zlv_off_t total = mr->send_min_rate_sent + n;

        // Not ahead of the rate since the deadline last moved: it stays.
        if (total <= (zlv_off_t) ((uint64_t) elapsed * rate / 1000)) {
            mr->send_min_rate_sent = total;
            return;
        }

        mr->send_min_rate_start = zlv_current_msec;
        mr->send_min_rate_sent = 0;
    }

    zlv_event_add_timer(wev, zlv_http_loc_conf(r)->send_timeout);
}

void
zlv_http_test_reading(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;
    zlv_event_t *rev = c->read;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http test reading");

    // A stream has no socket to peek at: a reset or a failed connection
    // shows as the fake connection's error.
    if (r->stream) {
        if (c->error) {
            zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client prematurely closed connection");
            zlv_http_finalize_request(r, ZLV_HTTP_CLIENT_CLOSED_REQUEST);
        }

        return;
    }

    u_char buf[1];
    WSABUF wsabuf;
    wsabuf.len = 1;
    wsabuf.buf = (char *) buf;

    DWORD received = 0;
    DWORD flags = W32_MSG_PEEK;
    zlv_err_t err = 0;

    if (WSARecv(c->fd, &wsabuf, 1, &received, &flags, nullptr, nullptr) == SOCKET_ERROR) {
        err = (zlv_err_t) zlv_socket_errno;

        if (err != WSAEWOULDBLOCK) {
            rev->eof = 1;
            rev->error = 1;
            c->error = 1;
            goto closed;
        }

    } else if (received == 0) {
        rev->eof = 1;
        c->error = 1;
        err = 0;
        goto closed;
    }

    // Data or nothing yet: the client is still there. A level-triggered
    // method would report the unread data again and again.
    if ((zlv_event_flags & ZLV_USE_LEVEL_EVENT) && rev->active) {
        if (zlv_del_event(rev, ZLV_READ_EVENT, 0) != ZLV_OK) {
            zlv_http_close_request(r, 0);
        }
    }

    return;

closed:

    zlv_log_error(ZLV_LOG_INFO, c->log, err, "client prematurely closed connection");

    zlv_http_finalize_request(r, ZLV_HTTP_CLIENT_CLOSED_REQUEST);
}

void
zlv_http_block_reading(zlv_http_request_t *r)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http reading blocked");

    zlv_event_t *rev = r->connection->read;

    if ((zlv_event_flags & ZLV_USE_LEVEL_EVENT) && rev->active) {
        if (zlv_del_event(rev, ZLV_READ_EVENT, 0) != ZLV_OK) {
            zlv_http_close_request(r, 0);
        }
    }
}

static zlv_int_t
zlv_http_post_action(zlv_http_request_t *r)
{
    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

    if (clcf->post_action.data == nullptr) {
        return ZLV_DECLINED;
    }

    // A post action runs once: its own end must not start it again (it
    // would run until the URI changes ran out).
    if (r->post_action) {
        return ZLV_DECLINED;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "post action: \"%V\"",
                  &clcf->post_action);

    r->main->count--;

    // Version 9: the post action's response header is never written.
    r->http_version = ZLV_HTTP_VERSION_9;
    r->header_only = 1;
    r->post_action = 1;

    r->read_event_handler = zlv_http_block_reading;

    if (clcf->post_action.data[0] == '/') {
        (void) zlv_http_internal_redirect(r, &clcf->post_action, nullptr);

    } else {
        (void) zlv_http_named_location(r, &clcf->post_action);
    }

    return ZLV_OK;
}

void
zlv_http_close_request(zlv_http_request_t *r, zlv_int_t rc)
{
    zlv_connection_t *c = r->connection;

    r = r->main;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http request count:%d blk:%d", r->count,
                  r->blocked);

    if (r->count == 0) {
        zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "http request count is zero");
        return;
    }

    r->count--;

    if (r->count || r->blocked) {
        return;
    }

    if (r->stream) {
        zlv_http_v2_close_stream(r->stream, rc);
        return;
    }

    zlv_http_free_request(r, rc);
    zlv_http_close_connection(c);
}

void
zlv_http_free_request(zlv_http_request_t *r, zlv_int_t rc)
{
    zlv_log_t *log = r->connection->log;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http close request");

    if (r->pool == nullptr) {
        zlv_log_error(ZLV_LOG_ALERT, log, 0, "http request already closed");
        return;
    }

    zlv_http_cleanup_t *cln = r->cleanup;
    r->cleanup = nullptr;

    while (cln) {
        if (cln->handler) {
            cln->handler(cln->data);
        }

        cln = cln->next;
    }

    if (r->stat_reading) {
        (void) zlv_atomic_fetch_add(zlv_stat_reading, -1);
    }

    if (r->stat_writing) {
        (void) zlv_atomic_fetch_add(zlv_stat_writing, -1);
    }

    // So that the access log shows why the request ended.
    if (rc > 0 && (r->headers_out.status == 0 || r->connection->sent == 0)) {
        r->headers_out.status = (zlv_uint_t) rc;
    }

    if (!r->logged) {
        log->action = "logging request";

        zlv_http_log_request(r);
    }

    log->action = "closing request";

    if (r->connection->timedout) {
        zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

        if (clcf->reset_timedout_connection) {
            // Closing then sends a reset and drops what is still queued.
            w32_linger linger;
            linger.l_onoff = 1;
            linger.l_linger = 0;

            if (w32_setsockopt(r->connection->fd, W32_SOL_SOCKET, W32_SO_LINGER,
                               (const char *) &linger, sizeof(w32_linger))
                == SOCKET_ERROR)
            {
                zlv_log_error(ZLV_LOG_ALERT, log, (zlv_err_t) zlv_socket_errno,
                              "setsockopt(SO_LINGER) failed");
            }
        }
    }

    // The request is gone: log lines no longer show its context.
    auto *ctx = (zlv_http_log_ctx_t *) log->data;
    ctx->request = nullptr;

    r->request_line.len = 0;

    r->connection->destroyed = 1;

    // The request record itself lives in this pool.
    zlv_pool_t *pool = r->pool;
    r->pool = nullptr;

    zlv_destroy_pool(pool);
}

void
zlv_http_log_request(zlv_http_request_t *r)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_core_module);

    auto *log_handler = (zlv_http_handler_pt *) cmcf->phases[ZLV_HTTP_LOG_PHASE].handlers.elts;
    zlv_uint_t n = cmcf->phases[ZLV_HTTP_LOG_PHASE].handlers.nelts;

    for (zlv_uint_t i = 0; i < n; i++) {
        log_handler[i](r);
    }
}

void
zlv_http_close_connection(zlv_connection_t *c)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "close http connection: %d", (int) c->fd);

    if (c->ssl) {
        // The closing alert first; a peer that takes its time gets it
        // finished from the events (or the TLS layer's timer).
        if (zlv_ssl_shutdown(c) == ZLV_AGAIN) {
            c->ssl->done_handler = zlv_http_close_connection;
            return;
        }
    }

    (void) zlv_atomic_fetch_add(zlv_stat_active, -1);

    c->destroyed = 1;

    zlv_pool_t *pool = c->pool;

    zlv_close_connection(c);

    zlv_destroy_pool(pool);
}

// Frees the large header buffers of a chain: memory to the pool, links to
// the pool's free-link list.
static void
zlv_http_free_large_header_buffers(zlv_pool_t *pool, zlv_chain_t *cl)
{
    while (cl) {
        zlv_chain_t *ln = cl;
        cl = cl->next;

        (void) zlv_pfree(pool, ln->buf->start);
        zlv_free_chain(pool, ln);
    }
}

static void
zlv_http_set_keepalive(zlv_http_request_t *r)
{
    zlv_connection_t *c = r->connection;
    zlv_event_t *rev = c->read;

    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "set http keepalive handler");

    c->log->action = "closing request";

    zlv_http_connection_t *hc = r->http_connection;
    zlv_buf_t *b = r->header_in;

    if (b->pos < b->last && b != c->buffer) {
        // The next request has started in a large header buffer: that one
        // becomes the only busy buffer, every other goes back to `free`.
        zlv_chain_t *cl = hc->busy;

        while (cl) {
            zlv_chain_t *ln = cl;
            cl = cl->next;

            if (ln->buf == b) {
                zlv_free_chain(c->pool, ln);
                continue;
            }

            zlv_buf_t *f = ln->buf;
            f->pos = f->start;
            f->last = f->start;

            ln->next = hc->free;
            hc->free = ln;
        }

        cl = zlv_alloc_chain_link(c->pool);
        if (cl == nullptr) {
            zlv_http_close_request(r, 0);
            return;
        }

        cl->buf = b;
        cl->next = nullptr;

        hc->busy = cl;
        hc->nbusy = 1;
    }

    // Keeps finalization of this request from coming back here.
    r->keepalive = 0;

    zlv_http_free_request(r, 0);

    c->data = hc;

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        zlv_http_close_connection(c);
        return;
    }

    zlv_event_t *wev = c->write;
    wev->handler = zlv_http_empty_handler;

    if (b->pos < b->last) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "pipelined request");

        c->log->action = "reading client pipelined request line";

        r = zlv_http_create_request(c);
        if (r == nullptr) {
            zlv_http_close_connection(c);
            return;
        }

        r->pipeline = 1;

        c->data = r;

        c->sent = 0;
        c->destroyed = 0;
        c->pipeline = 1;

        if (rev->timer_set) {
            zlv_event_del_timer(rev);
        }

        // The bytes are read already: no socket read, just run the parser
        // from the posted queue.
        rev->handler = zlv_http_process_request_line;
        zlv_post_event(rev, &zlv_posted_events);
        return;
    }

    // An idle connection holds no buffer memory it does not need; under the
    // completion port an overlapped read may be filling it, so it stays.
    b = c->buffer;
    assert(b != nullptr);

    if (!(zlv_event_flags & ZLV_USE_IOCP_EVENT) && zlv_pfree(c->pool, b->start) == ZLV_OK) {
        // start and end still give the size for the next allocation.
        b->pos = nullptr;

    } else {
        b->pos = b->start;
        b->last = b->start;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "hc free: %p", hc->free);

    zlv_http_free_large_header_buffers(c->pool, hc->free);
    hc->free = nullptr;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "hc busy: %p %i", hc->busy, hc->nbusy);

    zlv_http_free_large_header_buffers(c->pool, hc->busy);
    hc->busy = nullptr;
    hc->nbusy = 0;

    if (c->ssl) {
        // The record buffer goes back while the connection idles.
        zlv_ssl_free_buffer(c);
    }

    rev->handler = zlv_http_keepalive_handler;

    if (wev->active && (zlv_event_flags & ZLV_USE_LEVEL_EVENT)) {
        if (zlv_del_event(wev, ZLV_WRITE_EVENT, 0) != ZLV_OK) {
            zlv_http_close_connection(c);
            return;
        }
    }

    c->log->action = "keepalive";

    bool tcp_nodelay = true;

    if (c->tcp_nopush == ZLV_TCP_NOPUSH_SET) {
        if (zlv_tcp_push(c->fd) == -1) {
            (void) zlv_connection_error(c, (zlv_err_t) zlv_socket_errno, zlv_tcp_push_n " failed");
            zlv_http_close_connection(c);
            return;
        }

        c->tcp_nopush = ZLV_TCP_NOPUSH_UNSET;
        tcp_nodelay = zlv_tcp_nodelay_and_tcp_nopush;
    }

    if (tcp_nodelay && clcf->tcp_nodelay && zlv_tcp_nodelay(c) != ZLV_OK) {
        zlv_http_close_connection(c);
        return;
    }

    zlv_reusable_connection(c, 1);

    zlv_msec_t t = clcf->keepalive_timeout;

    // A lingering part first, during which a graceful shutdown does not
    // count the connection as idle; then the rest as an idle connection.
    if (clcf->lingering_close != ZLV_HTTP_LINGERING_OFF && clcf->lingering_timeout) {
        t = zlv_min(clcf->keepalive_timeout, clcf->lingering_timeout);
        hc->keepalive_rest = clcf->keepalive_timeout - t;

    } else {
        hc->keepalive_rest = 0;
        c->idle = 1;
    }

    zlv_event_add_timer(rev, t);

    if (rev->ready) {
        zlv_post_event(rev, &zlv_posted_events);
    }
}

static void
zlv_http_keepalive_handler(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http keepalive handler");

    if (rev->timedout) {
        if (!c->idle && !zlv_exiting) {
            auto *hc = (zlv_http_connection_t *) c->data;

            c->idle = 1;
            rev->timedout = 0;
            zlv_event_add_timer(rev, hc->keepalive_rest);
            return;
        }

        zlv_http_close_connection(c);
        return;
    }

    if (c->close) {
        zlv_http_close_connection(c);
        return;
    }

    zlv_buf_t *b = c->buffer;
    size_t size = (size_t) (b->end - b->start);

    if (b->pos == nullptr) {
        // The memory went back to the pool while the connection was idle.
        b->pos = (u_char *) zlv_palloc(c->pool, size);
        if (b->pos == nullptr) {
            zlv_http_close_connection(c);
            return;
        }

        b->start = b->pos;
        b->last = b->pos;
        b->end = b->pos + size;
    }

    // A reset from a client that gives up its idle connection is routine.
    c->log_error = ZLV_ERROR_IGNORE_ECONNRESET;
    zlv_set_socket_errno(0);

    ssize_t n = c->recv(c, b->last, size);

    c->log_error = ZLV_ERROR_INFO;

    if (n == ZLV_AGAIN) {
        if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
            zlv_http_close_connection(c);
            return;
        }

        // The posted overlapped read fills this buffer under the completion
        // port: it must outlive the wait.
        if (!(zlv_event_flags & ZLV_USE_IOCP_EVENT) && zlv_pfree(c->pool, b->start) == ZLV_OK) {
            b->pos = nullptr;
        }

        return;
    }

    if (n == ZLV_ERROR) {
        zlv_http_close_connection(c);
        return;
    }

    if (n == 0) {
        // Not a request's problem: no request context on this line.
        c->log->handler = nullptr;

        zlv_log_error(ZLV_LOG_INFO, c->log, (zlv_err_t) zlv_socket_errno,
                      "client %V closed keepalive connection", &c->addr_text);

        zlv_http_close_connection(c);
        return;
    }

    b->last += n;

    c->log->handler = zlv_http_log_error;
    c->log->action = "reading client request line";

    c->idle = 0;
    zlv_reusable_connection(c, 0);

    c->data = zlv_http_create_request(c);
    if (c->data == nullptr) {
        zlv_http_close_connection(c);
        return;
    }

    c->sent = 0;
    c->destroyed = 0;

    if (rev->timer_set) {
        zlv_event_del_timer(rev);
    }

    rev->handler = zlv_http_process_request_line;
    zlv_http_process_request_line(rev);
}

// The closing alert of a lingering close has gone out (or could not): the
// lingering reads start, or the request ends when the TLS state is gone.
static void
zlv_http_lingering_ssl_done(zlv_connection_t *c)
{
    auto *r = (zlv_http_request_t *) c->data;

    if (c->ssl == nullptr || c->timedout || c->error) {
        zlv_http_close_request(r, 0);
        return;
    }

    c->write->handler = zlv_http_empty_handler;
    zlv_http_set_lingering_close(c);
}

static void
zlv_http_set_lingering_close(zlv_connection_t *c)
{
    auto *r = (zlv_http_request_t *) c->data;
    zlv_event_t *rev = c->read;

    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

    if (r->lingering_time == 0) {
        r->lingering_time = zlv_current_msec + clcf->lingering_time;
    }

    if (c->ssl) {
        // Send the closing alert now but keep the TLS state: the lingering
        // reads still go through it.
        c->ssl->no_wait_shutdown = 1;
        c->ssl->keep_after_shutdown = 1;

        zlv_int_t rc = zlv_ssl_shutdown(c);

        if (c->ssl == nullptr) {
            zlv_http_close_request(r, 0);
            return;
        }

        if (rc == ZLV_AGAIN) {
            // The alert is still going out; lingering starts once it went.
            c->ssl->done_handler = zlv_http_lingering_ssl_done;
            return;
        }
    }

    rev->handler = zlv_http_lingering_close_handler;

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        zlv_http_close_request(r, 0);
        return;
    }

    zlv_event_t *wev = c->write;
    wev->handler = zlv_http_empty_handler;

    if (wev->active && (zlv_event_flags & ZLV_USE_LEVEL_EVENT)) {
        if (zlv_del_event(wev, ZLV_WRITE_EVENT, 0) != ZLV_OK) {
            zlv_http_close_request(r, 0);
            return;
        }
    }

    // The client sees the end of our response; what it still sends is
    // read and dropped, so that closing does not reset the connection
    // before the client has read the response.
    if (zlv_shutdown_socket(c->fd, ZLV_WRITE_SHUTDOWN) == -1) {
        (void) zlv_connection_error(c, (zlv_err_t) zlv_socket_errno,
                                    zlv_shutdown_socket_n " failed");
        zlv_http_close_request(r, 0);
        return;
    }

    c->close = 0;
    zlv_reusable_connection(c, 1);

    zlv_event_add_timer(rev, clcf->lingering_timeout);

    if (rev->ready) {
        zlv_http_lingering_close_handler(rev);
    }
}

u_char *
zlv_http_drain_buffer(zlv_http_request_t *r, u_char *stack)
{
    if (!(zlv_event_flags & ZLV_USE_IOCP_EVENT)) {
        return stack;
    }

    zlv_http_connection_t *hc = r->http_connection;

    if (hc->drain == nullptr) {
        hc->drain = (u_char *) zlv_pnalloc(r->connection->pool, ZLV_HTTP_DRAIN_BUFFER_SIZE);
    }

    return hc->drain;
}

static void
zlv_http_lingering_close_handler(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *r = (zlv_http_request_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "http lingering close handler");

    if (rev->timedout || c->close) {
        zlv_http_close_request(r, 0);
        return;
    }

    auto left = (zlv_msec_int_t) (r->lingering_time - zlv_current_msec);
    if (left <= 0) {
        zlv_http_close_request(r, 0);
        return;
    }

    u_char stack[ZLV_HTTP_DRAIN_BUFFER_SIZE];
    u_char *buffer = zlv_http_drain_buffer(r, stack);
    if (buffer == nullptr) {
        zlv_http_close_request(r, 0);
        return;
    }

    ssize_t n;

    do {
        n = c->recv(c, buffer, ZLV_HTTP_DRAIN_BUFFER_SIZE);

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "lingering read: %z", n);

        if (n == ZLV_AGAIN) {
            break;
        }

        if (n == ZLV_ERROR || n == 0) {
            zlv_http_close_request(r, 0);
            return;
        }

    } while (rev->ready);

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        zlv_http_close_request(r, 0);
        return;
    }

    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

    zlv_event_add_timer(rev, zlv_min((zlv_msec_t) left, clcf->lingering_timeout));
}

zlv_int_t
zlv_http_send_special(zlv_http_request_t *r, zlv_uint_t flags)
{
    zlv_buf_t *b = zlv_calloc_buf(r->pool);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    if (flags & ZLV_HTTP_LAST) {
        if (r == r->main && !r->post_action) {
            b->last_buf = 1;

        } else {
            // A subrequest's end is only the end of its part.
            b->sync = 1;
            b->last_in_chain = 1;
        }
    }

    if (flags & ZLV_HTTP_FLUSH) {
        b->flush = 1;
    }

    zlv_chain_t out;
    out.buf = b;
    out.next = nullptr;

    return zlv_http_output_filter(r, &out);
}
