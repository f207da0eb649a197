// proxy_test.cpp -- the proxy module's response parser (status line, header
// lines, interim answers, the length and framing checks of the upstream
// header table) and its body input filters, driven through r->upstream as
// the upstream framework drives them; and the configuration side of the
// upstream and proxy directives.
//
// Inputs sit in buffers of exactly their size, so a read past the end shows
// under the sanitizers, and every input is fed whole and one byte at a time:
// the parsers keep their state in the request between calls.
#include "conf_fixture.h"

#include "http/upstream/zlv_http_proxy_module.h"
#include "http/upstream/zlv_http_upstream_round_robin.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Fixture shared by the tests below. A test first loads a configuration, then takes a request from
// request() or the upstream tables from umcf(), calls the module directly on them and checks
// fields and logged lines. No test opens a connection: response bytes come from strings laid out
// in memory.
class ProxyTest : public zlv_test::ConfFixture {
  protected:
    void
    SetUp() override
    {
        // Names this suite's configuration for the base fixture; it has to run before a test calls
        // load().
        SetUpConf("proxy");
    }

    bool
    logged(const std::string &text) const
    {
        // Matches a substring in any line gathered since the last clear, so a test that loops over
        // cases clears lines first, or an earlier case could satisfy the check.
        for (const auto &l : lines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    std::string
    last_line() const
    {
        // The guard matters because back() on an empty vector is undefined, and this is called to
        // build failure messages even when nothing was logged.
        return lines.empty() ? "" : lines.back();
    }

    zlv_http_core_main_conf_t *
    cmcf() const
    {
        // Two lookups with different indexes: the cycle's table goes by the module's global index,
        // the HTTP main table by ctx_index, the index among HTTP modules. Both are valid only
        // after a successful load().
        auto *ctx = (zlv_http_conf_ctx_t *) cycle.conf_ctx[zlv_http_module.index];
        return (zlv_http_core_main_conf_t *) ctx->main_conf[zlv_http_core_module.ctx_index];
    }

    zlv_http_upstream_main_conf_t *
    umcf() const
    {
        auto *ctx = (zlv_http_conf_ctx_t *) cycle.conf_ctx[zlv_http_module.index];
        return (zlv_http_upstream_main_conf_t *) ctx->main_conf[zlv_http_upstream_module.ctx_index];
    }

    zlv_http_core_srv_conf_t *
    server() const
    {
        // The array stores pointers, hence the double pointer cast. Element 0 exists only once a
        // configuration with a server block is loaded; proxy_conf() writes exactly one.
        return ((zlv_http_core_srv_conf_t **) cmcf()->servers.elts)[0];
    }

    // A request in the location that `uri` selects, prepared by the proxy
    // module as its content handler would, with one attempt record.
    zlv_http_request_t *
    request(const char *uri)
    {
        // The location found for uri decides which proxy settings the parser sees, so "/dup" and
        // "/h09" turn on their allowances while "/" keeps the defaults.
        zlv_http_request_t *r = server_request(uri);
        // EXPECT and not ASSERT, because a fatal assertion returns from the function without a
        // value and does not compile in one that returns a pointer.
        EXPECT_EQ(zlv_http_proxy_prepare(r), ZLV_OK);

        zlv_http_upstream_t *u = r->upstream;
        u->state =
            (zlv_http_upstream_state_t *) zlv_pcalloc(pool, sizeof(zlv_http_upstream_state_t));
        // Runs after prepare, which supplies r->upstream, and before parse() is given the first
        // byte, so that header fields start from their cleared state.
        EXPECT_EQ(zlv_http_upstream_clear_headers(r, u), ZLV_OK);
        return r;
    }

    // The bytes in memory of exactly their size.
    zlv_buf_t *
    exact(const std::string &s)
    {
        // An empty string still gets one byte of storage, while start, last and end all coincide,
        // so the buffer shows no readable data.
        held.emplace_back(new u_char[s.size() ? s.size() : 1]);
        u_char *p = held.back().get();
        memcpy(p, s.data(), s.size());
        auto *b = (zlv_buf_t *) zlv_pcalloc(pool, sizeof(zlv_buf_t));
        // The buffer struct comes from the pool but its bytes belong to held. The pointers stay
        // valid as long as the fixture does, not as long as the pool.
        b->start = p;
        b->pos = p;
        b->last = p + s.size();
        b->end = p + s.size();
        b->temporary = 1;
        return b;
    }

    // Runs process_header over `in`, whole or one byte at a time; answers
    // its last result and leaves r->upstream->buffer.pos where the body
    // starts.
    zlv_int_t
    parse(zlv_http_request_t *r, const std::string &in, bool bytewise)
    {
        zlv_http_upstream_t *u = r->upstream;
        zlv_buf_t *b = exact(in);
        // Copies the struct, not the bytes: u->buffer moves its own pos and last over the memory
        // that exact() allocated.
        u->buffer = *b;

        if (!bytewise) {
            return u->process_header(r);
        }

        // Only last is drawn back; end keeps marking the full input, which is how the loop knows
        // when everything has been handed over.
        u->buffer.last = u->buffer.start;

        for (;;) {
            // The window grows by one byte before each call while pos stays where the parser left
            // it. Because it grows before end is compared, this mode needs at least one byte of
            // input.
            u->buffer.last++;
            // The window never holds more than was received.
            zlv_buf_t *w = &u->buffer;
            zlv_int_t rc = u->process_header(r);
            // Stops on the first definite answer, so bytes after the header are never shown to the
            // parser: in the "length" case the window ends before "hello". An input that ends
            // inside the header returns ZLV_AGAIN instead of running past end.
            if (rc != ZLV_AGAIN || w->last == w->end) {
                return rc;
            }
        }
    }

    // Owns the bytes behind every buffer from exact(). Nothing is released before the fixture
    // ends, because buffers and the shadows made from them still point there.
    std::vector<std::unique_ptr<u_char[]>> held;
};

std::string
proxy_conf(const std::string &locations, const std::string &http = "")
{
    // The extra http text goes in front of the server block, so an upstream or cache zone given
    // there is already defined when a location names it. A test that needs the opposite order has
    // to write its own text.
    return "http {\n" + http + "    server {\n        listen 127.0.0.1:18091;\n" + locations
           + "    }\n}\n";
}

// One server for all header cases. The two special locations differ from "/" by a single
// directive, so a different result for the same input can be put down to that directive.
const char *kLocations = R"(
        location / { proxy_pass http://127.0.0.1:9; }
        location /h09 { proxy_allow_http09 on; proxy_pass http://127.0.0.1:9; }
        location /dup { proxy_allow_duplicate_chunked on; proxy_pass http://127.0.0.1:9; }
)";

// One response with the outcome expected in both feeding modes. The fields after rc and status are
// compared only when parsing succeeds, so refused cases carry the "not checked" values there.
struct HeaderCase {
    const char *name;
    const char *uri;
    std::string in;
    zlv_int_t rc;
    // Zero skips the check, as for the input without a status line. Refused answers can still have
    // a status: 101 is recorded before it is rejected.
    zlv_uint_t status;
    // -1 is a real expectation here: no length was given, as with a chunked answer or one that
    // ends when the connection closes.
    zlv_off_t content_length; // -2: not checked
    int chunked;              // -1: not checked
    int connection_close;
    const char *log; // a line that must be logged, or none
};

// Several cases come in pairs that differ in one thing: length before or after chunked, a repeated
// chunked line with and without the allowance, garbage with and without HTTP/0.9. "keep-alive,
// Close" shows that the token is found anywhere in the list and in any letter case. The zero byte
// case passes an explicit length, since a string built from a bare pointer would stop at that
// byte.
const HeaderCase kHeaderCases[] = {
    {"length", "/", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: b\r\n\r\nhello", ZLV_OK, 200, 5,
     0, 0, nullptr},
    {"http10 closes", "/", "HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\n", ZLV_OK, 404, -1, 0, 1,
     nullptr},
    {"chunked", "/", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", ZLV_OK, 200, -1, 1, 0,
     nullptr},
    {"connection close", "/", "HTTP/1.1 200 OK\r\nConnection: keep-alive, Close\r\n\r\n", ZLV_OK,
     200, -1, 0, 1, nullptr},
    {"length and chunked", "/",
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
     ZLV_HTTP_UPSTREAM_INVALID_HEADER, 200, -2, -1, -1,
     "upstream sent \"Content-Length\" and \"Transfer-Encoding\" headers at the same time"},
    {"chunked and length", "/",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
     ZLV_HTTP_UPSTREAM_INVALID_HEADER, 200, -2, -1, -1,
     "upstream sent \"Content-Length\" and \"Transfer-Encoding\" headers at the same time"},
    {"gzip then chunked", "/", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     ZLV_HTTP_UPSTREAM_INVALID_HEADER, 200, -2, -1, -1,
     "upstream sent unknown \"Transfer-Encoding\": \"gzip, chunked\""},
    {"two chunked", "/",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     ZLV_HTTP_UPSTREAM_INVALID_HEADER, 200, -2, -1, -1,
     "upstream sent duplicate header line: \"Transfer-Encoding: chunked\""},
    {"two chunked allowed", "/dup",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", ZLV_OK,
     200, -1, 1, 0, nullptr},
    {"two lengths", "/", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n",
     ZLV_HTTP_UPSTREAM_INVALID_HEADER, 200, -2, -1, -1,
     "upstream sent duplicate header line: \"Content-Length: 3\""},
    {"bad length", "/", "HTTP/1.1 200 OK\r\nContent-Length: 3x\r\n\r\n",
     ZLV_HTTP_UPSTREAM_INVALID_HEADER, 200, -2, -1, -1,
     "upstream sent invalid \"Content-Length\" header: \"Content-Length: 3x\""},
    {"interim answers", "/",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: </a>\r\n\r\n"
     "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
     ZLV_OK, 201, 0, 0, 0, nullptr},
    {"unexpected 101", "/", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n",
     ZLV_HTTP_UPSTREAM_INVALID_HEADER, 101, -2, -1, -1,
     "upstream sent unexpected status \"101 Switching Protocols\""},
    {"no status line", "/", "garbage here\r\n\r\n", ZLV_HTTP_UPSTREAM_INVALID_HEADER, 0, -2, -1, -1,
     "upstream sent no valid HTTP/1.0 header"},
    {"http09 allowed", "/h09", "garbage here\r\n\r\n", ZLV_OK, 200, -2, -1, 1, nullptr},
    {"zero byte in a value", "/", std::string("HTTP/1.1 200 OK\r\nX-A: a\0b\r\n\r\n", 30),
     ZLV_HTTP_UPSTREAM_INVALID_HEADER, 200, -2, -1, -1, "upstream sent invalid header"},
    {"bare CR in a value", "/", "HTTP/1.1 200 OK\r\nX-A: a\rb\r\n\r\n",
     ZLV_HTTP_UPSTREAM_INVALID_HEADER, 200, -2, -1, -1, "upstream sent invalid header"},
};

// Adds the parameter interface to the fixture, so each table row runs as a test of its own with a
// fresh configuration and pool.
class ProxyHeaderTest : public ProxyTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(ProxyHeaderTest, ParsesWholeAndBytewise)
{
    const HeaderCase &hc = GetParam();
    // Fatal on failure, because everything after it reads the loaded configuration.
    ASSERT_TRUE(load(proxy_conf(kLocations))) << last_line();

    for (bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "byte at a time" : "whole");
        // Drops what loading and the previous pass logged; otherwise a message from the whole pass
        // would hide its absence in the bytewise one.
        lines.clear();

        // Each pass needs a new request, since the parser's progress is stored in the request and
        // a used one would resume instead of starting over.
        zlv_http_request_t *r = request(hc.uri);
        zlv_http_upstream_t *u = r->upstream;

        zlv_int_t rc = parse(r, hc.in, bytewise);
        EXPECT_EQ(rc, hc.rc) << last_line();

        if (hc.status) {
            EXPECT_EQ(u->headers_in.status_n, hc.status);
        }

        // Checked before the early continue below, because most cases with an expected message are
        // refused ones.
        if (hc.log) {
            EXPECT_TRUE(logged(hc.log)) << last_line();
        }

        if (rc != ZLV_OK) {
            continue;
        }

        // The last blank line is searched for, so interim answers are skipped too. In the "length"
        // case it is found at 42, after 17 + 19 + 6 bytes, and the body starts at 46. Under "/h09"
        // there is no header, so the whole input is body and pos must be back at 0. A body in the
        // table must not contain a blank line itself.
        size_t body_at = std::string(hc.uri) == "/h09" ? 0 : hc.in.rfind("\r\n\r\n") + 4;
        EXPECT_EQ((size_t) (u->buffer.pos - u->buffer.start), body_at);

        if (hc.content_length != -2) {
            EXPECT_EQ(u->headers_in.content_length_n, hc.content_length);
        }
        if (hc.chunked != -1) {
            EXPECT_EQ((int) u->headers_in.chunked, hc.chunked);
        }
        if (hc.connection_close != -1) {
            EXPECT_EQ((int) u->headers_in.connection_close, hc.connection_close);
        }
    }
}

// Names each test after its row, so a failure shows as "length_and_chunked" and not as a number.
// Names have to stay distinct after the replacement.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyHeaderTest, ::testing::ValuesIn(kHeaderCases),
                         [](const auto &info) {
                             std::string n = info.param.name;
                             for (char &ch : n) {
                                 // gtest accepts only letters, digits and underscores in these
                                 // names. The cast is needed because isalnum is undefined for
                                 // negative values, which a plain char can hold.
                                 if (!isalnum((unsigned char) ch)) {
                                     ch = '_';
                                 }
                             }
                             return n;
                         });

TEST_F(ProxyTest, HeaderLinesAreKeptInOrderWithAbsentServerAndDate)
{
    ASSERT_TRUE(load(proxy_conf(kLocations))) << last_line();

    zlv_http_request_t *r = request("/");
    // Fed bytewise, so header names and values must come out intact although no call saw a
    // complete line arrive at once.
    ASSERT_EQ(parse(r,
                    "HTTP/1.1 200 OK\r\nX-One: 1\r\nContent-Type: a\r\nContent-Type: b\r\n"
                    "X-Two:  two  \r\n\r\n",
                    true),
              ZLV_OK);

    zlv_http_upstream_t *u = r->upstream;
    std::vector<std::string> got;
    // Reads only the first part of the header list, which has to hold all six entries. A much
    // longer input would need a walk over the following parts as well.
    auto *h = (zlv_http_header_elt_t *) u->headers_in.headers.part.elts;
    for (zlv_uint_t i = 0; i < u->headers_in.headers.part.nelts; i++) {
        // A zero hash marks an entry as deleted while it remains in the list. The suffix makes
        // that visible, so the comparison covers both order and deletion.
        got.push_back(std::string((char *) h[i].key.data, h[i].key.len) + "="
                      + std::string((char *) h[i].value.data, h[i].value.len)
                      + (h[i].hash ? "" : " (deleted)"));
    }
    // The second Content-Type keeps its place but is marked deleted, so the first value wins. The
    // spaces around "two" are trimmed. Server and Date were not sent, and appear at the end with
    // empty values.
    std::vector<std::string> want = {"X-One=1",   "Content-Type=a", "Content-Type=b (deleted)",
                                     "X-Two=two", "Server=",        "Date="};
    EXPECT_EQ(got, want);
    EXPECT_TRUE(logged("upstream sent duplicate header line: \"Content-Type: b\", previous "
                       "value: \"Content-Type: a\", ignored"));
    // The status line is stored without the protocol version: code and reason only.
    EXPECT_EQ(std::string((char *) u->headers_in.status_line.data, u->headers_in.status_line.len),
              "200 OK");
}

// Checks keepalive right after the header, before any body filter runs. It is set only when no
// body is to follow and the upstream did not ask to close.
TEST_F(ProxyTest, KeepAliveFollowsTheFraming)
{
    ASSERT_TRUE(load(proxy_conf(kLocations))) << last_line();

    // 204 and 304 have no body, so the 304 may announce 9 bytes and still leave the connection
    // reusable. With a length of 5 the body is still unread, which makes the answer false at this
    // point. HTTP/1.0 counts as closing without any Connection header.
    struct {
        const char *in;
        bool keepalive;
    } cases[] = {
        {"HTTP/1.1 204 No Content\r\n\r\n", true},
        {"HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", false},
        {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", false},
    };

    for (const auto &c : cases) {
        zlv_http_request_t *r = request("/");
        ASSERT_EQ(parse(r, c.in, false), ZLV_OK) << c.in;
        EXPECT_EQ((bool) r->upstream->keepalive, c.keepalive) << c.in;
    }
}

// The decoded body the unbuffered chunked filter hands on, fed `step`
// bytes at a time.
std::string
unbuffered_body(zlv_http_request_t *r, size_t step, zlv_int_t *rc)
{
    // Expects parse() to have been run on the whole input, header and body, and input_filter_init
    // to have been called. The body bytes then already lie between pos and last.
    zlv_http_upstream_t *u = r->upstream;
    // Saved before last is pulled back, as it is the only record of where the received bytes end.
    u_char *end = u->buffer.last;

    // The framework reads the body into the buffer after the header.
    u->buffer.last = u->buffer.pos;

    std::string out;
    *rc = ZLV_OK;

    while (u->buffer.last < end && *rc == ZLV_OK) {
        // The last piece may be shorter than step; a step larger than the body delivers it in one
        // call.
        size_t n = std::min(step, (size_t) (end - u->buffer.last));
        // Kept to tell afterwards whether the filter took the bytes, which it shows by moving
        // last.
        u_char *before = u->buffer.last;
        *rc = u->input_filter(u->input_filter_ctx, (ssize_t) n);

        // Bytes a filter drops are overwritten by the next read.
        if (u->buffer.last == before) {
            // Here the input is already in place, so last has to step over dropped bytes to reach
            // the next ones. Without this the loop would offer the same bytes again and never end.
            u->buffer.last += n;
        }

        // Collected after every call, including one that fails, so data decoded ahead of an error
        // is kept.
        for (zlv_chain_t *cl = u->out_bufs; cl; cl = cl->next) {
            out.append((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
        }
        // Emptied as if the output had been sent; otherwise the next round would append the same
        // buffers again.
        u->out_bufs = nullptr;
    }

    return out;
}

TEST_F(ProxyTest, UnbufferedChunkedBodyWholeAndBytewise)
{
    ASSERT_TRUE(load(proxy_conf(kLocations))) << last_line();

    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The first body has a chunk extension and a trailer, neither of which may reach the output.
    // The second is complete, so it succeeds, but the surplus bytes cost the connection its reuse.
    // In the third, "zz" is not a hexadecimal size and the filter fails after "abc".
    struct {
        std::string body;
        std::string want;
        zlv_int_t rc;
        bool keepalive;
        const char *log;
    } cases[] = {
        {"5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nTrailer: x\r\n\r\n", "hello world", ZLV_OK, true,
         nullptr},
        {"3\r\nabc\r\n0\r\n\r\nextra", "abc", ZLV_OK, false,
         "upstream sent data after final chunk"},
        {"3\r\nabc\r\nzz\r\n", "abc", ZLV_ERROR, false, "upstream sent invalid chunked response"},
    };

    for (const auto &c : cases) {
        // The first step is larger than any body here, so it means one call with everything; the
        // second splits size lines, data and line ends at every position.
        for (size_t step : {(size_t) 1 << 20, (size_t) 1}) {
            SCOPED_TRACE(c.body + " step " + std::to_string(step));
            lines.clear();
            zlv_http_request_t *r = request("/");
            // Cleared before the header is parsed and the filter initialised, so that both see an
            // unbuffered request.
            r->upstream->buffering = 0;
            ASSERT_EQ(parse(r, head + c.body, false), ZLV_OK);
            zlv_http_upstream_t *u = r->upstream;
            // Has to follow parse(), because the framing it prepares for is known only from the
            // parsed headers.
            ASSERT_EQ(u->input_filter_init(u->input_filter_ctx), ZLV_OK);

            zlv_int_t rc;
            std::string got = unbuffered_body(r, step, &rc);

            EXPECT_EQ(rc, c.rc) << c.body << " step " << step;
            // Compares the leading bytes only, which also holds for the failing case; exact
            // equality is required below for the bodies that end properly.
            EXPECT_EQ(got.substr(0, c.want.size()), c.want);
            if (c.rc == ZLV_OK) {
                EXPECT_EQ(got, c.want);
                EXPECT_EQ(u->length, 0);
                EXPECT_EQ((bool) u->keepalive, c.keepalive);
            }
            if (c.log) {
                EXPECT_TRUE(logged(c.log)) << last_line();
            }
        }
    }
}

// Fifteen bytes arrive for a declared length of 10. The surplus is logged and dropped, yet the
// filter still reports success.
TEST_F(ProxyTest, UnbufferedLengthIsCutAtContentLength)
{
    ASSERT_TRUE(load(proxy_conf(kLocations))) << last_line();

    // The steps put the limit in different places. In one call, 15 bytes are cut to 10; with step
    // 1 the limit falls between two calls; with step 4 the third piece "89ab" is cut to "89" and
    // the last piece is dropped whole.
    for (size_t step : {(size_t) 1 << 20, (size_t) 1, (size_t) 4}) {
        lines.clear();
        zlv_http_request_t *r = request("/");
        ASSERT_EQ(parse(r, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789abcde", false),
                  ZLV_OK);
        zlv_http_upstream_t *u = r->upstream;
        ASSERT_EQ(u->input_filter_init(u->input_filter_ctx), ZLV_OK);

        zlv_int_t rc;
        EXPECT_EQ(unbuffered_body(r, step, &rc), "0123456789");
        EXPECT_EQ(rc, ZLV_OK);
        EXPECT_EQ(u->length, 0);
        EXPECT_TRUE(logged("upstream sent more data than specified in \"Content-Length\" header"));
    }
}

// The shadows the pipe's chunked input filter makes, each received buffer
// of `step` bytes in memory of exactly that size.
TEST_F(ProxyTest, PipeChunkedFilterMakesShadowsOfTheData)
{
    ASSERT_TRUE(load(proxy_conf(kLocations))) << last_line();

    // The third size is hexadecimal: E is 14, for " in", two line ends and "chunks.", or 3 + 4 + 7
    // bytes. The line ends inside it are data and must survive, so a decoder that searched for
    // line ends instead of counting would fail.
    const std::string body = "4\r\nwiki\r\n5\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\n\r\n";

    // The body has 43 bytes, so step 7 gives six full buffers and one of a single byte, with
    // boundaries that fall inside size lines as well as data.
    for (size_t step : {body.size(), (size_t) 1, (size_t) 7}) {
        zlv_http_request_t *r = request("/");
        ASSERT_EQ(parse(r, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false), ZLV_OK);
        zlv_http_upstream_t *u = r->upstream;
        // The test fills in the pipe fields itself, as there is no running upstream to do so.
        zlv_event_pipe_t *p = u->pipe;
        p->pool = pool;
        p->log = &log;
        p->tag = u->output.tag;
        // Makes the first shadow land at the head of p->in; the filter appends through this
        // pointer.
        p->last_in = &p->in;
        ASSERT_EQ(u->input_filter_init(p->input_ctx), ZLV_OK);
        EXPECT_EQ(p->length, 3);

        for (size_t off = 0; off < body.size(); off += step) {
            // Every piece has its own allocation, so a chunk that spans pieces needs a shadow in
            // each, and decoding state has to carry over from one call to the next.
            zlv_buf_t *b = exact(body.substr(off, step));
            ASSERT_EQ(p->input_filter(p, b), ZLV_OK);
        }

        std::string got;
        // Walked only after all input is in, so the shadows must still point at valid bytes then;
        // held keeps the pieces alive.
        for (zlv_chain_t *cl = p->in; cl; cl = cl->next) {
            got.append((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
            // A shadow points into the buffer it came from.
            ASSERT_NE(cl->buf->shadow, nullptr);
        }

        EXPECT_EQ(got, "wikipedia in\r\n\r\nchunks.") << "step " << step;
        // Zero tells the pipe that the body is complete, and that is what lets the connection be
        // kept.
        EXPECT_EQ(p->length, 0);
        EXPECT_TRUE(u->keepalive);
    }
}

// ---------------------------------------------------------------------------
// Configuration

TEST_F(ProxyTest, UpstreamBlocksAndServers)
{
    ASSERT_TRUE(load(proxy_conf(R"(
        location /a { proxy_pass http://back; }
        location /b { proxy_pass http://127.0.0.1:8081/x/; }
        location /c { proxy_pass http://127.0.0.1:8081; }
        location /d { proxy_pass http://127.0.0.1:8082; }
)",
                                R"(
    upstream back {
        server 127.0.0.1:7001 weight=5 max_fails=0;
        server 127.0.0.1:7002 max_conns=3 fail_timeout=30s;
        server 127.0.0.1:7003 backup;
        server 127.0.0.1:7004 down;
    }
)"))) << last_line();

    // Three records result from four locations: "back", port 8081 shared by /b and /c although
    // only /b has a URI part, and port 8082.
    auto **us = (zlv_http_upstream_srv_conf_t **) umcf()->upstreams.elts;
    // The block named before its upstream directive is the same record;
    // one port gives one implicit block.
    ASSERT_EQ(umcf()->upstreams.nelts, 3u);
    EXPECT_EQ(std::string((char *) us[0]->host.data, us[0]->host.len), "back");

    // peer.data holds the round robin table, filled while the configuration loads.
    auto *peers = (zlv_http_upstream_rr_peers_t *) us[0]->peer.data;
    ASSERT_NE(peers, nullptr);
    // The down server still counts in number and total_weight, here 5 + 1 + 1 = 7, but not in
    // tries. The backup counts in none of them, as it lives in the separate list behind next.
    EXPECT_EQ(peers->number, 3u);
    EXPECT_EQ(peers->total_weight, 7u);
    EXPECT_EQ(peers->tries, 2u); // one is down
    EXPECT_TRUE(peers->weighted);
    EXPECT_FALSE(peers->single);
    ASSERT_NE(peers->next, nullptr);
    EXPECT_EQ(peers->next->number, 1u);
    // Peers are linked in the order of their server lines, so peer is port 7001 and peer->next is
    // port 7002.
    EXPECT_EQ(peers->peer->max_fails, 0u);
    EXPECT_EQ(peers->peer->next->fail_timeout, 30);
    EXPECT_EQ(peers->peer->next->max_conns, 3u);

    // The implicit block made for /b. With one peer it is flagged single, and the peer's name is
    // address and port without the URI part.
    auto *single = (zlv_http_upstream_rr_peers_t *) us[1]->peer.data;
    EXPECT_TRUE(single->single);
    EXPECT_EQ(std::string((char *) single->peer->name.data, single->peer->name.len),
              "127.0.0.1:8081");
}

// Peers are shared by all requests of the block, while the rrp data belongs to one. The steps
// therefore depend on each other: failures recorded in the second part decide the choice in the
// last.
TEST_F(ProxyTest, SmoothWeightedChoiceAndFailures)
{
    ASSERT_TRUE(load(proxy_conf("location / { proxy_pass http://back; }\n", R"(
    upstream back {
        server 127.0.0.1:7001 weight=5;
        server 127.0.0.1:7002;
        server 127.0.0.1:7003;
        server 127.0.0.1:7009 backup;
    }
)"))) << last_line();

    auto *us = ((zlv_http_upstream_srv_conf_t **) umcf()->upstreams.elts)[0];
    auto *peers = (zlv_http_upstream_rr_peers_t *) us->peer.data;

    std::string order;
    for (int i = 0; i < 7; i++) {
        // New connection and peer data in each round stand for a new request; only the weights in
        // peers carry over. The order is init, get, free.
        zlv_peer_connection_t pc{};
        pc.log = &log;
        zlv_http_upstream_rr_peer_data_t rrp{};
        ASSERT_EQ(zlv_http_upstream_rr_peer_data_init(pool, &rrp, peers, &pc), ZLV_OK);
        ASSERT_EQ(zlv_http_upstream_get_round_robin_peer(&pc, &rrp), ZLV_OK);
        // Turns the last digit of the port into a letter: 7001 gives 'a', 7003 gives 'c'.
        order += (char) ('a' + pc.name->data[pc.name->len - 1] - '1');
        zlv_http_upstream_free_round_robin_peer(&pc, &rrp, 0);
    }
    // With weights 5, 1, 1, each choice adds the weights to the running values, takes the largest
    // and subtracts 7 from it. The sums are 5,1,1 (a), 3,2,2 (a), 1,3,3 (b, first of the tie),
    // 6,-3,4 (a), 4,-2,5 (c), 9,-1,-1 (a) and 7,0,0 (a), after which all are back at 0.
    EXPECT_EQ(order, "aabacaa");

    // One request never gets a peer twice; after the primaries, the backup;
    // then nothing, with the block's name.
    zlv_peer_connection_t pc{};
    pc.log = &log;
    zlv_http_upstream_rr_peer_data_t rrp{};
    ASSERT_EQ(zlv_http_upstream_rr_peer_data_init(pool, &rrp, peers, &pc), ZLV_OK);
    // Three primaries and the backup: the backup adds to the tries of a request although it is
    // chosen last.
    EXPECT_EQ(pc.tries, 4u);
    std::string seen;
    for (int i = 0; i < 4; i++) {
        ASSERT_EQ(zlv_http_upstream_get_round_robin_peer(&pc, &rrp), ZLV_OK);
        seen += std::string((char *) pc.name->data + pc.name->len - 1, 1);
        bool backup = pc.name->data[pc.name->len - 1] == '9';
        // The primaries are returned as failed and the backup as good, so that the backup stays
        // usable for the request further down.
        zlv_http_upstream_free_round_robin_peer(&pc, &rrp, backup ? 0 : ZLV_PEER_FAILED);
    }
    // Sorted because the order among the primaries is not the point here; what counts is that four
    // choices gave four different peers.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, "1239");
    EXPECT_EQ(zlv_http_upstream_get_round_robin_peer(&pc, &rrp), ZLV_BUSY);
    EXPECT_EQ(std::string((char *) pc.name->data, pc.name->len), "back");
    EXPECT_TRUE(logged("upstream server temporarily disabled"));

    // Every primary failed once (max_fails 1): the next request goes to the
    // backup at once.
    zlv_peer_connection_t pc2{};
    pc2.log = &log;
    zlv_http_upstream_rr_peer_data_t rrp2{};
    ASSERT_EQ(zlv_http_upstream_rr_peer_data_init(pool, &rrp2, peers, &pc2), ZLV_OK);
    ASSERT_EQ(zlv_http_upstream_get_round_robin_peer(&pc2, &rrp2), ZLV_OK);
    EXPECT_EQ(std::string((char *) pc2.name->data, pc2.name->len), "127.0.0.1:7009");
    zlv_http_upstream_free_round_robin_peer(&pc2, &rrp2, 0);
}

// The only peer is not put out of use by failures, as there would be nothing left to choose. Three
// requests in a row fail and still each gets it.
TEST_F(ProxyTest, SinglePeerNeverCountsFailures)
{
    ASSERT_TRUE(load(proxy_conf("location / { proxy_pass http://127.0.0.1:7001; }\n")))
        << last_line();

    auto *us = ((zlv_http_upstream_srv_conf_t **) umcf()->upstreams.elts)[0];
    auto *peers = (zlv_http_upstream_rr_peers_t *) us->peer.data;

    for (int i = 0; i < 3; i++) {
        zlv_peer_connection_t pc{};
        pc.log = &log;
        zlv_http_upstream_rr_peer_data_t rrp{};
        ASSERT_EQ(zlv_http_upstream_rr_peer_data_init(pool, &rrp, peers, &pc), ZLV_OK);
        ASSERT_EQ(zlv_http_upstream_get_round_robin_peer(&pc, &rrp), ZLV_OK);
        zlv_http_upstream_free_round_robin_peer(&pc, &rrp, ZLV_PEER_FAILED);
        // The one try is used up, so this request cannot be passed on to another server.
        EXPECT_EQ(pc.tries, 0u);
    }
    EXPECT_EQ(peers->peer->fails, 0u);
}

// 65 peers are one more than a 64-bit word has bits, so the record of tried peers no longer fits
// in the word inside rrp.
TEST_F(ProxyTest, LargeListsUseAPoolBitmap)
{
    std::string servers;
    for (int i = 0; i < 65; i++) {
        servers += "        server 127.0.0." + std::to_string(i + 1) + ":80;\n";
    }
    ASSERT_TRUE(load(proxy_conf("location / { proxy_pass http://many; }\n",
                                "    upstream many {\n" + servers + "    }\n")))
        << last_line();

    auto *us = ((zlv_http_upstream_srv_conf_t **) umcf()->upstreams.elts)[0];
    auto *peers = (zlv_http_upstream_rr_peers_t *) us->peer.data;

    zlv_peer_connection_t pc{};
    pc.log = &log;
    zlv_http_upstream_rr_peer_data_t rrp{};
    ASSERT_EQ(zlv_http_upstream_rr_peer_data_init(pool, &rrp, peers, &pc), ZLV_OK);
    // For a small list tried points at rrp.data; here it has to point elsewhere.
    EXPECT_NE(rrp.tried, &rrp.data);
    int n = 0;
    // Ends once every peer has been tried. A lost or shared bit would change the count or keep the
    // loop running, and the 65th peer checks the bit beyond the first word.
    while (zlv_http_upstream_get_round_robin_peer(&pc, &rrp) == ZLV_OK) {
        zlv_http_upstream_free_round_robin_peer(&pc, &rrp, ZLV_PEER_NEXT);
        n++;
    }
    EXPECT_EQ(n, 65);
}

// http is placed before the server block and locations inside it. message is a part of the
// expected log line, which leaves out the file position.
struct ConfError {
    const char *http;
    const char *locations;
    const char *message;
};

// Most rows hold one mistake; conflicting directives appear in both orders where either can come
// first. For the busy size, four buffers of 4k minus one leave 12k, so 16k is refused.
const ConfError kConfErrors[] = {
    {"upstream u { server 127.0.0.1:1; }\nupstream u { server 127.0.0.1:2; }\n", "",
     "duplicate upstream \"u\""},
    {"upstream u { }\n", "", "no servers are inside upstream"},
    {"upstream u { server 127.0.0.1:1 weight=0; }\n", "", "invalid parameter \"weight=0\""},
    {"upstream u { server 127.0.0.1:1 bogus; }\n", "", "invalid parameter \"bogus\""},
    {"", "location / { proxy_pass ftp://x; }\n", "invalid URL prefix"},
    {"", "location / { proxy_pass http://127.0.0.1:1; proxy_pass http://127.0.0.1:2; }\n",
     "is duplicate"},
    {"", "location ~ /r { proxy_pass http://127.0.0.1:1/x; }\n",
     "\"proxy_pass\" cannot have URI part in location given by regular expression"},
    {"", "location @n { proxy_pass http://127.0.0.1:1/x; }\n", "cannot have URI part"},
    {"", "location / { proxy_buffers 1 4k; proxy_pass http://127.0.0.1:1; }\n",
     "there must be at least 2 \"proxy_buffers\""},
    {"", "location / { proxy_buffers 4 4k; proxy_busy_buffers_size 16k; }\n",
     "\"proxy_busy_buffers_size\" must be less than the size of all \"proxy_buffers\" minus "
     "one buffer"},
    {"", "location / { proxy_redirect off; proxy_redirect default; }\n", "is duplicate"},
    {"", "location / { proxy_redirect default; proxy_pass http://127.0.0.1:1; }\n",
     "\"proxy_redirect default\" should be placed after the \"proxy_pass\" directive"},
    {"", "location / { proxy_pass http://$host; proxy_redirect default; }\n",
     "\"proxy_redirect default\" cannot be used with \"proxy_pass\" directive with variables"},
    {"", "location / { proxy_cache c; proxy_store on; }\n", "is incompatible with \"proxy_cache\""},
    {"", "location / { proxy_store on; proxy_cache c; }\n", "is incompatible with \"proxy_store\""},
    {"", "location / { proxy_cache nowhere; }\n", "\"proxy_cache\" zone \"nowhere\" is unknown"},
    {"", "location / { proxy_bind 1.2.3.4 sometimes; }\n", "invalid parameter \"sometimes\""},
    {"", "location / { proxy_bind nothost; }\n", "invalid address \"nothost\""},
    {"", "location / { proxy_ssl_verify on; proxy_pass https://127.0.0.1:1; }\n",
     "no proxy_ssl_trusted_certificate for proxy_ssl_verify"},
};

class ProxyConfErrorTest : public ProxyTest, public ::testing::WithParamInterface<ConfError> {};

TEST_P(ProxyConfErrorTest, IsRefused)
{
    const ConfError &ce = GetParam();
    // Not fatal, so the message is still checked when a configuration loads that should not.
    EXPECT_FALSE(load(proxy_conf(ce.locations, ce.http)));
    EXPECT_TRUE(logged(ce.message)) << last_line();
}

// Without a name function the tests are numbered by row, so a row inserted in the middle renames
// those after it.
INSTANTIATE_TEST_SUITE_P(Cases, ProxyConfErrorTest, ::testing::ValuesIn(kConfErrors));

TEST_F(ProxyTest, PassWithPortBeforeItsUpstreamIsRefused)
{
    // Written out in full because proxy_conf() would put the upstream first. Here the location has
    // already referred to "u" with a port when the block of that name appears.
    EXPECT_FALSE(load("http {\n    server {\n        listen 127.0.0.1:18091;\n"
                      "        location / { proxy_pass http://u:81; }\n    }\n"
                      "    upstream u { server 127.0.0.1:1; }\n}\n"));
    EXPECT_TRUE(logged("upstream \"u\" may not have port 81 in ")) << last_line();
}

TEST_F(ProxyTest, DirectivesThatLoad)
{
    // The raw string ends only at a parenthesis followed by a quote, so the regular expression and
    // the quoted body need no escapes. The cache zone used in "/" is defined in the http text,
    // ahead of the server, and "/v" has a resolver because its host is known only per request.
    ASSERT_TRUE(load(proxy_conf(R"(
        location / {
            proxy_pass http://127.0.0.1:1;
            proxy_bind 127.0.0.1 transparent;
            proxy_send_lowat 1k;
            proxy_next_upstream error off;
            proxy_cache_methods POST;
            proxy_cache_valid 200 302 10m;
            proxy_cache_valid any 1m;
            proxy_cache_use_stale error updating;
            proxy_ignore_headers X-Accel-Expires Set-Cookie;
            proxy_hide_header X-A;
            proxy_pass_header Date;
            proxy_cookie_domain off;
            proxy_cookie_path ~*^/a(.*) /b$1;
            proxy_cookie_flags ~ secure;
            proxy_ssl_protocols TLSv1.2 TLSv1.3;
            proxy_ssl_conf_command Options -SessionTicket;
            proxy_store_access user:rw group:r;
            proxy_temp_path temp/p 1 2;
            proxy_http_version 1.1;
            proxy_method POST;
            proxy_set_body "x=$uri";
            proxy_limit_rate 10k;
            proxy_cache cache;
            proxy_cache_key $uri;
            proxy_no_cache $arg_n;
            proxy_cache_bypass $arg_b;
        }
        location /s { proxy_store /tmp/$uri; proxy_pass http://127.0.0.1:2; }
        location /v { resolver 127.0.0.1; proxy_pass http://$arg_h:$arg_p$uri; }
)",
                                "    proxy_cache_path temp/cache levels=1:2 keys_zone=cache:1m "
                                "inactive=1h max_size=1g;\n")))
        << last_line();

    // Both messages accompany a load that succeeds: the settings are dropped, not refused. These
    // expectations hold only on a platform that lacks the two features.
    EXPECT_TRUE(logged("transparent proxying is not supported on this platform, ignored"));
    EXPECT_TRUE(logged("\"proxy_send_lowat\" is not supported, ignored"));
}

} // namespace

namespace {

TEST_F(ProxyTest, DisabledPeerIsProbedByOneRequestAfterFailTimeout)
{
    ASSERT_TRUE(load(proxy_conf("location / { proxy_pass http://back; }\n", R"(
    upstream back {
        server 127.0.0.1:7001 max_fails=1 fail_timeout=10s;
        server 127.0.0.1:7002;
    }
)"))) << last_line();

    auto *us = ((zlv_http_upstream_srv_conf_t **) umcf()->upstreams.elts)[0];
    auto *peers = (zlv_http_upstream_rr_peers_t *) us->peer.data;
    // Port 7001 is declared first, so it heads the list. The pointer reaches the shared record,
    // which lets the test shift its times and read its failure count.
    zlv_http_upstream_rr_peer_t *first = peers->peer;

    // Runs one complete request and answers the peer it got. state applies only when that is port
    // 7001; port 7002 is returned as good, so it stays available throughout.
    auto choose = [&](zlv_uint_t state) {
        zlv_peer_connection_t pc{};
        pc.log = &log;
        zlv_http_upstream_rr_peer_data_t rrp{};
        EXPECT_EQ(zlv_http_upstream_rr_peer_data_init(pool, &rrp, peers, &pc), ZLV_OK);
        EXPECT_EQ(zlv_http_upstream_get_round_robin_peer(&pc, &rrp), ZLV_OK);
        std::string name((char *) pc.name->data, pc.name->len);
        zlv_http_upstream_free_round_robin_peer(&pc, &rrp, name == "127.0.0.1:7001" ? state : 0);
        return name;
    };

    // The first peer fails once: it is out for fail_timeout.
    ASSERT_EQ(choose(ZLV_PEER_FAILED), "127.0.0.1:7001");
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(choose(0), "127.0.0.1:7002");
    }

    // The time has passed: exactly one request probes it (once its
    // weight has climbed back), and its failure starts the interval again.
    first->checked -= 11;
    // Moving both times back by 11 seconds, one more than fail_timeout, takes the place of
    // waiting.
    first->accessed -= 11;
    int probes = 0;
    for (int i = 0; i < 8; i++) {
        // The comparison adds 1 when the first peer was chosen. Its failure puts it out again, so
        // the remaining requests go to port 7002.
        probes += choose(ZLV_PEER_FAILED) == "127.0.0.1:7001";
    }
    EXPECT_EQ(probes, 1);

    // A probe that succeeds clears the failures.
    first->checked -= 11;
    first->accessed -= 11;
    std::string got;
    // Stops at the first hit, and allows up to four requests because the peer may not be chosen at
    // once.
    for (int i = 0; i < 4 && got != "127.0.0.1:7001"; i++) {
        got = choose(0);
    }
    EXPECT_EQ(got, "127.0.0.1:7001");
    EXPECT_EQ(first->fails, 0u);
}

} // namespace
