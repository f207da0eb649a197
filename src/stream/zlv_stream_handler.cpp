// zlv_stream_handler.cpp -- the life of a stream session: choosing the
// server by local address, the optional PROXY protocol header, resuming
// the phases from events, finalization with the log phase, and closing.
//
// The PROXY protocol header is peeked at, parsed whole and only then
// consumed, so that the bytes after it stay in the socket for the phases
// and the proxy; a header that has not fully arrived in the first read is
// refused rather than awaited.
#include "stream/zlv_stream.h"
#include "core/zlv_proxy_protocol.h"
#include "os/zlv_io.h"

// Takes an accepted connection, gives it a session in its own pool and drives it from read events
// until it is closed. The session handler runs the phases, at once or after the PROXY protocol
// reader has removed its header. Once a session is fully set up, its end normally goes through
// zlv_stream_finalize_session, which records the status and runs the log handlers before closing;
// earlier failures close the connection directly. Closing destroys the pool and the session with
// it, so callers must return without using either again.
static void zlv_stream_proxy_protocol_handler(zlv_event_t *rev);

void
zlv_stream_init_connection(zlv_connection_t *c)
{
    zlv_stream_addr_conf_t *addr_conf = zlv_conf_block_addr(c);
    if (addr_conf == nullptr) {
        zlv_stream_close_connection(c);
        return;
    }

    auto *s = (zlv_stream_session_t *) zlv_pcalloc(c->pool, sizeof(zlv_stream_session_t));
    if (s == nullptr) {
        zlv_stream_close_connection(c);
        return;
    }

    s->signature = ZLV_STREAM_MODULE;
    s->main_conf = addr_conf->ctx->main_conf;
    s->srv_conf = addr_conf->ctx->srv_conf;
    s->ssl = addr_conf->ssl;

    // Bytes that arrived with the accept are counted here; the PROXY protocol reader later takes
    // its header's share off again.
    if (c->buffer) {
        s->received += c->buffer->last - c->buffer->pos;
    }

    s->connection = c;
    c->data = s;

    auto *cscf =
        (zlv_stream_core_srv_conf_t *) zlv_stream_get_module_srv_conf(s, zlv_stream_core_module);

    // The fields are copied one by one into the connection's own log, because it also holds the
    // connection number, handler and session set below, which the shared server log must not
    // receive.
    zlv_log_t *el = cscf->error_log;
    c->log->file = el->file;
    c->log->writer = el->writer;
    c->log->wdata = el->wdata;
    c->log->next = el->next;
    c->log->limit = el->limit;

    // Connection debugging that is already switched on for this client survives the server's log
    // level.
    if (!(c->log->log_level & ZLV_LOG_DEBUG_CONNECTION)) {
        c->log->log_level = el->log_level;
    }

    u_char text[ZLV_SOCKADDR_STRLEN];
    size_t len = zlv_sock_ntop(c->sockaddr, c->socklen, text, ZLV_SOCKADDR_STRLEN, 1);

    zlv_log_error(ZLV_LOG_INFO, c->log, 0, "*%uA %sclient %*s connected to %V", c->number,
                  c->type == W32_SOCK_DGRAM ? "udp " : "", len, text, &addr_conf->addr_text);

    c->log->connection = c->number;
    // The handler reads `data` as a session, so the two are set together, and only after the
    // message above, which already names the client and the server.
    c->log->handler = zlv_stream_log_error;
    c->log->data = s;
    c->log->action = (char *) "initializing session";
    c->log_error = ZLV_ERROR_INFO;

    s->ctx = (void **) zlv_pcalloc(c->pool, sizeof(void *) * zlv_stream_max_module);
    if (s->ctx == nullptr) {
        zlv_stream_close_connection(c);
        return;
    }

    auto *cmcf =
        (zlv_stream_core_main_conf_t *) zlv_stream_get_module_main_conf(s, zlv_stream_core_module);

    // The extra byte keeps the request above zero when no variables are defined. The zeroed values
    // start with no flags set.
    s->variables = (zlv_stream_variable_value_t *) zlv_pcalloc(
        c->pool, cmcf->variables.nelts * sizeof(zlv_stream_variable_value_t) + 1);
    if (s->variables == nullptr) {
        zlv_stream_close_connection(c);
        return;
    }

    s->start_msec = zlv_current_msec;

    zlv_event_t *rev = c->read;
    rev->handler = zlv_stream_session_handler;

    if (addr_conf->proxy_protocol) {
        c->log->action = (char *) "reading PROXY protocol";

        rev->handler = zlv_stream_proxy_protocol_handler;

        // The session waits only when neither the socket nor the accept buffer has data; otherwise
        // the reader is called directly below.
        if (!rev->ready && !(c->buffer && c->buffer->pos < c->buffer->last)) {
            zlv_event_add_timer(rev, cscf->proxy_protocol_timeout);

            if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
                zlv_stream_finalize_session(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
            }

            return;
        }
    }

    rev->handler(rev);
}

