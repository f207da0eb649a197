// zlv_mail_sasl.cpp -- the APOP and CRAM-MD5 salt and the decoding of the
// SASL mechanisms PLAIN, LOGIN, CRAM-MD5, EXTERNAL, XOAUTH2 and
// OAUTHBEARER, shared by the three front ends.
//
// Each function takes one argument of the current line, fills the
// session's login and password (the digest for CRAM-MD5, the bearer token
// for XOAUTH2 and OAUTHBEARER) and says whether the login is complete;
// nothing is verified here, the authentication service decides.
//
// What is subtle:
// - A decoded login or password that holds CR, LF or NUL is refused: it
//   would end or split a command line towards the back end, and a log line.
// - Tokens and passwords are never written to the log, debug included.
// - After an XOAUTH2 or OAUTHBEARER refusal with a SASL error challenge, the
//   client's next line only confirms the end of the exchange; the held-back
//   error reply is sent then.
#include "core/zlv_core.h"
#include "mail/zlv_mail.h"

namespace {

// Decodes base64 argument n into `out` in the connection's pool: ZLV_OK,
// ZLV_ERROR or the invalid result after "client sent invalid base64
// encoding in AUTH <mech> command".
zlv_int_t
zlv_mail_decode(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t n, zlv_str_t *out,
                const char *mech)
{
    auto *arg = (zlv_str_t *) s->args.elts;

    // The count is tested before arg[n] is read, so a line with too few arguments gives the
    // invalid result instead of reading past the array.
    if (n >= s->args.nelts) {
        return ZLV_MAIL_INVALID_COMMAND;
    }

    // The extra byte keeps the request above zero even for an empty argument. The buffer belongs
    // to the connection's pool, and callers keep pointers into it instead of copying the decoded
    // text.
    out->data = (u_char *) zlv_pnalloc(c->pool, zlv_base64_decoded_length(arg[n].len) + 1);
    if (out->data == nullptr) {
        return ZLV_ERROR;
    }

    if (zlv_decode_base64(out, &arg[n]) != ZLV_OK) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0,
                      "client sent invalid base64 encoding in AUTH %s command", mech);
        return ZLV_MAIL_INVALID_COMMAND;
    }

    return ZLV_OK;
}

// Both credentials may go on a command line: the invalid result after
// "client sent invalid login in AUTH <mech> command" otherwise.
zlv_int_t
zlv_mail_check_credentials(zlv_mail_session_t *s, zlv_connection_t *c, const char *mech)
{
    if (zlv_mail_credential_ok(&s->login) && zlv_mail_credential_ok(&s->passwd)) {
        return ZLV_OK;
    }

    zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent invalid login in AUTH %s command", mech);

    // Only the lengths are cleared. That is enough to make both strings empty, so refused
    // credentials do not linger in the session.
    s->login.len = 0;
    s->passwd.len = 0;

    return ZLV_MAIL_INVALID_COMMAND;
}

// True if the len bytes at p begin with prefix, ignoring case. The length is compared first
// because p is a counted string: with len 3 and prefix "user=" the result is false before any byte
// is read.
bool
zlv_mail_starts_caseless(const u_char *p, size_t len, const char *prefix)
{
    size_t n = zlv_strlen(prefix);
    return len >= n && zlv_strncasecmp((u_char *) p, (u_char *) prefix, n) == 0;
}

// The answer to a SASL error challenge: ZLV_OK with the held-back error
// as the reply when the line is the expected one, else invalid.
zlv_int_t
zlv_mail_auth_sasl_cancel(zlv_mail_session_t *s, bool expected)
{
    // The quit flag put aside with the error takes effect now, whether or not the client's line
    // was the expected one.
    s->quit = s->auth_quit;

    if (!expected) {
        // A zero length marks that no error is pending. Without this, the next XOAUTH2 or
        // OAUTHBEARER attempt would be taken for the answer to an old challenge.
        s->auth_err.len = 0;
        return ZLV_MAIL_INVALID_COMMAND;
    }

    // The reply takes over pointer and length before auth_err.len is zeroed below; in the reverse
    // order an empty reply would go out. Resetting both states lets the session start over with a
    // fresh command.
    s->out = s->auth_err;
    s->state = 0;
    s->mail_state = 0;
    s->login.len = 0;
    s->passwd.len = 0;
    s->auth_err.len = 0;

    return ZLV_OK;
}

} // namespace

