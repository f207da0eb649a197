// zlv_http_range_header_filter_module.cpp -- byte ranges in the header
// chain: the Range header of a 200 response of known length becomes a 206
// with one Content-Range, a 206 multipart/byteranges response, a 416, or is
// ignored, and a response sent whole announces "Accept-Ranges: bytes".
//
// Only responses whose content handler allowed it (`allow_ranges`) are
// cut; the filters that change a body clear that flag. `max_ranges` 0 turns
// ranges and their announcement off; a request with more ranges than
// allowed, or whose ranges add up to more than the entity (overlaps), gets
// the whole response rather than an error, and so does an If-Range that
// does not match the response's ETag (byte for byte) or Last-Modified time.
//
// Subtle: the list itself is read by zlv_http_range_parse, which checks
// every number and the running total against overflow; a multipart
// response's Content-Length is computed exactly from the part headers
// built here, so the body step must write just those bytes. A 416 is
// returned to the caller of the header chain, which then sends the error
// page (with the Content-Range line kept).
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_range_filter.h"

namespace {

zlv_int_t zlv_http_range_header_filter_init(zlv_conf_t *cf);

zlv_http_module_t zlv_http_range_header_filter_module_ctx = {
    nullptr,                           // preconfiguration
    zlv_http_range_header_filter_init, // postconfiguration
    nullptr,                           // create main configuration
    nullptr,                           // init main configuration
    nullptr,                           // create server configuration
    nullptr,                           // merge server configuration
    nullptr,                           // create location configuration
    nullptr,                           // merge location configuration
};

zlv_command_t zlv_http_range_header_filter_commands[] = {zlv_null_command};

zlv_http_output_header_filter_pt zlv_http_next_header_filter;

// A new, empty Content-Range line of the response (none without memory);
// an earlier one is left out of the output.
zlv_http_header_elt_t *
zlv_http_range_content_range(zlv_http_request_t *r)
{
    if (r->headers_out.content_range) {
        r->headers_out.content_range->hash = 0;
        r->headers_out.content_range = nullptr;
    }

    auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (h == nullptr) {
        return nullptr;
    }

    h->hash = 1;
    h->next = nullptr;
    h->lowcase_key = nullptr;
    zlv_str_set(&h->key, "Content-Range");
    h->value.len = 0;
    h->value.data = nullptr;

    r->headers_out.content_range = h;

    return h;
}

inline void
zlv_http_range_drop_length(zlv_http_request_t *r)
{
    if (r->headers_out.content_length) {
        r->headers_out.content_length->hash = 0;
        r->headers_out.content_length = nullptr;
    }
}

zlv_int_t
zlv_http_range_singlepart_header(zlv_http_request_t *r, zlv_http_range_filter_ctx_t *ctx)
{
    if (r != r->main) {
        return zlv_http_next_header_filter(r);
    }

    zlv_http_header_elt_t *h = zlv_http_range_content_range(r);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    h->value.data = (u_char *) zlv_pnalloc(r->pool, sizeof("bytes -/") - 1 + 3 * ZLV_INT64_LEN + 1);
    if (h->value.data == nullptr) {
        h->hash = 0;
        r->headers_out.content_range = nullptr;
        return ZLV_ERROR;
    }

    auto *range = (zlv_http_range_t *) ctx->ranges.elts;

    u_char *p = zlv_sprintf(h->value.data, "bytes %O-%O/%O%Z", range->start, range->end - 1,
                            r->headers_out.content_length_n);
    h->value.len = (size_t) (p - 1 - h->value.data);

    r->headers_out.content_length_n = range->end - range->start;
    r->headers_out.content_offset = range->start;

    zlv_http_range_drop_length(r);

    return zlv_http_next_header_filter(r);
}

zlv_int_t
zlv_http_range_multipart_header(zlv_http_request_t *r, zlv_http_range_filter_ctx_t *ctx)
{
    zlv_http_headers_out_t *out = &r->headers_out;

    size_t len = sizeof(CRLF "--") - 1 + ZLV_HTTP_RANGE_BOUNDARY_LEN + sizeof(CRLF "Content-Type: ")
                 - 1 + out->content_type.len + sizeof("; charset=") - 1 + out->charset.len
                 + sizeof(CRLF "Content-Range: bytes ") - 1 + 1;

    ctx->boundary_header.data = (u_char *) zlv_pnalloc(r->pool, len);
    if (ctx->boundary_header.data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_atomic_uint_t boundary = zlv_next_temp_number(0);
    u_char *p;

    // Each part repeats the type the whole response would have had.
    if (out->content_type.len) {
        if (out->content_type_len == out->content_type.len && out->charset.len) {
            p = zlv_sprintf(ctx->boundary_header.data,
                            CRLF "--%0muA" CRLF "Content-Type: %V; charset=%V" CRLF
                                 "Content-Range: bytes ",
                            boundary, &out->content_type, &out->charset);
        } else {
            p = zlv_sprintf(ctx->boundary_header.data,
                            CRLF "--%0muA" CRLF "Content-Type: %V" CRLF "Content-Range: bytes ",
                            boundary, &out->content_type);
        }

    } else {
        p = zlv_sprintf(ctx->boundary_header.data, CRLF "--%0muA" CRLF "Content-Range: bytes ",
                        boundary);
    }

    ctx->boundary_header.len = (size_t) (p - ctx->boundary_header.data);

    size_t tlen = sizeof("multipart/byteranges; boundary=") - 1 + ZLV_HTTP_RANGE_BOUNDARY_LEN;

    out->content_type.data = (u_char *) zlv_pnalloc(r->pool, tlen + 1);
    if (out->content_type.data == nullptr) {
        return ZLV_ERROR;
    }

    p = zlv_sprintf(out->content_type.data, "multipart/byteranges; boundary=%0muA%Z", boundary);
    out->content_type.len = (size_t) (p - 1 - out->content_type.data);
    out->content_type_len = out->content_type.len;
    out->content_type_lowcase = nullptr;
    out->content_type_hash = 0;

    // The charset went into the parts.
    out->charset.len = 0;

    zlv_off_t total = ZLV_HTTP_RANGE_CLOSE_LEN;
    zlv_off_t content_length = out->content_length_n;

    auto *range = (zlv_http_range_t *) ctx->ranges.elts;

    for (zlv_uint_t i = 0; i < ctx->ranges.nelts; i++) {
        range[i].content.data =
            (u_char *) zlv_pnalloc(r->pool, 3 * ZLV_INT64_LEN + sizeof("-/" CRLF CRLF) - 1);
        if (range[i].content.data == nullptr) {
            return ZLV_ERROR;
        }

        p = zlv_sprintf(range[i].content.data, "%O-%O/%O" CRLF CRLF, range[i].start,
                        range[i].end - 1, content_length);
        range[i].content.len = (size_t) (p - range[i].content.data);

        total += (zlv_off_t) (ctx->boundary_header.len + range[i].content.len)
                 + (range[i].end - range[i].start);
    }

    out->content_length_n = total;

    zlv_http_range_drop_length(r);

    if (out->content_range) {
        out->content_range->hash = 0;
        out->content_range = nullptr;
    }

    return zlv_http_next_header_filter(r);
}

zlv_int_t
zlv_http_range_not_satisfiable(zlv_http_request_t *r)
{
    r->headers_out.status = ZLV_HTTP_RANGE_NOT_SATISFIABLE;

    zlv_http_header_elt_t *h = zlv_http_range_content_range(r);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    h->value.data = (u_char *) zlv_pnalloc(r->pool, sizeof("bytes */") - 1 + ZLV_INT64_LEN + 1);
    if (h->value.data == nullptr) {
        h->hash = 0;
        r->headers_out.content_range = nullptr;
        return ZLV_ERROR;
    }

    u_char *p = zlv_sprintf(h->value.data, "bytes */%O%Z", r->headers_out.content_length_n);
    h->value.len = (size_t) (p - 1 - h->value.data);

    r->headers_out.content_length_n = -1;
    zlv_http_range_drop_length(r);

    return ZLV_HTTP_RANGE_NOT_SATISFIABLE;
}

// 1 when If-Range lets the ranges apply: an entity tag equal to the
// response's, or a date equal to its Last-Modified time.
bool
zlv_http_range_if_range(zlv_http_request_t *r)
{
    zlv_str_t *if_range = &r->headers_in.if_range->value;

    if (if_range->len >= 2 && if_range->data[if_range->len - 1] == '"') {
        if (r->headers_out.etag == nullptr) {
            return false;
        }

        zlv_str_t *etag = &r->headers_out.etag->value;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http ir:%V etag:%V", if_range,
                      etag);

        return if_range->len == etag->len && zlv_memcmp(if_range->data, etag->data, etag->len) == 0;
    }

    if (r->headers_out.last_modified_time == (zlv_time_t) -1) {
        return false;
    }

    zlv_time_t t = zlv_parse_http_time(if_range->data, if_range->len);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http ir:%T lm:%T", t,
                  r->headers_out.last_modified_time);

