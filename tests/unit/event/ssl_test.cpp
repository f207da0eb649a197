// ssl_test.cpp -- the TLS layer's configuration half: error logging with
// the library's queue, the protocol mask, certificate and key loading
// (files, "data:" text, pass phrases, chains), the certificate list of a
// context, pass-phrase files, groups and the client-certificate checks of
// a peer name. Certificates are made in memory with the library itself.
#include "event/zlv_event_openssl.h"

#include "../http/conf_fixture.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>

namespace {

using zlv_test::ConfFixture;

// A self-signed certificate and its key as PEM texts.
struct TestCert {
    std::string cert;
    std::string key;
    std::string encrypted_key; // with pass phrase "secret"
};

std::string
bio_text(BIO *bio)
{
    // BIO_get_mem_data lends a pointer into the BIO's own buffer, with no terminating null. The
    // text is therefore copied by length, while the BIO is still alive.
    char *data;
    long len = BIO_get_mem_data(bio, &data);
    return std::string(data, (size_t) len);
}

TestCert
make_cert(const char *cn)
{
    TestCert out;

    EVP_PKEY *pkey = EVP_EC_gen("P-256");
    X509 *x509 = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
    X509_gmtime_adj(X509_getm_notBefore(x509), 0);
    X509_gmtime_adj(X509_getm_notAfter(x509), 86400);
    X509_set_pubkey(x509, pkey);
    X509_NAME *name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char *) cn, -1, -1, 0);
    // An issuer equal to the subject makes the certificate self-signed. X509_sign has to come
    // last, since the signature covers the fields set before it.
    X509_set_issuer_name(x509, name);
    X509_sign(x509, pkey, EVP_sha256());

    BIO *b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x509);
    out.cert = bio_text(b);
    BIO_free(b);

    b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr);
    out.key = bio_text(b);
    BIO_free(b);

    b = BIO_new(BIO_s_mem());
    // The 6 is the length of "secret" without its null. The key is the same one as in out.key, so
    // either text fits the certificate.
    PEM_write_bio_PrivateKey(b, pkey, EVP_aes_128_cbc(), (unsigned char *) "secret", 6, nullptr,
                             nullptr);
    out.encrypted_key = bio_text(b);
    BIO_free(b);

    X509_free(x509);
    EVP_PKEY_free(pkey);

    return out;
}

