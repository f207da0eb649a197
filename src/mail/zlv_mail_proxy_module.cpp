// zlv_mail_proxy_module.cpp -- the back-end side of a mail session: the
// connection to the server the authentication service named, an optional
// PROXY protocol header, the login replayed on the client's behalf (USER
// and PASS; LOGIN with literals; a greeting, XCLIENT, AUTH PLAIN, or the
// client's own MAIL and RCPT), and then the relay both ways until either
// side ends, with the optional rate limit towards the client.
//
// What is subtle:
// - Every login line must leave in one send: a partial send would need a
//   state of its own for a few dozen bytes, so it ends the session.
// - The back end's last reply of the login (its +OK, tagged OK, or the RCPT
//   answer) is what the client gets as the answer to its own command; for
//   an SMTP AUTH the client gets "235 2.0.0 OK".
// - The client's input is not read during the login; what it sent stays in
//   the socket or in the session's buffer and is relayed afterwards.
#include "core/zlv_core.h"
#include "core/zlv_proxy_protocol.h"
#include "mail/zlv_mail.h"

// Connects a logged-in client to its back end and relays between them. zlv_mail_proxy_init opens
// the connection, and the write handler sends the PROXY header if one is wanted. Each back-end
// reply then passes through zlv_mail_proxy_login_read to the protocol's login handler, which sends
// the next line and moves s->mail_state on. After the last reply zlv_mail_proxy_logged_in puts
// zlv_mail_proxy_handler on all four events, and that one function serves both directions. This
// context and the reply buffer live in the client connection's pool, so the upstream must be
// closed before the client.
struct zlv_mail_proxy_ctx_t {
    zlv_peer_connection_t upstream;
    // Collects the back end's replies during the login and afterwards carries its data to the
    // client. The final login reply is still in it when the relay starts, which is how the client
    // gets it.
    zlv_buf_t *buffer;
    // Set while the PROXY header is still to be sent; no reply is read and no login line leaves
    // until it is cleared.
    zlv_flag_t proxy_protocol;
};

namespace {

// The settings of one server. The fields start as unset marks and get their final values in
// zlv_mail_proxy_merge_conf.
struct zlv_mail_proxy_conf_t {
    zlv_flag_t enable;
    // When on, the client receives the back end's refusal word for word instead of the general
    // internal error.
    zlv_flag_t pass_error_message;
    // When on, the back end is greeted with EHLO and then told the client's address and name, and
    // the login too unless smtp_auth is on.
    zlv_flag_t xclient;
    // When on, the proxy logs in to the SMTP back end with AUTH PLAIN; when off, the back end
    // never sees an AUTH command.
    zlv_flag_t smtp_auth;
    zlv_flag_t proxy_protocol;
    // Also the limit for one login reply, since a reply has to fit whole into the buffer.
    size_t buffer_size;
    // Idle limit of the relay phase. The login phase uses the core module's timeout instead.
    zlv_msec_t timeout;
};

// SMTP replay states.
enum {
    // These values name the line just sent and, after the second underscore, the step that
    // follows. In zlv_smtp_helo_auth, for example, the greeting is out and its reply leads to
    // AUTH. zlv_mail_proxy_read_response uses the same value to choose the reply codes it accepts,
    // so a new state needs a case there as well.
    zlv_smtp_auth_sent = 3,
    zlv_smtp_helo = 8,
    zlv_smtp_helo_xclient = 9,
    zlv_smtp_helo_auth = 10,
    zlv_smtp_helo_from = 11,
    zlv_smtp_xclient = 12,
    zlv_smtp_xclient_from = 13,
    zlv_smtp_xclient_helo = 14,
    zlv_smtp_xclient_auth = 15,
    zlv_smtp_from = 16,
    zlv_smtp_to = 17
};

// IMAP replay states.
enum { zlv_imap_login = 8, zlv_imap_user = 9, zlv_imap_passwd = 10 };

void zlv_mail_proxy_block_read(zlv_event_t *rev);
void zlv_mail_proxy_write_handler(zlv_event_t *wev);
void zlv_mail_proxy_pop3_handler(zlv_event_t *rev);
void zlv_mail_proxy_imap_handler(zlv_event_t *rev);
void zlv_mail_proxy_smtp_handler(zlv_event_t *rev);
void zlv_mail_proxy_handler(zlv_event_t *ev);
zlv_int_t zlv_mail_proxy_read_response(zlv_mail_session_t *s, zlv_uint_t state);
void zlv_mail_proxy_internal_server_error(zlv_mail_session_t *s);
void zlv_mail_proxy_upstream_error(zlv_mail_session_t *s);
void zlv_mail_proxy_close_session(zlv_mail_session_t *s);
void *zlv_mail_proxy_create_conf(zlv_conf_t *cf);
char *zlv_mail_proxy_merge_conf(zlv_conf_t *cf, void *parent, void *child);

constexpr zlv_uint_t ZLV_MAIL_PROXY_CONF = ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF;

// Each entry writes through offsetof into the configuration, so the type of the field must match
// the setter: flag, size or milliseconds.
zlv_command_t zlv_mail_proxy_commands[] = {

    {zlv_string("proxy"), ZLV_MAIL_PROXY_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_proxy_conf_t, enable), nullptr},

    {zlv_string("proxy_buffer"), ZLV_MAIL_PROXY_CONF | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_proxy_conf_t, buffer_size), nullptr},

    {zlv_string("proxy_timeout"), ZLV_MAIL_PROXY_CONF | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_proxy_conf_t, timeout), nullptr},

    {zlv_string("proxy_pass_error_message"), ZLV_MAIL_PROXY_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_MAIL_SRV_CONF_OFFSET,
     offsetof(zlv_mail_proxy_conf_t, pass_error_message), nullptr},

    {zlv_string("xclient"), ZLV_MAIL_PROXY_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_proxy_conf_t, xclient), nullptr},

    {zlv_string("proxy_smtp_auth"), ZLV_MAIL_PROXY_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_proxy_conf_t, smtp_auth), nullptr},

    {zlv_string("proxy_protocol"), ZLV_MAIL_PROXY_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_proxy_conf_t, proxy_protocol), nullptr},

    zlv_null_command};

