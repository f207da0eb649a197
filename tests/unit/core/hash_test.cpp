// hash_test.cpp -- static hash tables: key functions, adding keys with
// duplicate and wildcard checks, the exact and wildcard builders, and
// lookups through the combined table.
//
// Tables are built the way configuration code builds them: a keys-arrays
// record collects the names, the wildcard arrays are sorted in DNS order,
// then each table is built in its own pool. Values are addresses of aligned
// objects because wildcard tables keep tag bits in the two low bits.
#include "core/zlv_core.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

// An int is four bytes wide on this platform, so the address of each element, odd indexes
// included, leaves the two low bits clear. Tests compare these addresses and don't read the
// contents. An index must stay within 0 to 15.
alignas(8) int vals[16];

void *
V(int i)
{
    return &vals[i];
}

// Holds what the log's writer receives, with the level kept apart from the text so that logged()
// can match the level as a number instead of searching for its name.
struct captured_t {
    std::vector<std::pair<zlv_uint_t, std::string>> lines;
};

// Finds its store through log->wdata, which SetUp points at the fixture's captured member. The
// text is copied by its length, so it needs no terminator and stays valid after the caller reuses
// the buffer.
void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    static_cast<captured_t *>(log->wdata)
        ->lines.emplace_back(level, std::string((char *) buf, len));
}

// Comparison function for zlv_qsort in build_wildcard. zlv_dns_strcmp is given no lengths, so the
// end of a key must show in its bytes; WildcardKeysAreConverted checks the terminator of converted
// head keys for this reason.
int
dns_order(const void *one, const void *two)
{
    auto *a = static_cast<const zlv_hash_key_t *>(one);
    auto *b = static_cast<const zlv_hash_key_t *>(two);
    return (int) zlv_dns_strcmp(a->key.data, b->key.data);
}

