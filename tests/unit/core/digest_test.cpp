// digest_test.cpp -- CRC-32, MurmurHash2, MD5 and SHA-1 against published
// vectors, the equivalence of the CRC forms, piecewise feeding across the
// block and padding boundaries, and the wipe after final.
//
// The long-message vectors (lengths 55 to 128 of a fixed byte pattern) were
// computed once with an independent tool; they pin the padding rules, which
// piecewise-vs-whole comparisons alone cannot catch.
#include "core/zlv_core.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string
hex(const u_char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xf];
    }
    return s;
}

const u_char *
bytes(const std::string &s)
{
    return (const u_char *) s.data();
}

// The pattern behind the boundary vectors: byte i is (7 * i + 3) mod 256.
std::string
pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += (char) (u_char) (i * 7 + 3);
    }
    return s;
}

std::string
md5_hex(const std::string &s)
{
    zlv_md5_t ctx;
    u_char out[16];
    zlv_md5_init(&ctx);
    zlv_md5_update(&ctx, s.data(), s.size());
    zlv_md5_final(out, &ctx);
    return hex(out, 16);
}

std::string
sha1_hex(const std::string &s)
{
    zlv_sha1_t ctx;
    u_char out[20];
    zlv_sha1_init(&ctx);
    zlv_sha1_update(&ctx, s.data(), s.size());
    zlv_sha1_final(out, &ctx);
    return hex(out, 20);
}

// Feeds s in pieces whose sizes cycle through `sizes` (0 included).
template <typename Ctx, size_t N>
std::string
digest_pieces(void (*init)(Ctx *), void (*update)(Ctx *, const void *, size_t),
              void (*final)(u_char *, Ctx *), const std::string &s,
              const std::vector<size_t> &sizes)
{
    Ctx ctx;
    u_char out[N];
    init(&ctx);
    size_t off = 0;
    for (size_t i = 0; off < s.size(); i++) {
        size_t n = std::min(sizes[i % sizes.size()], s.size() - off);
        update(&ctx, s.data() + off, n);
        off += n;
    }
    final(out, &ctx);
    return hex(out, N);
}

