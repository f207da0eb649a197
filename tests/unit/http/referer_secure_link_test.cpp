// referer_secure_link_test.cpp -- the variables of the referer and secure
// link modules on bare requests: `invalid_referer` over exact, wildcard
// and URI-prefixed hosts, "none"/"blocked", the 256-byte host limit; and
// `secure_link` in its secret form, where the shape of the URI decides.
//
// An "http" block is read for real so that the modules' variables are
// registered and their location records merged; the request's location is
// chosen by the core lookup. Header values and URIs are exact-size heap
// copies so that a read past their end trips the address sanitizer.
#include "conf_fixture.h"
#include "core/zlv_md5.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using opt = std::optional<std::string>;

class RefererSecureLinkTest : public zlv_test::ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("referer_secure_link");
        if (HasFatalFailure()) {
            return;
        }

        saved_cycle = zlv_cycle;
        zlv_cycle = &cycle;

        ASSERT_TRUE(load("http {\n"
                         "    server {\n"
                         "        listen 127.0.0.1:18131;\n"
                         "        server_name example.org;\n"
                         "        root html;\n"
                         "        location /r/ {\n"
                         "            valid_referers none blocked example.com *.wild.org\n"
                         "                           site.net/pre/;\n"
                         "        }\n"
                         "        location /s/ { secure_link_secret word; }\n"
                         "    }\n"
                         "}\n"))
            << (lines.empty() ? "" : lines.back());

        auto *ctx = (zlv_http_conf_ctx_t *) cycle.conf_ctx[zlv_http_module.index];
        cmcf = (zlv_http_core_main_conf_t *) ctx->main_conf[zlv_http_core_module.ctx_index];
        cscf = ((zlv_http_core_srv_conf_t **) cmcf->servers.elts)[0];
    }

    void
    TearDown() override
    {
        zlv_cycle = saved_cycle;
        ConfFixture::TearDown();
    }

    zlv_str_t
    text(std::string_view s)
    {
        auto mem = std::make_unique<u_char[]>(s.size() + 1);
        zlv_memcpy(mem.get(), s.data(), s.size());
        mem[s.size()] = '\0';
        zlv_str_t str{s.size(), mem.get()};
        mem_.push_back(std::move(mem));
        return str;
    }

    // A request for `uri` (also its unparsed form) in the location that
    // the URI selects.
    zlv_http_request_t *
    request(std::string_view uri)
    {
        auto *c = (zlv_connection_t *) zlv_pcalloc(pool, sizeof(zlv_connection_t));
        auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        c->log = &log;
        c->pool = pool;
        r->signature = ZLV_HTTP_REQUEST_SIGNATURE;
        r->connection = c;
        r->pool = pool;
        r->main = r;
        r->main_conf = cscf->ctx->main_conf;
        r->srv_conf = cscf->ctx->srv_conf;
        r->loc_conf = cscf->ctx->loc_conf;
        r->ctx = (void **) zlv_pcalloc(pool, zlv_http_max_module * sizeof(void *));
        r->variables = (zlv_http_variable_value_t *) zlv_pcalloc(
            pool, (cmcf->variables.nelts + 1) * sizeof(zlv_http_variable_value_t));
        r->uri = text(uri);
        r->unparsed_uri = r->uri;
        EXPECT_NE(zlv_http_core_find_location(r), ZLV_ERROR);
        return r;
    }

    opt
    get(zlv_http_request_t *r, std::string_view name)
    {
        zlv_str_t n = text(name);
        zlv_http_variable_value_t *v = zlv_http_get_variable(r, &n, zlv_hash_key(n.data, n.len));
        EXPECT_NE(v, nullptr) << name;
        if (v == nullptr || v->not_found) {
            return std::nullopt;
        }
        return std::string((char *) v->data, v->len);
    }

    opt
    referer(std::string_view uri, const char *value)
    {
        zlv_http_request_t *r = request(uri);
        zlv_http_header_elt_t h{};
        if (value) {
            h.hash = 1;
            h.value = text(value);
            r->headers_in.referer = &h;
        }
        return get(r, "invalid_referer");
    }

    static std::string
    md5_hex(const std::string &s)
    {
        zlv_md5_t md5;
        u_char d[16];
        zlv_md5_init(&md5);
        zlv_md5_update(&md5, s.data(), s.size());
        zlv_md5_final(d, &md5);
        static const char hex[] = "0123456789abcdef";
        std::string out;
        for (u_char b : d) {
            out += hex[b >> 4];
            out += hex[b & 0xf];
        }
        return out;
    }

    volatile zlv_cycle_t *saved_cycle = nullptr;
    zlv_http_core_main_conf_t *cmcf = nullptr;
    zlv_http_core_srv_conf_t *cscf = nullptr;
    std::vector<std::unique_ptr<u_char[]>> mem_;
};

TEST_F(RefererSecureLinkTest, RefererVerdicts)
{
    struct Case {
        const char *referer;
        const char *expected;
    };
    const Case cases[] = {
        {nullptr, ""},
        {"http://x.y", ""},            // 10 bytes: not a URL, blocked
        {"gopher://example.com/", ""}, // blocked
        {"http://example.com/", ""},
        {"http://EXAMPLE.com:81", ""},
        {"https://a.wild.org/x", ""},
        {"http://other.org/", "1"},
        {"http://site.net/pre/x", ""},
        {"http://site.net/PRE/x", "1"},
        {"http://site.net:8080", "1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(referer("/r/x", c.referer), opt(c.expected)) << (c.referer ? c.referer : "-");
    }
}

TEST_F(RefererSecureLinkTest, RefererHostLimit)
{
    std::string host(257, 'a');
    EXPECT_EQ(referer("/r/", ("http://" + host + "/").c_str()), opt("1"));
    // without valid_referers every referer is valid
    EXPECT_EQ(referer("/other", "http://other.org/"), opt(""));
}

TEST_F(RefererSecureLinkTest, SecretForm)
{
    std::string h = md5_hex("f.txt?a=1word");
    EXPECT_EQ(get(request("/s/" + h + "/f.txt?a=1"), "secure_link"), opt("f.txt?a=1"));

    std::string upper = h;
    for (char &ch : upper) {
        ch = (char) toupper((unsigned char) ch);
    }
    EXPECT_EQ(get(request("/s/" + upper + "/f.txt?a=1"), "secure_link"), opt("f.txt?a=1"));

    const std::string bad[] = {
        "/s/" + h.substr(1) + "/f.txt?a=1",
        "/s/" + h + "0/f.txt?a=1",
        "/s/" + md5_hex("word") + "/",
        "/s/" + h,
        "/s/",
        "/",
    };
    for (const std::string &uri : bad) {
        EXPECT_EQ(get(request(uri), "secure_link"), std::nullopt) << uri;
    }

    // the MD5 form is not configured anywhere: not found, no expiry
    zlv_http_request_t *r = request("/other");
    EXPECT_EQ(get(r, "secure_link"), std::nullopt);
    EXPECT_EQ(get(r, "secure_link_expires"), std::nullopt);
}

} // namespace
