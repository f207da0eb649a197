// proxy_protocol_test.cpp -- PROXY protocol headers: version 1 lines (read
// in full, broken in every way the reader checks, UNKNOWN, the 107-byte
// limit), version 2 blocks (addresses of both families, skipped commands,
// families and transports, the version and length checks), TLV lookup by
// name and number with the SSL sub-TLVs and damaged blocks, and writing a
// version 1 line that the reader reads back.
//
// The connection is a bare record with a pool and a log whose writer keeps
// every error-level line; no socket is involved (the local address is
// given, so the writer never asks the system for it). A seeded run of
// mutated headers checks that reading stays within the given bytes.
#include "core/zlv_core.h"
#include "core/zlv_proxy_protocol.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The log writer receives no test object, so it reaches the fixture's lines through this pointer.
// It is set in SetUp and is null again after TearDown.
std::vector<std::string> *captured;

// Keeps "[level] message" of each line, without the time, ids and line end.
void
capture_writer(zlv_log_t *log, zlv_uint_t level, u_char *buf, size_t len)
{
    // The fixture turns all debug levels on, and these lines would upset the tests that count
    // messages.
    if (level == ZLV_LOG_DEBUG) {
        return;
    }
    std::string s((char *) buf, len);
    // Each search starts where the one before ended, so a colon in the time, or a later one in the
    // message, is not taken for the end of the ids. "T [error] ids: broken header: x" becomes
    // "[error] broken header: x".
    size_t lb = s.find(" [");
    size_t rb = s.find("] ", lb);
    size_t colon = s.find(": ", rb);
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
    // rb - lb characters from lb + 1 run through the closing bracket, and colon + 2 skips the
    // colon and its space.
    captured->push_back(s.substr(lb + 1, rb - lb) + " " + s.substr(colon + 2));
}

// Copies by length, so values holding zero bytes, such as the SSL TLV, compare in full.
std::string
str(const zlv_str_t &s)
{
    return std::string((const char *) s.data, s.len);
}

// Returned by value: a caller that stores a pointer to the address in the connection must keep its
// own copy alive. The port is given in host order.
zlv_sockaddr_t
sockaddr_of(const char *text, uint16_t port, zlv_socklen_t *socklen)
{
    zlv_sockaddr_t sa{};
    if (strchr(text, ':')) {
        sa.sockaddr_in6.sin6_family = W32_AF_INET6;
        sa.sockaddr_in6.sin6_port = w32_htons(port);
        EXPECT_EQ(zlv_inet6_addr((const u_char *) text, strlen(text),
                                 sa.sockaddr_in6.sin6_addr.w32_s6_addr),
                  ZLV_OK);
        *socklen = sizeof(w32_sockaddr_in6);
    } else {
        sa.sockaddr_in.sin_family = W32_AF_INET;
        sa.sockaddr_in.sin_port = w32_htons(port);
        sa.sockaddr_in.sin_addr.s_addr = zlv_inet_addr((const u_char *) text, strlen(text));
        *socklen = sizeof(w32_sockaddr_in);
    }
    return sa;
}

// A version 2 block: command/version byte, family/transport byte, the
// address block and TLVs; the length field covers both.
std::string
v2(u_char ver_cmd, u_char fam_trans, const std::string &body)
{
    // The length 12 is needed because the signature holds a zero byte at index 4, where a plain C
    // string would end.
    std::string s("\r\n\r\n\0\r\nQUIT\n", 12);
    s += (char) ver_cmd;
    s += (char) fam_trans;
    // The length goes high byte first. A body of 216 bytes gives 0x00 0xd8; one above 65535 would
    // not fit the two bytes.
    s += (char) (body.size() >> 8);
    s += (char) (body.size() & 0xff);
    return s + body;
}

// One type byte, a two-byte length with the high byte first, then the value: tlv(0x01, "h2") is 01
// 00 02 'h' '2', five bytes. Joined results can serve as the value of another TLV, which is how
// the SSL one is built.
std::string
tlv(u_char type, const std::string &value)
{
    std::string s;
    s += (char) type;
    s += (char) (value.size() >> 8);
    s += (char) (value.size() & 0xff);
    return s + value;
}

