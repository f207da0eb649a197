// zlv_event_openssl_vars.cpp -- the TLS state of an established connection
// as text: protocol, cipher, offered ciphers and groups, session, server
// name, application protocol and the client certificate in its forms.
//
// Every getter takes (c, pool, s) and answers ZLV_OK or ZLV_ERROR; a missing
// certificate, session or name is an empty text, never an error. The two
// pointer-only getters (protocol, cipher name) leave the length to the
// caller. Certificate references are released on every path.
#include "event/zlv_event_openssl_vars.h"

#include "core/zlv_encode.h"
#include "core/zlv_parse.h"
#include "core/zlv_string.h"
#include "core/zlv_times.h"

#include <openssl/pem.h>

namespace {

// Makes a pool copy that outlives the library's buffer. The text gets no NUL terminator, so
// readers must go by s->len. Zero length skips the allocation and leaves data null with ZLV_OK. On
// ZLV_ERROR s->len already holds the requested length while data is null, so s may be read only
// after ZLV_OK.
zlv_int_t
zlv_ssl_copy(zlv_pool_t *pool, zlv_str_t *s, const u_char *data, size_t len)
{
    s->len = len;
    s->data = nullptr;

    if (len == 0) {
        return ZLV_OK;
    }

    s->data = (u_char *) zlv_pnalloc(pool, len);
    if (s->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(s->data, data, len);

    return ZLV_OK;
}

// Copies what a memory channel holds.
zlv_int_t
zlv_ssl_copy_bio(zlv_pool_t *pool, zlv_str_t *s, BIO *bio)
{
    char *data;
    // BIO_get_mem_data() hands out a pointer into the channel's own buffer, so the copy has to be
    // made before the caller's BIO_free(). A length of zero or less becomes an empty text.
    long len = BIO_get_mem_data(bio, &data);

    return zlv_ssl_copy(pool, s, (u_char *) data, len > 0 ? (size_t) len : 0);
}

void
zlv_ssl_empty(zlv_str_t *s)
{
    s->len = 0;
    s->data = nullptr;
}

// The group id as text: a library-owned name, a copied one, or "0x" and
// four hexadecimal digits for a group known only by number.
zlv_int_t
zlv_ssl_group_text(zlv_pool_t *pool, int nid, zlv_str_t *s)
{
    // The library reports a group it has no NID for as TLSEXT_nid_unknown with the 16-bit group id
    // in the low bits; the mask strips the flag. Group 0x0200 thus becomes "0x0200", which fills
    // the six bytes exactly, with no terminator.
    if (nid & TLSEXT_nid_unknown) {
        s->data = (u_char *) zlv_pnalloc(pool, 6);
        if (s->data == nullptr) {
            return ZLV_ERROR;
        }
        s->len = zlv_sprintf(s->data, "0x%04xd", nid & 0xffff) - s->data;
        return ZLV_OK;
    }

    // The short name belongs to the library, so the result must be neither changed nor freed. A
    // NID without a name gives an empty text instead of a null pointer.
    const char *name = OBJ_nid2sn(nid);
    s->data = (u_char *) (name ? name : "");
    s->len = zlv_strlen(s->data);

    return ZLV_OK;
}

// Takes a new reference to the peer's certificate, or returns null when there is none. Each caller
// owes one X509_free() for a non-null result, including on its error returns.
X509 *
zlv_ssl_peer(zlv_connection_t *c)
{
    return SSL_get1_peer_certificate(c->ssl->lib_conn);
}

// Prints the subject or issuer name in RFC 2253 form through a memory channel and copies the
// result to the pool. The name is a pointer into the certificate, so the certificate is released
// only after printing.
zlv_int_t
zlv_ssl_name_rfc2253(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s, bool issuer)
{
    zlv_ssl_empty(s);

    X509 *cert = zlv_ssl_peer(c);
    if (cert == nullptr) {
        return ZLV_OK;
    }

    X509_NAME *name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    zlv_int_t rc = ZLV_OK;

    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "BIO_new() failed");
        X509_free(cert);
        return ZLV_ERROR;
    }

