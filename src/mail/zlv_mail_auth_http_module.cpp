// zlv_mail_auth_http_module.cpp -- the client of the HTTP authentication
// service: one HTTP/1.0 request per login describing the client and its
// credentials, and the answer's headers: the back end to use (and maybe a
// replaced login and password), a wait, or a refusal passed to the client.
//
// The request runs on an outgoing connection with a pool of its own; the
// client's input stays in its socket meanwhile. Only what the session
// needs later (login, password, the prepared replies) is copied into the
// client connection's pool.
//
// What is subtle:
// - The salt goes with APOP and CRAM-MD5 only, whose "password" is a digest
//   of it; the password is then forgotten and must come back as Auth-Pass.
//   A bearer token (XOAUTH2, OAUTHBEARER) is always sent.
// - The whole answer header must fit the 1024-byte buffer; a longer one,
//   like a server that closes early, fails the session.
// - WAIT answers in a row are bounded, and every delay the service asks for
//   is clamped, so that a broken service cannot park a session for ever.
// - Auth-User and Auth-Pass go on back-end command lines: a value holding
//   NUL is refused like a bad header.
#include "core/zlv_core.h"
#include "core/zlv_proxy_protocol.h"
#include "event/zlv_event_openssl_vars.h"
#include "mail/zlv_mail.h"