// 192.0.2.1:56324 -> 192.0.2.2:443
const std::string inet_block("\xc0\x00\x02\x01\xc0\x00\x02\x02\xdc\x04\x01\xbb", 12);

// read hands a header to the reader, which leaves its result in c.proxy_protocol; get then looks
// up TLVs there, and error messages gather in lines. Neither helper resets that state, so tests
// that read several headers clear the record and the lines themselves where a leftover would
// mislead.
class ProxyProtocolTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        // Comes first because log lines carry the time.
        zlv_time_init();
        zlv_use_stderr = 0;
        captured = &lines;
        log.log_level = ZLV_LOG_DEBUG_ALL;
        log.writer = capture_writer;
        // Created after the log is set up, because the pool is given the log.
        pool = zlv_create_pool(1024, &log);
        ASSERT_NE(pool, nullptr);
        c.pool = pool;
        c.log = &log;
    }

    void
    TearDown() override
    {
        // The pool goes before captured is cleared, so a message logged while it is destroyed
        // still has somewhere to go.
        zlv_destroy_pool(pool);
        captured = nullptr;
    }

    // The bytes consumed, or -1 when the reader refused the header.
    ssize_t
    read(const std::string &data)
    {
        // The bytes live in the fixture, so they stay in place after the call, until the next read
        // replaces them.
        buf.assign(data.begin(), data.end());
        u_char *p = zlv_proxy_protocol_read(&c, buf.data(), buf.data() + buf.size());
        return p ? p - buf.data() : -1;
    }

    // Empties value unless the lookup succeeds, so nothing from an earlier call remains. An empty
    // string alone is ambiguous: a TLV that is present but empty gives ZLV_OK with "", so callers
    // compare the code too.
    zlv_int_t
    get(const char *name, std::string *value)
    {
        zlv_str_t n{strlen(name), (u_char *) name};
        zlv_str_t v{};
        zlv_int_t rc = zlv_proxy_protocol_get_tlv(&c, &n, &v);
        *value = rc == ZLV_OK ? str(v) : std::string();
        return rc;
    }

    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
    // Zeroed, so a test starts with no PROXY header on the connection.
    zlv_connection_t c{};
    std::vector<u_char> buf;
    std::vector<std::string> lines;
};

// The consumed count ends after the line's own CRLF, so a request behind it is left for the next
// reader. Addresses are kept as written, "2001:DB8::2" with its capitals, and the ports cover both
// ends of the range, 0 and 65535.
TEST_F(ProxyProtocolTest, V1Good)
{
    struct case_t {
        std::string data;
        ssize_t consumed;
        const char *src;
        const char *dst;
        uint16_t src_port;
        uint16_t dst_port;
    };

    const std::string line = "PROXY TCP4 192.0.2.1 192.0.2.2 56324 443\r\n";
    const std::vector<case_t> cases = {
        {line, (ssize_t) line.size(), "192.0.2.1", "192.0.2.2", 56324, 443},
        {line + "GET / HTTP/1.1\r\n", (ssize_t) line.size(), "192.0.2.1", "192.0.2.2", 56324, 443},
        {"PROXY TCP6 2001:db8::1 2001:DB8::2 0 65535\r\n", 44, "2001:db8::1", "2001:DB8::2", 0,
         65535},
        // The digit does not constrain the address forms, and an address
        // may be empty.
        {"PROXY TCP6 10.0.0.1  1 2\r\n", 26, "10.0.0.1", "", 1, 2},
    };

    for (const case_t &t : cases) {
        // Cleared so that a record found afterwards can only come from this read.
        c.proxy_protocol = nullptr;
        EXPECT_EQ(read(t.data), t.consumed) << t.data;
        ASSERT_NE(c.proxy_protocol, nullptr) << t.data;
        EXPECT_EQ(str(c.proxy_protocol->src_addr), t.src);
        EXPECT_EQ(str(c.proxy_protocol->dst_addr), t.dst);
        EXPECT_EQ(c.proxy_protocol->src_port, t.src_port);
        EXPECT_EQ(c.proxy_protocol->dst_port, t.dst_port);
        // A version 1 line carries no TLVs, so the field must be empty rather than unset.
        EXPECT_EQ(c.proxy_protocol->tlvs.len, 0u);
    }

    EXPECT_TRUE(lines.empty());
}

