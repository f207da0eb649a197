// array_test.cpp -- array growth in place and by copying, push_n sizing and
// giving storage back.
#include "core/zlv_core.h"

#include <gtest/gtest.h>

namespace {

// Checks how a pool-backed array grows, refuses and releases storage by comparing its fields, and
// often the pool's d.last, before and after a call. Each test runs on a new pool. fill() pushes 0,
// 1, 2 and so on, and expect_contents() looks for that same sequence, so an element lost or moved
// by growth shows up. Growth in place needs the storage to be the last piece of the pool, so tests
// allocate one byte behind it when they want a copy.
class ArrayTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        log.log_level = ZLV_LOG_ERR;
        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }

    // Values start at 0 whatever the array already holds, so the result matches expect_contents()
    // only for an array that was empty.
    void
    fill(zlv_array_t *a, int n)
    {
        for (int i = 0; i < n; i++) {
            auto *e = (int *) zlv_array_push(a);
            ASSERT_NE(e, nullptr);
            *e = i;
        }
    }

    void
    expect_contents(zlv_array_t *a, int n)
    {
        // The count is asserted first so that the loop cannot read past the elements. A failed
        // assertion leaves this helper only, and the calling test goes on.
        ASSERT_EQ(a->nelts, (zlv_uint_t) n);
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(((int *) a->elts)[i], i);
        }
    }

    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
};

TEST_F(ArrayTest, GrowsInPlaceWhenItsStorageIsTheLastPiece)
{
    zlv_array_t *a = zlv_array_create(pool, 4, sizeof(int));
    ASSERT_NE(a, nullptr);
    fill(a, 4);
    void *elts = a->elts;

    auto *e = (int *) zlv_array_push(a);
    ASSERT_NE(e, nullptr);
    *e = 4;

    EXPECT_EQ(a->elts, elts);
    // Growth in place adds just the slot needed, 4 to 5, and moves the pool's end along with it.
    EXPECT_EQ(a->nalloc, 5u);
    EXPECT_EQ(pool->d.last, (u_char *) elts + 5 * sizeof(int));
    expect_contents(a, 5);
}

TEST_F(ArrayTest, DoublesByCopyingOtherwise)
{
    zlv_array_t *a = zlv_array_create(pool, 4, sizeof(int));
    ASSERT_NE(a, nullptr);
    fill(a, 4);
    void *elts = a->elts;

    // This byte now follows the storage, so the next push cannot extend it and doubles the
    // capacity from 4 to 8 elsewhere.
    ASSERT_NE(zlv_pnalloc(pool, 1), nullptr);

    auto *e = (int *) zlv_array_push(a);
    ASSERT_NE(e, nullptr);
    *e = 4;

    EXPECT_NE(a->elts, elts);
    EXPECT_EQ(a->nalloc, 8u);
    expect_contents(a, 5);
}

TEST_F(ArrayTest, NoInPlaceGrowthWhenTheFirstBlockIsFull)
{
    // Place the array so that its storage ends exactly at the block's end.
    ASSERT_EQ((uintptr_t) pool->d.last % ZLV_POOL_ALIGNMENT, 0u);
    ASSERT_EQ((uintptr_t) pool->d.end % ZLV_POOL_ALIGNMENT, 0u);
    size_t room = (size_t) (pool->d.end - pool->d.last);
    // The filler leaves room for exactly the record and four ints. With 4000 bytes of room and a
    // 40-byte record it would take 4000 - 40 - 16 = 3944. Alignment padding would upset this sum,
    // hence the checks above.
    ASSERT_NE(zlv_pnalloc(pool, room - sizeof(zlv_array_t) - 4 * sizeof(int)), nullptr);

    zlv_array_t *a = zlv_array_create(pool, 4, sizeof(int));
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(pool->d.last, pool->d.end);
    fill(a, 4);
    void *elts = a->elts;

    auto *e = (int *) zlv_array_push(a);
    ASSERT_NE(e, nullptr);
    *e = 4;
    EXPECT_NE(a->elts, elts);
    EXPECT_EQ(a->nalloc, 8u);
    expect_contents(a, 5);
}

