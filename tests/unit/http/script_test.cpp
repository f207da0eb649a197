// script_test.cpp -- complex values: how a value with variables and
// captures is laid out in its length and value code arrays, and what a
// request evaluates it to (literals untouched, the zero byte, captures of
// the last match, variables not found, full names made at load or at run
// time, arguments split by '?'), the compile errors, sizes and predicates,
// the room check, and the codes of the rewrite program run on hand-built
// programs (comparisons, conditions, variable pushes and stores, regex
// tests and rules with their arguments and redirects, return, break and
// file tests).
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

// Tests here compile a text against a configuration that was really parsed, then run the result on
// a request record filled in by hand. SetUp() has to finish first: compile() needs its context,
// and request() needs the index of $v and the count of indexed variables. ProgramTest below builds
// on the same base, but puts whole programs together record by record. Where an error is expected,
// a test clears the captured log lines first, so that the last line belongs to the step it is
// checking.
class ScriptTest : public zlv_test::ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("script");
        // A fatal assertion inside a called function leaves just that function, so SetUp() has to
        // look for it and stop; otherwise it would go on with a configuration that is half built.
        if (HasFatalFailure()) {
            return;
        }

        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // on disk before the parser opens it.
        std::ofstream(conf, std::ios::binary | std::ios::trunc)
            << "http {\n    server {\n        listen 127.0.0.1:18100;\n"
               "        location ~ ^/(?<v>.*)$ { }\n    }\n}\n";
        zlv_str_t name = {conf.size(), (u_char *) conf.c_str()};
        ASSERT_EQ(zlv_conf_parse(&cf, &name), ZLV_CONF_OK) << (lines.empty() ? "" : lines.back());

        // Values are compiled in the block's context from here on.
        cf.ctx = cycle.conf_ctx[zlv_http_module.index];
        // This lookup is given only cf and the module, so cf.ctx must already point at the http
        // block's context.
        cmcf = (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(
            &cf, zlv_http_core_module);

        // Asking for the index gives $v a slot among the indexed variables. request() fills that
        // slot directly, so no getter has to run.
        zlv_str_t v = zlv_string("v");
        vindex = zlv_http_get_variable_index(&cf, &v);
        ASSERT_GE(vindex, 0);
    }


    // Returns what the compiler returns: ZLV_OK, or ZLV_ERROR with a line in the log. With `zero`
    // the result ends in a zero byte that counts in its length; with `conf_prefix` a relative name
    // is completed from the conf directory.
    zlv_int_t
    compile(const std::string &text, zlv_http_complex_value_t *cv, bool zero = false,
            bool conf_prefix = false)
    {
        // The string record and its bytes live in the pool because the compiled value can go on
        // pointing at them after `text` is gone. The extra byte holds the terminating zero, which
        // value->len leaves out.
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
    zlv_http_request_t *
    request(const char *v, const char *subject = nullptr, std::vector<int> caps = {})
    {
        // Both records start zeroed, so flags such as quoted_uri, and ncaptures, are 0 unless a
        // test sets them. `v` and `subject` are not copied and must outlive the request.
        auto *c = (zlv_connection_t *) zlv_pcalloc(pool, sizeof(zlv_connection_t));
        auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        c->log = &log;
        r->connection = c;
        r->pool = pool;
        r->main_conf = ((zlv_http_conf_ctx_t *) cf.ctx)->main_conf;
        // The array is sized by the variable count at this moment, so make the request after
        // compiling the value it will evaluate: compiling a new name can add an indexed variable,
        // as "$0" does further down.
        r->variables = (zlv_http_variable_value_t *) zlv_pcalloc(
            pool, cmcf->variables.nelts * sizeof(zlv_http_variable_value_t));

        // An empty string and a null `v` are different cases: "" gives a valid value of length 0,
        // while null gives a slot marked not found.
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
            // Offsets come in start and end pairs, the whole match first. With "abcde" and {0, 5,
            // 1, 3}, group 1 is bytes 1 up to but not including 3, "bc". ncaptures counts the
            // integers, here 4, not the pairs.
            r->captures = (int *) zlv_pcalloc(pool, caps.size() * sizeof(int));
            memcpy(r->captures, caps.data(), caps.size() * sizeof(int));
            r->ncaptures = caps.size();
        }
        return r;
    }

    // The result is copied by its length, not up to a zero byte, so a zero that is part of the
    // value shows up in the comparison.
    std::string
    eval(zlv_http_request_t *r, zlv_http_complex_value_t *cv)
    {
        zlv_str_t out;
        EXPECT_EQ(zlv_http_complex_value(r, cv, &out), ZLV_OK);
        return std::string((char *) out.data, out.len);
    }

    // Reads one record of a code array: its function and the word after it.
    template <typename T>
    static T *
    at(void *codes, size_t off)
    {
        // `off` is in bytes, and nothing checks that a T really starts there. The caller has to
        // add the exact size of each record it passes.
        return (T *) ((u_char *) codes + off);
    }

    zlv_http_core_main_conf_t *cmcf = nullptr;
    zlv_int_t vindex = -1;
};

