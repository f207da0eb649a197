// zlv_mail_pop3_handler.cpp -- the POP3 front end: the greeting (with the
// APOP salt where APOP or CRAM-MD5 is on), CAPA, NOOP, QUIT, STLS, and the
// logins USER and PASS, APOP and SASL AUTH, up to the hand-over to the
// authentication service.
//
// What is subtle:
// - The input buffer is 128 bytes, the longest ordinary POP3 command; with
//   XOAUTH2 or OAUTHBEARER on it is one memory page, because a bearer token
//   sent with AUTH on one line is far longer.
// - PLAIN and LOGIN work whatever `pop3_auth` says; the other mechanisms
//   only when it names them.
#include "core/zlv_core.h"
#include "mail/zlv_mail.h"

namespace {

// Runs the POP3 dialogue from the greeting until a login is complete. zlv_mail_pop3_init_session
// sends the first line, zlv_mail_pop3_init_protocol prepares the input buffer, and from then on
// zlv_mail_pop3_auth_state takes the client's lines, dispatching on s->mail_state first and
// s->command second. The command functions store what they learn in the session and return a code:
// ZLV_OK leaves a reply to send in s->out, ZLV_MAIL_INVALID_COMMAND refuses the command, and
// ZLV_DONE says that the credentials are complete. They share s->out, so a function that does not
// set it answers with plain +OK.
zlv_str_t zlv_pop3_greeting = zlv_string("+OK POP3 ready" CRLF);
zlv_str_t zlv_pop3_ok = zlv_string("+OK" CRLF);
zlv_str_t zlv_pop3_invalid_command = zlv_string("-ERR invalid command" CRLF);

// The POP3 front-end states.
enum {
    zlv_pop3_start = 0,
    zlv_pop3_user,
    zlv_pop3_passwd,
    // From here down the states are SASL steps: the next line is an answer to a challenge, not a
    // command, and the default case of zlv_mail_pop3_auth_state handles it.
    zlv_pop3_auth_login_username,
    zlv_pop3_auth_login_password,
    zlv_pop3_auth_plain,
    zlv_pop3_auth_cram_md5,
    zlv_pop3_auth_external,
    zlv_pop3_auth_xoauth2,
    zlv_pop3_auth_oauthbearer
};

// Gives the shared SASL code this protocol's state numbers and "+ " continuation lines.
// zlv_mail_auth_mechanism gets the table when AUTH names a mechanism, zlv_mail_auth_response when
// a later line arrives in one of those states.
const zlv_mail_sasl_t zlv_pop3_sasl = {zlv_pop3_auth_login_username,
                                       zlv_pop3_auth_login_password,
                                       zlv_pop3_auth_plain,
                                       zlv_pop3_auth_cram_md5,
                                       zlv_pop3_auth_external,
                                       zlv_pop3_auth_xoauth2,
                                       zlv_pop3_auth_oauthbearer,
                                       zlv_string("+ " CRLF),
                                       zlv_string("+ VXNlcm5hbWU6" CRLF),
                                       zlv_string("+ UGFzc3dvcmQ6" CRLF),
                                       "+ "};

inline zlv_mail_pop3_srv_conf_t *
zlv_pop3_conf(zlv_mail_session_t *s)
{
    return (zlv_mail_pop3_srv_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_pop3_module);
}

inline zlv_mail_ssl_conf_t *
zlv_pop3_ssl_conf(zlv_mail_session_t *s)
{
    return (zlv_mail_ssl_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_ssl_module);
}

// A copy of argument n in the connection's pool, refused when it holds a
// line end or NUL.
zlv_int_t
zlv_pop3_copy_arg(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t n, zlv_str_t *to)
{
    auto *arg = (zlv_str_t *) s->args.elts;

    // The proxy later writes the login and password into command lines of its own, so a line end
    // inside one would start a second command at the back end.
    if (!zlv_mail_credential_ok(&arg[n])) {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    to->len = arg[n].len;
    to->data = (u_char *) zlv_pnalloc(c->pool, to->len + 1);
    if (to->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(to->data, arg[n].data, to->len);

    return ZLV_OK;
}

zlv_int_t
zlv_mail_pop3_user(zlv_mail_session_t *s, zlv_connection_t *c)
{
    if (zlv_mail_starttls_only(s, c) || s->args.nelts != 1) {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    // s->login must be filled before the state changes: on failure the session stays in its
    // present state and PASS is still refused.
    zlv_int_t rc = zlv_pop3_copy_arg(s, c, 0, &s->login);
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "pop3 login: \"%V\"", &s->login);

    // In this state PASS, CAPA, QUIT and NOOP are accepted; a second USER is refused.
    s->mail_state = zlv_pop3_user;

    return ZLV_OK;
}

zlv_int_t
zlv_mail_pop3_pass(zlv_mail_session_t *s, zlv_connection_t *c)
{
    if (s->args.nelts != 1) {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    zlv_int_t rc = zlv_pop3_copy_arg(s, c, 0, &s->passwd);
    if (rc != ZLV_OK) {
        return rc;
    }

    // ZLV_DONE rather than ZLV_OK: name and password are both present now, so no +OK may go out
    // until the login has been decided.
    return ZLV_DONE;
}

void
zlv_mail_pop3_capa(zlv_mail_session_t *s, zlv_connection_t *c, bool stls)
{
    zlv_mail_pop3_srv_conf_t *pscf = zlv_pop3_conf(s);

    // STLS is offered only while the connection is plain and the caller allows it. After USER the
    // caller passes false, because the zlv_pop3_user state does not accept STLS.
    if (stls && c->ssl == nullptr) {
        zlv_mail_ssl_conf_t *sslcf = zlv_pop3_ssl_conf(s);

        if (sslcf->starttls == ZLV_MAIL_STARTTLS_ON) {
            s->out = pscf->starttls_capability;
            return;
        }

        if (sslcf->starttls == ZLV_MAIL_STARTTLS_ONLY) {
            s->out = pscf->starttls_only_capability;
            return;
        }
    }

    s->out = pscf->capability;
}

zlv_int_t
zlv_mail_pop3_stls(zlv_mail_session_t *s, zlv_connection_t *c)
{
    if (c->ssl == nullptr && zlv_pop3_ssl_conf(s)->starttls) {
        c->read->handler = zlv_mail_starttls_handler;
        // Emptying the buffer drops whatever the client sent in clear text behind STLS. Otherwise
        // those bytes would later be parsed as if they had arrived under TLS.
        s->buffer->pos = s->buffer->start;
        s->buffer->last = s->buffer->start;
        return ZLV_OK;
    }

    return ZLV_MAIL_INVALID_COMMAND;
}

zlv_int_t
zlv_mail_pop3_apop(zlv_mail_session_t *s, zlv_connection_t *c)
{
    if (zlv_mail_starttls_only(s, c) || s->args.nelts != 2
        || !(zlv_pop3_conf(s)->auth_methods & ZLV_MAIL_AUTH_APOP_ENABLED))
    {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    zlv_int_t rc = zlv_pop3_copy_arg(s, c, 0, &s->login);
    if (rc == ZLV_OK) {
        // The second argument of APOP is a digest over the greeting's salt and the shared secret,
        // yet it travels in s->passwd; s->auth_method, set below, tells the two meanings apart.
        rc = zlv_pop3_copy_arg(s, c, 1, &s->passwd);
    }

    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "pop3 apop: \"%V\" \"%V\"", &s->login, &s->passwd);

    s->auth_method = ZLV_MAIL_AUTH_APOP;

    return ZLV_DONE;
}

zlv_int_t
zlv_mail_pop3_auth(zlv_mail_session_t *s, zlv_connection_t *c)
{
    if (zlv_mail_starttls_only(s, c)) {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    zlv_mail_pop3_srv_conf_t *pscf = zlv_pop3_conf(s);

    // AUTH alone is a question, answered with the list of methods built at configuration time; it
    // starts no exchange.
    if (s->args.nelts == 0) {
        s->out = pscf->auth_capability;
        s->state = 0;
        return ZLV_OK;
    }

    return zlv_mail_auth_mechanism(s, c, pscf->auth_methods, &zlv_pop3_sasl);
}

} // namespace

void
zlv_mail_pop3_init_session(zlv_mail_session_t *s, zlv_connection_t *c)
{
    zlv_mail_pop3_srv_conf_t *pscf = zlv_pop3_conf(s);
    auto *cscf = (zlv_mail_core_srv_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_core_module);

    // Both mechanisms compute their digest over a salt, so it must exist before the greeting is
    // sent.
    if (pscf->auth_methods & (ZLV_MAIL_AUTH_APOP_ENABLED | ZLV_MAIL_AUTH_CRAM_MD5_ENABLED)) {
        if (zlv_mail_salt(s, c, cscf) != ZLV_OK) {
            zlv_mail_session_internal_server_error(s);
            return;
        }

        // "+OK POP3 ready" and the salt, which ends the line.
        size_t n = zlv_pop3_greeting.len - 2;

        // For the 16-byte greeting n is 14, which leaves out CR LF; the size is then 14, one space
        // and the salt.
        s->out.data = (u_char *) zlv_pnalloc(c->pool, n + 1 + s->salt.len);
        if (s->out.data == nullptr) {
            zlv_mail_session_internal_server_error(s);
            return;
        }

        u_char *p = zlv_cpymem(s->out.data, zlv_pop3_greeting.data, n);
        *p++ = ' ';
        p = zlv_cpymem(p, s->salt.data, s->salt.len);

        s->out.len = (size_t) (p - s->out.data);

    } else {
        s->out = zlv_pop3_greeting;
    }

    zlv_mail_greet(s, c, zlv_mail_pop3_init_protocol);
}

void
zlv_mail_pop3_init_protocol(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;
    zlv_mail_pop3_srv_conf_t *pscf = zlv_pop3_conf(s);
    size_t size = 128;

    if (pscf->auth_methods & (ZLV_MAIL_AUTH_XOAUTH2_ENABLED | ZLV_MAIL_AUTH_OAUTHBEARER_ENABLED)) {
        size = zlv_pagesize;
    }

    if (!zlv_mail_init_protocol_start(rev, size)) {
        return;
    }

    // The handler is replaced before the direct call, so later events skip the setup. The call
    // itself is needed because this event has already fired and its input may be waiting.
    c->read->handler = zlv_mail_pop3_auth_state;

    zlv_mail_pop3_auth_state(rev);
}

void
zlv_mail_pop3_auth_state(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;
    zlv_int_t rc;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "pop3 auth state");

    if (!zlv_mail_auth_state_read(rev, "pop3 send handler busy", &rc)) {
        return;
    }

    // The default answer, set before the dispatch so that USER, NOOP, QUIT and STLS need not set
    // one; CAPA and AUTH overwrite it.
    s->out = zlv_pop3_ok;

    if (rc == ZLV_OK) {
        switch (s->mail_state) {

        case zlv_pop3_start:
            switch (s->command) {
            case ZLV_POP3_USER:
                rc = zlv_mail_pop3_user(s, c);
                break;
            case ZLV_POP3_CAPA:
                zlv_mail_pop3_capa(s, c, true);
                break;
            case ZLV_POP3_QUIT:
                // The flags only mark the session; the +OK is still sent at the end of this
                // function.
                s->quit = 1;
                s->client_quit = 1;
                break;
            case ZLV_POP3_NOOP:
                break;
            case ZLV_POP3_STLS:
                rc = zlv_mail_pop3_stls(s, c);
                break;
            case ZLV_POP3_APOP:
                rc = zlv_mail_pop3_apop(s, c);
                break;
            case ZLV_POP3_AUTH:
                rc = zlv_mail_pop3_auth(s, c);
                break;
            default:
                rc = ZLV_MAIL_INVALID_COMMAND;
                break;
            }
            break;

        case zlv_pop3_user:
            switch (s->command) {
            case ZLV_POP3_PASS:
                rc = zlv_mail_pop3_pass(s, c);
                break;
            case ZLV_POP3_CAPA:
                zlv_mail_pop3_capa(s, c, false);
                break;
            case ZLV_POP3_QUIT:
                s->quit = 1;
                s->client_quit = 1;
                break;
            case ZLV_POP3_NOOP:
                break;
            default:
                rc = ZLV_MAIL_INVALID_COMMAND;
                break;
            }
            break;

        case zlv_pop3_passwd:
            break;

        default:
            rc = zlv_mail_auth_response(s, c, &zlv_pop3_sasl);
            break;
        }
    }

    // A true result means that the outcome has been dealt with, so neither the next command nor a
    // reply may be prepared here.
    if (zlv_mail_auth_state_result(s, c, rc, &zlv_pop3_invalid_command)) {
        return;
    }

    // The parsed command is cleared away before the reply is sent, so that the next line starts
    // with fresh arguments.
    zlv_mail_next_command(s);
    zlv_mail_auth_state_send(s, c);
}
