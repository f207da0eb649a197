// inet_test.cpp -- address literals both ways, CIDR masks and matching,
// address-with-port literals, socket-address comparison, and the URL
// parser with every listen form and every error text.
//
// IPv6 expectations are written as eight 16-bit groups, not as text, so
// that the parser and the writer are each checked against something other
// than each other. Name resolution is exercised only with "localhost" and
// numeric hosts: the tests never need the network.
#include "core/zlv_core.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using groups_t = std::array<uint16_t, 8>;

// Writes each group high byte first, the order of an IPv6 address in memory: 0xfe80 becomes the
// bytes fe, 80. This doesn't depend on the byte order of the CPU.
std::array<u_char, 16>
bytes_of(const groups_t &g)
{
    std::array<u_char, 16> b{};
    for (size_t i = 0; i < 8; i++) {
        b[i * 2] = (u_char) (g[i] >> 8);
        b[i * 2 + 1] = (u_char) g[i];
    }
    return b;
}

// A string whose data is null reads as empty, so a field the parser left unset can be compared
// with "" in the tables.
std::string
str(const zlv_str_t &s)
{
    return s.data ? std::string((const char *) s.data, s.len) : std::string();
}

// Changes the pointer type only. The length is passed separately to the parsers, which take no
// notice of a terminator.
const u_char *
uc(const char *s)
{
    return reinterpret_cast<const u_char *>(s);
}

// Takes the address in network byte order, as zlv_inet_addr returns it. The text is cut to the
// length the writer reports, so no terminator is expected in the buffer.
std::string
inet4_text(zlv_in_addr_t a)
{
    u_char buf[ZLV_INET_ADDRSTRLEN];
    size_t n = zlv_inet_ntop(W32_AF_INET, &a, buf, sizeof(buf));
    return std::string((char *) buf, n);
}

// Expects 16 readable bytes. The buffer has exactly the smallest size that zlv_inet6_ntop accepts,
// as RefusesShortBuffers shows.
std::string
inet6_text(const u_char *a)
{
    u_char buf[ZLV_INET6_ADDRSTRLEN];
    size_t n = zlv_inet6_ntop(a, buf, sizeof(buf));
    return std::string((char *) buf, n);
}

// Owns the pool in which parsed socket addresses and URL results are placed. They stay valid until
// TearDown destroys it, so a test may keep several at once and need not release them.
class InetTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        pool = zlv_create_pool(16 * 1024, &log);
        ASSERT_NE(pool, nullptr);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }

    // The address of a literal with an optional port, as the pool keeps it.
    zlv_addr_t
    addr_of(const char *text)
    {
        // Uses EXPECT because an ASSERT can't leave a function that returns a value. The socket
        // address is in the pool, so the sockaddr of a temporary result, as in
        // addr_of("::1").sockaddr, can be used directly.
        zlv_addr_t a{};
        EXPECT_EQ(zlv_parse_addr_port(pool, &a, uc(text), strlen(text)), ZLV_OK) << text;
        return a;
    }

    // A port argument of 1 adds the port, and brackets around an IPv6 address; 0 gives the bare
    // address. An unsupported family gives an empty string.
    std::string
    sock_text(const w32_sockaddr *sa, zlv_socklen_t len, zlv_uint_t port)
    {
        u_char buf[ZLV_SOCKADDR_STRLEN];
        size_t n = zlv_sock_ntop(sa, len, buf, sizeof(buf), port);
        return std::string((char *) buf, n);
    }

    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
};

// IPv4 literals.

struct inet4_case {
    const char *text;
    const char *expect; // nullptr: rejected
};

TEST(InetAddr, Table)
{
    const inet4_case cases[] = {
        {"1.2.3.4", "1.2.3.4"},
        {"0.0.0.0", "0.0.0.0"},
        {"127.0.0.1", "127.0.0.1"},
        {"255.255.255.254", "255.255.255.254"},
        {"010.001.0.00255", "10.1.0.255"}, // leading zeros are decimal, not octal
        {"1..2.3", "1.0.2.3"},             // an empty octet counts as 0
        {"1.2.3.", "1.2.3.0"},
        {"...", "0.0.0.0"},
        {"1.2.3.4.5", nullptr},
        {"1.2.3.256", nullptr},
        {"1.2.3.2555", nullptr},
        {"1.2.3", nullptr},
        {"1.2.3.-4", nullptr},
        {"1.2.3.4 ", nullptr},
        {"a.b.c.d", nullptr},
        {"1.2.3.0x1", nullptr},
        {"", nullptr},
        {"255.255.255.255", nullptr},   // the broadcast address is the failure value
        {"1.2.3.4.5.6.7.8.9", nullptr}, // octets past the fourth must not wrap into success
    };

    for (const auto &c : cases) {
        zlv_in_addr_t a = zlv_inet_addr(uc(c.text), strlen(c.text));
        if (c.expect == nullptr) {
            EXPECT_EQ(a, ZLV_INADDR_NONE) << c.text;
        } else {
            ASSERT_NE(a, ZLV_INADDR_NONE) << c.text;
            EXPECT_EQ(inet4_text(a), c.expect) << c.text;
        }
    }
}

TEST(InetAddr, ReadsOnlyTheGivenLength)
{
    const char *text = "10.0.0.12345";
    EXPECT_EQ(inet4_text(zlv_inet_addr(uc(text), 9)), "10.0.0.12");
}

TEST(InetAddr, NetworkByteOrder)
{
    // Looks at the bytes in memory instead of the integer, whose value depends on the CPU: on a
    // little-endian one this address reads as 0x04030201.
    zlv_in_addr_t a = zlv_inet_addr(uc("1.2.3.4"), 7);
    const u_char *p = reinterpret_cast<const u_char *>(&a);
    EXPECT_EQ(p[0], 1);
    EXPECT_EQ(p[3], 4);
}

// IPv6 literals.

struct inet6_case {
    const char *text;
    bool ok;
    // Ignored when ok is false.
    groups_t groups;
};

TEST(Inet6Addr, Table)
{
    const inet6_case cases[] = {
        {"::", true, {0, 0, 0, 0, 0, 0, 0, 0}},
        {"::1", true, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"1::", true, {1, 0, 0, 0, 0, 0, 0, 0}},
        {"fe80::1:2", true, {0xfe80, 0, 0, 0, 0, 0, 1, 2}},
        {"FE80::ABcd", true, {0xfe80, 0, 0, 0, 0, 0, 0, 0xabcd}},
        {"1:2:3:4:5:6:7:8", true, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"1:2:3:4:5:6:7::", true, {1, 2, 3, 4, 5, 6, 7, 0}},
        {"::2:3:4:5:6:7:8", true, {0, 2, 3, 4, 5, 6, 7, 8}},
        {"1:2::7:8", true, {1, 2, 0, 0, 0, 0, 7, 8}},
        {"0001:000a::ffff", true, {1, 0xa, 0, 0, 0, 0, 0, 0xffff}},
        {"::ffff:1.2.3.4", true, {0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}},
        {"::1.2.3.4", true, {0, 0, 0, 0, 0, 0, 0x0102, 0x0304}},
        {"1:2:3:4:5:6:1.2.3.4", true, {1, 2, 3, 4, 5, 6, 0x0102, 0x0304}},
        {"64:ff9b::192.0.2.33", true, {0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0221}},
        {"", false, {}},
        {":", false, {}},
        {":::", false, {}},
        {"1:2:3:4:5:6:7:8:9", false, {}},
        {"1:2:3:4:5:6:7:8:", false, {}},
        {"1:2:3:4:5:6:7", false, {}},
        {"1::2::3", false, {}},
        {"12345::", false, {}},
        {"1:", false, {}},
        {"1::2:", false, {}},
        {"g::", false, {}},
        {"::1 ", false, {}},
        {"1.2.3.4", false, {}},               // no ':' before the IPv4 tail
        {"1:2:3:4:5:6:7:1.2.3.4", false, {}}, // the tail needs two free groups
        {"::ffff:1.2.3", false, {}},
        {"::ffff:1.2.3.256", false, {}},
        {"::1.2.3.4:5", false, {}},
        {"[::1]", false, {}},
    };

    for (const auto &c : cases) {
        std::array<u_char, 16> out;
        // Filled with a nonzero pattern so that the zero groups in the expected result must have
        // been written by the parser. With a zeroed buffer, a gap it forgot to clear would pass
        // unnoticed.
        out.fill(0xaa);
        zlv_int_t rc = zlv_inet6_addr(uc(c.text), strlen(c.text), out.data());
        if (!c.ok) {
            EXPECT_EQ(rc, ZLV_ERROR) << c.text;
            continue;
        }
        ASSERT_EQ(rc, ZLV_OK) << c.text;
        EXPECT_EQ(out, bytes_of(c.groups)) << c.text;
    }
}