// A text without variables gets no code arrays, so evaluating it has nothing to run and no reason
// to allocate.
TEST_F(ScriptTest, LiteralStaysLiteral)
{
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

TEST_F(ScriptTest, CodeArraysAreLaidOutRecordByRecord)
{
    // The text splits into six parts: "pre-", $v, "-", ${v}, "xyz" and $1. Both arrays hold one
    // record for each part in this order, and the walk below moves `off` over them one by one.
    zlv_http_complex_value_t cv;
    ASSERT_EQ(compile("pre-$v-${v}xyz$1", &cv), ZLV_OK);
    ASSERT_NE(cv.lengths, nullptr);

    using copy = zlv_http_script_copy_code_t;
    using var = zlv_http_script_var_code_t;
    using capture = zlv_http_script_copy_capture_code_t;
    // The function given may have another signature than the stored code pointer, so the two are
    // compared as plain addresses.
    auto same = [](zlv_http_script_code_pt code, auto f) { return (void *) code == (void *) f; };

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
    // n is the place of the group's start among the offsets, not the group's number: $1 starts at
    // offset 2 * 1 = 2 and ends at offset 3.
    EXPECT_EQ(at<capture>(cv.lengths, off)->n, 2u);
    off += sizeof(capture);
    // A zero word where the next code pointer would be is what ends a run, so it has to follow the
    // last record directly.
    EXPECT_EQ(*at<uintptr_t>(cv.lengths, off), 0u);

    // Values: a literal's text follows its record, zero-padded to 8 bytes.
    off = 0;
    EXPECT_TRUE(same(at<copy>(cv.values, off)->code, zlv_http_script_copy_code));
    // The length 8 is passed to std::string because the text holds zeros, at which the plain
    // constructor would stop. "pre-" takes 4 bytes and 4 more pad it, so the next record starts at
    // sizeof(copy) + 8.
    EXPECT_EQ(std::string((char *) cv.values + sizeof(copy), 8), std::string("pre-\0\0\0\0", 8));
    off += sizeof(copy) + 8;
    EXPECT_TRUE(same(at<var>(cv.values, off)->code, zlv_http_script_copy_var_code));
    // This skips three records at once: the first $v, the "-" whose single byte also takes 8 with
    // padding, and the second $v. It lands on the record of "xyz".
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

TEST_F(ScriptTest, ValuesEvaluate)
{
    zlv_http_complex_value_t cv;
    ASSERT_EQ(compile("pre-$v-${v}xyz$1", &cv), ZLV_OK);

    // $1 is the first group of the last match; pairs beyond it are none.
    EXPECT_EQ(eval(request("A", "abcde", {0, 5, 1, 3}), &cv), "pre-A-Axyzbc");
    // With just one pair, ncaptures is 2 and the offsets 2 and 3 that $1 needs do not exist. The
    // capture then adds nothing, instead of reading past the array.
    EXPECT_EQ(eval(request("A", "abcde", {0, 5}), &cv), "pre-A-Axyz");
    // A variable that is not found gives the rest of the text.
    EXPECT_EQ(eval(request(nullptr), &cv), "pre--xyz");
}

TEST_F(ScriptTest, ZeroByteEndsTheResult)
{
    zlv_http_complex_value_t cv;
    ASSERT_EQ(compile("a$v", &cv, true), ZLV_OK);
    // The zero byte is counted: "a", "bc" and the zero make a length of 4. The second value ends
    // in a literal rather than a variable, and must get its zero as well: 1 + 4 + 1 = 6.
    EXPECT_EQ(eval(request("bc"), &cv), std::string("abc\0", 4));

    ASSERT_EQ(compile("$v.end", &cv, true), ZLV_OK);
    EXPECT_EQ(eval(request("x"), &cv), std::string("x.end\0", 6));
}

TEST_F(ScriptTest, FullNamesAtLoadOrAtRunTime)
{
    zlv_http_complex_value_t cv;

    // Not beginning with '$': made a full name while compiling.
    ASSERT_EQ(compile("logs/$v.log", &cv, false, true), ZLV_OK);
    // The prefix goes in front of the text while "$v" stays in it, to be replaced in the run.
    EXPECT_EQ(std::string((char *) cv.value.data, cv.value.len), prefix + "conf/logs/$v.log");

    // Beginning with '$': the run makes it one. The full-name code reads
    // the running cycle's prefixes.
    ASSERT_EQ(compile("$v/x", &cv, false, true), ZLV_OK);
    // zlv_cycle is a global that other tests also see, so it is put back at the end. The checks in
    // between are EXPECT_ ones, which do not leave the function, so the restore is reached.
    zlv_cycle_t *saved = (zlv_cycle_t *) zlv_cycle;
    zlv_cycle = &cycle;
    EXPECT_EQ(eval(request("rel"), &cv), prefix + "conf/rel/x");
    // The decision is made on the finished text: "/abs/x" starts with a slash, so it is already a
    // full name and gets no prefix.
    EXPECT_EQ(eval(request("/abs"), &cv), "/abs/x");
    zlv_cycle = saved;
}

TEST_F(ScriptTest, DollarZeroNamesAVariable)
{
    zlv_http_script_compile_t sc{};
    zlv_array_t *lengths = nullptr, *values = nullptr;
    zlv_str_t source = zlv_string("$0");

    // The script compiler is called directly because the counters it leaves in `sc` are what is
    // checked. They show that "0" is taken as a variable's name and not as the number of a
    // capture.
    sc.cf = &cf;
    sc.source = &source;
    sc.lengths = &lengths;
    sc.values = &values;
    sc.variables = 1;
    ASSERT_EQ(zlv_http_script_compile(&sc), ZLV_OK);

    EXPECT_EQ(sc.variables, 1u);
    EXPECT_EQ(sc.ncaptures, 0u);
    // The elements are read after compiling, since adding a variable can make the array grow and
    // move.
    auto *v = (zlv_http_variable_t *) cmcf->variables.elts;
    auto *code = (zlv_http_script_var_code_t *) lengths->elts;
    EXPECT_EQ(std::string((char *) v[code->index].name.data, v[code->index].name.len), "0");
}

TEST_F(ScriptTest, ArgumentsStartAtTheFirstQuestionMark)
{
    zlv_http_script_compile_t sc{};
    zlv_array_t *lengths = nullptr, *values = nullptr;
    zlv_str_t source = zlv_string("/p?a=$1?b");

    sc.cf = &cf;
    sc.source = &source;
    sc.lengths = &lengths;
    sc.values = &values;
    // compile_args makes the compiler look for a '?'. The first one sets args and clears
    // compile_args, so the second is ordinary text. The two complete_ flags add the zero words
    // that the run below stops at.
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
    // In the arguments the space becomes %20 and '&' becomes %26. Left as it was, the '&' would
    // split one argument into two.
    r->quoted_uri = 1;
    zlv_str_t out;
    // The run returns the end of what it wrote, or null if it failed. out.data is the start, so
    // the difference of the two is the length.
    u_char *end = zlv_http_script_run(r, &out, lengths->elts, 0, values->elts);
    ASSERT_NE(end, nullptr);
    // The start-arguments code writes nothing: the '?' is dropped.
    EXPECT_EQ(std::string((char *) out.data, end - out.data), "/pa=a%20b%26c?b");
}

TEST_F(ScriptTest, CompileErrors)
{
    struct Case {
        const char *text;
        const char *message;
    };
    // The message quotes the name only as far as it was read. "x${ab" runs out of text after "ab";
    // "${a-b}" stops at '-', which cannot be in a name, so just "a" is reported.
    const Case cases[] = {
        {"tail$", "invalid variable name"},
        {"a${", "invalid variable name"},
        {"${}", "invalid variable name"},
        {"x${ab", "the closing bracket in \"ab\" variable is missing"},
        {"${a-b}", "the closing bracket in \"a\" variable is missing"},
    };

    for (const Case &c : cases) {
        lines.clear();
        zlv_http_complex_value_t cv;
        EXPECT_EQ(compile(c.text, &cv), ZLV_ERROR) << c.text;
        // This one is fatal because back() on an empty vector is undefined.
        ASSERT_FALSE(lines.empty()) << c.text;
        EXPECT_NE(lines.back().find(c.message), std::string::npos)
            << c.text << ": " << lines.back();
    }
}

TEST_F(ScriptTest, SizesAndPredicates)
{
    zlv_http_complex_value_t cv;
    ASSERT_EQ(compile("$v", &cv), ZLV_OK);

    // 7 is the default, chosen so that it cannot be mistaken for a parsed result: "8k" is 8 * 1024
    // = 8192, and a null value gives the 7 back.
    EXPECT_EQ(zlv_http_complex_value_size(request("8k"), &cv, 7), 8192u);
    EXPECT_EQ(zlv_http_complex_value_size(request(nullptr), nullptr, 7), 7u);

    lines.clear();
    // A bad size gives the default too, so the return value alone cannot tell it from a missing
    // one; the log line does.
    EXPECT_EQ(zlv_http_complex_value_size(request("junk"), &cv, 7), 7u);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("invalid size \"junk\""), std::string::npos) << lines.back();

    zlv_array_t *predicates = zlv_array_create(pool, 1, sizeof(zlv_http_complex_value_t));
    *(zlv_http_complex_value_t *) zlv_array_push(predicates) = cv;

    // The two functions answer in opposite ways. With the single predicate here, a true value
    // makes the first decline and the second accept.
    struct Case {
        const char *v;
        zlv_int_t any;      // zlv_http_test_predicates
        zlv_int_t required; // zlv_http_test_required_predicates
    };
    // An empty value, "0" and a variable that is not found count as false. The test is on the text
    // and not on a number, so "00" is true.
    const Case cases[] = {
        {"", ZLV_OK, ZLV_DECLINED},      {"0", ZLV_OK, ZLV_DECLINED},
        {nullptr, ZLV_OK, ZLV_DECLINED}, {"00", ZLV_DECLINED, ZLV_OK},
        {"yes", ZLV_DECLINED, ZLV_OK},
    };

    for (const Case &c : cases) {
        EXPECT_EQ(zlv_http_test_predicates(request(c.v), predicates), c.any) << c.v;
        EXPECT_EQ(zlv_http_test_required_predicates(request(c.v), predicates), c.required) << c.v;
    }

    // With no list at all there is nothing that could decline.
    EXPECT_EQ(zlv_http_test_predicates(request("x"), nullptr), ZLV_OK);
}

TEST_F(ScriptTest, CopyPastTheEndStopsTheRun)
{
    zlv_http_complex_value_t cv;
    ASSERT_EQ(compile("abcdef$v", &cv), ZLV_OK);

    zlv_http_script_engine_t e{};
    // Three bytes are too few for the six of "abcdef". A normal evaluation takes its buffer size
    // from the length codes, so the engine is set up by hand to get a short buffer.
    u_char buf[3];
    zlv_http_script_engine_init(&e, request("x"));
    e.flushed = 1;
    // Only the first code is run, the one that copies "abcdef". $v is in the text because a text
    // without variables would have no codes at all.
    e.ip = (u_char *) cv.values;
    e.pos = buf;
    e.end = buf + sizeof(buf);

    lines.clear();
    (*(zlv_http_script_code_pt *) e.ip)(&e);

    // The copy must fail as a whole: ip goes to the marker where a run loop stops, the status
    // becomes 500, and pos stays at the start because no part of the text was written.
    EXPECT_EQ(e.ip, zlv_http_script_exit_marker);
    EXPECT_EQ(e.status, (zlv_uint_t) ZLV_HTTP_INTERNAL_SERVER_ERROR);
    EXPECT_EQ(e.pos, buf);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("no buffer space in script copy"), std::string::npos);
}