// UNKNOWN lines are consumed through the first CRLF without leaving a record, whatever follows the
// word. In the third one, 13 + 15 + 2 gives 30 and the second CRLF is not touched.
TEST_F(ProxyProtocolTest, V1Unknown)
{
    EXPECT_EQ(read("PROXY UNKNOWN\r\n"), 15);
    EXPECT_EQ(read("PROXY UNKNOWN ffff::1 ffff::2 1 2\r\nGET /"), 35);
    EXPECT_EQ(read("PROXY UNKNOWNanything at all\r\n\r\n"), 30);
    EXPECT_EQ(c.proxy_protocol, nullptr);
    EXPECT_TRUE(lines.empty());

    // Without a line end even UNKNOWN is refused, and the log line quotes the input.
    EXPECT_EQ(read("PROXY UNKNOWN no line end"), -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[error] broken header: \"PROXY UNKNOWN no line end\"");
}

// Each row breaks one part of the line: a port one past 65535, a missing space or CRLF, an empty
// or signed port, a bad address character, a wrong keyword. The log quotes the input up to the
// first CR or LF, so "\rX\n" is cut before the X and a lone "\n" quotes nothing.
TEST_F(ProxyProtocolTest, V1Broken)
{
    struct case_t {
        std::string data;
        // Null means the whole input without its final CRLF.
        const char *quoted; // the text the error line quotes
    };

    const std::vector<case_t> cases = {
        {"PROXY TCP4 192.0.2.1 192.0.2.2 65536 443\r\n",
         "PROXY TCP4 192.0.2.1 192.0.2.2 65536 443"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2 56324 65536\r\n",
         "PROXY TCP4 192.0.2.1 192.0.2.2 56324 65536"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2 56324443\r\n", "PROXY TCP4 192.0.2.1 192.0.2.2 56324443"},
        {"PROXY TCP4 192.0.2.1192.0.2.2 56324 443\r\n", "PROXY TCP4 192.0.2.1192.0.2.2 56324 443"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2 56324 443\r", "PROXY TCP4 192.0.2.1 192.0.2.2 56324 443"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2 56324 443\rX\n",
         "PROXY TCP4 192.0.2.1 192.0.2.2 56324 443"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2 56324 443", "PROXY TCP4 192.0.2.1 192.0.2.2 56324 443"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2  443\r\n", "PROXY TCP4 192.0.2.1 192.0.2.2  443"},
        {"PROXY TCP4 192.0.2.1 192.0.2.2 -1 443\r\n", "PROXY TCP4 192.0.2.1 192.0.2.2 -1 443"},
        {"PROXY TCP4 192.0.2.x 192.0.2.2 1 2\r\n", "PROXY TCP4 192.0.2.x 192.0.2.2 1 2"},
        {"PROXY TCP5 192.0.2.1 192.0.2.2 1 2\r\n", "PROXY TCP5 192.0.2.1 192.0.2.2 1 2"},
        {"PROXY TCP4\r\n", "PROXY TCP4"},
        {"PROXY UDP4 192.0.2.1 192.0.2.2 1 2\r\n", "PROXY UDP4 192.0.2.1 192.0.2.2 1 2"},
        {"PROXY T", "PROXY T"},
        {"proxy TCP4 192.0.2.1 192.0.2.2 1 2\r\n", "proxy TCP4 192.0.2.1 192.0.2.2 1 2"},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET / HTTP/1.1"},
        {"\n", ""},
        // Longer than any version 1 line can be.
        {"PROXY UNKNOWN " + std::string(100, 'x') + "\r\n", nullptr},
        {"PROXY TCP6 " + std::string(60, '1') + " " + std::string(60, '2') + " 1 2\r\n", nullptr},
    };

    for (const case_t &t : cases) {
        lines.clear();
        c.proxy_protocol = nullptr;
        EXPECT_EQ(read(t.data), -1) << t.data;
        EXPECT_EQ(c.proxy_protocol, nullptr);
        ASSERT_EQ(lines.size(), 1u) << t.data;
        // Tests the pointer, not the text, because the "\n" row really expects an empty quote. Of
        // the two long rows, the UNKNOWN one has 14 + 100 + 2 = 116 bytes and is well formed
        // otherwise, so its length alone gets it refused.
        std::string quoted = t.quoted ? t.quoted : t.data.substr(0, t.data.size() - 2);
        EXPECT_EQ(lines[0], "[error] broken header: \"" + quoted + "\"") << t.data;
    }
}

TEST_F(ProxyProtocolTest, V2Addresses)
{
    const std::string tlvs = tlv(0x01, "h2") + tlv(0x02, "example.com");

    // 16 bytes of signature and fixed fields, 12 of addresses and 5 + 14 of TLVs make 47; "GET /"
    // is left over. The ports in the block are 0xdc04 = 56324 and 0x01bb = 443.
    EXPECT_EQ(read(v2(0x21, 0x11, inet_block + tlvs) + "GET /"), 16 + 12 + (ssize_t) tlvs.size());
    ASSERT_NE(c.proxy_protocol, nullptr);
    EXPECT_EQ(str(c.proxy_protocol->src_addr), "192.0.2.1");
    EXPECT_EQ(str(c.proxy_protocol->dst_addr), "192.0.2.2");
    EXPECT_EQ(c.proxy_protocol->src_port, 56324);
    EXPECT_EQ(c.proxy_protocol->dst_port, 443);
    // The TLVs are kept as raw bytes; splitting them is left to the lookup.
    EXPECT_EQ(str(c.proxy_protocol->tlvs), tlvs);

    // Source address in bytes 0 to 15, destination in 16 to 31, then two ports with the high byte
    // first: 36 in all.
    std::string inet6_block(36, '\0');
    inet6_block[0] = 0x20;
    inet6_block[1] = 0x01;
    inet6_block[15] = 0x01;
    inet6_block[16 + 10] = (char) 0xff;
    inet6_block[16 + 11] = (char) 0xff;
    inet6_block[16 + 12] = 10;
    inet6_block[16 + 15] = 7;
    inet6_block[32] = 0x00;
    inet6_block[33] = 0x50;
    inet6_block[34] = (char) 0xff;
    inet6_block[35] = (char) 0xff;

    c.proxy_protocol = nullptr;
    EXPECT_EQ(read(v2(0x21, 0x21, inet6_block)), 16 + 36);
    ASSERT_NE(c.proxy_protocol, nullptr);
    EXPECT_EQ(str(c.proxy_protocol->src_addr), "2001::1");
    EXPECT_EQ(str(c.proxy_protocol->dst_addr), "::ffff:10.0.0.7");
    EXPECT_EQ(c.proxy_protocol->src_port, 80);
    EXPECT_EQ(c.proxy_protocol->dst_port, 65535);
    EXPECT_EQ(c.proxy_protocol->tlvs.len, 0u);

    EXPECT_TRUE(lines.empty());
}

// A skipped block must still be consumed whole, or its body would be taken for the start of the
// request. The low half of the first byte is the command and the low half of the second the
// transport, so 0x2f and 0x12 each change just one of them.
TEST_F(ProxyProtocolTest, V2Skipped)
{
    struct case_t {
        u_char ver_cmd;
        u_char fam_trans;
        std::string body;
    };

    // Read in full, but no addresses: LOCAL, an unknown command, datagram
    // transport, the unspecified and unix families.
    const std::vector<case_t> cases = {
        {0x20, 0x00, ""},
        {0x20, 0x11, inet_block},
        {0x2f, 0x11, inet_block},
        {0x21, 0x12, inet_block},
        {0x21, 0x01, std::string(20, 'x')},
        {0x21, 0x31, std::string(216, 'x')},
    };

    for (const case_t &t : cases) {
        std::string h = v2(t.ver_cmd, t.fam_trans, t.body);
        // The extra "rest" shows that the length field sets the end, not the end of the input.
        EXPECT_EQ(read(h + "rest"), (ssize_t) h.size())
            << (int) t.ver_cmd << " " << (int) t.fam_trans;
        EXPECT_EQ(c.proxy_protocol, nullptr);
    }

    // Exactly the 16 bytes of a LOCAL block.
    EXPECT_EQ(read(v2(0x20, 0x00, "")), 16);
    EXPECT_TRUE(lines.empty());
}

// The version is the high half of the byte, so 0x11 is reported as 1 and 0x31 as 3. Cutting the
// 28-byte block to 27 leaves a length field that promises more than is there, which is logged. A
// block whose length is honest but too small for its family, 11 for 12 or 35 for 36, is refused
// without a message.
TEST_F(ProxyProtocolTest, V2Refused)
{
    struct case_t {
        std::string data;
        const char *line; // none: refused silently
    };

    const std::vector<case_t> cases = {
        {v2(0x11, 0x11, inet_block), "[error] unknown PROXY protocol version: 1"},
        {v2(0x31, 0x11, inet_block), "[error] unknown PROXY protocol version: 3"},
        {v2(0x21, 0x11, inet_block).substr(0, 27), "[error] header is too large"},
        {v2(0x21, 0x11, inet_block.substr(0, 11)), nullptr},
        {v2(0x21, 0x21, std::string(35, '\0')), nullptr},
    };

    for (const case_t &t : cases) {
        lines.clear();
        EXPECT_EQ(read(t.data), -1);
        EXPECT_EQ(c.proxy_protocol, nullptr);
        if (t.line) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], t.line);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }

    // Fewer than 16 bytes of a version 2 signature are no version 2 block.
    lines.clear();
    // Handled as a version 1 line instead. The signature starts with CR, where quoting stops, so
    // the quote is empty.
    EXPECT_EQ(read(v2(0x20, 0x00, "").substr(0, 15)), -1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[error] broken header: \"\"");
}

