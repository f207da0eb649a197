// grpc_response_fuzz.cpp -- feeds arbitrary bytes to the gRPC module's
// frame reader as the upstream framework would: the header phase through
// r->upstream's process_header (control frames, 1xx blocks, the response
// header block), then the body phase through its input filter (DATA,
// trailers, control frames), over a fake upstream connection.
//
// A configuration with one gRPC location (a small grpc_buffer_size, so
// that both bounds are reached) is loaded once; each input gets a fresh
// request over its own pool. The bytes arrive in pieces whose size is
// taken from the first input byte and are copied into the upstream buffer
// where the framework would read them, which the reader may move back to
// its start. Beyond not crashing, the contracts the framework relies on
// are checked: the buffer's position stays inside what was received, the
// body pieces handed on lie inside the buffer, and the trailers kept stay
// within the configured bound.
#include "core/zlv_core.h"
#include "event/zlv_event_posted.h"
#include "http/zlv_http.h"
#include "http/upstream/zlv_http_grpc_module.h"
#include "zlv_fuzz_http.h"

#include <cstring>

namespace {

constexpr size_t buffer_size = 1024;

bool
setup()
{
    zlv_queue_init(&zlv_posted_events);

    return zlv_fuzz_http::load("grpc", "http {\n server {\n  listen 127.0.0.1:18098;\n"
                                       "  location / { grpc_pass 127.0.0.1:9;"
                                       " grpc_buffer_size 1k; }\n"
                                       " }\n}\n");
}

// Copies up to `step` more input bytes to the buffer's end; how many.
size_t
feed(zlv_buf_t *b, const u_char *&in, const u_char *end, size_t step)
{
    size_t n = (size_t) (end - in);
    n = n < step ? n : step;
    size_t room = (size_t) (b->end - b->last);
    n = n < room ? n : room;
    memcpy(b->last, in, n);
    in += n;
    return n;
}

void
run(const uint8_t *data, size_t size)
{
    zlv_pool_t *pool = zlv_create_pool(4096, &fuzz_log);
    zlv_pool_t *conn_pool = zlv_create_pool(256, &fuzz_log);
    FUZZ_CHECK(pool != nullptr && conn_pool != nullptr);

    size_t step = (data[0] % 32) + 1;
    const u_char *in = data + 1;
    const u_char *end = data + size;

    zlv_http_request_t *r = zlv_fuzz_http::request(pool);
    r->method = ZLV_HTTP_POST;
    r->request_body_no_buffering = 1;
    FUZZ_CHECK(zlv_http_grpc_prepare(r) == ZLV_OK);

    zlv_http_upstream_t *u = r->upstream;
    u->state = (zlv_http_upstream_state_t *) zlv_pcalloc(pool, sizeof(zlv_http_upstream_state_t));
    FUZZ_CHECK(zlv_http_upstream_clear_headers(r, u) == ZLV_OK);

    zlv_event_t rev{}, wev{};
    zlv_connection_t pc{};
    pc.log = &fuzz_log;
    pc.pool = conn_pool;
    pc.read = &rev;
    pc.write = &wev;
    rev.data = &pc;
    wev.data = &pc;
    rev.log = &fuzz_log;
    wev.log = &fuzz_log;
    u->peer.connection = &pc;

    // an exact-size buffer, as the framework allocates it
    auto *mem = (u_char *) malloc(buffer_size);
    zlv_buf_t *b = &u->buffer;
    b->start = mem;
    b->pos = mem;
    b->last = mem;
    b->end = mem + buffer_size;
    b->temporary = 1;

    zlv_int_t rc = ZLV_AGAIN;

    while (rc == ZLV_AGAIN && in < end) {
        size_t n = feed(b, in, end, step);
        if (n == 0) {
            break; // too big a header for the buffer
        }
        b->last += n;

        rc = u->process_header(r);

        FUZZ_CHECK(b->pos >= b->start && b->pos <= b->last && b->last <= b->end);
    }

    if (rc == ZLV_OK && u->input_filter_init(u->input_filter_ctx) == ZLV_OK) {
        // what the header phase left in the buffer comes first
        ssize_t left = b->last - b->pos;
        b->last = b->pos;
        rc = left ? u->input_filter(u->input_filter_ctx, left) : ZLV_AGAIN;

        while (rc != ZLV_ERROR) {
            for (zlv_chain_t *cl = u->out_bufs; cl; cl = cl->next) {
                FUZZ_CHECK(cl->buf->pos >= b->start && cl->buf->last <= b->last);
                FUZZ_CHECK(cl->buf->pos <= cl->buf->last);
            }

            if (in == end) {
                break;
            }

            // all handed on was sent: the framework reads at the start again
            u->out_bufs = nullptr;
            b->pos = b->start;
            b->last = b->start;

            size_t n = feed(b, in, end, step);
            rc = u->input_filter(u->input_filter_ctx, (ssize_t) n);
        }

        if (rc != ZLV_ERROR) {
            size_t kept = 0;
            for (zlv_list_part_t *part = &u->headers_in.trailers.part; part; part = part->next) {
                auto *h = (zlv_http_header_elt_t *) part->elts;
                for (zlv_uint_t i = 0; i < part->nelts; i++) {
                    kept += h[i].key.len + h[i].value.len + 32;
                }
            }
            FUZZ_CHECK(kept <= buffer_size);
        }
    }

    if (rev.posted) {
        zlv_delete_posted_event(&rev);
    }
    if (wev.posted) {
        zlv_delete_posted_event(&wev);
    }

    free(mem);
    zlv_destroy_pool(conn_pool);
    zlv_destroy_pool(pool);
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();

    if (!ready) {
        abort();
    }

    if (size < 1) {
        return 0;
    }

    run(data, size);

    return 0;
}
