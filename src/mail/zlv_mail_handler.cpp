// zlv_mail_handler.cpp -- one mail client connection from accept until a
// front end takes over, and the machinery the front ends share: the PROXY
// protocol header, TLS from the first byte and after STARTTLS, reading and
// counting commands, sending replies within the session's rate, handing a
// login to the authentication client, the internal-error reply, lingering
// close, closing, and the context of every log line.
//
// What is subtle:
// - A session with quit set still sends its last reply; the send then
//   closes, lingering unless the client asked to quit.
// - "client sent too long command" names only the command word and the
//   line's length: the line may carry a password or a token.
// - The PROXY protocol header is peeked first and then consumed by exactly
//   its length, so that the bytes after it stay in the socket for TLS or
//   the protocol.
#include "core/zlv_core.h"
#include "core/zlv_proxy_protocol.h"
#include "os/zlv_io.h"
#include "mail/zlv_mail.h"

namespace {

// These are installed as event or handshake callbacks by functions that stand before their bodies.
void zlv_mail_proxy_protocol_handler(zlv_event_t *rev);
void zlv_mail_ssl_handshake_done(zlv_connection_t *c);
void zlv_mail_lingering_close_handler(zlv_event_t *rev);

inline zlv_mail_core_srv_conf_t *
zlv_mail_core_conf(zlv_mail_session_t *s)
{
    return (zlv_mail_core_srv_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_core_module);
}

// The connection and its session are gone after this call, so a handler must return at once.
void
zlv_mail_timed_out(zlv_connection_t *c)
{
    zlv_log_error(ZLV_LOG_INFO, c->log, ZLV_ETIMEDOUT, "client timed out");
    c->timedout = 1;
    zlv_mail_close_connection(c);
}

} // namespace

// Sets up the session, then the log, then picks the first read handler: the PROXY header reader or
// zlv_mail_session_start. Failures here close without a reply, because zlv_mail_close_connection
// needs nothing but the connection and so works even before a session exists.
void
zlv_mail_init_connection(zlv_connection_t *c)
{
    zlv_mail_addr_conf_t *addr_conf = zlv_conf_block_addr(c);
    if (addr_conf == nullptr) {
        zlv_mail_close_connection(c);
        return;
    }

    auto *s = (zlv_mail_session_t *) zlv_pcalloc(c->pool, sizeof(zlv_mail_session_t));
    if (s == nullptr) {
        zlv_mail_close_connection(c);
        return;
    }

    s->signature = zlv_module_tag("MAIL");
    s->connection = c;
    s->main_conf = addr_conf->ctx->main_conf;
    s->srv_conf = addr_conf->ctx->srv_conf;
    s->ssl = addr_conf->ssl;
    s->addr_text = &addr_conf->addr_text;

    c->data = s;

    zlv_mail_core_srv_conf_t *cscf = zlv_mail_core_conf(s);

    // The connection's log takes its destination from the server's error_log. Its level is taken
    // over too, unless debugging was switched on for this connection, which must not be lowered
    // again.
    c->log->file = cscf->error_log->file;
    c->log->next = cscf->error_log->next;
    c->log->writer = cscf->error_log->writer;
    c->log->wdata = cscf->error_log->wdata;

    if (!(c->log->log_level & ZLV_LOG_DEBUG_CONNECTION)) {
        c->log->log_level = cscf->error_log->log_level;
    }

    // Logged before the context handler is installed, so the line itself names the client and the
    // listening address.
    zlv_log_error(ZLV_LOG_INFO, c->log, 0, "*%uA client %*s connected to %V", c->number,
                  zlv_min(c->addr_text.len, (size_t) 53), c->addr_text.data, s->addr_text);

    auto *ctx = (zlv_mail_log_ctx_t *) zlv_palloc(c->pool, sizeof(zlv_mail_log_ctx_t));
    if (ctx == nullptr) {
        zlv_mail_close_connection(c);
        return;
    }

    ctx->client = &c->addr_text;
    ctx->session = s;

    // From here on zlv_mail_log_error adds the context to log lines. Both members of ctx are set
    // first, because it comes from memory that is not zeroed and the handler reads them.
    c->log->connection = c->number;
    c->log->handler = zlv_mail_log_error;
    c->log->data = ctx;
    c->log->action = "sending client greeting line";

    c->log_error = ZLV_ERROR_INFO;

    zlv_event_t *rev = c->read;
    rev->handler = zlv_mail_session_start;

    if (addr_conf->proxy_protocol) {
        c->log->action = "reading PROXY protocol";
        rev->handler = zlv_mail_proxy_protocol_handler;

        // Without data there is nothing to peek at yet, so the wait is bounded by the server's
        // time-out. If data is already there, control falls through to the common start below.
        if (!rev->ready) {
            zlv_event_add_timer(rev, cscf->timeout);

            if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
                zlv_mail_close_connection(c);
            }

            return;
        }
    }

    // With the accept mutex in use the handler is queued instead of run here, so that reading or a
    // handshake does not lengthen the accept step.
    if (zlv_use_accept_mutex) {
        zlv_post_event(rev, &zlv_posted_events);
        return;
    }

    rev->handler(rev);
}

