// parse_test.cpp -- the HTTP/1.x parsers: request line, header lines,
// path classification and decoding, status line, chunked bodies, the
// unsafe-URI check and the header-value and argument lookups.
//
// Every input sits in an exact-size heap buffer so that a read past its end
// trips the address sanitizer, and every line parser is also driven one byte
// at a time: the result and every recorded pointer must be the same as when
// the whole line arrives at once, since request reading resumes the parsers
// wherever a read happened to end. The decoder's output buffer is sized the
// way request reading sizes it, so an overrun is caught as well.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

struct captured_t {
    std::vector<std::pair<zlv_uint_t, std::string>> lines;
};

// The log's `wdata` has to point at a captured_t. The text is copied by its length, so it needs no
// terminator and outlives the logger's buffer.
void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    static_cast<captured_t *>(log->wdata)
        ->lines.emplace_back(level, std::string((char *) buf, len));
}

// An exact-size copy of the input that a zlv_buf_t describes.
struct input_t {
    // Moving an input_t moves the ownership but not the heap block, so pointers that a parser
    // recorded into it stay valid after the move into `keep`.
    std::unique_ptr<u_char[]> mem;
    size_t size;
    zlv_buf_t b{};

    // Empty input still gets one byte of storage, which gives a real pointer, while `size` stays 0
    // and `pos` equals `last`.
    explicit input_t(std::string_view s) : mem(new u_char[s.size() ? s.size() : 1]), size(s.size())
    {
        zlv_memcpy(mem.get(), s.data(), s.size());
        b.start = b.pos = mem.get();
        b.last = b.end = mem.get() + size;
        b.temporary = 1;
    }

    // Offset of a pointer into the input, -1 for none.
    long
    off(const u_char *p) const
    {
        // A pointer one past the last byte gives `size`, which is a normal value for an end
        // pointer.
        return p ? (long) (p - mem.get()) : -1;
    }
};

// `end` is exclusive. Both pointers have to come from the same buffer, with `p` not after `end`.
std::string
S(const u_char *p, const u_char *end)
{
    return std::string((const char *) p, end - p);
}

// An unset string and an empty one both read as "". A test that has to tell them apart looks at
// `data` itself, as SplitArgs does.
std::string
S(const zlv_str_t &s)
{
    return s.data ? std::string((const char *) s.data, s.len) : std::string();
}

// Gives each test a pool, a connection and a log that writes to memory. The connection and the
// pool both point at the fixture's log, so whatever the parsers report through it ends up in
// `captured`.
class HttpParse : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        log.log_level = ZLV_LOG_ERR;
        log.writer = capture_writer;
        log.wdata = &captured;
        conn.log = &log;
        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }

    // A zeroed request puts the parsers at their first state. The method is set by hand because an
    // unrecognised name has to end up as ZLV_HTTP_UNKNOWN, as the Methods test expects for "FOO".
    // Requests belong to the pool, so a test may take as many as it likes and free none.
    zlv_http_request_t *
    fresh()
    {
        auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        r->connection = &conn;
        r->pool = pool;
        r->method = ZLV_HTTP_UNKNOWN;
        return r;
    }

    zlv_log_t log{};
    captured_t captured;
    zlv_connection_t conn{};
    zlv_pool_t *pool = nullptr;
};

// ---------------------------------------------------------------------------
// Request line

// What a parsed request line leaves behind, as offsets into the input.
struct rl_result_t {
    zlv_int_t rc;
    long pos, request_start, request_end, method_end, uri_start, uri_end, uri_ext, args_start;
    long schema_start, schema_end, host_start, host_end, protocol;
    zlv_uint_t method, version;
    unsigned complex, quoted, plus, empty_path;

    // The defaulted comparison covers all members, so a field added here is checked between the
    // two runs as soon as rl_snapshot fills it.
    bool operator==(const rl_result_t &) const = default;
};

// The two runs parse different heap blocks, so raw pointers would never compare equal; offsets do.
// The values are listed in the order of the struct's members and have to stay in that order.
rl_result_t
rl_snapshot(zlv_int_t rc, const input_t &in, zlv_http_request_t *r)
{
    return {rc,
            in.off(in.b.pos),
            in.off(r->request_start),
            in.off(r->request_end),
            in.off(r->method_end),
            in.off(r->uri_start),
            in.off(r->uri_end),
            in.off(r->uri_ext),
            in.off(r->args_start),
            in.off(r->schema_start),
            in.off(r->schema_end),
            in.off(r->host_start),
            in.off(r->host_end),
            in.off(r->http_protocol.data),
            r->method,
            r->http_version,
            r->complex_uri,
            r->quoted_uri,
            r->plus_in_uri,
            r->empty_path_in_uri};
}

class RequestLine : public HttpParse {
  protected:
    // Parses the whole line at once, then again one byte at a time, and
    // checks that both runs agree on everything recorded.
    zlv_http_request_t *
    parse(std::string_view line, zlv_int_t *rc)
    {
        input_t whole(line);
        zlv_http_request_t *r = fresh();
        *rc = zlv_http_parse_request_line(r, &whole.b);
        rl_result_t all = rl_snapshot(*rc, whole, r);

        input_t piece(line);
        zlv_http_request_t *r2 = fresh();
        // Starting from ZLV_AGAIN lets the loop run its first turn. An empty line skips the loop
        // and keeps this value.
        zlv_int_t rc2 = ZLV_AGAIN;
        // Nothing is visible at first. Each turn shows one more byte and calls the parser again
        // with the same request, which holds the state in between. The loop ends at the first
        // answer other than ZLV_AGAIN, so bytes after the request line are not shown.
        piece.b.last = piece.b.pos;
        while (rc2 == ZLV_AGAIN && piece.b.last < piece.b.end) {
            piece.b.last++;
            rc2 = zlv_http_parse_request_line(r2, &piece.b);
        }
        EXPECT_EQ(rl_snapshot(rc2, piece, r2), all) << "split input: " << line;

        // The returned request points into this input, so the input has to live as long as the
        // request. The latest one is at keep.back(), where the tests look at the position that the
        // parser left.
        keep.push_back(std::move(whole));
        return r;
    }

    std::vector<input_t> keep;
};

TEST_F(RequestLine, SimpleGet)
{
    zlv_int_t rc;
    zlv_http_request_t *r = parse("GET /index.html HTTP/1.1\r\nHost: x\r\n", &rc);
    ASSERT_EQ(rc, ZLV_OK);
    EXPECT_EQ(r->method, (zlv_uint_t) ZLV_HTTP_GET);
    EXPECT_EQ(r->http_version, (zlv_uint_t) ZLV_HTTP_VERSION_11);
    EXPECT_EQ(S(r->request_start, r->request_end), "GET /index.html HTTP/1.1");
    // `method_end` is the last byte of the method and not one past it, unlike `uri_end` and
    // `request_end`, hence the + 1.
    EXPECT_EQ(S(r->request_start, r->method_end + 1), "GET");
    EXPECT_EQ(S(r->uri_start, r->uri_end), "/index.html");
    EXPECT_EQ(S(r->uri_ext, r->uri_end), "html");
    EXPECT_EQ(S(r->http_protocol.data, r->request_end), "HTTP/1.1");
    // The parser stops right after the line feed, so the header line behind it is still unread.
    EXPECT_EQ(S(keep.back().b.pos, keep.back().b.last), "Host: x\r\n");
    // A finished line puts the state back to 0, ready for the next parser to use the same request.
    EXPECT_EQ(r->state, 0u);
    EXPECT_FALSE(r->complex_uri || r->quoted_uri || r->plus_in_uri || r->empty_path_in_uri);
}

TEST_F(RequestLine, LeadingEmptyLines)
{
    // One empty line before the request is passed over; at a second one the parser expects a
    // method and refuses. A CR has to be followed by LF, so "\rGET" fails with a different code.
    struct {
        std::string_view line;
        zlv_int_t rc;
    } cases[] = {
        {"\r\nGET / HTTP/1.1\r\n", ZLV_OK},
        {"\nGET / HTTP/1.1\r\n", ZLV_OK},
        {"\r\n\r\nGET / HTTP/1.1\r\n", ZLV_HTTP_PARSE_INVALID_METHOD},
        {"\n\nGET / HTTP/1.1\r\n", ZLV_HTTP_PARSE_INVALID_METHOD},
        {"\rGET / HTTP/1.1\r\n", ZLV_HTTP_PARSE_INVALID_REQUEST},
    };
    for (auto &c : cases) {
        zlv_int_t rc;
        zlv_http_request_t *r = parse(c.line, &rc);
        EXPECT_EQ(rc, c.rc) << c.line;
        if (rc == ZLV_OK) {
            // The recorded start is the method and not the empty line that was skipped.
            EXPECT_EQ(S(r->request_start, r->request_end), "GET / HTTP/1.1");
        }
    }
}