TEST_F(ProxyProtocolTest, Tlvs)
{
    std::string value;

    // No header at all.
    EXPECT_EQ(get("alpn", &value), ZLV_DECLINED);

    // These sit inside the SSL TLV and are reached by names with the "ssl_" prefix.
    const std::string ssl_sub =
        tlv(0x21, "TLSv1.3") + tlv(0x22, "client.example") + tlv(0x23, "AES");
    // One byte, then a four-byte number with the high byte first, which ssl_verify prints in
    // decimal ("5"), then the sub-TLVs from offset 5.
    const std::string ssl_value = std::string("\x07\x00\x00\x00\x05", 5) + ssl_sub;
    // The 0x05 entry is present with no value, so unique_id gives ZLV_OK and an empty string,
    // while netns, which is absent, gives ZLV_DECLINED.
    const std::string tlvs = tlv(0x01, "h2") + tlv(0x02, "example.com") + tlv(0x05, "")
                             + tlv(0x20, ssl_value) + tlv(0xe0, "custom");

    ASSERT_EQ(read(v2(0x21, 0x11, inet_block + tlvs)), 16 + 12 + (ssize_t) tlvs.size());

    struct case_t {
        const char *name;
        zlv_int_t rc;
        std::string value;
        // Null means that nothing may be logged.
        const char *line;
    };

    // There are three ways to fail. A known name or number that is absent is declined silently, an
    // unknown name is declined with a log line, and a malformed number is an error. Names are case
    // sensitive, but hex digits are not, and one digit is enough: "0x1" finds alpn.
    const std::vector<case_t> cases = {
        {"alpn", ZLV_OK, "h2", nullptr},
        {"authority", ZLV_OK, "example.com", nullptr},
        {"unique_id", ZLV_OK, "", nullptr},
        {"ssl", ZLV_OK, ssl_value, nullptr},
        {"netns", ZLV_DECLINED, "", nullptr},
        {"0x1", ZLV_OK, "h2", nullptr},
        {"0xE0", ZLV_OK, "custom", nullptr},
        {"0xe1", ZLV_DECLINED, "", nullptr},
        {"ssl_verify", ZLV_OK, "5", nullptr},
        {"ssl_version", ZLV_OK, "TLSv1.3", nullptr},
        {"ssl_cn", ZLV_OK, "client.example", nullptr},
        {"ssl_cipher", ZLV_OK, "AES", nullptr},
        {"ssl_sig_alg", ZLV_DECLINED, "", nullptr},
        {"ssl_0x22", ZLV_OK, "client.example", nullptr},
        // The outer table is not searched after "ssl_", nor is the SSL one
        // without it.
        {"ssl_alpn", ZLV_DECLINED, "", "[error] unknown PROXY protocol TLV \"ssl_alpn\""},
        {"cn", ZLV_DECLINED, "", "[error] unknown PROXY protocol TLV \"cn\""},
        {"ALPN", ZLV_DECLINED, "", "[error] unknown PROXY protocol TLV \"ALPN\""},
        {"", ZLV_DECLINED, "", "[error] unknown PROXY protocol TLV \"\""},
        {"0xg1", ZLV_ERROR, "", "[error] invalid PROXY protocol TLV \"0xg1\""},
        {"0x", ZLV_ERROR, "", "[error] invalid PROXY protocol TLV \"0x\""},
        {"ssl_0xzz", ZLV_ERROR, "", "[error] invalid PROXY protocol TLV \"ssl_0xzz\""},
    };

    for (const case_t &t : cases) {
        lines.clear();
        EXPECT_EQ(get(t.name, &value), t.rc) << t.name;
        EXPECT_EQ(value, t.value) << t.name;
        if (t.line) {
            ASSERT_EQ(lines.size(), 1u) << t.name;
            EXPECT_EQ(lines[0], t.line);
        } else {
            EXPECT_TRUE(lines.empty()) << t.name << ": " << lines[0];
        }
    }

    // The value points into the stored TLV bytes.
    zlv_str_t n = zlv_string("authority");
    zlv_str_t v{};
    ASSERT_EQ(zlv_proxy_protocol_get_tlv(&c, &n, &v), ZLV_OK);
    // So a value is good only as long as the connection's stored TLVs are.
    EXPECT_GE(v.data, c.proxy_protocol->tlvs.data);
    EXPECT_LE(v.data + v.len, c.proxy_protocol->tlvs.data + c.proxy_protocol->tlvs.len);
}

