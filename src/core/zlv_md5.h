// zlv_md5.h -- MD5 (RFC 1321) for cache keys, secure links and the APR1
// password hash.
//
// Incremental: init, any number of updates, final. Up to 63 bytes of input
// wait in `buffer` between updates. Final writes 16 bytes and wipes the whole
// context (it may have held password bytes), so a context is not reusable
// without a new init.
//
// The block buffering and padding are shared with SHA-1, which has the same
// 64-byte blocks: zlv_digest_update and zlv_digest_pad below take the
// digest's block function as a template argument, so each digest keeps a
// direct call.
#pragma once

#include "core/zlv_core.h"

struct zlv_md5_t {
    uint64_t bytes;
    uint32_t a, b, c, d;
    u_char buffer[64];
};

void zlv_md5_init(zlv_md5_t *ctx);
void zlv_md5_update(zlv_md5_t *ctx, const void *data, size_t size);
void zlv_md5_final(u_char result[16], zlv_md5_t *ctx);

// The part every 64-byte-block digest shares. Ctx has `bytes` (input so
// far) and `buffer[64]`; Body processes a multiple of 64 bytes and returns
// the end.
template <typename Ctx, const u_char *(*Body)(Ctx *, const u_char *, size_t)>
inline void
zlv_digest_update(Ctx *ctx, const void *data, size_t size)
{
    const u_char *p = (const u_char *) data;
    size_t used = (size_t) (ctx->bytes & 0x3f);

    ctx->bytes += size;

    if (used) {
        size_t room = 64 - used;

        if (size < room) {
            zlv_memcpy(&ctx->buffer[used], p, size);
            return;
        }

        zlv_memcpy(&ctx->buffer[used], p, room);
        p += room;
        size -= room;
        (void) Body(ctx, ctx->buffer, 64);
    }

    if (size >= 64) {
        p = Body(ctx, p, size & ~(size_t) 0x3f);
        size &= 0x3f;
    }

    if (size) {
        zlv_memcpy(ctx->buffer, p, size);
    }
}

// Appends the 0x80 byte and zeros up to the 8-byte bit count, which the
// caller writes at buffer[56] in its own byte order before the last block.
template <typename Ctx, const u_char *(*Body)(Ctx *, const u_char *, size_t)>
inline void
zlv_digest_pad(Ctx *ctx)
{
    size_t used = (size_t) (ctx->bytes & 0x3f);

    ctx->buffer[used++] = 0x80;

    // The bit count needs the last 8 bytes of a block: with fewer left,
    // the padding spills into one more block.
    if (used > 56) {
        zlv_memzero(&ctx->buffer[used], 64 - used);
        (void) Body(ctx, ctx->buffer, 64);
        used = 0;
    }

    zlv_memzero(&ctx->buffer[used], 56 - used);
}