// Builds the salt line "<random.time@server_name>" with its CRLF in the connection's pool. The
// length kept in the session includes the CRLF, which zlv_mail_auth_cram_md5_salt relies on when
// it cuts two bytes off.
zlv_int_t
zlv_mail_salt(zlv_mail_session_t *s, zlv_connection_t *c, zlv_mail_core_srv_conf_t *cscf)
{
    // The 47 bytes cover all that surrounds the server name: four punctuation characters and CRLF
    // take 6, which leaves 41 for two decimal numbers of at most 20 characters each. A longer
    // format needs a larger constant.
    s->salt.data = (u_char *) zlv_pnalloc(c->pool, cscf->server_name.len + 47);
    if (s->salt.data == nullptr) {
        return ZLV_ERROR;
    }

    // The mask keeps 31 bits, so the number lies between 0 and 2147483647 and prints as at most
    // ten digits.
    zlv_uint_t random = (zlv_uint_t) zlv_random() & 0x7fffffff;

    s->salt.len = (size_t) (zlv_sprintf(s->salt.data, "<%ul.%T@%V>" CRLF, random, zlv_time(),
                                        &cscf->server_name)
                            - s->salt.data);

    return ZLV_OK;
}

// Writes the CRAM-MD5 challenge into s->out as prefix, base64 of the salt, CRLF. The salt must
// have been made by zlv_mail_salt beforehand.
zlv_int_t
zlv_mail_auth_cram_md5_salt(zlv_mail_session_t *s, zlv_connection_t *c, const char *prefix,
                            size_t len)
{
    assert(s->salt.len >= 2);

    zlv_str_t salt;
    salt.data = s->salt.data;
    // The CRLF is line framing and not part of the challenge, so it is left out of the encoded
    // text and added again after it.
    salt.len = s->salt.len - 2;

    // Example: a 2-byte prefix and a 30-byte salt without CRLF need 2 + 40 + 2 = 44 bytes.
    u_char *p = (u_char *) zlv_pnalloc(c->pool, len + zlv_base64_encoded_length(salt.len) + 2);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    s->out.data = p;
    zlv_memcpy(p, prefix, len);

    zlv_str_t encoded;
    encoded.data = p + len;
    zlv_encode_base64(&encoded, &salt);

    p = encoded.data + encoded.len;
    *p++ = CR;
    *p++ = LF;

    s->out.len = (size_t) (p - s->out.data);

    return ZLV_OK;
}

// Splits the decoded text at its first two NUL bytes into identity, login and password. Login and
// password point into the decoded buffer. Example: NUL "bob" NUL "pw" is 7 bytes; the login starts
// at offset 1 with length 3, the password at offset 5 with length 2.
zlv_int_t
zlv_mail_auth_plain(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t n)
{
    zlv_str_t plain;
    zlv_int_t rc = zlv_mail_decode(s, c, n, &plain, "PLAIN");

    if (rc != ZLV_OK) {
        return rc;
    }

    u_char *p = plain.data;
    u_char *last = p + plain.len;

    // The increment happens on the NUL too, so p ends up on the first byte of the login.
    while (p < last && *p++) {
        // the authorisation identity is not used
    }

    // Reached when there is no NUL at all or when nothing follows the first one.
    if (p == last) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent invalid login in AUTH PLAIN command");
        return ZLV_MAIL_INVALID_COMMAND;
    }

    s->login.data = p;

    while (p < last && *p) {
        p++;
    }

    // Without a second NUL there is no password field. A second NUL as the last byte is accepted
    // here and gives a password of length 0.
    if (p == last) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0,
                      "client sent invalid password in AUTH PLAIN command");
        return ZLV_MAIL_INVALID_COMMAND;
    }

    s->login.len = (size_t) (p++ - s->login.data);

    s->passwd.len = (size_t) (last - p);
    s->passwd.data = p;

    rc = zlv_mail_check_credentials(s, c, "PLAIN");
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail auth plain: \"%V\"", &s->login);

    return ZLV_DONE;
}