class SslTest : public ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("ssl");
        // The library is set up once for the process, while SetUp runs for each test. Creating a
        // context is left to the tests, as they need different protocol masks.
        static bool inited = false;
        if (!inited) {
            ASSERT_EQ(zlv_ssl_init(&log), ZLV_OK);
            inited = true;
        }
        zlv_cycle = &cycle;
        ssl.log = &log;
    }

    void
    TearDown() override
    {
        // Also runs after tests that made no context in ssl, where ssl.ctx is still null.
        zlv_ssl_cleanup_ctx(&ssl);
        ConfFixture::TearDown();
    }

    zlv_str_t
    str(const std::string &s)
    {
        // Pool memory, so the text outlives the std::string it came from. The null at the end is
        // not counted in the length.
        auto *p = (u_char *) zlv_pnalloc(pool, s.size() + 1);
        zlv_memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        return {s.size(), p};
    }

    void
    write(const std::string &rel, const std::string &text)
    {
        std::ofstream(dir / "conf" / rel, std::ios::binary | std::ios::trunc) << text;
    }

    bool
    logged(const std::string &needle)
    {
        for (auto &l : lines) {
            if (l.find(needle) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    zlv_array_t *
    passwords(std::initializer_list<const char *> list)
    {
        zlv_array_t *a = zlv_array_create(pool, 4, sizeof(zlv_str_t));
        for (const char *p : list) {
            *(zlv_str_t *) zlv_array_push(a) = str(p);
        }
        return a;
    }

    zlv_ssl_t ssl{};
};

TEST_F(SslTest, ErrorAppendsAndEmptiesTheQueue)
{
    // Puts one error with extra data into the thread's queue, as a failed library call would.
    // zlv_ssl_error must add it to the message and leave the queue empty, or a later call could be
    // blamed for it.
    ERR_raise_data(ERR_LIB_SSL, SSL_R_HTTP_REQUEST, "%s", "extra text");
    zlv_ssl_error(ZLV_LOG_ERR, &log, 0, "something failed");

    ASSERT_FALSE(lines.empty());
    const std::string &l = lines.back();
    EXPECT_NE(l.find("something failed (SSL:"), std::string::npos) << l;
    EXPECT_NE(l.find(":extra text)"), std::string::npos) << l;
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST_F(SslTest, LongMessageIsCutAndQueueStillEmptied)
{
    // This text is too long for the log line by itself, so no room is left for the "(SSL:" part.
    // The five queued errors must still be taken out, though none is printed.
    std::string big(1500, 'x');
    for (int i = 0; i < 5; i++) {
        ERR_raise(ERR_LIB_SSL, SSL_R_HTTP_REQUEST);
    }
    zlv_ssl_error(ZLV_LOG_ERR, &log, 0, "%s", big.c_str());

    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().find("(SSL:"), std::string::npos);
    EXPECT_LT(lines.back().size(), 1500U);
    EXPECT_EQ(ERR_peek_error(), 0UL);
}

TEST_F(SslTest, ProtocolMask)
{
    struct {
        // The options switch versions off, so a version named in the mask appears under clear and
        // the others under set. For TLS 1.2 alone, SSL_OP_NO_TLSv1_2 must be off and
        // SSL_OP_NO_TLSv1_3 on.
        zlv_uint_t mask;
        uint64_t set;
        uint64_t clear;
    } cases[] = {
        {ZLV_SSL_TLSv1_2, SSL_OP_NO_TLSv1_3 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1,
         SSL_OP_NO_TLSv1_2},
        {ZLV_SSL_TLSv1_2 | ZLV_SSL_TLSv1_3, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1_1,
         SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3},
        {ZLV_SSL_SSLv2,
         SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2
             | SSL_OP_NO_TLSv1_3,
         0},
    };

    for (auto &t : cases) {
        zlv_ssl_t s{};
        s.log = &log;
        ASSERT_EQ(zlv_ssl_create(&s, t.mask, nullptr), ZLV_OK);
        uint64_t opts = SSL_CTX_get_options(s.ctx);
        EXPECT_EQ(opts & t.set, t.set) << t.mask;
        EXPECT_EQ(opts & t.clear, 0U) << t.mask;
        EXPECT_TRUE(opts & SSL_OP_NO_COMPRESSION);
        EXPECT_EQ(s.buffer_size, (size_t) ZLV_SSL_BUFSIZE);
        zlv_ssl_cleanup_ctx(&s);
    }
}

TEST_F(SslTest, CertificatesFromDataAndFilesFormANewestFirstList)
{
    TestCert a = make_cert("a.test"), b = make_cert("b.test");
    write("b.crt", b.cert);
    write("b.key", b.key);

    ASSERT_EQ(zlv_ssl_create(&ssl, ZLV_SSL_TLSv1_2 | ZLV_SSL_TLSv1_3, nullptr), ZLV_OK);

    zlv_str_t c1 = str("data:" + a.cert), k1 = str("data:" + a.key);
    ASSERT_EQ(zlv_ssl_certificate(&cf, &ssl, &c1, &k1, nullptr), ZLV_OK);

    zlv_str_t c2 = str("b.crt"), k2 = str("b.key");
    ASSERT_EQ(zlv_ssl_certificate(&cf, &ssl, &c2, &k2, nullptr), ZLV_OK);

    // The context points at the certificate added last, and each certificate at the one added
    // before it: b, then a, then null.
    auto *head = (X509 *) SSL_CTX_get_ex_data(ssl.ctx, zlv_ssl_certificate_index);
    ASSERT_NE(head, nullptr);
    auto *name = (const char *) X509_get_ex_data(head, zlv_ssl_certificate_name_index);
    EXPECT_EQ(std::string(name), (dir / "conf" / "b.crt").string());

    auto *next = (X509 *) X509_get_ex_data(head, zlv_ssl_next_certificate_index);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(X509_get_ex_data(next, zlv_ssl_next_certificate_index), nullptr);
}

TEST_F(SslTest, LoadFailures)
{
    TestCert a = make_cert("a.test");
    // A good certificate followed by a broken block. The first one loads, and the failure comes
    // while reading the chain, where it must not pass for the normal end of the file.
    write("garbage.crt", a.cert + "-----BEGIN CERTIFICATE-----\nnot base64\n");

    struct {
        std::string cert, key;
        zlv_array_t *pwd;
        const char *message;
    } cases[] = {
        {"missing.crt", "data:" + a.key, nullptr, "cannot load certificate \""},
        {"garbage.crt", "data:" + a.key, nullptr, "PEM_read_bio_X509() failed"},
        {"data:" + a.cert, "data:" + a.encrypted_key, passwords({"one", "two", "three"}),
         "PEM_read_bio_PrivateKey() failed"},
        {"data:" + a.cert, "engine:nocolon", nullptr, "invalid syntax"},
    };

    for (auto &t : cases) {
        zlv_ssl_t s{};
        s.log = &log;
        ASSERT_EQ(zlv_ssl_create(&s, ZLV_SSL_TLSv1_3, nullptr), ZLV_OK);
        // Emptied so that a message found below belongs to this case and not to an earlier one.
        lines.clear();
        zlv_str_t c = str(t.cert), k = str(t.key);
        EXPECT_EQ(zlv_ssl_certificate(&cf, &s, &c, &k, t.pwd), ZLV_ERROR) << t.message;
        EXPECT_TRUE(logged(t.message)) << t.message;
        EXPECT_EQ(ERR_peek_error(), 0UL);
        zlv_ssl_cleanup_ctx(&s);
    }
}

TEST_F(SslTest, EncryptedKeyWithThirdPassword)
{
    TestCert a = make_cert("a.test");
    ASSERT_EQ(zlv_ssl_create(&ssl, ZLV_SSL_TLSv1_3, nullptr), ZLV_OK);

    zlv_str_t c = str("data:" + a.cert), k = str("data:" + a.encrypted_key);
    // The first two phrases are wrong, so this succeeds just when a failed decryption leads on to
    // the next phrase. In LoadFailures three wrong phrases use up the list.
    EXPECT_EQ(zlv_ssl_certificate(&cf, &ssl, &c, &k, passwords({"no", "nope", "secret"})), ZLV_OK);
}

TEST_F(SslTest, PasswordFile)
{
    // Blank lines between phrases are skipped, and both LF and CRLF end a line. A file with
    // nothing but line ends, or with nothing at all, gives one empty phrase. The length limit lies
    // between the last two cases: 4095 characters and a line end fit, 4096 characters without one
    // do not.
    struct {
        std::string text;
        std::vector<std::string> expect;
        bool ok;
    } cases[] = {
        {"one\r\ntwo\n\nthree", {"one", "two", "three"}, true},
        {"\r\n\r\n", {""}, true},
        {"", {""}, true},
        {std::string(4096, 'a'), {}, false},
        {std::string(4095, 'a') + "\n", {std::string(4095, 'a')}, true},
    };

    for (auto &t : cases) {
        write("pass", t.text);
        lines.clear();
        zlv_str_t name = str("pass");
        zlv_array_t *a = zlv_ssl_read_password_file(&cf, &name);

        if (!t.ok) {
            EXPECT_EQ(a, nullptr);
            EXPECT_TRUE(logged("too long line in"));
            continue;
        }

        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->nelts, t.expect.size());
        auto *pwd = (zlv_str_t *) a->elts;
        for (size_t i = 0; i < t.expect.size(); i++) {
            EXPECT_EQ(std::string((char *) pwd[i].data, pwd[i].len), t.expect[i]);
        }

        zlv_array_t *copy = zlv_ssl_preserve_passwords(&cf, a);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->nelts, a->nelts);
    }

    zlv_str_t missing = str("no-such-file");
    EXPECT_EQ(zlv_ssl_read_password_file(&cf, &missing), nullptr);
    EXPECT_TRUE(logged("CreateFile() \""));

    // No list at all gives an empty array, so a null result is not confused with having no
    // phrases.
    zlv_array_t *empty = zlv_ssl_preserve_passwords(&cf, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->nelts, 0U);
}

