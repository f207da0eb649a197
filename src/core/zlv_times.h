// zlv_times.h -- the time cache: the current time in seconds and
// milliseconds with its preformatted texts, and the date converters.
//
// No code reads the clock for its own purposes: zlv_time_update() refreshes
// the cache after each wait of an event loop (from any thread), and readers
// take the published values. A refresh that changes the second fills the
// next of 64 rotating slots completely and only then publishes it (release
// stores); readers load the published pointers with acquire (zlv_timeofday(),
// zlv_time(), zlv_cached_text()), so a reader on another thread sees a slot
// whole. A slot a reader picked up stays intact for 63 further second
// changes. zlv_current_msec is the monotonic millisecond clock for timers;
// the wall-clock milliseconds are in the slot.
#pragma once

#include "core/zlv_core.h"

// One time slot. (zlv_time_t is the type of seconds on this platform.)
struct zlv_time_slot_t {
    zlv_time_t sec;   // seconds since the epoch
    zlv_uint_t msec;  // milliseconds within the second
    zlv_int_t gmtoff; // local offset from UTC in minutes, east positive
};

#define ZLV_TIME_SLOTS 64

// The monotonic millisecond clock. A refresh on any thread stores it and
// every thread reads it, so both are atomic (relaxed: the value orders
// nothing else); otherwise it reads and assigns like a plain zlv_msec_t.
struct zlv_msec_clock_t {
    zlv_msec_t value;

    operator zlv_msec_t() const { return __atomic_load_n(&value, __ATOMIC_RELAXED); }

    zlv_msec_clock_t &
    operator=(zlv_msec_t v)
    {
        __atomic_store_n(&value, v, __ATOMIC_RELAXED);
        return *this;
    }
};

extern zlv_time_slot_t *volatile zlv_cached_time;
extern zlv_msec_clock_t zlv_current_msec;

// The cached texts: lengths are fixed by zlv_time_init(), data pointers
// move to the current slot's buffers.
extern zlv_str_t zlv_cached_err_log_time;     // "1970/09/28 12:00:00", local
extern zlv_str_t zlv_cached_http_time;        // "Mon, 28 Sep 1970 06:00:00 GMT"
extern zlv_str_t zlv_cached_http_log_time;    // "28/Sep/1970:12:00:00 +0600"
extern zlv_str_t zlv_cached_http_log_iso8601; // "1970-09-28T12:00:00+06:00"
extern zlv_str_t zlv_cached_syslog_time;      // "Sep 28 12:00:00", local

void zlv_time_init(void);
void zlv_time_update(void);

void zlv_gmtime(zlv_time_t t, zlv_tm_t *tp);
u_char *zlv_http_time(u_char *buf, zlv_time_t t);        // 29 bytes
u_char *zlv_http_cookie_time(u_char *buf, zlv_time_t t); // at most 29 bytes
zlv_time_t zlv_next_time(zlv_time_t when);

#define ZLV_HTTP_TIME_LEN (sizeof("Mon, 28 Sep 1970 06:00:00 GMT") - 1)

// The current slot, loaded with acquire so that its fields and texts are
// those written before it was published.
static inline zlv_time_slot_t *
zlv_timeofday(void)
{
    return __atomic_load_n(&zlv_cached_time, __ATOMIC_ACQUIRE);
}

// The seconds of the current slot; a lapped reader's slot may be rewritten
// under it, so the load is atomic too.
static inline zlv_time_t
zlv_time(void)
{
    return __atomic_load_n(&zlv_timeofday()->sec, __ATOMIC_RELAXED);
}

// The milliseconds of the current slot (changed in place within a second).
static inline zlv_uint_t
zlv_time_msec(const zlv_time_slot_t *tp)
{
    return __atomic_load_n(&tp->msec, __ATOMIC_RELAXED);
}

// A cached text as it is now, its data pointer loaded with acquire.
static inline zlv_str_t
zlv_cached_text(const zlv_str_t *text)
{
    return zlv_str_t{text->len, __atomic_load_n(&text->data, __ATOMIC_ACQUIRE)};
}
