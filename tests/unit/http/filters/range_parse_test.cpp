// range_parse_test.cpp -- the one reader of byte-range texts: Range lists
// over an entity length (single and several ranges, suffixes, open ends,
// spaces, overflow, the whole-entity answers and the refusals), and one
// range read as written, the way the slice filter asks for it.
//
// Values sit in exact-size heap copies, so a read past the end shows under
// the sanitizers.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_range_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

class RangeParse : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        log.log_level = ZLV_LOG_STDERR;
        pool = zlv_create_pool(1024, &log);
        ASSERT_NE(pool, nullptr);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
        for (u_char *p : copies) {
            delete[] p;
        }
    }

    zlv_str_t
    value(const std::string &s)
    {
        auto *p = new u_char[s.size() ? s.size() : 1];
        memcpy(p, s.data(), s.size());
        copies.push_back(p);
        return {s.size(), p};
    }

    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
    std::vector<u_char *> copies;
};

using ranges_t = std::vector<std::pair<zlv_off_t, zlv_off_t>>;

TEST_F(RangeParse, ListsOverAnEntityLength)
{
    struct {
        const char *value;
        zlv_off_t length;
        zlv_uint_t max;
        zlv_int_t rc;
        ranges_t ranges; // [start, end), when rc is ZLV_OK
    } cases[] = {
        {"bytes=0-9", 100, 1, ZLV_OK, {{0, 10}}},
        {"BYTES=10-", 100, 1, ZLV_OK, {{10, 100}}},
        {"bytes=-30", 100, 1, ZLV_OK, {{70, 100}}},
        {"bytes=-300", 100, 1, ZLV_OK, {{0, 100}}},
        {"bytes=90-200", 100, 1, ZLV_OK, {{90, 100}}},
        {"bytes= 1 - 2 , 5 - 6 ", 100, 2, ZLV_OK, {{1, 3}, {5, 7}}},
        {"bytes=0-0,-1", 100, 5, ZLV_OK, {{0, 1}, {99, 100}}},
        {"bytes=200-,10-19", 100, 5, ZLV_OK, {{10, 20}}},
        // More ranges than allowed, overlaps past the length, a start at 0
        // that no range of an empty entity can hold: the whole entity.
        {"bytes=0-1,3-4", 100, 1, ZLV_DECLINED, {}},
        {"bytes=0-79,20-99", 100, 5, ZLV_DECLINED, {}},
        {"bytes=0-", 0, 1, ZLV_DECLINED, {}},
        {"bytes=-5", 0, 1, ZLV_DECLINED, {}},
        // Another unit, or nothing after the unit.
        {"items=0-1", 100, 1, ZLV_DECLINED, {}},
        {"bytes=", 100, 1, ZLV_DECLINED, {}},
        {" bytes=0-1", 100, 1, ZLV_DECLINED, {}},
        // Broken lists and lists nothing of which is in the entity.
        {"bytes=200-300", 100, 1, ZLV_HTTP_RANGE_NOT_SATISFIABLE, {}},
        {"bytes=6-5", 100, 1, ZLV_HTTP_RANGE_NOT_SATISFIABLE, {}},
        {"bytes=1-2,", 100, 5, ZLV_HTTP_RANGE_NOT_SATISFIABLE, {}},
        {"bytes=,1-2", 100, 5, ZLV_HTTP_RANGE_NOT_SATISFIABLE, {}},
        {"bytes=1-2x", 100, 1, ZLV_HTTP_RANGE_NOT_SATISFIABLE, {}},
        {"bytes=1", 100, 1, ZLV_HTTP_RANGE_NOT_SATISFIABLE, {}},
        {"bytes=-", 100, 1, ZLV_HTTP_RANGE_NOT_SATISFIABLE, {}},
        {"bytes=--1", 100, 1, ZLV_HTTP_RANGE_NOT_SATISFIABLE, {}},
        {"bytes= ", 100, 1, ZLV_HTTP_RANGE_NOT_SATISFIABLE, {}},
        {"bytes=-0", 100, 1, ZLV_HTTP_RANGE_NOT_SATISFIABLE, {}},
        // Numbers at and past the largest offset.
        {"bytes=0-9223372036854775807", 100, 1, ZLV_OK, {{0, 100}}},
        {"bytes=0-9223372036854775808", 100, 1, ZLV_HTTP_RANGE_NOT_SATISFIABLE, {}},
        {"bytes=99999999999999999999-", 100, 1, ZLV_HTTP_RANGE_NOT_SATISFIABLE, {}},
        {"bytes=0-,0-", INT64_MAX, 5, ZLV_HTTP_RANGE_NOT_SATISFIABLE, {}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        zlv_str_t v = value(c.value);
        zlv_array_t ranges;
        ASSERT_EQ(zlv_array_init(&ranges, pool, 1, sizeof(zlv_http_range_t)), ZLV_OK);

        EXPECT_EQ(zlv_http_range_parse(&v, c.length, c.max, &ranges), c.rc);

        if (c.rc == ZLV_OK) {
            ranges_t got;
            auto *r = (zlv_http_range_t *) ranges.elts;
            for (zlv_uint_t i = 0; i < ranges.nelts; i++) {
                got.emplace_back(r[i].start, r[i].end);
            }
            EXPECT_EQ(got, c.ranges);
        }
    }
}

TEST_F(RangeParse, OneRangeAsWritten)
{
    struct {
        const char *list;
        zlv_int_t rc;
        zlv_off_t first, last;
        size_t rest; // bytes left after the range
    } cases[] = {
        {"5-9", ZLV_OK, 5, 9, 0},          {"5-", ZLV_OK, 5, -1, 0},   {"-9", ZLV_OK, -1, 9, 0},
        {"  5 -  ,1-2", ZLV_OK, 5, -1, 4}, {"5-9 ,", ZLV_OK, 5, 9, 1}, {"", ZLV_ERROR, 0, 0, 0},
        {"x", ZLV_ERROR, 0, 0, 0},         {"5", ZLV_ERROR, 0, 0, 0},  {"5-9-", ZLV_ERROR, 0, 0, 0},
        {"-", ZLV_ERROR, 0, 0, 0},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.list);
        zlv_str_t v = value(c.list);
        u_char *p = v.data;
        zlv_off_t first, last;

        ASSERT_EQ(zlv_http_range_spec(&p, v.data + v.len, &first, &last), c.rc);

        if (c.rc == ZLV_OK) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
            EXPECT_EQ((size_t) (v.data + v.len - p), c.rest);
        }
    }
}

} // namespace
