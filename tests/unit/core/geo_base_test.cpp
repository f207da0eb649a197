// geo_base_test.cpp -- the geo block language, range buckets, the compiled
// range base and the percentage splits, driven through the real parser with
// the block's line handler installed.
#include "../http/conf_fixture.h"

#include "core/zlv_geo_base.h"
#include "core/zlv_split_clients.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

// Drives the geo block parser, the compiled range base and the percentage splits from text input
// and checks looked-up values, logged messages and computed bounds. The geo tests pass block text
// through the fixture's configuration parser, whose line handler fills one shared context;
// finishing the block makes that context ready for lookups by range or by network. Lookups
// therefore need a successful parse first, and log checks read lines that accumulate until a test
// clears them. The binary base tests add a generated range file and damage the compiled copy step
// by step, each step relying on the previous parse having rebuilt it. The split tests need no
// parser: they turn shares into hash bounds in place, then pick a part by hash.
zlv_variable_value_t geo_empty = {0, 1, 0, 0, 0, (u_char *) ""};

// Adapts the entry parser to the signature of a configuration line handler. The opaque pointer
// must be the geo context that block() stores in handler_data.
char *
geo_line(zlv_conf_t *cf, zlv_command_t *, void *data)
{
    return zlv_geo_entry(cf, (zlv_geo_conf_ctx_t *) data);
}

class GeoBaseTest : public zlv_test::ConfFixture {
  protected:
    // The base fixture must be set up first, because the temporary pool is created with its log.
    void
    SetUp() override
    {
        SetUpConf("geo_base");
        geo_temp = zlv_create_pool(16384, &log);
        ASSERT_NE(geo_temp, nullptr);
    }

    // The temporary pool goes before the base fixture is torn down, since it was created with that
    // fixture's log.
    void
    TearDown() override
    {
        zlv_destroy_pool(geo_temp);
        ConfFixture::TearDown();
    }

    // Parses `text` as the lines of one geo block and finishes it.
    bool
    block(const std::string &text)
    {
        // The context starts afresh on each call, so a test can parse several blocks in turn
        // without entries carrying over.
        zlv_geo_conf_ctx_init(&ctx, pool, geo_temp);
        cf.handler = geo_line;
        cf.handler_data = &ctx;
        // Finishing is skipped when a line fails to parse, so after a false result the context
        // must not be used for lookups.
        bool ok = load(text) && zlv_geo_finish(&cf, &ctx, &geo_empty) == ZLV_CONF_OK;
        // The handler is removed on failure too, so a later load does not send its lines to the
        // geo parser.
        cf.handler = nullptr;
        return ok;
    }

    std::string
    range(const char *addr)
    {
        uint32_t a = w32_ntohl(zlv_inet_addr((u_char *) addr, strlen(addr)));
        zlv_variable_value_t *v = zlv_geo_range_find(&ctx.high, a);
        return std::string((char *) v->data, v->len);
    }

    // Looks up an IPv4 or IPv6 address in the two network trees of the last block. A null socket
    // address stands for an unknown client, which is how the one permitted parse failure is passed
    // on.
    std::string
    net(const char *addr)
    {
        // The all-ones address does not parse: it is the unknown address.
        zlv_addr_t a{};
        zlv_int_t rc = zlv_parse_addr(pool, &a, (u_char *) addr, strlen(addr));
        EXPECT_TRUE(rc == ZLV_OK || strcmp(addr, "255.255.255.255") == 0) << addr;
        zlv_variable_value_t *v =
            zlv_geo_cidr_find(ctx.tree, ctx.tree6, rc == ZLV_OK ? a.sockaddr : nullptr);
        return std::string((char *) v->data, v->len);
    }

