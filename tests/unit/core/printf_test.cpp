// printf_test.cpp -- the formatted printer: every conversion, widths and
// padding, value sizes, and the bound that output never crosses.
//
// Each case formats into a buffer surrounded by guard bytes; the limit tests
// replay each format at every possible limit and check that the output is a
// prefix of the unlimited one and that nothing at or past `last` changed.
#include "core/zlv_core.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Serves as "no limit" for F: each full output in these tests is far shorter than 256 bytes, so a
// result from F is the complete one.
constexpr size_t kRoom = 256;
// The value lies outside ASCII, so a stray digit, letter, space or zero byte written over a guard
// shows up. A format that printed this very byte past the limit would go unnoticed.
constexpr u_char kGuard = 0xA5;

// Formats with `last` set to buf + limit and returns what was written. It consumes args, so the
// caller does va_start and va_end around a single call. The limit must stay within the buffer, at
// most kRoom + 16.
std::string
vformat_limited(size_t limit, const char *fmt, va_list args)
{
    // The 16 spare bytes leave guards to inspect even when the limit is kRoom itself.
    u_char buf[kRoom + 16];
    memset(buf, kGuard, sizeof(buf));
    u_char *end = zlv_vslprintf(buf, buf + limit, fmt, args);
    EXPECT_GE(end, buf);
    EXPECT_LE(end, buf + limit) << fmt;
    // The scan starts at the limit, not at the returned end, so bytes between the two are left
    // unchecked.
    for (size_t i = limit; i < sizeof(buf); i++) {
        EXPECT_EQ(buf[i], kGuard) << "byte " << i << " written past last for " << fmt;
    }
    // The length comes from the returned pointer, not from a terminator, so zero bytes in the
    // output survive: "a%Zb" gives three bytes.
    return std::string((char *) buf, (size_t) (end - buf));
}

// The arguments pass through C varargs with no conversion to what the format reads, so each one
// must already have the right width. That is why the tests cast, as in (size_t) 3 for the length
// of %*s.
std::string
F(const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string s = vformat_limited(kRoom, fmt, args);
    va_end(args);
    return s;
}

// Same as F with the caller's own limit, for output that is meant to be cut.
std::string
FL(size_t limit, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    std::string s = vformat_limited(limit, fmt, args);
    va_end(args);
    return s;
}

// The got strings are filled while the list is built, so every format of a test has run before
// check compares the first row.
struct Case {
    const char *what;
    std::string got;
    std::string want;
};

// Uses EXPECT, so one wrong row is reported under its label and the rest are still compared.
void
check(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        EXPECT_EQ(c.got, c.want) << c.what;
    }
}

zlv_str_t hello = zlv_string("hello");
// 0x01 shows that a leading zero is kept in hex output, and 0xAB shows the letter case: "01ab"
// against "01AB".
u_char raw_bytes[] = {0x01, 0xAB};
zlv_str_t raw = {2, raw_bytes};

} // namespace

// Width counts digits only and the sign comes on top: -42 with %05d gives "-00042", six
// characters. Hex and unsigned forms take the 32-bit pattern, so -1 becomes ffffffff or
// 4294967295. %c keeps the low byte of its argument: 0x141 gives 0x41, "A".
TEST(Printf, Integers32)
{
    check({
        {"%d -1", F("%d", -1), "-1"},
        {"%ud -1", F("%ud", -1), "4294967295"},
        {"%xd 255", F("%xd", 255), "ff"},
        {"%Xd 255", F("%Xd", 255), "FF"},
        {"%04Xd 255", F("%04Xd", 255), "00FF"},
        {"%05d -42 sign outside width", F("%05d", -42), "-00042"},
        {"%5d 42 space padded", F("%5d", 42), "   42"},
        {"%1d wider value", F("%1d", 12345), "12345"},
        {"%d int min", F("%d", INT32_MIN), "-2147483648"},
        {"%d int max", F("%d", INT32_MAX), "2147483647"},
        {"%xd of -1 is unsigned", F("%xd", -1), "ffffffff"},
        {"%l", F("%l", -7), "-7"},
        {"%ul", F("%ul", -1), "4294967295"},
        {"%D", F("%D", -123), "-123"},
        {"%uD", F("%uD", 3000000000u), "3000000000"},
        {"%A", F("%A", 17), "17"},
        {"%mA width 11", F("%mA", 5), "          5"},
        {"%0mA", F("%0mA", 5), "00000000005"},
        {"%P unsigned", F("%P", 4000000000u), "4000000000"},
        {"%c low byte", F("%c", 0x141), "A"},
        {"%d 0", F("%d", 0), "0"},
        {"%03d 0", F("%03d", 0), "000"},
    });
}