TEST_F(RequestLine, Methods)
{
    // `bit` is what the request's method must be. Names such as "GETS" and "PROPFINDX" show that a
    // known name has to match in full and not just as a prefix.
    struct {
        std::string_view name;
        zlv_uint_t bit;
    } known[] = {
        {"GET", ZLV_HTTP_GET},
        {"HEAD", ZLV_HTTP_HEAD},
        {"POST", ZLV_HTTP_POST},
        {"PUT", ZLV_HTTP_PUT},
        {"DELETE", ZLV_HTTP_DELETE},
        {"MKCOL", ZLV_HTTP_MKCOL},
        {"COPY", ZLV_HTTP_COPY},
        {"MOVE", ZLV_HTTP_MOVE},
        {"OPTIONS", ZLV_HTTP_OPTIONS},
        {"PROPFIND", ZLV_HTTP_PROPFIND},
        {"PROPPATCH", ZLV_HTTP_PROPPATCH},
        {"LOCK", ZLV_HTTP_LOCK},
        {"UNLOCK", ZLV_HTTP_UNLOCK},
        {"PATCH", ZLV_HTTP_PATCH},
        {"TRACE", ZLV_HTTP_TRACE},
        {"CONNECT", ZLV_HTTP_CONNECT},
        // Unknown upper-case names parse; they only stay unknown.
        {"FOO", ZLV_HTTP_UNKNOWN},
        {"M-SEARCH", ZLV_HTTP_UNKNOWN},
        {"_X_", ZLV_HTTP_UNKNOWN},
        {"GETS", ZLV_HTTP_UNKNOWN},
        {"HOST", ZLV_HTTP_UNKNOWN},
        {"PROPFINDX", ZLV_HTTP_UNKNOWN},
        {"LONGERTHANANYKNOWNMETHOD", ZLV_HTTP_UNKNOWN},
    };
    for (auto &m : known) {
        zlv_int_t rc;
        zlv_http_request_t *r = parse(std::string(m.name) + " / HTTP/1.0\r\n", &rc);
        ASSERT_EQ(rc, ZLV_OK) << m.name;
        EXPECT_EQ(r->method, m.bit) << m.name;
        EXPECT_EQ(S(r->request_start, r->method_end + 1), m.name);
    }

    // Method names take no lower-case letters, digits, tabs or high bytes, and the line can not
    // begin with a space.
    for (std::string_view bad : {"get", "Get", "G3T", "GET\t", "\x80GET", " GET"}) {
        zlv_int_t rc;
        parse(std::string(bad) + " / HTTP/1.0\r\n", &rc);
        EXPECT_EQ(rc, ZLV_HTTP_PARSE_INVALID_METHOD) << bad;
    }
}

TEST_F(RequestLine, Versions)
{
    // The version is stored as major * 1000 + minor, so "1.10" gives 1010, which is not the same
    // as 1.1. A minor number stops at 999, as a fourth digit would run into the major part. A
    // major number above 1 has its own error code, while one that begins with 0 counts as a
    // malformed line.
    struct {
        std::string_view proto;
        zlv_int_t rc;
        zlv_uint_t version;
    } cases[] = {
        {"HTTP/1.0\r\n", ZLV_OK, 1000},
        {"HTTP/1.1\r\n", ZLV_OK, 1001},
        {"HTTP/1.1\n", ZLV_OK, 1001},
        {"HTTP/1.1   \r\n", ZLV_OK, 1001},
        {"HTTP/1.10\r\n", ZLV_OK, 1010},
        {"HTTP/1.999\r\n", ZLV_OK, 1999},
        {"HTTP/1.1000\r\n", ZLV_HTTP_PARSE_INVALID_REQUEST, 0},
        {"HTTP/2.0\r\n", ZLV_HTTP_PARSE_INVALID_VERSION, 0},
        {"HTTP/3.0\r\n", ZLV_HTTP_PARSE_INVALID_VERSION, 0},
        {"HTTP/10.0\r\n", ZLV_HTTP_PARSE_INVALID_VERSION, 0},
        {"HTTP/11.1\r\n", ZLV_HTTP_PARSE_INVALID_VERSION, 0},
        {"HTTP/01.1\r\n", ZLV_HTTP_PARSE_INVALID_REQUEST, 0},
        {"HTTP/0.9\r\n", ZLV_HTTP_PARSE_INVALID_REQUEST, 0},
        {"HTTP/1\r\n", ZLV_HTTP_PARSE_INVALID_REQUEST, 0},
        {"HTTP/1.\r\n", ZLV_HTTP_PARSE_INVALID_REQUEST, 0},
        {"HTTP/1.x\r\n", ZLV_HTTP_PARSE_INVALID_REQUEST, 0},
        {"HTTP/1.1 x\r\n", ZLV_HTTP_PARSE_INVALID_REQUEST, 0},
        {"HTTP/1.1\rx", ZLV_HTTP_PARSE_INVALID_REQUEST, 0},
        {"HTP/1.1\r\n", ZLV_HTTP_PARSE_INVALID_REQUEST, 0},
        {"http/1.1\r\n", ZLV_HTTP_PARSE_INVALID_REQUEST, 0},
        {"HTTP 1.1\r\n", ZLV_HTTP_PARSE_INVALID_REQUEST, 0},
    };
    for (auto &c : cases) {
        zlv_int_t rc;
        zlv_http_request_t *r = parse("GET / "s + std::string(c.proto), &rc);
        EXPECT_EQ(rc, c.rc) << c.proto;
        if (rc == ZLV_OK) {
            EXPECT_EQ(r->http_version, c.version) << c.proto;
        }
    }
}

TEST_F(RequestLine, Http09)
{
    // A line that ends after the target has no protocol and is taken as HTTP/0.9, where only GET
    // is accepted. Spaces between the target and the line end do no harm.
    struct {
        std::string_view line;
        zlv_int_t rc;
    } cases[] = {
        {"GET /\r\n", ZLV_OK},
        {"GET /\n", ZLV_OK},
        {"GET /a/b   \r\n", ZLV_OK},
        {"GET /a.b\n", ZLV_OK},
        {"GET /a?b\r\n", ZLV_OK},
        {"POST /\r\n", ZLV_HTTP_PARSE_INVALID_09_METHOD},
        {"HEAD /x\n", ZLV_HTTP_PARSE_INVALID_09_METHOD},
    };
    for (auto &c : cases) {
        zlv_int_t rc;
        zlv_http_request_t *r = parse(c.line, &rc);
        EXPECT_EQ(rc, c.rc) << c.line;
        // Holds for the refused methods too: the version is already recorded when the error is
        // returned.
        EXPECT_EQ(r->http_version, (zlv_uint_t) ZLV_HTTP_VERSION_9) << c.line;
        EXPECT_EQ(r->http_protocol.data, nullptr);
    }
}

TEST_F(RequestLine, AbsoluteForm)
{
    struct {
        std::string_view target;
        std::string_view schema, host, uri, args;
        bool empty_path;
    } cases[] = {
        {"http://example.com/a?b=1", "http", "example.com", "/a?b=1", "b=1", false},
        {"http://example.com/", "http", "example.com", "/", "", false},
        {"https://Example.COM:8443/x", "https", "Example.COM", "/x", "", false},
        // No path: the "/" after the scheme's ":" stands in for it.
        {"http://example.com", "http", "example.com", "/", "", false},
        {"http://example.com:80", "http", "example.com", "/", "", false},
        {"http://example.com?x=1", "http", "example.com", "?x=1", "x=1", true},
        {"http://h:81?x", "http", "h", "?x", "x", true},
        {"http://[::1]:8080/p", "http", "[::1]", "/p", "", false},
        {"http://[::1]/", "http", "[::1]", "/", "", false},
        {"h2c+x.y-z://h_1~!$&'()*+,;=%/", "h2c+x.y-z", "h_1~!$&'()*+,;=%", "/", "", false},
        {"http:///p", "http", "", "/p", "", false},
    };
    for (auto &c : cases) {
        zlv_int_t rc;
        zlv_http_request_t *r = parse("GET "s + std::string(c.target) + " HTTP/1.1\r\n", &rc);
        ASSERT_EQ(rc, ZLV_OK) << c.target;
        EXPECT_EQ(S(r->schema_start, r->schema_end), c.schema) << c.target;
        EXPECT_EQ(S(r->host_start, r->host_end), c.host) << c.target;
        EXPECT_EQ(S(r->uri_start, r->uri_end), c.uri) << c.target;
        // `args_start` is null when the target has no "?", and building a string from it would
        // then be undefined.
        EXPECT_EQ(r->args_start ? S(r->args_start, r->uri_end) : "", c.args) << c.target;
        EXPECT_EQ((bool) r->empty_path_in_uri, c.empty_path) << c.target;
    }

    // Among the refusals are a scheme that starts with a digit, a letter in the port, a bracket
    // that is not closed, text between the bracket and the slash, and a user part before "@".
    for (std::string_view bad :
         {"http:/x", "http:x", "ht~tp://h/", "1http://h/", "http://h:8a/", "http://[::1",
          "http://[::1]x/", "http://h\"/", "http://h@/", "http://[::1/", "http://h{/"})
    {
        zlv_int_t rc;
        parse("GET "s + std::string(bad) + " HTTP/1.1\r\n", &rc);
        EXPECT_EQ(rc, ZLV_HTTP_PARSE_INVALID_REQUEST) << bad;
    }
}

