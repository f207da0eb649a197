// radix_tree_test.cpp -- longest-prefix tables for IPv4 and IPv6, the
// busy and missing results of insert and delete, node reuse, preallocation,
// and a randomised comparison with a brute-force prefix matcher.
#include "core/zlv_core.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

// Both the answer of a find that matches nothing and the value held by a node without a prefix, so
// it cannot serve as a stored value.
constexpr uintptr_t kNone = ZLV_RADIX_NO_VALUE;

zlv_log_t quiet_log;

// Gives each test a fresh pool. The trees are created in it and are not released one by one;
// destroying the pool ends their life.
struct radix_fixture : ::testing::Test {
    zlv_pool_t *pool = nullptr;

    void
    SetUp() override
    {
        pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &quiet_log);
        ASSERT_NE(pool, nullptr);
    }
    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }
};

// Puts the first octet in the top byte: ip(10, 1, 0, 0) is 0x0a010000. Each part must be at most
// 255, or it would spill into its neighbour.
constexpr uint32_t
ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return (a << 24) | (b << 16) | (c << 8) | d;
}

constexpr uint32_t
prefix_mask(unsigned bits)
{
    // Zero is handled apart because shifting a 32-bit value by 32 is undefined. 12 bits give
    // 0xfff00000.
    return bits == 0 ? 0 : (uint32_t) (0xffffffffu << (32 - bits));
}

struct v6_t {
    u_char b[16];
};

// Parses a few hex groups, the rest zero: {0x2001, 0x0db8} -> 2001:db8::.
v6_t
v6(std::initializer_list<uint16_t> groups)
{
    // Zeroed first, so groups left out read as zero. At most eight groups fit.
    v6_t a{};
    size_t i = 0;
    for (uint16_t g : groups) {
        // The high byte goes first, which gives network order: 0x2001 becomes 0x20, 0x01.
        a.b[i++] = (u_char) (g >> 8);
        a.b[i++] = (u_char) g;
    }
    return a;
}

// Hands out up to eight bits to each byte in turn: 10 bits give 0xff, then 0xc0, then zeros. As
// take never exceeds bits, the unsigned subtraction cannot wrap.
v6_t
v6_mask(unsigned bits)
{
    v6_t m{};
    for (unsigned i = 0; i < 16; i++) {
        unsigned take = bits >= 8 ? 8 : bits;
        m.b[i] = (u_char) (take ? 0xff << (8 - take) : 0);
        bits -= take;
    }
    return m;
}

// Counts the root too, so a tree with no other nodes gives 1.
size_t
count_nodes(zlv_radix_node_t *n)
{
    return n ? 1 + count_nodes(n->left) + count_nodes(n->right) : 0;
}

void
collect_nodes(zlv_radix_node_t *n, std::vector<zlv_radix_node_t *> *out)
{
    if (n) {
        out->push_back(n);
        collect_nodes(n->left, out);
        collect_nodes(n->right, out);
    }
}

} // namespace

using RadixTree = radix_fixture;

TEST_F(RadixTree, LongestPrefix32)
{
    zlv_radix_tree_t *t = zlv_radix_tree_create(pool, 0);
    ASSERT_NE(t, nullptr);

    const struct {
        uint32_t key;
        unsigned bits;
        uintptr_t value;
    } prefixes[] = {
        {ip(10, 0, 0, 0), 8, 1},       {ip(10, 1, 0, 0), 16, 2}, {ip(192, 168, 1, 0), 24, 3},
        {ip(192, 168, 1, 128), 25, 4}, {ip(1, 2, 3, 4), 32, 5},  {ip(128, 0, 0, 0), 1, 6},
    };
    for (const auto &p : prefixes) {
        ASSERT_EQ(zlv_radix32tree_insert(t, p.key, prefix_mask(p.bits), p.value), ZLV_OK);
    }

    const struct {
        uint32_t addr;
        uintptr_t want;
    } finds[] = {
        {ip(10, 1, 2, 3), 2},    {ip(10, 2, 3, 4), 1},      {ip(11, 0, 0, 1), kNone},
        {ip(192, 168, 1, 1), 3}, {ip(192, 168, 1, 200), 4}, {ip(192, 168, 2, 1), 6},
        {ip(1, 2, 3, 4), 5},     {ip(1, 2, 3, 5), kNone},   {ip(255, 255, 255, 255), 6},
        {ip(0, 0, 0, 0), kNone},
    };
    for (const auto &f : finds) {
        EXPECT_EQ(zlv_radix32tree_find(t, f.addr), f.want) << std::hex << f.addr;
    }

    // A default route lives at the root.
    ASSERT_EQ(zlv_radix32tree_insert(t, 0, 0, 9), ZLV_OK);
    EXPECT_EQ(zlv_radix32tree_find(t, ip(11, 0, 0, 1)), 9u);
    EXPECT_EQ(zlv_radix32tree_find(t, ip(10, 1, 2, 3)), 2u);
}

