// zlv_md5.h -- MD5 (RFC 1321) for cache keys, secure links and the APR1
// password hash.
//
// Incremental: init, any number of updates, final. Up to 63 bytes of input
// wait in `buffer` between updates. Final writes 16 bytes and wipes the whole
// context (it may have held password bytes), so a context is not reusable
// without a new init.
#pragma once

#include "core/zlv_core.h"

struct zlv_md5_t {
    uint64_t  bytes;
    uint32_t  a, b, c, d;
    u_char    buffer[64];
};

void zlv_md5_init(zlv_md5_t *ctx);
void zlv_md5_update(zlv_md5_t *ctx, const void *data, size_t size);
void zlv_md5_final(u_char result[16], zlv_md5_t *ctx);
