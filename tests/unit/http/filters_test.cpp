// filters_test.cpp -- the chunked, range and headers filters without a
// socket: the exact chunk framing of several body calls and of trailers,
// flush buffers, cutting one range out of several buffers, the multipart
// body and its refusal of a body in several buffers, and the expiry
// headers over a response that already has a chain of Cache-Control lines.
//
// Each filter is installed by its own postconfiguration hook above
// recorders that stand for the rest of the chain; the request is a bare
// record with the core location record and the filters' records. The
// recorder consumes what it is given, as the write filter would.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_range_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The range filter's module needs no such line, since an included header declares it.
extern zlv_module_t zlv_http_chunked_filter_module;
extern zlv_module_t zlv_http_headers_filter_module;

namespace {

// Copies a counted string, which need not end in a zero byte, into a std::string that gtest can
// compare and print. A null data pointer gives an empty string.
std::string
S(const zlv_str_t &s)
{
    return s.data ? std::string((const char *) s.data, s.len) : std::string();
}

// A snapshot of one buffer as it reached the recorder. Values are copied, not pointed to, because
// the recorder consumes the buffer right after and a filter may reuse it for a later call.
struct seen_buf_t {
    std::string data;
    zlv_off_t file_pos;
    zlv_off_t file_last;
    bool in_file;
    bool flush;
    bool last_buf;
    bool last_in_chain;
};

// These are globals because the filter hooks are plain function pointers with no argument for a
// fixture. SetUp empties both, so a test starts without the output of the one before.
std::vector<seen_buf_t> seen;
zlv_uint_t header_calls;

zlv_int_t
record_header(zlv_http_request_t *r)
{
    header_calls++;
    return ZLV_OK;
}

// Copies each buffer of the chain into seen and then moves its positions to the end. A null chain
// records nothing and still gives ZLV_OK.
zlv_int_t
record_body(zlv_http_request_t *r, zlv_chain_t *in)
{
    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        zlv_buf_t *b = cl->buf;
        seen_buf_t s{};
        if (zlv_buf_in_memory(b)) {
            s.data.assign((const char *) b->pos, (size_t) (b->last - b->pos));
            // A buffer whose pos has reached last has size zero, which tells its owner that the
            // bytes were sent. SingleRangeFromSeveralBuffers checks these sizes afterwards.
            b->pos = b->last;
        }
        s.in_file = b->in_file;
        s.file_pos = b->file_pos;
        s.file_last = b->file_last;
        // The offsets had to be copied before this step, which overwrites the start of the file
        // part.
        if (b->in_file) {
            b->file_pos = b->file_last;
        }
        s.flush = b->flush;
        s.last_buf = b->last_buf;
        s.last_in_chain = b->last_in_chain;
        seen.push_back(s);
    }
    return ZLV_OK;
}

// Joins the recorded bytes of all calls since SetUp in their order of arrival, so calls may be
// split in many ways and still be compared with one string. A buffer that is only in a file adds
// nothing.
std::string
wire()
{
    std::string all;
    for (auto &s : seen) {
        all += s.data;
    }
    return all;
}

// Appends one log line to the vector behind log->wdata, which SetUp points at the fixture's lines.
// The length is passed along, so the text needs no final zero byte.
void
captured_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    static_cast<std::vector<std::string> *>(log->wdata)->emplace_back((char *) buf, len);
}