zlv_mail_module_t zlv_mail_proxy_module_ctx = {
    nullptr,                    // protocol
    nullptr,                    // create main configuration
    nullptr,                    // init main configuration
    zlv_mail_proxy_create_conf, // create server configuration
    zlv_mail_proxy_merge_conf   // merge server configuration
};

// Replaces the back end's last login reply for an SMTP client that authenticated, because that
// client is waiting for the answer to its AUTH and not to a HELO or XCLIENT.
zlv_str_t zlv_mail_smtp_auth_ok = zlv_string("235 2.0.0 OK" CRLF);

inline zlv_mail_proxy_conf_t *
zlv_mail_proxy_conf(zlv_mail_session_t *s)
{
    return (zlv_mail_proxy_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_proxy_module);
}

inline zlv_mail_core_srv_conf_t *
zlv_mail_proxy_core_conf(zlv_mail_session_t *s)
{
    return (zlv_mail_core_srv_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_core_module);
}

// SMTP is the default case, so a new protocol needs a case of its own here.
zlv_event_handler_pt
zlv_mail_proxy_login_handler(zlv_mail_session_t *s)
{
    switch (s->protocol) {
    case ZLV_MAIL_POP3_PROTOCOL:
        return zlv_mail_proxy_pop3_handler;
    case ZLV_MAIL_IMAP_PROTOCOL:
        return zlv_mail_proxy_imap_handler;
    default:
        return zlv_mail_proxy_smtp_handler;
    }
}

} // namespace

void
zlv_mail_proxy_init(zlv_mail_session_t *s, zlv_addr_t *peer)
{
    zlv_connection_t *c = s->connection;

    c->log->action = "connecting to upstream";

    auto *p = (zlv_mail_proxy_ctx_t *) zlv_pcalloc(c->pool, sizeof(zlv_mail_proxy_ctx_t));
    if (p == nullptr) {
        zlv_mail_session_internal_server_error(s);
        return;
    }

    // Stored before the connect so that the log callback and the error paths can find the context.
    s->proxy = p;

    // The context keeps pointers into peer and does not copy the address or the name. The caller's
    // peer must therefore stay valid as long as the session, since zlv_mail_proxy_log_upstream
    // reads the name at any later time.
    p->upstream.sockaddr = peer->sockaddr;
    p->upstream.socklen = peer->socklen;
    p->upstream.name = &peer->name;
    p->upstream.get = zlv_event_get_peer;
    p->upstream.log = c->log;
    p->upstream.log_error = ZLV_ERROR_ERR;

    zlv_int_t rc = zlv_event_connect_peer(&p->upstream);

    // No usable connection came out of these three results. ZLV_AGAIN is not among them: it means
    // that the connect is still under way and is handled at the end.
    if (rc == ZLV_ERROR || rc == ZLV_BUSY || rc == ZLV_DECLINED) {
        zlv_mail_proxy_internal_server_error(s);
        return;
    }

    zlv_mail_core_srv_conf_t *cscf = zlv_mail_proxy_core_conf(s);
    zlv_mail_proxy_conf_t *pcf = zlv_mail_proxy_conf(s);
    zlv_connection_t *pc = p->upstream.connection;

    // One timer covers the connect and the whole login. The replies do not extend it, and
    // zlv_mail_proxy_logged_in removes it.
    zlv_event_add_timer(pc->read, cscf->timeout);

    // Both connections point to the same session, so a handler reaches it through c->data
    // whichever side the event came from.
    pc->data = s;
    pc->pool = c->pool;

    // From here the client's input waits. Its old handler would go on parsing commands while the
    // proxy is using the same session fields.
    c->read->handler = zlv_mail_proxy_block_read;
    pc->write->handler = zlv_mail_proxy_write_handler;

    p->buffer = zlv_create_temp_buf(c->pool, pcf->buffer_size);
    if (p->buffer == nullptr) {
        zlv_mail_proxy_internal_server_error(s);
        return;
    }

    // The setting is copied because the flag is cleared once the header is out, and that must not
    // touch the configuration.
    p->proxy_protocol = pcf->proxy_protocol;

    // zlv_mail_proxy_upstream_error sends s->out when it is not empty, so an earlier reply left
    // here would reach the client as the back end's error.
    s->out.len = 0;

    pc->read->handler = zlv_mail_proxy_login_handler(s);
    // The front end kept its own login state in this field; the replay starts again from 0, which
    // means waiting for the back end's greeting.
    s->mail_state = 0;

    // The connect is still in progress, and its completion will call the write handler. If it
    // succeeded at once, the handler is called directly below.
    if (rc == ZLV_AGAIN) {
        return;
    }

    zlv_mail_proxy_write_handler(pc->write);
}

u_char *
zlv_mail_proxy_log_upstream(zlv_mail_session_t *s, u_char *buf, size_t len)
{
    // Log lines can be written before a back end is chosen. In that case the buffer comes back
    // unchanged and nothing is added.
    if (s->proxy == nullptr || s->proxy->upstream.name == nullptr) {
        return buf;
    }

    return zlv_snprintf(buf, len, ", upstream: %V", s->proxy->upstream.name);
}

namespace {

void
zlv_mail_proxy_block_read(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy block read");

    // Nothing is received here. The event is only put back in order, so unread client input does
    // not keep waking the process and remains for the relay.
    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        zlv_mail_proxy_close_session(s);
    }
}

