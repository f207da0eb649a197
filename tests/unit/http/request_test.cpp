// request_test.cpp -- request reading and the phase engine, where the
// logic is pure: host validation, the rows of the known header table that
// classify values (Connection, User-Agent, chaining), the URI processing
// that follows a parsed request line, the static location tree walk, and
// where each phase checker sends the engine for each handler result.
//
// Every record is built by hand in a pool: the core module's records sit at
// its ctx_index of one-slot-per-module arrays, as the http block leaves
// them. The end-to-end tests cover what needs a running server (timeouts,
// large header buffers, the answers to malformed requests).
#include "core/zlv_core.h"
#include "http/zlv_http.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string
S(const zlv_str_t &s)
{
    return s.data ? std::string((const char *) s.data, s.len) : std::string();
}

class HttpRequest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        log.log_level = ZLV_LOG_EMERG;
        conn.log = &log;
        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);

        // No http block numbered the modules here: give the core module a
        // slot that is not the first, as a loaded configuration may.
        saved_ctx_index = zlv_http_core_module.ctx_index;
        zlv_http_core_module.ctx_index = 3;

        slots = zlv_http_core_module.ctx_index + 1;
        srv_conf = alloc<void *>(slots);
        srv_conf[zlv_http_core_module.ctx_index] = &cscf;
        cscf.merge_slashes = 1;
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
        zlv_http_core_module.ctx_index = saved_ctx_index;
    }

    template <typename T>
    T *
    alloc(size_t n = 1)
    {
        return (T *) zlv_pcalloc(pool, n * sizeof(T));
    }

    zlv_http_request_t *
    fresh()
    {
        auto *r = alloc<zlv_http_request_t>();
        r->connection = &conn;
        r->pool = pool;
        r->main = r;
        r->method = ZLV_HTTP_UNKNOWN;
        r->srv_conf = srv_conf;
        return r;
    }

    // A header line as request reading stores it: value terminated in place.
    zlv_http_header_elt_t *
    line(const char *name, const char *value)
    {
        auto *h = alloc<zlv_http_header_elt_t>();
        size_t nl = strlen(name), vl = strlen(value);
        h->key.len = nl;
        h->key.data = (u_char *) zlv_pnalloc(pool, nl + 1);
        memcpy(h->key.data, name, nl + 1);
        h->value.len = vl;
        h->value.data = (u_char *) zlv_pnalloc(pool, vl + 1);
        memcpy(h->value.data, value, vl + 1);
        return h;
    }

    zlv_log_t log{};
    zlv_connection_t conn{};
    zlv_pool_t *pool = nullptr;
    zlv_uint_t saved_ctx_index = 0;
    size_t slots = 0;
    void **srv_conf = nullptr;
    zlv_http_core_srv_conf_t cscf{};
};

// ---------------------------------------------------------------------------
// Host validation

struct host_case_t {
    const char *in;
    zlv_int_t rc;
    const char *out; // the name when valid
};