// Builds a request by hand and swaps the global filter hooks and module indices for its own until
// TearDown. The order matters: SetUp puts the recorders on top, a test then calls install, and
// only after that do calls through the top hooks pass the filter under test.
class HttpFilters : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        zlv_time_init();
        log.log_level = ZLV_LOG_INFO;
        log.writer = captured_writer;
        log.wdata = &lines;
        conn.log = &log;

        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);

        // The module records are shared by the whole program, so their indices are kept for
        // TearDown to put back.
        saved_index[0] = zlv_http_core_module.ctx_index;
        saved_index[1] = zlv_http_chunked_filter_module.ctx_index;
        saved_index[2] = zlv_http_range_body_filter_module.ctx_index;
        saved_index[3] = zlv_http_headers_filter_module.ctx_index;
        saved_max_module = zlv_http_max_module;

        // Numbering the four modules 0 to 3 lets loc_conf and r->ctx do with four slots each. The
        // numbers must be set before those arrays are allocated, because zlv_http_max_module gives
        // their size and ctx_index picks the slot.
        zlv_http_core_module.ctx_index = 0;
        zlv_http_chunked_filter_module.ctx_index = 1;
        zlv_http_range_body_filter_module.ctx_index = 2;
        zlv_http_headers_filter_module.ctx_index = 3;
        zlv_http_max_module = 4;

        // Only slot 0 is filled here. The headers filter's slot stays null until conf_with stores
        // a record, so a test of that filter must call conf_with before it sends a header.
        loc_conf = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        clcf = (zlv_http_core_loc_conf_t *) zlv_pcalloc(pool, sizeof(zlv_http_core_loc_conf_t));
        // The record comes zeroed, which would mean chunked encoding switched off, so it is
        // switched on by hand.
        clcf->chunked_transfer_encoding = 1;
        clcf->max_ranges = ZLV_MAX_INT32_VALUE;
        loc_conf[0] = clcf;

        cf.pool = pool;
        cf.temp_pool = pool;
        cf.log = &log;
        cf.args = zlv_array_create(pool, 4, sizeof(zlv_str_t));
        ASSERT_NE(cf.args, nullptr);

        r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        r->signature = ZLV_HTTP_REQUEST_SIGNATURE;
        // A request that is its own main is a main request. ResponsesThatAreNeverChunked points
        // this field elsewhere to get a subrequest.
        r->main = r;
        r->pool = pool;
        r->connection = &conn;
        r->loc_conf = loc_conf;
        r->http_version = ZLV_HTTP_VERSION_11;
        r->method = ZLV_HTTP_GET;
        r->ctx = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        r->headers_out.status = ZLV_HTTP_OK;
        // -1 means an unknown length, the case in which a response has to be chunked. The zero
        // left by the allocation would instead announce an empty body.
        r->headers_out.content_length_n = -1;
        r->headers_out.last_modified_time = -1;
        conn.data = r;

        // Two elements fit in one part, so a third header opens another part and code that reads
        // the list must follow the links between parts.
        ASSERT_EQ(zlv_list_init(&r->headers_out.headers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);
        ASSERT_EQ(zlv_list_init(&r->headers_out.trailers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);

        seen.clear();
        header_calls = 0;
        // This has to come before install: the module's hook remembers the current top filter as
        // its next step and then puts its own in that place.
        zlv_http_top_header_filter = record_header;
        zlv_http_top_body_filter = record_body;
    }

    // The pool goes last and takes the request, the records and the buffers with it, so tests free
    // nothing themselves.
    void
    TearDown() override
    {
        zlv_http_top_header_filter = saved_header_filter;
        zlv_http_top_body_filter = saved_body_filter;
        zlv_http_core_module.ctx_index = saved_index[0];
        zlv_http_chunked_filter_module.ctx_index = saved_index[1];
        zlv_http_range_body_filter_module.ctx_index = saved_index[2];
        zlv_http_headers_filter_module.ctx_index = saved_index[3];
        zlv_http_max_module = saved_max_module;
        zlv_destroy_pool(pool);
    }

    // Puts the module's steps above the recorders.
    void
    install(zlv_module_t &m)
    {
        auto *ctx = (zlv_http_module_t *) m.ctx;
        ASSERT_EQ(ctx->postconfiguration(&cf), ZLV_OK);
    }

    // Makes a chain of one link over a copy of the text in pool memory. Tests join several of
    // these through next to form one call with many buffers.
    zlv_chain_t *
    mem(const char *text, bool last = false)
    {
        size_t len = strlen(text);
        zlv_buf_t *b = zlv_create_temp_buf(pool, len ? len : 1);
        b->last = zlv_cpymem(b->pos, text, len);
        b->last_buf = last;
        // With temporary cleared, a buffer without text is no longer a memory buffer of size zero
        // but a special one that carries just its marks.
        if (len == 0) {
            b->temporary = 0;
        }
        zlv_chain_t *cl = zlv_alloc_chain_link(pool);
        cl->buf = b;
        cl->next = nullptr;
        return cl;
    }

    // Makes a buffer that has no data and lies neither in memory nor in a file. It lets a test
    // send the end of the response, or a flush, apart from the data.
    zlv_chain_t *
    special(bool last, bool flush)
    {
        zlv_buf_t *b = zlv_calloc_buf(pool);
        b->last_buf = last;
        b->flush = flush;
        zlv_chain_t *cl = zlv_alloc_chain_link(pool);
        cl->buf = b;
        cl->next = nullptr;
        return cl;
    }

    // Adds a header line without copying the text: key and value point at the caller's characters,
    // which must live as long as the request. String literals do.
    zlv_http_header_elt_t *
    header(zlv_list_t *list, const char *name, const char *value)
    {
        auto *h = (zlv_http_header_elt_t *) zlv_list_push(list);
        // A non-zero hash marks the line as live. A header is dropped by setting its hash to zero
        // while the element stays in the list.
        h->hash = 1;
        h->key = zlv_str_t{strlen(name), (u_char *) name};
        h->value = zlv_str_t{strlen(value), (u_char *) value};
        h->lowcase_key = nullptr;
        h->next = nullptr;
        return h;
    }

    // A range context as the header step leaves it.
    zlv_http_range_filter_ctx_t *
    ranges(std::initializer_list<std::pair<int, int>> list)
    {
        auto *ctx =
            (zlv_http_range_filter_ctx_t *) zlv_pcalloc(pool, sizeof(zlv_http_range_filter_ctx_t));
        // Room for one range makes a second push grow the array. That may move the elements, so a
        // range pointer is used only until the next push.
        EXPECT_EQ(zlv_array_init(&ctx->ranges, pool, 1, sizeof(zlv_http_range_t)), ZLV_OK);
        for (auto [start, end] : list) {
            auto *range = (zlv_http_range_t *) zlv_array_push(&ctx->ranges);
            // The start is included and the end is not: {3, 8} covers the five bytes 3 to 7.
            range->start = start;
            range->end = end;
            zlv_str_set(&range->content, "C" CRLF);
        }
        // A part of a multipart body opens with this shared header and goes on with the range's
        // own content, so here each part begins with the boundary line and then "B:C".
        zlv_str_set(&ctx->boundary_header, CRLF "--00000000042" CRLF "B:");
        // Setting the context again replaces the earlier one, so a test can begin a second body
        // with a fresh count of the bytes gone by.
        zlv_http_set_ctx(r, ctx, zlv_http_range_body_filter_module);
        return ctx;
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

    zlv_log_t log{};
    std::vector<std::string> lines;
    zlv_connection_t conn{};
    zlv_pool_t *pool = nullptr;
    void **loc_conf = nullptr;
    zlv_http_core_loc_conf_t *clcf = nullptr;
    zlv_conf_t cf{};
    zlv_http_request_t *r = nullptr;
    // These initialisers run when the fixture is constructed, before SetUp puts in the recorders,
    // so they hold the hooks that TearDown must restore.
    zlv_http_output_header_filter_pt saved_header_filter = zlv_http_top_header_filter;
    zlv_http_output_body_filter_pt saved_body_filter = zlv_http_top_body_filter;
    zlv_uint_t saved_index[4] = {};
    zlv_uint_t saved_max_module = 0;
};

// --- chunked ---

TEST_F(HttpFilters, ChunksPerCallAndTheLastChunkAlone)
{
    install(zlv_http_chunked_filter_module);

    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    // The header step decides about chunking and the body step follows that decision, so each
    // chunked test that sends a body sends the header first.
    ASSERT_TRUE(r->chunked);

    // Two buffers in one call are one chunk.
    zlv_chain_t *in = mem("ab");
    in->next = mem("cde");
    ASSERT_EQ(zlv_http_top_body_filter(r, in), ZLV_OK);
    ASSERT_EQ(zlv_http_top_body_filter(r, mem("fgh")), ZLV_OK);
    // This buffer has no data, so the call adds just the closing chunk: a zero, its line end and
    // the empty line.
    ASSERT_EQ(zlv_http_top_body_filter(r, special(true, false)), ZLV_OK);

    EXPECT_EQ(wire(), "5\r\nabcde\r\n3\r\nfgh\r\n0\r\n\r\n");
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().last_buf);
    // An earlier last_buf would tell the later steps that the response is complete before the
    // closing chunk has passed.
    for (size_t i = 0; i + 1 < seen.size(); i++) {
        EXPECT_FALSE(seen[i].last_buf) << i;
    }
}

