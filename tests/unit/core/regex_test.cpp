// regex_test.cpp -- compiling and matching regular expressions, the name
// table, list matching and the "regex" module's hooks.
//
// The layer keeps process-wide state (the compile context, a reusable
// match-data block, the list that collects patterns while a configuration
// is read), so several tests check that a result does not depend on what an
// earlier call left behind. Pool routing is checked by the sanitizer build:
// patterns live in pools that the tests destroy, and a pattern pushed into
// a released list or taken from the heap shows up as a use-after-free or a
// leak.
#include "core/zlv_core.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct captured_t {
    std::vector<std::pair<zlv_uint_t, std::string>> lines;

    bool
    contains(const std::string &text) const
    {
        for (auto &l : lines) {
            if (l.second.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    static_cast<captured_t *>(log->wdata)
        ->lines.emplace_back(level, std::string((char *) buf, len));
}

zlv_str_t
str(const std::string &s)
{
    return zlv_str_t{s.size(), (u_char *) s.data()};
}

zlv_str_t
str(const char *s)
{
    return zlv_str_t{strlen(s), (u_char *) s};
}

// Bytes the pool has handed out: used parts of its blocks plus large blocks.
size_t
pool_usage(zlv_pool_t *pool)
{
    size_t n = 0;
    for (zlv_pool_t *p = pool; p; p = p->d.next) {
        n += p->d.last - (u_char *) p;
    }
    for (zlv_pool_large_t *l = pool->large; l; l = l->next) {
        n += 1 << 20; // any large block counts for more than a page
    }
    return n;
}

class RegexTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        log.log_level = ZLV_LOG_INFO;
        log.writer = capture_writer;
        log.wdata = &captured;

        cycle.log = &log;
        zlv_cycle = &cycle;

        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        ASSERT_NE(pool, nullptr);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
        zlv_cycle = nullptr;
    }

    // Compiles into `pool`; `err` gets the message on failure.
    zlv_int_t
    compile(const std::string &pattern, zlv_uint_t options, zlv_regex_compile_t *rc,
            size_t errsize = sizeof(errbuf))
    {
        patterns.push_back(pattern); // keeps the bytes alive for the pattern's name
        *rc = zlv_regex_compile_t{};
        rc->pattern = str(patterns.back());
        rc->pool = pool;
        rc->options = options;
        rc->err.data = errbuf;
        rc->err.len = errsize;
        zlv_int_t r = zlv_regex_compile(rc);
        err.assign((char *) errbuf, r == ZLV_OK ? 0 : rc->err.len);
        return r;
    }

    zlv_regex_t *
    must_compile(const std::string &pattern, zlv_uint_t options = 0)
    {
        zlv_regex_compile_t rc;
        EXPECT_EQ(compile(pattern, options, &rc), ZLV_OK) << err;
        return rc.regex;
    }

    zlv_int_t
    exec(zlv_regex_t *re, const std::string &subject, int *captures = nullptr, zlv_uint_t size = 0)
    {
        zlv_str_t s = str(subject);
        return zlv_regex_exec(re, &s, captures, size);
    }

    zlv_log_t log{};
    captured_t captured;
    zlv_cycle_t cycle{};
    zlv_pool_t *pool = nullptr;
    u_char errbuf[1024];
    std::string err;
    std::vector<std::string> patterns{};
};