// One tree is carried through all the steps, and each expectation depends on the inserts and
// deletes before it.
TEST_F(RadixTree, BusyAndMissing32)
{
    zlv_radix_tree_t *t = zlv_radix_tree_create(pool, 0);
    ASSERT_NE(t, nullptr);

    uint32_t net8 = ip(10, 0, 0, 0), net16 = ip(10, 1, 0, 0);

    EXPECT_EQ(zlv_radix32tree_insert(t, net8, prefix_mask(8), 1), ZLV_OK);
    EXPECT_EQ(zlv_radix32tree_insert(t, net8, prefix_mask(8), 7), ZLV_BUSY);
    EXPECT_EQ(zlv_radix32tree_find(t, net8), 1u) << "a busy insert must not overwrite";
    EXPECT_EQ(zlv_radix32tree_insert(t, net16, prefix_mask(16), 2), ZLV_OK);

    // A node on the path of 10.1/16 that holds no prefix.
    EXPECT_EQ(zlv_radix32tree_delete(t, ip(10, 0, 0, 0), prefix_mask(12)), ZLV_ERROR);
    // Nothing at all there.
    EXPECT_EQ(zlv_radix32tree_delete(t, ip(172, 16, 0, 0), prefix_mask(12)), ZLV_ERROR);
    // The root node exists from the start, but an existing node without a value still counts as
    // missing.
    EXPECT_EQ(zlv_radix32tree_delete(t, 0, 0), ZLV_ERROR) << "the root has no value";

    // An inner prefix loses its value and keeps its children.
    EXPECT_EQ(zlv_radix32tree_delete(t, net8, prefix_mask(8)), ZLV_OK);
    EXPECT_EQ(zlv_radix32tree_find(t, ip(10, 2, 3, 4)), kNone);
    EXPECT_EQ(zlv_radix32tree_find(t, ip(10, 1, 2, 3)), 2u);
    EXPECT_EQ(zlv_radix32tree_delete(t, net8, prefix_mask(8)), ZLV_ERROR);

    // A leaf goes, with every ancestor left empty: back to the bare root.
    EXPECT_EQ(zlv_radix32tree_delete(t, net16, prefix_mask(16)), ZLV_OK);
    EXPECT_EQ(zlv_radix32tree_delete(t, net16, prefix_mask(16)), ZLV_ERROR);
    EXPECT_EQ(count_nodes(t->root), 1u);
    EXPECT_NE(t->free, nullptr);

    // Freed nodes are reused before a page is cut further.
    char *start = t->start;
    EXPECT_EQ(zlv_radix32tree_insert(t, net16, prefix_mask(16), 3), ZLV_OK);
    // 10/8 lies on the path to 10.1/16, so the tree had 16 nodes below the root. The new insert
    // needs the same number, which uses up the free list exactly and leaves t->start where it was.
    EXPECT_EQ(t->free, nullptr);
    EXPECT_EQ(t->start, start);
    EXPECT_EQ(zlv_radix32tree_find(t, ip(10, 1, 9, 9)), 3u);

    // The root's own value can be set and cleared, never the node.
    EXPECT_EQ(zlv_radix32tree_insert(t, 0, 0, 4), ZLV_OK);
    EXPECT_EQ(zlv_radix32tree_insert(t, 0, 0, 4), ZLV_BUSY);
    EXPECT_EQ(zlv_radix32tree_delete(t, 0, 0), ZLV_OK);
    EXPECT_EQ(zlv_radix32tree_delete(t, 0, 0), ZLV_ERROR);
    EXPECT_EQ(zlv_radix32tree_find(t, ip(11, 0, 0, 0)), kNone);

    // Full-length prefixes.
    EXPECT_EQ(zlv_radix32tree_insert(t, 0xffffffff, 0xffffffff, 8), ZLV_OK);
    EXPECT_EQ(zlv_radix32tree_find(t, 0xffffffff), 8u);
    // Differs from the stored address in the last bit only, so a match here would mean that the
    // deepest level was ignored.
    EXPECT_EQ(zlv_radix32tree_find(t, 0xfffffffe), kNone);
    EXPECT_EQ(zlv_radix32tree_delete(t, 0xffffffff, 0xffffffff), ZLV_OK);
    EXPECT_EQ(zlv_radix32tree_find(t, 0xffffffff), kNone);
}

