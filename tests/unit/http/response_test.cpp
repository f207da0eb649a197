// response_test.cpp -- response output without a socket: the extension of
// a URI, content types by extension, ETags, the gzip decision, Basic
// credentials, the client address behind trusted proxies, mapping a URI to
// a file path, linking repeated request headers, resetting a response's
// headers, sending the header and special buffers, subrequests (nesting,
// refusals, clones), internal and named-location redirects, reference
// counting on close, the posted-request queue and the built-in page table.
//
// A request here is a bare record in a pool with one core location record,
// a server context and a phase engine whose every entry stops at once (and
// records where it was entered); the filter chains are replaced by
// recorders. Nothing touches a socket. Header values sit in exact-size heap copies so
// that a read past a value's end trips the address sanitizer, as the real
// values end inside a header buffer.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A null data pointer and a zero length both give an empty string here, so a check through S()
// cannot tell an unset value from an empty one. Tests that care about the difference look at the
// data pointer themselves.
std::string
S(const zlv_str_t &s)
{
    return s.data ? std::string((const char *) s.data, s.len) : std::string();
}

// Log lines in the order written, each with its level. The level is stored, but logged() matches
// on the text alone.
struct captured_t {
    std::vector<std::pair<zlv_uint_t, std::string>> lines;
};

// The log hands back only its untyped wdata pointer, so wdata must point at a captured_t whenever
// this writer is installed. The text is copied by length because the line in buf is not assumed to
// be zero-terminated.
void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    static_cast<captured_t *>(log->wdata)
        ->lines.emplace_back(level, std::string((char *) buf, len));
}

// The phase where the engine was entered last; every entry stops it.
zlv_int_t entered_phase = -1;

// ZLV_OK from a checker ends the engine run, where ZLV_AGAIN would send it on to the entry in
// r->phase_handler. One call is therefore enough to record the entry index, and no real phase work
// follows it.
zlv_int_t
stop_checker(zlv_http_request_t *r, zlv_http_phase_handler_t *)
{
    entered_phase = r->phase_handler;
    return ZLV_OK;
}