static void
zlv_stream_proxy_protocol_handler(zlv_event_t *rev)
{
    zlv_connection_t *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_stream_session_t *) c->data;

    if (rev->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, ZLV_ETIMEDOUT, "client timed out");
        zlv_stream_finalize_session(s, ZLV_STREAM_OK);
        return;
    }

    auto *cscf =
        (zlv_stream_core_srv_conf_t *) zlv_stream_get_module_srv_conf(s, zlv_stream_core_module);

    u_char buf[4096];
    zlv_buf_t *b = c->buffer;
    bool accepted = b && b->pos < b->last;
    ssize_t n;
    zlv_err_t err = 0;

    if (accepted) {
        // Bytes that came with the accept are no longer on the socket.
        n = (ssize_t) zlv_min(sizeof(buf), (size_t) (b->last - b->pos));
        zlv_memcpy(buf, b->pos, n);

    } else {
        // Peeking copies the data but leaves it on the socket, since the length of the header is
        // not known until it has been parsed.
        WSABUF wsabuf{(ULONG) sizeof(buf), (char *) buf};
        DWORD received = 0;
        DWORD flags = W32_MSG_PEEK;

        int rc = WSARecv(c->fd, &wsabuf, 1, &received, &flags, nullptr, nullptr);
        // The code is saved before any other call can overwrite it, and it has meaning only when
        // the receive failed.
        err = zlv_socket_errno;
        n = (rc == SOCKET_ERROR) ? -1 : (ssize_t) received;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "recv(): %z", n);

    if (n == -1) {
        // Readiness was out of date, so it is cleared before the event is armed again. A timer
        // already running is kept, and repeated wakeups do not extend the limit.
        if (err == ZLV_EAGAIN) {
            rev->ready = 0;

            if (!rev->timer_set) {
                zlv_event_add_timer(rev, cscf->proxy_protocol_timeout);
            }

            if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
                zlv_stream_finalize_session(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
            }

            return;
        }

        zlv_connection_error(c, err, "recv() failed");
        zlv_stream_finalize_session(s, ZLV_STREAM_OK);
        return;
    }

    if (rev->timer_set) {
        zlv_event_del_timer(rev);
    }

    u_char *p = zlv_proxy_protocol_read(c, buf, buf + n);

    if (p == nullptr) {
        zlv_stream_finalize_session(s, ZLV_STREAM_BAD_REQUEST);
        return;
    }

    // Only the header is consumed: if 100 bytes were peeked and the header takes 40, the other 60
    // remain for the phases.
    size_t size = p - buf;

    if (accepted) {
        b->pos += size;
        s->received -= (off_t) size;

    } else if (c->recv(c, buf, size) != (ssize_t) size) {
        zlv_stream_finalize_session(s, ZLV_STREAM_INTERNAL_SERVER_ERROR);
        return;
    }

    c->log->action = (char *) "initializing session";

    zlv_stream_session_handler(rev);
}

void
zlv_stream_session_handler(zlv_event_t *rev)
{
    zlv_connection_t *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_stream_session_t *) c->data;

    zlv_stream_core_run_phases(s);
}

void
zlv_stream_finalize_session(zlv_stream_session_t *s, zlv_uint_t rc)
{
    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, s->connection->log, 0, "finalize stream session: %i",
                  (zlv_int_t) rc);

    // The status is stored first because the log handlers run next and may read it. Their results
    // are ignored, so none of them can stop the close.
    s->status = rc;

    auto *cmcf =
        (zlv_stream_core_main_conf_t *) zlv_stream_get_module_main_conf(s, zlv_stream_core_module);

    auto *log_handler = (zlv_stream_handler_pt *) cmcf->phases[ZLV_STREAM_LOG_PHASE].handlers.elts;

    for (zlv_uint_t i = 0; i < cmcf->phases[ZLV_STREAM_LOG_PHASE].handlers.nelts; i++) {
        (void) log_handler[i](s);
    }

    zlv_stream_close_connection(s->connection);
}

static void
zlv_stream_close_after_shutdown(zlv_connection_t *c)
{
    zlv_stream_close_connection(c);
}

void
zlv_stream_close_connection(zlv_connection_t *c)
{
    zlv_log_debug(ZLV_LOG_DEBUG_STREAM, c->log, 0, "close stream connection: %d", (int) c->fd);

    // If the TLS shutdown has to wait, this function returns before anything is released, and the
    // callback enters it again later. The active counter therefore drops only once.
    if (c->ssl && zlv_ssl_shutdown(c) == ZLV_AGAIN) {
        c->ssl->done_handler = zlv_stream_close_after_shutdown;
        return;
    }

    (void) zlv_atomic_fetch_add(zlv_stat_active, -1);

    // The pool pointer is saved before the connection is closed, and the pool goes last because
    // the session and its buffers live in it.
    zlv_pool_t *pool = c->pool;

    zlv_close_connection(c);

    zlv_destroy_pool(pool);
}

u_char *
zlv_stream_log_error(zlv_log_t *log, u_char *buf, size_t len)
{
    u_char *p = buf;

    // Each part is written after the previous one, with `len` reduced by the bytes used, so that
    // all parts share the caller's buffer.
    if (log->action) {
        p = zlv_snprintf(buf, len, " while %s", log->action);
        len -= p - buf;
        buf = p;
    }

    auto *s = (zlv_stream_session_t *) log->data;
    zlv_connection_t *c = s->connection;

    p = zlv_snprintf(buf, len, ", %sclient: %V, server: %V",
                     c->type == W32_SOCK_DGRAM ? "udp " : "", &c->addr_text,
                     &c->listening->addr_text);
    len -= p - buf;
    buf = p;

    if (s->log_handler) {
        p = s->log_handler(s, buf, len);
    }

    return p;
}
