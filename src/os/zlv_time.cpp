// zlv_time.cpp -- the platform's clock and calendar functions over the
// stand-in layer's Windows calls.
//
// The wall clock comes as a FILETIME (100-ns units since 1601) and is moved
// to the Unix epoch with the published difference. The zone offset is
// derived from the time-zone information the way Windows defines the
// biases: UTC = local + bias, so the offset east is the negated sum.
#include "core/zlv_core.h"
#include "os/winapi/zlv_w32_time.h"

#include <cstddef>

// zlv_tm_t is read and written where a SYSTEMTIME would be.
static_assert(sizeof(zlv_tm_t) == sizeof(SYSTEMTIME));
static_assert(offsetof(zlv_tm_t, zlv_tm_year) == offsetof(SYSTEMTIME, wYear));
static_assert(offsetof(zlv_tm_t, zlv_tm_wday) == offsetof(SYSTEMTIME, wDayOfWeek));
static_assert(offsetof(zlv_tm_t, zlv_tm_mday) == offsetof(SYSTEMTIME, wDay));
static_assert(offsetof(zlv_tm_t, zlv_tm_sec) == offsetof(SYSTEMTIME, wSecond));
static_assert(offsetof(zlv_tm_t, zlv_tm_msec) == offsetof(SYSTEMTIME, wMilliseconds));

void
zlv_gettimeofday(zlv_timeval_t *tv)
{
    FILETIME ft;

    GetSystemTimeAsFileTime(&ft);

    int64_t intervals = (int64_t) (((uint64_t) ft.dwHighDateTime << 32) | ft.dwLowDateTime);
    intervals -= (int64_t) W32_FILETIME_1970;

    tv->tv_sec = (zlv_time_t) (intervals / 10000000);
    tv->tv_usec = (int32_t) ((intervals % 10000000) / 10);
}

void
zlv_libc_localtime(zlv_time_t s, struct tm *tm)
{
    int64_t t = s;
    (void) w32_localtime64_s(tm, &t);
}

void
zlv_libc_gmtime(zlv_time_t s, struct tm *tm)
{
    int64_t t = s;
    (void) w32_gmtime64_s(tm, &t);
}

zlv_int_t
zlv_gettimezone(void)
{
    TIME_ZONE_INFORMATION tz;

    switch (GetTimeZoneInformation(&tz)) {
    case TIME_ZONE_ID_UNKNOWN:
        return -tz.Bias;

    case TIME_ZONE_ID_STANDARD:
        return -(tz.Bias + tz.StandardBias);

    case TIME_ZONE_ID_DAYLIGHT:
        return -(tz.Bias + tz.DaylightBias);

    default: // TIME_ZONE_ID_INVALID
        return 0;
    }
}

zlv_msec_t
zlv_monotonic_msec(void)
{
    return (zlv_msec_t) GetTickCount64();
}
