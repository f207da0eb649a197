// grpc_test.cpp -- the gRPC module's request builder and its reader of the
// frames that come back, driven through r->upstream as the upstream
// framework drives them, over a fake upstream connection.
//
// Answers are built here frame by frame (HPACK literals without Huffman,
// so the bytes are plain to read) and fed whole and one byte at a time:
// the frame and field parsers keep their state between calls.
#include "conf_fixture.h"

#include "event/zlv_event.h"
#include "event/zlv_event_posted.h"
#include "http/upstream/zlv_http_grpc_module.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The frame type numbers of HTTP/2. Type 2, PRIORITY, is absent because no test here sends it.
enum : u_char {
    DATA = 0,
    HEADERS = 1,
    RST_STREAM = 3,
    SETTINGS = 4,
    PUSH_PROMISE = 5,
    PING = 6,
    GOAWAY = 7,
    WINDOW_UPDATE = 8,
    CONTINUATION = 9
};

// Flag bits, joined with "|". END_STREAM and ACK share the value 1, and the frame type decides
// which is meant: ACK for SETTINGS and PING, END_STREAM for DATA and HEADERS.
enum : u_char { END_STREAM = 1, ACK = 1, END_HEADERS = 4, PADDED = 8 };

// Writes the number with its high byte first, the order HTTP/2 uses: u32(2) is three zero bytes
// and then a 2.
std::string
u32(uint32_t v)
{
    return {(char) (v >> 24), (char) (v >> 16), (char) (v >> 8), (char) v};
}

// Puts the 9-byte frame header before the payload: 3 bytes of length, type, flags and 4 bytes of
// stream id. The length counts the payload alone and is not checked here, so a test can build a
// frame that the parser must refuse.
std::string
frame(u_char type, u_char flags, uint32_t sid, const std::string &payload)
{
    size_t n = payload.size();
    return std::string{(char) (n >> 16), (char) (n >> 8), (char) n, (char) type, (char) flags}
           + u32(sid) + payload;
}

// A literal field without indexing, new name, no Huffman (short strings).
std::string
field(const std::string &name, const std::string &value)
{
    // The zero byte announces a literal with a new name. Each length must stay below 127 to fit in
    // its single byte, where the top bit would mean Huffman coding. For example, "x-a" with "1"
    // gives 7 bytes: 0, 3, the name, 1, the value.
    return std::string(1, '\0') + (char) name.size() + name + (char) value.size() + value;
}

// The top bit marks an indexed field and the rest is entry 8 of HPACK's static table, ":status:
// 200".
const std::string status_200 = "\x88";