// Most records come zeroed from the pool, so a field that SetUp doesn't mention is zero or null.
// The module index, the module count and the two filter pointers are process globals: SetUp or a
// test changes them and TearDown must put them back, or the next test would run with them.
class HttpResponse : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        log.log_level = ZLV_LOG_INFO;
        log.writer = capture_writer;
        log.wdata = &captured;
        conn.log = &log;

        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);

        // No configuration was loaded: the core module is the only one.
        saved_ctx_index = zlv_http_core_module.ctx_index;
        saved_max_module = zlv_http_max_module;
        // These two must be set before the arrays below: zlv_http_max_module gives their size and
        // ctx_index the slot used in them. With 1 and 0 each array has a single slot, which
        // belongs to the core module.
        zlv_http_core_module.ctx_index = 0;
        zlv_http_max_module = 1;

        loc_conf = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        srv_conf = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        main_conf = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        clcf = (zlv_http_core_loc_conf_t *) zlv_pcalloc(pool, sizeof(zlv_http_core_loc_conf_t));
        loc_conf[zlv_http_core_module.ctx_index] = clcf;

        clcf->gzip_http_version = ZLV_HTTP_VERSION_11;
        clcf->etag = 1;
        // This is the type that the content type test expects for an extension the hash doesn't
        // hold and for a URI without one.
        zlv_str_set(&clcf->default_type, "text/plain");
        zlv_str_set(&clcf->name, "/");

        // The server: its context, an engine whose entries all stop at once,
        // and the location records of the server level.
        cmcf = (zlv_http_core_main_conf_t *) zlv_pcalloc(pool, sizeof(zlv_http_core_main_conf_t));
        // Nine entries are allocated but only 0 to 7 get a checker. The ninth stays zeroed, so the
        // array ends with a null checker.
        cmcf->phase_engine.handlers =
            (zlv_http_phase_handler_t *) zlv_pcalloc(pool, 9 * sizeof(zlv_http_phase_handler_t));
        for (int i = 0; i < 8; i++) {
            cmcf->phase_engine.handlers[i].checker = stop_checker;
        }
        entered_phase = -1;
        // The two indexes differ from each other and from 0, so entered_phase shows which way the
        // engine was entered: 3 after an internal redirect, 5 after a jump to a named location.
        cmcf->phase_engine.server_rewrite_index = 3;
        cmcf->phase_engine.location_rewrite_index = 5;
        main_conf[zlv_http_core_module.ctx_index] = cmcf;

        cscf = (zlv_http_core_srv_conf_t *) zlv_pcalloc(pool, sizeof(zlv_http_core_srv_conf_t));
        srv_conf[zlv_http_core_module.ctx_index] = cscf;
        conf_ctx.main_conf = main_conf;
        conf_ctx.srv_conf = srv_conf;
        conf_ctx.loc_conf = loc_conf;
        // The way back from a request to the server level's location records. An internal redirect
        // and an ordinary subrequest are both expected to end up with this loc_conf, even when the
        // request had moved to another location.
        cscf->ctx = &conf_ctx;

        clcf->error_log = &log;
        clcf->keepalive_timeout = 60000;

        r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        r->signature = ZLV_HTTP_REQUEST_SIGNATURE;
        // A request whose main is itself is the main request. Tests make a bare subrequest by
        // copying the record and pointing main of the copy back at r.
        r->main = r;
        r->pool = pool;
        r->connection = &conn;
        r->loc_conf = loc_conf;
        r->srv_conf = srv_conf;
        r->main_conf = main_conf;
        r->http_version = ZLV_HTTP_VERSION_11;
        r->ctx = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        // Budgets that are counted down: one redirect leaves uri_changes at 10, and the first
        // subrequest gets 50 of the 51. The tests check these exact results, so changing a start
        // value here changes their expected numbers.
        r->uri_changes = 11;
        r->subrequests = 51;
        // The request's own reference. Subrequests and redirects add to it, so the counts expected
        // later are 1 plus the number of those operations.
        r->count = 1;
        r->method = ZLV_HTTP_GET;
        zlv_str_set(&r->method_name, "GET");
        // The connection's data is the request whose output may go out now. The first subrequest
        // that isn't a background one takes this place over from r.
        conn.data = r;
        // Unknown is -1 for lengths and times, because 0 is a real value for both: the ETag of
        // time 0 and length 0 is "0-0".
        r->headers_in.content_length_n = -1;
        r->headers_out.content_length_n = -1;
        r->headers_out.last_modified_time = -1;

        // Two elements per list part, so a third line opens a second part. The linking and reset
        // tests use this to cross a part boundary with only a few headers.
        ASSERT_EQ(zlv_list_init(&r->headers_in.headers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);
        ASSERT_EQ(zlv_list_init(&r->headers_out.headers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);
        ASSERT_EQ(zlv_list_init(&r->headers_out.trailers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);
    }

    // The filters are restored whether or not the test replaced them, since both were saved when
    // the fixture was built. The pool goes at the end and takes with it the records, the lists and
    // r itself, so nothing from it may be used afterwards.
    void
    TearDown() override
    {
        zlv_http_top_header_filter = saved_header_filter;
        zlv_http_top_body_filter = saved_body_filter;
        zlv_http_core_module.ctx_index = saved_ctx_index;
        zlv_http_max_module = saved_max_module;
        zlv_destroy_pool(pool);
    }

    // A location of its own: records array and core record.
    zlv_http_core_loc_conf_t *
    location(void ***records)
    {
        *records = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        auto *l = (zlv_http_core_loc_conf_t *) zlv_pcalloc(pool, sizeof(zlv_http_core_loc_conf_t));
        (*records)[zlv_http_core_module.ctx_index] = l;
        // The record points at the array that holds it. Switching a request to this location means
        // copying this pointer into r->loc_conf, which is why the named location test compares
        // r->loc_conf with the records array.
        l->loc_conf = *records;
        l->error_log = &log;
        return l;
    }

    // An exact-size, zero-terminated copy owned by the fixture.
    zlv_str_t
    text(std::string_view s)
    {
        // The length leaves out the zero byte, which sits in the last byte of the allocation.
        // Moving the unique_ptr into mem_ doesn't move the bytes, so the returned pointer stays
        // good until the fixture is destroyed, which is after TearDown.
        auto mem = std::make_unique<u_char[]>(s.size() + 1);
        zlv_memcpy(mem.get(), s.data(), s.size());
        mem[s.size()] = '\0';
        zlv_str_t str{s.size(), mem.get()};
        mem_.push_back(std::move(mem));
        return str;
    }

    // A nonzero hash marks the line as present; removing a header sets it to 0 and leaves the
    // element in the list. lowcase_key shares the bytes of the name as given, without lowering
    // them, so mixed-case names reach the tested code that way. next starts null, and chains are
    // linked by the test or by the code under test.
    zlv_http_header_elt_t *
    header(zlv_list_t *list, std::string_view name, std::string_view value)
    {
        auto *h = (zlv_http_header_elt_t *) zlv_list_push(list);
        h->hash = 1;
        h->key = text(name);
        h->value = text(value);
        h->lowcase_key = h->key.data;
        h->next = nullptr;
        return h;
    }

    // Only the URI is set. The extension and the arguments keep their old values, so a test that
    // needs the extension calls zlv_http_set_exten afterwards.
    void
    set_uri(std::string_view uri)
    {
        r->uri = text(uri);
    }

    // Searches all lines since the start of the test, as the capture isn't emptied between steps.
    // A fragment logged by an earlier step would also satisfy a later check, so each expected
    // fragment should be specific to its step.
    bool
    logged(const std::string &fragment) const
    {
        for (auto &[level, line] : captured.lines) {
            if (line.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    zlv_log_t log{};
    captured_t captured;
    zlv_connection_t conn{};
    zlv_pool_t *pool = nullptr;
    void **loc_conf = nullptr;
    void **srv_conf = nullptr;
    void **main_conf = nullptr;
    zlv_http_core_loc_conf_t *clcf = nullptr;
    zlv_http_core_srv_conf_t *cscf = nullptr;
    zlv_http_core_main_conf_t *cmcf = nullptr;
    zlv_http_conf_ctx_t conf_ctx{};
    zlv_http_request_t *r = nullptr;
    // Member initializers run when the fixture is constructed, before SetUp and the test body, so
    // these hold the filters as they were before the test could install a recorder.
    zlv_http_output_header_filter_pt saved_header_filter = zlv_http_top_header_filter;
    zlv_http_output_body_filter_pt saved_body_filter = zlv_http_top_body_filter;
    zlv_uint_t saved_ctx_index = 0;
    zlv_uint_t saved_max_module = 0;
    // Owns the copies made by text(). It only grows during a test, so a value that was replaced in
    // a header is still readable through an older pointer.
    std::vector<std::unique_ptr<u_char[]>> mem_;
};

// --- extensions ---

struct exten_case_t {
    const char *uri;
    const char *exten;
    // Tells "no extension" (null data) from "empty extension" (data set, length 0). Both give an
    // empty string through S(), as "/a.b/c" and "/a." show.
    bool found;
};

// The same request goes through all cases, so zlv_http_set_exten must also clear an old result:
// "/a.b/c" comes after a case that left "e" behind and still has to end with a null pointer.
TEST_F(HttpResponse, ExtensionIsAfterTheLastDotOfTheLastSegment)
{
    const exten_case_t cases[] = {
        {"/index.html", "html", true},
        {"/a.tar.gz", "gz", true},
        {"/f.TXT", "TXT", true},
        {"/a/b.c/d.e", "e", true},
        {"/a.b/c", "", false},       // the dot is in an earlier segment
        {"/x/.htaccess", "", false}, // the dot follows a slash
        {"/.", "", false},           // the second byte is never looked at
        {"/ab", "", false},
        {"/", "", false},
        {"", "", false},
        {"/a.", "", true}, // an empty extension after a dot
    };

    for (auto &tc : cases) {
        set_uri(tc.uri);
        zlv_http_set_exten(r);

        EXPECT_EQ(S(r->exten), tc.exten) << tc.uri;
        EXPECT_EQ(r->exten.data != nullptr, tc.found) << tc.uri;
    }
}

TEST_F(HttpResponse, ContentTypeLooksUpTheLowerCasedExtension)
{
    static zlv_str_t txt_type = zlv_string("text/x-test");

    // A types hash with the single key "txt". The key is hashed with zlv_hash_key_lc, the same
    // function given to the hash itself, as a lookup only finds a key hashed the same way.
    zlv_array_t keys;
    ASSERT_EQ(zlv_array_init(&keys, pool, 1, sizeof(zlv_hash_key_t)), ZLV_OK);
    auto *k = (zlv_hash_key_t *) zlv_array_push(&keys);
    zlv_str_set(&k->key, "txt");
    k->key_hash = zlv_hash_key_lc(k->key.data, k->key.len);
    k->value = &txt_type;

    zlv_hash_init_t hinit{};
    // The hash is built straight into the location record, where zlv_http_set_content_type looks
    // the extension up.
    hinit.hash = &clcf->types_hash;
    hinit.key = zlv_hash_key_lc;
    hinit.max_size = 64;
    hinit.bucket_size = 64;
    hinit.name = (char *) "types_hash";
    hinit.pool = pool;
    hinit.temp_pool = pool;
    ASSERT_EQ(zlv_hash_init(&hinit, (zlv_hash_key_t *) keys.elts, keys.nelts), ZLV_OK);

    set_uri("/f.TXT");
    zlv_http_set_exten(r);
    // Points at "TXT" inside the URI. After the lookup the extension must have another address,
    // which shows that the lowering was done on a copy and not in the URI's own bytes.
    u_char *original = r->exten.data;

    ASSERT_EQ(zlv_http_set_content_type(r), ZLV_OK);
    EXPECT_EQ(S(r->headers_out.content_type), "text/x-test");
    EXPECT_EQ(r->headers_out.content_type_len, txt_type.len);
    // The request keeps the lower-cased copy; the URI is not changed.
    EXPECT_EQ(S(r->exten), "txt");
    EXPECT_NE(r->exten.data, original);
    EXPECT_EQ(S(r->uri), "/f.TXT");

    // A type already set stays.
    ASSERT_EQ(zlv_http_set_content_type(r), ZLV_OK);
    EXPECT_EQ(S(r->headers_out.content_type), "text/x-test");

    // Unknown and missing extensions take the default type.
    for (const char *uri : {"/f.png", "/noext"}) {
        // A zero length is what makes the type count as not set. Without this line the type left
        // by the steps above would stay, and the default would not be reached.
        r->headers_out.content_type.len = 0;
        set_uri(uri);
        zlv_http_set_exten(r);
        ASSERT_EQ(zlv_http_set_content_type(r), ZLV_OK);
        EXPECT_EQ(S(r->headers_out.content_type), "text/plain") << uri;
    }
}

// --- ETags ---

TEST_F(HttpResponse, EtagIsModificationTimeAndLengthInHex)
{
    // The time is written first and the length second, in lower-case hex without a prefix or
    // leading zeros, and the quotes are part of the value. Here 100000000 seconds becomes 5f5e100
    // and 4660 bytes become 1234.
    r->headers_out.last_modified_time = 0x5f5e100;
    r->headers_out.content_length_n = 0x1234;

    ASSERT_EQ(zlv_http_set_etag(r), ZLV_OK);
    ASSERT_NE(r->headers_out.etag, nullptr);
    EXPECT_EQ(S(r->headers_out.etag->key), "ETag");
    EXPECT_EQ(S(r->headers_out.etag->value), "\"5f5e100-1234\"");

    // Off in the location: nothing is added.
    r->headers_out.etag = nullptr;
    clcf->etag = 0;
    ASSERT_EQ(zlv_http_set_etag(r), ZLV_OK);
    EXPECT_EQ(r->headers_out.etag, nullptr);
}

// The longest value is the last case: two quotes, a sign, 16 digits, a dash and 16 digits make 36
// bytes, and the buffer must hold that. INT64_MIN has no positive counterpart in 64 signed bits,
// so its magnitude 8000000000000000 needs unsigned arithmetic. -1 gives "-1" and not sixteen f
// digits.
TEST_F(HttpResponse, EtagOfEdgeValuesFitsItsBuffer)
{
    // The bytes the formatter's "\"%xT-%xO\"" wrote: a sign, then the
    // magnitude in lower-case hex.
    struct {
        zlv_time_t mtime;
        zlv_off_t size;
        const char *want;
    } cases[] = {
        {0, 0, "\"0-0\""},
        {1, 1, "\"1-1\""},
        {0xf, 0x10, "\"f-10\""},
        {0xffffffff, 0x100000000, "\"ffffffff-100000000\""},
        {INT64_MAX, INT64_MAX, "\"7fffffffffffffff-7fffffffffffffff\""},
        {-1, 0, "\"-1-0\""},
        {INT64_MIN, INT64_MAX, "\"-8000000000000000-7fffffffffffffff\""},
    };

    for (const auto &tc : cases) {
        // Cleared for each case, so that the pointer check below can't pass on the header left by
        // the case before.
        r->headers_out.etag = nullptr;
        r->headers_out.last_modified_time = tc.mtime;
        r->headers_out.content_length_n = tc.size;

        ASSERT_EQ(zlv_http_set_etag(r), ZLV_OK);
        ASSERT_NE(r->headers_out.etag, nullptr);
        EXPECT_EQ(S(r->headers_out.etag->value), tc.want);
    }
}

struct weak_case_t {
    const char *etag;
    const char *result; // nullptr: removed
};

// A strong tag starts with a quote and gets "W/" put in front. A tag that starts with "W/" and has
// at least one more byte is left alone. Anything else is dropped: "W/" has nothing after the
// prefix, and W"a" lacks the slash.
TEST_F(HttpResponse, WeakEtag)
{
    const weak_case_t cases[] = {
        {"\"abc\"", "W/\"abc\""}, {"W/\"abc\"", "W/\"abc\""},
        {"W/x", "W/x"}, // already weak: left as it is
        {"xyz", nullptr},         {"", nullptr},
        {"W/", nullptr},          {"W\"a\"", nullptr},
    };

    for (auto &tc : cases) {
        zlv_http_header_elt_t *h = header(&r->headers_out.headers, "ETag", tc.etag);
        r->headers_out.etag = h;

        zlv_http_weak_etag(r);

        if (tc.result == nullptr) {
            // Removal has two halves: the shortcut pointer is cleared, and the hash of the list
            // element becomes 0 so that the line no longer counts as present. The element itself
            // stays in the list.
            EXPECT_EQ(r->headers_out.etag, nullptr) << tc.etag;
            EXPECT_EQ(h->hash, 0u) << tc.etag;

        } else {
            // The same element must still be in use. The value is changed inside it, so other
            // pointers to the header see the weak tag as well.
            ASSERT_EQ(r->headers_out.etag, h) << tc.etag;
            EXPECT_EQ(S(h->value), tc.result);
            EXPECT_NE(h->hash, 0u);
        }
    }
}

// --- gzip ---

struct gzip_case_t {
    const char *accept_encoding;
    zlv_int_t rc;
};

// The name has to stand alone between separators, in either case, and a weight after it must parse
// and be above zero. "gzip;q=0.001" is the smallest weight accepted, while "gzip;q=0.000" refuses.
// Inside "xgzip" the name follows another letter, so the search goes on and may still find a later
// "gzip".
TEST_F(HttpResponse, GzipAcceptEncoding)
{
    const gzip_case_t cases[] = {
        {"gzip", ZLV_OK},
        {"GZIP", ZLV_OK},
        {"gzip, deflate", ZLV_OK},
        {"gzip,deflate", ZLV_OK},
        {"deflate, gzip", ZLV_OK},
        {"deflate,gzip", ZLV_OK},
        {"br, gzip;q=0.8, deflate", ZLV_OK},
        {"gzip;q=0", ZLV_DECLINED},
        {"gzip;q=0.000", ZLV_DECLINED},
        {"gzip;q=0.001", ZLV_OK},
        {"gzip; q=0.5", ZLV_OK},
        {"gzip ;Q=1", ZLV_OK},
        {"gzip;q=1.0", ZLV_OK},
        {"gzip;q=1.5", ZLV_DECLINED},    // above 100
        {"gzip;q=0.0001", ZLV_DECLINED}, // more than 3 digits
        {"gzip;q=0.5 , br", ZLV_OK},
        {"gzip;q=", ZLV_DECLINED},
        {"gzip;q=2", ZLV_DECLINED},
        {"gzip;level=1", ZLV_DECLINED},
        {"gzip;", ZLV_OK},
        {"xgzip", ZLV_DECLINED},
        {"x-gzip", ZLV_DECLINED},
        {"gzipx", ZLV_DECLINED},
        {"xgzip, gzip", ZLV_OK}, // a later occurrence is tried
        {"deflate", ZLV_DECLINED},
        {"gzi", ZLV_DECLINED},
        {"", ZLV_DECLINED},
    };

    for (auto &tc : cases) {
        // Both flags are outputs of the call. Clearing them makes the checks below see what this
        // call wrote; gzip_tested must be set after a refusal too.
        r->gzip_tested = 0;
        r->gzip_ok = 0;
        r->headers_in.accept_encoding =
            header(&r->headers_in.headers, "Accept-Encoding", tc.accept_encoding);

        EXPECT_EQ(zlv_http_gzip_ok(r), tc.rc) << tc.accept_encoding;
        EXPECT_TRUE(r->gzip_tested);
        EXPECT_EQ(r->gzip_ok, tc.rc == ZLV_OK ? 1u : 0u) << tc.accept_encoding;
    }
}

// Starts from a request that would be accepted and then changes one condition at a time.
// zlv_http_gzip_ok decides afresh on each call, even though gzip_tested is already set from the
// call before, so one request serves for all steps.
TEST_F(HttpResponse, GzipRefusals)
{
    r->headers_in.accept_encoding = header(&r->headers_in.headers, "Accept-Encoding", "gzip");

    // Without a header, and for a subrequest.
    zlv_http_header_elt_t *ae = r->headers_in.accept_encoding;
    r->headers_in.accept_encoding = nullptr;
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_DECLINED);
    r->headers_in.accept_encoding = ae;

    // A copy that differs only in main, so the refusal can come from nothing else: this isn't the
    // main request.
    zlv_http_request_t sub = *r;
    sub.main = r;
    EXPECT_EQ(zlv_http_gzip_ok(&sub), ZLV_DECLINED);

    // The HTTP version and MSIE 6.
    r->http_version = ZLV_HTTP_VERSION_10;
    // 1.0 is below the location's minimum of 1.1 set in SetUp. Lowering the minimum to 1.0 in the
    // next step accepts the same request.
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_DECLINED);
    clcf->gzip_http_version = ZLV_HTTP_VERSION_10;
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_OK);

    // The browser flag alone doesn't refuse; the location must also ask for it, as the last step
    // shows by turning only gzip_disable_msie6 off.
    r->headers_in.msie6 = 1;
    clcf->gzip_disable_msie6 = 1;
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_DECLINED);
    clcf->gzip_disable_msie6 = 0;
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_OK);
}

