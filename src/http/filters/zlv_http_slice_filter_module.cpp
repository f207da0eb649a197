// zlv_http_slice_filter_module.cpp -- `slice` and $slice_range: a large
// upstream response is fetched in fixed-size byte ranges, so each slice can
// be cached on its own, while the client still sees one response.
//
// The location passes $slice_range upstream (as the Range header, in the
// cache key). Its first evaluation in the main request creates the context
// and names the slice that holds the client's first byte. The header step
// turns each 206 slice answer into the whole-entity view (200, the complete
// length, the slice's offset) so that the range filter below can cut the
// client's own range out of it; the body step, each time a slice has been
// written, starts a clone subrequest for the next one, until the part the
// client needs is complete.
//
// Subtle: the context is shared by the main request and all its slice
// subrequests, so it lives in the main request's pool. A main request whose
// upstream ignored the range (a 200) simply drops the context and passes
// through; a later slice that does so, answers another range or carries a
// different ETag fails the response instead, since its body could not be
// stitched to what was already sent. The last buffer of each slice is
// turned into a sync buffer: only the body step knows when the entity ends.
#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_range_filter.h"

extern zlv_module_t zlv_http_slice_filter_module;

namespace {

struct zlv_http_slice_loc_conf_t {
    size_t size;
};

struct zlv_http_slice_ctx_t {
    zlv_off_t start;        // first byte of the next slice to fetch
    zlv_off_t end;          // one past the last byte the client needs
    zlv_str_t range;        // "bytes=%O-%O" of the current slice
    zlv_str_t etag;         // of the first slice response
    unsigned last : 1;      // the body of the current slice has ended
    unsigned active : 1;    // a slice response was accepted
    zlv_http_request_t *sr; // the subrequest of the current slice
};

// "bytes=" and two offsets of up to 20 digits around a "-".
constexpr size_t ZLV_HTTP_SLICE_RANGE_LEN = sizeof("bytes=-") - 1 + 2 * 20;
static_assert(ZLV_HTTP_SLICE_RANGE_LEN == 47, "room for the widest range text");

struct zlv_http_slice_content_range_t {
    zlv_off_t start;
    zlv_off_t end; // one past the last byte
    zlv_off_t complete_length;
};

zlv_int_t zlv_http_slice_add_variables(zlv_conf_t *cf);
zlv_int_t zlv_http_slice_filter_init(zlv_conf_t *cf);
void *zlv_http_slice_create_conf(zlv_conf_t *cf);
char *zlv_http_slice_merge_conf(zlv_conf_t *cf, void *parent, void *child);

zlv_command_t zlv_http_slice_filter_commands[] = {

    {zlv_string("slice"),
     ZLV_HTTP_MAIN_CONF | ZLV_HTTP_SRV_CONF | ZLV_HTTP_LOC_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_size_slot, ZLV_HTTP_LOC_CONF_OFFSET, offsetof(zlv_http_slice_loc_conf_t, size),
     nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_slice_filter_module_ctx = {
    zlv_http_slice_add_variables, // preconfiguration
    zlv_http_slice_filter_init,   // postconfiguration
    nullptr,                      // create main configuration
    nullptr,                      // init main configuration
    nullptr,                      // create server configuration
    nullptr,                      // merge server configuration
    zlv_http_slice_create_conf,   // create location configuration
    zlv_http_slice_merge_conf,    // merge location configuration
};

zlv_str_t zlv_http_slice_range_name = zlv_string("slice_range");

zlv_http_output_header_filter_pt zlv_http_next_header_filter;
zlv_http_output_body_filter_pt zlv_http_next_body_filter;

constexpr zlv_off_t ZLV_HTTP_SLICE_MAX_OFF = INT64_MAX;

// a + b for non-negative offsets, held at the largest offset: a complete
// length near the limit must not make the slice end wrap around.
inline zlv_off_t
zlv_http_slice_add(zlv_off_t a, zlv_off_t b)
{
    return (a > ZLV_HTTP_SLICE_MAX_OFF - b) ? ZLV_HTTP_SLICE_MAX_OFF : a + b;
}

// "bytes first-last/complete" (or "/*"), spaces allowed around each part.
// ZLV_OK; ZLV_DONE for "*" (no complete length); ZLV_ERROR otherwise.
zlv_int_t
zlv_http_slice_parse_content_range(zlv_http_request_t *r, zlv_http_slice_content_range_t *cr)
{
    zlv_http_header_elt_t *h = r->headers_out.content_range;

    if (h == nullptr || h->value.len < 7 || zlv_strncmp(h->value.data, "bytes ", 6) != 0) {
        return ZLV_ERROR;
    }

    u_char *p = h->value.data + 6;
    u_char *last = h->value.data + h->value.len;

    zlv_off_t start, end, complete;

    p = zlv_http_range_skip_spaces(p, last);
    if (zlv_http_range_number(&p, last, &start) != ZLV_OK) {
        return ZLV_ERROR;
    }

    p = zlv_http_range_skip_spaces(p, last);
    if (p == last || *p++ != '-') {
        return ZLV_ERROR;
    }

    p = zlv_http_range_skip_spaces(p, last);
    if (zlv_http_range_number(&p, last, &end) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // The last byte is inclusive; one past it must still be an offset.
    if (end == ZLV_HTTP_SLICE_MAX_OFF) {
        return ZLV_ERROR;
    }

    end++;

    p = zlv_http_range_skip_spaces(p, last);
    if (p == last || *p++ != '/') {
        return ZLV_ERROR;
    }

    p = zlv_http_range_skip_spaces(p, last);

    if (p < last && *p == '*') {
        return ZLV_DONE;
    }

    if (zlv_http_range_number(&p, last, &complete) != ZLV_OK) {
        return ZLV_ERROR;
    }

    p = zlv_http_range_skip_spaces(p, last);
    if (p != last) {
        return ZLV_ERROR;
    }

    cr->start = start;
    cr->end = end;
    cr->complete_length = complete;

    return ZLV_OK;
}

// The first byte the client asks for, as far as slicing cares: 0 whenever
// the request is not one plain "bytes=N-..." range (If-Range may make the
// whole entity the answer, several ranges or a suffix start anywhere).
zlv_off_t
zlv_http_slice_get_start(zlv_http_request_t *r)
{
    if (r->headers_in.if_range) {
        return 0;
    }

    zlv_http_header_elt_t *h = r->headers_in.range;
    u_char *p = h ? zlv_http_range_list(&h->value) : nullptr;

    if (p == nullptr) {
        return 0;
    }

    // One range, not a suffix; an end before the start is left to the
    // range filter to refuse.
    u_char *end = h->value.data + h->value.len;
    zlv_off_t first, last;

    if (zlv_http_range_spec(&p, end, &first, &last) != ZLV_OK || p != end || first == -1) {
        return 0;
    }

    return first;
}

void
zlv_http_slice_set_range(zlv_http_slice_ctx_t *ctx, zlv_off_t size)
{
    u_char *p = zlv_sprintf(ctx->range.data, "bytes=%O-%O", ctx->start,
                            zlv_http_slice_add(ctx->start, size) - 1);
    ctx->range.len = (size_t) (p - ctx->range.data);
}

zlv_int_t
zlv_http_slice_range_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t)
{
    auto *ctx = (zlv_http_slice_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_slice_filter_module);

    if (ctx == nullptr) {
        auto *slcf = (zlv_http_slice_loc_conf_t *) zlv_http_get_module_loc_conf(
            r, zlv_http_slice_filter_module);

        if (r != r->main || r->headers_out.status || slcf->size == 0) {
            v->not_found = 1;
            return ZLV_OK;
        }

        ctx = (zlv_http_slice_ctx_t *) zlv_pcalloc(r->main->pool, sizeof(zlv_http_slice_ctx_t));
        if (ctx == nullptr) {
            return ZLV_ERROR;
        }

        ctx->range.data = (u_char *) zlv_pnalloc(r->main->pool, ZLV_HTTP_SLICE_RANGE_LEN);
        if (ctx->range.data == nullptr) {
            return ZLV_ERROR;
        }

        zlv_http_set_ctx(r, ctx, zlv_http_slice_filter_module);

        // A slice size too large for an offset cannot name a range; it is
        // kept within bounds so the arithmetic below cannot overflow.
        auto size = (zlv_off_t) zlv_min(slcf->size, (size_t) (ZLV_HTTP_SLICE_MAX_OFF / 2));

        zlv_off_t start = zlv_http_slice_get_start(r);

        ctx->start = size * (start / size);

        zlv_http_slice_set_range(ctx, size);
    }

    v->data = ctx->range.data;
    v->valid = 1;
    v->not_found = 0;
    v->no_cacheable = 1;
    v->escape = 0;
    v->len = ctx->range.len;

    return ZLV_OK;
}

zlv_off_t
zlv_http_slice_size(zlv_http_request_t *r)
{
    auto *slcf =
        (zlv_http_slice_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_slice_filter_module);

    return (zlv_off_t) zlv_min(slcf->size, (size_t) (ZLV_HTTP_SLICE_MAX_OFF / 2));
}

zlv_int_t
zlv_http_slice_header_filter(zlv_http_request_t *r)
{
    auto *ctx = (zlv_http_slice_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_slice_filter_module);

    if (ctx == nullptr) {
        return zlv_http_next_header_filter(r);
    }

    zlv_log_t *log = r->connection->log;

    if (r->headers_out.status != ZLV_HTTP_PARTIAL_CONTENT) {
        if (r == r->main) {
            // The upstream ignored the range: its answer goes out as it is.
            zlv_http_set_ctx(r, nullptr, zlv_http_slice_filter_module);
            return zlv_http_next_header_filter(r);
        }

        zlv_log_error(ZLV_LOG_ERR, log, 0, "unexpected status code %ui in slice response",
                      r->headers_out.status);
        return ZLV_ERROR;
    }

    zlv_http_header_elt_t *etag = r->headers_out.etag;

    if (ctx->etag.len) {
        if (etag == nullptr || etag->value.len != ctx->etag.len
            || zlv_strncmp(etag->value.data, ctx->etag.data, ctx->etag.len) != 0)
        {
            zlv_log_error(ZLV_LOG_ERR, log, 0, "etag mismatch in slice response");
            return ZLV_ERROR;
        }
    }

    if (etag && ctx->etag.len == 0 && etag->value.len) {
        // Kept in the main request's pool: the context outlives this slice.
        ctx->etag.data = (u_char *) zlv_pnalloc(r->main->pool, etag->value.len);
        if (ctx->etag.data == nullptr) {
            return ZLV_ERROR;
        }

        zlv_memcpy(ctx->etag.data, etag->value.data, etag->value.len);
        ctx->etag.len = etag->value.len;
    }

    zlv_http_slice_content_range_t cr;

    zlv_int_t rc = zlv_http_slice_parse_content_range(r, &cr);

    if (rc == ZLV_DONE) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "no complete length in slice response");
        return ZLV_ERROR;
    }

    if (rc != ZLV_OK) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "invalid range in slice response");
        return ZLV_ERROR;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, log, 0, "http slice response range: %O-%O/%O", cr.start,
                  cr.end, cr.complete_length);

    zlv_off_t size = zlv_http_slice_size(r);
    zlv_off_t end = zlv_min(zlv_http_slice_add(ctx->start, size), cr.complete_length);

    if (cr.start != ctx->start || cr.end != end) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "unexpected range in slice response: %O-%O", cr.start,
                      cr.end);
        return ZLV_ERROR;
    }

    ctx->start = end;
    ctx->active = 1;

    r->headers_out.status = ZLV_HTTP_OK;
    r->headers_out.status_line.len = 0;
    r->headers_out.content_length_n = cr.complete_length;
    r->headers_out.content_offset = cr.start;

    if (r->headers_out.content_range) {
        r->headers_out.content_range->hash = 0;
        r->headers_out.content_range = nullptr;
    }

    if (r->headers_out.accept_ranges) {
        r->headers_out.accept_ranges->hash = 0;
        r->headers_out.accept_ranges = nullptr;
    }

    r->allow_ranges = 1;
    r->subrequest_ranges = 1;
    r->single_range = 1;

    rc = zlv_http_next_header_filter(r);

    if (r != r->main) {
        return rc;
    }

    r->preserve_body = 1;

    if (r->headers_out.status == ZLV_HTTP_PARTIAL_CONTENT) {
        // The client asked for a range; slices wholly before it are skipped.
        if (zlv_http_slice_add(ctx->start, size) <= r->headers_out.content_offset) {
            ctx->start = size * (r->headers_out.content_offset / size);
        }

        ctx->end = r->headers_out.content_offset + r->headers_out.content_length_n;

    } else {
        ctx->end = cr.complete_length;
    }

    return rc;
}

