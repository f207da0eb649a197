// queue_test.cpp -- the middle element and the stable merge sort, checked
// against a reference order for every short length.
#include "core/zlv_core.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The link sits inside the item, so a queue threads through the items themselves and
// zlv_queue_data goes back from a link to its item. An item must keep its address while it is
// linked.
struct item_t {
    int key;
    int seq; // order of insertion, to see stability
    zlv_queue_t link;
};

// Compares by key alone: items with equal keys give 0 whatever their seq, so their order is left
// to the sort.
zlv_int_t
cmp_items(const zlv_queue_t *a, const zlv_queue_t *b)
{
    const item_t *x = zlv_queue_data(a, const item_t, link);
    const item_t *y = zlv_queue_data(b, const item_t, link);
    return x->key - y->key;
}

std::vector<item_t *>
walk(zlv_queue_t *h)
{
    std::vector<item_t *> out;
    for (zlv_queue_t *q = zlv_queue_head(h); q != zlv_queue_sentinel(h); q = zlv_queue_next(q)) {
        // For the last element q->next is the sentinel, so this also checks the back link of h.
        EXPECT_EQ(q->next->prev, q);
        out.push_back(zlv_queue_data(q, item_t, link));
    }
    EXPECT_EQ(zlv_queue_last(h)->next, h);
    return out;
}

// Takes the items by reference because their own links go into the queue; the vector must not be
// resized while h is in use.
void
build(zlv_queue_t *h, std::vector<item_t> &items)
{
    zlv_queue_init(h);
    for (auto &it : items) {
        zlv_queue_insert_tail(h, &it.link);
    }
}

TEST(QueueTest, MiddleIsElementHalfTheLength)
{
    for (int n = 0; n <= 9; n++) {
        std::vector<item_t> items(n);
        for (int i = 0; i < n; i++) {
            items[i].seq = i;
        }
        zlv_queue_t h;
        build(&h, items);

        zlv_queue_t *m = zlv_queue_middle(&h);
        if (n == 0) {
            // An empty queue has only the sentinel, which lies in no item_t, so zlv_queue_data
            // must not be applied to it.
            EXPECT_EQ(m, &h);
        } else {
            // Positions count from 0 and an even length takes the later of the two middles: n = 4
            // and n = 5 both give seq 2.
            EXPECT_EQ(zlv_queue_data(m, item_t, link)->seq, n / 2) << "n=" << n;
        }
    }
}

TEST(QueueTest, SortIsStableForEveryShortLength)
{
    // Keys with many repeats so that stability is exercised; several
    // patterns per length (sorted, reversed, repeating).
    for (int n = 0; n <= 33; n++) {
        for (int pattern = 0; pattern < 4; pattern++) {
            std::vector<item_t> items(n);
            for (int i = 0; i < n; i++) {
                int k;
                switch (pattern) {
                case 0:
                    k = i;
                    break;
                case 1:
                    k = n - i;
                    break;
                case 2:
                    // Gives 0, 2, 4, 1, 3 and then repeats, so equal keys start out five places
                    // apart.
                    k = (i * 7) % 5;
                    break;
                default:
                    // With all keys equal, the sorted queue must keep the insertion order exactly.
                    k = 3;
                    break;
                }
                items[i].key = k;
                items[i].seq = i;
            }

            std::vector<item_t> expect = items;
            std::stable_sort(expect.begin(), expect.end(),
                             [](const item_t &a, const item_t &b) { return a.key < b.key; });

            zlv_queue_t h;
            build(&h, items);
            zlv_queue_sort(&h, cmp_items);

            std::vector<item_t *> got = walk(&h);
            // Must be fatal, as the loop below indexes got up to n.
            ASSERT_EQ(got.size(), (size_t) n);
            for (int i = 0; i < n; i++) {
                EXPECT_EQ(got[i]->key, expect[i].key) << "n=" << n << " p=" << pattern;
                EXPECT_EQ(got[i]->seq, expect[i].seq) << "n=" << n << " p=" << pattern;
            }
        }
    }
}

TEST(QueueTest, SortOfEmptyOrSingleQueueChangesNothing)
{
    zlv_queue_t h;
    zlv_queue_init(&h);
    zlv_queue_sort(&h, cmp_items);
    EXPECT_TRUE(zlv_queue_empty(&h));
    EXPECT_EQ(h.next, &h);
    EXPECT_EQ(h.prev, &h);

    item_t one{5, 0, {}};
    zlv_queue_insert_head(&h, &one.link);
    zlv_queue_sort(&h, cmp_items);
    EXPECT_EQ(h.next, &one.link);
    EXPECT_EQ(h.prev, &one.link);
    EXPECT_EQ(one.link.next, &h);
    EXPECT_EQ(one.link.prev, &h);
}

TEST(QueueTest, SplitAndAddMoveElementsBetweenQueues)
{
    std::vector<item_t> items(5);
    for (int i = 0; i < 5; i++) {
        items[i].seq = i;
    }
    zlv_queue_t h, n;
    build(&h, items);

    // The cut element goes with the tail: h keeps seq 0 and 1, while n, not initialised before,
    // receives 2, 3 and 4.
    zlv_queue_split(&h, &items[2].link, &n);
    auto first = walk(&h);
    auto second = walk(&n);
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 3u);
    EXPECT_EQ(second[0]->seq, 2);

    // Appends behind the elements of h, so the original order returns.
    zlv_queue_add(&h, &n);
    auto all = walk(&h);
    ASSERT_EQ(all.size(), 5u);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(all[i]->seq, i);
    }

    zlv_queue_remove(&items[0].link);
    EXPECT_EQ(zlv_queue_data(zlv_queue_head(&h), item_t, link)->seq, 1);
}

} // namespace
