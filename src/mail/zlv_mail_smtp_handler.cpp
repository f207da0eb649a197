// zlv_mail_smtp_handler.cpp -- the SMTP front end: the client's host name
// (reverse lookup confirmed by a forward one), the greeting (optionally
// after a delay, refusing clients that talk first), HELO, EHLO, NOOP,
// RSET, QUIT, STARTTLS, AUTH and, when mail without authentication is
// allowed, MAIL and RCPT, up to the hand-over to the authentication
// service.
//
// What is subtle:
// - Resolver failures never refuse a client; they only change the host
//   name that the service and XCLIENT see.
// - With `starttls only`, MAIL and RCPT are refused before TLS as AUTH is:
//   an unauthenticated submission would otherwise go out in clear.
// - A rejected command is logged from a copy with CR and LF shown as "_";
//   the input buffer itself keeps the pipelined lines apart.
#include "core/zlv_core.h"
#include "mail/zlv_mail.h"

namespace {

// Takes a connected client through name lookup, greeting and command lines, each stage installing
// the next one as c->read->handler. zlv_mail_smtp_init_session starts the lookups, their callbacks
// end in zlv_mail_smtp_greeting, and zlv_mail_smtp_init_protocol then passes the input on to
// zlv_mail_smtp_auth_state. The stages share the session: s->host holds the lookup result, s->out
// the next reply, and s->resolver_ctx the running lookup, which has to be cleared when that lookup
// is released. The command functions choose s->out and return a code, and
// zlv_mail_auth_state_result decides from that code whether the reply is sent here.
zlv_str_t zlv_smtp_ok = zlv_string("250 2.0.0 OK" CRLF);
zlv_str_t zlv_smtp_bye = zlv_string("221 2.0.0 Bye" CRLF);
zlv_str_t zlv_smtp_starttls = zlv_string("220 2.0.0 Start TLS" CRLF);
zlv_str_t zlv_smtp_invalid_command = zlv_string("500 5.5.1 Invalid command" CRLF);
zlv_str_t zlv_smtp_invalid_pipelining =
    zlv_string("503 5.5.0 Improper use of SMTP command pipelining" CRLF);
zlv_str_t zlv_smtp_invalid_argument = zlv_string("501 5.5.4 Invalid argument" CRLF);
zlv_str_t zlv_smtp_auth_required = zlv_string("530 5.7.1 Authentication required" CRLF);
zlv_str_t zlv_smtp_bad_sequence = zlv_string("503 5.5.1 Bad sequence of commands" CRLF);

// Values for s->host when there is no confirmed name. The first covers no resolver, resolver state
// 3 and a forward lookup without the client's address; the second covers the other resolver
// states.
zlv_str_t zlv_smtp_unavailable = zlv_string("[UNAVAILABLE]");
zlv_str_t zlv_smtp_tempunavail = zlv_string("[TEMPUNAVAIL]");

// Values of s->mail_state. At zlv_smtp_start the next line is a command; at the others it is the
// client's answer within an AUTH exchange and must not be dispatched as a command.
enum {
    zlv_smtp_start = 0,
    zlv_smtp_auth_login_username,
    zlv_smtp_auth_login_password,
    zlv_smtp_auth_plain,
    zlv_smtp_auth_cram_md5,
    zlv_smtp_auth_external,
    zlv_smtp_auth_xoauth2,
    zlv_smtp_auth_oauthbearer
};

// Initialized by position, so the entries must keep the field order of zlv_mail_sasl_t. The table
// gives the shared AUTH functions the state numbers and "334" prompts to use for SMTP.
const zlv_mail_sasl_t zlv_smtp_sasl = {zlv_smtp_auth_login_username,
                                       zlv_smtp_auth_login_password,
                                       zlv_smtp_auth_plain,
                                       zlv_smtp_auth_cram_md5,
                                       zlv_smtp_auth_external,
                                       zlv_smtp_auth_xoauth2,
                                       zlv_smtp_auth_oauthbearer,
                                       zlv_string("334 " CRLF),
                                       zlv_string("334 VXNlcm5hbWU6" CRLF),
                                       zlv_string("334 UGFzc3dvcmQ6" CRLF),
                                       "334 "};

void zlv_mail_smtp_resolve_addr_handler(zlv_resolver_ctx_t *ctx);
void zlv_mail_smtp_resolve_name(zlv_event_t *rev);
void zlv_mail_smtp_resolve_name_handler(zlv_resolver_ctx_t *ctx);
void zlv_mail_smtp_block_reading(zlv_event_t *rev);
void zlv_mail_smtp_greeting(zlv_mail_session_t *s, zlv_connection_t *c);
void zlv_mail_smtp_invalid_pipelining(zlv_event_t *rev);
zlv_int_t zlv_mail_smtp_create_buffer(zlv_mail_session_t *s, zlv_connection_t *c);

inline zlv_mail_smtp_srv_conf_t *
zlv_smtp_conf(zlv_mail_session_t *s)
{
    return (zlv_mail_smtp_srv_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_smtp_module);
}

inline zlv_mail_core_srv_conf_t *
zlv_smtp_core_conf(zlv_mail_session_t *s)
{
    return (zlv_mail_core_srv_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_core_module);
}

inline zlv_mail_ssl_conf_t *
zlv_smtp_ssl_conf(zlv_mail_session_t *s)
{
    return (zlv_mail_ssl_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_ssl_module);
}

// Logs the input at info from a copy, CR and LF shown as "_".
void
zlv_mail_smtp_log_rejected_command(zlv_mail_session_t *s, zlv_connection_t *c, const char *fmt)
{
    // Checked first so that no pool memory is spent on a copy that would not be logged.
    if (c->log->log_level < ZLV_LOG_INFO) {
        return;
    }

    zlv_str_t cmd;
    // Counts from start, not pos, so the log shows everything buffered, including parsed text and
    // further pipelined lines.
    cmd.len = (size_t) (s->buffer->last - s->buffer->start);
    cmd.data = (u_char *) zlv_pnalloc(c->pool, cmd.len + 1);

    if (cmd.data == nullptr) {
        return;
    }

    for (size_t i = 0; i < cmd.len; i++) {
        u_char ch = s->buffer->start[i];
        // One character replaces one, so the length holds: "A", CR, LF, "B" is logged as "A__B",
        // on a single log line.
        cmd.data[i] = (ch == CR || ch == LF) ? '_' : ch;
    }

    zlv_log_error(ZLV_LOG_INFO, c->log, 0, fmt, &cmd);
}

// Copies into the connection's pool, so the result outlives the input buffer or resolver context
// it came from. No terminator is written, so readers must use the length. On failure to->len keeps
// its old value beside a null pointer, so callers must give up.
zlv_int_t
zlv_smtp_copy(zlv_connection_t *c, const u_char *from, size_t len, zlv_str_t *to)
{
    to->data = (u_char *) zlv_pnalloc(c->pool, len + 1);
    if (to->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(to->data, from, len);
    to->len = len;

    return ZLV_OK;
}

// Ends the reverse lookup. A failure goes straight to the greeting with a marker as host; a name
// found is only a claim until zlv_mail_smtp_resolve_name has looked it up forward.
void
zlv_mail_smtp_resolve_addr_handler(zlv_resolver_ctx_t *ctx)
{
    auto *s = (zlv_mail_session_t *) ctx->data;
    zlv_connection_t *c = s->connection;

    if (ctx->state) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "%V could not be resolved (%i: %s)", &c->addr_text,
                      ctx->state, zlv_resolver_strerror(ctx->state));

        s->host = ctx->state == 3 ? zlv_smtp_unavailable : zlv_smtp_tempunavail;

        zlv_resolve_addr_done(ctx);
        s->resolver_ctx = nullptr;

        zlv_mail_smtp_greeting(s, c);
        return;
    }