// Takes the first half of the LOGIN exchange. ZLV_OK means that the password is still to come; the
// callers have already set the prompt and the next state. Argument n is 1 on the AUTH line and 0
// on a line of its own.
zlv_int_t
zlv_mail_auth_login_username(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t n)
{
    auto *arg = (zlv_str_t *) s->args.elts;

    // This guard is needed because the argument count is otherwise tested only inside
    // zlv_mail_decode, further down.
    if (n < s->args.nelts) {
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail auth login username: \"%V\"", &arg[n]);
    }

    zlv_int_t rc = zlv_mail_decode(s, c, n, &s->login, "LOGIN");

    if (rc != ZLV_OK) {
        s->login.len = 0;
        return rc;
    }

    if (!zlv_mail_credential_ok(&s->login)) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent invalid login in AUTH LOGIN command");
        s->login.len = 0;
        return ZLV_MAIL_INVALID_COMMAND;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail auth login username: \"%V\"", &s->login);

    return ZLV_OK;
}

// Takes the second half of the LOGIN exchange, with the login still in the session from the
// previous line. ZLV_DONE tells the caller that both parts are present.
zlv_int_t
zlv_mail_auth_login_password(zlv_mail_session_t *s, zlv_connection_t *c)
{
    zlv_int_t rc = zlv_mail_decode(s, c, 0, &s->passwd, "LOGIN");

    if (rc != ZLV_OK) {
        s->passwd.len = 0;
        return rc;
    }

    rc = zlv_mail_check_credentials(s, c, "LOGIN");
    if (rc != ZLV_OK) {
        return rc;
    }

    return ZLV_DONE;
}

// Expects "login digest" once decoded, and lets both strings point into the same buffer. Example:
// "bob", a space and 32 digest characters make 36 bytes, giving lengths 3 and 32.
zlv_int_t
zlv_mail_auth_cram_md5(zlv_mail_session_t *s, zlv_connection_t *c)
{
    auto *arg = (zlv_str_t *) s->args.elts;

    if (s->args.nelts) {
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail auth cram-md5: \"%V\"", &arg[0]);
    }

    zlv_int_t rc = zlv_mail_decode(s, c, 0, &s->login, "CRAM-MD5");

    if (rc != ZLV_OK) {
        s->login.len = 0;
        return rc;
    }

    u_char *p = s->login.data;
    u_char *last = p + s->login.len;

    // The split is at the first space, so a login that itself holds a space leaves a remainder
    // longer than the digest and fails the length test below.
    while (p < last && *p != ' ') {
        p++;
    }

    if (p == last) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0,
                      "client sent invalid CRAM-MD5 hash in AUTH CRAM-MD5 command");
        s->login.len = 0;
        return ZLV_MAIL_INVALID_COMMAND;
    }

    s->login.len = (size_t) (p++ - s->login.data);

    s->passwd.len = (size_t) (last - p);
    s->passwd.data = p;

    // An MD5 digest in hexadecimal has 32 characters. Only the length is tested here, not whether
    // the characters are hexadecimal.
    if (s->passwd.len != 32) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0,
                      "client sent invalid CRAM-MD5 hash in AUTH CRAM-MD5 command");
        s->login.len = 0;
        s->passwd.len = 0;
        return ZLV_MAIL_INVALID_COMMAND;
    }

    rc = zlv_mail_check_credentials(s, c, "CRAM-MD5");
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail auth cram-md5: \"%V\" \"%V\"", &s->login,
                  &s->passwd);

    // The method is recorded only after every check has passed, so a refused line leaves the
    // earlier value in place.
    s->auth_method = ZLV_MAIL_AUTH_CRAM_MD5;

    return ZLV_DONE;
}