namespace {

// The longest delay taken from Auth-Wait, and the most WAIT answers in a
// row, before the session fails.
constexpr time_t ZLV_MAIL_AUTH_MAX_SLEEP = 60;
constexpr zlv_uint_t ZLV_MAIL_AUTH_MAX_WAITS = 10;

constexpr size_t ZLV_MAIL_AUTH_RESPONSE_SIZE = 1024;

// The settings of one server block. A null peer or null headers marks a directive that was not
// given, and the merge then takes the parent's value.
struct zlv_mail_auth_http_conf_t {
    // Set together with host_header and uri, and inherited together with them. The request code
    // uses this one address and does not go on to a second when it fails.
    zlv_addr_t *peer;
    zlv_msec_t timeout;
    zlv_flag_t pass_client_cert;
    zlv_str_t host_header;
    zlv_str_t uri;
    // The auth_http_header lines joined into ready request text, with a CRLF after each one. It is
    // built from headers during the merge.
    zlv_str_t header;
    zlv_array_t *headers;
    // Where the block was opened. It serves the merge error about a missing auth_http, which has
    // no directive of its own to point at.
    u_char *file;
    zlv_uint_t line;
};

struct zlv_mail_auth_http_ctx_t;

// The parser for the next bytes of the answer. ZLV_AGAIN asks for more input; after another result
// the context must not be touched, because it has been freed.
typedef zlv_int_t (*zlv_mail_auth_http_handler_pt)(zlv_mail_session_t *s,
                                                   zlv_mail_auth_http_ctx_t *ctx);

// One request and its half-read answer. The struct is allocated from its own pool, so destroying
// that pool frees the struct as well. It is found through the session's module context from
// zlv_mail_auth_http_init until the request ends.
struct zlv_mail_auth_http_ctx_t {
    // pos moves forward as parts of the request are sent, so a later write event goes on where the
    // last one stopped.
    zlv_buf_t *request;
    // The parsed names and values point into this buffer, so its contents must not be moved or
    // overwritten before the context goes.
    zlv_buf_t *response;
    zlv_peer_connection_t peer;
    zlv_mail_auth_http_handler_pt handler;
    // Where the current parser stopped. The status line and header parsers share it, each with its
    // own enum, so it has to be 0 when one hands over to the other.
    zlv_uint_t state;
    // These four pointers mark the header line being parsed. They live here and not in the parser
    // because one line may arrive over several reads.
    u_char *header_name_start;
    u_char *header_name_end;
    u_char *header_start;
    u_char *header_end;
    // addr, port and errmsg point into the response buffer and die with the request pool. What the
    // session needs from them is copied first.
    zlv_str_t addr;
    zlv_str_t port;
    // The refusal, and at the same time the sign that there is one: a non-zero length makes
    // zlv_mail_auth_http_header_done take the error path.
    zlv_str_t err;
    zlv_str_t errmsg;
    zlv_str_t errcode;
    zlv_str_t errsasl;
    // The pause from Auth-Wait in seconds. Zero, the value from zlv_pcalloc, means carry on
    // without a pause.
    time_t sleep;
    zlv_list_t headers; // of zlv_keyval_t
    zlv_pool_t *pool;
};

void zlv_mail_auth_http_write_handler(zlv_event_t *wev);
void zlv_mail_auth_http_read_handler(zlv_event_t *rev);
void zlv_mail_auth_http_dummy_handler(zlv_event_t *ev);
void zlv_mail_auth_http_block_read(zlv_event_t *rev);
void zlv_mail_auth_sleep_handler(zlv_event_t *rev);
void zlv_mail_auth_error(zlv_mail_session_t *s);
zlv_int_t zlv_mail_auth_http_process_status_line(zlv_mail_session_t *s,
                                                 zlv_mail_auth_http_ctx_t *ctx);
zlv_int_t zlv_mail_auth_http_process_headers(zlv_mail_session_t *s, zlv_mail_auth_http_ctx_t *ctx);

void *zlv_mail_auth_http_create_conf(zlv_conf_t *cf);
char *zlv_mail_auth_http_merge_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_mail_auth_http(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
// Two functions share this name. This one sets the directive; the other, defined further down,
// acts on a header of the answer. The parameter types tell them apart.
char *zlv_mail_auth_http_header(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

constexpr zlv_uint_t ZLV_MAIL_AUTH_CONF = ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF;

// The two setters of this module get offset 0 and write several fields themselves, while the
// generic slot setters need the offset of the one field they fill.
zlv_command_t zlv_mail_auth_http_commands[] = {

    {zlv_string("auth_http"), ZLV_MAIL_AUTH_CONF | ZLV_CONF_TAKE1, zlv_mail_auth_http,
     ZLV_MAIL_SRV_CONF_OFFSET, 0, nullptr},

    {zlv_string("auth_http_timeout"), ZLV_MAIL_AUTH_CONF | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_auth_http_conf_t, timeout), nullptr},

    {zlv_string("auth_http_header"), ZLV_MAIL_AUTH_CONF | ZLV_CONF_TAKE2, zlv_mail_auth_http_header,
     ZLV_MAIL_SRV_CONF_OFFSET, 0, nullptr},

    {zlv_string("auth_http_pass_client_cert"), ZLV_MAIL_AUTH_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_MAIL_SRV_CONF_OFFSET,
     offsetof(zlv_mail_auth_http_conf_t, pass_client_cert), nullptr},

    zlv_null_command};

zlv_mail_module_t zlv_mail_auth_http_module_ctx = {
    nullptr,                        // protocol
    nullptr,                        // create main configuration
    nullptr,                        // init main configuration
    zlv_mail_auth_http_create_conf, // create server configuration
    zlv_mail_auth_http_merge_conf   // merge server configuration
};

// Indexed directly by s->auth_method, so the order must follow the ZLV_MAIL_AUTH_* values. The
// first three methods are all reported to the service as "plain".
zlv_str_t zlv_mail_auth_http_method[] = {
    zlv_string("plain"),   zlv_string("plain"),       zlv_string("plain"),
    zlv_string("apop"),    zlv_string("cram-md5"),    zlv_string("external"),
    zlv_string("xoauth2"), zlv_string("oauthbearer"), zlv_string("none")};

// Stands in for Auth-Error-Code in an SMTP refusal when the service sent none.
zlv_str_t zlv_mail_smtp_errcode = zlv_string("535 5.7.0");

inline zlv_mail_auth_http_conf_t *
zlv_mail_auth_http_conf(zlv_mail_session_t *s)
{
    return (zlv_mail_auth_http_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_auth_http_module);
}

// Ends the request: the service connection and the request pool go, and
// the client gets the internal-error reply.
void
zlv_mail_auth_http_fail(zlv_mail_session_t *s, zlv_mail_auth_http_ctx_t *ctx)
{
    // The connection may be missing: connecting can fail before there is one, and
    // zlv_mail_auth_http_header_done closes it and clears the pointer before its own checks.
    if (ctx->peer.connection) {
        zlv_close_connection(ctx->peer.connection);
        ctx->peer.connection = nullptr;
    }

    // The session must lose its pointer before the pool goes, because ctx itself lives in that
    // pool. Callers have to return without using ctx again.
    zlv_mail_delete_ctx(s, zlv_mail_auth_http_module);
    zlv_destroy_pool(ctx->pool);

    zlv_mail_session_internal_server_error(s);
}

// The request pool goes (the session keeps only its copies).
void
zlv_mail_auth_http_done(zlv_mail_session_t *s, zlv_mail_auth_http_ctx_t *ctx)
{
    zlv_mail_delete_ctx(s, zlv_mail_auth_http_module);
    zlv_destroy_pool(ctx->pool);
}

// Works in two passes: with no destination zlv_escape_uri counts the bytes to escape, then it
// writes them. An escaped byte grows from one character to three, hence n * 2: a 10-byte text with
// 4 such bytes needs 10 + 8 = 18. The result has no terminating NUL.
zlv_int_t
zlv_mail_auth_http_escape(zlv_pool_t *pool, zlv_str_t *text, zlv_str_t *escaped)
{
    uintptr_t n = zlv_escape_uri(nullptr, text->data, text->len, ZLV_ESCAPE_MAIL_AUTH);

    // With nothing to escape the result shares the caller's bytes, so it is valid no longer than
    // the original text.
    if (n == 0) {
        *escaped = *text;
        return ZLV_OK;
    }

    escaped->len = text->len + n * 2;
    escaped->data = (u_char *) zlv_pnalloc(pool, escaped->len);
    if (escaped->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_escape_uri(escaped->data, text->data, text->len, ZLV_ESCAPE_MAIL_AUTH);

    return ZLV_OK;
}

struct zlv_mail_auth_ssl_t {
    zlv_str_t protocol;
    zlv_str_t cipher;
    zlv_str_t verify;
    zlv_str_t subject;
    zlv_str_t issuer;
    zlv_str_t serial;
    zlv_str_t fingerprint;
    zlv_str_t fingerprint256;
    zlv_str_t cert;
};

// Gathers the TLS facts for the request. A field that does not apply stays empty, and an empty
// field later means no header line, so the caller needs no other sign of what was found.
zlv_int_t
zlv_mail_auth_http_ssl(zlv_mail_session_t *s, zlv_pool_t *pool, zlv_mail_auth_ssl_t *t)
{
    zlv_connection_t *c = s->connection;

    zlv_memzero(t, sizeof(zlv_mail_auth_ssl_t));

    // Without TLS the zeroed struct is the complete answer: the lengths still go into the size sum
    // and add nothing.
    if (c->ssl == nullptr) {
        return ZLV_OK;
    }

    if (zlv_ssl_get_protocol(c, pool, &t->protocol) != ZLV_OK
        || zlv_ssl_get_cipher_name(c, pool, &t->cipher) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    // Both are terminated texts of the library.
    t->protocol.len = t->protocol.data ? zlv_strlen(t->protocol.data) : 0;
    t->cipher.len = t->cipher.data ? zlv_strlen(t->cipher.data) : 0;

    auto *sslcf = (zlv_mail_ssl_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_ssl_module);

    // With client verification off just the protocol and cipher are reported. This also makes
    // auth_http_pass_client_cert ineffective, since the certificate is read further down.
    if (sslcf->tls.verify == ZLV_MAIL_SSL_VERIFY_OFF) {
        return ZLV_OK;
    }

    if (zlv_ssl_get_client_verify(c, pool, &t->verify) != ZLV_OK
        || zlv_ssl_get_subject_dn(c, pool, &t->subject) != ZLV_OK
        || zlv_ssl_get_issuer_dn(c, pool, &t->issuer) != ZLV_OK
        || zlv_ssl_get_serial_number(c, pool, &t->serial) != ZLV_OK
        || zlv_ssl_get_fingerprint(c, pool, &t->fingerprint) != ZLV_OK
        || zlv_ssl_get_fingerprint_sha256(c, pool, &t->fingerprint256) != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    // The certificate goes through the same escaping as the credentials before it is put on a
    // header line.
    if (zlv_mail_auth_http_conf(s)->pass_client_cert) {
        zlv_str_t raw;

        if (zlv_ssl_get_raw_certificate(c, pool, &raw) != ZLV_OK
            || zlv_mail_auth_http_escape(pool, &raw, &t->cert) != ZLV_OK)
        {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// The request in one buffer sized for it; none when memory runs out.
zlv_buf_t *
zlv_mail_auth_http_create_request(zlv_mail_session_t *s, zlv_pool_t *pool,
                                  zlv_mail_auth_http_conf_t *ahcf)
{
    zlv_connection_t *c = s->connection;
    zlv_str_t login, passwd, host;

    // The escaped copies belong to the request. The session keeps its own login and password
    // unescaped for the back end.
    if (zlv_mail_auth_http_escape(pool, &s->login, &login) != ZLV_OK
        || zlv_mail_auth_http_escape(pool, &s->passwd, &passwd) != ZLV_OK
        || zlv_mail_auth_http_escape(pool, &s->host, &host) != ZLV_OK)
    {
        return nullptr;
    }

    zlv_mail_auth_ssl_t ssl;

    if (zlv_mail_auth_http_ssl(s, pool, &ssl) != ZLV_OK) {
        return nullptr;
    }

    auto *cscf = (zlv_mail_core_srv_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_core_module);

    // The salt belongs to the digest methods only.
    bool salted = (s->auth_method == ZLV_MAIL_AUTH_APOP || s->auth_method == ZLV_MAIL_AUTH_CRAM_MD5)
                  && s->salt.len;

    zlv_str_t *method = &zlv_mail_auth_http_method[s->auth_method];

    // One optional TLS header line. The name is a C string and the value a counted one, which is
    // why the format below mixes %s and %V.
    struct line_t {
        const char *name;
        zlv_str_t value;
    };

    // Optional lines are left out when their value is empty.
    size_t len =
        sizeof("GET  HTTP/1.0" CRLF) - 1 + ahcf->uri.len + sizeof("Host: " CRLF) - 1
        + ahcf->host_header.len + sizeof("Auth-Method: " CRLF) - 1 + method->len
        + sizeof("Auth-User: " CRLF) - 1 + login.len + sizeof("Auth-Pass: " CRLF) - 1 + passwd.len
        + sizeof("Auth-Salt: ") - 1 + s->salt.len + sizeof("Auth-Protocol: " CRLF) - 1
        + cscf->protocol->name.len + sizeof("Auth-Login-Attempt: " CRLF) - 1 + ZLV_INT_T_LEN
        + sizeof("Client-IP: " CRLF) - 1 + c->addr_text.len + sizeof("Client-Host: " CRLF) - 1
        + host.len + sizeof("Auth-SMTP-Helo: " CRLF) - 1 + s->smtp_helo.len
        + sizeof("Auth-SMTP-From: " CRLF) - 1 + s->smtp_from.len + sizeof("Auth-SMTP-To: " CRLF) - 1
        + s->smtp_to.len + sizeof("Auth-SSL: on" CRLF) - 1 + sizeof("Auth-SSL-Protocol: " CRLF) - 1
        + ssl.protocol.len + sizeof("Auth-SSL-Cipher: " CRLF) - 1 + ssl.cipher.len
        + sizeof("Auth-SSL-Verify: " CRLF) - 1 + ssl.verify.len + sizeof("Auth-SSL-Subject: " CRLF)
        - 1 + ssl.subject.len + sizeof("Auth-SSL-Issuer: " CRLF) - 1 + ssl.issuer.len
        + sizeof("Auth-SSL-Serial: " CRLF) - 1 + ssl.serial.len
        + sizeof("Auth-SSL-Fingerprint: " CRLF) - 1 + ssl.fingerprint.len
        + sizeof("Auth-SSL-Fingerprint-SHA256: " CRLF) - 1 + ssl.fingerprint256.len
        + sizeof("Auth-SSL-Cert: " CRLF) - 1 + ssl.cert.len + ahcf->header.len + sizeof(CRLF) - 1;

    // The ports are sized by their longest decimal form, the five digits of 65535, as the numbers
    // themselves are not known as text yet.
    if (c->proxy_protocol) {
        len += sizeof("Proxy-Protocol-Addr: " CRLF) - 1 + c->proxy_protocol->src_addr.len
               + sizeof("Proxy-Protocol-Port: " CRLF) - 1 + sizeof("65535") - 1
               + sizeof("Proxy-Protocol-Server-Addr: " CRLF) - 1 + c->proxy_protocol->dst_addr.len
               + sizeof("Proxy-Protocol-Server-Port: " CRLF) - 1 + sizeof("65535") - 1;
    }

    // The length is an upper bound, not the exact size: it counts the salt, the SMTP lines and the
    // TLS lines even when they are not written.
    zlv_buf_t *b = zlv_create_temp_buf(pool, len);
    if (b == nullptr) {
        return nullptr;
    }

    u_char *p = b->last;

    p = zlv_sprintf(p, "GET %V HTTP/1.0" CRLF, &ahcf->uri);
    p = zlv_sprintf(p, "Host: %V" CRLF, &ahcf->host_header);
    p = zlv_sprintf(p, "Auth-Method: %V" CRLF, method);
    p = zlv_sprintf(p, "Auth-User: %V" CRLF, &login);
    p = zlv_sprintf(p, "Auth-Pass: %V" CRLF, &passwd);

    // No CRLF is added after the salt, here or in the size sum. The salt has to bring its own line
    // end, or the next header would run into this one.
    if (salted) {
        p = zlv_sprintf(p, "Auth-Salt: %V", &s->salt);

        // The service must send the password back: it only had the digest.
        s->passwd.data = nullptr;
        // The length must go together with the pointer. A request repeated after WAIT escapes
        // s->passwd again and would otherwise read len bytes from a null pointer.
        s->passwd.len = 0;
    }

    p = zlv_sprintf(p, "Auth-Protocol: %V" CRLF, &cscf->protocol->name);
    p = zlv_sprintf(p, "Auth-Login-Attempt: %ui" CRLF, s->login_attempt);
    p = zlv_sprintf(p, "Client-IP: %V" CRLF, &c->addr_text);

    if (host.len) {
        p = zlv_sprintf(p, "Client-Host: %V" CRLF, &host);
    }

    if (c->proxy_protocol) {
        p = zlv_sprintf(p, "Proxy-Protocol-Addr: %V" CRLF, &c->proxy_protocol->src_addr);
        p = zlv_sprintf(p, "Proxy-Protocol-Port: %d" CRLF, (int) c->proxy_protocol->src_port);
        p = zlv_sprintf(p, "Proxy-Protocol-Server-Addr: %V" CRLF, &c->proxy_protocol->dst_addr);
        p = zlv_sprintf(p, "Proxy-Protocol-Server-Port: %d" CRLF,
                        (int) c->proxy_protocol->dst_port);
    }

    // The envelope is reported when the client did not authenticate, since the service then has no
    // login to decide by.
    if (s->auth_method == ZLV_MAIL_AUTH_NONE) {
        p = zlv_sprintf(p, "Auth-SMTP-Helo: %V" CRLF, &s->smtp_helo);
        p = zlv_sprintf(p, "Auth-SMTP-From: %V" CRLF, &s->smtp_from);
        p = zlv_sprintf(p, "Auth-SMTP-To: %V" CRLF, &s->smtp_to);
    }

    if (c->ssl) {
        p = zlv_cpymem(p, "Auth-SSL: on" CRLF, sizeof("Auth-SSL: on" CRLF) - 1);

        line_t lines[] = {
            {"Auth-SSL-Protocol", ssl.protocol},
            {"Auth-SSL-Cipher", ssl.cipher},
            {"Auth-SSL-Verify", ssl.verify},
            {"Auth-SSL-Subject", ssl.subject},
            {"Auth-SSL-Issuer", ssl.issuer},
            {"Auth-SSL-Serial", ssl.serial},
            {"Auth-SSL-Fingerprint", ssl.fingerprint},
            {"Auth-SSL-Fingerprint-SHA256", ssl.fingerprint256},
            {"Auth-SSL-Cert", ssl.cert},
        };

        // Lines with an empty value are skipped, so the service sees the verify and certificate
        // headers just when there is something to report.
        for (const line_t &l : lines) {
            if (l.value.len) {
                p = zlv_sprintf(p, "%s: %V" CRLF, l.name, &l.value);
            }
        }
    }

    // The configured lines already end in CRLF, so they are copied as they are and the blank line
    // that ends the request follows directly.
    if (ahcf->header.len) {
        p = zlv_cpymem(p, ahcf->header.data, ahcf->header.len);
    }

    *p++ = CR;
    *p++ = LF;

    // Ties the writes to the size sum. Whoever adds or lengthens a line above must add its length
    // to the sum too.
    assert((size_t) (p - b->start) <= len);

    b->last = p;

    return b;
}

} // namespace

// Starts one authentication request for the session and returns; the answer is handled later by
// events. It also serves as the retry after WAIT, so it builds a new pool, context and connection
// each time. After the call the session may already have been failed, so callers return at once.
void
zlv_mail_auth_http_init(zlv_mail_session_t *s)
{
    zlv_connection_t *c = s->connection;

    c->log->action = "in http auth state";

    // The request, the answer and the context are allocated here and released in one go when the
    // request ends. Until the context is registered, a failure has to destroy this pool by hand.
    zlv_pool_t *pool = zlv_create_pool(2048, c->log);
    if (pool == nullptr) {
        zlv_mail_session_internal_server_error(s);
        return;
    }

    auto *ctx = (zlv_mail_auth_http_ctx_t *) zlv_pcalloc(pool, sizeof(zlv_mail_auth_http_ctx_t));
    if (ctx == nullptr) {
        zlv_destroy_pool(pool);
        zlv_mail_session_internal_server_error(s);
        return;
    }

    ctx->pool = pool;

    zlv_mail_auth_http_conf_t *ahcf = zlv_mail_auth_http_conf(s);

    // Building the request also clears s->passwd for APOP and CRAM-MD5, so from here on the
    // session depends on an Auth-Pass in the answer.
    ctx->request = zlv_mail_auth_http_create_request(s, pool, ahcf);
    if (ctx->request == nullptr
        || zlv_list_init(&ctx->headers, pool, 8, sizeof(zlv_keyval_t)) != ZLV_OK)
    {
        zlv_destroy_pool(pool);
        zlv_mail_session_internal_server_error(s);
        return;
    }

    // Must come before connecting: from here on errors go through zlv_mail_auth_http_fail, and the
    // event handlers find the request through this context.
    zlv_mail_set_ctx(s, ctx, zlv_mail_auth_http_module);

    ctx->peer.sockaddr = ahcf->peer->sockaddr;
    ctx->peer.socklen = ahcf->peer->socklen;
    ctx->peer.name = &ahcf->peer->name;
    ctx->peer.get = zlv_event_get_peer;
    ctx->peer.log = c->log;
    ctx->peer.log_error = ZLV_ERROR_ERR;

    zlv_int_t rc = zlv_event_connect_peer(&ctx->peer);

    // The other results mean connected (ZLV_OK) or still connecting (ZLV_AGAIN). Both leave a
    // connection to set up below.
    if (rc == ZLV_ERROR || rc == ZLV_BUSY || rc == ZLV_DECLINED) {
        zlv_mail_auth_http_fail(s, ctx);
        return;
    }

    zlv_connection_t *pc = ctx->peer.connection;

    // The event handlers start from the connection and reach the session, and through it the
    // context, by this pointer.
    pc->data = s;
    pc->pool = c->pool;

    // From now until the answer is in, client input is left unread. A later step has to install
    // another read handler, or the client would stay blocked.
    c->read->handler = zlv_mail_auth_http_block_read;
    pc->read->handler = zlv_mail_auth_http_read_handler;
    pc->write->handler = zlv_mail_auth_http_write_handler;

    ctx->handler = zlv_mail_auth_http_process_status_line;

    // The read timer is set here once and not renewed by the read handler, so the whole exchange
    // must finish within auth_http_timeout, 60 seconds by default.
    zlv_event_add_timer(pc->read, ahcf->timeout);
    zlv_event_add_timer(pc->write, ahcf->timeout);

    // When the connection is up at once, no write event need be waited for. This comes last
    // because a failed send frees the context.
    if (rc == ZLV_OK) {
        zlv_mail_auth_http_write_handler(pc->write);
    }
}

namespace {

// The request of a service connection's event; none when the event timed
// out and the request was failed.
zlv_mail_auth_http_ctx_t *
zlv_mail_auth_http_event_ctx(zlv_event_t *ev)
{
    auto *c = (zlv_connection_t *) ev->data;
    auto *s = (zlv_mail_session_t *) c->data;
    auto *ctx = (zlv_mail_auth_http_ctx_t *) zlv_mail_get_module_ctx(s, zlv_mail_auth_http_module);

    // Either timer ends the whole request, not just its own direction. The session has been
    // answered by then, so the handlers return on a null result.
    if (ev->timedout) {
        zlv_log_error(ZLV_LOG_ERR, ev->log, ZLV_ETIMEDOUT, "auth http server %V timed out",
                      ctx->peer.name);
        zlv_mail_auth_http_fail(s, ctx);
        return nullptr;
    }

    return ctx;
}

// Sends what is left of the request. It may run several times: each run starts at request->pos and
// moves it by the number of bytes the socket took.
void
zlv_mail_auth_http_write_handler(zlv_event_t *wev)
{
    auto *c = (zlv_connection_t *) wev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, wev->log, 0, "mail auth http write handler");

    zlv_mail_auth_http_ctx_t *ctx = zlv_mail_auth_http_event_ctx(wev);
    if (ctx == nullptr) {
        return;
    }

    size_t size = (size_t) (ctx->request->last - ctx->request->pos);

    ssize_t n = c->send(c, ctx->request->pos, size);

    if (n == ZLV_ERROR) {
        zlv_mail_auth_http_fail(s, ctx);
        return;
    }

    if (n > 0) {
        ctx->request->pos += n;

        if (n == (ssize_t) size) {
            // Write events can still be reported while the answer is awaited. The dummy handler
            // absorbs them, as this handler would try to send an empty rest.
            wev->handler = zlv_mail_auth_http_dummy_handler;

            // With the request sent, the read timer alone watches over the service.
            if (wev->timer_set) {
                zlv_event_del_timer(wev);
            }

            if (zlv_handle_write_event(wev, 0) != ZLV_OK) {
                zlv_mail_auth_http_fail(s, ctx);
            }

            return;
        }
    }

    // Reached when the socket took a part or nothing. The timer from the start normally still runs
    // and is not extended, so a slow service gets no extra time.
    if (!wev->timer_set) {
        zlv_event_add_timer(wev, zlv_mail_auth_http_conf(s)->timeout);
    }

    if (zlv_handle_write_event(wev, 0) != ZLV_OK) {
        zlv_mail_auth_http_fail(s, ctx);
    }
}

// Reads until the socket is empty or the header is complete, passing new bytes to the current
// parser after each read. A body after the header is not waited for: the connection is closed as
// soon as the empty line is seen.
void
zlv_mail_auth_http_read_handler(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail auth http read handler");

    zlv_mail_auth_http_ctx_t *ctx = zlv_mail_auth_http_event_ctx(rev);
    if (ctx == nullptr) {
        return;
    }

    // Allocated on the first read event and kept for the later ones, which append to it.
    if (ctx->response == nullptr) {
        ctx->response = zlv_create_temp_buf(ctx->pool, ZLV_MAIL_AUTH_RESPONSE_SIZE);
        if (ctx->response == nullptr) {
            zlv_mail_auth_http_fail(s, ctx);
            return;
        }
    }

    for (;;) {
        size_t room = (size_t) (ctx->response->end - ctx->response->last);

        // This test comes before the read, so a header whose last byte is number 1024 has already
        // been handled. A 1024-byte start without the empty line fails here, before recv could be
        // called with no room.
        if (room == 0) {
            // The header did not end within the buffer.
            zlv_log_error(ZLV_LOG_ERR, rev->log, 0,
                          "auth http server %V sent too long response header", ctx->peer.name);
            zlv_mail_auth_http_fail(s, ctx);
            return;
        }

        ssize_t n = c->recv(c, ctx->response->last, room);

        if (n > 0) {
            ctx->response->last += n;

            zlv_int_t rc = ctx->handler(s, ctx);

            if (rc == ZLV_AGAIN) {
                continue;
            }

            // ZLV_DONE or ZLV_ERROR: the context is gone.
            return;
        }

        // The context stays as it is, with the parser state saved, and the next read event goes on
        // from there.
        if (n == ZLV_AGAIN) {
            if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
                zlv_mail_auth_http_fail(s, ctx);
            }
            return;
        }

        if (n == 0) {
            zlv_log_error(ZLV_LOG_ERR, rev->log, 0,
                          "auth http server %V prematurely closed connection", ctx->peer.name);
        }

        // Both a closed connection and a read error end here. An answer has to finish with an
        // empty line; closing the connection does not stand in for it.
        zlv_mail_auth_http_fail(s, ctx);
        return;
    }
}

// Skips the status line if there is one, then goes straight on with the headers already in the
// buffer. The status code is not looked at: the outcome is taken from the Auth-* headers, even in
// an answer with a 500 status.
zlv_int_t
zlv_mail_auth_http_process_status_line(zlv_mail_session_t *s, zlv_mail_auth_http_ctx_t *ctx)
{
    // The first five values double as indexes into "HTTP/", so their order matters. 'H' is
    // expected in state 0 and '/' in state 4; after it the rest of the line is skipped.
    enum { sw_start = 0, sw_H, sw_HT, sw_HTT, sw_HTTP, sw_skip, sw_almost_done };

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, s->connection->log, 0, "mail auth http process status line");

    zlv_uint_t state = ctx->state;
    u_char *p;

    for (p = ctx->response->pos; p < ctx->response->last; p++) {
        u_char ch = *p;

        switch (state) {

        case sw_start:
        case sw_H:
        case sw_HT:
        case sw_HTT:
        case sw_HTTP:
            if (ch == (u_char) "HTTP/"[state]) {
                state++;
                if (state > sw_HTTP) {
                    state = sw_skip;
                }
                break;
            }

            // No status line: the header starts right away.
            ctx->response->pos = ctx->response->start;
            ctx->state = 0;
            ctx->handler = zlv_mail_auth_http_process_headers;
            return zlv_mail_auth_http_process_headers(s, ctx);

        case sw_skip:
            if (ch == CR) {
                state = sw_almost_done;
            } else if (ch == LF) {
                goto done;
            }
            break;

        case sw_almost_done:
            if (ch == LF) {
                goto done;
            }

            zlv_log_error(ZLV_LOG_ERR, s->connection->log, 0,
                          "auth http server %V sent invalid response", ctx->peer.name);
            zlv_mail_auth_http_fail(s, ctx);
            return ZLV_ERROR;
        }
    }

    // Everything up to here has been consumed. The next call starts with the new bytes in the
    // saved state.
    ctx->response->pos = p;
    ctx->state = state;

    return ZLV_AGAIN;

done:

    ctx->response->pos = p + 1;
    ctx->state = 0;
    ctx->handler = zlv_mail_auth_http_process_headers;

    // Must be called directly: the headers may have come in the same read as the status line, and
    // then no further event would announce them.
    return zlv_mail_auth_http_process_headers(s, ctx);
}

// One header line: ZLV_OK (a line), ZLV_DONE (the empty line), ZLV_AGAIN
// or ZLV_ERROR (invalid).
zlv_int_t
zlv_mail_auth_http_parse_header_line(zlv_mail_session_t *s, zlv_mail_auth_http_ctx_t *ctx)
{
    // Unlike the status line parser, this one neither logs nor ends the request on an error. The
    // caller does both, so the context is still valid after ZLV_ERROR.
    enum {
        sw_start = 0,
        sw_name,
        sw_space_before_value,
        sw_value,
        sw_space_after_value,
        sw_almost_done,
        sw_header_almost_done
    };

    // A line may be split at any byte. The state and the four pointers in ctx carry it over, so
    // "Auth-St" in one read and "atus: OK" in the next give one header.
    zlv_uint_t state = ctx->state;
    u_char *p;

    for (p = ctx->response->pos; p < ctx->response->last; p++) {
        u_char ch = *p;

        switch (state) {

        case sw_start:
            if (ch == CR) {
                ctx->header_end = p;
                state = sw_header_almost_done;
                break;
            }

            if (ch == LF) {
                ctx->header_end = p;
                goto header_done;
            }

            // A name has to begin with a letter or digit; a '-' is accepted from the second
            // character on. A line starting with a space, as in a folded header, is therefore
            // invalid.
            if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) {
                ctx->header_name_start = p;
                state = sw_name;
                break;
            }

            return ZLV_ERROR;

        case sw_name:
            if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')
                || ch == '-') {
                break;
            }

            if (ch == ':') {
                ctx->header_name_end = p;
                state = sw_space_before_value;
                break;
            }

            // A line without a colon is accepted as a name with an empty value: "X-Flag" gives
            // that key and a value of length 0.
            if (ch == CR || ch == LF) {
                ctx->header_name_end = p;
                ctx->header_start = p;
                ctx->header_end = p;

                if (ch == LF) {
                    goto done;
                }

                state = sw_almost_done;
                break;
            }

            return ZLV_ERROR;

        case sw_space_before_value:
            if (ch == ' ') {
                break;
            }

            // Nothing but spaces after the colon also gives an empty value, with start and end at
            // the same byte.
            if (ch == CR || ch == LF) {
                ctx->header_start = p;
                ctx->header_end = p;

                if (ch == LF) {
                    goto done;
                }

                state = sw_almost_done;
                break;
            }

            ctx->header_start = p;
            state = sw_value;
            break;

        case sw_value:
            if (ch == ' ') {
                // A provisional end: if the line ends after these spaces they are cut off. For "OK
                // " the end stays behind the K.
                ctx->header_end = p;
                state = sw_space_after_value;
                break;
            }

            if (ch == CR || ch == LF) {
                ctx->header_end = p;

                if (ch == LF) {
                    goto done;
                }

                state = sw_almost_done;
            }
            break;

        case sw_space_after_value:
            if (ch == ' ') {
                break;
            }

            if (ch == CR) {
                state = sw_almost_done;
                break;
            }

            if (ch == LF) {
                goto done;
            }

            // The space was inside the value, so scanning goes on and header_end is set anew
            // later. "Bad login" thus keeps both words.
            state = sw_value;
            break;

        // A CR has to be followed by LF at once; a single CR in a line is an error here and not
        // part of the value.
        case sw_almost_done:
            if (ch == LF) {
                goto done;
            }
            return ZLV_ERROR;

        case sw_header_almost_done:
            if (ch == LF) {
                goto header_done;
            }
            return ZLV_ERROR;
        }
    }

    ctx->response->pos = p;
    ctx->state = state;

    return ZLV_AGAIN;

done:

    ctx->response->pos = p + 1;
    ctx->state = sw_start;

    return ZLV_OK;

header_done:

    ctx->response->pos = p + 1;
    ctx->state = sw_start;

    return ZLV_DONE;
}

// The whole name must match, in upper or lower case: "auth-user" equals "Auth-User", while
// "Auth-User2" differs in length and is refused before the compare.
bool
zlv_mail_header_is(const zlv_str_t *name, const char *text)
{
    size_t n = zlv_strlen(text);
    return name->len == n && zlv_strncasecmp(name->data, (u_char *) text, n) == 0;
}

// Copies a value out of the response buffer. The extra byte is left unwritten and is not counted,
// so the copy must be used with its length and not as a C string. An empty value still gets
// non-null data, which counts as a password sent when s->passwd.data is tested.
zlv_int_t
zlv_mail_auth_http_copy(zlv_pool_t *pool, const zlv_str_t *from, zlv_str_t *to)
{
    to->data = (u_char *) zlv_pnalloc(pool, from->len + 1);
    if (to->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(to->data, from->data, from->len);
    to->len = from->len;

    return ZLV_OK;
}

// The prepared refusal for the client: "-ERR text", "<tag>NO text", or
// for SMTP the text alone until the code is known.
zlv_int_t
zlv_mail_auth_http_refusal(zlv_mail_session_t *s, zlv_mail_auth_http_ctx_t *ctx,
                           const zlv_str_t *value)
{
    // The reply is sent after the request pool has gone, possibly after a pause, so it has to live
    // as long as the client connection.
    zlv_pool_t *pool = s->connection->pool;

    ctx->errmsg = *value;

    switch (s->protocol) {

    case ZLV_MAIL_POP3_PROTOCOL:
        // For "Bad login" this is 5 + 9 + 2 = 16 bytes, the CRLF included and no terminating NUL
        // counted.
        ctx->err.len = sizeof("-ERR " CRLF) - 1 + value->len;
        ctx->err.data = (u_char *) zlv_pnalloc(pool, ctx->err.len);
        if (ctx->err.data == nullptr) {
            return ZLV_ERROR;
        }
        zlv_sprintf(ctx->err.data, "-ERR %V" CRLF, value);
        return ZLV_OK;

    case ZLV_MAIL_IMAP_PROTOCOL:
        // The format puts nothing between tag and NO, so the tag must hold its own space: "a1 "
        // and "Bad login" give "a1 NO Bad login", 3 + 5 + 9 = 17 bytes with the CRLF.
        ctx->err.len = s->tag.len + sizeof("NO " CRLF) - 1 + value->len;
        ctx->err.data = (u_char *) zlv_pnalloc(pool, ctx->err.len);
        if (ctx->err.data == nullptr) {
            return ZLV_ERROR;
        }
        zlv_sprintf(ctx->err.data, "%VNO %V" CRLF, &s->tag, value);
        return ZLV_OK;

    default:
        // Still a pointer into the response buffer. It marks the refusal until
        // zlv_mail_auth_http_header_done builds the real reply, because Auth-Error-Code may come
        // after Auth-Status.
        ctx->err = *value;
        return ZLV_OK;
    }
}

// Acts on one answer header. ZLV_OK or ZLV_ERROR (already failed).
zlv_int_t
zlv_mail_auth_http_header(zlv_mail_session_t *s, zlv_mail_auth_http_ctx_t *ctx,
                          const zlv_str_t *name, const zlv_str_t *value)
{
    zlv_connection_t *c = s->connection;

    // The status is just noted here and acted on once the header is complete, so the order in
    // which the service sends its headers does not matter.
    if (zlv_mail_header_is(name, "Auth-Status")) {
        // The match is exact and in upper case. A value such as "ok" is neither OK nor WAIT and is
        // taken as the text of a refusal.
        if (value->len == 2 && value->data[0] == 'O' && value->data[1] == 'K') {
            return ZLV_OK;
        }

        if (value->len == 4 && zlv_strncmp(value->data, "WAIT", 4) == 0) {
            // Kept in the session and not in ctx, because the sleep handler needs it after the
            // request has been freed.
            s->auth_wait = 1;
            return ZLV_OK;
        }

        return zlv_mail_auth_http_refusal(s, ctx, value);
    }

    if (zlv_mail_header_is(name, "Auth-Server")) {
        ctx->addr = *value;
        return ZLV_OK;
    }

    if (zlv_mail_header_is(name, "Auth-Port")) {
        ctx->port = *value;
        return ZLV_OK;
    }

    if (zlv_mail_header_is(name, "Auth-User") || zlv_mail_header_is(name, "Auth-Pass")) {
        // The name is known to be one of two, both nine characters long and different from index 5
        // on, so that letter tells them apart. Setting bit 0x20 makes the test independent of
        // case.
        bool user = name->len == sizeof("Auth-User") - 1 && (name->data[5] | 0x20) == 'u';

        if (!zlv_mail_credential_ok(value)) {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0,
                          "auth http server %V sent invalid header in response", ctx->peer.name);
            return ZLV_ERROR;
        }

        // The session's login or password is replaced right away, before the outcome of the answer
        // is known.
        return zlv_mail_auth_http_copy(c->pool, value, user ? &s->login : &s->passwd);
    }

    if (zlv_mail_header_is(name, "Auth-Wait")) {
        zlv_int_t n = zlv_atoi(value->data, value->len);

        // A value that is not a number leaves the delay unchanged. "300" is cut down to 60.
        if (n != ZLV_ERROR) {
            ctx->sleep = zlv_min((time_t) n, ZLV_MAIL_AUTH_MAX_SLEEP);
        }

        return ZLV_OK;
    }

    if (zlv_mail_header_is(name, "Auth-Error-Code")) {
        return zlv_mail_auth_http_copy(c->pool, value, &ctx->errcode);
    }

    if (zlv_mail_header_is(name, "Auth-Error-SASL")) {
        // A SASL error challenge makes sense for the bearer token methods alone; for the others
        // the header is dropped.
        if (s->auth_method != ZLV_MAIL_AUTH_XOAUTH2 && s->auth_method != ZLV_MAIL_AUTH_OAUTHBEARER)
        {
            return ZLV_OK;
        }

        const char *prefix = s->protocol == ZLV_MAIL_SMTP_PROTOCOL ? "334 " : "+ ";
        size_t plen = zlv_strlen(prefix);

        // The SMTP prefix has 4 characters and the other one 2. The 2 at the end is the CRLF.
        ctx->errsasl.len = plen + value->len + 2;
        ctx->errsasl.data = (u_char *) zlv_pnalloc(c->pool, ctx->errsasl.len);
        if (ctx->errsasl.data == nullptr) {
            return ZLV_ERROR;
        }

        zlv_sprintf(ctx->errsasl.data, "%s%V" CRLF, prefix, value);
        return ZLV_OK;
    }

    // Other headers are not an error. They stay in ctx->headers, where
    // zlv_mail_auth_http_header_value can find them.
    return ZLV_OK;
}

// Ends the request; when the service asked for a pause (Auth-Wait), the
// sleep handler carries on once it is over. Whether there is one: without,
// the caller carries on at once.
bool
zlv_mail_auth_http_pause(zlv_mail_session_t *s, zlv_mail_auth_http_ctx_t *ctx)
{
    zlv_connection_t *c = s->connection;
    // Read before the request is ended, since ctx is freed by the next call.
    time_t sleep = ctx->sleep;

    zlv_mail_auth_http_done(s, ctx);

    if (sleep == 0) {
        return false;
    }

    // The delay is at most 60 seconds, so at most 60000 ms. The client's read event is used as the
    // alarm because the service connection is already closed.
    zlv_event_add_timer(c->read, (zlv_msec_t) (sleep * 1000));
    c->read->handler = zlv_mail_auth_sleep_handler;

    return true;
}

// Everything after the end of the answer header. Always ZLV_DONE or
// ZLV_ERROR; the request's context is gone afterwards.
zlv_int_t
zlv_mail_auth_http_header_done(zlv_mail_session_t *s, zlv_mail_auth_http_ctx_t *ctx)
{
    zlv_connection_t *c = s->connection;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail auth http header done");

    // The service has nothing more to say. Clearing the pointer keeps a later
    // zlv_mail_auth_http_fail from closing the connection a second time.
    zlv_close_connection(ctx->peer.connection);
    ctx->peer.connection = nullptr;

    // A refusal is tested first, so it wins over a WAIT or a server address in the same answer.
    if (ctx->err.len) {
        zlv_log_error(ZLV_LOG_INFO, c->log, 0, "client login failed: \"%V\"", &ctx->errmsg);

        if (s->protocol == ZLV_MAIL_SMTP_PROTOCOL) {
            if (ctx->errcode.len == 0) {
                ctx->errcode = zlv_mail_smtp_errcode;
            }

            // Replaces the bare text by the full reply in the connection's pool. "535 5.7.0" and
            // "Bad login" make 9 + 9 + 3 = 21 bytes, the 3 being the space and the CRLF.
            ctx->err.len = ctx->errcode.len + ctx->errmsg.len + sizeof(" " CRLF) - 1;
            ctx->err.data = (u_char *) zlv_pnalloc(c->pool, ctx->err.len);
            if (ctx->err.data == nullptr) {
                zlv_mail_auth_http_fail(s, ctx);
                return ZLV_ERROR;
            }

            zlv_sprintf(ctx->err.data, "%V %V" CRLF, &ctx->errcode, &ctx->errmsg);
        }

        // These must reach the session before the pause below frees ctx. Their bytes are in the
        // connection's pool; only the structs are in the request's.
        s->out = ctx->errsasl;
        s->auth_err = ctx->err;
        s->auth_wait_count = 0;

        if (!zlv_mail_auth_http_pause(s, ctx)) {
            // Without a pause the refusal also asks the session to quit. After a pause the client
            // may log in again, the delay having slowed it down.
            s->auth_quit = 1;
            zlv_mail_auth_error(s);
        }

        return ZLV_DONE;
    }

    if (s->auth_wait) {
        // Ten answers in a row are accepted and the eleventh fails. The count starts again at 0
        // after a refusal or an answer without WAIT.
        if (++s->auth_wait_count > ZLV_MAIL_AUTH_MAX_WAITS) {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0, "auth http server %V sent too many WAIT answers",
                          ctx->peer.name);
            zlv_mail_auth_http_fail(s, ctx);
            return ZLV_ERROR;
        }

        if (!zlv_mail_auth_http_pause(s, ctx)) {
            // With a pause the sleep handler clears this flag. Without one it must be cleared
            // here, or the next answer would count as WAIT again whatever it says.
            s->auth_wait = 0;
            zlv_mail_auth_http_init(s);
        }

        return ZLV_DONE;
    }

    s->auth_wait_count = 0;

    if (ctx->addr.len == 0 || ctx->port.len == 0) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "auth http server %V did not send server or port",
                      ctx->peer.name);
        zlv_mail_auth_http_fail(s, ctx);
        return ZLV_ERROR;
    }