TEST_F(RadixTree, PreallocationFillsOnePage)
{
    if (zlv_pagesize != 4096) {
        GTEST_SKIP() << "the counts below are for 4096-byte pages";
    }

    // With -1 the tree picks the number of preallocated levels itself; the checks below expect as
    // many full levels as fit in one page.
    zlv_radix_tree_t *t = zlv_radix_tree_create(pool, -1);
    ASSERT_NE(t, nullptr);

    std::vector<zlv_radix_node_t *> all;
    collect_nodes(t->root, &all);
    // Six full levels below the root: 2 + 4 + 8 + 16 + 32 + 64 = 126. The root is collected too,
    // hence the subtraction.
    EXPECT_EQ(all.size() - 1, 126u);

    // Clearing the low 12 bits gives the page address; the root's page is the one that every node
    // must share.
    uintptr_t page = (uintptr_t) t->root & ~(uintptr_t) 4095;
    for (zlv_radix_node_t *n : all) {
        EXPECT_EQ((uintptr_t) n & ~(uintptr_t) 4095, page) << "top levels span pages";
        EXPECT_EQ(n->value, kNone);
    }
    EXPECT_EQ(zlv_radix32tree_find(t, ip(10, 0, 0, 1)), kNone);

    // A preallocated node takes a value without growing the tree.
    EXPECT_EQ(zlv_radix32tree_insert(t, ip(16, 0, 0, 0), prefix_mask(4), 1), ZLV_OK);
    EXPECT_EQ(count_nodes(t->root), 127u);
    EXPECT_EQ(zlv_radix32tree_find(t, ip(31, 255, 0, 0)), 1u);

    // A preallocated leaf without a value is not a prefix to delete.
    EXPECT_EQ(zlv_radix32tree_delete(t, ip(64, 0, 0, 0), prefix_mask(6)), ZLV_ERROR);
    EXPECT_EQ(count_nodes(t->root), 127u);

    // Explicit level counts.
    zlv_radix_tree_t *t2 = zlv_radix_tree_create(pool, 2);
    ASSERT_NE(t2, nullptr);
    // The root and two full levels: 1 + 2 + 4.
    EXPECT_EQ(count_nodes(t2->root), 7u);
}

TEST_F(RadixTree, LongestPrefix128)
{
    zlv_radix_tree_t *t = zlv_radix_tree_create(pool, -1);
    ASSERT_NE(t, nullptr);

    const struct {
        v6_t key;
        unsigned bits;
        uintptr_t value;
    } prefixes[] = {
        {v6({0x2001, 0x0db8}), 32, 1},
        {v6({0x2001, 0x0db8, 0x0001}), 48, 2},
        {v6({0, 0, 0, 0, 0, 0, 0, 1}), 128, 3},
        {v6({0xfe80}), 10, 4},
        {v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}), 128, 5},
    };
    for (auto p : prefixes) {
        v6_t m = v6_mask(p.bits);
        ASSERT_EQ(zlv_radix128tree_insert(t, p.key.b, m.b, p.value), ZLV_OK);
        // The second insert must leave the first value alone; the look-ups below would return 99
        // if it did not.
        EXPECT_EQ(zlv_radix128tree_insert(t, p.key.b, m.b, 99), ZLV_BUSY);
    }

    // The 10-bit prefix ends inside the second byte: 0xfebf shares its first ten bits with 0xfe80,
    // while 0xfec0 differs in the tenth.
    const struct {
        v6_t addr;
        uintptr_t want;
    } finds[] = {
        {v6({0x2001, 0x0db8, 0x0001, 0x0002}), 2},
        {v6({0x2001, 0x0db8, 0x0002}), 1},
        {v6({0x2001, 0x0db9}), kNone},
        {v6({0, 0, 0, 0, 0, 0, 0, 1}), 3},
        {v6({0, 0, 0, 0, 0, 0, 0, 2}), kNone},
        {v6({0xfebf, 0x1234}), 4},
        {v6({0xfec0}), kNone},
        {v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff}), 5},
        {v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xfffe}), kNone},
    };
    for (auto f : finds) {
        EXPECT_EQ(zlv_radix128tree_find(t, f.addr.b), f.want);
    }

    // A zero-length mask makes this the default route, so addresses that matched nothing now give
    // 7.
    v6_t zero{}, none = v6_mask(0);
    ASSERT_EQ(zlv_radix128tree_insert(t, zero.b, none.b, 7), ZLV_OK);
    EXPECT_EQ(zlv_radix128tree_find(t, v6({0x2001, 0x0db9}).b), 7u);

    v6_t p48 = v6({0x2001, 0x0db8, 0x0001}), m48 = v6_mask(48);
    EXPECT_EQ(zlv_radix128tree_delete(t, p48.b, m48.b), ZLV_OK);
    EXPECT_EQ(zlv_radix128tree_delete(t, p48.b, m48.b), ZLV_ERROR);
    // Without the /48 the look-up falls back to the enclosing /32.
    EXPECT_EQ(zlv_radix128tree_find(t, v6({0x2001, 0x0db8, 0x0001, 0x0002}).b), 1u);

    v6_t all = v6({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff});
    v6_t m128 = v6_mask(128);
    EXPECT_EQ(zlv_radix128tree_delete(t, all.b, m128.b), ZLV_OK);
    EXPECT_EQ(zlv_radix128tree_find(t, all.b), 7u);
    EXPECT_EQ(zlv_radix128tree_delete(t, all.b, m128.b), ZLV_ERROR);

    v6_t missing = v6({0x3fff}), m16 = v6_mask(16);
    // A find for this address would give 7 from the default route, but a delete needs the exact
    // prefix.
    EXPECT_EQ(zlv_radix128tree_delete(t, missing.b, m16.b), ZLV_ERROR);
}

