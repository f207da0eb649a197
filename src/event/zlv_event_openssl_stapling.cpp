// zlv_event_openssl_stapling.cpp -- OCSP (RFC 6960) over plain HTTP/1.0.
//
// As a server the TLS layer staples: each certificate of a context keeps a
// DER response, read once from a file or fetched from the certificate's
// responder and refreshed in the background, and hands it to clients that
// ask for status. As a verifier it asks the responder about each
// certificate of a client's verified chain (or the leaf) before the
// handshake is reported finished, optionally remembering answers in a zone
// shared by the workers. Both use one exchange: its own pool and log
// context, an optional resolution, a connection to one responder address
// after another, a hand-built GET, a small status-line and header parser,
// and the library's checks of the answer.
//
// Subtle: a fetch for a staple never holds a handshake up; the handshake
// that started it goes on without a staple. Staples live in heap memory
// (they outlive every exchange) and are per worker. A revoked answer
// removes the staple rather than keeping the last good one. The shared
// cache keys serials as fixed-width numbers, so serials that differ only
// by trailing zero bytes do not meet. An exchange's handler may end the
// exchange: nothing touches it after the handler ran.
#include "event/zlv_event_openssl.h"

#include "core/zlv_buf.h"
#include "core/zlv_encode.h"
#include "core/zlv_file.h"
#include "core/zlv_hash.h"
#include "core/zlv_inet.h"
#include "core/zlv_resolver.h"
#include "core/zlv_times.h"
#include "event/zlv_event_connect.h"
#include "event/zlv_event_timer.h"

#include <openssl/ocsp.h>

#include <ctime>
#include <limits>

namespace {

// The expiry given to an answer that names no end. It compares later than a real clock reading, so
// a staple holding it stays servable. The refresh sum and the cache store test for it by value,
// because it is no date to calculate with.
constexpr time_t zlv_ssl_time_max = std::numeric_limits<time_t>::max();

// The library's certificate-status texts ("good", "revoked", "unknown").
const char *
zlv_ssl_cert_status_text(int status)
{
    return OCSP_cert_status_str(status);
}

} // namespace

// Attached to its certificate through ex-data and allocated from the configuration pool. The
// issuer is a counted reference and the staple bytes are heap memory, both released by the cleanup
// handler; cert, chain and cert_name are borrowed. An empty host means that nothing is ever
// fetched for this certificate.
struct zlv_ssl_stapling_t {
    zlv_str_t staple;
    zlv_msec_t timeout;

    zlv_resolver_t *resolver;
    zlv_msec_t resolver_timeout;

    zlv_addr_t *addrs;
    zlv_uint_t naddrs;
    zlv_str_t host;
    zlv_str_t uri;
    zlv_in_port_t port;

    SSL_CTX *lib_ctx;
    X509 *cert;
    X509 *issuer;
    STACK_OF(X509) * chain;

    u_char *cert_name;

    time_t valid_until;
    // Zero at start, so the first handshake that asks for status sets off a fetch. The response
    // handler moves it forward after success and failure alike.
    time_t refresh_at;

    unsigned verify : 1;
    // Set while an exchange for this staple is under way, so that many handshakes in that time
    // start one fetch and not one each.
    unsigned loading : 1;
};

// Found through the ex-data of the context; when it is not there, client certificates are not
// checked. An empty host means that each certificate names its own responder.
struct zlv_ssl_ocsp_conf_t {
    zlv_addr_t *addrs;
    zlv_uint_t naddrs;

    zlv_str_t host;
    zlv_str_t uri;
    zlv_in_port_t port;

    zlv_uint_t depth; // 1 the chain but its root, 2 the leaf

    zlv_shm_zone_t *shm_zone;

    zlv_resolver_t *resolver;
    zlv_msec_t resolver_timeout;
};

typedef void (*zlv_ssl_ocsp_handler_pt)(zlv_ssl_ocsp_ctx_t *ctx);

// One exchange for one certificate. The structure lies in its own pool, so zlv_ssl_ocsp_done()
// frees the structure along with everything it allocated. The certificates and the chain are
// borrowed from the staple or from the connection's check and must outlive the exchange.
struct zlv_ssl_ocsp_ctx_t {
    SSL_CTX *lib_ctx;

    X509 *cert;
    X509 *issuer;
    STACK_OF(X509) * chain;

    // Both are written by zlv_ssl_ocsp_check_response() and mean something only after it returned
    // ZLV_OK.
    int cert_status;
    time_t valid_until;

    u_char *cert_name;

    zlv_uint_t naddrs;
    // This index moves forward only, in zlv_ssl_ocsp_connect_peer() and zlv_ssl_ocsp_next_addr(),
    // so an exchange tries an address of its list once at most.
    zlv_uint_t addr_index;

    zlv_addr_t *addrs;
    zlv_str_t host;
    zlv_str_t uri;
    zlv_in_port_t port;

    zlv_resolver_t *resolver;
    zlv_msec_t resolver_timeout;
    // Set from the start of a resolution until its handler has released it; zlv_ssl_ocsp_done()
    // uses it to cancel a resolution still running.
    zlv_resolver_ctx_t *resolving;

    zlv_msec_t timeout;

    zlv_ssl_ocsp_handler_pt handler;
    void *data;

    // Filled by the cache lookup and used again by the store after the answer came, so the digests
    // are computed once per exchange.
    u_char key[ZLV_SSL_OCSP_KEY_SIZE];
    bool has_key;

    zlv_buf_t *request;
    zlv_buf_t *response;
    zlv_peer_connection_t peer;

    zlv_shm_zone_t *shm_zone;

    // Its name, value, status and body pointers point into the response buffer, which therefore
    // must not move while an answer is parsed.
    zlv_ssl_ocsp_http_t http;

    // Passed to OCSP_basic_verify(). Exchanges for client certificates leave it zero from the
    // zeroed allocation, which asks the library for its ordinary checks.
    unsigned long verify_flags;

    // Set once the responder's data has ended; until then a parsed header block does not count as
    // a full answer.
    unsigned done : 1;

    zlv_pool_t *pool;
    zlv_log_t *log;
};

namespace {

void zlv_ssl_stapling_cleanup(void *data);
zlv_int_t zlv_ssl_stapling_certificate(zlv_conf_t *cf, zlv_ssl_t *ssl, X509 *cert, zlv_str_t *file,
                                       zlv_str_t *responder, zlv_uint_t verify);
int zlv_ssl_stapling_status_cb(SSL *ssl_conn, void *data);
void zlv_ssl_stapling_response_handler(zlv_ssl_ocsp_ctx_t *ctx);

void zlv_ssl_ocsp_next_cert(zlv_connection_t *c);
void zlv_ssl_ocsp_result_handler(zlv_ssl_ocsp_ctx_t *ctx);
void zlv_ssl_ocsp_finish_check(zlv_connection_t *c);

zlv_ssl_ocsp_ctx_t *zlv_ssl_ocsp_new_ctx(zlv_log_t *log);
void zlv_ssl_ocsp_done(zlv_ssl_ocsp_ctx_t *ctx);
void zlv_ssl_ocsp_fail(zlv_ssl_ocsp_ctx_t *ctx);
void zlv_ssl_ocsp_send_request(zlv_ssl_ocsp_ctx_t *ctx);
void zlv_ssl_ocsp_resolved(zlv_resolver_ctx_t *resolve);
void zlv_ssl_ocsp_connect_peer(zlv_ssl_ocsp_ctx_t *ctx);
void zlv_ssl_ocsp_next_addr(zlv_ssl_ocsp_ctx_t *ctx);
void zlv_ssl_ocsp_write_handler(zlv_event_t *wev);
void zlv_ssl_ocsp_read_handler(zlv_event_t *rev);
void zlv_ssl_ocsp_idle_handler(zlv_event_t *ev);
zlv_int_t zlv_ssl_ocsp_check_response(zlv_ssl_ocsp_ctx_t *ctx);
zlv_int_t zlv_ssl_ocsp_cache_lookup(zlv_ssl_ocsp_ctx_t *ctx, int *status);
zlv_int_t zlv_ssl_ocsp_cache_store(zlv_ssl_ocsp_ctx_t *ctx);
u_char *zlv_ssl_ocsp_log_context(zlv_log_t *log, u_char *buf, size_t len);

bool
zlv_ssl_http_prefix(const zlv_str_t *url)
{
    return url->len >= sizeof("http://")
           && zlv_strncasecmp(url->data, (u_char *) "http://", 7) == 0;
}

// The first responder URL of the certificate's authority information, as
// a copy in `pool`; empty when there is none.
zlv_int_t
zlv_ssl_responder_url(zlv_pool_t *pool, X509 *cert, zlv_str_t *url)
{
    // Emptied first, because a certificate without a responder is not an error: callers get ZLV_OK
    // and test the length.
    url->len = 0;
    url->data = nullptr;

    STACK_OF(OPENSSL_STRING) *aia = X509_get1_ocsp(cert);
    if (aia == nullptr) {
        return ZLV_OK;
    }

    const char *s = sk_OPENSSL_STRING_value(aia, 0);
    if (s == nullptr) {
        X509_email_free(aia);
        return ZLV_OK;
    }

    // The copy carries no closing zero byte, so it must be handled by its length, as the %V in the
    // messages does.
    url->len = zlv_strlen(s);
    url->data = (u_char *) zlv_pnalloc(pool, url->len);
    if (url->data == nullptr) {
        X509_email_free(aia);
        return ZLV_ERROR;
    }

    zlv_memcpy(url->data, s, url->len);
    X509_email_free(aia);

    return ZLV_OK;
}

// Finds the issuer among the chain certificates, then in the context's
// store. ZLV_OK with *issuer (a reference), ZLV_DECLINED, or ZLV_ERROR.
zlv_int_t
zlv_ssl_stapling_issuer(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_ssl_stapling_t *staple)
{
    X509 *cert = staple->cert;
    // For a null stack the library returns -1, so a certificate without extra chain certificates
    // skips the loop and goes on to the store.
    int n = sk_X509_num(staple->chain);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ssl->log, 0, "SSL get issuer: %d extra certs", n);

    for (int i = 0; i < n; i++) {
        X509 *issuer = sk_X509_value(staple->chain, i);

        if (X509_check_issued(issuer, cert) == X509_V_OK) {
            // The chain keeps its own reference. The cleanup handler frees the issuer whatever its
            // source, so a reference is taken here; the get1 call on the store path below already
            // returns one.
            X509_up_ref(issuer);
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ssl->log, 0,
                          "SSL get issuer: found %p in extra certs", issuer);
            staple->issuer = issuer;
            return ZLV_OK;
        }
    }

    X509_STORE *store = SSL_CTX_get_cert_store(ssl->ctx);
    if (store == nullptr) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_get_cert_store() failed");
        return ZLV_ERROR;
    }

    X509_STORE_CTX *store_ctx = X509_STORE_CTX_new();
    if (store_ctx == nullptr) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "X509_STORE_CTX_new() failed");
        return ZLV_ERROR;
    }

    if (X509_STORE_CTX_init(store_ctx, store, nullptr, nullptr) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "X509_STORE_CTX_init() failed");
        X509_STORE_CTX_free(store_ctx);
        return ZLV_ERROR;
    }

    X509 *issuer = nullptr;
    int rc = X509_STORE_CTX_get1_issuer(&issuer, store_ctx, cert);

    X509_STORE_CTX_free(store_ctx);

    // The call has three outcomes: -1 is a failure that stops the configuration, 0 means no issuer
    // was found and turns stapling off for this certificate, and 1 leaves a counted reference in
    // issuer.
    if (rc == -1) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "X509_STORE_CTX_get1_issuer() failed");
        return ZLV_ERROR;
    }

    if (rc == 0) {
        zlv_log_error(
            ZLV_LOG_WARN, ssl->log, 0,
            "\"ssl_stapling\" ignored, issuer certificate not found for certificate \"%s\"",
            staple->cert_name);
        return ZLV_DECLINED;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ssl->log, 0, "SSL get issuer: found %p in cert store",
                  issuer);

    staple->issuer = issuer;

    return ZLV_OK;
}