    // Without the compatibility flag this call returns a negative value on error and otherwise the
    // length written. An empty name yields 0 and is no failure, which is why the test is "< 0" and
    // not "<= 0".
    if (name == nullptr || X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253) < 0) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "X509_NAME_print_ex() failed");
        rc = ZLV_ERROR;
    } else {
        rc = zlv_ssl_copy_bio(pool, s, bio);
    }

    BIO_free(bio);
    X509_free(cert);

    return rc;
}

// Gives the name in the older slash-separated form, such as "/C=XX/CN=client", next to the RFC
// 2253 form of zlv_ssl_name_rfc2253().
zlv_int_t
zlv_ssl_name_legacy(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s, bool issuer)
{
    zlv_ssl_empty(s);

    X509 *cert = zlv_ssl_peer(c);
    if (cert == nullptr) {
        return ZLV_OK;
    }

    X509_NAME *name = issuer ? X509_get_issuer_name(cert) : X509_get_subject_name(cert);
    // With a null buffer X509_NAME_oneline() allocates the string itself. It has to go back
    // through OPENSSL_free(), and only after the pool copy is made.
    char *p = name ? X509_NAME_oneline(name, nullptr, 0) : nullptr;

    if (p == nullptr) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "X509_NAME_oneline() failed");
        X509_free(cert);
        return ZLV_ERROR;
    }

    zlv_int_t rc = zlv_ssl_copy(pool, s, (u_char *) p, zlv_strlen(p));

    OPENSSL_free(p);
    X509_free(cert);

    return rc;
}

// Hashes the certificate's whole DER encoding and writes the digest in hexadecimal, two digits a
// byte: 40 characters for SHA-1, 64 for SHA-256.
zlv_int_t
zlv_ssl_digest(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s, const EVP_MD *md)
{
    zlv_ssl_empty(s);

    X509 *cert = zlv_ssl_peer(c);
    if (cert == nullptr) {
        return ZLV_OK;
    }

    u_char buf[EVP_MAX_MD_SIZE];
    unsigned int len;

    if (!X509_digest(cert, md, buf, &len)) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "X509_digest() failed");
        X509_free(cert);
        return ZLV_ERROR;
    }

    // The digest now sits in buf, so the certificate can go before the allocation, and the failure
    // path below has nothing to release.
    X509_free(cert);

    s->data = (u_char *) zlv_pnalloc(pool, 2 * len);
    if (s->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_hex_dump(s->data, buf, len);
    s->len = 2 * len;

    return ZLV_OK;
}

// Prints one end of the validity period, notAfter when `end` is set and notBefore otherwise, in
// the library's form, such as "Jan  1 00:00:00 2030 GMT".
zlv_int_t
zlv_ssl_validity(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s, bool end)
{
    zlv_ssl_empty(s);

    X509 *cert = zlv_ssl_peer(c);
    if (cert == nullptr) {
        return ZLV_OK;
    }

    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "BIO_new() failed");
        X509_free(cert);
        return ZLV_ERROR;
    }

    ASN1_TIME_print(bio, end ? X509_get0_notAfter(cert) : X509_get0_notBefore(cert));

    zlv_int_t rc = zlv_ssl_copy_bio(pool, s, bio);

    BIO_free(bio);
    X509_free(cert);

    return rc;
}

} // namespace

zlv_int_t
zlv_ssl_get_protocol(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    // Only the pointer is set, to a NUL-terminated string of the library; s->len is not touched.
    // zlv_ssl_variable_value() measures it when called with a null pool. Called with a pool it
    // would see length 0 and report the variable as not found.
    s->data = (u_char *) SSL_get_version(c->ssl->lib_conn);
    return ZLV_OK;
}

zlv_int_t
zlv_ssl_get_cipher_name(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    s->data = (u_char *) SSL_get_cipher_name(c->ssl->lib_conn);
    return ZLV_OK;
}

