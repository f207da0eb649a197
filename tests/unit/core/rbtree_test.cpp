// rbtree_test.cpp -- the red-black tree against a reference multiset, with
// the red-black invariants checked after every insert and delete, and the
// ordering rules of the key and timer insert handlers.
#include "core/zlv_core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

struct tree_fixture {
    zlv_rbtree_t tree;
    zlv_rbtree_node_t sentinel;

    explicit tree_fixture(zlv_rbtree_insert_pt insert)
    {
        zlv_rbtree_init(&tree, &sentinel, insert);
    }

    // In-order keys through zlv_rbtree_next from the minimum.
    std::vector<zlv_rbtree_node_t *>
    walk()
    {
        std::vector<zlv_rbtree_node_t *> out;
        if (tree.root == &sentinel) {
            return out;
        }
        for (zlv_rbtree_node_t *n = zlv_rbtree_min(tree.root, &sentinel); n;
             n = zlv_rbtree_next(&tree, n)) {
            out.push_back(n);
        }
        return out;
    }
};

// Returns the black height of the subtree, checking colours, parent links
// and the local key order along the way.
int
check_subtree(const tree_fixture &f, zlv_rbtree_node_t *n, zlv_rbtree_node_t *parent, size_t *count)
{
    if (n == &f.sentinel) {
        return 1;
    }
    (*count)++;
    EXPECT_EQ(n->parent, parent);
    if (zlv_rbt_is_red(n)) {
        EXPECT_TRUE(zlv_rbt_is_black(n->left)) << "red node with red left child";
        EXPECT_TRUE(zlv_rbt_is_black(n->right)) << "red node with red right child";
    }
    if (n->left != &f.sentinel) {
        EXPECT_LE(n->left->key, n->key);
    }
    if (n->right != &f.sentinel) {
        EXPECT_GE(n->right->key, n->key);
    }
    int lh = check_subtree(f, n->left, n, count);
    int rh = check_subtree(f, n->right, n, count);
    EXPECT_EQ(lh, rh) << "black heights differ below key " << n->key;
    return lh + (zlv_rbt_is_black(n) ? 1 : 0);
}

void
check_invariants(const tree_fixture &f, size_t expected_count)
{
    EXPECT_TRUE(zlv_rbt_is_black(&f.sentinel));
    if (f.tree.root == &f.sentinel) {
        EXPECT_EQ(expected_count, 0u);
        return;
    }
    EXPECT_TRUE(zlv_rbt_is_black(f.tree.root));
    size_t count = 0;
    check_subtree(f, f.tree.root, nullptr, &count);
    EXPECT_EQ(count, expected_count);
}

} // namespace

TEST(Rbtree, RandomAgainstMultiset)
{
    constexpr size_t kNodes = 600;
    std::vector<zlv_rbtree_node_t> nodes(kNodes);
    std::vector<size_t> in_tree, out_of_tree;
    for (size_t i = 0; i < kNodes; i++) {
        out_of_tree.push_back(i);
    }

    tree_fixture f(zlv_rbtree_insert_value);
    std::multiset<zlv_rbtree_key_t> ref;
    std::mt19937_64 rng(20240601);

    for (int step = 0; step < 6000; step++) {
        bool insert = in_tree.empty() || (!out_of_tree.empty() && rng() % 100 < 55);

        if (insert) {
            size_t pick = rng() % out_of_tree.size();
            size_t idx = out_of_tree[pick];
            out_of_tree.erase(out_of_tree.begin() + pick);

            // A narrow key range gives many duplicates; a few huge keys
            // check that the comparison is unsigned.
            nodes[idx].key = (rng() % 10 == 0) ? UINT64_MAX - rng() % 3 : rng() % 50;
            zlv_rbtree_insert(&f.tree, &nodes[idx]);
            ref.insert(nodes[idx].key);
            in_tree.push_back(idx);

        } else {
            size_t pick = rng() % in_tree.size();
            size_t idx = in_tree[pick];
            in_tree.erase(in_tree.begin() + pick);

            ref.erase(ref.find(nodes[idx].key));
            zlv_rbtree_delete(&f.tree, &nodes[idx]);
            EXPECT_EQ(nodes[idx].key, 0u);
            EXPECT_EQ(nodes[idx].left, nullptr);
            EXPECT_EQ(nodes[idx].right, nullptr);
            EXPECT_EQ(nodes[idx].parent, nullptr);
            out_of_tree.push_back(idx);
        }

        check_invariants(f, ref.size());

        std::vector<zlv_rbtree_key_t> got;
        for (zlv_rbtree_node_t *n : f.walk()) {
            got.push_back(n->key);
        }
        ASSERT_EQ(got, std::vector<zlv_rbtree_key_t>(ref.begin(), ref.end())) << "step " << step;
        if (::testing::Test::HasFailure()) {
            FAIL() << "invariants broken at step " << step;
        }
    }
}