    // The pointer is null when the request carried a digest and no Auth-Pass came back. An SMTP
    // session may go on without a password.
    if (s->passwd.data == nullptr && s->protocol != ZLV_MAIL_SMTP_PROTOCOL) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "auth http server %V did not send password",
                      ctx->peer.name);
        zlv_mail_auth_http_fail(s, ctx);
        return ZLV_ERROR;
    }

    // The address and its name go to the proxy after the request pool is destroyed, so they are
    // allocated from the connection's pool.
    auto *peer = (zlv_addr_t *) zlv_pcalloc(c->pool, sizeof(zlv_addr_t));
    if (peer == nullptr) {
        zlv_mail_auth_http_fail(s, ctx);
        return ZLV_ERROR;
    }

    zlv_int_t rc = zlv_parse_addr(c->pool, peer, ctx->addr.data, ctx->addr.len);

    if (rc == ZLV_DECLINED) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0,
                      "auth http server %V sent invalid server address:\"%V\"", ctx->peer.name,
                      &ctx->addr);
    }

    if (rc != ZLV_OK) {
        zlv_mail_auth_http_fail(s, ctx);
        return ZLV_ERROR;
    }

    zlv_int_t port = zlv_atoi(ctx->port.data, ctx->port.len);

    // Port 0 is refused together with text that is not a number, so the cast below cannot cut the
    // value.
    if (port == ZLV_ERROR || port < 1 || port > 65535) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "auth http server %V sent invalid server port:\"%V\"",
                      ctx->peer.name, &ctx->port);
        zlv_mail_auth_http_fail(s, ctx);
        return ZLV_ERROR;
    }

    zlv_inet_set_port(peer->sockaddr, (zlv_in_port_t) port);

    // One more for the colon: a 9-byte address and port "143" give 13 bytes. The text is built now
    // because addr and port point into the response buffer.
    peer->name.len = ctx->addr.len + 1 + ctx->port.len;
    peer->name.data = (u_char *) zlv_pnalloc(c->pool, peer->name.len);
    if (peer->name.data == nullptr) {
        zlv_mail_auth_http_fail(s, ctx);
        return ZLV_ERROR;
    }

    zlv_sprintf(peer->name.data, "%V:%V", &ctx->addr, &ctx->port);

    // Runs before the request is ended, so the answer's headers can still be looked up during the
    // check.
    if (zlv_mail_limit_conn_handler(s) != ZLV_OK) {
        // It has answered the client.
        zlv_mail_auth_http_done(s, ctx);
        return ZLV_DONE;
    }

    zlv_mail_auth_http_done(s, ctx);

    zlv_mail_proxy_init(s, peer);

    return ZLV_DONE;
}

