// encode_test.cpp -- hexadecimal dumps, base64 both ways, UTF-8 decoding, and
// the URI, HTML, JSON and xtext escapes with URI unescaping.
//
// Sources are exact-size heap copies so that reads past their end trip the
// address sanitizer. The dual-mode escapes are held to their contract: the
// size asked for without a destination is exactly what is then written.
#include "core/zlv_core.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Feeds tables of inputs and expected results to the library's encoders and decoders, and compares
// bytes, returned ends and cursor positions. Most inputs go through B() into a vector of exactly
// their size, and most results come back through S(), which takes a start and an end pointer, so
// embedded zero bytes are compared too. The escapes run twice, first with a null destination to
// learn how much the text grows, then into a buffer allocated from that answer. The last test
// repeats this on seeded random bytes and also runs the decoders and the unescaping over them.
constexpr uint32_t INVALID = 0xffffffff;
// Both markers lie far above 0x1fffff, the most a four-byte sequence can carry, so they cannot be
// mistaken for a decoded value. They also differ in effect: INVALID moves the cursor past the bad
// bytes, while INCOMPLETE leaves it at the start so that the caller can come back with more input.
constexpr uint32_t INCOMPLETE = 0xfffffffe;

using bytes_t = std::vector<u_char>;

// The length comes from the view and no terminator is added, so zero bytes inside the text survive
// and a read past the end leaves the allocation.
bytes_t
B(std::string_view s)
{
    return bytes_t(s.begin(), s.end());
}

// Takes the bytes from p up to but not including end. Both must point into the same buffer with
// end not before p, because a negative difference would turn into a huge length.
std::string
S(const u_char *p, const u_char *end)
{
    return std::string((const char *) p, end - p);
}

TEST(HexDump, LowerCaseTwoDigitsPerByte)
{
    const u_char src[] = {0x00, 0xab, 0xff, 0x10, 0x09};
    // Five bytes at two digits each fill this exactly, so a terminator written by the dump would
    // land outside the array.
    u_char dst[10];
    u_char *end = zlv_hex_dump(dst, src, sizeof(src));
    EXPECT_EQ(S(dst, end), "00abff1009");
    // With nothing to dump the returned end is the start itself.
    EXPECT_EQ(zlv_hex_dump(dst, src, 0), dst);
}

// Base64

struct b64_case_t {
    std::string_view plain;
    std::string_view std;
    std::string_view url;
};

// Lengths 0 to 6 cover each remainder modulo 3 and so each amount of padding. The high bytes reach
// the two characters in which the alphabets differ: 0xfb 0xff splits into the six-bit groups 62,
// 63 and 60, which gives "+/8" in one and "-_8" in the other.
const b64_case_t b64_cases[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {"\xfb\xef\xbe", "++++", "----"},
    {"\xff\xff\xff", "////", "____"},
    {std::string_view("\0\0", 2), "AAA=", "AAA"},
};

// Runs one encoder, passed as fn, which takes the destination first and sets its length. The spare
// byte keeps the output vector non-empty for empty input, so the destination points at real
// storage.
std::string
encode(void (*fn)(zlv_str_t *, const zlv_str_t *), std::string_view plain)
{
    bytes_t in = B(plain);
    bytes_t out(zlv_base64_encoded_length(in.size()) + 1);
    zlv_str_t src{in.size(), in.data()};
    zlv_str_t dst{0, out.data()};
    fn(&dst, &src);
    // Not an equality, because the URL form drops the padding: "f" takes four characters in the
    // standard form and two in the URL one.
    EXPECT_LE(dst.len, zlv_base64_encoded_length(in.size()));
    return std::string((const char *) dst.data, dst.len);
}

// Decodes into a buffer of exactly the advertised size; "!" marks failure.
std::string
decode(zlv_int_t (*fn)(zlv_str_t *, const zlv_str_t *), std::string_view text)
{
    bytes_t in = B(text);
    bytes_t out(zlv_base64_decoded_length(in.size()) + 1);
    zlv_str_t src{in.size(), in.data()};
    zlv_str_t dst{0, out.data()};
    // A failure returns before the length check, so nothing is concluded from dst after an error.
    if (fn(&dst, &src) != ZLV_OK) {
        return "!";
    }
    EXPECT_LE(dst.len, zlv_base64_decoded_length(in.size()));
    return std::string((const char *) dst.data, dst.len);
}