void
zlv_mail_proxy_write_handler(zlv_event_t *wev)
{
    auto *c = (zlv_connection_t *) wev->data;
    auto *s = (zlv_mail_session_t *) c->data;
    zlv_mail_proxy_ctx_t *p = s->proxy;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, wev->log, 0, "mail proxy write handler");

    // Runs at most to its end once per session, because the flag is cleared after a full send. The
    // header has to come before the first login line, as the receiver expects it at the very start
    // of the connection.
    if (p->proxy_protocol) {
        s->connection->log->action = "sending PROXY protocol header to upstream";

        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, wev->log, 0, "mail proxy send PROXY protocol header");

        u_char buf[ZLV_PROXY_PROTOCOL_MAX_HEADER];
        u_char *end = zlv_proxy_protocol_write(s->connection, buf, buf + sizeof(buf));

        if (end == nullptr) {
            zlv_mail_proxy_internal_server_error(s);
            return;
        }

        size_t size = (size_t) (end - buf);
        ssize_t n = c->send(c, buf, size);

        // Not a byte has left yet, so the flag stays set and the whole header is built and sent
        // again on the next write event.
        if (n == ZLV_AGAIN) {
            if (zlv_handle_write_event(wev, 0) != ZLV_OK) {
                zlv_mail_proxy_internal_server_error(s);
            }
            return;
        }

        if (n == ZLV_ERROR) {
            zlv_mail_proxy_internal_server_error(s);
            return;
        }

        // A retry would begin with a new header from its first byte, so a partly sent one cannot
        // be continued and ends the session.
        if (n != (ssize_t) size) {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0, "could not send PROXY protocol header at once");
            zlv_mail_proxy_internal_server_error(s);
            return;
        }

        p->proxy_protocol = 0;
    }

    if (zlv_handle_write_event(wev, 0) != ZLV_OK) {
        zlv_mail_proxy_internal_server_error(s);
        return;
    }

    // The greeting may have arrived while the header was pending, and the login handler then
    // returned as busy. With edge-triggered events no second notice would come, so the read event
    // is posted by hand.
    if (c->read->ready) {
        zlv_post_event(c->read, &zlv_posted_events);
    }
}

// The common frame of the login handlers: whether a reply may be read now
// (ZLV_OK), or the handler returns (ZLV_AGAIN / ZLV_ERROR: handled).
zlv_int_t
zlv_mail_proxy_login_read(zlv_event_t *rev, const char *proto, zlv_mail_session_t **sp)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    *sp = s;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy %s auth handler", proto);

    // This is the timer set in zlv_mail_proxy_init, so it can mean a slow connect as well as a
    // missing reply.
    if (rev->timedout) {
        zlv_log_error(ZLV_LOG_INFO, c->log, ZLV_ETIMEDOUT, "upstream timed out");
        c->timedout = 1;
        zlv_mail_proxy_internal_server_error(s);
        return ZLV_ERROR;
    }

    // A reply is read only when the next line could be sent at once. Until then the data stays in
    // the socket, and the write handler posts this event again when the connection is ready.
    if (s->proxy->proxy_protocol || !c->write->ready) {
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy %s busy", proto);

        if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
            zlv_mail_proxy_internal_server_error(s);
            return ZLV_ERROR;
        }

        return ZLV_AGAIN;
    }

    // The state passed on is the one set when the last line was sent, which tells what kind of
    // reply to expect.
    zlv_int_t rc = zlv_mail_proxy_read_response(s, s->mail_state);

    if (rc == ZLV_AGAIN) {
        if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
            zlv_mail_proxy_internal_server_error(s);
            return ZLV_ERROR;
        }

        return ZLV_AGAIN;
    }

    // The upstream error path may already have closed the session, so a caller that gets anything
    // but ZLV_OK must return without touching it.
    if (rc == ZLV_ERROR) {
        zlv_mail_proxy_upstream_error(s);
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// Sends one login line whole, then waits for its reply.
void
zlv_mail_proxy_send_line(zlv_mail_session_t *s, zlv_connection_t *c, zlv_str_t *line)
{
    ssize_t n = c->send(c, line->data, line->len);

    if (n == ZLV_ERROR) {
        zlv_mail_proxy_internal_server_error(s);
        return;
    }

    // ZLV_AGAIN is a negative value and ends here as well, together with a short count.
    if (n != (ssize_t) line->len) {
        // The line is dozens of bytes and the socket is new: it always
        // goes at once.
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "sent only %z of %uz", n, line->len);
        zlv_mail_proxy_internal_server_error(s);
        return;
    }

    if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
        zlv_mail_proxy_internal_server_error(s);
        return;
    }

    // The reply just handled is forgotten so that the next one starts at the beginning of the
    // buffer. The last reply of a login never gets here and so stays for the client.
    s->proxy->buffer->pos = s->proxy->buffer->start;
    s->proxy->buffer->last = s->proxy->buffer->start;
}