// --- the codes of the rewrite program ---

// A program assembled by hand the way the rewrite module lays it out, and
// an engine with a stack to run it.
class ProgramTest : public ScriptTest {
  protected:
    // Appends a zeroed record at the end of the program. The array counts in bytes, and growing it
    // can move all of it, so the pointer is good only until the next record is added; keep an
    // offset() for anything that is filled in later.
    template <typename T>
    T *
    add()
    {
        auto *code = (T *) zlv_http_script_start_code(pool, &codes, sizeof(T));
        memset((void *) code, 0, sizeof(T));
        return code;
    }

    size_t
    offset(void *code)
    {
        return (u_char *) code - (u_char *) codes->elts;
    }

    // Adds a record that pushes `text`. The bytes are not copied, and the length leaves out the
    // terminating zero; a file test needs that zero counted, so FileTests builds its own record.
    void
    value(const char *text)
    {
        auto *code = add<zlv_http_script_value_code_t>();
        code->code = zlv_http_script_value_code;
        code->text_len = strlen(text);
        code->text_data = (uintptr_t) text;
    }

    void
    word(zlv_http_script_code_pt f)
    {
        *add<uintptr_t>() = (uintptr_t) f;
    }

    // Pushing a variable and storing into one use the same record and differ only in the function,
    // which is why the caller passes it.
    void
    var(zlv_http_script_code_pt f, zlv_int_t index)
    {
        auto *code = add<zlv_http_script_var_code_t>();
        code->code = f;
        code->index = (uintptr_t) index;
    }