TEST_F(HttpFilters, OneCallWithDataAndTheLastBuffer)
{
    install(zlv_http_chunked_filter_module);
    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);

    ASSERT_EQ(zlv_http_top_body_filter(r, mem("0123456789", true)), ZLV_OK);
    // Chunk sizes are hexadecimal, so ten bytes give "a". The closing chunk has to follow the data
    // of the same buffer that carried the end mark.
    EXPECT_EQ(wire(), "a\r\n0123456789\r\n0\r\n\r\n");
}

TEST_F(HttpFilters, FlushPassesWithoutAChunkHeader)
{
    install(zlv_http_chunked_filter_module);
    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);

    // A flush has size zero, and a chunk of size zero would end the body for the client. The
    // buffer therefore has to pass with no framing around it.
    ASSERT_EQ(zlv_http_top_body_filter(r, special(false, true)), ZLV_OK);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].flush);
    EXPECT_EQ(wire(), "");

    // The recycled small buffers serve the next calls unchanged.
    for (int i = 0; i < 3; i++) {
        // Reuse relies on the recorder having emptied the buffers of the call before. A position
        // or size left over from then would show up in the repeated text.
        ASSERT_EQ(zlv_http_top_body_filter(r, mem("xyz")), ZLV_OK);
    }
    EXPECT_EQ(wire(), "3\r\nxyz\r\n3\r\nxyz\r\n3\r\nxyz\r\n");
}

