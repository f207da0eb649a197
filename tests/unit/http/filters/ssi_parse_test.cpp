// ssi_parse_test.cpp -- the command parser of the server-side includes
// filter: text passed on, commands and their parameters, and the error
// states that skip to "-->".
//
// Each input is fed in exact-size heap buffers (an over-read trips the
// address sanitizer) whole, one byte at a time and in pieces of 2, 3 and 5
// bytes; the text and the commands must be the same every time, as the
// filter resumes the parser wherever a body buffer ends. The driver passes
// text on the way the filter does: copy_start..copy_end of each call, and
// the held-back bytes of "<!--" once the parser has left their match.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_ssi_filter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct parsed_t {
    std::string text;
    std::vector<std::string> events;

    bool
    operator==(const parsed_t &o) const
    {
        return text == o.text && events == o.events;
    }
};

std::ostream &
operator<<(std::ostream &os, const parsed_t &p)
{
    os << "text=\"" << p.text << "\" events=[";
    for (auto &e : p.events) {
        os << e << ";";
    }
    return os << "]";
}

struct parser_fixture_t {
    zlv_log_t log{};
    zlv_connection_t conn{};
    zlv_pool_t *pool;
    zlv_http_request_t r{};

    parser_fixture_t()
    {
        log.log_level = ZLV_LOG_EMERG;
        conn.log = &log;
        pool = zlv_create_pool(1024, &log);
        r.connection = &conn;
        r.pool = pool;
    }

    ~parser_fixture_t() { zlv_destroy_pool(pool); }

    parsed_t
    run(const std::string &input, size_t step, size_t value_len = 255)
    {
        static const char held[] = "<!--";

        zlv_http_ssi_ctx_t ctx{};
        ctx.value_len = value_len;
        ctx.params.elts = ctx.params_array;
        ctx.params.size = sizeof(zlv_http_header_elt_t);
        ctx.params.nalloc = ZLV_HTTP_SSI_PARAMS_N;
        ctx.params.pool = pool;

        parsed_t out;

        for (size_t at = 0; at < input.size(); at += step) {
            size_t n = std::min(step, input.size() - at);
            std::unique_ptr<u_char[]> mem(new u_char[n]);
            memcpy(mem.get(), input.data() + at, n);

            zlv_buf_t b{};
            b.start = b.pos = mem.get();
            b.last = b.end = mem.get() + n;
            b.temporary = 1;

            ctx.buf = &b;
            ctx.pos = b.pos;
            if (ctx.state == 0) {
                ctx.copy_start = ctx.copy_end = ctx.pos;
            }

            while (ctx.pos < b.last) {
                zlv_int_t rc = zlv_http_ssi_parse(&r, &ctx);

                EXPECT_TRUE(ctx.pos > b.pos && ctx.pos <= b.last);
                if (ctx.copy_start != ctx.copy_end) {
                    EXPECT_TRUE(ctx.copy_start >= b.pos && ctx.copy_start < ctx.copy_end
                                && ctx.copy_end <= b.last);
                }

                bool held_text = ctx.saved
                                 && !(ctx.state >= 1 && ctx.state <= 4
                                      && ctx.looked == ctx.saved + (size_t) (ctx.pos - b.pos));
                if (held_text) {
                    out.text.append(held, ctx.saved);
                    ctx.saved = 0;
                }
                if (ctx.copy_start != ctx.copy_end) {
                    out.text.append((char *) ctx.copy_start, ctx.copy_end - ctx.copy_start);
                }

                if (ctx.state == 0) {
                    ctx.copy_start = ctx.copy_end = ctx.pos;
                } else {
                    ctx.copy_start = ctx.copy_end = nullptr;
                }

                if (rc == ZLV_OK) {
                    std::string e((char *) ctx.command.data, ctx.command.len);
                    EXPECT_LE(ctx.command.len, (size_t) ZLV_HTTP_SSI_COMMAND_LEN);
                    EXPECT_LE(ctx.params.nelts, (zlv_uint_t) ZLV_HTTP_SSI_MAX_PARAMS);
                    auto *p = (zlv_http_header_elt_t *) ctx.params.elts;
                    for (zlv_uint_t i = 0; i < ctx.params.nelts; i++) {
                        EXPECT_LE(p[i].value.len, value_len);
                        e += " " + std::string((char *) p[i].key.data, p[i].key.len) + "="
                             + std::string((char *) p[i].value.data, p[i].value.len);
                    }
                    out.events.push_back(e);
                } else if (rc == ZLV_HTTP_SSI_ERROR) {
                    out.events.push_back("error");
                } else {
                    EXPECT_EQ(rc, ZLV_AGAIN);
                }
            }

            ctx.saved = ctx.looked;
        }

        EXPECT_EQ(ctx.state, 0u) << input;
        return out;
    }
};