// Carries one set of tables through a test: add() collects names in ha, build() turns them into
// combined, and lookup() searches combined. Names have to be added before build(), because a name
// added later is in ha but not in the built tables.
class HashTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        // The builder messages the tests look for are of the levels EMERG and WARN, so the
        // threshold has to let warnings through or NonOptimalTableIgnoresBucketSize would find
        // nothing.
        log.log_level = ZLV_LOG_WARN;
        log.writer = capture_writer;
        log.wdata = &captured;

        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        temp_pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
        ASSERT_NE(pool, nullptr);
        ASSERT_NE(temp_pool, nullptr);

        // The keys arrays are initialized from this record alone, so both pools must be stored in
        // it before the call below.
        ha.pool = pool;
        ha.temp_pool = temp_pool;
        ASSERT_EQ(zlv_hash_keys_array_init(&ha, ZLV_HASH_SMALL), ZLV_OK);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(temp_pool);
        zlv_destroy_pool(pool);
    }

    // A terminated, writable copy (keys are lower-cased in place).
    zlv_str_t
    str(std::string_view s)
    {
        // One byte more than the text, for the terminator. The returned length leaves it out:
        // "abc" takes four bytes and has length 3.
        u_char *p = (u_char *) zlv_pnalloc(pool, s.size() + 1);
        memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
        return zlv_str_t{s.size(), p};
    }

    // Passes the builder's return code through, so that tests can expect ZLV_BUSY or ZLV_DECLINED
    // as well as success. The zlv_str_t is a local, but its bytes are in the pool and outlive the
    // call. With flags of 0 a star in the name has no special meaning.
    zlv_int_t
    add(std::string_view name, void *value, zlv_uint_t flags = ZLV_HASH_WILDCARD_KEY)
    {
        zlv_str_t s = str(name);
        return zlv_hash_add_key(&ha, &s, value, flags);
    }

    // Leaves h.hash null. Callers of zlv_hash_init must point it at their own table first, while
    // callers of zlv_hash_wildcard_init leave it null and take the new table from it afterwards.
    // The name is the prefix of the settings in messages, as in test_hash_max_size.
    zlv_hash_init_t
    hinit(zlv_uint_t max_size = 512, zlv_uint_t bucket_size = 64)
    {
        zlv_hash_init_t h{};
        h.key = zlv_hash_key_lc;
        h.max_size = max_size;
        h.bucket_size = bucket_size;
        h.name = (char *) "test_hash";
        h.pool = pool;
        h.temp_pool = temp_pool;
        return h;
    }

    zlv_int_t
    build_wildcard(zlv_array_t *keys, zlv_hash_wildcard_t **out, zlv_uint_t max_size = 512,
                   zlv_uint_t bucket_size = 64)
    {
        // With no keys *out is left as it was, which for the fixture's combined table means a null
        // pointer. ZeroKeysBuildAndFindNothing checks that lookups accept a combined table in that
        // state.
        if (keys->nelts == 0) {
            return ZLV_OK;
        }
        // Sorts the fixture's own array in place, so after build() the wildcard keys are no longer
        // in the order they were added. Tests that index those arrays do so before building.
        zlv_qsort(keys->elts, keys->nelts, sizeof(zlv_hash_key_t), dns_order);
        zlv_hash_init_t h = hinit(max_size, bucket_size);
        if (zlv_hash_wildcard_init(&h, (zlv_hash_key_t *) keys->elts, keys->nelts) != ZLV_OK) {
            return ZLV_ERROR;
        }
        *out = (zlv_hash_wildcard_t *) h.hash;
        return ZLV_OK;
    }

    // Builds all three tables from what was added.
    void
    build()
    {
        // The exact table is written into combined.hash itself, whereas the wildcard tables are
        // created by their builder and only their pointers are stored. The function returns void
        // because the ASSERT macros leave it with a plain return.
        zlv_hash_init_t h = hinit();
        h.hash = &combined.hash;
        ASSERT_EQ(zlv_hash_init(&h, (zlv_hash_key_t *) ha.keys.elts, ha.keys.nelts), ZLV_OK);
        ASSERT_EQ(build_wildcard(&ha.dns_wc_head, &combined.wc_head), ZLV_OK);
        ASSERT_EQ(build_wildcard(&ha.dns_wc_tail, &combined.wc_tail), ZLV_OK);
    }

    // Lookups get the name in lower case, as callers lower it.
    void *
    lookup(std::string_view name)
    {
        // Works on a copy because zlv_hash_strlow writes its output over its input here. It lowers
        // the name and returns the key of the lowered bytes in one pass, so "A" is searched with
        // the bytes and the key of "a".
        std::string low(name);
        zlv_uint_t key = zlv_hash_strlow((u_char *) low.data(), (u_char *) low.data(), low.size());
        return zlv_hash_find_combined(&combined, key, (u_char *) low.data(), low.size());
    }

    // Starts collecting the builder's messages. They reach the log's writer;
    // a log without writer support puts them on the console instead, so
    // both are collected.
    void
    capture()
    {
        // Drops messages of an earlier round, so a loop over cases can't match an old one. Each
        // capture must be ended before the next begins, since gtest allows one stderr capture at a
        // time; logged() ends it.
        captured.lines.clear();
        ::testing::internal::CaptureStderr();
    }

    // Whether a message of this level with this text was logged.
    bool
    logged(zlv_uint_t level, std::string_view text)
    {
        // Fetching the console text also ends the capture, so logged() can be called once per
        // capture(). It is fetched before the search so that the early returns below don't leave
        // the capture running.
        std::string console = ::testing::internal::GetCapturedStderr();
        std::string tag =
            "[" + std::string((char *) zlv_log_levels[level].data, zlv_log_levels[level].len) + "]";

        for (const auto &line : captured.lines) {
            if (line.first == level && line.second.find(text) != std::string::npos) {
                return true;
            }
        }

        // Goes through the console text line by line, so that the level tag of one message can't
        // be paired with the text of another. A last line without a newline still counts: for "ab"
        // the end becomes 2, the line is "ab", and start becomes 3, which stops the loop.
        size_t start = 0;
        while (start < console.size()) {
            size_t end = console.find('\n', start);
            if (end == std::string::npos) {
                end = console.size();
            }
            std::string_view line(console.data() + start, end - start);
            if (line.find(tag) != std::string_view::npos
                && line.find(text) != std::string_view::npos) {
                return true;
            }
            start = end + 1;
        }

        return false;
    }

    zlv_log_t log{};
    captured_t captured;
    zlv_pool_t *pool = nullptr;
    zlv_pool_t *temp_pool = nullptr;
    zlv_hash_keys_arrays_t ha{};
    // Starts zeroed, so a wildcard table that build() skips for lack of keys remains a null
    // pointer.
    zlv_hash_combined_t combined{};
};