    return t == r->headers_out.last_modified_time;
}

zlv_int_t
zlv_http_range_header_filter(zlv_http_request_t *r)
{
    if (r->http_version < ZLV_HTTP_VERSION_10 || r->headers_out.status != ZLV_HTTP_OK
        || (r != r->main && !r->subrequest_ranges) || r->headers_out.content_length_n == -1
        || !r->allow_ranges)
    {
        return zlv_http_next_header_filter(r);
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    if (clcf->max_ranges == 0) {
        return zlv_http_next_header_filter(r);
    }

    zlv_http_header_elt_t *range = r->headers_in.range;

    if (range == nullptr || zlv_http_range_list(&range->value) == nullptr) {
        goto next_filter;
    }

    if (r->headers_in.if_range && !zlv_http_range_if_range(r)) {
        goto next_filter;
    }

    {
        auto *ctx = (zlv_http_range_filter_ctx_t *) zlv_pcalloc(
            r->pool, sizeof(zlv_http_range_filter_ctx_t));
        if (ctx == nullptr) {
            return ZLV_ERROR;
        }

        ctx->offset = r->headers_out.content_offset;

        zlv_uint_t ranges = r->single_range ? 1 : clcf->max_ranges;

        zlv_int_t rc;
        auto *mctx = (zlv_http_range_filter_ctx_t *) zlv_http_get_module_ctx(
            r->main, zlv_http_range_body_filter_module);

        if (r != r->main && mctx) {
            // The main request's ranges, already checked against the length.
            ctx->ranges = mctx->ranges;
            rc = ZLV_OK;

        } else {
            if (zlv_array_init(&ctx->ranges, r->pool, 1, sizeof(zlv_http_range_t)) != ZLV_OK) {
                return ZLV_ERROR;
            }

            rc = zlv_http_range_parse(&range->value, r->headers_out.content_length_n, ranges,
                                      &ctx->ranges);
        }

        switch (rc) {
        case ZLV_OK:
            zlv_http_set_ctx(r, ctx, zlv_http_range_body_filter_module);

            r->headers_out.status = ZLV_HTTP_PARTIAL_CONTENT;
            r->headers_out.status_line.len = 0;

            if (ctx->ranges.nelts == 1) {
                return zlv_http_range_singlepart_header(r, ctx);
            }

            return zlv_http_range_multipart_header(r, ctx);

        case ZLV_HTTP_RANGE_NOT_SATISFIABLE:
            return zlv_http_range_not_satisfiable(r);

        case ZLV_ERROR:
            return ZLV_ERROR;

        default:
            // ZLV_DECLINED: the whole response.
            break;
        }
    }

next_filter :

{
    auto *h = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (h == nullptr) {
        return ZLV_ERROR;
    }

    h->hash = 1;
    h->next = nullptr;
    h->lowcase_key = nullptr;
    zlv_str_set(&h->key, "Accept-Ranges");
    zlv_str_set(&h->value, "bytes");

    r->headers_out.accept_ranges = h;
}

    return zlv_http_next_header_filter(r);
}

zlv_int_t
zlv_http_range_header_filter_init(zlv_conf_t *cf)
{
    zlv_http_next_header_filter = zlv_http_top_header_filter;
    zlv_http_top_header_filter = zlv_http_range_header_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_range_header_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_range_header_filter_module_ctx,
    zlv_http_range_header_filter_commands,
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
