// zlv_w32_time.cpp -- the Windows clock and calendar calls over
// clock_gettime(2), localtime_r(3) and gmtime_r(3).
//
// Time-zone information is derived from the C library's zone (TZ or
// /etc/localtime): the current offset, and whether and by how much daylight
// time shifts it, from samples at the two solstice months of the current
// year. The zone is re-read (tzset) on every call, as Windows reports a
// changed zone at once. The tick count is CLOCK_MONOTONIC in milliseconds.
#include "os/winapi/zlv_w32_time.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <time.h>

namespace {

std::atomic<w32_clock_pt> fake_filetime{nullptr};
std::atomic<w32_clock_pt> fake_tick{nullptr};

// Copies an ASCII zone abbreviation into a 32-character wide name.
void
w32_zone_name(WCHAR *dst, const char *src)
{
    size_t i = 0;
    if (src) {
        for (; i < 31 && src[i]; i++) {
            dst[i] = (WCHAR) (unsigned char) src[i];
        }
    }
    dst[i] = 0;
}

} // namespace

void
w32_time_set_clocks(w32_clock_pt filetime, w32_clock_pt tick)
{
    fake_filetime.store(filetime, std::memory_order_release);
    fake_tick.store(tick, std::memory_order_release);
}

void
GetSystemTimeAsFileTime(FILETIME *ft)
{
    ULONGLONG v;
    w32_clock_pt fake = fake_filetime.load(std::memory_order_acquire);

    if (fake) {
        v = fake();
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        v = (ULONGLONG) ((int64_t) ts.tv_sec * 10000000 + ts.tv_nsec / 100
                         + (int64_t) W32_FILETIME_1970);
    }

    ft->dwLowDateTime = (DWORD) v;
    ft->dwHighDateTime = (DWORD) (v >> 32);
}

ULONGLONG
GetTickCount64(void)
{
    w32_clock_pt fake = fake_tick.load(std::memory_order_acquire);
    if (fake) {
        return fake();
    }

    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (ULONGLONG) ts.tv_sec * 1000 + (ULONGLONG) ts.tv_nsec / 1000000;
}

DWORD
GetTimeZoneInformation(TIME_ZONE_INFORMATION *tzi)
{
    memset(tzi, 0, sizeof(*tzi));

    tzset();

    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    int64_t ftv = (int64_t) (((ULONGLONG) ft.dwHighDateTime << 32) | ft.dwLowDateTime);
    time_t now = (time_t) ((ftv - (int64_t) W32_FILETIME_1970) / 10000000);

    struct tm cur;
    if (localtime_r(&now, &cur) == nullptr) {
        return TIME_ZONE_ID_INVALID;
    }

    // Samples in mid-January and mid-July of this year: one of them is in
    // daylight time wherever the zone has it, on either hemisphere.
    bool have_std = false, have_dst = false;
    long std_off = 0, dst_off = 0;
    const char *std_name = nullptr, *dst_name = nullptr;

    for (int mon : {0, 6}) {
        struct tm probe = {};
        probe.tm_year = cur.tm_year;
        probe.tm_mon = mon;
        probe.tm_mday = 15;
        probe.tm_hour = 12;
        probe.tm_isdst = -1;

        time_t t = mktime(&probe);
        struct tm s;
        if (t == (time_t) -1 || localtime_r(&t, &s) == nullptr) {
            continue;
        }

        if (s.tm_isdst > 0) {
            have_dst = true;
            dst_off = s.tm_gmtoff;
            dst_name = s.tm_zone;
        } else {
            have_std = true;
            std_off = s.tm_gmtoff;
            std_name = s.tm_zone;
        }
    }

    // The current moment decides over the samples: its offset is the one
    // in force now.
    if (cur.tm_isdst > 0) {
        have_dst = true;
        dst_off = cur.tm_gmtoff;
        dst_name = cur.tm_zone;
        if (!have_std) {
            // Daylight time all year: the standard offset is the zone's
            // nominal one.
            std_off = -timezone;
            std_name = tzname[0];
        }
    } else {
        have_std = true;
        std_off = cur.tm_gmtoff;
        std_name = cur.tm_zone;
    }

    tzi->Bias = (LONG) - (std_off / 60);
    w32_zone_name(tzi->StandardName, std_name);
    w32_zone_name(tzi->DaylightName, have_dst ? dst_name : std_name);

    if (!have_dst) {
        return TIME_ZONE_ID_UNKNOWN;
    }

    tzi->DaylightBias = (LONG) - (dst_off / 60 - std_off / 60);

    return cur.tm_isdst > 0 ? TIME_ZONE_ID_DAYLIGHT : TIME_ZONE_ID_STANDARD;
}

namespace {

// What the runtime leaves in the record after a failed conversion.
void
w32_tm_invalid(struct tm *tm)
{
    memset(tm, 0, sizeof(*tm));
    tm->tm_sec = tm->tm_min = tm->tm_hour = -1;
    tm->tm_mday = tm->tm_mon = tm->tm_year = -1;
    tm->tm_wday = tm->tm_yday = tm->tm_isdst = -1;
}

} // namespace

int
w32_localtime64_s(struct tm *tm, const int64_t *t)
{
    if (tm == nullptr) {
        return EINVAL;
    }

    time_t v = t ? (time_t) *t : 0;

    if (t == nullptr || localtime_r(&v, tm) == nullptr) {
        w32_tm_invalid(tm);
        return EINVAL;
    }

    return 0;
}

int
w32_gmtime64_s(struct tm *tm, const int64_t *t)
{
    if (tm == nullptr) {
        return EINVAL;
    }

    time_t v = t ? (time_t) *t : 0;

    if (t == nullptr || gmtime_r(&v, tm) == nullptr) {
        w32_tm_invalid(tm);
        return EINVAL;
    }

    return 0;
}
