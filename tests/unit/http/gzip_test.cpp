// gzip_test.cpp -- the gzip and gunzip filters without a socket: the
// window and hash chosen for short and unknown lengths (seen in zlib's
// allocation requests, all served from the one preallocated block),
// postponed compression holding copies, a sync-flushed buffer in the
// middle of a body, and, for gunzip, which Content-Encoding values are
// undone, members split across buffers, a cut body and the end mark of a
// subrequest.
//
// Each filter is installed by its own postconfiguration hook above
// recorders that stand for the rest of the chain; the request is a bare
// record with the core location record and the filter's record, made by
// the module's own create and merge hooks and directive setters. The
// recorder consumes what it is given, as the write filter would.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <string>
#include <vector>

// Drives the gzip and gunzip response filters through the two top filter pointers and checks what
// arrives below them. The fixture points these at recorders and gives the modules small context
// indexes; configure() then builds a location record and runs the postconfiguration hook, which
// puts the filter above whichever recorder is in place at that moment. A body test runs the header
// step once it is configured, then the body step one or more times on the same request. Output
// collects in seen, which wire() joins for comparison, and log lines collect in the fixture for
// count_logged(). The recorders' state is global to the file, so it outlives a test unless
// something clears it.
extern zlv_module_t zlv_http_gzip_filter_module;
extern zlv_module_t zlv_http_gunzip_filter_module;
// These two are process-wide and SetUp does not reset them. The tests expect them to be still 0
// after compressing, so a value set in one test would show up in a later one.
extern zlv_uint_t zlv_http_gzip_assume_intel;
extern zlv_uint_t zlv_http_gzip_assume_ng;

namespace {

// A copy of one buffer as it reached the end of the chain. The bytes are copied because the filter
// may refill the same buffer after it has been consumed.
struct seen_buf_t {
    std::string data;
    bool flush;
    bool sync;
    bool last_buf;
    bool last_in_chain;
};

std::vector<seen_buf_t> seen;

// Accepts every header without recording it; tests read the effects of the header step from the
// request itself.
zlv_int_t
record_header(zlv_http_request_t *)
{
    return ZLV_OK;
}

zlv_int_t
record_body(zlv_http_request_t *, zlv_chain_t *in)
{
    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        zlv_buf_t *b = cl->buf;
        seen_buf_t s{};
        // Buffers without memory carry only flags; they are still recorded, with empty data, so
        // that an end or flush mark sent on its own is seen.
        if (zlv_buf_in_memory(b)) {
            s.data.assign((const char *) b->pos, (size_t) (b->last - b->pos));
            // Moving pos up to last is what marks the buffer as consumed. Without it the filter
            // would see its buffers as still busy and could not reuse them.
            b->pos = b->last;
        }
        s.flush = b->flush;
        s.sync = b->sync;
        s.last_buf = b->last_buf;
        s.last_in_chain = b->last_in_chain;
        seen.push_back(s);
    }
    return ZLV_OK;
}

// A next step that keeps what it is given while `hold` is set, as the
// write filter does for a client that does not read, and consumes it all
// in order once released.
bool hold;
// Holds pointers to the filter's own buffers, not copies, and leaves their pos alone, so they
// count as busy until released. SetUp clears neither this nor hold; a test that uses them sets
// both first.
std::vector<zlv_buf_t *> held;

zlv_int_t
record_body_slowly(zlv_http_request_t *r, zlv_chain_t *in)
{
    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        held.push_back(cl->buf);
    }
    // The new buffers are queued before this check, so nothing is lost on ZLV_AGAIN. A later call
    // with a null chain adds none, but still drains the queue once hold is false.
    if (hold) {
        return ZLV_AGAIN;
    }
    for (zlv_buf_t *b : held) {
        // Each buffer gets a one-element chain on the stack, so the links the filter passed in are
        // not needed after the call that brought them.
        zlv_chain_t link{b, nullptr};
        record_body(r, &link);
    }
    held.clear();
    return ZLV_OK;
}

// Joins the data of everything recorded since SetUp, so after several body calls it gives the
// whole stream so far, not the last part.
std::string
wire()
{
    std::string all;
    for (auto &s : seen) {
        all += s.data;
    }
    return all;
}

