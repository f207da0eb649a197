// slice_test.cpp -- the slice filter without an upstream: the first range
// $slice_range names for the client's Range header, the header step turning
// each 206 slice into the whole-entity view, the body step starting one
// clone subrequest per slice until the entity is complete, skipping slices
// before a client range, and every refusal of a slice response.
//
// The filter is installed by its postconfiguration hook above recorders
// that stand for the rest of both chains; a recorder can play the range
// filter by turning the header into a 206 of the client's range. The
// variable's getter is taken from the registration the preconfiguration
// hook makes, and the slice size is set through the directive itself. The
// request is a bare record with just the configuration a subrequest needs.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Tests push made-up slice answers in at the top of the filter chains and look at what reaches the
// recorders below. A full exchange has a fixed order: set the slice size, evaluate $slice_range,
// which gives the request its context, pass the header, then the body. Subrequests are only posted
// and not run, so a test plays their answers itself and marks them done before it calls the main
// request's body filter again.
extern zlv_module_t zlv_http_slice_filter_module;

namespace {

// One entry is kept for each buffer that passed. Bytes and flags are copied out because the buffer
// itself is used up by the recorder and may be changed later.
struct seen_buf_t {
    std::string data;
    bool last_buf;
    bool last_in_chain;
    bool sync;
};

// The filters are plain functions without a user argument, so what they record has to be global;
// SetUp() empties it for each test.
std::vector<seen_buf_t> seen;
std::vector<zlv_http_request_t *> headers_seen;

// When set, the header recorder answers like the range filter for a
// client range [client_start, client_start + client_len).
bool client_range;
// Both are counted in the whole entity and not within a slice.
zlv_off_t client_start;
zlv_off_t client_len;

zlv_int_t
record_header(zlv_http_request_t *r)
{
    headers_seen.push_back(r);
    // Only the main request answers the client, so a subrequest keeps the header the slice filter
    // gave it.
    if (client_range && r == r->main) {
        r->headers_out.status = ZLV_HTTP_PARTIAL_CONTENT;
        r->headers_out.content_offset = client_start;
        r->headers_out.content_length_n = client_len;
    }
    return ZLV_OK;
}

zlv_int_t
record_body(zlv_http_request_t *, zlv_chain_t *in)
{
    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        zlv_buf_t *b = cl->buf;
        seen_buf_t s{};
        // A buffer that holds no memory is still recorded, with empty data, as its flags are what
        // matters.
        if (zlv_buf_in_memory(b)) {
            s.data.assign((const char *) b->pos, (size_t) (b->last - b->pos));
            // Moving pos to the end marks the bytes as sent, as a real write would.
            b->pos = b->last;
        }
        s.last_buf = b->last_buf;
        s.last_in_chain = b->last_in_chain;
        s.sync = b->sync;
        seen.push_back(s);
    }
    return ZLV_OK;
}

void
captured_writer(zlv_log_t *log, zlv_uint_t, u_char *buf, size_t len)
{
    // SetUp() puts the vector of lines in wdata. The text is taken by its length and is not
    // assumed to end in a zero.
    static_cast<std::vector<std::string> *>(log->wdata)->emplace_back((char *) buf, len);
}

constexpr zlv_off_t MB = 1048576;
// At 1 MB a slice this makes three, starting at 0, 1048576 and 2097152. The last has only 524288
// bytes, which tests the short end.
constexpr zlv_off_t TOTAL = 2621440; // 2.5 MB

class HttpSlice : public ::testing::Test {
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

        saved_index[0] = zlv_http_core_module.ctx_index;
        saved_index[1] = zlv_http_slice_filter_module.ctx_index;
        saved_max_module = zlv_http_max_module;
        // The two modules get places 0 and 1 here because no http block is parsed. The
        // configuration and context arrays have two entries to match, which is why ctx[1] is the
        // slice filter's context throughout.
        zlv_http_core_module.ctx_index = 0;
        zlv_http_slice_filter_module.ctx_index = 1;
        zlv_http_max_module = 2;

        auto *mctx = (zlv_http_module_t *) zlv_http_slice_filter_module.ctx;

