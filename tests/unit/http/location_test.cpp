// location_test.cpp -- what the http block builds from a configuration:
// which location a URI finds in the static trees and regex lists of a
// server (exact, longest prefix, "^~", regex order, nesting, caseless
// matching), how the trees are shaped, which server a host name selects
// (exact, head wildcard, tail wildcard, then regexes in order), and which
// listening records and address tables the listens give.
//
// The cycle is a small fake: a pool, a capturing log, the real module list
// and an empty core context; the real parser reads an "http" block from a
// file, so every HTTP module's hooks run as in a load, but no socket is
// opened. Lookups go through the run-time functions (location search and
// virtual-server search) with a minimal request. The MIME-type list
// helpers of filter modules are driven directly, as a directive would.
#include "conf_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>


namespace {

class HttpBlockTest : public zlv_test::ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("location");
    }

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

    zlv_http_conf_ctx_t *
    http() const
    {
        return (zlv_http_conf_ctx_t *) cycle.conf_ctx[zlv_http_module.index];
    }

    zlv_http_core_main_conf_t *
    cmcf() const
    {
        return (zlv_http_core_main_conf_t *) http()->main_conf[zlv_http_core_module.ctx_index];
    }

    zlv_http_core_srv_conf_t *
    server(zlv_uint_t n) const
    {
        EXPECT_LT(n, cmcf()->servers.nelts);
        return ((zlv_http_core_srv_conf_t **) cmcf()->servers.elts)[n];
    }

    static zlv_http_core_loc_conf_t *
    core_loc(void **loc_conf)
    {
        return (zlv_http_core_loc_conf_t *) loc_conf[zlv_http_core_module.ctx_index];
    }

    // A request that is enough for the run-time lookups: its records, its
    // pool, a connection that carries the log, and the value slots.
    zlv_http_request_t *
    request(zlv_http_core_srv_conf_t *cscf)
    {
        auto *c = (zlv_connection_t *) zlv_pcalloc(pool, sizeof(zlv_connection_t));
        auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        c->log = &log;
        r->connection = c;
        r->pool = pool;
        r->main_conf = cscf->ctx->main_conf;
        r->srv_conf = cscf->ctx->srv_conf;
        r->loc_conf = cscf->ctx->loc_conf;
        r->variables = (zlv_http_variable_value_t *) zlv_pcalloc(
            pool, (cmcf()->variables.nelts + 1) * sizeof(zlv_http_variable_value_t));
        return r;
    }

    // The location the URI selects in the server: "=name" for an exact
    // match, "~pattern" for a regex, the name for a prefix, "" for none;
    // "redirect:" in front when the lookup asks for an auto redirect.
    std::string
    find(zlv_http_core_srv_conf_t *cscf, const std::string &uri)
    {
        zlv_http_request_t *r = request(cscf);
        r->uri.len = uri.size();
        r->uri.data = (u_char *) zlv_pnalloc(pool, uri.size() + 1);
        memcpy(r->uri.data, uri.c_str(), uri.size() + 1);

        zlv_int_t rc = zlv_http_core_find_location(r);
        if (rc == ZLV_ERROR) {
            return "error";
        }

        zlv_http_core_loc_conf_t *clcf = core_loc(r->loc_conf);
        if (clcf == core_loc(cscf->ctx->loc_conf)) {
            return "";
        }

        std::string name((char *) clcf->name.data, clcf->name.len);
        std::string kind = clcf->exact_match ? "=" : clcf->regex ? "~" : "";
        return (rc == ZLV_DONE ? "redirect:" : "") + kind + name;
    }

    // The prefix location of that full name anywhere in a tree.
    static zlv_http_core_loc_conf_t *
    prefix_location(zlv_http_location_tree_node_t *n, const std::string &name)
    {
        if (n == nullptr) {
            return nullptr;
        }
        if (n->inclusive
            && std::string((char *) n->inclusive->name.data, n->inclusive->name.len) == name) {
            return n->inclusive;
        }
        for (auto *next : {n->left, n->right, n->tree}) {
            if (auto *found = prefix_location(next, name)) {
                return found;
            }
        }
        return nullptr;
    }
};

const char *const locations = R"(
http {
    server {
        listen 127.0.0.1:18080;

        location = / { }
        location / { }
        location /images/ { }
        location ^~ /static/ { }
        location ~ \.(gif|jpg)$ { }
        location ~ ^/r/ { }
        location ~* \.PNG$ { }
        location = /j { }
        location /j { }
        location /a {
            location /a/b { }
            location ~ ^/a/.*\.x$ { }
        }
        location /B { }
        location @fallback { }
    }
}
)";