// Four ff bytes must print as 4294967295 and not -1. Nothing follows the five fixed bytes, so a
// sub-TLV lookup finds an empty list, which is declined rather than an error.
TEST_F(ProxyProtocolTest, TlvVerifyIsUnsigned)
{
    const std::string tlvs = tlv(0x20, std::string("\x01\xff\xff\xff\xff", 5));
    ASSERT_GT(read(v2(0x21, 0x11, inet_block + tlvs)), 0);

    std::string value;
    EXPECT_EQ(get("ssl_verify", &value), ZLV_OK);
    EXPECT_EQ(value, "4294967295");
    EXPECT_EQ(get("ssl_cn", &value), ZLV_DECLINED);
}

// The reader accepts these headers, since it does not check how the TLVs are built; damage comes
// out only when a lookup walks over it.
TEST_F(ProxyProtocolTest, BrokenTlvs)
{
    struct case_t {
        std::string tlvs;
        const char *name;
    };

    // Row one skips a sound TLV and then has 2 bytes where type and length need 3. Row two
    // promises 5 bytes and holds 3. Row three has 3 of the 5 fixed SSL bytes. Row four is sound
    // outside, but its sub-TLV promises 9 bytes and holds 1.
    const std::vector<case_t> cases = {
        {tlv(0x02, "x") + std::string("\x01\x00", 2), "alpn"}, // 2 bytes left
        {std::string("\x01\x00\x05"
                     "abc",
                     6),
         "alpn"},                                                  // length too large
        {tlv(0x20, std::string("\x01\x00\x00", 3)), "ssl_verify"}, // SSL value too short
        {tlv(0x20, std::string("\x01\x00\x00\x00\x00\x22\x00\x09x", 9)), "ssl_cn"},
    };

    for (const case_t &t : cases) {
        c.proxy_protocol = nullptr;
        ASSERT_GT(read(v2(0x21, 0x11, inet_block + t.tlvs)), 0);
        // Cleared after the read, so the single line expected below belongs to the lookup.
        lines.clear();
        std::string value;
        EXPECT_EQ(get(t.name, &value), ZLV_ERROR) << t.name;
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "[error] broken PROXY protocol TLV");
    }

    // A header without TLVs has none to find.
    c.proxy_protocol = nullptr;
    ASSERT_GT(read(v2(0x21, 0x11, inet_block)), 0);
    std::string value;
    EXPECT_EQ(get("alpn", &value), ZLV_DECLINED);
    EXPECT_EQ(get("ssl_verify", &value), ZLV_DECLINED);
}