zlv_int_t
zlv_mail_auth_external(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t n)
{
    auto *arg = (zlv_str_t *) s->args.elts;

    if (n < s->args.nelts) {
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail auth external: \"%V\"", &arg[n]);
    }

    zlv_int_t rc = zlv_mail_decode(s, c, n, &s->login, "EXTERNAL");

    if (rc != ZLV_OK) {
        s->login.len = 0;
        return rc;
    }

    // EXTERNAL carries a login only. Emptying the password keeps one from an earlier attempt in
    // this session from going along with the new login.
    s->passwd.len = 0;
    s->passwd.data = nullptr;

    rc = zlv_mail_check_credentials(s, c, "EXTERNAL");
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail auth external: \"%V\"", &s->login);

    s->auth_method = ZLV_MAIL_AUTH_EXTERNAL;

    return ZLV_DONE;
}

// Parses "user=NAME", 0x01, "auth=Bearer TOKEN", 0x01, 0x01. With "bob" and "abc" the first field
// is 8 bytes and the rest after its separator is 12 + 3 + 2 = 17, so the token length is 17 - 14 =
// 3.
zlv_int_t
zlv_mail_auth_xoauth2(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t n)
{
    auto *arg = (zlv_str_t *) s->args.elts;

    // A pending error means that the client was sent a challenge, so this line is its answer and
    // must not be decoded as a new token. The expected answer is one empty argument.
    if (s->auth_err.len) {
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail auth xoauth2 cancel");

        return zlv_mail_auth_sasl_cancel(s, s->args.nelts == 1 && arg[0].len == 0);
    }

    zlv_str_t decoded;
    zlv_int_t rc = zlv_mail_decode(s, c, n, &decoded, "XOAUTH2");

    if (rc != ZLV_OK) {
        return rc;
    }

    u_char *p = decoded.data;
    u_char *last = p + decoded.len;

    while (p < last && *p != 0x01) {
        p++;
    }

    zlv_str_t login = {(size_t) (p - decoded.data), decoded.data};

    if (login.len < 5 || !zlv_mail_starts_caseless(login.data, login.len, "user=")) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent invalid login in AUTH XOAUTH2 command");
        return ZLV_MAIL_INVALID_COMMAND;
    }

    login.data += 5;
    login.len -= 5;

    // Without a separator p already equals last; stepping on would put it past the end. The rest
    // is then 0 and is refused as a token.
    if (p < last) {
        p++;
    }

    size_t rest = (size_t) (last - p);

    // The order of the tests matters: rest is unsigned, so it must be known to exceed 11 before 12
    // is subtracted, and at least 14 bytes must remain before the last two are read as the closing
    // separators.
    if (rest <= 11 || !zlv_mail_starts_caseless(p, rest, "auth=Bearer ") || rest - 12 < 2
        || last[-1] != 0x01 || last[-2] != 0x01)
    {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client sent invalid token in AUTH XOAUTH2 command");
        return ZLV_MAIL_INVALID_COMMAND;
    }

    // The session is written only once both fields have parsed, so a malformed line leaves the
    // stored login and password alone.
    s->login = login;
    s->passwd.data = p + 12;
    s->passwd.len = rest - 12 - 2;

    rc = zlv_mail_check_credentials(s, c, "XOAUTH2");
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail auth xoauth2: \"%V\"", &s->login);

    s->auth_method = ZLV_MAIL_AUTH_XOAUTH2;

    return ZLV_DONE;
}