    c->log->action = "in resolving client hostname";

    // The name has to be copied before zlv_resolve_addr_done releases the context that holds it.
    if (zlv_smtp_copy(c, ctx->name.data, ctx->name.len, &s->host) != ZLV_OK) {
        zlv_resolve_addr_done(ctx);
        s->resolver_ctx = nullptr;
        zlv_mail_close_connection(c);
        return;
    }

    zlv_resolve_addr_done(ctx);
    s->resolver_ctx = nullptr;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "address resolved: %V", &s->host);

    // The forward lookup is started from the event queue, not from inside this resolver callback;
    // the handler must be set before the event runs.
    c->read->handler = zlv_mail_smtp_resolve_name;

    zlv_post_event(c->read, &zlv_posted_events);
}

void
zlv_mail_smtp_resolve_name(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;
    zlv_mail_core_srv_conf_t *cscf = zlv_smtp_core_conf(s);

    zlv_resolver_ctx_t *ctx = zlv_resolve_start(cscf->resolver, nullptr);

    // Unlike in zlv_mail_smtp_init_session, a missing resolver closes the connection here, since
    // the reverse lookup has just used one.
    if (ctx == nullptr || ctx == ZLV_NO_RESOLVER) {
        zlv_mail_close_connection(c);
        return;
    }

    ctx->name = s->host;
    ctx->handler = zlv_mail_smtp_resolve_name_handler;
    ctx->data = s;
    ctx->timeout = cscf->resolver_timeout;

    // Both fields are set before the lookup starts. If the callback ran within zlv_resolve_name,
    // setting the read handler afterwards would overwrite the one the greeting had installed.
    s->resolver_ctx = ctx;
    c->read->handler = zlv_mail_smtp_block_reading;

    if (zlv_resolve_name(ctx) != ZLV_OK) {
        s->resolver_ctx = nullptr;
        zlv_mail_close_connection(c);
    }
}