// Takes the complete header lines out of the buffer one after another until the input runs out,
// the empty line comes or something fails. On ZLV_DONE and ZLV_ERROR the context has been freed,
// here or in a function it calls.
zlv_int_t
zlv_mail_auth_http_process_headers(zlv_mail_session_t *s, zlv_mail_auth_http_ctx_t *ctx)
{
    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, s->connection->log, 0, "mail auth http process headers");

    for (;;) {
        zlv_int_t rc = zlv_mail_auth_http_parse_header_line(s, ctx);

        if (rc == ZLV_AGAIN) {
            return ZLV_AGAIN;
        }

        if (rc == ZLV_DONE) {
            return zlv_mail_auth_http_header_done(s, ctx);
        }

        if (rc == ZLV_ERROR) {
            zlv_log_error(ZLV_LOG_ERR, s->connection->log, 0,
                          "auth http server %V sent invalid header in response", ctx->peer.name);
            zlv_mail_auth_http_fail(s, ctx);
            return ZLV_ERROR;
        }

        // The header is kept before it is acted on. The list holds pointers and lengths, not
        // copies.
        auto *h = (zlv_keyval_t *) zlv_list_push(&ctx->headers);
        if (h == nullptr) {
            zlv_mail_auth_http_fail(s, ctx);
            return ZLV_ERROR;
        }

        h->key.data = ctx->header_name_start;
        h->key.len = (size_t) (ctx->header_name_end - ctx->header_name_start);
        h->value.data = ctx->header_start;
        h->value.len = (size_t) (ctx->header_end - ctx->header_start);

        // The password is left out of the debug log; the other headers are logged with their
        // values.
        if (zlv_mail_header_is(&h->key, "Auth-Pass")) {
            zlv_log_debug(ZLV_LOG_DEBUG_MAIL, s->connection->log, 0,
                          "mail auth http header: \"%V: ...\"", &h->key);
        } else {
            zlv_log_debug(ZLV_LOG_DEBUG_MAIL, s->connection->log, 0,
                          "mail auth http header: \"%V: %V\"", &h->key, &h->value);
        }

        if (zlv_mail_auth_http_header(s, ctx, &h->key, &h->value) != ZLV_OK) {
            zlv_mail_auth_http_fail(s, ctx);
            return ZLV_ERROR;
        }
    }
}