// Inflates a gzip stream (one or more members); ok is false when it is
// incomplete or corrupt.
std::string
gunzip(const std::string &in, bool *ok = nullptr)
{
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of the zlib
    // ones.
    EXPECT_EQ(inflateInit2(&zs, MAX_WBITS + 16), Z_OK);
    std::string out;
    char buf[4096];
    zs.next_in = (Bytef *) in.data();
    zs.avail_in = (uInt) in.size();
    int rc = Z_OK;
    // Runs until inflate() gives something other than Z_OK. Input that stops early ends in
    // Z_BUF_ERROR, with all that could be decoded already in out, so a caller can compare a prefix
    // and still learn from ok that the stream is incomplete.
    while (rc == Z_OK) {
        zs.next_out = (Bytef *) buf;
        zs.avail_out = sizeof(buf);
        rc = inflate(&zs, Z_SYNC_FLUSH);
        // Done before rc is looked at, because the call that ends a member can also give out
        // bytes.
        out.append(buf, sizeof(buf) - zs.avail_out);
        // Input left after the end of a member is taken as the next member: the reset returns
        // Z_OK, which keeps the loop going with the same next_in.
        if (rc == Z_STREAM_END && zs.avail_in) {
            rc = inflateReset(&zs);
        }
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            break;
        }
    }
    if (ok) {
        *ok = (rc == Z_STREAM_END);
    }
    inflateEnd(&zs);
    return out;
}

// Makes one complete gzip member in a single deflate() call. Results can be joined with + to give
// a body of several members.
std::string
gzip(const std::string &in)
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Room for the worst case plus some spare, so that one call with Z_FINISH can reach
    // Z_STREAM_END; the string is cut to the real size afterwards.
    std::string out(deflateBound(&zs, in.size()) + 32, '\0');
    zs.next_in = (Bytef *) in.data();
    zs.avail_in = (uInt) in.size();
    zs.next_out = (Bytef *) out.data();
    zs.avail_out = (uInt) out.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// Appends each log message to the vector that wdata points at, so wdata must be set before
// anything is logged. The length is passed on explicitly, so no terminator is needed.
void
captured_writer(zlv_log_t *log, zlv_uint_t, u_char *buf, size_t len)
{
    static_cast<std::vector<std::string> *>(log->wdata)->emplace_back((char *) buf, len);
}

