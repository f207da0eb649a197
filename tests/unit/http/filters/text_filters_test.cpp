// text_filters_test.cpp -- the sub filter's search tables and the sub and
// charset body steps over every way of cutting a body into two or three
// buffers, and the userid v2 sequence at the top of its range.
//
// A real configuration is loaded; each filter's postconfiguration hook is
// then run again above recorders that stand for the rest of the chain and
// consume what they are given, as the write filter would. So the steps
// under test are the modules' own, configured by their own directives.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_sub_filter.h"
#include "http/filters/zlv_http_userid_filter.h"
#include "../conf_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// load_with() reaches each module's postconfiguration hook through the ctx of these objects.
extern zlv_module_t zlv_http_sub_filter_module;
extern zlv_module_t zlv_http_charset_filter_module;

namespace {

// --- tables ---

struct table_case_t {
    std::vector<std::string> matches;
    size_t min, max;
    std::string sorted; // the matches' bytes at min - 1 after sorting
};

// The matches are sorted by their byte at min - 1, the last one that each of them is sure to have.
// For "hello", "yo" and "xa" min is 2, the bytes are e, o and a, and the order becomes "xa",
// "hello", "yo".
TEST(SubTables, ShiftAndIndex)
{
    const table_case_t cases[] = {
        {{"abc"}, 3, 3, "c"},
        {{"hello", "yo", "xa"}, 2, 5, "aeo"},
        {{"zz", "az", "bz"}, 2, 2, "zzz"},
    };

    for (const auto &c : cases) {
        std::vector<zlv_http_sub_match_t> m;
        for (const auto &s : c.matches) {
            // The entries point into the strings of the case, which outlive them. The init call
            // sorts this array in place, so the checks below read m and not c.matches.
            m.push_back({{s.size(), (u_char *) s.data()}, nullptr});
        }

        zlv_http_sub_tables_t t;
        zlv_http_sub_init_tables(&t, m.data(), m.size());

        EXPECT_EQ(t.min_match_len, c.min);
        EXPECT_EQ(t.max_match_len, c.max);

        std::string sorted;
        for (auto &e : m) {
            sorted += (char) e.match.data[c.min - 1];
        }
        EXPECT_EQ(sorted, c.sorted);

        // index[ch] .. index[ch + 1] - 1 are the matches with byte ch.
        for (zlv_uint_t ch = 0; ch < 256; ch++) {
            for (zlv_uint_t i = t.index[ch]; i < t.index[ch + 1]; i++) {
                EXPECT_EQ(m[i].match.data[c.min - 1], ch);
            }
        }
        // The table has one entry more than there are byte values; it closes the range of byte 255
        // and equals the number of matches.
        EXPECT_EQ(t.index[256], m.size());

        // shift[c]: the smallest distance from the end of the first `min`
        // bytes at which some match has c.
        for (zlv_uint_t ch = 0; ch < 256; ch++) {
            // A byte found in none of the prefixes allows a shift of the full min. With "hello"
            // and min 2, e gives 0 and h gives 1, while l lies beyond the first two bytes and does
            // not count.
            size_t want = c.min;
            for (auto &e : m) {
                for (size_t j = 0; j < c.min; j++) {
                    if (e.match.data[c.min - 1 - j] == ch) {
                        want = std::min(want, j);
                    }
                }
            }
            EXPECT_EQ(t.shift[ch], want) << "byte " << ch;
        }
    }
}

// All three have "a" at the compared position, so they tie and must stay in the given order. The
// pointers are compared because they identify the entries themselves.
TEST(SubTables, StableOrderForEqualBytes)
{
    std::string a = "xa", b = "ya", c = "za";
    zlv_http_sub_match_t m[] = {{{2, (u_char *) c.data()}, nullptr},
                                {{2, (u_char *) a.data()}, nullptr},
                                {{2, (u_char *) b.data()}, nullptr}};
    zlv_http_sub_tables_t t;
    zlv_http_sub_init_tables(&t, m, 3);
    EXPECT_EQ(m[0].match.data, (u_char *) c.data());
    EXPECT_EQ(m[1].match.data, (u_char *) a.data());
    EXPECT_EQ(m[2].match.data, (u_char *) b.data());
}

// Both versions step by 0x100, which leaves the low byte as it is. At the top, v1 wraps within 32
// bits: 0xffffff01 + 0x100 leaves 1. For v2 the same sum would leave 2, so it goes back to its
// start value instead.
TEST(UseridSequence, V2WrapsToItsStart)
{
    EXPECT_EQ(zlv_http_userid_v2_next(ZLV_HTTP_USERID_V2_START), 0x03030402u);
    EXPECT_EQ(zlv_http_userid_v2_next(0xffffff02u), ZLV_HTTP_USERID_V2_START);
    EXPECT_EQ(zlv_http_userid_v2_next(0xfffffe02u), 0xffffff02u);
    EXPECT_EQ(zlv_http_userid_v1_next(1), 0x101u);
    EXPECT_EQ(zlv_http_userid_v1_next(0xffffff01u), 1u);
}

// --- body steps ---

std::string
S(const zlv_str_t &s)
{
    // A string without data is read as empty, as std::string must not be built from a null
    // pointer.
    return s.data ? std::string((const char *) s.data, s.len) : std::string();
}

// Globals, because the recorders are plain functions called through filter pointers and have no
// other place for their results. run() clears both before each body.
std::string received;
bool got_last;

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
        if (zlv_buf_in_memory(b)) {
            received.append((const char *) b->pos, (size_t) (b->last - b->pos));
            // Moving pos to last marks the bytes as sent, which lets a filter above take its
            // buffer back.
            b->pos = b->last;
        }
        // Checked outside the memory test, since the end of the body may arrive in a buffer that
        // carries no bytes.
        if (b->last_buf) {
            got_last = true;
        }
    }
    return ZLV_OK;
}