TEST_F(RegexTest, CompileErrorTexts)
{
    struct {
        const char *pattern;
        zlv_uint_t options;
        const char *text;
    } cases[] = {
        // The error at the very end: no "at" part.
        {"(abc", 0, "pcre2_compile() failed: missing closing parenthesis in \"(abc\""},
        {"a[b", 0, "pcre2_compile() failed: missing terminating ] for character class in \"a[b\""},
        {"\\", 0, "pcre2_compile() failed: \\ at end of pattern in \"\\\""},
        // In the middle: the rest of the pattern from the error offset.
        {"ab)cd", 0,
         "pcre2_compile() failed: unmatched closing parenthesis in \"ab)cd\" at \")cd\""},
        {"a{2,1}b", 0,
         "pcre2_compile() failed: numbers out of order in {} quantifier in \"a{2,1}b\" at \"}b\""},
        {"a**", ZLV_REGEX_CASELESS,
         "pcre2_compile() failed: quantifier does not follow a repeatable item in \"a**\" at "
         "\"*\""},
        {"abc", 4, "regex \"abc\" compilation failed: invalid options"},
        {"abc", 5, "regex \"abc\" compilation failed: invalid options"},
    };

    for (auto &c : cases) {
        zlv_regex_compile_t rc;
        EXPECT_EQ(compile(c.pattern, c.options, &rc), ZLV_ERROR) << c.pattern;
        EXPECT_EQ(err, c.text);
        EXPECT_EQ(rc.regex, nullptr);
    }
}

TEST_F(RegexTest, CompileErrorIsTruncatedToTheBuffer)
{
    zlv_regex_compile_t rc;
    memset(errbuf, 'Z', sizeof(errbuf));
    ASSERT_EQ(compile("(abc", 0, &rc, 20), ZLV_ERROR);
    EXPECT_EQ(err, "pcre2_compile() fail");
    EXPECT_EQ(errbuf[20], 'Z');

    memset(errbuf, 'Z', sizeof(errbuf));
    ASSERT_EQ(compile("abc", 8, &rc, 5), ZLV_ERROR);
    EXPECT_EQ(err, "regex");
    EXPECT_EQ(errbuf[5], 'Z');
}

TEST_F(RegexTest, ErrorTextStopsAtThePatternsLength)
{
    // The pattern is a counted string inside a longer buffer without a
    // terminator after it: the "at" part must not run into the bytes beyond.
    std::string buf = "ab)cdTRAILING";
    zlv_regex_compile_t rc{};
    rc.pattern = zlv_str_t{5, (u_char *) buf.data()};
    rc.pool = pool;
    rc.err = zlv_str_t{sizeof(errbuf), errbuf};
    ASSERT_EQ(zlv_regex_compile(&rc), ZLV_ERROR);
    EXPECT_EQ(std::string((char *) errbuf, rc.err.len),
              "pcre2_compile() failed: unmatched closing parenthesis in \"ab)cd\" at \")cd\"");
}

TEST_F(RegexTest, CaptureCounts)
{
    struct {
        const char *pattern;
        uint32_t captures;
        uint32_t named;
    } cases[] = {
        {"abc", 0, 0},
        {"(a)(b)", 2, 0},
        {"(?:a)(b)", 1, 0},
        {"((a)|(b))+", 3, 0},
        {"(?<x>a)(b)(?<y>c)", 3, 2},
        {"(?J)(?<x>a)|(?<x>b)", 2, 2}, // a duplicate name has an entry per group
    };

    for (auto &c : cases) {
        zlv_regex_compile_t rc;
        ASSERT_EQ(compile(c.pattern, 0, &rc), ZLV_OK) << c.pattern << ": " << err;
        EXPECT_NE(rc.regex, nullptr);
        EXPECT_EQ(rc.captures, c.captures) << c.pattern;
        EXPECT_EQ(rc.named_captures, c.named) << c.pattern;
    }
}

TEST_F(RegexTest, NoGroupsOrNoNamesLeaveTheNameFieldsAlone)
{
    u_char marker;

    for (const char *pattern : {"abc", "(a)(b)"}) {
        zlv_regex_compile_t rc{};
        patterns.push_back(pattern);
        rc.pattern = str(patterns.back());
        rc.pool = pool;
        rc.err = zlv_str_t{sizeof(errbuf), errbuf};
        rc.named_captures = 77;
        rc.name_size = 88;
        rc.names = &marker;
        ASSERT_EQ(zlv_regex_compile(&rc), ZLV_OK);
        EXPECT_EQ(rc.named_captures, std::string(pattern) == "abc" ? 77u : 0u);
        EXPECT_EQ(rc.name_size, 88u);
        EXPECT_EQ(rc.names, &marker);
        EXPECT_EQ(rc.err.len, sizeof(errbuf)); // success leaves the buffer's size
    }
}