// Works in three passes over one decoded buffer: find "a=" in the comma-separated header, find the
// bearer field among the 0x01-separated pairs, then unescape the login in place.
zlv_int_t
zlv_mail_auth_oauthbearer(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t n)
{
    auto *arg = (zlv_str_t *) s->args.elts;

    if (s->auth_err.len) {
        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail auth oauthbearer cancel");

        // The expected answer is compared in its encoded form, so nothing is decoded on this path.
        return zlv_mail_auth_sasl_cancel(
            s, s->args.nelts == 1 && zlv_mail_starts_caseless(arg[0].data, arg[0].len, "AQ=="));
    }

    zlv_str_t decoded;
    zlv_int_t rc = zlv_mail_decode(s, c, n, &decoded, "OAUTHBEARER");

    if (rc != ZLV_OK) {
        return rc;
    }

    u_char *p = decoded.data;
    u_char *last = p + decoded.len;
    zlv_str_t login = {0, nullptr};

    // The GS2 header: the first field is never the login.
    u_char *field = nullptr;

    // Example: in "n,a=bob," the comma at offset 1 sets field to 2, and the comma at offset 7
    // closes it, so the login starts at offset 4 with length 3. An empty "a=" is passed over, and
    // reaching 0x01 first leaves the login unset.
    for (; p < last; p++) {
        if (*p == 0x01) {
            break;
        }

        if (*p != ',') {
            continue;
        }

        if (field && p - field > 2 && zlv_mail_starts_caseless(field, (size_t) (p - field), "a=")) {
            login.data = field + 2;
            login.len = (size_t) (p - field - 2);
            // The break skips the loop's own increment, so p is moved past the comma by hand
            // before the next pass continues from it.
            p++;
            break;
        }

        field = p + 1;
    }

    if (login.data == nullptr) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0,
                      "client sent invalid login in AUTH OAUTHBEARER command");
        return ZLV_MAIL_INVALID_COMMAND;
    }

    // The key-value part: fields end at 0x01.
    zlv_str_t token = {0, nullptr};
    // Stays null until the first 0x01, so text in front of that separator is never tried as a
    // field.
    u_char *start = nullptr;

    for (; p < last; p++) {
        if (*p != 0x01) {
            continue;
        }

        // Other pairs are skipped in whatever order they come. The length must exceed 12, the size
        // of the prefix, so an empty token does not match, and a field that lacks its closing 0x01
        // is never examined.
        if (start && p - start > 12
            && zlv_mail_starts_caseless(start, (size_t) (p - start), "auth=Bearer "))
        {
            token.data = start + 12;
            token.len = (size_t) (p - start - 12);
            break;
        }

        start = p + 1;
    }

    if (token.data == nullptr) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0,
                      "client sent invalid token in AUTH OAUTHBEARER command");
        return ZLV_MAIL_INVALID_COMMAND;
    }

    // "=2C" is a comma, "=3D" an equals sign.
    u_char *dst = login.data;

    // Unescaping in place works because each escape shrinks from three bytes to one, so dst cannot
    // overtake src. Example: "a=2Cb" becomes "a,b" and the length drops from 5 to 3.
    for (u_char *src = login.data; src < login.data + login.len; src++) {
        if (*src != '=') {
            *dst++ = *src;
            continue;
        }

        // At least three bytes must remain before src[1] and src[2] are read; a login that ends in
        // "=2" is therefore refused.
        if (login.data + login.len - src >= 3 && src[1] == '2' && (src[2] == 'C' || src[2] == 'c'))
        {
            *dst++ = ',';

        } else if (login.data + login.len - src >= 3 && src[1] == '3'
                   && (src[2] == 'D' || src[2] == 'd')) {
            *dst++ = '=';

        } else {
            zlv_log_error(ZLV_LOG_INFO, c->log, 0,
                          "client sent invalid login in AUTH OAUTHBEARER command");
            return ZLV_MAIL_INVALID_COMMAND;
        }

        // Together with the loop's increment this passes all three bytes of the escape.
        src += 2;
    }

    login.len = (size_t) (dst - login.data);

    s->login = login;
    s->passwd = token;

    rc = zlv_mail_check_credentials(s, c, "OAUTHBEARER");
    if (rc != ZLV_OK) {
        return rc;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail auth oauthbearer: \"%V\"", &s->login);

    s->auth_method = ZLV_MAIL_AUTH_OAUTHBEARER;

    return ZLV_DONE;
}