struct ntop6_case {
    groups_t groups;
    const char *expect;
};

TEST(Inet6Ntop, Table)
{
    const ntop6_case cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}, "::ffff:1.2.3.4"},
        {{0, 0, 0, 0, 0, 0, 0x0102, 0x0304}, "::1.2.3.4"},
        {{0, 0, 0, 0, 0, 0, 0, 0x0105}, "::0.0.1.5"},
        {{0, 0, 0, 0, 0, 0, 0, 2}, "::2"},
        {{0, 0, 0, 0, 0, 0xfffe, 0x0102, 0x0304}, "::fffe:102:304"},
        {{1, 0, 2, 0, 0, 0, 0, 0}, "1:0:2::"},         // the longest run
        {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},      // the longer run wins
        {{1, 0, 0, 2, 0, 0, 3, 4}, "1::2:0:0:3:4"},    // the first run on a tie
        {{1, 0, 2, 3, 4, 5, 6, 7}, "1:0:2:3:4:5:6:7"}, // a single zero group stays
        {{0, 1, 2, 3, 4, 5, 6, 7}, "0:1:2:3:4:5:6:7"},
        {{1, 2, 3, 4, 5, 6, 7, 0}, "1:2:3:4:5:6:7:0"},
        {{0xfe80, 0, 0, 0, 0x0abc, 0xdef0, 0, 0x0001}, "fe80::abc:def0:0:1"},
        {{0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff},
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };

    for (const auto &c : cases) {
        auto b = bytes_of(c.groups);
        EXPECT_EQ(inet6_text(b.data()), c.expect);

        // What is written reads back as the same address.
        std::array<u_char, 16> back{};
        // Parses the expected text and not the writer's output, so a fault in the writer can't
        // also change what the parser is checked with.
        std::string text = c.expect;
        ASSERT_EQ(zlv_inet6_addr(uc(text.c_str()), text.size(), back.data()), ZLV_OK) << text;
        EXPECT_EQ(back, b) << text;
    }
}

TEST(Inet6Ntop, RefusesShortBuffers)
{
    u_char b[16] = {};
    u_char buf[64];
    // The size of the buffer is checked, not the length of the text: "::" needs two bytes, yet a
    // buffer one byte under the limit is refused. Callers must offer the full size whatever the
    // address.
    EXPECT_EQ(zlv_inet6_ntop(b, buf, ZLV_INET6_ADDRSTRLEN - 1), 0u);
    EXPECT_EQ(zlv_inet6_ntop(b, buf, ZLV_INET6_ADDRSTRLEN), 2u);
}

TEST(InetNtop, FamiliesAndBounds)
{
    u_char in[4] = {192, 168, 10, 200};
    u_char buf[64];

    EXPECT_EQ(zlv_inet_ntop(W32_AF_INET, in, buf, sizeof(buf)), 14u);
    EXPECT_EQ(std::string((char *) buf, 14), "192.168.10.200");

    // Cut at the length, never past it.
    memset(buf, 'x', sizeof(buf));
    // The IPv4 writer differs from the IPv6 one here: a short buffer gives a shortened text, not
    // 0. The sixth byte still holds the 'x' from the fill, which shows that nothing was written
    // past the given length.
    EXPECT_EQ(zlv_inet_ntop(W32_AF_INET, in, buf, 5), 5u);
    EXPECT_EQ(std::string((char *) buf, 6), "192.1x");

    // A family the writer doesn't handle is reported by a length of 0, so a caller must not take 0
    // for an address.
    EXPECT_EQ(zlv_inet_ntop(W32_AF_UNIX, in, buf, sizeof(buf)), 0u);
    EXPECT_EQ(zlv_inet_ntop(23, in, buf, sizeof(buf)), 0u);
}

// Socket addresses as text, ports, wildcard.

TEST_F(InetTest, SockNtop)
{
    zlv_addr_t a4 = addr_of("10.1.2.3:8080");
    EXPECT_EQ(sock_text(a4.sockaddr, a4.socklen, 0), "10.1.2.3");
    EXPECT_EQ(sock_text(a4.sockaddr, a4.socklen, 1), "10.1.2.3:8080");

    zlv_addr_t a6 = addr_of("[fe80::1]:443");
    EXPECT_EQ(sock_text(a6.sockaddr, a6.socklen, 0), "fe80::1");
    EXPECT_EQ(sock_text(a6.sockaddr, a6.socklen, 1), "[fe80::1]:443");

    // The longest texts fit the advertised sizes exactly.
    zlv_addr_t big4 = addr_of("255.255.255.254:65535");
    u_char buf[ZLV_SOCKADDR_STRLEN];
    // 15 characters of address, a colon and 5 digits make 21, which is the whole constant, so
    // there is no room for a terminator. The address ends in 254 because the one ending in 255
    // can't be parsed.
    EXPECT_EQ(zlv_sock_ntop(big4.sockaddr, big4.socklen, buf, ZLV_INET_SOCKADDR_STRLEN, 1),
              ZLV_INET_SOCKADDR_STRLEN);

    zlv_addr_t big6 = addr_of("[1111:2222:3333:4444:5555:6666:7777:8888]:65535");
    EXPECT_EQ(sock_text(big6.sockaddr, big6.socklen, 1),
              "[1111:2222:3333:4444:5555:6666:7777:8888]:65535");

    // A buffer too small for the IPv6 text gives nothing rather than a
    // write past its end.
    EXPECT_EQ(zlv_sock_ntop(a6.sockaddr, a6.socklen, buf, ZLV_INET6_ADDRSTRLEN, 1), 0u);

    // With a family that is neither IPv4 nor IPv6 there is no address to print, so the text must
    // be empty, even though a port was asked for.
    w32_sockaddr other{};
    other.sa_family = W32_AF_UNIX;
    EXPECT_EQ(sock_text(&other, sizeof(other), 1), "");
}