TEST_F(RegexTest, NameTableIsSortedByNameWithBigEndianGroupNumbers)
{
    zlv_regex_compile_t rc;
    ASSERT_EQ(compile("(?<year>\\d+)-(?<m>\\d+)-(\\d+)-(?<day>\\d+)", 0, &rc), ZLV_OK) << err;
    EXPECT_EQ(rc.captures, 4u);
    ASSERT_EQ(rc.named_captures, 3u);
    ASSERT_EQ(rc.name_size, 2u + 4 + 1); // the longest name, its terminator

    struct {
        const char *name;
        int group;
    } expected[] = {{"day", 4}, {"m", 2}, {"year", 1}};

    for (uint32_t i = 0; i < rc.named_captures; i++) {
        u_char *e = rc.names + i * rc.name_size;
        EXPECT_EQ((e[0] << 8) | e[1], expected[i].group);
        EXPECT_STREQ((char *) e + 2, expected[i].name);
    }
}

TEST_F(RegexTest, GroupNumbersAboveByteUseTheHighByte)
{
    std::string pattern;
    for (int i = 0; i < 299; i++) {
        pattern += "(a)";
    }
    pattern += "(?<z>b)";

    zlv_regex_compile_t rc;
    ASSERT_EQ(compile(pattern, 0, &rc), ZLV_OK) << err;
    EXPECT_EQ(rc.captures, 300u);
    ASSERT_EQ(rc.named_captures, 1u);
    EXPECT_EQ(rc.names[0], 300 >> 8);
    EXPECT_EQ(rc.names[1], 300 & 0xff);
    EXPECT_STREQ((char *) rc.names + 2, "z");
}

TEST_F(RegexTest, ExecWithoutCaptures)
{
    zlv_regex_t *re = must_compile("^/images/.+\\.(png|gif)$");

    EXPECT_GE(exec(re, "/images/a.png"), 0);
    EXPECT_EQ(exec(re, "/images/a.jpg"), ZLV_REGEX_NO_MATCHED);
    EXPECT_EQ(exec(re, "/IMAGES/a.png"), ZLV_REGEX_NO_MATCHED);

    // An empty value without bytes is still a subject.
    zlv_regex_t *empty = must_compile("^$");
    zlv_str_t none{0, nullptr};
    EXPECT_GE(zlv_regex_exec(empty, &none, nullptr, 0), 0);
    EXPECT_EQ(zlv_regex_exec(re, &none, nullptr, 0), ZLV_REGEX_NO_MATCHED);
}

TEST_F(RegexTest, ExecFillsCaptures)
{
    zlv_regex_t *re = must_compile("^(\\w+)(?:-(x))?@(\\w+)(z)?$");

    int caps[15];
    std::fill(std::begin(caps), std::end(caps), 1234);

    // Groups 1 and 3 set, 2 unset in the middle, 4 unset at the end.
    ASSERT_EQ(exec(re, "joe@host", caps, 15), 4);
    int expected[] = {0, 8, 0, 3, -1, -1, 4, 8};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(caps[i], expected[i]) << i;
    }

    // Room for exactly the matched pairs.
    std::fill(std::begin(caps), std::end(caps), 1234);
    ASSERT_EQ(exec(re, "ann-x@b", caps, 12), 4);
    int expected2[] = {0, 7, 0, 3, 4, 5, 6, 7};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(caps[i], expected2[i]) << i;
    }
    EXPECT_EQ(caps[12], 1234); // nothing written past `size`
}