TEST_F(HttpResponse, GzipForProxiedRequests)
{
    r->headers_in.accept_encoding = header(&r->headers_in.headers, "Accept-Encoding", "gzip");
    // The Via header is what makes the request count as proxied, and only then do the gzip_proxied
    // flags matter.
    r->headers_in.via = header(&r->headers_in.headers, "Via", "1.1 proxy");

    clcf->gzip_proxied = ZLV_HTTP_GZIP_PROXIED_OFF;
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_DECLINED);

    clcf->gzip_proxied = ZLV_HTTP_GZIP_PROXIED_ANY;
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_OK);

    clcf->gzip_proxied = ZLV_HTTP_GZIP_PROXIED_AUTH;
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_OK); // nothing forbids it
    r->headers_out.etag = header(&r->headers_out.headers, "ETag", "\"x\"");
    // With the NO_ETAG flag a response that has an ETag is refused. The AUTH flag is looked at
    // first, so adding an Authorization header to the request accepts the same response although
    // the ETag is still there.
    clcf->gzip_proxied = ZLV_HTTP_GZIP_PROXIED_AUTH | ZLV_HTTP_GZIP_PROXIED_NO_ETAG;
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_DECLINED);
    r->headers_in.authorization = header(&r->headers_in.headers, "Authorization", "Basic x");
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_OK);
    // Both are cleared so that the steps below depend on Cache-Control and Expires alone.
    r->headers_in.authorization = nullptr;
    r->headers_out.etag = nullptr;

    // Cache-Control decides when present.
    r->headers_out.cache_control =
        header(&r->headers_out.headers, "Cache-Control", "max-age=0, private");
    // The header holds "private" but not "no-cache", so the NO_CACHE flag finds nothing to match
    // and refuses. The PRIVATE flag finds its word, although it isn't the first in the list.
    clcf->gzip_proxied = ZLV_HTTP_GZIP_PROXIED_NO_CACHE;
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_DECLINED);
    clcf->gzip_proxied = ZLV_HTTP_GZIP_PROXIED_PRIVATE;
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_OK);
    r->headers_out.cache_control = nullptr;

    // Expires decides before Cache-Control: only an expired response.
    r->headers_out.expires =
        header(&r->headers_out.headers, "Expires", "Thu, 01 Jan 1970 00:00:01 GMT");
    // Date is one second after Expires, so the response has expired. Only the EXPIRED flag makes
    // use of that; the PRIVATE flag alone still refuses.
    r->headers_out.date = header(&r->headers_out.headers, "Date", "Thu, 01 Jan 1970 00:00:02 GMT");
    clcf->gzip_proxied = ZLV_HTTP_GZIP_PROXIED_PRIVATE;
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_DECLINED);
    clcf->gzip_proxied = ZLV_HTTP_GZIP_PROXIED_EXPIRED;
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_OK);
    r->headers_out.date->value = text("Thu, 01 Jan 1970 00:00:01 GMT");
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_DECLINED); // not earlier
    // A date that can't be parsed doesn't count as expired, so the answer is a refusal even with
    // the EXPIRED flag set.
    r->headers_out.expires->value = text("not a date");
    EXPECT_EQ(zlv_http_gzip_ok(r), ZLV_DECLINED);
}