// Builds a colon-separated list of the ciphers the client offered. The raw list, when at hand,
// also shows ids the library does not know, as hexadecimal numbers; the fallback can only show
// names.
zlv_int_t
zlv_ssl_get_ciphers(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    zlv_ssl_empty(s);

    const unsigned char *list;
    size_t n = SSL_client_hello_get0_ciphers(c->ssl->lib_conn, &list);

    // Outside the ClientHello callback the library no longer has the raw
    // list; the ciphers it kept are the ones it knew.
    if (n == 0) {
        STACK_OF(SSL_CIPHER) *ciphers = SSL_get_client_ciphers(c->ssl->lib_conn);
        if (ciphers == nullptr || sk_SSL_CIPHER_num(ciphers) == 0) {
            return ZLV_OK;
        }

        // Each name is counted with one byte for its colon. The colon after the last name is
        // written too, then cut off by the "- 1" in the final length; the stack is known not to be
        // empty here.
        size_t len = 0;
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
            len += zlv_strlen(SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i))) + 1;
        }

        s->data = (u_char *) zlv_pnalloc(pool, len);
        if (s->data == nullptr) {
            return ZLV_ERROR;
        }

        u_char *p = s->data;
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
            p = zlv_sprintf(p, "%s:", SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i)));
        }

        s->len = p - s->data - 1;
        return ZLV_OK;
    }

    // Cipher ids are two bytes each on the wire. A known one takes its name's length, an unknown
    // one six characters, plus a colon each. For ECDHE-RSA-AES128-GCM-SHA256 and an unknown 0x9999
    // that is 27 + 1 + 6 + 1 = 35 bytes allocated and a final length of 34.
    size_t len = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        const SSL_CIPHER *cipher = SSL_CIPHER_find(c->ssl->lib_conn, list + i);
        len += (cipher ? zlv_strlen(SSL_CIPHER_get_name(cipher)) : 2 + 4) + 1;
    }

    s->data = (u_char *) zlv_pnalloc(pool, len);
    if (s->data == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = s->data;
    // This loop must choose between name and number exactly as the sizing loop did, since nothing
    // here checks the end of the buffer.
    for (size_t i = 0; i + 1 < n; i += 2) {
        const SSL_CIPHER *cipher = SSL_CIPHER_find(c->ssl->lib_conn, list + i);
        if (cipher) {
            p = zlv_sprintf(p, "%s", SSL_CIPHER_get_name(cipher));
        } else {
            p = zlv_sprintf(p, "0x");
            p = zlv_hex_dump(p, list + i, 2);
        }
        *p++ = ':';
    }

    s->len = p - s->data - 1;

    return ZLV_OK;
}

zlv_int_t
zlv_ssl_get_curve(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    zlv_ssl_empty(s);

    // Zero means that no group was negotiated. A group without a NID comes back flagged, and
    // zlv_ssl_group_text() prints its number.
    int nid = SSL_get_negotiated_group(c->ssl->lib_conn);
    if (nid == 0) {
        return ZLV_OK;
    }

    return zlv_ssl_group_text(pool, nid, s);
}