// A line made from the parts in the client connection's pool, with CR LF.
zlv_int_t
zlv_mail_proxy_line(zlv_mail_session_t *s, zlv_str_t *line, std::initializer_list<zlv_str_t> parts)
{
    // The two bytes are for CR LF. "USER " and "bob" give 2 + 5 + 3 = 10 bytes.
    size_t len = 2;

    for (const zlv_str_t &part : parts) {
        len += part.len;
    }

    line->data = (u_char *) zlv_pnalloc(s->connection->pool, len);
    if (line->data == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = line->data;

    for (const zlv_str_t &part : parts) {
        // An empty part may have a null data pointer, as zlv_null_string does when an optional
        // piece is left out, so it is not copied.
        if (part.len) {
            p = zlv_cpymem(p, part.data, part.len);
        }
    }

    *p++ = CR;
    *p++ = LF;

    line->len = (size_t) (p - line->data);

    return ZLV_OK;
}

// Ends the login and starts the relay. The session may be closed inside the last call, so callers
// return straight afterwards.
void
zlv_mail_proxy_logged_in(zlv_mail_session_t *s)
{
    zlv_connection_t *c = s->connection;
    zlv_connection_t *pc = s->proxy->upstream.connection;
    zlv_mail_proxy_conf_t *pcf = zlv_mail_proxy_conf(s);

    // All four events get the same handler; it works out the direction from the connection and
    // from whether the event is a read or a write.
    c->read->handler = zlv_mail_proxy_handler;
    c->write->handler = zlv_mail_proxy_handler;
    pc->read->handler = zlv_mail_proxy_handler;
    pc->write->handler = zlv_mail_proxy_handler;

    // The client's read timer takes over as the idle limit, and the login timer on the back end's
    // side is removed, so a quiet back end no longer ends the session.
    zlv_event_add_timer(c->read, pcf->timeout);

    if (pc->read->timer_set) {
        zlv_event_del_timer(pc->read);
    }

    c->log->action = nullptr;
    zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client logged in");

    // Input that the client sent during the login will not raise a new event. Posting the back
    // end's write event makes the relay pick it up. It is posted before the direct call below,
    // because that call can close the session.
    if (s->buffer && (s->buffer->pos < s->buffer->last || c->read->ready)) {
        zlv_post_event(pc->write, &zlv_posted_events);
    }

    // A write event on the client means back end to client, so this call delivers the login reply
    // that is waiting in the proxy buffer.
    zlv_mail_proxy_handler(c->write);
}

void
zlv_mail_proxy_pop3_handler(zlv_event_t *rev)
{
    zlv_mail_session_t *s;

    if (zlv_mail_proxy_login_read(rev, "pop3", &s) != ZLV_OK) {
        return;
    }

    auto *c = (zlv_connection_t *) rev->data;
    zlv_str_t line;
    zlv_int_t rc;

    switch (s->mail_state) {

    // The reply just read was the greeting. State 1 then waits for the answer to USER and state 2
    // for the answer to PASS.
    case 0:
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send user");
        s->connection->log->action = "sending user name to upstream";

        rc = zlv_mail_proxy_line(s, &line, {zlv_string("USER "), s->login});

        s->mail_state = 1;
        break;

    case 1:
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send pass");
        s->connection->log->action = "sending password to upstream";

        rc = zlv_mail_proxy_line(s, &line, {zlv_string("PASS "), s->passwd});

        s->mail_state = 2;
        break;

    // PASS was accepted. The +OK is left in the buffer and becomes the client's answer to its own
    // login command.
    default:
        zlv_mail_proxy_logged_in(s);
        return;
    }

    if (rc != ZLV_OK) {
        zlv_mail_proxy_internal_server_error(s);
        return;
    }

    zlv_mail_proxy_send_line(s, c, &line);
}

void
zlv_mail_proxy_imap_handler(zlv_event_t *rev)
{
    zlv_mail_session_t *s;

    if (zlv_mail_proxy_login_read(rev, "imap", &s) != ZLV_OK) {
        return;
    }

    auto *c = (zlv_connection_t *) rev->data;
    zlv_str_t line;
    zlv_int_t rc;
    // Room for the digits of the largest length plus a space and two braces. The text is copied
    // into the line before this function returns, so the stack buffer is enough.
    u_char num[ZLV_INT_T_LEN + 4];
    zlv_str_t n;
    n.data = num;

    switch (s->mail_state) {

    case 0:
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send login");
        s->connection->log->action = "sending LOGIN command to upstream";

        // Announces a literal: the byte count goes first, and the server must answer "+" before
        // the bytes follow. With literals, spaces and quotes in a login or password need no
        // escaping.
        n.len = (size_t) (zlv_sprintf(num, "{%uz}", s->login.len) - num);

        // The client's own tag, which already ends with its space, is reused, so the final tagged
        // OK fits the command the client is waiting on. Tag "a1 " and login "anna" give "a1 LOGIN
        // {4}".
        rc = zlv_mail_proxy_line(s, &line, {s->tag, zlv_string("LOGIN "), n});

        s->mail_state = zlv_imap_login;
        break;

    case zlv_imap_login:
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send user");
        s->connection->log->action = "sending user name to upstream";

        n.len = (size_t) (zlv_sprintf(num, " {%uz}", s->passwd.len) - num);

        // The login's exact bytes complete the first literal, and the same line announces the
        // second one: "anna {6}" for a six-byte password.
        rc = zlv_mail_proxy_line(s, &line, {s->login, n});

        s->mail_state = zlv_imap_user;
        break;

    case zlv_imap_user:
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send passwd");
        s->connection->log->action = "sending password to upstream";

        // The password fills the second literal, and the CR LF added by zlv_mail_proxy_line ends
        // the LOGIN command.
        rc = zlv_mail_proxy_line(s, &line, {s->passwd});

        s->mail_state = zlv_imap_passwd;
        break;

    default:
        zlv_mail_proxy_logged_in(s);
        return;
    }

    if (rc != ZLV_OK) {
        zlv_mail_proxy_internal_server_error(s);
        return;
    }

    zlv_mail_proxy_send_line(s, c, &line);
}

// The login in xtext form, or nothing.
zlv_int_t
zlv_mail_proxy_xtext(zlv_mail_session_t *s, const zlv_str_t *text, zlv_str_t *out)
{
    // With a null destination the call only counts the bytes that need escaping. Each of them
    // grows from one byte to three, so "a+b" has a count of 1 and needs 3 + 2 = 5 bytes as
    // "a+2Bb".
    uintptr_t n = zlv_escape_xtext(nullptr, text->data, text->len);

    out->len = text->len + n * 2;
    out->data = (u_char *) zlv_pnalloc(s->connection->pool, out->len + 1);
    if (out->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_escape_xtext(out->data, text->data, text->len);

    return ZLV_OK;
}

// Replays an SMTP login. The path depends on the settings and the client: greeting, then XCLIENT
// if enabled, then the client's own greeting again, and last either AUTH, or MAIL and RCPT for a
// client without authentication, or nothing more.
void
zlv_mail_proxy_smtp_handler(zlv_event_t *rev)
{
    zlv_mail_session_t *s;

    if (zlv_mail_proxy_login_read(rev, "smtp", &s) != ZLV_OK) {
        return;
    }

    auto *c = (zlv_connection_t *) rev->data;
    zlv_mail_proxy_conf_t *pcf = zlv_mail_proxy_conf(s);
    zlv_mail_core_srv_conf_t *cscf = zlv_mail_proxy_core_conf(s);
    bool none = s->auth_method == ZLV_MAIL_AUTH_NONE;
    zlv_str_t line;
    zlv_int_t rc = ZLV_OK;

    switch (s->mail_state) {

    case 0:
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send ehlo");
        s->connection->log->action = "sending HELO/EHLO to upstream";

        // XCLIENT is an ESMTP extension, so EHLO is used when it is enabled even if the client
        // itself said HELO.
        rc = zlv_mail_proxy_line(
            s, &line,
            {(s->esmtp || pcf->xclient) ? zlv_string("EHLO ") : zlv_string("HELO "),
             cscf->server_name});

        // The next state is chosen now, while the line is being sent, because it also decides
        // which reply codes are accepted. XCLIENT comes first as it has to precede MAIL and AUTH.
        if (pcf->xclient) {
            s->mail_state = zlv_smtp_helo_xclient;
        } else if (none) {
            s->mail_state = zlv_smtp_helo_from;
        } else if (pcf->smtp_auth) {
            s->mail_state = zlv_smtp_helo_auth;
        } else {
            s->mail_state = zlv_smtp_helo;
        }
        break;

    case zlv_smtp_helo_xclient: {
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send xclient");
        s->connection->log->action = "sending XCLIENT to upstream";

        zlv_str_t login = zlv_null_string;
        zlv_str_t name;

        // LOGIN= tells the back end that this user is already authenticated. It is left out when
        // the proxy is going to send AUTH itself, and when there is no login.
        if (s->login.len && !pcf->smtp_auth) {
            zlv_str_t x;

            if (zlv_mail_proxy_xtext(s, &s->login, &x) != ZLV_OK) {
                zlv_mail_proxy_internal_server_error(s);
                return;
            }

            if (zlv_mail_proxy_line(s, &login, {zlv_string(" LOGIN="), x}) != ZLV_OK) {
                zlv_mail_proxy_internal_server_error(s);
                return;
            }

            login.len -= 2; // without its CR LF
        }

        // Attribute values in XCLIENT must be xtext, because a space or an equals sign in them
        // would break the line into other attributes.
        if (zlv_mail_proxy_xtext(s, &s->host, &name) != ZLV_OK) {
            zlv_mail_proxy_internal_server_error(s);
            return;
        }

        bool ipv6 = s->connection->sockaddr->sa_family == W32_AF_INET6;

        rc = zlv_mail_proxy_line(s, &line,
                                 {zlv_string("XCLIENT ADDR="),
                                  ipv6 ? zlv_string("IPV6:") : zlv_null_string,
                                  s->connection->addr_text, login, zlv_string(" NAME="), name});

        // XCLIENT puts the back end's session back to its start, so the greeting has to be given
        // again, this time with the client's own name. Without a stored name the step is skipped.
        if (s->smtp_helo.len) {
            s->mail_state = zlv_smtp_xclient_helo;
        } else if (none) {
            s->mail_state = zlv_smtp_xclient_from;
        } else if (pcf->smtp_auth) {
            s->mail_state = zlv_smtp_xclient_auth;
        } else {
            s->mail_state = zlv_smtp_xclient;
        }
        break;
    }

    case zlv_smtp_xclient_helo:
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send client ehlo");
        s->connection->log->action = "sending client HELO/EHLO to upstream";

        rc = zlv_mail_proxy_line(
            s, &line, {s->esmtp ? zlv_string("EHLO ") : zlv_string("HELO "), s->smtp_helo});

        // XCLIENT is done at this point, so the choice has the same order as after the first
        // greeting but without that branch.
        if (none) {
            s->mail_state = zlv_smtp_helo_from;
        } else if (pcf->smtp_auth) {
            s->mail_state = zlv_smtp_helo_auth;
        } else {
            s->mail_state = zlv_smtp_helo;
        }
        break;

    case zlv_smtp_helo_auth:
    case zlv_smtp_xclient_auth: {
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send auth");
        s->connection->log->action = "sending AUTH to upstream";

        // A null pointer means that no password was ever set, which is different from an empty
        // one; without it AUTH PLAIN cannot be formed.
        if (s->passwd.data == nullptr) {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0, "no password available");
            zlv_mail_proxy_internal_server_error(s);
            return;
        }

        zlv_str_t plain;
        // AUTH PLAIN carries an empty authorization name, a NUL, the login, a NUL and the
        // password. Login "anna" with password "secret" takes 4 + 6 + 2 = 12 bytes, which become
        // 16 in base64.
        plain.len = s->login.len + s->passwd.len + 2;
        plain.data = (u_char *) zlv_pnalloc(s->connection->pool, plain.len);

        zlv_str_t encoded;
        encoded.data =
            (u_char *) zlv_pnalloc(s->connection->pool, zlv_base64_encoded_length(plain.len));

        if (plain.data == nullptr || encoded.data == nullptr) {
            zlv_mail_proxy_internal_server_error(s);
            return;
        }

        u_char *p = plain.data;
        *p++ = '\0';
        p = zlv_cpymem(p, s->login.data, s->login.len);
        *p++ = '\0';
        zlv_memcpy(p, s->passwd.data, s->passwd.len);

        zlv_encode_base64(&encoded, &plain);

        rc = zlv_mail_proxy_line(s, &line, {zlv_string("AUTH PLAIN "), encoded});

        s->mail_state = zlv_smtp_auth_sent;
        break;
    }

    case zlv_smtp_helo_from:
    case zlv_smtp_xclient_from:
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send mail from");
        s->connection->log->action = "sending MAIL FROM to upstream";

        // s->smtp_from is sent with no prefix, so it must hold the whole MAIL command without its
        // line end; the same goes for s->smtp_to and RCPT below.
        rc = zlv_mail_proxy_line(s, &line, {s->smtp_from});
        s->mail_state = zlv_smtp_from;
        break;

    case zlv_smtp_from:
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail proxy send rcpt to");
        s->connection->log->action = "sending RCPT TO to upstream";

        rc = zlv_mail_proxy_line(s, &line, {s->smtp_to});
        s->mail_state = zlv_smtp_to;
        break;

    default:
        // zlv_smtp_helo, zlv_smtp_xclient, zlv_smtp_auth_sent, zlv_smtp_to:
        // logged in.
        if (!none) {
            zlv_buf_t *b = s->proxy->buffer;

            b->pos = b->start;
            b->last = zlv_cpymem(b->start, zlv_mail_smtp_auth_ok.data, zlv_mail_smtp_auth_ok.len);
        }

        zlv_mail_proxy_logged_in(s);
        return;
    }

    if (rc != ZLV_OK) {
        zlv_mail_proxy_internal_server_error(s);
        return;
    }

    zlv_mail_proxy_send_line(s, c, &line);
}

// Adds what has arrived to the proxy buffer and judges the reply. ZLV_AGAIN means that it is not
// complete, ZLV_OK that it is the one this state needs, and ZLV_ERROR covers a closed connection,
// an overlong line and a refusal.
zlv_int_t
zlv_mail_proxy_read_response(zlv_mail_session_t *s, zlv_uint_t state)
{
    zlv_connection_t *pc = s->proxy->upstream.connection;
    zlv_buf_t *b = s->proxy->buffer;

    s->connection->log->action = "reading response from upstream";

    ssize_t n = pc->recv(pc, b->last, (size_t) (b->end - b->last));

    // A close by the back end during the login is as final as an error, since a reply is still
    // owed.
    if (n == ZLV_ERROR || n == 0) {
        return ZLV_ERROR;
    }

    if (n == ZLV_AGAIN) {
        return ZLV_AGAIN;
    }

    b->last += n;

    // Four bytes are the least that the checks below read: p[0] to p[3] from the front and the
    // last two from the end.
    if (b->last - b->pos < 4) {
        return ZLV_AGAIN;
    }

    // A reply counts as complete only when the data received ends with CR LF. If the buffer is
    // full and it does not, no later read could complete it.
    if (b->last[-2] != CR || b->last[-1] != LF) {
        if (b->last == b->end) {
            // The last byte is given up for a NUL so that the text can be logged with %s.
            b->last[-1] = '\0';
            zlv_log_error(ZLV_LOG_ERR, s->connection->log, 0,
                          "upstream sent too long response line: \"%s\"", b->pos);
            return ZLV_ERROR;
        }

        return ZLV_AGAIN;
    }

    u_char *p = b->pos;

    if (s->protocol == ZLV_MAIL_SMTP_PROTOCOL && p[3] == '-') {
        // A multi-line reply is complete with its last line.
        u_char *q = b->last - 2;

        // Walks back from the final CR LF to the line end before it, which leaves q on the LF in
        // front of the last line. In "250-a" and "250 b", each with CR LF, q stops at index 6.
        while (q > p) {
            q--;
            if (q[0] == LF && q > p && q[-1] == CR) {
                break;
            }
        }

        // q[4] is the fourth character of the last line. In the example it is index 10, a space,
        // so the reply is complete; a hyphen there means that more lines follow. If q reached p,
        // only the first line has arrived.
        if (q == p || (b->last - (q + 1) >= 4 && q[4] == '-')) {
            return ZLV_AGAIN;
        }
    }

    bool ok = false;

    switch (s->protocol) {

    case ZLV_MAIL_POP3_PROTOCOL:
        // In POP3 the state does not matter, because the greeting, USER and PASS are all confirmed
        // by +OK.
        ok = p[0] == '+' && p[1] == 'O' && p[2] == 'K';
        break;

    case ZLV_MAIL_IMAP_PROTOCOL:
        switch (state) {
        case 0:
            ok = p[0] == '*' && p[1] == ' ' && p[2] == 'O' && p[3] == 'K';
            break;
        case zlv_imap_login:
        case zlv_imap_user:
            ok = p[0] == '+';
            break;
        case zlv_imap_passwd:
            // The tag includes its trailing space, so OK must follow directly. For tag "a1 " the
            // letters are expected at p[3] and p[4], and the length check keeps both within the
            // data received.
            ok = (size_t) (b->last - p) >= s->tag.len + 2
                 && zlv_strncmp(p, s->tag.data, s->tag.len) == 0 && p[s->tag.len] == 'O'
                 && p[s->tag.len + 1] == 'K';
            break;
        }
        break;

    default:
        switch (state) {
        case 0:
            ok = p[0] == '2' && p[1] == '2' && p[2] == '0';
            break;
        // AUTH succeeds with 235 alone; the 250 that other commands return is refused here.
        case zlv_smtp_auth_sent:
            ok = p[0] == '2' && p[1] == '3' && p[2] == '5';
            break;
        case zlv_smtp_helo:
        case zlv_smtp_helo_xclient:
        case zlv_smtp_helo_auth:
        case zlv_smtp_helo_from:
        case zlv_smtp_from:
            ok = p[0] == '2' && p[1] == '5' && p[2] == '0';
            break;
        case zlv_smtp_xclient:
        case zlv_smtp_xclient_from:
        case zlv_smtp_xclient_helo:
        case zlv_smtp_xclient_auth:
            // Either 220 or 250 is accepted, since a server may answer XCLIENT with a new greeting
            // or with a plain confirmation.
            ok = p[0] == '2' && (p[1] == '2' || p[1] == '5') && p[2] == '0';
            break;
        case zlv_smtp_to:
            // A refused recipient is not a failed login: the client gets the back end's answer,
            // whatever it is, and may try another recipient.
            ok = true;
            break;
        }
        break;
    }

    // A state without a case above leaves ok false, so an unexpected one is treated as a refusal.
    if (ok) {
        return ZLV_OK;
    }

    zlv_mail_proxy_conf_t *pcf = zlv_mail_proxy_conf(s);

    if (pcf->pass_error_message) {
        // Only the first line goes into the log, while the client gets the complete reply.
        u_char *eol = p;
        while (eol < b->last && *eol != CR && *eol != LF) {
            eol++;
        }

        zlv_str_t first = {(size_t) (eol - p), p};

        zlv_log_error(ZLV_LOG_INFO, s->connection->log, 0, "upstream sent invalid response: \"%V\"",
                      &first);

        // Filling s->out is the signal for zlv_mail_proxy_upstream_error to send this text. If it
        // stays empty, the client gets the internal error.
        s->out.len = (size_t) (b->last - p);
        s->out.data = p;

        return ZLV_ERROR;
    }

    // Cuts off the final CR LF and ends the string for %s.
    b->last[-2] = '\0';

    zlv_log_error(ZLV_LOG_ERR, s->connection->log, 0, "upstream sent invalid response: \"%s\"", p);

    return ZLV_ERROR;
}

// Moves data in one direction per call. The event decides the direction: readable back end or
// writable client means towards the client, the other two mean towards the back end.
void
zlv_mail_proxy_handler(zlv_event_t *ev)
{
    auto *c = (zlv_connection_t *) ev->data;
    auto *s = (zlv_mail_session_t *) c->data;
    zlv_mail_core_srv_conf_t *cscf = zlv_mail_proxy_core_conf(s);
    zlv_mail_proxy_conf_t *pcf = zlv_mail_proxy_conf(s);
    zlv_connection_t *client = s->connection;
    zlv_connection_t *upstream = s->proxy->upstream.connection;

    // A timer on a delayed write event is the end of a rate limit pause, not an idle timeout, so
    // both flags are cleared before the check below could close the session.
    if (ev->timedout && ev->delayed) {
        ev->timedout = 0;
        ev->delayed = 0;
    }

    if (ev->timedout || c->close) {
        client->log->action = "proxying";

        if (c->close) {
            zlv_log_error(ZLV_LOG_INFO, client->log, 0, "shutdown timeout");

        } else if (c == client) {
            zlv_log_error(ZLV_LOG_INFO, client->log, ZLV_ETIMEDOUT, "client timed out");
            c->timedout = 1;

        } else {
            zlv_log_error(ZLV_LOG_INFO, client->log, ZLV_ETIMEDOUT, "upstream timed out");
        }

        zlv_mail_proxy_close_session(s);
        return;
    }

    zlv_connection_t *src, *dst;
    zlv_buf_t *b;
    const char *recv_action, *send_action;
    bool limited;

    // Each direction has its own buffer, filled by src and emptied by dst. The rate limit applies
    // only towards the client.
    if ((c == client && ev->write) || (c == upstream && !ev->write)) {
        src = upstream;
        dst = client;
        b = s->proxy->buffer;
        recv_action = "proxying and reading from upstream";
        send_action = "proxying and sending to client";
        limited = cscf->limit_rate != 0;

    } else {
        src = client;
        dst = upstream;
        b = s->buffer;
        recv_action = "proxying and reading from client";
        send_action = "proxying and sending to upstream";
        limited = false;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, ev->log, 0, "mail proxy handler: %ui, #%d > #%d",
                  (zlv_uint_t) ev->write, (int) src->fd, (int) dst->fd);

    // Kept to tell at the end whether this event really moved data.
    zlv_off_t sent_before = dst->sent;
    // A write event first sends what is left in the buffer. A read event goes straight to
    // receiving and turns do_write on once data has come in.
    bool do_write = ev->write;

    for (;;) {
        if (do_write) {
            size_t size = (size_t) (b->last - b->pos);

            // While a pause is on, sending is skipped but reading goes on until the buffer is
            // full. After that src is no longer read and has to wait.
            if (size && dst->write->ready && !dst->write->delayed) {
                client->log->action = send_action;

                ssize_t excess = 0;

                if (limited) {
                    // The limit works as a leaky bucket: limit_rate_excess holds the bytes sent,
                    // and it drains by limit_rate a second. With a rate of 1000, an excess of 400
                    // and 200 ms gone, 200 bytes have drained and 200 remain.
                    zlv_msec_int_t elapsed =
                        (zlv_msec_int_t) (zlv_current_msec - s->limit_rate_last);
                    ssize_t drained =
                        (ssize_t) (cscf->limit_rate * (size_t) zlv_max(elapsed, 0) / 1000);

                    // The excess stops at zero, so a long idle time does not save up a larger
                    // burst.
                    excess = zlv_max(s->limit_rate_excess - drained, (ssize_t) 0);

                    // A full bucket is one second of the rate plus the free amount. In the
                    // example, with limit_rate_after at 0, 1000 - 200 = 800 bytes may go now.
                    ssize_t allowed =
                        (ssize_t) (cscf->limit_rate + cscf->limit_rate_after) - excess;

                    if (allowed <= 0) {
                        dst->write->delayed = 1;
                        // Waits until the excess is half a second's worth above the free amount,
                        // so that the next send is not tiny. With a rate of 1000, no free amount
                        // and an excess of 1000, that is 500 * 1000 / 1000 + 1 = 501 ms.
                        zlv_event_add_timer(dst->write,
                                            (zlv_msec_t) ((excess - (ssize_t) cscf->limit_rate_after
                                                           - (ssize_t) cscf->limit_rate / 2)
                                                              * 1000 / (ssize_t) cscf->limit_rate
                                                          + 1));
                        break;
                    }

                    size = zlv_min(size, (size_t) allowed);
                }

                ssize_t n = dst->send(dst, b->pos, size);

                if (n == ZLV_ERROR) {
                    zlv_mail_proxy_close_session(s);
                    return;
                }

                if (n > 0) {
                    b->pos += n;

                    // Going back to the start once the buffer is empty gives the next read its
                    // full size; data is not shifted when only part of it was sent.
                    if (b->pos == b->last) {
                        b->pos = b->start;
                        b->last = b->start;
                    }

                    if (limited) {
                        // Time and excess are stored together, since the next drain is counted
                        // from this moment.
                        s->limit_rate_last = zlv_current_msec;
                        s->limit_rate_excess = excess + n;

                        ssize_t over = zlv_max(excess + n - (ssize_t) cscf->limit_rate_after
                                                   - (ssize_t) cscf->limit_rate / 2,
                                               (ssize_t) 0);

                        // Pauses only if the wait comes to at least one millisecond. At a rate of
                        // 1000 with no free amount, sending 1000 bytes leaves 500 over the
                        // half-second mark, so the pause is 500 ms; 500 bytes cause none.
                        if (over * 1000 >= (ssize_t) cscf->limit_rate) {
                            dst->write->delayed = 1;
                            zlv_event_add_timer(
                                dst->write,
                                (zlv_msec_t) (over * 1000 / (ssize_t) cscf->limit_rate));
                        }
                    }
                }
            }
        }

        size_t room = (size_t) (b->end - b->last);

        if (room && src->read->ready) {
            client->log->action = recv_action;

            ssize_t n = src->recv(src, b->last, room);

            // Nothing more can be read now. A return of 0 is the end of the stream, which the
            // check after the loop sees through the eof flag.
            if (n == ZLV_AGAIN || n == 0) {
                break;
            }

            if (n > 0) {
                // New data is sent in the next round without waiting for a write event.
                do_write = true;
                b->last += n;
                continue;
            }

            if (n == ZLV_ERROR) {
                // A receive error is handled like a normal end, so data already in the buffer can
                // still be delivered first.
                src->read->eof = 1;
            }
        }

        break;
    }

    client->log->action = "proxying";

    // One side's end closes the session only when its last data has been passed on. When both
    // sides have ended, waiting has no use, even with data left.
    if ((client->read->eof && s->buffer->pos == s->buffer->last)
        || (upstream->read->eof && s->proxy->buffer->pos == s->proxy->buffer->last)
        || (client->read->eof && upstream->read->eof))
    {
        client->log->action = nullptr;
        zlv_log_error(ZLV_LOG_INFO, client->log, 0, "proxied session done");
        zlv_mail_proxy_close_session(s);
        return;
    }

    // All four events are put back in order, because the loop may have changed the readiness of
    // either connection in both directions.
    if (zlv_handle_write_event(dst->write, 0) != ZLV_OK
        || zlv_handle_read_event(dst->read, 0) != ZLV_OK
        || zlv_handle_write_event(src->write, 0) != ZLV_OK
        || zlv_handle_read_event(src->read, 0) != ZLV_OK)
    {
        zlv_mail_proxy_close_session(s);
        return;
    }

    if (c == client) {
        // The idle timer restarts on the client's own events, except for a write event that sent
        // nothing, since that shows no activity.
        if (!(ev->write && sent_before == dst->sent)) {
            zlv_event_add_timer(c->read, pcf->timeout);
        }
    }
}

void
zlv_mail_proxy_close_upstream(zlv_mail_session_t *s)
{
    // Can be called more than once: the pointer is cleared after the close, and a session without
    // a proxy context or connection is left as it is.
    if (s->proxy && s->proxy->upstream.connection) {
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, s->connection->log, 0, "close mail proxy connection: %d",
                      (int) s->proxy->upstream.connection->fd);

        zlv_close_connection(s->proxy->upstream.connection);
        s->proxy->upstream.connection = nullptr;
    }
}