// --- Basic credentials ---

struct basic_case_t {
    const char *authorization; // nullptr: no header
    zlv_int_t rc;
    const char *user;
    const char *passwd;
};

// The scheme name is matched without regard to case and any run of spaces after it is skipped. The
// decoded text is split at its first colon, so "u:p:q" gives the password "p:q". An empty password
// is allowed, an empty user is not.
TEST_F(HttpResponse, BasicCredentials)
{
    const basic_case_t cases[] = {
        {"Basic dXNlcjpwYXNz", ZLV_OK, "user", "pass"},
        {"basic   dXNlcjpwYXNz", ZLV_OK, "user", "pass"},
        {"BASIC dTo=", ZLV_OK, "u", ""},          // "u:"
        {"Basic dTpwOnE=", ZLV_OK, "u", "p:q"},   // "u:p:q"
        {"Basic dXNlcg==", ZLV_DECLINED, "", ""}, // "user": no colon
        {"Basic OnBhc3M=", ZLV_DECLINED, "", ""}, // ":pass": empty user
        {"Basic !!!!", ZLV_DECLINED, "", ""},
        {"Basic ", ZLV_DECLINED, "", ""},
        {"Basic", ZLV_DECLINED, "", ""},
        {"Bearer dXNlcjpwYXNz", ZLV_DECLINED, "", ""},
        {nullptr, ZLV_DECLINED, "", ""},
    };

    for (auto &tc : cases) {
        // The result is remembered in these two fields, so they are reset to null data before each
        // case. Otherwise a case could return the answer of the one before it.
        r->headers_in.user = zlv_null_string;
        r->headers_in.passwd = zlv_null_string;
        r->headers_in.authorization =
            tc.authorization ? header(&r->headers_in.headers, "Authorization", tc.authorization)
                             : nullptr;

        const char *what = tc.authorization ? tc.authorization : "(none)";

        EXPECT_EQ(zlv_http_auth_basic_user(r), tc.rc) << what;
        EXPECT_EQ(S(r->headers_in.user), tc.user) << what;
        EXPECT_EQ(S(r->headers_in.passwd), tc.passwd) << what;

        if (tc.rc == ZLV_OK) {
            // The password ends with a zero byte for the hash functions.
            EXPECT_EQ(r->headers_in.passwd.data[r->headers_in.passwd.len], '\0');

        } else {
            // The empty user is remembered: the next call decodes nothing.
            EXPECT_NE(r->headers_in.user.data, nullptr) << what;
        }
    }
}

// The first header decodes to "user" without a colon and fails, which leaves a user of length 0
// with non-null data as a marker. The second header would decode to "user:pass", but the marker is
// found first. Code that changes the Authorization header after the first call must therefore
// reset headers_in.user itself.
TEST_F(HttpResponse, BasicCredentialsAreDecodedOncePerRequest)
{
    r->headers_in.authorization = header(&r->headers_in.headers, "Authorization", "Basic dXNlcg==");
    EXPECT_EQ(zlv_http_auth_basic_user(r), ZLV_DECLINED);

    r->headers_in.authorization->value = text("Basic dXNlcjpwYXNz");
    EXPECT_EQ(zlv_http_auth_basic_user(r), ZLV_DECLINED);
    EXPECT_EQ(r->headers_in.user.len, 0u);
}

// --- the client address behind proxies ---

class HttpForwarded : public HttpResponse {
  protected:
    // The base SetUp has to run first because the array and the address come from its pool. The
    // trusted list starts empty, and each test adds its own networks.
    void
    SetUp() override
    {
        HttpResponse::SetUp();
        ASSERT_EQ(zlv_array_init(&proxies, pool, 2, sizeof(zlv_cidr_t)), ZLV_OK);
        set_peer("192.0.2.1");
    }

    // Any result of zlv_ptocidr except ZLV_ERROR is accepted. A failed ASSERT here leaves only
    // this helper and not the calling test, which runs on with the failure already recorded.
    void
    trust(const char *cidr)
    {
        zlv_str_t s = text(cidr);
        auto *c = (zlv_cidr_t *) zlv_array_push(&proxies);
        ASSERT_NE(zlv_ptocidr(&s, c), ZLV_ERROR) << cidr;
    }

    // The address is both input and output of the walk: it starts as the peer and is overwritten
    // by each accepted hop. A new scenario needs a new set_peer unless the last walk returned
    // ZLV_DECLINED, which leaves the address as it was.
    void
    set_peer(const char *ip)
    {
        zlv_memzero(&addr, sizeof(addr));
        ASSERT_EQ(zlv_parse_addr(pool, &addr, (u_char *) ip, strlen(ip)), ZLV_OK);
    }

    std::string
    address() const
    {
        u_char buf[ZLV_SOCKADDR_STRLEN];
        size_t n = zlv_sock_ntop(addr.sockaddr, addr.socklen, buf, sizeof(buf), 0);
        return std::string((char *) buf, n);
    }

    // Passes one plain value and no header chain. The chain test calls zlv_http_get_forwarded_addr
    // directly with the opposite: a chain and no value.
    zlv_int_t
    walk(const char *value, bool recursive)
    {
        zlv_str_t v = text(value);
        return zlv_http_get_forwarded_addr(r, &addr, nullptr, &v, &proxies, recursive);
    }

    zlv_array_t proxies{};
    zlv_addr_t addr{};
};

TEST_F(HttpForwarded, RecursiveWalkStopsAtTheFirstUntrustedAddress)
{
    trust("192.0.2.0/24");

    EXPECT_EQ(walk("10.0.0.1, 192.0.2.7", true), ZLV_OK);
    EXPECT_EQ(address(), "10.0.0.1");

    set_peer("192.0.2.1");
    EXPECT_EQ(walk("10.0.0.9, 10.0.0.1, 192.0.2.7", true), ZLV_DONE);
    EXPECT_EQ(address(), "10.0.0.1");
}