TEST_F(ArrayTest, PushNSizesItsStorage)
{
    struct case_t {
        bool in_place;
        // Starting capacity, elements pushed first, count given to push_n, and the capacity
        // expected afterwards.
        zlv_uint_t cap, fill, n, nalloc;
    };

    const case_t cases[] = {
        {false, 4, 4, 10, 20},                       // 2 x max(n, nalloc)
        {false, 4, 4, 2, 8},   {true, 4, 4, 10, 14}, // in place grows by exactly n
        {false, 4, 3, 1, 4},                         // fits: nothing moves
        {false, 4, 3, 2, 8},
    };

    for (const case_t &tc : cases) {
        zlv_array_t *a = zlv_array_create(pool, tc.cap, sizeof(int));
        ASSERT_NE(a, nullptr);
        fill(a, (int) tc.fill);
        void *elts = a->elts;

        if (!tc.in_place) {
            ASSERT_NE(zlv_pnalloc(pool, 1), nullptr);
        }

        auto *e = (int *) zlv_array_push_n(a, tc.n);
        ASSERT_NE(e, nullptr);
        // The returned pointer is the first new element, so it has to be taken from the storage as
        // it is after any move.
        EXPECT_EQ(e, (int *) a->elts + tc.fill);
        for (zlv_uint_t i = 0; i < tc.n; i++) {
            e[i] = (int) (tc.fill + i);
        }

        EXPECT_EQ(a->nalloc, tc.nalloc) << tc.cap << " " << tc.fill << " " << tc.n;
        // With 3 + 1 <= 4 the elements fit and stay where they are even though another piece
        // follows; with 3 + 2 > 4 they have to move.
        EXPECT_EQ(a->elts == elts, tc.in_place || tc.fill + tc.n <= tc.cap);
        expect_contents(a, (int) (tc.fill + tc.n));
    }
}

TEST_F(ArrayTest, PushNRefusesACountThatWouldWrapTheSize)
{
    zlv_array_t *a = zlv_array_create(pool, 2, sizeof(int));
    ASSERT_NE(a, nullptr);
    fill(a, 2);

    EXPECT_EQ(zlv_array_push_n(a, SIZE_MAX / 2 + 1), nullptr);
    // With 4-byte ints and a 64-bit size_t this count alone is 2^64 - 4 bytes, which still fits,
    // but doubling it for growth does not. The count above overflows even before doubling.
    EXPECT_EQ(zlv_array_push_n(a, SIZE_MAX / sizeof(int)), nullptr);
    EXPECT_EQ(a->nalloc, 2u);
    expect_contents(a, 2);
}

TEST_F(ArrayTest, AnEmptyArrayGrows)
{
    // Doubling a capacity of 0 would give 0 again, so growth from empty needs a real size. Only
    // the minimum is checked, not the exact capacity.
    zlv_array_t *a = zlv_array_create(pool, 0, sizeof(int));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(zlv_pnalloc(pool, 1), nullptr);

    fill(a, 3);
    EXPECT_GE(a->nalloc, 3u);
    expect_contents(a, 3);
}

TEST_F(ArrayTest, DestroyGivesBackStorageAndRecordWhenLast)
{
    u_char *before = pool->d.last;
    zlv_array_t *a = zlv_array_create(pool, 4, sizeof(int));
    ASSERT_NE(a, nullptr);
    fill(a, 5); // grown in place, still the last piece

    zlv_array_destroy(a);
    // The record itself was aligned; the rewind goes to its start.
    EXPECT_EQ(pool->d.last, (u_char *) a);
    EXPECT_LE(before, (u_char *) a);

    zlv_array_t *b = zlv_array_create(pool, 4, sizeof(int));
    ASSERT_NE(b, nullptr);
    u_char *after_b = pool->d.last;
    // With a later piece behind b neither its storage nor its record can be given back, so the
    // pool's end stays one byte past after_b.
    ASSERT_NE(zlv_pnalloc(pool, 1), nullptr);
    zlv_array_destroy(b);
    EXPECT_EQ(pool->d.last, after_b + 1);
}

TEST_F(ArrayTest, InitInPlace)
{
    // The record is on the stack here and only the element storage comes from the pool.
    zlv_array_t a;
    ASSERT_EQ(zlv_array_init(&a, pool, 3, sizeof(long)), ZLV_OK);
    EXPECT_EQ(a.nelts, 0u);
    EXPECT_EQ(a.nalloc, 3u);
    EXPECT_EQ(a.size, sizeof(long));
    EXPECT_EQ(a.pool, pool);
}

} // namespace
