// ssl_preread_test.cpp -- the ClientHello reader: hellos built byte by
// byte, whole, split over records and reads, and every truncation and
// overstated length of them; what the variables show after each (nothing
// unless the hello was read whole).
#include "stream/zlv_stream_ssl_preread.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bytes = std::string;

// Big-endian, as TLS writes its lengths: be16(300) gives 01 2c. Bits above the low 16 are dropped,
// so lengths must stay below 65536.
bytes
be16(size_t n)
{
    return bytes{(char) (n >> 8), (char) n};
}

// Writes type, length and body, with the length always true to the body. Tests that need a wrong
// inner length build the body by hand and still wrap it here.
bytes
ext(unsigned type, const bytes &body)
{
    return be16(type) + be16(body.size()) + body;
}

// A server name extension with one entry. For "a.test" the entry is 1 + 2 + 6 = 9 bytes, the body
// with its list length 11, and the whole extension 15. The type is 0 for a host name; other values
// make an entry to be refused.
bytes
sni(const bytes &name, char type = 0)
{
    bytes entry = bytes(1, type) + be16(name.size()) + name;
    return ext(0, be16(entry.size()) + entry);
}

bytes
alpn(const std::vector<bytes> &protos)
{
    bytes list;
    for (auto &p : protos) {
        list += bytes(1, (char) p.size()) + p;
    }
    return ext(16, be16(list.size()) + list);
}

// A null exts leaves the extension block out altogether, while an empty vector writes a block of
// length zero. The fixed part of the body is 41 bytes: version 2, random 32, empty session id 1,
// cipher suites 4, compression 2. The top byte of the three-byte message length is fixed at zero,
// so a body must stay below 65536 bytes.
bytes
hello(const std::vector<bytes> *exts, bytes version = "\x03\x03")
{
    bytes body =
        version + bytes(32, '\x11') + bytes(1, '\0') + be16(2) + "\x13\x01" + bytes("\x01\x00", 2);
    if (exts) {
        bytes block;
        for (auto &e : *exts) {
            block += e;
        }
        body += be16(block.size()) + block;
    }
    return bytes(1, '\x01') + bytes(1, '\0') + be16(body.size()) + body;
}

// Wraps the message in one record, or in two when cut falls inside it; a cut of 0 or past the end
// means one. Each record adds a 5-byte header, so an 80-byte message becomes 85 bytes whole and 90
// split.
bytes
records(const bytes &msg, size_t cut = 0)
{
    std::vector<bytes> parts;
    if (cut && cut < msg.size()) {
        parts = {msg.substr(0, cut), msg.substr(cut)};
    } else {
        parts = {msg};
    }
    bytes out;
    for (auto &p : parts) {
        out += bytes("\x16\x03\x01", 3) + be16(p.size()) + p;
    }
    return out;
}

struct result_t {
    zlv_int_t rc;
    bool found; // the variables' values stand
    std::string protocol, host, alpn;
};

// The pool lives for one test and is handed to the parser in each context; a test that runs many
// inputs shares it until TearDown.
class PrereadTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        log.log_level = ZLV_LOG_ERR;
        pool = zlv_create_pool(1024, &log);
        ASSERT_NE(pool, nullptr);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }

    // The bytes handed over `step` at a time (0: all at once), each in a
    // buffer of exactly the bytes so far.
    result_t
    run(const bytes &in, size_t step = 0)
    {
        // The whole input sits in one vector that is never resized, so ctx.pos stays valid between
        // calls; only the end pointer moves forward.
        std::vector<u_char> mem(in.begin(), in.end());
        zlv_stream_ssl_preread_ctx_t ctx{};
        ctx.pool = pool;
        ctx.log = &log;
        ctx.pos = mem.data();

        // Starting from ZLV_AGAIN enters the loop, and is also the result for empty input, for
        // which the parser is never called.
        zlv_int_t rc = ZLV_AGAIN;
        size_t end = 0;
        while (rc == ZLV_AGAIN && end < mem.size()) {
            // The last step is cut to what is left: 85 bytes in steps of 64 end at 64 and then 85.
            end = step ? std::min(end + step, mem.size()) : mem.size();
            rc = zlv_stream_ssl_preread_parse(&ctx, mem.data() + end);
            EXPECT_GE(ctx.pos, mem.data());
            EXPECT_LE(ctx.pos, mem.data() + end);
        }

        result_t r{rc, false, "", "", ""};
        // The order must match the variable index passed below: 0 protocol, 1 host, 2 ALPN.
        std::string *fields[] = {&r.protocol, &r.host, &r.alpn};
        for (uintptr_t i = 0; i < 3; i++) {
            zlv_str_t v;
            bool found = zlv_stream_ssl_preread_value(&ctx, i, &v);
            // The first variable sets r.found and the later ones must agree with it, so the values
            // show together or not at all.
            EXPECT_TRUE(i == 0 || found == r.found);
            r.found = found;
            // A value can be found and still be empty, as the host is when the hello names none.
            if (found && v.len) {
                fields[i]->assign((char *) v.data, v.len);
            }
        }
        EXPECT_EQ(r.found, rc == ZLV_OK);
        return r;
    }

    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
};