TEST_F(RequestLine, PathFlags)
{
    // `complex` marks a path that has to be normalised, for a doubled slash, a dot next to a
    // slash, a backslash or a "#". `quoted` marks a percent sign and `plus` a plus sign. A "#"
    // counts even after "?", since the fragment has to be cut off there as well.
    struct {
        std::string_view path;
        unsigned complex, quoted, plus;
        std::string_view ext, args;
    } cases[] = {
        {"/a/b.html", 0, 0, 0, "html", ""},
        {"/a.b/c", 0, 0, 0, "", ""},
        {"/a/b.tar.gz", 0, 0, 0, "gz", ""},
        {"/\x80\xff", 0, 0, 0, "", ""},
        {"/a//b", 1, 0, 0, "", ""},
        {"//", 1, 0, 0, "", ""},
        {"/./b", 1, 0, 0, "", ""},
        {"/a/../b", 1, 0, 0, "", ""},
        {"/a./b", 1, 0, 0, "", ""},
        {"/a\\b", 1, 0, 0, "", ""},
        {"/a#b", 1, 0, 0, "", ""},
        {"/a%20b", 0, 1, 0, "", ""},
        {"/%41", 0, 1, 0, "", ""},
        {"/a+b", 0, 0, 1, "", ""},
        {"/+", 0, 0, 1, "", ""},
        {"/a.b?x", 0, 0, 0, "b", "x"},
        // Nothing after "?" counts for the path.
        {"/a?x/../y%2f+", 0, 0, 0, "", "x/../y%2f+"},
        {"/?", 0, 0, 0, "", ""},
        {"/a?b#c", 1, 0, 0, "", "b#c"},
    };
    for (auto &c : cases) {
        zlv_int_t rc;
        zlv_http_request_t *r = parse("GET "s + std::string(c.path) + " HTTP/1.1\r\n", &rc);
        ASSERT_EQ(rc, ZLV_OK) << c.path;
        // The URI is the raw target, arguments included; nothing has been decoded at this point.
        EXPECT_EQ(S(r->uri_start, r->uri_end), c.path);
        EXPECT_EQ(r->complex_uri, c.complex) << c.path;
        EXPECT_EQ(r->quoted_uri, c.quoted) << c.path;
        EXPECT_EQ(r->plus_in_uri, c.plus) << c.path;
        // A path that goes through the decoder gets its extension there.
        std::string ext;
        if (r->uri_ext && !r->complex_uri && !r->quoted_uri) {
            // `args_start` is the byte after "?", so one less ends the extension before it:
            // "/a.b?x" gives "b".
            ext = S(r->uri_ext, r->args_start ? r->args_start - 1 : r->uri_end);
        }
        EXPECT_EQ(ext, c.ext) << c.path;
        EXPECT_EQ(r->args_start ? S(r->args_start, r->uri_end) : "", c.args) << c.path;
    }

    // The list names its element type because it mixes plain literals with a string_view. The one
    // with a NUL inside needs the "sv" suffix, or its length would be taken up to that NUL.
    for (std::string_view bad : std::initializer_list<std::string_view>{
             "/a\tb", "/a\x01", "/a\x7f", "/a\0b"sv, "/\x1f", "/a.b\x7f", "/a%\x7f", "x/a", "*"})
    {
        zlv_int_t rc;
        parse("GET "s + std::string(bad) + " HTTP/1.1\r\n", &rc);
        EXPECT_EQ(rc, ZLV_HTTP_PARSE_INVALID_REQUEST) << bad;
    }
}

TEST_F(RequestLine, ErrorLeavesPositionAtBadByte)
{
    input_t in("GET /a\x01 HTTP/1.1\r\n");
    zlv_http_request_t *r = fresh();
    EXPECT_EQ(zlv_http_parse_request_line(r, &in.b), ZLV_HTTP_PARSE_INVALID_REQUEST);
    // "GET /a" takes offsets 0 to 5, so the control byte is at 6. The position stays on it and
    // does not move past it.
    EXPECT_EQ(in.off(in.b.pos), 6);
    EXPECT_EQ(r->state, 0u);
}

TEST_F(RequestLine, ClientErrorTexts)
{
    // The table is indexed by the error code minus 10, so its order has to follow the order of the
    // codes.
    EXPECT_EQ(S(zlv_http_client_errors[ZLV_HTTP_PARSE_INVALID_METHOD - 10]),
              "client sent invalid method");
    EXPECT_EQ(S(zlv_http_client_errors[ZLV_HTTP_PARSE_INVALID_REQUEST - 10]),
              "client sent invalid request");
    EXPECT_EQ(S(zlv_http_client_errors[ZLV_HTTP_PARSE_INVALID_VERSION - 10]),
              "client sent invalid version");
    EXPECT_EQ(S(zlv_http_client_errors[ZLV_HTTP_PARSE_INVALID_09_METHOD - 10]),
              "client sent invalid method in HTTP/0.9 request");
}

// ---------------------------------------------------------------------------
// Header lines

struct hl_result_t {
    zlv_int_t rc;
    long pos, name_start, name_end, value_start, value_end;
    zlv_uint_t hash, index;
    unsigned invalid;
    // The whole array and not just the part in use. Bytes that were not written are zero in both
    // runs, so a stray write in either one shows up as a difference.
    std::string lowcase;

    bool operator==(const hl_result_t &) const = default;
};

class HeaderLine : public HttpParse {
  protected:
    hl_result_t
    snapshot(zlv_int_t rc, const input_t &in, zlv_http_request_t *r)
    {
        return {rc,
                in.off(in.b.pos),
                in.off(r->header_name_start),
                in.off(r->header_name_end),
                in.off(r->header_start),
                in.off(r->header_end),
                r->header_hash,
                r->lowcase_index,
                r->invalid_header,
                std::string((char *) r->lowcase_header, sizeof(r->lowcase_header))};
    }

    // One line, whole and byte by byte; the request stays for inspection.
    zlv_http_request_t *
    parse(std::string_view line, zlv_int_t *rc, zlv_uint_t underscores = 0, bool upstream = false)
    {
        // Stands for any upstream that is not null. It is really the address of the connection, so
        // it is good for a null test and nothing else; a parser that read through it would get
        // unrelated memory.
        auto *fake_upstream = reinterpret_cast<zlv_http_upstream_t *>(&conn);

        input_t whole(line);
        zlv_http_request_t *r = fresh();
        r->upstream = upstream ? fake_upstream : nullptr;
        *rc = zlv_http_parse_header_line(r, &whole.b, underscores);
        hl_result_t all = snapshot(*rc, whole, r);

        input_t piece(line);
        zlv_http_request_t *r2 = fresh();
        // Both runs need the same upstream setting, since it decides whether a status line among
        // the headers is skipped.
        r2->upstream = r->upstream;
        zlv_int_t rc2 = ZLV_AGAIN;
        piece.b.last = piece.b.pos;
        // Same byte-by-byte drive as for the request line. The loop stops at the first finished or
        // refused line, so later lines in the input stay unread in this run too.
        while (rc2 == ZLV_AGAIN && piece.b.last < piece.b.end) {
            piece.b.last++;
            rc2 = zlv_http_parse_header_line(r2, &piece.b, underscores);
        }
        EXPECT_EQ(snapshot(rc2, piece, r2), all) << "split input: " << line;

        keep.push_back(std::move(whole));
        return r;
    }

    std::string
    name(zlv_http_request_t *r)
    {
        return S(r->header_name_start, r->header_name_end);
    }
    // Meaningful after ZLV_OK only: for a refused line `header_end` points at the bad byte instead
    // of the end of a value.
    std::string
    value(zlv_http_request_t *r)
    {
        return S(r->header_start, r->header_end);
    }

    std::vector<input_t> keep;
};

TEST_F(HeaderLine, NameValueHashAndLowerCase)
{
    zlv_int_t rc;
    zlv_http_request_t *r = parse("Host: Example.com\r\nX: y\r\n", &rc);
    ASSERT_EQ(rc, ZLV_OK);
    EXPECT_EQ(name(r), "Host");
    EXPECT_EQ(value(r), "Example.com");
    // The hash is taken over the lower-case name, so "Host" and "host" find the same entry.
    EXPECT_EQ(r->header_hash, zlv_hash_key((u_char *) "host", 4));
    EXPECT_EQ(r->lowcase_index, 4u);
    EXPECT_EQ(std::string((char *) r->lowcase_header, 4), "host");
    EXPECT_FALSE(r->invalid_header);
    EXPECT_EQ(S(keep.back().b.pos, keep.back().b.last), "X: y\r\n");
    EXPECT_EQ(r->state, 0u);
}

TEST_F(HeaderLine, ValueForms)
{
    // Spaces around the value are trimmed, while those inside it are kept, as in "b c  d". Tabs
    // and high bytes inside a value pass unchanged, and an empty value is allowed. An extra CR
    // before the line end is dropped.
    struct {
        std::string_view line;
        std::string_view value;
    } cases[] = {
        {"A: b\r\n", "b"},        {"A:b\r\n", "b"},
        {"A:    b    \r\n", "b"}, {"A: b\n", "b"},
        {"A: b  \n", "b"},        {"A: b c  d\r\n", "b c  d"},
        {"A: b\tc\r\n", "b\tc"},  {"A:\r\n", ""},
        {"A:   \r\n", ""},        {"A:\n", ""},
        {"A: b\r\r\n", "b"},      {"A: \x80\xff\r\n", "\x80\xff"},
        {"A: x:y\r\n", "x:y"},
    };
    for (auto &c : cases) {
        zlv_int_t rc;
        zlv_http_request_t *r = parse(c.line, &rc);
        ASSERT_EQ(rc, ZLV_OK) << c.line;
        EXPECT_EQ(name(r), "A");
        EXPECT_EQ(value(r), c.value) << c.line;
        // Each case is a single line, so a successful parse has to use it up completely.
        EXPECT_EQ(S(keep.back().b.pos, keep.back().b.last), "") << c.line;
    }
}