// The heads of the filter chains are process-wide, so the fixture saves them before a test changes
// them and puts them back before the base class tears down.
class TextFilters : public zlv_test::ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("textfilters");
        saved_header = zlv_http_top_header_filter;
        saved_body = zlv_http_top_body_filter;
    }

    void
    TearDown() override
    {
        zlv_http_top_header_filter = saved_header;
        zlv_http_top_body_filter = saved_body;
        ConfFixture::TearDown();
    }

    // Loads an http block whose server carries `directives` and puts the
    // module's steps right above the recorders.
    void
    load_with(const std::string &http, const std::string &directives, zlv_module_t &m)
    {
        // A failed ASSERT leaves just this function. That is why the tests check HasFatalFailure()
        // after calling it.
        ASSERT_TRUE(load("http {\n" + http + "\n server {\n listen 127.0.0.1:18131;\n" + directives
                         + "\n }\n}\n"))
            << (lines.empty() ? "" : lines.back());

        // The hook finds its configuration through cf.ctx, so this must point at the http context
        // before the hook runs.
        cf.ctx = cycle.conf_ctx[zlv_http_module.index];
        cmcf = (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(
            &cf, zlv_http_core_module);

        // The recorders go in before the hook, which links its steps above whatever is on top at
        // that time. In the other order the recorders would replace the steps under test.
        zlv_http_top_header_filter = record_header;
        zlv_http_top_body_filter = record_body;
        ASSERT_EQ(((zlv_http_module_t *) m.ctx)->postconfiguration(&cf), ZLV_OK);
    }

    // Builds a request that is its own main request and takes its configuration from the first
    // server, the one written by load_with(). The content type is borrowed, so type must be
    // non-null and outlive the request.
    zlv_http_request_t *
    request(const char *type)
    {
        auto *c = (zlv_connection_t *) zlv_pcalloc(pool, sizeof(zlv_connection_t));
        auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        c->log = &log;
        r->connection = c;
        r->pool = pool;
        r->main = r;
        r->main_conf = ((zlv_http_conf_ctx_t *) cf.ctx)->main_conf;
        auto *cscf = *(zlv_http_core_srv_conf_t **) cmcf->servers.elts;
        r->srv_conf = cscf->ctx->srv_conf;
        r->loc_conf = cscf->ctx->loc_conf;
        r->ctx = (void **) zlv_pcalloc(pool, sizeof(void *) * zlv_http_max_module);
        r->variables = (zlv_http_variable_value_t *) zlv_pcalloc(
            pool, (cmcf->variables.nelts + 1) * sizeof(zlv_http_variable_value_t));
        r->headers_out.status = ZLV_HTTP_OK;
        r->headers_out.content_length_n = -1;
        r->headers_out.last_modified_time = -1;
        r->headers_out.content_type = {strlen(type), (u_char *) type};
        r->headers_out.content_type_len = strlen(type);
        EXPECT_EQ(zlv_list_init(&r->headers_out.headers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);
        return r;
    }

    zlv_chain_t *
    mem(const std::string &text, bool last)
    {
        // One spare byte keeps the allocation above zero for an empty piece, which every_cut()
        // produces when a cut falls at an end or two cuts coincide.
        zlv_buf_t *b = zlv_create_temp_buf(pool, text.size() + 1);
        b->last = zlv_cpymem(b->pos, text.data(), text.size());
        b->last_buf = last;
        zlv_chain_t *cl = zlv_alloc_chain_link(pool);
        cl->buf = b;
        cl->next = nullptr;
        return cl;
    }

    // Runs the body through the steps, cut at the given points, one call
    // per piece.
    std::string
    run(const char *type, const std::string &body, std::vector<size_t> cuts,
        zlv_http_request_t *r = nullptr)
    {
        // A caller that needs special headers passes its own request, and type is then not used,
        // so it may be null.
        if (r == nullptr) {
            r = request(type);
        }
        received.clear();
        got_last = false;

        EXPECT_EQ(zlv_http_top_header_filter(r), ZLV_OK);

        // The end of the body is added as the last cut, so n cuts give n + 1 pieces. Cuts must
        // ascend, or the unsigned length below would wrap. "aaab aab" with cuts 2 and 5 goes in as
        // "aa", "ab " and "aab".
        cuts.push_back(body.size());
        size_t from = 0;
        for (size_t i = 0; i < cuts.size(); i++) {
            bool last = i + 1 == cuts.size();
            EXPECT_EQ(zlv_http_top_body_filter(r, mem(body.substr(from, cuts[i] - from), last)),
                      ZLV_OK);
            from = cuts[i];
        }

        EXPECT_TRUE(got_last);
        // After the last buffer no filter may still claim to hold data back.
        EXPECT_EQ(r->buffered, 0u);
        return received;
    }

    // Every cut into two and three pieces gives `want`.
    void
    every_cut(const char *type, const std::string &body, const std::string &want)
    {
        EXPECT_EQ(run(type, body, {}), want);
        for (size_t i = 0; i <= body.size(); i++) {
            EXPECT_EQ(run(type, body, {i}), want) << "cut at " << i;
            // Starting at i rather than i + 1 includes an empty middle piece. A body of 2 bytes is
            // run 1 + 3 + 6 = 10 times, so the work grows with the square of the length and the
            // bodies should stay short.
            for (size_t j = i; j <= body.size(); j++) {
                EXPECT_EQ(run(type, body, {i, j}), want) << "cuts at " << i << ", " << j;
            }
        }
    }

    zlv_http_core_main_conf_t *cmcf = nullptr;
    zlv_http_output_header_filter_pt saved_header = nullptr;
    zlv_http_output_body_filter_pt saved_body = nullptr;
};

struct sub_case_t {
    const char *directives;
    const char *body;
    const char *want;
};

class SubEveryCut : public TextFilters, public ::testing::WithParamInterface<sub_case_t> {};

TEST_P(SubEveryCut, SameOutput)
{
    const sub_case_t &c = GetParam();
    load_with("", c.directives, zlv_http_sub_filter_module);
    ASSERT_FALSE(HasFatalFailure());
    every_cut("text/html", c.body, c.want);
}

// The first case shows matching without regard to case and a trailing "abcd", held as a possible
// "abcdef", that must come out at the end. Without sub_filter_once off each string is replaced
// once, so "aa bb aa bb" becomes "1 2 aa bb". In "aaab" the match starts at the second byte, after
// a false start at the first. In "a b b ab" the match that begins earlier wins over the "b" inside
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubEveryCut,
    ::testing::Values(sub_case_t{"sub_filter abcdef X; sub_filter cdxy Y; sub_filter_once off;",
                                 "1abcdef2ABCDEF3cdxy4abcd", "1X2X3Y4abcd"},
                      sub_case_t{"sub_filter aa 1; sub_filter bb 2;", "aa bb aa bb", "1 2 aa bb"},
                      sub_case_t{"sub_filter foo '';", "xfoofoox", "xfoox"},
                      sub_case_t{"sub_filter aab Z; sub_filter_once off;", "aaab aab", "aZ Z"},
                      sub_case_t{"sub_filter abc Q; sub_filter_once off;", "ab", "ab"},
                      sub_case_t{"sub_filter 'a b' _; sub_filter b B; sub_filter_once off;",
                                 "a b b ab", "_ B aB"}));

