// ssl_ocsp_test.cpp -- building blocks of OCSP: the shared cache's key
// (serials as fixed-width numbers, so that serials differing only by
// trailing zero bytes never share an answer; negative and over-long
// serials refused), what a fetched answer does to a staple (good replaces,
// revoked removes, unknown keeps), and the responder's HTTP answer read
// whole and one byte at a time from exact-size buffers.
#include "event/zlv_event_openssl.h"

#include "../http/conf_fixture.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using zlv_test::ConfFixture;

class SslOcspTest : public ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("sslocsp");
        zlv_cycle = &cycle;

        key = EVP_EC_gen("P-256");
        ASSERT_NE(key, nullptr);
        issuer = make_cert("Test CA", "\x01", 1, nullptr);
    }

    void
    TearDown() override
    {
        for (X509 *x : certs) {
            X509_free(x);
        }
        EVP_PKEY_free(key);
        ConfFixture::TearDown();
    }

    // A certificate with the serial's big-endian bytes, signed by `by`
    // (none: itself).
    X509 *
    make_cert(const char *cn, const char *serial, size_t len, X509 *by, bool neg = false)
    {
        X509 *x = X509_new();
        certs.push_back(x);

        BIGNUM *bn = BN_bin2bn((const u_char *) serial, (int) len, nullptr);
        BN_set_negative(bn, neg ? 1 : 0);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
        BN_free(bn);

        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const u_char *) cn, -1, -1, 0);
        X509_set_issuer_name(x, by ? X509_get_subject_name(by) : name);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, key);
        X509_sign(x, key, EVP_sha256());
        return x;
    }

    std::vector<u_char>
    key_of(X509 *cert)
    {
        std::vector<u_char> k(ZLV_SSL_OCSP_KEY_SIZE);
        EXPECT_TRUE(zlv_ssl_ocsp_cache_key(cert, issuer, k.data()));
        return k;
    }

    EVP_PKEY *key = nullptr;
    X509 *issuer = nullptr;
    std::vector<X509 *> certs;
};

TEST_F(SslOcspTest, CacheKeyNamesIssuerAndSerialAsANumber)
{
    X509 *cert = make_cert("leaf", "\x12\x34", 2, issuer);
    std::vector<u_char> k = key_of(cert);

    u_char name_hash[20], key_hash[20];
    unsigned int len;
    ASSERT_EQ(X509_NAME_digest(X509_get_subject_name(issuer), EVP_sha1(), name_hash, &len), 1);
    ASSERT_EQ(X509_pubkey_digest(issuer, EVP_sha1(), key_hash, &len), 1);

    EXPECT_EQ(std::memcmp(k.data(), name_hash, 20), 0);
    EXPECT_EQ(std::memcmp(k.data() + 20, key_hash, 20), 0);

    // Zeros on the left, the number's bytes at the end.
    std::vector<u_char> serial(20, 0);
    serial[18] = 0x12;
    serial[19] = 0x34;
    EXPECT_EQ(std::vector<u_char>(k.begin() + 40, k.end()), serial);
}