TEST_F(HttpFilters, TrailersEndTheBody)
{
    install(zlv_http_chunked_filter_module);

    r->headers_out.content_length_n = 4;
    r->headers_out.content_length = header(&r->headers_out.headers, "Content-Length", "4");
    // The length is known here, so it is the expected trailers that force chunking: HTTP/1.1 has a
    // place for them only after the last chunk.
    r->expect_trailers = 1;

    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    EXPECT_TRUE(r->chunked);
    // A chunked response must not announce a length as well, so both the number and the header
    // line have to go.
    EXPECT_EQ(r->headers_out.content_length_n, -1);
    EXPECT_EQ(r->headers_out.content_length, nullptr);

    // Trailers may be added after the header has been sent, as they are read when the last buffer
    // arrives. The one with hash zero must not reach the wire.
    header(&r->headers_out.trailers, "X-A", "1");
    header(&r->headers_out.trailers, "X-Gone", "x")->hash = 0;
    header(&r->headers_out.trailers, "X-Bb", "22");

    ASSERT_EQ(zlv_http_top_body_filter(r, mem("data", true)), ZLV_OK);
    EXPECT_EQ(wire(), "4\r\ndata\r\n0\r\nX-A: 1\r\nX-Bb: 22\r\n\r\n");
}

// One row of the table below. A keepalive of false is expected where closing the connection is the
// only way to show the end of the body, as for an HTTP/1.0 client without a length.
struct not_chunked_case_t {
    const char *name;
    zlv_uint_t status;
    zlv_uint_t method;
    zlv_uint_t version;
    bool subrequest;
    bool keepalive_after;
};

TEST_F(HttpFilters, ResponsesThatAreNeverChunked)
{
    install(zlv_http_chunked_filter_module);

    const not_chunked_case_t cases[] = {
        {"204", ZLV_HTTP_NO_CONTENT, ZLV_HTTP_GET, ZLV_HTTP_VERSION_11, false, true},
        {"304", ZLV_HTTP_NOT_MODIFIED, ZLV_HTTP_GET, ZLV_HTTP_VERSION_11, false, true},
        {"101", ZLV_HTTP_SWITCHING_PROTOCOLS, ZLV_HTTP_GET, ZLV_HTTP_VERSION_11, false, true},
        {"HEAD", ZLV_HTTP_OK, ZLV_HTTP_HEAD, ZLV_HTTP_VERSION_11, false, true},
        {"subrequest", ZLV_HTTP_OK, ZLV_HTTP_GET, ZLV_HTTP_VERSION_11, true, true},
        {"HTTP/1.0", ZLV_HTTP_OK, ZLV_HTTP_GET, ZLV_HTTP_VERSION_10, false, false},
    };

    // What makes r a subrequest is that r->main has another address, so a plain copy will do as
    // the main request.
    zlv_http_request_t main_request = *r;

    for (auto &c : cases) {
        // The rows share one request, so whatever an earlier row or the filter changed is set
        // anew.
        r->chunked = 0;
        r->keepalive = 1;
        r->headers_out.status = c.status;
        r->method = c.method;
        r->http_version = c.version;
        r->main = c.subrequest ? &main_request : r;

        ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK) << c.name;
        EXPECT_FALSE(r->chunked) << c.name;
        EXPECT_EQ((bool) r->keepalive, c.keepalive_after) << c.name;
    }

    // Switched off: the end is marked by closing.
    r->main = r;
    r->headers_out.status = ZLV_HTTP_OK;
    r->method = ZLV_HTTP_GET;
    r->http_version = ZLV_HTTP_VERSION_11;
    r->keepalive = 1;
    // With neither a length nor chunks, even an HTTP/1.1 client cannot find the end of the body on
    // a connection that stays open.
    clcf->chunked_transfer_encoding = 0;
    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    EXPECT_FALSE(r->chunked);
    EXPECT_FALSE(r->keepalive);
}