namespace {

// Peeks at the header, parses it, consumes it, applies the client address and goes on to the
// normal start. It may run several times while no data has come; once data arrives, that one peek
// must yield a header the parser accepts, or the connection closes.
void
zlv_mail_proxy_protocol_handler(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    if (rev->timedout) {
        zlv_mail_timed_out(c);
        return;
    }

    u_char buf[4096];
    WSABUF wsabuf{(ULONG) sizeof(buf), (char *) buf};
    DWORD received = 0;
    DWORD flags = W32_MSG_PEEK;

    int rc = WSARecv(c->fd, &wsabuf, 1, &received, &flags, nullptr, nullptr);
    // Saved at once, because the logging call that follows could change the socket error.
    zlv_err_t err = zlv_socket_errno;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail recv(): %d", rc == 0 ? (int) received : -1);

    if (rc == SOCKET_ERROR) {
        if (err == ZLV_EAGAIN) {
            rev->ready = 0;

            if (!rev->timer_set) {
                zlv_event_add_timer(rev, zlv_mail_core_conf(s)->timeout);
            }

            if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
                zlv_mail_close_connection(c);
            }

            return;
        }

        zlv_connection_error(c, err, "recv() failed");
        zlv_mail_close_connection(c);
        return;
    }

    if (received == 0) {
        // Closed before a header came.
        zlv_mail_close_connection(c);
        return;
    }

    // The timer covered the wait for the header; the next stage sets its own.
    if (rev->timer_set) {
        zlv_event_del_timer(rev);
    }

    u_char *p = zlv_proxy_protocol_read(c, buf, buf + received);
    if (p == nullptr) {
        zlv_mail_close_connection(c);
        return;
    }

    // Example: if 60 bytes were peeked and the header takes 40, size is 40 and the other 20 stay
    // in the socket. A read that returns a different count means the stream is not where the
    // parser left it, so the connection closes.
    size_t size = (size_t) (p - buf);

    if (c->recv(c, buf, size) != (ssize_t) size) {
        zlv_mail_close_connection(c);
        return;
    }

    if ((size_t) received == size) {
        // Nothing after the header yet: wait for it.
        rev->ready = 0;
    }

    // Runs before the session starts, so that the protocol code sees the outcome from its first
    // step.
    if (zlv_mail_realip_handler(s) != ZLV_OK) {
        zlv_mail_close_connection(c);
        return;
    }

    zlv_mail_session_start(rev);
}

} // namespace