    // Matches a substring of any line collected so far, including lines from earlier blocks unless
    // the test cleared them.
    bool
    logged(const std::string &part)
    {
        for (auto &l : lines) {
            if (l.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

    zlv_pool_t *geo_temp = nullptr;
    // Filled by block() and read by the lookup helpers; it always describes the most recent block
    // only.
    zlv_geo_conf_ctx_t ctx;
};

TEST_F(GeoBaseTest, NetworksTakeTheLongestMatchAndLaterDuplicatesWin)
{
    ASSERT_TRUE(block("default d;\n10.0.0.0/8 a;\n10.1.0.0/16 b;\n10.1.0.0/16 c;\n"
                      "2001:db8::/32 six;\n192.168.1.1/24 low;\n"));
    EXPECT_EQ(net("10.1.2.3"), "c");
    EXPECT_EQ(net("10.2.0.1"), "a");
    EXPECT_EQ(net("11.0.0.1"), "d");
    EXPECT_EQ(net("2001:db8::1"), "six");
    EXPECT_EQ(net("2001:db9::1"), "d");
    EXPECT_EQ(net("::ffff:10.1.0.9"), "c");
    EXPECT_EQ(net("192.168.1.77"), "low");
    EXPECT_TRUE(logged("duplicate network \"10.1.0.0/16\", value: \"c\", old value: \"b\""));
    EXPECT_TRUE(logged("low address bits of 192.168.1.1/24 are meaningless"));

    // An unknown address is looked up as 255.255.255.255.
    zlv_variable_value_t *v = zlv_geo_cidr_find(ctx.tree, ctx.tree6, nullptr);
    EXPECT_EQ(std::string((char *) v->data, v->len), "d");
}

TEST_F(GeoBaseTest, NetworkModeWithoutDefaultIsEmptyAndDeleteWorks)
{
    ASSERT_TRUE(block("10.0.0.0/8 a;\n10.1.0.0/16 b;\ndelete 10.1.0.0/16;\n"
                      "delete 10.9.0.0/16;\n255.255.255.255 top;\n"));
    EXPECT_EQ(net("10.1.2.3"), "a");
    EXPECT_EQ(net("9.9.9.9"), "");
    EXPECT_EQ(net("255.255.255.255"), "top");
    EXPECT_TRUE(logged("no network \"10.9.0.0/16\" to delete"));
}

TEST_F(GeoBaseTest, ConfigurationErrors)
{
    // Each text must make the block fail and log its message. In the last one the two ranges
    // overlap partly, neither containing the other; a range nested in an earlier one is accepted,
    // as the range test shows.
    struct Case {
        const char *text;
        const char *message;
    } cases[] = {
        {"10.0.0.0/8 a;\nranges;\n",
         "the \"ranges\" directive must be the first directive inside \"geo\" block"},
        {"bogus;\n", "invalid number of the geo parameters"},
        {"a b c;\n", "invalid number of the geo parameters"},
        {"10.0.0.300 a;\n", "invalid network \"10.0.0.300\""},
        {"ranges;\n10.0.0.9-10.0.0.1 a;\n", "invalid range \"10.0.0.9-10.0.0.1\""},
        {"ranges;\n10.0.0.1 a;\n", "invalid range \"10.0.0.1\""},
        {"ranges;\n10.0.0.0-10.0.0.10 a;\n10.0.0.5-10.0.0.20 b;\n",
         "range \"10.0.0.5-10.0.0.20\" overlaps \"10.0.0.0-10.0.0.10\""},
    };

    for (const Case &c : cases) {
        // Without this, a message from an earlier case could satisfy the check, as two cases share
        // the same text.
        lines.clear();
        EXPECT_FALSE(block(c.text)) << c.text;
        EXPECT_TRUE(logged(c.message)) << c.text;
    }
}

TEST_F(GeoBaseTest, RangesSplitSpanBucketsAndDelete)
{
    ASSERT_TRUE(block("ranges;\ndefault none;\n"
                      "10.0.0.0-10.0.255.255 a;\n10.0.1.0-10.0.1.255 b;\n"
                      "10.0.255.0-10.1.0.255 span;\n"
                      "10.2.0.0-10.2.0.255 x;\n10.2.0.0-10.2.0.15 head;\n"
                      "10.2.0.240-10.2.0.255 tail;\n"
                      "10.3.0.0-10.3.0.255 old;\n10.3.0.0-10.3.0.255 new;\n"
                      "10.4.0.0-10.4.0.255 gone;\ndelete 10.4.0.0-10.4.0.255;\n"
                      "delete 10.5.0.0-10.5.0.1;\n"
                      "255.255.255.0-255.255.255.255 top;\n"));
    EXPECT_EQ(range("10.0.1.7"), "b");
    EXPECT_EQ(range("10.0.2.1"), "a");
    EXPECT_EQ(range("10.0.0.255"), "a");
    EXPECT_EQ(range("10.0.255.7"), "span");
    EXPECT_EQ(range("10.1.0.7"), "span");
    EXPECT_EQ(range("10.1.1.0"), "none");
    EXPECT_EQ(range("10.2.0.3"), "head");
    EXPECT_EQ(range("10.2.0.16"), "x");
    EXPECT_EQ(range("10.2.0.250"), "tail");
    EXPECT_EQ(range("10.3.0.1"), "new");
    EXPECT_EQ(range("10.4.0.1"), "none");
    EXPECT_EQ(range("11.0.0.1"), "none");
    // Other IPv6 addresses and unknown ones count as 255.255.255.255.
    EXPECT_EQ(range("255.255.255.255"), "top");
    EXPECT_TRUE(
        logged("duplicate range \"10.3.0.0-10.3.0.255\", value: \"new\", old value: \"old\""));
    EXPECT_TRUE(logged("no address range \"10.5.0.0-10.5.0.1\" to delete"));

    // The split left the big range's pieces around the new one in order.
    zlv_geo_range_t *r = ctx.high.low[0x0a00];
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r[0].start, 0);
    EXPECT_EQ(r[0].end, 0xff);
    EXPECT_EQ(r[1].start, 0x100);
    EXPECT_EQ(r[1].end, 0x1ff);
    EXPECT_EQ(r[2].start, 0x200);
    EXPECT_EQ(r[2].end, 0xfeff);
    EXPECT_EQ(r[3].start, 0xff00);
    EXPECT_EQ(r[4].value, nullptr);
}

TEST_F(GeoBaseTest, RangesWithoutDefaultAreEmpty)
{
    ASSERT_TRUE(block("ranges;\n1.2.3.4-1.2.3.5 a;\n"));
    EXPECT_EQ(range("1.2.3.4"), "a");
    EXPECT_EQ(range("1.2.3.6"), "");
}

// Adds a range file large enough for a binary base to be compiled from it, and the path where that
// base appears: the text file's name with .bin appended.
class GeoBinaryTest : public GeoBaseTest {
  protected:
    void
    SetUp() override
    {
        GeoBaseTest::SetUp();
        text = prefix + "conf/ranges.txt";
        bin = text + ".bin";
        std::ofstream f(text);
        // 100001 ranges of 4 addresses each, three values repeating.
        for (uint32_t i = 0; i <= ZLV_GEO_BASE_MIN_ENTRIES; i++) {
            uint32_t a = 0x0a000000 + i * 4;
            f << addr(a) << "-" << addr(a + 3) << " v" << (i % 3) << ";\n";
        }
    }

    // Formats a host-order number as a dotted address, for example 0x0a000005 as 10.0.0.5.
    static std::string
    addr(uint32_t a)
    {
        return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "."
               + std::to_string((a >> 8) & 0xff) + "." + std::to_string(a & 0xff);
    }

    std::string text, bin;
};

TEST_F(GeoBinaryTest, BaseIsWrittenReadBackAndRefusedWhenDamagedOrStale)
{
    const std::string conf_text = "ranges;\ndefault dflt;\ninclude ranges.txt;\n";

    ASSERT_TRUE(block(conf_text));
    EXPECT_TRUE(logged("creating binary geo range base \"" + bin + "\""));
    ASSERT_TRUE(std::filesystem::exists(bin));
    EXPECT_EQ(range("10.0.0.5"), "v1");
    auto size = std::filesystem::file_size(bin);
    // Four values: v0, v1, v2 and the default.
    EXPECT_EQ(size,
              ZLV_GEO_BASE_FIXED_SIZE + 4 * (16 + 8) + (100001 / 16384 + 1) * 8 + 100001 * 16);

    // Make sure the base is not older than the text in whole seconds.
    auto t = std::filesystem::last_write_time(text);
    std::filesystem::last_write_time(bin, t + std::chrono::seconds(2));

    // The first parse logged that it was creating the base, which would break the negative check
    // below.
    lines.clear();
    ASSERT_TRUE(block(conf_text));
    EXPECT_TRUE(logged("using binary geo range base \"" + bin + "\""));
    EXPECT_FALSE(logged("creating binary"));
    EXPECT_EQ(range("10.0.0.5"), "v1");
    EXPECT_EQ(range("10.0.0.8"), "v2");
    // The last range has index 100000, and 100000 % 3 is 1. The next line probes the first address
    // past it.
    EXPECT_EQ(range(addr(0x0a000000 + 100000 * 4 + 3).c_str()), "v1");
    EXPECT_EQ(range(addr(0x0a000000 + 100001 * 4).c_str()), "dflt");

    // A base cannot be mixed with usual entries.
    lines.clear();
    EXPECT_FALSE(block(conf_text + "1.1.1.1-1.1.1.2 x;\n"));
    EXPECT_TRUE(logged("cannot be mixed with usual entries"));

    // A flipped byte after the header.
    {
        std::fstream f(bin, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(20);
        char c;
        f.get(c);
        // The read moved the position on, and a file stream needs a seek between reading and
        // writing anyway.
        f.seekp(20);
        f.put((char) (c ^ 0x01));
    }
    std::filesystem::last_write_time(bin, t + std::chrono::seconds(2));
    lines.clear();
    // A refused base does not fail the block: the text is parsed instead and the base written
    // anew, which gives the next step an intact file to damage.
    ASSERT_TRUE(block(conf_text));
    EXPECT_TRUE(logged("CRC32 mismatch in binary geo range base \"" + bin + "\""));
    EXPECT_EQ(range("10.0.0.5"), "v1");
    EXPECT_TRUE(logged("creating binary geo range base"));

    // A truncated base is refused before anything beyond it is read.
    std::filesystem::resize_file(bin, size - 100);
    std::filesystem::last_write_time(bin, t + std::chrono::seconds(2));
    lines.clear();
    ASSERT_TRUE(block(conf_text));
    EXPECT_TRUE(logged("CRC32 mismatch"));

    // Offsets that point outside the file are refused even when the CRC
    // was recomputed to match.
    {
        ASSERT_TRUE(block(conf_text)); // writes a sound base again
        std::string data;
        {
            std::ifstream f(bin, std::ios::binary);
            data.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        // The offset table starts at byte 128: 16 bytes of header, 96 for the four values and 16
        // more. Entry 0x0a00 serves 10.0.x.x, the addresses the file uses.
        size_t table = 16 + 4 * 24 + 16;
        uint64_t bogus = 0x7fffffff00ull;
        memcpy(&data[table + 0x0a00 * 8], &bogus, 8);
        // The checksum sits at byte 12 and covers everything from byte 16 on, so it must be
        // computed after the offset has been overwritten.
        uint32_t crc = zlv_crc32_long((u_char *) data.data() + 16, data.size() - 16);
        memcpy(&data[12], &crc, 4);
        // The unnamed stream closes at the end of this statement, so the data is on file before
        // the modification time is set.
        std::ofstream(bin, std::ios::binary | std::ios::trunc) << data;
        std::filesystem::last_write_time(bin, t + std::chrono::seconds(2));
        lines.clear();
        ASSERT_TRUE(block(conf_text));
        // A bad offset is reported with the same message as a wrong checksum, although the
        // checksum matches here.
        EXPECT_TRUE(logged("CRC32 mismatch"));
        EXPECT_EQ(range("10.0.0.5"), "v1");
    }

    // A foreign file.
    std::ofstream(bin, std::ios::trunc) << "not a range base at all";
    std::filesystem::last_write_time(bin, t + std::chrono::seconds(2));
    lines.clear();
    ASSERT_TRUE(block(conf_text));
    EXPECT_TRUE(logged("incompatible binary geo range base"));

    // Stale: the text is newer.
    std::filesystem::last_write_time(bin, t - std::chrono::seconds(10));
    lines.clear();
    ASSERT_TRUE(block(conf_text));
    EXPECT_TRUE(logged("stale binary geo range base \"" + bin + "\""));
    EXPECT_EQ(range("10.0.0.8"), "v2");
}

TEST_F(GeoBinaryTest, NoBaseWithOtherEntriesOrTooFewRanges)
{
    // One ordinary entry before the include is enough to keep a base from being written, even
    // though the file has enough ranges.
    ASSERT_TRUE(block("ranges;\n1.1.1.1-1.1.1.2 x;\ninclude ranges.txt;\n"));
    EXPECT_FALSE(std::filesystem::exists(bin));

    // Now the include stands alone, but a single range is far below the minimum.
    std::ofstream(text, std::ios::trunc) << "1.1.1.1-1.1.1.2 x;\n";
    ASSERT_TRUE(block("ranges;\ninclude ranges.txt;\n"));
    EXPECT_FALSE(std::filesystem::exists(bin));
}

// --- split_clients ---

TEST(SplitClientsTest, SharesAndBoundaries)
{
    // Shares are counted in hundredths of a percent, so 50% is 5000 and 0.01% is 1, the smallest
    // step; 0.125% has a digit too many. Zero is the result for "*", and a literal 0% is refused,
    // so the two cannot be confused.
    struct Case {
        const char *word;
        zlv_int_t rc;
        uint32_t share;
    } cases[] = {
        {"50%", ZLV_OK, 5000},  {"0.5%", ZLV_OK, 50},     {"0.01%", ZLV_OK, 1},
        {"*", ZLV_OK, 0},       {"0%", ZLV_ERROR, 0},     {"50", ZLV_ERROR, 0},
        {"abc%", ZLV_ERROR, 0}, {"0.125%", ZLV_ERROR, 0}, {"%", ZLV_ERROR, 0},
    };

    for (const Case &c : cases) {
        zlv_str_t w = {strlen(c.word), (u_char *) c.word};
        // A start value that no case expects shows that "*" really stores 0.
        uint32_t share = 77;
        EXPECT_EQ(zlv_split_clients_share(&w, &share), c.rc) << c.word;
        if (c.rc == ZLV_OK) {
            EXPECT_EQ(share, c.share) << c.word;
        }
    }

    // The bounds call replaces each share with a running upper bound on the hash. Half of
    // 4294967295 is 2147483647.5, cut to 2147483647; the second part adds the same amount and ends
    // at 4294967294, as each share is rounded down on its own.
    zlv_split_clients_part_t halves[2] = {};
    halves[0].percent = 5000;
    halves[1].percent = 5000;
    ASSERT_EQ(zlv_split_clients_bounds(halves, 2), ZLV_OK);
    EXPECT_EQ(halves[0].percent, 2147483647u);
    EXPECT_EQ(halves[1].percent, 4294967294u);

    zlv_split_clients_part_t over[2] = {};
    // 6000 + 5000 is 11000, more than the 10000 that make up 100%.
    over[0].percent = 6000;
    over[1].percent = 5000;
    EXPECT_EQ(zlv_split_clients_bounds(over, 2), ZLV_ERROR);

    // A zero share takes all that remains, so even 0.01% after it is an error.
    zlv_split_clients_part_t after_star[2] = {};
    after_star[0].percent = 0;
    after_star[1].percent = 1;
    EXPECT_EQ(zlv_split_clients_bounds(after_star, 2), ZLV_ERROR);
}

TEST(SplitClientsTest, PickFollowsTheHash)
{
    zlv_log_t log{};
    zlv_split_clients_part_t parts[2] = {};
    parts[0].percent = 5000;
    parts[1].percent = 0; // "*"
    ASSERT_EQ(zlv_split_clients_bounds(parts, 2), ZLV_OK);

    for (const char *s : {"a", "b", "10.0.0.1", "hello world"}) {
        zlv_str_t t = {strlen(s), (u_char *) s};
        uint32_t h = zlv_murmur_hash2(t.data, t.len);
        zlv_split_clients_part_t *p = zlv_split_clients_pick(parts, 2, &t, &log, 0, "test");
        ASSERT_NE(p, nullptr);
        // The upper bound is exclusive: a hash equal to 2147483647 already belongs to the "*"
        // part.
        EXPECT_EQ(p, h < 2147483647u ? &parts[0] : &parts[1]) << s;
    }

    // Without "*" the top of the range falls in no part.
    zlv_split_clients_part_t one[1] = {};
    // A share of 0.01% covers only the hashes below 429496, so nearly all of the 50 keys should
    // get a null part; the limit of 40 leaves ample room.
    one[0].percent = 1;
    ASSERT_EQ(zlv_split_clients_bounds(one, 1), ZLV_OK);
    int none = 0;
    for (int i = 0; i < 50; i++) {
        std::string s = "k" + std::to_string(i);
        zlv_str_t t = {s.size(), (u_char *) s.data()};
        none += zlv_split_clients_pick(one, 1, &t, &log, 0, "test") == nullptr;
    }
    EXPECT_GT(none, 40);
}

// Shares that add up to less than 100% leave the hashes above their sum
// in no part; the pick looks at the given parts only (a heap table of
// exactly that size, so a read past it is an address-sanitizer report).
TEST(SplitClientsTest, ShortTotalLeavesTheRestEmpty)
{
    zlv_log_t log{};
    auto parts = std::make_unique<zlv_split_clients_part_t[]>(2);
    parts[0].percent = 5000;
    parts[1].percent = 3000;
    ASSERT_EQ(zlv_split_clients_bounds(parts.get(), 2), ZLV_OK);

    // The bounds call has made this cumulative: 2147483647 + 1288490188 = 3435973835. Hashes from
    // here up, about a fifth of them, belong to no part.
    const uint32_t top = parts[1].percent;
    int empty = 0;

    for (int i = 0; i < 400; i++) {
        std::string s = "client" + std::to_string(i);
        zlv_str_t t = {s.size(), (u_char *) s.data()};
        uint32_t h = zlv_murmur_hash2(t.data, t.len);
        zlv_split_clients_part_t *p = zlv_split_clients_pick(parts.get(), 2, &t, &log, 0, "test");

        if (h >= top) {
            EXPECT_EQ(p, nullptr) << s;
            empty++;
        } else {
            EXPECT_EQ(p, h < parts[0].percent ? &parts[0] : &parts[1]) << s;
        }
    }

    // About 80 of the 400 keys should land above the bounds. Requiring more than 40 ensures the
    // null branch was really exercised.
    EXPECT_GT(empty, 40);
}

} // namespace