TEST_F(InetTest, PortsAndWildcard)
{
    zlv_addr_t a4 = addr_of("0.0.0.0");
    zlv_addr_t a6 = addr_of("::");

    EXPECT_EQ(zlv_inet_get_port(a4.sockaddr), 0);
    // The two bytes of 0x1234 differ, so a forgotten byte swap would show up as 0x3412. The check
    // of sin_port two lines below confirms that the stored form is in network order.
    zlv_inet_set_port(a4.sockaddr, 0x1234);
    EXPECT_EQ(zlv_inet_get_port(a4.sockaddr), 0x1234);
    EXPECT_EQ(w32_ntohs(reinterpret_cast<w32_sockaddr_in *>(a4.sockaddr)->sin_port), 0x1234);

    zlv_inet_set_port(a6.sockaddr, 65535);
    EXPECT_EQ(zlv_inet_get_port(a6.sockaddr), 65535);
    EXPECT_EQ(w32_ntohs(reinterpret_cast<w32_sockaddr_in6 *>(a6.sockaddr)->sin6_port), 65535);

    // Both addresses have had a port set by now, so this also shows that the port plays no part in
    // the wildcard test.
    EXPECT_EQ(zlv_inet_wildcard(a4.sockaddr), 1u);
    EXPECT_EQ(zlv_inet_wildcard(a6.sockaddr), 1u);
    EXPECT_EQ(zlv_inet_wildcard(addr_of("0.0.0.1").sockaddr), 0u);
    EXPECT_EQ(zlv_inet_wildcard(addr_of("::1").sockaddr), 0u);
    EXPECT_EQ(zlv_inet_wildcard(addr_of("::ffff:0.0.0.0").sockaddr), 0u);

    w32_sockaddr other{};
    other.sa_family = W32_AF_UNIX;
    EXPECT_EQ(zlv_inet_wildcard(&other), 0u);
}

// Address literals with ports.

struct addr_case {
    const char *text;
    zlv_int_t rc_addr; // zlv_parse_addr
    zlv_int_t rc_port; // zlv_parse_addr_port
    int family;
    const char *name; // sock_ntop with the port
};

// zlv_parse_addr takes a bare address only. zlv_parse_addr_port first tries the whole text as an
// address, so in "fe80::1:80" the 80 is a group, and an IPv6 port needs brackets. Brackets without
// a port are declined, but brackets around an IPv4 address are accepted, which zlv_parse_url
// refuses.
TEST_F(InetTest, ParseAddrAndAddrPort)
{
    const addr_case cases[] = {
        {"127.0.0.1", ZLV_OK, ZLV_OK, W32_AF_INET, "127.0.0.1:0"},
        {"::1", ZLV_OK, ZLV_OK, W32_AF_INET6, "[::1]:0"},
        {"fe80::1:80", ZLV_OK, ZLV_OK, W32_AF_INET6, "[fe80::1:80]:0"}, // whole text first
        {"127.0.0.1:80", ZLV_DECLINED, ZLV_OK, W32_AF_INET, "127.0.0.1:80"},
        {"[::1]:65535", ZLV_DECLINED, ZLV_OK, W32_AF_INET6, "[::1]:65535"},
        {"[::ffff:1.2.3.4]:1", ZLV_DECLINED, ZLV_OK, W32_AF_INET6, "[::ffff:1.2.3.4]:1"},
        {"127.0.0.1:0", ZLV_DECLINED, ZLV_DECLINED, 0, nullptr},
        {"127.0.0.1:65536", ZLV_DECLINED, ZLV_DECLINED, 0, nullptr},
        {"127.0.0.1:", ZLV_DECLINED, ZLV_DECLINED, 0, nullptr},
        {"127.0.0.1:8x", ZLV_DECLINED, ZLV_DECLINED, 0, nullptr},
        {"[::1]", ZLV_DECLINED, ZLV_DECLINED, 0, nullptr},
        {"[::1]:", ZLV_DECLINED, ZLV_DECLINED, 0, nullptr},
        {"[::1]80", ZLV_DECLINED, ZLV_DECLINED, 0, nullptr},
        {"[::1", ZLV_DECLINED, ZLV_DECLINED, 0, nullptr},
        {"[127.0.0.1]:80", ZLV_DECLINED, ZLV_OK, W32_AF_INET, "127.0.0.1:80"},
        {"[]:80", ZLV_DECLINED, ZLV_DECLINED, 0, nullptr},
        {"host:80", ZLV_DECLINED, ZLV_DECLINED, 0, nullptr},
        {":80", ZLV_DECLINED, ZLV_DECLINED, 0, nullptr},
        {"", ZLV_DECLINED, ZLV_DECLINED, 0, nullptr},
        {"[", ZLV_DECLINED, ZLV_DECLINED, 0, nullptr},
    };

    for (const auto &c : cases) {
        // The two parsers get separate zeroed records, so nothing left by the first call can make
        // the second one look right.
        zlv_addr_t a{};
        EXPECT_EQ(zlv_parse_addr(pool, &a, uc(c.text), strlen(c.text)), c.rc_addr) << c.text;

        zlv_addr_t b{};
        // An ASSERT, because the checks after it read through b.sockaddr, which is set only on
        // success.
        ASSERT_EQ(zlv_parse_addr_port(pool, &b, uc(c.text), strlen(c.text)), c.rc_port) << c.text;
        if (c.rc_port != ZLV_OK) {
            continue;
        }

        EXPECT_EQ(b.sockaddr->sa_family, c.family) << c.text;
        EXPECT_EQ(b.socklen,
                  c.family == W32_AF_INET ? sizeof(w32_sockaddr_in) : sizeof(w32_sockaddr_in6));
        EXPECT_EQ(sock_text(b.sockaddr, b.socklen, 1), c.name) << c.text;

        // The rest of the record is zero: no flow label, no scope.
        if (c.family == W32_AF_INET6) {
            auto sin6 = reinterpret_cast<w32_sockaddr_in6 *>(b.sockaddr);
            EXPECT_EQ(sin6->sin6_flowinfo, 0u);
            EXPECT_EQ(sin6->sin6_scope_id, 0u);
        } else {
            auto sin = reinterpret_cast<w32_sockaddr_in *>(b.sockaddr);
            for (u_char z : sin->sin_zero) {
                EXPECT_EQ(z, 0);
            }
        }
    }
}

// Socket-address comparison.

struct cmp_case {
    // The first result is for a against b with ports, the second for b against a without them.
    // Swapping the arguments also checks that the order of the two addresses doesn't matter.
    const char *a;
    const char *b;
    zlv_int_t with_port;
    zlv_int_t without_port;
};

// "fe80::1" and "fe80::1:0" are made of the same groups but end in 0,1 and 1,0, so a comparison
// that ignored positions would be caught.
TEST_F(InetTest, CmpSockaddr)
{
    const cmp_case cases[] = {
        {"10.0.0.1:80", "10.0.0.1:80", ZLV_OK, ZLV_OK},
        {"10.0.0.1:80", "10.0.0.1:81", ZLV_DECLINED, ZLV_OK},
        {"10.0.0.1:80", "10.0.0.2:80", ZLV_DECLINED, ZLV_DECLINED},
        {"[::1]:80", "[::1]:80", ZLV_OK, ZLV_OK},
        {"[::1]:80", "[::1]:81", ZLV_DECLINED, ZLV_OK},
        {"[::1]:80", "[::2]:80", ZLV_DECLINED, ZLV_DECLINED},
        {"[fe80::1]:80", "[fe80::1:0]:80", ZLV_DECLINED, ZLV_DECLINED},
        // The families differ even when the addresses mean the same.
        {"[::ffff:10.0.0.1]:80", "10.0.0.1:80", ZLV_DECLINED, ZLV_DECLINED},
        {"0.0.0.0:80", "[::]:80", ZLV_DECLINED, ZLV_DECLINED},
    };

    for (const auto &c : cases) {
        zlv_addr_t a = addr_of(c.a);
        zlv_addr_t b = addr_of(c.b);
        EXPECT_EQ(zlv_cmp_sockaddr(a.sockaddr, a.socklen, b.sockaddr, b.socklen, 1), c.with_port)
            << c.a << " vs " << c.b;
        EXPECT_EQ(zlv_cmp_sockaddr(b.sockaddr, b.socklen, a.sockaddr, a.socklen, 0), c.without_port)
            << c.a << " vs " << c.b;
    }
}