// The common entry once a PROXY header, if expected, is out of the way. A TLS port shakes hands
// before any greeting; a plain one greets straight away.
void
zlv_mail_session_start(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    if (s->ssl) {
        c->log->action = "SSL handshaking";

        auto *sslcf = (zlv_mail_ssl_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_ssl_module);
        zlv_mail_ssl_start(&sslcf->tls.ssl, c);
        return;
    }

    zlv_mail_init_session(c);
}

// The flag must be set before the handshake begins: zlv_mail_ssl_handshake_done uses it to resume
// the existing session instead of greeting again, and the log handler uses it to mark the line.
void
zlv_mail_starttls_handler(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    s->starttls = 1;
    c->log->action = "in starttls state";

    auto *sslcf = (zlv_mail_ssl_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_ssl_module);

    zlv_mail_ssl_start(&sslcf->tls.ssl, c);
}

void
zlv_mail_ssl_start(zlv_ssl_t *ssl, zlv_connection_t *c)
{
    if (zlv_ssl_create_connection(ssl, c, 0) != ZLV_OK) {
        zlv_mail_close_connection(c);
        return;
    }

    // An unfinished handshake continues through done_handler. A finished one and a failed one both
    // take the direct call below, where handshake_done tells them apart. A timer already running
    // is left alone, so the handshake does not gain extra time.
    if (zlv_ssl_handshake(c) == ZLV_AGAIN) {
        auto *s = (zlv_mail_session_t *) c->data;

        if (!c->read->timer_set) {
            zlv_event_add_timer(c->read, zlv_mail_core_conf(s)->timeout);
        }

        c->ssl->done_handler = zlv_mail_ssl_handshake_done;
        return;
    }

    zlv_mail_ssl_handshake_done(c);
}

namespace {

// Decides how the session continues after TLS: close on a failed handshake, refuse on a failed
// certificate check, return to the protocol after STARTTLS, or begin a new session on a TLS port.
void
zlv_mail_ssl_handshake_done(zlv_connection_t *c)
{
    auto *s = (zlv_mail_session_t *) c->data;

    if (c->ssl == nullptr || !c->ssl->handshake_done) {
        zlv_mail_close_connection(c);
        return;
    }

    if (c->read->timer_set) {
        zlv_event_del_timer(c->read);
    }

    auto *sslcf = (zlv_mail_ssl_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_ssl_module);

    zlv_int_t rc = zlv_ssl_srv_verify_client(c, sslcf->tls.verify);

    if (rc != ZLV_OK) {
        auto *protocol = zlv_mail_core_conf(s)->protocol;

        // ZLV_DECLINED selects the reply for a missing certificate and other failures the reply
        // for a bad one. With quit set, zlv_mail_send closes the connection once the text is out.
        s->out = rc == ZLV_DECLINED ? protocol->no_cert : protocol->cert_error;
        s->quit = 1;
        c->write->handler = zlv_mail_send;
        zlv_mail_send(c->write);
        return;
    }

    if (s->starttls) {
        zlv_mail_core_srv_conf_t *cscf = zlv_mail_core_conf(s);

        // The greeting was sent before STARTTLS, so the client now speaks next and the protocol's
        // command reader is entered directly.
        c->read->handler = cscf->protocol->init_protocol;
        c->write->handler = zlv_mail_send;

        cscf->protocol->init_protocol(c->read);
        return;
    }

    c->read->ready = 0;

    zlv_mail_init_session(c);
}

} // namespace

// Gives the session its per-module context slots, zeroed so that a module can tell it has none
// yet, then hands over to the protocol. The write handler is set first because init_session may
// begin sending.
void
zlv_mail_init_session(zlv_connection_t *c)
{
    auto *s = (zlv_mail_session_t *) c->data;

    c->log->action = "sending client greeting line";

    zlv_mail_core_srv_conf_t *cscf = zlv_mail_core_conf(s);

    s->protocol = cscf->protocol->type;

    s->ctx = (void **) zlv_pcalloc(c->pool, sizeof(void *) * zlv_mail_max_module);
    if (s->ctx == nullptr) {
        zlv_mail_session_internal_server_error(s);
        return;
    }

    c->write->handler = zlv_mail_send;

    cscf->protocol->init_session(s, c);
}