        cf.pool = pool;
        cf.temp_pool = pool;
        cf.log = &log;
        cf.args = zlv_array_create(pool, 4, sizeof(zlv_str_t));
        ASSERT_NE(cf.args, nullptr);

        main_conf = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        srv_conf = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        loc_conf = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        http_ctx.main_conf = main_conf;
        http_ctx.srv_conf = srv_conf;
        http_ctx.loc_conf = loc_conf;
        cf.ctx = &http_ctx;

        cmcf = (zlv_http_core_main_conf_t *) zlv_pcalloc(pool, sizeof(zlv_http_core_main_conf_t));
        // The preconfiguration hook adds its variable to these key arrays, so they have to be
        // ready before it is called.
        cmcf->variables_keys =
            (zlv_hash_keys_arrays_t *) zlv_pcalloc(pool, sizeof(zlv_hash_keys_arrays_t));
        cmcf->variables_keys->pool = pool;
        cmcf->variables_keys->temp_pool = pool;
        ASSERT_EQ(zlv_hash_keys_array_init(cmcf->variables_keys, ZLV_HASH_SMALL), ZLV_OK);
        main_conf[0] = cmcf;

        auto *cscf =
            (zlv_http_core_srv_conf_t *) zlv_pcalloc(pool, sizeof(zlv_http_core_srv_conf_t));
        cscf->ctx = &http_ctx;
        srv_conf[0] = cscf;

        loc_conf[0] = zlv_pcalloc(pool, sizeof(zlv_http_core_loc_conf_t));
        slcf = mctx->create_loc_conf(&cf);
        ASSERT_NE(slcf, nullptr);
        // Merging with a parent that is itself unset gives the record its defaults.
        void *parent = mctx->create_loc_conf(&cf);
        ASSERT_EQ(mctx->merge_loc_conf(&cf, parent, slcf), ZLV_CONF_OK);
        loc_conf[1] = slcf;

        // The variable's getter, as the registration leaves it.
        ASSERT_EQ(mctx->preconfiguration(&cf), ZLV_OK);
        auto *key = (zlv_hash_key_t *) cmcf->variables_keys->keys.elts;
        // The getter is found by name, since the test has no other way to reach it.
        for (zlv_uint_t i = 0; i < cmcf->variables_keys->keys.nelts; i++) {
            if (S(key[i].key) == "slice_range") {
                var = (zlv_http_variable_t *) key[i].value;
            }
        }
        ASSERT_NE(var, nullptr);
        ASSERT_NE(var->get_handler, nullptr);

