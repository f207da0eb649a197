// script_test.cpp -- the protocol-free script engine on an owner of the
// test's own: values with variables, braces and captures evaluated
// through the owner's table, literals left alone, a variable not found,
// the refresh of a no_cacheable variable between runs, the room check
// when a value grows between the two passes, sizes, and names the
// compiler refuses.
#include "core/zlv_core.h"
#include "core/zlv_script.h"
#include "os/zlv_os_init.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The writer is a plain function with no access to the fixture, so SetUp points this at the
// running test's lines before anything is logged.
std::vector<std::string> *captured;

void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    captured->emplace_back((char *) buf, len);
}

// Variables "a", "b" and "grow" (indexes 0..2); "grow" is no_cacheable and
// one byte longer at each evaluation.
struct Owner {
    // Zeroed with the fixture, so valid and not_found both start clear and the first read of each
    // index evaluates it.
    zlv_variable_value_t values[3];
    std::string text[3];
    int evaluations[3];
    // Start and end offsets into subject, two per group with the whole match first. ncaps counts
    // the ints, not the pairs.
    int caps[4];
    zlv_uint_t ncaps;
    u_char *subject;
    zlv_pool_t *pool;
    zlv_log_t *log;
};

// Runs at compile time and turns a name into its slot in values and text, so the order of names
// must match the indexes used there. The length is compared first because a zlv_str_t carries its
// own length.
zlv_int_t
test_index(zlv_conf_t *cf, zlv_str_t *name)
{
    static const char *names[] = {"a", "b", "grow"};

    for (zlv_int_t i = 0; i < 3; i++) {
        if (name->len == strlen(names[i]) && memcmp(name->data, names[i], name->len) == 0) {
            return i;
        }
    }

    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unknown \"%V\" variable", name);
    return ZLV_ERROR;
}

zlv_variable_value_t *
test_indexed(void *owner, zlv_uint_t index)
{
    auto *o = (Owner *) owner;
    zlv_variable_value_t *v = &o->values[index];

    // Both outcomes are cached, so evaluations counts real computations and not reads.
    if (v->valid || v->not_found) {
        return v;
    }

    o->evaluations[index]++;

    if (index == 2) {
        o->text[2].append("g");
    }

    if (o->text[index].empty() && index != 2) {
        v->not_found = 1;
        return v;
    }

    // The value points into the owner's string without a copy. Appending may move the bytes, which
    // is why data and len are set again after each evaluation.
    v->data = (u_char *) o->text[index].data();
    v->len = (unsigned) o->text[index].size();
    v->valid = 1;
    v->no_cacheable = index == 2;

    return v;
}

zlv_variable_value_t *
test_flushed(void *owner, zlv_uint_t index)
{
    auto *o = (Owner *) owner;

    // Only valid is cleared, which makes test_indexed compute the value again. Cacheable values
    // keep their first result.
    if (o->values[index].no_cacheable) {
        o->values[index].valid = 0;
    }

    return test_indexed(owner, index);
}

zlv_variable_value_t *
test_values(void *owner, zlv_uint_t *n)
{
    *n = 3;
    return ((Owner *) owner)->values;
}

bool
test_capture(void *owner, zlv_uint_t n, u_char **start, size_t *len)
{
    auto *o = (Owner *) owner;
    return zlv_script_match_capture(o->caps, o->ncaps, o->subject, n, start, len);
}

zlv_pool_t *
test_pool(void *owner)
{
    return ((Owner *) owner)->pool;
}

zlv_log_t *
test_log(void *owner)
{
    return ((Owner *) owner)->log;
}

// The initializers are positional. The first two getters share a signature, so swapping them would
// still compile but would change when "grow" is evaluated.
const zlv_script_owner_t test_owner = {
    test_indexed, test_flushed, test_values, test_capture,
    nullptr,      test_pool,    test_log,    ZLV_LOG_DEBUG_CORE,
};

class CoreScriptTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        captured = &lines;
        zlv_use_stderr = 0;
        zlv_time_init();
        log.log_level = ZLV_LOG_NOTICE;
        log.writer = capture_writer;
        ASSERT_EQ(zlv_os_init(&log), ZLV_OK);
        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        ASSERT_NE(pool, nullptr);

        cf.pool = pool;
        cf.temp_pool = pool;
        cf.log = &log;

        owner.pool = pool;
        owner.log = &log;
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }

    // The text and its zlv_str_t are placed in the pool, so they last until TearDown whatever the
    // compiled value keeps pointing to. The copy includes the terminator, but len does not.
    zlv_int_t
    compile(const char *text, zlv_complex_value_t *cv)
    {
        auto *value = (zlv_str_t *) zlv_palloc(pool, sizeof(zlv_str_t));
        value->len = strlen(text);
        value->data = (u_char *) zlv_pnalloc(pool, value->len + 1);
        memcpy(value->data, text, value->len + 1);

        zlv_compile_complex_value_t ccv{};
        ccv.cf = &cf;
        ccv.value = value;
        ccv.complex_value = cv;
        ccv.variable_index = test_index;
        return zlv_compile_complex_value(&ccv);
    }

    std::string
    run(zlv_complex_value_t *cv)
    {
        zlv_str_t out;
        EXPECT_EQ(zlv_script_complex_value(&owner, &test_owner, cv, &out), ZLV_OK);
        return std::string((char *) out.data, out.len);
    }

    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
    zlv_conf_t cf{};
    Owner owner{};
    std::vector<std::string> lines;
};

