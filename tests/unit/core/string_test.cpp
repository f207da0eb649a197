// string_test.cpp -- the shared string operations: bounded copies,
// ASCII-only case folding, the searches and their bounds, the comparisons
// for host and file names, the string tree and the stable sort.
//
// Range-bounded searches run over heap copies of exactly the given size, so
// the address sanitizer reports any read past the range.
#include "core/zlv_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

u_char *
U(const char *s)
{
    return (u_char *) s;
}

int
sgn(zlv_int_t v)
{
    return (v > 0) - (v < 0);
}

zlv_log_t quiet_log;

} // namespace

TEST(String, CpystrnBounds)
{
    u_char buf[8];

    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(zlv_cpystrn(buf, U("abc"), 0), buf);
    EXPECT_EQ(buf[0], 'x');

    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(zlv_cpystrn(buf, U("abc"), 1), buf);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');

    memset(buf, 'x', sizeof(buf));
    u_char *p = zlv_cpystrn(buf, U("ab"), 8);
    EXPECT_EQ(p, buf + 2);
    EXPECT_STREQ((char *) buf, "ab");
    EXPECT_EQ(buf[3], 'x');

    memset(buf, 'x', sizeof(buf));
    p = zlv_cpystrn(buf, U("abcdefghijk"), 4);
    EXPECT_EQ(p, buf + 3);
    EXPECT_STREQ((char *) buf, "abc");
    EXPECT_EQ(buf[4], 'x');
}

TEST(String, StrnlenAndStrlow)
{
    EXPECT_EQ(zlv_strnlen(U("abc"), 10), 3u);
    EXPECT_EQ(zlv_strnlen(U("abc"), 2), 2u);
    EXPECT_EQ(zlv_strnlen(U(""), 5), 0u);

    u_char src[] = "AZaz@[`{\xC4\xE4";
    u_char dst[sizeof(src)];
    zlv_strlow(dst, src, sizeof(src));
    EXPECT_EQ(memcmp(dst, "azaz@[`{\xC4\xE4", sizeof(src)), 0);
}

TEST(String, CaseInsensitiveComparisons)
{
    struct {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"Host", "hOST", 0},
        {"abc", "abd", -1},
        {"abc", "ab", 1},
        {"", "", 0},
        // '_' sits between 'Z' and 'a': folding to lower case puts it below.
        {"_", "A", -1},
        // Only ASCII letters fold: '[' and '{' differ by the case bit.
        {"[", "{", -1},
        {"\xC4", "\xE4", -1},
        {"\xE4", "\xE4", 0},
    };

    for (const auto &c : cases) {
        EXPECT_EQ(sgn(zlv_strcasecmp(U(c.a), U(c.b))), c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(sgn(zlv_strncasecmp(U(c.a), U(c.b), 100)), c.sign) << c.a << " vs " << c.b;
    }

    EXPECT_EQ(zlv_strncasecmp(U("abcX"), U("ABCy"), 3), 0);
    EXPECT_EQ(zlv_strncasecmp(U("a"), U("b"), 0), 0);
    EXPECT_EQ(zlv_strcasecmp(U("a"), U("b")), 'a' - 'b');
}

TEST(String, ReverseComparisons)
{
    // n bytes from the start, walked from byte n-1 down to byte 0.
    EXPECT_EQ(zlv_rstrncmp(U("abX"), U("abY"), 2), 0);
    EXPECT_EQ(sgn(zlv_rstrncmp(U("xbc"), U("abc"), 3)), 1);
    EXPECT_EQ(sgn(zlv_rstrncmp(U("abc"), U("abd"), 3)), -1);
    EXPECT_EQ(zlv_rstrncmp(U("a"), U("b"), 0), 0);
    // The difference is the first one met from the end.
    EXPECT_EQ(zlv_rstrncmp(U("ax"), U("by"), 2), 'x' - 'y');

    EXPECT_EQ(zlv_rstrncasecmp(U("WWW.Example.COM"), U("www.example.com"), 15), 0);
    // Folding is to upper case: '_' is above 'A'.
    EXPECT_EQ(sgn(zlv_rstrncasecmp(U("_"), U("a"), 1)), 1);
    EXPECT_NE(zlv_rstrncasecmp(U("\xC4"), U("\xE4"), 1), 0);
}

TEST(String, Memn2cmp)
{
    struct {
        const char *a, *b;
        int sign;
    } cases[] = {
        {"ab", "abc", -1}, {"abc", "ab", 1}, {"abc", "abc", 0}, {"abd", "abc", 1},
        {"b", "abc", 1},   {"", "", 0},      {"", "a", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sgn(zlv_memn2cmp(U(c.a), U(c.b), strlen(c.a), strlen(c.b))), c.sign)
            << c.a << " vs " << c.b;
    }
    EXPECT_EQ(zlv_memn2cmp(U("ab"), U("abc"), 2, 3), -1);
    EXPECT_EQ(zlv_memn2cmp(U("abc"), U("ab"), 3, 2), 1);
}

