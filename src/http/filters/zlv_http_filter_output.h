// zlv_http_filter_output.h -- the output side shared by the body filters
// that build their own output from buffer records (ssi, sub).
//
// Such a filter links the records it fills at `*last_out`, hands `out` on
// with zlv_http_filter_output(), and keeps what the next steps have not
// consumed in `busy`. A record whose bytes were all sent marks its input
// consumed through its shadow; a memory or file record goes back to
// `free` for reuse, any other one back to the pool.
#pragma once

#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/zlv_http_filter.h"

// The output records of such a filter, part of its request context.
struct zlv_http_filter_out_t {
    zlv_chain_t *out;
    zlv_chain_t **last_out;
    zlv_chain_t *busy;
    zlv_chain_t *free;
};

// An empty output.
void zlv_http_filter_out_init(zlv_http_filter_out_t *o);
// A cleared record from `free` (or new) with `tag`, linked at the end of
// `out`. Null when memory runs out.
zlv_buf_t *zlv_http_filter_out_buf(zlv_pool_t *pool, zlv_http_filter_out_t *o, zlv_buf_tag_t tag);
// Hands `out` to `next` (the filter's next body step), moves it to `busy`
// and recycles the records of `busy` that were consumed; `out` is left
// empty. Then `flag` is set in r->buffered while the filter `held` input
// back, and cleared otherwise. A record linked twice is refused with an
// alert naming the filter (`name`), before anything is handed on.
// The next filter's result, or ZLV_ERROR.
zlv_int_t zlv_http_filter_output(zlv_http_request_t *r, zlv_http_output_body_filter_pt next,
                                 const char *name, zlv_http_filter_out_t *o, bool held,
                                 zlv_uint_t flag);