bool
all_zero(const void *p, size_t n)
{
    const u_char *b = (const u_char *) p;
    for (size_t i = 0; i < n; i++) {
        if (b[i]) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------- CRC-32

TEST(Crc32, PublishedVectors)
{
    struct {
        std::string in;
        uint32_t crc;
    } cases[] = {
        {"", 0},
        {"123456789", 0xcbf43926},
        {"The quick brown fox jumps over the lazy dog", 0x414fa339},
        {pattern(55), 0x30c94412},
        {pattern(128), 0xbd5d2e01},
    };

    ASSERT_EQ(zlv_crc32_table_init(), ZLV_OK);

    for (auto &c : cases) {
        SCOPED_TRACE(c.in.size());
        EXPECT_EQ(zlv_crc32_long(bytes(c.in), c.in.size()), c.crc);
        EXPECT_EQ(zlv_crc32_short(bytes(c.in), c.in.size()), c.crc);

        uint32_t crc;
        zlv_crc32_init(crc);
        zlv_crc32_update(&crc, bytes(c.in), c.in.size());
        zlv_crc32_final(crc);
        EXPECT_EQ(crc, c.crc);
    }
}

TEST(Crc32, FormsAgreeOnEveryLengthAndByte)
{
    ASSERT_EQ(zlv_crc32_table_init(), ZLV_OK);

    // Every byte value, at every length up to 300, through all three forms;
    // the incremental form is split at every possible point of short inputs.
    std::string s;
    for (int i = 0; i < 300; i++) {
        s += (char) (u_char) (255 - i);
    }

    for (size_t n = 0; n <= s.size(); n++) {
        uint32_t lng = zlv_crc32_long(bytes(s), n);
        ASSERT_EQ(zlv_crc32_short(bytes(s), n), lng) << n;

        for (size_t cut = 0; cut <= n && n < 40; cut++) {
            uint32_t crc;
            zlv_crc32_init(crc);
            zlv_crc32_update(&crc, bytes(s), cut);
            zlv_crc32_update(&crc, bytes(s) + cut, n - cut);
            zlv_crc32_final(crc);
            ASSERT_EQ(crc, lng) << n << " cut " << cut;
        }
    }
}

// The plain byte-at-a-time CRC, the reference the eight-byte steps must match.
uint32_t
crc32_bytewise(const u_char *p, size_t len)
{
    uint32_t crc = 0xffffffff;
    while (len--) {
        crc = zlv_crc32_table256[(crc ^ *p++) & 0xff] ^ (crc >> 8);
    }
    return crc ^ 0xffffffff;
}

TEST(Crc32, LongFormMatchesTheByteLoopAtAnyAlignment)
{
    ASSERT_EQ(zlv_crc32_table_init(), ZLV_OK);

    // Pseudo-random bytes at every start offset within a word and random
    // lengths, so both the eight-byte steps and the byte tail are covered
    // from unaligned addresses.
    std::vector<u_char> buf(4096 + 16);
    uint32_t x = 0x9e3779b9;
    for (auto &b : buf) {
        x = x * 1664525 + 1013904223;
        b = (u_char) (x >> 24);
    }

    for (int round = 0; round < 2000; round++) {
        x = x * 1664525 + 1013904223;
        size_t off = (x >> 8) % 16;
        size_t len = round < 64 ? (size_t) round : (x >> 12) % 4096;
        const u_char *p = buf.data() + off;
        ASSERT_EQ(zlv_crc32_long(p, len), crc32_bytewise(p, len)) << off << " " << len;
    }
}

TEST(Crc32, SliceRowsAreTheByteTableShiftedThroughZeroBytes)
{
    // Row k - 1 entry i is the CRC register after byte i and k zero bytes.
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = zlv_crc32_table256[i];
        for (int k = 0; k < 7; k++) {
            c = zlv_crc32_table256[c & 0xff] ^ (c >> 8);
            ASSERT_EQ(zlv_crc32_table_slice[k][i], c) << k << " " << i;
        }
    }
}

TEST(Crc32, ShortTableIsTheNibbleTableOnACacheLine)
{
    ASSERT_EQ(zlv_crc32_table_init(), ZLV_OK);

    EXPECT_EQ((uintptr_t) zlv_crc32_table_short % zlv_cacheline_size, 0u);
    for (uint32_t i = 0; i < 16; i++) {
        EXPECT_EQ(zlv_crc32_table_short[i], zlv_crc32_table256[i << 4]) << i;
    }
    EXPECT_EQ(zlv_crc32_table256[1], 0x77073096u);
    EXPECT_EQ(zlv_crc32_table256[255], 0x2d02ef8du);
}

TEST(Crc32, InitCopiesWhenTheLineIsLonger)
{
    zlv_uint_t saved = zlv_cacheline_size;
    const uint32_t *before = zlv_crc32_table_short;

    // A line of 4096 bytes is longer than the static table's alignment
    // (almost surely): the table must move to a block on such a boundary.
    zlv_cacheline_size = 4096;
    ASSERT_EQ(zlv_crc32_table_init(), ZLV_OK);
    EXPECT_EQ((uintptr_t) zlv_crc32_table_short % 4096, 0u);
    EXPECT_EQ(zlv_crc32_short((const u_char *) "123456789", 9), 0xcbf43926u);

    // Once aligned, another init keeps the table where it is.
    const uint32_t *moved = zlv_crc32_table_short;
    ASSERT_EQ(zlv_crc32_table_init(), ZLV_OK);
    EXPECT_EQ(zlv_crc32_table_short, moved);

    zlv_cacheline_size = saved;
    zlv_crc32_table_short = before;
}

// ---------------------------------------------------------- MurmurHash2

// Written from the published description of MurmurHash2 (32-bit, seed 0):
// h = seed ^ len; each 4-byte little-endian block k: k *= m, k ^= k >> r,
// k *= m, h *= m, h ^= k; the tail bytes are xored in at bits 16, 8 and 0,
// then h *= m; finally h ^= h >> 13, h *= m, h ^= h >> 15.
uint32_t
reference_murmur2(const std::string &s)
{
    const uint32_t m = 0x5bd1e995;
    const int r = 24;
    uint32_t h = (uint32_t) s.size();
    size_t i = 0;

    for (; i + 4 <= s.size(); i += 4) {
        uint32_t k = 0;
        for (int b = 3; b >= 0; b--) {
            k = (k << 8) | (u_char) s[i + b];
        }
        k *= m;
        k ^= k >> r;
        k *= m;
        h *= m;
        h ^= k;
    }

    size_t tail = s.size() - i;
    if (tail) {
        for (size_t b = tail; b-- > 0;) {
            h ^= (uint32_t) (u_char) s[i + b] << (8 * b);
        }
        h *= m;
    }

    h ^= h >> 13;
    h *= m;
    h ^= h >> 15;
    return h;
}

TEST(MurmurHash2, EmptyIsZero)
{
    EXPECT_EQ(zlv_murmur_hash2((const u_char *) "", 0), 0u);
}

TEST(MurmurHash2, MatchesReferenceOnTailsBlocksAndOffsets)
{
    // Lengths 0..70 cover every tail size after 0..17 blocks; the offsets
    // make the blocks unaligned. High bytes catch sign-extension mistakes.
    std::string base;
    for (int i = 0; i < 80; i++) {
        base += (char) (u_char) (i * 37 + 0x80);
    }

    for (size_t off = 0; off < 4; off++) {
        for (size_t n = 0; n + off <= 74; n++) {
            std::string s = base.substr(off, n);
            ASSERT_EQ(zlv_murmur_hash2(bytes(base) + off, n), reference_murmur2(s))
                << "offset " << off << " length " << n;
        }
    }
}

TEST(MurmurHash2, TailBytesAllCount)
{
    // Changing any byte of a 1-, 2-, 3- or 4-byte input changes the hash.
    for (size_t n = 1; n <= 4; n++) {
        std::string s(n, 'x');
        uint32_t h = zlv_murmur_hash2(bytes(s), n);
        for (size_t i = 0; i < n; i++) {
            std::string t = s;
            t[i] = 'y';
            EXPECT_NE(zlv_murmur_hash2(bytes(t), n), h) << n << " byte " << i;
        }
    }
}

// ------------------------------------------------------------------ MD5

struct vector_t {
    std::string in;
    const char *digest;
};

TEST(Md5, Rfc1321Vectors)
{
    vector_t cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890"
         "1234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };

    for (auto &c : cases) {
        EXPECT_EQ(md5_hex(c.in), c.digest) << c.in;
    }
}

TEST(Md5, PaddingBoundaries)
{
    vector_t cases[] = {
        {pattern(55), "52c0e574e1198de5fe3f8f11440dcb1b"}, // padded within the block
        {pattern(56), "46c9907fc908ee68b1e7b8e71286a518"}, // needs an extra block
        {pattern(57), "1c805dd236c35cab25fcb1bc73802c51"},
        {pattern(63), "a62f6d59e837867693f042f5b8f5a236"},
        {pattern(64), "7160b8fb5e9e4023d549c3971fbaeead"},
        {pattern(65), "70bd662e7aefbda85a0f7244167b7897"},
        {pattern(119), "e84905d4214f4d1ca56c2cdcc152b143"},
        {pattern(120), "e3eb5a6c8669ea01a8c185b8abc8a5dc"},
        {pattern(128), "10b2da1a82f16d99a81a7203fe9f02cb"},
    };

    for (auto &c : cases) {
        EXPECT_EQ(md5_hex(c.in), c.digest) << c.in.size();
    }
}

TEST(Md5, MillionA)
{
    EXPECT_EQ(md5_hex(std::string(1000000, 'a')), "7707d6ae4e027c70eea2a935c2296f21");
}

// ---------------------------------------------------------------- SHA-1

TEST(Sha1, Fips180Vectors)
{
    vector_t cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };

    for (auto &c : cases) {
        EXPECT_EQ(sha1_hex(c.in), c.digest) << c.in.size();
    }
}