// Keeps s->host only if one of the name's addresses equals the client's. Whatever the outcome, the
// context is released and the greeting follows.
void
zlv_mail_smtp_resolve_name_handler(zlv_resolver_ctx_t *ctx)
{
    auto *s = (zlv_mail_session_t *) ctx->data;
    zlv_connection_t *c = s->connection;

    if (ctx->state) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "\"%V\" could not be resolved (%i: %s)", &ctx->name,
                      ctx->state, zlv_resolver_strerror(ctx->state));

        s->host = ctx->state == 3 ? zlv_smtp_unavailable : zlv_smtp_tempunavail;

    } else {
        zlv_uint_t i;

        for (i = 0; i < ctx->naddrs; i++) {
            if (zlv_cmp_sockaddr(ctx->addrs[i].sockaddr, ctx->addrs[i].socklen, c->sockaddr,
                                 c->socklen, 0)
                == ZLV_OK)
            {
                break;
            }
        }

        // The loop ran to the end without a match, which includes a name with no addresses at all
        // (0 == 0).
        if (i == ctx->naddrs) {
            s->host = zlv_smtp_unavailable;
        }
    }

    zlv_resolve_name_done(ctx);
    s->resolver_ctx = nullptr;

    zlv_mail_smtp_greeting(s, c);
}

// Read handler while a lookup runs. It reads nothing, so early input stays in the socket for the
// greeting stage to find.
void
zlv_mail_smtp_block_reading(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "smtp reading blocked");

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        if (s->resolver_ctx) {
            // The stored callback tells which lookup is running, and each kind has its own release
            // function. Releasing it before the close keeps the callback from reaching a closed
            // session.
            if (s->resolver_ctx->handler == zlv_mail_smtp_resolve_addr_handler) {
                zlv_resolve_addr_done(s->resolver_ctx);
            } else {
                zlv_resolve_name_done(s->resolver_ctx);
            }

            s->resolver_ctx = nullptr;
        }

        zlv_mail_close_connection(c);
    }
}

// Reached once per connection, when the host is settled. Without a delay it sends the greeting at
// once; with one it sends nothing and leaves the rest to zlv_mail_smtp_invalid_pipelining.
void
zlv_mail_smtp_greeting(zlv_mail_session_t *s, zlv_connection_t *c)
{
    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "smtp greeting for \"%V\"", &s->host);

    zlv_mail_core_srv_conf_t *cscf = zlv_smtp_core_conf(s);
    zlv_mail_smtp_srv_conf_t *sscf = zlv_smtp_conf(s);

    // One timer serves two purposes: with a delay of 5000 ms its expiry after 5 s means "send the
    // greeting", without a delay it limits the wait for the client's first command.
    zlv_msec_t timeout = sscf->greeting_delay ? sscf->greeting_delay : cscf->timeout;
    zlv_event_add_timer(c->read, timeout);

    if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
        zlv_mail_close_connection(c);
        return;
    }

    // Input that came during the lookups was left unread and may raise no new event, so one is
    // queued. It runs later and so finds the handler chosen below.
    if (c->read->ready) {
        zlv_post_event(c->read, &zlv_posted_events);
    }

    if (sscf->greeting_delay) {
        c->read->handler = zlv_mail_smtp_invalid_pipelining;
        return;
    }

    c->read->handler = zlv_mail_smtp_init_protocol;

    s->out = sscf->greeting;

    zlv_mail_send(c->write);
}