class HttpGzip : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        zlv_time_init();
        // The debug bit is on as well because tests count lines about zlib's allocations, not only
        // errors.
        log.log_level = ZLV_LOG_INFO | ZLV_LOG_DEBUG_HTTP;
        log.writer = captured_writer;
        log.wdata = &lines;
        conn.log = &log;

        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);

        saved_index[0] = zlv_http_core_module.ctx_index;
        saved_index[1] = zlv_http_gzip_filter_module.ctx_index;
        saved_index[2] = zlv_http_gunzip_filter_module.ctx_index;
        saved_max_module = zlv_http_max_module;

        // With indexes 0 to 2 and a maximum of 3, the location and context arrays below need just
        // three slots. This must come before those arrays are allocated and before configure()
        // stores by ctx_index.
        zlv_http_core_module.ctx_index = 0;
        zlv_http_gzip_filter_module.ctx_index = 1;
        zlv_http_gunzip_filter_module.ctx_index = 2;
        zlv_http_max_module = 3;

        loc_conf = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        clcf = (zlv_http_core_loc_conf_t *) zlv_pcalloc(pool, sizeof(zlv_http_core_loc_conf_t));
        loc_conf[0] = clcf;

        cf.pool = pool;
        cf.temp_pool = pool;
        cf.log = &log;
        cf.args = zlv_array_create(pool, 4, sizeof(zlv_str_t));
        ASSERT_NE(cf.args, nullptr);

        r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        r->signature = ZLV_HTTP_REQUEST_SIGNATURE;
        // A request that is its own main is a main request; the subrequest test points this
        // elsewhere.
        r->main = r;
        r->pool = pool;
        r->connection = &conn;
        r->loc_conf = loc_conf;
        r->http_version = ZLV_HTTP_VERSION_11;
        r->method = ZLV_HTTP_GET;
        r->ctx = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        r->headers_out.status = ZLV_HTTP_OK;
        // -1 stands for an unknown length. Tests that need a known one set it before the header
        // step.
        r->headers_out.content_length_n = -1;
        r->headers_out.last_modified_time = -1;
        zlv_str_set(&r->headers_out.content_type, "text/html");
        r->headers_out.content_type_len = r->headers_out.content_type.len;
        conn.data = r;

        ASSERT_EQ(zlv_list_init(&r->headers_out.headers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);
        ASSERT_EQ(zlv_list_init(&r->headers_in.headers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);

        seen.clear();
        // Set before configure(), whose postconfiguration hook puts the filter on top of what it
        // finds here. A test that wants another recorder has to replace it before calling
        // configure().
        zlv_http_top_header_filter = record_header;
        zlv_http_top_body_filter = record_body;
    }

    void
    TearDown() override
    {
        // The filters installed by the test are dropped here too, so the next test does not stack
        // its own on top of them.
        zlv_http_top_header_filter = saved_header_filter;
        zlv_http_top_body_filter = saved_body_filter;
        zlv_http_core_module.ctx_index = saved_index[0];
        zlv_http_gzip_filter_module.ctx_index = saved_index[1];
        zlv_http_gunzip_filter_module.ctx_index = saved_index[2];
        zlv_http_max_module = saved_max_module;
        zlv_destroy_pool(pool);
    }

    // The module's location record from its hooks and the given
    // directives, merged over a record with no directives; the module's
    // steps are put above the recorders.
    void
    configure(zlv_module_t &m, std::vector<std::vector<std::string>> directives)
    {
        auto *ctx = (zlv_http_module_t *) m.ctx;
        void *parent = ctx->create_loc_conf(&cf);
        void *conf = ctx->create_loc_conf(&cf);
        ASSERT_NE(parent, nullptr);
        ASSERT_NE(conf, nullptr);

        for (auto &d : directives) {
            // The command table ends with an entry of empty name, so an unknown directive stops
            // there and fails the check below instead of running past the table.
            zlv_command_t *cmd = m.commands;
            while (cmd->name.len && std::string((char *) cmd->name.data, cmd->name.len) != d[0]) {
                cmd++;
            }
            ASSERT_NE(cmd->name.len, 0u) << d[0];

            // The array is shared by all directives; resetting the count reuses it. As in a real
            // configuration, the first argument is the directive's name.
            cf.args->nelts = 0;
            for (auto &word : d) {
                auto *v = (zlv_str_t *) zlv_array_push(cf.args);
                v->len = word.size();
                v->data = (u_char *) zlv_pnalloc(pool, word.size() + 1);
                // One byte more than the length is copied, which takes in the string's terminating
                // zero; len does not count it.
                zlv_memcpy(v->data, word.data(), word.size() + 1);
            }

            ASSERT_EQ(cmd->set(&cf, cmd, conf), ZLV_CONF_OK) << d[0];
        }

        // The parent is merged over an empty record first, which fills in its defaults. Only then
        // can it supply the values that the directives left unset in conf.
        ASSERT_EQ(ctx->merge_loc_conf(&cf, ctx->create_loc_conf(&cf), parent), ZLV_CONF_OK);
        ASSERT_EQ(ctx->merge_loc_conf(&cf, parent, conf), ZLV_CONF_OK);
        loc_conf[m.ctx_index] = conf;

        ASSERT_EQ(ctx->postconfiguration(&cf), ZLV_OK);
    }

    // The result of one directive setter on a fresh record.
    std::string
    directive_error(zlv_module_t &m, std::vector<std::string> d)
    {
        auto *ctx = (zlv_http_module_t *) m.ctx;
        void *conf = ctx->create_loc_conf(&cf);
        zlv_command_t *cmd = m.commands;
        // The name has to be one that the module has: this search, unlike the one in configure(),
        // does not stop at the end of the table.
        while (std::string((char *) cmd->name.data, cmd->name.len) != d[0]) {
            cmd++;
        }
        cf.args->nelts = 0;
        for (auto &word : d) {
            auto *v = (zlv_str_t *) zlv_array_push(cf.args);
            v->len = word.size();
            v->data = (u_char *) zlv_pnalloc(pool, word.size() + 1);
            zlv_memcpy(v->data, word.data(), word.size() + 1);
        }
        char *rv = cmd->set(&cf, cmd, conf);
        // The two result constants are compared as pointers first; only a value that is neither is
        // read as message text.
        return rv == ZLV_CONF_OK      ? std::string("ok")
               : rv == ZLV_CONF_ERROR ? std::string("error")
                                      : std::string(rv);
    }

    // Adds a header line and points accept_encoding at it, so a repeated call makes the newest
    // line count. A request already tested for gzip also needs gzip_tested and gzip_ok cleared.
    void
    accept_gzip()
    {
        auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_in.headers);
        h->hash = 1;
        zlv_str_set(&h->key, "Accept-Encoding");
        zlv_str_set(&h->value, "gzip");
        h->lowcase_key = nullptr;
        h->next = nullptr;
        r->headers_in.accept_encoding = h;
    }

    // The value is not copied, so the string must live as long as the request; the callers pass
    // literals. A hash of 1 marks the line as present, and gunzip sets it to 0 to drop the header,
    // which is why the line is returned.
    zlv_http_header_elt_t *
    content_encoding(const char *value)
    {
        auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
        h->hash = 1;
        zlv_str_set(&h->key, "Content-Encoding");
        h->value = zlv_str_t{strlen(value), (u_char *) value};
        h->lowcase_key = nullptr;
        h->next = nullptr;
        r->headers_out.content_encoding = h;
        return h;
    }

    // Gives a one-link chain with its own copy of the text, so temporaries such as substr()
    // results may be passed.
    zlv_chain_t *
    mem(const std::string &text, bool last = false)
    {
        zlv_buf_t *b = zlv_create_temp_buf(pool, text.size() ? text.size() : 1);
        b->last = zlv_cpymem(b->pos, text.data(), text.size());
        b->last_buf = last;
        // An empty text still gets a one-byte allocation, but the buffer is no longer marked as
        // memory, leaving it only its flags.
        if (text.empty()) {
            b->temporary = 0;
        }
        zlv_chain_t *cl = zlv_alloc_chain_link(pool);
        cl->buf = b;
        cl->next = nullptr;
        return cl;
    }

    // A buffer with no data at all, used to send an end or flush mark separately from the text.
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

    // Counts lines, not occurrences: a line that holds the fragment twice adds one.
    size_t
    count_logged(const std::string &fragment) const
    {
        size_t n = 0;
        for (auto &line : lines) {
            if (line.find(fragment) != std::string::npos) {
                n++;
            }
        }
        return n;
    }

    zlv_log_t log{};
    std::vector<std::string> lines;
    zlv_connection_t conn{};
    zlv_pool_t *pool = nullptr;
    void **loc_conf = nullptr;
    zlv_http_core_loc_conf_t *clcf = nullptr;
    zlv_conf_t cf{};
    zlv_http_request_t *r = nullptr;
    // Read when the fixture object is constructed, which is before SetUp puts the recorders in
    // place.
    zlv_http_output_header_filter_pt saved_header_filter = zlv_http_top_header_filter;
    zlv_http_output_body_filter_pt saved_body_filter = zlv_http_top_body_filter;
    zlv_uint_t saved_index[3] = {};
    zlv_uint_t saved_max_module = 0;
};

