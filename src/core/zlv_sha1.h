// zlv_sha1.h -- SHA-1 (RFC 3174, FIPS 180) for password hashes.
//
// Incremental like MD5: init, updates, final. Final writes 20 bytes and
// wipes the whole context, so a context is not reusable without a new init.
#pragma once

#include "core/zlv_core.h"

struct zlv_sha1_t {
    uint64_t bytes;
    uint32_t a, b, c, d, e;
    u_char buffer[64];
};

void zlv_sha1_init(zlv_sha1_t *ctx);
void zlv_sha1_update(zlv_sha1_t *ctx, const void *data, size_t size);
void zlv_sha1_final(u_char result[20], zlv_sha1_t *ctx);
