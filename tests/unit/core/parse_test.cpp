// parse_test.cpp -- decimal, fixed-point and hexadecimal numbers, sizes,
// offsets, time intervals and HTTP dates.
//
// Inputs are copied into heap buffers of exactly their length, so a parser
// that reads one byte too far trips the address sanitizer.
#include "core/zlv_core.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// The largest result these parsers can be asked for. As -1 marks an error and a leading minus is
// refused, valid results run from 0 to MAX, and the tables probe both MAX and the first value
// above it.
constexpr int64_t MAX = INT64_MAX;

// An exact-size heap copy of a text.
struct exact_t {
    // Holds no terminating zero, so a parser that relies on one instead of on the length reads
    // outside the allocation.
    std::vector<u_char> bytes;

    explicit exact_t(std::string_view s) : bytes(s.begin(), s.end()) {}

    const u_char *
    data() const
    {
        // An empty text becomes a null pointer with length 0, so the "" rows also check that a
        // parser tests the length before it reads.
        return bytes.empty() ? nullptr : bytes.data();
    }
    size_t
    size() const
    {
        return bytes.size();
    }
    // The result points into `bytes` and owns nothing. Keep the exact_t in a named variable for as
    // long as the zlv_str_t is in use.
    zlv_str_t
    str()
    {
        return zlv_str_t{bytes.size(), bytes.empty() ? nullptr : bytes.data()};
    }
};

// Shared by the decimal, hexadecimal, size and offset tables; an `expected` of -1 means the text
// must be refused.
struct num_case_t {
    std::string_view text;
    int64_t expected;
};

// The rows around MAX separate the ways to overflow. MAX is 922337203685477580 * 10 + 7: "...808"
// has the same leading part but a last digit above 7, "...810" already has a larger leading part,
// and "...8070" is MAX with one digit more. The zero-led MAX shows that the value counts, not the
// number of digits.
const num_case_t decimal_cases[] = {
    {"0", 0},
    {"7", 7},
    {"00012", 12},
    {"123456789", 123456789},
    {"9223372036854775807", MAX},
    {"09223372036854775807", MAX},
    {"9223372036854775808", -1},
    {"9223372036854775810", -1},
    {"92233720368547758070", -1},
    {"99999999999999999999999", -1},
    {"", -1},
    {"+1", -1},
    {"-1", -1},
    {"1 ", -1},
    {" 1", -1},
    {"12a", -1},
    {"1.0", -1},
};

TEST(Decimal, AllFourTwinsAgree)
{
    for (const auto &c : decimal_cases) {
        exact_t in(c.text);
        SCOPED_TRACE(std::string(c.text));
        // The same row goes through four functions, so a change to one that is not made in the
        // others fails here. The MAX row also needs each return type to hold a 63-bit value.
        EXPECT_EQ(zlv_atoi(in.data(), in.size()), c.expected);
        EXPECT_EQ(zlv_atosz(in.data(), in.size()), c.expected);
        EXPECT_EQ(zlv_atoof(in.data(), in.size()), c.expected);
        EXPECT_EQ(zlv_atotm(in.data(), in.size()), c.expected);
    }
}

// Here more digits follow the given length, so the parser must stop by count: 2 of "12345" gives
// 12. Length 0 fails even with a valid pointer, which the null pointer of an empty exact_t cannot
// show.
TEST(Decimal, ReadsExactlyTheGivenLength)
{
    const u_char text[] = "12345";
    EXPECT_EQ(zlv_atoi(text, 2), 12);
    EXPECT_EQ(zlv_atoi(text, 0), -1);
}

struct fp_case_t {
    std::string_view text;
    // The number of decimal places kept: the result is the value times 10 to the power of `point`.
    // "1.5" with 2 gives 150, the missing place being filled with a zero.
    size_t point;
    int64_t expected;
};