// The number in the line runs from 0 to 96 and starts again, so the text compresses well but not
// to nothing, and is the same on each run. It is cut to exactly n bytes, often in the middle of a
// line.
std::string
text(size_t n)
{
    std::string s;
    for (size_t i = 0; s.size() < n; i++) {
        s += "line " + std::to_string(i % 97) + " of the body\n";
    }
    s.resize(n);
    return s;
}

// --- gzip ---

TEST_F(HttpGzip, ShortBodyGetsASmallWindowAndHash)
{
    configure(zlv_http_gzip_filter_module, {{"gzip", "on"}});
    accept_gzip();
    std::string body = text(100);
    // The known length is what allows the smaller window; the next test leaves it at -1 and gets
    // the full one.
    r->headers_out.content_length_n = 100;

    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    ASSERT_NE(r->headers_out.content_encoding, nullptr);
    EXPECT_EQ(std::string((char *) r->headers_out.content_encoding->value.data, 4), "gzip");
    // The compressed size is not known when the header goes out, so the old length has to be
    // withdrawn.
    EXPECT_EQ(r->headers_out.content_length_n, -1);
    EXPECT_TRUE(r->gzip_vary);

    ASSERT_EQ(zlv_http_top_body_filter(r, mem(body, true)), ZLV_OK);
    EXPECT_EQ(gunzip(wire()), body);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().last_buf);

    // wbits 9: a window of 512 two-byte items; memlevel 2: a hash of 512.
    EXPECT_EQ(count_logged("gzip alloc: n:512 s:2 "), 3u);
    EXPECT_EQ(count_logged("gzip filter failed"), 0u);
    EXPECT_EQ(zlv_http_gzip_assume_intel, 0u);
    EXPECT_EQ(zlv_http_gzip_assume_ng, 0u);
}