TEST(HashKey, KeyFunctionsAgree)
{
    u_char abc[] = "abc";
    // The key is h * 31 + byte, starting from 0. For "abc": 97, then 97 * 31 + 98 = 3105, then
    // 3105 * 31 + 99 = 96354.
    EXPECT_EQ(zlv_hash_key(abc, 3), (zlv_uint_t) ((97 * 31 + 98) * 31 + 99));
    EXPECT_EQ(zlv_hash_key(abc, 0), 0u);
    EXPECT_EQ(zlv_hash(zlv_hash(zlv_hash(0, 'a'), 'b'), 'c'), zlv_hash_key(abc, 3));

    u_char mixed[] = "Host-Name.EXAMPLE";
    u_char lower[] = "host-name.example";
    // The length leaves out the terminator: 17 of the array's 18 bytes. Hashing the terminator as
    // well would give a different key.
    size_t n = sizeof(mixed) - 1;
    EXPECT_EQ(zlv_hash_key_lc(mixed, n), zlv_hash_key(lower, n));
    EXPECT_NE(zlv_hash_key(mixed, n), zlv_hash_key(lower, n));

    u_char out[sizeof(mixed)] = {};
    EXPECT_EQ(zlv_hash_strlow(out, mixed, n), zlv_hash_key(lower, n));
    EXPECT_EQ(memcmp(out, lower, n), 0);

    // Bytes are unsigned and the word wraps.
    std::string big(64, '\xff');
    // The expected key is built with the same unsigned type, so it wraps at the same width. A byte
    // read as a signed char would add -1 instead of 255 and break the match. 0xff is not an
    // upper-case letter, so the lowering variant must agree too.
    zlv_uint_t want = 0;
    for (int i = 0; i < 64; i++) {
        want = want * 31 + 255;
    }
    EXPECT_EQ(zlv_hash_key((u_char *) big.data(), big.size()), want);
    EXPECT_EQ(zlv_hash_key_lc((u_char *) big.data(), big.size()), want);
}

// The sizes fit an 8-byte value pointer plus a 2-byte length and the name, these two rounded up to
// a multiple of 8. A 6-byte name needs 8 + 8 = 16, a 7-byte one 8 + 16 = 24, and a 15-byte one 8 +
// 24 = 32.
TEST(HashKey, ElementSize)
{
    struct {
        size_t len;
        size_t size;
    } cases[] = {{0, 16}, {1, 16}, {6, 16}, {7, 24}, {14, 24}, {15, 32}};

    for (const auto &c : cases) {
        zlv_hash_key_t k{};
        k.key.len = c.len;
        EXPECT_EQ(ZLV_HASH_ELT_SIZE(&k), c.size) << c.len;
    }
}

TEST_F(HashTest, ExactNamesAreFoundCaseInsensitively)
{
    ASSERT_EQ(add("WWW.Example.COM", V(1)), ZLV_OK);
    ASSERT_EQ(add("example.com", V(2)), ZLV_OK);
    ASSERT_EQ(add("a", V(3), 0), ZLV_OK);
    build();

    // The caller's key was lowered in place.
    auto *k = (zlv_hash_key_t *) ha.keys.elts;
    EXPECT_EQ(std::string((char *) k[0].key.data, k[0].key.len), "www.example.com");

    // The misses differ from stored names by a cut end, an extra leading byte or a trailing dot,
    // so a lookup that accepted a prefix or a suffix would be noticed.
    struct {
        const char *name;
        void *value;
    } cases[] = {
        {"www.example.com", V(1)},
        {"WWW.EXAMPLE.COM", V(1)},
        {"example.com", V(2)},
        {"a", V(3)},
        {"A", V(3)},
        {"example.co", nullptr},
        {"xexample.com", nullptr},
        {"www.example.com.", nullptr},
        {"", nullptr},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(lookup(c.name), c.value) << c.name;
    }
}

