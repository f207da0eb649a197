// zlv_http_range_body_filter_module.cpp -- byte ranges in the body chain:
// cuts the body down to the ranges the header step accepted.
//
// One range is cut from any number of buffers as they pass: the context
// keeps the entity position of the next byte, buffers before or after the
// range are marked consumed and dropped, the buffers at the edges are
// trimmed, and the one reaching the range's end becomes the last buffer.
// Several ranges need the whole body in the first buffer (a file or one
// memory block): each part is then a header buffer pair and a buffer of the
// same kind pointing into the input, followed by the closing boundary.
//
// Subtle: buffers that are dropped are marked consumed, so that whoever
// recycles them by size sees them free; the multipart input is not, since
// the part buffers still point into it. A subrequest's part never carries
// the last-buffer mark, only the end of its chain.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_range_filter.h"

namespace {

zlv_int_t zlv_http_range_body_filter_init(zlv_conf_t *cf);

zlv_http_module_t zlv_http_range_body_filter_module_ctx = {
    nullptr,                         // preconfiguration
    zlv_http_range_body_filter_init, // postconfiguration
    nullptr,                         // create main configuration
    nullptr,                         // init main configuration
    nullptr,                         // create server configuration
    nullptr,                         // merge server configuration
    nullptr,                         // create location configuration
    nullptr,                         // merge location configuration
};

zlv_command_t zlv_http_range_body_filter_commands[] = {zlv_null_command};

zlv_http_output_body_filter_pt zlv_http_next_body_filter;

zlv_int_t
zlv_http_range_singlepart_body(zlv_http_request_t *r, zlv_http_range_filter_ctx_t *ctx,
                               zlv_chain_t *in)
{
    auto *range = (zlv_http_range_t *) ctx->ranges.elts;

    zlv_chain_t *out = nullptr;
    zlv_chain_t **ll = &out;

    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        zlv_buf_t *buf = cl->buf;

        zlv_off_t start = ctx->offset;
        zlv_off_t last = ctx->offset + zlv_buf_size(buf);

        ctx->offset = last;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http range body buf: %O-%O",
                      start, last);

        if (zlv_buf_special(buf)) {
            if (range->end <= start) {
                continue;
            }

        } else if (range->end <= start || range->start >= last) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http range body skip");

            if (buf->in_file) {
                buf->file_pos = buf->file_last;
            }

            buf->pos = buf->last;
            buf->sync = 1;

            continue;

        } else {
            if (range->start > start) {
                if (buf->in_file) {
                    buf->file_pos += range->start - start;
                }

                if (zlv_buf_in_memory(buf)) {
                    buf->pos += (size_t) (range->start - start);
                }
            }

            if (range->end <= last) {
                if (buf->in_file) {
                    buf->file_last -= last - range->end;
                }

                if (zlv_buf_in_memory(buf)) {
                    buf->last -= (size_t) (last - range->end);
                }

                buf->last_buf = (r == r->main) ? 1 : 0;
                buf->last_in_chain = 1;
            }
        }

        zlv_chain_t *tl = zlv_alloc_chain_link(r->pool);
        if (tl == nullptr) {
            return ZLV_ERROR;
        }

        tl->buf = buf;
        *ll = tl;
        ll = &tl->next;
    }

    *ll = nullptr;

    // Everything of this call lay outside the range: nothing to pass, and
    // an empty call would be taken below for a push of nothing.
    if (out == nullptr) {
        return ZLV_OK;
    }

    zlv_int_t rc = zlv_http_next_body_filter(r, out);

    while (out) {
        zlv_chain_t *cl = out;
        out = out->next;
        zlv_free_chain(r->pool, cl);
    }

    return rc;
}

// The whole body must be in `in`'s first buffer.
zlv_int_t
zlv_http_range_test_overlapped(zlv_http_request_t *r, zlv_http_range_filter_ctx_t *ctx,
                               zlv_chain_t *in)
{
    if (ctx->offset) {
        goto overlapped;
    }

    {
        zlv_buf_t *buf = in->buf;

        if (!buf->last_buf) {
            zlv_off_t start = ctx->offset;
            zlv_off_t last = ctx->offset + zlv_buf_size(buf);

            auto *range = (zlv_http_range_t *) ctx->ranges.elts;

            for (zlv_uint_t i = 0; i < ctx->ranges.nelts; i++) {
                if (start > range[i].start || last < range[i].end) {
                    goto overlapped;
                }
            }
        }

        ctx->offset = zlv_buf_size(buf);

        return ZLV_OK;
    }

overlapped:

    zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "range in overlapped buffers");

    return ZLV_ERROR;
}