        r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        r->signature = ZLV_HTTP_REQUEST_SIGNATURE;
        r->main = r;
        r->pool = pool;
        r->connection = &conn;
        r->main_conf = main_conf;
        r->srv_conf = srv_conf;
        r->loc_conf = loc_conf;
        r->http_version = ZLV_HTTP_VERSION_11;
        r->method = ZLV_HTTP_GET;
        r->subrequests = 51;
        r->count = 1;
        zlv_str_set(&r->uri, "/big");
        zlv_str_set(&r->args, "a=1");
        r->ctx = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        // -1 means unknown for both fields; 0 would be a real length and a real time.
        r->headers_out.content_length_n = -1;
        r->headers_out.last_modified_time = -1;
        conn.data = r;
        ASSERT_EQ(zlv_list_init(&r->headers_in.headers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);
        ASSERT_EQ(zlv_list_init(&r->headers_out.headers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);

        seen.clear();
        headers_seen.clear();
        client_range = false;
        // The recorders must be on top before the postconfiguration hook runs: the filter
        // remembers the current top as its next and then puts itself there. The other way round
        // the recorders would replace it.
        zlv_http_top_header_filter = record_header;
        zlv_http_top_body_filter = record_body;
        ASSERT_EQ(mctx->postconfiguration(&cf), ZLV_OK);
    }

    void
    TearDown() override
    {
        // The chain heads, indexes and module count are globals shared with other tests, so they
        // go back to the values saved before SetUp() changed them.
        zlv_http_top_header_filter = saved_header_filter;
        zlv_http_top_body_filter = saved_body_filter;
        zlv_http_core_module.ctx_index = saved_index[0];
        zlv_http_slice_filter_module.ctx_index = saved_index[1];
        zlv_http_max_module = saved_max_module;
        zlv_destroy_pool(pool);
    }

    static std::string
    S(const zlv_str_t &s)
    {
        // A string that was never set has null data, which std::string must not be given, so it is
        // turned into an empty one.
        return s.data ? std::string((const char *) s.data, s.len) : std::string();
    }

    // Runs the directive on the location record; its error text or "".
    std::string
    slice(const char *value)
    {
        // The argument array is reused: setting the count to 0 starts over. The directive's name
        // goes first and its value second, the order in which the parser passes them.
        cf.args->nelts = 0;
        auto *a = (zlv_str_t *) zlv_array_push(cf.args);
        zlv_str_set(a, "slice");
        a = (zlv_str_t *) zlv_array_push(cf.args);
        *a = zlv_str_t{strlen(value), (u_char *) value};
        // Unset again, as a fresh location would be.
        *(size_t *) slcf = ZLV_CONF_UNSET_SIZE;
        // The handler is the one in the module's command table, so the parsing under test is what
        // a configuration file would meet.
        zlv_command_t *cmd = &zlv_http_slice_filter_module.commands[0];
        char *rv = cmd->set(&cf, cmd, slcf);
        return rv == ZLV_CONF_OK ? std::string() : std::string(rv);
    }

    zlv_http_header_elt_t *
    header(zlv_list_t *list, const char *name, const char *value)
    {
        // The strings are not copied, so they must outlive the request. A hash other than 0 marks
        // the entry as present in the list.
        auto *h = (zlv_http_header_elt_t *) zlv_list_push(list);
        h->hash = 1;
        h->key = zlv_str_t{strlen(name), (u_char *) name};
        h->value = zlv_str_t{strlen(value), (u_char *) value};
        h->lowcase_key = nullptr;
        h->next = nullptr;
        return h;
    }

    // $slice_range of `q`, or "(not found)".
    std::string
    range_of(zlv_http_request_t *q)
    {
        zlv_http_variable_value_t v{};
        // The getter is called directly, without the request's indexed variables, so no earlier
        // result can be returned from there.
        EXPECT_EQ(var->get_handler(q, &v, var->data), ZLV_OK);
        if (v.not_found) {
            return "(not found)";
        }
        // The value differs from slice to slice, so it must not be kept from one evaluation to the
        // next.
        EXPECT_TRUE(v.no_cacheable);
        return std::string((const char *) v.data, v.len);
    }

    // A slice answer on `q`: 206 with that Content-Range and ETag.
    zlv_int_t
    answer(zlv_http_request_t *q, const char *content_range, const char *etag = "\"e1\"",
           zlv_uint_t status = ZLV_HTTP_PARTIAL_CONTENT)
    {
        // This fills in the header fields the filter reads from a slice response. A null
        // content_range or etag leaves that header out. The filter's own result is returned,
        // ZLV_ERROR when it refuses the slice.
        q->headers_out.status = status;
        if (content_range) {
            q->headers_out.content_range =
                header(&q->headers_out.headers, "Content-Range", content_range);
        }
        if (etag) {
            q->headers_out.etag = header(&q->headers_out.headers, "ETag", etag);
        }
        q->headers_out.accept_ranges = header(&q->headers_out.headers, "Accept-Ranges", "bytes");
        return zlv_http_top_header_filter(q);
    }

    zlv_chain_t *
    mem(const char *text, bool last)
    {
        size_t len = strlen(text);
        // An empty text still gets one byte of room, with pos equal to last, so the buffer carries
        // just the last_buf flag.
        zlv_buf_t *b = zlv_create_temp_buf(pool, len ? len : 1);
        b->last = zlv_cpymem(b->pos, text, len);
        b->last_buf = last;
        zlv_chain_t *cl = zlv_alloc_chain_link(pool);
        cl->buf = b;
        cl->next = nullptr;
        return cl;
    }

    // The newest subrequest the filter started (the connection's current
    // request once it posted one).
    zlv_http_request_t *
    newest_subrequest()
    {
        // New requests are put at the end of the list, so the last entry is the newest.
        zlv_http_posted_request_t *p = r->posted_requests;
        if (p == nullptr) {
            return nullptr;
        }
        while (p->next) {
            p = p->next;
        }
        return p->request;
    }

    // Nothing here runs or removes posted requests, so the length of the list is the number of
    // subrequests started so far.
    size_t
    posted() const
    {
        size_t n = 0;
        for (zlv_http_posted_request_t *p = r->posted_requests; p; p = p->next) {
            n++;
        }
        return n;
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
    zlv_http_conf_ctx_t http_ctx{};
    void **main_conf = nullptr;
    void **srv_conf = nullptr;
    void **loc_conf = nullptr;
    zlv_http_core_main_conf_t *cmcf = nullptr;
    void *slcf = nullptr;
    zlv_http_variable_t *var = nullptr;
    zlv_conf_t cf{};
    zlv_http_request_t *r = nullptr;
    // These two are read when the fixture is constructed, which comes before SetUp(), so they hold
    // the chains as they were.
    zlv_http_output_header_filter_pt saved_header_filter = zlv_http_top_header_filter;
    zlv_http_output_body_filter_pt saved_body_filter = zlv_http_top_body_filter;
    zlv_uint_t saved_index[2] = {};
    zlv_uint_t saved_max_module = 0;
};

TEST_F(HttpSlice, DirectiveTakesASize)
{
    EXPECT_EQ(slice("1m"), "");
    EXPECT_EQ(*(size_t *) slcf, (size_t) MB);
    // Zero is accepted as a size; it turns slicing off, which a later test relies on.
    EXPECT_EQ(slice("0"), "");
    EXPECT_NE(slice("abc"), "");
    EXPECT_NE(slice("-1"), "");
}

TEST_F(HttpSlice, RangeVariableStartsAtTheSliceOfTheFirstByte)
{
    struct {
        const char *range;
        bool if_range;
        // The start is rounded down to a whole slice: 1500000 / 1048576 is 1, so the slice is
        // 1048576 to 2097151, both ends included. Byte 1048575 is still in the first slice. An
        // If-Range header, several ranges, a suffix range, an unknown unit, a leading space or a
        // number that overflows all fall back to byte 0.
        const char *want;
    } cases[] = {
        {nullptr, false, "bytes=0-1048575"},
        {"bytes=1500000-", false, "bytes=1048576-2097151"},
        {"bytes=1500000-1600000", false, "bytes=1048576-2097151"},
        {"BYTES=2097152-", false, "bytes=2097152-3145727"},
        {"bytes=  1500000-", false, "bytes=1048576-2097151"},
        {"bytes=1048575-", false, "bytes=0-1048575"},
        {"bytes=1500000-", true, "bytes=0-1048575"},
        {"bytes=1500000-1600000,0-1", false, "bytes=0-1048575"},
        {"bytes=-500", false, "bytes=0-1048575"},
        {" bytes=1500000-", false, "bytes=0-1048575"},
        {"items=1500000-", false, "bytes=0-1048575"},
        {"bytes=", false, "bytes=0-1048575"},
        {"bytes=99999999999999999999-", false, "bytes=0-1048575"},
        {"bytes=x", false, "bytes=0-1048575"},
    };

    ASSERT_EQ(slice("1m"), "");

    for (auto &c : cases) {
        SCOPED_TRACE(c.range ? c.range : "(none)");
        // The start is worked out once and kept in the context, so without this reset each case
        // would return the answer of the first.
        r->ctx[1] = nullptr;
        r->headers_in.range = c.range ? header(&r->headers_in.headers, "Range", c.range) : nullptr;
        r->headers_in.if_range =
            c.if_range ? header(&r->headers_in.headers, "If-Range", "\"e1\"") : nullptr;
        EXPECT_EQ(range_of(r), c.want);
        // Later evaluations see the same context.
        EXPECT_EQ(range_of(r), c.want);
    }
}

TEST_F(HttpSlice, RangeVariableIsNotFoundWithoutSlicing)
{
    ASSERT_EQ(slice("0"), "");
    // There are three cases without a value: slicing is off, the response header already has a
    // status, or the request is a subrequest without a slice context of its own.
    EXPECT_EQ(range_of(r), "(not found)");

    ASSERT_EQ(slice("1m"), "");
    r->headers_out.status = ZLV_HTTP_OK;
    EXPECT_EQ(range_of(r), "(not found)");
    r->headers_out.status = 0;

    zlv_http_request_t sub = *r;
    sub.main = r;
    // The copy shares the configuration with the main request but gets an empty context array;
    // otherwise it would share the main request's contexts as well.
    sub.ctx = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
    EXPECT_EQ(range_of(&sub), "(not found)");
}

TEST_F(HttpSlice, ThreeSlicesMakeOneResponse)
{
    ASSERT_EQ(slice("1m"), "");
    ASSERT_EQ(range_of(r), "bytes=0-1048575");

    ASSERT_EQ(answer(r, "bytes 0-1048575/2621440"), ZLV_OK);
    EXPECT_EQ(r->headers_out.status, (zlv_uint_t) ZLV_HTTP_OK);
    // The client sees one ordinary 200 response: the length is the full 2621440 rather than the
    // slice's 1048576, and the headers that describe a single slice are gone.
    EXPECT_EQ(r->headers_out.content_length_n, TOTAL);
    EXPECT_EQ(r->headers_out.content_offset, 0);
    EXPECT_EQ(r->headers_out.content_range, nullptr);
    EXPECT_EQ(r->headers_out.accept_ranges, nullptr);
    EXPECT_TRUE(r->allow_ranges && r->subrequest_ranges && r->single_range);
    EXPECT_TRUE(r->preserve_body);

    // The end of the first slice is not the end of the response.
    ASSERT_EQ(zlv_http_output_filter(r, mem("one", true)), ZLV_OK);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].data, "one");
    // The end mark is replaced by flags that send out what is there without ending the response,
    // as two more slices follow.
    EXPECT_FALSE(seen[0].last_buf);
    EXPECT_TRUE(seen[0].last_in_chain);
    EXPECT_TRUE(seen[0].sync);