// Random prefixes and addresses against a brute-force longest match, through
// inserts and then deletes.
TEST_F(RadixTree, RandomAgainstBruteForce32)
{
    zlv_radix_tree_t *t = zlv_radix_tree_create(pool, -1);
    ASSERT_NE(t, nullptr);

    // The fixed seed makes the engine give the same numbers on each run, so a failure can be
    // repeated.
    std::mt19937 rng(99);
    std::map<std::pair<uint32_t, unsigned>, uintptr_t> ref; // (network, bits) -> value

    auto brute = [&](uint32_t addr) {
        uintptr_t best = kNone;
        // Starts below zero so that a zero-length prefix can still win. The lengths are cast to
        // int because an unsigned comparison would turn -1 into the largest value.
        int best_bits = -1;
        for (const auto &[k, v] : ref) {
            if ((addr & prefix_mask(k.second)) == k.first && (int) k.second > best_bits) {
                best = v;
                best_bits = (int) k.second;
            }
        }
        return best;
    };

    // Addresses drawn near a few bases so that prefixes nest.
    const uint32_t bases[] = {ip(10, 0, 0, 0), ip(192, 168, 0, 0), ip(172, 16, 0, 0), 0};
    // The shift sets how far an address strays from its base: a shift of 24 changes only the last
    // octet, a shift of 0 can change all 32 bits.
    auto random_addr = [&]() { return bases[rng() % 4] ^ (rng() >> (rng() % 32)); };

    for (int i = 0; i < 400; i++) {
        unsigned bits = rng() % 33;
        // Host bits are cleared because brute compares a masked address with the stored network
        // for equality.
        uint32_t net = random_addr() & prefix_mask(bits);
        uintptr_t value = (uintptr_t) i;
        zlv_int_t rc = zlv_radix32tree_insert(t, net, prefix_mask(bits), value);
        // Short prefixes repeat often. A repeat must be refused, and ref keeps its first value
        // just as the tree should.
        if (ref.count({net, bits})) {
            EXPECT_EQ(rc, ZLV_BUSY);
        } else {
            EXPECT_EQ(rc, ZLV_OK);
            ref[{net, bits}] = value;
        }
    }

    auto check_lookups = [&]() {
        for (int i = 0; i < 3000; i++) {
            uint32_t addr = random_addr();
            // A fatal failure leaves only this lambda; the test goes on after the call.
            ASSERT_EQ(zlv_radix32tree_find(t, addr), brute(addr)) << std::hex << addr;
        }
    };
    check_lookups();

    // The keys are copied out because the loop below erases from ref, and the reinsertion needs
    // the deleted ones again.
    std::vector<std::pair<uint32_t, unsigned>> keys;
    for (const auto &[k, v] : ref) {
        keys.push_back(k);
    }
    // Deletes every second prefix, so survivors are left both above and below the removed ones.
    for (size_t i = 0; i < keys.size(); i += 2) {
        EXPECT_EQ(zlv_radix32tree_delete(t, keys[i].first, prefix_mask(keys[i].second)), ZLV_OK);
        ref.erase(keys[i]);
    }
    check_lookups();

    // Reinsert into freed nodes and check once more.
    for (size_t i = 0; i < keys.size(); i += 4) {
        // Multiples of 4 are among the even indexes just deleted, so no insert can be busy. Values
        // from 1000 up differ from the first round's 0 to 399, so a stale value would show.
        EXPECT_EQ(zlv_radix32tree_insert(t, keys[i].first, prefix_mask(keys[i].second), 1000 + i),
                  ZLV_OK);
        ref[keys[i]] = 1000 + i;
    }
    check_lookups();
}