TEST_F(HashTest, ReadonlyKeysAreNotChanged)
{
    zlv_str_t s = str("content-type");
    ASSERT_EQ(zlv_hash_add_key(&ha, &s, V(1), ZLV_HASH_READONLY_KEY), ZLV_OK);
    // The second add passes the same bytes with a different value: the name alone decides what a
    // duplicate is.
    EXPECT_EQ(zlv_hash_add_key(&ha, &s, V(2), ZLV_HASH_READONLY_KEY), ZLV_BUSY);

    zlv_str_t upper = str("X-Upper");
    ASSERT_EQ(zlv_hash_add_key(&ha, &upper, V(3), ZLV_HASH_READONLY_KEY), ZLV_OK);
    EXPECT_EQ(std::string((char *) upper.data, upper.len), "X-Upper");
}

TEST_F(HashTest, DuplicatesAreBusy)
{
    // ".b.c" stands for both "b.c" and "*.b.c", so it collides with either one in either order.
    // "b.c" and "*.b.c" cover different names and can be added together. The steps of a case
    // depend on one another and must run in sequence.
    struct {
        std::vector<std::pair<const char *, zlv_int_t>> steps;
    } cases[] = {
        {{{"b.c", ZLV_OK}, {"b.c", ZLV_BUSY}}},
        {{{"b.c", ZLV_OK}, {"B.C", ZLV_BUSY}}},
        {{{"b.c", ZLV_OK}, {".b.c", ZLV_BUSY}}},
        {{{".b.c", ZLV_OK}, {"b.c", ZLV_BUSY}}},
        {{{".b.c", ZLV_OK}, {"*.b.c", ZLV_BUSY}}},
        {{{"*.b.c", ZLV_OK}, {".b.c", ZLV_BUSY}}},
        {{{"*.b.c", ZLV_OK}, {"*.B.c", ZLV_BUSY}}},
        {{{"*.b.c", ZLV_OK}, {"b.c", ZLV_OK}}},
        {{{"b.c", ZLV_OK}, {"*.b.c", ZLV_OK}}},
        // A refused .b.c leaves no trace: b.c can still be added.
        {{{"*.b.c", ZLV_OK}, {".b.c", ZLV_BUSY}, {"b.c", ZLV_OK}}},
        {{{"a.b.*", ZLV_OK}, {"A.B.*", ZLV_BUSY}}},
        {{{"a.b.*", ZLV_OK}, {"a.b", ZLV_OK}, {"*.a.b", ZLV_OK}}},
    };

    for (const auto &c : cases) {
        // Starts each case with empty arrays; otherwise the "b.c" of the first case would make the
        // next ones busy. What earlier arrays took from the pools is given back in TearDown.
        ASSERT_EQ(zlv_hash_keys_array_init(&ha, ZLV_HASH_SMALL), ZLV_OK);
        std::string trace;
        for (const auto &[name, rc] : c.steps) {
            trace += std::string(name) + " ";
            EXPECT_EQ(add(name, V(1)), rc) << trace;
        }
    }
}

TEST_F(HashTest, InvalidWildcardsAreDeclined)
{
    // A star is accepted as a whole label at one end, not at both, and with a name beside it. The
    // last entry needs its explicit length of 5: made from the literal alone, the view would end
    // at the zero byte and be the ordinary name "a.b".
    const std::string_view bad[] = {
        "a.*.c",
        "**.b.c",
        "a..b",
        "*",
        "*.",
        "a*b",
        "*b.c",
        "*.b.*",
        "..",
        "a.b*",
        std::string_view("a.b\0c", 5),
    };

    for (auto name : bad) {
        EXPECT_EQ(add(name, V(1)), ZLV_DECLINED) << name;
    }

    // A refused name must not leave a half-made entry in one of the three arrays, since build()
    // would then put it into a table.
    EXPECT_EQ(ha.keys.nelts, 0u);
    EXPECT_EQ(ha.dns_wc_head.nelts, 0u);
    EXPECT_EQ(ha.dns_wc_tail.nelts, 0u);

    // Without the wildcard flag the same bytes are an ordinary name.
    EXPECT_EQ(add("a.*.c", V(1), 0), ZLV_OK);
    EXPECT_EQ(ha.keys.nelts, 1u);
}