    const char *ranges[] = {"bytes 1048576-2097151/2621440", "bytes 2097152-2621439/2621440"};
    // The filter asks for whole slices: the last request runs to 3145727 although the entity ends
    // at 2621439, and the answer is simply shorter.
    const char *wants[] = {"bytes=1048576-2097151", "bytes=2097152-3145727"};

    for (size_t i = 0; i < 2; i++) {
        ASSERT_EQ(posted(), i + 1);
        zlv_http_request_t *sr = newest_subrequest();
        ASSERT_NE(sr, nullptr);
        EXPECT_EQ(S(sr->uri), "/big");
        EXPECT_EQ(S(sr->args), "a=1");
        EXPECT_EQ(range_of(sr), wants[i]);

        // While the subrequest runs the main request waits.
        ASSERT_EQ(zlv_http_output_filter(r, nullptr), ZLV_OK);
        EXPECT_EQ(posted(), i + 1);

        ASSERT_EQ(answer(sr, ranges[i]), ZLV_OK);
        EXPECT_EQ(sr->headers_out.status, (zlv_uint_t) ZLV_HTTP_OK);
        EXPECT_EQ(sr->headers_out.content_offset, (zlv_off_t) (i + 1) * MB);
        EXPECT_EQ(sr->headers_out.content_length_n, TOTAL);

        // A subrequest's body passes untouched.
        ASSERT_EQ(zlv_http_output_filter(sr, mem("part", true)), ZLV_OK);
        EXPECT_TRUE(seen.back().last_buf);

        // The test sets this flag in place of a real run. It lets the next call on the main
        // request start the following slice or, after the last one, end the response.
        sr->done = 1;
        ASSERT_EQ(zlv_http_output_filter(r, nullptr), ZLV_OK);
    }