void
zlv_mail_auth_http_dummy_handler(zlv_event_t *ev)
{
    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, ev->log, 0, "mail auth http dummy handler");
}

// Stands in for the client's read handler while the request runs. It re-arms the event and reads
// nothing, so commands sent early wait in the socket until the login is decided.
void
zlv_mail_auth_http_block_read(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, rev->log, 0, "mail auth http block read");

    if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
        auto *ctx =
            (zlv_mail_auth_http_ctx_t *) zlv_mail_get_module_ctx(s, zlv_mail_auth_http_module);
        zlv_mail_auth_http_fail(s, ctx);
    }
}

// The client's read handler during a pause. The end of the pause comes as a timeout of the read
// event; other events are input that has come too early.
void
zlv_mail_auth_sleep_handler(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;
    auto *s = (zlv_mail_session_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "mail auth sleep handler");

    if (rev->timedout) {
        // The flag has to be cleared: the same event serves the next read handler, which would
        // otherwise take the end of the pause for a client timeout.
        rev->timedout = 0;

        // Tells the two kinds of pause apart: after WAIT the service is asked again, after a
        // refusal the prepared reply goes out. The flag is cleared first so that the new answer
        // starts without it.
        if (s->auth_wait) {
            s->auth_wait = 0;
            zlv_mail_auth_http_init(s);
            return;
        }

        zlv_mail_auth_error(s);
        return;
    }

    // The early input is left in the socket and the event is armed again, so the pause goes on.
    if (rev->active) {
        if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
            zlv_mail_close_connection(c);
        }
    }
}