TEST_F(InetTest, CmpSockaddrIgnoresLengthsAndPadding)
{
    zlv_addr_t a = addr_of("10.0.0.1:80");
    zlv_addr_t b = addr_of("10.0.0.1:80");
    reinterpret_cast<w32_sockaddr_in *>(b.sockaddr)->sin_zero[3] = 7;
    // The second length is deliberately not the size of an IPv4 record. Equality rests on family,
    // address and port, so differing lengths and the changed padding byte must not matter.
    EXPECT_EQ(zlv_cmp_sockaddr(a.sockaddr, a.socklen, b.sockaddr, ZLV_SOCKADDRLEN, 1), ZLV_OK);

    zlv_addr_t c = addr_of("[::1]:80");
    zlv_addr_t d = addr_of("[::1]:80");
    // The scope takes no part in the comparison either: the same IPv6 address and port with
    // another scope still count as equal.
    reinterpret_cast<w32_sockaddr_in6 *>(d.sockaddr)->sin6_scope_id = 3;
    EXPECT_EQ(zlv_cmp_sockaddr(c.sockaddr, c.socklen, d.sockaddr, d.socklen, 1), ZLV_OK);
}

// CIDR masks.

struct cidr_case {
    const char *text;
    // ZLV_OK means that the address had no bits outside the mask. ZLV_DONE means that it had some
    // and they were cleared, so the result is usable but differs from the text. After ZLV_ERROR
    // the other fields are not looked at.
    zlv_int_t rc;
    int family;
    const char *addr;
    const char *mask;
};

