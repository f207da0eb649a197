// script_test.cpp -- complex values: how a value with variables and
// captures is laid out in its length and value code arrays, and what a
// request evaluates it to (literals untouched, the zero byte, captures of
// the last match, variables not found, full names made at load or at run
// time, arguments split by '?').
//
// An "http" block is read for real (as in location_test.cpp) so that the
// variables a value names exist: a regex location registers the named
// capture "v", and values are compiled afterwards in the block's context.
// Requests are minimal records with a value slot per indexed variable.
#include "conf_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>


namespace {

class ScriptTest : public zlv_test::ConfFixture {
protected:
    void SetUp() override {
        SetUpConf("script");
        if (HasFatalFailure()) {
            return;
        }

        std::ofstream(conf, std::ios::binary | std::ios::trunc)
            << "http {\n    server {\n        listen 127.0.0.1:18100;\n"
               "        location ~ ^/(?<v>.*)$ { }\n    }\n}\n";
        zlv_str_t name = {conf.size(), (u_char *) conf.c_str()};
        ASSERT_EQ(zlv_conf_parse(&cf, &name), ZLV_CONF_OK) << (lines.empty() ? "" : lines.back());

        // Values are compiled in the block's context from here on.
        cf.ctx = cycle.conf_ctx[zlv_http_module.index];
        cmcf = (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(
            &cf, zlv_http_core_module);

        zlv_str_t v = zlv_string("v");
        vindex = zlv_http_get_variable_index(&cf, &v);
        ASSERT_GE(vindex, 0);
    }


    zlv_int_t compile(const std::string &text, zlv_http_complex_value_t *cv, bool zero = false,
                      bool conf_prefix = false) {
        auto *value = (zlv_str_t *) zlv_palloc(pool, sizeof(zlv_str_t));
        value->len = text.size();
        value->data = (u_char *) zlv_pnalloc(pool, text.size() + 1);
        memcpy(value->data, text.c_str(), text.size() + 1);

        zlv_http_compile_complex_value_t ccv{};
        ccv.cf = &cf;
        ccv.value = value;
        ccv.complex_value = cv;
        ccv.zero = zero;
        ccv.conf_prefix = conf_prefix;
        return zlv_http_compile_complex_value(&ccv);
    }

    // A request whose $v is `v` (none: not found) and whose last match
    // was `subject` with the given offsets.
    zlv_http_request_t *request(const char *v, const char *subject = nullptr,
                                std::vector<int> caps = {}) {
        auto *c = (zlv_connection_t *) zlv_pcalloc(pool, sizeof(zlv_connection_t));
        auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        c->log = &log;
        r->connection = c;
        r->pool = pool;
        r->main_conf = ((zlv_http_conf_ctx_t *) cf.ctx)->main_conf;
        r->variables = (zlv_http_variable_value_t *) zlv_pcalloc(
            pool, cmcf->variables.nelts * sizeof(zlv_http_variable_value_t));

        zlv_http_variable_value_t *slot = &r->variables[vindex];
        if (v) {
            slot->len = (unsigned) strlen(v);
            slot->data = (u_char *) v;
            slot->valid = 1;
        } else {
            slot->not_found = 1;
        }

        if (subject) {
            r->captures_data = (u_char *) subject;
            r->captures = (int *) zlv_pcalloc(pool, caps.size() * sizeof(int));
            memcpy(r->captures, caps.data(), caps.size() * sizeof(int));
            r->ncaptures = caps.size();
        }
        return r;
    }

    std::string eval(zlv_http_request_t *r, zlv_http_complex_value_t *cv) {
        zlv_str_t out;
        EXPECT_EQ(zlv_http_complex_value(r, cv, &out), ZLV_OK);
        return std::string((char *) out.data, out.len);
    }

    // Reads one record of a code array: its function and the word after it.
    template <typename T>
    static T *at(void *codes, size_t off) {
        return (T *) ((u_char *) codes + off);
    }

    zlv_http_core_main_conf_t *cmcf = nullptr;
    zlv_int_t vindex = -1;
};

TEST_F(ScriptTest, LiteralStaysLiteral) {
    zlv_http_complex_value_t cv;
    ASSERT_EQ(compile("plain text", &cv), ZLV_OK);
    EXPECT_EQ(cv.lengths, nullptr);
    EXPECT_EQ(cv.values, nullptr);
    EXPECT_EQ(cv.flushes, nullptr);

    zlv_http_request_t *r = request("x");
    zlv_str_t out;
    ASSERT_EQ(zlv_http_complex_value(r, &cv, &out), ZLV_OK);
    // Not copied: the literal itself.
    EXPECT_EQ(out.data, cv.value.data);
}

TEST_F(ScriptTest, CodeArraysAreLaidOutRecordByRecord) {
    zlv_http_complex_value_t cv;
    ASSERT_EQ(compile("pre-$v-${v}xyz$1", &cv), ZLV_OK);
    ASSERT_NE(cv.lengths, nullptr);

    using copy = zlv_http_script_copy_code_t;
    using var = zlv_http_script_var_code_t;
    using capture = zlv_http_script_copy_capture_code_t;
    auto same = [](zlv_http_script_code_pt code, auto f) {
        return (void *) code == (void *) f;
    };

    // Lengths: only (code, word) pairs, then a zero word.
    size_t off = 0;
    EXPECT_TRUE(same(at<copy>(cv.lengths, off)->code, zlv_http_script_copy_len_code));
    EXPECT_EQ(at<copy>(cv.lengths, off)->len, 4u);
    off += sizeof(copy);
    EXPECT_TRUE(same(at<var>(cv.lengths, off)->code, zlv_http_script_copy_var_len_code));
    EXPECT_EQ(at<var>(cv.lengths, off)->index, (uintptr_t) vindex);
    off += sizeof(var);
    EXPECT_EQ(at<copy>(cv.lengths, off)->len, 1u);
    off += sizeof(copy);
    EXPECT_EQ(at<var>(cv.lengths, off)->index, (uintptr_t) vindex);
    off += sizeof(var);
    EXPECT_EQ(at<copy>(cv.lengths, off)->len, 3u);
    off += sizeof(copy);
    EXPECT_TRUE(same(at<capture>(cv.lengths, off)->code, zlv_http_script_copy_capture_len_code));
    EXPECT_EQ(at<capture>(cv.lengths, off)->n, 2u);
    off += sizeof(capture);
    EXPECT_EQ(*at<uintptr_t>(cv.lengths, off), 0u);

    // Values: a literal's text follows its record, zero-padded to 8 bytes.
    off = 0;
    EXPECT_TRUE(same(at<copy>(cv.values, off)->code, zlv_http_script_copy_code));
    EXPECT_EQ(std::string((char *) cv.values + sizeof(copy), 8), std::string("pre-\0\0\0\0", 8));
    off += sizeof(copy) + 8;
    EXPECT_TRUE(same(at<var>(cv.values, off)->code, zlv_http_script_copy_var_code));
    off += sizeof(var) + sizeof(copy) + 8 + sizeof(var);
    EXPECT_EQ(std::string((char *) cv.values + off + sizeof(copy), 8),
              std::string("xyz\0\0\0\0\0", 8));
    off += sizeof(copy) + 8;
    EXPECT_TRUE(same(at<capture>(cv.values, off)->code, zlv_http_script_copy_capture_code));
    off += sizeof(capture);
    EXPECT_EQ(*at<uintptr_t>(cv.values, off), 0u);

    // Both uses of $v are refreshed before a run; the list ends with all ones.
    ASSERT_NE(cv.flushes, nullptr);
    EXPECT_EQ(cv.flushes[0], (zlv_uint_t) vindex);
    EXPECT_EQ(cv.flushes[1], (zlv_uint_t) vindex);
    EXPECT_EQ(cv.flushes[2], (zlv_uint_t) -1);
}

TEST_F(ScriptTest, ValuesEvaluate) {
    zlv_http_complex_value_t cv;
    ASSERT_EQ(compile("pre-$v-${v}xyz$1", &cv), ZLV_OK);

    // $1 is the first group of the last match; pairs beyond it are none.
    EXPECT_EQ(eval(request("A", "abcde", {0, 5, 1, 3}), &cv), "pre-A-Axyzbc");
    EXPECT_EQ(eval(request("A", "abcde", {0, 5}), &cv), "pre-A-Axyz");
    // A variable that is not found gives the rest of the text.
    EXPECT_EQ(eval(request(nullptr), &cv), "pre--xyz");
}

TEST_F(ScriptTest, ZeroByteEndsTheResult) {
    zlv_http_complex_value_t cv;
    ASSERT_EQ(compile("a$v", &cv, true), ZLV_OK);
    EXPECT_EQ(eval(request("bc"), &cv), std::string("abc\0", 4));

    ASSERT_EQ(compile("$v.end", &cv, true), ZLV_OK);
    EXPECT_EQ(eval(request("x"), &cv), std::string("x.end\0", 6));
}

TEST_F(ScriptTest, FullNamesAtLoadOrAtRunTime) {
    zlv_http_complex_value_t cv;

    // Not beginning with '$': made a full name while compiling.
    ASSERT_EQ(compile("logs/$v.log", &cv, false, true), ZLV_OK);
    EXPECT_EQ(std::string((char *) cv.value.data, cv.value.len), prefix + "conf/logs/$v.log");

    // Beginning with '$': the run makes it one. The full-name code reads
    // the running cycle's prefixes.
    ASSERT_EQ(compile("$v/x", &cv, false, true), ZLV_OK);
    zlv_cycle_t *saved = (zlv_cycle_t *) zlv_cycle;
    zlv_cycle = &cycle;
    EXPECT_EQ(eval(request("rel"), &cv), prefix + "conf/rel/x");
    EXPECT_EQ(eval(request("/abs"), &cv), "/abs/x");
    zlv_cycle = saved;
}

TEST_F(ScriptTest, DollarZeroNamesAVariable) {
    zlv_http_script_compile_t sc{};
    zlv_array_t *lengths = nullptr, *values = nullptr;
    zlv_str_t source = zlv_string("$0");

    sc.cf = &cf;
    sc.source = &source;
    sc.lengths = &lengths;
    sc.values = &values;
    sc.variables = 1;
    ASSERT_EQ(zlv_http_script_compile(&sc), ZLV_OK);

    EXPECT_EQ(sc.variables, 1u);
    EXPECT_EQ(sc.ncaptures, 0u);
    auto *v = (zlv_http_variable_t *) cmcf->variables.elts;
    auto *code = (zlv_http_script_var_code_t *) lengths->elts;
    EXPECT_EQ(std::string((char *) v[code->index].name.data, v[code->index].name.len), "0");
}

TEST_F(ScriptTest, ArgumentsStartAtTheFirstQuestionMark) {
    zlv_http_script_compile_t sc{};
    zlv_array_t *lengths = nullptr, *values = nullptr;
    zlv_str_t source = zlv_string("/p?a=$1?b");

    sc.cf = &cf;
    sc.source = &source;
    sc.lengths = &lengths;
    sc.values = &values;
    sc.compile_args = 1;
    sc.complete_lengths = 1;
    sc.complete_values = 1;
    ASSERT_EQ(zlv_http_script_compile(&sc), ZLV_OK);
    EXPECT_TRUE(sc.args);
    EXPECT_FALSE(sc.compile_args);
    EXPECT_EQ(sc.ncaptures, 1u);
    // "/p", "a=", "?b": the first '?' is a code of its own, not text.
    EXPECT_EQ(sc.size, 6u);

    // A capture is escaped in the arguments when the URI held an escape.
    zlv_http_request_t *r = request("x", "a b&c", {0, 5, 0, 5});
    r->quoted_uri = 1;
    zlv_str_t out;
    u_char *end = zlv_http_script_run(r, &out, lengths->elts, 0, values->elts);
    ASSERT_NE(end, nullptr);
    // The start-arguments code writes nothing: the '?' is dropped.
    EXPECT_EQ(std::string((char *) out.data, end - out.data), "/pa=a%20b%26c?b");
}

} // namespace