// Head wildcards are stored with their labels reversed. "*.Example.com" becomes "com.example.",
// where the final dot excludes the name itself, and ".a.b.c" becomes "c.b.a" without that dot,
// because "a.b.c" matches too. Tail wildcards keep their order and lose the ".*".
TEST_F(HashTest, WildcardKeysAreConverted)
{
    ASSERT_EQ(add("*.Example.com", V(1)), ZLV_OK);
    ASSERT_EQ(add(".a.b.c", V(2)), ZLV_OK);
    ASSERT_EQ(add("WWW.example.*", V(3)), ZLV_OK);

    auto *head = (zlv_hash_key_t *) ha.dns_wc_head.elts;
    ASSERT_EQ(ha.dns_wc_head.nelts, 2u);
    EXPECT_EQ(std::string((char *) head[0].key.data, head[0].key.len), "com.example.");
    EXPECT_EQ(head[0].key.data[head[0].key.len], '\0');
    EXPECT_EQ(std::string((char *) head[1].key.data, head[1].key.len), "c.b.a");
    EXPECT_EQ(head[1].key.data[head[1].key.len], '\0');

    auto *tail = (zlv_hash_key_t *) ha.dns_wc_tail.elts;
    ASSERT_EQ(ha.dns_wc_tail.nelts, 1u);
    EXPECT_EQ(std::string((char *) tail[0].key.data, tail[0].key.len), "www.example");
    EXPECT_EQ(tail[0].key_hash, 0u);
}

// The numbers are indexes for V(). A lookup that must find nothing uses -1, because 0 would be a
// usable index.
struct wc_case_t {
    std::vector<std::pair<const char *, int>> names;   // name, value index
    std::vector<std::pair<const char *, int>> lookups; // name, value index or -1
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of wc_case_t.
// Without it a failing case would be shown as raw bytes.
void
PrintTo(const wc_case_t &c, std::ostream *os)
{
    for (const auto &[name, v] : c.names) {
        *os << name << "=" << v << " ";
    }
}

class HashWildcardTest : public HashTest, public ::testing::WithParamInterface<wc_case_t> {};

TEST_P(HashWildcardTest, Lookups)
{
    for (const auto &[name, v] : GetParam().names) {
        ASSERT_EQ(add(name, V(v)), ZLV_OK) << name;
    }
    build();

    // Lookups go through the combined table, so these cases also check which of the exact, head
    // and tail tables wins, not just whether one of them matches.
    for (const auto &[name, v] : GetParam().lookups) {
        EXPECT_EQ(lookup(name), v < 0 ? nullptr : V(v)) << name;
    }
}

// A wildcard needs at least one label in place of its star, which explains the fallbacks. With
// "*.example.com" = 1 and "*.sub.example.com" = 2, the name "sub.example.com" has nothing left for
// the second star and gets 1, while "a.sub.example.com" gets 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, HashWildcardTest,
    ::testing::Values(
        // .b.c: the name itself and every subdomain.
        wc_case_t{{{".b.c", 1}},
                  {{"b.c", 1}, {"x.b.c", 1}, {"x.y.b.c", 1}, {"c", -1}, {"xb.c", -1}, {"b.x", -1}}},
        // *.b.c: subdomains only.
        wc_case_t{{{"*.b.c", 1}},
                  {{"b.c", -1}, {"x.b.c", 1}, {"x.y.b.c", 1}, {"c", -1}, {"xb.c", -1}}},
        // a.b.*: one or more labels after the name, never the name itself.
        wc_case_t{
            {{"a.b.*", 1}},
            {{"a.b.c", 1}, {"a.b.c.d", 1}, {"a.b", -1}, {"x.a.b.c", -1}, {"a.bc", -1}, {"a", -1}}},
        // The exact name first, then head, then tail wildcards.
        wc_case_t{{{"www.example.com", 1}, {"*.example.com", 2}, {"www.example.*", 3}},
                  {{"www.example.com", 1},
                   {"mail.example.com", 2},
                   {"www.example.org", 3},
                   {"www.example.com.au", 3},
                   {"example.com", -1}}},
        // The longest head wildcard wins; a shorter one covers the rest.
        wc_case_t{{{"*.example.com", 1}, {"*.sub.example.com", 2}},
                  {{"a.sub.example.com", 2},
                   {"a.b.sub.example.com", 2},
                   {"sub.example.com", 1},
                   {"other.example.com", 1},
                   {"a.other.example.com", 1},
                   {"example.com", -1}}},
        wc_case_t{{{".example.com", 1}, {"*.sub.example.com", 2}, {".deep.sub.example.com", 3}},
                  {{"example.com", 1},
                   {"x.example.com", 1},
                   {"sub.example.com", 1},
                   {"a.sub.example.com", 2},
                   {"deep.sub.example.com", 3},
                   {"a.deep.sub.example.com", 3},
                   {"com", -1}}},
        // Siblings and single-label head wildcards.
        wc_case_t{{{"*.com", 1}, {".org", 2}, {"*.a.net", 3}, {"*.b.net", 4}},
                  {{"x.com", 1},
                   {"com", -1},
                   {"org", 2},
                   {"x.org", 2},
                   {"x.a.net", 3},
                   {"x.b.net", 4},
                   {"x.c.net", -1},
                   {"net", -1},
                   {"a.net", -1}}},
        // The longest tail wildcard wins.
        wc_case_t{{{"www.example.*", 1}, {"www.example.co.*", 2}, {"mail.*", 3}},
                  {{"www.example.co.uk", 2},
                   {"www.example.com", 1},
                   {"www.example.co", 1},
                   {"www.example.net.uk", 1},
                   {"mail.x", 3},
                   {"mail", -1},
                   {"www.examples.com", -1}}},
        // Names that share a prefix but not a label.
        wc_case_t{{{"*.ab.c", 1}, {"*.a.c", 2}, {"ab.*", 3}, {"a.*", 4}},
                  {{"x.ab.c", 1}, {"x.a.c", 2}, {"ab.x", 3}, {"a.x", 4}, {"abc.x", -1}}}));