    zlv_http_regex_t *
    regex(const char *pattern, bool caseless = false)
    {
        zlv_regex_compile_t rc{};
        // The error buffer is local, so its text is of use only while the pattern is being
        // compiled.
        u_char err[ZLV_MAX_CONF_ERRSTR];
        rc.pattern = {strlen(pattern), (u_char *) pattern};
        rc.options = caseless ? ZLV_REGEX_CASELESS : 0;
        rc.err = {sizeof(err), err};
        zlv_http_regex_t *re = zlv_http_regex_compile(&cf, &rc);
        EXPECT_NE(re, nullptr) << pattern;
        return re;
    }

    // A rule of `rewrite`: regex start, the replacement's value codes, the
    // end code, and a stop when it redirects.
    void
    rule(const char *pattern, const char *replacement, bool redirect)
    {
        auto *start = add<zlv_http_script_regex_code_t>();
        start->code = zlv_http_script_regex_start_code;
        start->regex = regex(pattern);
        // The subject is the request's URI. A regex record without this flag takes the value on
        // top of the stack instead, as the tests of `if` patterns below do.
        start->uri = 1;
        start->name = start->regex->name;

        auto *source = (zlv_str_t *) zlv_palloc(pool, sizeof(zlv_str_t));
        source->len = strlen(replacement);
        source->data = (u_char *) replacement;
        // A '?' at the very end is an instruction and not text: it is cut off, and the request's
        // own arguments are then not added. The last character is read directly, so a replacement
        // must not be empty.
        if (replacement[source->len - 1] == '?') {
            source->len--;
        } else {
            start->add_args = 1;
        }
        if (redirect) {
            start->status = ZLV_HTTP_MOVED_TEMPORARILY;
            start->redirect = 1;
        }

        zlv_array_t *lengths = nullptr;
        zlv_http_script_compile_t sc{};
        sc.cf = &cf;
        sc.source = source;
        sc.lengths = &lengths;
        // The value codes are appended to the program right behind the start record, while the
        // length codes go to an array of their own, which the start code reaches through
        // start->lengths.
        sc.values = &codes;
        sc.variables = zlv_http_script_variables_count(source);
        // Compiling can make the program grow and move. sc.main is kept pointing at the start
        // record through such a move, so `start` is read from it again after each step that adds
        // codes.
        sc.main = start;
        sc.complete_lengths = 1;
        // Only an internal rewrite splits its replacement into URI and arguments. In a redirect
        // the '?' stays in the text, as it has to appear in the Location.
        sc.compile_args = !redirect;
        ASSERT_EQ(zlv_http_script_compile(&sc), ZLV_OK);
        start = (zlv_http_script_regex_code_t *) sc.main;
        start->lengths = lengths->elts;
        start->args = sc.args;

        auto *end = (zlv_http_script_regex_end_code_t *) zlv_http_script_add_code(
            codes, sizeof(zlv_http_script_regex_end_code_t), &sc.main);
        start = (zlv_http_script_regex_code_t *) sc.main;
        memset((void *) end, 0, sizeof(*end));
        end->code = zlv_http_script_regex_end_code;
        end->uri = 1;
        end->args = start->args;
        end->add_args = start->add_args;
        end->redirect = start->redirect;

        // When the pattern matches and the rule redirects, the run ends at this zero word. A
        // pattern that does not match jumps past it to the next rule.
        if (redirect) {
            *(uintptr_t *) zlv_http_script_add_code(codes, sizeof(uintptr_t), &sc.main) = 0;
            start = (zlv_http_script_regex_code_t *) sc.main;
        }

        // This is the distance from the start record to the end of the rule, which a failed match
        // adds to ip. It is taken last, once all the rule's records are in place, and being
        // relative it stays right if the array moves.
        start->next = (u_char *) codes->elts + codes->nelts - (u_char *) start;
    }