TEST(String, DnsAndFileNameOrder)
{
    EXPECT_LT(zlv_dns_strcmp(U("a.b"), U("a-b")), 0);
    EXPECT_GT(zlv_dns_strcmp(U("a-b"), U("a.b")), 0);
    EXPECT_EQ(zlv_dns_strcmp(U("Example.COM"), U("example.com")), 0);
    EXPECT_LT(zlv_dns_strcmp(U("a"), U("a.b")), 0);
    EXPECT_EQ(zlv_dns_strcmp(U("a.b"), U("a-b")), ' ' - '-');

    // The function itself, also where a platform header maps the name.
    EXPECT_LT((zlv_filename_cmp) (U("a/b"), U("a-b"), 4), 0);
    EXPECT_GT((zlv_filename_cmp) (U("a-b"), U("a/b"), 4), 0);
    EXPECT_EQ((zlv_filename_cmp) (U("A/B"), U("a/b"), 4), 0);
    EXPECT_EQ((zlv_filename_cmp) (U("abX"), U("abY"), 2), 0);
    // A terminator still sorts below '/': the shorter name comes first.
    EXPECT_LT((zlv_filename_cmp) (U("a"), U("a/b"), 4), 0);
    EXPECT_EQ((zlv_filename_cmp) (U("ab"), U("ab"), 10), 0);
}

TEST(String, Strnstr)
{
    u_char s[] = "hello world";
    EXPECT_EQ(zlv_strnstr(s, (char *) "world", 11), s + 6);
    // The whole needle must lie within len bytes.
    EXPECT_EQ(zlv_strnstr(s, (char *) "world", 10), nullptr);
    EXPECT_EQ(zlv_strnstr(s, (char *) "o", 5), s + 4);
    EXPECT_EQ(zlv_strnstr(s, (char *) "o", 4), nullptr);
    EXPECT_EQ(zlv_strnstr(s, (char *) "h", 0), nullptr);
    EXPECT_EQ(zlv_strnstr(s, (char *) "xyz", 11), nullptr);
    // s1 ends at its terminator even when len is larger.
    EXPECT_EQ(zlv_strnstr(U("ab\0cd"), (char *) "cd", 5), nullptr);
}

TEST(String, StrstrnAndCase)
{
    u_char s[] = "Content-Type: text/html";
    // The needle is its first byte and n more.
    EXPECT_EQ(zlv_strstrn(s, (char *) "text", 3), s + 14);
    EXPECT_EQ(zlv_strstrn(s, (char *) "textX", 3), s + 14);
    EXPECT_EQ(zlv_strstrn(s, (char *) "TEXT", 3), nullptr);
    EXPECT_EQ(zlv_strstrn(s, (char *) "html!", 4), nullptr);
    // A match at the very start and one after false starts; the first
    // byte's later occurrences are each tried.
    EXPECT_EQ(zlv_strstrn(s, (char *) "Con", 2), s);
    u_char agent[] = "Mozilla/5.0 (Macintosh; Mac OS X 10_15) Safari/605.1";
    EXPECT_EQ(zlv_strstrn(agent, (char *) "Mac OS X", 7), agent + 24);
    EXPECT_EQ(zlv_strstrn(agent, (char *) "Safari/", 6), agent + 40);
    EXPECT_EQ(zlv_strstrn(agent, (char *) "MSIE ", 4), nullptr);
    EXPECT_EQ(zlv_strstrn(U(""), (char *) "a", 0), nullptr);

    EXPECT_EQ(zlv_strcasestrn(s, (char *) "TEXT/", 4), s + 14);
    EXPECT_EQ(zlv_strcasestrn(s, (char *) "content", 6), s);
    EXPECT_EQ(zlv_strcasestrn(s, (char *) "\xC3tml", 3), nullptr);
}

TEST(String, StrstrnOverlapping)
{
    u_char s[] = "aaab";
    EXPECT_EQ(zlv_strstrn(s, (char *) "ab", 1), s + 2);
    EXPECT_EQ(zlv_strcasestrn(s, (char *) "AB", 1), s + 2);
    EXPECT_EQ(zlv_strnstr(s, (char *) "ab", 4), s + 2);
    EXPECT_EQ(zlv_strnstr(s, (char *) "ab", 3), nullptr);
}