TEST_F(HttpForwarded, OnlyTrustedHopsAreReplaced)
{
    trust("192.0.2.1/32");

    EXPECT_EQ(walk("10.0.0.1, 192.0.2.7", true), ZLV_DONE);
    EXPECT_EQ(address(), "192.0.2.7");

    set_peer("192.0.2.1");
    EXPECT_EQ(walk("10.0.0.1, 192.0.2.7", false), ZLV_OK);
    EXPECT_EQ(address(), "192.0.2.7");

    set_peer("198.51.100.1");
    EXPECT_EQ(walk("10.0.0.1", true), ZLV_DECLINED);
    EXPECT_EQ(address(), "198.51.100.1");
}

TEST_F(HttpForwarded, BadItemsAndSeparators)
{
    trust("192.0.2.0/24");

    EXPECT_EQ(walk("10.0.0.1:8080 ,, ", true), ZLV_OK); // a port and trailing commas
    EXPECT_EQ(address(), "10.0.0.1");

    set_peer("192.0.2.1");
    EXPECT_EQ(walk("junk", true), ZLV_DECLINED);
    EXPECT_EQ(address(), "192.0.2.1");

    EXPECT_EQ(walk("junk 192.0.2.9", true), ZLV_DONE);
    EXPECT_EQ(address(), "192.0.2.9");

    set_peer("192.0.2.1");
    EXPECT_EQ(walk(" , ", true), ZLV_DECLINED);
    EXPECT_EQ(walk("", true), ZLV_DECLINED);
}

TEST_F(HttpForwarded, ChainIsWalkedFromItsLastLineAndRestored)
{
    trust("192.0.2.0/24");

    zlv_http_header_elt_t *first = header(&r->headers_in.headers, "X-Forwarded-For", "10.0.0.1");
    zlv_http_header_elt_t *second =
        header(&r->headers_in.headers, "X-Forwarded-For", "192.0.2.5, 192.0.2.6");
    first->next = second;

    EXPECT_EQ(zlv_http_get_forwarded_addr(r, &addr, first, nullptr, &proxies, 1), ZLV_OK);
    EXPECT_EQ(address(), "10.0.0.1");
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->next, nullptr);

    // Without recursion only the last line counts, one item of it.
    set_peer("192.0.2.1");
    EXPECT_EQ(zlv_http_get_forwarded_addr(r, &addr, first, nullptr, &proxies, 0), ZLV_OK);
    EXPECT_EQ(address(), "192.0.2.6");

    // An untrusted address at the end of a line stops the walk.
    second->value = text("198.51.100.7");
    set_peer("192.0.2.1");
    EXPECT_EQ(zlv_http_get_forwarded_addr(r, &addr, first, nullptr, &proxies, 1), ZLV_DONE);
    EXPECT_EQ(address(), "198.51.100.7");
    EXPECT_EQ(first->next, second);
}

// --- URI to path ---

TEST_F(HttpResponse, RootIsPrefixedToTheUri)
{
    clcf->root = text("/srv/www");
    set_uri("/a/b.html");

    zlv_str_t path;
    size_t root_len = 0;
    // The returned pointer is the end of the path, at its zero byte, and the last argument
    // reserves room after it for a suffix. path.len is the size of the allocation, here 28, so the
    // length of the path itself is last - path.data, here 17.
    u_char *last = zlv_http_map_uri_to_path(r, &path, &root_len, 10);

    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string((char *) path.data, last - path.data), "/srv/www/a/b.html");
    EXPECT_EQ(*last, '\0');
    EXPECT_EQ(root_len, 8u);
    // The allocation also holds the reserve and the zero byte.
    EXPECT_EQ(path.len, 8u + 9u + 1u + 10u);
}

TEST_F(HttpResponse, AliasReplacesTheLocationPrefix)
{
    zlv_str_set(&clcf->name, "/i/");
    // The alias is the length of the location's name "/i/". Those 3 bytes are cut from the URI and
    // the rest is put after the root: "/data/" and "x.png".
    clcf->alias = 3;
    clcf->root = text("/data/");
    set_uri("/i/x.png");

    zlv_str_t path;
    size_t root_len = 0;

    r->valid_location = 1;
    u_char *last = zlv_http_map_uri_to_path(r, &path, &root_len, 0);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string((char *) path.data, last - path.data), "/data/x.png");
    EXPECT_EQ(root_len, 6u);

    // The URI was rewritten away from the location: the alias no longer
    // applies to it.
    r->valid_location = 0;
    EXPECT_EQ(zlv_http_map_uri_to_path(r, &path, &root_len, 0), nullptr);
    EXPECT_TRUE(logged("\"alias\" cannot be used in location \"/i/\" where URI was rewritten"));

    // try_files recorded the aliased part: that length is used.
    r->alias_len = 2;
    // valid_location is still 0 from the step above, yet this call succeeds: a nonzero alias_len
    // takes the place of both the alias value and the refusal for rewritten URIs. Two bytes are
    // cut from "/ix", which leaves "x".
    clcf->alias = (size_t) -1;
    set_uri("/ix");
    last = zlv_http_map_uri_to_path(r, &path, &root_len, 0);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(std::string((char *) path.data, last - path.data), "/data/x");

    // Never more than the URI holds.
    r->alias_len = 0;
    r->valid_location = 1;
    clcf->alias = 3;
    // Two bytes, while the alias would cut three. Subtracting without a check would wrap the
    // unsigned length, so the function returns null and logs instead.
    set_uri("/i");
    EXPECT_EQ(zlv_http_map_uri_to_path(r, &path, &root_len, 0), nullptr);
    EXPECT_TRUE(logged("URI shorter than aliased URI part"));
}

// --- repeated request headers ---

TEST_F(HttpResponse, RepeatedHeadersAreLinkedOnce)
{
    // Seven lines spread over four list parts, with the three X-A lines in different parts. Names
    // match without regard to case but over their full length, so "X-AB" must stay out of the X-A
    // chain.
    zlv_http_header_elt_t *a1 = header(&r->headers_in.headers, "X-A", "1");
    zlv_http_header_elt_t *b = header(&r->headers_in.headers, "B", "2");
    zlv_http_header_elt_t *a2 = header(&r->headers_in.headers, "x-a", "3");
    zlv_http_header_elt_t *c1 = header(&r->headers_in.headers, "Cookie", "c=1");
    zlv_http_header_elt_t *c2 = header(&r->headers_in.headers, "Cookie", "c=2");
    zlv_http_header_elt_t *a3 = header(&r->headers_in.headers, "X-A", "4");
    zlv_http_header_elt_t *xa = header(&r->headers_in.headers, "X-AB", "5");

    // Cookie lines are chained already by their row handler.
    c1->next = c2;

    ASSERT_EQ(zlv_http_link_multi_headers(r), ZLV_OK);
    EXPECT_TRUE(r->headers_in.multi);

    EXPECT_EQ(a1->next, a2);
    EXPECT_EQ(a2->next, a3);
    EXPECT_EQ(a3->next, nullptr);
    EXPECT_EQ(b->next, nullptr);
    EXPECT_EQ(c1->next, c2);
    EXPECT_EQ(c2->next, nullptr);
    EXPECT_EQ(xa->next, nullptr);

    // A second call changes nothing.
    a3->next = xa;
    // The link set just above is a deliberate wrong one. It survives because linking is done once
    // per request, so headers added after the first call would not be linked.
    ASSERT_EQ(zlv_http_link_multi_headers(r), ZLV_OK);
    EXPECT_EQ(a3->next, xa);
}

// multi is set only when some name occurs more than once; the call itself still succeeds when
// there is nothing to link.
TEST_F(HttpResponse, DistinctHeadersAreNotMulti)
{
    header(&r->headers_in.headers, "A", "1");
    header(&r->headers_in.headers, "B", "2");
    header(&r->headers_in.headers, "C", "3");

    ASSERT_EQ(zlv_http_link_multi_headers(r), ZLV_OK);
    EXPECT_FALSE(r->headers_in.multi);
}