TEST_F(HttpGzip, UnknownLengthKeepsTheFullWindow)
{
    configure(zlv_http_gzip_filter_module, {{"gzip", "on"}, {"gzip_comp_level", "6"}});
    accept_gzip();
    std::string body = text(100000);

    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    // Only the second part carries the end mark, so the 60000 and 40000 bytes must come out as one
    // stream.
    ASSERT_EQ(zlv_http_top_body_filter(r, mem(body.substr(0, 60000))), ZLV_OK);
    ASSERT_EQ(zlv_http_top_body_filter(r, mem(body.substr(60000), true)), ZLV_OK);
    EXPECT_EQ(gunzip(wire()), body);

    // wbits 15 and memlevel 8: 32768 items for window, prev and head.
    EXPECT_EQ(count_logged("gzip alloc: n:32768 s:2 "), 3u);
    EXPECT_EQ(zlv_http_gzip_assume_intel, 0u);
    EXPECT_EQ(r->connection->buffered, 0u);
}

TEST_F(HttpGzip, PostponedCompressionHoldsCopies)
{
    configure(zlv_http_gzip_filter_module, {{"gzip", "on"}, {"postpone_gzipping", "1k"}});
    accept_gzip();
    // With a limit of 1024 bytes, 400 and 800 are below it and 1200 is above, so the third piece
    // starts the compression.
    std::string a(400, 'a'), b(400, 'b'), c(400, 'c');

    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);

    zlv_chain_t *first = mem(a);
    ASSERT_EQ(zlv_http_top_body_filter(r, first), ZLV_OK);
    EXPECT_EQ(first->buf->pos, first->buf->last); // consumed: a copy is held
    zlv_chain_t *second = mem(b);
    ASSERT_EQ(zlv_http_top_body_filter(r, second), ZLV_OK);
    EXPECT_EQ(second->buf->pos, second->buf->last);
    EXPECT_TRUE(seen.empty());
    // A non-zero value tells that the filter still has data of its own; it has to be back at 0
    // once the end has been sent.
    EXPECT_NE(r->connection->buffered, 0u);

    // The third passes 1k: compression starts with all three.
    ASSERT_EQ(zlv_http_top_body_filter(r, mem(c)), ZLV_OK);
    // The end mark comes without data, and the stream must still be finished with its trailer.
    ASSERT_EQ(zlv_http_top_body_filter(r, special(true, false)), ZLV_OK);
    EXPECT_EQ(gunzip(wire()), a + b + c);
    EXPECT_EQ(r->connection->buffered, 0u);
}

TEST_F(HttpGzip, FlushInTheMiddleGivesAFlushedBuffer)
{
    configure(zlv_http_gzip_filter_module, {{"gzip", "on"}});
    accept_gzip();
    std::string head = text(3000), tail = text(500);

    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);

    zlv_chain_t *in = mem(head);
    // The flush mark is in a separate buffer behind the data, so the filter has to apply it to
    // what it took in before.
    in->next = special(false, true);
    ASSERT_EQ(zlv_http_top_body_filter(r, in), ZLV_OK);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().flush);
    EXPECT_FALSE(seen.back().last_buf);
    // Everything so far can be decoded already.
    bool ok = true;
    EXPECT_EQ(gunzip(wire(), &ok), head);
    // False because the gzip trailer has not been sent yet: the flush makes the data decodable
    // without ending the stream.
    EXPECT_FALSE(ok);

    ASSERT_EQ(zlv_http_top_body_filter(r, mem(tail, true)), ZLV_OK);
    EXPECT_EQ(gunzip(wire(), &ok), head + tail);
    EXPECT_TRUE(ok);
}