class GrpcTest : public zlv_test::ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("grpc");
        // No event loop runs here, so the global queue is set up by hand before the module can
        // post an event to it.
        zlv_queue_init(&zlv_posted_events);
        // Nothing connects to the addresses in these locations, as each request is given a
        // connection built by the fixture. A test picks its settings through the URI.
        ASSERT_TRUE(load("http {\n server {\n  listen 127.0.0.1:18097;\n"
                         "  location / { grpc_pass 127.0.0.1:9; }\n"
                         "  location /small/ { grpc_pass grpc://127.0.0.1:9;"
                         " grpc_buffer_size 1k; }\n"
                         "  location /uri/ { grpc_pass 127.0.0.1:9;"
                         " grpc_set_header X-Uri $uri; }\n"
                         "  location /host/ { grpc_pass 127.0.0.1:9;"
                         " grpc_set_header Host example; }\n"
                         "  location /big/ { grpc_pass 127.0.0.1:9;"
                         " grpc_set_header X-Big "
                         + std::string(3000, 'b')
                         + "; }\n"
                           " }\n}\n"))
            << joined();
    }

    void
    TearDown() override
    {
        // events of the fake connections may still be queued
        while (!zlv_queue_empty(&zlv_posted_events)) {
            // Deleting an event takes it off the head, so the loop ends once the queue is empty.
            // The queue is global while the events belong to this test, and none may stay linked
            // for the next one.
            zlv_queue_t *q = zlv_queue_head(&zlv_posted_events);
            zlv_delete_posted_event(zlv_queue_data(q, zlv_event_t, queue));
        }
        for (zlv_pool_t *p : conn_pools) {
            zlv_destroy_pool(p);
        }
        ConfFixture::TearDown();
    }

    std::string
    joined() const
    {
        std::string s;
        for (const auto &l : lines) {
            s += l + "\n";
        }
        return s;
    }

    bool
    logged(const std::string &text) const
    {
        return joined().find(text) != std::string::npos;
    }

    zlv_http_core_main_conf_t *
    cmcf() const
    {
        auto *ctx = (zlv_http_conf_ctx_t *) cycle.conf_ctx[zlv_http_module.index];
        return (zlv_http_core_main_conf_t *) ctx->main_conf[zlv_http_core_module.ctx_index];
    }

    // Makes a zeroed connection without a socket. It has a pool of its own because what the module
    // ties to a connection must outlast a single request: KeptConnectionCarriesTheNextStreamId
    // sends several over the same one.
    zlv_connection_t *
    upstream_connection()
    {
        auto *c = (zlv_connection_t *) zlv_pcalloc(pool, sizeof(zlv_connection_t));
        c->log = &log;
        c->pool = zlv_create_pool(256, &log);
        conn_pools.push_back(c->pool);
        c->read = (zlv_event_t *) zlv_pcalloc(pool, sizeof(zlv_event_t));
        c->write = (zlv_event_t *) zlv_pcalloc(pool, sizeof(zlv_event_t));
        // An event handler is given just the event and finds its connection through data.
        c->read->data = c;
        c->write->data = c;
        c->read->log = &log;
        c->write->log = &log;
        return c;
    }

    // A request for `uri` prepared by the module, on `pc` (a new upstream
    // connection when none is given).
    zlv_http_request_t *
    request(const char *uri, zlv_connection_t *pc = nullptr, bool cached = false)
    {
        zlv_http_request_t *r = server_request(uri);
        r->unparsed_uri = r->uri;
        r->valid_unparsed_uri = 1;
        // The body is to be passed on as it arrives, so HEADERS cannot close the stream yet. The
        // first test accordingly expects END_HEADERS without END_STREAM.
        r->request_body_no_buffering = 1;
        r->method = ZLV_HTTP_POST;
        zlv_str_set(&r->method_name, "POST");
        r->headers_in.content_length_n = -1;
        EXPECT_EQ(zlv_list_init(&r->headers_in.headers, pool, 4, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);
        // This step creates r->upstream with the callbacks that the tests call later, so the lines
        // below depend on its success.
        EXPECT_EQ(zlv_http_grpc_prepare(r), ZLV_OK);

        zlv_http_upstream_t *u = r->upstream;
        u->state =
            (zlv_http_upstream_state_t *) zlv_pcalloc(pool, sizeof(zlv_http_upstream_state_t));
        EXPECT_EQ(zlv_http_upstream_clear_headers(r, u), ZLV_OK);
        // The connection and the cached mark decide the stream id: a new connection starts at
        // stream 1, and a cached one goes on from the record kept with it.
        u->peer.connection = pc ? pc : upstream_connection();
        u->peer.cached = cached;
        return r;
    }

    // Makes a buffer with no spare room: end equals last, so a read or write past the input leaves
    // the allocation, where a memory checker can report it. The bytes belong to held, since the
    // zlv_buf_t is returned by value and owns nothing.
    zlv_buf_t
    exact(const std::string &s)
    {
        held.emplace_back(new u_char[s.size() ? s.size() : 1]);
        u_char *p = held.back().get();
        memcpy(p, s.data(), s.size());
        zlv_buf_t b{};
        b.start = p;
        b.pos = p;
        b.last = p + s.size();
        b.end = p + s.size();
        b.temporary = 1;
        return b;
    }

    // process_header over `in`, whole or a byte more at a time.
    zlv_int_t
    header(zlv_http_request_t *r, const std::string &in, bool bytewise)
    {
        zlv_http_upstream_t *u = r->upstream;
        // The buffer already holds the whole input. In the bytewise mode last is moved back to the
        // start below, and each byte is then written again wherever last stands at that time.
        u->buffer = exact(in);

        if (!bytewise) {
            return u->process_header(r);
        }

        // as the framework reads: new bytes go at the buffer's end, which
        // the parser may have moved back to the start
        u->buffer.last = u->buffer.start;
        for (size_t i = 0;; i++) {
            *u->buffer.last++ = (u_char) in[i];
            zlv_int_t rc = u->process_header(r);
            // Anything but ZLV_AGAIN ends the feeding at once, and so does the last byte, so an
            // unfinished header gives ZLV_AGAIN. The input must hold at least one byte.
            if (rc != ZLV_AGAIN || i + 1 == in.size()) {
                return rc;
            }
        }
    }

    // The body phase: filter_init, then the input filter over `in`.
    zlv_int_t
    body(zlv_http_request_t *r, const std::string &in, bool bytewise)
    {
        zlv_http_upstream_t *u = r->upstream;
        if (u->input_filter_init(u->input_filter_ctx) != ZLV_OK) {
            return ZLV_ERROR;
        }
        // Empty input stops after the init step, which is all that a response without a body
        // needs.
        if (in.empty()) {
            return ZLV_OK;
        }
        u->buffer = exact(in);
        // The bytes are in place, but last goes back to the start: the input filter is told only
        // how many bytes are new and moves last forward itself.
        u->buffer.last = u->buffer.start;
        size_t step = bytewise ? 1 : in.size();
        zlv_int_t rc = ZLV_AGAIN;
        for (size_t done = 0; done < in.size(); done += step) {
            // The smaller of the two numbers keeps the last step within the input.
            rc = u->input_filter(u->input_filter_ctx, (ssize_t) std::min(step, in.size() - done));
            // Only an error stops the loop. Other results give way to that of the next call, so
            // the caller sees the state after the last byte.
            if (rc == ZLV_ERROR) {
                return rc;
            }
        }
        return rc;
    }

    // Joins what the input filter has queued for the client. Frame headers, padding and control
    // frames must not show up here.
    std::string
    body_bytes(zlv_http_request_t *r)
    {
        std::string s;
        for (zlv_chain_t *cl = r->upstream->out_bufs; cl; cl = cl->next) {
            s.append((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
        }
        return s;
    }

    std::string
    header_value(zlv_list_t *list, const std::string &name)
    {
        for (zlv_list_part_t *part = &list->part; part; part = part->next) {
            auto *h = (zlv_http_header_elt_t *) part->elts;
            for (zlv_uint_t i = 0; i < part->nelts; i++) {
                if (std::string((char *) h[i].key.data, h[i].key.len) == name) {
                    return std::string((char *) h[i].value.data, h[i].value.len);
                }
            }
        }
        return "<none>";
    }

    std::string
    request_bytes(zlv_http_request_t *r)
    {
        std::string s;
        for (zlv_chain_t *cl = r->upstream->request_bufs; cl; cl = cl->next) {
            s.append((char *) cl->buf->pos, cl->buf->last - cl->buf->pos);
        }
        return s;
    }

    // The vector may grow and move its pointers, but the arrays they own stay where they are, so
    // buffers made earlier remain valid until the test ends.
    std::vector<std::unique_ptr<u_char[]>> held;
    std::vector<zlv_pool_t *> conn_pools;
};

// ---------------------------------------------------------------------------
// The request

TEST_F(GrpcTest, NewConnectionStartsWithPrefaceAndStaticIndexes)
{
    zlv_http_request_t *r = request("/");
    // The method is changed after the request was prepared and before create_request, which is
    // where it is read.
    r->method = ZLV_HTTP_GET;
    zlv_str_set(&r->method_name, "GET");

    ASSERT_EQ(r->upstream->create_request(r), ZLV_OK);
    std::string out = request_bytes(r);

    // The first 64 bytes are the preface of 24, SETTINGS of 9 + 18 and WINDOW_UPDATE of 9 + 4. The
    // next 9 are the header of the HEADERS frame and the last 3 its first fields.
    ASSERT_GT(out.size(), 64u + 9u + 3u);
    EXPECT_EQ(out.substr(0, 24), std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
    // SETTINGS of 18 bytes, then the connection's WINDOW_UPDATE
    EXPECT_EQ(out.substr(24, 9), frame(SETTINGS, 0, 0, std::string(18, 'x')).substr(0, 9));
    // A connection's window starts at 65535 bytes. Adding 2147418112 brings it to 2147483647, the
    // largest value the protocol allows.
    EXPECT_EQ(out.substr(51, 13), frame(WINDOW_UPDATE, 0, 0, u32(2147418112)));
    // HEADERS on stream 1 with END_HEADERS: GET, http, path "/"
    EXPECT_EQ((u_char) out[64 + 3], HEADERS);
    // Within a frame header the type is at offset 3, the flags at 4 and the stream id at 5 to 8.
    EXPECT_EQ((u_char) out[64 + 4], END_HEADERS);
    EXPECT_EQ(out.substr(64 + 5, 4), u32(1));
    EXPECT_EQ(out.substr(73, 3), std::string("\x82\x86\x84"));
}

TEST_F(GrpcTest, ConfiguredHostSuppressesAuthority)
{
    for (const char *uri : {"/", "/host/"}) {
        zlv_http_request_t *r = request(uri);
        ASSERT_EQ(r->upstream->create_request(r), ZLV_OK);
        std::string out = request_bytes(r);
        // The first three bytes of the frame hold the block's length, and the block itself begins
        // at 64 + 9 = 73.
        size_t n = ((u_char) out[64] << 16) | ((u_char) out[65] << 8) | (u_char) out[66];
        std::string block = out.substr(73, n);
        // :authority is the literal with indexing of name index 1
        bool authority = block.find('\x41', 2) == 2 || block.find('\x41', 3) == 3;
        // The byte 0x41 is also the letter "A" and might occur inside a value, so it counts only
        // at offset 2 or 3, right behind the fields that take one byte each.
        EXPECT_EQ(authority, std::string(uri) == "/") << uri;
    }
}

TEST_F(GrpcTest, ConfiguredHeaderFitsWithoutClientHeaders)
{
    // nothing else in the block: the configured value alone must fit
    zlv_http_request_t *r = request("/big/");
    // The request's own header list is empty, so space for the block has to be reckoned from the
    // configured value. The letter "b" takes 6 bits, and 3000 * 6 / 8 gives the 2250 bytes used
    // below.
    ASSERT_EQ(r->upstream->create_request(r), ZLV_OK) << joined();
    std::string out = request_bytes(r);
    // 3000 bytes of "b" take 2250 Huffman-coded
    EXPECT_GT(out.size(), 64u + 9u + 2250u);
}

TEST_F(GrpcTest, LongHeaderBlockIsCutIntoContinuationFrames)
{
    zlv_http_request_t *r = request("/");

    // 40000 bytes that Huffman coding would lengthen: sent raw
    auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_in.headers);
    // The Huffman code of this character has 14 bits, so 40000 of them would take 70000 bytes. The
    // raw form is shorter and must be chosen.
    std::string value(40000, '^');
    held.emplace_back(new u_char[value.size()]);
    memcpy(held.back().get(), value.data(), value.size());
    zlv_str_set(&h->key, "x-big");
    h->value = {value.size(), held.back().get()};
    h->lowcase_key = (u_char *) "x-big";
    h->hash = zlv_hash_key(h->lowcase_key, 5);

    ASSERT_EQ(r->upstream->create_request(r), ZLV_OK);
    // The 64 bytes of preface, SETTINGS and WINDOW_UPDATE are left out, so the walk starts at the
    // HEADERS frame.
    std::string out = request_bytes(r).substr(64);

    std::vector<std::pair<size_t, int>> frames; // length, type
    std::vector<int> flags;
    // Steps from frame to frame by the lengths given in them. No step may pass the end, so the
    // last frame has to finish exactly where the output does.
    for (size_t p = 0; p < out.size();) {
        size_t n = ((u_char) out[p] << 16) | ((u_char) out[p + 1] << 8) | (u_char) out[p + 2];
        frames.emplace_back(n, (u_char) out[p + 3]);
        flags.push_back((u_char) out[p + 4]);
        EXPECT_EQ(out.substr(p + 5, 4), u32(1));
        p += 9 + n;
        ASSERT_LE(p, out.size());
    }

    // Two full frames of 16384 bytes carry 32768, and the remaining 7232 bytes of the value, with
    // the small fields, fit in a third.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], std::make_pair((size_t) 16384, (int) HEADERS));
    EXPECT_EQ(frames[1], std::make_pair((size_t) 16384, (int) CONTINUATION));
    EXPECT_EQ(frames[2].second, (int) CONTINUATION);
    // Only the last frame may carry END_HEADERS. On an earlier one it would end the block in the
    // middle of the value.
    EXPECT_EQ(flags, (std::vector<int>{0, 0, END_HEADERS}));
}

TEST_F(GrpcTest, RequestValuesWithLineBreaksAreRefused)
{
    // a decoded URI holding a line feed, through a configured header
    zlv_http_request_t *r = request("/uri/a\nb");
    // In this form the line feed is still escaped, so the path holds no raw one. Only X-Uri,
    // filled from the decoded $uri, brings it into the request.
    zlv_str_set(&r->unparsed_uri, "/uri/a%0Ab");
    EXPECT_EQ(r->upstream->create_request(r), ZLV_HTTP_BAD_REQUEST);
    EXPECT_TRUE(logged("value of header \"X-Uri\" to grpc holds a line break or a zero byte"))
        << joined();

    // a URI re-escaped from its decoded form keeps nothing raw
    r = request("/a\r\nb");
    // With the flag cleared the path has to be made from the decoded URI, and its line break must
    // come out escaped.
    r->valid_unparsed_uri = 0;
    EXPECT_EQ(r->upstream->create_request(r), ZLV_OK);
    // The search starts at 24 because the preface has line breaks of its own.
    EXPECT_EQ(request_bytes(r).find("\r\n", 24), std::string::npos);
}

// ---------------------------------------------------------------------------
// The answer

TEST_F(GrpcTest, HeaderWithEndStreamIsAnEmptyResponse)
{
    // Both ways of feeding must give the same result. The bytewise one stops the parser at every
    // possible place, also inside a frame header or a length.
    for (bool bytewise : {false, true}) {
        zlv_http_request_t *r = request("/");
        std::string in =
            frame(SETTINGS, 0, 0, "")
            + frame(HEADERS, END_HEADERS | END_STREAM, 1, status_200 + field("grpc-status", "0"));
        ASSERT_EQ(header(r, in, bytewise), ZLV_OK) << joined();
        EXPECT_EQ(r->upstream->headers_in.status_n, 200u);
        // END_STREAM on the header block says that no body follows, so the length is known to be 0
        // and not left open.
        EXPECT_EQ(r->upstream->headers_in.content_length_n, 0);
        EXPECT_EQ(header_value(&r->upstream->headers_in.headers, "grpc-status"), "0");
        EXPECT_EQ(body(r, "", bytewise), ZLV_OK);
        // A length of 0 tells the framework that nothing more is to be read for this response.
        EXPECT_EQ(r->upstream->length, 0);
    }
}

TEST_F(GrpcTest, InformationalBlocksAreSkippedUpToEleven)
{
    auto info = frame(HEADERS, END_HEADERS, 1, field(":status", "103") + field("link", "x"));
    auto final = frame(HEADERS, END_HEADERS, 1, status_200 + field("x-final", "1"));

    std::string in;
    for (int i = 0; i < 11; i++) {
        in += info;
    }

    zlv_http_request_t *r = request("/");
    // Eleven informational blocks pass. None of their fields may reach the final answer, which is
    // why "link" has to be missing below.
    ASSERT_EQ(header(r, in + final, true), ZLV_OK) << joined();
    EXPECT_EQ(r->upstream->headers_in.status_n, 200u);
    EXPECT_EQ(header_value(&r->upstream->headers_in.headers, "link"), "<none>");
    EXPECT_EQ(header_value(&r->upstream->headers_in.headers, "x-final"), "1");

    r = request("/");
    // One more block makes twelve, and the parser gives up before it gets to the final answer.
    EXPECT_EQ(header(r, in + info + final, false), ZLV_HTTP_UPSTREAM_INVALID_HEADER);
    EXPECT_TRUE(logged("upstream sent too many 1xx responses"));
}

TEST_F(GrpcTest, HeaderBlockAcrossContinuation)
{
    std::string block = status_200 + field("content-type", "application/grpc");
    // The cut after 5 bytes falls inside a name: the status byte, the literal mark, the length 12
    // and "co" are in the first frame. The field parser must keep this half-read name until the
    // CONTINUATION frame brings the rest.
    std::string in = frame(HEADERS, 0, 1, block.substr(0, 5))
                     + frame(CONTINUATION, END_HEADERS, 1, block.substr(5));
    for (bool bytewise : {false, true}) {
        zlv_http_request_t *r = request("/");
        ASSERT_EQ(header(r, in, bytewise), ZLV_OK) << joined();
        EXPECT_EQ(header_value(&r->upstream->headers_in.headers, "content-type"),
                  "application/grpc");
    }
}

TEST_F(GrpcTest, HeaderPhaseErrors)
{
    // Each input breaks one rule, and all of them end in the same return code, so the logged text
    // shows that the intended check refused it. Two sit at a limit: a frame of 16385 bytes is one
    // over the default 16384, and a window update of 0x7fffffff overflows a window that is already
    // above zero.
    struct Case {
        std::string in;
        const char *log;
    } cases[] = {
        {frame(HEADERS, END_HEADERS, 1, status_200 + field("X-Upper", "1")),
         "upstream sent invalid header"},
        {frame(DATA, 0, 1, "x"), "upstream sent unexpected http2 frame: 0"},
        {frame(HEADERS, END_HEADERS, 3, status_200), "upstream sent frame for unknown stream 3"},
        {frame(RST_STREAM, 0, 1, u32(2)), "upstream rejected request with error 2"},
        {frame(GOAWAY, 0, 0, u32(0) + u32(0)), "upstream sent goaway with error 0"},
        {frame(PUSH_PROMISE, 0, 1, u32(2)), "upstream sent unexpected push promise frame"},
        {frame(PING, ACK, 0, std::string(8, 'p')), "upstream sent ping frame with ack flag"},
        {frame(HEADERS, 0, 1, std::string(16385, 'x')),
         "upstream sent too large http2 frame: 16385"},
        {frame(HEADERS, END_HEADERS, 1, field("x-a", "1")), "upstream sent no :status header"},
        {frame(HEADERS, END_HEADERS, 1, field(":status", "20x")), "upstream sent invalid :status"},
        {frame(HEADERS, END_HEADERS, 1, field(":path", "/")),
         "upstream sent invalid header \":path: /\""},
        {frame(HEADERS, END_HEADERS, 1, field(":status", "101")),
         "upstream sent unexpected status \"101\""},
        {frame(HEADERS, END_HEADERS | END_STREAM, 1, field(":status", "100")),
         "upstream sent 1xx response with end stream flag"},
        {frame(SETTINGS, 0, 0, std::string(5, '\0')),
         "upstream sent settings frame with invalid length: 5"},
        {frame(WINDOW_UPDATE, 0, 0, u32(0x7fffffff)), "upstream sent too large window update"},
    };

    for (const auto &c : cases) {
        // The log is emptied for each case, so that a message left by an earlier one cannot
        // satisfy the check.
        lines.clear();
        zlv_http_request_t *r = request("/");
        EXPECT_EQ(header(r, c.in, false), ZLV_HTTP_UPSTREAM_INVALID_HEADER) << c.log;
        EXPECT_TRUE(logged(c.log)) << c.log << "\n" << joined();
    }
}

TEST_F(GrpcTest, GoawayAtTheRequestLetsItFinishWithoutReuse)
{
    zlv_http_request_t *r = request("/");
    // The payload of GOAWAY names the last stream the server will handle, 1, and then the error
    // code 0. Stream 1 is covered and may finish, whereas the error table above sends 0 as the
    // last stream, which leaves the request out.
    std::string in =
        frame(GOAWAY, 0, 0, u32(1) + u32(0)) + frame(HEADERS, END_HEADERS, 1, status_200);
    ASSERT_EQ(header(r, in, true), ZLV_OK) << joined();
    ASSERT_EQ(body(r, frame(DATA, END_STREAM, 1, "abc"), false), ZLV_OK) << joined();
    EXPECT_EQ(body_bytes(r), "abc");
    EXPECT_EQ(r->upstream->length, 0);
    // The server takes no further streams on this connection, so it must not be kept for another
    // request.
    EXPECT_FALSE(r->upstream->keepalive);
}

TEST_F(GrpcTest, DataAndTrailersEndTheStream)
{
    // In the padded frame the first payload byte gives the padding length, 3, so of its 8 bytes
    // only "grpc" is data. The SETTINGS acknowledgement between the data frames must leave the
    // body untouched.
    std::string in = frame(DATA, 0, 1, "hello ") + frame(SETTINGS, ACK, 0, "")
                     + frame(DATA, PADDED, 1, std::string("\x03", 1) + "grpc" + "pad")
                     + frame(HEADERS, END_HEADERS | END_STREAM, 1,
                             field("grpc-status", "0") + field("grpc-message", "fine"));
    for (bool bytewise : {false, true}) {
        zlv_http_request_t *r = request("/");
        ASSERT_EQ(header(r, frame(HEADERS, END_HEADERS, 1, status_200), false), ZLV_OK);
        ASSERT_EQ(body(r, in, bytewise), ZLV_OK) << joined();
        EXPECT_EQ(body_bytes(r), "hello grpc");
        // Fields that come after the data go to the trailers list, apart from the response
        // headers.
        EXPECT_EQ(header_value(&r->upstream->headers_in.trailers, "grpc-status"), "0");
        EXPECT_EQ(header_value(&r->upstream->headers_in.trailers, "grpc-message"), "fine");
        EXPECT_EQ(r->upstream->length, 0);
    }

    // a PING answered at the end: the stream ends once the answer is out
    zlv_http_request_t *r = request("/");
    ASSERT_EQ(header(r, frame(HEADERS, END_HEADERS, 1, status_200), false), ZLV_OK);
    // The data is complete, but the answer to the PING is still unsent, so the filter cannot
    // report the stream as finished.
    EXPECT_EQ(body(r, frame(PING, 0, 0, "12345678") + frame(DATA, END_STREAM, 1, "x"), false),
              ZLV_AGAIN);
    EXPECT_TRUE(r->upstream->peer.connection->write->posted);
    // The length stays above 0, so the framework does not take the response as complete while the
    // answer waits for the posted write event.
    EXPECT_EQ(r->upstream->length, 1);
}

TEST_F(GrpcTest, BodyPhaseErrors)
{
    // These frames follow a valid header, so a HEADERS frame now counts as trailers. In the
    // padding case one of the 4 payload bytes gives the padding length, which leaves 3 where 9 are
    // claimed.
    struct Case {
        std::string in;
        const char *log;
    } cases[] = {
        {frame(HEADERS, END_HEADERS, 1, field("grpc-status", "0")),
         "upstream sent trailer without end stream flag"},
        {frame(HEADERS, END_HEADERS | END_STREAM, 1, field(":status", "200")),
         "upstream sent invalid trailer \":status: 200\""},
        {frame(DATA, 0, 3, "x"), "upstream sent data frame for unknown stream 3"},
        {frame(RST_STREAM, 0, 1, u32(8)), "upstream rejected request with error 8"},
        {frame(DATA, PADDED, 1, std::string("\x09", 1) + "abc"),
         "upstream sent http2 frame with too long padding: 9 in frame 3"},
        {frame(DATA, END_STREAM, 1, "x") + frame(DATA, 0, 1, "y"),
         "upstream sent frame for closed stream 1"},
        {frame(GOAWAY, 0, 1, u32(1) + u32(0)),
         "upstream sent goaway frame with non-zero stream id: 1"},
    };

    for (const auto &c : cases) {
        lines.clear();
        zlv_http_request_t *r = request("/");
        ASSERT_EQ(header(r, frame(HEADERS, END_HEADERS, 1, status_200), false), ZLV_OK);
        // In the body phase a bad frame gives ZLV_ERROR and not the invalid header code, as the
        // header has already been accepted.
        EXPECT_EQ(body(r, c.in, false), ZLV_ERROR) << c.log;
        EXPECT_TRUE(logged(c.log)) << c.log << "\n" << joined();
    }
}

TEST_F(GrpcTest, TrailerBlockIsBoundedLikeAHeaderBlock)
{
    // grpc_buffer_size 1k: fields of 100 bytes, spread over CONTINUATION
    // frames that each stay small
    std::string f = field("x-t", std::string(90, 'v'));
    // One field takes 96 bytes: the literal mark, two lengths, a name of 3 and a value of 90.
    // HEADERS, the 20 frames of the loop and the final one add up to 22 * 96 = 2112 bytes, above
    // the bound of 1024, although no single frame comes near it.
    std::string in = frame(DATA, 0, 1, "x") + frame(HEADERS, 0, 1, f);
    for (int i = 0; i < 20; i++) {
        in += frame(CONTINUATION, 0, 1, f);
    }
    in += frame(CONTINUATION, END_HEADERS | END_STREAM, 1, f);

    zlv_http_request_t *r = request("/small/");
    ASSERT_EQ(header(r, frame(HEADERS, END_HEADERS, 1, status_200), false), ZLV_OK);
    EXPECT_EQ(body(r, in, false), ZLV_ERROR);
    EXPECT_TRUE(logged("upstream sent too large trailer block")) << joined();

    // a block within the bound passes
    r = request("/small/");
    ASSERT_EQ(header(r, frame(HEADERS, END_HEADERS, 1, status_200), false), ZLV_OK);
    // Two fields make 192 bytes, well below the bound, so the limit does not refuse ordinary
    // trailers.
    EXPECT_EQ(body(r, frame(HEADERS, END_HEADERS | END_STREAM, 1, f + f), false), ZLV_OK);
}

TEST_F(GrpcTest, KeptConnectionCarriesTheNextStreamId)
{
    // The connection is made here and not by request(), so that several requests can share it and
    // the record the module keeps with it.
    zlv_connection_t *pc = upstream_connection();

    zlv_http_request_t *r = request("/", pc);
    // The answer ends stream 1 at once. No create_request is needed, since the reader sets up the
    // connection's record and the stream id when it first needs them.
    ASSERT_EQ(header(r, frame(HEADERS, END_HEADERS | END_STREAM, 1, status_200), false), ZLV_OK);

    // the next request on the same connection: stream 3, frames of stream
    // 1 are now unknown
    r = request("/", pc, true);
    EXPECT_EQ(header(r, frame(HEADERS, END_HEADERS, 1, status_200), false),
              ZLV_HTTP_UPSTREAM_INVALID_HEADER);
    EXPECT_TRUE(logged("upstream sent frame for unknown stream 1"));

    // Client streams have odd numbers that only rise. The request before used up stream 3 even
    // though it failed, so this one gets 5.
    r = request("/", pc, true);
    EXPECT_EQ(header(r, frame(HEADERS, END_HEADERS, 5, status_200), false), ZLV_OK) << joined();

    // a cached connection without the record is refused
    r = request("/", upstream_connection(), true);
    // The result is ZLV_ERROR and not an invalid header: the answer itself is well formed, but the
    // record that gives the next stream id is missing.
    EXPECT_EQ(header(r, frame(HEADERS, END_HEADERS, 1, status_200), false), ZLV_ERROR);
    EXPECT_TRUE(logged("no connection data found for keepalive http2 connection"));
}

} // namespace
