// zlv_mail_imap_handler.cpp -- the IMAP front end: the greeting,
// CAPABILITY, NOOP, LOGOUT, STARTTLS, and the logins LOGIN (with literals)
// and AUTHENTICATE, up to the hand-over to the authentication service.
//
// What is subtle:
// - A result carries the client's tag; continuation prompts ("+ ...") and
//   the literal continuation do not. A line that was invalid before its tag
//   ended is answered with the tag "* ".
// - The reply is assembled in the session's tagged_line, which grows only
//   when a reply is longer than any before.
// - While AUTHENTICATE goes on, the buffer is not compacted: the tag still
//   points into it.
#include "core/zlv_core.h"
#include "mail/zlv_mail.h"

namespace {

// The greeting, BYE and "* " strings are whole or start a line by themselves, while the OK and BAD
// texts begin with the bare word because zlv_mail_imap_auth_state puts the tag in front of them.
// Nothing is inserted between the two, so a tag must bring its own trailing space, as "* " does.
zlv_str_t zlv_imap_greeting = zlv_string("* OK IMAP4 ready" CRLF);
zlv_str_t zlv_imap_ok = zlv_string("OK completed" CRLF);
zlv_str_t zlv_imap_next = zlv_string("+ OK" CRLF);
zlv_str_t zlv_imap_bye = zlv_string("* BYE" CRLF);
zlv_str_t zlv_imap_invalid_command = zlv_string("BAD invalid command" CRLF);
zlv_str_t zlv_imap_star = zlv_string("* ");

// These are the values of s->mail_state. Any value other than zlv_imap_start means that the next
// client line is an answer within a login exchange and not a command.
enum {
    zlv_imap_start = 0,
    zlv_imap_auth_login_username,
    zlv_imap_auth_login_password,
    zlv_imap_auth_plain,
    zlv_imap_auth_cram_md5,
    zlv_imap_auth_external,
    zlv_imap_auth_xoauth2,
    zlv_imap_auth_oauthbearer
};

// The same table goes to zlv_mail_auth_mechanism and to zlv_mail_auth_response, so both agree on
// the states. Each prompt must begin with '+', since zlv_mail_imap_auth_state tests that byte to
// decide whether a reply gets a tag.
const zlv_mail_sasl_t zlv_imap_sasl = {zlv_imap_auth_login_username,
                                       zlv_imap_auth_login_password,
                                       zlv_imap_auth_plain,
                                       zlv_imap_auth_cram_md5,
                                       zlv_imap_auth_external,
                                       zlv_imap_auth_xoauth2,
                                       zlv_imap_auth_oauthbearer,
                                       zlv_string("+ " CRLF),
                                       zlv_string("+ VXNlcm5hbWU6" CRLF),
                                       zlv_string("+ UGFzc3dvcmQ6" CRLF),
                                       "+ "};

inline zlv_mail_imap_srv_conf_t *
zlv_imap_conf(zlv_mail_session_t *s)
{
    return (zlv_mail_imap_srv_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_imap_module);
}

inline zlv_mail_ssl_conf_t *
zlv_imap_ssl_conf(zlv_mail_session_t *s)
{
    return (zlv_mail_ssl_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_ssl_module);
}

// Copies a credential into the connection's pool. A refused credential returns before the target
// is touched, but a failed allocation leaves the target with a length and no data, so the caller
// has to reset it.
zlv_int_t
zlv_imap_copy(zlv_connection_t *c, const zlv_str_t *from, zlv_str_t *to)
{
    if (!zlv_mail_credential_ok(from)) {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    to->len = from->len;
    // The extra byte is not filled in, so the copy must be read by its length and not as a C
    // string.
    to->data = (u_char *) zlv_pnalloc(c->pool, from->len + 1);
    if (to->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(to->data, from->data, from->len);

    return ZLV_OK;
}

zlv_int_t
zlv_mail_imap_login(zlv_mail_session_t *s, zlv_connection_t *c)
{
    auto *arg = (zlv_str_t *) s->args.elts;

    // Exactly two arguments are required and the user name may not be empty; an empty password
    // passes this test and is left to zlv_mail_credential_ok.
    if (zlv_mail_starttls_only(s, c) || s->args.nelts != 2 || arg[0].len == 0) {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    zlv_int_t rc = zlv_imap_copy(c, &arg[0], &s->login);
    if (rc == ZLV_OK) {
        rc = zlv_imap_copy(c, &arg[1], &s->passwd);
    }

    // The user name may already be copied when the password is refused. Clearing its length keeps
    // a failed LOGIN from leaving half a credential pair in the session.
    if (rc != ZLV_OK) {
        s->login.len = 0;
        return rc;
    }

    // Only the user name is logged; keep the password out of this line.
    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "imap login:\"%V\"", &s->login);

    return ZLV_DONE;
}

zlv_int_t
zlv_mail_imap_authenticate(zlv_mail_session_t *s, zlv_connection_t *c)
{
    if (zlv_mail_starttls_only(s, c)) {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    return zlv_mail_auth_mechanism(s, c, zlv_imap_conf(s)->auth_methods, &zlv_imap_sasl);
}

} // namespace

// The greeting must be in s->out before zlv_mail_greet runs; that call also receives the handler
// for the client's first input.
void
zlv_mail_imap_init_session(zlv_mail_session_t *s, zlv_connection_t *c)
{
    s->out = zlv_imap_greeting;

    zlv_mail_greet(s, c, zlv_mail_imap_init_protocol);
}

void
zlv_mail_imap_init_protocol(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    if (!zlv_mail_init_protocol_start(rev, zlv_imap_conf(s)->client_buffer_size)) {
        return;
    }

    // Setting the handler serves later events only. The present event already stands for client
    // input, so the state handler is also called directly instead of waiting for another event.
    c->read->handler = zlv_mail_imap_auth_state;

    zlv_mail_imap_auth_state(rev);
}

void
zlv_mail_imap_auth_state(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;
    zlv_int_t rc;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "imap auth state");

    if (!zlv_mail_auth_state_read(rev, "imap send handler busy", &rc)) {
        return;
    }

    bool tagged = true;

    // These defaults are the reply to a plain success, which is why NOOP has nothing to do but
    // break. Other cases change s->text, s->out or rc.
    s->text.len = 0;
    s->out = zlv_imap_ok;

    // The command is only half read here. Returning early skips the resets at the end, so the tag,
    // the arguments and the parser state survive until the literal arrives.
    if (rc == ZLV_MAIL_IMAP_CONTINUE) {
        s->out = zlv_imap_next;
        zlv_mail_auth_state_send(s, c);
        return;
    }

    if (rc == ZLV_OK) {
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "imap auth command: %i",
                      (zlv_int_t) s->command);

        zlv_mail_imap_srv_conf_t *iscf = zlv_imap_conf(s);

        switch (s->mail_state) {

        case zlv_imap_start:
            switch (s->command) {

            case ZLV_IMAP_LOGIN:
                rc = zlv_mail_imap_login(s, c);
                break;

            case ZLV_IMAP_LOGOUT:
                s->quit = 1;
                s->client_quit = 1;
                // s->text goes out ahead of the tagged line, so a LOGOUT tagged "a1" gets "* BYE"
                // first and then "a1 OK completed".
                s->text = zlv_imap_bye;
                break;

            case ZLV_IMAP_CAPABILITY:
                s->text = iscf->capability;

                // With TLS active, or with STARTTLS off, the plain capability line chosen above
                // stands. Otherwise the line has to match the STARTTLS setting.
                if (c->ssl == nullptr) {
                    zlv_mail_ssl_conf_t *sslcf = zlv_imap_ssl_conf(s);

                    if (sslcf->starttls == ZLV_MAIL_STARTTLS_ON) {
                        s->text = iscf->starttls_capability;
                    } else if (sslcf->starttls == ZLV_MAIL_STARTTLS_ONLY) {
                        s->text = iscf->starttls_only_capability;
                    }
                }
                break;

            case ZLV_IMAP_NOOP:
                break;

            case ZLV_IMAP_STARTTLS:
                if (c->ssl == nullptr && zlv_imap_ssl_conf(s)->starttls) {
                    c->read->handler = zlv_mail_starttls_handler;
                    // Emptying the buffer drops bytes the client sent in clear text after
                    // STARTTLS, so they are not taken for commands once TLS is up.
                    s->buffer->pos = s->buffer->start;
                    s->buffer->last = s->buffer->start;
                } else {
                    rc = ZLV_MAIL_INVALID_COMMAND;
                }
                break;

            case ZLV_IMAP_AUTHENTICATE:
                rc = zlv_mail_imap_authenticate(s, c);
                // A continuation prompt goes untagged.
                tagged = !(rc == ZLV_OK && s->out.len >= 2 && s->out.data[0] == '+');
                break;

            default:
                rc = ZLV_MAIL_INVALID_COMMAND;
                break;
            }
            break;

        default:
            // No tag on what answers the LOGIN user name.
            tagged = s->mail_state != zlv_imap_auth_login_username;
            // The tag decision is made before this call because the shared code may move
            // s->mail_state on, for example from the user name to the password.
            rc = zlv_mail_auth_response(s, c, &zlv_imap_sasl);
            break;
        }
    }

    if (zlv_mail_auth_state_result(s, c, rc, &zlv_imap_invalid_command)) {
        return;
    }

    if (tagged) {
        zlv_str_t *tag = s->tag.len ? &s->tag : &zlv_imap_star;
        // With no s->text, a tag of "a1 " and the OK reply, this is 0 + 3 + 14 = 17 bytes; LOGOUT
        // adds the 7 bytes of its BYE line.
        size_t len = s->text.len + tag->len + s->out.len;

        // tagged_line.len is the capacity of the block, not the length of the current reply, which
        // is kept in s->out.len. A 17-byte reply after a longer one reuses the block.
        if (len > s->tagged_line.len) {
            s->tagged_line.data = (u_char *) zlv_pnalloc(c->pool, len);
            if (s->tagged_line.data == nullptr) {
                // The old capacity must not stay beside a null pointer, so it is cleared before
                // the connection is closed.
                s->tagged_line.len = 0;
                zlv_mail_close_connection(c);
                return;
            }

            s->tagged_line.len = len;
        }

        u_char *p = s->tagged_line.data;

        if (s->text.len) {
            p = zlv_cpymem(p, s->text.data, s->text.len);
        }

        p = zlv_cpymem(p, tag->data, tag->len);
        zlv_memcpy(p, s->out.data, s->out.len);

        // s->out is redirected only now, since it was the source of the last copy.
        s->out.data = s->tagged_line.data;
        s->out.len = len;
    }

    s->args.nelts = 0;

    if (s->state) {
        // AUTHENTICATE goes on: keep the tag and the bytes it points to.
        s->arg_start = s->buffer->pos;

    } else {
        zlv_mail_next_command(s);
        // An empty tag makes the next line fall back to "* " if it fails before its own tag is
        // read, instead of repeating this one. The old tag is already copied into tagged_line if
        // it was needed.
        s->tag.len = 0;
    }

    zlv_mail_auth_state_send(s, c);
}