TEST_F(HttpRequest, ValidateHost)
{
    const host_case_t cases[] = {
        {"example.com", ZLV_OK, "example.com"},
        {"Example.COM", ZLV_OK, "example.com"},
        {"example.com.", ZLV_OK, "example.com"},
        {"Mixed.Case.:8080", ZLV_OK, "mixed.case"},
        {"example.com:8080", ZLV_OK, "example.com"},
        {"example.com:", ZLV_OK, "example.com"},
        {".example.com", ZLV_OK, ".example.com"},
        {"xn--mnchen-3ya.de", ZLV_OK, "xn--mnchen-3ya.de"},
        {"192.0.2.1:80", ZLV_OK, "192.0.2.1"},
        {"127.0.0.1:23510", ZLV_OK, "127.0.0.1"},
        {"a.b.:80", ZLV_OK, "a.b"},
        {".a", ZLV_OK, ".a"},
        {"[::1]", ZLV_OK, "[::1]"},
        {"[::1]:443", ZLV_OK, "[::1]"},
        {"[2001:DB8::1]", ZLV_OK, "[2001:db8::1]"},
        {"[::ffff:192.0.2.1]", ZLV_OK, "[::ffff:192.0.2.1]"},

        {"", ZLV_DECLINED, nullptr},
        {".", ZLV_DECLINED, nullptr},
        {":80", ZLV_DECLINED, nullptr},
        {"example..com", ZLV_DECLINED, nullptr},
        {"a.b..:80", ZLV_DECLINED, nullptr},
        {"..a", ZLV_DECLINED, nullptr},
        {"example.com..", ZLV_DECLINED, nullptr},
        {"example.com:80:90", ZLV_DECLINED, nullptr},
        {"example.com:8o", ZLV_DECLINED, nullptr},
        {"[::1", ZLV_DECLINED, nullptr},
        {"[::1]x", ZLV_DECLINED, nullptr},
        {"[::1]:8x", ZLV_DECLINED, nullptr},
        {"[[::1]", ZLV_DECLINED, nullptr},
        {"a[b", ZLV_DECLINED, nullptr},
        {"a]b", ZLV_DECLINED, nullptr},
        {"a b", ZLV_DECLINED, nullptr},
        {"a\tb", ZLV_DECLINED, nullptr},
        {"a/b", ZLV_DECLINED, nullptr},
        {"a\\b", ZLV_DECLINED, nullptr},
        {"user@host", ZLV_DECLINED, nullptr},
        {"a?b", ZLV_DECLINED, nullptr},
        {"a#b", ZLV_DECLINED, nullptr},
        {"a\"b", ZLV_DECLINED, nullptr},
        {"a<b>", ZLV_DECLINED, nullptr},
        {"a^b", ZLV_DECLINED, nullptr},
        {"a`b", ZLV_DECLINED, nullptr},
        {"a{b}", ZLV_DECLINED, nullptr},
        {"a|b", ZLV_DECLINED, nullptr},
        {"a\x7f", ZLV_DECLINED, nullptr},
        {"m\xc3\xbcnchen.de", ZLV_DECLINED, nullptr},
    };

    for (const auto &tc : cases) {
        // An exact-size copy: a read past the end is caught.
        size_t len = strlen(tc.in);
        std::unique_ptr<u_char[]> mem(new u_char[len ? len : 1]);
        memcpy(mem.get(), tc.in, len);

        zlv_str_t host{len, mem.get()};
        zlv_int_t rc = zlv_http_validate_host(&host, pool, 0);

        EXPECT_EQ(rc, tc.rc) << "host \"" << tc.in << "\"";
        if (rc == ZLV_OK && tc.rc == ZLV_OK) {
            EXPECT_EQ(S(host), tc.out) << "host \"" << tc.in << "\"";
        }
    }
}

TEST_F(HttpRequest, ValidateHostCopiesOnlyWhenNeeded)
{
    u_char lower[] = "www.example.com";
    zlv_str_t host{sizeof(lower) - 1, lower};

    ASSERT_EQ(zlv_http_validate_host(&host, pool, 0), ZLV_OK);
    EXPECT_EQ(host.data, lower); // already lower case: the bytes are kept

    zlv_str_t forced{sizeof(lower) - 1, lower};
    ASSERT_EQ(zlv_http_validate_host(&forced, pool, 1), ZLV_OK);
    EXPECT_NE(forced.data, lower); // alloc forces a copy
    EXPECT_EQ(S(forced), "www.example.com");

    u_char upper[] = "WWW.Example.com";
    zlv_str_t up{sizeof(upper) - 1, upper};
    ASSERT_EQ(zlv_http_validate_host(&up, pool, 0), ZLV_OK);
    EXPECT_NE(up.data, upper);
    EXPECT_EQ(S(up), "www.example.com");
    EXPECT_EQ(std::string((char *) upper), "WWW.Example.com"); // the original is untouched
}

// ---------------------------------------------------------------------------
// Header rows