TEST_F(CoreScriptTest, LiteralStaysLiteral)
{
    zlv_complex_value_t cv;
    ASSERT_EQ(compile("plain text", &cv), ZLV_OK);
    EXPECT_EQ(cv.lengths, nullptr);
    EXPECT_EQ(run(&cv), "plain text");
}

TEST_F(CoreScriptTest, VariablesBracesAndCaptures)
{
    owner.text[0] = "AA";
    owner.text[1] = "B";
    std::string subject = "hello world";
    owner.subject = (u_char *) subject.data();
    owner.caps[0] = 0;
    owner.caps[1] = 11;
    owner.caps[2] = 6;
    owner.caps[3] = 11;
    // Two pairs: 0..11 is the whole match and 6..11 is "world". $2 would need a third pair.
    owner.ncaps = 4;

    zlv_complex_value_t cv;
    ASSERT_EQ(compile("<$a-${b}x|$1|$2>", &cv), ZLV_OK);
    ASSERT_NE(cv.lengths, nullptr);
    // $2 is past the match: it stands for nothing.
    EXPECT_EQ(run(&cv), "<AA-Bx|world|>");
    // The length and value passes both need $a, yet the cached value is computed once.
    EXPECT_EQ(owner.evaluations[0], 1);
}

TEST_F(CoreScriptTest, VariableNotFoundIsEmpty)
{
    zlv_complex_value_t cv;
    // text[0] is still empty, so test_indexed reports not_found. The run succeeds and only the
    // brackets remain.
    ASSERT_EQ(compile("[$a]", &cv), ZLV_OK);
    EXPECT_EQ(run(&cv), "[]");
}

TEST_F(CoreScriptTest, NoCacheableVariableIsComputedAgainEachRun)
{
    zlv_complex_value_t cv;
    ASSERT_EQ(compile("$grow", &cv), ZLV_OK);
    EXPECT_EQ(run(&cv), "g");
    EXPECT_EQ(run(&cv), "gg");
    // One evaluation per run: the two passes inside a run see the same length, and the next run
    // starts afresh.
    EXPECT_EQ(owner.evaluations[2], 2);
}

TEST_F(CoreScriptTest, ValueThatGrewBetweenPassesStopsTheRun)
{
    zlv_complex_value_t cv;
    ASSERT_EQ(compile("abc$grow", &cv), ZLV_OK);

    // The length pass reads through the indexed getter, the value pass
    // through the flushed one: "grow" is one byte longer by then.
    zlv_script_engine_t e;
    zlv_script_engine_init(&e, &owner, &test_owner);
    e.flushed = 1;
    size_t len = zlv_script_lengths(&e, cv.lengths);
    // Three bytes of "abc" and one of "g".
    EXPECT_EQ(len, 4u);

    u_char buf[8];
    e.flushed = 0;
    e.pos = buf;
    // The limit is the computed length, not the size of buf. "abc" leaves one byte, while "gg"
    // needs two, so the copy must stop although buf itself could hold all five.
    e.end = buf + len;
    zlv_script_values(&e, cv.values);

    EXPECT_EQ(e.status, (zlv_uint_t) ZLV_SCRIPT_FAILED);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("no buffer space in script copy"), std::string::npos);
}

TEST_F(CoreScriptTest, SizeOfAValue)
{
    owner.text[0] = "16k";
    zlv_complex_value_t cv;
    ASSERT_EQ(compile("$a", &cv), ZLV_OK);
    EXPECT_EQ(zlv_script_complex_value_size(&owner, &test_owner, &cv, 7), 16u * 1024);
    // With no compiled value the default, 7, comes back.
    EXPECT_EQ(zlv_script_complex_value_size(&owner, &test_owner, nullptr, 7), 7u);

    owner.text[1] = "lots";
    zlv_complex_value_t bad;
    ASSERT_EQ(compile("$b", &bad), ZLV_OK);
    // A value that does not parse as a size also gives the default, but logs an error.
    EXPECT_EQ(zlv_script_complex_value_size(&owner, &test_owner, &bad, 7), 7u);
    EXPECT_NE(lines.back().find("invalid size \"lots\""), std::string::npos);
}

TEST_F(CoreScriptTest, CompileErrors)
{
    // The first two messages come from the compiler itself, the last from test_index, whose
    // ZLV_ERROR must make the compile fail.
    struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"x$", "invalid variable name"},
        {"${a", "the closing bracket in \"a\" variable is missing"},
        {"$nosuch", "unknown \"nosuch\" variable"},
    };

    for (const auto &c : cases) {
        zlv_complex_value_t cv;
        // Cleared so that a message left by the previous case cannot satisfy this one.
        lines.clear();
        EXPECT_EQ(compile(c.text, &cv), ZLV_ERROR) << c.text;
        ASSERT_FALSE(lines.empty()) << c.text;
        EXPECT_NE(lines.back().find(c.message), std::string::npos) << lines.back();
    }
}

} // namespace