TEST_F(HttpBlockTest, UriFindsItsLocation)
{
    ASSERT_TRUE(load(locations)) << (lines.empty() ? "" : lines.back());
    zlv_http_core_srv_conf_t *cscf = server(0);

    struct {
        const char *uri;
        const char *location;
    } const cases[] = {
        // An exact location answers only its own URI.
        {"/", "=/"},
        {"/index.html", "/"},
        // The longest prefix, unless a regex matches too.
        {"/images/a.txt", "/images/"},
        {"/images/a.gif", "~\\.(gif|jpg)$"},
        // "^~" keeps the regexes out.
        {"/static/a.gif", "/static/"},
        // Regexes in file order: the first that matches wins.
        {"/r/a.gif", "~\\.(gif|jpg)$"},
        {"/r/a.txt", "~^/r/"},
        // Every regex matches without regard to case, "~" as well as "~*".
        {"/x.GIF", "~\\.(gif|jpg)$"},
        {"/y.png", "~\\.PNG$"},
        // Prefixes compare without regard to case.
        {"/IMAGES/a.txt", "/images/"},
        {"/b/c", "/B"},
        // An exact and a prefix location of one name share a node.
        {"/j", "=/j"},
        {"/jk", "/j"},
        // Nested locations: the deepest prefix, then the nested regexes,
        // then the outer ones.
        {"/a", "/a"},
        {"/ab", "/a"},
        {"/a/b/c", "/a/b"},
        {"/a/q.x", "~^/a/.*\\.x$"},
        {"/a/b/q.x", "~^/a/.*\\.x$"},
        {"/a/b.gif", "~\\.(gif|jpg)$"},
        // A named location is never found by a URI.
        {"@fallback", ""},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(find(cscf, c.uri), c.location) << c.uri;
    }

    ASSERT_NE(cscf->named_locations, nullptr);
    ASSERT_NE(cscf->named_locations[0], nullptr);
    EXPECT_EQ(std::string((char *) cscf->named_locations[0]->name.data), "@fallback");
    EXPECT_EQ(cscf->named_locations[1], nullptr);
}

TEST_F(HttpBlockTest, NestedPrefixKeepsOnlyTheRestOfItsName)
{
    ASSERT_TRUE(load(R"(
http {
    server {
        listen 127.0.0.1:18080;
        location / { }
        location /a { }
        location /a/b { }
        location /b { }
    }
}
)"));

    zlv_http_core_loc_conf_t *clcf = core_loc(server(0)->ctx->loc_conf);
    ASSERT_NE(clcf->static_locations, nullptr);
    EXPECT_EQ(clcf->regex_locations, nullptr);

    // "/" is a prefix of every other name: they all nest under it, and
    // each node below keeps only what follows its parent's name.
    zlv_http_location_tree_node_t *root = clcf->static_locations;
    ASSERT_EQ(std::string((char *) root->name, root->len), "/");
    EXPECT_EQ(root->left, nullptr);
    EXPECT_EQ(root->right, nullptr);

    // Below it "a" and "b"; the middle of two is the second.
    zlv_http_location_tree_node_t *b = root->tree;
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string((char *) b->name, b->len), "b");
    ASSERT_NE(b->left, nullptr);
    EXPECT_EQ(b->right, nullptr);
    EXPECT_EQ(b->tree, nullptr);

    zlv_http_location_tree_node_t *a = b->left;
    EXPECT_EQ(std::string((char *) a->name, a->len), "a");
    ASSERT_NE(a->inclusive, nullptr);
    EXPECT_EQ(std::string((char *) a->inclusive->name.data, a->inclusive->name.len), "/a");

    // "/a/b" is nested under "/a" and its node holds only "/b".
    ASSERT_NE(a->tree, nullptr);
    EXPECT_EQ(std::string((char *) a->tree->name, a->tree->len), "/b");
    EXPECT_EQ(a->tree->left, nullptr);
    EXPECT_EQ(a->tree->right, nullptr);
    ASSERT_NE(a->tree->inclusive, nullptr);
    EXPECT_EQ(std::string((char *) a->tree->inclusive->name.data), "/a/b");
}