TEST(String, StrlcasestrnBounds)
{
    const std::string text = "xxBoundaryyy";
    struct {
        size_t range; // bytes of text searched
        const char *needle;
        long at; // -1: none
    } cases[] = {
        {12, "boundary", 2}, {10, "boundary", 2}, // ends exactly at last
        {9, "boundary", -1},                      // would cross last
        {12, "YYY", 9},      {11, "YYY", -1},
        {3, "boundary", -1}, // range shorter than the needle
        {0, "b", -1},        {1, "X", 0},
    };

    for (const auto &c : cases) {
        // An exact-size heap copy: any read past the range is reported.
        std::vector<u_char> hay(text.begin(), text.begin() + c.range);
        hay.shrink_to_fit();
        u_char *base = hay.data();
        size_t n = strlen(c.needle) - 1;
        u_char *r = zlv_strlcasestrn(base, base + c.range, U(c.needle), n);
        if (c.at < 0) {
            EXPECT_EQ(r, nullptr) << c.needle << " in " << c.range;
        } else {
            EXPECT_EQ(r, base + c.at) << c.needle << " in " << c.range;
        }
    }
}

TEST(String, ExplicitMemzero)
{
    u_char secret[32];
    memset(secret, 0x5a, sizeof(secret));
    zlv_explicit_memzero(secret, sizeof(secret));
    for (u_char b : secret) {
        EXPECT_EQ(b, 0);
    }
    zlv_explicit_memzero(nullptr, 0);
}

TEST(String, Pstrdup)
{
    zlv_pool_t *pool = zlv_create_pool(1024, &quiet_log);
    ASSERT_NE(pool, nullptr);
    zlv_str_t s = zlv_string("copy me");
    u_char *p = zlv_pstrdup(pool, &s);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, s.data);
    EXPECT_EQ(memcmp(p, "copy me", 7), 0);
    zlv_destroy_pool(pool);
}

namespace {

struct rec_t {
    int key;
    int order;
};

zlv_int_t
rec_cmp(const void *a, const void *b)
{
    return ((const rec_t *) a)->key - ((const rec_t *) b)->key;
}

} // namespace

TEST(String, SortIsStable)
{
    std::vector<rec_t> v;
    unsigned seed = 12345;
    for (int i = 0; i < 300; i++) {
        seed = seed * 1103515245 + 12345;
        v.push_back({(int) ((seed >> 16) % 7), i});
    }

    zlv_sort(v.data(), v.size(), sizeof(rec_t), rec_cmp);

    for (size_t i = 1; i < v.size(); i++) {
        ASSERT_LE(v[i - 1].key, v[i].key);
        if (v[i - 1].key == v[i].key) {
            ASSERT_LT(v[i - 1].order, v[i].order) << "equal keys lost their order";
        }
    }

    rec_t one = {3, 0};
    zlv_sort(&one, 1, sizeof(rec_t), rec_cmp);
    zlv_sort(nullptr, 0, sizeof(rec_t), rec_cmp);
    EXPECT_EQ(one.key, 3);
}

namespace {

struct str_tree_fixture {
    zlv_rbtree_t tree;
    zlv_rbtree_node_t sentinel;
    std::vector<zlv_str_node_t> nodes;

    explicit str_tree_fixture(size_t n) : nodes(n)
    {
        zlv_rbtree_init(&tree, &sentinel, zlv_str_rbtree_insert_value);
    }
};

} // namespace

TEST(String, StrRbtreeLookup)
{
    // Colliding hashes force the length and byte comparisons.
    const struct {
        const char *name;
        uint32_t hash;
    } entries[] = {
        {"alpha", 7}, {"beta", 7},  {"alphb", 7}, {"al", 7},
        {"gamma", 3}, {"delta", 9}, {"", 7},      {"zeta", 0xffffffff},
    };
    const size_t n = sizeof(entries) / sizeof(entries[0]);

    str_tree_fixture f(n);
    for (size_t i = 0; i < n; i++) {
        f.nodes[i].node.key = entries[i].hash;
        f.nodes[i].str.len = strlen(entries[i].name);
        f.nodes[i].str.data = f.nodes[i].str.len ? U(entries[i].name) : nullptr;
        zlv_rbtree_insert(&f.tree, &f.nodes[i].node);
    }

    for (size_t i = 0; i < n; i++) {
        zlv_str_t name = {strlen(entries[i].name), U(entries[i].name)};
        EXPECT_EQ(zlv_str_rbtree_lookup(&f.tree, &name, entries[i].hash), &f.nodes[i])
            << entries[i].name;
    }

    zlv_str_t missing = zlv_string("alphc");
    EXPECT_EQ(zlv_str_rbtree_lookup(&f.tree, &missing, 7), nullptr);
    zlv_str_t wrong_hash = zlv_string("alpha");
    EXPECT_EQ(zlv_str_rbtree_lookup(&f.tree, &wrong_hash, 8), nullptr);
}