TEST_F(HeaderLine, EndOfHeader)
{
    // An empty line has its own code, so that a caller can tell the end of the headers from one
    // more header. The position moves past it.
    for (std::string_view line : {"\r\n", "\n"}) {
        zlv_int_t rc;
        parse(line, &rc);
        EXPECT_EQ(rc, ZLV_HTTP_PARSE_HEADER_DONE);
        EXPECT_EQ(keep.back().b.pos, keep.back().b.last);
    }

    zlv_int_t rc;
    parse("\rX", &rc);
    EXPECT_EQ(rc, ZLV_HTTP_PARSE_INVALID_HEADER);
}

TEST_F(HeaderLine, SeveralLinesFromOneBuffer)
{
    input_t in("A: 1\r\nBb: 22\nC:3\r\n\r\nbody");
    zlv_http_request_t *r = fresh();
    std::vector<std::string> got;
    zlv_int_t rc;
    // The request is not reset between lines. That works only because each ZLV_OK leaves the state
    // at 0 and the next call records a new name and value. The empty line ends the loop, and the
    // body stays untouched.
    while ((rc = zlv_http_parse_header_line(r, &in.b, 0)) == ZLV_OK) {
        got.push_back(name(r) + "=" + value(r));
    }
    EXPECT_EQ(rc, ZLV_HTTP_PARSE_HEADER_DONE);
    EXPECT_EQ(got, (std::vector<std::string>{"A=1", "Bb=22", "C=3"}));
    EXPECT_EQ(S(in.b.pos, in.b.last), "body");
}

TEST_F(HeaderLine, RefusedLines)
{
    struct {
        std::string_view line;
        long bad; // offset of the byte header_end must point at
    } cases[] = {
        {" folded\r\n", 0},
        {"\tfolded\r\n", 0},
        {":x\r\n", 0},
        {"\x7fX: y\r\n", 0},
        {"Bad Name: x\r\n", 3},
        {"Na\x01me: x\r\n", 2},
        {"Name\r\n", 4},
        {"Name\n", 4},
        {"A\x7f: b\r\n", 1},
        // NUL and a bare CR never get into a value.
        {"A: b\0c\r\n"sv, 4},
        {"A:\0\r\n"sv, 2},
        {"A: b \0\r\n"sv, 5},
        {"A: b\rc\r\n", 5},
        {"A:\rc\r\n", 3},
    };
    for (auto &c : cases) {
        zlv_int_t rc;
        zlv_http_request_t *r = parse(c.line, &rc);
        EXPECT_EQ(rc, ZLV_HTTP_PARSE_INVALID_HEADER) << c.line;
        // `header_end` and the buffer position both stop at the first byte that does not fit. In
        // "A: b\rc" that is the "c" at 5 and not the CR at 4, because a CR is wrong only once
        // something other than a line end follows it.
        EXPECT_EQ(keep.back().off(r->header_end), c.bad) << c.line;
        EXPECT_EQ(keep.back().off(keep.back().b.pos), c.bad) << c.line;
        // The name start is recorded even for a refused line, so the text read so far can be found
        // between it and `header_end`.
        EXPECT_EQ(keep.back().off(r->header_name_start), 0) << c.line;
        EXPECT_EQ(r->state, 0u);
    }
}

TEST_F(HeaderLine, InvalidNameBytesAreFlaggedNotRefused)
{
    struct {
        std::string_view line;
        // Nonzero makes the underscore an ordinary name byte; with 0 it only marks the header as
        // invalid.
        zlv_uint_t underscores;
        unsigned invalid;
        std::string_view hashed; // what the hash covers
    } cases[] = {
        {"X_Y: 1\r\n", 0, 1, "xy"},
        {"X_Y: 1\r\n", 1, 0, "x_y"},
        {"_X: 1\r\n", 0, 1, "x"},
        {"_X: 1\r\n", 1, 0, "_x"},
        {"X\x80Y: 1\r\n", 0, 1, "xy"},
        {"X.Y: 1\r\n", 1, 1, "xy"},
        {"\xffZ: 1\r\n", 0, 1, "z"},
        {"A-9: 1\r\n", 0, 0, "a-9"},
        // A status line among the headers of a client request is only a
        // strange name.
        {"HTTP/1.1: 1\r\n", 0, 1, "http11"},
    };
    for (auto &c : cases) {
        zlv_int_t rc;
        zlv_http_request_t *r = parse(c.line, &rc, c.underscores);
        ASSERT_EQ(rc, ZLV_OK) << c.line;
        EXPECT_EQ(r->invalid_header, c.invalid) << c.line;
        // Bytes that are not allowed are left out of the hash and not replaced: "X_Y" hashes as
        // "xy" without underscores and as "x_y" with them.
        EXPECT_EQ(r->header_hash, zlv_hash_key((u_char *) c.hashed.data(), c.hashed.size()))
            << c.line;
        EXPECT_EQ(value(r), "1");
        // The lower-case copy is checked only for names without a flag, where it has to equal the
        // whole name.
        if (!c.invalid) {
            EXPECT_EQ(r->lowcase_index, c.hashed.size());
            EXPECT_EQ(std::string((char *) r->lowcase_header, c.hashed.size()), c.hashed);
        }
    }
}

TEST_F(HeaderLine, LongNameHashesEveryByte)
{
    std::string n = "X-A-Rather-Long-Header-Name-Of-Forty-By";
    n += "X";
    // The name has to be longer than the 32-byte copy for this test to mean anything, so the
    // length is asserted first.
    ASSERT_EQ(n.size(), 40u);
    zlv_int_t rc;
    zlv_http_request_t *r = parse(n + ": v\r\n", &rc);
    ASSERT_EQ(rc, ZLV_OK);
    EXPECT_EQ(name(r), n);
    // The _lc variant lowers each byte while hashing, so the name can be passed as it was sent.
    // The parser's hash has to cover all 40 bytes and not just those that the copy can hold.
    EXPECT_EQ(r->header_hash, zlv_hash_key_lc((u_char *) n.data(), n.size()));
    // The 32-byte copy wrapped, so the index can not pass for the length.
    EXPECT_EQ(r->lowcase_index, 8u);
    // 40 bytes in a 32-byte ring leave the index at 8. Code that compares the index with the name
    // length can tell from this that the copy is not complete.
    EXPECT_NE(r->lowcase_index, n.size());
}

TEST_F(HeaderLine, StrayStatusLineSkippedForUpstream)
{
    zlv_int_t rc;
    // The last argument sets an upstream. One call passes over the whole status line and returns
    // the header after it, so the caller does not see the skipped line.
    zlv_http_request_t *r = parse("HTTP/1.1 200 OK\r\nServer: x\r\n", &rc, 1, true);
    ASSERT_EQ(rc, ZLV_OK);
    EXPECT_EQ(name(r), "Server");
    EXPECT_EQ(value(r), "x");

    // Only a name of exactly "HTTP" starts the skip.
    r = parse("HTTPS/1.1 200 OK\r\n", &rc, 1, true);
    // "HTTPS" is read as an ordinary name, and the space after "1.1" can not be part of one.
    EXPECT_EQ(rc, ZLV_HTTP_PARSE_INVALID_HEADER);

    // The same line without an upstream is not skipped and fails at the space.
    r = parse("HTTP/1.1 200 OK\r\n", &rc, 1, false);
    EXPECT_EQ(rc, ZLV_HTTP_PARSE_INVALID_HEADER);
}

// ---------------------------------------------------------------------------
// Path classification (HTTP/2 ":path")