// The responder address of a URL known to start with "http://": its
// host, port and path parsed, resolved unless `no_resolve`.
zlv_int_t
zlv_ssl_ocsp_parse_responder(zlv_pool_t *pool, const zlv_str_t *url, bool no_resolve, zlv_url_t *u)
{
    // The zeroing matters to the callers: after a failed parse they read u.err, and a null there
    // tells a failure without a text from a malformed URL.
    zlv_memzero(u, sizeof(zlv_url_t));

    u->url.len = url->len - 7;
    u->url.data = url->data + 7;
    u->default_port = 80;
    u->uri_part = 1;
    u->no_resolve = no_resolve;

    return zlv_parse_url(pool, u);
}

// The responder's address fields, which the parsed URL, the stapling and
// OCSP settings and a request context name alike.
template <typename To, typename From>
void
zlv_ssl_ocsp_set_responder(To *to, const From *from)
{
    // The copy is shallow: addresses and strings stay where the source has them, so the memory
    // behind the source must live as long as the target.
    to->addrs = from->addrs;
    to->naddrs = from->naddrs;
    to->host = from->host;
    to->uri = from->uri;
    to->port = from->port;
}

// The responder of one certificate: ZLV_OK, ZLV_DECLINED (warned, not
// stapled) or ZLV_ERROR.
zlv_int_t
zlv_ssl_stapling_responder(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_ssl_stapling_t *staple,
                           zlv_str_t *responder)
{
    // A local copy, since the same configured string serves each certificate of the context.
    // Writing one certificate's own URL into it would force that URL on the certificates that
    // follow.
    zlv_str_t rsp = *responder;

    if (rsp.len == 0) {
        if (zlv_ssl_responder_url(cf->pool, staple->cert, &rsp) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (rsp.len == 0) {
            zlv_log_error(
                ZLV_LOG_WARN, ssl->log, 0,
                "\"ssl_stapling\" ignored, no OCSP responder URL in the certificate \"%s\"",
                staple->cert_name);
            return ZLV_DECLINED;
        }
    }

    if (!zlv_ssl_http_prefix(&rsp)) {
        zlv_log_error(ZLV_LOG_WARN, ssl->log, 0,
                      "\"ssl_stapling\" ignored, invalid URL prefix in OCSP responder \"%V\" "
                      "in the certificate \"%s\"",
                      &rsp, staple->cert_name);
        return ZLV_DECLINED;
    }

    zlv_url_t u;

    if (zlv_ssl_ocsp_parse_responder(cf->pool, &rsp, false, &u) != ZLV_OK) {
        // A URL the parser can describe as bad costs only the staple of this certificate. A
        // failure without a text is an internal error and stops the configuration.
        if (u.err) {
            zlv_log_error(ZLV_LOG_WARN, ssl->log, 0,
                          "\"ssl_stapling\" ignored, %s in OCSP responder \"%V\" "
                          "in the certificate \"%s\"",
                          u.err, &rsp, staple->cert_name);
            return ZLV_DECLINED;
        }

        return ZLV_ERROR;
    }

    zlv_ssl_ocsp_set_responder(staple, &u);

    // zlv_ssl_ocsp_create_request() looks at the last character of the path, so the path must not
    // stay empty.
    if (staple->uri.len == 0) {
        zlv_str_set(&staple->uri, "/");
    }

    return ZLV_OK;
}

// Reads one DER response from `file` into heap memory of its exact size.
zlv_int_t
zlv_ssl_stapling_file(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_ssl_stapling_t *staple, zlv_str_t *file)
{
    zlv_str_t name = *file;

    if (zlv_conf_full_name(cf->cycle, &name, 1) != ZLV_OK) {
        return ZLV_ERROR;
    }

    BIO *bio = BIO_new_file((char *) name.data, "rb");
    if (bio == nullptr) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "BIO_new_file(\"%s\") failed", name.data);
        return ZLV_ERROR;
    }

    // Decoding and encoding again, rather than copying the raw bytes, rejects a file that holds no
    // DER response while the configuration is still loading.
    OCSP_RESPONSE *response = d2i_OCSP_RESPONSE_bio(bio, nullptr);
    BIO_free(bio);

    if (response == nullptr) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "d2i_OCSP_RESPONSE_bio(\"%s\") failed",
                      name.data);
        return ZLV_ERROR;
    }

    int len = i2d_OCSP_RESPONSE(response, nullptr);
    if (len <= 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "i2d_OCSP_RESPONSE(\"%s\") failed", name.data);
        OCSP_RESPONSE_free(response);
        return ZLV_ERROR;
    }

    auto *buf = (u_char *) zlv_alloc(len, ssl->log);
    if (buf == nullptr) {
        OCSP_RESPONSE_free(response);
        return ZLV_ERROR;
    }

    // The encoder advances the pointer it is given, so it works on a second one and buf keeps the
    // start of the block.
    u_char *p = buf;
    len = i2d_OCSP_RESPONSE(response, &p);
    OCSP_RESPONSE_free(response);

    if (len <= 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "i2d_OCSP_RESPONSE(\"%s\") failed", name.data);
        zlv_free(buf);
        return ZLV_ERROR;
    }

    staple->staple.data = buf;
    staple->staple.len = len;
    // No refresh will follow for a file, so the expiry is set to the value that does not run out.
    staple->valid_until = zlv_ssl_time_max;

    return ZLV_OK;
}

// Builds the staple record of one certificate, then either loads the file or finds the issuer and
// the responder needed for later fetches. Nothing is fetched here; the first fetch starts from the
// status callback.
zlv_int_t
zlv_ssl_stapling_certificate(zlv_conf_t *cf, zlv_ssl_t *ssl, X509 *cert, zlv_str_t *file,
                             zlv_str_t *responder, zlv_uint_t verify)
{
    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(cf->pool, 0);
    if (cln == nullptr) {
        return ZLV_ERROR;
    }

    auto *staple = (zlv_ssl_stapling_t *) zlv_pcalloc(cf->pool, sizeof(zlv_ssl_stapling_t));
    if (staple == nullptr) {
        return ZLV_ERROR;
    }

    // Registered while the record is still zeroed and before it owns anything. The error returns
    // below therefore release nothing themselves, and the handler skips fields that were never
    // filled.
    cln->handler = zlv_ssl_stapling_cleanup;
    cln->data = staple;

    if (X509_set_ex_data(cert, zlv_ssl_stapling_index, staple) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "X509_set_ex_data() failed");
        return ZLV_ERROR;
    }

    // The library returns the chain of the context's current certificate, so the certificate must
    // be selected first, or the chain of another one would be stored. The get0 call gives no
    // reference: the context still owns the chain.
    SSL_CTX_select_current_cert(ssl->ctx, cert);
    SSL_CTX_get0_chain_certs(ssl->ctx, &staple->chain);

    staple->lib_ctx = ssl->ctx;
    staple->timeout = 60000;
    staple->verify = verify ? 1 : 0;
    staple->cert = cert;
    staple->cert_name = (u_char *) X509_get_ex_data(cert, zlv_ssl_certificate_name_index);

    if (file->len) {
        // A staple from a file never changes, and is never fetched.
        return zlv_ssl_stapling_file(cf, ssl, staple, file);
    }

    zlv_int_t rc = zlv_ssl_stapling_issuer(cf, ssl, staple);
    // The record stays attached with an empty host and no response. The status callback then
    // declines to staple and starts no fetch, while the configuration loads normally.
    if (rc == ZLV_DECLINED) {
        return ZLV_OK;
    }

    if (rc != ZLV_OK) {
        return rc;
    }

    rc = zlv_ssl_stapling_responder(cf, ssl, staple, responder);
    if (rc == ZLV_DECLINED) {
        return ZLV_OK;
    }

    return rc;
}

void
zlv_ssl_stapling_cleanup(void *data)
{
    auto *staple = (zlv_ssl_stapling_t *) data;

    if (staple->issuer) {
        X509_free(staple->issuer);
    }

    if (staple->staple.data) {
        zlv_free(staple->staple.data);
    }
}

} // namespace