zlv_int_t
zlv_http_slice_body_filter(zlv_http_request_t *r, zlv_chain_t *in)
{
    auto *ctx = (zlv_http_slice_ctx_t *) zlv_http_get_module_ctx(r, zlv_http_slice_filter_module);

    if (ctx == nullptr || r != r->main) {
        return zlv_http_next_body_filter(r, in);
    }

    for (zlv_chain_t *cl = in; cl; cl = cl->next) {
        if (cl->buf->last_buf) {
            cl->buf->last_buf = 0;
            cl->buf->last_in_chain = 1;
            cl->buf->sync = 1;
            ctx->last = 1;
        }
    }

    zlv_int_t rc = zlv_http_next_body_filter(r, in);

    if (rc == ZLV_ERROR || !ctx->last) {
        return rc;
    }

    if (ctx->sr && !ctx->sr->done) {
        return rc;
    }

    if (!ctx->active) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0, "missing slice response");
        return ZLV_ERROR;
    }

    if (ctx->start >= ctx->end) {
        zlv_http_set_ctx(r, nullptr, zlv_http_slice_filter_module);
        // A failure to send the end must not read as a complete response.
        return zlv_http_send_special(r, ZLV_HTTP_LAST);
    }

    if (r->buffered) {
        return rc;
    }

    if (zlv_http_subrequest(r, &r->uri, &r->args, &ctx->sr, nullptr, ZLV_HTTP_SUBREQUEST_CLONE)
        != ZLV_OK)
    {
        return ZLV_ERROR;
    }

    zlv_http_set_ctx(ctx->sr, ctx, zlv_http_slice_filter_module);

    zlv_http_slice_set_range(ctx, zlv_http_slice_size(r));
    ctx->active = 0;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http slice subrequest: \"%V\"",
                  &ctx->range);

    return rc;
}