    // No fourth slice: the main request ends its response.
    EXPECT_EQ(posted(), 2u);
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().last_buf);
    // The context is dropped at the end, so later body calls pass straight through.
    EXPECT_EQ(r->ctx[1], nullptr);
}

TEST_F(HttpSlice, ClientRangeInsideTheFirstSliceEndsAfterIt)
{
    ASSERT_EQ(slice("1m"), "");
    r->headers_in.range = header(&r->headers_in.headers, "Range", "bytes=1500000-1500099");
    ASSERT_EQ(range_of(r), "bytes=1048576-2097151");

    // The recorder now acts as a range filter and cuts the response to bytes 1500000 up to
    // 1500100.
    client_range = true;
    client_start = 1500000;
    client_len = 100;
    ASSERT_EQ(answer(r, "bytes 1048576-2097151/2621440"), ZLV_OK);
    EXPECT_EQ(r->headers_out.status, (zlv_uint_t) ZLV_HTTP_PARTIAL_CONTENT);

    ASSERT_EQ(zlv_http_output_filter(r, mem("x", true)), ZLV_OK);
    // The client's range ends at 1500100, before the next slice would start at 2097152, so no
    // subrequest is needed and the first body keeps its end mark.
    EXPECT_EQ(posted(), 0u);
    EXPECT_TRUE(seen.back().last_buf);
}

