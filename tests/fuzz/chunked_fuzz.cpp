// chunked_fuzz.cpp -- feeds arbitrary bytes to the chunked-body parser on
// its own, as request body reading does: the parser eats the framing, the
// caller eats the chunk data it points at and lowers the size left.
//
// Every input is parsed twice: once in pieces (a step derived from the
// input size, so resumption inside every state is exercised) and once
// whole. Beyond not crashing, both runs must agree on whether the body is
// broken and, when it is not, on where it ends, how much data it carried
// and how many extension bytes were counted; every ZLV_AGAIN's "at least
// this much more" must hold against where the body really ended; results
// keep the documented contracts.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

#include <cstdlib>

namespace {

#define FUZZ_CHECK(cond)                                                         \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "contract broken: %s (line %d)\n", #cond, __LINE__); \
            abort();                                                             \
        }                                                                        \
    } while (0)

zlv_log_t fuzz_log;
zlv_connection_t fuzz_conn;

struct outcome_t {
    zlv_int_t rc;    // ZLV_DONE, ZLV_ERROR, or ZLV_AGAIN at the end of the input
    size_t offset;   // where the parser stopped
    zlv_off_t data;  // chunk data bytes handed to the caller
    zlv_off_t count; // extension and trailer bytes counted
};

outcome_t
run(zlv_http_request_t *r, u_char *mem, u_char *end, size_t step)
{
    zlv_http_chunked_t ctx{};
    zlv_buf_t b{};
    b.start = b.pos = b.last = mem;
    b.end = end;
    b.temporary = 1;

    outcome_t out{ZLV_AGAIN, 0, 0, 0};

    // The least end the parser promised; the body can not end before it.
    size_t promised = 0;

    for (;;) {
        zlv_int_t rc = zlv_http_parse_chunked(r, &b, &ctx);

        FUZZ_CHECK(b.pos >= mem && b.pos <= b.last);
        FUZZ_CHECK(ctx.size >= 0 && ctx.count >= 0);

        if (rc == ZLV_OK) {
            FUZZ_CHECK(ctx.size > 0 && b.pos < b.last);
            size_t n = zlv_min((size_t) ctx.size, (size_t) (b.last - b.pos));
            b.pos += n;
            ctx.size -= n;
            out.data += n;
            continue;
        }

        if (rc == ZLV_AGAIN) {
            FUZZ_CHECK(b.pos == b.last && ctx.length > 0);
            promised = zlv_max(promised, (size_t) (b.pos - mem) + (size_t) ctx.length);

            if (b.last == end) {
                out.offset = b.pos - mem;
                break;
            }

            b.last = (size_t) (end - b.last) > step ? b.last + step : end;
            continue;
        }

        FUZZ_CHECK(rc == ZLV_DONE || rc == ZLV_ERROR);
        FUZZ_CHECK(ctx.state == 0);
        out.rc = rc;
        out.offset = b.pos - mem;

        if (rc == ZLV_DONE) {
            FUZZ_CHECK(out.offset >= promised);
        }
        break;
    }

    out.count = ctx.count;
    return out;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (fuzz_conn.log == nullptr) {
        zlv_use_stderr = 0;
        fuzz_log.log_level = ZLV_LOG_STDERR;
        fuzz_conn.log = &fuzz_log;
    }

    // An exact-size copy, so that reads past the end are caught.
    u_char *mem = (u_char *) malloc(size ? size : 1);
    FUZZ_CHECK(mem != nullptr);
    memcpy(mem, data, size);

    zlv_http_request_t r{};
    r.connection = &fuzz_conn;

    outcome_t pieces = run(&r, mem, mem + size, 1 + size % 13);
    outcome_t whole = run(&r, mem, mem + size, size ? size : 1);

    // A size too large for an offset is refused where the window ends, so
    // only the verdict of a broken body is the same both ways.
    FUZZ_CHECK(pieces.rc == whole.rc);

    if (whole.rc != ZLV_ERROR) {
        FUZZ_CHECK(pieces.offset == whole.offset);
        FUZZ_CHECK(pieces.data == whole.data);
        FUZZ_CHECK(pieces.count == whole.count);
    }

    free(mem);
    return 0;
}