TEST_F(HttpRequest, ConnectionType)
{
    const std::pair<const char *, unsigned> cases[] = {
        {"close", ZLV_HTTP_CONNECTION_CLOSE},
        {"Close", ZLV_HTTP_CONNECTION_CLOSE},
        {"keep-alive", ZLV_HTTP_CONNECTION_KEEP_ALIVE},
        {"Keep-Alive", ZLV_HTTP_CONNECTION_KEEP_ALIVE},
        {"keep-alive, close", ZLV_HTTP_CONNECTION_CLOSE},
        {"TE, Keep-Alive", ZLV_HTTP_CONNECTION_KEEP_ALIVE},
        {"upgrade", 0},
        {"", 0},
    };

    zlv_uint_t offset = offsetof(zlv_http_headers_in_t, connection);

    for (const auto &[value, type] : cases) {
        zlv_http_request_t *r = fresh();
        ASSERT_EQ(zlv_http_process_connection(r, line("Connection", value), offset), ZLV_OK);
        EXPECT_EQ(r->headers_in.connection_type, type) << value;
    }

    // A later line changes the type.
    zlv_http_request_t *r = fresh();
    ASSERT_EQ(zlv_http_process_connection(r, line("Connection", "close"), offset), ZLV_OK);
    ASSERT_EQ(zlv_http_process_connection(r, line("Connection", "keep-alive"), offset), ZLV_OK);
    EXPECT_EQ(r->headers_in.connection_type, ZLV_HTTP_CONNECTION_KEEP_ALIVE);
    ASSERT_NE(r->headers_in.connection, nullptr);
    ASSERT_NE(r->headers_in.connection->next, nullptr);
    EXPECT_EQ(r->headers_in.connection->next->next, nullptr);
}

struct ua_case_t {
    const char *ua;
    unsigned msie, msie6, opera, gecko, chrome, safari, konqueror;
};

TEST_F(HttpRequest, UserAgentClasses)
{
    const ua_case_t cases[] = {
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", 1, 1, 0, 0, 0, 0, 0},
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)", 1, 0, 0, 0, 0, 0, 0},
        {"Mozilla/4.0 (compatible; MSIE 5.5; Windows 98)", 1, 1, 0, 0, 0, 0, 0},
        {"Mozilla/4.0 (compatible; MSIE 4.01; Windows 95)", 1, 1, 0, 0, 0, 0, 0},
        {"Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.0)", 1, 0, 0, 0, 0, 0, 0},
        // "MSIE " needs three more bytes after it
        {"x MSIE 6.", 0, 0, 0, 0, 0, 0, 0},
        {"x MSIE 6.0", 1, 1, 0, 0, 0, 0, 0},
        {"Opera/9.80 (Windows NT 6.1; U; MSIE 6.0; en)", 0, 0, 1, 0, 0, 0, 0},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0", 0, 0, 0, 1, 0, 0,
         0},
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36",
         0, 0, 0, 0, 1, 0, 0},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
         "(KHTML, like Gecko) Version/17.0 Safari/605.1.15",
         0, 0, 0, 0, 0, 1, 0},
        {"Mozilla/5.0 (Windows; U; Windows NT 5.1) AppleWebKit/533.16 "
         "(KHTML, like Gecko) Version/5.0 Safari/533.16",
         0, 0, 0, 0, 0, 0, 0},
        {"Mozilla/5.0 (compatible; Konqueror/4.5; Linux)", 0, 0, 0, 0, 0, 0, 1},
        {"mozilla/4.0 (compatible; msie 6.0)", 0, 0, 0, 0, 0, 0, 0},
        // each name found with nothing but its own letters around it
        {"x MSIE 8.0 x", 1, 0, 0, 0, 0, 0, 0},
        {"x Opera x", 0, 0, 1, 0, 0, 0, 0},
        {"x Gecko/ x", 0, 0, 0, 1, 0, 0, 0},
        {"x Chrome/ x", 0, 0, 0, 0, 1, 0, 0},
        {"x Safari/ Mac OS X", 0, 0, 0, 0, 0, 1, 0},
        {"x Konqueror x", 0, 0, 0, 0, 0, 0, 1},
        {"h2load nghttp2/1.52.0", 0, 0, 0, 0, 0, 0, 0},
        // a name at every offset from the start of a four-byte step
        {"abcdMSIE 6.0", 1, 1, 0, 0, 0, 0, 0},
        {"abcdeOpera", 0, 0, 1, 0, 0, 0, 0},
        {"abcdefGecko/", 0, 0, 0, 1, 0, 0, 0},
        {"abcdefgChrome/", 0, 0, 0, 0, 1, 0, 0},
        {"abcdefghKonqueror", 0, 0, 0, 0, 0, 0, 1},
        {"", 0, 0, 0, 0, 0, 0, 0},
    };

    zlv_uint_t offset = offsetof(zlv_http_headers_in_t, user_agent);

    for (const auto &tc : cases) {
        zlv_http_request_t *r = fresh();
        ASSERT_EQ(zlv_http_process_user_agent(r, line("User-Agent", tc.ua), offset), ZLV_OK);

        const auto &in = r->headers_in;
        EXPECT_EQ(in.msie, tc.msie) << tc.ua;
        EXPECT_EQ(in.msie6, tc.msie6) << tc.ua;
        EXPECT_EQ(in.opera, tc.opera) << tc.ua;
        EXPECT_EQ(in.gecko, tc.gecko) << tc.ua;
        EXPECT_EQ(in.chrome, tc.chrome) << tc.ua;
        EXPECT_EQ(in.safari, tc.safari) << tc.ua;
        EXPECT_EQ(in.konqueror, tc.konqueror) << tc.ua;
        EXPECT_EQ(in.user_agent->value.data[in.user_agent->value.len], '\0');
    }
}