// The certificates of a context form a list: the context's ex-data holds the first and each
// certificate's ex-data the next. One failing certificate fails the call. The callback is set once
// per context and finds the staple through the certificate chosen in the handshake.
zlv_int_t
zlv_ssl_stapling(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *file, zlv_str_t *responder,
                 zlv_uint_t verify)
{
    for (auto *cert = (X509 *) SSL_CTX_get_ex_data(ssl->ctx, zlv_ssl_certificate_index); cert;
         cert = (X509 *) X509_get_ex_data(cert, zlv_ssl_next_certificate_index))
    {
        if (zlv_ssl_stapling_certificate(cf, ssl, cert, file, responder, verify) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    SSL_CTX_set_tlsext_status_cb(ssl->ctx, zlv_ssl_stapling_status_cb);

    return ZLV_OK;
}

// Has an effect only after zlv_ssl_stapling(), which creates the records; certificates that have
// none are passed over.
zlv_int_t
zlv_ssl_stapling_resolver(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_resolver_t *resolver,
                          zlv_msec_t resolver_timeout)
{
    for (auto *cert = (X509 *) SSL_CTX_get_ex_data(ssl->ctx, zlv_ssl_certificate_index); cert;
         cert = (X509 *) X509_get_ex_data(cert, zlv_ssl_next_certificate_index))
    {
        auto *staple = (zlv_ssl_stapling_t *) X509_get_ex_data(cert, zlv_ssl_stapling_index);
        if (staple == nullptr) {
            continue;
        }

        staple->resolver = resolver;
        staple->resolver_timeout = resolver_timeout;
    }

    return ZLV_OK;
}

// Applies one checked answer. Revoked frees the staple and zeroes its expiry, good replaces both,
// and another status leaves them as they were. ZLV_ERROR can come only from the allocation for a
// good answer, and the old staple is then still in place.
zlv_int_t
zlv_ssl_stapling_update(zlv_str_t *staple, time_t *valid_until, int status, const zlv_str_t *body,
                        time_t answer_valid_until, zlv_log_t *log)
{
    if (status == V_OCSP_CERTSTATUS_REVOKED) {
        if (staple->data) {
            zlv_free(staple->data);
        }

        staple->data = nullptr;
        staple->len = 0;
        *valid_until = 0;
        return ZLV_OK;
    }

    if (status != V_OCSP_CERTSTATUS_GOOD) {
        return ZLV_OK;
    }

    // The new block is allocated before the old one is freed, so a failed allocation loses
    // nothing. At least one byte is requested, because a null result for zero bytes would look
    // like a failure.
    auto *p = (u_char *) zlv_alloc(body->len ? body->len : 1, log);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(p, body->data, body->len);

    if (staple->data) {
        zlv_free(staple->data);
    }

    staple->data = p;
    staple->len = body->len;
    *valid_until = answer_valid_until;

    return ZLV_OK;
}

namespace {

// First answers from the staple at hand, then decides whether to start a fetch. The order matters:
// a fetch can end inside zlv_ssl_ocsp_send_request() and replace or free the staple, and by then
// the bytes for this client are already copied.
int
zlv_ssl_stapling_status_cb(SSL *ssl_conn, void *data)
{
    auto *c = (zlv_connection_t *) SSL_get_ex_data(ssl_conn, zlv_ssl_connection_index);

    if (c) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL certificate status callback");
    }

    // This is the certificate the library picked for this handshake, so a context with several
    // certificates serves the staple that belongs to the one in use.
    X509 *cert = SSL_get_certificate(ssl_conn);
    if (cert == nullptr) {
        return SSL_TLSEXT_ERR_NOACK;
    }

    auto *staple = (zlv_ssl_stapling_t *) X509_get_ex_data(cert, zlv_ssl_stapling_index);
    if (staple == nullptr) {
        return SSL_TLSEXT_ERR_NOACK;
    }

    int rc = SSL_TLSEXT_ERR_NOACK;
    time_t now = zlv_time();

    // The last second is included: with valid_until 1000 the staple is still handed out at 1000
    // and no longer at 1001. The length test covers a staple not yet fetched or removed after a
    // revocation.
    if (staple->staple.len && staple->valid_until >= now) {
        // The library frees what it is given.
        auto *p = (u_char *) OPENSSL_malloc(staple->staple.len);
        if (p == nullptr) {
            zlv_log_error(ZLV_LOG_ALERT, c ? c->log : zlv_cycle->log, 0, "OPENSSL_malloc() failed");
            return SSL_TLSEXT_ERR_NOACK;
        }

        zlv_memcpy(p, staple->staple.data, staple->staple.len);
        SSL_set_tlsext_status_ocsp_resp(ssl_conn, p, staple->staple.len);

        rc = SSL_TLSEXT_ERR_OK;
    }

    // No fetch without a responder, while one is running, or before the refresh time has passed.
    // The comparison is inclusive, so with refresh_at 1000 a fetch can start from 1001 on.
    if (staple->host.len == 0 || staple->loading || staple->refresh_at >= now) {
        return rc;
    }

    // The cycle's log is used and not the connection's, because the exchange can go on after the
    // connection is gone.
    zlv_ssl_ocsp_ctx_t *ctx = zlv_ssl_ocsp_new_ctx(zlv_cycle->log);
    if (ctx == nullptr) {
        return rc;
    }

    // Set before the request is sent, since the response handler can run inside that call and
    // clear it. Set afterwards, the flag would stay up with no exchange left to lower it, and no
    // further fetch would start.
    staple->loading = 1;

    ctx->lib_ctx = staple->lib_ctx;
    ctx->cert = staple->cert;
    ctx->issuer = staple->issuer;
    ctx->chain = staple->chain;
    ctx->cert_name = staple->cert_name;
    // OCSP_TRUSTOTHER lets certificates from the configured chain count as trusted signers of the
    // response. OCSP_NOVERIFY leaves out the verification of the signer's certificate.
    ctx->verify_flags = staple->verify ? OCSP_TRUSTOTHER : OCSP_NOVERIFY;
    zlv_ssl_ocsp_set_responder(ctx, staple);
    ctx->timeout = staple->timeout;
    ctx->resolver = staple->resolver;
    ctx->resolver_timeout = staple->resolver_timeout;
    ctx->handler = zlv_ssl_stapling_response_handler;
    ctx->data = staple;

    // ctx may already be freed when this returns, so only the local rc is used afterwards.
    zlv_ssl_ocsp_send_request(ctx);

    return rc;
}

// Runs once at the end of a staple's exchange, whether it brought an answer or failed on the way.
// Each exit sets the next refresh time and then frees the exchange.
void
zlv_ssl_stapling_response_handler(zlv_ssl_ocsp_ctx_t *ctx)
{
    auto *staple = (zlv_ssl_stapling_t *) ctx->data;
    time_t now = zlv_time();

    staple->loading = 0;

    if (zlv_ssl_ocsp_check_response(ctx) != ZLV_OK) {
        goto failed;
    }

    {
        zlv_str_t body;
        // The body borrows from the exchange's response buffer. zlv_ssl_stapling_update() makes
        // its own copy, so the later release of the pool does not reach the staple.
        body.data = ctx->http.body;
        body.len = ctx->response->last - ctx->http.body;

        // The update removes the staple if the status is revoked and keeps it if the status is
        // unknown. Both then take the failure path, so the responder is asked again after five
        // minutes and not after up to an hour.
        if (ctx->cert_status != V_OCSP_CERTSTATUS_GOOD) {
            zlv_log_error(ZLV_LOG_ERR, ctx->log, 0,
                          "certificate status \"%s\" in the OCSP response",
                          zlv_ssl_cert_status_text(ctx->cert_status));

            (void) zlv_ssl_stapling_update(&staple->staple, &staple->valid_until, ctx->cert_status,
                                           &body, ctx->valid_until, ctx->log);
            goto failed;
        }

        if (zlv_ssl_stapling_update(&staple->staple, &staple->valid_until, ctx->cert_status, &body,
                                    ctx->valid_until, ctx->log)
            != ZLV_OK)
        {
            goto failed;
        }
    }

    // Five minutes before expiry, but not sooner than in five minutes and
    // not later than in an hour.
    {
        // For an answer valid 1800 seconds more, the refresh comes in 1500. With 400 seconds left
        // the result of 100 is raised to 300, and with a day left it stays at 3600. The largest
        // time value is tested apart and also gives 3600.
        time_t at = now + 3600;
        if (staple->valid_until != zlv_ssl_time_max && staple->valid_until - 300 < at) {
            at = staple->valid_until - 300;
        }

        staple->refresh_at = zlv_max(at, now + 300);
    }

    zlv_ssl_ocsp_done(ctx);
    return;

failed:

    // The pause after a failure keeps a broken responder from being asked again at each handshake.
    // A staple still valid goes on being served meanwhile.
    staple->refresh_at = now + 300;
    zlv_ssl_ocsp_done(ctx);
}

} // namespace

// ---------------------------------------------------------------------------
// Client certificates

zlv_int_t
zlv_ssl_ocsp(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *responder, zlv_uint_t depth,
             zlv_shm_zone_t *shm_zone)
{
    auto *ocf = (zlv_ssl_ocsp_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_ssl_ocsp_conf_t));
    if (ocf == nullptr) {
        return ZLV_ERROR;
    }

    ocf->depth = depth;
    ocf->shm_zone = shm_zone;

    // Without a configured responder the address fields stay zero, and
    // zlv_ssl_ocsp_cert_responder() reads the empty host as a sign to take the URL from each
    // certificate.
    if (responder->len) {
        if (!zlv_ssl_http_prefix(responder)) {
            zlv_log_error(ZLV_LOG_EMERG, ssl->log, 0,
                          "invalid URL prefix in OCSP responder \"%V\" in \"ssl_ocsp_responder\"",
                          responder);
            return ZLV_ERROR;
        }

        zlv_url_t u;

        if (zlv_ssl_ocsp_parse_responder(cf->pool, responder, false, &u) != ZLV_OK) {
            if (u.err) {
                zlv_log_error(ZLV_LOG_EMERG, ssl->log, 0,
                              "%s in OCSP responder \"%V\" in \"ssl_ocsp_responder\"", u.err,
                              responder);
            }

            return ZLV_ERROR;
        }

        zlv_ssl_ocsp_set_responder(ocf, &u);
    }

    if (SSL_CTX_set_ex_data(ssl->ctx, zlv_ssl_ocsp_index, ocf) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_set_ex_data() failed");
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// Must follow zlv_ssl_ocsp() on the same context; without its settings the call does nothing and
// still reports ZLV_OK.
zlv_int_t
zlv_ssl_ocsp_resolver(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_resolver_t *resolver,
                      zlv_msec_t resolver_timeout)
{
    auto *ocf = (zlv_ssl_ocsp_conf_t *) SSL_CTX_get_ex_data(ssl->ctx, zlv_ssl_ocsp_index);
    if (ocf == nullptr) {
        return ZLV_OK;
    }

    ocf->resolver = resolver;
    ocf->resolver_timeout = resolver_timeout;

    return ZLV_OK;
}

// Starts the check of the client's certificates, or reports on one already running. ZLV_AGAIN
// means that done_handler will be called later. ZLV_OK means there is nothing to wait for, not
// that the certificate is good: the verdict comes from zlv_ssl_ocsp_get_status().
zlv_int_t
zlv_ssl_ocsp_validate(zlv_connection_t *c)
{
    zlv_ssl_connection_t *sc = c->ssl;

    // Entered again by an event while the check still runs: the events are armed again, and no
    // second check may start.
    if (sc->ocsp_pending) {
        if (zlv_handle_read_event(c->read, 0) != ZLV_OK
            || zlv_handle_write_event(c->write, 0) != ZLV_OK) {
            return ZLV_ERROR;
        }

        return ZLV_AGAIN;
    }

    SSL *ssl_conn = sc->lib_conn;
    auto *ocf =
        (zlv_ssl_ocsp_conf_t *) SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl_conn), zlv_ssl_ocsp_index);
    if (ocf == nullptr) {
        return ZLV_OK;
    }

    // A chain that failed verification is not worth a request, and that failure is reported by
    // other means. The library also returns X509_V_OK when the client sent no certificate, hence
    // the separate test below.
    if (SSL_get_verify_result(ssl_conn) != X509_V_OK) {
        return ZLV_OK;
    }

    X509 *cert = SSL_get0_peer_certificate(ssl_conn);
    if (cert == nullptr) {
        return ZLV_OK;
    }

    auto *ocsp = (zlv_ssl_ocsp_t *) zlv_pcalloc(c->pool, sizeof(zlv_ssl_ocsp_t));
    if (ocsp == nullptr) {
        return ZLV_ERROR;
    }

    sc->ocsp = ocsp;

    // ZLV_AGAIN stands for undecided. It is still there after zlv_ssl_ocsp_next_cert() returns
    // only if a request is on its way.
    ocsp->status = ZLV_AGAIN;
    ocsp->cert_status = V_OCSP_CERTSTATUS_GOOD;
    ocsp->conf = ocf;

    STACK_OF(X509) *verified = SSL_get0_verified_chain(ssl_conn);

    if (verified) {
        // References are taken on the certificates as well as a copy of the stack, since the
        // requests use them long after this call. zlv_ssl_ocsp_cleanup() releases them.
        ocsp->certs = X509_chain_up_ref(verified);

    } else {
        // A resumed session keeps the peer's certificate but not the
        // verified chain: verify again to get it.
        X509_STORE *store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl_conn));
        if (store == nullptr) {
            zlv_ssl_error(ZLV_LOG_ERR, c->log, 0, "SSL_CTX_get_cert_store() failed");
            return ZLV_ERROR;
        }

        X509_STORE_CTX *store_ctx = X509_STORE_CTX_new();
        if (store_ctx == nullptr) {
            zlv_ssl_error(ZLV_LOG_ERR, c->log, 0, "X509_STORE_CTX_new() failed");
            return ZLV_ERROR;
        }

        // The certificates the peer sent are given as untrusted helpers for building the path;
        // trust comes from the store.
        if (X509_STORE_CTX_init(store_ctx, store, cert, SSL_get_peer_cert_chain(ssl_conn)) == 0) {
            zlv_ssl_error(ZLV_LOG_ERR, c->log, 0, "X509_STORE_CTX_init() failed");
            X509_STORE_CTX_free(store_ctx);
            return ZLV_ERROR;
        }

        if (X509_verify_cert(store_ctx) <= 0) {
            zlv_ssl_error(ZLV_LOG_ERR, c->log, 0, "X509_verify_cert() failed");
            X509_STORE_CTX_free(store_ctx);
            return ZLV_ERROR;
        }

        ocsp->certs = X509_STORE_CTX_get1_chain(store_ctx);
        X509_STORE_CTX_free(store_ctx);

        if (ocsp->certs == nullptr) {
            zlv_ssl_error(ZLV_LOG_ERR, c->log, 0, "X509_STORE_CTX_get1_chain() failed");
            return ZLV_ERROR;
        }
    }

    if (ocsp->certs == nullptr) {
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "ssl ocsp validate, certs:%d",
                  sk_X509_num(ocsp->certs));

    zlv_ssl_ocsp_next_cert(c);

    // Cached answers or an immediate failure can settle the check inside the call above. The
    // pending flag is raised only now, so zlv_ssl_ocsp_finish_check() did nothing in that case and
    // the caller goes on by the return value, without done_handler being called as well.
    if (ocsp->status == ZLV_AGAIN) {
        sc->ocsp_pending = 1;
        return ZLV_AGAIN;
    }

    return ZLV_OK;
}