TEST(Base64, EncodeBothAlphabets)
{
    for (const auto &c : b64_cases) {
        SCOPED_TRACE(std::string(c.std));
        EXPECT_EQ(encode(zlv_encode_base64, c.plain), c.std);
        EXPECT_EQ(encode(zlv_encode_base64url, c.plain), c.url);
    }
}

TEST(Base64, DecodeBothAlphabetsWithAndWithoutPadding)
{
    // Each row is decoded four ways: each alphabet as the table has it, then the standard text
    // stripped of its padding and the URL text with padding added.
    for (const auto &c : b64_cases) {
        SCOPED_TRACE(std::string(c.std));
        EXPECT_EQ(decode(zlv_decode_base64, c.std), c.plain);
        EXPECT_EQ(decode(zlv_decode_base64url, c.url), c.plain);
        // padding is optional for the standard one, accepted by the URL one
        std::string_view bare = c.std.substr(0, c.std.find('='));
        // Where the text has no "=", find() returns npos and substr() keeps the whole string, so
        // unpadded rows simply run again.
        EXPECT_EQ(decode(zlv_decode_base64, bare), c.plain);
        std::string padded(c.url);
        // The outer modulo keeps complete groups from getting four signs: "Zg" gets (4 - 2) % 4 =
        // 2, while "Zm9v" gets (4 - 0) % 4 = 0.
        padded.append((4 - padded.size() % 4) % 4, '=');
        EXPECT_EQ(decode(zlv_decode_base64url, padded), c.plain);
    }
}

// A bad byte before any "=" fails the whole decode, so "Zm9v!" does not give "foo". One character
// left over fails as well, since its six bits cannot make a byte. In "Zh==" the groups are 25 and
// 33, or 011001 100001; the first eight bits are 0x66, "f", and the last four are dropped.
TEST(Base64, DecodeInvalid)
{
    struct {
        std::string_view text;
        std::string_view std_result;
        std::string_view url_result;
    } cases[] = {
        {"Zm9vY", "!", "!"}, // 5 characters: 1 mod 4
        {"Z", "!", "!"},
        {"Z===", "!", "!"},
        {"Zm9v!", "!", "!"},
        {"Zm9v\n", "!", "!"},
        {"Zm 9v", "!", "!"},
        {"+/8=", "\xfb\xff", "!"}, // each alphabet refuses the other's bytes
        {"-_8", "!", "\xfb\xff"},
        {"Zg==garbage!!", "f", "f"}, // everything after the first "=" is ignored
        {"Zm=!", "f", "f"},
        {"=", "", ""},
        {"Zh==", "f", "f"}, // surplus low bits dropped
        {std::string_view("Zg\0=", 4), "!", "!"},
        {"Zm9v\xc3\xa9", "!", "!"},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(decode(zlv_decode_base64, c.text), c.std_result);
        EXPECT_EQ(decode(zlv_decode_base64url, c.text), c.url_result);
    }
}

TEST(Base64, RoundTripEveryByteAndLength)
{
    std::string all;
    // The counter is an int because an eight-bit one would wrap to 0 before it could reach 256.
    for (int i = 0; i < 256; i++) {
        all.push_back((char) i);
    }

    // Lengths 0 to 16 are each tried, then the step grows with n to keep the run short: 16 is
    // followed by 18, and 32 by 35.
    for (size_t n = 0; n <= all.size(); n += 1 + n / 16) {
        // The window is centred in the table, so even short inputs mix bytes below and above 0x80:
        // n = 3 starts at 126 and takes 126, 127 and 128.
        std::string_view plain(all.data() + (256 - n) / 2, n);
        EXPECT_EQ(decode(zlv_decode_base64, encode(zlv_encode_base64, plain)), plain);
        EXPECT_EQ(decode(zlv_decode_base64url, encode(zlv_encode_base64url, plain)), plain);
    }
}

// UTF-8

struct utf8_case_t {
    std::string_view bytes;
    uint32_t expected;
    // How far the cursor must have moved after the call; 0 means that it was left in place.
    size_t advance;
};

