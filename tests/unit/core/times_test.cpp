// times_test.cpp -- the time cache and the date converters.
//
// The cache is driven by fake clocks installed in the stand-in layer (a
// FILETIME value and a tick count), so second changes, slot rotation and the
// same-second path are exercised without waiting. The zone comes from TZ,
// set per test and re-read with tzset. The threaded test lets several
// threads refresh while others read, over fewer second changes than there
// are slots, so every text a reader sees must be one of the valid texts.
#include "core/zlv_core.h"
#include "os/winapi/zlv_w32_time.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr int64_t filetime_1970 = 116444736000000000LL;

std::atomic<uint64_t> fake_ft{0};
std::atomic<uint64_t> fake_tick{0};

ULONGLONG
read_fake_ft(void)
{
    return fake_ft.load();
}

ULONGLONG
read_fake_tick(void)
{
    return fake_tick.load();
}

void
set_wall(zlv_time_t sec, unsigned msec = 0)
{
    fake_ft.store((uint64_t) (filetime_1970 + sec * 10000000 + (int64_t) msec * 10000));
}

void
set_zone(const char *tz)
{
    setenv("TZ", tz, 1);
    tzset();
}

std::string
text(const zlv_str_t &s)
{
    zlv_str_t t = zlv_cached_text(&s);
    return std::string((const char *) t.data, t.len);
}

std::string
http_time(zlv_time_t t)
{
    u_char buf[64];
    u_char *end = zlv_http_time(buf, t);
    return std::string((const char *) buf, (size_t) (end - buf));
}

std::string
cookie_time(zlv_time_t t)
{
    u_char buf[64];
    u_char *end = zlv_http_cookie_time(buf, t);
    return std::string((const char *) buf, (size_t) (end - buf));
}

class TimeCache : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        const char *tz = getenv("TZ");
        saved_tz_ = tz ? tz : "";
        had_tz_ = tz != nullptr;

        set_zone("ABC-6");  // six hours east of UTC, no daylight time
        set_wall(23349600); // 1970-09-28 06:00:00 UTC
        fake_tick.store(5000);
        w32_time_set_clocks(read_fake_ft, read_fake_tick);
        zlv_time_init();
    }

    void
    TearDown() override
    {
        w32_time_set_clocks(nullptr, nullptr);
        if (had_tz_) {
            set_zone(saved_tz_.c_str());
        } else {
            unsetenv("TZ");
            tzset();
        }
    }

    std::string saved_tz_;
    bool had_tz_ = false;
};

// ------------------------------------------------------------ converters

// The text of the last second is kept: asking again, for another second
// and back gives each second's own text.
TEST(HttpTime, SameAndOtherSecondsInTurn)
{
    const struct {
        zlv_time_t t;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1, "Thu, 01 Jan 1970 00:00:01 GMT"},
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {23349600, "Mon, 28 Sep 1970 06:00:00 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(http_time(c.t), c.text) << c.t;
    }
}

TEST(Gmtime, Table)
{
    struct {
        zlv_time_t t;
        int year, mon, mday, wday, hour, min, sec;
    } cases[] = {
        {0, 1970, 1, 1, 4, 0, 0, 0},
        {-5, 1970, 1, 1, 4, 0, 0, 0}, // before the epoch: the epoch
        {INT64_MIN, 1970, 1, 1, 4, 0, 0, 0},
        {86399, 1970, 1, 1, 4, 23, 59, 59},
        {951782400, 2000, 2, 29, 2, 0, 0, 0}, // leap day of a 400-year leap year
        {951868800, 2000, 3, 1, 3, 0, 0, 0},
        {4107456000, 2100, 2, 28, 0, 0, 0, 0}, // 2100 is not a leap year
        {4107542400, 2100, 3, 1, 1, 0, 0, 0},
        {2147483647, 2038, 1, 19, 2, 3, 14, 7}, // the last 32-bit second
        {2147483648, 2038, 1, 19, 2, 3, 14, 8},
        {32503680000, 3000, 1, 1, 3, 0, 0, 0},
        {253402300799, 9999, 12, 31, 5, 23, 59, 59},
        {253402300800, 9999, 12, 31, 5, 23, 59, 59}, // beyond: clamped
        {INT64_MAX, 9999, 12, 31, 5, 23, 59, 59},
    };

    for (auto &c : cases) {
        zlv_tm_t tm;
        tm.zlv_tm_msec = 777;
        zlv_gmtime(c.t, &tm);
        SCOPED_TRACE(c.t);
        EXPECT_EQ(tm.zlv_tm_year, c.year);
        EXPECT_EQ(tm.zlv_tm_mon, c.mon);
        EXPECT_EQ(tm.zlv_tm_mday, c.mday);
        EXPECT_EQ(tm.zlv_tm_wday, c.wday);
        EXPECT_EQ(tm.zlv_tm_hour, c.hour);
        EXPECT_EQ(tm.zlv_tm_min, c.min);
        EXPECT_EQ(tm.zlv_tm_sec, c.sec);
        EXPECT_EQ(tm.zlv_tm_msec, 777); // left alone
    }
}