// --- cleanups and the response header reset ---

TEST_F(HttpResponse, CleanupsGoOnTheMainRequestNewestFirst)
{
    // The copy is taken before any cleanup is added, so its own list is empty. It must stay empty:
    // the second cleanup is asked for through the copy but has to land on the main request.
    zlv_http_request_t sub = *r;
    sub.main = r;

    // Size 0 gives a record without data, and a nonzero size gives one with a block of that size.
    // The handler starts null and is for the caller to fill in.
    zlv_http_cleanup_t *c1 = zlv_http_cleanup_add(r, 0);
    zlv_http_cleanup_t *c2 = zlv_http_cleanup_add(&sub, 16);

    ASSERT_NE(c1, nullptr);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c1->data, nullptr);
    EXPECT_NE(c2->data, nullptr);
    EXPECT_EQ(c2->handler, nullptr);
    EXPECT_EQ(r->cleanup, c2);
    EXPECT_EQ(c2->next, c1);
    EXPECT_EQ(sub.cleanup, nullptr);
}

// Fills the fields the reset has to touch, then checks them one by one. Lengths and times must go
// back to -1 and not to 0, which would be taken for a real value.
TEST_F(HttpResponse, CleanHeaderResetsTheResponse)
{
    r->headers_out.status = 200;
    zlv_str_set(&r->headers_out.status_line, "200 OK");
    zlv_str_set(&r->headers_out.content_type, "text/plain");
    r->headers_out.content_type_len = 10;
    r->headers_out.etag = header(&r->headers_out.headers, "ETag", "\"a\"");
    header(&r->headers_out.headers, "X-1", "1");
    header(&r->headers_out.headers, "X-2", "2"); // a second list part
    header(&r->headers_out.trailers, "T", "1");
    r->headers_out.content_length_n = 5;
    r->headers_out.last_modified_time = 7;
    r->headers_out.date_time = 9;

    zlv_http_clean_header(r);

    EXPECT_EQ(r->headers_out.status, 0u);
    EXPECT_EQ(r->headers_out.status_line.len, 0u);
    EXPECT_EQ(r->headers_out.content_type.len, 0u);
    EXPECT_EQ(r->headers_out.content_type_len, 0u);
    EXPECT_EQ(r->headers_out.etag, nullptr);
    EXPECT_EQ(r->headers_out.date_time, 0);
    EXPECT_EQ(r->headers_out.content_length_n, -1);
    EXPECT_EQ(r->headers_out.last_modified_time, -1);
    EXPECT_EQ(r->headers_out.headers.part.nelts, 0u);
    EXPECT_EQ(r->headers_out.headers.part.next, nullptr);
    // X-2 opened a second part, so emptying the first one isn't enough. If last still pointed at
    // the old part, the next header would be added where a reader starting from the first part no
    // longer gets to it.
    EXPECT_EQ(r->headers_out.headers.last, &r->headers_out.headers.part);
    EXPECT_EQ(r->headers_out.trailers.part.nelts, 0u);

    // The lists work again.
    EXPECT_NE(header(&r->headers_out.headers, "X-3", "3"), nullptr);
    EXPECT_EQ(r->headers_out.headers.part.nelts, 1u);
}

// --- sending the header and the body ---

zlv_uint_t seen_status;
// File-level state, because the filter pointers are plain functions without a context argument.
// Values stay from one test to the next, so a test sets what it depends on before it starts.
zlv_uint_t header_calls;
std::vector<zlv_buf_t> seen_bufs;
zlv_int_t body_result;

// Takes the place of the whole header filter chain, so it also has to set header_sent. The refusal
// of a second header depends on that flag.
zlv_int_t
record_header(zlv_http_request_t *r)
{
    header_calls++;
    seen_status = r->headers_out.status;
    r->header_sent = 1;
    return ZLV_OK;
}

// Copies each buffer record, so its flags can be checked after the call has returned; the bytes it
// points to are not copied. A null chain records nothing and still returns body_result, which lets
// a test choose how the output ends.
zlv_int_t
record_body(zlv_http_request_t *, zlv_chain_t *in)
{
    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        seen_bufs.push_back(*cl->buf);
    }
    return body_result;
}

TEST_F(HttpResponse, SendHeaderOnceWithTheErrorStatus)
{
    zlv_http_top_header_filter = record_header;
    header_calls = 0;

    r->headers_out.status = 200;
    zlv_str_set(&r->headers_out.status_line, "200 OK");
    // A stored error status replaces the normal one just before sending. The status line must be
    // emptied with it, or "200 OK" would go out with status 404.
    r->err_status = 404;

    EXPECT_EQ(zlv_http_send_header(r), ZLV_OK);
    EXPECT_EQ(seen_status, 404u);
    EXPECT_EQ(r->headers_out.status_line.len, 0u);

    EXPECT_EQ(zlv_http_send_header(r), ZLV_ERROR);
    EXPECT_EQ(header_calls, 1u);
    EXPECT_TRUE(logged("header already sent"));

    // A post action sends nothing and is not an error.
    r->post_action = 1;
    // header_sent is still set from the first send, yet this is no error: the post action check
    // comes before the one for a repeated header. The filter isn't called either.
    EXPECT_EQ(zlv_http_send_header(r), ZLV_OK);
    EXPECT_EQ(header_calls, 1u);
}

// ZLV_AGAIN only means that output is pending, so the connection stays usable. Only ZLV_ERROR sets
// the error flag on it.
TEST_F(HttpResponse, OutputFilterErrorMarksTheConnection)
{
    zlv_http_top_body_filter = record_body;

    body_result = ZLV_AGAIN;
    EXPECT_EQ(zlv_http_output_filter(r, nullptr), ZLV_AGAIN);
    EXPECT_FALSE(conn.error);

    body_result = ZLV_ERROR;
    EXPECT_EQ(zlv_http_output_filter(r, nullptr), ZLV_ERROR);
    EXPECT_TRUE(conn.error);
}

TEST_F(HttpResponse, SpecialBuffers)
{
    zlv_http_top_body_filter = record_body;
    body_result = ZLV_OK;
    seen_bufs.clear();

    // Copied while post_action is still 0, so the second buffer is marked as the end of a part
    // only because main differs. The fourth buffer tests the post action on the main request
    // itself.
    zlv_http_request_t sub = *r;
    sub.main = r;

    ASSERT_EQ(zlv_http_send_special(r, ZLV_HTTP_LAST), ZLV_OK);
    ASSERT_EQ(zlv_http_send_special(&sub, ZLV_HTTP_LAST), ZLV_OK);
    ASSERT_EQ(zlv_http_send_special(r, ZLV_HTTP_FLUSH), ZLV_OK);
    r->post_action = 1;
    ASSERT_EQ(zlv_http_send_special(r, ZLV_HTTP_LAST | ZLV_HTTP_FLUSH), ZLV_OK);

    ASSERT_EQ(seen_bufs.size(), 4u);

    // The end of the response.
    EXPECT_TRUE(seen_bufs[0].last_buf);
    EXPECT_FALSE(seen_bufs[0].sync);
    // A subrequest's end (and a post action's) is only the end of its part.
    for (size_t i : {1, 3}) {
        EXPECT_FALSE(seen_bufs[i].last_buf) << i;
        EXPECT_TRUE(seen_bufs[i].sync) << i;
        EXPECT_TRUE(seen_bufs[i].last_in_chain) << i;
    }
    EXPECT_TRUE(seen_bufs[2].flush);
    EXPECT_FALSE(seen_bufs[2].last_buf);
    EXPECT_TRUE(seen_bufs[3].flush);

    for (auto &b : seen_bufs) {
        EXPECT_TRUE(zlv_buf_special(&b));
    }
}

// --- subrequests ---

