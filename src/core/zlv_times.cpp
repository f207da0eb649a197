// zlv_times.cpp -- the time cache and the date converters.
//
// A refresh runs under a try-lock: whoever finds it taken skips the refresh
// and goes on with the values already published, so no thread ever waits
// for the clock. Within a second a refresh only stores the milliseconds.
// When the second changes, the next of 64 slots and its five text buffers
// are filled first and published after (release stores of the slot pointer
// and of every text's data pointer), so a reader that loads them with
// acquire never sees a half-written slot. A slot is rewritten only after the
// index has gone round all 64, which is the grace a slow reader has.
//
// zlv_current_msec is taken from the monotonic clock: timers must not jump
// when the wall clock is set. The slot's msec is the wall clock's.
#include "core/zlv_core.h"

namespace {

// Largest second the converters represent: 9999-12-31 23:59:59 UTC.
constexpr zlv_time_t zlv_time_max = 253402300799;

// A slot second no clock reading can match, so the first refresh after
// zlv_time_init() always fills and publishes a slot.
constexpr zlv_time_t zlv_time_unset = INT64_MIN;

constexpr size_t err_log_size = sizeof("1970/09/28 12:00:00");
constexpr size_t http_size = sizeof("Mon, 28 Sep 1970 06:00:00 GMT");
constexpr size_t http_log_size = sizeof("28/Sep/1970:12:00:00 +0600");
constexpr size_t iso8601_size = sizeof("1970-09-28T12:00:00+06:00");
constexpr size_t syslog_size = sizeof("Sep 28 12:00:00");

zlv_uint_t slot;
zlv_atomic_t time_lock;

zlv_time_slot_t cached_time[ZLV_TIME_SLOTS];
u_char cached_err_log_time[ZLV_TIME_SLOTS][err_log_size];
u_char cached_http_time[ZLV_TIME_SLOTS][http_size];
u_char cached_http_log_time[ZLV_TIME_SLOTS][http_log_size];
u_char cached_http_log_iso8601[ZLV_TIME_SLOTS][iso8601_size];
u_char cached_syslog_time[ZLV_TIME_SLOTS][syslog_size];

const char *const week[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

inline u_char *
week_name(const zlv_tm_t &tm)
{
    return (u_char *) week[tm.zlv_tm_wday];
}

inline u_char *
month_name(const zlv_tm_t &tm)
{
    return (u_char *) months[tm.zlv_tm_mon - 1];
}

inline u_char *
two_digits(u_char *p, unsigned v)
{
    assert(v < 100);
    p[0] = (u_char) ('0' + v / 10);
    p[1] = (u_char) ('0' + v % 10);
    return p + 2;
}

inline void
publish(zlv_str_t *text, u_char *data)
{
    __atomic_store_n(&text->data, data, __ATOMIC_RELEASE);
}

} // namespace

zlv_time_slot_t *volatile zlv_cached_time;
zlv_msec_clock_t zlv_current_msec;

zlv_str_t zlv_cached_err_log_time;
zlv_str_t zlv_cached_http_time;
zlv_str_t zlv_cached_http_log_time;
zlv_str_t zlv_cached_http_log_iso8601;
zlv_str_t zlv_cached_syslog_time;

void
zlv_time_init(void)
{
    zlv_cached_err_log_time.len = err_log_size - 1;
    zlv_cached_http_time.len = http_size - 1;
    zlv_cached_http_log_time.len = http_log_size - 1;
    zlv_cached_http_log_iso8601.len = iso8601_size - 1;
    zlv_cached_syslog_time.len = syslog_size - 1;

    slot = 0;
    cached_time[0].sec = zlv_time_unset;
    __atomic_store_n(&zlv_cached_time, &cached_time[0], __ATOMIC_RELEASE);

    zlv_time_update();
}

void
zlv_time_update(void)
{
    if (zlv_atomic_load(&time_lock) != 0 || !zlv_atomic_cmp_set(&time_lock, 0, 1)) {
        return;
    }

    zlv_timeval_t tv;
    zlv_gettimeofday(&tv);

    zlv_time_t sec = tv.tv_sec;
    zlv_uint_t msec = tv.tv_usec > 0 ? (zlv_uint_t) tv.tv_usec / 1000 : 0;

    zlv_current_msec = zlv_monotonic_msec();

    zlv_time_slot_t *tp = &cached_time[slot];

    if (tp->sec == sec) {
        __atomic_store_n(&tp->msec, msec, __ATOMIC_RELAXED);
        zlv_atomic_store(&time_lock, 0);
        return;
    }

    slot = (slot == ZLV_TIME_SLOTS - 1) ? 0 : slot + 1;

    tp = &cached_time[slot];

    // A reader lapped by 64 second changes may still be looking at this
    // slot; the stores are atomic so that it reads stale values, not torn.
    __atomic_store_n(&tp->sec, sec, __ATOMIC_RELAXED);
    __atomic_store_n(&tp->msec, msec, __ATOMIC_RELAXED);

    zlv_tm_t gmt;
    zlv_gmtime(sec, &gmt);

    u_char *p0 = cached_http_time[slot];
    u_char *end = zlv_slprintf(p0, p0 + http_size, "%s, %02d %s %4d %02d:%02d:%02d GMT",
                               week_name(gmt), gmt.zlv_tm_mday, month_name(gmt), gmt.zlv_tm_year,
                               gmt.zlv_tm_hour, gmt.zlv_tm_min, gmt.zlv_tm_sec);
    assert((size_t) (end - p0) == http_size - 1);

    zlv_int_t gmtoff = zlv_gettimezone();
    __atomic_store_n(&tp->gmtoff, gmtoff, __ATOMIC_RELAXED);

    zlv_tm_t tm;
    zlv_gmtime(sec + gmtoff * 60, &tm);

    u_char sign = (u_char) (gmtoff < 0 ? '-' : '+');
    zlv_int_t off_hour = zlv_abs(gmtoff) / 60;
    zlv_int_t off_min = zlv_abs(gmtoff) % 60;

    u_char *p1 = cached_err_log_time[slot];
    end = zlv_slprintf(p1, p1 + err_log_size, "%4d/%02d/%02d %02d:%02d:%02d", tm.zlv_tm_year,
                       tm.zlv_tm_mon, tm.zlv_tm_mday, tm.zlv_tm_hour, tm.zlv_tm_min, tm.zlv_tm_sec);
    assert((size_t) (end - p1) == err_log_size - 1);

    u_char *p2 = cached_http_log_time[slot];
    end = zlv_slprintf(p2, p2 + http_log_size, "%02d/%s/%d:%02d:%02d:%02d %c%02i%02i",
                       tm.zlv_tm_mday, month_name(tm), tm.zlv_tm_year, tm.zlv_tm_hour,
                       tm.zlv_tm_min, tm.zlv_tm_sec, sign, off_hour, off_min);
    assert((size_t) (end - p2) == http_log_size - 1);

    u_char *p3 = cached_http_log_iso8601[slot];
    end = zlv_slprintf(p3, p3 + iso8601_size, "%4d-%02d-%02dT%02d:%02d:%02d%c%02i:%02i",
                       tm.zlv_tm_year, tm.zlv_tm_mon, tm.zlv_tm_mday, tm.zlv_tm_hour, tm.zlv_tm_min,
                       tm.zlv_tm_sec, sign, off_hour, off_min);
    assert((size_t) (end - p3) == iso8601_size - 1);

    u_char *p4 = cached_syslog_time[slot];
    end = zlv_slprintf(p4, p4 + syslog_size, "%s %2d %02d:%02d:%02d", month_name(tm),
                       tm.zlv_tm_mday, tm.zlv_tm_hour, tm.zlv_tm_min, tm.zlv_tm_sec);
    assert((size_t) (end - p4) == syslog_size - 1);
    (void) end;

    // Publish only now that the slot and its texts are complete.
    publish(&zlv_cached_http_time, p0);
    publish(&zlv_cached_err_log_time, p1);
    publish(&zlv_cached_http_log_time, p2);
    publish(&zlv_cached_http_log_iso8601, p3);
    publish(&zlv_cached_syslog_time, p4);
    __atomic_store_n(&zlv_cached_time, tp, __ATOMIC_RELEASE);

    zlv_atomic_store(&time_lock, 0);
}

void
zlv_gmtime(zlv_time_t t, zlv_tm_t *tp)
{
    if (t < 0) {
        t = 0;
    }

    int64_t days = t / 86400;
    int64_t sec = t % 86400;

    if (t > zlv_time_max) {
        days = zlv_time_max / 86400;
        sec = 86399;
    }

    // 1 January 1970 was a Thursday.
    int64_t wday = (4 + days) % 7;

    int64_t hour = sec / 3600;
    sec %= 3600;
    int64_t min = sec / 60;
    sec %= 60;

    // Count from 1 March of year 0, so that the leap day ends a year and
    // the month lengths from March on follow a fixed pattern.
    days += 719468;

    int64_t year = (days + 2) * 400 / (365 * 400 + 100 - 4 + 1);
    int64_t yday = days - (365 * year + year / 4 - year / 100 + year / 400);

    if (yday < 0) {
        int64_t leap = (year % 4 == 0) && (year % 100 || (year % 400 == 0));
        yday = 365 + leap + yday;
        year--;
    }

    // The month of the March-based year, then its day; 306 days after
    // 1 March is 1 January.
    int64_t mon = (yday + 31) * 10 / 306;
    int64_t mday = yday - (367 * mon / 12 - 30) + 1;

    if (yday >= 306) {
        year++;
        mon -= 10;
    } else {
        mon += 2;
    }

    assert(mon >= 1 && mon <= 12 && mday >= 1 && mday <= 31);
    assert(year >= 1970 && year <= 9999);

    tp->zlv_tm_sec = (uint16_t) sec;
    tp->zlv_tm_min = (uint16_t) min;
    tp->zlv_tm_hour = (uint16_t) hour;
    tp->zlv_tm_mday = (uint16_t) mday;
    tp->zlv_tm_mon = (uint16_t) mon;
    tp->zlv_tm_year = (uint16_t) year;
    tp->zlv_tm_wday = (uint16_t) wday;
}

u_char *
zlv_http_time(u_char *buf, zlv_time_t t)
{
    // Responses for one file carry the same Last-Modified again and again:
    // the text of the last second asked for is kept per thread.
    struct last_t {
        bool set = false;
        zlv_time_t t = 0;
        u_char text[http_size - 1];
    };
    static thread_local last_t last;

    if (last.set && t == last.t) {
        return zlv_cpymem(buf, last.text, sizeof(last.text));
    }

    u_char *start = buf;
    zlv_tm_t tm;

    zlv_gmtime(t, &tm);

    // Written out by hand rather than through the formatter: every static
    // response's Last-Modified comes through here. The year always has four
    // digits (the calendar ends at 9999).
    buf = zlv_cpymem(buf, week_name(tm), 3);
    *buf++ = ',';
    *buf++ = ' ';
    buf = two_digits(buf, tm.zlv_tm_mday);
    *buf++ = ' ';
    buf = zlv_cpymem(buf, month_name(tm), 3);
    *buf++ = ' ';
    buf = two_digits(buf, tm.zlv_tm_year / 100);
    buf = two_digits(buf, tm.zlv_tm_year % 100);
    *buf++ = ' ';
    buf = two_digits(buf, tm.zlv_tm_hour);
    *buf++ = ':';
    buf = two_digits(buf, tm.zlv_tm_min);
    *buf++ = ':';
    buf = two_digits(buf, tm.zlv_tm_sec);
    buf = zlv_cpymem(buf, " GMT", 4);

    assert((size_t) (buf - start) == sizeof(last.text));
    memcpy(last.text, start, sizeof(last.text));
    last.t = t;
    last.set = true;
    return buf;
}

u_char *
zlv_http_cookie_time(u_char *buf, zlv_time_t t)
{
    zlv_tm_t tm;

    zlv_gmtime(t, &tm);

    // Two-digit years read as 19xx or 20xx by the old cookie rules; from
    // 2038 on (past the 32-bit clocks of old clients) the year is in full.
    if (tm.zlv_tm_year > 2037) {
        return zlv_sprintf(buf, "%s, %02d-%s-%d %02d:%02d:%02d GMT", week_name(tm), tm.zlv_tm_mday,
                           month_name(tm), tm.zlv_tm_year, tm.zlv_tm_hour, tm.zlv_tm_min,
                           tm.zlv_tm_sec);
    }

    return zlv_sprintf(buf, "%s, %02d-%s-%02d %02d:%02d:%02d GMT", week_name(tm), tm.zlv_tm_mday,
                       month_name(tm), tm.zlv_tm_year % 100, tm.zlv_tm_hour, tm.zlv_tm_min,
                       tm.zlv_tm_sec);
}

zlv_time_t
zlv_next_time(zlv_time_t when)
{
    zlv_time_t now = zlv_time();
    struct tm tm;

    zlv_libc_localtime(now, &tm);

    tm.tm_hour = (int) (when / 3600);
    when %= 3600;
    tm.tm_min = (int) (when / 60);
    tm.tm_sec = (int) (when % 60);

    // Let the library decide daylight time for the moment asked for: the
    // flag of "now" would put the answer an hour off across a change.
    tm.tm_isdst = -1;

    zlv_time_t next = (zlv_time_t) mktime(&tm);

    if (next == -1) {
        return -1;
    }

    if (next > now) {
        return next;
    }

    // The day after; mktime normalises day 32 and the like.
    tm.tm_mday++;
    tm.tm_isdst = -1;

    return (zlv_time_t) mktime(&tm);
}