// Sends what is left in s->out and serves both as a direct call and as the write event handler, so
// it must cope with being entered when there is nothing to send or while a rate delay is running.
// It may close the connection, so callers must not touch the session afterwards.
void
zlv_mail_send(zlv_event_t *wev)
{
    auto *c = (zlv_connection_t *) wev->data;
    auto *s = (zlv_mail_session_t *) c->data;
    zlv_mail_core_srv_conf_t *cscf = zlv_mail_core_conf(s);

    // The write timer has two uses. Expiry while `delayed` is set means the rate pause is over and
    // sending may resume; expiry without it means the client stopped taking data.
    if (wev->timedout && wev->delayed) {
        wev->timedout = 0;
        wev->delayed = 0;
    }

    if (wev->timedout) {
        zlv_mail_timed_out(c);
        return;
    }

    if (s->out.len == 0 || wev->delayed) {
        goto again;
    }

    {
        // The block limits the scope of these variables, so the jump to `again` above does not
        // pass over their initialisation, which C++ forbids.
        ssize_t excess = 0;

        // A leaky bucket: limit_rate_excess is the number of bytes sent ahead of the rate, and it
        // drains at limit_rate bytes per second. A negative elapsed time counts as zero, so the
        // excess cannot grow from a clock step.
        if (cscf->limit_rate) {
            zlv_msec_int_t elapsed = (zlv_msec_int_t) (zlv_current_msec - s->limit_rate_last);
            ssize_t drained = (ssize_t) (cscf->limit_rate * (size_t) zlv_max(elapsed, 0) / 1000);

            excess = zlv_max(s->limit_rate_excess - drained, (ssize_t) 0);

            // Example with rate 1000, after 0 and excess 3000: 3000 > 1000, so the wait is (3000 -
            // 500) * 1000 / 1000 + 1 = 2501 ms. By then 2501 bytes have drained, the excess is 499
            // and the send goes ahead. Aiming at half the rate avoids waking just at the limit.
            if (excess > (ssize_t) (cscf->limit_rate + cscf->limit_rate_after)) {
                wev->delayed = 1;
                zlv_event_add_timer(wev, (zlv_msec_t) ((excess - (ssize_t) cscf->limit_rate_after
                                                        - (ssize_t) cscf->limit_rate / 2)
                                                           * 1000 / (ssize_t) cscf->limit_rate
                                                       + 1));
                goto blocked;
            }
        }

        ssize_t n = c->send(c, s->out.data, s->out.len);

        if (n > 0) {
            s->out.data += n;
            s->out.len -= (size_t) n;

            if (cscf->limit_rate) {
                s->limit_rate_last = zlv_current_msec;
                s->limit_rate_excess = excess + n;
            }

            // Some bytes were taken, so the client is alive and the time-out starts afresh for the
            // rest.
            if (s->out.len != 0) {
                zlv_event_add_timer(wev, cscf->timeout);
                goto blocked;
            }

            if (wev->timer_set) {
                zlv_event_del_timer(wev);
            }

            // The last reply is out in full; closing earlier would cut it short.
            if (s->quit) {
                zlv_mail_lingering_close(c);
                return;
            }

            // A command arrived while the reply was pending. Its bytes may already sit in the
            // session buffer, where no new socket event would announce them, so the read handler
            // is queued by hand.
            if (s->blocked) {
                zlv_post_event(c->read, &zlv_posted_events);
            }

            return;
        }

        if (n == ZLV_ERROR) {
            zlv_mail_close_connection(c);
            return;
        }

        // ZLV_AGAIN
        if (!wev->timer_set) {
            zlv_event_add_timer(wev, cscf->timeout);
        }
    }

blocked:

    // The closing reply is still on its way, so further input must not start another command.
    if (s->quit) {
        c->read->handler = zlv_mail_block_read;
        c->write->handler = zlv_mail_send;
    }

again:

    if (zlv_handle_write_event(c->write, 0) != ZLV_OK) {
        zlv_mail_close_connection(c);
    }
}

