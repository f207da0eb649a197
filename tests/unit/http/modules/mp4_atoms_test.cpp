// mp4_atoms_test.cpp -- the MP4 atom reader and rebuild on small files
// written by the test: the time arguments, the size and count checks of the
// reader (each refused file is an error, never a read outside the buffer
// under the sanitizers), the moov-first whole-file case, and an answer
// whose chain adds up to the length it announces.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/modules/zlv_http_mp4_module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using bytes = std::string;

// Writes the most significant byte first, the order MP4 fields use: be32(1000) gives 00 00 03 e8.
bytes
be32(uint32_t v)
{
    return bytes{(char) (v >> 24), (char) (v >> 16), (char) (v >> 8), (char) v};
}

// The size field counts itself and the name as well as the body, so an empty body gives 8. `name`
// has to be exactly four characters, or the size would not match what is written.
bytes
atom(const char *name, const bytes &body)
{
    return be32((uint32_t) (8 + body.size())) + name + body;
}

// Puts a zero word, version 0 and no flags, before the body. The first body field therefore sits
// 12 bytes from the start of the atom, which RefusedFiles relies on when it patches the stts
// count.
bytes
full(const char *name, const bytes &body)
{
    return atom(name, be32(0) + body);
}

// One track of `n` samples of 100 ms (timescale 1000), 2 samples a chunk,
// 4-byte samples, chunk offsets from `base`.
bytes
moov(uint32_t n, uint32_t base, uint32_t stts_count_field = 0)
{
    bytes mvhd = full("mvhd", be32(0) + be32(0) + be32(1000) + be32(n * 100) + bytes(80, 0));
    bytes tkhd = full("tkhd", be32(0) + be32(0) + be32(1) + be32(0) + be32(n * 100) + bytes(60, 0));
    bytes mdhd = full("mdhd", be32(0) + be32(0) + be32(1000) + be32(n * 100) + be32(0));
    bytes stsd = full("stsd", be32(1) + be32(8) + "avc1");
    bytes stts = full("stts", be32(stts_count_field ? stts_count_field : 1) + be32(n) + be32(100));
    bytes stsc = full("stsc", be32(1) + be32(1) + be32(2) + be32(1));
    bytes sizes;
    for (uint32_t i = 0; i < n; i++) {
        sizes += be32(4);
    }
    bytes stsz = full("stsz", be32(0) + be32(n) + sizes);
    bytes offs;
    // Rounds up, so an odd `n` gets a last chunk of one sample. Ten samples make five chunks, from
    // base to base + 32.
    for (uint32_t c = 0; c < (n + 1) / 2; c++) {
        offs += be32(base + c * 8);
    }
    bytes stco = full("stco", be32((n + 1) / 2) + offs);
    bytes stbl = atom("stbl", stsd + stts + stsc + stsz + stco);
    return atom("moov", mvhd + atom("trak", tkhd + atom("mdia", mdhd + atom("minf", stbl))));
}

bytes
movie(uint32_t n = 10)
{
    bytes ftyp = atom("ftyp", "isom" + be32(1));
    // Offsets in stco have a fixed width, so the moov is equally long for any base. It is built
    // with base 0 to measure it, then again with the place of the first sample: 16 bytes of ftyp,
    // the moov, and the 8-byte mdat header.
    size_t msize = moov(n, 0).size();
    bytes data;
    for (uint32_t i = 0; i < n; i++) {
        data += be32(i);
    }
    return ftyp + moov(n, (uint32_t) (ftyp.size() + msize + 8)) + atom("mdat", data);
}

struct mp4_fixture_t : ::testing::Test {
    zlv_log_t log{};
    zlv_connection_t conn{};
    zlv_pool_t *pool = nullptr;
    zlv_http_request_t *r = nullptr;
    std::string path;
    zlv_file_t file{};

    void
    SetUp() override
    {
        log.log_level = ZLV_LOG_EMERG;
        conn.log = &log;
        pool = zlv_create_pool(1024, &log);
        r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        r->connection = &conn;
        r->pool = pool;
        r->main = r;
        path = ::testing::TempDir() + "zlv_mp4_atoms_test.mp4";
    }

    void
    TearDown() override
    {
        if (file.fd && file.fd != ZLV_INVALID_FILE) {
            zlv_close_file(file.fd);
        }
        zlv_destroy_pool(pool);
        std::remove(path.c_str());
    }