TEST_F(HttpBlockTest, LimitExceptAndUnnamedLocationsStayOutOfTheTree)
{
    ASSERT_TRUE(load(R"(
http {
    server {
        listen 127.0.0.1:18080;
        location /up {
            limit_except GET { }
        }
    }
}
)"));

    zlv_http_core_srv_conf_t *cscf = server(0);
    EXPECT_EQ(find(cscf, "/up/x"), "/up");

    zlv_http_core_loc_conf_t *up = core_loc(server(0)->ctx->loc_conf)->static_locations->inclusive;
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->static_locations, nullptr);
    ASSERT_NE(up->limit_except_loc_conf, nullptr);

    // Everything but GET and HEAD uses the block's records, which were
    // merged like any location.
    EXPECT_EQ(up->limit_except & (ZLV_HTTP_GET | ZLV_HTTP_HEAD), 0u);
    EXPECT_NE(up->limit_except & ZLV_HTTP_POST, 0u);
    zlv_http_core_loc_conf_t *lmt = core_loc(up->limit_except_loc_conf);
    EXPECT_TRUE(lmt->noname && lmt->lmt_excpt);
    EXPECT_EQ(lmt->client_max_body_size, up->client_max_body_size);
    EXPECT_NE(lmt->types_hash.buckets, nullptr);
}

TEST_F(HttpBlockTest, DuplicateLocationNamesTheSecond)
{
    EXPECT_FALSE(load(R"(
http {
    server {
        listen 127.0.0.1:18080;
        location /a { }
        location = /a { }
        location /A { }
    }
}
)"));
    EXPECT_TRUE(logged("duplicate location \"/A\" in " + conf + ":7")) << lines.back();
}

const char *const names = R"(
http {
    server {
        listen 127.0.0.1:18081;
        server_name exact.example.com;
    }
    server {
        listen 127.0.0.1:18081;
        server_name *.example.com;
    }
    server {
        listen 127.0.0.1:18081;
        server_name www.example.*;
    }
    server {
        listen 127.0.0.1:18081;
        server_name ~^www\.(?<sub>[a-z]+)\.org$;
    }
    server {
        listen 127.0.0.1:18081;
        server_name ~^w.*\.org$ .dot.net;
    }
    server {
        listen 127.0.0.1:18081 default_server;
        server_name "";
    }
}
)";

TEST_F(HttpBlockTest, ServerNamesAreLookedUpInOrder)
{
    ASSERT_TRUE(load(names)) << (lines.empty() ? "" : lines.back());

    ASSERT_EQ(cycle.listening.nelts, 1u);
    auto *ls = (zlv_listening_t *) cycle.listening.elts;
    auto *port = (zlv_http_port_t *) ls->servers;
    ASSERT_EQ(port->naddrs, 1u);

    auto *addr = (zlv_http_in_addr_t *) port->addrs;
    EXPECT_EQ(addr->conf.default_server, server(5));
    zlv_http_virtual_names_t *vn = addr->conf.virtual_names;
    ASSERT_NE(vn, nullptr);
    EXPECT_EQ(vn->nregex, 2u);

    struct {
        const char *host;
        int server; // -1: none matches, the default server answers
    } const cases[] = {
        // Exact before the head wildcard that also matches.
        {"exact.example.com", 0},
        // The head wildcard before the tail wildcard.
        {"www.example.com", 1},
        {"a.b.example.com", 1},
        {"example.com", -1},
        // The tail wildcard before the regexes that would match.
        {"www.example.org", 2},
        // Regexes in configuration order.
        {"www.foo.org", 3},
        {"wfoo.org", 4},
        {"www.a1.org", 4},
        // ".dot.net" stands for the name and its subdomains.
        {"dot.net", 4},
        {"a.dot.net", 4},
        {"xdot.net", -1},
        {"", 5},
    };

    for (const auto &c : cases) {
        zlv_http_request_t *r = request(server(0));
        zlv_str_t host = {strlen(c.host), (u_char *) c.host};
        zlv_http_core_srv_conf_t *found = nullptr;

        zlv_int_t rc = zlv_http_find_virtual_server(r->connection, vn, &host, r, &found);

        if (c.server < 0) {
            EXPECT_EQ(rc, ZLV_DECLINED) << c.host;
        } else {
            EXPECT_EQ(rc, ZLV_OK) << c.host;
            EXPECT_EQ(found, server((zlv_uint_t) c.server)) << c.host;
        }
    }

    // The named capture of the regex name became a variable.
    zlv_uint_t index = 0;
    auto *v = (zlv_http_variable_t *) cmcf()->variables.elts;
    while (index < cmcf()->variables.nelts
           && std::string((char *) v[index].name.data, v[index].name.len) != "sub")
    {
        index++;
    }
    ASSERT_LT(index, cmcf()->variables.nelts);
    zlv_http_request_t *r = request(server(0));
    zlv_str_t host = zlv_string("www.bar.org");
    zlv_http_core_srv_conf_t *found = nullptr;
    ASSERT_EQ(zlv_http_find_virtual_server(r->connection, vn, &host, r, &found), ZLV_OK);
    EXPECT_EQ(found, server(3));
    EXPECT_EQ(std::string((char *) r->variables[index].data, r->variables[index].len), "bar");

    // Primary names: the first name, a regex with its "~", empty without.
    auto primary = [&](zlv_uint_t n) {
        return std::string((char *) server(n)->server_name.data, server(n)->server_name.len);
    };
    EXPECT_EQ(primary(1), "*.example.com");
    EXPECT_EQ(primary(3), "~^www\\.(?<sub>[a-z]+)\\.org$");
    EXPECT_EQ(server(5)->server_name.len, 0u);
    EXPECT_TRUE(server(3)->captures);
    EXPECT_FALSE(server(1)->captures);
}