void
zlv_mail_proxy_internal_server_error(zlv_mail_session_t *s)
{
    // The back end goes first because the context that points to it is in the client's pool, which
    // the session's own error path may release.
    zlv_mail_proxy_close_upstream(s);
    zlv_mail_session_internal_server_error(s);
}

void
zlv_mail_proxy_upstream_error(zlv_mail_session_t *s)
{
    zlv_mail_proxy_close_upstream(s);

    // s->out holds text only if zlv_mail_proxy_read_response stored a refusal there. A closed
    // connection or an overlong line leaves it empty.
    if (s->out.len == 0) {
        zlv_mail_session_internal_server_error(s);
        return;
    }

    // The back end's own reply: its buffer is in the client's pool.
    s->quit = 1;
    // Sends through the client's write event; s->quit marks the session to end once the reply is
    // out.
    zlv_mail_send(s->connection->write);
}

void
zlv_mail_proxy_close_session(zlv_mail_session_t *s)
{
    zlv_mail_proxy_close_upstream(s);
    // Must be the last step, because the session and its proxy context may not be used after the
    // client is closed.
    zlv_mail_close_connection(s->connection);
}

void *
zlv_mail_proxy_create_conf(zlv_conf_t *cf)
{
    auto *pcf = (zlv_mail_proxy_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_mail_proxy_conf_t));
    if (pcf == nullptr) {
        return nullptr;
    }

    // The unset marks let the merge tell a directive that was not given from one set to off or 0.
    pcf->enable = ZLV_CONF_UNSET;
    pcf->pass_error_message = ZLV_CONF_UNSET;
    pcf->xclient = ZLV_CONF_UNSET;
    pcf->smtp_auth = ZLV_CONF_UNSET;
    pcf->proxy_protocol = ZLV_CONF_UNSET;
    pcf->buffer_size = ZLV_CONF_UNSET_SIZE;
    pcf->timeout = ZLV_CONF_UNSET_MSEC;

    return pcf;
}