    // Writes `content` to disk, opens it and returns the builder's status. `start` and `length`
    // are in milliseconds; `buf` is the buffer size to begin with. A caller that wants only the
    // status may leave out `out` and `len`, and locals take the results.
    zlv_int_t
    build(const bytes &content, zlv_uint_t start, zlv_uint_t length, zlv_chain_t **out = nullptr,
          zlv_off_t *len = nullptr, size_t buf = 512 * 1024)
    {
        {
            // The stream lives in its own block so that it is flushed and closed before the file
            // is opened for reading.
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f.write(content.data(), (std::streamsize) content.size());
        }
        // RefusedFiles calls this many times on one fixture. A zero descriptor means that nothing
        // has been opened yet.
        if (file.fd && file.fd != ZLV_INVALID_FILE) {
            zlv_close_file(file.fd);
        }
        file.fd = zlv_open_file((u_char *) path.c_str(), ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
        EXPECT_NE(file.fd, ZLV_INVALID_FILE);
        file.name.data = (u_char *) path.c_str();
        file.name.len = path.size();
        file.log = &log;

        zlv_http_mp4_params_t params{start, length, buf, 10 * 1024 * 1024, 0};
        zlv_chain_t *o;
        zlv_off_t l;
        return zlv_http_mp4_build(r, &file, (zlv_off_t) content.size(), &params, out ? out : &o,
                                  len ? len : &l);
    }
};

TEST(Mp4Time, Arguments)
{
    // Digits past the milliseconds are cut off, not rounded: "12.3456789" gives 12345. Malformed,
    // negative and overflowing text all give -1.
    struct {
        const char *text;
        zlv_int_t ms;
    } cases[] = {
        {"0", 0},      {"12", 12000}, {"12.3456789", 12345},
        {"1.5", 1500}, {".25", 250},  {"", -1},
        {".", -1},     {"1..2", -1},  {"1.2.3", -1},
        {"1x", -1},    {"-1", -1},    {"99999999999999999999", -1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(zlv_http_mp4_parse_time((const u_char *) c.text, strlen(c.text)), c.ms) << c.text;
    }
}

TEST_F(mp4_fixture_t, CutAnswerAddsUpToItsLength)
{
    zlv_chain_t *out;
    zlv_off_t len;
    ASSERT_EQ(build(movie(), 300, 400, &out, &len), ZLV_OK);

    zlv_off_t total = 0;
    // Each buffer is either a range of the source file or bytes in memory, so its length comes
    // from a different pair of fields.
    for (zlv_chain_t *cl = out; cl; cl = cl->next) {
        zlv_buf_t *b = cl->buf;
        total += b->in_file ? b->file_last - b->file_pos : b->last - b->pos;
        if (b->in_file) {
            EXPECT_LE(b->file_last, (zlv_off_t) movie().size());
        }
    }
    EXPECT_EQ(total, len);
}

TEST_F(mp4_fixture_t, MoovFirstWholeFileIsDeclined)
{
    EXPECT_EQ(build(movie(), 0, 0), ZLV_DECLINED);
}

TEST_F(mp4_fixture_t, MoovLargerThanTheBufferIsReadAfterGrowing)
{
    // 200 samples need 800 bytes for the stsz sizes alone, so the moov can not fit in 256 bytes.
    // The movie lasts 20 seconds, which keeps the 1000 ms start inside it.
    EXPECT_EQ(build(movie(200), 1000, 0, nullptr, nullptr, 256), ZLV_OK);
}

TEST_F(mp4_fixture_t, RefusedFiles)
{
    bytes good = movie();
    // find() gives the place of the name; the size field begins four bytes before it.
    size_t m = good.find("moov") - 4;
    size_t stts = good.find("stts") - 4;

    // The size cases sit just past a limit. A size of 1 announces a 64-bit size, and 15 is one
    // less than that 16-byte header. In "child past moov" the moov leaves 8 bytes for a child that
    // claims 12.
    std::vector<std::pair<std::string, bytes>> cases = {
        {"empty", ""},
        {"no moov", atom("free", "xx")},
        {"size 4", be32(4) + "free"},
        {"size 1 with 64-bit 15", be32(1) + "free" + bytes(7, 0) + "\x0f" + bytes(8, 0)},
        {"size 1 cut", be32(1) + "free"},
        {"header cut", be32(20)},
        {"atom past the end", be32(100) + "free" + bytes(10, 0)},
        {"moov past the end",
         good.substr(0, m) + be32((uint32_t) good.size()) + good.substr(m + 4)},
        {"stts count", good.substr(0, stts + 12) + be32(0x7fffffff) + good.substr(stts + 16)},
        {"mdat cut", good.substr(0, good.size() - 3)},
        {"two ftyp", atom("ftyp", "isom") + good},
        {"cmov", atom("moov", atom("cmov", "")) + atom("mdat", "")},
        {"ftyp too large", atom("ftyp", bytes(2000, 0)) + good},
        {"child past moov",
         good.substr(0, m) + be32(16) + "moov" + be32(12) + "mvhd" + bytes(4, 0)},
    };

    for (auto &c : cases) {
        // A start of 100 ms lies inside the one-second movie, so the error has to come from the
        // file's content.
        EXPECT_EQ(build(c.second, 100, 0), ZLV_ERROR) << c.first;
    }

    // A start beyond the movie.
    EXPECT_EQ(build(good, 5000, 0), ZLV_ERROR);
}

} // namespace