// For 0xe2 0x82 0xac the payloads are 2, 2 and 0x2c, and 2 << 12 | 2 << 6 | 0x2c is 0x20ac. The
// advance shows when an error is noticed: an overlong form is consumed whole, as 0xe0 0x80 0x80
// moves three bytes, while a bad continuation byte ends the sequence at once, as 0xe2 0x41 0xac
// moves two.
TEST(Utf8, Decode)
{
    const utf8_case_t cases[] = {
        {"\xc2\x80", 0x80, 2},
        {"\xdf\xbf", 0x7ff, 2},
        {"\xe0\xa0\x80", 0x800, 3},
        {"\xe2\x82\xac", 0x20ac, 3},
        {"\xef\xbf\xbf", 0xffff, 3},
        {"\xf0\x90\x80\x80", 0x10000, 4},
        {"\xf4\x8f\xbf\xbf", 0x10ffff, 4},
        {"\xc3\xa9xyz", 0xe9, 2}, // stops after the sequence

        // above 0x10ffff: returned as is, for the caller to refuse
        {"\xf4\x90\x80\x80", 0x110000, 4},
        {"\xf7\xbf\xbf\xbf", 0x1fffff, 4},

        // surrogates are not refused by the decoder itself
        {"\xed\xa0\x80", 0xd800, 3},
        {"\xed\xbf\xbf", 0xdfff, 3},

        // first bytes that start nothing
        {"\x80", INVALID, 1},
        {"\xbf\x80", INVALID, 1},
        {"\xc0\x80", INVALID, 1},
        {"\xc1\xbf", INVALID, 1},
        {"\xf8\x88\x80\x80\x80", INVALID, 1},
        {"\xff", INVALID, 1},

        // overlong forms
        {"\xe0\x80\x80", INVALID, 3},
        {"\xe0\x9f\xbf", INVALID, 3},
        {"\xf0\x80\x80\x80", INVALID, 4},
        {"\xf0\x8f\xbf\xbf", INVALID, 4},

        // a continuation byte below 0x80
        {"\xc3\x41", INVALID, 2},
        {"\xe2\x41\xac", INVALID, 2},

        // truncated: the cursor stays
        {"\xc2", INCOMPLETE, 0},
        {"\xe2\x82", INCOMPLETE, 0},
        {"\xf0\x90\x80", INCOMPLETE, 0},
        {"", INCOMPLETE, 0},
    };

    for (const auto &c : cases) {
        bytes_t in = B(c.bytes);
        SCOPED_TRACE(::testing::PrintToString(c.bytes));

        const u_char *cp = in.data();
        EXPECT_EQ(zlv_utf8_decode(&cp, in.size()), c.expected);
        EXPECT_EQ((size_t) (cp - in.data()), c.advance);

        // the mutable-cursor form used by the file layer
        u_char *p = in.data();
        // This needs a cursor of its own, since the first call may have moved the other one; both
        // pointer types must give the same value and advance.
        EXPECT_EQ(zlv_utf8_decode(&p, in.size()), c.expected);
        EXPECT_EQ((size_t) (p - in.data()), c.advance);
    }
}

TEST(Utf8, DecodeHonoursAvailableCountInsideLongerBuffer)
{
    const u_char text[] = {0xe2, 0x82, 0xac};
    const u_char *p = text;
    // The byte that completes 0x20ac lies right behind the two on offer, so a decoder that looked
    // past its count would return the character here.
    EXPECT_EQ(zlv_utf8_decode(&p, 2), INCOMPLETE);
    EXPECT_EQ(p, text);
}

// Counts characters only if the whole text decodes to values up to 0x10ffff. Otherwise the answer
// is the byte length of everything, including the good part: 0xc3 0xa9 0xc3 gives 3, not 2.
TEST(Utf8, Length)
{
    const struct {
        std::string_view text;
        size_t expected;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\xe2\x82\xac", 2},
        {"\xf0\x9f\x98\x80x", 2},
        {"\xed\xa0\x80", 1},     // a surrogate is one character here
        {"a\xff", 2},            // not UTF-8: byte length
        {"ab\xe2\x82", 4},       // truncated
        {"\xc0\x80", 2},         // overlong
        {"\xf4\x90\x80\x80", 4}, // above 0x10ffff
        {"\xc3\xa9\xc3", 3},
    };

    for (const auto &c : cases) {
        bytes_t in = B(c.text);
        SCOPED_TRACE(::testing::PrintToString(c.text));
        EXPECT_EQ(zlv_utf8_length(in.data(), in.size()), c.expected);
    }
}