// Keeps two questions apart: status says whether the check could be carried out, cert_status what
// it found. The text in *s is set only together with ZLV_DECLINED. Without a check there is
// nothing to object to, so the result is ZLV_OK.
zlv_int_t
zlv_ssl_ocsp_get_status(zlv_connection_t *c, const char **s)
{
    zlv_ssl_ocsp_t *ocsp = c->ssl ? c->ssl->ocsp : nullptr;

    if (ocsp == nullptr) {
        return ZLV_OK;
    }

    if (ocsp->status == ZLV_ERROR) {
        *s = "certificate status request failed";
        return ZLV_DECLINED;
    }

    switch (ocsp->cert_status) {
    case V_OCSP_CERTSTATUS_GOOD:
        return ZLV_OK;

    case V_OCSP_CERTSTATUS_REVOKED:
        *s = "certificate revoked";
        break;

    default:
        *s = "certificate status unknown";
    }

    return ZLV_DECLINED;
}

// Must run before the connection goes away, since a running exchange holds a pointer to it. The
// exchange is ended directly and not through zlv_ssl_ocsp_fail(), so its handler does not run. The
// pointers are cleared, so a second call finds nothing to release.
void
zlv_ssl_ocsp_cleanup(zlv_connection_t *c)
{
    zlv_ssl_ocsp_t *ocsp = c->ssl ? c->ssl->ocsp : nullptr;

    if (ocsp == nullptr) {
        return;
    }

    if (ocsp->ctx) {
        zlv_ssl_ocsp_done(ocsp->ctx);
        ocsp->ctx = nullptr;
    }

    if (ocsp->certs) {
        sk_X509_pop_free(ocsp->certs, X509_free);
        ocsp->certs = nullptr;
    }
}

namespace {

// The responder of one client certificate: the configured one, else the
// certificate's own. false after the message.
bool
zlv_ssl_ocsp_cert_responder(zlv_ssl_ocsp_ctx_t *ctx, zlv_ssl_ocsp_conf_t *ocf)
{
    if (ocf->host.len) {
        zlv_ssl_ocsp_set_responder(ctx, ocf);
        return true;
    }

    zlv_str_t rsp;

    if (zlv_ssl_responder_url(ctx->pool, ctx->cert, &rsp) != ZLV_OK) {
        return false;
    }

    if (rsp.len == 0) {
        zlv_log_error(ZLV_LOG_ERR, ctx->log, 0, "no OCSP responder URL in certificate");
        return false;
    }

    if (!zlv_ssl_http_prefix(&rsp)) {
        zlv_log_error(ZLV_LOG_ERR, ctx->log, 0,
                      "invalid URL prefix in OCSP responder \"%V\" in certificate", &rsp);
        return false;
    }

    zlv_url_t u;

    // The name is only parsed here, not resolved, because this runs while connections are being
    // served. The resolver does that work later in zlv_ssl_ocsp_send_request().
    if (zlv_ssl_ocsp_parse_responder(ctx->pool, &rsp, true, &u) != ZLV_OK) {
        if (u.err) {
            zlv_log_error(ZLV_LOG_ERR, ctx->log, 0, "%s in OCSP responder \"%V\" in certificate",
                          u.err, &rsp);
        }
        return false;
    }

    if (u.host.len == 0) {
        zlv_log_error(ZLV_LOG_ERR, ctx->log, 0, "empty host in OCSP responder in certificate");
        return false;
    }

    zlv_ssl_ocsp_set_responder(ctx, &u);

    return true;
}

// Walks the chain from the leaf upwards and asks about one certificate at a time. A good answer
// from the cache continues the loop, while a good answer from the network comes back here through
// zlv_ssl_ocsp_result_handler(). A failure or another status ends the walk.
void
zlv_ssl_ocsp_next_cert(zlv_connection_t *c)
{
    zlv_ssl_ocsp_t *ocsp = c->ssl->ocsp;
    zlv_ssl_ocsp_conf_t *ocf = ocsp->conf;
    auto n = (zlv_uint_t) sk_X509_num(ocsp->certs);

    for (;;) {
        // Each certificate needs the next one as its issuer, so the last is never asked about.
        // With leaf, intermediate and root (n = 3), entries 0 and 1 are checked and the walk stops
        // at ncert 2. With depth 2 it stops after the leaf, and a chain of one certificate needs
        // no request.
        if (ocsp->ncert + 1 >= n || (ocf->depth == 2 && ocsp->ncert == 1)) {
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "ssl ocsp validated, certs:%ui",
                          ocsp->ncert);
            ocsp->status = ZLV_OK;
            break;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "ssl ocsp validate cert:%ui", ocsp->ncert);

        zlv_ssl_ocsp_ctx_t *ctx = zlv_ssl_ocsp_new_ctx(c->log);
        if (ctx == nullptr) {
            ocsp->status = ZLV_ERROR;
            break;
        }

        // Recorded so that zlv_ssl_ocsp_cleanup() can end the exchange if the connection closes
        // first.
        ocsp->ctx = ctx;

        ctx->lib_ctx = SSL_get_SSL_CTX(c->ssl->lib_conn);
        ctx->cert = sk_X509_value(ocsp->certs, (int) ocsp->ncert);
        ctx->issuer = sk_X509_value(ocsp->certs, (int) ocsp->ncert + 1);
        ctx->chain = ocsp->certs;
        ctx->resolver = ocf->resolver;
        ctx->resolver_timeout = ocf->resolver_timeout;
        ctx->shm_zone = ocf->shm_zone;
        ctx->handler = zlv_ssl_ocsp_result_handler;
        ctx->data = c;

        if (!zlv_ssl_ocsp_cert_responder(ctx, ocf)) {
            zlv_ssl_ocsp_done(ctx);
            ocsp->ctx = nullptr;
            ocsp->status = ZLV_ERROR;
            break;
        }

        if (ctx->uri.len == 0) {
            zlv_str_set(&ctx->uri, "/");
        }

        // Counted before the request goes out, because its handler can run inside the call and
        // enter this function again for the next certificate.
        ocsp->ncert++;

        if (ctx->shm_zone == nullptr) {
            // After this call ctx may be freed and a nested run may even have finished the whole
            // check, so the function returns without touching anything.
            zlv_ssl_ocsp_send_request(ctx);
            return;
        }

        int status;
        zlv_int_t rc = zlv_ssl_ocsp_cache_lookup(ctx, &status);

        if (rc == ZLV_ERROR) {
            zlv_ssl_ocsp_done(ctx);
            ocsp->ctx = nullptr;
            ocsp->status = ZLV_ERROR;
            break;
        }

        if (rc == ZLV_DECLINED) {
            zlv_ssl_ocsp_send_request(ctx);
            return;
        }

        // The answer came from the cache, so this exchange is dropped without having connected.
        // The status was copied to a local variable and outlives it.
        zlv_ssl_ocsp_done(ctx);
        ocsp->ctx = nullptr;

        if (status == V_OCSP_CERTSTATUS_GOOD) {
            continue;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "ssl ocsp cached status \"%s\"",
                      zlv_ssl_cert_status_text(status));

        ocsp->cert_status = status;
        // ZLV_OK because the question was answered; the refusal follows from cert_status.
        ocsp->status = ZLV_OK;
        break;
    }

    zlv_ssl_ocsp_finish_check(c);
}

// The check has its outcome: a handshake that waited for it goes on.
void
zlv_ssl_ocsp_finish_check(zlv_connection_t *c)
{
    zlv_ssl_connection_t *sc = c->ssl;

    if (!sc->ocsp_pending) {
        return;
    }

    // The flag falls before the handler runs, so the result is delivered once. done_handler comes
    // last because the connection is in its hands from then on.
    sc->ocsp_pending = 0;
    sc->handshake_done = 1;
    sc->done_handler(c);
}

// Ends one client exchange, after an answer or a failure. It records an error, records a status
// that is not good, or moves on to the next certificate.
void
zlv_ssl_ocsp_result_handler(zlv_ssl_ocsp_ctx_t *ctx)
{
    auto *c = (zlv_connection_t *) ctx->data;
    zlv_ssl_ocsp_t *ocsp = c->ssl->ocsp;

    // Detached first: this function frees the exchange itself, and a cleanup of the connection set
    // off further down must not free it a second time.
    ocsp->ctx = nullptr;

    zlv_int_t rc = zlv_ssl_ocsp_check_response(ctx);

    // Any status from a checked answer is stored, revoked and unknown included. A failure to store
    // fails the whole check.
    if (rc == ZLV_OK && ctx->shm_zone) {
        rc = zlv_ssl_ocsp_cache_store(ctx);
    }

    if (rc != ZLV_OK) {
        ocsp->status = rc;
        zlv_ssl_ocsp_done(ctx);
        zlv_ssl_ocsp_finish_check(c);
        return;
    }

    // Saved because ctx lies in the pool that the next call destroys.
    int status = ctx->cert_status;

    zlv_ssl_ocsp_done(ctx);

    if (status == V_OCSP_CERTSTATUS_GOOD) {
        zlv_ssl_ocsp_next_cert(c);
        return;
    }

    ocsp->cert_status = status;
    ocsp->status = ZLV_OK;

    zlv_ssl_ocsp_finish_check(c);
}

