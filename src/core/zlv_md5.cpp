// zlv_md5.cpp -- MD5 as RFC 1321 describes it.
//
// Whole 64-byte blocks of the input are processed straight from the caller's
// memory; only a partial block is copied into the context. Message words are
// assembled from bytes (little-endian), so unaligned input is safe on any
// host. The state is wiped with zlv_explicit_memzero after the digest is
// written, which the compiler may not drop as a dead store.
#include "core/zlv_core.h"

namespace {

// The count must be 1 to 31, since 0 would shift by 32, which is undefined; the steps below use 4
// to 23. Example: 0x80000001 rotated by 4 gives 0x00000018.
inline uint32_t
md5_rotl(uint32_t x, unsigned s)
{
    return (x << s) | (x >> (32 - s));
}

// Each byte is widened before its shift: as a plain int, a byte of 0x80 or more shifted by 24
// would reach the sign bit. The bytes 01 02 03 04 give 0x04030201.
inline uint32_t
md5_get_le32(const u_char *p)
{
    return (uint32_t) p[0] | (uint32_t) p[1] << 8 | (uint32_t) p[2] << 16 | (uint32_t) p[3] << 24;
}

// The inverse of md5_get_le32, with the low byte first on any host: 0x67452301 is stored as 01 23
// 45 67.
inline void
md5_put_le32(u_char *p, uint32_t v)
{
    p[0] = (u_char) v;
    p[1] = (u_char) (v >> 8);
    p[2] = (u_char) (v >> 16);
    p[3] = (u_char) (v >> 24);
}

// The four auxiliary functions, in the forms with one operation fewer.
#define ZLV_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Selects by z: where a bit of z is set the two y terms cancel and x remains, where it is clear y
// remains.
#define ZLV_MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define ZLV_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define ZLV_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Expands to two statements and evaluates its arguments repeatedly, so use it only as a full
// statement with plain variables. The sum is complete before the rotation, and additions wrap
// modulo 2^32 as the algorithm requires.
#define ZLV_MD5_STEP(f, a, b, c, d, xk, t, s)                  \
    (a) += ZLV_MD5_##f((b), (c), (d)) + (xk) + (uint32_t) (t); \
    (a) = md5_rotl((a), (s)) + (b)

// Processes `size` bytes, a multiple of 64; returns the end.
const u_char *
md5_body(zlv_md5_t *ctx, const u_char *p, size_t size)
{
    // The loop stops only at exactly zero. A size of 65 would leave 1, then wrap around to a huge
    // value and read far past the input.
    assert(size % 64 == 0);

    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    uint32_t x[16];

    while (size) {
        for (int i = 0; i < 16; i++) {
            x[i] = md5_get_le32(p + 4 * i);
        }

        uint32_t sa = a, sb = b, sc = c, sd = d;

        // Round one takes the words in order. Instead of moving values between registers, each
        // call shifts the argument list by one; after four steps a, d, c and b have each been
        // updated and the pattern repeats.
        ZLV_MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
        ZLV_MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
        ZLV_MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
        ZLV_MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
        ZLV_MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
        ZLV_MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
        ZLV_MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
        ZLV_MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
        ZLV_MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
        ZLV_MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
        ZLV_MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
        ZLV_MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
        ZLV_MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
        ZLV_MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
        ZLV_MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
        ZLV_MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

        // Round two takes word (1 + 5i) mod 16 at step i: 1, 6, 11, then 16 wraps to 0.
        ZLV_MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
        ZLV_MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
        ZLV_MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
        ZLV_MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        ZLV_MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
        ZLV_MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
        ZLV_MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
        ZLV_MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        ZLV_MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
        ZLV_MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
        ZLV_MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
        ZLV_MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
        ZLV_MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
        ZLV_MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        ZLV_MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
        ZLV_MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Round three takes word (5 + 3i) mod 16: 5, 8, 11, 14, then 17 wraps to 1.
        ZLV_MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
        ZLV_MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
        ZLV_MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
        ZLV_MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
        ZLV_MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
        ZLV_MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        ZLV_MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        ZLV_MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
        ZLV_MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
        ZLV_MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
        ZLV_MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
        ZLV_MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
        ZLV_MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
        ZLV_MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
        ZLV_MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        ZLV_MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // Round four takes word 7i mod 16: 0, 7, 14, then 21 wraps to 5.
        ZLV_MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
        ZLV_MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
        ZLV_MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
        ZLV_MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
        ZLV_MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
        ZLV_MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        ZLV_MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
        ZLV_MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
        ZLV_MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        ZLV_MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        ZLV_MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
        ZLV_MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
        ZLV_MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
        ZLV_MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
        ZLV_MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        ZLV_MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

        // Adding the state from before the block makes the step one-way; without it the rounds
        // could be run backwards from the result.
        a += sa;
        b += sb;
        c += sc;
        d += sd;

        p += 64;
        size -= 64;
    }

    // The state is stored once, after the last block; with a size of zero it goes back unchanged.
    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;

    return p;
}

#undef ZLV_MD5_STEP
#undef ZLV_MD5_I
#undef ZLV_MD5_H
#undef ZLV_MD5_G
#undef ZLV_MD5_F

} // namespace

void
zlv_md5_init(zlv_md5_t *ctx)
{
    // Stored low byte first, the four words read 01 23 45 67 89 ab cd ef fe dc ba 98 76 54 32 10.
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;

    // The buffer needs no clearing: its fill is taken from this count modulo 64, so zero means
    // empty.
    ctx->bytes = 0;
}

// Input may be split anywhere. After 100 bytes, 64 are hashed and 36 wait in the buffer; 30 more
// fill the 28 free places, that block is hashed, and 2 bytes wait.
void
zlv_md5_update(zlv_md5_t *ctx, const void *data, size_t size)
{
    zlv_digest_update<zlv_md5_t, md5_body>(ctx, data, size);
}

// Pads the waiting input, adds its length in bits, hashes the last block and writes the state out.
// The context must have been initialised, even if no update followed.
void
zlv_md5_final(u_char result[16], zlv_md5_t *ctx)
{
    zlv_digest_pad<zlv_md5_t, md5_body>(ctx);

    // Padding does not change the byte count, so this is the length of the input alone. For 3
    // bytes it is 24: buffer[56] becomes 0x18 and the seven bytes after it zero.
    uint64_t bits = ctx->bytes << 3;
    // zlv_digest_pad stops at byte 56, so both halves must be written, low half first, before the
    // block is hashed.
    md5_put_le32(&ctx->buffer[56], (uint32_t) bits);
    md5_put_le32(&ctx->buffer[60], (uint32_t) (bits >> 32));

    (void) md5_body(ctx, ctx->buffer, 64);

    // Low byte first again: for empty input a is 0xd98c1dd4, and the digest begins d4 1d 8c d9.
    md5_put_le32(&result[0], ctx->a);
    md5_put_le32(&result[4], ctx->b);
    md5_put_le32(&result[8], ctx->c);
    md5_put_le32(&result[12], ctx->d);

    zlv_explicit_memzero(ctx, sizeof(*ctx));
}