    // A request of a merged server, so that the location records are
    // usable, with the URI and arguments given.
    zlv_http_request_t *
    uri_request(const char *uri, const char *args = "")
    {
        zlv_http_request_t *r = request("x");
        // The first server's own context is used, because the location records there have been
        // through merging and hold usable defaults.
        auto *cscf = *(zlv_http_core_srv_conf_t **) cmcf->servers.elts;
        r->srv_conf = cscf->ctx->srv_conf;
        r->loc_conf = cscf->ctx->loc_conf;
        r->uri = {strlen(uri), (u_char *) uri};
        r->args = {strlen(args), (u_char *) args};
        // A zeroed list is not ready for pushing, and a redirect adds its Location header to this
        // one.
        EXPECT_EQ(zlv_list_init(&r->headers_out.headers, pool, 2, sizeof(zlv_http_header_elt_t)),
                  ZLV_OK);
        return r;
    }

    // Runs the program to its stop word.
    void
    run(zlv_http_request_t *r)
    {
        *add<uintptr_t>() = 0;
        // The engine starts afresh on each run. The old stack entries remain, but with sp back at
        // the base they do not count.
        e = {};
        e.ip = (u_char *) codes->elts;
        e.sp = stack;
        e.owner = r;
        e.ops = &zlv_http_script_owner;
        e.quote = 1;
        // Starting at ZLV_DECLINED lets a test see whether any code set a status: a plain rewrite
        // leaves it, while a return or a redirect replaces it.
        e.status = (zlv_uint_t) ZLV_DECLINED;
        // Each code moves ip past its own record or jumps, and the loop just looks at the word ip
        // has reached.
        while (*(uintptr_t *) e.ip) {
            (*(zlv_http_script_code_pt *) e.ip)(&e);
        }
    }