// The limit n counts characters and includes the terminator, so n = 4 copies "abc" from "abcdef",
// and n = 3 copies two three-byte characters, six bytes in all.
TEST(Utf8, CopyWholeCharacters)
{
    const struct {
        std::string_view src;
        size_t n;
        std::string_view expected;
    } cases[] = {
        {"abc", 10, "abc"},
        {"abcdef", 4, "abc"},
        {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", 3, "\xe2\x82\xac\xe2\x82\xac"},
        {"a\xf0\x9f\x98\x80"
         "b",
         3, "a\xf0\x9f\x98\x80"},
        {std::string_view("ab\0cd", 5), 10, "ab"},
        {"a\xff"
         "b",
         10, "a"},              // invalid ends the copy
        {"a\xe2\x82", 10, "a"}, // incomplete ends it too
        {"a\xf4\x90\x80\x80"
         "b",
         10, "a"}, // above 0x10ffff
        {"a\xed\xa0\x80"
         "b",
         10,
         "a\xed\xa0\x80"
         "b"},
        {"abc", 1, ""},
    };

    for (const auto &c : cases) {
        bytes_t in = B(c.src);
        SCOPED_TRACE(::testing::PrintToString(c.src));
        // Room for n - 1 characters of at most four bytes and the terminator, which is 9 bytes for
        // n = 3. Rows need n of at least 1, because n - 1 is unsigned and would wrap.
        bytes_t out(4 * (c.n - 1) + 1, 'X');
        u_char *end = zlv_utf8_cpystrn(out.data(), in.data(), c.n, in.size());
        EXPECT_EQ(S(out.data(), end), c.expected);
        // The returned end points at the terminator, not behind it.
        EXPECT_EQ(*end, '\0');
    }
}

TEST(Utf8, CopyStopsAtSourceLengthAndZeroRoom)
{
    const u_char src[] = "abcdef";
    u_char out[8];
    memset(out, 'X', sizeof(out));

    // There is room for seven characters, so only the source length of 3 can stop this copy.
    u_char *end = zlv_utf8_cpystrn(out, src, 8, 3);
    EXPECT_EQ(S(out, end), "abc");
    EXPECT_EQ(*end, '\0');

    memset(out, 'X', sizeof(out));
    // With no room at all not even a terminator is written, which the untouched fill byte shows.
    EXPECT_EQ(zlv_utf8_cpystrn(out, src, 0, 6), out);
    EXPECT_EQ(out[0], 'X');
}

// URI escaping

// The types as lists of printable bytes they escape; all escape 0-31, and
// every type but the two last escapes 127-255 as well.
struct escape_type_t {
    zlv_uint_t type;
    std::string_view printable;
    bool high;
};

// Of the printable bytes this leaves out only letters, digits, "-", ".", "_" and "~", the
// unreserved characters of a URI.
const std::string_view component_escaped = " !\"#$%&'()*+,/:;<=>?@[\\]^`{|}";

const escape_type_t escape_types[] = {
    {ZLV_ESCAPE_URI, " \"#%<>?\\^`{|}", true},
    {ZLV_ESCAPE_ARGS, " \"#%&+;<>?\\^`{|}", true},
    {ZLV_ESCAPE_URI_COMPONENT, component_escaped, true},
    {ZLV_ESCAPE_HTML, " \"#%'<>\\^`{|}", true},
    {ZLV_ESCAPE_REFRESH, " \"'<>\\^`{|~", true},
    {ZLV_ESCAPE_MEMCACHED, " %", false},
    {ZLV_ESCAPE_MAIL_AUTH, " %", false},
};

TEST(EscapeUri, EveryByteOfEveryType)
{
    for (const auto &t : escape_types) {
        for (unsigned c = 0; c < 256; c++) {
            // 0x7f goes with the high half, so the types whose high flag is false let it through
            // although it is a control character.
            bool expected =
                c < 0x20 || (c >= 0x7f && t.high)
                || (c >= 0x20 && c < 0x7f && t.printable.find((char) c) != t.printable.npos);
            u_char src = (u_char) c;
            SCOPED_TRACE("type " + std::to_string(t.type) + " byte " + std::to_string(c));

            // Without a destination the result is the number of bytes to escape, not a size. Each
            // of them grows from one byte to three, which is why buffers elsewhere are sized as
            // length + 2 * count.
            EXPECT_EQ(zlv_escape_uri(nullptr, &src, 1, t.type), expected ? 1u : 0u);

            u_char out[3];
            u_char *end = (u_char *) zlv_escape_uri(out, &src, 1, t.type);
            if (expected) {
                // The percent sign, two upper-case digits and the terminator that snprintf() adds;
                // byte 10 gives "%0A".
                char want[4];
                snprintf(want, sizeof(want), "%%%02X", c);
                EXPECT_EQ(S(out, end), want);
            } else {
                EXPECT_EQ(end - out, 1);
                EXPECT_EQ(out[0], src);
            }
        }
    }
}

TEST(EscapeUri, Samples)
{
    const struct {
        zlv_uint_t type;
        std::string_view src;
        std::string_view expected;
    } cases[] = {
        {ZLV_ESCAPE_URI, "/a b?c#d&e=f", "/a%20b%3Fc%23d&e=f"},
        {ZLV_ESCAPE_URI, "/caf\xc3\xa9\x7f", "/caf%C3%A9%7F"},
        {ZLV_ESCAPE_ARGS, "a=1&b=2+3;c", "a=1%26b=2%2B3%3Bc"},
        {ZLV_ESCAPE_URI_COMPONENT, "a/b c~-._!", "a%2Fb%20c~-._%21"},
        {ZLV_ESCAPE_HTML, "'a' & \"b\"", "%27a%27%20&%20%22b%22"},
        {ZLV_ESCAPE_REFRESH, "~/%#}", "%7E/%#}"},
        {ZLV_ESCAPE_MEMCACHED, "a b%\xff\x7f\n", "a%20b%25\xff\x7f%0A"},
        {ZLV_ESCAPE_MAIL_AUTH, "us er%\r\xe9", "us%20er%25%0D\xe9"},
    };

    for (const auto &c : cases) {
        bytes_t in = B(c.src);
        SCOPED_TRACE(std::string(c.src));
        uintptr_t n = zlv_escape_uri(nullptr, in.data(), in.size(), c.type);
        // "/a b?c#d&e=f" has 12 bytes, of which three are escaped, so 12 + 2 * 3 = 18 bytes are
        // allocated and all must be filled.
        bytes_t out(in.size() + 2 * n);
        u_char *end = (u_char *) zlv_escape_uri(out.data(), in.data(), in.size(), c.type);
        EXPECT_EQ(S(out.data(), end), c.expected);
        EXPECT_EQ((size_t) (end - out.data()), out.size());
    }

    // The array also holds the literal's terminator, a control byte that would be escaped, so the
    // length is given as 3 and the count stays at 1.
    const u_char one_space[] = "a b";
    EXPECT_EQ(zlv_escape_uri(nullptr, one_space, 3, ZLV_ESCAPE_URI), 1u);
}

// URI unescaping

struct unescape_case_t {
    std::string_view src;
    zlv_uint_t mode;
    std::string_view expected;
    // Source bytes passed over. It falls short of the input only where a literal or decoded "?"
    // ends the work in the two URI modes.
    size_t consumed;
};

// In "%%41" the first percent sign is lost, the second is kept as an ordinary byte, and "41" then
// follows as plain text. A broken escape does not stop the rest: "%4z%41" drops three bytes and
// still decodes the "A".
TEST(UnescapeUri, Modes)
{
    const zlv_uint_t PLAIN = 0, URI = ZLV_UNESCAPE_URI, REDIRECT = ZLV_UNESCAPE_REDIRECT;

    const unescape_case_t cases[] = {
        {"%41%2", PLAIN, "A", 5}, // an incomplete escape at the end is dropped
        {"a%20b", PLAIN, "a b", 5},
        {"%7e%7E", PLAIN, "~~", 6},
        {"%zz", PLAIN, "zz", 3}, // "%" lost, the byte kept
        {"%4z", PLAIN, "", 3},   // a broken escape is dropped whole
        {"%%41", PLAIN, "%41", 4},
        {"a?b%3Fc", PLAIN, "a?b?c", 7}, // "?" means nothing in plain mode
        {std::string_view("%00x", 4), PLAIN, std::string_view("\0x", 2), 4},
        {"%e2%82%ac", PLAIN, "\xe2\x82\xac", 9},

        {"a?b", URI, "a?", 2}, // "?" ends the path
        {"a%3fb", URI, "a?", 4},
        {"a%3Fb", URI, "a?", 4},
        {"a%2fb", URI, "a/b", 5},
        {"%0d%0a", URI, "\r\n", 6},

        {"%20", REDIRECT, "%20", 3}, // only 0x26-0x7e is decoded
        {"%41", REDIRECT, "A", 3},
        {"%25", REDIRECT, "%25", 3},
        {"%26", REDIRECT, "&", 3},
        {"%7e", REDIRECT, "~", 3},
        {"%7F", REDIRECT, "%7F", 3},
        {"%0d%0a", REDIRECT, "%0d%0a", 6}, // kept as they stood
        {"%e2%82%AC", REDIRECT, "%e2%82%AC", 9},
        {"/a%2Fb", REDIRECT, "/a/b", 6},
        {"a?b", REDIRECT, "a?", 2},
        {"a%3Fb", REDIRECT, "a?", 4},
        {"%4z%41", REDIRECT, "A", 6},
    };

    for (const auto &c : cases) {
        bytes_t in = B(c.src);
        bytes_t out(in.size() + 1, 'X');
        SCOPED_TRACE(std::string(c.src) + " mode " + std::to_string(c.mode));

        // Both cursors are moved by the call, so copies are passed and the buffer starts remain
        // for measuring output and consumption.
        u_char *d = out.data();
        u_char *s = in.data();
        zlv_unescape_uri(&d, &s, in.size(), c.mode);

        EXPECT_EQ(S(out.data(), d), c.expected);
        EXPECT_EQ((size_t) (s - in.data()), c.consumed);
        EXPECT_LE((size_t) (d - out.data()), in.size());
    }
}

TEST(UnescapeUri, ReadsOnlySizeBytes)
{
    bytes_t in = B("abc%41");
    u_char out[8];
    u_char *d = out;
    u_char *s = in.data();
    // The four bytes are "abc%", so the percent sign opens an escape that is cut off at once and
    // dropped. Reading on would have found "41" and produced an "A".
    zlv_unescape_uri(&d, &s, 4, 0);
    EXPECT_EQ(S(out, d), "abc");
    EXPECT_EQ(s, in.data() + 4);
}

// HTML, JSON, xtext

struct dual_case_t {
    std::string_view src;
    std::string_view expected;
};

// An entity already in the text is escaped again, so "&amp;" becomes "&amp;amp;". Single quotes
// and bytes above 0x7f pass unchanged.
TEST(EscapeHtml, Samples)
{
    const dual_case_t cases[] = {
        {"<a href=\"x\">&amp;</a>", "&lt;a href=&quot;x&quot;&gt;&amp;amp;&lt;/a&gt;"},
        {"plain 'text' \xc3\xa9", "plain 'text' \xc3\xa9"},
        {"", ""},
    };

    for (const auto &c : cases) {
        bytes_t in = B(c.src);
        SCOPED_TRACE(std::string(c.src));
        // This returns the added bytes themselves, since the entities differ in length: "<" adds
        // 3, "&" adds 4 and a double quote adds 5.
        uintptr_t grow = zlv_escape_html(nullptr, in.data(), in.size());
        bytes_t out(in.size() + grow + 1);
        u_char *end = (u_char *) zlv_escape_html(out.data(), in.data(), in.size());
        EXPECT_EQ(S(out.data(), end), c.expected);
        EXPECT_EQ((size_t) (end - out.data()), in.size() + grow);
    }
}

TEST(EscapeJson, Samples)
{
    const dual_case_t cases[] = {
        {"\"\\", "\\\"\\\\"},
        {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
        {std::string_view("\x00\x01\x0b\x1f", 4), "\\u0000\\u0001\\u000B\\u001F"},
        {"\x7f\xc3\xa9 /<>", "\x7f\xc3\xa9 /<>"},
        {"", ""},
    };

    for (const auto &c : cases) {
        bytes_t in = B(c.src);
        SCOPED_TRACE(::testing::PrintToString(c.src));
        uintptr_t grow = zlv_escape_json(nullptr, in.data(), in.size());
        bytes_t out(in.size() + grow + 1);
        u_char *end = (u_char *) zlv_escape_json(out.data(), in.data(), in.size());
        EXPECT_EQ(S(out.data(), end), c.expected);
        EXPECT_EQ((size_t) (end - out.data()), in.size() + grow);
    }
}

// Here the first pass counts escaped bytes, as for URIs, because each becomes "+" and two digits.
// The first sample has 10 bytes and four escapes, which makes 18.
TEST(EscapeXtext, Samples)
{
    const dual_case_t cases[] = {
        {"a+b=c d\x7f!~", "a+2Bb+3Dc+20d+7F!~"},
        {"user@example.com", "user@example.com"},
        {"\xc3\xa9\t", "+C3+A9+09"},
    };

    for (const auto &c : cases) {
        bytes_t in = B(c.src);
        SCOPED_TRACE(std::string(c.src));
        uintptr_t n = zlv_escape_xtext(nullptr, in.data(), in.size());
        bytes_t out(in.size() + 2 * n + 1);
        u_char *end = (u_char *) zlv_escape_xtext(out.data(), in.data(), in.size());
        EXPECT_EQ(S(out.data(), end), c.expected);
        EXPECT_EQ((size_t) (end - out.data()), in.size() + 2 * n);
    }
}

// Counting and writing agree on arbitrary bytes, and the writers stay within
// the size they announced (the buffers are exact).
TEST(Escapes, CountMatchesWrittenOnRandomBytes)
{
    // The seed is fixed and the standard defines this generator's sequence, so a failing round
    // comes back on each run.
    std::mt19937 rng(20240601);

    for (int round = 0; round < 200; round++) {
        // Lengths run from 0 to 63. An empty vector may return null from data(), which turns the
        // writing call into a counting one; its result of 0 still equals the null end it is
        // compared with.
        bytes_t in(rng() % 64);
        for (auto &b : in) {
            b = (u_char) rng();
        }
        const u_char *src = in.data();
        size_t n = in.size();

        // Steps through the types by number, from 0 up to the mail type.
        for (zlv_uint_t t = 0; t <= ZLV_ESCAPE_MAIL_AUTH; t++) {
            bytes_t out(n + 2 * zlv_escape_uri(nullptr, src, n, t));
            EXPECT_EQ((u_char *) zlv_escape_uri(out.data(), src, n, t), out.data() + out.size());
        }

        bytes_t html(n + zlv_escape_html(nullptr, src, n));
        EXPECT_EQ((u_char *) zlv_escape_html(html.data(), src, n), html.data() + html.size());

        bytes_t json(n + zlv_escape_json(nullptr, src, n));
        EXPECT_EQ((u_char *) zlv_escape_json(json.data(), src, n), json.data() + json.size());

        bytes_t xtext(n + 2 * zlv_escape_xtext(nullptr, src, n));
        EXPECT_EQ((u_char *) zlv_escape_xtext(xtext.data(), src, n), xtext.data() + xtext.size());

        // URI-escaping then unescaping in plain mode gives the bytes back.
        bytes_t esc(n + 2 * zlv_escape_uri(nullptr, src, n, ZLV_ESCAPE_URI_COMPONENT));
        zlv_escape_uri(esc.data(), src, n, ZLV_ESCAPE_URI_COMPONENT);
        bytes_t back(esc.size());
        u_char *d = back.data();
        u_char *s = esc.data();
        zlv_unescape_uri(&d, &s, esc.size(), 0);
        // This holds for any input because the component type escapes "%" too: a raw "%41" becomes
        // "%2541" and comes back as "%41", not as "A".
        EXPECT_EQ(bytes_t(back.data(), d), in);

        // decoders and UTF-8 helpers survive arbitrary bytes within bounds
        zlv_str_t bsrc{n, in.data()};
        bytes_t dec(zlv_base64_decoded_length(n) + 1);
        zlv_str_t bdst{0, dec.data()};
        (void) zlv_decode_base64(&bdst, &bsrc);
        (void) zlv_decode_base64url(&bdst, &bsrc);
        // True on both paths: characters cannot outnumber bytes, and text that does not decode
        // gives n itself.
        EXPECT_LE(zlv_utf8_length(src, n), n);
        bytes_t cp(4 * n + 1);
        (void) zlv_utf8_cpystrn(cp.data(), src, n + 1, n);
        bytes_t un(n + 1);
        d = un.data();
        s = in.data();
        zlv_unescape_uri(&d, &s, n, ZLV_UNESCAPE_REDIRECT);
        EXPECT_LE((size_t) (d - un.data()), n);
    }
}

} // namespace