TEST_F(HttpRequest, ChainingRowKeepsArrivalOrder)
{
    zlv_http_request_t *r = fresh();
    zlv_uint_t offset = offsetof(zlv_http_headers_in_t, cookie);

    zlv_http_header_elt_t *a = line("Cookie", "a=1");
    zlv_http_header_elt_t *b = line("Cookie", "b=2");
    zlv_http_header_elt_t *c = line("cookie", "c=3");
    a->next = b; // stale links must not survive
    for (auto *h : {a, b, c}) {
        ASSERT_EQ(zlv_http_process_header_line(r, h, offset), ZLV_OK);
    }

    EXPECT_EQ(r->headers_in.cookie, a);
    EXPECT_EQ(a->next, b);
    EXPECT_EQ(b->next, c);
    EXPECT_EQ(c->next, nullptr);

    // A unique row takes its first line.
    zlv_http_header_elt_t *ims = line("If-Modified-Since", "x");
    ims->next = b;
    ASSERT_EQ(zlv_http_process_unique_header_line(
                  r, ims, offsetof(zlv_http_headers_in_t, if_modified_since)),
              ZLV_OK);
    EXPECT_EQ(r->headers_in.if_modified_since, ims);
    EXPECT_EQ(ims->next, nullptr);
}

// ---------------------------------------------------------------------------
// URI processing after the request line

struct uri_case_t {
    const char *line;
    const char *uri, *args, *exten, *unparsed;
};

