// zlv_parse.cpp -- decimal and hexadecimal numbers, sizes, offsets and time
// intervals of the configuration, and the three HTTP date forms.
//
// All results are 64-bit and non-negative so that -1 can stand for every
// failure. Overflow is refused before it happens: each step compares the value
// against a cutoff before multiplying or adding, never after, since a signed
// overflow is already undefined behaviour. HTTP dates are converted with a
// pure days-from-civil computation: no platform time call, no time cache, and
// the same answer for any year that fits four digits.
#include "core/zlv_core.h"

static constexpr int64_t ZLV_MAX_VALUE = INT64_MAX;
static constexpr int64_t ZLV_MAX_CUTOFF = ZLV_MAX_VALUE / 10; // 922337203685477580
static constexpr int64_t ZLV_MAX_CUTLIM = ZLV_MAX_VALUE % 10; // 7

static_assert(ZLV_MAX_CUTOFF == 922337203685477580LL && ZLV_MAX_CUTLIM == 7);
static_assert(sizeof(zlv_int_t) == 8 && sizeof(ssize_t) == 8 && sizeof(zlv_time_t) == 8,
              "the parsers return 64-bit values on every type");

// Adds one decimal digit to *value; false when that would pass 2^63-1.
static inline bool
zlv_add_digit(int64_t *value, u_char ch)
{
    int64_t d = ch - '0';

    if (*value >= ZLV_MAX_CUTOFF && (*value > ZLV_MAX_CUTOFF || d > ZLV_MAX_CUTLIM)) {
        return false;
    }

    *value = *value * 10 + d;
    return true;
}

static int64_t
zlv_parse_decimal(const u_char *line, size_t n)
{
    if (n == 0) {
        return ZLV_ERROR;
    }

    int64_t value = 0;

    for (; n--; line++) {
        if (*line < '0' || *line > '9') {
            return ZLV_ERROR;
        }

        if (!zlv_add_digit(&value, *line)) {
            return ZLV_ERROR;
        }
    }

    return value;
}

zlv_int_t
zlv_atoi(const u_char *line, size_t n)
{
    return zlv_parse_decimal(line, n);
}

ssize_t
zlv_atosz(const u_char *line, size_t n)
{
    return zlv_parse_decimal(line, n);
}

zlv_off_t
zlv_atoof(const u_char *line, size_t n)
{
    return zlv_parse_decimal(line, n);
}

zlv_time_t
zlv_atotm(const u_char *line, size_t n)
{
    return zlv_parse_decimal(line, n);
}

zlv_int_t
zlv_atofp(const u_char *line, size_t n, size_t point)
{
    if (n == 0) {
        return ZLV_ERROR;
    }

    int64_t value = 0;
    bool dot = false;

    for (; n--; line++) {
        // Checked before the byte is looked at: a digit beyond the allowed
        // fraction fails, and so does any input when no fraction is allowed.
        if (point == 0) {
            return ZLV_ERROR;
        }

        if (*line == '.') {
            if (dot) {
                return ZLV_ERROR;
            }

            dot = true;
            continue;
        }

        if (*line < '0' || *line > '9') {
            return ZLV_ERROR;
        }

        if (!zlv_add_digit(&value, *line)) {
            return ZLV_ERROR;
        }

        point -= dot;
    }

    while (point--) {
        if (value > ZLV_MAX_CUTOFF) {
            return ZLV_ERROR;
        }

        value *= 10;
    }

    return value;
}

zlv_int_t
zlv_hextoi(const u_char *line, size_t n)
{
    if (n == 0) {
        return ZLV_ERROR;
    }

    // 2^59-1: one more hexadecimal digit still fits below 2^63.
    constexpr int64_t cutoff = ZLV_MAX_VALUE / 16;
    static_assert(cutoff == (1LL << 59) - 1);

    int64_t value = 0;

    for (; n--; line++) {
        if (value > cutoff) {
            return ZLV_ERROR;
        }

        u_char ch = *line;
        int64_t d;

        if (ch >= '0' && ch <= '9') {
            d = ch - '0';
        } else {
            u_char c = (u_char) (ch | 0x20);

            if (c < 'a' || c > 'f') {
                return ZLV_ERROR;
            }

            d = c - 'a' + 10;
        }

        value = value * 16 + d;
    }

    return value;
}

// Sizes and offsets

struct zlv_size_unit_t {
    int64_t scale;
    int64_t max; // the largest number that can be so scaled
};

static constexpr zlv_size_unit_t zlv_unit_one{1, ZLV_MAX_VALUE};
static constexpr zlv_size_unit_t zlv_unit_k{1024, ZLV_MAX_VALUE / 1024};
static constexpr zlv_size_unit_t zlv_unit_m{1024 * 1024, ZLV_MAX_VALUE / (1024 * 1024)};
static constexpr zlv_size_unit_t zlv_unit_g{1024 * 1024 * 1024,
                                            ZLV_MAX_VALUE / (1024 * 1024 * 1024)};