zlv_int_t
zlv_http_slice_add_variables(zlv_conf_t *cf)
{
    zlv_http_variable_t *var = zlv_http_add_variable(cf, &zlv_http_slice_range_name, 0);
    if (var == nullptr) {
        return ZLV_ERROR;
    }

    var->get_handler = zlv_http_slice_range_variable;

    return ZLV_OK;
}

void *
zlv_http_slice_create_conf(zlv_conf_t *cf)
{
    auto *slcf =
        (zlv_http_slice_loc_conf_t *) zlv_palloc(cf->pool, sizeof(zlv_http_slice_loc_conf_t));
    if (slcf == nullptr) {
        return nullptr;
    }

    slcf->size = ZLV_CONF_UNSET_SIZE;

    return slcf;
}

char *
zlv_http_slice_merge_conf(zlv_conf_t *, void *parent, void *child)
{
    auto *prev = (zlv_http_slice_loc_conf_t *) parent;
    auto *conf = (zlv_http_slice_loc_conf_t *) child;

    zlv_conf_merge_size_value(conf->size, prev->size, 0);

    return ZLV_CONF_OK;
}

zlv_int_t
zlv_http_slice_filter_init(zlv_conf_t *cf)
{
    // A slice context exists only where a slice size is set: without the
    // directive the filter passes every response on, out of the chain.
    if (!zlv_module_configured(cf->cycle, &zlv_http_slice_filter_module)) {
        return ZLV_OK;
    }

    zlv_http_next_header_filter = zlv_http_top_header_filter;
    zlv_http_top_header_filter = zlv_http_slice_header_filter;

    zlv_http_next_body_filter = zlv_http_top_body_filter;
    zlv_http_top_body_filter = zlv_http_slice_body_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_slice_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_slice_filter_module_ctx,
    zlv_http_slice_filter_commands,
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