TEST_F(HttpGzip, SmallBuffersAndLevels)
{
    configure(zlv_http_gzip_filter_module, {{"gzip", "on"},
                                            {"gzip_buffers", "2", "64"},
                                            {"gzip_comp_level", "9"},
                                            {"gzip_window", "1k"},
                                            {"gzip_hash", "2k"}});
    accept_gzip();
    std::string body = text(20000);

    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    ASSERT_EQ(zlv_http_top_body_filter(r, mem(body, true)), ZLV_OK);
    EXPECT_EQ(gunzip(wire()), body);
    // Two buffers of 64 bytes have to carry the whole output, so each is reused many times, and
    // none may be filled beyond its size.
    for (auto &s : seen) {
        EXPECT_LE(s.data.size(), 64u);
    }
    // gzip_window 1k is 10 bits, gzip_hash 2k memlevel 3.
    EXPECT_EQ(count_logged("gzip alloc: n:1024 s:2 "), 3u);
}

TEST_F(HttpGzip, ResponsesPassedOn)
{
    configure(zlv_http_gzip_filter_module, {{"gzip", "on"}});

    // Each row departs in one point from a response that would be compressed: three by status,
    // then one each by a length of only 19, the type, an encoding already present and a client
    // that does not accept gzip.
    struct {
        zlv_uint_t status;
        zlv_off_t length;
        const char *type;
        const char *encoding;
        bool accept;
    } cases[] = {
        {ZLV_HTTP_PARTIAL_CONTENT, -1, "text/html", nullptr, true},
        {ZLV_HTTP_MOVED_PERMANENTLY, -1, "text/html", nullptr, true},
        {ZLV_HTTP_INTERNAL_SERVER_ERROR, -1, "text/html", nullptr, true},
        {ZLV_HTTP_OK, 19, "text/html", nullptr, true},
        {ZLV_HTTP_OK, -1, "text/plain", nullptr, true},
        {ZLV_HTTP_OK, -1, "text/html", "br", true},
        {ZLV_HTTP_OK, -1, "text/html", nullptr, false},
    };

    for (auto &c : cases) {
        r->headers_out.status = c.status;
        r->headers_out.content_length_n = c.length;
        r->headers_out.content_type = zlv_str_t{strlen(c.type), (u_char *) c.type};
        r->headers_out.content_type_len = strlen(c.type);
        // One request serves all the rows, so what the header step may have remembered from the
        // row before is cleared here, along with the earlier answer on whether the client takes
        // gzip.
        r->headers_out.content_type_lowcase = nullptr;
        r->headers_out.content_encoding = nullptr;
        r->headers_in.accept_encoding = nullptr;
        r->gzip_tested = 0;
        r->gzip_ok = 0;
        if (c.encoding) {
            content_encoding(c.encoding);
        }
        if (c.accept) {
            accept_gzip();
        }
        // Cleared first, so that a context found after the header step can only come from this
        // row. None means that the filter left the response alone.
        zlv_http_set_ctx(r, nullptr, zlv_http_gzip_filter_module);

        ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
        EXPECT_EQ(zlv_http_get_module_ctx(r, zlv_http_gzip_filter_module), nullptr) << c.status;
        EXPECT_EQ(r->headers_out.content_length_n, c.length);
    }
}

TEST_F(HttpGzip, DirectiveValues)
{
    auto &m = zlv_http_gzip_filter_module;
    EXPECT_EQ(directive_error(m, {"gzip_window", "256"}),
              "must be 512, 1k, 2k, 4k, 8k, 16k, or 32k");
    // 64k is too much for the window, though the hash goes up to 128k.
    EXPECT_EQ(directive_error(m, {"gzip_window", "64k"}),
              "must be 512, 1k, 2k, 4k, 8k, 16k, or 32k");
    EXPECT_EQ(directive_error(m, {"gzip_window", "512"}), "ok");
    EXPECT_EQ(directive_error(m, {"gzip_hash", "128k"}), "ok");
    EXPECT_EQ(directive_error(m, {"gzip_hash", "100"}),
              "must be 512, 1k, 2k, 4k, 8k, 16k, 32k, 64k, or 128k");
    // A level out of range gives the plain error result, not a message of its own.
    EXPECT_EQ(directive_error(m, {"gzip_comp_level", "10"}), "error");
    EXPECT_EQ(directive_error(m, {"gzip_comp_level", "9"}), "ok");
}