// The casts make each vararg 64 bits wide. %mi pads to 20 characters, so 5 gets 19 in front. %M
// has one special value: all ones prints as -1, while the next one down prints unsigned, as
// 18446744073709551614.
TEST(Printf, Integers64)
{
    check({
        {"%mi of 5", F("%mi", (zlv_int_t) 5), std::string(19, ' ') + "5"},
        {"%0mi of 5", F("%0mi", (zlv_int_t) 5), std::string(19, '0') + "5"},
        {"%i min", F("%i", (zlv_int_t) INT64_MIN), "-9223372036854775808"},
        {"%ui max", F("%ui", (zlv_uint_t) UINT64_MAX), "18446744073709551615"},
        {"%xi max", F("%xi", (zlv_uint_t) UINT64_MAX), "ffffffffffffffff"},
        {"%z", F("%z", (ssize_t) -5), "-5"},
        {"%uz", F("%uz", (size_t) 123456789012ULL), "123456789012"},
        {"%L", F("%L", (int64_t) -4294967296LL), "-4294967296"},
        {"%uL", F("%uL", (uint64_t) 4294967296ULL), "4294967296"},
        {"%XL", F("%XL", (uint64_t) 0xDEADBEEFCAFEULL), "DEADBEEFCAFE"},
        {"%O", F("%O", (int64_t) -1), "-1"},
        {"%uO is still signed", F("%uO", (int64_t) -1), "-1"},
        {"%T", F("%T", (zlv_time_t) 1700000000), "1700000000"},
        {"%M all ones", F("%M", (zlv_msec_t) -1), "-1"},
        {"%M 1500", F("%M", (zlv_msec_t) 1500), "1500"},
        {"%M -2 is unsigned", F("%M", (zlv_msec_t) -2), "18446744073709551614"},
        {"%010uz", F("%010uz", (size_t) 42), "0000000042"},
    });
}

// Pointers come out as 16 upper-case hex digits filled with zeros, whatever width is given, which
// fits 64-bit pointers.
TEST(Printf, Pointer)
{
    check({
        {"%p", F("%p", (void *) 0xabcdef), "0000000000ABCDEF"},
        {"%p ignores width", F("%4p", (void *) 0x1), "0000000000000001"},
        {"%p null", F("%p", (void *) nullptr), "0000000000000000"},
        {"%p high", F("%p", (void *) 0xfedcba9876543210ULL), "FEDCBA9876543210"},
    });
}

// 0.9996 at three digits is 999.6, which rounds to 1000 and no longer fits, so one moves to the
// integer part: 3.000. A half rounds up (0.25 to 0.3), but with no fraction digits the value is
// cut, 7.9 to 7. Width covers the integer part alone, and huge values stop at the largest int64.
TEST(Printf, Fractions)
{
    check({
        {"%.3f 2.9996 carries", F("%.3f", 2.9996), "3.000"},
        {"%.2f -1.5", F("%.2f", -1.5), "-1.50"},
        {"%f 7.9 truncates", F("%f", 7.9), "7"},
        {"%.1f 0.25 rounds", F("%.1f", 0.25), "0.3"},
        {"%.3f 1.02 pads fraction", F("%.3f", 1.02), "1.020"},
        {"%05.2f", F("%05.2f", 3.14159), "00003.14"},
        {"%.0f is integer only", F("%.0f", 2.5), "2"},
        {"%f huge does not overflow", F("%f", 1e300), "9223372036854775807"},
        {"%f NaN prints as 0", F("%f", __builtin_nan("")), "0"},
    });
}