static_assert(zlv_unit_k.max == 9007199254740991LL);
static_assert(zlv_unit_m.max == 8796093022207LL);
static_assert(zlv_unit_g.max == 8589934591LL);

static int64_t
zlv_parse_scaled(const zlv_str_t *line, bool allow_g)
{
    size_t len = line->len;

    if (len == 0) {
        return ZLV_ERROR;
    }

    const zlv_size_unit_t *unit;

    switch (line->data[len - 1]) {
    case 'K':
    case 'k':
        len--;
        unit = &zlv_unit_k;
        break;

    case 'M':
    case 'm':
        len--;
        unit = &zlv_unit_m;
        break;

    case 'G':
    case 'g':
        if (!allow_g) {
            // A size is memory: "g" is no size suffix, so this fails below
            // as a non-digit.
            unit = &zlv_unit_one;
            break;
        }
        len--;
        unit = &zlv_unit_g;
        break;

    default:
        unit = &zlv_unit_one;
    }

    int64_t value = zlv_parse_decimal(line->data, len);

    if (value == ZLV_ERROR || value > unit->max) {
        return ZLV_ERROR;
    }

    return value * unit->scale;
}

ssize_t
zlv_parse_size(const zlv_str_t *line)
{
    return zlv_parse_scaled(line, false);
}

zlv_off_t
zlv_parse_offset(const zlv_str_t *line)
{
    return zlv_parse_scaled(line, true);
}

// Time intervals

zlv_int_t
zlv_parse_time(const zlv_str_t *line, zlv_uint_t is_sec)
{
    // Units in the only order they may appear; each may appear once.
    enum step_e {
        st_start,
        st_year,
        st_month,
        st_week,
        st_day,
        st_hour,
        st_min,
        st_sec,
        st_msec,
        st_last
    };

    if (line->len == 0) {
        return ZLV_ERROR;
    }

    const int64_t msec = is_sec ? 1 : 1000;
    const u_char *p = line->data;
    const u_char *last = p + line->len;

    // Milliseconds start after "M": years and months make no sense there.
    step_e step = is_sec ? st_start : st_month;
    int64_t value = 0;
    int64_t total = 0;
    bool valid = false;

    while (p < last) {
        u_char ch = *p++;

        if (ch >= '0' && ch <= '9') {
            if (!zlv_add_digit(&value, ch)) {
                return ZLV_ERROR;
            }

            valid = true;
            continue;
        }

        step_e unit;
        int64_t scale;

        switch (ch) {
        case 'y':
            unit = st_year;
            scale = 365 * 24 * 60 * 60;
            break;

        case 'M':
            unit = st_month;
            scale = 30 * 24 * 60 * 60;
            break;

        case 'w':
            unit = st_week;
            scale = 7 * 24 * 60 * 60;
            break;

        case 'd':
            unit = st_day;
            scale = 24 * 60 * 60;
            break;

        case 'h':
            unit = st_hour;
            scale = 60 * 60;
            break;

        case 'm':
            if (p < last && *p == 's') {
                if (is_sec) {
                    return ZLV_ERROR;
                }

                p++;
                unit = st_msec;
                scale = 1;
                break;
            }

            unit = st_min;
            scale = 60;
            break;

        case 's':
            unit = st_sec;
            scale = 1;
            break;

        case ' ':
            // A bare number followed by a space is seconds; only a final bare
            // number may come after it.
            unit = st_last;
            scale = 1;
            break;

        default:
            return ZLV_ERROR;
        }

        if (unit <= step) {
            return ZLV_ERROR;
        }

        step = unit;

        if (unit != st_msec) {
            scale *= msec;
        }

        if (value > ZLV_MAX_VALUE / scale) {
            return ZLV_ERROR;
        }

        value *= scale;

        if (value > ZLV_MAX_VALUE - total) {
            return ZLV_ERROR;
        }

        total += value;
        value = 0;

        while (p < last && *p == ' ') {
            p++;
        }
    }

    if (!valid) {
        return ZLV_ERROR;
    }

    // A final number without a unit counts as seconds.
    if (value > ZLV_MAX_VALUE / msec) {
        return ZLV_ERROR;
    }

    value *= msec;

    if (value > ZLV_MAX_VALUE - total) {
        return ZLV_ERROR;
    }

    return total + value;
}

// HTTP dates

// Days from 1970-01-01 to the given Gregorian date (month 1-12; a day of 0 or
// beyond the month simply runs into the neighbouring month).
static constexpr int64_t
zlv_days_from_civil(int64_t y, int64_t m, int64_t d)
{
    // Years start in March so that the leap day ends them.
    y -= m <= 2;

    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;                                   // [0, 399]
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1; // [-1, 365]
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;

    return era * 146097 + doe - 719468;
}