// Sends the prepared refusal, or the SASL challenge that comes before it, and gives the client
// back to its protocol handler. It needs s->out and s->auth_err to be set and the request to have
// ended.
void
zlv_mail_auth_error(zlv_mail_session_t *s)
{
    zlv_connection_t *c = s->connection;
    auto *cscf = (zlv_mail_core_srv_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_core_module);

    // Put back in place of the blocking or sleep handler, so what the client sends next is read as
    // part of the login dialogue.
    c->read->handler = cscf->protocol->auth_state;
    s->auth_method = ZLV_MAIL_AUTH_PLAIN;
    c->log->action = "in auth state";

    if (s->out.len) {
        // A SASL error challenge: the front end adds the tag to the final
        // error when the client has answered it.
        if (s->auth_err.len >= s->tag.len) {
            // For IMAP the refusal begins with the tag, and sending it as it is would repeat the
            // tag: "a1 NO text" becomes "NO text".
            s->auth_err.data += s->tag.len;
            s->auth_err.len -= s->tag.len;
        }

    } else {
        // The final refusal goes out and the session returns to its starting state. Zero lengths
        // drop the old tag and credentials so that they cannot mix with the next attempt.
        s->out = s->auth_err;
        s->quit = s->auth_quit;
        s->auth_err.len = 0;
        s->state = 0;
        s->mail_state = 0;
        s->tag.len = 0;
        s->login.len = 0;
        s->passwd.len = 0;
    }

    zlv_mail_send(c->write);

    // Sending can end the session and destroy the connection, so this test must come before c is
    // used again.
    if (c->destroyed) {
        return;
    }

    zlv_event_add_timer(c->read, cscf->timeout);

    // Input that came while reading was blocked may already be waiting, and no new event need
    // announce it. The handler is therefore called directly.
    if (c->read->ready) {
        c->read->handler(c->read);
        return;
    }

    if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
        zlv_mail_close_connection(c);
    }
}