char *
zlv_mail_proxy_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_mail_proxy_conf_t *) parent;
    auto *conf = (zlv_mail_proxy_conf_t *) child;

    // A value set in the server wins, then one from the enclosing level, then the default in the
    // last argument. xclient is the one flag that is on by default.
    zlv_conf_merge_value(conf->enable, prev->enable, 0);
    zlv_conf_merge_value(conf->pass_error_message, prev->pass_error_message, 0);
    zlv_conf_merge_value(conf->xclient, prev->xclient, 1);
    zlv_conf_merge_value(conf->smtp_auth, prev->smtp_auth, 0);
    zlv_conf_merge_value(conf->proxy_protocol, prev->proxy_protocol, 0);
    zlv_conf_merge_size_value(conf->buffer_size, prev->buffer_size, (size_t) zlv_pagesize);
    // The default is 86,400,000 milliseconds, which is 24 hours.
    zlv_conf_merge_msec_value(conf->timeout, prev->timeout, 24 * 60 * 60000);

    return ZLV_CONF_OK;
}

} // namespace

zlv_module_t zlv_mail_proxy_module = {ZLV_MODULE_V1,
                                      &zlv_mail_proxy_module_ctx, // module context
                                      zlv_mail_proxy_commands,    // module directives
                                      ZLV_MAIL_MODULE,            // module type
                                      nullptr,                    // init master
                                      nullptr,                    // init module
                                      nullptr,                    // init process
                                      nullptr,                    // init thread
                                      nullptr,                    // exit thread
                                      nullptr,                    // exit process
                                      nullptr,                    // exit master
                                      ZLV_MODULE_V1_PADDING};
