// zlv_time.h -- the clock and calendar functions of the platform layer.
//
// Only the time cache (core/zlv_times) reads the clocks; everything else
// reads the cache. Seconds are 64-bit on this platform, so nothing here
// stops in 2038. The wall clock serves texts and dates; the monotonic
// millisecond clock serves timers and never jumps when the wall clock is set.
#pragma once

#include "core/zlv_config.h"
#include "os/zlv_os.h"

// The platform's time value: seconds since 1970-01-01 UTC and microseconds.
struct zlv_timeval_t {
    zlv_time_t tv_sec;
    int32_t tv_usec;
};

// Broken-down time, laid out as the platform's SYSTEMTIME record. The
// converters leave zlv_tm_msec alone.
struct zlv_tm_t {
    uint16_t zlv_tm_year; // four digits
    uint16_t zlv_tm_mon;  // 1-12
    uint16_t zlv_tm_wday; // 0 = Sunday
    uint16_t zlv_tm_mday; // 1-31
    uint16_t zlv_tm_hour;
    uint16_t zlv_tm_min;
    uint16_t zlv_tm_sec;
    uint16_t zlv_tm_msec;
};

static_assert(sizeof(zlv_tm_t) == 16);

// The wall clock.
void zlv_gettimeofday(zlv_timeval_t *tv);

// The runtime library's 64-bit local and UTC conversions into the C
// library's record (year from 1900, month from 0, daylight flag). A time
// the library cannot convert leaves every field at -1.
void zlv_libc_localtime(zlv_time_t s, struct tm *tm);
void zlv_libc_gmtime(zlv_time_t s, struct tm *tm);

// The offset of local time from UTC now, in minutes east of Greenwich
// (daylight time included); 0 when the zone cannot be read.
zlv_int_t zlv_gettimezone(void);

// The monotonic millisecond clock (arbitrary origin).
zlv_msec_t zlv_monotonic_msec(void);