// --- ranges ---

TEST_F(HttpFilters, SingleRangeFromSeveralBuffers)
{
    install(zlv_http_range_body_filter_module);
    ranges({{3, 8}});

    // Entity bytes 0-2, 3-5, 6-9 and then the end mark.
    zlv_chain_t *in = mem("012");
    in->next = mem("345");
    in->next->next = mem("6789");
    // The links are kept because the filter may relink the chain, and the buffers are examined
    // after the calls.
    zlv_chain_t *first = in, *second = in->next, *third = in->next->next;

    // The first buffer ends at byte 3 and is skipped, the second passes whole, and the third,
    // bytes 6 to 9, is cut to 6 and 7.
    ASSERT_EQ(zlv_http_top_body_filter(r, in), ZLV_OK);
    ASSERT_EQ(zlv_http_top_body_filter(r, special(true, false)), ZLV_OK);

    EXPECT_EQ(wire(), "34567");
    // The buffer cut to "67" already carries the end mark, because the range ends there. The
    // entity's own end mark in the second call then adds nothing.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[0].last_buf);
    EXPECT_TRUE(seen[1].last_buf);
    EXPECT_TRUE(seen[1].last_in_chain);

    // The skipped buffer counts as consumed; the edges were trimmed.
    EXPECT_EQ(zlv_buf_size(first->buf), 0);
    // This buffer did not reach the recorder, so the filter itself has to empty it. Otherwise its
    // owner would go on seeing three unsent bytes.
    EXPECT_TRUE(first->buf->sync);
    EXPECT_EQ(zlv_buf_size(second->buf), 0);
    EXPECT_EQ(zlv_buf_size(third->buf), 0);
}

TEST_F(HttpFilters, SingleRangeOfAFile)
{
    install(zlv_http_range_body_filter_module);
    ranges({{100, 250}});

    zlv_buf_t *b = zlv_calloc_buf(pool);
    // A file part is cut by moving its offsets: 0 to 1000 becomes 100 to 250, which is 150 bytes.
    b->in_file = 1;
    b->file_pos = 0;
    b->file_last = 1000;
    b->last_buf = 1;
    zlv_chain_t cl{b, nullptr};

    ASSERT_EQ(zlv_http_top_body_filter(r, &cl), ZLV_OK);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].in_file);
    EXPECT_EQ(seen[0].file_pos, 100);
    EXPECT_EQ(seen[0].file_last, 250);
    EXPECT_TRUE(seen[0].last_buf);
}

TEST_F(HttpFilters, MultipartBodyFromOneBuffer)
{
    install(zlv_http_range_body_filter_module);
    ranges({{0, 2}, {5, 7}});

    ASSERT_EQ(zlv_http_top_body_filter(r, mem("0123456789", true)), ZLV_OK);

    EXPECT_EQ(wire(), "\r\n--00000000042\r\nB:C\r\n01"
                      "\r\n--00000000042\r\nB:C\r\n56"
                      "\r\n--00000000042--\r\n");
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().last_buf);
    // The closing line is 19 bytes: two line ends of 2, two pairs of dashes and the 11 digits of
    // the boundary.
    EXPECT_EQ(seen.back().data.size(), (size_t) ZLV_HTTP_RANGE_CLOSE_LEN);
}