TEST_F(HttpGzip, AllBuffersBusyPausesCompression)
{
    zlv_http_top_body_filter = record_body_slowly;
    configure(zlv_http_gzip_filter_module, {{"gzip", "on"}, {"gzip_buffers", "2", "64"}});
    accept_gzip();
    std::string body = text(20000);
    hold = true;
    held.clear();

    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    EXPECT_EQ(zlv_http_top_body_filter(r, mem(body, true)), ZLV_AGAIN);
    // Two buffers of 64 bytes make 128 bytes of output; the filter must then stop with input left
    // and keep its place in it.
    EXPECT_EQ(held.size(), 2u); // both buffers out, none back
    // A null chain only asks the filter to go on. With nothing released, it must neither send more
    // nor fail.
    EXPECT_EQ(zlv_http_top_body_filter(r, nullptr), ZLV_AGAIN);
    EXPECT_EQ(held.size(), 2u);

    hold = false;
    zlv_int_t rc = ZLV_AGAIN;
    // The limit turns a filter that never finishes into a failed check instead of a test that
    // hangs.
    for (int i = 0; i < 100000 && rc == ZLV_AGAIN; i++) {
        rc = zlv_http_top_body_filter(r, nullptr);
    }
    EXPECT_EQ(rc, ZLV_OK);
    EXPECT_EQ(gunzip(wire()), body);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().last_buf);
}

TEST_F(HttpGzip, NoBufferPassesOutputWhenTheInputRunsDry)
{
    configure(zlv_http_gzip_filter_module,
              {{"gzip", "on"}, {"gzip_no_buffer", "on"}, {"gzip_buffers", "2", "128k"}});
    accept_gzip();
    // Words in an order of no pattern, so that zlib gives out blocks long
    // before the end.
    std::string body;
    // A fixed seed and 32-bit wrapping arithmetic give the same words on each run. The low 8 bits
    // are shifted out because in such a generator they repeat after a short cycle.
    uint32_t x = 12345;
    while (body.size() < 300000) {
        x = x * 1103515245 + 12345;
        body += std::to_string((x >> 8) % 5000) + ' ';
    }

    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    ASSERT_EQ(zlv_http_top_body_filter(r, mem(body.substr(0, 100000))), ZLV_OK);
    // The buffer is far from full, yet what zlib gave out went on.
    ASSERT_FALSE(seen.empty());
    // Two buffers of 128k hold 131072 bytes each, more than the 100000 bytes read so far, so this
    // output cannot come from a full buffer.
    size_t first = wire().size();
    EXPECT_GT(first, 0u);
    ASSERT_EQ(zlv_http_top_body_filter(r, mem(body.substr(100000, 100000))), ZLV_OK);
    EXPECT_GT(wire().size(), first);
    // The last word may carry the body up to 4 bytes past 300000; substr() without a length takes
    // those too.
    ASSERT_EQ(zlv_http_top_body_filter(r, mem(body.substr(200000), true)), ZLV_OK);
    EXPECT_EQ(gunzip(wire()), body);
}

// --- gunzip ---

TEST_F(HttpGzip, GunzipUndoesOnlyAPlainGzip)
{
    configure(zlv_http_gunzip_filter_module, {{"gunzip", "on"}});

    // The header line must stay as it was for these values, even for a list that contains gzip,
    // since only the one encoding can be undone.
    for (const char *value : {"x-gzip", "gzip, br", "deflate"}) {
        zlv_http_header_elt_t *h = content_encoding(value);
        ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
        EXPECT_EQ(r->headers_out.content_encoding, h) << value;
        EXPECT_EQ(h->hash, 1u);
    }

    // A client that takes gzip gets it as it is, marked as varying.
    accept_gzip();
    zlv_http_header_elt_t *h = content_encoding("gzip");
    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    EXPECT_EQ(r->headers_out.content_encoding, h);
    EXPECT_TRUE(r->gzip_vary);

    // Capitals and a client without gzip: decoded.
    r->headers_in.accept_encoding = nullptr;
    // The answer for the earlier Accept-Encoding is remembered in the request; without this reset,
    // removing the header would not be noticed.
    r->gzip_tested = 0;
    r->gzip_ok = 0;
    r->headers_out.content_length_n = 1234;
    h = content_encoding("GZIP");
    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    EXPECT_EQ(r->headers_out.content_encoding, nullptr);
    EXPECT_EQ(h->hash, 0u);
    EXPECT_EQ(r->headers_out.content_length_n, -1);

    // Two separate members, which must come out as one body with a single end mark. The cut leaves
    // the 8-byte trailer and 12 bytes before it for the second call.
    std::string one = text(70000), two = text(3000);
    std::string gz = gzip(one) + gzip(two);
    // Split inside the second member.
    size_t cut = gz.size() - 20;
    ASSERT_EQ(zlv_http_top_body_filter(r, mem(gz.substr(0, cut))), ZLV_OK);
    ASSERT_EQ(zlv_http_top_body_filter(r, mem(gz.substr(cut), true)), ZLV_OK);
    EXPECT_EQ(wire(), one + two);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().last_buf);
    EXPECT_TRUE(seen.back().last_in_chain);
}