// ---------------------------------------------------------------------------
// The exchange

zlv_ssl_ocsp_ctx_t *
zlv_ssl_ocsp_new_ctx(zlv_log_t *log)
{
    zlv_pool_t *pool = zlv_create_pool(2048, log);
    if (pool == nullptr) {
        return nullptr;
    }

    // Zeroing gives the defaults that other code relies on: no timeout, no verify flags, no cached
    // key, first address, and no connection or resolution to close.
    auto *ctx = (zlv_ssl_ocsp_ctx_t *) zlv_pcalloc(pool, sizeof(zlv_ssl_ocsp_ctx_t));
    if (ctx == nullptr) {
        zlv_destroy_pool(pool);
        return nullptr;
    }

    ctx->log = (zlv_log_t *) zlv_palloc(pool, sizeof(zlv_log_t));
    if (ctx->log == nullptr) {
        zlv_destroy_pool(pool);
        return nullptr;
    }

    ctx->pool = pool;

    *ctx->log = *log;
    // The log is a private copy, so the handler, data and action set here do not alter the log it
    // was made from.
    ctx->log->handler = zlv_ssl_ocsp_log_context;
    ctx->log->data = ctx;
    ctx->log->action = "requesting certificate status";

    pool->log = ctx->log;

    return ctx;
}

// Frees the exchange without calling its handler. The resolution and the connection refer to ctx
// and go first; the pool goes last, since it holds ctx, its log and its buffers. The caller must
// not use ctx afterwards.
void
zlv_ssl_ocsp_done(zlv_ssl_ocsp_ctx_t *ctx)
{
    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp done");

    if (ctx->resolving) {
        zlv_resolve_name_done(ctx->resolving);
        ctx->resolving = nullptr;
    }

    if (ctx->peer.connection) {
        zlv_close_connection(ctx->peer.connection);
        ctx->peer.connection = nullptr;
    }

    zlv_destroy_pool(ctx->pool);
}

// The common way out for an exchange that cannot go on. The zero status makes
// zlv_ssl_ocsp_check_response() return an error before it looks at the response buffer, which may
// not exist yet. The handler frees the exchange, so callers return at once.
void
zlv_ssl_ocsp_fail(zlv_ssl_ocsp_ctx_t *ctx)
{
    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp error");

    ctx->http.http_status = 0;
    ctx->handler(ctx);
}

// The DER request for cert and issuer, in the exchange's pool.
bool
zlv_ssl_ocsp_der_request(zlv_ssl_ocsp_ctx_t *ctx, zlv_str_t *der)
{
    OCSP_REQUEST *ocsp = OCSP_REQUEST_new();
    if (ocsp == nullptr) {
        zlv_ssl_error(ZLV_LOG_CRIT, ctx->log, 0, "OCSP_REQUEST_new() failed");
        return false;
    }

    bool ok = false;
    // A null digest selects SHA-1, the library's default for this call.
    // zlv_ssl_ocsp_check_response() builds its identifier the same way to find the matching entry
    // in the answer; the two must change together.
    OCSP_CERTID *id = OCSP_cert_to_id(nullptr, ctx->cert, ctx->issuer);

    if (id == nullptr) {
        zlv_ssl_error(ZLV_LOG_CRIT, ctx->log, 0, "OCSP_cert_to_id() failed");

    } else if (OCSP_request_add0_id(ocsp, id) == nullptr) {
        zlv_ssl_error(ZLV_LOG_CRIT, ctx->log, 0, "OCSP_request_add0_id() failed");
        // Once added, the identifier belongs to the request and goes with it. Only when adding
        // fails must it be freed here.
        OCSP_CERTID_free(id);

    } else {
        int len = i2d_OCSP_REQUEST(ocsp, nullptr);

        if (len <= 0) {
            zlv_ssl_error(ZLV_LOG_CRIT, ctx->log, 0, "i2d_OCSP_REQUEST() failed");

        } else {
            der->data = (u_char *) zlv_palloc(ctx->pool, len);
            u_char *p = der->data;

            if (p && (len = i2d_OCSP_REQUEST(ocsp, &p)) > 0) {
                der->len = len;
                ok = true;

            } else if (p) {
                zlv_ssl_error(ZLV_LOG_EMERG, ctx->log, 0, "i2d_OCSP_REQUEST() failed");
            }
        }
    }

    OCSP_REQUEST_free(ocsp);

    return ok;
}

// Builds the GET form of an OCSP request: the DER bytes in base64, escaped and appended to the
// responder's path. The path must not be empty, which both users ensure by setting "/". The buffer
// is kept for further addresses.
bool
zlv_ssl_ocsp_create_request(zlv_ssl_ocsp_ctx_t *ctx)
{
    zlv_str_t der;

    if (!zlv_ssl_ocsp_der_request(ctx, &der)) {
        return false;
    }

    zlv_str_t b64;
    b64.len = zlv_base64_encoded_length(der.len);
    b64.data = (u_char *) zlv_palloc(ctx->pool, b64.len);
    if (b64.data == nullptr) {
        return false;
    }

    zlv_encode_base64(&b64, &der);

    // With no destination the function only counts the characters to be escaped. Each grows from
    // one byte to three, as '+' becomes %2B, so 2 * escape is added: 100 characters with 3 to
    // escape take 106 bytes.
    uintptr_t escape = zlv_escape_uri(nullptr, b64.data, b64.len, ZLV_ESCAPE_URI_COMPONENT);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp request length %z, escape %d",
                  b64.len, (int) escape);

    // The slash between path and request is always counted but written only if the path does not
    // end in one. The text can thus be a byte shorter than the buffer, and the assertion below
    // tests for at most.
    size_t len = sizeof("GET ") - 1 + ctx->uri.len + sizeof("/") - 1 + b64.len + 2 * escape
                 + sizeof(" HTTP/1.0"
                          "\r\n")
                 - 1 + sizeof("Host: ") - 1 + ctx->host.len + sizeof("\r\n") - 1 + sizeof("\r\n")
                 - 1;

    zlv_buf_t *b = zlv_create_temp_buf(ctx->pool, len);
    if (b == nullptr) {
        return false;
    }

    u_char *p = b->last;

    p = zlv_cpymem(p, "GET ", sizeof("GET ") - 1);
    p = zlv_cpymem(p, ctx->uri.data, ctx->uri.len);

    if (ctx->uri.data[ctx->uri.len - 1] != '/') {
        *p++ = '/';
    }

    if (escape == 0) {
        p = zlv_cpymem(p, b64.data, b64.len);
    } else {
        p = (u_char *) zlv_escape_uri(p, b64.data, b64.len, ZLV_ESCAPE_URI_COMPONENT);
    }

    p = zlv_cpymem(p, " HTTP/1.0\r\n", sizeof(" HTTP/1.0\r\n") - 1);
    p = zlv_cpymem(p, "Host: ", sizeof("Host: ") - 1);
    p = zlv_cpymem(p, ctx->host.data, ctx->host.len);
    *p++ = '\r';
    *p++ = '\n';
    *p++ = '\r';
    *p++ = '\n';

    assert((size_t) (p - b->start) <= len);

    b->last = p;
    ctx->request = b;

    return true;
}

// Builds the request, then gets the addresses: from the resolver when there is one, else those the
// settings already hold. Failures can run the handler before this returns, so callers must treat
// ctx as gone afterwards.
void
zlv_ssl_ocsp_send_request(zlv_ssl_ocsp_ctx_t *ctx)
{
    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp request");

    if (!zlv_ssl_ocsp_create_request(ctx)) {
        zlv_ssl_ocsp_fail(ctx);
        return;
    }

    if (ctx->resolver == nullptr) {
        if (ctx->naddrs == 0) {
            zlv_ssl_ocsp_fail(ctx);
            return;
        }

        zlv_ssl_ocsp_connect_peer(ctx);
        return;
    }

    // The template outlives the call: a literal address is answered with it.
    auto *temp = (zlv_resolver_ctx_t *) zlv_pcalloc(ctx->pool, sizeof(zlv_resolver_ctx_t));
    if (temp == nullptr) {
        zlv_ssl_ocsp_fail(ctx);
        return;
    }

    temp->name = ctx->host;

    zlv_resolver_ctx_t *resolve = zlv_resolve_start(ctx->resolver, temp);
    if (resolve == nullptr) {
        zlv_ssl_ocsp_fail(ctx);
        return;
    }

    if (resolve == ZLV_NO_RESOLVER) {
        // A resolver object without servers is no failure if the responder's name was already
        // resolved at configuration time; those addresses are then used, with a warning.
        if (ctx->naddrs == 0) {
            zlv_log_error(ZLV_LOG_ERR, ctx->log, 0, "no resolver defined to resolve %V",
                          &ctx->host);
            zlv_ssl_ocsp_fail(ctx);
            return;
        }

        zlv_log_error(ZLV_LOG_WARN, ctx->log, 0, "no resolver defined to resolve %V", &ctx->host);
        zlv_ssl_ocsp_connect_peer(ctx);
        return;
    }

    resolve->name = ctx->host;
    resolve->handler = zlv_ssl_ocsp_resolved;
    resolve->data = ctx;
    resolve->timeout = ctx->resolver_timeout;

    // Stored before the resolution starts, because its handler can run inside the call, clear this
    // field and even end the exchange. After a successful call nothing here touches ctx again.
    ctx->resolving = resolve;

    if (zlv_resolve_name(resolve) != ZLV_OK) {
        // Cleared so that zlv_ssl_ocsp_done(), reached through the failure handler, does not
        // release this resolution.
        ctx->resolving = nullptr;
        zlv_ssl_ocsp_fail(ctx);
    }
}

// Copies the resolved addresses into the exchange's pool, since the resolver's own list is given
// up before the connection is made. They replace any addresses that came from the settings.
void
zlv_ssl_ocsp_resolved(zlv_resolver_ctx_t *resolve)
{
    auto *ctx = (zlv_ssl_ocsp_ctx_t *) resolve->data;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp resolve handler");

    if (resolve->state) {
        zlv_log_error(ZLV_LOG_ERR, ctx->log, 0, "%V could not be resolved (%i: %s)", &resolve->name,
                      resolve->state, zlv_resolver_strerror(resolve->state));
        goto failed;
    }

    ctx->naddrs = resolve->naddrs;
    ctx->addrs = (zlv_addr_t *) zlv_pcalloc(ctx->pool, ctx->naddrs * sizeof(zlv_addr_t));
    if (ctx->addrs == nullptr) {
        goto failed;
    }

    for (zlv_uint_t i = 0; i < resolve->naddrs; i++) {
        zlv_socklen_t socklen = resolve->addrs[i].socklen;

        auto *sa = (w32_sockaddr *) zlv_palloc(ctx->pool, socklen);
        auto *name = (u_char *) zlv_pnalloc(ctx->pool, ZLV_SOCKADDR_STRLEN);
        if (sa == nullptr || name == nullptr) {
            goto failed;
        }

        zlv_memcpy(sa, resolve->addrs[i].sockaddr, socklen);
        // The port comes from the URL and not from the resolver, so it is written into each copy
        // before the printable name is made.
        zlv_inet_set_port(sa, ctx->port);

        ctx->addrs[i].sockaddr = sa;
        ctx->addrs[i].socklen = socklen;
        ctx->addrs[i].name.data = name;
        ctx->addrs[i].name.len = zlv_sock_ntop(sa, socklen, name, ZLV_SOCKADDR_STRLEN, 1);

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "name was resolved to %V",
                      &ctx->addrs[i].name);
    }

    // Released before connecting: the connection attempt can end the exchange, and
    // zlv_ssl_ocsp_done() would otherwise release the same resolution again.
    zlv_resolve_name_done(resolve);
    ctx->resolving = nullptr;

    zlv_ssl_ocsp_connect_peer(ctx);
    return;