struct ssi_case_t {
    std::string input;
    parsed_t expected;
};

std::string
repeat(const std::string &s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out += s;
    }
    return out;
}

const std::vector<ssi_case_t> cases = {
    {"plain text only", {"plain text only", {}}},
    {"a<!--#echo var=\"x\" -->b", {"ab", {"echo var=x"}}},
    {"<!--#include virtual='/a?b=1' wait=\"yes\"-->", {"", {"include virtual=/a?b=1 wait=yes"}}},
    {"<!--# \t\r\nendif \n-->x", {"x", {"endif"}}},
    {"<!--#else-->", {"", {"else"}}},
    {"a<b<!c<!-d<!--e-->f", {"a<b<!c<!-d<!--e-->f", {}}},
    {"<<!--#x -->", {"<", {"x"}}},
    {"<!-<!--#x -->", {"<!-", {"x"}}},
    {"<!<!--#x -->|<!--<!--#y -->", {"<!|<!--", {"x", "y"}}},
    {"<!--#set var=\"a\\\"b\" value='c\\'d\\\\' -->", {"", {"set var=a\\\"b value=c\\'d\\\\"}}},
    {"<!--#echo var = \"x\"-->", {"", {"echo var=x"}}},
    // Syntax errors skip to the next "-->".
    {"<!--#echo var=x -->t", {"t", {"error"}}},
    {"<!--#echo var-->t", {"t", {"error"}}},
    {"<!--#echo var x -->t", {"t", {"error"}}},
    {"<!--#echo var=\"x\"y -->t", {"t", {"error"}}},
    {"<!--#echo - x -->t", {"t", {"error"}}},
    {"<!--#echo -x->t-->u", {"u", {"error"}}},
    {"<!--#a --->t-->u", {"u", {"error"}}},
    // Limits: command and parameter names 32 bytes, values ssi_value_length.
    {"<!--#" + std::string(32, 'c') + " -->", {"", {std::string(32, 'c')}}},
    {"<!--#" + std::string(33, 'c') + " -->x", {"x", {"error"}}},
    {"<!--#e " + std::string(32, 'p') + "=\"\" -->", {"", {"e " + std::string(32, 'p') + "="}}},
    {"<!--#e " + std::string(33, 'p') + "=\"\" -->x", {"x", {"error"}}},
    {"<!--#e v=\"" + std::string(255, 'v') + "\" -->", {"", {"e v=" + std::string(255, 'v')}}},
    {"<!--#e v=\"" + std::string(256, 'v') + "\" -->x", {"x", {"error"}}},
    // At most 16 parameters: the 17th ends the command while it is read.
    {"<!--#e" + repeat(" a=''", 16) + " -->", {"", {"e" + repeat(" a=", 16)}}},
    {"<!--#e" + repeat(" a=''", 17) + " -->x", {"x", {"error"}}},
    {"<!--#e" + repeat(" a=''", 100000) + " -->x", {"x", {"error"}}},
};

TEST(SsiParse, WholeAndInPiecesGiveTheSameResult)
{
    parser_fixture_t f;

    for (const auto &c : cases) {
        for (size_t step : {c.input.size(), (size_t) 1, (size_t) 2, (size_t) 3, (size_t) 5}) {
            if (step == 1 && c.input.size() > 10000) {
                continue;
            }
            EXPECT_EQ(f.run(c.input, step), c.expected)
                << "input \"" << c.input.substr(0, 80) << "\" step " << step;
        }
    }
}

TEST(SsiParse, ShortValuesLeaveTheLargeBufferForTheNext)
{
    parser_fixture_t f;

    // Many short values: a value buffer of ssi_value_length bytes (too
    // large for the pool's blocks) is taken once and reused, so the page
    // makes one large allocation, not one per parameter.
    std::string page;
    for (int i = 0; i < 200; i++) {
        page += "<!--#e a='1' b='2' c='3' -->";
    }
    parsed_t out = f.run(page, page.size(), 4096);
    EXPECT_EQ(out.events.size(), 200u);

    size_t large = 0;
    for (zlv_pool_large_t *l = f.pool->large; l; l = l->next) {
        large += l->alloc != nullptr;
    }
    EXPECT_EQ(large, 1u);
}

} // namespace
