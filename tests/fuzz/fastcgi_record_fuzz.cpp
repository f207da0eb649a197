// fastcgi_record_fuzz.cpp -- feeds arbitrary bytes to the FastCGI record
// header parser as the client's body and header paths do: a header, then
// its content and padding skipped by the caller, then the next header.
//
// Every input is read twice, in pieces (a step from the input size, so
// that resumption in every header state is exercised) and whole. Beyond
// not crashing, both runs must agree on where the stream broke or ended,
// on how many records they saw and on their types and lengths; the parser
// never moves past its window and reports only the types it accepts.
#include "core/zlv_core.h"
#include "http/upstream/zlv_http_fastcgi_module.h"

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

struct outcome_t {
    zlv_int_t rc;  // ZLV_ERROR, or ZLV_AGAIN at the end of the input
    size_t offset; // where reading stopped
    size_t records;
    uint64_t digest; // of the types, lengths and paddings seen
};

outcome_t
run(const u_char *mem, const u_char *end, size_t step)
{
    zlv_http_fastcgi_record_t rec{};
    outcome_t out{ZLV_AGAIN, 0, 0, 0};

    const u_char *pos = mem;
    const u_char *last = mem;

    while (pos < end) {
        last = (size_t) (end - pos) > step ? pos + step : end;

        while (pos < last) {
            if (rec.state < ZLV_HTTP_FASTCGI_ST_CONTENT) {
                u_char *p = (u_char *) pos;
                zlv_int_t rc = zlv_http_fastcgi_parse_record(&rec, &p, (u_char *) last, &fuzz_log);

                FUZZ_CHECK(p >= pos && p <= last);
                pos = p;

                if (rc == ZLV_ERROR) {
                    out.rc = ZLV_ERROR;
                    out.offset = pos - mem;
                    return out;
                }

                if (rc == ZLV_AGAIN) {
                    FUZZ_CHECK(pos == last && rec.state < ZLV_HTTP_FASTCGI_ST_CONTENT);
                    break;
                }

                FUZZ_CHECK(rec.type == ZLV_HTTP_FASTCGI_STDOUT
                           || rec.type == ZLV_HTTP_FASTCGI_STDERR
                           || rec.type == ZLV_HTTP_FASTCGI_END_REQUEST);
                FUZZ_CHECK(rec.length <= 65535 && rec.padding <= 255);

                out.records++;
                out.digest =
                    out.digest * 1000003 + rec.type * 65536 * 256 + rec.length * 256 + rec.padding;
                continue;
            }

            if (rec.state == ZLV_HTTP_FASTCGI_ST_CONTENT) {
                size_t n = zlv_min(rec.length, (size_t) (last - pos));
                pos += n;
                rec.length -= n;
                if (rec.length == 0) {
                    rec.state = ZLV_HTTP_FASTCGI_ST_PADDING;
                }
                continue;
            }

            size_t n = zlv_min(rec.padding, (size_t) (last - pos));
            pos += n;
            rec.padding -= n;
            if (rec.padding == 0) {
                rec.state = 0;
            }
        }
    }

    out.offset = pos - mem;
    return out;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (fuzz_log.log_level == 0) {
        zlv_use_stderr = 0;
        fuzz_log.log_level = ZLV_LOG_STDERR;
    }

    // An exact-size copy, so that reads past the end are caught.
    u_char *mem = (u_char *) malloc(size ? size : 1);
    FUZZ_CHECK(mem != nullptr);
    memcpy(mem, data, size);

    outcome_t pieces = run(mem, mem + size, 1 + size % 11);
    outcome_t whole = run(mem, mem + size, size ? size : 1);

    FUZZ_CHECK(pieces.rc == whole.rc);
    FUZZ_CHECK(pieces.offset == whole.offset);
    FUZZ_CHECK(pieces.records == whole.records);
    FUZZ_CHECK(pieces.digest == whole.digest);

    free(mem);
    return 0;
}