// Reads into the session buffer, runs the protocol's parser and counts the outcome. On ZLV_ERROR
// the connection is already closed and the session must not be used. With ZLV_MAIL_INVALID_COMMAND
// the session is alive, perhaps with quit set, and the caller still owes a reply.
zlv_int_t
zlv_mail_read_command(zlv_mail_session_t *s, zlv_connection_t *c)
{
    zlv_buf_t *b = s->buffer;

    if (b->last < b->end) {
        ssize_t n = c->recv(c, b->last, (size_t) (b->end - b->last));

        if (n == ZLV_ERROR || n == 0) {
            zlv_mail_close_connection(c);
            return ZLV_ERROR;
        }

        if (n > 0) {
            b->last += n;
        }

        // Unparsed bytes left from an earlier read still go to the parser, even if the socket has
        // nothing new; only an empty buffer means waiting.
        if (n == ZLV_AGAIN && b->pos == b->last) {
            return ZLV_AGAIN;
        }
    }

    zlv_mail_core_srv_conf_t *cscf = zlv_mail_core_conf(s);

    zlv_int_t rc = cscf->protocol->parse_command(s);

    if (rc == ZLV_AGAIN) {
        // With room left, a later read can complete the line. A full buffer cannot take more, so
        // waiting would never finish.
        if (b->last < b->end) {
            return rc;
        }

        // The line may be a password or a token: name only its first word.
        u_char *word = b->start;
        while (word < b->last && *word != ' ' && *word != CR && *word != LF) {
            word++;
        }

        zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent too long command \"%*s\" of %uz bytes",
                      (size_t) (word - b->start), b->start, (size_t) (b->last - b->start));

        s->quit = 1;

        return ZLV_MAIL_INVALID_COMMAND;
    }

    if (rc == ZLV_MAIL_INVALID_COMMAND) {
        s->errors++;

        // Reaching the limit is enough here: with max_errors 5 the fifth invalid command ends the
        // session. The command limit below is different, as it lets max_commands through and
        // refuses the next one.
        if (s->errors >= cscf->max_errors) {
            zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent too many invalid commands");
            s->quit = 1;
        }

        return rc;
    }

    // Returned before the counter, since a continuation is part of a command still being received.
    if (rc == ZLV_MAIL_IMAP_CONTINUE) {
        return rc;
    }

    if (rc == ZLV_ERROR) {
        zlv_mail_close_connection(c);
        return ZLV_ERROR;
    }

    s->commands++;

    if (s->commands > cscf->max_commands) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent too many commands");
        s->quit = 1;
        return ZLV_MAIL_INVALID_COMMAND;
    }

    return ZLV_OK;
}

// Makes room for the next command by moving unread bytes to the front. With pos at 10 and last at
// 25, the 15 remaining bytes move to the start, pos becomes 0 and last 15. Strings that still
// point into the buffer are stale after this. The ranges may overlap, hence memmove.
void
zlv_mail_next_command(zlv_mail_session_t *s)
{
    zlv_buf_t *b = s->buffer;

    s->args.nelts = 0;

    if (b->pos == b->last) {
        b->pos = b->start;
        b->last = b->start;

    } else if (b->pos != b->start) {
        size_t n = (size_t) (b->last - b->pos);
        zlv_memmove(b->start, b->pos, n);
        b->pos = b->start;
        b->last = b->start + n;
    }

    // The parser is in the middle of a command, so its argument start must follow the moved bytes.
    if (s->state) {
        s->arg_start = b->pos;
    }
}

