// zlv_sha1.cpp -- SHA-1 as RFC 3174 describes it.
//
// The same buffering as MD5: whole blocks straight from the caller's memory,
// a partial block in the context. Words are big-endian and assembled from
// bytes, so unaligned input is safe. The 80-word schedule is kept as a
// rolling window of 16 words. The state is wiped after the digest is written.
#include "core/zlv_core.h"

namespace {

inline uint32_t
sha1_rotl(uint32_t x, unsigned s)
{
    return (x << s) | (x >> (32 - s));
}

inline uint32_t
sha1_get_be32(const u_char *p)
{
    return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | (uint32_t) p[3];
}

inline void
sha1_put_be32(u_char *p, uint32_t v)
{
    p[0] = (u_char) (v >> 24);
    p[1] = (u_char) (v >> 16);
    p[2] = (u_char) (v >> 8);
    p[3] = (u_char) v;
}

// Processes `size` bytes, a multiple of 64; returns the end.
const u_char *
sha1_body(zlv_sha1_t *ctx, const u_char *p, size_t size)
{
    assert(size % 64 == 0);

    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d, e = ctx->e;
    uint32_t w[16];

    while (size) {
        uint32_t sa = a, sb = b, sc = c, sd = d, se = e;

        for (unsigned t = 0; t < 80; t++) {
            uint32_t wt;

            if (t < 16) {
                wt = sha1_get_be32(p + 4 * t);
            } else {
                wt = sha1_rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
            }
            w[t & 15] = wt;

            uint32_t f, k;

            if (t < 20) {
                f = d ^ (b & (c ^ d));
                k = 0x5a827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (t < 60) {
                f = (b & c) | (d & (b | c));
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }

            uint32_t temp = sha1_rotl(a, 5) + f + e + k + wt;
            e = d;
            d = c;
            c = sha1_rotl(b, 30);
            b = a;
            a = temp;
        }

        a += sa;
        b += sb;
        c += sc;
        d += sd;
        e += se;

        p += 64;
        size -= 64;
    }

    ctx->a = a;
    ctx->b = b;
    ctx->c = c;
    ctx->d = d;
    ctx->e = e;

    return p;
}

} // namespace

void
zlv_sha1_init(zlv_sha1_t *ctx)
{
    ctx->a = 0x67452301;
    ctx->b = 0xefcdab89;
    ctx->c = 0x98badcfe;
    ctx->d = 0x10325476;
    ctx->e = 0xc3d2e1f0;

    ctx->bytes = 0;
}

void
zlv_sha1_update(zlv_sha1_t *ctx, const void *data, size_t size)
{
    zlv_digest_update<zlv_sha1_t, sha1_body>(ctx, data, size);
}

void
zlv_sha1_final(u_char result[20], zlv_sha1_t *ctx)
{
    zlv_digest_pad<zlv_sha1_t, sha1_body>(ctx);

    uint64_t bits = ctx->bytes << 3;
    sha1_put_be32(&ctx->buffer[56], (uint32_t) (bits >> 32));
    sha1_put_be32(&ctx->buffer[60], (uint32_t) bits);

    (void) sha1_body(ctx, ctx->buffer, 64);

    sha1_put_be32(&result[0], ctx->a);
    sha1_put_be32(&result[4], ctx->b);
    sha1_put_be32(&result[8], ctx->c);
    sha1_put_be32(&result[12], ctx->d);
    sha1_put_be32(&result[16], ctx->e);

    zlv_explicit_memzero(ctx, sizeof(*ctx));
}