TEST_F(HttpGzip, GunzipOfACutBodyFails)
{
    configure(zlv_http_gunzip_filter_module, {{"gunzip", "on"}, {"gunzip_buffers", "2", "1k"}});
    // The request has no Accept-Encoding, so the body is to be decoded.
    content_encoding("gzip");
    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);

    std::string gz = gzip(text(10000));
    EXPECT_EQ(zlv_http_top_body_filter(r, mem(gz.substr(0, gz.size() / 2), true)), ZLV_ERROR);
    // -5 is Z_BUF_ERROR: inflate() ran out of input before the end of the stream, while the buffer
    // said that the body was complete.
    EXPECT_EQ(count_logged("inflate() returned -5 on response end"), 1u);
    // Nothing more after a failure.
    size_t n = seen.size();
    // The count is taken after the failure because parts decoded before it may already have been
    // passed on; the further call must add nothing to them.
    EXPECT_EQ(zlv_http_top_body_filter(r, nullptr), ZLV_OK);
    EXPECT_EQ(seen.size(), n);
}

TEST_F(HttpGzip, GunzipPausesWhileAllBuffersAreBusy)
{
    zlv_http_top_body_filter = record_body_slowly;
    configure(zlv_http_gunzip_filter_module, {{"gunzip", "on"}, {"gunzip_buffers", "2", "128"}});
    content_encoding("gzip");
    // At 128 bytes a buffer this takes 235 fills, so the two buffers are busy long before the
    // input is used up.
    std::string body = text(30000);
    hold = true;
    held.clear();

    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    EXPECT_EQ(zlv_http_top_body_filter(r, mem(gzip(body), true)), ZLV_AGAIN);
    EXPECT_EQ(held.size(), 2u);

    hold = false;
    zlv_int_t rc = ZLV_AGAIN;
    for (int i = 0; i < 100000 && rc == ZLV_AGAIN; i++) {
        rc = zlv_http_top_body_filter(r, nullptr);
    }
    EXPECT_EQ(rc, ZLV_OK);
    // Compared directly, as the output here is already plain text.
    EXPECT_EQ(wire(), body);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().last_buf);
}

TEST_F(HttpGzip, GunzipInASubrequestEndsItsChainOnly)
{
    configure(zlv_http_gunzip_filter_module, {{"gunzip", "on"}});
    auto *parent = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
    parent->main = parent;
    // r is now a subrequest because its main is another request.
    r->main = parent;
    content_encoding("gzip");
    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    ASSERT_EQ(r->headers_out.content_encoding, nullptr);

    std::string body = text(5000);
    zlv_chain_t *in = mem(gzip(body));
    // The body of a subrequest ends with last_in_chain instead of last_buf, and the filter has to
    // finish on that mark too.
    in->buf->last_in_chain = 1;
    ASSERT_EQ(zlv_http_top_body_filter(r, in), ZLV_OK);
    EXPECT_EQ(wire(), body);
    ASSERT_FALSE(seen.empty());
    // last_buf would end the whole response to the client, while the main request may still have
    // more to send.
    EXPECT_FALSE(seen.back().last_buf);
    EXPECT_TRUE(seen.back().last_in_chain);
    EXPECT_TRUE(seen.back().sync);
}

} // namespace