// The caller puts the greeting into s->out first. Reading is armed before the send, because the
// send may close the connection, after which `c` could not be used.
void
zlv_mail_greet(zlv_mail_session_t *s, zlv_connection_t *c, zlv_event_handler_pt handler)
{
    c->read->handler = handler;

    zlv_event_add_timer(c->read, zlv_mail_core_conf(s)->timeout);

    if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
        zlv_mail_close_connection(c);
        return;
    }

    zlv_mail_send(c->write);
}

// Prepares for reading commands, at first and again after STARTTLS. The buffer test makes the
// allocation happen once; `args` is set up before it, so an existing buffer implies usable
// arguments. False means that the connection has been dealt with and the caller must return.
bool
zlv_mail_init_protocol_start(zlv_event_t *rev, size_t size)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    c->log->action = "in auth state";

    if (rev->timedout) {
        zlv_mail_timed_out(c);
        return false;
    }

    if (s->buffer == nullptr) {
        if (zlv_array_init(&s->args, c->pool, 2, sizeof(zlv_str_t)) != ZLV_OK) {
            zlv_mail_session_internal_server_error(s);
            return false;
        }

        s->buffer = zlv_create_temp_buf(c->pool, size);
        if (s->buffer == nullptr) {
            zlv_mail_session_internal_server_error(s);
            return false;
        }
    }

    s->mail_state = 0;

    return true;
}

// First step of a protocol's read handler, followed by zlv_mail_auth_state_result and
// zlv_mail_auth_state_send. True means *rc holds something to act on, an invalid command included.
// False means return at once: the session is waiting, failing or already closed, and *rc may not
// have been set.
bool
zlv_mail_auth_state_read(zlv_event_t *rev, const char *busy, zlv_int_t *rc)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    if (rev->timedout) {
        zlv_mail_timed_out(c);
        return false;
    }

    // The protocol has a single outgoing text, so a new command must wait until the previous reply
    // has left. Setting `blocked` makes zlv_mail_send queue the read handler when that happens.
    if (s->out.len) {
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "%s", busy);
        s->blocked = 1;

        if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
            zlv_mail_close_connection(c);
        }

        return false;
    }

    s->blocked = 0;

    *rc = zlv_mail_read_command(s, c);

    if (*rc == ZLV_AGAIN) {
        if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
            zlv_mail_session_internal_server_error(s);
        }
        return false;
    }

    return *rc != ZLV_ERROR;
}

// Carries out the outcomes common to the protocols. True means control has passed on and the
// caller must stop; false means that a reply in s->out is ready for zlv_mail_auth_state_send.
bool
zlv_mail_auth_state_result(zlv_mail_session_t *s, zlv_connection_t *c, zlv_int_t rc,
                           const zlv_str_t *invalid)
{
    // Pipelined input is waiting, so zlv_mail_send is told to queue the read handler again after
    // this reply.
    if (s->buffer->pos < s->buffer->last || c->read->ready) {
        s->blocked = 1;
    }

    switch (rc) {

    case ZLV_DONE:
        zlv_mail_auth(s, c);
        return true;

    case ZLV_ERROR:
        zlv_mail_session_internal_server_error(s);
        return true;

    case ZLV_MAIL_INVALID_COMMAND:
        // A half-finished login is dropped, so that the next command starts from the beginning and
        // a name from the failed attempt is not used or logged.
        s->mail_state = 0;
        s->state = 0;
        s->login.len = 0;
        s->passwd.len = 0;
        s->out = *invalid;
        break;
    }

    return false;
}

// Reading is armed before the send for the reason given at zlv_mail_greet: the send may end the
// connection.
void
zlv_mail_auth_state_send(zlv_mail_session_t *s, zlv_connection_t *c)
{
    if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
        zlv_mail_session_internal_server_error(s);
        return;
    }

    zlv_mail_send(c->write);
}