TEST(Printf, Strings)
{
    u_char text[] = "abcdef";
    zlv_variable_value_t vv{};
    // Shorter than the six letters in text, so printing "abc" proves that the length decides and
    // not the terminator.
    vv.len = 3;
    vv.valid = 1;
    // A flag set beside the length must not leak into the printed length.
    vv.not_found = 1;
    vv.data = text;
    zlv_str_t empty = zlv_null_string;

    check({
        {"%s", F("%s", "abc"), "abc"},
        {"%*s length 3", F("%*s", (size_t) 3, "abcdef"), "abc"},
        {"%*s may pass zero bytes", F("%*s", (size_t) 3, "a\0c"), std::string("a\0c", 3)},
        {"%V", F("%V", &hello), "hello"},
        {"%xV", F("%xV", &raw), "01ab"},
        {"%XV", F("%XV", &raw), "01AB"},
        {"%xs", F("%xs", "\x10\xff"), "10ff"},
        {"%v takes 28 bits of len", F("%v", &vv), "abc"},
        {"width does not pad strings", F("%10s", "ab"), "ab"},
        {"%V empty", F("[%V]", &empty), "[]"},
    });
}

// A format that ends inside a conversion prints nothing for it, and an unlisted letter prints as
// itself. The %Z row needs an explicit length of 3, since a plain C string would end at the zero
// byte.
TEST(Printf, LineEndsPercentAndOtherBytes)
{
    check({
        {"%q", F("%q"), "q"},
        {"%%", F("%%"), "%"},
        {"%N", F("a%Nb"), "a\nb"},
        {"%Z", F("a%Zb"), std::string("a\0b", 3)},
        {"mixed", F("%s:%d/%V", "x", 5, &hello), "x:5/hello"},
        {"trailing percent stops", F("ab%"), "ab"},
        {"trailing modifiers stop", F("ab%05u"), "ab"},
    });
}

// The rows sit where the number of digits changes: 9 and 10, 99 and 100, 15 and 16 in hex.
// Negative hex is a minus sign and the magnitude, so -1 is "-1" and not all f. INT64_MIN is the
// hard row, as its magnitude does not fit in int64_t.
TEST(Printf, DirectIntegersWriteWhatTheFormatterWrites)
{
    struct {
        int64_t v;
        const char *dec;
        const char *hex;
    } cases[] = {
        {0, "0", "0"},
        {9, "9", "9"},
        {10, "10", "a"},
        {15, "15", "f"},
        {16, "16", "10"},
        {99, "99", "63"},
        {100, "100", "64"},
        {999, "999", "3e7"},
        {1000, "1000", "3e8"},
        {9999999999, "9999999999", "2540be3ff"},
        {10000000000, "10000000000", "2540be400"},
        {999999999999999999, "999999999999999999", "de0b6b3a763ffff"},
        {1000000000000000000, "1000000000000000000", "de0b6b3a7640000"},
        {1024, "1024", "400"},
        {102400, "102400", "19000"},
        {4294967295, "4294967295", "ffffffff"},
        {4294967296, "4294967296", "100000000"},
        {INT64_MAX, "9223372036854775807", "7fffffffffffffff"},
        {-1, "-1", "-1"},
        {INT64_MIN, "-9223372036854775808", "-8000000000000000"},
    };

    for (const auto &tc : cases) {
        // Twice the allowed length, so a result that is somewhat too long fails the length check
        // below instead of running off the array.
        u_char buf[2 * ZLV_INT64_LEN];
        u_char *end = zlv_sprint_int(buf, tc.v);
        EXPECT_EQ(std::string((char *) buf, (size_t) (end - buf)), tc.dec) << tc.v;
        EXPECT_LE((size_t) (end - buf), ZLV_INT64_LEN);
        // Ties the direct writer to the formatter, so a change to one of them alone fails here.
        EXPECT_EQ(std::string((char *) buf, (size_t) (end - buf)), F("%O", (zlv_off_t) tc.v));

        // Reuses the buffer without clearing it. Leftover decimal digits do no harm, because only
        // the bytes up to end are compared.
        end = zlv_sprint_hex(buf, tc.v);
        EXPECT_EQ(std::string((char *) buf, (size_t) (end - buf)), tc.hex) << tc.v;
        EXPECT_EQ(std::string((char *) buf, (size_t) (end - buf)), F("%xO", (zlv_off_t) tc.v));
    }
}