static_assert(zlv_days_from_civil(1970, 1, 1) == 0);
static_assert(zlv_days_from_civil(2000, 3, 1) == 11017);
static_assert(zlv_days_from_civil(1970, 1, 0) == -1);
static_assert(zlv_days_from_civil(2000, 3, 0) == 11016); // 29 February

static inline bool
zlv_two_digits(const u_char *p, int *value)
{
    if (p[0] < '0' || p[0] > '9' || p[1] < '0' || p[1] > '9') {
        return false;
    }

    *value = (p[0] - '0') * 10 + (p[1] - '0');
    return true;
}

zlv_time_t
zlv_parse_http_time(const u_char *value, size_t len)
{
    enum { fmt_rfc1123, fmt_rfc850, fmt_asctime } fmt = fmt_rfc1123;

    const u_char *p = value;
    const u_char *end = value + len;

    for (; p < end; p++) {
        if (*p == ',') {
            break;
        }

        if (*p == ' ') {
            fmt = fmt_asctime;
            break;
        }
    }

    if (p == end) {
        return ZLV_ERROR;
    }

    for (p++; p < end; p++) {
        if (*p != ' ') {
            break;
        }
    }

    // The shortest remainder any form needs from here: "06-Nov-94 08:49:37"
    // and "Nov  6 08:49:37 1994" both take 18 bytes, and the checks below keep
    // every read inside the range.
    if (end - p < 18) {
        return ZLV_ERROR;
    }

    int day = 0;

    if (fmt != fmt_asctime) {
        if (!zlv_two_digits(p, &day)) {
            return ZLV_ERROR;
        }

        p += 2;

        if (*p == ' ') {
            // " Nov 1994 08:49:37"
            if (end - p < 18) {
                return ZLV_ERROR;
            }

            fmt = fmt_rfc1123;

        } else if (*p == '-') {
            fmt = fmt_rfc850;

        } else {
            return ZLV_ERROR;
        }

        p++;
    }

    int month;

    switch (*p) {
    case 'J':
        month = p[1] == 'a' ? 1 : (p[2] == 'n' ? 6 : 7);
        break;

    case 'F':
        month = 2;
        break;

    case 'M':
        month = p[2] == 'r' ? 3 : 5;
        break;

    case 'A':
        month = p[1] == 'p' ? 4 : 8;
        break;

    case 'S':
        month = 9;
        break;

    case 'O':
        month = 10;
        break;

    case 'N':
        month = 11;
        break;

    case 'D':
        month = 12;
        break;

    default:
        return ZLV_ERROR;
    }

    p += 3;

    int year = 0;
    int hi, lo;

    if (fmt == fmt_rfc1123) {
        if (*p++ != ' ') {
            return ZLV_ERROR;
        }

        if (!zlv_two_digits(p, &hi) || !zlv_two_digits(p + 2, &lo)) {
            return ZLV_ERROR;
        }

        year = hi * 100 + lo;
        p += 4;

    } else if (fmt == fmt_rfc850) {
        if (*p++ != '-') {
            return ZLV_ERROR;
        }

        if (!zlv_two_digits(p, &year)) {
            return ZLV_ERROR;
        }

        year += year < 70 ? 2000 : 1900;
        p += 2;

    } else {
        // "Nov  6" or "Nov 16"
        if (*p++ != ' ') {
            return ZLV_ERROR;
        }

        if (*p == ' ') {
            p++;
        }

        if (*p < '0' || *p > '9') {
            return ZLV_ERROR;
        }

        day = *p++ - '0';

        if (*p != ' ') {
            if (*p < '0' || *p > '9') {
                return ZLV_ERROR;
            }

            day = day * 10 + (*p++ - '0');
        }

        // " 08:49:37 1994"
        if (end - p < 14) {
            return ZLV_ERROR;
        }
    }

    int hour, min, sec;

    if (*p++ != ' ' || !zlv_two_digits(p, &hour) || p[2] != ':' || !zlv_two_digits(p + 3, &min)
        || p[5] != ':' || !zlv_two_digits(p + 6, &sec))
    {
        return ZLV_ERROR;
    }

    p += 8;

    if (fmt == fmt_asctime) {
        if (*p++ != ' ') {
            return ZLV_ERROR;
        }

        if (!zlv_two_digits(p, &hi) || !zlv_two_digits(p + 2, &lo)) {
            return ZLV_ERROR;
        }

        year = hi * 100 + lo;
    }

    assert(p <= end);

    if (hour > 23 || min > 59 || sec > 59) {
        return ZLV_ERROR;
    }

    static constexpr int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

    if (day == 29 && month == 2) {
        bool leap = (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0);

        if (!leap) {
            return ZLV_ERROR;
        }

    } else if (day > mdays[month - 1]) {
        return ZLV_ERROR;
    }

    int64_t days = zlv_days_from_civil(year, month, day);

    return days * 86400 + hour * 3600 + min * 60 + sec;
}