// A carriage return, line feed or zero byte would end a line or a C string early, so a credential
// such as "a\nb" is refused. An empty one passes.
bool
zlv_mail_credential_ok(const zlv_str_t *text)
{
    for (size_t i = 0; i < text->len; i++) {
        if (text->data[i] == CR || text->data[i] == LF || text->data[i] == '\0') {
            return false;
        }
    }

    return true;
}

// Hands the login to the authentication client. The buffer is rewound only if it has been read to
// its end; otherwise it keeps pipelined bytes for later.
void
zlv_mail_auth(zlv_mail_session_t *s, zlv_connection_t *c)
{
    s->args.nelts = 0;

    if (s->state) {
        // A SASL continuation is expected next.
        s->arg_start = s->buffer->pos;

    } else if (s->buffer->pos == s->buffer->last) {
        s->buffer->pos = s->buffer->start;
        s->buffer->last = s->buffer->start;
    }

    // The client is now waiting for the server, so its idle time-out must not run during the
    // authentication request.
    if (c->read->timer_set) {
        zlv_event_del_timer(c->read);
    }

    s->login_attempt++;

    zlv_mail_auth_http_init(s);
}

// Replaces whatever was still to be sent and ends the session after this reply. It needs no
// session context slots, so zlv_mail_init_session can use it when their allocation fails.
void
zlv_mail_session_internal_server_error(zlv_mail_session_t *s)
{
    zlv_mail_core_srv_conf_t *cscf = zlv_mail_core_conf(s);

    s->out = cscf->protocol->internal_server_error;
    s->quit = 1;

    zlv_mail_send(s->connection->write);
}

// Closing a TCP socket with unread input can send a reset that destroys the last reply before the
// client reads it. So the sending side is shut down first and input is discarded for a limited
// time. A client that asked to quit expects the end and is closed at once.
void
zlv_mail_lingering_close(zlv_connection_t *c)
{
    auto *s = (zlv_mail_session_t *) c->data;
    zlv_mail_core_srv_conf_t *cscf = zlv_mail_core_conf(s);

    if (s->client_quit || !cscf->lingering_close) {
        zlv_mail_close_connection(c);
        return;
    }

    // An absolute deadline, set once: this function can be entered again after a TLS shutdown and
    // must not extend it.
    if (s->lingering_time == 0) {
        s->lingering_time = zlv_current_msec + cscf->lingering_time;
    }

    if (c->ssl) {
        c->ssl->no_wait_shutdown = 1;

        zlv_int_t rc = zlv_ssl_shutdown(c);

        if (rc == ZLV_ERROR) {
            zlv_mail_close_connection(c);
            return;
        }

        // The TLS closing message is not out yet; this function is called again when the shutdown
        // moves on.
        if (rc == ZLV_AGAIN) {
            c->ssl->done_handler = zlv_mail_lingering_close;
            return;
        }
    }

    zlv_event_t *rev = c->read;
    rev->handler = zlv_mail_lingering_close_handler;

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        zlv_mail_close_connection(c);
        return;
    }

    c->write->handler = zlv_mail_empty_handler;

    // With level-triggered events a writable socket would be reported over and over, though there
    // is nothing more to write.
    if ((zlv_event_flags & ZLV_USE_LEVEL_EVENT) && c->write->active) {
        if (zlv_del_event(c->write, ZLV_WRITE_EVENT, 0) != ZLV_OK) {
            zlv_mail_close_connection(c);
            return;
        }
    }

    if (zlv_shutdown_socket(c->fd, SD_SEND) == -1) {
        zlv_connection_error(c, zlv_socket_errno, zlv_shutdown_socket_n " failed");
        zlv_mail_close_connection(c);
        return;
    }

    // The flag is cleared before the connection is offered for reuse, because the handler below
    // takes a set flag as an order to close at once.
    c->close = 0;
    zlv_reusable_connection(c, 1);

    zlv_event_add_timer(rev, cscf->lingering_timeout);

    if (rev->ready) {
        zlv_mail_lingering_close_handler(rev);
    }
}