TEST_F(HttpResponse, FiftyNestedSubrequestsAndNoMore)
{
    zlv_str_t uri = text("/sub");
    zlv_http_request_t *parent = r;

    // Each subrequest becomes the parent of the next, so this builds a chain and not fifty
    // siblings. The allowance falls by one per level: 50 at depth 1 and 1 at depth 50, from which
    // a further subrequest is refused.
    for (int depth = 1; depth <= 50; depth++) {
        zlv_http_request_t *sr = nullptr;
        ASSERT_EQ(zlv_http_subrequest(parent, &uri, nullptr, &sr, nullptr, 0), ZLV_OK) << depth;
        ASSERT_NE(sr, nullptr);
        EXPECT_EQ(sr->subrequests, 51u - depth);
        EXPECT_EQ(sr->main, r);
        EXPECT_EQ(sr->parent, parent);
        parent = sr;
    }

    zlv_http_request_t *sr = nullptr;
    EXPECT_EQ(zlv_http_subrequest(parent, &uri, nullptr, &sr, nullptr, 0), ZLV_ERROR);
    EXPECT_TRUE(logged("subrequests cycle while processing \"/sub\""));

    // One reference and one posted entry per subrequest, in order.
    EXPECT_EQ(r->count, 51u);

    int n = 0;
    zlv_http_request_t *expect_parent = r;
    // The posted list must run in creation order. Because the requests are nested, the parent of
    // each entry is the request of the entry before it, starting from r, and that is what the loop
    // follows.
    for (zlv_http_posted_request_t *pr = r->posted_requests; pr; pr = pr->next) {
        EXPECT_EQ(pr->request->parent, expect_parent);
        expect_parent = pr->request;
        n++;
    }
    EXPECT_EQ(n, 50);
}

TEST_F(HttpResponse, SubrequestRefusals)
{
    zlv_str_t uri = text("/m");
    zlv_http_request_t *sr = nullptr;

    ASSERT_EQ(zlv_http_subrequest(r, &uri, nullptr, &sr, nullptr, ZLV_HTTP_SUBREQUEST_IN_MEMORY),
              ZLV_OK);
    EXPECT_TRUE(sr->subrequest_in_memory);
    EXPECT_TRUE(sr->filter_need_in_memory);

    zlv_http_request_t *nested = nullptr;
    // The flags are 0, so the new subrequest isn't in memory itself. It is refused because its
    // parent is.
    EXPECT_EQ(zlv_http_subrequest(sr, &uri, nullptr, &nested, nullptr, 0), ZLV_ERROR);
    EXPECT_TRUE(logged("nested in-memory subrequest \"/m\""));

    // At this count a further subrequest is refused. The count must be the same afterwards, so the
    // limit has to be checked before the reference is taken; otherwise a failed call would leak
    // one.
    r->count = 64535;
    EXPECT_EQ(zlv_http_subrequest(r, &uri, nullptr, &nested, nullptr, 0), ZLV_ERROR);
    EXPECT_TRUE(logged("request reference counter overflow while processing \"/m\""));
    EXPECT_EQ(r->count, 64535u);
}

// Used only for its address, to see whether the content handler is copied or cleared. These tests
// don't call it.
zlv_int_t
content_stub(zlv_http_request_t *)
{
    return ZLV_OK;
}

TEST_F(HttpResponse, OrdinaryAndClonedSubrequests)
{
    // Location records different from the server's. With the POST method and phase 7 below they
    // make the two kinds of subrequest tell apart: an ordinary one must take none of the three
    // from its parent, a clone must take all of them.
    void **own = nullptr;
    location(&own);

    r->method = ZLV_HTTP_POST;
    zlv_str_set(&r->method_name, "POST");
    r->loc_conf = own;
    r->phase_handler = 7;
    r->content_handler = content_stub;
    r->valid_location = 1;
    zlv_http_header_elt_t *host = header(&r->headers_in.headers, "Host", "h");
    r->headers_in.host = host;

    zlv_str_t uri = text("/s.html");
    zlv_str_t args = text("a=1");

    zlv_http_request_t *sr = nullptr;
    ASSERT_EQ(zlv_http_subrequest(r, &uri, &args, &sr, nullptr, 0), ZLV_OK);

    // An ordinary subrequest: a GET at phase 0 in the server's location,
    // with the parent's request headers.
    EXPECT_EQ(sr->method, (zlv_uint_t) ZLV_HTTP_GET);
    EXPECT_EQ(S(sr->method_name), "GET");
    EXPECT_EQ(sr->loc_conf, loc_conf);
    EXPECT_EQ(sr->write_event_handler, zlv_http_handler);
    EXPECT_EQ(sr->phase_handler, 0);
    EXPECT_EQ(sr->headers_in.host, host);
    EXPECT_EQ(S(sr->uri), "/s.html");
    EXPECT_EQ(S(sr->args), "a=1");
    EXPECT_EQ(S(sr->exten), "html");
    EXPECT_TRUE(sr->internal);
    EXPECT_TRUE(sr->expect_tested);
    EXPECT_EQ(sr->uri_changes, 11u);
    EXPECT_EQ(sr->headers_out.content_length_n, -1);
    EXPECT_EQ(sr->headers_out.last_modified_time, -1);
    // The variables and the pool are shared by pointer, not copied, so what a subrequest allocates
    // lives as long as the main request's pool.
    EXPECT_EQ(sr->variables, r->variables);
    EXPECT_EQ(sr->pool, r->pool);

    // It became the active request and the parent's first postponed entry.
    EXPECT_EQ(conn.data, sr);
    ASSERT_NE(r->postponed, nullptr);
    EXPECT_EQ(r->postponed->request, sr);

    zlv_http_request_t *clone = nullptr;
    ASSERT_EQ(zlv_http_subrequest(r, &uri, nullptr, &clone, nullptr, ZLV_HTTP_SUBREQUEST_CLONE),
              ZLV_OK);

    // A clone resumes where the parent is, with its method and location.
    EXPECT_EQ(clone->method, (zlv_uint_t) ZLV_HTTP_POST);
    EXPECT_EQ(S(clone->method_name), "POST");
    EXPECT_EQ(clone->loc_conf, own);
    EXPECT_EQ(clone->phase_handler, 7);
    EXPECT_EQ(clone->content_handler, content_stub);
    // A clone goes straight on with the phases from entry 7. The ordinary subrequest uses
    // zlv_http_handler instead and starts from the beginning.
    EXPECT_EQ(clone->write_event_handler, zlv_http_core_run_phases);
    EXPECT_TRUE(clone->valid_location);
    EXPECT_TRUE(clone->realloc_captures);
    EXPECT_TRUE(r->realloc_captures);

    // The second one queues behind the first.
    EXPECT_EQ(conn.data, sr);
    ASSERT_NE(r->postponed->next, nullptr);
    EXPECT_EQ(r->postponed->next->request, clone);

    // A background subrequest stays out of the output order.
    zlv_http_request_t *bg = nullptr;
    ASSERT_EQ(zlv_http_subrequest(r, &uri, nullptr, &bg, nullptr,
                                  ZLV_HTTP_SUBREQUEST_BACKGROUND | ZLV_HTTP_SUBREQUEST_WAITED),
              ZLV_OK);
    EXPECT_TRUE(bg->background);
    EXPECT_TRUE(bg->waited);
    EXPECT_EQ(r->postponed->next->next, nullptr);

    // The request's own reference and one for each of the three subrequests. The background one
    // counts too, although it isn't in the postponed list.
    EXPECT_EQ(r->count, 4u);
}

// --- redirects ---

