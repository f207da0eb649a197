// v2_hpack_test.cpp -- HPACK: prefixed integers, the Huffman code both ways,
// the static and dynamic tables, and the RFC 7541 Appendix C examples.
//
// Inputs sit in exact-size heap buffers, so a read past the end trips the
// address sanitizer; the Huffman decoder is also fed one byte at a time
// with its state carried between calls, as the header-block reader feeds
// it across frame boundaries. The example blocks are decoded with the
// table operations the header-block reader uses, one connection per
// example sequence so that the dynamic table carries over as in the RFC.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/v2/zlv_http_v2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Receives the log output of one test. The fixture's log points its wdata here, so a test can
// assert on the message as well as on the return code.
struct captured_t {
    std::vector<std::string> lines;
};

// The buffer comes with an explicit length, so the line is copied by that length and needs no
// terminating zero. The level argument is ignored.
void
capture_writer(zlv_log_t *log, zlv_uint_t, u_char *buf, size_t len)
{
    static_cast<captured_t *>(log->wdata)->lines.emplace_back((char *) buf, len);
}

// Pairs up lower-case hex digits, high one first: "1f" gives 1 * 16 + 15 = 31. Other characters,
// upper-case digits included, are skipped, and a digit left without a partner adds nothing.
std::string
unhex(const std::string &hex)
{
    std::string out;
    int hi = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9') {
            v = ch - '0';
        } else if (ch >= 'a' && ch <= 'f') {
            v = ch - 'a' + 10;
        } else {
            continue;
        }
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back((char) (hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// The reverse of unhex: two lower-case digits for each byte, so expected values in the tables must
// be written in lower case without spaces.
std::string
tohex(const u_char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; i++) {
        out.push_back(digits[p[i] >> 4]);
        out.push_back(digits[p[i] & 0xf]);
    }
    return out;
}

// An exact-size copy.
struct bytes_t {
    std::unique_ptr<u_char[]> mem;
    size_t size;

    // An empty string still gets one byte of storage, while size stays 0 and begin() equals end().
    // Callers must take the length from size, not from the allocation.
    explicit bytes_t(const std::string &s)
        : mem(new u_char[s.size() ? s.size() : 1]), size(s.size())
    {
        zlv_memcpy(mem.get(), s.data(), s.size());
    }

    u_char *
    begin()
    {
        return mem.get();
    }
    u_char *
    end()
    {
        return mem.get() + size;
    }
};

using fields_t = std::vector<std::pair<std::string, std::string>>;

// Each test runs on a new fixture with a zeroed h2c, so its dynamic table starts empty. The
// library sets the table up on first use, as no test initialises it explicitly.
class HpackTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        // The level lets debug output through too, and wdata must be set together with the writer,
        // which casts it to captured_t without checking.
        log.log_level = ZLV_LOG_DEBUG | ZLV_LOG_DEBUG_HTTP;
        log.writer = capture_writer;
        log.wdata = &captured;
        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);
        conn.log = &log;
        conn.pool = pool;
        h2c.connection = &conn;
        // The connection and the header state share one pool, so what either of them allocates
        // lives until TearDown destroys it.
        h2c.state.pool = pool;
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }

    // Looks for a substring, so text that the logger puts around a message does not matter. Lines
    // pile up during a test; clear captured.lines first when an earlier message could satisfy the
    // search.
    bool
    logged(const std::string &text) const
    {
        for (auto &l : captured.lines) {
            if (l.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    // Decodes a string literal at *pos (Huffman or raw); false on error.
    bool
    read_string(u_char **pos, u_char *end, std::string *out)
    {
        if (*pos >= end) {
            return false;
        }
        // The top bit of the first length byte is the Huffman flag. It has to be read before the
        // integer parser moves *pos past it.
        bool huff = (**pos & 0x80) != 0;
        // A negative result is an error code. A valid length must fit both the rest of the
        // fragment and the bytes really present in the buffer, otherwise the copy or the decoder
        // would run past the end.
        zlv_int_t len = zlv_http_v2_parse_int(&h2c, pos, end, zlv_http_v2_prefix(7));
        if (len < 0 || (size_t) len > h2c.state.length || end - *pos < len) {
            return false;
        }
        // The parser has already deducted the bytes of the length itself, so only the string's own
        // bytes are taken off here.
        h2c.state.length -= len;
        if (!huff) {
            out->assign((char *) *pos, len);
            *pos += len;
            return true;
        }
        // The shortest Huffman code has 5 bits, so len bytes yield at most len * 8 / 5 characters:
        // 8 bytes give at most 12. The extra byte keeps the vector from being empty.
        std::vector<u_char> buf(len * 8 / 5 + 1);
        u_char *dst = buf.data();
        u_char state = 0;
        // The state starts at zero for each string, and the 1 marks this as the last piece, so an
        // unfinished code is an error here.
        if (zlv_http_huff_decode(&state, *pos, len, &dst, 1, &log) != ZLV_OK) {
            return false;
        }
        *pos += len;
        out->assign((char *) buf.data(), dst - buf.data());
        return true;
    }

    // Decodes a whole header block as the header-block reader does.
    bool
    decode_block(const std::string &hex, fields_t *fields)
    {
        bytes_t in(unhex(hex));
        u_char *pos = in.begin();
        u_char *end = in.end();
        // The library counts the fragment down from here; each integer and string takes its own
        // bytes off, which the final check relies on.
        h2c.state.length = in.size;

        while (pos < end) {
            u_char ch = *pos;
            zlv_uint_t prefix;
            bool index = false, size_update = false, indexed = false;

            // The highest set bit picks the representation, so the tests must run from 0x80
            // downwards. 0x82 is an indexed field, index 2; 0x41 is a literal to be stored, with
            // name index 1; 0x20 to 0x3f change the table size; the rest are literals that are not
            // stored.
            if (ch & 0x80) {
                indexed = true;
                prefix = zlv_http_v2_prefix(7);
            } else if (ch & 0x40) {
                index = true;
                prefix = zlv_http_v2_prefix(6);
            } else if (ch & 0x20) {
                size_update = true;
                prefix = zlv_http_v2_prefix(5);
            } else {
                prefix = zlv_http_v2_prefix(4);
            }

            zlv_int_t value = zlv_http_v2_parse_int(&h2c, &pos, end, prefix);
            // The whole block is already in the buffer, so a request for more input counts as
            // failure just like the other negative codes.
            if (value < 0) {
                return false;
            }

            if (size_update) {
                if (zlv_http_v2_table_size(&h2c, value) != ZLV_OK) {
                    return false;
                }
                // A size update only changes the table and yields no field, so nothing is appended
                // to the output.
                continue;
            }

            std::string name, val;

            if (indexed) {
                if (zlv_http_v2_get_indexed_header(&h2c, value, 0) != ZLV_OK) {
                    return false;
                }
                // Copied at once, because the next lookup overwrites the header state.
                name.assign((char *) h2c.state.header.name.data, h2c.state.header.name.len);
                val.assign((char *) h2c.state.header.value.data, h2c.state.header.value.len);

            } else {
                // Index 0 means that the name follows as a string of its own. Any other index
                // borrows the name from a table, with the last argument 1 asking for the name
                // alone; the value always follows as a string.
                if (value == 0) {
                    if (!read_string(&pos, end, &name)) {
                        return false;
                    }
                } else {
                    if (zlv_http_v2_get_indexed_header(&h2c, value, 1) != ZLV_OK) {
                        return false;
                    }
                    name.assign((char *) h2c.state.header.name.data, h2c.state.header.name.len);
                }
                if (!read_string(&pos, end, &val)) {
                    return false;
                }
            }

            // Storing comes after both strings are decoded into local copies. A name borrowed from
            // an old entry therefore stays valid even if this insertion evicts that entry.
            if (index) {
                zlv_http_v2_header_t h;
                h.name.len = name.size();
                h.name.data = (u_char *) name.data();
                h.value.len = val.size();
                h.value.data = (u_char *) val.data();
                if (zlv_http_v2_add_header(&h2c, &h) != ZLV_OK) {
                    return false;
                }
            }

            fields->emplace_back(name, val);
        }

        // Succeeds only if the fragment count reaches zero together with the buffer, so a byte
        // that was read but not deducted makes the test fail.
        return h2c.state.length == 0;
    }

    // The field of HPACK index `i`, "!" when it fails.
    std::string
    field(zlv_uint_t i)
    {
        // The 0 asks for name and value both. A successful result always contains ": ", so it
        // cannot be mistaken for "!".
        if (zlv_http_v2_get_indexed_header(&h2c, i, 0) != ZLV_OK) {
            return "!";
        }
        return std::string((char *) h2c.state.header.name.data, h2c.state.header.name.len) + ": "
               + std::string((char *) h2c.state.header.value.data, h2c.state.header.value.len);
    }

    // Returns void because the fatal assertion needs it; a failure leaves this helper but not the
    // calling test. The strings may be temporaries, so the table has to keep its own copies.
    void
    add(const std::string &name, const std::string &value)
    {
        zlv_http_v2_header_t h;
        h.name.len = name.size();
        h.name.data = (u_char *) name.data();
        h.value.len = value.size();
        h.value.data = (u_char *) value.data();
        ASSERT_EQ(zlv_http_v2_add_header(&h2c, &h), ZLV_OK);
    }

    zlv_log_t log{};
    captured_t captured;
    zlv_pool_t *pool = nullptr;
    zlv_connection_t conn{};
    zlv_http_v2_connection_t h2c{};
};

// --- integers ---

struct int_case_t {
    // The prefix is the mask of usable bits in the first byte, 31 for five bits. The result is
    // either the value or a negative code, and used is how far the position must move, 0 on
    // failure.
    const char *hex;
    zlv_uint_t prefix;
    size_t length; // bytes left in the fragment
    zlv_int_t result;
    size_t used;
};

// A first byte below the mask is the value itself. A full one is extended by groups of seven bits,
// lowest first: 1f 9a 0a gives 31 + 26 + 10 * 128 = 1337. In 7f 00 the value equals the mask, so a
// zero byte must still follow.
TEST_F(HpackTest, ParseInt)
{
    const int_case_t cases[] = {
        {"0a", 31, 1, 10, 1},
        {"1f9a0a", 31, 3, 1337, 3},
        {"2a", 255, 1, 42, 1},
        {"7fffff7f", 127, 4, 2097278, 4},
        {"7f00", 127, 2, 127, 2},
        // A fifth byte would be needed: too long with room behind it,
        // beyond the fragment within it.
        {"7fffffff", 127, 10, ZLV_DECLINED, 0},
        {"7fffffff", 127, 4, ZLV_ERROR, 0},
        // Continuation bytes still to come.
        {"7fff", 127, 10, ZLV_AGAIN, 0},
        {"7fff", 127, 2, ZLV_ERROR, 0},
        // The integer runs past the fragment, or the fragment is empty.
        {"1f9a0a", 31, 2, ZLV_ERROR, 0},
        {"0a", 31, 0, ZLV_ERROR, 0},
    };

    for (auto &c : cases) {
        bytes_t in(unhex(c.hex));
        u_char *pos = in.begin();
        h2c.state.length = c.length;

        zlv_int_t rc = zlv_http_v2_parse_int(&h2c, &pos, in.end(), c.prefix);

        EXPECT_EQ(rc, c.result) << c.hex;
        EXPECT_EQ((size_t) (pos - in.begin()), c.used) << c.hex;
        // The remaining length is checked only on success. The position is checked in both cases,
        // since a caller that is told to wait for more has to start again from the same byte.
        if (rc >= 0) {
            EXPECT_EQ(h2c.state.length, c.length - c.used) << c.hex;
        }
    }
}

TEST_F(HpackTest, WriteInt)
{
    const struct {
        zlv_uint_t prefix;
        zlv_uint_t value;
        u_char first;
        const char *hex;
    } cases[] = {
        {31, 10, 0x00, "0a"},   {31, 1337, 0x00, "1f9a0a"}, {127, 2097278, 0x00, "7fffff7f"},
        {127, 126, 0x80, "fe"}, {127, 127, 0x80, "ff00"},
    };

    for (auto &c : cases) {
        u_char buf[8];
        // The bits above the prefix must be in place before the call, as the writer keeps them:
        // 0x80 with 126 becomes fe, while 127 fills the prefix and becomes ff 00.
        buf[0] = c.first;
        u_char *end = zlv_http_v2_write_int(buf, c.prefix, c.value);
        EXPECT_EQ(tohex(buf, end - buf), c.hex);
    }
}

// --- Huffman ---

// Decodes whole and one byte at a time; "!" for an error.
std::string
huff_decode(zlv_log_t *log, const std::string &coded, bool bytewise)
{
    bytes_t in(coded);
    std::vector<u_char> out(in.size * 8 / 5 + 1);
    u_char *dst = out.data();
    u_char state = 0;

    if (!bytewise) {
        if (zlv_http_huff_decode(&state, in.begin(), in.size, &dst, 1, log) != ZLV_OK) {
            return "!";
        }
    } else {
        for (size_t i = 0; i < in.size; i++) {
            // Each byte gets a buffer of its own, so a decoder that looks ahead is caught. Codes
            // cross byte borders, which leaves the state as the only link between calls; only the
            // final byte is flagged as last.
            bytes_t one(coded.substr(i, 1));
            if (zlv_http_huff_decode(&state, one.begin(), 1, &dst, i + 1 == in.size, log) != ZLV_OK)
            {
                return "!";
            }
        }
        // With no input the loop never runs, so the closing call is made here with length 0.
        if (in.size == 0 && zlv_http_huff_decode(&state, in.begin(), 0, &dst, 1, log) != ZLV_OK) {
            return "!";
        }
    }

    // After a successful last piece the state must be back at zero, ready for the next string.
    EXPECT_EQ(state, 0);
    return std::string((char *) out.data(), dst - out.data());
}

TEST_F(HpackTest, HuffmanDecode)
{
    // "302" shows a coding without padding: 011001, 00000 and 00010 make exactly 16 bits, 64 02.
    const struct {
        const char *hex;
        const char *text; // nullptr: an error
        const char *message;
    } cases[] = {
        {"f1e3c2e5f23a6ba0ab90f4ff", "www.example.com", nullptr},
        {"a8eb10649cbf", "no-cache", nullptr},
        {"25a849e95ba97d7f", "custom-key", nullptr},
        {"25a849e95bb8e8b4bf", "custom-value", nullptr},
        {"6402", "302", nullptr},
        {"aec3771a4b", "private", nullptr},
        {"d07abe941054d444a8200595040b8166e082a62d1bff", "Mon, 21 Oct 2013 20:13:21 GMT", nullptr},
        {"9d29ad171863c78f0b97c8e9ae82ae43d3", "https://www.example.com", nullptr},
        {"", "", nullptr},
        // 'a' is 00011: three, eleven, nineteen and 27 one-bits of padding.
        {"1f", "a", nullptr},
        {"1fff", "a", nullptr},
        {"1fffff", "a", nullptr},
        {"1fffffff", "a", nullptr},
        // 'a' then 011: the padding is not all ones.
        {"1b", nullptr, "incomplete code"},
        // 'a' then 35 one-bits: EOS is reached.
        {"1fffffffff", nullptr, "bad code"},
    };

    for (auto &c : cases) {
        for (bool bytewise : {false, true}) {
            // Otherwise a message from the whole-string pass would also satisfy the check of the
            // bytewise pass.
            captured.lines.clear();
            std::string got = huff_decode(&log, unhex(c.hex), bytewise);
            if (c.text) {
                EXPECT_EQ(got, c.text) << c.hex << " bytewise " << bytewise;
            } else {
                EXPECT_EQ(got, "!") << c.hex;
                EXPECT_TRUE(logged(c.message)) << c.hex;
            }
        }
    }
}

// Every byte value coded and decoded again, also all 256 in one string.
TEST_F(HpackTest, HuffmanRoundTrip)
{
    std::string all;
    for (int i = 0; i < 256; i++) {
        all.push_back((char) i);
    }

    // The repeated letters have 5-bit codes. 100 times 'e' is 500 bits, or 63 bytes with padding;
    // 16 times 'a' is 80 bits, which end exactly on a byte border.
    for (const std::string &s : {all, std::string(100, 'e'), std::string("aaaaaaaaaaaaaaaa")}) {
        bytes_t in(s);
        // The encoder returns 0 instead of a result that is not shorter, so a buffer of the
        // input's size is enough.
        std::vector<u_char> out(s.size());
        size_t n = zlv_http_huff_encode(in.begin(), in.size, out.data(), 0);
        if (n == 0) {
            // Not shorter: only for the string of every byte value.
            EXPECT_EQ(s, all);
            continue;
        }
        EXPECT_LT(n, s.size());
        EXPECT_EQ(huff_decode(&log, std::string((char *) out.data(), n), false), s);
        EXPECT_EQ(huff_decode(&log, std::string((char *) out.data(), n), true), s);
    }
}

// "a" needs 5 bits but still fills one byte, which is no gain, so the result is 0. With lower set,
// "Custom-Key" must code exactly like "custom-key".
TEST_F(HpackTest, HuffmanEncode)
{
    const struct {
        const char *text;
        zlv_uint_t lower;
        const char *hex; // "" when the coded form is not shorter
    } cases[] = {
        {"www.example.com", 0, "f1e3c2e5f23a6ba0ab90f4ff"},
        {"302", 0, "6402"},
        {"private", 0, "aec3771a4b"},
        {"Mon, 21 Oct 2013 20:13:21 GMT", 0, "d07abe941054d444a8200595040b8166e082a62d1bff"},
        {"https://www.example.com", 0, "9d29ad171863c78f0b97c8e9ae82ae43d3"},
        {"Custom-Key", 1, "25a849e95ba97d7f"},
        {"a", 0, ""},
        {"", 0, ""},
    };

    for (auto &c : cases) {
        bytes_t in(c.text);
        std::vector<u_char> out(in.size + 1);
        size_t n = zlv_http_huff_encode(in.begin(), in.size, out.data(), c.lower);
        EXPECT_EQ(tohex(out.data(), n), c.hex) << c.text;
    }
}

// The first byte holds the Huffman flag and the length: 88 is 0x80 plus 8 coded bytes. "X" gains
// nothing from coding and is written raw, yet must still be lower-cased to 78.
TEST_F(HpackTest, StringEncode)
{
    const struct {
        const char *text;
        zlv_uint_t lower;
        const char *hex;
    } cases[] = {
        {"custom-key", 0, "8825a849e95ba97d7f"},
        {"X", 1, "0178"},
        {"a", 0, "0161"},
    };

    for (auto &c : cases) {
        bytes_t in(c.text);
        // tmp is scratch space for the Huffman form; out has 8 bytes to spare for the length in
        // front of the string.
        std::vector<u_char> tmp(in.size + 1), out(in.size + 8);
        u_char *end =
            zlv_http_v2_string_encode(out.data(), in.begin(), in.size, tmp.data(), c.lower);
        EXPECT_EQ(tohex(out.data(), end - out.data()), c.hex) << c.text;
    }
}

// --- tables ---

TEST_F(HpackTest, StaticTable)
{
    EXPECT_EQ(field(1), ":authority: ");
    EXPECT_EQ(field(2), ":method: GET");
    EXPECT_EQ(field(8), ":status: 200");
    EXPECT_EQ(field(61), "www-authenticate: ");
    // The static table ends at 61, so 62 is the first dynamic entry and fails while that table is
    // empty. The message counts from the start of the dynamic part, hence its index 0; a real
    // index 0 is a different error.
    EXPECT_EQ(field(62), "!");
    EXPECT_TRUE(logged("client sent out of bound hpack table index: 0"));
    EXPECT_EQ(field(0), "!");
    EXPECT_TRUE(logged("client sent invalid hpack table index 0"));

    EXPECT_EQ(std::string((char *) zlv_http_v2_get_static_name(54)->data), "server");
    EXPECT_EQ(zlv_http_v2_get_static_value(14)->len, 3u);
}

TEST_F(HpackTest, DynamicIndexes)
{
    // The newest entry takes index 62 and pushes the older ones up, so with three entries "a" has
    // moved to 64 and 65 lies past the end.
    add("a", "1");
    add("b", "2");
    add("c", "3");

    EXPECT_EQ(field(62), "c: 3");
    EXPECT_EQ(field(64), "a: 1");
    EXPECT_EQ(field(65), "!");
}

TEST_F(HpackTest, WholeTableEntry)
{
    // An entry costs name plus value plus 32 units. The next one costs 32 + 4032 + 32 = 4096, the
    // full table size, so this small entry cannot stay beside it.
    add("x", "y");

    // 4096 units: fills the table and evicts everything before it.
    add(std::string(32, 'n'), std::string(4032, 'v'));
    EXPECT_EQ(field(62), std::string(32, 'n') + ": " + std::string(4032, 'v'));
    EXPECT_EQ(field(63), "!");

    // 4097 units: empties the table, stores nothing.
    add(std::string(33, 'n'), std::string(4032, 'v'));
    // The oversized entry is no error: add() still demands ZLV_OK for it.
    EXPECT_EQ(field(62), "!");
}

TEST_F(HpackTest, WrappedStringsComeBackWhole)
{
    // Entries of 1000 bytes walk round the 4096-byte ring; the fifth and
    // later ones cross its end.
    for (int i = 0; i < 12; i++) {
        // Name and value always total 1000 bytes. Four entries end at offset 4000, so the fifth
        // has 96 bytes before the end of the ring and 904 at its start. The fill letter changes
        // each round, so leftovers of an older entry would show.
        std::string name = "name" + std::to_string(i);
        std::string value(1000 - name.size(), (char) ('a' + i));
        add(name, value);
        EXPECT_EQ(field(62), name + ": " + value) << i;
    }
}

TEST_F(HpackTest, RingGrowsAndKeepsIndexes)
{
    for (int i = 0; i < 100; i++) {
        add("k", std::to_string(i));
    }

    // 100 entries of at most 35 units fit 4096: nothing was evicted.
    for (int i = 0; i < 100; i++) {
        // Index 62 is the last one added, "99", and 161 is the first, "0". Growing the ring must
        // keep this order.
        EXPECT_EQ(field(62 + i), "k: " + std::to_string(99 - i));
    }
    EXPECT_EQ(field(162), "!");
    // 128 is the smallest power of two that holds 100 entries.
    EXPECT_EQ(h2c.hpack.allocated, 128u);
}

TEST_F(HpackTest, SizeUpdates)
{
    add("a", "1");
    add("b", "2");

    // A size of 0 evicts everything, but the table must remain usable once a later update raises
    // the size again.
    ASSERT_EQ(zlv_http_v2_table_size(&h2c, 0), ZLV_OK);
    EXPECT_EQ(field(62), "!");

    EXPECT_EQ(zlv_http_v2_table_size(&h2c, 4097), ZLV_ERROR);
    EXPECT_TRUE(logged("client sent invalid table size update: 4097"));

    // Room for exactly two entries of 1 + 1 + 32 = 34 units, so adding "c" evicts "a", the oldest.
    ASSERT_EQ(zlv_http_v2_table_size(&h2c, 68), ZLV_OK);
    add("a", "1");
    add("b", "2");
    add("c", "3");
    EXPECT_EQ(field(62), "c: 3");
    EXPECT_EQ(field(63), "b: 2");
    EXPECT_EQ(field(64), "!");
}

// RFC 7541 C.3 (raw) and C.4 (Huffman): three requests on one connection.
TEST_F(HpackTest, RfcRequestExamples)
{
    const std::vector<std::vector<std::string>> examples = {
        {"828684410f7777772e6578616d706c652e636f6d", "828684be58086e6f2d6361636865",
         "828785bf400a637573746f6d2d6b65790c637573746f6d2d76616c7565"},
        {"828684418cf1e3c2e5f23a6ba0ab90f4ff", "828684be5886a8eb10649cbf",
         "828785bf408825a849e95ba97d7f8925a849e95bb8e8b4bf"},
    };

    for (auto &blocks : examples) {
        // The Huffman sequence starts as a new connection; entries left from the raw one would
        // shift its indexes.
        h2c.hpack = {};

        fields_t f1, f2, f3;
        ASSERT_TRUE(decode_block(blocks[0], &f1));
        EXPECT_EQ(f1, (fields_t{{":method", "GET"},
                                {":scheme", "http"},
                                {":path", "/"},
                                {":authority", "www.example.com"}}));

        // be is index 62, the authority stored by the first block. In the third block the same
        // field is bf, index 63, because cache-control was stored in between.
        ASSERT_TRUE(decode_block(blocks[1], &f2));
        EXPECT_EQ(f2, (fields_t{{":method", "GET"},
                                {":scheme", "http"},
                                {":path", "/"},
                                {":authority", "www.example.com"},
                                {"cache-control", "no-cache"}}));

        ASSERT_TRUE(decode_block(blocks[2], &f3));
        EXPECT_EQ(f3, (fields_t{{":method", "GET"},
                                {":scheme", "https"},
                                {":path", "/index.html"},
                                {":authority", "www.example.com"},
                                {"custom-key", "custom-value"}}));

        EXPECT_EQ(field(62), "custom-key: custom-value");
        EXPECT_EQ(field(63), "cache-control: no-cache");
        EXPECT_EQ(field(64), ":authority: www.example.com");
        // The three entries cost 57 + 53 + 54 = 164 units, for example 10 + 12 + 32 for
        // custom-key. Both sequences must agree, since sizes count decoded strings, not Huffman
        // bytes.
        EXPECT_EQ(h2c.hpack.size - h2c.hpack.free, 164u);
    }
}

} // namespace