TEST_F(HashTest, ZeroKeysBuildAndFindNothing)
{
    capture();

    zlv_hash_t hash{};
    zlv_hash_init_t h = hinit(100000, 64);
    h.hash = &hash;

    ASSERT_EQ(zlv_hash_init(&h, nullptr, 0), ZLV_OK);
    // Even an empty table has a bucket, so the lookup below has a place to look and comes back
    // with null.
    EXPECT_GE(hash.size, 1u);
    u_char name[] = "a";
    EXPECT_EQ(zlv_hash_find(&hash, zlv_hash_key(name, 1), name, 1), nullptr);

    // Keys without data are skipped, whatever the bucket size.
    zlv_hash_key_t holes[3] = {};
    zlv_hash_t hash2{};
    // A bucket size of 0 would be too small for a real key, as the 16-byte case in
    // BuilderFailuresNameTheTable shows. It is accepted here because none of the three keys has
    // data.
    zlv_hash_init_t h2 = hinit(20000, 0);
    h2.hash = &hash2;
    ASSERT_EQ(zlv_hash_init(&h2, holes, 3), ZLV_OK);
    EXPECT_EQ(zlv_hash_find(&hash2, zlv_hash_key(name, 1), name, 1), nullptr);

    zlv_hash_init_t hw = hinit();
    ASSERT_EQ(zlv_hash_wildcard_init(&hw, nullptr, 0), ZLV_OK);
    ASSERT_NE(hw.hash, nullptr);
    EXPECT_EQ(zlv_hash_find_wc_head((zlv_hash_wildcard_t *) hw.hash, name, 1), nullptr);

    // A combined table of nothing.
    build();
    EXPECT_EQ(lookup("a"), nullptr);
    EXPECT_EQ(lookup(""), nullptr);
    // Messages can arrive through the writer or on the console, so both have to be empty. Fetching
    // the console text also ends the capture begun at the top of the test.
    EXPECT_TRUE(captured.lines.empty());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(HashTest, BuilderFailuresNameTheTable)
{
    // In the third case the one-byte name "0" takes 16 bytes by ZLV_HASH_ELT_SIZE, yet a bucket of
    // 16 is refused: a bucket must hold more than its elements. In the last case 5000 * 16 = 80000
    // bytes would have to share one bucket.
    struct {
        zlv_uint_t max_size;
        zlv_uint_t bucket_size;
        size_t keys;
        const char *message;
    } cases[] = {
        {0, 64, 1, "could not build test_hash, you should increase test_hash_max_size: 0"},
        {512, 65536, 1, "could not build test_hash, too large test_hash_bucket_size: 65536"},
        {512, 16, 1, "could not build test_hash, you should increase test_hash_bucket_size: 16"},
        // One bucket of 5000 elements of 16 bytes cannot be laid out.
        {1, 64, 5000, "could not build test_hash, you should increase test_hash_max_size: 1"},
    };

    for (const auto &c : cases) {
        std::vector<zlv_hash_key_t> keys(c.keys);
        for (size_t i = 0; i < c.keys; i++) {
            keys[i].key = str(std::to_string(i % 100000));
            // These keys bypass zlv_hash_add_key, so the hash must be filled in by hand, with the
            // function that lookups would use.
            keys[i].key_hash = zlv_hash_key(keys[i].key.data, keys[i].key.len);
            keys[i].value = V(1);
        }

        zlv_hash_t hash{};
        zlv_hash_init_t h = hinit(c.max_size, c.bucket_size);
        h.hash = &hash;

        capture();
        EXPECT_EQ(zlv_hash_init(&h, keys.data(), keys.size()), ZLV_ERROR) << c.message;
        EXPECT_TRUE(logged(ZLV_LOG_EMERG, c.message)) << c.message;
    }
}

TEST_F(HashTest, NonOptimalTableIgnoresBucketSize)
{
    const char *names[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
    std::vector<zlv_hash_key_t> keys;
    for (const char *n : names) {
        zlv_hash_key_t k{};
        k.key = str(n);
        k.key_hash = zlv_hash_key(k.key.data, k.key.len);
        k.value = V(2);
        keys.push_back(k);
    }

    zlv_hash_t hash{};
    // The six names need 4 * 16 + 2 * 24 = 112 bytes, and a single bucket of 32 can't hold them.
    // The builder is expected to warn, keep the one bucket and make it larger, instead of failing.
    zlv_hash_init_t h = hinit(1, 32);
    h.hash = &hash;

    capture();
    ASSERT_EQ(zlv_hash_init(&h, keys.data(), keys.size()), ZLV_OK);
    EXPECT_TRUE(logged(ZLV_LOG_WARN,
                       "could not build optimal test_hash, you should increase either "
                       "test_hash_max_size: 1 or test_hash_bucket_size: 32; "
                       "ignoring test_hash_bucket_size"));
    EXPECT_EQ(hash.size, 1u);

    for (const char *n : names) {
        size_t len = strlen(n);
        EXPECT_EQ(zlv_hash_find(&hash, zlv_hash_key((u_char *) n, len), (u_char *) n, len), V(2))
            << n;
    }
}

TEST_F(HashTest, SmallSetUsesOneBucket)
{
    ASSERT_EQ(add("a", V(1)), ZLV_OK);
    ASSERT_EQ(add("bb", V(2)), ZLV_OK);
    ASSERT_EQ(add("ccc", V(3)), ZLV_OK);
    build();

    // Each of the three names takes 16 bytes, 48 together, which leaves room in the default bucket
    // of 64, so a second bucket isn't needed.
    EXPECT_EQ(combined.hash.size, 1u);
    EXPECT_EQ(lookup("a"), V(1));
    EXPECT_EQ(lookup("bb"), V(2));
    EXPECT_EQ(lookup("ccc"), V(3));
    EXPECT_EQ(lookup("cc"), nullptr);
}

TEST_F(HashTest, BucketsWalkElementsOfEveryLength)
{
    // Everything in one bucket: the walk must step over names of each
    // length correctly.
    std::vector<zlv_hash_key_t> keys;
    std::vector<std::string> names;
    for (int len = 1; len <= 100; len++) {
        // The letter repeats after 26 lengths, so the names of length 1 and 27 are both made of
        // 'b'. They can then be told apart by length alone.
        names.push_back(std::string(len, (char) ('a' + len % 26)));
    }
    for (const auto &n : names) {
        zlv_hash_key_t k{};
        k.key = str(n);
        k.key_hash = zlv_hash_key(k.key.data, k.key.len);
        k.value = V((int) (n.size() % 16));
        keys.push_back(k);
    }

    zlv_hash_t hash{};
    // The elements of all 100 names add up to 6400 bytes, so a bucket size of 8192 holds them in
    // the single bucket this test depends on.
    zlv_hash_init_t h = hinit(1, 8192);
    h.hash = &hash;
    ASSERT_EQ(zlv_hash_init(&h, keys.data(), keys.size()), ZLV_OK);
    ASSERT_EQ(hash.size, 1u);
    EXPECT_EQ((uintptr_t) hash.buckets[0] % zlv_cacheline_size, 0u);

    for (const auto &n : names) {
        zlv_uint_t key = zlv_hash_key((u_char *) n.data(), n.size());
        EXPECT_EQ(zlv_hash_find(&hash, key, (u_char *) n.data(), n.size()),
                  V((int) (n.size() % 16)))
            << n.size();

        // Short names are compared in words: a name that differs in any
        // one byte is not found.
        for (size_t at = 0; at < n.size() && n.size() <= 24; at++) {
            // The changed name is searched with the key of the original, so the comparison of the
            // bytes, not the hash, has to reject it.
            std::string m = n;
            m[at] = m[at] == 'z' ? 'y' : 'z';
            EXPECT_EQ(zlv_hash_find(&hash, key, (u_char *) m.data(), m.size()), nullptr)
                << n.size() << " differs at " << at;
        }
    }

    // One byte longer than the longest stored name, so no element can match and the walk has to
    // stop at the end of the bucket by itself.
    std::string miss(101, 'x');
    EXPECT_EQ(zlv_hash_find(&hash, 0, (u_char *) miss.data(), miss.size()), nullptr);
}

TEST_F(HashTest, ThousandsOfNamesAreAllFound)
{
    // Replaces the small arrays made in SetUp with large ones, before any name is added.
    ASSERT_EQ(zlv_hash_keys_array_init(&ha, ZLV_HASH_LARGE), ZLV_OK);

    constexpr int kExact = 6000, kHead = 2000, kTail = 2000;

    for (int i = 0; i < kExact; i++) {
        ASSERT_EQ(add("Host-" + std::to_string(i) + ".example.com", V(1)), ZLV_OK);
    }
    for (int i = 0; i < kHead; i++) {
        ASSERT_EQ(add("*.w" + std::to_string(i) + ".example.org", V(2)), ZLV_OK);
    }
    for (int i = 0; i < kTail; i++) {
        ASSERT_EQ(add("www.t" + std::to_string(i) + ".*", V(3)), ZLV_OK);
    }
    // "Host-17" was lowered when it was added, so this is a duplicate. The refused value must not
    // replace the first one: the loop below still expects V(1) for host-17.
    EXPECT_EQ(add("host-17.example.com", V(4)), ZLV_BUSY);

    // Sizes as a configuration would give them for sets this large: every
    // bucket fits, so no table is built non-optimally.
    capture();
    zlv_hash_init_t h = hinit(16384, 256);
    h.hash = &combined.hash;
    ASSERT_EQ(zlv_hash_init(&h, (zlv_hash_key_t *) ha.keys.elts, ha.keys.nelts), ZLV_OK);
    ASSERT_EQ(build_wildcard(&ha.dns_wc_head, &combined.wc_head, 4096, 128), ZLV_OK);
    ASSERT_EQ(build_wildcard(&ha.dns_wc_tail, &combined.wc_tail, 4096, 128), ZLV_OK);
    EXPECT_FALSE(logged(ZLV_LOG_WARN, "could not build"));

    // Every non-empty bucket starts on a cache line.
    for (zlv_uint_t i = 0; i < combined.hash.size; i++) {
        if (combined.hash.buckets[i]) {
            ASSERT_EQ((uintptr_t) combined.hash.buckets[i] % zlv_cacheline_size, 0u);
        }
    }

    // Failures are counted and checked once, so a broken table gives one failure instead of
    // thousands. The bare "w0.example.org" form has to miss, because "*." covers subdomains only.
    int missing = 0;
    for (int i = 0; i < kExact; i++) {
        missing += lookup("host-" + std::to_string(i) + ".example.com") != V(1);
    }
    for (int i = 0; i < kHead; i++) {
        missing += lookup("a.w" + std::to_string(i) + ".example.org") != V(2);
        missing += lookup("w" + std::to_string(i) + ".example.org") != nullptr;
    }
    for (int i = 0; i < kTail; i++) {
        missing += lookup("www.t" + std::to_string(i) + ".net") != V(3);
    }
    EXPECT_EQ(missing, 0);

    // Each number is one past the last one added, so these names look like stored ones but must
    // not be found.
    EXPECT_EQ(lookup("host-6000.example.com"), nullptr);
    EXPECT_EQ(lookup("a.w2000.example.org"), nullptr);
    EXPECT_EQ(lookup("www.t2000.net"), nullptr);
}

} // namespace