failed:

    zlv_resolve_name_done(resolve);
    ctx->resolving = nullptr;

    zlv_ssl_ocsp_fail(ctx);
}

// Tries addresses from addr_index on until a connection is established or in progress. It needs at
// least one address. The exchange can fail and be freed inside, so callers return right after it.
void
zlv_ssl_ocsp_connect_peer(zlv_ssl_ocsp_ctx_t *ctx)
{
    for (;;) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp connect %ui/%ui", ctx->addr_index,
                      ctx->naddrs);

        zlv_addr_t *addr = &ctx->addrs[ctx->addr_index];

        ctx->peer.sockaddr = addr->sockaddr;
        ctx->peer.socklen = addr->socklen;
        ctx->peer.name = &addr->name;
        ctx->peer.get = zlv_event_get_peer;
        ctx->peer.log = ctx->log;
        ctx->peer.log_error = ZLV_ERROR_ERR;

        zlv_int_t rc = zlv_event_connect_peer(&ctx->peer);

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp connect peer done");

        if (rc == ZLV_ERROR) {
            zlv_ssl_ocsp_fail(ctx);
            return;
        }

        // A busy or refusing address only moves on to the next one, while ZLV_ERROR above gives up
        // the whole exchange.
        if (rc == ZLV_BUSY || rc == ZLV_DECLINED) {
            ctx->addr_index++;

            if (ctx->addr_index >= ctx->naddrs) {
                zlv_ssl_ocsp_fail(ctx);
                return;
            }

            continue;
        }

        zlv_connection_t *c = ctx->peer.connection;

        c->data = ctx;
        c->pool = ctx->pool;
        c->read->handler = zlv_ssl_ocsp_read_handler;
        c->write->handler = zlv_ssl_ocsp_write_handler;

        // The parser starts afresh on each connection. Digits or a step left from an earlier
        // address would mix with the new answer, since the status number is built up digit by
        // digit.
        zlv_memzero(&ctx->http, sizeof(zlv_ssl_ocsp_http_t));

        if (ctx->timeout) {
            zlv_event_add_timer(c->read, ctx->timeout);
            zlv_event_add_timer(c->write, ctx->timeout);
        }

        // Connected at once, so the request is sent without waiting for an event. A connection
        // still in progress reaches the same handler through its write event.
        if (rc == ZLV_OK) {
            zlv_ssl_ocsp_write_handler(c->write);
        }

        return;
    }
}

// Gives up the current address after a timeout, a send error or a bad answer. The encoded request
// is the same for each address, so it is only rewound; the response buffer is emptied and reused.
// With no address left the exchange fails.
void
zlv_ssl_ocsp_next_addr(zlv_ssl_ocsp_ctx_t *ctx)
{
    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp next");

    if (++ctx->addr_index >= ctx->naddrs) {
        zlv_ssl_ocsp_fail(ctx);
        return;
    }

    ctx->request->pos = ctx->request->start;

    if (ctx->response) {
        ctx->response->pos = ctx->response->start;
        ctx->response->last = ctx->response->start;
    }

    if (ctx->peer.connection) {
        zlv_close_connection(ctx->peer.connection);
        ctx->peer.connection = nullptr;
    }

    ctx->done = 0;

    zlv_ssl_ocsp_connect_peer(ctx);
}

// The request context of a responder connection's event; null when the
// event timed out, after the next address was tried.
zlv_ssl_ocsp_ctx_t *
zlv_ssl_ocsp_event_ctx(zlv_event_t *ev, const char *what)
{
    auto *c = (zlv_connection_t *) ev->data;
    auto *ctx = (zlv_ssl_ocsp_ctx_t *) c->data;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "ssl ocsp %s handler", what);

    // After a timeout the old connection is closed or the exchange is gone, so the handlers return
    // at once on a null result.
    if (ev->timedout) {
        zlv_log_error(ZLV_LOG_ERR, ev->log, WSAETIMEDOUT, "OCSP responder timed out");
        zlv_ssl_ocsp_next_addr(ctx);
        return nullptr;
    }

    return ctx;
}

// Sends the request, over several events if need be: with 300 bytes to send and 120 accepted, pos
// moves by 120 and the next event sends the remaining 180.
void
zlv_ssl_ocsp_write_handler(zlv_event_t *wev)
{
    zlv_ssl_ocsp_ctx_t *ctx = zlv_ssl_ocsp_event_ctx(wev, "write");
    if (ctx == nullptr) {
        return;
    }

    auto *c = (zlv_connection_t *) wev->data;

    size_t size = ctx->request->last - ctx->request->pos;
    ssize_t n = c->send(c, ctx->request->pos, size);

    if (n == ZLV_ERROR) {
        zlv_ssl_ocsp_next_addr(ctx);
        return;
    }

    if (n > 0) {
        ctx->request->pos += n;

        if (n == (ssize_t) size) {
            // Nothing is left to write. Without the exchange of handlers a later write event would
            // send zero bytes and arm the timer again.
            wev->handler = zlv_ssl_ocsp_idle_handler;

            if (wev->timer_set) {
                zlv_event_del_timer(wev);
            }

            if (zlv_handle_write_event(wev, 0) != ZLV_OK) {
                zlv_ssl_ocsp_fail(ctx);
                return;
            }

            // Under the completion port nothing is read until a read is
            // posted, and only a receive posts one.
            if (c->read->ready) {
                zlv_ssl_ocsp_read_handler(c->read);
            }

            return;
        }
    }

    // A timer already running is left alone, so slow progress in small pieces does not extend the
    // time allowed for sending.
    if (!wev->timer_set && ctx->timeout) {
        zlv_event_add_timer(wev, ctx->timeout);
    }

    if (zlv_handle_write_event(wev, 0) != ZLV_OK) {
        zlv_ssl_ocsp_fail(ctx);
    }
}

void
zlv_ssl_ocsp_idle_handler(zlv_event_t *ev)
{
    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "ssl ocsp dummy handler");
}

// Runs the parser over what arrived: ZLV_DONE when the handler was called
// (the exchange may be gone), ZLV_AGAIN, or ZLV_ERROR.
zlv_int_t
zlv_ssl_ocsp_process(zlv_ssl_ocsp_ctx_t *ctx)
{
    zlv_buf_t *b = ctx->response;

    if (zlv_ssl_ocsp_parse(&ctx->http, &b->pos, b->last, ctx->log) == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    // The parser takes no length from the headers, so the end of the data marks the end of the
    // body. Both conditions are needed: headers complete and nothing more to come.
    if (ctx->http.step == 2 && ctx->done) {
        ctx->handler(ctx);
        return ZLV_DONE;
    }

    return ZLV_AGAIN;
}

// Reads until the responder closes or the socket has no more for now. Each piece is parsed as it
// arrives, so a bad header moves on to the next address without waiting for the rest.
void
zlv_ssl_ocsp_read_handler(zlv_event_t *rev)
{
    zlv_ssl_ocsp_ctx_t *ctx = zlv_ssl_ocsp_event_ctx(rev, "read");
    if (ctx == nullptr) {
        return;
    }

    auto *c = (zlv_connection_t *) rev->data;

    if (ctx->response == nullptr) {
        // Allocated once and never enlarged, since the parser keeps pointers into it. Later
        // addresses use the same buffer.
        ctx->response = zlv_create_temp_buf(ctx->pool, 16384);
        if (ctx->response == nullptr) {
            zlv_ssl_ocsp_fail(ctx);
            return;
        }
    }

    for (;;) {
        zlv_buf_t *b = ctx->response;
        size_t size = b->end - b->last;

        // A full buffer reads as the end: the answer cannot be longer.
        ssize_t n = size ? c->recv(c, b->last, size) : 0;

        if (n > 0) {
            b->last += n;

            // Before ctx->done is set this call cannot run the handler, so ctx is still valid here
            // and the loop may go on.
            if (zlv_ssl_ocsp_process(ctx) == ZLV_ERROR) {
                zlv_ssl_ocsp_next_addr(ctx);
                return;
            }

            continue;
        }

        if (n == ZLV_AGAIN) {
            if (zlv_handle_read_event(rev, 0) != ZLV_OK) {
                zlv_ssl_ocsp_fail(ctx);
            }
            return;
        }

        break;
    }

    // Reached at the close, with a full buffer, and after a receive error as well. What has
    // arrived is then taken as the whole answer, and the DER decoder judges whether the body is
    // complete.
    ctx->done = 1;

    zlv_int_t rc = zlv_ssl_ocsp_process(ctx);

    if (rc == ZLV_DONE) {
        return;
    }

    // Here the data ended before the headers did. A parse error has already written its own
    // message.
    if (rc != ZLV_ERROR) {
        zlv_log_error(ZLV_LOG_ERR, ctx->log, 0, "OCSP responder prematurely closed connection");
    }

    zlv_ssl_ocsp_next_addr(ctx);
}

// The caller must rule out a null time, which the library would take as the current time. The
// value -1 is how timegm() reports failure, so it is refused and not used as a date.
bool
zlv_ssl_asn1_time(const ASN1_GENERALIZEDTIME *t, time_t *out)
{
    struct tm tm;

    if (ASN1_TIME_to_tm(t, &tm) == 0) {
        return false;
    }

    time_t v = timegm(&tm);
    if (v == (time_t) -1) {
        return false;
    }

    *out = v;
    return true;
}

// Accepts an answer only after these steps in order: HTTP status, decoding, response status,
// signature, an entry for this very certificate, and its dates. Only on ZLV_OK are both
// cert_status and valid_until set. The exchange is not freed here.
zlv_int_t
zlv_ssl_ocsp_check_response(zlv_ssl_ocsp_ctx_t *ctx)
{
    if (ctx->http.http_status != 200) {
        return ZLV_ERROR;
    }

    const u_char *p = ctx->http.body;
    long len = ctx->response->last - ctx->http.body;

    OCSP_RESPONSE *ocsp = d2i_OCSP_RESPONSE(nullptr, &p, len);
    if (ocsp == nullptr) {
        zlv_ssl_error(ZLV_LOG_ERR, ctx->log, 0, "d2i_OCSP_RESPONSE() failed");
        return ZLV_ERROR;
    }

    // Starts as an error, so each jump to the end reports failure. The null pointers let the
    // shared exit free what was not created yet, which the library allows.
    zlv_int_t rc = ZLV_ERROR;
    OCSP_BASICRESP *basic = nullptr;
    OCSP_CERTID *id = nullptr;
    X509_STORE *store;
    ASN1_GENERALIZEDTIME *thisupdate, *nextupdate;
    int n;

    n = OCSP_response_status(ocsp);

    if (n != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
        zlv_log_error(ZLV_LOG_ERR, ctx->log, 0, "OCSP response not successful (%d: %s)", n,
                      OCSP_response_status_str(n));
        goto done;
    }

    basic = OCSP_response_get1_basic(ocsp);
    if (basic == nullptr) {
        zlv_ssl_error(ZLV_LOG_ERR, ctx->log, 0, "OCSP_response_get1_basic() failed");
        goto done;
    }

    store = SSL_CTX_get_cert_store(ctx->lib_ctx);
    if (store == nullptr) {
        zlv_ssl_error(ZLV_LOG_CRIT, ctx->log, 0, "SSL_CTX_get_cert_store() failed");
        goto done;
    }

    if (OCSP_basic_verify(basic, ctx->chain, store, ctx->verify_flags) != 1) {
        zlv_ssl_error(ZLV_LOG_ERR, ctx->log, 0, "OCSP_basic_verify() failed");
        goto done;
    }

    id = OCSP_cert_to_id(nullptr, ctx->cert, ctx->issuer);
    if (id == nullptr) {
        zlv_ssl_error(ZLV_LOG_CRIT, ctx->log, 0, "OCSP_cert_to_id() failed");
        goto done;
    }

    // Looks for the entry matching this certificate and issuer, so a valid answer about another
    // certificate is not enough. The two dates point into basic and must be used before it is
    // freed.
    if (OCSP_resp_find_status(basic, id, &ctx->cert_status, nullptr, nullptr, &thisupdate,
                              &nextupdate)
        != 1)
    {
        zlv_log_error(ZLV_LOG_ERR, ctx->log, 0,
                      "certificate status not found in the OCSP response");
        goto done;
    }

    // Allows 300 seconds of clock difference and sets no limit on the age of the answer. An answer
    // 100 seconds past its nextUpdate still passes, but valid_until then lies in the past, so it
    // is neither stapled nor cached.
    if (OCSP_check_validity(thisupdate, nextupdate, 300, -1) != 1) {
        zlv_ssl_error(ZLV_LOG_ERR, ctx->log, 0, "OCSP_check_validity() failed");
        goto done;
    }

    // nextUpdate is optional. Without it the answer has no stated end, and the users of
    // valid_until choose their own period.
    if (nextupdate == nullptr) {
        ctx->valid_until = zlv_ssl_time_max;

    } else if (!zlv_ssl_asn1_time(nextupdate, &ctx->valid_until)) {
        zlv_log_error(ZLV_LOG_ERR, ctx->log, 0, "invalid nextUpdate time in certificate status");
        goto done;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp response, %s, %uz",
                  zlv_ssl_cert_status_text(ctx->cert_status), (size_t) len);

    rc = ZLV_OK;

done:

    OCSP_CERTID_free(id);
    OCSP_BASICRESP_free(basic);
    OCSP_RESPONSE_free(ocsp);

    return rc;
}

// Adds the exchange's details to each message of its log, within len bytes. The peer appears once
// a connection has been tried; client exchanges set no certificate name, so that part is missing
// there.
u_char *
zlv_ssl_ocsp_log_context(zlv_log_t *log, u_char *buf, size_t len)
{
    auto *ctx = (zlv_ssl_ocsp_ctx_t *) log->data;
    u_char *p = buf, *last = buf + len;

    if (log->action) {
        p = zlv_slprintf(p, last, " while %s", log->action);
    }

    p = zlv_slprintf(p, last, ", responder: %V", &ctx->host);

    if (ctx->peer.name) {
        p = zlv_slprintf(p, last, ", peer: %V", ctx->peer.name);
    }

    if (ctx->cert_name) {
        p = zlv_slprintf(p, last, ", certificate: \"%s\"", ctx->cert_name);
    }

    return p;
}

} // namespace