TEST_F(HttpParse, ParseUri)
{
    // The flags mean the same as in PathFlags. The path has to begin with "/", so an empty path,
    // "*" and a relative path are errors, and a space or control byte is refused in the arguments
    // as well.
    struct {
        std::string_view path;
        zlv_int_t rc;
        unsigned complex, quoted, plus;
        std::string_view args;
    } cases[] = {
        {"/", ZLV_OK, 0, 0, 0, ""},         {"/a/b.c", ZLV_OK, 0, 0, 0, ""},
        {"/a//b", ZLV_OK, 1, 0, 0, ""},     {"/a/./b", ZLV_OK, 1, 0, 0, ""},
        {"/a./b", ZLV_OK, 1, 0, 0, ""},     {"/\\a", ZLV_OK, 1, 0, 0, ""},
        {"/a\\b", ZLV_OK, 1, 0, 0, ""},     {"/a%41", ZLV_OK, 0, 1, 0, ""},
        {"/+a", ZLV_OK, 0, 0, 1, ""},       {"/a?b=c", ZLV_OK, 0, 0, 0, "b=c"},
        {"/a?b#c", ZLV_OK, 1, 0, 0, "b#c"}, {"/\x80", ZLV_OK, 0, 0, 0, ""},
        {"", ZLV_ERROR, 0, 0, 0, ""},       {"a/b", ZLV_ERROR, 0, 0, 0, ""},
        {"*", ZLV_ERROR, 0, 0, 0, ""},      {"/a b", ZLV_ERROR, 0, 0, 0, ""},
        {"/a?b c", ZLV_ERROR, 0, 0, 0, ""}, {"/a\x7f", ZLV_ERROR, 0, 0, 0, ""},
        {"/a\r\n", ZLV_ERROR, 0, 0, 0, ""},
    };
    for (auto &c : cases) {
        input_t in(c.path);
        zlv_http_request_t *r = fresh();
        // This parser takes no buffer. It reads from `uri_start` to `uri_end`, so both have to be
        // set before the call.
        r->uri_start = in.b.pos;
        r->uri_end = in.b.last;
        EXPECT_EQ(zlv_http_parse_uri(r), c.rc) << c.path;
        if (c.rc != ZLV_OK) {
            continue;
        }
        EXPECT_EQ(r->complex_uri, c.complex) << c.path;
        EXPECT_EQ(r->quoted_uri, c.quoted) << c.path;
        EXPECT_EQ(r->plus_in_uri, c.plus) << c.path;
        EXPECT_EQ(r->args_start ? S(r->args_start, r->uri_end) : "", c.args) << c.path;
    }
}

// ---------------------------------------------------------------------------
// Path decoding

class ComplexUri : public HttpParse {
  protected:
    // The strings are copies, because the buffer they are decoded into is freed when decode()
    // returns.
    struct decoded_t {
        zlv_int_t rc;
        std::string uri, exten, args;
        bool plus;
    };

    // Parses "GET <target> HTTP/1.1", then decodes the path into a buffer of
    // exactly the size request reading allocates for it.
    decoded_t
    decode(std::string_view target, zlv_uint_t merge_slashes)
    {
        input_t in("GET "s + std::string(target) + " HTTP/1.1\r\n");
        zlv_http_request_t *r = fresh();
        zlv_int_t rc = zlv_http_parse_request_line(r, &in.b);
        EXPECT_EQ(rc, ZLV_OK) << target;
        if (rc != ZLV_OK) {
            return {rc, "", "", "", false};
        }

        // Length of the raw path without the "?": for "/a?x" `args_start` is 3 bytes after
        // `uri_start`, so 2 remain.
        size_t len = r->args_start ? r->args_start - 1 - r->uri_start : r->uri_end - r->uri_start;
        if (r->empty_path_in_uri) {
            len++;
        }
        std::unique_ptr<u_char[]> out(new u_char[len ? len : 1]);
        // The decoder writes to `uri.data` and sets only the length itself, so the output has to
        // be in place before the call.
        r->uri.data = out.get();

        rc = zlv_http_parse_complex_uri(r, merge_slashes);
        // Read after decoding, since an escaped plus is noticed only there.
        decoded_t d{rc, "", "", "", (bool) r->plus_in_uri};
        if (rc == ZLV_OK) {
            // Decoding may shorten a path but not lengthen it; the buffer size above depends on
            // that.
            EXPECT_LE(r->uri.len, len) << target;
            d.uri = S(r->uri);
            d.exten = S(r->exten);
            // The arguments are in one of two places: up to `uri_end` while `args_start` is set,
            // and in `r->args` once it is null. With no arguments at all, both give an empty
            // string.
            if (r->args_start) {
                d.args = S(r->args_start, r->uri_end);
            } else {
                d.args = S(r->args);
            }
        }
        return d;
    }
};

TEST_F(ComplexUri, Decoding)
{
    constexpr zlv_int_t BAD = ZLV_HTTP_PARSE_INVALID_REQUEST;
    // Escapes are decoded before dot segments are resolved, so "/a%2f..%2fb" becomes "/b" just
    // like its plain form, and a path that climbs above the root is refused either way. Decoding
    // happens once: "%25b" gives "%b" and is not read again. A single dot at the end of a segment
    // is dropped, as in "/a./b", while "/a../b" stays as it is.
    struct {
        std::string_view target;
        // Nonzero joins repeated slashes: "/a//b" gives "/a/b" with 1 and stays unchanged with 0.
        zlv_uint_t merge;
        zlv_int_t rc;
        std::string_view uri, exten, args;
    } cases[] = {
        // Dot segments.
        {"/a/./b/../c", 1, ZLV_OK, "/a/c", "", ""},
        {"/a/b/..", 1, ZLV_OK, "/a/", "", ""},
        {"/a/..", 1, ZLV_OK, "/", "", ""},
        {"/a/.", 1, ZLV_OK, "/a/", "", ""},
        {"/./", 1, ZLV_OK, "/", "", ""},
        {"/a/./", 1, ZLV_OK, "/a/", "", ""},
        {"/a/b/../../c", 1, ZLV_OK, "/c", "", ""},
        {"/a./b", 1, ZLV_OK, "/a/b", "", ""},
        {"/a../b", 1, ZLV_OK, "/a../b", "", ""},
        {"/.a/b", 1, ZLV_OK, "/.a/b", "", ""},
        {"/a/..b", 1, ZLV_OK, "/a/..b", "", ""},
        {"/../a", 1, BAD, "", "", ""},
        {"/..", 1, BAD, "", "", ""},
        {"/a/../..", 1, BAD, "", "", ""},
        {"/a/../../b", 1, BAD, "", "", ""},
        // Slashes and backslashes.
        {"/a//b", 1, ZLV_OK, "/a/b", "", ""},
        {"/a//b", 0, ZLV_OK, "/a//b", "", ""},
        {"//a", 0, ZLV_OK, "//a", "", ""},
        {"/a\\b", 1, ZLV_OK, "/a/b", "", ""},
        {"/a\\", 1, ZLV_OK, "/a", "", ""},
        {"/a\\\\b", 1, ZLV_OK, "/a/b", "", ""},
        {"/a\\..\\b", 1, ZLV_OK, "/b", "", ""},
        // Escapes.
        {"/a%20b", 1, ZLV_OK, "/a b", "", ""},
        {"/a%2fb", 1, ZLV_OK, "/a/b", "", ""},
        {"/a%2Fb", 1, ZLV_OK, "/a/b", "", ""},
        {"/a%25b", 1, ZLV_OK, "/a%b", "", ""},
        {"/a%23b", 1, ZLV_OK, "/a#b", "", ""},
        {"/a%3fb", 1, ZLV_OK, "/a?b", "", ""},
        {"/a%5cb", 1, ZLV_OK, "/a/b", "", ""},
        {"/a%5c", 1, ZLV_OK, "/a", "", ""},
        {"/%2e%2e/a", 1, BAD, "", "", ""},
        {"/a/%2e%2e/b", 1, ZLV_OK, "/b", "", ""},
        {"/a%2f..%2fb", 1, ZLV_OK, "/b", "", ""},
        {"/a%2f%2e%2e%2f%2e%2e%2fetc", 1, BAD, "", "", ""},
        {"/.%2e/", 1, BAD, "", "", ""},
        {"/a%2e/b", 1, ZLV_OK, "/a/b", "", ""},
        {"/%e4%bd%a0", 1, ZLV_OK, "/\xe4\xbd\xa0", "", ""},
        {"/a%0d%0a", 1, ZLV_OK, "/a\r\n", "", ""},
        {"/a%00", 1, BAD, "", "", ""},
        {"/a%00b", 1, BAD, "", "", ""},
        {"/a%", 1, BAD, "", "", ""},
        {"/a%2", 1, BAD, "", "", ""},
        {"/a%zz", 1, BAD, "", "", ""},
        {"/a%2z", 1, BAD, "", "", ""},
        {"/a%%41", 1, BAD, "", "", ""},
        // Extensions.
        {"//file.tar.gz", 1, ZLV_OK, "/file.tar.gz", "gz", ""},
        {"/x//a.b/c", 1, ZLV_OK, "/x/a.b/c", "", ""},
        {"/x//a.", 1, ZLV_OK, "/x/a.", "", ""},
        {"/x//a%2ehtml", 1, ZLV_OK, "/x/a.html", "html", ""},
        // Arguments and fragments.
        {"/a/..?x=1", 1, ZLV_OK, "/", "", "x=1"},
        {"/a/.?x", 1, ZLV_OK, "/a/", "", "x"},
        {"/a%20?x", 1, ZLV_OK, "/a ", "", "x"},
        {"/a?x#y", 1, ZLV_OK, "/a", "", "x"},
        {"/a?x=/../%00", 1, ZLV_OK, "/a", "", "x=/../%00"},
        {"/a#frag", 1, ZLV_OK, "/a", "", ""},
        {"/a/.#f", 1, ZLV_OK, "/a/", "", ""},
        {"/a/b/..#f", 1, ZLV_OK, "/a/", "", ""},
        // An absolute URI without path.
        {"http://h?x=1", 1, ZLV_OK, "/", "", "x=1"},
        {"http://h:80?x#y", 1, ZLV_OK, "/", "", "x"},
    };
    for (auto &c : cases) {
        decoded_t d = decode(c.target, c.merge);
        EXPECT_EQ(d.rc, c.rc) << c.target;
        // A refused path leaves no defined output, so only the code is compared.
        if (c.rc != ZLV_OK) {
            continue;
        }
        EXPECT_EQ(d.uri, c.uri) << c.target;
        EXPECT_EQ(d.exten, c.exten) << c.target;
        EXPECT_EQ(d.args, c.args) << c.target;
    }
}