TEST(Ptocidr, Table)
{
    const cidr_case cases[] = {
        {"10.1.2.3/8", ZLV_DONE, W32_AF_INET, "10.0.0.0", "255.0.0.0"},
        {"10.0.0.0/8", ZLV_OK, W32_AF_INET, "10.0.0.0", "255.0.0.0"},
        {"10.0.0.0/33", ZLV_ERROR, 0, nullptr, nullptr},
        {"0.0.0.0/0", ZLV_OK, W32_AF_INET, "0.0.0.0", "0.0.0.0"},
        {"1.2.3.4/0", ZLV_DONE, W32_AF_INET, "0.0.0.0", "0.0.0.0"},
        {"1.2.3.4/32", ZLV_OK, W32_AF_INET, "1.2.3.4", "255.255.255.255"},
        {"1.2.3.4", ZLV_OK, W32_AF_INET, "1.2.3.4", "255.255.255.255"},
        {"192.168.1.128/25", ZLV_OK, W32_AF_INET, "192.168.1.128", "255.255.255.128"},
        {"192.168.1.130/25", ZLV_DONE, W32_AF_INET, "192.168.1.128", "255.255.255.128"},
        {"10.0.0.0/", ZLV_ERROR, 0, nullptr, nullptr},
        {"10.0.0.0/-1", ZLV_ERROR, 0, nullptr, nullptr},
        {"10.0.0.0/8x", ZLV_ERROR, 0, nullptr, nullptr},
        {"10.0.0.0/99999999999999999999999", ZLV_ERROR, 0, nullptr, nullptr},
        {"/8", ZLV_ERROR, 0, nullptr, nullptr},
        {"", ZLV_ERROR, 0, nullptr, nullptr},
        {"host/8", ZLV_ERROR, 0, nullptr, nullptr},
        {"::/0", ZLV_OK, W32_AF_INET6, "::", "::"},
        {"::1", ZLV_OK, W32_AF_INET6, "::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"2001:db8::/32", ZLV_OK, W32_AF_INET6, "2001:db8::", "ffff:ffff::"},
        {"2001:db8::1/32", ZLV_DONE, W32_AF_INET6, "2001:db8::", "ffff:ffff::"},
        {"2001:db8:ffff::/36", ZLV_DONE, W32_AF_INET6, "2001:db8:f000::", "ffff:ffff:f000::"},
        {"fe80::1/128", ZLV_OK, W32_AF_INET6, "fe80::1", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"fe80::1/127", ZLV_DONE, W32_AF_INET6,
         "fe80::", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
        {"fe80::1/129", ZLV_ERROR, 0, nullptr, nullptr},
        {"fe80::1/", ZLV_ERROR, 0, nullptr, nullptr},
    };

    for (const auto &c : cases) {
        zlv_cidr_t cidr{};
        // Points straight at a string literal with const cast away, so zlv_ptocidr must leave its
        // input text unchanged.
        zlv_str_t s{strlen(c.text), (u_char *) c.text};
        ASSERT_EQ(zlv_ptocidr(&s, &cidr), c.rc) << c.text;
        if (c.rc == ZLV_ERROR) {
            continue;
        }
        // Checked with ASSERT because the family decides which member of the union is valid to
        // read below.
        ASSERT_EQ(cidr.family, (zlv_uint_t) c.family) << c.text;
        if (c.family == W32_AF_INET) {
            EXPECT_EQ(inet4_text(cidr.u.in.addr), c.addr) << c.text;
            EXPECT_EQ(inet4_text(cidr.u.in.mask), c.mask) << c.text;
        } else {
            EXPECT_EQ(inet6_text(cidr.u.in6.addr.w32_s6_addr), c.addr) << c.text;
            EXPECT_EQ(inet6_text(cidr.u.in6.mask.w32_s6_addr), c.mask) << c.text;
        }
    }
}

TEST_F(InetTest, CidrMatch)
{
    zlv_array_t *cidrs = zlv_array_create(pool, 4, sizeof(zlv_cidr_t));
    ASSERT_NE(cidrs, nullptr);

    // With an empty array there is no entry that could match, so the answer is a refusal, not a
    // match by default.
    zlv_addr_t probe = addr_of("10.1.2.3");
    EXPECT_EQ(zlv_cidr_match(probe.sockaddr, cidrs), ZLV_DECLINED); // empty array

    for (const char *text : {"10.0.0.0/8", "192.168.1.128/25", "2001:db8::/32", "::1"}) {
        // The entry is parsed directly into its slot in the array. IPv4 and IPv6 entries share one
        // array, and a match with one of them is enough.
        auto c = static_cast<zlv_cidr_t *>(zlv_array_push(cidrs));
        ASSERT_NE(c, nullptr);
        zlv_str_t s{strlen(text), (u_char *) text};
        ASSERT_EQ(zlv_ptocidr(&s, c), ZLV_OK) << text;
    }

    const std::pair<const char *, zlv_int_t> cases[] = {
        {"10.1.2.3", ZLV_OK},
        {"10.255.255.255", ZLV_OK},
        {"11.0.0.0", ZLV_DECLINED},
        {"192.168.1.128", ZLV_OK},
        {"192.168.1.127", ZLV_DECLINED},
        {"::ffff:10.9.8.7", ZLV_OK}, // mapped: matched as IPv4
        {"::ffff:11.0.0.1", ZLV_DECLINED},
        {"::10.9.8.7", ZLV_DECLINED}, // compatible is not mapped
        {"2001:db8:1234::5", ZLV_OK},
        {"2001:db9::", ZLV_DECLINED},
        {"::1", ZLV_OK},
        {"::2", ZLV_DECLINED},
        {"0.0.0.0", ZLV_DECLINED},
    };

    for (const auto &[text, rc] : cases) {
        zlv_addr_t a = addr_of(text);
        EXPECT_EQ(zlv_cidr_match(a.sockaddr, cidrs), rc) << text;
    }

    // A socket address of another family must be declined without its bytes being taken for an IP
    // address.
    w32_sockaddr other{};
    other.sa_family = W32_AF_UNIX;
    EXPECT_EQ(zlv_cidr_match(&other, cidrs), ZLV_DECLINED);

    // An IPv4 entry of /0 takes every IPv4 address, mapped ones too, and no
    // IPv6 one.
    zlv_array_t *all = zlv_array_create(pool, 1, sizeof(zlv_cidr_t));
    auto c = static_cast<zlv_cidr_t *>(zlv_array_push(all));
    zlv_str_t s = zlv_string("0.0.0.0/0");
    ASSERT_EQ(zlv_ptocidr(&s, c), ZLV_OK);
    EXPECT_EQ(zlv_cidr_match(addr_of("203.0.113.9").sockaddr, all), ZLV_OK);
    EXPECT_EQ(zlv_cidr_match(addr_of("::ffff:203.0.113.9").sockaddr, all), ZLV_OK);
    EXPECT_EQ(zlv_cidr_match(addr_of("2001:db8::").sockaddr, all), ZLV_DECLINED);
}

// URLs.

enum : unsigned { LISTEN = 1, URI = 2, NO_RESOLVE = 4 };

// One text with its inputs and the expected fields. The entries use designated initializers, which
// must follow the order of these members. What an entry leaves out is zero, null or empty, so an
// omitted wildcard or no_port is a check for false, not a skipped check.
struct url_case {
    const char *text;
    unsigned flags;
    uint16_t default_port;
    zlv_int_t rc;
    const char *err; // with ZLV_ERROR
    const char *host;
    const char *port_text;
    const char *uri;
    uint16_t port;
    // Stays 0 unless the text gives a range. "8000-8000" is a range of one port and sets it to
    // 8000.
    uint16_t last_port;
    // Set when the text has no port of its own, in which case port must equal default_port.
    bool no_port;
    bool wildcard;
    // W32_AF_INET also for host names that are left unresolved, although no address is known yet.
    int family;
    // The texts of the resulting addresses, in order. Empty for host names under NO_RESOLVE, where
    // no address is produced.
    std::vector<std::string> names;
};

const char *const unix_refused = "the unix domain sockets are not supported on this platform";

// The flags change what a text means. "80" is a port on all addresses with LISTEN but a host named
// 80 without it, "*" is a wildcard only with LISTEN, and so are port ranges. "8000-8002" sets port
// to 8000 and last_port to 8002 and gives three addresses.
const url_case url_cases[] = {
    // Listen forms.
    {.text = "80",
     .flags = LISTEN,
     .rc = ZLV_OK,
     .host = "",
     .port_text = "80",
     .uri = "",
     .port = 80,
     .wildcard = true,
     .family = W32_AF_INET,
     .names = {"0.0.0.0:80"}},
    {.text = "8000-8002",
     .flags = LISTEN,
     .rc = ZLV_OK,
     .host = "",
     .port_text = "8000-8002",
     .uri = "",
     .port = 8000,
     .last_port = 8002,
     .wildcard = true,
     .family = W32_AF_INET,
     .names = {"0.0.0.0:8000", "0.0.0.0:8001", "0.0.0.0:8002"}},
    {.text = "8000-8000",
     .flags = LISTEN,
     .rc = ZLV_OK,
     .host = "",
     .port_text = "8000-8000",
     .uri = "",
     .port = 8000,
     .last_port = 8000,
     .wildcard = true,
     .family = W32_AF_INET,
     .names = {"0.0.0.0:8000"}},
    {.text = "8002-8000", .flags = LISTEN, .rc = ZLV_ERROR, .err = "invalid port range"},
    {.text = "0", .flags = LISTEN, .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "65536", .flags = LISTEN, .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "80-65536", .flags = LISTEN, .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "80-0", .flags = LISTEN, .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "*:8080",
     .flags = LISTEN,
     .rc = ZLV_OK,
     .host = "*",
     .port_text = "8080",
     .uri = "",
     .port = 8080,
     .wildcard = true,
     .family = W32_AF_INET,
     .names = {"0.0.0.0:8080"}},
    {.text = "*",
     .flags = LISTEN,
     .default_port = 80,
     .rc = ZLV_OK,
     .host = "*",
     .port_text = "",
     .uri = "",
     .port = 80,
     .no_port = true,
     .wildcard = true,
     .family = W32_AF_INET,
     .names = {"0.0.0.0:80"}},
    {.text = "*:8000-8001",
     .flags = LISTEN,
     .rc = ZLV_OK,
     .host = "*",
     .port_text = "8000-8001",
     .uri = "",
     .port = 8000,
     .last_port = 8001,
     .wildcard = true,
     .family = W32_AF_INET,
     .names = {"0.0.0.0:8000", "0.0.0.0:8001"}},
    {.text = "127.0.0.1",
     .flags = LISTEN,
     .default_port = 80,
     .rc = ZLV_OK,
     .host = "127.0.0.1",
     .port_text = "",
     .uri = "",
     .port = 80,
     .no_port = true,
     .family = W32_AF_INET,
     .names = {"127.0.0.1:80"}},
    {.text = "127.0.0.1:8000-8001",
     .flags = LISTEN,
     .rc = ZLV_OK,
     .host = "127.0.0.1",
     .port_text = "8000-8001",
     .uri = "",
     .port = 8000,
     .last_port = 8001,
     .family = W32_AF_INET,
     .names = {"127.0.0.1:8000", "127.0.0.1:8001"}},
    {.text = "127.0.0.1:8001-8000", .flags = LISTEN, .rc = ZLV_ERROR, .err = "invalid port range"},
    {.text = "127.0.0.1:8000-", .flags = LISTEN, .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "127.0.0.1:-8000", .flags = LISTEN, .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "0.0.0.0:443",
     .flags = LISTEN,
     .rc = ZLV_OK,
     .host = "0.0.0.0",
     .port_text = "443",
     .uri = "",
     .port = 443,
     .wildcard = true,
     .family = W32_AF_INET,
     .names = {"0.0.0.0:443"}},
    {.text = "127.0.0.1/x", .flags = LISTEN, .rc = ZLV_ERROR, .err = "invalid host"},
    {.text = "127.0.0.1?x", .flags = LISTEN | URI, .rc = ZLV_ERROR, .err = "invalid host"},
    {.text = "[::]:443",
     .flags = LISTEN,
     .rc = ZLV_OK,
     .host = "[::]",
     .port_text = "443",
     .uri = "",
     .port = 443,
     .wildcard = true,
     .family = W32_AF_INET6,
     .names = {"[::]:443"}},
    {.text = "[::1]:8000-8001",
     .flags = LISTEN,
     .rc = ZLV_OK,
     .host = "[::1]",
     .port_text = "8000-8001",
     .uri = "",
     .port = 8000,
     .last_port = 8001,
     .family = W32_AF_INET6,
     .names = {"[::1]:8000", "[::1]:8001"}},
    {.text = "[::1]:8001-8000", .flags = LISTEN, .rc = ZLV_ERROR, .err = "invalid port range"},
    {.text = "[::1]:8000-70000", .flags = LISTEN, .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "[::1]",
     .flags = LISTEN,
     .default_port = 8443,
     .rc = ZLV_OK,
     .host = "[::1]",
     .port_text = "",
     .uri = "",
     .port = 8443,
     .no_port = true,
     .family = W32_AF_INET6,
     .names = {"[::1]:8443"}},
    {.text = "[::1", .flags = LISTEN, .rc = ZLV_ERROR, .err = "invalid host"},
    {.text = "[]:80", .flags = LISTEN, .rc = ZLV_ERROR, .err = "no host"},
    {.text = "[::1]/", .flags = LISTEN | URI, .rc = ZLV_ERROR, .err = "invalid host"},
    {.text = ":80", .flags = LISTEN, .rc = ZLV_ERROR, .err = "no host"},
    {.text = "", .flags = LISTEN, .rc = ZLV_ERROR, .err = "no host"},
    // Texts that only look like port ranges are host names.
    {.text = "web-80",
     .flags = LISTEN | NO_RESOLVE,
     .default_port = 80,
     .rc = ZLV_OK,
     .host = "web-80",
     .port_text = "",
     .uri = "",
     .port = 80,
     .no_port = true,
     .family = W32_AF_INET},
    {.text = "80-web",
     .flags = LISTEN | NO_RESOLVE,
     .default_port = 80,
     .rc = ZLV_OK,
     .host = "80-web",
     .port_text = "",
     .uri = "",
     .port = 80,
     .no_port = true,
     .family = W32_AF_INET},
    {.text = "web-70000",
     .flags = LISTEN | NO_RESOLVE,
     .default_port = 80,
     .rc = ZLV_OK,
     .host = "web-70000",
     .port_text = "",
     .uri = "",
     .port = 80,
     .no_port = true,
     .family = W32_AF_INET},

    // Ports of every form.
    {.text = "127.0.0.1:0", .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "127.0.0.1:65536", .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "127.0.0.1:", .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "127.0.0.1:http", .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "127.0.0.1:8000-8001", .rc = ZLV_ERROR, .err = "invalid port"}, // no ranges
    {.text = "[::1]:0", .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "[::1]:65536", .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "[::1]:", .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "[::1]:8000-8001", .rc = ZLV_ERROR, .err = "invalid port"},
    {.text = "80",
     .flags = NO_RESOLVE,
     .default_port = 8080,
     .rc = ZLV_OK,
     .host = "80",
     .port_text = "",
     .uri = "",
     .port = 8080,
     .no_port = true,
     .family = W32_AF_INET},
    {.text = "127.0.0.1:65535",
     .rc = ZLV_OK,
     .host = "127.0.0.1",
     .port_text = "65535",
     .uri = "",
     .port = 65535,
     .family = W32_AF_INET,
     .names = {"127.0.0.1:65535"}},

    // Hosts.
    {.text = ":80", .rc = ZLV_ERROR, .err = "no host"},
    {.text = "[]", .rc = ZLV_ERROR, .err = "no host"},
    {.text = "[::1]x", .rc = ZLV_ERROR, .err = "invalid host"},
    {.text = "[::1]80", .rc = ZLV_ERROR, .err = "invalid host"},
    {.text = "[", .rc = ZLV_ERROR, .err = "invalid host"},
    {.text = "[zz::1]:80", .rc = ZLV_ERROR, .err = "invalid IPv6 address"},
    {.text = "[127.0.0.1]:80", .rc = ZLV_ERROR, .err = "invalid IPv6 address"},
    {.text = "[::1]:80/a", .rc = ZLV_ERROR, .err = "invalid host"}, // no URI part allowed
    {.text = "127.0.0.1/a", .rc = ZLV_ERROR, .err = "invalid host"},
    {.text = "*:80",
     .flags = NO_RESOLVE,
     .rc = ZLV_OK,
     .host = "*",
     .port_text = "80",
     .uri = "",
     .port = 80,
     .family = W32_AF_INET}, // "*" is a name outside listen
    {.text = "backend:8080",
     .flags = NO_RESOLVE,
     .rc = ZLV_OK,
     .host = "backend",
     .port_text = "8080",
     .uri = "",
     .port = 8080,
     .family = W32_AF_INET},
    {.text = "1.2.3.4.5:80",
     .flags = NO_RESOLVE,
     .rc = ZLV_OK,
     .host = "1.2.3.4.5",
     .port_text = "80",
     .uri = "",
     .port = 80,
     .family = W32_AF_INET},
    {.text = "10.0.0.1:80",
     .rc = ZLV_OK,
     .host = "10.0.0.1",
     .port_text = "80",
     .uri = "",
     .port = 80,
     .family = W32_AF_INET,
     .names = {"10.0.0.1:80"}},
    {.text = "[fe80::1:2]",
     .default_port = 53,
     .rc = ZLV_OK,
     .host = "[fe80::1:2]",
     .port_text = "",
     .uri = "",
     .port = 53,
     .no_port = true,
     .family = W32_AF_INET6,
     .names = {"[fe80::1:2]:53"}},

    // URI parts.
    {.text = "127.0.0.1:8080/a/b",
     .flags = URI,
     .rc = ZLV_OK,
     .host = "127.0.0.1",
     .port_text = "8080",
     .uri = "/a/b",
     .port = 8080,
     .family = W32_AF_INET,
     .names = {"127.0.0.1:8080"}},
    {.text = "backend?x=1",
     .flags = URI | NO_RESOLVE,
     .default_port = 80,
     .rc = ZLV_OK,
     .host = "backend",
     .port_text = "",
     .uri = "?x=1",
     .port = 80,
     .no_port = true,
     .family = W32_AF_INET},
    {.text = "backend:81?x=/1",
     .flags = URI | NO_RESOLVE,
     .rc = ZLV_OK,
     .host = "backend",
     .port_text = "81",
     .uri = "?x=/1",
     .port = 81,
     .family = W32_AF_INET},
    {.text = "127.0.0.1/a:b",
     .flags = URI,
     .default_port = 80,
     .rc = ZLV_OK,
     .host = "127.0.0.1",
     .port_text = "",
     .uri = "/a:b",
     .port = 80,
     .no_port = true,
     .family = W32_AF_INET,
     .names = {"127.0.0.1:80"}},
    {.text = "127.0.0.1/",
     .flags = URI,
     .default_port = 80,
     .rc = ZLV_OK,
     .host = "127.0.0.1",
     .port_text = "",
     .uri = "/",
     .port = 80,
     .no_port = true,
     .family = W32_AF_INET,
     .names = {"127.0.0.1:80"}},
    {.text = "[::1]:8080/a?b",
     .flags = URI,
     .rc = ZLV_OK,
     .host = "[::1]",
     .port_text = "8080",
     .uri = "/a?b",
     .port = 8080,
     .family = W32_AF_INET6,
     .names = {"[::1]:8080"}},
    {.text = "[::1]/x",
     .flags = URI,
     .default_port = 80,
     .rc = ZLV_OK,
     .host = "[::1]",
     .port_text = "",
     .uri = "/x",
     .port = 80,
     .no_port = true,
     .family = W32_AF_INET6,
     .names = {"[::1]:80"}},
    {.text = "/a", .flags = URI, .rc = ZLV_ERROR, .err = "no host"},
    {.text = "127.0.0.1:/a", .flags = URI, .rc = ZLV_ERROR, .err = "invalid port"},

    // Unix-domain sockets.
    {.text = "unix:/tmp/zelva.sock", .rc = ZLV_ERROR, .err = unix_refused},
    {.text = "UNIX:/tmp/zelva.sock", .flags = LISTEN, .rc = ZLV_ERROR, .err = unix_refused},
    {.text = "Unix:", .flags = URI, .rc = ZLV_ERROR, .err = unix_refused},
    {.text = "unix",
     .flags = NO_RESOLVE,
     .default_port = 80,
     .rc = ZLV_OK,
     .host = "unix",
     .port_text = "",
     .uri = "",
     .port = 80,
     .no_port = true,
     .family = W32_AF_INET},
};

TEST_F(InetTest, ParseUrlTable)
{
    for (const auto &c : url_cases) {
        zlv_url_t u{};
        // The texts are string literals with const cast away, so the parser may point into them
        // but must not change them.
        u.url.data = (u_char *) c.text;
        u.url.len = strlen(c.text);
        u.listen = (c.flags & LISTEN) ? 1 : 0;
        u.uri_part = (c.flags & URI) ? 1 : 0;
        u.no_resolve = (c.flags & NO_RESOLVE) ? 1 : 0;
        u.default_port = c.default_port;

        SCOPED_TRACE(c.text);

        zlv_int_t rc = zlv_parse_url(pool, &u);
        // Shows the parser's own message when the result is not the expected one. The null check
        // matters because err is left null on success.
        ASSERT_EQ(rc, c.rc) << (u.err ? u.err : "(no error)");

        // After a failure only the message is compared. It has to match exactly, since a bad port,
        // a bad range and a missing host differ in nothing but this text.
        if (rc == ZLV_ERROR) {
            ASSERT_NE(u.err, nullptr);
            EXPECT_STREQ(u.err, c.err);
            continue;
        }

        EXPECT_EQ(u.err, nullptr);
        EXPECT_EQ(str(u.host), c.host);
        EXPECT_EQ(str(u.port_text), c.port_text);
        EXPECT_EQ(str(u.uri), c.uri);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.last_port, c.last_port);
        EXPECT_EQ(u.no_port, c.no_port ? 1u : 0u);
        EXPECT_EQ(u.wildcard, c.wildcard ? 1u : 0u);
        EXPECT_EQ(u.family, c.family);
        EXPECT_EQ(u.socklen,
                  c.family == W32_AF_INET ? sizeof(w32_sockaddr_in) : sizeof(w32_sockaddr_in6));
        EXPECT_EQ(u.sockaddr.sockaddr.sa_family, c.family);
        // The record's own socket address carries the first port of a range, the same value as
        // u.port.
        EXPECT_EQ(zlv_inet_get_port(&u.sockaddr.sockaddr), c.port);

        std::vector<std::string> names;
        for (zlv_uint_t i = 0; i < u.naddrs; i++) {
            const zlv_addr_t &a = u.addrs[i];
            names.push_back(str(a.name));
            EXPECT_EQ(a.sockaddr->sa_family, c.family);
            EXPECT_EQ(a.socklen, u.socklen);
            // Each address is its own copy with its own port of the range.
            EXPECT_EQ(zlv_inet_get_port(a.sockaddr), c.port + i);
            // Compared without ports, because the addresses of a range differ from the record's
            // address in the port alone.
            EXPECT_EQ(zlv_cmp_sockaddr(a.sockaddr, a.socklen, &u.sockaddr.sockaddr, u.socklen, 0),
                      ZLV_OK);
        }
        // Comparing the whole list checks the count and the order as well as the texts, so a
        // missing or extra address fails too.
        EXPECT_EQ(names, c.names);
    }
}

TEST_F(InetTest, ResolveLocalhost)
{
    zlv_url_t u{};
    u.url = zlv_string("localhost:8000-8001");
    // Needed for the range in the text: without listen, "8000-8001" is an invalid port.
    u.listen = 1;

    ASSERT_EQ(zlv_parse_url(pool, &u), ZLV_OK) << (u.err ? u.err : "");
    EXPECT_EQ(str(u.host), "localhost");
    EXPECT_EQ(u.port, 8000);
    EXPECT_EQ(u.last_port, 8001);
    EXPECT_EQ(u.wildcard, 0u);

    // Every resolved address comes once per port of the range, in order.
    ASSERT_GE(u.naddrs, 2u);
    ASSERT_EQ(u.naddrs % 2, 0u);
    for (zlv_uint_t i = 0; i < u.naddrs; i++) {
        const zlv_addr_t &a = u.addrs[i];
        std::string name = str(a.name);
        // Entries come in pairs: even indexes have port 8000 and odd ones 8001.
        EXPECT_EQ(zlv_inet_get_port(a.sockaddr), 8000 + i % 2) << name;
        if (a.sockaddr->sa_family == W32_AF_INET) {
            EXPECT_EQ(name.rfind("127.", 0), 0u) << name;
            EXPECT_EQ(a.socklen, sizeof(w32_sockaddr_in));
        } else {
            ASSERT_EQ(a.sockaddr->sa_family, W32_AF_INET6);
            EXPECT_EQ(name.substr(0, 6), "[::1]:") << name;
            EXPECT_EQ(a.socklen, sizeof(w32_sockaddr_in6));
        }
        // The second entry of a pair must be the same address as the one before it, with just the
        // port changed.
        if (i % 2) {
            EXPECT_EQ(zlv_cmp_sockaddr(a.sockaddr, a.socklen, u.addrs[i - 1].sockaddr,
                                       u.addrs[i - 1].socklen, 0),
                      ZLV_OK);
        }
    }

    // The record's own address is the first one.
    EXPECT_EQ(u.family, u.addrs[0].sockaddr->sa_family);
    EXPECT_EQ(u.socklen, u.addrs[0].socklen);
    EXPECT_EQ(zlv_cmp_sockaddr(&u.sockaddr.sockaddr, u.socklen, u.addrs[0].sockaddr,
                               u.addrs[0].socklen, 1),
              ZLV_OK);
}

TEST_F(InetTest, ResolveNumericHost)
{
    zlv_url_t u{};
    // Calls the resolver directly, without zlv_parse_url, so host and port are filled in by hand.
    // The host has no brackets here, but the name that comes back adds them to set the port apart.
    u.host = zlv_string("::1");
    u.port = 53;

    ASSERT_EQ(zlv_inet_resolve_host(pool, &u), ZLV_OK);
    ASSERT_EQ(u.naddrs, 1u);
    EXPECT_EQ(str(u.addrs[0].name), "[::1]:53");
    EXPECT_EQ(u.addrs[0].socklen, sizeof(w32_sockaddr_in6));
}

// Every text over a small alphabet of the meaningful bytes, each in a
// buffer of exactly its size, so that the sanitizer sees any read past the
// end; the IPv6 parser also must not write past its 16 bytes.
TEST_F(InetTest, MalformedTextsStayInBounds)
{
    // Twelve characters, so the loops below make 12 + 144 + 1728 + 20736 texts of one to four
    // characters. With the empty one that is 22621.
    const char alphabet[] = ":.[]-/?*0f19";
    const size_t n = sizeof(alphabet) - 1;
    std::vector<std::string> texts{""};

    for (size_t len = 1; len <= 4; len++) {
        size_t total = 1;
        for (size_t i = 0; i < len; i++) {
            total *= n;
        }
        for (size_t k = 0; k < total; k++) {
            std::string t;
            // Reads k as a number in base 12, one digit per character, lowest first. For len 2 and
            // k 13 the digits are 1 and 1, which gives "..".
            for (size_t i = 0, v = k; i < len; i++, v /= n) {
                t += alphabet[v % n];
            }
            texts.push_back(t);
        }
    }

    // Longer ones from a fixed seed: deterministic, but past the short forms.
    uint32_t seed = 12345;
    for (int k = 0; k < 20000; k++) {
        std::string t;
        // Lengths run from 5 to 44. The upper bits of the seed are used because the low bits of
        // such a generator repeat after a short period.
        size_t len = 5 + (seed >> 16) % 40;
        for (size_t i = 0; i < len; i++) {
            seed = seed * 1103515245 + 12345;
            t += alphabet[(seed >> 16) % n];
        }
        texts.push_back(t);
    }

    for (const std::string &t : texts) {
        std::vector<u_char> buf(t.begin(), t.end());
        // Spare capacity behind the text would hide a read past its end from the sanitizer, so the
        // block should be no larger than the text.
        buf.shrink_to_fit();
        // The empty text is passed as a null pointer with length 0, so the parsers have to check
        // the length before they read a byte.
        const u_char *p = buf.empty() ? nullptr : buf.data();
        size_t len = buf.size();

        (void) zlv_inet_addr(p, len);

        // The 16 address bytes start at index 1, which leaves a guard byte on either side. Both
        // must still hold 0x5a afterwards, whether or not the parse succeeded.
        std::array<u_char, 18> out;
        out.fill(0x5a);
        if (zlv_inet6_addr(p, len, out.data() + 1) == ZLV_OK) {
            // A parsed address writes back as text that parses to the same.
            std::string back = inet6_text(out.data() + 1);
            std::array<u_char, 16> again{};
            ASSERT_EQ(zlv_inet6_addr(uc(back.c_str()), back.size(), again.data()), ZLV_OK)
                << t << " -> " << back;
            EXPECT_EQ(memcmp(again.data(), out.data() + 1, 16), 0) << t;
        }
        ASSERT_EQ(out[0], 0x5a) << t;
        ASSERT_EQ(out[17], 0x5a) << t;

        zlv_cidr_t cidr;
        zlv_str_t s{len, (u_char *) p};
        (void) zlv_ptocidr(&s, &cidr);

        zlv_addr_t a{};
        (void) zlv_parse_addr_port(pool, &a, p, len);

        // Bit 0 of the counter is listen and bit 1 is uri_part, so the four rounds cover all their
        // combinations. no_resolve stays set because many of the texts could pass for host names
        // and would otherwise be looked up.
        for (unsigned flags = 0; flags < 4; flags++) {
            zlv_url_t u{};
            u.url = s;
            u.listen = flags & 1;
            u.uri_part = (flags >> 1) & 1;
            u.no_resolve = 1;
            zlv_int_t rc = zlv_parse_url(pool, &u);
            if (rc == ZLV_OK) {
                // Host, port and URI are separate pieces of the input, so together they can't be
                // longer than it. For "1:9" they take 1 + 1 + 0 of 3 characters, the colon being
                // in none of them. An overlap or an overrun could break the limit.
                EXPECT_LE(u.host.len + u.port_text.len + u.uri.len, len) << t;
            } else {
                // A failure must come with a message, because callers print err as the reason.
                EXPECT_NE(u.err, nullptr) << t;
            }
        }
    }
}

// Random addresses with zero runs of every length and place write and read
// back exactly.
TEST(Inet6Ntop, RoundTripsEveryShape)
{
    // A fixed seed makes each run test the same addresses, so a failure can be repeated.
    uint32_t seed = 7;
    auto next = [&seed]() {
        seed = seed * 1103515245 + 12345;
        // The shift leaves the upper 16 bits, a value from 0 to 65535, which is just the range of
        // one group.
        return seed >> 16;
    };

    for (int k = 0; k < 20000; k++) {
        groups_t g;
        for (auto &v : g) {
            // At least half of the groups become zero, so runs to shorten are common and often
            // compete with each other. The small values give groups of one digit, and the last
            // case covers the whole range.
            switch (next() % 4) {
            case 0:
            case 1:
                v = 0;
                break;
            case 2:
                v = (uint16_t) (next() % 16);
                break;
            default:
                v = (uint16_t) next();
            }
        }
        if (k % 5 == 0) { // the mapped prefix now and then
            // The braced list is built before the assignment takes place, so g[6] and g[7] are
            // still the random values drawn above. They end up as the dotted IPv4 tail.
            g = {0, 0, 0, 0, 0, 0xffff, g[6], g[7]};
        }

        auto b = bytes_of(g);
        std::string text = inet6_text(b.data());
        ASSERT_LE(text.size(), ZLV_INET6_ADDRSTRLEN);
        // Three colons in a row would mean that the separator of a neighbouring group was written
        // beside the "::" of a shortened run.
        EXPECT_EQ(text.find(":::"), std::string::npos) << text;

        std::array<u_char, 16> back{};
        ASSERT_EQ(zlv_inet6_addr(uc(text.c_str()), text.size(), back.data()), ZLV_OK) << text;
        EXPECT_EQ(back, b) << text;
    }
}

TEST(W32Getaddrinfo, NumericFailureHasTheWinsockCode)
{
    w32_addrinfo hints{};
    hints.ai_family = W32_AF_UNSPEC;
    // Limits the call to numeric hosts, so "not-a-number" fails at once and isn't sent to a name
    // server.
    hints.ai_flags = W32_AI_NUMERICHOST;

    // A value that can't be a real result, so the null check below proves that a failed call
    // clears the pointer and doesn't merely leave it alone.
    w32_addrinfo *res = reinterpret_cast<w32_addrinfo *>(1);
    EXPECT_EQ(w32_getaddrinfo("not-a-number", nullptr, &hints, &res), WSAHOST_NOT_FOUND);
    EXPECT_EQ(res, nullptr);
    // The code is delivered twice, as the return value and as the thread's last Winsock error, and
    // the two must agree.
    EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);

    ASSERT_EQ(w32_getaddrinfo("127.0.0.1", "80", &hints, &res), 0);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->ai_family, W32_AF_INET);
    ASSERT_EQ(res->ai_addrlen, sizeof(w32_sockaddr_in));
    auto sin = reinterpret_cast<w32_sockaddr_in *>(res->ai_addr);
    EXPECT_EQ(w32_ntohs(sin->sin_port), 80);
    // The constant is in host byte order and the field in network order, so it has to be converted
    // before the comparison.
    EXPECT_EQ(sin->sin_addr.s_addr, w32_htonl(W32_INADDR_LOOPBACK));
    // The list belongs to the caller after a successful call and must be released with the
    // matching function. The failed call above left nothing to free.
    w32_freeaddrinfo(res);
}

} // namespace