// ---------------------------------------------------------------------------
// The responder's HTTP answer

namespace {

// Both state lists start at zero because they share h->state: the status line resets it to zero,
// which then means the start of a header line.
enum {
    sw_start = 0,
    sw_H,
    sw_HT,
    sw_HTT,
    sw_HTTP,
    sw_first_major_digit,
    sw_major_digit,
    sw_first_minor_digit,
    sw_minor_digit,
    sw_space_after_version,
    sw_status,
    sw_space_after_status,
    sw_status_text,
    sw_almost_done,
};

static_assert(sw_HTTP == 4, "the first states count the letters of \"HTTP/\"");

enum {
    sw_line_start = 0,
    sw_name,
    sw_space_before_value,
    sw_value,
    sw_space_after_value,
    sw_line_almost_done,
    sw_headers_almost_done,
};

bool
zlv_ssl_ocsp_name_char(u_char ch)
{
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

zlv_int_t
zlv_ssl_ocsp_invalid(zlv_log_t *log)
{
    zlv_log_error(ZLV_LOG_ERR, log, 0, "OCSP responder sent invalid response");
    return ZLV_ERROR;
}

// ZLV_OK at the end of the line, ZLV_AGAIN, ZLV_ERROR.
zlv_int_t
zlv_ssl_ocsp_status_line(zlv_ssl_ocsp_http_t *h, u_char **pos, u_char *last, zlv_log_t *log)
{
    // The state, the digit count and the number live in h, so a line split over several reads goes
    // on where it stopped. A line cut after "HTTP/1." resumes with the first minor digit.
    u_char *p = *pos;

    for (; p < last; p++) {
        u_char ch = *p;

        switch (h->state) {
        case sw_start:
        case sw_H:
        case sw_HT:
        case sw_HTT:
        case sw_HTTP:
            // The states count the letters of "HTTP/" matched.
            if (ch != (u_char) "HTTP/"[h->state])
                return zlv_ssl_ocsp_invalid(log);
            h->state++;
            break;
        case sw_first_major_digit:
            if (ch < '1' || ch > '9')
                return zlv_ssl_ocsp_invalid(log);
            h->state = sw_major_digit;
            break;
        case sw_major_digit:
            if (ch == '.') {
                h->state = sw_first_minor_digit;
                break;
            }
            if (ch < '0' || ch > '9')
                return zlv_ssl_ocsp_invalid(log);
            break;
        case sw_first_minor_digit:
            if (ch < '0' || ch > '9')
                return zlv_ssl_ocsp_invalid(log);
            h->state = sw_minor_digit;
            break;
        case sw_minor_digit:
            if (ch == ' ') {
                h->state = sw_space_after_version;
                break;
            }
            if (ch < '0' || ch > '9')
                return zlv_ssl_ocsp_invalid(log);
            break;
        case sw_space_after_version:
            if (ch == ' ')
                break;
            h->state = sw_status;
            // This character is already the first digit. Falling through lets it be counted; a
            // break here would lose it.
            h->status_start = p;
            [[fallthrough]];
        case sw_status:
            if (ch < '0' || ch > '9')
                return zlv_ssl_ocsp_invalid(log);
            // For "200" the number goes 2, 20, 200, and the third digit ends it. A fourth digit is
            // refused by the next state.
            h->http_status = h->http_status * 10 + (ch - '0');
            if (++h->status_digits == 3) {
                h->state = sw_space_after_status;
            }
            break;
        case sw_space_after_status:
            // A dot is taken as well as a space, so a line such as "403.1 Forbidden" parses as
            // 403. The fallthrough below handles a line that ends right after the number.
            if (ch == ' ' || ch == '.') {
                h->state = sw_status_text;
                break;
            }
            if (ch != '\r' && ch != '\n')
                return zlv_ssl_ocsp_invalid(log);
            [[fallthrough]];
        case sw_status_text:
            if (ch == '\r' || ch == '\n') {
                h->status_end = p;
                if (ch == '\n')
                    goto done;
                h->state = sw_almost_done;
            }
            break;
        case sw_almost_done:
            if (ch != '\n')
                return zlv_ssl_ocsp_invalid(log);
            goto done;
        }
    }

    *pos = p;
    return ZLV_AGAIN;

done:

    *pos = p + 1;
    h->state = 0;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, log, 0, "ssl ocsp status %ui \"%*s\"", h->http_status,
                  (size_t) (h->status_end - h->status_start), h->status_start);

    return ZLV_OK;
}

// One header line: ZLV_OK (a line), ZLV_DONE (the empty line), ZLV_AGAIN,
// ZLV_ERROR.
zlv_int_t
zlv_ssl_ocsp_header_line(zlv_ssl_ocsp_http_t *h, u_char **pos, u_char *last, zlv_log_t *log)
{
    // Resumable like the status line. The pointers kept in h stay valid between calls because the
    // response buffer does not move.
    u_char *p = *pos;

    for (; p < last; p++) {
        u_char ch = *p;

        switch (h->state) {
        case sw_line_start:
            if (ch == '\r') {
                h->state = sw_headers_almost_done;
                break;
            }
            if (ch == '\n') {
                goto headers_done;
            }
            if (!zlv_ssl_ocsp_name_char(ch))
                return zlv_ssl_ocsp_invalid(log);
            h->name_start = p;
            h->state = sw_name;
            break;
        case sw_name:
            if (zlv_ssl_ocsp_name_char(ch) || ch == '-')
                break;
            h->name_end = p;
            if (ch == ':') {
                h->state = sw_space_before_value;
                break;
            }
            if (ch != '\r' && ch != '\n')
                return zlv_ssl_ocsp_invalid(log);
            // A name with no colon counts as a header with an empty value and not as an error.
            h->value_start = h->value_end = p;
            goto line_end;
        case sw_space_before_value:
            if (ch == ' ')
                break;
            h->value_start = h->value_end = p;
            if (ch == '\r' || ch == '\n')
                goto line_end;
            h->state = sw_value;
            break;
        case sw_value:
            // A space may end the value or stand inside it, so the end is marked provisionally. In
            // "a b  " it is first set after the a, and after the b it is set again; the trailing
            // spaces stay outside the value.
            if (ch == ' ') {
                h->value_end = p;
                h->state = sw_space_after_value;
                break;
            }
            if (ch == '\r' || ch == '\n') {
                h->value_end = p;
                goto line_end;
            }
            break;
        case sw_space_after_value:
            if (ch == ' ')
                break;
            if (ch == '\r' || ch == '\n')
                goto line_end;
            h->state = sw_value;
            break;
        case sw_line_almost_done:
            if (ch != '\n')
                return zlv_ssl_ocsp_invalid(log);
            goto line_done;
        case sw_headers_almost_done:
            if (ch != '\n')
                return zlv_ssl_ocsp_invalid(log);
            goto headers_done;
        }

        continue;

    line_end:

        // CR waits for its LF; LF alone ends the line as well.
        if (ch == '\n') {
            goto line_done;
        }

        h->state = sw_line_almost_done;
    }

    *pos = p;
    return ZLV_AGAIN;

line_done:

    *pos = p + 1;
    h->state = sw_line_start;
    return ZLV_OK;

headers_done:

    *pos = p + 1;
    h->state = sw_line_start;
    return ZLV_DONE;
}

} // namespace