TEST_F(ComplexUri, PlusIsNoticedPlainAndDecoded)
{
    // Each call decodes with a new request, so a flag can not carry over from one line to the
    // next. "%2B" sets the flag in the decoder; in "//a+b" it comes from the request line parser
    // and has to survive decoding.
    EXPECT_TRUE(decode("/a%2Bb", 1).plus);
    EXPECT_EQ(decode("/a%2Bb", 1).uri, "/a+b");
    EXPECT_TRUE(decode("//a+b", 1).plus);
    EXPECT_FALSE(decode("//a%20b", 1).plus);
}

// ---------------------------------------------------------------------------
// Status line

struct sl_result_t {
    zlv_int_t rc;
    // `start` and `end` enclose the status text from the code on, without the line end. They stay
    // 0 for a refused line, where only the code, the position and the line start are compared.
    long pos, line_start, start, end;
    zlv_uint_t version, code;

    bool operator==(const sl_result_t &) const = default;
};

class StatusLine : public HttpParse {
  protected:
    sl_result_t
    parse(std::string_view line)
    {
        // Runs the parser over one input, either in a single call or with one more byte per call.
        // Each run has its own request and status record, because the progress between calls is
        // kept there.
        auto run = [&](input_t &in, bool bytewise) {
            zlv_http_request_t *r = fresh();
            zlv_http_status_t st{};
            zlv_int_t rc;
            if (bytewise) {
                rc = ZLV_AGAIN;
                in.b.last = in.b.pos;
                while (rc == ZLV_AGAIN && in.b.last < in.b.end) {
                    in.b.last++;
                    rc = zlv_http_parse_status_line(r, &in.b, &st);
                }
            } else {
                rc = zlv_http_parse_status_line(r, &in.b, &st);
            }
            sl_result_t res{rc, in.off(in.b.pos), in.off(st.line_start), 0, 0, 0, 0};
            // The status fields are taken over on success only. After an error they may hold
            // half-read values, which the test does not define.
            if (rc == ZLV_OK) {
                res.start = in.off(st.start);
                res.end = in.off(st.end);
                res.version = st.http_version;
                res.code = st.code;
            }
            return res;
        };

        input_t whole(line), piece(line);
        sl_result_t all = run(whole, false);
        EXPECT_EQ(run(piece, true), all) << line;
        return all;
    }
};

TEST_F(StatusLine, Lines)
{
    // Versions are stored as on the request line, so "999.999" gives 999999, but a major number
    // above 1 is accepted here. The code has to be exactly three digits, followed by a space, a
    // dot or the line end; the reason text may be missing.
    struct {
        std::string_view line;
        zlv_int_t rc;
        zlv_uint_t version, code;
        std::string_view text; // start .. end
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", ZLV_OK, 1001, 200, "200 OK"},
        {"HTTP/1.0 404 Not Found\n", ZLV_OK, 1000, 404, "404 Not Found"},
        {"HTTP/1.0 404\r\n", ZLV_OK, 1000, 404, "404"},
        {"HTTP/1.0 404\n", ZLV_OK, 1000, 404, "404"},
        {"HTTP/1.1   301 Moved\r\n", ZLV_OK, 1001, 301, "301 Moved"},
        {"HTTP/1.1 200.\r\n", ZLV_OK, 1001, 200, "200."},
        {"HTTP/1.1 200 \r\r\n", ZLV_ERROR, 0, 0, ""},
        {"HTTP/2.0 200 OK\r\n", ZLV_OK, 2000, 200, "200 OK"},
        {"HTTP/999.999 599 x\r\n", ZLV_OK, 999999, 599, "599 x"},
        {"HTTP/1000.1 200\r\n", ZLV_ERROR, 0, 0, ""},
        {"HTTP/1.1000 200\r\n", ZLV_ERROR, 0, 0, ""},
        {"HTTP/0.9 200\r\n", ZLV_ERROR, 0, 0, ""},
        {"HTTP/1.1 20 OK\r\n", ZLV_ERROR, 0, 0, ""},
        {"HTTP/1.1 2000\r\n", ZLV_ERROR, 0, 0, ""},
        {"HTTP/1.1 abc\r\n", ZLV_ERROR, 0, 0, ""},
        {"HTTP/1.1\r\n", ZLV_ERROR, 0, 0, ""},
        {"HTTP/1.1 200 OK\rX", ZLV_ERROR, 0, 0, ""},
        {"ICY 200 OK\r\n", ZLV_ERROR, 0, 0, ""},
        {"http/1.1 200 OK\r\n", ZLV_ERROR, 0, 0, ""},
    };
    for (auto &c : cases) {
        sl_result_t res = parse(c.line);
        EXPECT_EQ(res.rc, c.rc) << c.line;
        // The start of the line is recorded for refused lines as well.
        EXPECT_EQ(res.line_start, 0) << c.line;
        if (c.rc != ZLV_OK) {
            continue;
        }
        EXPECT_EQ(res.version, c.version) << c.line;
        EXPECT_EQ(res.code, c.code) << c.line;
        // The offsets refer to the input copy, which has the same bytes as the literal, so the
        // literal can be cut with them.
        EXPECT_EQ(std::string(c.line.substr(res.start, res.end - res.start)), c.text) << c.line;
        EXPECT_EQ(res.pos, (long) c.line.size()) << c.line;
    }
}

// ---------------------------------------------------------------------------
// Chunked bodies

class Chunked : public HttpParse {
  protected:
    struct body_t {
        zlv_int_t rc;
        std::string data;
        // Bytes of chunk extensions and trailer lines, without line ends. The byte that ends the
        // size is not counted either: "a;ext=1" gives 5, "5\t;x" gives 2, and the trailer
        // "Trailer: x" gives 10.
        zlv_off_t count;
        std::string rest; // what follows the body
    };

    // Decodes a whole body, feeding `piece` bytes more at a time (0: all).
    body_t
    decode(std::string_view in_text, size_t piece = 0)
    {
        input_t in(in_text);
        zlv_http_request_t *r = fresh();
        // A zeroed context is the start of a body. It carries the state, the size left in the
        // chunk and the count from one call to the next.
        zlv_http_chunked_t ctx{};
        body_t out{ZLV_AGAIN, "", 0, ""};

        // With `piece` 0 the whole input is visible from the start; otherwise nothing is, and each
        // turn below adds up to `piece` bytes.
        in.b.last = piece ? in.b.pos : in.b.end;
        for (;;) {
            if (piece && in.b.last < in.b.end) {
                in.b.last = std::min(in.b.last + piece, in.b.end);
            }
            zlv_int_t rc = zlv_http_parse_chunked(r, &in.b, &ctx);
            // ZLV_OK means that chunk data begins at `pos`. The parser does not step over the data
            // itself: the caller takes what has arrived, at most ctx.size bytes, and lowers
            // ctx.size by that amount. Moving the position without the size, or the other way
            // round, would lose the end of the chunk.
            if (rc == ZLV_OK) {
                EXPECT_GT(ctx.size, 0);
                size_t n = std::min((size_t) ctx.size, (size_t) (in.b.last - in.b.pos));
                out.data.append((char *) in.b.pos, n);
                in.b.pos += n;
                ctx.size -= n;
                continue;
            }
            // Asking for more is normal while input is still held back, and the parser then has to
            // expect at least one byte. Once everything is visible, ZLV_AGAIN is the final answer.
            if (rc == ZLV_AGAIN && in.b.last < in.b.end) {
                EXPECT_GT(ctx.length, 0);
                continue;
            }
            out.rc = rc;
            break;
        }
        if (out.rc == ZLV_DONE) {
            // A finished body leaves the context ready for the next one.
            EXPECT_EQ(ctx.state, 0u);
        }
        out.count = ctx.count;
        // Goes to `end` and not to `last`, so it includes bytes that were not shown to the parser
        // yet.
        out.rest = S(in.b.pos, in.b.end);
        return out;
    }
};