namespace {

// Throws away input until the client closes, a gap exceeds lingering_timeout, the overall deadline
// passes or the connection is wanted back.
void
zlv_mail_lingering_close_handler(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    if (rev->timedout || c->close) {
        zlv_mail_close_connection(c);
        return;
    }

    // The difference is taken as a signed value, so a deadline already passed comes out negative
    // instead of very large.
    zlv_msec_int_t left = (zlv_msec_int_t) (s->lingering_time - zlv_current_msec);

    if (left <= 0) {
        zlv_mail_close_connection(c);
        return;
    }

    u_char buffer[4096];

    do {
        ssize_t n = c->recv(c, buffer, sizeof(buffer));

        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "lingering read: %z", n);

        if (n == ZLV_AGAIN) {
            break;
        }

        if (n == ZLV_ERROR || n == 0) {
            zlv_mail_close_connection(c);
            return;
        }

    } while (rev->ready);

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        zlv_mail_close_connection(c);
        return;
    }

    zlv_mail_core_srv_conf_t *cscf = zlv_mail_core_conf(s);

    // The shorter limit applies: with 3000 ms left and a lingering_timeout of 5000, the timer is
    // set to 3000.
    zlv_event_add_timer(rev, zlv_min((zlv_msec_t) left, cscf->lingering_timeout));
}

} // namespace

// Stands in as the write handler during a lingering close, where a stray write event has nothing
// to do.
void
zlv_mail_empty_handler(zlv_event_t *wev)
{
    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, wev->log, 0, "mail empty handler");
}

// Keeps the read event armed without taking data, so what the client sends stays in the socket
// while the final reply drains.
void
zlv_mail_block_read(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail block read");

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        zlv_mail_close_connection(c);
    }
}

// The one way out for a connection. If the TLS shutdown has to wait, the function returns and is
// called again later; the counter is lowered after that point, so it changes once per connection.
void
zlv_mail_close_connection(zlv_connection_t *c)
{
    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "close mail connection: %d", (int) c->fd);

    if (c->ssl) {
        if (zlv_ssl_shutdown(c) == ZLV_AGAIN) {
            c->ssl->done_handler = zlv_mail_close_connection;
            return;
        }
    }

    zlv_atomic_fetch_add(zlv_stat_active, -1);

    c->destroyed = 1;

    // Fetched before the connection is given up, since `c` should not be read afterwards. The pool
    // goes last because the session and the log context live in it.
    zlv_pool_t *pool = c->pool;

    zlv_close_connection(c);

    zlv_destroy_pool(pool);
}

// Appends the context to a log line, for example ` while in auth state, client: C using starttls,
// server: S, login: "bob"`. After each piece `buf` moves on and `len` shrinks by the same amount,
// so the pieces cannot overrun the buffer together. The password is left out.
u_char *
zlv_mail_log_error(zlv_log_t *log, u_char *buf, size_t len)
{
    u_char *p = buf;

    if (log->action) {
        p = zlv_snprintf(buf, len, " while %s", log->action);
        len -= (size_t) (p - buf);
        buf = p;
    }

    auto *ctx = (zlv_mail_log_ctx_t *) log->data;

    p = zlv_snprintf(buf, len, ", client: %V", ctx->client);
    len -= (size_t) (p - buf);
    buf = p;

    zlv_mail_session_t *s = ctx->session;

    if (s == nullptr) {
        return p;
    }

    p = zlv_snprintf(buf, len, "%s, server: %V", s->starttls ? " using starttls" : "",
                     s->addr_text);
    len -= (size_t) (p - buf);
    buf = p;

    if (s->login.len) {
        p = zlv_snprintf(buf, len, ", login: \"%V\"", &s->login);
        len -= (size_t) (p - buf);
        buf = p;
    }

    // The upstream part comes last and returns the end of the text, which is what the logger
    // needs.
    return zlv_mail_proxy_log_upstream(s, buf, len);
}