TEST_F(SslOcspTest, SerialsDifferingByTrailingZerosHaveTheirOwnKeys)
{
    // Padded on the right these three would be one key.
    struct {
        const char *bytes;
        size_t len;
    } serials[] = {
        {"\x01", 1},
        {"\x01\x00", 2},
        {"\x01\x00\x00", 3},
        {"\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20},
    };

    std::vector<std::vector<u_char>> keys;
    for (auto &s : serials) {
        keys.push_back(key_of(make_cert("leaf", s.bytes, s.len, issuer)));
    }

    for (size_t i = 0; i < keys.size(); i++) {
        for (size_t j = i + 1; j < keys.size(); j++) {
            EXPECT_NE(keys[i], keys[j]) << i << " " << j;
        }
    }

    // The same number gives the same key, whatever certificate carries it.
    EXPECT_EQ(key_of(make_cert("other", "\x01\x00", 2, issuer)), keys[1]);
}

TEST_F(SslOcspTest, SerialsTheKeyCannotHoldAreRefused)
{
    u_char k[ZLV_SSL_OCSP_KEY_SIZE];
    std::string big(21, '\x7f');

    EXPECT_FALSE(
        zlv_ssl_ocsp_cache_key(make_cert("long", big.data(), big.size(), issuer), issuer, k));
    EXPECT_FALSE(zlv_ssl_ocsp_cache_key(make_cert("neg", "\x05", 1, issuer, true), issuer, k));

    // 160 bits is the most a serial may have.
    std::string max(20, '\xff');
    EXPECT_TRUE(
        zlv_ssl_ocsp_cache_key(make_cert("max", max.data(), max.size(), issuer), issuer, k));
}

TEST_F(SslOcspTest, AnswersChangeTheStapleByStatus)
{
    struct Case {
        int status;
        const char *want; // the staple afterwards; none: removed
        time_t want_valid;
    } cases[] = {
        {V_OCSP_CERTSTATUS_GOOD, "new answer", 2000},
        {V_OCSP_CERTSTATUS_REVOKED, nullptr, 0},
        {V_OCSP_CERTSTATUS_UNKNOWN, "old answer", 1000},
    };

    for (auto &c : cases) {
        zlv_str_t staple;
        staple.len = sizeof("old answer") - 1;
        staple.data = (u_char *) zlv_alloc(staple.len, &log);
        std::memcpy(staple.data, "old answer", staple.len);
        time_t valid = 1000;

        zlv_str_t body = zlv_string("new answer");

        ASSERT_EQ(zlv_ssl_stapling_update(&staple, &valid, c.status, &body, 2000, &log), ZLV_OK);

        if (c.want) {
            EXPECT_EQ(std::string((char *) staple.data, staple.len), c.want) << c.status;
        } else {
            EXPECT_EQ(staple.len, 0u);
            EXPECT_EQ(staple.data, nullptr);
        }
        EXPECT_EQ(valid, c.want_valid) << c.status;

        zlv_free(staple.data);
    }
}

struct ParseCase {
    const char *name;
    std::string input;
    zlv_uint_t status; // 0: the parse fails
    std::string body;
};

const ParseCase parse_cases[] = {
    {"plain",
     "HTTP/1.0 200 OK\r\nContent-Type: application/ocsp-response\r\n"
     "Content-Length: 4\r\n\r\nDER!",
     200, "DER!"},
    {"bare LF and no text", "HTTP/1.1 200\nContent-type: Application/OCSP-Response\n\nxy", 200,
     "xy"},
    {"no headers", "HTTP/1.0 404 Not Found\r\n\r\n", 404, ""},
    {"spaces around value",
     "HTTP/1.0 200 OK\r\nContent-Type:   application/ocsp-response   \r\n"
     "X-Note: two  words \r\n\r\nB",
     200, "B"},
    {"empty value", "HTTP/1.0 200 OK\r\nX-Empty:\r\nX-Bare\r\n\r\n", 200, ""},
    {"type with parameter",
     "HTTP/1.0 200 OK\r\n"
     "Content-Type: application/ocsp-response; q=1\r\n\r\n",
     0, ""},
    {"other type", "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\n", 0, ""},
    {"not HTTP", "HTTX/1.0 200 OK\r\n\r\n", 0, ""},
    {"major zero", "HTTP/0.9 200 OK\r\n\r\n", 0, ""},
    {"two digits", "HTTP/1.0 20\r\n\r\n", 0, ""},
    {"CR without LF", "HTTP/1.0 200 OK\r\nA: b\rX\r\n\r\n", 0, ""},
    {"bad name", "HTTP/1.0 200 OK\r\n-A: b\r\n\r\n", 0, ""},
};

class SslOcspParseTest : public SslOcspTest, public ::testing::WithParamInterface<ParseCase> {};

// Runs the parser over `input` in pieces of `step` bytes, each piece in a
// buffer that ends where the bytes end. -1 for a failure, else the status.
long
parse(const std::string &input, size_t step, zlv_log_t *log, std::string *body)
{
    zlv_ssl_ocsp_http_t h;
    std::memset(&h, 0, sizeof(h));

    // One buffer as the exchange has it; `last` grows by `step`.
    std::unique_ptr<u_char[]> buf(new u_char[input.size() ? input.size() : 1]);
    std::memcpy(buf.get(), input.data(), input.size());
    u_char *pos = buf.get();

    for (size_t end = 0; end < input.size();) {
        end = std::min(input.size(), end + step);
        if (zlv_ssl_ocsp_parse(&h, &pos, buf.get() + end, log) == ZLV_ERROR) {
            return -1;
        }
        EXPECT_EQ(pos, buf.get() + end);
    }

    if (h.step != 2) {
        return -1;
    }

    *body = std::string((char *) h.body, buf.get() + input.size() - h.body);
    return (long) h.http_status;
}

TEST_P(SslOcspParseTest, WholeAndByteByByte)
{
    const ParseCase &c = GetParam();

    for (size_t step : {c.input.size(), (size_t) 1, (size_t) 3}) {
        std::string body;
        long rc = parse(c.input, step, &log, &body);

        if (c.status == 0) {
            EXPECT_EQ(rc, -1) << c.name << " step " << step;
        } else {
            EXPECT_EQ(rc, (long) c.status) << c.name << " step " << step;
            EXPECT_EQ(body, c.body) << c.name << " step " << step;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Responses, SslOcspParseTest, ::testing::ValuesIn(parse_cases),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n) {
                                 if (!isalnum((unsigned char) ch))
                                     ch = '_';
                             }
                             return n;
                         });

} // namespace
