// upstream_ssl_test.cpp -- the upstream TLS client core: how levels share
// a context record and when the library context is made (whichever level
// turns TLS on makes it from its merged settings, a shared one is made
// once), the refusals of the settings, and the name a connection presents
// (its port cut off, no SNI for an address).
#include "event/zlv_event_upstream_ssl.h"

#include "../http/conf_fixture.h"

#include <string>

namespace {

using zlv_test::ConfFixture;

// One configuration level of a protocol module, as the core sees it.
struct Level {
    zlv_ssl_t *ssl = nullptr;
    zlv_flag_t session_reuse;
    zlv_uint_t protocols = 0;
    zlv_str_t ciphers{};
    zlv_complex_value_t *name;
    zlv_flag_t server_name;
    zlv_flag_t verify;
    zlv_uint_t verify_depth;
    zlv_str_t trusted_certificate{};
    zlv_str_t crl{};
    zlv_complex_value_t *certificate;
    zlv_complex_value_t *certificate_key;
    zlv_array_t *passwords;
    zlv_array_t *conf_commands;

    Level() { zlv_upstream_ssl_unset(&view()); }

    const zlv_upstream_ssl_view_t &
    view()
    {
        v = {&prefix, &ssl,         &session_reuse,   &protocols,    &ciphers,
             &name,   &server_name, &verify,          &verify_depth, &trusted_certificate,
             &crl,    &certificate, &certificate_key, &passwords,    &conf_commands};
        return v;
    }

    zlv_str_t prefix = zlv_string("proxy");
    zlv_upstream_ssl_view_t v{};
};

class UpstreamSslTest : public ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("upstream_ssl");
        static bool inited = false;
        if (!inited) {
            ASSERT_EQ(zlv_ssl_init(&log), ZLV_OK);
            inited = true;
        }
        zlv_cycle = &cycle;
        zlv_memzero(&cf, sizeof(cf));
        cf.pool = pool;
        cf.temp_pool = temp_pool;
        cf.cycle = &cycle;
        cf.log = &log;
    }

    zlv_int_t
    merge(Level &child, Level &parent, bool need)
    {
        return zlv_upstream_ssl_merge(&cf, &child.view(), &parent.view(), need, nullptr);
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

    zlv_conf_t cf;
};

TEST_F(UpstreamSslTest, LevelsWithoutSettingsShareOneRecordMadeInTheParent)
{
    Level top, plain, tls, own;

    own.verify_depth = 3; // a setting of its own

    // A level without TLS shares first; the one turning TLS on later makes
    // the context in that same record.
    ASSERT_EQ(merge(plain, top, false), ZLV_OK);
    ASSERT_NE(top.ssl, nullptr);
    EXPECT_EQ(plain.ssl, top.ssl);
    EXPECT_EQ(top.ssl->ctx, nullptr);

    ASSERT_EQ(merge(tls, top, true), ZLV_OK);
    EXPECT_EQ(tls.ssl, top.ssl);
    EXPECT_NE(top.ssl->ctx, nullptr);

    // Made once: a second merge keeps the context.
    SSL_CTX *ctx = top.ssl->ctx;
    Level tls2;
    ASSERT_EQ(merge(tls2, top, true), ZLV_OK);
    EXPECT_EQ(tls2.ssl->ctx, ctx);

    ASSERT_EQ(merge(own, top, true), ZLV_OK);
    EXPECT_NE(own.ssl, top.ssl);
    EXPECT_NE(own.ssl->ctx, nullptr);
    EXPECT_EQ(own.verify_depth, 3u);
}

TEST_F(UpstreamSslTest, InheritedSettingsAndDefaults)
{
    Level top, child;

    zlv_str_set(&top.ciphers, "HIGH");
    top.verify_depth = 4;

    ASSERT_EQ(merge(child, top, false), ZLV_OK);
    EXPECT_EQ(std::string((char *) child.ciphers.data, child.ciphers.len), "HIGH");
    EXPECT_EQ(child.verify_depth, 4u);
    EXPECT_EQ(child.session_reuse, 1);
    EXPECT_EQ(child.verify, 0);
    EXPECT_EQ(child.server_name, 0);
    EXPECT_EQ(child.name, nullptr);
    EXPECT_EQ(child.protocols, (zlv_uint_t) (ZLV_CONF_BITMASK_SET | ZLV_SSL_TLSv1 | ZLV_SSL_TLSv1_1
                                             | ZLV_SSL_TLSv1_2 | ZLV_SSL_TLSv1_3));
    // The child has settings of its own only through inheritance: it
    // still shares the parent's record.
    EXPECT_EQ(child.ssl, top.ssl);
}

TEST_F(UpstreamSslTest, VerifyWithoutTrustedCertificateIsRefused)
{
    Level top, child;

    child.verify = 1;

    EXPECT_EQ(merge(child, top, false), ZLV_OK); // not turned on: nothing checked

    Level child2;
    child2.verify = 1;
    EXPECT_EQ(merge(child2, top, true), ZLV_ERROR);
    EXPECT_TRUE(logged("no proxy_ssl_trusted_certificate for proxy_ssl_verify"));
}

struct NameCase {
    const char *in;
    bool server_name;
    const char *name; // what is kept
    const char *sni;  // what is presented, or none
};

TEST_F(UpstreamSslTest, NameLosesItsPortAndAnAddressSendsNoSni)
{
    const NameCase cases[] = {
        {"backend.test:8443", true, "backend.test", "backend.test"},
        {"backend.test", true, "backend.test", "backend.test"},
        {"backend.test:8443", false, "backend.test", nullptr},
        {"10.0.0.1:443", true, "10.0.0.1", nullptr},
        {"[::1]:443", true, "[::1]", nullptr},
        {":443", true, "", nullptr},
        {"", true, "", nullptr},
    };

    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);

    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.in);

        zlv_ssl_connection_t sc{};
        sc.lib_conn = SSL_new(ctx);
        zlv_connection_t c{};
        c.ssl = &sc;
        c.log = &log;

        std::string in = tc.in;
        zlv_str_t name = {in.size(), (u_char *) in.data()};

        ASSERT_EQ(zlv_upstream_ssl_name(&c, pool, &name, tc.server_name), ZLV_OK);
        EXPECT_EQ(std::string((char *) name.data, name.len), tc.name);

        const char *sni = SSL_get_servername(sc.lib_conn, TLSEXT_NAMETYPE_host_name);
        if (tc.sni) {
            ASSERT_NE(sni, nullptr);
            EXPECT_STREQ(sni, tc.sni);
        } else {
            EXPECT_EQ(sni, nullptr);
        }

        SSL_free(sc.lib_conn);
    }

    SSL_CTX_free(ctx);
}

} // namespace