// text/plain is not among the default types and passes unchanged. In text/html the first "a" alone
// is replaced.
TEST_F(TextFilters, SubOnlyNamedTypes)
{
    load_with("", "sub_filter a b;", zlv_http_sub_filter_module);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(run("text/plain", "aaa", {}), "aaa");
    EXPECT_EQ(run("text/html", "aaa", {}), "baa");
}

// The tests use this one table in both directions: byte C0 stands for the pair D0 90, and 88 for
// the three bytes E2 82 AC.
const char *const CHARSET_MAP = "charset_map windows-1251 utf-8 { C0 D090; E0 D0B0; 88 E282AC; }";

TEST_F(TextFilters, CharsetFromUtf8EveryCut)
{
    load_with(CHARSET_MAP, "charset windows-1251; source_charset utf-8;",
              zlv_http_charset_filter_module);
    ASSERT_FALSE(HasFatalFailure());
    // The body has characters of one to four bytes, so the cuts fall inside sequences of each
    // longer length. Characters the table lacks become decimal references: U+1F600 turns into
    // "&#128512;".
    every_cut("text/html", "xА€é😀zа", "x\xc0\x88&#233;&#128512;z\xe0");
}

TEST_F(TextFilters, CharsetFromUtf8LongPrefix)
{
    load_with(CHARSET_MAP, "charset windows-1251; source_charset utf-8;",
              zlv_http_charset_filter_module);
    ASSERT_FALSE(HasFatalFailure());
    // The two-byte letter starts at offset 600, so the cut at 601 leaves D0 in the first piece and
    // 90 in the second.
    std::string prefix(600, 'p');
    // The cut inside "А" leaves a rest that is one incomplete sequence.
    EXPECT_EQ(run("text/html", prefix + "А€", {601}), prefix + "\xc0\x88");
    EXPECT_EQ(run("text/html", prefix + "А€", {}), prefix + "\xc0\x88");
}