TEST_F(HttpFilters, MultipartBodyInSeveralBuffersFails)
{
    install(zlv_http_range_body_filter_module);
    ranges({{0, 2}, {5, 7}});

    // The second range starts at byte 5, just past the five bytes of the first buffer. All parts
    // must come from one buffer, so the call is refused before anything is passed on.
    zlv_chain_t *in = mem("01234");
    in->next = mem("56789", true);

    EXPECT_EQ(zlv_http_top_body_filter(r, in), ZLV_ERROR);
    EXPECT_TRUE(logged("range in overlapped buffers"));
    EXPECT_TRUE(seen.empty());

    // A later call after a first buffer that held the ranges fails too.
    lines.clear();
    // Both ranges now lie within the first buffer, so the first call succeeds and it is the second
    // call that must fail.
    ranges({{0, 2}, {3, 4}});
    ASSERT_EQ(zlv_http_top_body_filter(r, mem("01234")), ZLV_OK);
    EXPECT_EQ(zlv_http_top_body_filter(r, mem("56789", true)), ZLV_ERROR);
    EXPECT_TRUE(logged("range in overlapped buffers"));
}

// --- headers and expires ---

class HttpHeadersFilter : public HttpFilters {
  protected:
    // Runs a directive of the headers module on `conf`.
    char *
    directive(void *conf, std::initializer_list<const char *> args)
    {
        // The array is emptied but keeps its storage. As in a configuration line, the first word
        // is the directive's name.
        cf.args->nelts = 0;
        for (const char *a : args) {
            auto *v = (zlv_str_t *) zlv_array_push(cf.args);
            v->len = strlen(a);
            v->data = (u_char *) a;
        }
        // Read after the pushes, since a push that grows the array may move its elements.
        auto *name = (zlv_str_t *) cf.args->elts;
        // An entry with an empty name ends the command table.
        for (zlv_command_t *cmd = zlv_http_headers_filter_module.commands; cmd->name.len; cmd++) {
            if (S(cmd->name) == S(*name)) {
                // The setter is called directly, without any check of the number of words or of
                // the place where the directive stands.
                return cmd->set(&cf, cmd, conf);
            }
        }
        ADD_FAILURE() << "no directive " << S(*name);
        return ZLV_CONF_ERROR;
    }

    // Takes a record through the steps of a location's configuration: create, set by directives,
    // merge with an untouched parent. It then puts the record in the slot where the filter finds
    // it. Failures use EXPECT because gtest's ASSERT macros need a function that returns void.
    void *
    conf_with(std::initializer_list<std::initializer_list<const char *>> directives)
    {
        auto *ctx = (zlv_http_module_t *) zlv_http_headers_filter_module.ctx;
        void *parent = ctx->create_loc_conf(&cf);
        void *conf = ctx->create_loc_conf(&cf);
        for (auto d : directives) {
            EXPECT_EQ(directive(conf, d), ZLV_CONF_OK);
        }
        EXPECT_EQ(ctx->merge_loc_conf(&cf, parent, conf), ZLV_CONF_OK);
        loc_conf[zlv_http_headers_filter_module.ctx_index] = conf;
        return conf;
    }
};

TEST_F(HttpHeadersFilter, ExpiresKeepsOnlyTheFirstCacheControlLine)
{
    install(zlv_http_headers_filter_module);
    conf_with({{"expires", "1h"}});

    auto *age = header(&r->headers_out.headers, "Age", "5");
    r->headers_out.age = age;
    zlv_http_header_elt_t *cc[3];
    for (int i = 0; i < 3; i++) {
        cc[i] = header(&r->headers_out.headers, "Cache-Control", "private");
        // Repeated headers form a second chain through next, besides their places in the list. The
        // filter gets the head of that chain and must visit the rest from there.
        if (i) {
            cc[i - 1]->next = cc[i];
        }
    }
    r->headers_out.cache_control = cc[0];

    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    EXPECT_EQ(header_calls, 1u);

    EXPECT_EQ(age->hash, 0u);
    EXPECT_EQ(r->headers_out.age, nullptr);
    EXPECT_EQ(r->headers_out.cache_control, cc[0]);
    // One hour is 3600 seconds. The first line is rewritten in place and the other two are only
    // marked as dropped, so a client sees a single value.
    EXPECT_EQ(S(cc[0]->value), "max-age=3600");
    EXPECT_NE(cc[0]->hash, 0u);
    EXPECT_EQ(cc[1]->hash, 0u);
    EXPECT_EQ(cc[2]->hash, 0u);
    ASSERT_NE(r->headers_out.expires, nullptr);
    EXPECT_EQ(r->headers_out.expires->value.len, ZLV_HTTP_TIME_LEN);
    u_char expect[ZLV_HTTP_TIME_LEN];
    zlv_http_time(expect, zlv_time() + 3600);
    EXPECT_EQ(S(r->headers_out.expires->value), std::string((char *) expect, ZLV_HTTP_TIME_LEN));
}