TEST_F(RegexTest, SmallCaptureArrayGivesZeroWhateverCameBefore)
{
    zlv_regex_t *re = must_compile("(a)(b)(c)");
    int caps[12];

    // A first call with no room still matches and writes nothing.
    EXPECT_GE(exec(re, "xabc", nullptr, 0), 0);

    // A larger size replaces the match-data block.
    std::fill(std::begin(caps), std::end(caps), 1234);
    ASSERT_EQ(exec(re, "xabc", caps, 12), 4);
    int expected[] = {1, 4, 1, 2, 2, 3, 3, 4};
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(caps[i], expected[i]) << i;
    }

    // The block kept from that call is large, but a caller with room for
    // one pair gets the "too small" answer and exactly one pair.
    std::fill(std::begin(caps), std::end(caps), 1234);
    EXPECT_EQ(exec(re, "xabc", caps, 3), 0);
    EXPECT_EQ(caps[0], 1);
    EXPECT_EQ(caps[1], 4);
    EXPECT_EQ(caps[2], 1234);

    // A pattern without groups matches with no room at all.
    zlv_regex_t *plain = must_compile("b");
    EXPECT_EQ(exec(plain, "abc", nullptr, 0), 1);
    EXPECT_EQ(exec(re, "xabc", nullptr, 0), 0);
}

TEST_F(RegexTest, Options)
{
    struct {
        const char *pattern;
        zlv_uint_t options;
        const char *subject;
        bool match;
    } cases[] = {
        {"abc", 0, "xABCx", false},
        {"abc", ZLV_REGEX_CASELESS, "xABCx", true},
        {"^b$", 0, "a\nb\nc", false},
        {"^b$", ZLV_REGEX_MULTILINE, "a\nb\nc", true},
        {"^B$", ZLV_REGEX_MULTILINE, "a\nb\nc", false},
        {"^B$", ZLV_REGEX_CASELESS | ZLV_REGEX_MULTILINE, "a\nb\nc", true},
        {"^B$", ZLV_REGEX_CASELESS, "a\nb\nc", false},
    };

    for (auto &c : cases) {
        zlv_regex_t *re = must_compile(c.pattern, c.options);
        ASSERT_NE(re, nullptr);
        zlv_int_t n = exec(re, c.subject);
        EXPECT_EQ(n >= 0, c.match) << c.pattern << " options " << c.options;
        if (!c.match) {
            EXPECT_EQ(n, ZLV_REGEX_NO_MATCHED);
        }
    }
}

TEST_F(RegexTest, ExecArray)
{
    zlv_array_t *a = zlv_array_create(pool, 4, sizeof(zlv_regex_elt_t));
    ASSERT_NE(a, nullptr);

    zlv_str_t s = zlv_string("/x");
    // An empty array never reaches the library.
    EXPECT_EQ(zlv_regex_exec_array(a, &s, &log), ZLV_DECLINED);

    for (const char *p : {"^/a", "^/b", "\\.php$", "(*LIMIT_MATCH=10)^(a+)+b"}) {
        zlv_regex_elt_t *elt = (zlv_regex_elt_t *) zlv_array_push(a);
        ASSERT_NE(elt, nullptr);
        patterns.push_back(p);
        elt->name = (u_char *) patterns.back().c_str();
        elt->regex = must_compile(p);
    }

    struct {
        const char *subject;
        zlv_int_t result;
    } cases[] = {
        {"/a/1", ZLV_OK},   {"/b/1", ZLV_OK}, {"/c/x.php", ZLV_OK}, {"/c/x.html", ZLV_DECLINED},
        {"", ZLV_DECLINED},
    };

    for (auto &c : cases) {
        zlv_str_t subj = str(c.subject);
        EXPECT_EQ(zlv_regex_exec_array(a, &subj, &log), c.result) << c.subject;
    }
    EXPECT_TRUE(captured.lines.empty());

    // The last pattern runs out of its match limit: a library error.
    // (The "b" at the end gets past the library's required-byte check.)
    std::string hard = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaacb";
    zlv_str_t subj = str(hard);
    EXPECT_EQ(zlv_regex_exec_array(a, &subj, &log), ZLV_ERROR);
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0].first, (zlv_uint_t) ZLV_LOG_ALERT);
    EXPECT_TRUE(captured.contains("pcre2_match() failed: -47 on \"" + hard
                                  + "\" using \"(*LIMIT_MATCH=10)^(a+)+b\""))
        << captured.lines[0].second;

    // Elements after the failing one are not tried; before it they are.
    std::string early = "/a" + hard;
    subj = str(early);
    EXPECT_EQ(zlv_regex_exec_array(a, &subj, &log), ZLV_OK);
}