TEST(FixedPoint, Table)
{
    // Surplus fraction digits are an error, not rounded: "1.234" with 2 places fails. Overflow can
    // come at two stages. "9223372036854775808" is too large as digits alone, while
    // "922337203685477581" fits until the missing place multiplies it by 10; its neighbour ending
    // in 580 still fits after that step.
    const fp_case_t cases[] = {
        {"1.5", 2, 150},
        {"12", 2, 1200},
        {"1.23", 2, 123},
        {"1.234", 2, -1},
        {"1.", 2, 100},
        {".5", 1, 5},
        {"0.001", 3, 1},
        {"33.33", 2, 3333},
        {"12", 0, -1}, // no fraction allowed fails every input
        {"", 2, -1},
        {"1..2", 2, -1},
        {"1.2.", 3, -1},
        {"1,5", 2, -1},
        {"-1", 2, -1},
        {"92233720368547758.07", 2, MAX},
        {"92233720368547758.08", 2, -1},
        {"922337203685477580", 1, 9223372036854775800},
        {"922337203685477581", 1, -1}, // overflows in the final scaling
        {"9223372036854775807", 1, -1},
        {"9223372036854775808", 1, -1},
    };

    for (const auto &c : cases) {
        exact_t in(c.text);
        SCOPED_TRACE(std::string(c.text) + " point " + std::to_string(c.point));
        EXPECT_EQ(zlv_atofp(in.data(), in.size(), c.point), c.expected);
    }
}

TEST(Hex, Table)
{
    // Sixteen digits may fit or not: 7fffffffffffffff is MAX and 8000000000000000 is one more. The
    // seventeen-digit row with a leading zero must pass, so a limit on length alone would be
    // wrong. A "0x" prefix fails, as x is no hexadecimal digit.
    const num_case_t cases[] = {
        {"ff", 255},
        {"FF", 255},
        {"fF", 255},
        {"0", 0},
        {"a0", 160},
        {"7fffffffffffffff", MAX},
        {"07fffffffffffffff", MAX},
        {"8000000000000000", -1},
        {"10000000000000000", -1},
        {"", -1},
        {"g", -1},
        {"0x1", -1},
        {"1 ", -1},
        {"-1", -1},
    };

    for (const auto &c : cases) {
        exact_t in(c.text);
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(zlv_hextoi(in.data(), in.size()), c.expected);
    }
}

TEST(Size, Table)
{
    // Suffixes are powers of 1024, and the limit applies after scaling. 9007199254740991k is (2^53
    // - 1) * 1024, or 1023 below MAX; one more k makes 2^63 and fails. A suffix needs a number
    // before it, and g is refused here although offsets accept it.
    const num_case_t cases[] = {
        {"512", 512},
        {"10k", 10240},
        {"10K", 10240},
        {"1m", 1048576},
        {"1M", 1048576},
        {"0k", 0},
        {"9223372036854775807", MAX},
        {"9007199254740991k", 9223372036854774784},
        {"9007199254740992k", -1},
        {"8796093022207m", 9223372036853727232},
        {"8796093022208m", -1},
        {"1g", -1},
        {"1G", -1},
        {"", -1},
        {"k", -1},
        {"10 k", -1},
        {"1kk", -1},
        {"1t", -1},
        {"-1", -1},
    };

    for (const auto &c : cases) {
        exact_t in(c.text);
        // The parser takes a pointer to a string header, so the header needs a variable of its
        // own; its text still belongs to `in`.
        zlv_str_t s = in.str();
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(zlv_parse_size(&s), c.expected);
    }
}

TEST(Offset, Table)
{
    // The g limit follows the same pattern: 8589934591 is 2^33 - 1, and times 2^30 it stays below
    // 2^63, while 8589934592g is 2^63 itself.
    const num_case_t cases[] = {
        {"512", 512},
        {"10k", 10240},
        {"1m", 1048576},
        {"1g", 1073741824},
        {"1G", 1073741824},
        {"8589934591g", 9223372035781033984},
        {"8589934592g", -1},
        {"9007199254740992k", -1},
        {"8796093022208m", -1},
        {"9223372036854775808", -1},
        {"", -1},
        {"g", -1},
        {"1t", -1},
    };

    for (const auto &c : cases) {
        exact_t in(c.text);
        zlv_str_t s = in.str();
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(zlv_parse_offset(&s), c.expected);
    }
}

struct time_case_t {
    std::string_view text;
    // Nonzero asks for a result in seconds, zero for milliseconds. It also decides which units are
    // accepted and what a bare number is multiplied by.
    zlv_uint_t is_sec;
    int64_t expected;
};