zlv_chain_t *
zlv_http_range_memory_link(zlv_http_request_t *r, zlv_str_t *text)
{
    zlv_buf_t *b = zlv_calloc_buf(r->pool);
    if (b == nullptr) {
        return nullptr;
    }

    b->memory = 1;
    b->pos = text->data;
    b->last = text->data + text->len;

    zlv_chain_t *cl = zlv_alloc_chain_link(r->pool);
    if (cl == nullptr) {
        return nullptr;
    }

    cl->buf = b;
    cl->next = nullptr;

    return cl;
}

zlv_int_t
zlv_http_range_multipart_body(zlv_http_request_t *r, zlv_http_range_filter_ctx_t *ctx,
                              zlv_chain_t *in)
{
    zlv_buf_t *buf = in->buf;
    zlv_off_t base = ctx->offset;

    if (zlv_http_range_test_overlapped(r, ctx, in) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Entity positions below are relative to the first byte of `buf`.
    assert(base == 0);

    zlv_chain_t *out = nullptr;
    zlv_chain_t **ll = &out;

    auto *range = (zlv_http_range_t *) ctx->ranges.elts;

    for (zlv_uint_t i = 0; i < ctx->ranges.nelts; i++) {
        zlv_chain_t *hcl = zlv_http_range_memory_link(r, &ctx->boundary_header);
        if (hcl == nullptr) {
            return ZLV_ERROR;
        }

        *ll = hcl;
        ll = &hcl->next;

        zlv_chain_t *rcl = zlv_http_range_memory_link(r, &range[i].content);
        if (rcl == nullptr) {
            return ZLV_ERROR;
        }

        *ll = rcl;
        ll = &rcl->next;

        zlv_buf_t *b = zlv_calloc_buf(r->pool);
        if (b == nullptr) {
            return ZLV_ERROR;
        }

        b->in_file = buf->in_file;
        b->temporary = buf->temporary;
        b->memory = buf->memory;
        b->mmap = buf->mmap;
        b->file = buf->file;

        if (buf->in_file) {
            b->file_pos = buf->file_pos + range[i].start - base;
            b->file_last = buf->file_pos + range[i].end - base;
        }

        if (zlv_buf_in_memory(buf)) {
            b->pos = buf->pos + (size_t) (range[i].start - base);
            b->last = buf->pos + (size_t) (range[i].end - base);
        }

        zlv_chain_t *dcl = zlv_alloc_chain_link(r->pool);
        if (dcl == nullptr) {
            return ZLV_ERROR;
        }

        dcl->buf = b;
        *ll = dcl;
        ll = &dcl->next;
    }

    // CRLF "--" boundary "--" CRLF: the boundary is taken from the part
    // header, which begins with CRLF "--" and the boundary.
    zlv_buf_t *b = zlv_create_temp_buf(r->pool, ZLV_HTTP_RANGE_CLOSE_LEN);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    constexpr size_t head = sizeof(CRLF "--") - 1 + ZLV_HTTP_RANGE_BOUNDARY_LEN;
    assert(ctx->boundary_header.len >= head);

    b->last = zlv_cpymem(b->last, ctx->boundary_header.data, head);
    b->last = zlv_cpymem(b->last, "--" CRLF, sizeof("--" CRLF) - 1);

    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    zlv_chain_t *ccl = zlv_alloc_chain_link(r->pool);
    if (ccl == nullptr) {
        return ZLV_ERROR;
    }

    ccl->buf = b;
    ccl->next = nullptr;
    *ll = ccl;

    return zlv_http_next_body_filter(r, out);
}

zlv_int_t
zlv_http_range_body_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    if (in == nullptr) {
        return zlv_http_next_body_filter(r, in);
    }

    auto *ctx = (zlv_http_range_filter_ctx_t *) zlv_http_get_module_ctx(
        r, zlv_http_range_body_filter_module);

    if (ctx == nullptr) {
        return zlv_http_next_body_filter(r, in);
    }

    if (ctx->ranges.nelts == 1) {
        return zlv_http_range_singlepart_body(r, ctx, in);
    }

    // A flush or similar mark before the body goes on as it is.
    if (zlv_buf_special(in->buf)) {
        return zlv_http_next_body_filter(r, in);
    }

    return zlv_http_range_multipart_body(r, ctx, in);
}

zlv_int_t
zlv_http_range_body_filter_init(zlv_conf_t *cf)
{
    zlv_http_next_body_filter = zlv_http_top_body_filter;
    zlv_http_top_body_filter = zlv_http_range_body_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_range_body_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_range_body_filter_module_ctx,
    zlv_http_range_body_filter_commands,
    ZLV_HTTP_MODULE,
    nullptr, // init_master
    nullptr, // init_module
    nullptr, // init_process
    nullptr, // init_thread
    nullptr, // exit_thread
    nullptr, // exit_process
    nullptr, // exit_master
    ZLV_MODULE_V1_PADDING,
};
