// content_modules_test.cpp -- the configuration side of the small content
// modules: empty_gif and stub_status make their locations' content
// handlers, the $connections_* variables read the event core's counters
// anew on every use, and try_files and mirror refuse what they must.
#include "conf_fixture.h"

#include "event/zlv_event.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Parses small configurations through the inherited load() and then inspects what the parse left
// behind. The lookups chain: cmcf() finds the http main configuration, server() takes its first
// server, request() builds a bare request on that server, and location() and variable() work from
// such a request. All of them read cycle.conf_ctx, so a successful load() has to come first.
class ContentModulesTest : public zlv_test::ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("content");
    }

    // Searches the log lines the fixture has captured so far, so a match may come from any earlier
    // step unless lines was cleared.
    bool
    logged(const std::string &text) const
    {
        for (const auto &l : lines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    zlv_http_core_main_conf_t *
    cmcf() const
    {
        auto *ctx = (zlv_http_conf_ctx_t *) cycle.conf_ctx[zlv_http_module.index];
        return (zlv_http_core_main_conf_t *) ctx->main_conf[zlv_http_core_module.ctx_index];
    }

    // Takes element 0 unchecked, which holds because http() writes exactly one server block.
    zlv_http_core_srv_conf_t *
    server() const
    {
        return ((zlv_http_core_srv_conf_t **) cmcf()->servers.elts)[0];
    }

    // The location a URI selects in the first server.
    zlv_http_core_loc_conf_t *
    location(const char *uri)
    {
        zlv_http_request_t *r = request();
        r->uri.len = strlen(uri);
        r->uri.data = (u_char *) uri;
        // The lookup replaces r->loc_conf, which request() set to the server's own, with that of
        // the matching location. The request is new on each call, so one lookup cannot affect the
        // next.
        EXPECT_NE(zlv_http_core_find_location(r), ZLV_ERROR);
        return (zlv_http_core_loc_conf_t *) r->loc_conf[zlv_http_core_module.ctx_index];
    }

    zlv_http_request_t *
    request()
    {
        zlv_http_core_srv_conf_t *cscf = server();
        auto *c = (zlv_connection_t *) zlv_pcalloc(pool, sizeof(zlv_connection_t));
        auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        c->log = &log;
        r->connection = c;
        r->pool = pool;
        r->main_conf = cscf->ctx->main_conf;
        r->srv_conf = cscf->ctx->srv_conf;
        r->loc_conf = cscf->ctx->loc_conf;
        // Zeroed, so no variable starts out with a value. The extra element keeps the size above
        // zero even when nelts is 0.
        r->variables = (zlv_http_variable_value_t *) zlv_pcalloc(
            pool, (cmcf()->variables.nelts + 1) * sizeof(zlv_http_variable_value_t));
        return r;
    }

    std::string
    variable(zlv_http_request_t *r, const char *name)
    {
        zlv_str_t n = {strlen(name), (u_char *) name};
        zlv_http_variable_value_t *v = zlv_http_get_variable(r, &n, zlv_hash_key(n.data, n.len));
        EXPECT_NE(v, nullptr);
        if (v == nullptr || v->not_found) {
            return "<none>";
        }
        return std::string((char *) v->data, v->len);
    }
};

// Wraps directives in a complete http and server block. The text must end with its own newline or
// space, since the closing brace follows directly.
std::string
http(const std::string &server)
{
    return "http {\n    server {\n        listen 127.0.0.1:18090;\n" + server + "    }\n}\n";
}

TEST_F(ContentModulesTest, DirectivesSetTheContentHandler)
{
    ASSERT_TRUE(load(http(R"(
        location /gif { empty_gif; }
        location /status { stub_status; }
        location /status1 { stub_status any; }
        location /plain { }
)"))) << (lines.empty() ? "" : lines.back());

    zlv_http_core_loc_conf_t *gif = location("/gif");
    zlv_http_core_loc_conf_t *status = location("/status");
    zlv_http_core_loc_conf_t *status1 = location("/status1");

    EXPECT_NE(gif->handler, nullptr);
    EXPECT_NE(status->handler, nullptr);
    EXPECT_NE(gif->handler, status->handler);
    // The word after stub_status changes nothing.
    EXPECT_EQ(status->handler, status1->handler);
    EXPECT_EQ(location("/plain")->handler, nullptr);
}

TEST_F(ContentModulesTest, ConnectionVariablesReadTheCounters)
{
    ASSERT_TRUE(load(http(""))) << (lines.empty() ? "" : lines.back());

    // The counters are process-wide, so their values are put back at the end for later tests. The
    // checks in between are EXPECT, not ASSERT, because an early return would skip the restore.
    const zlv_atomic_uint_t saved[] = {*zlv_stat_active, *zlv_stat_reading, *zlv_stat_writing,
                                       *zlv_stat_waiting};

    *zlv_stat_active = 7;
    *zlv_stat_reading = 1;
    *zlv_stat_writing = 2;
    *zlv_stat_waiting = 4000000000u; // printed as unsigned 32 bits

    zlv_http_request_t *r = request();
    EXPECT_EQ(variable(r, "connections_active"), "7");
    EXPECT_EQ(variable(r, "connections_reading"), "1");
    EXPECT_EQ(variable(r, "connections_writing"), "2");
    EXPECT_EQ(variable(r, "connections_waiting"), "4000000000");

    // Read anew, never cached in the request.
    *zlv_stat_active = 8;
    // Uses the same request as the first read: a value kept in r would still give "7" here.
    EXPECT_EQ(variable(r, "connections_active"), "8");

    *zlv_stat_active = saved[0];
    *zlv_stat_reading = saved[1];
    *zlv_stat_writing = saved[2];
    *zlv_stat_waiting = saved[3];
}

TEST_F(ContentModulesTest, ConfigurationErrors)
{
    struct {
        const char *server;
        const char *message;
    } const cases[] = {
        {"location /a { try_files $uri =12x; }", "invalid code \"12x\""},
        {"location /a { try_files $uri =1000; }", "invalid code \"1000\""},
        {"location /a { try_files a b; try_files c d; }", "is duplicate"},
        {"try_files a; ", "invalid number of arguments in \"try_files\""},
        {"location /a { mirror off; mirror /m; }", "is duplicate"},
        {"location /a { mirror /m; mirror off; }", "is duplicate"},
        {"empty_gif;", "\"empty_gif\" directive is not allowed here"},
        {"location /a { autoindex_format csv; }", "invalid value \"csv\""},
    };

    for (const auto &c : cases) {
        // SetUp() does not empty lines, and three rows expect "is duplicate", so a message left
        // from an earlier row could satisfy a later one.
        lines.clear();
        // Each row needs a fresh pool and cycle, as a failed parse leaves its state behind.
        // Tearing down first keeps the calls paired: the framework has already run SetUp() before
        // row one and runs TearDown() after the last.
        TearDown();
        SetUp();
        EXPECT_FALSE(load(http(std::string("        ") + c.server + "\n"))) << c.server;
        EXPECT_TRUE(logged(c.message)) << c.server << ": " << (lines.empty() ? "" : lines.back());
    }
}

// Checks parsing only; no request is run. Two mirror lines on one level add up, and "mirror off"
// in /a is no duplicate because it stands on another level. Location /b names @named before it is
// declared.
TEST_F(ContentModulesTest, AcceptedForms)
{
    ASSERT_TRUE(load(http(R"(
        try_files $uri $uri/ =404;
        mirror /m1;
        mirror /m2;
        mirror_request_body off;
        autoindex on;
        autoindex_format jsonp;
        autoindex_localtime on;
        autoindex_exact_size off;
        location /a { try_files $uri =0; mirror off; }
        location /b { try_files /x @named; stub_status; }
        location @named { }
)"))) << (lines.empty() ? "" : lines.back());
}

} // namespace