// --- configuration ---

void *
zlv_mail_auth_http_create_conf(zlv_conf_t *cf)
{
    auto *ahcf =
        (zlv_mail_auth_http_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_mail_auth_http_conf_t));
    if (ahcf == nullptr) {
        return nullptr;
    }

    // The unset markers let the merge tell a missing directive from a configured 0. The other
    // fields start as zero, which serves as their mark.
    ahcf->timeout = ZLV_CONF_UNSET_MSEC;
    ahcf->pass_client_cert = ZLV_CONF_UNSET;

    ahcf->file = cf->conf_file->file.name.data;
    ahcf->line = cf->conf_file->line;

    return ahcf;
}

// Fills the gaps of a server block from its parent and joins the extra headers into text, so that
// a login just has to copy them.
char *
zlv_mail_auth_http_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_mail_auth_http_conf_t *) parent;
    auto *conf = (zlv_mail_auth_http_conf_t *) child;

    // The three values describe one URL, so they are taken over together; host and path of one
    // block are not mixed with the address of another.
    if (conf->peer == nullptr) {
        conf->peer = prev->peer;
        conf->host_header = prev->host_header;
        conf->uri = prev->uri;

        if (conf->peer == nullptr) {
            zlv_log_error(ZLV_LOG_EMERG, cf->log, 0,
                          "no \"auth_http\" is defined for server in %s:%ui", conf->file,
                          conf->line);
            return ZLV_CONF_ERROR;
        }
    }

    zlv_conf_merge_msec_value(conf->timeout, prev->timeout, 60000);
    zlv_conf_merge_value(conf->pass_client_cert, prev->pass_client_cert, 0);

    // Headers are inherited as a whole list or not at all: a block with one auth_http_header of
    // its own gets none of the parent's.
    if (conf->headers == nullptr) {
        conf->headers = prev->headers;
        conf->header = prev->header;
    }

    // An inherited list may come without its text, in which case the text is built here for the
    // block that inherits it.
    if (conf->headers && conf->header.len == 0) {
        auto *h = (zlv_keyval_t *) conf->headers->elts;
        size_t len = 0;

        for (zlv_uint_t i = 0; i < conf->headers->nelts; i++) {
            // The twos are the ": " and the CRLF: key "X-Key" with value "abc" takes 5 + 2 + 3 + 2
            // = 12 bytes.
            len += h[i].key.len + 2 + h[i].value.len + 2;
        }

        u_char *p = (u_char *) zlv_pnalloc(cf->pool, len);
        if (p == nullptr) {
            return ZLV_CONF_ERROR;
        }

        conf->header.len = len;
        conf->header.data = p;

        for (zlv_uint_t i = 0; i < conf->headers->nelts; i++) {
            p = zlv_sprintf(p, "%V: %V" CRLF, &h[i].key, &h[i].value);
        }
    }

    return ZLV_CONF_OK;
}