TEST_F(Chunked, Bodies)
{
    // Sizes are hexadecimal in either case and may have leading zeros: "A" is ten bytes. A bare LF
    // works wherever CRLF does, but a CR without LF is an error. `data` and `count` are checked
    // for refused bodies too and hold what was read before the error.
    struct {
        std::string_view body;
        zlv_int_t rc;
        std::string_view data;
        zlv_off_t count;
    } cases[] = {
        {"5\r\nhello\r\n0\r\n\r\n", ZLV_DONE, "hello", 0},
        {"5\nhello\n0\n\n", ZLV_DONE, "hello", 0},
        {"0\r\n\r\n", ZLV_DONE, "", 0},
        {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", ZLV_DONE, "abcde", 0},
        {"0005\r\nhello\r\n000\r\n\r\n", ZLV_DONE, "hello", 0},
        {"A\r\n0123456789\r\n0\r\n\r\n", ZLV_DONE, "0123456789", 0},
        {"a;ext=1\r\n0123456789\r\n0\r\n\r\n", ZLV_DONE, "0123456789", 5},
        {"5 \r\nhello\r\n0\r\n\r\n", ZLV_DONE, "hello", 0},
        {"5\t;x\r\nhello\r\n0\r\n\r\n", ZLV_DONE, "hello", 2},
        {"0;abcde\r\n\r\n", ZLV_DONE, "", 5},
        {"0\r\nTrailer: x\r\n\r\n", ZLV_DONE, "", 10},
        {"0\r\nA: 1\nB: 2\r\n\n", ZLV_DONE, "", 8},
        {"x\r\n", ZLV_ERROR, "", 0},
        {"\r\n", ZLV_ERROR, "", 0},
        {"-1\r\n", ZLV_ERROR, "", 0},
        {"5x\r\n", ZLV_ERROR, "", 0},
        {"5\rX", ZLV_ERROR, "", 0},
        {"5\r\nhelloX\r\n", ZLV_ERROR, "hello", 0},
        {"5\r\nhello\rX", ZLV_ERROR, "hello", 0},
        {"0\rX", ZLV_ERROR, "", 0},
        {"0\r\n\rX", ZLV_ERROR, "", 0},
        {"0\r\nA\rX", ZLV_ERROR, "", 1},
        {"0;x\rX", ZLV_ERROR, "", 1},
        // 16 hex digits from 8 on do not fit an offset.
        {"8000000000000000\r\n", ZLV_ERROR, "", 0},
        {"ffffffffffffffffff\r\n", ZLV_ERROR, "", 0},
        // Nor does a size whose framing would pass the largest offset.
        {"7fffffffffffffff\r\n", ZLV_ERROR, "", 0},
        {"7ffffffffffffffb\r\n", ZLV_ERROR, "", 0},
    };
    for (auto &c : cases) {
        // Pieces of 1, 2 and 7 bytes put the breaks in different places, inside sizes, line ends
        // and data, and the outcome must not depend on them.
        for (size_t piece : {0, 1, 2, 7}) {
            body_t b = decode(c.body, piece);
            EXPECT_EQ(b.rc, c.rc) << c.body << " piece " << piece;
            EXPECT_EQ(b.data, c.data) << c.body << " piece " << piece;
            EXPECT_EQ(b.count, c.count) << c.body << " piece " << piece;
            if (c.rc == ZLV_DONE) {
                EXPECT_EQ(b.rest, "") << c.body;
            }
        }
    }
}

TEST_F(Chunked, StopsRightAfterTheBody)
{
    body_t b = decode("1\r\nx\r\n0\r\n\r\nGET / HTTP/1.1\r\n");
    EXPECT_EQ(b.rc, ZLV_DONE);
    EXPECT_EQ(b.data, "x");
    EXPECT_EQ(b.rest, "GET / HTTP/1.1\r\n");
}

TEST_F(Chunked, LargestSizeThatFits)
{
    // 2^63 - 6: the data can not arrive, but the framing still fits.
    input_t in("7ffffffffffffffa\r\n");
    zlv_http_request_t *r = fresh();
    zlv_http_chunked_t ctx{};
    // The size line is complete but no data has come, so the answer is to wait and not an error.
    EXPECT_EQ(zlv_http_parse_chunked(r, &in.b, &ctx), ZLV_AGAIN);
    // Before the line feed of the size line the parser expects the size plus 5: that line feed,
    // and "\n0\n\n" after the data. 2^63 - 6 plus 5 is exactly INT64_MAX; one more would overflow,
    // which is why Bodies refuses the size ending in "fb".
    EXPECT_EQ(ctx.size, INT64_MAX - 5);
    // With the size line read, 4 bytes of framing remain, so the length is the size plus 4.
    EXPECT_EQ(ctx.length, INT64_MAX - 1);
}

TEST_F(Chunked, LeastBytesStillExpected)
{
    // `length` is the smallest number of bytes that can still complete the body, counting each
    // line end as a bare LF. An empty prefix needs "0\n\n", which is 3. After "5" it is 10: a line
    // feed, five data bytes and "\n0\n\n". Inside a trailer line it is 2, one LF for that line and
    // one for the empty line.
    struct {
        std::string_view prefix;
        zlv_off_t length;
    } cases[] = {
        {"", 3},           {"5", 10},           {"5;e", 10},   {"5\r", 10},     {"5\r\n", 9},
        {"5\r\nhe", 0}, // data is returned, see below
        {"5\r\nhello", 4}, {"5\r\nhello\r", 4}, {"0", 2},      {"0;e", 2},      {"0\r", 2},
        {"0\r\n", 1},      {"0\r\n\r", 1},      {"0\r\nA", 2}, {"0\r\nA\r", 2},
    };
    for (auto &c : cases) {
        input_t in(c.prefix);
        zlv_http_request_t *r = fresh();
        zlv_http_chunked_t ctx{};
        zlv_int_t rc;
        // Takes the data that the prefix holds, so that the last call ends in ZLV_AGAIN with the
        // length for the remainder.
        while ((rc = zlv_http_parse_chunked(r, &in.b, &ctx)) == ZLV_OK) {
            size_t n = std::min((size_t) ctx.size, (size_t) (in.b.last - in.b.pos));
            in.b.pos += n;
            ctx.size -= n;
        }
        EXPECT_EQ(rc, ZLV_AGAIN) << c.prefix;
        if (c.length) {
            EXPECT_EQ(ctx.length, c.length) << c.prefix;
        } else {
            // After "5\r\nhe" two of the five bytes are gone, so ctx.size is 3 and the length has
            // to be 7.
            EXPECT_EQ(ctx.length, ctx.size + 4) << c.prefix;
        }
    }
}

// ---------------------------------------------------------------------------
// Unsafe URIs

TEST_F(HttpParse, UnsafeUri)
{
    // Two dots are refused only as a whole segment, between slashes, backslashes or the ends of
    // the path; "/a..b" and "/..a" pass. The test is made on the decoded path as well. The
    // arguments are split off but neither decoded nor searched for dots, so "c%20d" and "../b"
    // stay as they are.
    struct {
        std::string_view in;
        zlv_int_t rc;
        std::string_view uri, args;
    } cases[] = {
        {"/a/b", ZLV_OK, "/a/b", "-"},
        {"/a/b?x=1", ZLV_OK, "/a/b", "x=1"},
        {"/a?", ZLV_OK, "/a", ""},
        {"/a?../b", ZLV_OK, "/a", "../b"},
        {"/a..b", ZLV_OK, "/a..b", "-"},
        {"/a/..b", ZLV_OK, "/a/..b", "-"},
        {"/a/b..", ZLV_OK, "/a/b..", "-"},
        {"/..a", ZLV_OK, "/..a", "-"},
        {"/.a/./b", ZLV_OK, "/.a/./b", "-"},
        {"..a", ZLV_OK, "..a", "-"},
        {"/a%20b", ZLV_OK, "/a b", "-"},
        {"/a%20b?c%20d", ZLV_OK, "/a b", "c%20d"},
        {"/a%2e%2eb", ZLV_OK, "/a..b", "-"},
        {"", ZLV_ERROR, "", ""},
        {"?x", ZLV_ERROR, "", ""},
        {"..", ZLV_ERROR, "", ""},
        {"../a", ZLV_ERROR, "", ""},
        {"..\\a", ZLV_ERROR, "", ""},
        {"/a/..", ZLV_ERROR, "", ""},
        {"/a/../b", ZLV_ERROR, "", ""},
        {"/a\\..\\b", ZLV_ERROR, "", ""},
        {"/a/..\\", ZLV_ERROR, "", ""},
        {"/a\0b"sv, ZLV_ERROR, "", ""},
        // Escapes can not hide what is refused plain.
        {"/%2e%2e/a", ZLV_ERROR, "", ""},
        {"/a/%2e%2e", ZLV_ERROR, "", ""},
        {"%2e%2e", ZLV_ERROR, "", ""},
        {"%2e%2e/a", ZLV_ERROR, "", ""},
        {"/a%2f..%2fb", ZLV_ERROR, "", ""},
        {"/a%5c..%5cb", ZLV_ERROR, "", ""},
        {"/a%00b", ZLV_ERROR, "", ""},
        {"%", ZLV_ERROR, "", ""},
        {"%../a", ZLV_ERROR, "", ""},
        {"%.../a", ZLV_OK, ".../a", "-"},
        // A ".." right before the arguments ends a segment too.
        {"/a/..?x", ZLV_ERROR, "", ""},
        {"/..?x", ZLV_ERROR, "", ""},
        {"..?x", ZLV_ERROR, "", ""},
        {"/a/..\\?x", ZLV_ERROR, "", ""},
    };
    for (auto &c : cases) {
        input_t in(c.in);
        zlv_http_request_t *r = fresh();
        // The string is both input and output: on success it holds the decoded path without the
        // arguments.
        zlv_str_t uri{in.size, in.b.pos};
        // The "-" shows whether the call touched the arguments. A URI without "?" leaves it in
        // place, while "/a?" replaces it with an empty string.
        zlv_str_t args = zlv_string("-");
        EXPECT_EQ(zlv_http_parse_unsafe_uri(r, &uri, &args, 0), c.rc) << c.in;
        if (c.rc == ZLV_OK) {
            EXPECT_EQ(S(uri), c.uri) << c.in;
            EXPECT_EQ(S(args), c.args) << c.in;
        }
    }
    // With no flags the refusals above must not have logged anything.
    EXPECT_TRUE(captured.lines.empty());
}

TEST_F(HttpParse, UnsafeUriLogsOnlyWhenAsked)
{
    input_t in("/a/%2e%2e/../b");
    zlv_http_request_t *r = fresh();
    zlv_str_t uri{in.size, in.b.pos}, args{};

    EXPECT_EQ(zlv_http_parse_unsafe_uri(r, &uri, &args, ZLV_HTTP_LOG_UNSAFE), ZLV_ERROR);
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0].first, (zlv_uint_t) ZLV_LOG_ERR);
    // The message quotes the URI as it was received, with its escapes, and not the decoded form.
    EXPECT_NE(captured.lines[0].second.find("unsafe URI \"/a/%2e%2e/../b\" was detected"),
              std::string::npos)
        << captured.lines[0].second;

    // The call may have changed the string, so it is set to the full input again before the second
    // try.
    uri = {in.size, in.b.pos};
    EXPECT_EQ(zlv_http_parse_unsafe_uri(r, &uri, &args, 0), ZLV_ERROR);
    // Still the one line from the first call.
    EXPECT_EQ(captured.lines.size(), 1u);
}

