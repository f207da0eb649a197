// proxy_response_fuzz.cpp -- feeds arbitrary bytes to the proxy module's
// response parser as the upstream framework would: the status line and
// header lines (interim answers included) through r->upstream's
// process_header, then what follows the header through the body input
// filters that the header chose (length, chunked, until close), once
// through the unbuffered filter and once through the event pipe's filter.
//
// A configuration with one proxied location is loaded once; each input
// gets a fresh request record prepared by zlv_http_proxy_prepare over its
// own pool. The bytes arrive in pieces whose size is taken from the first
// input byte, so that the parsers' resumption is exercised. Beyond not
// crashing, results are checked against the contracts the framework relies
// on: the header ends inside the received bytes, a body filter never hands
// on more than it was given nor, with a length, more than the length, and
// the pipe's shadows lie inside the buffers they were cut from.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/upstream/zlv_http_proxy_module.h"
#include "zlv_fuzz_http.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool
setup()
{
    return zlv_fuzz_http::load("proxy", "http {\n server {\n  listen 127.0.0.1:18099;\n"
                                        "  location / { proxy_pass http://127.0.0.1:9; }\n"
                                        " }\n}\n");
}

zlv_http_request_t *
new_request(zlv_pool_t *pool)
{
    zlv_http_request_t *r = zlv_fuzz_http::request(pool);
    FUZZ_CHECK(zlv_http_proxy_prepare(r) == ZLV_OK);

    zlv_http_upstream_t *u = r->upstream;
    u->state = (zlv_http_upstream_state_t *) zlv_pcalloc(pool, sizeof(zlv_http_upstream_state_t));
    FUZZ_CHECK(zlv_http_upstream_clear_headers(r, u) == ZLV_OK);
    return r;
}

// The header through process_header, `step` bytes more at a time; answers
// whether a whole header was accepted, with u->buffer.pos at the body.
bool
parse_header(zlv_http_request_t *r, u_char *data, size_t size, size_t step)
{
    zlv_http_upstream_t *u = r->upstream;

    u->buffer.start = data;
    u->buffer.pos = data;
    u->buffer.last = data;
    u->buffer.end = data + size;
    u->buffer.temporary = 1;

    for (;;) {
        size_t room = u->buffer.end - u->buffer.last;
        u->buffer.last += room < step ? room : step;

        zlv_int_t rc = u->process_header(r);

        FUZZ_CHECK(u->buffer.pos >= u->buffer.start && u->buffer.pos <= u->buffer.last);

        if (rc == ZLV_AGAIN) {
            if (u->buffer.last == u->buffer.end) {
                return false;
            }
            continue;
        }

        return rc == ZLV_OK;
    }
}

void
run(const uint8_t *data, size_t size, bool pipe)
{
    zlv_pool_t *pool = zlv_create_pool(4096, &fuzz_log);
    FUZZ_CHECK(pool != nullptr);

    // One exact-size copy per run, so an over-read shows.
    size_t len = size - 1;
    auto *copy = (u_char *) malloc(len ? len : 1);
    if (len) {
        memcpy(copy, data + 1, len);
    }

    size_t step = (data[0] % 16) + 1;

    zlv_http_request_t *r = new_request(pool);
    zlv_http_upstream_t *u = r->upstream;

    if (parse_header(r, copy, len, step)
        && u->input_filter_init(pipe ? u->pipe->input_ctx : u->input_filter_ctx) == ZLV_OK)
    {
        zlv_off_t length = u->length;
        u_char *end = u->buffer.end;
        u_char *body = u->buffer.pos;

        if (!pipe) {
            u->buffer.last = u->buffer.pos;
            zlv_off_t out = 0;

            while (u->buffer.last < end) {
                size_t n = (size_t) (end - u->buffer.last);
                n = n < step ? n : step;
                u_char *before = u->buffer.last;

                if (u->input_filter(u->input_filter_ctx, (ssize_t) n) != ZLV_OK) {
                    break;
                }

                if (u->buffer.last == before) {
                    u->buffer.last += n;
                }

                for (zlv_chain_t *cl = u->out_bufs; cl; cl = cl->next) {
                    FUZZ_CHECK(cl->buf->pos >= body && cl->buf->last <= u->buffer.last);
                    FUZZ_CHECK(cl->buf->pos <= cl->buf->last);
                    out += cl->buf->last - cl->buf->pos;
                }
                u->out_bufs = nullptr;
            }

            if (!u->headers_in.chunked && length >= 0) {
                FUZZ_CHECK(out <= length);
            }

        } else {
            zlv_event_pipe_t *p = u->pipe;
            p->pool = pool;
            p->log = &fuzz_log;
            p->tag = u->output.tag;
            p->last_in = &p->in;

            std::vector<u_char *> raws;
            for (u_char *at = body; at < end; at += step) {
                size_t n = (size_t) (end - at) < step ? (size_t) (end - at) : step;
                auto *raw = (u_char *) malloc(n);
                memcpy(raw, at, n);
                raws.push_back(raw);

                auto *b = (zlv_buf_t *) zlv_pcalloc(pool, sizeof(zlv_buf_t));
                b->start = raw;
                b->pos = raw;
                b->last = raw + n;
                b->end = raw + n;
                b->temporary = 1;

                if (p->input_filter(p, b) != ZLV_OK) {
                    break;
                }
            }

            for (zlv_chain_t *cl = p->in; cl; cl = cl->next) {
                zlv_buf_t *b = cl->buf;
                FUZZ_CHECK(b->pos <= b->last);
                FUZZ_CHECK(b->pos >= b->start && b->last <= b->end);
            }

            for (u_char *raw : raws) {
                free(raw);
            }
        }
    }

    zlv_destroy_pool(pool);
    free(copy);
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

    run(data, size, false);
    run(data, size, true);

    return 0;
}