TEST(Time, Table)
{
    // A year counts as 365 days and a month as 30, so one of each unit down to the second adds up
    // to 31536000 + 2592000 + 604800 + 86400 + 3600 + 60 + 1 = 34822861. The total is checked as
    // well as each term: 292471208677y leaves 16903807 seconds below MAX, so 6M (15552000) still
    // fits, 7M (18144000) does not, and a bare 16903807 lands on MAX.
    const time_case_t cases[] = {
        {"1h 30m", 1, 5400},
        {"1h 30m", 0, 5400000},
        {"30", 1, 30},
        {"30", 0, 30000},
        {"500ms", 0, 500},
        {"1s500ms", 0, 1500},
        {"1m30s", 0, 90000},
        {"1d 12h", 1, 129600},
        {"1y", 1, 31536000},
        {"1M", 1, 2592000},
        {"1w", 1, 604800},
        {"1w", 0, 604800000},
        {"1y1M1w1d1h1m1s", 1, 34822861},
        {"1y 1M 1w 1d 1h 1m 1s", 1, 34822861},
        {"1h 30", 1, 3630}, // a final bare number is seconds
        {"30 ", 1, 30},     // a space closes a number as seconds
        {"10 5", 1, 15},    // ... and only a bare number may follow
        {"0", 1, 0},

        // units must descend, each once
        {"1m1h", 1, -1},
        {"1h1h", 1, -1},
        {"1s1m", 1, -1},
        {"1ms1s", 0, -1},
        {"10 1s", 1, -1},

        // units that do not exist in the asked precision
        {"1y", 0, -1},
        {"1M", 0, -1},
        {"5ms", 1, -1},

        {"", 1, -1},
        {"h", 1, -1},
        {" ", 1, -1},
        {"1x", 1, -1},
        {"1H", 1, -1},
        {"-1", 1, -1},
        {"1.5h", 1, -1},

        // overflow of the number, the scaling and the total
        {"9223372036854775807", 1, MAX},
        {"9223372036854775808", 1, -1},
        {"9223372036854775807", 0, -1},
        {"9223372036854775", 0, 9223372036854775000},
        {"9223372036854776", 0, -1},
        {"9223372036854775807ms", 0, MAX},
        {"9223372036854776s", 0, -1},
        {"292471208677y", 1, 9223372036837872000},
        {"292471208678y", 1, -1},
        {"292471208677y6M", 1, 9223372036853424000},
        {"292471208677y7M", 1, -1},
        {"292471208677y 16903807", 1, MAX},
        {"292471208677y 16903808", 1, -1},
    };

    for (const auto &c : cases) {
        exact_t in(c.text);
        zlv_str_t s = in.str();
        // The precision is part of the label because some texts, such as "1h 30m", appear once for
        // each.
        SCOPED_TRACE(std::string(c.text) + (c.is_sec ? " (s)" : " (ms)"));
        EXPECT_EQ(zlv_parse_time(&s, c.is_sec), c.expected);
    }
}

struct date_case_t {
    std::string_view text;
    int64_t expected;
};