// Read handler during the greeting delay. Expiry of the timer is the good case and sends the
// greeting; a read event before it means that the client spoke first or hung up.
void
zlv_mail_smtp_invalid_pipelining(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    c->log->action = "in delay pipelining state";

    if (rev->timedout) {
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "delay greeting");

        // Cleared because the same event goes on to serve command reads, where a set flag would
        // look like an expired client timeout.
        rev->timedout = 0;

        zlv_mail_core_srv_conf_t *cscf = zlv_smtp_core_conf(s);

        c->read->handler = zlv_mail_smtp_init_protocol;

        zlv_event_add_timer(c->read, cscf->timeout);

        if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
            zlv_mail_close_connection(c);
            return;
        }

        s->out = zlv_smtp_conf(s)->greeting;

    } else {
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "invalid pipelining");

        // The usual place for creating the buffer is after the greeting, so there is none yet. On
        // failure zlv_mail_smtp_create_buffer has already answered the client.
        if (s->buffer == nullptr && zlv_mail_smtp_create_buffer(s, c) != ZLV_OK) {
            return;
        }

        ssize_t n = c->recv(c, s->buffer->last, (size_t) (s->buffer->end - s->buffer->last));

        if (n == ZLV_ERROR || n == 0) {
            zlv_mail_close_connection(c);
            return;
        }

        // A wake-up without data is no offence: the delay timer keeps running and the client may
        // still be greeted.
        if (n == ZLV_AGAIN) {
            if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
                zlv_mail_session_internal_server_error(s);
            }
            return;
        }

        s->buffer->last += n;

        zlv_mail_smtp_log_rejected_command(s, c, "client was rejected before greeting: \"%V\"");

        // Emptied only after logging, which reads from start to last.
        s->buffer->pos = s->buffer->start;
        s->buffer->last = s->buffer->start;

        s->out = zlv_smtp_invalid_pipelining;
        // Ends the session as QUIT does, but client_quit stays unset because the client did not
        // ask for it.
        s->quit = 1;
    }

    zlv_mail_send(c->write);
}

