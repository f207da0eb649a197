// http_parse_fuzz.cpp -- feeds arbitrary bytes through the HTTP/1.x parsers
// as request reading would: the request line, then the header lines over
// what follows it, then the chunked-body parser over what follows the
// header; the status-line parser gets the whole input on its own record.
//
// Each input gets a fresh small request record and pool. The bytes arrive
// in pieces (a step derived from the input size) so that the parsers'
// resumption is exercised, not only the one-call path. Beyond not crashing,
// every result is checked against the parsers' contracts: recorded pointers
// lie inside the consumed bytes and in order, header values hold no NUL or
// CR, the path decoder stays inside the buffer request reading would give
// it. A broken contract aborts, which the fuzzer reports as a crash.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "zlv_fuzz.h"

#include <cstdlib>

namespace {

// Parses with the window [b->pos, b->last) growing by `step` bytes each
// time the parser asks for more, up to `end`.
template <typename F>
zlv_int_t
incremental(zlv_buf_t *b, u_char *end, size_t step, F parse)
{
    b->last = b->pos;
    for (;;) {
        b->last = (size_t) (end - b->last) > step ? b->last + step : end;
        zlv_int_t rc = parse();
        if (rc != ZLV_AGAIN || b->last == end) {
            return rc;
        }
        FUZZ_CHECK(b->pos == b->last);
    }
}

void
check_request_line(zlv_http_request_t *r, zlv_buf_t *b, u_char *start)
{
    FUZZ_CHECK(r->state == 0);
    FUZZ_CHECK(r->request_start >= start && r->request_start <= r->method_end);
    FUZZ_CHECK(r->method_end < r->uri_start && r->uri_start < r->uri_end);
    FUZZ_CHECK(r->uri_end <= r->request_end && r->request_end < b->pos);
    FUZZ_CHECK(b->pos <= b->last);
    FUZZ_CHECK(b->pos[-1] == LF);

    if (r->args_start) {
        FUZZ_CHECK(r->args_start > r->uri_start && r->args_start <= r->uri_end);
    }
    if (r->uri_ext && !r->complex_uri && !r->quoted_uri) {
        FUZZ_CHECK(r->uri_ext > r->uri_start && r->uri_ext <= r->uri_end);
    }
    if (r->schema_start) {
        FUZZ_CHECK(r->schema_start < r->schema_end && r->schema_end < r->uri_end);
    }
    if (r->host_start) {
        FUZZ_CHECK(r->host_start <= r->host_end && r->host_end <= r->request_end);
    }
    if (r->http_protocol.data) {
        FUZZ_CHECK(r->http_protocol.data > r->uri_end && r->http_protocol.data < r->request_end);
        FUZZ_CHECK(r->http_version >= 1000 && r->http_version <= 1999);
    } else {
        FUZZ_CHECK(r->http_version == ZLV_HTTP_VERSION_9);
    }
}

// Decodes the path into a buffer sized exactly as request reading sizes it.
void
decode_path(zlv_http_request_t *r)
{
    size_t len = r->args_start ? r->args_start - 1 - r->uri_start : r->uri_end - r->uri_start;
    if (r->empty_path_in_uri) {
        len++;
    }

    u_char *out = (u_char *) malloc(len ? len : 1);
    FUZZ_CHECK(out != nullptr);
    r->uri.data = out;

    zlv_int_t rc = zlv_http_parse_complex_uri(r, (len & 1) != 0);
    FUZZ_CHECK(rc == ZLV_OK || rc == ZLV_HTTP_PARSE_INVALID_REQUEST);

    if (rc == ZLV_OK) {
        FUZZ_CHECK(r->uri.len <= len);
        if (r->exten.data) {
            FUZZ_CHECK(r->exten.data >= out && r->exten.data + r->exten.len <= out + r->uri.len);
        }

        // What a module would redirect to must pass the unsafe check or be
        // refused, never crash it.
        zlv_str_t uri = r->uri, args{};
        zlv_int_t urc = zlv_http_parse_unsafe_uri(r, &uri, &args, 0);
        FUZZ_CHECK(urc == ZLV_OK || urc == ZLV_ERROR);
    }

    free(out);
    r->uri = zlv_null_string;
}

void
check_header_line(zlv_http_request_t *r, zlv_buf_t *b)
{
    FUZZ_CHECK(r->state == 0);
    FUZZ_CHECK(r->header_name_start < r->header_name_end);
    FUZZ_CHECK(r->header_name_end < r->header_start);
    FUZZ_CHECK(r->header_start <= r->header_end && r->header_end < b->pos);
    FUZZ_CHECK(b->pos[-1] == LF);
    FUZZ_CHECK(r->lowcase_index < ZLV_HTTP_LC_HEADER_LEN);

    for (u_char *p = r->header_name_start; p < r->header_name_end; p++) {
        FUZZ_CHECK(*p > 0x20 && *p != 0x7f && *p != ':');
    }
    for (u_char *p = r->header_start; p < r->header_end; p++) {
        FUZZ_CHECK(*p != '\0' && *p != CR && *p != LF);
    }
}

void
run_chunked(zlv_http_request_t *r, zlv_buf_t *b, u_char *end, size_t step)
{
    zlv_http_chunked_t ctx{};

    for (;;) {
        zlv_int_t rc =
            incremental(b, end, step, [&] { return zlv_http_parse_chunked(r, b, &ctx); });

        if (rc == ZLV_OK) {
            FUZZ_CHECK(ctx.size > 0 && b->pos < b->last);
            size_t n = zlv_min((size_t) ctx.size, (size_t) (end - b->pos));
            b->pos += n;
            ctx.size -= n;
            if (b->pos == end) {
                return;
            }
            continue;
        }

        FUZZ_CHECK(rc == ZLV_DONE || rc == ZLV_AGAIN || rc == ZLV_ERROR);
        if (rc == ZLV_AGAIN) {
            FUZZ_CHECK(ctx.length > 0);
        }
        return;
    }
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    zlv_fuzz_init_conn();

    // An exact-size copy, so that reads past the end are caught.
    u_char *mem = (u_char *) malloc(size ? size : 1);
    FUZZ_CHECK(mem != nullptr);
    memcpy(mem, data, size);
    u_char *end = mem + size;
    size_t step = 1 + size % 13;

    zlv_pool_t *pool = zlv_create_pool(1024, &fuzz_log);
    FUZZ_CHECK(pool != nullptr);

    // An upstream's first line, on a record of its own.
    {
        auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
        r->connection = &fuzz_conn;
        r->pool = pool;
        zlv_http_status_t status{};
        zlv_buf_t b{};
        b.start = b.pos = mem;
        b.end = end;
        zlv_int_t rc =
            incremental(&b, end, step, [&] { return zlv_http_parse_status_line(r, &b, &status); });
        if (rc == ZLV_OK) {
            FUZZ_CHECK(status.line_start == mem && status.start < status.end && status.end < b.pos);
            FUZZ_CHECK(status.code <= 999);
        }
    }

    auto *r = (zlv_http_request_t *) zlv_pcalloc(pool, sizeof(zlv_http_request_t));
    r->connection = &fuzz_conn;
    r->pool = pool;
    r->method = ZLV_HTTP_UNKNOWN;

    zlv_buf_t b{};
    b.start = b.pos = mem;
    b.end = end;
    b.temporary = 1;

    zlv_int_t rc = incremental(&b, end, step, [&] { return zlv_http_parse_request_line(r, &b); });

    if (rc == ZLV_OK) {
        check_request_line(r, &b, mem);

        if (r->complex_uri || r->quoted_uri || r->empty_path_in_uri) {
            decode_path(r);
        }

        // The header lines; the upstream flag (from the size) lets the
        // stray-status-line skip run too.
        zlv_uint_t underscores = size & 1;
        r->upstream = (size & 2) ? reinterpret_cast<zlv_http_upstream_t *>(&fuzz_conn) : nullptr;

        for (;;) {
            rc = incremental(&b, end, step,
                             [&] { return zlv_http_parse_header_line(r, &b, underscores); });
            if (rc == ZLV_OK) {
                check_header_line(r, &b);
                continue;
            }
            FUZZ_CHECK(rc == ZLV_HTTP_PARSE_HEADER_DONE || rc == ZLV_AGAIN
                       || rc == ZLV_HTTP_PARSE_INVALID_HEADER);
            if (rc == ZLV_HTTP_PARSE_INVALID_HEADER) {
                FUZZ_CHECK(r->header_end == b.pos && b.pos < end);
            }
            break;
        }

        if (rc == ZLV_HTTP_PARSE_HEADER_DONE && b.pos < end) {
            run_chunked(r, &b, end, step);
        }

    } else {
        FUZZ_CHECK(
            rc == ZLV_AGAIN
            || (rc >= ZLV_HTTP_PARSE_INVALID_METHOD && rc <= ZLV_HTTP_PARSE_INVALID_09_METHOD));
    }

    zlv_destroy_pool(pool);
    free(mem);
    return 0;
}
