// variables_test.cpp -- the core HTTP variables as a request evaluates
// them: request headers (well-known chains, prefixes, cookies, arguments),
// body length and body, addresses and ports, the request line, URI and
// paths, counters, times, the response variables, the two settable ones,
// and the evaluation rules around them (cached and flushed reads, the
// depth guard, named captures, map lookups).
//
// An "http" block is read for real so that the core table is registered
// and bound; a few variables are indexed through an error_page value so
// that they have slots. Variables are read by name (the run-time hash),
// indexed ones through their slots; other modules index more of them, so a
// test that changes the request after a read starts a new request rather
// than rely on a value not being cached. Requests are bare records with a fake
// connection; header values live in exact-size heap copies so that a read
// past a value's end trips the address sanitizer.
#include "conf_fixture.h"
#include "core/zlv_proxy_protocol.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

using opt = std::optional<std::string>;

// Loads one configuration, keeps the main and first-server configuration it produced, and gives
// each test a fresh request in r. Tests fill fields of r, or add header lines with in() and out(),
// and then read variables through get() for the lookup by name or indexed() for the slots; both
// turn "not found" into an empty optional. Strings made by text() stay alive in mem_ until the
// fixture object goes away, so requests may point at them freely. The global zlv_cycle points at
// the fixture's own cycle while a test runs and is put back in TearDown.
class VariablesTest : public zlv_test::ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("variables");
        // A fatal assertion inside SetUpConf only leaves that function, so SetUp has to look for
        // it here before it uses the cycle.
        if (HasFatalFailure()) {
            return;
        }

        saved_cycle = zlv_cycle;
        zlv_cycle = &cycle;

        // Use in the error_page value gives uri, args, limit_rate, request_id, content_length,
        // arg_x and status the slots that index() looks up. The regex location registers the
        // captures cap and rest; cap is optional, so a path can match without it. The second
        // keepalive_timeout value is what ResponseHeaders expects back as "timeout=30".
        ASSERT_TRUE(load("http {\n"
                         "    server {\n"
                         "        listen 127.0.0.1:18120;\n"
                         "        server_name example.org www.example.org;\n"
                         "        root html;\n"
                         "        keepalive_timeout 60s 30s;\n"
                         "        error_page 404 \"/$uri$args$limit_rate$request_id"
                         "$content_length$arg_x$status\";\n"
                         "        location ~ ^/cap/(?<cap>x)?(?<rest>.*)$ { }\n"
                         "    }\n"
                         "}\n"))
            << (lines.empty() ? "" : lines.back());

        // The http context is found by the module's index in the cycle, and the core module's part
        // of it by ctx_index. Both pointers must be set before request() runs, because it takes
        // the configuration arrays and the number of variable slots from them.
        auto *ctx = (zlv_http_conf_ctx_t *) cycle.conf_ctx[zlv_http_module.index];
        cmcf = (zlv_http_core_main_conf_t *) ctx->main_conf[zlv_http_core_module.ctx_index];
        cscf = ((zlv_http_core_srv_conf_t **) cmcf->servers.elts)[0];
        r = request();
    }

    void
    TearDown() override
    {
        zlv_cycle = saved_cycle;
        ConfFixture::TearDown();
    }

    // Builds a request with a connection of its own. The records are zero-filled, so whatever is
    // not set here reads as null or 0, and no value is cached yet. It does not touch r: a test
    // either assigns the result to r or passes it to the overloads that take a request.
    zlv_http_request_t *
    request()
    {
        auto *c = (zlv_connection_t *) zlv_pcalloc(pool, sizeof(zlv_connection_t));
        auto *rq = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        c->log = &log;
        c->pool = pool;
        c->number = 7;
        c->requests = 3;
        c->start_time = zlv_current_msec;

        auto *sin = (w32_sockaddr_in *) zlv_pcalloc(pool, sizeof(w32_sockaddr_in));
        sin->sin_family = W32_AF_INET;
        sin->sin_port = w32_htons(5555);
        sin->sin_addr.s_addr = w32_htonl(0x7f000001);
        c->sockaddr = (w32_sockaddr *) sin;
        c->socklen = sizeof(w32_sockaddr_in);
        zlv_str_set(&c->addr_text, "127.0.0.1");

        auto *local = (w32_sockaddr_in *) zlv_pcalloc(pool, sizeof(w32_sockaddr_in));
        local->sin_family = W32_AF_INET;
        local->sin_port = w32_htons(8080);
        local->sin_addr.s_addr = w32_htonl(0xc0000202);
        c->local_sockaddr = (w32_sockaddr *) local;
        c->local_socklen = sizeof(w32_sockaddr_in);

        rq->signature = ZLV_HTTP_REQUEST_SIGNATURE;
        rq->connection = c;
        rq->pool = pool;
        // Pointing at itself makes this a main request. A test that wants a subrequest redirects
        // this pointer afterwards.
        rq->main = rq;
        rq->main_conf = cscf->ctx->main_conf;
        rq->srv_conf = cscf->ctx->srv_conf;
        rq->loc_conf = cscf->ctx->loc_conf;
        rq->http_version = ZLV_HTTP_VERSION_11;
        rq->start_msec = zlv_current_msec;
        // One slot for each indexed variable. A zeroed slot has neither valid nor not_found set,
        // so it counts as not evaluated. The size is fixed here, so a variable indexed after this
        // call would have no slot in this request.
        rq->variables = (zlv_http_variable_value_t *) zlv_pcalloc(
            pool, cmcf->variables.nelts * sizeof(zlv_http_variable_value_t));
        // -1 stands for "not known". Left at 0, these fields would claim an empty body or a real
        // date, and the tests that expect no value would get one.
        rq->headers_in.content_length_n = -1;
        rq->headers_out.content_length_n = -1;
        rq->headers_out.last_modified_time = -1;
        c->data = rq;

        // The initial size of 2 is smaller than what several tests push
        // (WellKnownHeadersJoinTheirChains adds nine request lines), so those reads also cover
        // lists that have grown.
        EXPECT_EQ(zlv_list_init(&rq->headers_in.headers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);
        EXPECT_EQ(zlv_list_init(&rq->headers_out.headers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);
        EXPECT_EQ(zlv_list_init(&rq->headers_out.trailers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);
        return rq;
    }

    // An exact-size, zero-terminated copy owned by the fixture.
    zlv_str_t
    text(std::string_view s)
    {
        auto mem = std::make_unique<u_char[]>(s.size() + 1);
        zlv_memcpy(mem.get(), s.data(), s.size());
        mem[s.size()] = '\0';
        // len leaves out the terminator: "abc" takes 4 bytes and has len 3. The pointer is taken
        // before the owner moves into mem_; moving a unique_ptr does not move its bytes, so the
        // string stays good when the vector grows.
        zlv_str_t str{s.size(), mem.get()};
        mem_.push_back(std::move(mem));
        return str;
    }

    // A header line in `list`; with `known`, also chained behind the
    // record's pointer as the header reader does.
    zlv_http_header_elt_t *
    add(zlv_list_t *list, std::string_view name, std::string_view value,
        zlv_http_header_elt_t **known = nullptr)
    {
        auto *h = (zlv_http_header_elt_t *) zlv_list_push(list);
        // A non-zero hash marks the line as live. Tests set it to 0 to delete a line that stays in
        // the list and in its chain.
        h->hash = 1;
        h->key = text(name);
        h->value = text(value);
        // The name is kept as written, not lowered. A lookup that finds "X-Custom-Thing" under
        // x_custom_thing has therefore folded the case itself.
        h->lowcase_key = h->key.data;
        h->next = nullptr;
        // Steps along the addresses of the next pointers until one is null, then stores the line
        // there. The first line lands in the record's own pointer and later ones behind it, so the
        // chain keeps the order of the calls and an empty chain needs no special case.
        if (known) {
            while (*known) {
                known = &(*known)->next;
            }
            *known = h;
        }
        return h;
    }

    // Adds to whatever r points at now, so a test that starts a new request must assign r before
    // it adds lines.
    zlv_http_header_elt_t *
    in(std::string_view name, std::string_view value, zlv_http_header_elt_t **known = nullptr)
    {
        return add(&r->headers_in.headers, name, value, known);
    }

    zlv_http_header_elt_t *
    out(std::string_view name, std::string_view value, zlv_http_header_elt_t **known = nullptr)
    {
        return add(&r->headers_out.headers, name, value, known);
    }

    // The value by name; none when not found. A failed evaluation fails
    // the test.
    zlv_http_variable_value_t *
    value(zlv_http_request_t *rq, std::string_view name)
    {
        zlv_str_t n = text(name);
        // The hash is taken over the name as given, with no folding here, so callers write names
        // in lower case, as the table does.
        zlv_uint_t key = zlv_hash_key(n.data, n.len);
        zlv_http_variable_value_t *v = zlv_http_get_variable(rq, &n, key);
        EXPECT_NE(v, nullptr) << name;
        return v;
    }

    opt
    get(std::string_view name)
    {
        return get(r, name);
    }

    // Keeps "not found" apart from "found but empty": the first gives nullopt, the second "". A
    // null result also gives nullopt, but value() has failed the test by then. The copy goes by
    // length, since a value such as $binary_remote_addr can hold zero bytes.
    opt
    get(zlv_http_request_t *rq, std::string_view name)
    {
        zlv_http_variable_value_t *v = value(rq, name);
        if (v == nullptr || v->not_found) {
            return std::nullopt;
        }
        EXPECT_TRUE(v->valid) << name;
        return std::string((char *) v->data, v->len);
    }

    // Searches the configured variables for the slot number. For a name without a slot it records
    // a failure and returns 0, so the caller carries on with an unrelated variable in a test that
    // has already failed.
    zlv_uint_t
    index(std::string_view name)
    {
        auto *v = (zlv_http_variable_t *) cmcf->variables.elts;
        for (zlv_uint_t i = 0; i < cmcf->variables.nelts; i++) {
            if (std::string_view((char *) v[i].name.data, v[i].name.len) == name) {
                return i;
            }
        }
        ADD_FAILURE() << "not indexed: " << name;
        return 0;
    }

    // A plain read may return what the slot already holds. With flushed set, a value marked
    // no_cacheable is evaluated again first.
    opt
    indexed(zlv_http_request_t *rq, std::string_view name, bool flushed = false)
    {
        zlv_uint_t i = index(name);
        zlv_http_variable_value_t *v =
            flushed ? zlv_http_get_flushed_variable(rq, i) : zlv_http_get_indexed_variable(rq, i);
        EXPECT_NE(v, nullptr) << name;
        if (v == nullptr || v->not_found) {
            return std::nullopt;
        }
        return std::string((char *) v->data, v->len);
    }

    void
    set(std::string_view name, std::string_view val)
    {
        // The value record is local to this function, but its bytes come from text(), so the
        // request can go on pointing at them after set() returns.
        zlv_str_t s = text(val);
        zlv_http_variable_value_t v{};
        v.len = (unsigned) s.len;
        v.data = s.data;
        v.valid = 1;
        zlv_http_set_indexed_variable(r, index(name), &v);
    }

    bool
    logged(const std::string &fragment) const
    {
        for (auto &line : lines) {
            if (line.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    volatile zlv_cycle_t *saved_cycle = nullptr;
    zlv_http_core_main_conf_t *cmcf = nullptr;
    zlv_http_core_srv_conf_t *cscf = nullptr;
    zlv_http_request_t *r = nullptr;
    std::vector<std::unique_ptr<u_char[]>> mem_;
};

// --- the table ---

TEST_F(VariablesTest, CoreTableHasEveryNameInOrder)
{
    // The order matters: the list is compared with the table position by position, so a new
    // variable has to be inserted here at the same place.
    static const char *names[] = {"http_host",
                                  "http_user_agent",
                                  "http_referer",
                                  "http_via",
                                  "http_x_forwarded_for",
                                  "http_cookie",
                                  "content_length",
                                  "content_type",
                                  "host",
                                  "binary_remote_addr",
                                  "remote_addr",
                                  "remote_port",
                                  "proxy_protocol_addr",
                                  "proxy_protocol_port",
                                  "proxy_protocol_server_addr",
                                  "proxy_protocol_server_port",
                                  "proxy_protocol_tlv_",
                                  "server_addr",
                                  "server_port",
                                  "server_protocol",
                                  "scheme",
                                  "https",
                                  "request_uri",
                                  "uri",
                                  "document_uri",
                                  "request",
                                  "document_root",
                                  "realpath_root",
                                  "query_string",
                                  "args",
                                  "is_args",
                                  "request_filename",
                                  "server_name",
                                  "request_method",
                                  "remote_user",
                                  "bytes_sent",
                                  "body_bytes_sent",
                                  "pipe",
                                  "request_completion",
                                  "request_body",
                                  "request_body_file",
                                  "request_length",
                                  "request_time",
                                  "request_id",
                                  "status",
                                  "sent_http_content_type",
                                  "sent_http_content_length",
                                  "sent_http_location",
                                  "sent_http_last_modified",
                                  "sent_http_connection",
                                  "sent_http_keep_alive",
                                  "sent_http_transfer_encoding",
                                  "sent_http_cache_control",
                                  "sent_http_link",
                                  "limit_rate",
                                  "connection",
                                  "connection_requests",
                                  "connection_time",
                                  "zelva_version",
                                  "hostname",
                                  "pid",
                                  "msec",
                                  "time_iso8601",
                                  "time_local",
                                  "http_",
                                  "sent_http_",
                                  "sent_trailer_",
                                  "cookie_",
                                  "arg_"};
    // Ties the list to the declared size of the table, so a variable added on one side only stops
    // the build instead of leaving an entry unchecked.
    static_assert(std::size(names) == ZLV_HTTP_CORE_VARIABLES_N);

    size_t prefixes = 0;
    for (size_t i = 0; i < std::size(names); i++) {
        zlv_http_variable_t *v = &zlv_http_core_variables[i];
        EXPECT_EQ(std::string((char *) v->name.data, v->name.len), names[i]);
        EXPECT_NE(v->get_handler, nullptr) << names[i];
        prefixes += (v->flags & ZLV_HTTP_VAR_PREFIX) != 0;
    }
    // The six are proxy_protocol_tlv_, http_, sent_http_, sent_trailer_, cookie_ and arg_: the
    // names that end in an underscore and stand for a whole family.
    EXPECT_EQ(prefixes, 6u);
    // The entry after the last name has an empty name and so ends the table. The array needs one
    // element more than ZLV_HTTP_CORE_VARIABLES_N.
    EXPECT_EQ(zlv_http_core_variables[std::size(names)].name.len, 0u);

    // Only the two settable variables are changeable.
    for (size_t i = 0; i < std::size(names); i++) {
        zlv_http_variable_t *v = &zlv_http_core_variables[i];
        bool settable =
            std::string_view(names[i]) == "args" || std::string_view(names[i]) == "limit_rate";
        EXPECT_EQ((v->flags & ZLV_HTTP_VAR_CHANGEABLE) != 0, settable) << names[i];
        EXPECT_EQ(v->set_handler != nullptr, settable) << names[i];
    }
}

// --- request headers ---

TEST_F(VariablesTest, WellKnownHeadersJoinTheirChains)
{
    in("Host", "example.org", &r->headers_in.host);
    in("User-Agent", "probe/1", &r->headers_in.user_agent);
    in("X-Forwarded-For", "192.0.2.1", &r->headers_in.x_forwarded_for);
    in("X-Forwarded-For", "192.0.2.2", &r->headers_in.x_forwarded_for);
    zlv_http_header_elt_t *gone = in("X-Forwarded-For", "deleted", &r->headers_in.x_forwarded_for);
    // Cleared after the line was linked, so the chain still contains it and the join has to step
    // over it, without leaving a stray separator behind.
    gone->hash = 0;
    in("Cookie", "a=1", &r->headers_in.cookie);
    in("Cookie", "b=2; c=3", &r->headers_in.cookie);
    zlv_http_header_elt_t *via = in("Via", "1.1 proxy", &r->headers_in.via);
    in("Via", "dropped", &r->headers_in.via)->hash = 0;

    EXPECT_EQ(get("http_host"), "example.org");
    EXPECT_EQ(get("http_user_agent"), "probe/1");
    EXPECT_EQ(get("http_x_forwarded_for"), "192.0.2.1, 192.0.2.2");
    // Cookie lines are joined with "; ", so that the result is itself a valid cookie string, while
    // the other chains use ", ".
    EXPECT_EQ(get("http_cookie"), "a=1; b=2; c=3");
    EXPECT_EQ(get("http_referer"), std::nullopt);
    EXPECT_EQ(get("content_type"), std::nullopt);

    // One line left after the deleted one: the line's own bytes.
    zlv_http_variable_value_t *v = value(r, "http_via");
    ASSERT_NE(v, nullptr);
    // Comparing pointers shows that nothing was copied; comparing the text would pass either way.
    // The deleted second line must not count as a reason to join.
    EXPECT_EQ(v->data, via->value.data);
    EXPECT_EQ(v->len, via->value.len);
}

TEST_F(VariablesTest, HeaderPrefixMatchesByFoldedName)
{
    // Both spellings fold to x_custom_thing, with letters lowered and '-' taken as '_', so the two
    // lines are joined in list order.
    in("X-Custom-Thing", "one");
    in("x-custom-thing", "two");
    in("X_Underscored", "never");
    in("Accept", "*/*");

    EXPECT_EQ(get("http_x_custom_thing"), "one, two");
    EXPECT_EQ(get("http_accept"), "*/*");
    // The variable's '_' stands for '-': a real '_' is not reachable.
    EXPECT_EQ(get("http_x_underscored"), std::nullopt);
    EXPECT_EQ(get("http_missing"), std::nullopt);
}

TEST_F(VariablesTest, CookiesAndArguments)
{
    in("Cookie", "a=1; session=abc", &r->headers_in.cookie);
    in("Cookie", "theme=dark", &r->headers_in.cookie);
    // Argument names are matched without regard to case while values keep theirs: arg_name finds
    // "Name" and gives "Value". "empty=" is present with an empty value, which differs from an
    // argument that is absent.
    r->args = text("x=1&Name=Value&empty=");

    // The bare prefixes cookie_ and arg_ name no cookie or argument, so they must come out as not
    // found rather than match the first entry.
    struct {
        const char *name;
        opt want;
    } cases[] = {
        {"cookie_session", "abc"},
        {"cookie_theme", "dark"},
        {"cookie_a", "1"},
        {"cookie_nope", std::nullopt},
        {"cookie_", std::nullopt},
        {"arg_x", "1"},
        {"arg_name", "Value"},
        {"arg_empty", ""},
        {"arg_absent", std::nullopt},
        {"arg_", std::nullopt},
        {"args", "x=1&Name=Value&empty="},
        {"query_string", "x=1&Name=Value&empty="},
        {"is_args", "?"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(get(c.name), c.want) << c.name;
    }
}

TEST_F(VariablesTest, IsArgsFollowsArgs)
{
    // No argument part at all, an empty one, a non-empty one.
    EXPECT_EQ(get("query_string"), std::nullopt);
    EXPECT_EQ(get("is_args"), "");

    // text("") has length 0 but a non-null pointer, while the args of a fresh request are null.
    // That difference is how a URI ending in a lone "?" is told from one without it; $is_args is
    // empty for both.
    r->args = text("");
    EXPECT_EQ(get("query_string"), "");
    EXPECT_EQ(get("is_args"), "");

    r->args = text("a");
    EXPECT_EQ(get("is_args"), "?");
}

TEST_F(VariablesTest, ContentLength)
{
    // Each case on a request of its own: the variable is indexed, and a
    // cacheable result stays in the slot.
    struct {
        const char *name;
        const char *header; // Content-Length line, or none
        zlv_off_t length;   // headers_in.content_length_n
        bool reading, discarding, chunked;
        opt want;
        bool no_cacheable;
    } cases[] = {
        {"neither length nor body", nullptr, -1, false, false, false, std::nullopt, false},
        {"a length", "0012", 12, false, false, false, "12", true},
        {"unbuffered reading, line", "0012", 12, true, false, false, "0012", true},
        {"unbuffered reading, no line", nullptr, -1, true, false, true, std::nullopt, true},
        {"discarding", "5", 5, false, true, false, std::nullopt, false},
        {"chunked, not yet read", nullptr, -1, false, false, true, std::nullopt, true},
    };

    for (auto &c : cases) {
        r = request();
        if (c.header) {
            // The line says "0012" while the number is 12, so the result shows its source: "12"
            // was formatted from content_length_n, "0012" is the text of the header line.
            in("Content-Length", c.header, &r->headers_in.content_length);
        }
        r->headers_in.content_length_n = c.length;
        r->reading_body = c.reading;
        r->discard_body = c.discarding;
        r->headers_in.chunked = c.chunked;

        // Read through value() rather than get(), because the no_cacheable flag is checked as well
        // as the text.
        zlv_http_variable_value_t *v = value(r, "content_length");
        ASSERT_NE(v, nullptr) << c.name;
        EXPECT_EQ(v->not_found ? opt() : opt(std::string((char *) v->data, v->len)), c.want)
            << c.name;
        // Only "neither length nor body" and "discarding" give a result that may stay in the slot.
        // The other four set no_cacheable, so a flushed read works the value out again.
        EXPECT_EQ((bool) v->no_cacheable, c.no_cacheable) << c.name;
    }
}

TEST_F(VariablesTest, ContentLengthIsReadAgainWhenFlushed)
{
    r->headers_in.content_length_n = 5;
    EXPECT_EQ(indexed(r, "content_length"), "5");

    // The body was read: the length changed under the cached value.
    r->headers_in.content_length_n = 9;
    EXPECT_EQ(indexed(r, "content_length"), "5");
    EXPECT_EQ(indexed(r, "content_length", true), "9");
}

// --- connection and addresses ---

TEST_F(VariablesTest, ClientAddressesAndPorts)
{
    EXPECT_EQ(get("remote_addr"), "127.0.0.1");
    EXPECT_EQ(get("remote_port"), "5555");
    // The length is given because the address contains zero bytes; a plain C string would end
    // after 7f.
    EXPECT_EQ(get("binary_remote_addr"), std::string("\x7f\x00\x00\x01", 4));
    EXPECT_EQ(get("server_addr"), "192.0.2.2");
    EXPECT_EQ(get("server_port"), "8080");
    EXPECT_EQ(get("scheme"), "http");
    // On a connection without TLS the variable is found but empty, not absent.
    EXPECT_EQ(get("https"), "");

    r = request();
    ((w32_sockaddr_in *) r->connection->sockaddr)->sin_port = 0;
    // Port 0 gives an empty value that still counts as found, not "0". $proxy_protocol_server_port
    // follows the same rule below.
    EXPECT_EQ(get("remote_port"), "");
}

TEST_F(VariablesTest, BinaryAddressOfAnIpv6Client)
{
    auto *sin6 = (w32_sockaddr_in6 *) zlv_pcalloc(pool, sizeof(w32_sockaddr_in6));
    sin6->sin6_family = W32_AF_INET6;
    sin6->sin6_port = w32_htons(443);
    for (int i = 0; i < 16; i++) {
        // The bytes run from f0 to ff, all different, so a value that is cut short or reversed
        // fails the checks on the first and last byte.
        sin6->sin6_addr.w32_s6_addr[i] = (uint8_t) (0xf0 + i);
    }
    r->connection->sockaddr = (w32_sockaddr *) sin6;
    r->connection->socklen = sizeof(w32_sockaddr_in6);

    opt b = get("binary_remote_addr");
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 16u);
    // Cast because plain char may be signed, and 0xf0 would then compare as a negative number.
    EXPECT_EQ((u_char) (*b)[0], 0xf0);
    EXPECT_EQ((u_char) (*b)[15], 0xff);
    EXPECT_EQ(get("remote_port"), "443");
}

TEST_F(VariablesTest, ProxyProtocolVariables)
{
    const char *names[] = {"proxy_protocol_addr", "proxy_protocol_port",
                           "proxy_protocol_server_addr", "proxy_protocol_server_port",
                           "proxy_protocol_tlv_alpn"};
    // With no PROXY protocol record on the connection, all of these are not found, including the
    // ports, which would be "" if there were a record with port 0.
    for (const char *n : names) {
        EXPECT_EQ(get(n), std::nullopt) << n;
    }

    r = request();
    auto *pp = (zlv_proxy_protocol_t *) zlv_pcalloc(pool, sizeof(zlv_proxy_protocol_t));
    pp->src_addr = text("198.51.100.7");
    pp->dst_addr = text("203.0.113.9");
    pp->src_port = 40000;
    // Left at 0 on purpose, so that a record with no port can be told from no record at all.
    pp->dst_port = 0;
    r->connection->proxy_protocol = pp;

    EXPECT_EQ(get("proxy_protocol_addr"), "198.51.100.7");
    EXPECT_EQ(get("proxy_protocol_port"), "40000");
    EXPECT_EQ(get("proxy_protocol_server_addr"), "203.0.113.9");
    EXPECT_EQ(get("proxy_protocol_server_port"), "");
    // A version 1 header has no TLVs.
    EXPECT_EQ(get("proxy_protocol_tlv_alpn"), std::nullopt);
}

TEST_F(VariablesTest, HostAndServerName)
{
    // With no host in the request, $host falls back to the server's primary name, the first one in
    // server_name. Once headers_in.server is set $host follows it, while $server_name stays with
    // the configuration.
    EXPECT_EQ(get("host"), "example.org");
    EXPECT_EQ(get("server_name"), "example.org");

    r = request();
    r->headers_in.server = text("other.test");
    EXPECT_EQ(get("host"), "other.test");
    EXPECT_EQ(get("server_name"), "example.org");
}

TEST_F(VariablesTest, RemoteUserFromBasicCredentials)
{
    EXPECT_EQ(get("remote_user"), std::nullopt);

    r = request();
    in("Authorization", "Basic dXNlcjpwYXNz", &r->headers_in.authorization); // user:pass
    EXPECT_EQ(get("remote_user"), "user");

    r = request();
    // Another scheme means there is no user, not an error: value() would fail the test if the
    // evaluation itself failed.
    in("Authorization", "Bearer token", &r->headers_in.authorization);
    EXPECT_EQ(get("remote_user"), std::nullopt);
}

// --- request line, URI and files ---

TEST_F(VariablesTest, RequestLineAndUri)
{
    EXPECT_EQ(get("request"), std::nullopt);
    EXPECT_EQ(get("request_uri"), std::nullopt);
    EXPECT_EQ(get("server_protocol"), std::nullopt);
    EXPECT_EQ(get("request_method"), std::nullopt);

    r = request();
    r->request_line = text("GET /a%20b?x=1 HTTP/1.1");
    r->unparsed_uri = text("/a%20b?x=1");
    r->uri = text("/a b");
    r->http_protocol = text("HTTP/1.1");
    r->method_name = text("GET");

    // The request line and $request_uri keep the client's bytes, with %20 and the arguments. $uri
    // is the decoded path alone, "/a b".
    EXPECT_EQ(get("request"), "GET /a%20b?x=1 HTTP/1.1");
    EXPECT_EQ(get("request_uri"), "/a%20b?x=1");
    EXPECT_EQ(get("uri"), "/a b");
    EXPECT_EQ(get("document_uri"), "/a b");
    EXPECT_EQ(get("server_protocol"), "HTTP/1.1");
    EXPECT_EQ(get("request_method"), "GET");

    // A subrequest reports the main request's method.
    zlv_http_request_t *sr = request();
    sr->main = r;
    // Deliberately different from the main request's GET, so reading the method from the wrong
    // record would show.
    sr->method_name = text("HEAD");
    EXPECT_EQ(get(sr, "request_method"), "GET");
}

TEST_F(VariablesTest, RequestLineNotYetRecorded)
{
    // The line is still in the header buffer: what arrived up to its end.
    static const char raw[] = "POST /upload HTTP/1.1\r\nHost: x\r\n";
    zlv_buf_t *b = zlv_create_temp_buf(pool, sizeof(raw));
    ASSERT_NE(b, nullptr);
    // The terminator of raw is left out, so last marks the end of what was received and not one
    // byte beyond it.
    b->last = zlv_cpymem(b->pos, raw, sizeof(raw) - 1);
    r->header_in = b;
    r->request_start = b->pos;

    EXPECT_EQ(get("request"), "POST /upload HTTP/1.1");
    // The line that was found is also stored in the request, so later readers of request_line see
    // it without another scan.
    EXPECT_EQ(std::string((char *) r->request_line.data, r->request_line.len),
              "POST /upload HTTP/1.1");

    // Cut short before the line end: everything received.
    zlv_http_request_t *rq = request();
    rq->header_in = b;
    rq->request_start = b->pos;
    // Nine bytes are "POST /upl", which holds no line end, so the scan has to stop at last. The
    // bytes after it are still in memory and would be returned if it ran on. A second request is
    // needed because r has its line recorded by now.
    b->last = b->pos + 9;
    EXPECT_EQ(get(rq, "request"), "POST /upl");
}

TEST_F(VariablesTest, PathsOfTheLocation)
{
    r->uri = text("/dir/file.txt");
    // "root html" is relative and is resolved against the fixture's prefix, which must end in a
    // separator for this concatenation to hold.
    std::string root = prefix + "html";

    EXPECT_EQ(get("document_root"), root);
    // Equal to $document_root only while the prefix is already a resolved path. A link or an alias
    // somewhere in it would make the two differ.
    EXPECT_EQ(get("realpath_root"), root);
    EXPECT_EQ(get("request_filename"), root + "/dir/file.txt");
}

// --- request accounting ---

TEST_F(VariablesTest, Counters)
{
    r->connection->sent = 100;
    r->header_size = 30;
    r->request_length = 321;

    EXPECT_EQ(get("bytes_sent"), "100");
    // Bytes sent less the header: 100 - 30 = 70.
    EXPECT_EQ(get("body_bytes_sent"), "70");
    EXPECT_EQ(get("request_length"), "321");
    EXPECT_EQ(get("connection"), "7");
    EXPECT_EQ(get("connection_requests"), "3");
    EXPECT_EQ(get("pipe"), ".");
    EXPECT_EQ(get("request_completion"), "");

    r = request();
    r->connection->sent = 100;
    // A header larger than what was sent gives 100 - 200 = -100. That happens while the header is
    // still going out, and the result is held at 0 instead of being printed as a negative number.
    r->header_size = 200;
    r->pipeline = 1;
    r->request_complete = 1;
    EXPECT_EQ(get("body_bytes_sent"), "0");
    EXPECT_EQ(get("pipe"), "p");
    EXPECT_EQ(get("request_completion"), "OK");
}

TEST_F(VariablesTest, Status)
{
    // err_status wins over the response status. With neither set the value is "009" for an
    // HTTP/0.9 request and "000" for the others, so it has three digits in each case.
    struct {
        zlv_uint_t err_status, status, version;
        const char *want;
    } cases[] = {
        {404, 200, ZLV_HTTP_VERSION_11, "404"}, {0, 200, ZLV_HTTP_VERSION_11, "200"},
        {0, 0, ZLV_HTTP_VERSION_9, "009"},      {0, 0, ZLV_HTTP_VERSION_11, "000"},
        {0, 0, ZLV_HTTP_VERSION_10, "000"},
    };
    for (auto &c : cases) {
        r = request();
        r->err_status = c.err_status;
        r->headers_out.status = c.status;
        r->http_version = c.version;
        EXPECT_EQ(get("status"), c.want) << c.want;
    }
}

TEST_F(VariablesTest, RequestBodyInMemory)
{
    EXPECT_EQ(get("request_body"), std::nullopt);
    EXPECT_EQ(get("request_body_file"), std::nullopt);

    // One body record serves every request in this test and grows as it goes: one buffer, then
    // three, then a file. Each stage gets a new request so that no value read earlier is reused.
    auto *rb = (zlv_http_request_body_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_body_t));
    r = request();
    r->request_body = rb;

    auto chain = [&](const char *s) {
        // The extra byte keeps the allocation non-zero for "", which then gives a buffer with pos
        // equal to last.
        zlv_buf_t *b = zlv_create_temp_buf(pool, strlen(s) + 1);
        b->last = zlv_cpymem(b->pos, s, strlen(s));
        zlv_chain_t *cl = zlv_alloc_chain_link(pool);
        cl->buf = b;
        cl->next = nullptr;
        return cl;
    };

    // One buffer: its bytes in place.
    rb->bufs = chain("name=value");
    zlv_http_variable_value_t *v = value(r, "request_body");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->data, rb->bufs->buf->pos);
    EXPECT_EQ(std::string((char *) v->data, v->len), "name=value");

    // Several: copied together.
    r = request();
    r->request_body = rb;
    rb->bufs->next = chain("&more");
    // An empty buffer at the end of the chain must add nothing to the joined text.
    rb->bufs->next->next = chain("");
    EXPECT_EQ(get("request_body"), "name=value&more");

    // In a temporary file: only the file's name.
    auto *tf = (zlv_temp_file_t *) zlv_pcalloc(pool, sizeof(zlv_temp_file_t));
    tf->file.name = text("/tmp/body/0000000001");
    // The buffers stay in place, so the result below shows that a temporary file alone is enough
    // to make $request_body not found.
    rb->temp_file = tf;
    r = request();
    r->request_body = rb;
    EXPECT_EQ(get("request_body"), std::nullopt);
    EXPECT_EQ(get("request_body_file"), "/tmp/body/0000000001");
}

TEST_F(VariablesTest, RequestIdIsOnePerRequest)
{
    static const std::regex hex("^[0-9a-f]{32}$");

    opt first = indexed(r, "request_id");
    ASSERT_TRUE(first);
    EXPECT_TRUE(std::regex_match(*first, hex)) << *first;
    // A flushed read must give the same id. Were the value marked no_cacheable, one request could
    // be logged under several ids.
    EXPECT_EQ(indexed(r, "request_id", true), first);

    // A subrequest shares the value slots of its parent.
    zlv_http_request_t *sr = request();
    sr->variables = r->variables;
    EXPECT_EQ(indexed(sr, "request_id"), first);

    zlv_http_request_t *other = request();
    opt second = indexed(other, "request_id");
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);
}

// --- response ---

TEST_F(VariablesTest, ResponseHeaders)
{
    struct {
        const char *name;
    } absent[] = {{"sent_http_content_type"},  {"sent_http_content_length"},
                  {"sent_http_location"},      {"sent_http_last_modified"},
                  {"sent_http_keep_alive"},    {"sent_http_transfer_encoding"},
                  {"sent_http_cache_control"}, {"sent_http_link"},
                  {"sent_http_x_extra"},       {"sent_trailer_x_checksum"}};
    for (auto &c : absent) {
        EXPECT_EQ(get(c.name), std::nullopt) << c.name;
    }
    // Kept out of the table above because it has a value even on an untouched request: with
    // keepalive unset it reads "close".
    EXPECT_EQ(get("sent_http_connection"), "close");

    r = request();
    r->headers_out.content_type = text("text/html");
    // The charset is held in a field of its own and is not appended: $sent_http_content_type gives
    // just "text/html".
    r->headers_out.charset = text("utf-8");
    r->headers_out.content_length_n = 42;
    r->headers_out.last_modified_time = 784111777;
    r->keepalive = 1;
    r->chunked = 1;
    out("Cache-Control", "no-cache", &r->headers_out.cache_control);
    out("Cache-Control", "private", &r->headers_out.cache_control);
    out("Link", "</a>; rel=preload", &r->headers_out.link);
    out("X-Extra", "1");
    // Only in the list; headers_out.location stays null. The variable must then find the line by
    // its name. The next request sets the pointer and covers the other path.
    out("Location", "/found-by-name");
    add(&r->headers_out.trailers, "X-Checksum", "abc");

    EXPECT_EQ(get("sent_http_content_type"), "text/html");
    EXPECT_EQ(get("sent_http_content_length"), "42");
    EXPECT_EQ(get("sent_http_last_modified"), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(get("sent_http_connection"), "keep-alive");
    EXPECT_EQ(get("sent_http_keep_alive"), "timeout=30");
    EXPECT_EQ(get("sent_http_transfer_encoding"), "chunked");
    EXPECT_EQ(get("sent_http_cache_control"), "no-cache, private");
    EXPECT_EQ(get("sent_http_link"), "</a>; rel=preload");
    EXPECT_EQ(get("sent_http_x_extra"), "1");
    EXPECT_EQ(get("sent_http_location"), "/found-by-name");
    EXPECT_EQ(get("sent_trailer_x_checksum"), "abc");

    // The header lines, when there are any, win over the numbers.
    r = request();
    r->headers_out.content_length_n = 42;
    r->headers_out.last_modified_time = 784111777;
    // As with the request length, the text differs from the number, "0042" against 42, so the
    // check shows which of the two was used.
    out("Content-Length", "0042", &r->headers_out.content_length);
    out("Last-Modified", "yesterday", &r->headers_out.last_modified);
    r->headers_out.location = out("Location", "http://example.org/");
    EXPECT_EQ(get("sent_http_content_length"), "0042");
    EXPECT_EQ(get("sent_http_last_modified"), "yesterday");
    EXPECT_EQ(get("sent_http_location"), "http://example.org/");

    r = request();
    // keepalive is 0 here, which would otherwise read as "close", so the status has to be looked
    // at before it.
    r->headers_out.status = ZLV_HTTP_SWITCHING_PROTOCOLS;
    EXPECT_EQ(get("sent_http_connection"), "upgrade");
}

// --- limits, process and time ---

TEST_F(VariablesTest, SettingArgs)
{
    r->args = text("old=1");
    r->valid_unparsed_uri = 1;

    set("args", "new=2");
    EXPECT_EQ(std::string((char *) r->args.data, r->args.len), "new=2");
    // The original URI text carries the old arguments, so changing them has to clear the flag that
    // says it can still be used as it is.
    EXPECT_FALSE(r->valid_unparsed_uri);
    EXPECT_EQ(indexed(r, "args"), "new=2");
    // arg_new is looked up in the new string, so a set reaches the variables derived from the
    // arguments as well.
    EXPECT_EQ(get("arg_new"), "2");
}

TEST_F(VariablesTest, SettingLimitRate)
{
    EXPECT_EQ(indexed(r, "limit_rate"), "0");

    set("limit_rate", "100k");
    // 100k is 100 * 1024 = 102400. limit_rate_set records that the rate was given explicitly,
    // which a bare number could not tell.
    EXPECT_EQ(r->limit_rate, 102400u);
    EXPECT_TRUE(r->limit_rate_set);
    // Read flushed, since the first read of this test may have left "0" in the slot.
    EXPECT_EQ(indexed(r, "limit_rate", true), "102400");

    set("limit_rate", "fast");
    EXPECT_TRUE(logged("invalid $limit_rate \"fast\""));
    // A value that does not parse is reported and dropped. set() returns nothing, so the log line
    // and the unchanged rate are the only signs of it.
    EXPECT_EQ(r->limit_rate, 102400u);
}

TEST_F(VariablesTest, ProcessAndTime)
{
    EXPECT_EQ(get("zelva_version"), ZELVA_VERSION);
    EXPECT_EQ(get("hostname"), "testhost");
    EXPECT_EQ(get("pid"), std::to_string(zlv_pid));

    static const std::regex msec("^[0-9]+\\.[0-9]{3}$");
    // All three are seconds with exactly three decimals, so 5 ms has to read "0.005" with its
    // leading zeros.
    for (const char *n : {"msec", "request_time", "connection_time"}) {
        opt v = get(n);
        ASSERT_TRUE(v) << n;
        EXPECT_TRUE(std::regex_match(*v, msec)) << n << ": " << *v;
    }

    // A start in the future (a clock that stepped back) reads as 0.
    r->start_msec = zlv_current_msec + 5000;
    EXPECT_EQ(get("request_time"), "0.000");

    // The expected texts come from the same cached clock the handlers use, so the comparison does
    // not depend on the second at which the test runs.
    zlv_str_t iso = zlv_cached_text(&zlv_cached_http_log_iso8601);
    zlv_str_t local = zlv_cached_text(&zlv_cached_http_log_time);
    opt v = get("time_iso8601");
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, std::string((char *) iso.data, iso.len));
    // A copy: the cached text moves on under the request.
    EXPECT_NE(value(r, "time_local")->data, local.data);
    EXPECT_EQ(get("time_local"), std::string((char *) local.data, local.len));
}

// --- evaluation rules ---

TEST_F(VariablesTest, NoCacheableValueIsComputedAgainOnlyWhenFlushed)
{
    r->uri = text("/first");
    EXPECT_EQ(indexed(r, "uri"), "/first");

    r->uri = text("/second");
    // A plain read trusts the slot even though the value is marked no_cacheable. Code that needs
    // the current value has to ask for the flushed one.
    EXPECT_EQ(indexed(r, "uri"), "/first");
    EXPECT_EQ(indexed(r, "uri", true), "/second");
}

// A get handler that reads its own variable again: a reference cycle.
zlv_int_t
self_reader(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    // data holds the index of the variable itself, so each call goes one level deeper until the
    // depth guard returns null. Every level then passes the failure up as ZLV_ERROR.
    zlv_http_variable_value_t *inner = zlv_http_get_indexed_variable(r, data);
    if (inner == nullptr) {
        return ZLV_ERROR;
    }
    *v = *inner;
    return ZLV_OK;
}

TEST_F(VariablesTest, ReferenceCycleEndsWithAMessage)
{
    zlv_uint_t i = index("status");
    auto *v = &((zlv_http_variable_t *) cmcf->variables.elts)[i];
    // The whole entry is saved because both the handler and its data are replaced; it is put back
    // before the last check, which evaluates the real $status.
    zlv_http_variable_t saved = *v;
    v->get_handler = self_reader;
    v->data = i;

    EXPECT_EQ(zlv_http_get_indexed_variable(r, i), nullptr);
    EXPECT_TRUE(logged("cycle while evaluating variable \"status\""));
    // The failed slot is left as not found, so this request is spent for $status. The check after
    // the restore therefore uses a new request.
    EXPECT_TRUE(r->variables[i].not_found);

    // The guard is whole again: other variables still evaluate.
    *v = saved;
    zlv_http_request_t *rq = request();
    EXPECT_EQ(indexed(rq, "status"), "000");
}

TEST_F(VariablesTest, UnknownIndexGivesNoValue)
{
    // nelts is one past the last slot, the smallest index that has to be refused before either
    // array is read.
    EXPECT_EQ(zlv_http_get_indexed_variable(r, cmcf->variables.nelts), nullptr);
    EXPECT_TRUE(logged("unknown variable index: "));
}

TEST_F(VariablesTest, NamedCaptureKeepsItsValueWhenItTookNoPart)
{
    EXPECT_EQ(indexed(r, "cap"), std::nullopt);

    // Takes the compiled regex from the loaded configuration, so its captures are already bound to
    // the slots of cap and rest. The server has a single regex location, hence entry 0.
    zlv_http_core_loc_conf_t *clcf =
        (zlv_http_core_loc_conf_t *) cscf->ctx->loc_conf[zlv_http_core_module.ctx_index];
    ASSERT_NE(clcf->regex_locations, nullptr);
    zlv_http_regex_t *re = clcf->regex_locations[0]->regex;

    zlv_str_t s1 = text("/cap/xyz");
    // In "/cap/xyz" the optional group takes "x" and the remainder is "yz".
    ASSERT_EQ(zlv_http_regex_exec(r, re, &s1), ZLV_OK);
    EXPECT_EQ(indexed(r, "cap"), "x");
    EXPECT_EQ(indexed(r, "rest"), "yz");

    zlv_str_t s2 = text("/cap/abc");
    // "/cap/abc" matches without the optional group. A capture that took no part is skipped, not
    // cleared, so cap still holds the "x" of the first match while rest is replaced.
    ASSERT_EQ(zlv_http_regex_exec(r, re, &s2), ZLV_OK);
    EXPECT_EQ(indexed(r, "cap"), "x");
    EXPECT_EQ(indexed(r, "rest"), "abc");

    zlv_str_t s3 = text("/other");
    EXPECT_EQ(zlv_http_regex_exec(r, re, &s3), ZLV_DECLINED);
}

TEST_F(VariablesTest, MapLookupNeverTriesRegexesForAnEmptyString)
{
    zlv_regex_compile_t rc{};
    u_char errstr[ZLV_MAX_CONF_ERRSTR];
    // The first alternative would match an empty string. A null result for one therefore shows
    // that the regexes were not tried, not that they failed to match.
    rc.pattern = text("^$|^abc");
    rc.err.len = sizeof(errstr);
    rc.err.data = errstr;
    rc.pool = pool;
    ASSERT_EQ(zlv_regex_compile(&rc), ZLV_OK);

    zlv_http_regex_t re{};
    re.regex = rc.regex;
    re.name = rc.pattern;

    // Only its address matters: it stands in for a map value that can be recognised in the result.
    static int marker;
    zlv_http_map_regex_t mr{&re, &marker};
    // Everything but the regex list is zero, so there are no exact or wildcard entries and a match
    // can come only from the regex.
    zlv_http_map_t map{};
    map.regex = &mr;
    map.nregex = 1;

    zlv_str_t empty = {0, (u_char *) ""};
    EXPECT_EQ(zlv_http_map_find(r, &map, &empty), nullptr);

    zlv_str_t abc = text("abcdef");
    // "abcdef" matches by the second alternative, which proves that the regex is reachable; "xyz"
    // matches neither and gives null.
    EXPECT_EQ(zlv_http_map_find(r, &map, &abc), &marker);

    zlv_str_t no = text("xyz");
    EXPECT_EQ(zlv_http_map_find(r, &map, &no), nullptr);
}

// --- registration ---

class VariablesConfTest : public zlv_test::ConfFixture {
  protected:
    // Loads nothing yet, because here the outcome of the load is what each test checks.
    void
    SetUp() override
    {
        SetUpConf("variables_conf");
    }

    // Puts body inside a minimal server block and returns whether the load succeeded. The text is
    // inserted as it is, so each directive needs its own semicolon and newline.
    bool
    load_server(const std::string &body)
    {
        return load("http {\n    server {\n        listen 127.0.0.1:18121;\n" + body
                    + "    }\n}\n");
    }

    bool
    logged(const std::string &fragment) const
    {
        for (auto &line : lines) {
            if (line.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

TEST_F(VariablesConfTest, CaptureCannotTakeOverABuiltIn)
{
    // $uri is a built-in without the changeable flag, so a capture of that name is a duplicate and
    // the whole load fails.
    EXPECT_FALSE(load_server("        location ~ ^/(?<uri>.*)$ { }\n"));
    EXPECT_TRUE(logged("the duplicate \"uri\" variable"));
}

TEST_F(VariablesConfTest, CaptureMaySetAChangeableBuiltIn)
{
    // Two weak registrations of one name share one variable, and a
    // settable built-in accepts a weak one.
    EXPECT_TRUE(load_server("        location ~ ^/a/(?<args>.*)$ { }\n"
                            "        location ~ ^/b/(?<args>.*)$ { }\n"
                            "        location ~ ^/c/(?<mine>.*)$ { }\n"
                            "        location ~ ^/d/(?<mine>.*)$ { }\n"))
        << (lines.empty() ? "" : lines.back());
}

TEST_F(VariablesConfTest, UnknownVariableStopsTheLoad)
{
    // The name is neither in the table nor covered by a prefix, and it is reported while loading
    // instead of reading as empty at request time.
    EXPECT_FALSE(load_server("        root /data/$no_such_thing;\n"));
    EXPECT_TRUE(logged("unknown \"no_such_thing\" variable"));
}

TEST_F(VariablesConfTest, PrefixesCoverAnyName)
{
    // One name for each of the six prefixes. None has a table entry of its own, so each must be
    // resolved through its prefix for the load to pass.
    EXPECT_TRUE(load_server("        root /data/$http_x_anything/$cookie_c/$arg_q"
                            "/$sent_http_x/$sent_trailer_y/$proxy_protocol_tlv_alpn;\n"))
        << (lines.empty() ? "" : lines.back());
}

} // namespace