TEST(Rbtree, EqualKeysKeepInsertionOrder)
{
    std::vector<zlv_rbtree_node_t> nodes(64);
    tree_fixture f(zlv_rbtree_insert_value);

    for (size_t i = 0; i < nodes.size(); i++) {
        nodes[i].key = (i % 3 == 0) ? 5 : 9;
        nodes[i].data = (u_char) i;
        zlv_rbtree_insert(&f.tree, &nodes[i]);
    }
    // Deleting some of them must not reorder the rest.
    for (size_t i = 0; i < nodes.size(); i += 7) {
        zlv_rbtree_delete(&f.tree, &nodes[i]);
    }

    int last_data = -1;
    zlv_rbtree_key_t last_key = 0;
    for (zlv_rbtree_node_t *n : f.walk()) {
        if (n->key != last_key) {
            last_data = -1;
            last_key = n->key;
        }
        EXPECT_GT((int) n->data, last_data) << "equal keys out of insertion order";
        last_data = n->data;
    }
}

TEST(Rbtree, TimerKeysAcrossTheWrap)
{
    // Times in order, crossing the wrap of the 64-bit millisecond clock.
    std::vector<zlv_rbtree_key_t> times;
    for (int i = 0; i < 40; i++) {
        times.push_back(UINT64_MAX - 200 + (zlv_rbtree_key_t) i * 10);
    }
    ASSERT_LT(times.back(), times.front()) << "the sequence must wrap";

    std::vector<zlv_rbtree_node_t> nodes(times.size());
    std::vector<size_t> order(times.size());
    for (size_t i = 0; i < order.size(); i++) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(7));

    tree_fixture f(zlv_rbtree_insert_timer_value);
    for (size_t i : order) {
        nodes[i].key = times[i];
        zlv_rbtree_insert(&f.tree, &nodes[i]);
    }

    std::vector<zlv_rbtree_node_t *> got = f.walk();
    ASSERT_EQ(got.size(), nodes.size());
    for (size_t i = 0; i < nodes.size(); i++) {
        EXPECT_EQ(got[i], &nodes[i]) << "timer " << i << " out of time order";
    }

    // The earliest timer is the minimum even though its key is the largest.
    EXPECT_EQ(zlv_rbtree_min(f.tree.root, &f.sentinel), &nodes[0]);
}