TEST(HttpTime, Forms)
{
    // Results are seconds since 1970 in GMT. The 16 Nov row is ten days, or 864000 seconds, after
    // the 6 Nov ones, which proves that both day digits count in the asctime form. 2000 and 2400
    // are leap years because 400 divides them.
    const date_case_t cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {"Sun Nov 16 08:49:37 1994", 784975777},
        {"Sun Nov 6 08:49:37 1994", 784111777},
        {"Sun,   06 Nov 1994 08:49:37 GMT", 784111777}, // spaces after the comma
        {"Sun, 06 Nov 1994 08:49:37", 784111777},       // no zone
        {"Sun, 06 Nov 1994 08:49:37 XYZ garbage", 784111777},
        {"Xyz, 06 Nov 1994 08:49:37 GMT", 784111777}, // weekday unchecked
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
        {"Tuesday, 01-Jan-69 00:00:00 GMT", 3124224000}, // two-digit years below 70 are 20xx
        {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
        {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
        {"Sun, 29 Feb 2004 12:00:00 GMT", 1078056000},
        {"Tue, 29 Feb 2400 00:00:00 GMT", 13574563200},
        {"Wed, 00 Mar 2000 00:00:00 GMT", 951782400}, // day 0 is the month before's last
        {"Thu, 01 Jan 1970 23:59:59 GMT", 86399},
    };

    for (const auto &c : cases) {
        exact_t in(c.text);
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(zlv_parse_http_time(in.data(), in.size()), c.expected);
    }
}

TEST(HttpTime, EveryMonthName)
{
    const char *names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // 1 of each month in 2001
    const int64_t firsts[] = {978307200, 980985600, 983404800, 986083200,  988675200,  991353600,
                              993945600, 996624000, 999302400, 1001894400, 1004572800, 1007164800};

    // The first day of each month exposes an error in the days counted before it: February to
    // March 2001 must differ by 2419200 seconds, or 28 days. "Mon" is wrong for most of these
    // dates, which is harmless as the weekday is not checked.
    for (int m = 0; m < 12; m++) {
        std::string a = std::string("Mon, 01 ") + names[m] + " 2001 00:00:00 GMT";
        std::string b = std::string("Monday, 01-") + names[m] + "-01 00:00:00 GMT";
        std::string c = std::string("Mon ") + names[m] + "  1 00:00:00 2001";

        for (const std::string &s : {a, b, c}) {
            exact_t in(s);
            SCOPED_TRACE(s);
            EXPECT_EQ(zlv_parse_http_time(in.data(), in.size()), firsts[m]);
        }
    }
}

TEST(HttpTime, Invalid)
{
    // Beyond cut or misplaced fields, the rows pin down strictness: month names are
    // case-sensitive, the comma forms need a two-digit day, and the year must have the width of
    // its form. Second 60 is refused, so leap seconds are not accepted. 2100 and 2200 divide by
    // 100 but not by 400, so they have no 29 February.
    const std::string_view cases[] = {
        "",
        "Sun",
        "Sun,",
        "Sun, 06 Nov 1994 08:49:3",
        "Sun Nov  6 08:49:37 199",
        "Sunday, 06-Nov-94 08:49:3",
        "Sun, 06 Xov 1994 08:49:37 GMT",
        "Sun, 06 nov 1994 08:49:37 GMT",
        "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun, 06/Nov/1994 08:49:37 GMT",
        "Sun, 06 Nov 94 08:49:37 GMT",
        "Sun, 06 Nov 1994 08-49-37 GMT",
        "Sun, 06 Nov 1994 8:49:37 GMT",
        "Sun, 06 Nov 19a4 08:49:37 GMT",
        "Sunday, 06-Nov-1994 08:49:37 GMT",
        "Sunday, 06-Nov 94 08:49:37 GMT",
        "Sun Nov xx 08:49:37 1994",
        "Sun Nov  6 08:49:37  1994",
        "Sun Nov  6 08:49:37",
        "Sun, 06 Nov 1994 24:00:00 GMT",
        "Sun, 06 Nov 1994 23:60:00 GMT",
        "Sun, 06 Nov 1994 23:59:60 GMT",
        "Thu, 29 Feb 1900 00:00:00 GMT",
        "Sat, 29 Feb 2100 00:00:00 GMT",
        "Sat, 29 Feb 2200 00:00:00 GMT",
        "Wed, 29 Feb 2023 00:00:00 GMT",
        "Wed, 30 Feb 2000 00:00:00 GMT",
        "Wed, 31 Apr 2000 00:00:00 GMT",
        "Wed, 32 Jan 2000 00:00:00 GMT",
        "Sunday 06-Nov-94 08:49:37 GMT", // no comma: read as asctime, fails
    };

    for (const auto &c : cases) {
        exact_t in(c);
        SCOPED_TRACE(std::string(c));
        EXPECT_EQ(zlv_parse_http_time(in.data(), in.size()), -1);
    }
}

// Every truncation of every form stays inside its range (the sanitizer
// watches) and never succeeds before the seconds are complete.
TEST(HttpTime, TruncationsStayInBounds)
{
    const std::string_view forms[] = {
        "Sun, 06 Nov 1994 08:49:37 GMT",
        "Sunday, 06-Nov-94 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994",
        "Sun Nov 16 08:49:37 1994",
    };
    // The shortest length that must parse, in the order of `forms`. The comma forms are complete
    // after the seconds, at 25 and 26 bytes, since the zone is optional; the asctime forms end
    // with the year and need all 24.
    const size_t complete[] = {25, 26, 24, 24};

    for (size_t f = 0; f < 4; f++) {
        // The bound is inclusive, so the run goes from an empty input to the whole text.
        for (size_t n = 0; n <= forms[f].size(); n++) {
            exact_t in(forms[f].substr(0, n));
            int64_t t = zlv_parse_http_time(in.data(), in.size());
            SCOPED_TRACE(std::string(forms[f].substr(0, n)));
            if (n < complete[f]) {
                EXPECT_EQ(t, -1);
            } else {
                // Only the sign is checked, which also covers a partly cut zone such as " GM"; the
                // precise values are compared in the Forms test.
                EXPECT_GT(t, 0);
            }
        }
    }
}

} // namespace