TEST_F(HttpRequest, ProcessRequestUri)
{
    const uri_case_t cases[] = {
        {"GET /index.html HTTP/1.0\r\n", "/index.html", "", "html", "/index.html"},
        {"GET /a/b.txt?x=1&y=2 HTTP/1.0\r\n", "/a/b.txt", "x=1&y=2", "txt", "/a/b.txt?x=1&y=2"},
        {"GET /a/./b/../c.gif HTTP/1.0\r\n", "/a/c.gif", "", "gif", "/a/./b/../c.gif"},
        {"GET //a///b HTTP/1.0\r\n", "/a/b", "", "", "//a///b"},
        {"GET /%41%62c.d HTTP/1.0\r\n", "/Abc.d", "", "d", "/%41%62c.d"},
        // trailing dots and spaces go; the extension is found again
        {"GET /file.txt... HTTP/1.0\r\n", "/file.txt", "", "txt", "/file.txt..."},
        {"GET /name.%20.%20 HTTP/1.0\r\n", "/name", "", "", "/name.%20.%20"},
        {"GET /dir/. HTTP/1.0\r\n", "/dir/", "", "", "/dir/."},
        {"GET /... HTTP/1.0\r\n", "/", "", "", "/..."},
        {"GET / HTTP/1.0\r\n", "/", "", "", "/"},
        // the path "/" taken from the scheme separator
        {"GET http://example.com HTTP/1.0\r\n", "/", "", "", "/"},
        {"GET http://example.com?q HTTP/1.0\r\n", "/", "q", "", "?q"},
    };

    for (const auto &tc : cases) {
        zlv_http_request_t *r = fresh();

        size_t len = strlen(tc.line);
        auto *mem = (u_char *) zlv_pnalloc(pool, len);
        memcpy(mem, tc.line, len);
        zlv_buf_t b{};
        b.start = b.pos = mem;
        b.last = b.end = mem + len;

        ASSERT_EQ(zlv_http_parse_request_line(r, &b), ZLV_OK) << tc.line;
        ASSERT_EQ(zlv_http_process_request_uri(r), ZLV_OK) << tc.line;

        EXPECT_EQ(S(r->uri), tc.uri) << tc.line;
        EXPECT_EQ(S(r->args), tc.args) << tc.line;
        EXPECT_EQ(S(r->exten), tc.exten) << tc.line;
        EXPECT_EQ(S(r->unparsed_uri), tc.unparsed) << tc.line;
    }
}

// ---------------------------------------------------------------------------
// The static location tree

class LocationTree : public HttpRequest {
  protected:
    // A location record whose own module array holds it at the core slot.
    zlv_http_core_loc_conf_t *
    loc(const char *name, bool exact = false)
    {
        auto *clcf = alloc<zlv_http_core_loc_conf_t>();
        clcf->name.len = strlen(name);
        clcf->name.data = (u_char *) name;
        clcf->exact_match = exact;
        clcf->loc_conf = alloc<void *>(slots);
        clcf->loc_conf[zlv_http_core_module.ctx_index] = clcf;
        return clcf;
    }

    zlv_http_location_tree_node_t *
    node(const char *part, zlv_http_core_loc_conf_t *exact, zlv_http_core_loc_conf_t *inclusive)
    {
        size_t len = strlen(part);
        auto *n = (zlv_http_location_tree_node_t *) zlv_pcalloc(
            pool, offsetof(zlv_http_location_tree_node_t, name) + len);
        n->exact = exact;
        n->inclusive = inclusive;
        n->len = (uint16_t) len;
        n->auto_redirect =
            (u_char) ((exact && exact->auto_redirect) || (inclusive && inclusive->auto_redirect));
        memcpy(n->name, part, len);
        return n;
    }

    // The server level with prefix locations "/", "/a", "/a/b", "/img/"
    // (auto redirect), "/b/" (its block holds a nested "/b/c") and the exact
    // "/x". Name nesting puts everything under "/"; the node names keep only
    // the bytes after their parent's prefix.
    void
    SetUp() override
    {
        HttpRequest::SetUp();

        root = loc("/");
        a = loc("/a");
        ab = loc("/a/b");
        img = loc("/img/");
        img->auto_redirect = 1;
        b = loc("/b/");
        bc = loc("/b/c");
        x = loc("/x", true);
        server = loc("");

        zlv_http_location_tree_node_t *n_root = node("/", nullptr, root);
        zlv_http_location_tree_node_t *n_img = node("img/", nullptr, img);
        zlv_http_location_tree_node_t *n_a = node("a", nullptr, a);
        zlv_http_location_tree_node_t *n_b = node("b/", nullptr, b);
        zlv_http_location_tree_node_t *n_x = node("x", x, nullptr);

        // middle splits of a, b/, img/, x: "img/" on top
        n_root->tree = n_img;
        n_img->left = n_a;
        n_a->right = n_b;
        n_img->right = n_x;
        n_a->tree = node("/b", nullptr, ab);

        server->static_locations = n_root;
        b->static_locations = node("/b/c", nullptr, bc);
    }