TEST_F(HttpHeadersFilter, DirectiveErrors)
{
    auto *ctx = (zlv_http_module_t *) zlv_http_headers_filter_module.ctx;

    struct {
        std::initializer_list<const char *> args;
        const char *error;
    } cases[] = {
        {{"expires", "modifed", "1h"}, "invalid value"},
        {{"expires", "@25h"}, "daily time value must be less than 24 hours"},
        {{"expires", "modified", "@1h"}, "daily time cannot be used with \"modified\" parameter"},
        {{"expires", "soon"}, "invalid value"},
        {{"expires", "modified", "max"}, "invalid value"},
    };

    for (auto &c : cases) {
        // Each case needs a new record: a second expires on the same one gives "is duplicate", as
        // the end of this test shows, and would hide the message expected here.
        void *conf = ctx->create_loc_conf(&cf);
        char *rv = directive(conf, c.args);
        // A setter returns success, a bare error value or a message. The first two are ruled out
        // before the result is read as text.
        ASSERT_NE(rv, ZLV_CONF_OK) << c.error;
        ASSERT_NE(rv, ZLV_CONF_ERROR) << c.error;
        EXPECT_STREQ(rv, c.error);
    }

    void *conf = ctx->create_loc_conf(&cf);
    // The bound is inclusive: 24 hours, 86400 seconds, is accepted while 25 hours is refused
    // above.
    EXPECT_EQ(directive(conf, {"expires", "@24h"}), ZLV_CONF_OK);
    EXPECT_STREQ(directive(conf, {"expires", "1h"}), "is duplicate");
}

TEST_F(HttpHeadersFilter, SettersOfKnownHeaders)
{
    install(zlv_http_headers_filter_module);
    // An empty value removes a known header such as etag, whose name matches in any case, and adds
    // no line for X-Plain. The two Link lines must both survive, chained in the order of their
    // directives.
    conf_with({{"add_header", "etag", ""},
               {"add_header", "Link", "<a>"},
               {"add_header", "Link", "<b>"},
               {"add_header", "Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
               {"add_header", "X-Plain", ""},
               {"add_header", "X-Err", "e", "always"}});

    r->headers_out.etag = header(&r->headers_out.headers, "ETag", "\"1\"");
    // Kept because the filter clears the field in headers_out, while the dropped element itself is
    // still to be examined.
    auto *etag = r->headers_out.etag;
    r->headers_out.last_modified_time = 5;

    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);

    EXPECT_EQ(etag->hash, 0u);
    EXPECT_EQ(r->headers_out.etag, nullptr);
    ASSERT_NE(r->headers_out.link, nullptr);
    EXPECT_EQ(S(r->headers_out.link->value), "<a>");
    ASSERT_NE(r->headers_out.link->next, nullptr);
    EXPECT_EQ(S(r->headers_out.link->next->value), "<b>");
    ASSERT_NE(r->headers_out.last_modified, nullptr);
    // The date in seconds since 1970. The 5 set above must be overwritten, so that the number and
    // the header text agree.
    EXPECT_EQ(r->headers_out.last_modified_time, 784111777);

    std::vector<std::string> names;
    // The first part lies inside the list itself and the others hang from it, so it is read before
    // the loop over the links.
    zlv_list_part_t *part = &r->headers_out.headers.part;
    auto *h = (zlv_http_header_elt_t *) part->elts;
    for (zlv_uint_t i = 0; i < part->nelts; i++) {
        if (h[i].hash) {
            names.push_back(S(h[i].key));
        }
    }
    for (part = part->next; part; part = part->next) {
        h = (zlv_http_header_elt_t *) part->elts;
        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            if (h[i].hash) {
                names.push_back(S(h[i].key));
            }
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Link", "Link", "Last-Modified", "X-Err"}));
}

} // namespace