    // sp points at the first free entry, so the newest value is one below it. The stack must hold
    // at least one value.
    std::string
    top() const
    {
        const zlv_http_variable_value_t *v = e.sp - 1;
        return std::string((const char *) v->data, v->len);
    }

    size_t
    depth() const
    {
        return (size_t) (e.sp - stack);
    }

    static std::string
    str(const zlv_str_t &s)
    {
        return std::string((char *) s.data, s.len);
    }

    // Null stands for an empty program: the first record added creates the array, so a test that
    // builds several programs sets this back to null before each one.
    zlv_array_t *codes = nullptr;
    // run() does not watch the depth, so a program must not hold more than these ten values at
    // once.
    zlv_http_variable_value_t stack[10]{};
    zlv_http_script_engine_t e{};
};

TEST_F(ProgramTest, Comparisons)
{
    struct Case {
        const char *left, *right;
        bool equal;
    };
    const Case cases[] = {
        {"abc", "abc", true}, {"abc", "ab", false}, // a prefix is not equal
        {"ab", "abc", false}, {"abc", "abd", false}, {"", "", true},
    };

    for (const Case &c : cases) {
        for (bool eq : {true, false}) {
            codes = nullptr;
            value(c.left);
            value(c.right);
            word(eq ? zlv_http_script_equal_code : zlv_http_script_not_equal_code);
            run(request("x"));
            ASSERT_EQ(depth(), 1u);
            // The expected value covers both codes. For "abc" and "ab", not equal, the equality
            // code gives "" because false differs from true, and the inequality code gives "1"
            // because false matches false.
            EXPECT_EQ(top(), (c.equal == eq) ? "1" : "") << c.left << " " << c.right;
        }
    }
}

TEST_F(ProgramTest, IfIsFalseForEmptyAndZero)
{
    const std::pair<const char *, bool> cases[] = {
        {"", false}, {"0", false}, {"00", true}, {"1", true}, {"false", true},
    };

    for (const auto &[text, truth] : cases) {
        codes = nullptr;
        value(text);
        auto *if_code = add<zlv_http_script_if_code_t>();
        if_code->code = zlv_http_script_if_code;
        // The place is kept as an offset because adding the next record can move the program and
        // leave if_code pointing at the old one.
        size_t at = offset(if_code);
        value("taken");
        ((zlv_http_script_if_code_t *) ((u_char *) codes->elts + at))->next = codes->nelts - at;
        run(request("x"));
        // A true condition runs the block, which pushed one value.
        EXPECT_EQ(depth(), truth ? 1u : 0u) << '"' << text << '"';
    }
}

TEST_F(ProgramTest, VariablesArePushedAndStored)
{
    var(zlv_http_script_var_code, vindex);
    // A variable that is not found still pushes an entry, an empty one, so the codes that follow
    // find the depth they expect.
    run(request(nullptr));
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), "");

    codes = nullptr;
    var(zlv_http_script_var_code, vindex);
    run(request("seen"));
    EXPECT_EQ(top(), "seen");

    // A complex value is pushed with room that its value codes then fill.
    codes = nullptr;
    auto *cv = add<zlv_http_script_complex_value_code_t>();
    cv->code = zlv_http_script_complex_value_code;
    zlv_array_t *lengths = nullptr;
    zlv_str_t source = zlv_string("<$v>");
    zlv_http_script_compile_t sc{};
    sc.cf = &cf;
    sc.source = &source;
    sc.lengths = &lengths;
    sc.values = &codes;
    sc.variables = 1;
    // Naming the record here lets the compiler follow it when the program grows, so the length
    // codes can be hung on it afterwards. The value codes get no zero word of their own, as it
    // would end the run before the store.
    sc.main = cv;
    sc.complete_lengths = 1;
    ASSERT_EQ(zlv_http_script_compile(&sc), ZLV_OK);
    ((zlv_http_script_complex_value_code_t *) sc.main)->lengths = lengths->elts;
    // Storing takes the value off the stack and the next code pushes the variable again. A depth
    // of 1 with "<in>" on top therefore shows that the value went through the slot.
    var(zlv_http_script_set_var_code, vindex);
    var(zlv_http_script_var_code, vindex);

    zlv_http_request_t *r = request("in");
    run(r);
    ASSERT_EQ(depth(), 1u);
    EXPECT_EQ(top(), "<in>");
    EXPECT_EQ(std::string((char *) r->variables[vindex].data, r->variables[vindex].len), "<in>");
}