TEST_F(RegexTest, CompiledPatternsLiveInThePool)
{
    size_t before = pool_usage(pool);
    zlv_regex_compile_t rc;
    ASSERT_EQ(compile("^(?<host>[a-z0-9.-]+):(\\d+)$", 0, &rc), ZLV_OK) << err;
    EXPECT_GT(pool_usage(pool), before);

    // Patterns in a pool of their own go with it; the sanitizer's leak check
    // fails the run if any of it came from the heap.
    zlv_pool_t *own = zlv_create_pool(1024, &log);
    ASSERT_NE(own, nullptr);
    for (int i = 0; i < 50; i++) {
        zlv_regex_compile_t r{};
        std::string p = "^/p" + std::to_string(i) + "/(.*)\\.(jpe?g|png)$";
        r.pattern = str(p);
        r.pool = own;
        r.err = zlv_str_t{sizeof(errbuf), errbuf};
        ASSERT_EQ(zlv_regex_compile(&r), ZLV_OK);
        std::string subject = "/p" + std::to_string(i) + "/a/b.jpeg";
        int caps[9];
        EXPECT_EQ(exec(r.regex, subject, caps, 9), 3);
        EXPECT_EQ(caps[4], (int) subject.size() - 4);
    }
    zlv_destroy_pool(own);
}

// The module: descriptor, directive and hooks.

class RegexModuleTest : public RegexTest {
  protected:
    void
    SetUp() override
    {
        RegexTest::SetUp();
        if (zlv_regex_module.index == ZLV_MODULE_UNSET_INDEX) {
            zlv_regex_module.index = 0;
        }
        ctx.assign(zlv_regex_module.index + 1, nullptr);
        cycle.conf_ctx = (void ****) ctx.data();
    }

    // A new cycle pool with the module's configuration created on it.
    zlv_regex_conf_t *
    new_cycle()
    {
        cycle.pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        EXPECT_NE(cycle.pool, nullptr);
        auto *core = (zlv_core_module_t *) zlv_regex_module.ctx;
        auto *rcf = (zlv_regex_conf_t *) core->create_conf(&cycle);
        EXPECT_NE(rcf, nullptr);
        ctx[zlv_regex_module.index] = rcf;
        return rcf;
    }

    // Compiles into the cycle's pool, as a directive handler does.
    zlv_regex_t *
    conf_compile(const std::string &pattern, zlv_uint_t options = 0)
    {
        patterns.push_back(pattern);
        zlv_regex_compile_t rc{};
        rc.pattern = str(patterns.back());
        rc.pool = cycle.pool;
        rc.options = options;
        rc.err = zlv_str_t{sizeof(errbuf), errbuf};
        EXPECT_EQ(zlv_regex_compile(&rc), ZLV_OK);
        return rc.regex;
    }

    zlv_uint_t
    collected(zlv_regex_conf_t *rcf)
    {
        zlv_uint_t n = 0;
        for (zlv_list_part_t *part = &rcf->studies->part; part; part = part->next) {
            n += part->nelts;
        }
        return n;
    }

    std::vector<void *> ctx;
};