zlv_int_t
zlv_ssl_get_curves(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    zlv_ssl_empty(s);

    // With a null array the call only counts the client's groups; the second call below fills an
    // array of that size.
    int n = SSL_get1_curves(c->ssl->lib_conn, nullptr);
    if (n <= 0) {
        return ZLV_OK;
    }

    auto *curves = (int *) zlv_palloc(pool, n * sizeof(int));
    if (curves == nullptr) {
        return ZLV_ERROR;
    }

    n = SSL_get1_curves(c->ssl->lib_conn, curves);

    size_t len = 0;
    // The texts are kept in an array so that each group is converted once, and the length summed
    // here is certain to match what is copied below. "X25519" and "prime256v1" need 7 + 11 = 18
    // bytes and give "X25519:prime256v1", 17 long.
    zlv_str_t *texts = (zlv_str_t *) zlv_palloc(pool, n * sizeof(zlv_str_t));
    if (texts == nullptr) {
        return ZLV_ERROR;
    }

    for (int i = 0; i < n; i++) {
        if (zlv_ssl_group_text(pool, curves[i], &texts[i]) != ZLV_OK) {
            return ZLV_ERROR;
        }
        len += texts[i].len + 1;
    }

    s->data = (u_char *) zlv_pnalloc(pool, len);
    if (s->data == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = s->data;
    for (int i = 0; i < n; i++) {
        p = zlv_cpymem(p, texts[i].data, texts[i].len);
        *p++ = ':';
    }

    s->len = p - s->data - 1;

    return ZLV_OK;
}

zlv_int_t
zlv_ssl_get_session_id(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    zlv_ssl_empty(s);

    // Neither the session nor its id carries a new reference, so nothing is released here. The id
    // is binary and is written as two hexadecimal digits a byte: 32 bytes make 64 characters.
    SSL_SESSION *sess = SSL_get0_session(c->ssl->lib_conn);
    if (sess == nullptr) {
        return ZLV_OK;
    }

    unsigned int len;
    const unsigned char *id = SSL_SESSION_get_id(sess, &len);

    s->data = (u_char *) zlv_pnalloc(pool, 2 * len);
    if (s->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_hex_dump(s->data, id, len);
    s->len = 2 * len;

    return ZLV_OK;
}

zlv_int_t
zlv_ssl_get_session_reused(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    // Both answers are string literals of length 1, so the pool is not used.
    s->data = (u_char *) (SSL_session_reused(c->ssl->lib_conn) ? "r" : ".");
    s->len = 1;
    return ZLV_OK;
}

zlv_int_t
zlv_ssl_get_early_data(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    zlv_ssl_empty(s);

    // While the handshake is still unfinished the answer is "1"; once it has completed the text is
    // empty. The same connection can therefore give different answers over time.
    if (SSL_in_init(c->ssl->lib_conn)) {
        s->data = (u_char *) "1";
        s->len = 1;
    }

    return ZLV_OK;
}

// The text is empty for every connection, so with a pool zlv_ssl_variable_value() marks the
// variable as not found.
zlv_int_t
zlv_ssl_get_encrypted_hello(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    zlv_ssl_empty(s);
    return ZLV_OK;
}

zlv_int_t
zlv_ssl_get_server_name(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    zlv_ssl_empty(s);

    // The name belongs to the library's connection state, hence the copy into the pool.
    const char *name = SSL_get_servername(c->ssl->lib_conn, TLSEXT_NAMETYPE_host_name);
    if (name == nullptr) {
        return ZLV_OK;
    }

    return zlv_ssl_copy(pool, s, (const u_char *) name, zlv_strlen(name));
}

zlv_int_t
zlv_ssl_get_alpn_protocol(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    const unsigned char *data;
    unsigned int len;

    // The protocol name is not NUL-terminated, so its length must come from the library. With no
    // protocol selected data is null and the copy below yields an empty text.
    SSL_get0_alpn_selected(c->ssl->lib_conn, &data, &len);

    return zlv_ssl_copy(pool, s, data, data ? len : 0);
}

// Writes the certificate as PEM text, line ends included. zlv_ssl_get_certificate() and
// zlv_ssl_get_escaped_certificate() both start from this result and reshape it.
zlv_int_t
zlv_ssl_get_raw_certificate(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    zlv_ssl_empty(s);

    X509 *cert = zlv_ssl_peer(c);
    if (cert == nullptr) {
        return ZLV_OK;
    }

    zlv_int_t rc;

    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "BIO_new() failed");
        X509_free(cert);
        return ZLV_ERROR;
    }

    if (PEM_write_bio_X509(bio, cert) == 0) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "PEM_write_bio_X509() failed");
        rc = ZLV_ERROR;
    } else {
        rc = zlv_ssl_copy_bio(pool, s, bio);
    }

    BIO_free(bio);
    X509_free(cert);

    return rc;
}