TEST_F(TextFilters, CharsetToUtf8EveryCut)
{
    load_with(CHARSET_MAP, "charset utf-8; source_charset windows-1251;",
              zlv_http_charset_filter_module);
    ASSERT_FALSE(HasFatalFailure());
    // Recoding makes the text longer here: the 5 input bytes become 1 + 2 + 2 + 3 + 1 = 9.
    every_cut("text/html", "x\xc0\xe0\x88y", "xАа€y");
    std::string prefix(600, 'p');
    // The one byte that grows comes last, after 600 that stay as they are, giving 602 bytes.
    EXPECT_EQ(run("text/html", prefix + "\xc0", {}), prefix + "А");
}

const char *const KOI8_MAP = "charset_map koi8-r windows-1251 { C1 E1; E1 C1; }";

class CharsetOverride : public TextFilters, public ::testing::WithParamInterface<bool> {};

// A response that names its charset is recoded only with override_charset.
TEST_P(CharsetOverride, NamedCharset)
{
    bool on = GetParam();
    load_with(KOI8_MAP,
              std::string("charset windows-1251; override_charset ") + (on ? "on;" : "off;"),
              zlv_http_charset_filter_module);
    ASSERT_FALSE(HasFatalFailure());

    zlv_http_request_t *r = request("text/plain; charset=koi8-r");
    // The length used to look up the type covers the bare "text/plain", 10 bytes, while
    // content_type.len still counts the parameter, 26 in all. When the charset is overridden the
    // latter drops to 10 as well, so the old name is not sent along with the new one.
    r->headers_out.content_type_len = sizeof("text/plain") - 1;
    r->headers_out.charset = zlv_string("koi8-r");

    EXPECT_EQ(run(nullptr, "a\xc1", {}, r), on ? "a\xe1" : "a\xc1");
    EXPECT_EQ(S(r->headers_out.charset), on ? "windows-1251" : "koi8-r");
    EXPECT_EQ(r->headers_out.content_type.len,
              on ? sizeof("text/plain") - 1 : sizeof("text/plain; charset=koi8-r") - 1);
}

INSTANTIATE_TEST_SUITE_P(OnOff, CharsetOverride, ::testing::Bool());

} // namespace