    struct result_t {
        zlv_int_t rc;
        zlv_http_core_loc_conf_t *clcf;
    };

    result_t
    find(const char *uri)
    {
        zlv_http_request_t *r = fresh();
        r->uri.len = strlen(uri);
        r->uri.data = (u_char *) uri;
        r->loc_conf = server->loc_conf;

        zlv_int_t rc = zlv_http_core_find_location(r);
        return {rc, (zlv_http_core_loc_conf_t *) r->loc_conf[zlv_http_core_module.ctx_index]};
    }

  public:
    zlv_http_core_loc_conf_t *root, *a, *ab, *img, *b, *bc, *x, *server;
};

TEST_F(LocationTree, FindsTheLongestPrefixAndExactNames)
{
    const struct {
        const char *uri;
        zlv_http_core_loc_conf_t *LocationTree::*expect;
        zlv_int_t rc;
    } cases[] = {
        {"/", &LocationTree::root, ZLV_DECLINED},
        {"/index.html", &LocationTree::root, ZLV_DECLINED},
        {"/a", &LocationTree::a, ZLV_DECLINED},
        {"/ab", &LocationTree::a, ZLV_DECLINED},
        {"/a/b", &LocationTree::ab, ZLV_DECLINED},
        {"/a/b/c/d", &LocationTree::ab, ZLV_DECLINED},
        {"/a/", &LocationTree::a, ZLV_DECLINED},
        // prefix matching does not care about case
        {"/A/B", &LocationTree::ab, ZLV_DECLINED},
        {"/IMG/x.png", &LocationTree::img, ZLV_DECLINED},
        {"/x", &LocationTree::x, ZLV_OK},
        {"/X", &LocationTree::x, ZLV_OK},
        // an exact name does not match a longer URI
        {"/xy", &LocationTree::root, ZLV_DECLINED},
        {"/x/", &LocationTree::root, ZLV_DECLINED},
        // the auto redirect: the name is the URI plus "/"
        {"/img", &LocationTree::img, ZLV_DONE},
        {"/img/", &LocationTree::img, ZLV_DECLINED},
        {"/im", &LocationTree::root, ZLV_DECLINED},
        // a location's own block is searched after its name matched
        {"/b/", &LocationTree::b, ZLV_DECLINED},
        {"/b/c", &LocationTree::bc, ZLV_DECLINED},
        {"/b/cd", &LocationTree::bc, ZLV_DECLINED},
        {"/b/d", &LocationTree::b, ZLV_DECLINED},
        {"/b", &LocationTree::root, ZLV_DECLINED},
    };

    for (const auto &tc : cases) {
        result_t res = find(tc.uri);
        EXPECT_EQ(res.rc, tc.rc) << tc.uri;
        EXPECT_EQ(res.clcf, this->*tc.expect) << tc.uri << " found \"" << S(res.clcf->name) << "\"";
    }
}

TEST_F(LocationTree, NoMatchKeepsTheEnclosingLevel)
{
    // A level without "/" matches nothing for a URI outside its names.
    zlv_http_core_loc_conf_t *only = loc("/only");
    server->static_locations = node("/only", nullptr, only);

    result_t res = find("/other");
    EXPECT_EQ(res.rc, ZLV_DECLINED);
    EXPECT_EQ(res.clcf, server);

    res = find("/onl");
    EXPECT_EQ(res.clcf, server);

    res = find("/only/x");
    EXPECT_EQ(res.clcf, only);
}