// Handles the AUTH line itself. If the client's first response is already there as a second
// argument, it is decoded at once; otherwise a prompt goes into s->out and mail_state selects the
// step that zlv_mail_auth_response runs on the next line. ZLV_OK means that the exchange goes on,
// ZLV_DONE that the credentials are complete.
zlv_int_t
zlv_mail_auth_mechanism(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t methods,
                        const zlv_mail_sasl_t *sasl)
{
    switch (zlv_mail_auth_parse(s, c)) {

    case ZLV_MAIL_AUTH_LOGIN:
        s->out = sasl->username;
        s->mail_state = sasl->login_username;
        return ZLV_OK;

    case ZLV_MAIL_AUTH_LOGIN_USERNAME:
        s->out = sasl->password;
        s->mail_state = sasl->login_password;
        return zlv_mail_auth_login_username(s, c, 1);

    case ZLV_MAIL_AUTH_PLAIN:
        if (s->args.nelts == 2) {
            return zlv_mail_auth_plain(s, c, 1);
        }
        s->out = sasl->next;
        s->mail_state = sasl->plain;
        return ZLV_OK;

    case ZLV_MAIL_AUTH_CRAM_MD5:
        if (!(methods & ZLV_MAIL_AUTH_CRAM_MD5_ENABLED)) {
            return ZLV_MAIL_INVALID_COMMAND;
        }

        // A salt that the session already has is reused; otherwise one is made now. It has to stay
        // the same afterwards, since the client computes its digest from it.
        if (s->salt.data == nullptr) {
            auto *cscf =
                (zlv_mail_core_srv_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_core_module);

            if (zlv_mail_salt(s, c, cscf) != ZLV_OK) {
                return ZLV_ERROR;
            }
        }

        if (zlv_mail_auth_cram_md5_salt(s, c, sasl->prefix, zlv_strlen(sasl->prefix)) != ZLV_OK) {
            return ZLV_ERROR;
        }

        s->mail_state = sasl->cram_md5;
        return ZLV_OK;

    case ZLV_MAIL_AUTH_EXTERNAL:
        if (!(methods & ZLV_MAIL_AUTH_EXTERNAL_ENABLED)) {
            return ZLV_MAIL_INVALID_COMMAND;
        }
        if (s->args.nelts == 2) {
            return zlv_mail_auth_external(s, c, 1);
        }
        s->out = sasl->username;
        s->mail_state = sasl->external;
        return ZLV_OK;

    case ZLV_MAIL_AUTH_XOAUTH2:
        if (!(methods & ZLV_MAIL_AUTH_XOAUTH2_ENABLED)) {
            return ZLV_MAIL_INVALID_COMMAND;
        }
        // The state is set even when the token is on this line: if it is refused with an error
        // challenge, the client's next line has to come back to the same function. OAUTHBEARER
        // does likewise.
        s->mail_state = sasl->xoauth2;
        if (s->args.nelts == 2) {
            return zlv_mail_auth_xoauth2(s, c, 1);
        }
        s->out = sasl->next;
        return ZLV_OK;

    case ZLV_MAIL_AUTH_OAUTHBEARER:
        if (!(methods & ZLV_MAIL_AUTH_OAUTHBEARER_ENABLED)) {
            return ZLV_MAIL_INVALID_COMMAND;
        }
        s->mail_state = sasl->oauthbearer;
        if (s->args.nelts == 2) {
            return zlv_mail_auth_oauthbearer(s, c, 1);
        }
        s->out = sasl->next;
        return ZLV_OK;
    }

    // Any other result of zlv_mail_auth_parse ends up here as an invalid command.
    return ZLV_MAIL_INVALID_COMMAND;
}

// Continues an exchange on a line that holds only the client's response, hence argument 0
// throughout. The states come from the caller's table and are not constants, so they are compared
// one by one. A state that matches none of them returns ZLV_OK and changes nothing.
zlv_int_t
zlv_mail_auth_response(zlv_mail_session_t *s, zlv_connection_t *c, const zlv_mail_sasl_t *sasl)
{
    zlv_uint_t state = s->mail_state;

    if (state == sasl->login_username) {
        s->out = sasl->password;
        s->mail_state = sasl->login_password;
        return zlv_mail_auth_login_username(s, c, 0);
    }

    if (state == sasl->login_password) {
        return zlv_mail_auth_login_password(s, c);
    }

    if (state == sasl->plain) {
        return zlv_mail_auth_plain(s, c, 0);
    }

    if (state == sasl->cram_md5) {
        return zlv_mail_auth_cram_md5(s, c);
    }

    if (state == sasl->external) {
        return zlv_mail_auth_external(s, c, 0);
    }

    if (state == sasl->xoauth2) {
        return zlv_mail_auth_xoauth2(s, c, 0);
    }

    if (state == sasl->oauthbearer) {
        return zlv_mail_auth_oauthbearer(s, c, 0);
    }

    return ZLV_OK;
}