TEST(Sha1, PaddingBoundaries)
{
    vector_t cases[] = {
        {pattern(55), "ddf57317ef34bfee3b6df83d359098930eb278bc"},
        {pattern(56), "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
        {pattern(57), "11a02dcf95859677a62e75024067c22b165d890f"},
        {pattern(63), "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
        {pattern(64), "bede92be29c3874e1b54ddc77988d606fc857a8e"},
        {pattern(65), "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
        {pattern(119), "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"},
        {pattern(120), "82134b02fb3f702491be9bed581eeab59334acb2"},
        {pattern(128), "a09133e6730ffe899efb70204cb5646cd5dc24ee"},
    };

    for (auto &c : cases) {
        EXPECT_EQ(sha1_hex(c.in), c.digest) << c.in.size();
    }
}

// ------------------------------------------------- both: pieces and wipe

TEST(Digest, PiecesGiveTheWholeDigest)
{
    // Piece sizes that end on, one short of, and one past a block, plus
    // empty updates and sizes that straddle several blocks.
    std::vector<std::vector<size_t>> schedules = {
        {1},     {55},        {56},    {63},       {64},     {65},  {0, 7},
        {63, 1}, {64, 0, 64}, {1, 63}, {55, 9, 0}, {3, 130}, {127}, {200},
    };

    for (size_t n : {0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 500}) {
        std::string s = pattern(n);
        std::string md5 = md5_hex(s);
        std::string sha1 = sha1_hex(s);

        for (auto &sizes : schedules) {
            EXPECT_EQ((digest_pieces<zlv_md5_t, 16>(zlv_md5_init, zlv_md5_update, zlv_md5_final, s,
                                                    sizes)),
                      md5)
                << "md5 length " << n << " first piece " << sizes[0];
            EXPECT_EQ((digest_pieces<zlv_sha1_t, 20>(zlv_sha1_init, zlv_sha1_update, zlv_sha1_final,
                                                     s, sizes)),
                      sha1)
                << "sha1 length " << n << " first piece " << sizes[0];
        }
    }
}

TEST(Digest, UnalignedInput)
{
    std::string s = "x" + pattern(200);
    zlv_md5_t m;
    zlv_sha1_t h;
    u_char out[20];

    zlv_md5_init(&m);
    zlv_md5_update(&m, s.data() + 1, 200);
    zlv_md5_final(out, &m);
    EXPECT_EQ(hex(out, 16), md5_hex(pattern(200)));

    zlv_sha1_init(&h);
    zlv_sha1_update(&h, s.data() + 1, 200);
    zlv_sha1_final(out, &h);
    EXPECT_EQ(hex(out, 20), sha1_hex(pattern(200)));
}

TEST(Digest, FinalWipesTheContext)
{
    std::string s = pattern(77);
    u_char out[20];

    zlv_md5_t m;
    zlv_md5_init(&m);
    zlv_md5_update(&m, s.data(), s.size());
    zlv_md5_final(out, &m);
    EXPECT_TRUE(all_zero(&m, sizeof(m)));

    zlv_sha1_t h;
    zlv_sha1_init(&h);
    zlv_sha1_update(&h, s.data(), s.size());
    zlv_sha1_final(out, &h);
    EXPECT_TRUE(all_zero(&h, sizeof(h)));
}

} // namespace