TEST(Rbtree, OnlyNodeAndSuccessorEnds)
{
    tree_fixture f(zlv_rbtree_insert_value);
    zlv_rbtree_node_t a{}, b{};

    a.key = 1;
    zlv_rbtree_insert(&f.tree, &a);
    EXPECT_EQ(f.tree.root, &a);
    EXPECT_EQ(a.parent, nullptr);
    EXPECT_TRUE(zlv_rbt_is_black(&a));
    EXPECT_EQ(zlv_rbtree_next(&f.tree, &a), nullptr);

    b.key = 0;
    zlv_rbtree_insert(&f.tree, &b);
    EXPECT_EQ(zlv_rbtree_next(&f.tree, &b), &a);
    EXPECT_EQ(zlv_rbtree_next(&f.tree, &a), nullptr);

    zlv_rbtree_delete(&f.tree, &a);
    zlv_rbtree_delete(&f.tree, &b);
    EXPECT_EQ(f.tree.root, &f.sentinel);
    EXPECT_TRUE(zlv_rbt_is_black(&f.sentinel));

    // And the tree is usable again.
    zlv_rbtree_insert(&f.tree, &a);
    EXPECT_EQ(f.tree.root, &a);
    zlv_rbtree_delete(&f.tree, &a);
    EXPECT_EQ(f.tree.root, &f.sentinel);
}

namespace {

// A record of a keyed tree: a small key shared by many records, told apart
// by `id`.
struct keyed_record {
    zlv_rbtree_node_t node;
    uint32_t id;
};

void
keyed_insert(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node, zlv_rbtree_node_t *sentinel)
{
    zlv_rbtree_insert_keyed(temp, node, sentinel, [](zlv_rbtree_node_t *n, zlv_rbtree_node_t *t) {
        return ((keyed_record *) n)->id < ((keyed_record *) t)->id;
    });
}

keyed_record *
keyed_find(const zlv_rbtree_t *tree, uint32_t id)
{
    return (keyed_record *) zlv_rbtree_lookup_keyed(tree, id % 5, [&](zlv_rbtree_node_t *n) {
        uint32_t other = ((keyed_record *) n)->id;
        return id < other ? -1 : id > other ? 1 : 0;
    });
}

} // namespace

TEST(Rbtree, KeyedLookupFindsWhatTheKeyedInsertPlaced)
{
    // Odd ids go in, in shuffled order; even ids are never there. Five keys
    // only, so nearly every step of a look-up is decided by the ids.
    std::vector<keyed_record> records(300);
    std::vector<size_t> order(records.size());
    for (size_t i = 0; i < records.size(); i++) {
        records[i].id = (uint32_t) (2 * i + 1);
        records[i].node.key = records[i].id % 5;
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(11));

    tree_fixture f(keyed_insert);
    for (size_t i : order) {
        zlv_rbtree_insert(&f.tree, &records[i].node);
    }
    check_invariants(f, records.size());

    for (const keyed_record &r : records) {
        EXPECT_EQ(keyed_find(&f.tree, r.id), &r) << r.id;
        EXPECT_EQ(keyed_find(&f.tree, r.id + 1), nullptr) << r.id + 1;
    }
    EXPECT_EQ(keyed_find(&f.tree, 0), nullptr);

    // In order: by key, then by id.
    std::vector<zlv_rbtree_node_t *> got = f.walk();
    for (size_t i = 1; i < got.size(); i++) {
        auto *a = (keyed_record *) got[i - 1];
        auto *b = (keyed_record *) got[i];
        EXPECT_TRUE(a->node.key < b->node.key || (a->node.key == b->node.key && a->id < b->id));
    }
}

TEST(Rbtree, SharedTreeHoldsNoHandler)
{
    // A tree of a shared zone is inserted into with the caller's handler
    // and never records it.
    zlv_rbtree_t tree;
    zlv_rbtree_node_t sentinel;
    zlv_rbtree_init_shared(&tree, &sentinel);
    EXPECT_EQ(tree.insert, nullptr);
    EXPECT_EQ(tree.root, &sentinel);

    std::vector<keyed_record> records(40);
    for (size_t i = 0; i < records.size(); i++) {
        records[i].id = (uint32_t) (records.size() - i);
        records[i].node.key = records[i].id % 5;
        zlv_rbtree_insert_with(&tree, &records[i].node, keyed_insert);
    }
    EXPECT_EQ(tree.insert, nullptr);

    for (const keyed_record &r : records) {
        EXPECT_EQ(keyed_find(&tree, r.id), &r);
    }
}