TEST_F(HttpSlice, SlicesBeforeTheClientRangeAreSkipped)
{
    ASSERT_EQ(slice("1m"), "");
    // If-Range makes the variable start at 0; the range filter still cut
    // a range far beyond the first slice.
    r->headers_in.range = header(&r->headers_in.headers, "Range", "bytes=3000000-3000009");
    r->headers_in.if_range = header(&r->headers_in.headers, "If-Range", "\"e1\"");
    ASSERT_EQ(range_of(r), "bytes=0-1048575");

    client_range = true;
    client_start = 3000000;
    client_len = 10;
    ASSERT_EQ(answer(r, "bytes 0-1048575/5000000"), ZLV_OK);

    ASSERT_EQ(zlv_http_output_filter(r, mem("", true)), ZLV_OK);
    ASSERT_EQ(posted(), 1u);
    // 3000000 / 1048576 is 2, so the next slice starts at 2 * 1048576 = 2097152. The one at
    // 1048576 holds nothing the client asked for and is not fetched.
    EXPECT_EQ(range_of(newest_subrequest()), "bytes=2097152-3145727");
}

TEST_F(HttpSlice, MainRequestAnsweredWholeIsPassedThrough)
{
    ASSERT_EQ(slice("1m"), "");
    ASSERT_EQ(range_of(r), "bytes=0-1048575");

    // A main request answered with 200 already has the whole entity, so the filter drops its
    // context and steps aside. The same status on a subrequest is an error, as the next test
    // shows.
    ASSERT_EQ(answer(r, nullptr, "\"e1\"", ZLV_HTTP_OK), ZLV_OK);
    EXPECT_EQ(r->headers_out.status, (zlv_uint_t) ZLV_HTTP_OK);
    EXPECT_NE(r->headers_out.accept_ranges, nullptr);
    EXPECT_FALSE(r->preserve_body);
    EXPECT_EQ(r->ctx[1], nullptr);

    ASSERT_EQ(zlv_http_output_filter(r, mem("whole", true)), ZLV_OK);
    EXPECT_TRUE(seen.back().last_buf);
    EXPECT_EQ(posted(), 0u);
}