TEST_F(HttpResponse, InternalRedirectRestartsAtServerRewrite)
{
    void **own = nullptr;
    location(&own);
    r->loc_conf = own;

    int marker = 0;
    // Stands for module state of the request before the redirect. It must be gone afterwards, as
    // that state was made for another URI and location.
    r->ctx[zlv_http_core_module.ctx_index] = &marker;
    set_uri("/old.txt");
    r->args = text("x=1");
    r->valid_unparsed_uri = 1;
    r->alias_len = 4;

    zlv_str_t uri = text("/new.html");
    // ZLV_DONE tells the caller that the request has been taken over. The engine has already run
    // inside this call, which is why entered_phase can be checked right after it.
    EXPECT_EQ(zlv_http_internal_redirect(r, &uri, nullptr), ZLV_DONE);

    EXPECT_EQ(S(r->uri), "/new.html");
    EXPECT_EQ(r->args.len, 0u);
    EXPECT_EQ(S(r->exten), "html");
    EXPECT_EQ(r->ctx[zlv_http_core_module.ctx_index], nullptr);
    EXPECT_EQ(r->loc_conf, loc_conf);
    EXPECT_TRUE(r->internal);
    EXPECT_FALSE(r->valid_unparsed_uri);
    EXPECT_EQ(r->alias_len, 0u);
    // The redirect takes a reference of its own and the stub engine doesn't finish the request, so
    // the extra one is still visible here.
    EXPECT_EQ(r->count, 2u);
    EXPECT_EQ(r->uri_changes, 10u);
    EXPECT_EQ(entered_phase, 3);
    EXPECT_EQ(r->write_event_handler, zlv_http_core_run_phases);
}

// Unlike an internal redirect, this keeps the URI and changes only the location. Module contexts,
// the content handler and the uri_changed flag are cleared, since they belong to the location
// being left.
TEST_F(HttpResponse, NamedLocationEntersAtLocationRewrite)
{
    void **named_records = nullptr;
    zlv_http_core_loc_conf_t *named = location(&named_records);
    zlv_str_set(&named->name, "@fallback");
    named->named = 1;

    void **other_records = nullptr;
    zlv_http_core_loc_conf_t *other = location(&other_records);
    zlv_str_set(&other->name, "@other");

    // Three slots for two locations: the last stays null and ends the list. The wanted one is
    // second, so the search has to pass a name that doesn't match.
    auto **list = (zlv_http_core_loc_conf_t **) zlv_pcalloc(pool, 3 * sizeof(void *));
    list[0] = other;
    list[1] = named;
    cscf->named_locations = list;

    int marker = 0;
    r->ctx[zlv_http_core_module.ctx_index] = &marker;
    r->content_handler = content_stub;
    r->uri_changed = 1;
    set_uri("/kept");

    zlv_str_t name = text("@fallback");
    EXPECT_EQ(zlv_http_named_location(r, &name), ZLV_DONE);

    EXPECT_EQ(r->loc_conf, named_records);
    EXPECT_EQ(entered_phase, 5);
    EXPECT_EQ(S(r->uri), "/kept");
    EXPECT_TRUE(r->internal);
    EXPECT_EQ(r->content_handler, nullptr);
    EXPECT_FALSE(r->uri_changed);
    EXPECT_EQ(r->ctx[zlv_http_core_module.ctx_index], nullptr);
    EXPECT_EQ(r->count, 2u);
    EXPECT_EQ(r->uri_changes, 10u);
}

// --- closing ---

TEST_F(HttpResponse, ClosingAtCountZeroOnlyLogs)
{
    // The count is unsigned, so dropping a reference at 0 would wrap around. The call must log and
    // leave both the count and the request alone.
    r->count = 0;
    zlv_http_close_request(r, 0);

    EXPECT_TRUE(logged("http request count is zero"));
    EXPECT_EQ(r->pool, pool);
    EXPECT_EQ(r->count, 0u);
}

TEST_F(HttpResponse, ClosingDropsOneReferenceOfTheMainRequest)
{
    // Closing a subrequest drops a reference of the main request, here from 3 to 2. The count in
    // the copy itself plays no part.
    zlv_http_request_t sub = *r;
    sub.main = r;

    r->count = 3;
    zlv_http_close_request(&sub, 0);
    EXPECT_EQ(r->count, 2u);

    // A blocked operation keeps the request even at zero.
    r->count = 1;
    r->blocked = 1;
    zlv_http_close_request(r, 0);
    EXPECT_EQ(r->count, 0u);
    EXPECT_EQ(r->pool, pool);
}

// Both entries go to the main request's queue, at its tail. With a null second argument the entry
// is allocated, while a given one is linked in as it is and must live as long as it is queued.
TEST_F(HttpResponse, PostedRequestsAreFifo)
{
    zlv_http_request_t a = *r, b = *r;
    a.main = r;
    b.main = r;

    zlv_http_posted_request_t own{};
    ASSERT_EQ(zlv_http_post_request(&a, nullptr), ZLV_OK);
    ASSERT_EQ(zlv_http_post_request(&b, &own), ZLV_OK);

    ASSERT_NE(r->posted_requests, nullptr);
    EXPECT_EQ(r->posted_requests->request, &a);
    EXPECT_EQ(r->posted_requests->next, &own);
    EXPECT_EQ(own.request, &b);
    EXPECT_EQ(own.next, nullptr);
}

// --- the built-in pages ---

std::string
page(const std::string &title)
{
    return "<html>\r\n<head><title>" + title + "</title></head>\r\n<body>\r\n<center><h1>" + title
           + "</h1></center>\r\n";
}

struct slot_case_t {
    zlv_uint_t status;
    zlv_uint_t slot;
    std::string text; // empty: no page
};

// Slots put three status ranges end to end: 301 to 308 take 1 to 8, 400 to 429 take 9 to 38, and
// 494 to 507 take 39 to 52. So 404 is 9 + 4 = 13 and 500 is 39 + 6 = 45. Making one range longer
// shifts the slots of the ranges after it.
TEST(HttpSpecialPages, SlotsAndTexts)
{
    const slot_case_t cases[] = {
        {301, 1, page("301 Moved Permanently")},
        {302, 2, page("302 Found")},
        {303, 3, page("303 See Other")},
        {304, 4, ""},
        {305, 5, ""},
        {307, 7, page("307 Temporary Redirect")},
        {308, 8, page("308 Permanent Redirect")},
        {400, 9, page("400 Bad Request")},
        {401, 10, page("401 Unauthorized")},
        {403, 12, page("403 Forbidden")},
        {404, 13, page("404 Not Found")},
        {405, 14, page("405 Method Not Allowed")},
        {407, 16, ""},
        {408, 17, page("408 Request Timeout")},
        {413, 22, page("413 Request Entity Too Large")},
        {414, 23, page("414 URI Too Long")},
        {416, 25, page("416 Range Not Satisfiable")},
        {418, 27, ""},
        {421, 30, page("421 Misdirected Request")},
        {422, 31, ""},
        {429, 38, page("429 Too Many Requests")},
        {494, 39,
         "<html>\r\n<head><title>400 Request Header Or Cookie Too Large</title></head>\r\n"
         "<body>\r\n<center><h1>400 Bad Request</h1></center>\r\n"
         "<center>Request Header Or Cookie Too Large</center>\r\n"},
        {497, 42,
         "<html>\r\n<head><title>400 The plain HTTP request was sent to HTTPS port</title>"
         "</head>\r\n<body>\r\n<center><h1>400 Bad Request</h1></center>\r\n"
         "<center>The plain HTTP request was sent to HTTPS port</center>\r\n"},
        {498, 43, page("404 Not Found")},
        {499, 44, ""},
        {500, 45, page("500 Internal Server Error")},
        {501, 46, page("501 Not Implemented")},
        {505, 50, page("505 HTTP Version Not Supported")},
        {506, 51, ""},
        {507, 52, page("507 Insufficient Storage")},
        // Outside the three ranges.
        {200, 0, ""},
        {204, 0, ""},
        {300, 0, ""},
        {309, 0, ""},
        {430, 0, ""},
        {493, 0, ""},
        {508, 0, ""},
        {999, 0, ""},
    };

    for (auto &tc : cases) {
        EXPECT_EQ(zlv_http_special_response_slot(tc.status), tc.slot) << tc.status;
        // Slot 0 must also return a valid pointer, to an empty page, because statuses outside the
        // ranges are dereferenced here like the others.
        EXPECT_EQ(S(*zlv_http_special_response_page(tc.slot)), tc.text) << tc.status;
    }

    // The 404 page is 100 bytes: with the short footer 150, as sent.
    EXPECT_EQ(zlv_http_special_response_page(13)->len, 100u);
}

} // namespace
