// list_test.cpp -- list parts: the first part is embedded, full parts are
// followed by new ones and elements never move.
#include "core/zlv_core.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ListTest, FiveElementsInPartsOfTwo)
{
    zlv_log_t log{};
    log.log_level = ZLV_LOG_ERR;
    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);

    // Room for two elements per part, so the five pushes below need three parts, filled 2, 2 and
    // 1.
    zlv_list_t *list = zlv_list_create(pool, 2, sizeof(int));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->last, &list->part);

    std::vector<int *> pushed;
    for (int i = 0; i < 5; i++) {
        auto *e = (int *) zlv_list_push(list);
        ASSERT_NE(e, nullptr);
        *e = i * 10;
        pushed.push_back(e);
    }

    // Earlier elements stay where they were.
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(*pushed[i], i * 10);
    }

    std::vector<int> seen;
    std::vector<zlv_uint_t> sizes;
    // The walk is bounded by each part's nelts, not by nalloc, because the last part is only
    // partly filled.
    for (zlv_list_part_t *part = &list->part; part; part = part->next) {
        sizes.push_back(part->nelts);
        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            seen.push_back(((int *) part->elts)[i]);
        }
    }

    EXPECT_EQ(sizes, (std::vector<zlv_uint_t>{2, 2, 1}));
    EXPECT_EQ(seen, (std::vector<int>{0, 10, 20, 30, 40}));
    EXPECT_EQ(list->part.elts, pushed[0]);
    EXPECT_EQ(list->last, list->part.next->next);
    // Element 4 opens the third part: 4 / 2 = 2 with remainder 0, so its address is that part's
    // elts.
    EXPECT_EQ(list->last->elts, pushed[4]);

    zlv_destroy_pool(pool);
}

TEST(ListTest, InitInPlace)
{
    zlv_log_t log{};
    log.log_level = ZLV_LOG_ERR;
    zlv_pool_t *pool = zlv_create_pool(1024, &log);
    ASSERT_NE(pool, nullptr);

    // Left uninitialized on the stack, so the checks below rely on zlv_list_init setting the
    // fields. Since last points into this object, a plain copy of the list would still point at
    // the original.
    zlv_list_t list;
    ASSERT_EQ(zlv_list_init(&list, pool, 3, 8), ZLV_OK);
    EXPECT_EQ(list.last, &list.part);
    EXPECT_EQ(list.part.nelts, 0u);
    EXPECT_EQ(list.part.next, nullptr);
    EXPECT_EQ(list.nalloc, 3u);

    for (int i = 0; i < 7; i++) {
        ASSERT_NE(zlv_list_push(&list), nullptr);
    }
    // Seven pushes in parts of three fill 3, 3 and 1; a last still on the first part would not
    // show 1.
    EXPECT_EQ(list.last->nelts, 1u);

    zlv_destroy_pool(pool);
}

} // namespace