TEST_F(HttpSlice, BadSliceResponsesFail)
{
    // The first slice has fixed the ETag "e1" and the next range. The second must be a 206 with
    // that ETag, a readable Content-Range with a complete length, and exactly the range expected.
    // In the log the end is one past the last byte, so 0-1048575 is shown as 0-1048576.
    struct {
        const char *content_range;
        const char *etag;
        zlv_uint_t status;
        const char *message;
    } cases[] = {
        {"bytes 1048576-2097151/2621440", "\"e1\"", ZLV_HTTP_OK,
         "unexpected status code 200 in slice response"},
        {"bytes 1048576-2097151/2621440", "\"e2\"", ZLV_HTTP_PARTIAL_CONTENT,
         "etag mismatch in slice response"},
        {"bytes 1048576-2097151/2621440", nullptr, ZLV_HTTP_PARTIAL_CONTENT,
         "etag mismatch in slice response"},
        {"bytes 1048576-2097151/*", "\"e1\"", ZLV_HTTP_PARTIAL_CONTENT,
         "no complete length in slice response"},
        {nullptr, "\"e1\"", ZLV_HTTP_PARTIAL_CONTENT, "invalid range in slice response"},
        {"bytes 1048576-2097151", "\"e1\"", ZLV_HTTP_PARTIAL_CONTENT,
         "invalid range in slice response"},
        {"Bytes 1048576-2097151/2621440", "\"e1\"", ZLV_HTTP_PARTIAL_CONTENT,
         "invalid range in slice response"},
        {"bytes 1048576-2097151/2621440 x", "\"e1\"", ZLV_HTTP_PARTIAL_CONTENT,
         "invalid range in slice response"},
        {"bytes 1048576-99999999999999999999/2621440", "\"e1\"", ZLV_HTTP_PARTIAL_CONTENT,
         "invalid range in slice response"},
        {"bytes 0-1048575/2621440", "\"e1\"", ZLV_HTTP_PARTIAL_CONTENT,
         "unexpected range in slice response: 0-1048576"},
        {"bytes 1048576-2000000/2621440", "\"e1\"", ZLV_HTTP_PARTIAL_CONTENT,
         "unexpected range in slice response: 1048576-2000001"},
    };

    ASSERT_EQ(slice("1m"), "");

    for (auto &c : cases) {
        SCOPED_TRACE(c.message);
        // Each case starts again from an unanswered request. Clearing the posted list makes
        // newest_subrequest() return this round's subrequest, and clearing the lines keeps an
        // earlier message from passing for this one.
        r->ctx[1] = nullptr;
        r->posted_requests = nullptr;
        r->postponed = nullptr;
        r->headers_out.status = 0;
        lines.clear();

        ASSERT_EQ(range_of(r), "bytes=0-1048575");
        ASSERT_EQ(answer(r, "bytes 0-1048575/2621440"), ZLV_OK);
        ASSERT_EQ(zlv_http_output_filter(r, mem("", true)), ZLV_OK);
        zlv_http_request_t *sr = newest_subrequest();
        ASSERT_NE(sr, nullptr);

        EXPECT_EQ(answer(sr, c.content_range, c.etag, c.status), ZLV_ERROR);
        EXPECT_TRUE(logged(c.message));
    }
}

TEST_F(HttpSlice, BodyWithoutAnAcceptedSliceFails)
{
    ASSERT_EQ(slice("1m"), "");
    ASSERT_EQ(range_of(r), "bytes=0-1048575");

    // Evaluating the variable has made the context, but no header went through, so the filter does
    // not know where the slice ends and has to refuse the body.
    EXPECT_EQ(zlv_http_output_filter(r, mem("x", true)), ZLV_ERROR);
    EXPECT_TRUE(logged("missing slice response"));
}

TEST_F(HttpSlice, ResponsesWithoutAContextPassUntouched)
{
    ASSERT_EQ(slice("1m"), "");
    // The variable is not evaluated here, so the request has no context. A 206 from elsewhere then
    // keeps its status and Content-Range, even though the location has a slice size.
    r->headers_out.status = ZLV_HTTP_PARTIAL_CONTENT;
    r->headers_out.content_range = header(&r->headers_out.headers, "Content-Range", "bytes 0-1/9");
    ASSERT_EQ(zlv_http_top_header_filter(r), ZLV_OK);
    EXPECT_EQ(r->headers_out.status, (zlv_uint_t) ZLV_HTTP_PARTIAL_CONTENT);
    EXPECT_NE(r->headers_out.content_range, nullptr);

    ASSERT_EQ(zlv_http_output_filter(r, mem("ab", true)), ZLV_OK);
    EXPECT_TRUE(seen.back().last_buf);
}

} // namespace