TEST_F(RegexModuleTest, Descriptor)
{
    EXPECT_EQ(zlv_regex_module.type, (zlv_uint_t) ZLV_CORE_MODULE);
    EXPECT_EQ(zlv_regex_module.version, (zlv_uint_t) ZLV_MODULE_VERSION);
    EXPECT_NE(zlv_regex_module.init_module, nullptr);

    auto *core = (zlv_core_module_t *) zlv_regex_module.ctx;
    EXPECT_EQ(std::string((char *) core->name.data, core->name.len), "regex");

    zlv_command_t *cmd = zlv_regex_module.commands;
    EXPECT_EQ(std::string((char *) cmd[0].name.data, cmd[0].name.len), "pcre_jit");
    EXPECT_EQ(cmd[0].type, (zlv_uint_t) (ZLV_MAIN_CONF | ZLV_DIRECT_CONF | ZLV_CONF_FLAG));
    EXPECT_EQ(cmd[0].set, zlv_conf_set_flag_slot);
    EXPECT_EQ(cmd[1].name.len, 0u);
}

TEST_F(RegexModuleTest, ConfigurationDefaultsAndDirective)
{
    zlv_regex_conf_t *rcf = new_cycle();
    EXPECT_EQ(rcf->pcre_jit, ZLV_CONF_UNSET);

    auto *core = (zlv_core_module_t *) zlv_regex_module.ctx;
    EXPECT_EQ(core->init_conf(&cycle, rcf), ZLV_CONF_OK);
    EXPECT_EQ(rcf->pcre_jit, 0);

    // The directive through its table entry, as the parser calls it.
    zlv_regex_conf_t fresh{};
    fresh.pcre_jit = ZLV_CONF_UNSET;
    zlv_array_t *args = zlv_array_create(cycle.pool, 2, sizeof(zlv_str_t));
    ASSERT_NE(args, nullptr);
    auto *words = (zlv_str_t *) zlv_array_push_n(args, 2);
    words[0] = zlv_string("pcre_jit");
    words[1] = zlv_string("on");
    zlv_conf_t cf{};
    cf.args = args;
    cf.cycle = &cycle;
    cf.pool = cycle.pool;
    cf.log = &log;

    zlv_command_t *cmd = &zlv_regex_module.commands[0];
    EXPECT_EQ(cmd->set(&cf, cmd, &fresh), ZLV_CONF_OK);
    // This library has JIT support, so the value stays on without a warning.
    EXPECT_EQ(fresh.pcre_jit, 1);
    EXPECT_FALSE(captured.contains("does not support JIT"));

    char *dup = cmd->set(&cf, cmd, &fresh);
    ASSERT_NE(dup, nullptr);
    ASSERT_NE(dup, ZLV_CONF_ERROR);
    EXPECT_STREQ(dup, "is duplicate");

    zlv_destroy_pool(cycle.pool);
}