// Mutations of good headers (bytes changed, cut short, lengths forged):
// whatever the reader makes of them, it stays inside the bytes it was
// given (the sanitizer build watches), and a header it accepts answers
// every TLV lookup with one of the three codes.
TEST_F(ProxyProtocolTest, MutatedHeadersStayInBounds)
{
    const std::string ssl =
        tlv(0x20, std::string("\x01\x00\x00\x00\x05", 5) + tlv(0x21, "TLSv1.2") + tlv(0x22, "cn"));
    // The seeds cover both TCP forms and UNKNOWN in version 1, and both address families with
    // nested SSL TLVs in version 2.
    const std::vector<std::string> seeds = {
        "PROXY TCP4 192.0.2.1 192.0.2.2 56324 443\r\n",
        "PROXY TCP6 2001:db8::1 2001:db8::2 1 2\r\n",
        "PROXY UNKNOWN x\r\n",
        v2(0x21, 0x11, inet_block + tlv(0x01, "h2") + ssl),
        v2(0x21, 0x21, std::string(36, '\x01') + ssl),
    };
    const char *names[] = {"alpn",   "ssl",  "ssl_verify", "ssl_version",
                           "ssl_cn", "0x22", "ssl_0x21",   "netns"};

    // A fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 rng(20240601);
    // Leaves out debug messages, which the writer would drop anyway, over the 20000 rounds.
    log.log_level = ZLV_LOG_ERR;

    for (int round = 0; round < 20000; round++) {
        std::string data = seeds[rng() % seeds.size()];

        // Changes zero to three bytes, so some headers stay intact and the accepting paths run as
        // well.
        for (unsigned k = rng() % 4; k > 0; k--) {
            data[rng() % data.size()] = (char) (rng() & 0xff);
        }
        // About one header in four is resized to a random length from zero up to its full size.
        if (rng() % 4 == 0) {
            data.resize(rng() % (data.size() + 1));
        }

        // An exactly sized heap copy, so that any read past it is caught.
        std::unique_ptr<u_char[]> copy(new u_char[data.size() + 1]);
        zlv_memcpy(copy.get(), data.data(), data.size());
        c.proxy_protocol = nullptr;

        u_char *p = zlv_proxy_protocol_read(&c, copy.get(), copy.get() + data.size());
        if (p == nullptr) {
            continue;
        }
        // Equality is allowed: a header may use up the input.
        ASSERT_LE(p, copy.get() + data.size());

        for (const char *name : names) {
            std::string value;
            zlv_int_t rc = get(name, &value);
            // A changed byte may hit a TLV's type, length or value, so no particular answer can be
            // expected, only one of the three codes.
            ASSERT_TRUE(rc == ZLV_OK || rc == ZLV_DECLINED || rc == ZLV_ERROR);
        }

        lines.clear();
    }
}