// ---------------------------------------------------------------------------
// Tokens in header values, cookies, arguments

class Lookup : public HttpParse {
  protected:
    // A chain of header lines with the given values.
    zlv_http_header_elt_t *
    chain(std::initializer_list<std::string_view> values)
    {
        // `next` points at the link to fill, first the head and then the `next` field of the
        // newest entry. The chain keeps the order of the list, and the zeroed allocation ends it
        // with null.
        zlv_http_header_elt_t *first = nullptr, **next = &first;
        for (auto v : values) {
            auto *h = (zlv_http_header_elt_t *) zlv_pcalloc(pool, sizeof(zlv_http_header_elt_t));
            // Exact-size copies: the lookups must stay inside the value.
            auto *data = (u_char *) zlv_alloc(v.size() ? v.size() : 1, &log);
            zlv_memcpy(data, v.data(), v.size());
            // The copies do not come from the pool, so the fixture has to own them for as long as
            // the chain is in use.
            mem.emplace_back(data);
            h->key = zlv_string("Cookie");
            h->value = {v.size(), data};
            *next = h;
            next = &h->next;
        }
        return first;
    }

    // The memory comes from zlv_alloc and has to go back through zlv_free; the default deleter
    // would use delete[] or delete on it.
    struct freer {
        void
        operator()(u_char *p) const
        {
            zlv_free(p);
        }
    };
    std::vector<std::unique_ptr<u_char, freer>> mem;
};

TEST_F(Lookup, MultiHeaderLinesWithValue)
{
    // The second line holds several pairs with uneven spacing. Spaces around the name and after
    // "=" are skipped, but those before ";" stay in the value, so "c" gives "3 ". Names match in
    // any case and in full: "b" does not find "bb".
    zlv_http_header_elt_t *h = chain({"x=0", "a=1; bb=2;c = 3 ;d=", "e=5"});
    struct {
        std::string_view name;
        int line; // 0 none, else 1-based line
        std::string_view value;
    } cases[] = {
        {"x", 1, "0"},  {"a", 2, "1"}, {"A", 2, "1"}, {"bb", 2, "2"}, {"b", 0, ""},
        {"c", 2, "3 "}, {"d", 2, ""},  {"e", 3, "5"}, {"f", 0, ""},   {"a=1", 0, ""},
    };
    for (auto &c : cases) {
        zlv_str_t name{c.name.size(), (u_char *) c.name.data()}, value{};
        zlv_http_header_elt_t *found = zlv_http_parse_multi_header_lines(fresh(), h, &name, &value);
        int line = 0;
        // Turns the found entry into its place in the chain. When nothing is found the loop does
        // not run, and `line` stays 0.
        for (zlv_http_header_elt_t *p = h; found && p; p = p->next) {
            line++;
            if (p == found) {
                break;
            }
        }
        EXPECT_EQ(line, c.line) << c.name;
        if (found) {
            EXPECT_EQ(S(value), c.value) << c.name;
        }
    }
}

TEST_F(Lookup, MultiHeaderLinesTokenOnly)
{
    // Without a value pointer the lookup searches for bare tokens. The expected results show where
    // a token may end: "br" is followed by ";" and is not found, while "q=1" before the comma is,
    // and spaces around "identity" do not matter.
    zlv_http_header_elt_t *h = chain({"gzip, deflate", "br;q=1,x-gzip ,  identity"});
    struct {
        std::string_view name;
        int line;
    } cases[] = {
        {"gzip", 1},   {"GZIP", 1}, {"deflate", 1},  {"gzi", 0},       {"br", 0},
        {"x-gzip", 2}, {"q=1", 2},  {"identity", 2}, {"identityx", 0},
    };
    for (auto &c : cases) {
        zlv_str_t name{c.name.size(), (u_char *) c.name.data()};
        zlv_http_header_elt_t *found =
            zlv_http_parse_multi_header_lines(fresh(), h, &name, nullptr);
        int line = found == nullptr ? 0 : found == h ? 1 : 2;
        EXPECT_EQ(line, c.line) << c.name;
    }
}

TEST_F(Lookup, SetCookieLines)
{
    // Only the pair at the start of a line counts as the cookie. The first line has "id" in second
    // place and the second has no "=", so the third is the match, and the search ends before
    // "id=2".
    zlv_http_header_elt_t *h = chain({"idx=1; id=no", "id", "ID = abc ; Path=/", "id=2"});
    zlv_str_t name = zlv_string("id"), value{};
    zlv_http_header_elt_t *found = zlv_http_parse_set_cookie_lines(fresh(), h, &name, &value);
    ASSERT_EQ(found, h->next->next);
    // The value runs up to the ";" and keeps the space before it.
    EXPECT_EQ(S(value), "abc ");

    // "Path" is an attribute behind the cookie and not its name, so it must not be found.
    name = zlv_string("path");
    EXPECT_EQ(zlv_http_parse_set_cookie_lines(fresh(), h, &name, &value), nullptr);
}

TEST_F(Lookup, Arg)
{
    // The name matches in any case but has to begin the string or follow "&", and "=" has to come
    // right after it. So "xb=1" does not match "b", and in "c=b=1&b=x" the first "b" is part of a
    // value. The first match wins: "b=2&B=3" gives "2". A name without "=" is declined, while "b="
    // is found with an empty value.
    struct {
        std::string_view args, name;
        zlv_int_t rc;
        std::string_view value;
    } cases[] = {
        {"a=1&b=2&B=3", "b", ZLV_OK, "2"},   {"a=1&b=2", "a", ZLV_OK, "1"},
        {"A=5", "a", ZLV_OK, "5"},           {"ab=1&b=2", "b", ZLV_OK, "2"},
        {"xb=1", "b", ZLV_DECLINED, ""},     {"b", "b", ZLV_DECLINED, ""},
        {"a=1&b", "b", ZLV_DECLINED, ""},    {"b=", "b", ZLV_OK, ""},
        {"b=&c=1", "b", ZLV_OK, ""},         {"c=b=1&b=x", "b", ZLV_OK, "x"},
        {"start=10", "start", ZLV_OK, "10"}, {"", "b", ZLV_DECLINED, ""},
    };
    for (auto &c : cases) {
        input_t in(c.args);
        zlv_http_request_t *r = fresh();
        // Empty arguments are passed with a null pointer, so the lookup has to go by the length
        // before it reads.
        r->args = {in.size, in.size ? in.b.pos : nullptr};
        zlv_str_t value{};
        EXPECT_EQ(zlv_http_arg(r, (u_char *) c.name.data(), c.name.size(), &value), c.rc)
            << c.args << " " << c.name;
        if (c.rc == ZLV_OK) {
            EXPECT_EQ(S(value), c.value) << c.args << " " << c.name;
        }
    }
}

TEST_F(HttpParse, SplitArgs)
{
    // The split is at the first "?": "/a?b?c" gives the arguments "b?c". Nothing is decoded or
    // refused.
    struct {
        std::string_view in, uri, args;
        bool args_data;
    } cases[] = {
        {"/a?b=1", "/a", "b=1", true}, {"/a?b?c", "/a", "b?c", true}, {"/a?", "/a", "", true},
        {"?x", "", "x", true},         {"/a", "/a", "", false},
    };
    for (auto &c : cases) {
        input_t in(c.in);
        // The arguments start with junk because this call has to clear them when there is no "?",
        // unlike the unsafe-URI check, which leaves them alone.
        zlv_str_t uri{in.size, in.b.pos}, args = zlv_string("junk");
        zlv_http_split_args(fresh(), &uri, &args);
        EXPECT_EQ(S(uri), c.uri) << c.in;
        EXPECT_EQ(S(args), c.args) << c.in;
        // The pointer tells "/a?" from "/a": both have empty arguments, but only the first has a
        // place for them.
        EXPECT_EQ(args.data != nullptr, c.args_data) << c.in;
    }
}

} // namespace