TEST_F(RegexModuleTest, JitOnAndOffGiveTheSameResults)
{
    struct {
        const char *pattern;
        zlv_uint_t options;
    } regexes[] = {
        {"^/api/v(\\d+)/(?<res>[a-z]+)(?:/(\\d+))?$", 0},
        {"\\.(?:jpe?g|png|gif)$", ZLV_REGEX_CASELESS},
        {"^(www\\.)?(?<domain>.+)\\.example\\.com$", 0},
        {"^x$", ZLV_REGEX_MULTILINE},
        {"(a|b)*c", 0},
    };
    const char *subjects[] = {"/api/v2/users/17",
                              "/api/v10/items",
                              "/img/A.JPG",
                              "www.shop.example.com",
                              "shop.example.org",
                              "a\nx\nb",
                              "ababababc",
                              "",
                              "abab"};

    // results[jit][regex][subject]: the return value and the offsets.
    std::vector<std::vector<std::vector<std::vector<int>>>> results(2);

    for (int jit = 0; jit < 2; jit++) {
        zlv_regex_conf_t *rcf = new_cycle();
        std::vector<zlv_regex_t *> res;
        for (auto &r : regexes) {
            res.push_back(conf_compile(r.pattern, r.options));
        }
        EXPECT_EQ(collected(rcf), std::size(regexes));

        rcf->pcre_jit = jit;
        size_t before = pool_usage(cycle.pool);
        EXPECT_EQ(zlv_regex_module.init_module(&cycle), ZLV_OK);
        // JIT compilation allocates from the cycle's pool; without it
        // nothing is allocated.
        if (jit) {
            EXPECT_GT(pool_usage(cycle.pool), before);
        } else {
            EXPECT_EQ(pool_usage(cycle.pool), before);
        }
        EXPECT_FALSE(captured.contains("pcre2_jit_compile() failed"));

        // Collecting stops once the configuration is accepted.
        conf_compile("after");
        EXPECT_EQ(collected(rcf), std::size(regexes));

        for (zlv_regex_t *re : res) {
            std::vector<std::vector<int>> per;
            for (const char *s : subjects) {
                int caps[30];
                std::fill(std::begin(caps), std::end(caps), -7);
                int n = (int) exec(re, s, caps, 30);
                std::vector<int> v{n};
                for (int i = 0; i < 2 * (n > 0 ? n : 0); i++) {
                    v.push_back(caps[i]);
                }
                per.push_back(v);
            }
            results[jit].push_back(per);
        }

        // Releasing the cycle frees the patterns through the library (with
        // their JIT code) and the per-process blocks.
        zlv_destroy_pool(cycle.pool);
    }

    EXPECT_EQ(results[0], results[1]);
    // A sanity anchor that the table exercised real matches.
    EXPECT_EQ(results[0][0][0], (std::vector<int>{4, 0, 16, 6, 7, 8, 13, 14, 16}));
    EXPECT_EQ(results[0][0][1], (std::vector<int>{3, 0, 14, 6, 8, 9, 14}));
}

TEST_F(RegexModuleTest, FailedLoadStopsCollecting)
{
    // A configuration that fails: its pool goes without init_module.
    zlv_regex_conf_t *rcf = new_cycle();
    conf_compile("^/one");
    conf_compile("^/two/(.*)");
    EXPECT_EQ(collected(rcf), 2u);
    zlv_destroy_pool(cycle.pool);

    // A later compilation must not touch the released list (ASan reports a
    // use-after-free if it does) and still works.
    zlv_regex_t *re = must_compile("^/three$");
    EXPECT_GE(exec(re, "/three"), 0);
}

TEST_F(RegexModuleTest, ReloadReleasesOnlyTheOldCycle)
{
    // Old cycle, accepted with JIT.
    zlv_regex_conf_t *old_rcf = new_cycle();
    zlv_pool_t *old_pool = cycle.pool;
    zlv_regex_t *old_re = conf_compile("^old(\\d)$");
    old_rcf->pcre_jit = 1;
    ASSERT_EQ(zlv_regex_module.init_module(&cycle), ZLV_OK);

    // New cycle read while the old one still serves.
    zlv_regex_conf_t *new_rcf = new_cycle();
    zlv_regex_t *new_re = conf_compile("^new(\\d)$");
    int caps[6];
    EXPECT_EQ(exec(old_re, "old1", caps, 6), 2);
    new_rcf->pcre_jit = 1;
    ASSERT_EQ(zlv_regex_module.init_module(&cycle), ZLV_OK);
    EXPECT_EQ(collected(new_rcf), 1u);
    EXPECT_EQ(collected(old_rcf), 1u);

    // The old cycle goes; the new patterns keep working, and the process
    // blocks released with it are made again.
    zlv_destroy_pool(old_pool);
    EXPECT_EQ(exec(new_re, "new7", caps, 6), 2);
    EXPECT_EQ(caps[2], 3);
    zlv_regex_t *later = must_compile("^later$");
    EXPECT_GE(exec(later, "later"), 0);

    zlv_destroy_pool(cycle.pool);
}

} // namespace
