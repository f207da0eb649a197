// ssl_ocsp_parse_fuzz.cpp -- feeds arbitrary bytes to the reader of an OCSP
// responder's HTTP answer (status line, header lines, Content-Type check,
// body), in pieces whose size the first byte chooses, each piece ending a
// buffer exactly where its bytes end.
//
// Beyond not crashing: every call consumes what it was given, the status
// has three digits, the positions it keeps lie inside the bytes read, and
// once the headers ended the body starts within them, after the last
// header line's name and value. A broken contract aborts.
#include "event/zlv_event_openssl.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

#define FUZZ_CHECK(cond)                                                         \
    do {                                                                         \
        if (!(cond)) {                                                           \
            fprintf(stderr, "contract broken: %s (line %d)\n", #cond, __LINE__); \
            abort();                                                             \
        }                                                                        \
    } while (0)

zlv_log_t fuzz_log;

bool
inside(const u_char *p, const u_char *start, const u_char *last)
{
    return p == nullptr || (p >= start && p <= last);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }

    size_t step = (data[0] % 16) + 1;
    data++;
    size--;

    // One buffer as the exchange has it, of exactly the input's size.
    std::unique_ptr<u_char[]> buf(new u_char[size ? size : 1]);
    std::memcpy(buf.get(), data, size);

    zlv_ssl_ocsp_http_t h;
    std::memset(&h, 0, sizeof(h));

    u_char *pos = buf.get();

    for (size_t end = 0; end < size;) {
        end = end + step < size ? end + step : size;
        u_char *last = buf.get() + end;

        if (zlv_ssl_ocsp_parse(&h, &pos, last, &fuzz_log) == ZLV_ERROR) {
            return 0;
        }

        FUZZ_CHECK(pos == last);
        FUZZ_CHECK(h.http_status < 1000);
        FUZZ_CHECK(inside(h.status_start, buf.get(), last));
        FUZZ_CHECK(inside(h.name_start, buf.get(), last) && inside(h.value_end, buf.get(), last));

        if (h.step == 2) {
            FUZZ_CHECK(h.status_digits == 3);
            FUZZ_CHECK(inside(h.body, buf.get(), last));

            // The last header line, if any, is whole: name, then value.
            FUZZ_CHECK(h.name_start == nullptr
                       || (h.name_start < h.name_end && h.name_end <= h.value_start
                           && h.value_start <= h.value_end && h.value_end < h.body));
        }
    }

    return 0;
}