zlv_int_t
zlv_ssl_get_certificate(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    zlv_str_t raw;

    if (zlv_ssl_get_raw_certificate(c, pool, &raw) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Covers the missing certificate, and keeps the "- 1" below from wrapping around.
    if (raw.len <= 1) {
        zlv_ssl_empty(s);
        return ZLV_OK;
    }

    // A tab after each inner line end keeps the value on one header line.
    size_t len = raw.len - 1;
    // The final line end is left out of len, so no tab follows the last line. Counting the rest
    // first gives the exact size: "A\nB\n" has len 3 and one inner line end, so 4 bytes hold
    // "A\n\tB".
    size_t lfs = 0;
    for (size_t i = 0; i < len; i++) {
        if (raw.data[i] == LF) {
            lfs++;
        }
    }

    s->data = (u_char *) zlv_pnalloc(pool, len + lfs);
    if (s->data == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p = s->data;
    for (size_t i = 0; i < len; i++) {
        *p++ = raw.data[i];
        if (raw.data[i] == LF) {
            *p++ = '\t';
        }
    }

    s->len = p - s->data;

    return ZLV_OK;
}

zlv_int_t
zlv_ssl_get_escaped_certificate(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    zlv_str_t raw;

    if (zlv_ssl_get_raw_certificate(c, pool, &raw) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (raw.len == 0) {
        zlv_ssl_empty(s);
        return ZLV_OK;
    }

    // With a null destination the call only counts the bytes to escape. Each grows from one byte
    // to three, as in "%0A", hence 2 * n extra: 10 bytes with 3 to escape take 16. Both calls must
    // use the same escape set or the size would not fit.
    uintptr_t n = zlv_escape_uri(nullptr, raw.data, raw.len, ZLV_ESCAPE_URI_COMPONENT);

    s->len = raw.len + 2 * n;
    s->data = (u_char *) zlv_pnalloc(pool, s->len);
    if (s->data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_escape_uri(s->data, raw.data, raw.len, ZLV_ESCAPE_URI_COMPONENT);

    return ZLV_OK;
}

zlv_int_t
zlv_ssl_get_subject_dn(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    return zlv_ssl_name_rfc2253(c, pool, s, false);
}

zlv_int_t
zlv_ssl_get_issuer_dn(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    return zlv_ssl_name_rfc2253(c, pool, s, true);
}

zlv_int_t
zlv_ssl_get_subject_dn_legacy(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    return zlv_ssl_name_legacy(c, pool, s, false);
}

zlv_int_t
zlv_ssl_get_issuer_dn_legacy(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    return zlv_ssl_name_legacy(c, pool, s, true);
}

zlv_int_t
zlv_ssl_get_serial_number(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    zlv_ssl_empty(s);

    X509 *cert = zlv_ssl_peer(c);
    if (cert == nullptr) {
        return ZLV_OK;
    }

    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "BIO_new() failed");
        X509_free(cert);
        return ZLV_ERROR;
    }

    // Writes the serial number as hexadecimal digits without a prefix. The number is part of the
    // certificate, which therefore stays referenced until this is done.
    i2a_ASN1_INTEGER(bio, X509_get_serialNumber(cert));

    zlv_int_t rc = zlv_ssl_copy_bio(pool, s, bio);

    BIO_free(bio);
    X509_free(cert);

    return rc;
}

zlv_int_t
zlv_ssl_get_fingerprint(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    return zlv_ssl_digest(c, pool, s, EVP_sha1());
}

zlv_int_t
zlv_ssl_get_fingerprint_sha256(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    return zlv_ssl_digest(c, pool, s, EVP_sha256());
}

// Answers "NONE", "SUCCESS" or "FAILED:" with a reason. The chain's verify result comes first; the
// OCSP status is asked only when the chain passed.
zlv_int_t
zlv_ssl_get_client_verify(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    // The certificate has to be looked for first: the library's verify result is also X509_V_OK
    // when the peer sent none, which would otherwise read as "SUCCESS". Only its presence matters,
    // so the reference is dropped at once.
    X509 *cert = zlv_ssl_peer(c);
    if (cert == nullptr) {
        s->data = (u_char *) "NONE";
        s->len = sizeof("NONE") - 1;
        return ZLV_OK;
    }

    X509_free(cert);

    long rc = SSL_get_verify_result(c->ssl->lib_conn);
    const char *str = nullptr;

    if (rc != X509_V_OK) {
        str = X509_verify_cert_error_string(rc);

    } else if (zlv_ssl_ocsp_get_status(c, &str) == ZLV_OK) {
        str = nullptr;
    }

    if (str) {
        size_t len = zlv_strlen(str);

        // Seven bytes for "FAILED:" plus the reason, with no terminator: "certificate has expired"
        // takes 23 + 7 = 30.
        s->data = (u_char *) zlv_pnalloc(pool, len + 7);
        if (s->data == nullptr) {
            return ZLV_ERROR;
        }

        s->len = zlv_sprintf(s->data, "FAILED:%s", str) - s->data;
        return ZLV_OK;
    }

    s->data = (u_char *) "SUCCESS";
    s->len = sizeof("SUCCESS") - 1;

    return ZLV_OK;
}

zlv_int_t
zlv_ssl_get_client_v_start(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    return zlv_ssl_validity(c, pool, s, false);
}

zlv_int_t
zlv_ssl_get_client_v_end(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    return zlv_ssl_validity(c, pool, s, true);
}

// Gives the whole days left until the certificate expires. It prints notAfter as text and parses
// that back into seconds; an end date that cannot be parsed gives an empty text with ZLV_OK.
zlv_int_t
zlv_ssl_get_client_v_remain(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *s)
{
    zlv_ssl_empty(s);

    X509 *cert = zlv_ssl_peer(c);
    if (cert == nullptr) {
        return ZLV_OK;
    }

    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "BIO_new() failed");
        X509_free(cert);
        return ZLV_OK;
    }

    // The fixed weekday turns the library's form into the asctime form.
    BIO_write(bio, "Tue ", sizeof("Tue ") - 1);
    // Appended right after the weekday, so that the channel holds one complete date for the
    // parser.
    ASN1_TIME_print(bio, X509_get0_notAfter(cert));

    char *data;
    long len = BIO_get_mem_data(bio, &data);
    // The parser reads straight from the channel's buffer, so the channel is freed only
    // afterwards.
    zlv_time_t end = zlv_parse_http_time((u_char *) data, len > 0 ? (size_t) len : 0);

    BIO_free(bio);
    X509_free(cert);

    if (end == (zlv_time_t) ZLV_ERROR) {
        return ZLV_OK;
    }

    zlv_time_t now = zlv_time();

    s->data = (u_char *) zlv_pnalloc(pool, 20);
    if (s->data == nullptr) {
        return ZLV_ERROR;
    }

    // Partial days are dropped: 216000 seconds left, two and a half days, give 2. Less than one
    // day left and already expired both give 0, so the number is never negative.
    zlv_time_t days = end < now + 86400 ? 0 : (end - now) / 86400;
    s->len = zlv_sprintf(s->data, "%T", days) - s->data;

    return ZLV_OK;
}

// Runs one getter and turns its text into a variable value. A null pool stands for a getter that
// sets only a pointer to a NUL-terminated string; getters that allocate need a real pool. When the
// getter fails, v is left unchanged.
zlv_int_t
zlv_ssl_variable_value(zlv_connection_t *c, zlv_pool_t *pool, zlv_variable_value_t *v,
                       zlv_ssl_variable_handler_pt getter)
{
    if (c->ssl == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    zlv_str_t s;
    // The length must start at zero because the pointer-only getters do not write it.
    s.len = 0;
    s.data = nullptr;

    if (getter(c, pool, &s) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Without a pool the length is measured here, and a null pointer becomes a valid empty value.
    // With a pool an empty text means not found instead, which is how a missing certificate,
    // session or name shows up.
    if (pool == nullptr) {
        s.len = s.data ? zlv_strlen(s.data) : 0;
        s.data = s.data ? s.data : (u_char *) "";

    } else if (s.len == 0) {
        v->not_found = 1;
        return ZLV_OK;
    }

    v->len = s.len;
    // The bytes are not copied again: v points at pool memory, a literal or a string owned by the
    // library, so they must not be modified through it.
    v->data = s.data;
    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    return ZLV_OK;
}