TEST_F(ProgramTest, RegexTestsPushTheirResultAndCaptures)
{
    struct Case {
        const char *pattern;
        bool caseless, negative;
        const char *subject, *result;
        zlv_uint_t ncaptures;
    };
    // A negative test turns round only the result that is pushed. The captures follow the match
    // itself: the last row pushes "" for a match and still leaves 4 offsets, the whole match and
    // one group.
    const Case cases[] = {
        {"^h(.)", false, false, "hello", "1", 4}, {"^H(.)", false, false, "hello", "", 0},
        {"^H(.)", true, false, "hello", "1", 4},  {"^H(.)", false, true, "hello", "1", 0},
        {"^h(.)", false, true, "hello", "", 4},
    };

    for (const Case &c : cases) {
        codes = nullptr;
        var(zlv_http_script_var_code, vindex);
        auto *re = add<zlv_http_script_regex_code_t>();
        re->code = zlv_http_script_regex_start_code;
        re->regex = regex(c.pattern, c.caseless);
        // With this flag the code pushes "1" or an empty value and goes on, instead of jumping by
        // `next` as a rule does.
        re->test = 1;
        re->negative_test = c.negative;
        re->name = re->regex->name;

        zlv_http_request_t *r = request(c.subject);
        r->ncaptures = 99; // a match before: cleared by a failed one
        run(r);
        ASSERT_EQ(depth(), 1u);
        EXPECT_EQ(top(), c.result) << c.pattern;
        EXPECT_EQ(r->ncaptures, c.ncaptures) << c.pattern;
    }
}

TEST_F(ProgramTest, RulesRewriteTheUriAndArguments)
{
    struct Case {
        const char *replacement, *args;
        bool quoted;
        const char *uri, *new_args;
    };
    // $1 is "a b". New arguments come first and the request's own follow after '&', unless the
    // replacement ends in '?'. The capture is escaped only in the arguments and only for a quoted
    // URI; in the path it stays "a b".
    const Case cases[] = {
        {"/new/$1", "q=1", false, "/new/a b", "q=1"},
        {"/new/$1?", "q=1", false, "/new/a b", ""},
        {"/new/$1?x=$1", "q=1", true, "/new/a b", "x=a%20b&q=1"},
        {"/new/$1?x=$1", "q=1", false, "/new/a b", "x=a b&q=1"},
        {"/new/$1?x=$1?", "q=1", true, "/new/a b", "x=a%20b"},
        {"/new?", "", false, "/new", ""},
    };

    for (const Case &c : cases) {
        codes = nullptr;
        rule("^/old/(.*)$", c.replacement, false);
        zlv_http_request_t *r = uri_request("/old/a b", c.args);
        r->quoted_uri = c.quoted;
        run(r);
        EXPECT_EQ(e.status, (zlv_uint_t) ZLV_DECLINED) << c.replacement;
        EXPECT_EQ(str(r->uri), c.uri) << c.replacement;
        EXPECT_EQ(str(r->args), c.new_args) << c.replacement;
        EXPECT_TRUE(r->uri_changed && r->internal && !r->valid_unparsed_uri);
    }

    // No match: the rule is skipped and nothing changes.
    codes = nullptr;
    rule("^/other/(.*)$", "/new/$1", false);
    zlv_http_request_t *r = uri_request("/old/a", "q=1");
    run(r);
    EXPECT_EQ(str(r->uri), "/old/a");
    EXPECT_EQ(str(r->args), "q=1");
    EXPECT_FALSE(r->uri_changed);
}

TEST_F(ProgramTest, RedirectRulesSetTheLocation)
{
    struct Case {
        const char *replacement, *args;
        const char *location;
    };
    // Here the capture is escaped in the path too, since the Location is sent to the client. The
    // old arguments are joined with '?' if the replacement has none and with '&' if it has some.
    const Case cases[] = {
        {"http://h/$1", "q=1", "http://h/a%20b?q=1"},
        {"http://h/$1?z=2", "q=1", "http://h/a%20b?z=2&q=1"},
        {"http://h/$1?", "q=1", "http://h/a%20b"},
        {"http://h/%41%0a", "", "http://h/A%0a"}, // only harmless bytes are decoded
    };

    for (const Case &c : cases) {
        codes = nullptr;
        rule("^/old/(.*)$", c.replacement, true);
        zlv_http_request_t *r = uri_request("/old/a b", c.args);
        r->quoted_uri = 1;
        run(r);
        EXPECT_EQ(e.status, (zlv_uint_t) ZLV_HTTP_MOVED_TEMPORARILY);
        ASSERT_NE(r->headers_out.location, nullptr);
        EXPECT_EQ(str(r->headers_out.location->value), c.location) << c.replacement;
        EXPECT_EQ(r->headers_out.location->hash, 1u);
    }
}