// The peer is written as the source and the local address as the destination, with both ports
// after both addresses.
TEST_F(ProxyProtocolTest, Write)
{
    struct case_t {
        const char *peer;
        uint16_t peer_port;
        const char *local;
        uint16_t local_port;
        const char *line;
    };

    // The third row has the longest plain IPv6 text: 11 + 39 + 1 + 39 + 1 + 5 + 1 + 5 + 2 = 104
    // bytes, still under 107. IPv4-mapped addresses stay TCP6, because the family decides and not
    // the look of the text.
    const std::vector<case_t> cases = {
        {"192.0.2.1", 56324, "192.0.2.2", 443, "PROXY TCP4 192.0.2.1 192.0.2.2 56324 443\r\n"},
        {"2001:db8::1", 1, "2001:db8::2", 65535, "PROXY TCP6 2001:db8::1 2001:db8::2 1 65535\r\n"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535,
         "fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535,
         "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
         "fffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n"},
        {"::ffff:255.255.255.254", 65535, "::ffff:255.255.255.253", 65535,
         "PROXY TCP6 ::ffff:255.255.255.254 ::ffff:255.255.255.253 65535 65535\r\n"},
    };

    for (const case_t &t : cases) {
        zlv_socklen_t plen, llen;
        zlv_sockaddr_t peer = sockaddr_of(t.peer, t.peer_port, &plen);
        zlv_sockaddr_t local = sockaddr_of(t.local, t.local_port, &llen);
        // The connection holds only pointers to these locals, so they must outlive the write
        // below; the next round replaces them.
        c.sockaddr = &peer.sockaddr;
        c.socklen = plen;
        c.local_sockaddr = &local.sockaddr;
        c.local_socklen = llen;

        // Exactly the room the writer asks for.
        u_char out[ZLV_PROXY_PROTOCOL_MAX_HEADER];
        u_char *end = zlv_proxy_protocol_write(&c, out, out + sizeof(out));
        ASSERT_NE(end, nullptr) << t.peer;
        std::string line((char *) out, end - out);
        EXPECT_EQ(line, t.line);
        EXPECT_LE(line.size(), 107u);

        // What was written reads back.
        c.proxy_protocol = nullptr;
        // Passes the line back through the reader, so a change of format on one side alone fails
        // here.
        EXPECT_EQ(read(line), (ssize_t) line.size());
        ASSERT_NE(c.proxy_protocol, nullptr);
        EXPECT_EQ(c.proxy_protocol->src_port, t.peer_port);
        EXPECT_EQ(c.proxy_protocol->dst_port, t.local_port);
    }

    EXPECT_TRUE(lines.empty());
}

// The peer's family matches neither IPv4 nor IPv6, so the line says UNKNOWN and carries no
// addresses, even though the local one is IPv4.
TEST_F(ProxyProtocolTest, WriteUnknownFamilyAndSmallBuffer)
{
    zlv_socklen_t len;
    zlv_sockaddr_t local = sockaddr_of("192.0.2.2", 443, &len);
    zlv_sockaddr_t peer{};
    peer.sockaddr.sa_family = 1; // a unix-domain peer
    c.sockaddr = &peer.sockaddr;
    c.socklen = sizeof(w32_sockaddr);
    c.local_sockaddr = &local.sockaddr;
    c.local_socklen = len;

    u_char out[200];
    u_char *end = zlv_proxy_protocol_write(&c, out, out + sizeof(out));
    ASSERT_NE(end, nullptr);
    EXPECT_EQ(std::string((char *) out, end - out), "PROXY UNKNOWN\r\n");

    // One byte short of 107 is refused although this line needs only 15: the room is checked
    // against the longest possible line, not the one at hand. The caller gets null and an alert is
    // logged.
    EXPECT_EQ(zlv_proxy_protocol_write(&c, out, out + 106), nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[alert] too small buffer for PROXY protocol");
}

} // namespace