TEST(Gmtime, AgreesWithTheCLibraryOverTheWholeRange)
{
    // A step that is prime and not a multiple of a day visits every time of
    // day and every day of the year across the 8000 years.
    for (zlv_time_t t = 0; t <= 253402300799; t += 9999991) {
        zlv_tm_t tm;
        struct tm ref;
        zlv_gmtime(t, &tm);
        zlv_libc_gmtime(t, &ref);
        ASSERT_EQ(tm.zlv_tm_year, ref.tm_year + 1900) << t;
        ASSERT_EQ(tm.zlv_tm_mon, ref.tm_mon + 1) << t;
        ASSERT_EQ(tm.zlv_tm_mday, ref.tm_mday) << t;
        ASSERT_EQ(tm.zlv_tm_wday, ref.tm_wday) << t;
        ASSERT_EQ(tm.zlv_tm_hour, ref.tm_hour) << t;
        ASSERT_EQ(tm.zlv_tm_min, ref.tm_min) << t;
        ASSERT_EQ(tm.zlv_tm_sec, ref.tm_sec) << t;
    }
}

TEST(HttpTime, KnownTimestamps)
{
    struct {
        zlv_time_t t;
        const char *text;
    } cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
        {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
        {2147483648, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {4102444800, "Fri, 01 Jan 2100 00:00:00 GMT"},
        {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},
        {32503680000, "Wed, 01 Jan 3000 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };

    for (auto &c : cases) {
        EXPECT_EQ(http_time(c.t), c.text);
        EXPECT_EQ(http_time(c.t).size(), ZLV_HTTP_TIME_LEN);
    }
}

TEST(HttpTime, CookieFormat)
{
    struct {
        zlv_time_t t;
        const char *text;
    } cases[] = {
        {0, "Thu, 01-Jan-70 00:00:00 GMT"},
        {946684800, "Sat, 01-Jan-00 00:00:00 GMT"},  // two digits, zero padded
        {2145916799, "Thu, 31-Dec-37 23:59:59 GMT"}, // the last two-digit year
        {2145916800, "Fri, 01-Jan-2038 00:00:00 GMT"},
        {4102444800, "Fri, 01-Jan-2100 00:00:00 GMT"},
    };

    for (auto &c : cases) {
        EXPECT_EQ(cookie_time(c.t), c.text);
    }
}

// ----------------------------------------------------------- platform

TEST(PlatformTime, GettimeofdaySplitsTheFiletime)
{
    fake_ft.store((uint64_t) filetime_1970 + 1700000000ULL * 10000000 + 1234567);
    w32_time_set_clocks(read_fake_ft, read_fake_tick);

    zlv_timeval_t tv;
    zlv_gettimeofday(&tv);
    EXPECT_EQ(tv.tv_sec, 1700000000);
    EXPECT_EQ(tv.tv_usec, 123456);

    // Far beyond 2038: the seconds stay whole.
    set_wall(32503680000, 999);
    zlv_gettimeofday(&tv);
    EXPECT_EQ(tv.tv_sec, 32503680000);
    EXPECT_EQ(tv.tv_usec, 999000);

    w32_time_set_clocks(nullptr, nullptr);
}

TEST(PlatformTime, TimezoneOffsets)
{
    struct {
        const char *tz;
        zlv_int_t minutes;
    } cases[] = {
        {"UTC0", 0},        {"ABC-1", 60},                   // one hour east, standard time only
        {"ABC+2:30", -150}, {"CET-1CEST,J1/0,J365/25", 120}, // daylight time all year
        {"ABC-5:45", 345},
    };

    const char *old = getenv("TZ");
    std::string saved = old ? old : "";

    for (auto &c : cases) {
        set_zone(c.tz);
        EXPECT_EQ(zlv_gettimezone(), c.minutes) << c.tz;
    }

    // A zone with daylight time in summer: 60 in January, 120 in July.
    set_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    w32_time_set_clocks(read_fake_ft, read_fake_tick);
    set_wall(1704110400); // 2024-01-01 12:00 UTC
    EXPECT_EQ(zlv_gettimezone(), 60);
    TIME_ZONE_INFORMATION tzi;
    EXPECT_EQ(GetTimeZoneInformation(&tzi), (DWORD) TIME_ZONE_ID_STANDARD);
    EXPECT_EQ(tzi.Bias, -60);
    EXPECT_EQ(tzi.DaylightBias, -60);
    set_wall(1719835200); // 2024-07-01 12:00 UTC
    EXPECT_EQ(zlv_gettimezone(), 120);
    EXPECT_EQ(GetTimeZoneInformation(&tzi), (DWORD) TIME_ZONE_ID_DAYLIGHT);
    w32_time_set_clocks(nullptr, nullptr);

    if (old) {
        set_zone(saved.c_str());
    } else {
        unsetenv("TZ");
        tzset();
    }
}

TEST(PlatformTime, MonotonicClockIsNotTheWallClock)
{
    zlv_timeval_t tv;
    zlv_gettimeofday(&tv);
    zlv_msec_t a = zlv_monotonic_msec();
    zlv_msec_t b = zlv_monotonic_msec();
    EXPECT_LE(a, b);
    // Milliseconds since some recent origin, not since 1970.
    EXPECT_LT(b, (zlv_msec_t) tv.tv_sec * 1000 / 2);
}

// ---------------------------------------------------------------- cache

TEST_F(TimeCache, TextsOfOneSecond)
{
    zlv_time_slot_t *tp = zlv_timeofday();
    EXPECT_EQ(tp->sec, 23349600);
    EXPECT_EQ(tp->gmtoff, 360);
    EXPECT_EQ(zlv_time(), 23349600);
    EXPECT_EQ(zlv_current_msec, 5000u);

    EXPECT_EQ(text(zlv_cached_err_log_time), "1970/09/28 12:00:00");
    EXPECT_EQ(text(zlv_cached_http_time), "Mon, 28 Sep 1970 06:00:00 GMT");
    EXPECT_EQ(text(zlv_cached_http_log_time), "28/Sep/1970:12:00:00 +0600");
    EXPECT_EQ(text(zlv_cached_http_log_iso8601), "1970-09-28T12:00:00+06:00");
    EXPECT_EQ(text(zlv_cached_syslog_time), "Sep 28 12:00:00");
}

TEST_F(TimeCache, OffsetSignsAndBlankPaddedSyslogDay)
{
    struct {
        const char *tz;
        zlv_time_t t;
        const char *err_log, *http_log, *iso8601, *syslog;
    } cases[] = {
        // 150 minutes west: sign '-', 02 and 30.
        {"ABC+2:30", 1704445200, "2024/01/05 06:30:00", "05/Jan/2024:06:30:00 -0230",
         "2024-01-05T06:30:00-02:30", "Jan  5 06:30:00"},
        // 60 minutes east: '+', 01 and 00.
        // (Another second: the zone is read only when the second changes.)
        {"ABC-1", 1704448800, "2024/01/05 11:00:00", "05/Jan/2024:11:00:00 +0100",
         "2024-01-05T11:00:00+01:00", "Jan  5 11:00:00"},
        // Local time is past the year's end while UTC (2024-12-31 13:59:59) is not.
        {"ABC-14", 1735653599, "2025/01/01 03:59:59", "01/Jan/2025:03:59:59 +1400",
         "2025-01-01T03:59:59+14:00", "Jan  1 03:59:59"},
        // Far dates with 64-bit seconds.
        {"UTC0", 4102444800, "2100/01/01 00:00:00", "01/Jan/2100:00:00:00 +0000",
         "2100-01-01T00:00:00+00:00", "Jan  1 00:00:00"},
    };

    for (auto &c : cases) {
        SCOPED_TRACE(c.tz);
        set_zone(c.tz);
        set_wall(c.t);
        zlv_time_update();
        EXPECT_EQ(text(zlv_cached_err_log_time), c.err_log);
        EXPECT_EQ(text(zlv_cached_http_log_time), c.http_log);
        EXPECT_EQ(text(zlv_cached_http_log_iso8601), c.iso8601);
        EXPECT_EQ(text(zlv_cached_syslog_time), c.syslog);
        EXPECT_EQ(text(zlv_cached_http_time), http_time(c.t));
        EXPECT_EQ(zlv_time(), c.t);
    }
}

TEST_F(TimeCache, SameSecondChangesOnlyTheMilliseconds)
{
    zlv_time_slot_t *tp = zlv_timeofday();
    u_char *http = zlv_cached_text(&zlv_cached_http_time).data;
    u_char *err = zlv_cached_text(&zlv_cached_err_log_time).data;

    set_wall(23349600, 250);
    fake_tick.store(5250);
    zlv_time_update();
    EXPECT_EQ(zlv_time_msec(zlv_timeofday()), 250u);
    EXPECT_EQ(zlv_current_msec, 5250u);

    set_wall(23349600, 999);
    fake_tick.store(5999);
    zlv_time_update();

    EXPECT_EQ(zlv_timeofday(), tp);
    EXPECT_EQ(zlv_time_msec(tp), 999u);
    EXPECT_EQ(zlv_current_msec, 5999u);
    EXPECT_EQ(zlv_cached_text(&zlv_cached_http_time).data, http);
    EXPECT_EQ(zlv_cached_text(&zlv_cached_err_log_time).data, err);
    EXPECT_EQ(text(zlv_cached_http_time), "Mon, 28 Sep 1970 06:00:00 GMT");
}

TEST_F(TimeCache, TimersFollowTheMonotonicClockNotTheWallClock)
{
    // The wall clock is set back a day; the millisecond clock goes on.
    fake_tick.store(90000);
    set_wall(23349600 - 86400);
    zlv_time_update();
    EXPECT_EQ(zlv_current_msec, 90000u);
    EXPECT_EQ(zlv_time(), 23349600 - 86400);
}

TEST_F(TimeCache, RotationKeepsAnEarlierTextValid)
{
    zlv_time_slot_t *first = zlv_timeofday();
    u_char *kept = zlv_cached_text(&zlv_cached_http_time).data;
    std::string kept_text = text(zlv_cached_http_time);

    // 63 further second changes leave the first slot and its texts alone.
    for (int i = 1; i < ZLV_TIME_SLOTS; i++) {
        set_wall(23349600 + i);
        zlv_time_update();
        ASSERT_NE(zlv_timeofday(), first) << i;
        ASSERT_EQ(std::string((const char *) kept, ZLV_HTTP_TIME_LEN), kept_text) << i;
        ASSERT_EQ(first->sec, 23349600) << i;
        ASSERT_EQ(text(zlv_cached_http_time), http_time(23349600 + i));
    }

    // The 64th comes back to the first slot and rewrites it.
    set_wall(23349600 + ZLV_TIME_SLOTS);
    zlv_time_update();
    EXPECT_EQ(zlv_timeofday(), first);
    EXPECT_EQ(first->sec, 23349600 + ZLV_TIME_SLOTS);
    EXPECT_EQ(zlv_cached_text(&zlv_cached_http_time).data, kept);
    EXPECT_EQ(text(zlv_cached_http_time), "Mon, 28 Sep 1970 06:01:04 GMT");
}

TEST_F(TimeCache, InitAtTheEpochStillFillsTheTexts)
{
    set_wall(0);
    zlv_time_init();
    EXPECT_EQ(zlv_time(), 0);
    EXPECT_EQ(text(zlv_cached_http_time), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(text(zlv_cached_err_log_time), "1970/01/01 06:00:00");
}

TEST_F(TimeCache, NextTime)
{
    set_zone("UTC0");
    set_wall(1700000000); // 2023-11-14 22:13:20
    zlv_time_update();

    zlv_time_t midnight = 1700000000 - (22 * 3600 + 13 * 60 + 20);

    // Equal to the current second: the same time tomorrow.
    EXPECT_EQ(zlv_next_time(22 * 3600 + 13 * 60 + 20), 1700000000 + 86400);
    // Later today.
    EXPECT_EQ(zlv_next_time(23 * 3600), midnight + 23 * 3600);
    // Earlier: tomorrow, also across the month's end.
    EXPECT_EQ(zlv_next_time(3600), midnight + 86400 + 3600);

    set_wall(1701388800 - 60); // 2023-11-30 23:59:00
    zlv_time_update();
    EXPECT_EQ(zlv_next_time(0), 1701388800); // 2023-12-01 00:00:00
}

TEST_F(TimeCache, NextTimeAcrossADaylightChange)
{
    // Central Europe; 2024-03-31 the clocks went from 02:00 to 03:00.
    set_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    set_wall(1711839600); // 2024-03-31 00:00 local (23:00 UTC the day before)
    zlv_time_update();

    // 04:00 local on the change day is 02:00 UTC.
    EXPECT_EQ(zlv_next_time(4 * 3600), 1711850400);
}

TEST_F(TimeCache, ConcurrentRefreshHasNoTornReads)
{
    const zlv_time_t base = 1700000000;
    const int seconds = 60; // fewer second changes than slots

    std::set<std::string> http, err_log, http_log, iso, syslog;
    for (zlv_time_t t = base; t <= base + seconds; t++) {
        zlv_tm_t tm;
        char b[64];
        http.insert(http_time(t));
        zlv_gmtime(t + 6 * 3600, &tm);
        snprintf(b, sizeof(b), "%04d/%02d/%02d %02d:%02d:%02d", tm.zlv_tm_year, tm.zlv_tm_mon,
                 tm.zlv_tm_mday, tm.zlv_tm_hour, tm.zlv_tm_min, tm.zlv_tm_sec);
        err_log.insert(b);
        snprintf(b, sizeof(b), "%02d/Nov/%d:%02d:%02d:%02d +0600", tm.zlv_tm_mday, tm.zlv_tm_year,
                 tm.zlv_tm_hour, tm.zlv_tm_min, tm.zlv_tm_sec);
        http_log.insert(b);
        snprintf(b, sizeof(b), "%04d-%02d-%02dT%02d:%02d:%02d+06:00", tm.zlv_tm_year, tm.zlv_tm_mon,
                 tm.zlv_tm_mday, tm.zlv_tm_hour, tm.zlv_tm_min, tm.zlv_tm_sec);
        iso.insert(b);
        snprintf(b, sizeof(b), "Nov %2d %02d:%02d:%02d", tm.zlv_tm_mday, tm.zlv_tm_hour,
                 tm.zlv_tm_min, tm.zlv_tm_sec);
        syslog.insert(b);
    }

    set_wall(base);
    zlv_time_update();

    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<long> reads{0};

    auto writer = [&] {
        for (int i = 0; i < 20000; i++) {
            // Advance the wall clock by 0.75 ms, up to the last second.
            uint64_t limit = (uint64_t) (filetime_1970 + (base + seconds) * 10000000);
            uint64_t v = fake_ft.load();
            while (v + 7500 <= limit && !fake_ft.compare_exchange_weak(v, v + 7500)) {
            }
            fake_tick.fetch_add(1);
            zlv_time_update();
        }
    };

    auto reader = [&] {
        while (!done.load()) {
            zlv_time_slot_t *tp = zlv_timeofday();
            zlv_time_t sec = tp->sec;
            if (sec < base || sec > base + seconds || tp->gmtoff != 360 || zlv_time_msec(tp) > 999)
            {
                bad++;
            }
            if (!http.count(text(zlv_cached_http_time))
                || !err_log.count(text(zlv_cached_err_log_time))
                || !http_log.count(text(zlv_cached_http_log_time))
                || !iso.count(text(zlv_cached_http_log_iso8601))
                || !syslog.count(text(zlv_cached_syslog_time)))
            {
                bad++;
            }
            reads++;
        }
    };

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back(reader);
    }
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; i++) {
        writers.emplace_back(writer);
    }
    for (auto &t : writers) {
        t.join();
    }
    done = true;
    for (auto &t : threads) {
        t.join();
    }

    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reads.load(), 0);
    // The clock reached its last second and some refresh published it.
    zlv_time_update();
    EXPECT_EQ(zlv_time(), base + seconds);
    EXPECT_EQ(zlv_current_msec, fake_tick.load());
}

} // namespace
