// range_fuzz.cpp -- feeds arbitrary Range header values to the one reader of
// byte-range lists, as the range filter calls it (over an entity length,
// with a most number of ranges) and as the slice filter reads a value's
// first range as written.
//
// An input is "<max> <length>" LF and then the header value; without that
// first line the whole input is the value, over a length derived from the
// input size. Beyond not crashing, the ranges handed back must lie inside
// the entity, in no more than `max` ranges and no more bytes together than
// the entity; one open or closed range that starts inside the entity must
// read as exactly that range through both entry points.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_range_filter.h"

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

// A decimal number at *pp, at most 18 digits so that it fits; false when
// there is none.
bool
number(const uint8_t **pp, const uint8_t *end, uint64_t *n)
{
    const uint8_t *p = *pp;
    uint64_t v = 0;
    int digits = 0;

    while (p < end && *p >= '0' && *p <= '9' && digits < 18) {
        v = v * 10 + (*p++ - '0');
        digits++;
    }

    *pp = p;
    *n = v;
    return digits > 0;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zlv_use_stderr = 0;
    fuzz_log.log_level = ZLV_LOG_STDERR;

    const uint8_t *p = data;
    const uint8_t *end = data + size;
    uint64_t max = 1, length = size * 7;

    {
        uint64_t m, l;
        const uint8_t *q = p;

        if (number(&q, end, &m) && q < end && *q++ == ' ' && number(&q, end, &l) && q < end
            && *q == '\n') {
            max = m % 64;
            length = l;
            p = q + 1;
        }
    }

    if (max == 0) {
        // max_ranges 0 never gets here: ranges are off.
        max = 1;
    }

    // An exact-size copy of the value, so that reads past the end are caught.
    size_t len = end - p;
    auto *mem = (u_char *) malloc(len ? len : 1);
    FUZZ_CHECK(mem != nullptr);
    memcpy(mem, p, len);
    zlv_str_t value = {len, mem};

    zlv_pool_t *pool = zlv_create_pool(1024, &fuzz_log);
    FUZZ_CHECK(pool != nullptr);

    zlv_array_t ranges;
    FUZZ_CHECK(zlv_array_init(&ranges, pool, 1, sizeof(zlv_http_range_t)) == ZLV_OK);

    auto elength = (zlv_off_t) length;
    zlv_int_t rc = zlv_http_range_parse(&value, elength, (zlv_uint_t) max, &ranges);

    FUZZ_CHECK(rc == ZLV_OK || rc == ZLV_DECLINED || rc == ZLV_HTTP_RANGE_NOT_SATISFIABLE);

    if (rc == ZLV_OK) {
        FUZZ_CHECK(ranges.nelts >= 1 && ranges.nelts <= max);

        auto *r = (zlv_http_range_t *) ranges.elts;
        zlv_off_t total = 0;

        for (zlv_uint_t i = 0; i < ranges.nelts; i++) {
            FUZZ_CHECK(r[i].start >= 0 && r[i].start < r[i].end && r[i].end <= elength);
            total += r[i].end - r[i].start;
            FUZZ_CHECK(total <= elength);
        }
    }

    // The slice filter's reading of the same value.
    u_char *list = zlv_http_range_list(&value);

    if (list == nullptr) {
        FUZZ_CHECK(rc == ZLV_DECLINED);

    } else {
        FUZZ_CHECK(list > mem && list < mem + len);

        u_char *q = list;
        zlv_off_t first, last;

        if (zlv_http_range_spec(&q, mem + len, &first, &last) == ZLV_OK) {
            FUZZ_CHECK(q >= list && q <= mem + len);
            FUZZ_CHECK(q == mem + len || *q == ',');
            FUZZ_CHECK(first >= -1 && last >= -1 && (first != -1 || last != -1));

            if (q == mem + len && first != -1 && first < elength && (last == -1 || last >= first)) {
                zlv_off_t want_end = (last == -1 || last >= elength) ? elength : last + 1;
                auto *r = (zlv_http_range_t *) ranges.elts;

                FUZZ_CHECK(rc == ZLV_OK && ranges.nelts == 1);
                FUZZ_CHECK(r[0].start == first && r[0].end == want_end);
            }

        } else {
            FUZZ_CHECK(rc == ZLV_HTTP_RANGE_NOT_SATISFIABLE);
        }
    }

    zlv_destroy_pool(pool);
    free(mem);
    return 0;
}