TEST_F(SslTest, GroupsCiphersAndEarlyData)
{
    ASSERT_EQ(zlv_ssl_create(&ssl, ZLV_SSL_TLSv1_3, nullptr), ZLV_OK);

    // "auto" is accepted as a setting of its own, while other text is a colon-separated list for
    // the library, which refuses an unknown group.
    zlv_str_t autoname = str("auto"), bad = str("nosuchgroup"), good = str("X25519:P-256");
    EXPECT_EQ(zlv_ssl_ecdh_curve(&cf, &ssl, &autoname), ZLV_OK);
    EXPECT_EQ(zlv_ssl_ecdh_curve(&cf, &ssl, &good), ZLV_OK);
    EXPECT_EQ(zlv_ssl_ecdh_curve(&cf, &ssl, &bad), ZLV_ERROR);
    EXPECT_TRUE(logged("SSL_CTX_set1_curves_list(\"nosuchgroup\") failed"));

    zlv_str_t ciphers = str("NOPE");
    EXPECT_EQ(zlv_ssl_ciphers(&cf, &ssl, &ciphers, 1), ZLV_ERROR);
    zlv_str_t high = str("HIGH:!aNULL");
    // The last argument asks for the server's cipher order, which shows in the option checked
    // next.
    EXPECT_EQ(zlv_ssl_ciphers(&cf, &ssl, &high, 1), ZLV_OK);
    EXPECT_TRUE(SSL_CTX_get_options(ssl.ctx) & SSL_OP_CIPHER_SERVER_PREFERENCE);

    EXPECT_EQ(zlv_ssl_early_data(&cf, &ssl, 1), ZLV_OK);
    EXPECT_EQ(SSL_CTX_get_max_early_data(ssl.ctx), (uint32_t) ZLV_SSL_BUFSIZE);

    // An empty name stands for a file that was not configured, so both calls succeed with nothing
    // to load.
    zlv_str_t empty = str("");
    EXPECT_EQ(zlv_ssl_dhparam(&cf, &ssl, &empty), ZLV_OK);
    EXPECT_EQ(zlv_ssl_crl(&cf, &ssl, &empty), ZLV_OK);

    // Even a list with no elements brings the notice. The result is still ZLV_OK, so a
    // configuration with this setting goes on loading.
    zlv_array_t *keys = zlv_array_create(pool, 1, sizeof(zlv_str_t));
    EXPECT_EQ(zlv_ssl_encrypted_hello_keys(&cf, &ssl, keys), ZLV_OK);
    EXPECT_TRUE(logged("\"ssl_encrypted_hello_key\" is not supported on this platform, ignored"));
}

} // namespace