// Goes through three steps, status line, headers and body, and keeps the step in h between calls.
// It returns ZLV_AGAIN even when the headers are complete, as it cannot see the end of the body:
// the caller tests step and its own end flag.
zlv_int_t
zlv_ssl_ocsp_parse(zlv_ssl_ocsp_http_t *h, u_char **pos, u_char *last, zlv_log_t *log)
{
    if (h->step == 0) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, log, 0, "ssl ocsp process status line");

        zlv_int_t rc = zlv_ssl_ocsp_status_line(h, pos, last, log);
        if (rc != ZLV_OK) {
            return rc;
        }

        h->step = 1;
    }

    if (h->step == 1) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, log, 0, "ssl ocsp process headers");

        for (;;) {
            zlv_int_t rc = zlv_ssl_ocsp_header_line(h, pos, last, log);

            if (rc == ZLV_DONE) {
                break;
            }

            if (rc != ZLV_OK) {
                return rc;
            }

            size_t nlen = h->name_end - h->name_start;
            size_t vlen = h->value_end - h->value_start;

            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, log, 0, "ssl ocsp header \"%*s: %*s\"", nlen,
                          h->name_start, vlen, h->value_start);

            // The header may be absent, but if present its value must match in full, ignoring
            // case. A value with parameters after the type is refused too.
            if (nlen == sizeof("Content-Type") - 1
                && zlv_strncasecmp(h->name_start, (u_char *) "Content-Type", nlen) == 0
                && (vlen != sizeof("application/ocsp-response") - 1
                    || zlv_strncasecmp(h->value_start, (u_char *) "application/ocsp-response", vlen)
                           != 0))
            {
                zlv_log_error(ZLV_LOG_ERR, log, 0,
                              "OCSP responder sent invalid \"Content-Type\" header: \"%*s\"", vlen,
                              h->value_start);
                return ZLV_ERROR;
            }
        }

        h->step = 2;
        // The body start is recorded once. Later reads only extend the buffer, and the length is
        // found at the end from the buffer's last pointer.
        h->body = *pos;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, log, 0, "ssl ocsp process body");

    // The body is what follows the headers, up to the responder's close.
    *pos = last;

    return ZLV_AGAIN;
}

// ---------------------------------------------------------------------------
// The shared cache

bool
zlv_ssl_ocsp_cache_key(X509 *cert, X509 *issuer, u_char key[ZLV_SSL_OCSP_KEY_SIZE])
{
    // The key is the SHA-1 of the issuer's name, the SHA-1 of its public key and the serial
    // number, 20 bytes each for the digests. The issuer is part of it because serial numbers are
    // unique only within one issuer.
    u_char *p = key;
    unsigned int len;

    X509_NAME *name = X509_get_subject_name(issuer);
    if (X509_NAME_digest(name, EVP_sha1(), p, &len) == 0 || len != 20) {
        return false;
    }

    p += 20;

    if (X509_pubkey_digest(issuer, EVP_sha1(), p, &len) == 0 || len != 20) {
        return false;
    }

    p += 20;

    const ASN1_INTEGER *serial = X509_get0_serialNumber(cert);

    // The key holds just the magnitude, so a negative serial would share the entry of the positive
    // number; it gets no key.
    if (serial->type & V_ASN1_NEG) {
        return false;
    }

    // Leading zero bytes of the encoding do not change the number.
    const u_char *s = serial->data;
    int n = serial->length;

    while (n > 0 && *s == 0) {
        s++;
        n--;
    }

    if (n > ZLV_SSL_OCSP_SERIAL_SIZE) {
        return false;
    }

    // The number is set to the right with zeros in front: 0x01 ends in 00 01 and 0x0100 in 01 00,
    // so the two differ. A serial of zero leaves the whole field zero.
    zlv_memzero(p, ZLV_SSL_OCSP_SERIAL_SIZE - n);
    zlv_memcpy(p + ZLV_SSL_OCSP_SERIAL_SIZE - n, s, n);

    return true;
}

// Covers three cases: a cache handed on from an earlier configuration, a zone whose memory already
// holds a cache found through the slab pool, and new memory in which the tree and the queue are
// built.
zlv_int_t
zlv_ssl_ocsp_cache_init(zlv_shm_zone_t *shm_zone, void *data)
{
    if (data) {
        shm_zone->data = data;
        return ZLV_OK;
    }

    auto *shpool = (zlv_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        shm_zone->data = shpool->data;
        return ZLV_OK;
    }

    auto *cache = (zlv_ssl_ocsp_cache_t *) zlv_slab_alloc(shpool, sizeof(zlv_ssl_ocsp_cache_t));
    if (cache == nullptr) {
        return ZLV_ERROR;
    }

    shpool->data = cache;
    shm_zone->data = cache;

    zlv_rbtree_init_shared(&cache->tree, &cache->sentinel);
    zlv_queue_init(&cache->expire_queue);

    // sizeof of the text includes its closing zero byte, which makes room for the one that %Z
    // writes.
    size_t len = sizeof(" in OCSP cache \"\"") + shm_zone->shm.name.len;

    shpool->log_ctx = (u_char *) zlv_slab_alloc(shpool, len);
    if (shpool->log_ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_sprintf(shpool->log_ctx, " in OCSP cache \"%V\"%Z", &shm_zone->shm.name);

    // The pool's own out-of-memory message is turned off, because zlv_ssl_ocsp_cache_store()
    // expects allocations to fail in a full zone and answers by evicting an entry.
    shpool->log_nomem = 0;

    return ZLV_OK;
}

namespace {

// The caller holds the pool's mutex. The node must leave both the queue and the tree before its
// memory is returned, or other workers would follow pointers into freed memory.
void
zlv_ssl_ocsp_cache_drop(zlv_ssl_ocsp_cache_t *cache, zlv_slab_pool_t *shpool,
                        zlv_ssl_ocsp_cache_node_t *node)
{
    zlv_queue_remove(&node->queue);
    zlv_rbtree_delete(&cache->tree, &node->node);
    zlv_slab_free_locked(shpool, node);
}

// ZLV_OK with *status of a valid entry, ZLV_DECLINED (not cached or
// expired), ZLV_ERROR (no key for this certificate).
zlv_int_t
zlv_ssl_ocsp_cache_lookup(zlv_ssl_ocsp_ctx_t *ctx, int *status)
{
    // Without a key the lookup reports an error and not a miss, so the check of this certificate
    // fails and no request is sent.
    if (!zlv_ssl_ocsp_cache_key(ctx->cert, ctx->issuer, ctx->key)) {
        zlv_log_error(ZLV_LOG_ERR, ctx->log, 0, "could not create OCSP cache key");
        return ZLV_ERROR;
    }

    ctx->has_key = true;

    zlv_str_t key;
    key.data = ctx->key;
    key.len = ZLV_SSL_OCSP_KEY_SIZE;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp key %xV", &key);
    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp cache lookup");

    auto *shpool = (zlv_slab_pool_t *) ctx->shm_zone->shm.addr;
    auto *cache = (zlv_ssl_ocsp_cache_t *) ctx->shm_zone->data;
    uint32_t hash = zlv_hash_key(key.data, key.len);

    // Held until the status has been copied, since another worker could evict the node as soon as
    // the lock is free.
    zlv_shmtx_lock(&shpool->mutex);

    auto *node = (zlv_ssl_ocsp_cache_node_t *) zlv_str_rbtree_lookup(&cache->tree, &key, hash);

    if (node == nullptr) {
        zlv_shmtx_unlock(&shpool->mutex);
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp cache miss");
        return ZLV_DECLINED;
    }

    // An entry that ends in this very second counts as expired. It is removed here, so its place
    // is free for the answer about to be fetched.
    if (node->valid_until <= zlv_time()) {
        zlv_ssl_ocsp_cache_drop(cache, shpool, node);
        zlv_shmtx_unlock(&shpool->mutex);
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp cache expired");
        return ZLV_DECLINED;
    }

    *status = node->status;

    zlv_shmtx_unlock(&shpool->mutex);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp cache hit, %s",
                  zlv_ssl_cert_status_text(*status));

    return ZLV_OK;
}

// Keeps a checked answer for the other workers. It relies on the key made by the lookup in the
// same exchange; without a key, or with an answer already past its end, it does nothing and
// reports ZLV_OK.
zlv_int_t
zlv_ssl_ocsp_cache_store(zlv_ssl_ocsp_ctx_t *ctx)
{
    time_t now = zlv_time();
    // An answer without a stated end is kept for an hour, so the cache still asks again from time
    // to time.
    time_t valid = ctx->valid_until == zlv_ssl_time_max ? now + 3600 : ctx->valid_until;

    if (valid < now || !ctx->has_key) {
        return ZLV_OK;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ctx->log, 0, "ssl ocsp cache store, valid:%T",
                  (time_t) (valid - now));

    auto *shpool = (zlv_slab_pool_t *) ctx->shm_zone->shm.addr;
    auto *cache = (zlv_ssl_ocsp_cache_t *) ctx->shm_zone->data;
    // The node and its key share one allocation, so freeing the node frees both.
    size_t size = sizeof(zlv_ssl_ocsp_cache_node_t) + ZLV_SSL_OCSP_KEY_SIZE;

    zlv_shmtx_lock(&shpool->mutex);

    auto *node = (zlv_ssl_ocsp_cache_node_t *) zlv_slab_calloc_locked(shpool, size);

    // Stores insert at the head and lookups do not reorder, so the last entry is the one stored
    // longest ago, whatever its expiry. One entry is evicted and the allocation tried once more.
    if (node == nullptr && !zlv_queue_empty(&cache->expire_queue)) {
        zlv_queue_t *q = zlv_queue_last(&cache->expire_queue);
        zlv_ssl_ocsp_cache_drop(cache, shpool, zlv_queue_data(q, zlv_ssl_ocsp_cache_node_t, queue));

        node = (zlv_ssl_ocsp_cache_node_t *) zlv_slab_calloc_locked(shpool, size);
    }

    if (node == nullptr) {
        zlv_shmtx_unlock(&shpool->mutex);
        zlv_log_error(ZLV_LOG_ALERT, ctx->log, 0, "could not allocate new entry%s",
                      shpool->log_ctx);
        return ZLV_ERROR;
    }

    node->key_str.len = ZLV_SSL_OCSP_KEY_SIZE;
    node->key_str.data = (u_char *) node + sizeof(zlv_ssl_ocsp_cache_node_t);
    zlv_memcpy(node->key_str.data, ctx->key, ZLV_SSL_OCSP_KEY_SIZE);

    // The hash must be computed over the same bytes and by the same function as in the lookup, or
    // the entry would not be found again.
    node->node.key = (uint32_t) zlv_hash_key(ctx->key, ZLV_SSL_OCSP_KEY_SIZE);
    node->status = ctx->cert_status;
    node->valid_until = valid;

    zlv_rbtree_insert_with(&cache->tree, &node->node, zlv_str_rbtree_insert_value);
    zlv_queue_insert_head(&cache->expire_queue, &node->queue);

    zlv_shmtx_unlock(&shpool->mutex);

    return ZLV_OK;
}

} // namespace