// ---------------------------------------------------------------------------
// Phase checkers: where the engine goes for each handler result (the
// results that finish the request are covered end to end)

namespace checker {

zlv_int_t next_rc;
zlv_int_t
handler(zlv_http_request_t *)
{
    return next_rc;
}

} // namespace checker

class PhaseCheckers : public LocationTree {
  protected:
    // A request at entry 5 of an engine whose entry has `next` 9.
    zlv_http_request_t *
    at_entry(zlv_http_phase_handler_pt checker, zlv_int_t rc, zlv_int_t *result)
    {
        zlv_http_request_t *r = fresh();
        r->loc_conf = x->loc_conf;
        r->phase_handler = 5;

        checker::next_rc = rc;
        ph.checker = checker;
        ph.handler = checker::handler;
        ph.next = 9;

        *result = checker(r, &ph);
        return r;
    }

    zlv_http_phase_handler_t ph{};
};

TEST_F(PhaseCheckers, GenericAndRewrite)
{
    zlv_int_t res;

    // generic: OK skips the rest of the phase, DECLINED tries the next entry,
    // AGAIN and DONE stop the engine where it is
    EXPECT_EQ(at_entry(zlv_http_core_generic_phase, ZLV_OK, &res)->phase_handler, 9);
    EXPECT_EQ(res, ZLV_AGAIN);
    EXPECT_EQ(at_entry(zlv_http_core_generic_phase, ZLV_DECLINED, &res)->phase_handler, 6);
    EXPECT_EQ(res, ZLV_AGAIN);
    EXPECT_EQ(at_entry(zlv_http_core_generic_phase, ZLV_AGAIN, &res)->phase_handler, 5);
    EXPECT_EQ(res, ZLV_OK);
    EXPECT_EQ(at_entry(zlv_http_core_generic_phase, ZLV_DONE, &res)->phase_handler, 5);
    EXPECT_EQ(res, ZLV_OK);

    // rewrite: only DECLINED goes on; DONE stops
    EXPECT_EQ(at_entry(zlv_http_core_rewrite_phase, ZLV_DECLINED, &res)->phase_handler, 6);
    EXPECT_EQ(res, ZLV_AGAIN);
    EXPECT_EQ(at_entry(zlv_http_core_rewrite_phase, ZLV_DONE, &res)->phase_handler, 5);
    EXPECT_EQ(res, ZLV_OK);
}