TEST_F(HttpBlockTest, ListensBecomeSocketsAndAddressTables)
{
    ASSERT_TRUE(load(R"(
http {
    server {
        listen 18090;
        server_name wild;
    }
    server {
        listen 127.0.0.1:18090;
        server_name lo;
    }
    server {
        listen 127.0.0.2:18090 bind;
        server_name two;
    }
    server {
        listen 127.0.0.3:18091 backlog=64 rcvbuf=8k so_keepalive=off;
    }
    server {
        server_name none;
    }
}
)")) << (lines.empty() ? "" : lines.back());

    std::vector<std::string> texts;
    auto *ls = (zlv_listening_t *) cycle.listening.elts;
    for (zlv_uint_t i = 0; i < cycle.listening.nelts; i++) {
        texts.emplace_back((char *) ls[i].addr_text.data, ls[i].addr_text.len);
        EXPECT_EQ(ls[i].handler, zlv_http_init_connection);
        EXPECT_EQ(ls[i].pool_size, 512u);
    }

    // Port 18090: the bound address alone, then the wildcard socket for
    // the unbound 127.0.0.1 and itself; 18091 on its own; the server
    // without listen on 0.0.0.0:80.
    ASSERT_EQ(texts, (std::vector<std::string>{"127.0.0.2:18090", "0.0.0.0:18090",
                                               "127.0.0.3:18091", "0.0.0.0:80"}));

    auto *two = (zlv_http_port_t *) ls[0].servers;
    ASSERT_EQ(two->naddrs, 1u);
    EXPECT_EQ(((zlv_http_in_addr_t *) two->addrs)[0].conf.default_server, server(2));

    auto *wild = (zlv_http_port_t *) ls[1].servers;
    ASSERT_EQ(wild->naddrs, 2u);
    auto *in = (zlv_http_in_addr_t *) wild->addrs;
    EXPECT_EQ(in[0].addr, zlv_inet_addr((const u_char *) "127.0.0.1", 9));
    EXPECT_EQ(in[0].conf.default_server, server(1));
    EXPECT_EQ(in[1].addr, 0u);
    EXPECT_EQ(in[1].conf.default_server, server(0));
    // One server per address: nothing to tell apart by name.
    EXPECT_EQ(in[0].conf.virtual_names, nullptr);
    EXPECT_TRUE(ls[1].wildcard);

    EXPECT_EQ(ls[2].backlog, 64);
    EXPECT_EQ(ls[2].rcvbuf, 8192);
    EXPECT_EQ(ls[2].sndbuf, -1);
    EXPECT_EQ(ls[2].keepalive, (unsigned) ZLV_KEEPALIVE_OFF);
    EXPECT_EQ(ls[3].backlog, ZLV_LISTEN_BACKLOG);
}

TEST_F(HttpBlockTest, MergedValuesFollowTheLevels)
{
    ASSERT_TRUE(load(R"(
http {
    client_max_body_size 0;
    root /srv/www/;
    server {
        listen 127.0.0.1:18080;
        client_body_min_rate 100;
        keepalive_timeout 10s 5;
        location /a { }
        location /b {
            alias /data/b/;
            client_max_body_size 2m;
        }
        location ~ ^/c/(.*)$ {
            alias /data/c/;
        }
    }
}
)")) << (lines.empty() ? "" : lines.back());

    zlv_http_core_loc_conf_t *srv = core_loc(server(0)->ctx->loc_conf);
    zlv_http_core_loc_conf_t *a = prefix_location(srv->static_locations, "/a");
    zlv_http_core_loc_conf_t *b = prefix_location(srv->static_locations, "/b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    EXPECT_EQ(a->client_max_body_size, 0);
    EXPECT_EQ(b->client_max_body_size, 2 * 1024 * 1024);
    EXPECT_EQ(a->client_body_min_rate, 100u);
    EXPECT_EQ(a->keepalive_timeout, 10000u);
    EXPECT_EQ(a->keepalive_header, 5);
    EXPECT_EQ(srv->keepalive_requests, 1000u);

    // A root loses its trailing slash, an alias keeps it.
    EXPECT_EQ(std::string((char *) a->root.data, a->root.len), "/srv/www");
    EXPECT_EQ(a->alias, 0u);
    EXPECT_EQ(std::string((char *) b->root.data, b->root.len), "/data/b/");
    EXPECT_EQ(b->alias, 2u);
    EXPECT_EQ(b->root_lengths, nullptr);

    // An alias in a regex location is compiled even without variables.
    zlv_http_core_loc_conf_t *c = srv->regex_locations[0];
    EXPECT_EQ(c->alias, SIZE_MAX);
    EXPECT_NE(c->root_lengths, nullptr);
    EXPECT_NE(c->root_values, nullptr);

    // The defaults of a level without values of its own.
    EXPECT_EQ(std::string((char *) a->default_type.data, a->default_type.len), "text/plain");
    EXPECT_EQ(a->error_log, &cycle.new_log);
    EXPECT_EQ(a->keepalive_disable,
              (zlv_uint_t) (ZLV_CONF_BITMASK_SET | ZLV_HTTP_KEEPALIVE_DISABLE_MSIE6));
    EXPECT_EQ(a->directio, INT64_MAX);
    ASSERT_NE(a->client_body_temp_path, nullptr);
    EXPECT_EQ(std::string((char *) a->client_body_temp_path->name.data),
              prefix + "temp/client_body_temp");
}

TEST_F(HttpBlockTest, Ipv6ListenGetsAnIpv6Table)
{
    ASSERT_TRUE(load(R"(
http {
    server {
        listen [::1]:18095;
        server_name six;
    }
    server {
        listen [::1]:18095;
        server_name other;
    }
}
)")) << (lines.empty() ? "" : lines.back());

    ASSERT_EQ(cycle.listening.nelts, 1u);
    auto *ls = (zlv_listening_t *) cycle.listening.elts;
    EXPECT_EQ(std::string((char *) ls->addr_text.data, ls->addr_text.len), "[::1]:18095");
    EXPECT_TRUE(ls->ipv6only);

    auto *port = (zlv_http_port_t *) ls->servers;
    ASSERT_EQ(port->naddrs, 1u);
    auto *in6 = (zlv_http_in6_addr_t *) port->addrs;
    EXPECT_EQ(in6->addr6.w32_s6_addr[15], 1);
    EXPECT_EQ(in6->conf.default_server, server(0));
    ASSERT_NE(in6->conf.virtual_names, nullptr);

    zlv_http_request_t *r = request(server(0));
    zlv_str_t host = zlv_string("other");
    zlv_http_core_srv_conf_t *found = nullptr;
    EXPECT_EQ(
        zlv_http_find_virtual_server(r->connection, in6->conf.virtual_names, &host, r, &found),
        ZLV_OK);
    EXPECT_EQ(found, server(1));
}

// A record with one MIME-type list, as a filter module keeps it.
struct types_conf_t {
    zlv_array_t *types;
    zlv_hash_t types_hash;
};

class TypesTest : public HttpBlockTest {
  protected:
    // Runs the slot setter as the directive `words` would.
    char *
    directive(types_conf_t *conf, std::vector<std::string> words)
    {
        cf.args->nelts = 0;
        words.insert(words.begin(), "test_types");
        for (auto &w : words) {
            auto *s = (zlv_str_t *) zlv_array_push(cf.args);
            s->len = w.size();
            s->data = (u_char *) zlv_pnalloc(pool, w.size() + 1);
            memcpy(s->data, w.c_str(), w.size() + 1);
        }
        zlv_command_t cmd = {zlv_string("test_types"),      0,         zlv_http_types_slot, 0,
                             offsetof(types_conf_t, types), &text_html};
        return zlv_http_types_slot(&cf, &cmd, conf);
    }

    bool
    matches(zlv_hash_t *hash, const std::string &type)
    {
        zlv_http_request_t *r = request(nullptr);
        u_char *data = (u_char *) zlv_pnalloc(pool, type.size() + 1);
        memcpy(data, type.c_str(), type.size() + 1);
        r->headers_out.content_type = {type.size(), data};
        size_t semi = type.find(';');
        r->headers_out.content_type_len = semi == std::string::npos ? type.size() : semi;
        return zlv_http_test_content_type(r, hash) != nullptr;
    }

    zlv_http_request_t *
    request(zlv_http_core_srv_conf_t *)
    {
        auto *c = (zlv_connection_t *) zlv_pcalloc(pool, sizeof(zlv_connection_t));
        auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        c->log = &log;
        r->connection = c;
        r->pool = pool;
        return r;
    }

    zlv_str_t text_html = zlv_string("text/html");
    zlv_str_t defaults[3] = {zlv_string("text/html"), zlv_string("text/css"), zlv_null_string};
};

TEST_F(TypesTest, ListsMergeAndMatch)
{
    types_conf_t http{}, server{}, location{};
    lines.clear();

    // The list starts with the directive's default type; a repeat warns.
    ASSERT_EQ(directive(&server, {"Application/JSON", "text/xml", "application/json"}),
              ZLV_CONF_OK);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("duplicate MIME type \"application/json\""), std::string::npos)
        << lines[0];
    EXPECT_EQ(server.types->nelts, 3u);

    // The http level has no list: it gets the default list, and the
    // server keeps its own.
    ASSERT_EQ(zlv_http_merge_types(&cf, &server.types, &server.types_hash, &http.types,
                                   &http.types_hash, defaults),
              ZLV_CONF_OK);
    ASSERT_EQ(zlv_http_merge_types(&cf, &location.types, &location.types_hash, &server.types,
                                   &server.types_hash, defaults),
              ZLV_CONF_OK);

    EXPECT_TRUE(matches(&location.types_hash, "application/json"));
    EXPECT_TRUE(matches(&location.types_hash, "TEXT/HTML; charset=utf-8"));
    EXPECT_TRUE(matches(&location.types_hash, "text/xml"));
    EXPECT_FALSE(matches(&location.types_hash, "text/css"));
    EXPECT_FALSE(matches(&location.types_hash, "text/x"));
    EXPECT_FALSE(matches(&location.types_hash, ""));

    // A level without any list anywhere takes the default list.
    types_conf_t other{};
    ASSERT_EQ(zlv_http_merge_types(&cf, &other.types, &other.types_hash, &http.types,
                                   &http.types_hash, defaults),
              ZLV_CONF_OK);
    EXPECT_TRUE(matches(&other.types_hash, "text/css"));
    EXPECT_FALSE(matches(&other.types_hash, "application/json"));
}

TEST_F(TypesTest, StarMatchesEveryType)
{
    types_conf_t server{}, location{};

    ASSERT_EQ(directive(&server, {"text/xml", "*"}), ZLV_CONF_OK);
    EXPECT_EQ(server.types, ZLV_HTTP_ALL_TYPES);
    // Further words change nothing.
    ASSERT_EQ(directive(&server, {"text/plain"}), ZLV_CONF_OK);
    EXPECT_EQ(server.types, ZLV_HTTP_ALL_TYPES);

    types_conf_t http{};
    ASSERT_EQ(zlv_http_merge_types(&cf, &server.types, &server.types_hash, &http.types,
                                   &http.types_hash, defaults),
              ZLV_CONF_OK);
    ASSERT_EQ(zlv_http_merge_types(&cf, &location.types, &location.types_hash, &server.types,
                                   &server.types_hash, defaults),
              ZLV_CONF_OK);

    EXPECT_EQ(location.types, ZLV_HTTP_ALL_TYPES);
    EXPECT_TRUE(matches(&location.types_hash, "image/png"));
    EXPECT_TRUE(matches(&server.types_hash, "anything/at-all"));
}

} // namespace
