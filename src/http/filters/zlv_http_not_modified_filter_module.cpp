// zlv_http_not_modified_filter_module.cpp -- answers conditional requests:
// 412 when If-Match (or, without it, If-Unmodified-Since) fails, 304 when
// If-None-Match (or, without it, If-Modified-Since) says the client's copy
// is current.
//
// Only a main request's 200 response is looked at, and only when no module
// asked to leave it alone (`disable_not_modified`). A 412 replaces the
// response through the error-page path before anything is sent; a 304 keeps
// the response's validators (ETag, Last-Modified) but loses its type, length,
// range support and content encoding.
//
// Subtle: If-None-Match compares weakly (a "W/" prefix is ignored on both
// sides), If-Match strongly; an unparsable date counts as earlier than any
// Last-Modified time, so it never yields 304 and always yields 412.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

namespace {

zlv_int_t zlv_http_not_modified_filter_init(zlv_conf_t *cf);

zlv_http_module_t zlv_http_not_modified_filter_module_ctx = {
    nullptr,                           // preconfiguration
    zlv_http_not_modified_filter_init, // postconfiguration
    nullptr,                           // create main configuration
    nullptr,                           // init main configuration
    nullptr,                           // create server configuration
    nullptr,                           // merge server configuration
    nullptr,                           // create location configuration
    nullptr,                           // merge location configuration
};

zlv_command_t zlv_http_not_modified_filter_commands[] = {zlv_null_command};

zlv_http_output_header_filter_pt zlv_http_next_header_filter;

// 1 when the response was not modified since the If-Unmodified-Since date.
zlv_uint_t
zlv_http_test_if_unmodified(zlv_http_request_t *r)
{
    if (r->headers_out.last_modified_time == -1) {
        return 0;
    }

    zlv_str_t *v = &r->headers_in.if_unmodified_since->value;
    zlv_time_t iums = zlv_parse_http_time(v->data, v->len);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http iums:%T lm:%T", iums,
                  r->headers_out.last_modified_time);

    return iums >= r->headers_out.last_modified_time ? 1 : 0;
}

// 1 when the response counts as modified since the If-Modified-Since date.
zlv_uint_t
zlv_http_test_if_modified(zlv_http_request_t *r)
{
    if (r->headers_out.last_modified_time == -1) {
        return 1;
    }

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    if (clcf->if_modified_since == ZLV_HTTP_IMS_OFF) {
        return 1;
    }

    zlv_str_t *v = &r->headers_in.if_modified_since->value;
    zlv_time_t ims = zlv_parse_http_time(v->data, v->len);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http ims:%T lm:%T", ims,
                  r->headers_out.last_modified_time);

    if (ims == r->headers_out.last_modified_time) {
        return 0;
    }

    if (clcf->if_modified_since == ZLV_HTTP_IMS_EXACT || ims < r->headers_out.last_modified_time) {
        return 1;
    }

    return 0;
}

inline bool
zlv_http_weak_prefix(const u_char *p, size_t len)
{
    return len > 2 && p[0] == 'W' && p[1] == '/';
}

// 1 when the response's ETag is in the header's comma-separated list (or
// the list is "*"); with `weak`, "W/" prefixes are ignored on both sides.
zlv_uint_t
zlv_http_test_if_match(zlv_http_request_t *r, zlv_http_header_elt_t *header, zlv_uint_t weak)
{
    zlv_str_t *list = &header->value;

    if (list->len == 1 && list->data[0] == '*') {
        return 1;
    }

    if (r->headers_out.etag == nullptr) {
        return 0;
    }

    zlv_str_t etag = r->headers_out.etag->value;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http im:\"%V\" etag:%V", list, &etag);

    if (weak && zlv_http_weak_prefix(etag.data, etag.len)) {
        etag.len -= 2;
        etag.data += 2;
    }

    u_char *start = list->data;
    u_char *end = list->data + list->len;

    while (start < end) {
        if (weak && zlv_http_weak_prefix(start, (size_t) (end - start))) {
            start += 2;
        }

        if (etag.len > (size_t) (end - start)) {
            return 0;
        }

        if (zlv_memcmp(start, etag.data, etag.len) == 0) {
            u_char *p = start + etag.len;

            while (p < end && (*p == ' ' || *p == '\t')) {
                p++;
            }

            if (p == end || *p == ',') {
                return 1;
            }
        }

        // On to the next item.
        while (start < end && *start != ',') {
            start++;
        }

        while (start < end && (*start == ',' || *start == ' ' || *start == '\t')) {
            start++;
        }
    }

    return 0;
}

inline void
zlv_http_drop_header(zlv_http_header_elt_t **h)
{
    if (*h) {
        (*h)->hash = 0;
        *h = nullptr;
    }
}

zlv_int_t
zlv_http_not_modified_header_filter(zlv_http_request_t *r)
{
    if (r->headers_out.status != ZLV_HTTP_OK || r != r->main || r->disable_not_modified) {
        return zlv_http_next_header_filter(r);
    }

    // An ETag condition, when present, decides alone: its date twin is
    // only a fallback for clients that have no ETag (RFC 9110, 13.2.2).
    if (r->headers_in.if_match) {
        if (!zlv_http_test_if_match(r, r->headers_in.if_match, 0)) {
            return zlv_http_filter_finalize_request(r, nullptr, ZLV_HTTP_PRECONDITION_FAILED);
        }

    } else if (r->headers_in.if_unmodified_since && !zlv_http_test_if_unmodified(r)) {
        return zlv_http_filter_finalize_request(r, nullptr, ZLV_HTTP_PRECONDITION_FAILED);
    }

    if (r->headers_in.if_modified_since || r->headers_in.if_none_match) {
        if (r->headers_in.if_none_match) {
            if (!zlv_http_test_if_match(r, r->headers_in.if_none_match, 1)) {
                return zlv_http_next_header_filter(r);
            }

        } else if (zlv_http_test_if_modified(r)) {
            return zlv_http_next_header_filter(r);
        }

        r->headers_out.status = ZLV_HTTP_NOT_MODIFIED;
        r->headers_out.status_line.len = 0;

        r->headers_out.content_type.len = 0;

        r->headers_out.content_length_n = -1;
        zlv_http_drop_header(&r->headers_out.content_length);

        r->allow_ranges = 0;
        zlv_http_drop_header(&r->headers_out.accept_ranges);

        zlv_http_drop_header(&r->headers_out.content_encoding);
    }

    return zlv_http_next_header_filter(r);
}

zlv_int_t
zlv_http_not_modified_filter_init(zlv_conf_t *cf)
{
    zlv_http_next_header_filter = zlv_http_top_header_filter;
    zlv_http_top_header_filter = zlv_http_not_modified_header_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_not_modified_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_not_modified_filter_module_ctx,
    zlv_http_not_modified_filter_commands,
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