TEST_F(PhaseCheckers, AccessSatisfyAllAndAny)
{
    zlv_int_t res;
    zlv_http_request_t *r;

    x->satisfy = ZLV_HTTP_SATISFY_ALL;

    r = at_entry(zlv_http_core_access_phase, ZLV_OK, &res);
    EXPECT_EQ(r->phase_handler, 6); // every handler must allow
    EXPECT_EQ(res, ZLV_AGAIN);
    r = at_entry(zlv_http_core_access_phase, ZLV_DECLINED, &res);
    EXPECT_EQ(r->phase_handler, 6);
    r = at_entry(zlv_http_core_access_phase, ZLV_AGAIN, &res);
    EXPECT_EQ(r->phase_handler, 5);
    EXPECT_EQ(res, ZLV_OK);

    x->satisfy = ZLV_HTTP_SATISFY_ANY;

    // a refusal is only recorded; a 401 is not replaced by a later 403
    r = at_entry(zlv_http_core_access_phase, ZLV_HTTP_FORBIDDEN, &res);
    EXPECT_EQ(r->phase_handler, 6);
    EXPECT_EQ(r->access_code, (zlv_uint_t) ZLV_HTTP_FORBIDDEN);

    checker::next_rc = ZLV_HTTP_UNAUTHORIZED;
    EXPECT_EQ(zlv_http_core_access_phase(r, &ph), ZLV_AGAIN);
    EXPECT_EQ(r->access_code, (zlv_uint_t) ZLV_HTTP_UNAUTHORIZED);
    checker::next_rc = ZLV_HTTP_FORBIDDEN;
    EXPECT_EQ(zlv_http_core_access_phase(r, &ph), ZLV_AGAIN);
    EXPECT_EQ(r->access_code, (zlv_uint_t) ZLV_HTTP_UNAUTHORIZED);

    // one allowing handler wins: the code is cleared, every WWW-Authenticate
    // line is hidden and the post-access entry is jumped over
    ASSERT_EQ(zlv_list_init(&r->headers_out.headers, pool, 2, sizeof(zlv_http_header_elt_t)),
              ZLV_OK);
    zlv_http_header_elt_t *w1 = line("WWW-Authenticate", "Basic");
    zlv_http_header_elt_t *w2 = line("WWW-Authenticate", "Bearer");
    w1->hash = w2->hash = 1;
    w1->next = w2;
    r->headers_out.www_authenticate = w1;

    checker::next_rc = ZLV_OK;
    EXPECT_EQ(zlv_http_core_access_phase(r, &ph), ZLV_AGAIN);
    EXPECT_EQ(r->phase_handler, 9);
    EXPECT_EQ(r->access_code, 0u);
    EXPECT_EQ(w1->hash, 0u);
    EXPECT_EQ(w2->hash, 0u);

    // a subrequest skips the phase without asking the handler
    zlv_http_request_t *sr = fresh();
    sr->main = r;
    sr->phase_handler = 5;
    checker::next_rc = ZLV_HTTP_FORBIDDEN;
    EXPECT_EQ(zlv_http_core_access_phase(sr, &ph), ZLV_AGAIN);
    EXPECT_EQ(sr->phase_handler, 9);
    EXPECT_EQ(sr->access_code, 0u);
}

TEST_F(PhaseCheckers, PostRewriteLoopsBackToFindConfig)
{
    zlv_http_request_t *r = fresh();
    r->loc_conf = x->loc_conf;
    r->phase_handler = 7;
    r->uri_changes = 11;

    cscf.ctx = (zlv_http_conf_ctx_t *) zlv_pcalloc(pool, sizeof(zlv_http_conf_ctx_t));
    cscf.ctx->loc_conf = server->loc_conf;

    zlv_http_phase_handler_t entry{};
    entry.checker = zlv_http_core_post_rewrite_phase;
    entry.next = 2;

    EXPECT_EQ(zlv_http_core_post_rewrite_phase(r, &entry), ZLV_AGAIN);
    EXPECT_EQ(r->phase_handler, 8); // the URI did not change

    r->phase_handler = 7;
    r->uri_changed = 1;
    EXPECT_EQ(zlv_http_core_post_rewrite_phase(r, &entry), ZLV_AGAIN);
    EXPECT_EQ(r->phase_handler, 2);
    EXPECT_EQ(r->uri_changes, 10u);
    EXPECT_EQ(r->loc_conf, server->loc_conf); // the server's records again
}

TEST_F(PhaseCheckers, PostAccessWithoutCodeGoesOn)
{
    zlv_http_request_t *r = fresh();
    r->phase_handler = 4;
    zlv_http_phase_handler_t entry{};
    EXPECT_EQ(zlv_http_core_post_access_phase(r, &entry), ZLV_AGAIN);
    EXPECT_EQ(r->phase_handler, 5);
}

TEST_F(PhaseCheckers, ContentDeclinedTriesTheNextHandler)
{
    zlv_http_phase_handler_t entries[3]{};
    entries[0].checker = entries[1].checker = zlv_http_core_content_phase;
    entries[0].handler = entries[1].handler = checker::handler;

    zlv_http_request_t *r = fresh();
    r->phase_handler = 0;
    checker::next_rc = ZLV_DECLINED;
    EXPECT_EQ(zlv_http_core_content_phase(r, &entries[0]), ZLV_AGAIN);
    EXPECT_EQ(r->phase_handler, 1);
}

} // namespace