// The extensions take 15 + 18 = 33 bytes, which makes the hello 4 + 41 + 2 + 33 = 80 bytes and its
// single record 85.
const std::vector<bytes> full_exts = {sni("a.test"), alpn({"h2", "http/1.1"})};

TEST_F(PrereadTest, WholeSplitAndByteByByteReadTheSame)
{
    bytes msg = hello(&full_exts);

    // The cuts fall at awkward places: 1 inside the message header, 7 inside the random, 50
    // between the two bytes of the first extension's length, and the last one leaves a single byte
    // for the second record.
    for (size_t cut : {(size_t) 0, (size_t) 1, (size_t) 7, (size_t) 50, msg.size() - 1}) {
        for (size_t step : {(size_t) 0, (size_t) 1, (size_t) 3, (size_t) 64}) {
            result_t r = run(records(msg, cut), step);
            EXPECT_EQ(r.rc, ZLV_OK) << cut << " " << step;
            EXPECT_TRUE(r.found);
            EXPECT_EQ(r.protocol, "TLSv1.2");
            EXPECT_EQ(r.host, "a.test");
            EXPECT_EQ(r.alpn, "h2,http/1.1");
        }
    }
}

TEST_F(PrereadTest, Versions)
{
    // Extension 43 lists the supported versions: two bytes of list, then 03 04. It must win over
    // the 03 03 in the hello's own version field.
    std::vector<bytes> v13 = {ext(43, bytes("\x02\x03\x04", 3))};
    std::vector<bytes> none;

    EXPECT_EQ(run(records(hello(&v13))).protocol, "TLSv1.3");
    EXPECT_EQ(run(records(hello(nullptr, bytes("\x03\x01", 2)))).protocol, "TLSv1");
    result_t empty = run(records(hello(&none)));
    EXPECT_EQ(empty.rc, ZLV_OK);
    EXPECT_TRUE(empty.found);
    EXPECT_EQ(empty.host + empty.alpn, "");
    // An unknown version number leaves the protocol empty.
    EXPECT_EQ(run(records(hello(nullptr, bytes("\x07\x07", 2)))).protocol, "");

    // An SSLv2 header: the high bit marks a two-byte length, here 0x2e = 46, then message type 1
    // and version 00 02. Only 45 of the 48 bytes are given, so the answer does not wait for the
    // rest.
    result_t v2 = run(bytes("\x80\x2e\x01\x00\x02", 5) + bytes(40, '\0'));
    EXPECT_EQ(v2.rc, ZLV_OK);
    EXPECT_EQ(v2.protocol, "SSLv2");
}