// Sets up the argument array along with the buffer. A failure has already been reported to the
// client, so the caller must only return.
zlv_int_t
zlv_mail_smtp_create_buffer(zlv_mail_session_t *s, zlv_connection_t *c)
{
    if (zlv_array_init(&s->args, c->pool, 2, sizeof(zlv_str_t)) != ZLV_OK) {
        zlv_mail_session_internal_server_error(s);
        return ZLV_ERROR;
    }

    s->buffer = zlv_create_temp_buf(c->pool, zlv_smtp_conf(s)->client_buffer_size);
    if (s->buffer == nullptr) {
        zlv_mail_session_internal_server_error(s);
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// Serves HELO and EHLO, which differ only in the reply and the esmtp flag. A valid one also drops
// any sender and recipient, so MAIL may be given afresh.
zlv_int_t
zlv_mail_smtp_helo(zlv_mail_session_t *s, zlv_connection_t *c)
{
    if (s->args.nelts != 1) {
        s->out = zlv_smtp_invalid_argument;
        s->state = 0;
        return ZLV_OK;
    }

    auto *arg = (zlv_str_t *) s->args.elts;

    // The argument points into the input buffer, which later commands reuse, so the name needs its
    // own copy.
    if (zlv_smtp_copy(c, arg[0].data, arg[0].len, &s->smtp_helo) != ZLV_OK) {
        return ZLV_ERROR;
    }

    s->smtp_from.len = 0;
    s->smtp_from.data = nullptr;
    s->smtp_to.len = 0;
    s->smtp_to.data = nullptr;

    zlv_mail_smtp_srv_conf_t *sscf = zlv_smtp_conf(s);

    if (s->command == ZLV_SMTP_HELO) {
        s->out = sscf->server_name;
        return ZLV_OK;
    }

    s->esmtp = 1;
    s->out = sscf->capability;

    // STARTTLS is offered only while the connection is in clear. After TLS the client gets the
    // plain capability list, whatever `starttls` says.
    if (c->ssl == nullptr) {
        zlv_mail_ssl_conf_t *sslcf = zlv_smtp_ssl_conf(s);

        if (sslcf->starttls == ZLV_MAIL_STARTTLS_ON) {
            s->out = sscf->starttls_capability;
        } else if (sslcf->starttls == ZLV_MAIL_STARTTLS_ONLY) {
            s->out = sscf->starttls_only_capability;
        }
    }

    return ZLV_OK;
}

zlv_int_t
zlv_mail_smtp_auth(zlv_mail_session_t *s, zlv_connection_t *c)
{
    if (zlv_mail_starttls_only(s, c)) {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    if (s->args.nelts == 0) {
        s->out = zlv_smtp_invalid_argument;
        s->state = 0;
        return ZLV_OK;
    }

    return zlv_mail_auth_mechanism(s, c, zlv_smtp_conf(s)->auth_methods, &zlv_smtp_sasl);
}

// The command line from its word to the end of its last argument.
zlv_int_t
zlv_mail_smtp_command_line(zlv_mail_session_t *s, zlv_connection_t *c, zlv_str_t *to)
{
    // Needs at least one argument, since it indexes nelts - 1; both callers check this first. If
    // the word is at offset 0 and the last argument at offset 5 with length 10, the copy is 15
    // bytes, with all between them.
    auto *arg = (zlv_str_t *) s->args.elts;
    zlv_str_t *last = &arg[s->args.nelts - 1];

    return zlv_smtp_copy(c, s->cmd.data, (size_t) (last->data + last->len - s->cmd.data), to);
}

// Accepts a sender only where `smtp_auth` includes "none". The whole command line is stored, not
// just the address, and a non-empty smtp_from marks the transaction as open.
zlv_int_t
zlv_mail_smtp_mail(zlv_mail_session_t *s, zlv_connection_t *c)
{
    if (zlv_mail_starttls_only(s, c)) {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    if (!(zlv_smtp_conf(s)->auth_methods & ZLV_MAIL_AUTH_NONE_ENABLED)) {
        zlv_mail_smtp_log_rejected_command(s, c, "client was rejected: \"%V\"");
        s->out = zlv_smtp_auth_required;
        return ZLV_OK;
    }

    // A second MAIL is refused until RSET, HELO, EHLO or STARTTLS has cleared the sender.
    if (s->smtp_from.len) {
        s->out = zlv_smtp_bad_sequence;
        return ZLV_OK;
    }

    if (s->args.nelts == 0) {
        s->out = zlv_smtp_invalid_argument;
        return ZLV_OK;
    }

    if (zlv_mail_smtp_command_line(s, c, &s->smtp_from) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "smtp mail from:\"%V\"", &s->smtp_from);

    s->out = zlv_smtp_ok;

    return ZLV_OK;
}

zlv_int_t
zlv_mail_smtp_rcpt(zlv_mail_session_t *s, zlv_connection_t *c)
{
    if (zlv_mail_starttls_only(s, c)) {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    // This also covers the "none" check, because smtp_from is filled only by zlv_mail_smtp_mail
    // after that check has passed.
    if (s->smtp_from.len == 0) {
        s->out = zlv_smtp_bad_sequence;
        return ZLV_OK;
    }

    if (s->args.nelts == 0) {
        s->out = zlv_smtp_invalid_argument;
        return ZLV_OK;
    }

    if (zlv_mail_smtp_command_line(s, c, &s->smtp_to) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "smtp rcpt to:\"%V\"", &s->smtp_to);

    // The recipient completes what the service needs. ZLV_DONE instead of ZLV_OK tells
    // zlv_mail_auth_state_result that the login data is ready, with no credentials in it.
    s->auth_method = ZLV_MAIL_AUTH_NONE;

    return ZLV_DONE;
}

zlv_int_t
zlv_mail_smtp_starttls(zlv_mail_session_t *s, zlv_connection_t *c)
{
    // Refused when TLS is already on or when `starttls` is off; "on" and "only" both pass.
    if (c->ssl || zlv_smtp_ssl_conf(s)->starttls == ZLV_MAIL_STARTTLS_OFF) {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    // The client starts over after TLS (RFC 3207).
    s->smtp_helo.len = 0;
    s->smtp_helo.data = nullptr;
    s->smtp_from.len = 0;
    s->smtp_from.data = nullptr;
    s->smtp_to.len = 0;
    s->smtp_to.data = nullptr;

    // Drops whatever was pipelined behind STARTTLS. Those bytes came in clear and would otherwise
    // be taken as commands sent under TLS.
    s->buffer->pos = s->buffer->start;
    s->buffer->last = s->buffer->start;

    c->read->handler = zlv_mail_starttls_handler;

    s->out = zlv_smtp_starttls;

    return ZLV_OK;
}

} // namespace

// Entry point for a new connection. Without a usable resolver it greets at once; otherwise it
// starts the reverse lookup and returns, and the callbacks carry on.
void
zlv_mail_smtp_init_session(zlv_mail_session_t *s, zlv_connection_t *c)
{
    zlv_mail_core_srv_conf_t *cscf = zlv_smtp_core_conf(s);

    if (cscf->resolver == nullptr) {
        s->host = zlv_smtp_unavailable;
        zlv_mail_smtp_greeting(s, c);
        return;
    }

    c->log->action = "in resolving client address";

    zlv_resolver_ctx_t *ctx = zlv_resolve_start(cscf->resolver, nullptr);

    if (ctx == nullptr) {
        zlv_mail_close_connection(c);
        return;
    }

    // A distinct value from null: null is a failure and closes the connection, while this one only
    // means that no lookup can be made.
    if (ctx == ZLV_NO_RESOLVER) {
        s->host = zlv_smtp_unavailable;
        zlv_mail_smtp_greeting(s, c);
        return;
    }

    ctx->addr.sockaddr = c->sockaddr;
    ctx->addr.socklen = c->socklen;
    ctx->handler = zlv_mail_smtp_resolve_addr_handler;
    ctx->data = s;
    ctx->timeout = cscf->resolver_timeout;

    // Set before the lookup starts, for the same reason as in zlv_mail_smtp_resolve_name.
    s->resolver_ctx = ctx;
    c->read->handler = zlv_mail_smtp_block_reading;

    if (zlv_resolve_addr(ctx) != ZLV_OK) {
        s->resolver_ctx = nullptr;
        zlv_mail_close_connection(c);
    }
}

// Runs on the first read event after the greeting. If the start step returns false, the handler is
// left as it is; otherwise the same event is passed on at once, so input already there is not left
// waiting.
void
zlv_mail_smtp_init_protocol(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    if (!zlv_mail_init_protocol_start(rev, zlv_smtp_conf(s)->client_buffer_size)) {
        return;
    }

    c->read->handler = zlv_mail_smtp_auth_state;

    zlv_mail_smtp_auth_state(rev);
}

// Handles one line per pass: read and parse, dispatch, judge the result, send. A result other than
// ZLV_OK from reading skips the dispatch and goes straight to zlv_mail_auth_state_result.
void
zlv_mail_smtp_auth_state(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;
    zlv_int_t rc;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "smtp auth state");

    if (!zlv_mail_auth_state_read(rev, "smtp send handler busy", &rc)) {
        return;
    }

    // Default reply, set before the dispatch so that NOOP and RSET need no reply of their own and
    // the other commands can replace it.
    s->out = zlv_smtp_ok;

    if (rc == ZLV_OK && s->mail_state != zlv_smtp_start) {
        rc = zlv_mail_auth_response(s, c, &zlv_smtp_sasl);

    } else if (rc == ZLV_OK) {
        switch (s->command) {
        case ZLV_SMTP_HELO:
        case ZLV_SMTP_EHLO:
            rc = zlv_mail_smtp_helo(s, c);
            break;
        case ZLV_SMTP_AUTH:
            rc = zlv_mail_smtp_auth(s, c);
            break;
        case ZLV_SMTP_QUIT:
            s->quit = 1;
            s->client_quit = 1;
            s->out = zlv_smtp_bye;
            break;
        case ZLV_SMTP_MAIL:
            rc = zlv_mail_smtp_mail(s, c);
            break;
        case ZLV_SMTP_RCPT:
            rc = zlv_mail_smtp_rcpt(s, c);
            break;
        case ZLV_SMTP_RSET:
            s->smtp_from.len = 0;
            s->smtp_from.data = nullptr;
            s->smtp_to.len = 0;
            s->smtp_to.data = nullptr;
            break;
        case ZLV_SMTP_NOOP:
            break;
        case ZLV_SMTP_STARTTLS:
            rc = zlv_mail_smtp_starttls(s, c);
            break;
        default:
            rc = ZLV_MAIL_INVALID_COMMAND;
            break;
        }
    }

    // True means the line needs nothing more from here, as when the session has been handed over,
    // so s must not be used after it.
    if (zlv_mail_auth_state_result(s, c, rc, &zlv_smtp_invalid_command)) {
        return;
    }

    // The parsed command is put away before sending, so that the next pass starts on a new line.
    zlv_mail_next_command(s);
    zlv_mail_auth_state_send(s, c);
}