// Turns the directive's URL into the address, Host value and path of the request. Parsing happens
// while the configuration is read, so a bad URL stops it there and not at a login.
char *
zlv_mail_auth_http(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *ahcf = (zlv_mail_auth_http_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_url_t u;
    zlv_memzero(&u, sizeof(zlv_url_t));

    u.url = value[1];
    u.default_port = 80;
    // Asks the parser to split off the path, which is needed for the request line.
    u.uri_part = 1;

    if (u.url.len >= 7 && zlv_strncmp(u.url.data, "http://", 7) == 0) {
        u.url.data += 7;
        u.url.len -= 7;
    }

    if (zlv_parse_url(cf->pool, &u) != ZLV_OK) {
        if (u.err) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s in auth_http \"%V\"", u.err, &u.url);
        }

        return ZLV_CONF_ERROR;
    }

    ahcf->peer = u.addrs;
    ahcf->host_header = u.host;
    ahcf->uri = u.uri;

    if (ahcf->uri.len == 0) {
        // The request line needs a path, so a URL without one asks for the root.
        ahcf->uri = zlv_string("/");
    }

    return ZLV_CONF_OK;
}

// Adds one name and value pair for the request. The directive may be repeated, and the headers are
// sent in the order given.
char *
zlv_mail_auth_http_header(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *ahcf = (zlv_mail_auth_http_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (ahcf->headers == nullptr) {
        ahcf->headers = zlv_array_create(cf->pool, 1, sizeof(zlv_keyval_t));
        if (ahcf->headers == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *h = (zlv_keyval_t *) zlv_array_push(ahcf->headers);
    if (h == nullptr) {
        return ZLV_CONF_ERROR;
    }

    h->key = value[1];
    h->value = value[2];

    return ZLV_CONF_OK;
}

} // namespace

// Looks up a header of the answer by name. The name must be in lower case with "_" for "-", as in
// "auth_server" for Auth-Server. A missing header, or a session without a running request, gives
// ZLV_OK and an empty value. A found value lives in the request's pool and must not be kept beyond
// the request.
zlv_int_t
zlv_mail_auth_http_header_value(zlv_mail_session_t *s, zlv_str_t *name, zlv_str_t *value)
{
    auto *ctx = (zlv_mail_auth_http_ctx_t *) zlv_mail_get_module_ctx(s, zlv_mail_auth_http_module);

    value->len = 0;
    value->data = nullptr;

    if (ctx == nullptr) {
        return ZLV_OK;
    }

    zlv_keyval_t *found[2] = {nullptr, nullptr};
    size_t len = 0;
    zlv_uint_t count = 0;

    // Header names compare lower case, with "_" for "-".
    auto matches = [&](const zlv_str_t *key) {
        if (key->len != name->len) {
            return false;
        }

        for (size_t i = 0; i < key->len; i++) {
            u_char ch = key->data[i];

            if (ch >= 'A' && ch <= 'Z') {
                ch = (u_char) (ch | 0x20);
            } else if (ch == '-') {
                ch = '_';
            }

            if (ch != name->data[i]) {
                return false;
            }
        }

        return true;
    };

    for (zlv_list_part_t *part = &ctx->headers.part; part; part = part->next) {
        auto *h = (zlv_keyval_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            if (matches(&h[i].key)) {
                if (count < 2) {
                    found[count] = &h[i];
                }
                count++;
                // Two extra for each value leave room for the separators. This is slightly more
                // than needed: "a" and "bc" count as 7, while "a, bc" takes 5.
                len += h[i].value.len + 2;
            }
        }
    }

    if (count == 0) {
        return ZLV_OK;
    }

    // A single match is returned without a copy and points into the response buffer.
    if (count == 1) {
        *value = found[0]->value;
        return ZLV_OK;
    }

    u_char *p = (u_char *) zlv_pnalloc(ctx->pool, len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    value->data = p;

    // A second walk over the same list, which joins the values in the order they arrived, however
    // many there are.
    for (zlv_list_part_t *part = &ctx->headers.part; part; part = part->next) {
        auto *h = (zlv_keyval_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            if (matches(&h[i].key)) {
                // The separator is left out while nothing has been written, so an empty first
                // value does not lead to a text starting with a comma.
                if (p != value->data) {
                    *p++ = ',';
                    *p++ = ' ';
                }
                p = zlv_cpymem(p, h[i].value.data, h[i].value.len);
            }
        }
    }

    // The real length, taken from what was written and not from the estimate.
    value->len = (size_t) (p - value->data);

    return ZLV_OK;
}

zlv_module_t zlv_mail_auth_http_module = {ZLV_MODULE_V1,
                                          &zlv_mail_auth_http_module_ctx, // module context
                                          zlv_mail_auth_http_commands,    // module directives
                                          ZLV_MAIL_MODULE,                // module type
                                          nullptr,                        // init master
                                          nullptr,                        // init module
                                          nullptr,                        // init process
                                          nullptr,                        // init thread
                                          nullptr,                        // exit thread
                                          nullptr,                        // exit process
                                          nullptr,                        // exit master
                                          ZLV_MODULE_V1_PADDING};
