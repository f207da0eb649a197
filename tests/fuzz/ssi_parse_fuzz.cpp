// ssi_parse_fuzz.cpp -- feeds arbitrary bytes through the server-side
// includes command parser as the filter would: in body buffers of a size
// derived from the input, each an exact-size heap copy, resuming wherever
// a buffer ends. Beyond not crashing, the parser's contract is checked:
// positions stay inside the buffer and move forward, the text to pass on
// lies inside it, and a complete command has at most 16 parameters with
// names and values within their limits.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_ssi_filter.h"
#include "zlv_fuzz.h"

#include <cstdlib>

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zlv_fuzz_init_conn();

    zlv_pool_t *pool = zlv_create_pool(1024, &fuzz_log);
    FUZZ_CHECK(pool != nullptr);

    zlv_http_request_t r{};
    r.connection = &fuzz_conn;
    r.pool = pool;

    zlv_http_ssi_ctx_t ctx{};
    ctx.value_len = 1 + size % 300;
    ctx.params.elts = ctx.params_array;
    ctx.params.size = sizeof(zlv_http_header_elt_t);
    ctx.params.nalloc = ZLV_HTTP_SSI_PARAMS_N;
    ctx.params.pool = pool;

    size_t step = 1 + size % 17;

    for (size_t at = 0; at < size; at += step) {
        size_t n = zlv_min(step, size - at);
        u_char *mem = (u_char *) malloc(n);
        FUZZ_CHECK(mem != nullptr);
        memcpy(mem, data + at, n);

        zlv_buf_t b{};
        b.start = b.pos = mem;
        b.last = b.end = mem + n;
        b.temporary = 1;

        ctx.buf = &b;
        ctx.pos = b.pos;
        if (ctx.state == 0) {
            ctx.copy_start = ctx.copy_end = ctx.pos;
        } else {
            ctx.copy_start = ctx.copy_end = nullptr;
        }

        while (ctx.pos < b.last) {
            u_char *before = ctx.pos;
            zlv_int_t rc = zlv_http_ssi_parse(&r, &ctx);

            FUZZ_CHECK(rc == ZLV_OK || rc == ZLV_AGAIN || rc == ZLV_HTTP_SSI_ERROR);
            FUZZ_CHECK(ctx.pos > before && ctx.pos <= b.last);
            FUZZ_CHECK(ctx.looked <= 4 && ctx.saved <= 4);

            if (ctx.copy_start != ctx.copy_end) {
                FUZZ_CHECK(ctx.copy_start >= b.pos && ctx.copy_start < ctx.copy_end
                           && ctx.copy_end <= b.last);
            }

            if (rc == ZLV_OK) {
                FUZZ_CHECK(ctx.state == 0);
                FUZZ_CHECK(ctx.command.len >= 1 && ctx.command.len <= ZLV_HTTP_SSI_COMMAND_LEN);
                FUZZ_CHECK(ctx.params.nelts <= ZLV_HTTP_SSI_MAX_PARAMS);
                auto *p = (zlv_http_header_elt_t *) ctx.params.elts;
                for (zlv_uint_t i = 0; i < ctx.params.nelts; i++) {
                    FUZZ_CHECK(p[i].key.len >= 1 && p[i].key.len <= ZLV_HTTP_SSI_PARAM_LEN);
                    FUZZ_CHECK(p[i].value.len <= ctx.value_len);
                }
            }

            ctx.copy_start = ctx.copy_end = ctx.state == 0 ? ctx.pos : nullptr;
        }

        ctx.saved = ctx.looked;
        free(mem);
    }

    zlv_destroy_pool(pool);
    return 0;
}