// Malformed and cut-short hellos: refused (or still waiting when the
// client stops sending), with every variable empty either way.
TEST_F(PrereadTest, MalformedAndTruncatedHellosShowNothing)
{
    std::vector<bytes> sni1 = {sni("a.test", 1)};
    std::vector<bytes> empty_proto = {alpn({"h2", ""})};
    // The list claims 10 bytes and 9 follow. The literal is split because the "a" of the name is a
    // hex digit and would otherwise become part of the \x06 escape.
    std::vector<bytes> long_sni_list = {ext(0, bytes("\x00\x0a\x00\x00\x06"
                                                     "a.test",
                                                     11))};
    // The list length of 9 is right, but the name claims 9 bytes where 6 are left.
    std::vector<bytes> long_name = {ext(0, bytes("\x00\x09\x00\x00\x09"
                                                 "a.test",
                                                 11))};
    // The list claims 5 bytes and 3 follow.
    std::vector<bytes> long_alpn_list = {ext(16, bytes("\x00\x05\x02h2", 5))};
    // The list length of 3 is right, but the protocol claims 5 bytes where 2 are left.
    std::vector<bytes> long_proto = {ext(16, bytes("\x00\x03\x05h2", 5))};
    // Built without ext() because the extension's own length has to be wrong: 40 claimed, 11
    // present.
    std::vector<bytes> long_ext = {be16(0) + be16(40)
                                   + bytes("\x00\x09\x00\x00\x06"
                                           "a.test",
                                           11)};
    // Three bytes, where an extension's type and length take four.
    std::vector<bytes> short_ext_header = {bytes("\x00\x00\x00", 3)};
    // The server name is good and comes first, so it has been read by the time the ALPN is
    // refused; it must still not show.
    std::vector<bytes> sni_then_bad_alpn = {sni("a.test"), alpn({""})};

    bytes full = hello(&full_exts);
    // The first record holds the message up to the server name's end.
    size_t sni_end = 4 + 2 + 32 + 1 + 2 + 2 + 2 + 2 + sni("a.test").size();
    // sni_end is 47 + 15 = 62, so the first record takes 67 bytes with its header and the second
    // carries the 18 bytes of ALPN.
    bytes two = records(full, sni_end);

    // The session id's length past the message.
    bytes long_sid = full;
    // Claims 240 bytes of session id where 41 bytes of the message remain.
    long_sid[4 + 2 + 32] = (char) 0xf0;

    struct {
        const char *what;
        bytes in;
        zlv_int_t rc;
    } cases[] = {
        {"plain text", "GET / HTTP/1.0\r\n\r\n", ZLV_DECLINED},
        {"not version 3", bytes("\x16\x02\x00\x00\x04\x01\x00\x00\x00", 9), ZLV_DECLINED},
        {"not a client hello", bytes("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9), ZLV_DECLINED},
        {"sni of type 1", records(hello(&sni1)), ZLV_DECLINED},
        {"empty alpn name", records(hello(&empty_proto)), ZLV_DECLINED},
        {"sni list past its extension", records(hello(&long_sni_list)), ZLV_DECLINED},
        {"name past its list", records(hello(&long_name)), ZLV_DECLINED},
        {"alpn list past its extension", records(hello(&long_alpn_list)), ZLV_DECLINED},
        {"protocol past its list", records(hello(&long_proto)), ZLV_DECLINED},
        {"extension past its block", records(hello(&long_ext)), ZLV_DECLINED},
        {"extension header cut by the block", records(hello(&short_ext_header)), ZLV_DECLINED},
        {"server name read, then a bad alpn", records(hello(&sni_then_bad_alpn)), ZLV_DECLINED},
        {"session id past the message", records(long_sid), ZLV_DECLINED},
        {"first of two records only", two.substr(0, 5 + sni_end), ZLV_AGAIN},
        {"second record cut", two.substr(0, two.size() - 1), ZLV_AGAIN},
        {"header only", records(full).substr(0, 5), ZLV_AGAIN},
        {"four bytes", records(full).substr(0, 4), ZLV_AGAIN},
    };

    for (auto &c : cases) {
        // One byte at a time must end in the same answer as all at once, although the parser may
        // then refuse before the whole input has been handed over.
        for (size_t step : {(size_t) 0, (size_t) 1}) {
            result_t r = run(c.in, step);
            EXPECT_EQ(r.rc, c.rc) << c.what << " " << step;
            EXPECT_FALSE(r.found) << c.what;
            EXPECT_EQ(r.protocol + r.host + r.alpn, "") << c.what;
        }
    }
}

// Each length byte of the hello raised: the reader refuses or waits,
// never reads outside the bytes (the sanitizer build would tell).
TEST_F(PrereadTest, OverstatedLengthsAreRefused)
{
    bytes msg = hello(&full_exts);

    // Every byte is raised in turn, each time in a fresh copy, so no byte has to be known as a
    // length. Some changes, such as one in the random, leave a hello that still reads well, which
    // is why ZLV_OK is allowed too.
    for (size_t i = 0; i < msg.size(); i++) {
        bytes bad = msg;
        bad[i] = (char) 0xff;
        result_t r = run(records(bad));
        EXPECT_TRUE(r.rc == ZLV_OK || r.rc == ZLV_DECLINED || r.rc == ZLV_AGAIN) << i;
        // "a.test" has 6 bytes, so a longer host would mean that a raised length had been
        // believed.
        EXPECT_LE(r.host.size(), 6u);
        EXPECT_EQ(r.found, r.rc == ZLV_OK) << i;
    }
}

TEST_F(PrereadTest, TruncatedHellosWait)
{
    bytes in = records(hello(&full_exts));

    // Covers each proper prefix, from no bytes at all to one short of the full 85, including those
    // that end inside the record header.
    for (size_t n = 0; n < in.size(); n++) {
        result_t r = run(in.substr(0, n));
        EXPECT_EQ(r.rc, ZLV_AGAIN) << n;
        EXPECT_FALSE(r.found) << n;
    }
}

TEST_F(PrereadTest, ExtensionsStayInsideTheirBlock)
{
    // The block's length one short of the extension in it.
    bytes msg = hello(&full_exts);
    // The offset of the block length: message header 4, version 2, random 32, session id 1, cipher
    // suites 4, compression 2, together 45.
    size_t at = 1 + 3 + 2 + 32 + 1 + 2 + 2 + 2;
    bytes bad = msg;
    // The casts keep bytes of 0x80 and above from turning negative before they are combined.
    size_t block = ((u_char) bad[at] << 8) + (u_char) bad[at + 1];
    // The block goes from 33 to 32 bytes, so the 18-byte ALPN extension has only 17 left. Its last
    // byte is still in the message, so it is the block's end that has to stop the reader, not the
    // end of the data.
    bad[at] = (char) ((block - 1) >> 8);
    bad[at + 1] = (char) (block - 1);

    EXPECT_EQ(run(records(bad)).rc, ZLV_DECLINED);

    // A server name list longer than its extension.
    std::vector<bytes> long_list = {ext(0, bytes("\x00\x0a\x00\x00\x06"
                                                 "a.test",
                                                 11))};
    EXPECT_EQ(run(records(hello(&long_list))).rc, ZLV_DECLINED);
}

} // namespace