TEST_F(ProgramTest, AnEmptyRewrittenUriIsAnError)
{
    // (.*) matches nothing after "/old/", so the whole replacement "$1" comes out empty.
    rule("^/old/(.*)$", "$1", false);
    zlv_http_request_t *r = uri_request("/old/");
    lines.clear();
    run(r);
    EXPECT_EQ(e.status, (zlv_uint_t) ZLV_HTTP_INTERNAL_SERVER_ERROR);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("the rewritten URI has a zero length"), std::string::npos);
}

TEST_F(ProgramTest, ReturnAndBreak)
{
    auto *ret = add<zlv_http_script_return_code_t>();
    ret->code = zlv_http_script_return_code;
    ret->status = ZLV_HTTP_NOT_FOUND;
    zlv_str_set(&ret->text.value, "");
    value("after");
    zlv_http_request_t *r = uri_request("/x");
    run(r);
    // Left to the error pages; nothing after the return runs.
    EXPECT_EQ(e.status, (zlv_uint_t) ZLV_HTTP_NOT_FOUND);
    // A depth of 0 proves that the value placed behind the return was not pushed.
    EXPECT_EQ(depth(), 0u);

    codes = nullptr;
    word(zlv_http_script_break_code);
    value("after");
    r = uri_request("/x");
    // Both flags are set beforehand so that it can be seen that the break clears them. It ends the
    // program without choosing a response, so the status stays ZLV_DECLINED.
    r->uri_changed = 1;
    r->valid_location = 1;
    run(r);
    EXPECT_EQ(e.status, (zlv_uint_t) ZLV_DECLINED);
    EXPECT_EQ(depth(), 0u);
    EXPECT_FALSE(r->uri_changed || r->valid_location);
}

TEST_F(ProgramTest, FileTests)
{
    std::filesystem::create_directories(dir / "html/sub");
    std::ofstream(dir / "html/f.txt") << "x";

    // The names in the table are relative and are completed from the running cycle's prefix, so
    // the fixture's cycle has to stand in for it while the tests run.
    zlv_cycle_t *saved = (zlv_cycle_t *) zlv_cycle;
    zlv_cycle = &cycle;

    struct Case {
        const char *name;
        uintptr_t op;
        bool result;
    };
    // For a missing name the positive tests are false and the negated ones true, also when its
    // parent directory is missing. A directory exists without being a plain file, so it passes the
    // "not plain" test.
    const Case cases[] = {
        {"html/f.txt", zlv_http_script_file_plain, true},
        {"html/sub", zlv_http_script_file_plain, false},
        {"html/sub", zlv_http_script_file_not_plain, true},
        {"html/sub", zlv_http_script_file_dir, true},
        {"html/f.txt", zlv_http_script_file_not_dir, true},
        {"html/f.txt", zlv_http_script_file_exists, true},
        {"html/none", zlv_http_script_file_exists, false},
        {"html/none", zlv_http_script_file_not_exists, true},
        {"html/none", zlv_http_script_file_plain, false},
        {"html/none/deeper", zlv_http_script_file_not_dir, true},
    };

    for (const Case &c : cases) {
        codes = nullptr;
        // The name carries its terminating zero, as the module compiles it.
        auto *name = (char *) zlv_pnalloc(pool, strlen(c.name) + 1);
        memcpy(name, c.name, strlen(c.name) + 1);
        auto *v = add<zlv_http_script_value_code_t>();
        v->code = zlv_http_script_value_code;
        v->text_len = strlen(c.name) + 1;
        v->text_data = (uintptr_t) name;
        auto *f = add<zlv_http_script_file_code_t>();
        f->code = zlv_http_script_file_code;
        f->op = c.op;

        lines.clear();
        run(uri_request("/"));
        ASSERT_EQ(depth(), 1u);
        EXPECT_EQ(top(), c.result ? "1" : "") << c.name << " op " << c.op;
        EXPECT_EQ(e.status, (zlv_uint_t) ZLV_DECLINED);
        // A missing file is not worth a line.
        EXPECT_TRUE(lines.empty()) << lines.front();
    }

    zlv_cycle = saved;
}

} // namespace