// The size is the number of bytes that may be written, with none kept back for a terminator.
// "abcd" and a newline fill 5 exactly, while after "abcde" the newline is dropped and byte 5 keeps
// its guard.
TEST(Printf, SnprintfTruncation)
{
    u_char buf[8];

    memset(buf, kGuard, sizeof(buf));
    u_char *p = zlv_snprintf(buf, 5, "%s%N", "abcde");
    EXPECT_EQ(std::string((char *) buf, p - buf), "abcde");
    EXPECT_EQ(buf[5], kGuard);

    memset(buf, kGuard, sizeof(buf));
    p = zlv_snprintf(buf, 5, "%s%N", "abcd");
    EXPECT_EQ(std::string((char *) buf, p - buf), "abcd\n");

    memset(buf, kGuard, sizeof(buf));
    p = zlv_snprintf(buf, 5, "%s%N", "abcdef");
    EXPECT_EQ(std::string((char *) buf, p - buf), "abcde");
    EXPECT_EQ(buf[5], kGuard);

    memset(buf, kGuard, sizeof(buf));
    // With size zero nothing is written and the start of the buffer comes back.
    p = zlv_snprintf(buf, 0, "%d", 12);
    EXPECT_EQ(p, buf);
    EXPECT_EQ(buf[0], kGuard);
}

TEST(Printf, SprintfAndSlprintf)
{
    u_char buf[64];
    // zlv_sprintf takes no limit, so the buffer must be large enough. %Z supplies the zero byte
    // EXPECT_STREQ relies on, and the returned pointer counts it: four characters plus one is buf
    // + 5.
    u_char *p = zlv_sprintf(buf, "%uz-%s%Z", (size_t) 10, "x");
    EXPECT_STREQ((char *) buf, "10-x");
    EXPECT_EQ(p, buf + 5);

    p = zlv_sprintf(buf, "%xV|%XV|%p", &raw, &raw, (void *) 0xff);
    EXPECT_EQ(std::string((char *) buf, p - buf), "01ab|01AB|00000000000000FF");

    // Takes an end pointer where zlv_snprintf takes a size. A number that does not fit keeps its
    // leading digits.
    p = zlv_slprintf(buf, buf + 3, "%d", 123456);
    EXPECT_EQ(std::string((char *) buf, p - buf), "123");
}

// Every format, cut at every limit, gives a prefix of its full output and
// never touches a byte at or past the limit (the guards are checked inside).
TEST(Printf, NeverCrossesLast)
{
    u_char text[] = "abcdef";
    zlv_variable_value_t vv{};
    vv.len = 6;
    vv.data = text;

    // run is a plain function pointer, so the lambdas cannot capture vv and get it as an argument.
    // what is only a label: the "%05d" row really formats "x%05dy".
    struct Fmt {
        const char *what;
        std::string (*run)(size_t limit, zlv_variable_value_t *vv);
    };
    const Fmt formats[] = {
        {"%05d", [](size_t l, zlv_variable_value_t *) { return FL(l, "x%05dy", -42); }},
        {"%mi", [](size_t l, zlv_variable_value_t *) { return FL(l, "%mi", (zlv_int_t) 5); }},
        {"%p", [](size_t l, zlv_variable_value_t *) { return FL(l, "%p", (void *) 0x1234); }},
        {"%.3f", [](size_t l, zlv_variable_value_t *) { return FL(l, "%08.3f", -2.9996); }},
        {"%xV", [](size_t l, zlv_variable_value_t *) { return FL(l, "%xV%XV", &raw, &raw); }},
        {"%s%N", [](size_t l, zlv_variable_value_t *) { return FL(l, "%s%N%N", "abc"); }},
        {"%v", [](size_t l, zlv_variable_value_t *v) { return FL(l, "[%v]%Z", v); }},
        {"%M",
         [](size_t l, zlv_variable_value_t *) { return FL(l, "%M%c", (zlv_msec_t) -1, 'z'); }},
        {"%20O", [](size_t l, zlv_variable_value_t *) { return FL(l, "%20O", (int64_t) -3); }},
    };

    for (const Fmt &f : formats) {
        std::string full = f.run(kRoom, &vv);
        // Goes one past the full size, to cover the exact fit and one spare byte. "x-00042y" has 8
        // bytes, so it runs at limits 0 to 9.
        for (size_t limit = 0; limit <= full.size() + 1; limit++) {
            std::string cut = f.run(limit, &vv);
            EXPECT_LE(cut.size(), limit) << f.what;
            // Only the prefix is required: a conversion may stop short of the limit, but it may
            // not write different bytes because of it.
            EXPECT_EQ(full.compare(0, cut.size(), cut), 0)
                << f.what << " at limit " << limit << ": " << cut;
        }
    }
}
