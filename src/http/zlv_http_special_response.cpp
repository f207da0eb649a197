// zlv_http_special_response.cpp -- answering a status: the location's
// error_page rules (an internal redirect to a URI, a jump to a named
// location, or a redirect with a Location header), the built-in pages with
// the footer that names the server, the MSIE refresh page, small generated
// responses (zlv_http_send_response), and the reset of a response that a
// filter replaces before it is sent.
//
// The pages are constant data; per request only the response headers,
// err_status, the keep-alive and lingering flags, the error-page flag and,
// for redirects, the URI and method change. Slots 494 to 497 are sent with
// the status 400 but keep a page of their own.
//
// Subtle: unless recursive_error_pages is on, a request that went through an
// error_page once is answered with the built-in page when its target fails
// too, so error pages cannot loop; with it on, the URI-change budget ends
// the loop. A body of the request may still be unread when an error is
// answered; it is discarded first so that the connection can stay alive.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "http/zlv_http.h"

#define zlv_http_page(title)                                                                      \
    "<html>" CRLF "<head><title>" title "</title></head>" CRLF "<body>" CRLF "<center><h1>" title \
    "</h1></center>" CRLF

// The 400 family: a title of its own under the 400 heading.
#define zlv_http_page_400(reason)                                                 \
    "<html>" CRLF "<head><title>400 " reason "</title></head>" CRLF "<body>" CRLF \
    "<center><h1>400 Bad Request</h1></center>" CRLF "<center>" reason "</center>" CRLF

static constexpr char zlv_http_error_full_tail[] =
    "<hr><center>" ZELVA_VER "</center>" CRLF "</body>" CRLF "</html>" CRLF;

static constexpr char zlv_http_error_tail[] =
    "<hr><center>palomeria</center>" CRLF "</body>" CRLF "</html>" CRLF;

static constexpr char zlv_http_msie_padding[] =
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF
    "<!-- a padding to disable MSIE and Chrome friendly error page -->" CRLF;

static constexpr char zlv_http_msie_refresh_head[] =
    "<html><head><meta http-equiv=\"Refresh\" content=\"0; URL=";

static constexpr char zlv_http_msie_refresh_tail[] = "\"></head><body></body></html>" CRLF;

static_assert(sizeof(zlv_http_error_full_tail) - 1 == 57, "footer with the version");
static_assert(sizeof(zlv_http_error_tail) - 1 == 50, "footer without the version");
static_assert(sizeof(zlv_http_msie_padding) - 1 == 402, "six padding lines");
static_assert(sizeof(zlv_http_msie_refresh_head) - 1 == 55
                  && sizeof(zlv_http_msie_refresh_tail) - 1 == 31,
              "refresh page parts");

#define zlv_page(text)                      \
    zlv_str_t                               \
    {                                       \
        sizeof(text) - 1, (u_char *) (text) \
    }

// 53 slots: 0 no page; 1-8 for 301-308; 9-38 for 400-429; 39-52 for
// 494-507.
static zlv_str_t zlv_http_error_pages[] = {
    zlv_null_string, // no page

    // 301-308
    zlv_page(zlv_http_page("301 Moved Permanently")),
    zlv_page(zlv_http_page("302 Found")),
    zlv_page(zlv_http_page("303 See Other")),
    zlv_null_string, // 304
    zlv_null_string, // 305
    zlv_null_string, // 306
    zlv_page(zlv_http_page("307 Temporary Redirect")),
    zlv_page(zlv_http_page("308 Permanent Redirect")),

    // 400-429
    zlv_page(zlv_http_page("400 Bad Request")),
    zlv_page(zlv_http_page("401 Unauthorized")),
    zlv_page(zlv_http_page("402 Payment Required")),
    zlv_page(zlv_http_page("403 Forbidden")),
    zlv_page(zlv_http_page("404 Not Found")),
    zlv_page(zlv_http_page("405 Method Not Allowed")),
    zlv_page(zlv_http_page("406 Not Acceptable")),
    zlv_null_string, // 407
    zlv_page(zlv_http_page("408 Request Timeout")),
    zlv_page(zlv_http_page("409 Conflict")),
    zlv_page(zlv_http_page("410 Gone")),
    zlv_page(zlv_http_page("411 Length Required")),
    zlv_page(zlv_http_page("412 Precondition Failed")),
    zlv_page(zlv_http_page("413 Request Entity Too Large")),
    zlv_page(zlv_http_page("414 URI Too Long")),
    zlv_page(zlv_http_page("415 Unsupported Media Type")),
    zlv_page(zlv_http_page("416 Range Not Satisfiable")),
    zlv_null_string, // 417
    zlv_null_string, // 418
    zlv_null_string, // 419
    zlv_null_string, // 420
    zlv_page(zlv_http_page("421 Misdirected Request")),
    zlv_null_string, // 422
    zlv_null_string, // 423
    zlv_null_string, // 424
    zlv_null_string, // 425
    zlv_null_string, // 426
    zlv_null_string, // 427
    zlv_null_string, // 428
    zlv_page(zlv_http_page("429 Too Many Requests")),

    // 494-507
    zlv_page(zlv_http_page_400("Request Header Or Cookie Too Large")),
    zlv_page(zlv_http_page_400("The SSL certificate error")),
    zlv_page(zlv_http_page_400("No required SSL certificate was sent")),
    zlv_page(zlv_http_page_400("The plain HTTP request was sent to HTTPS port")),
    zlv_page(zlv_http_page("404 Not Found")), // 498
    zlv_null_string,                          // 499
    zlv_page(zlv_http_page("500 Internal Server Error")),
    zlv_page(zlv_http_page("501 Not Implemented")),
    zlv_page(zlv_http_page("502 Bad Gateway")),
    zlv_page(zlv_http_page("503 Service Unavailable")),
    zlv_page(zlv_http_page("504 Gateway Timeout")),
    zlv_page(zlv_http_page("505 HTTP Version Not Supported")),
    zlv_null_string, // 506
    zlv_page(zlv_http_page("507 Insufficient Storage")),
};

static_assert(sizeof(zlv_http_error_pages) / sizeof(zlv_str_t) == 53, "53 page slots");

// The first slot of each range and the code it stands for.
#define ZLV_HTTP_OFF_3XX 1
#define ZLV_HTTP_OFF_4XX 9
#define ZLV_HTTP_OFF_49X 39

// The page slot of a status (0: no page); the pure part of the answer,
// shared with the tests.
zlv_uint_t
zlv_http_special_response_slot(zlv_uint_t status)
{
    if (status >= 301 && status <= 308) {
        return status - 300;
    }

    if (status >= 400 && status <= 429) {
        return status - 400 + ZLV_HTTP_OFF_4XX;
    }

    if (status >= 494 && status <= 507) {
        return status - 494 + ZLV_HTTP_OFF_49X;
    }

    return 0;
}

const zlv_str_t *
zlv_http_special_response_page(zlv_uint_t slot)
{
    assert(slot < sizeof(zlv_http_error_pages) / sizeof(zlv_str_t));
    return &zlv_http_error_pages[slot];
}

static zlv_http_core_loc_conf_t *
zlv_http_loc_conf(zlv_http_request_t *r)
{
    return (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);
}

static void
zlv_http_drop_header(zlv_http_header_elt_t **h)
{
    if (*h) {
        (*h)->hash = 0;
        *h = nullptr;
    }
}

// What a replaced body must not keep: its length, ranges, dates and tag.
static void
zlv_http_clear_entity_headers(zlv_http_request_t *r)
{
    zlv_http_drop_header(&r->headers_out.content_length);

    r->allow_ranges = 0;
    zlv_http_drop_header(&r->headers_out.accept_ranges);

    r->headers_out.last_modified_time = -1;
    zlv_http_drop_header(&r->headers_out.last_modified);

    zlv_http_drop_header(&r->headers_out.etag);
}

static void
zlv_http_set_html_type(zlv_http_request_t *r)
{
    r->headers_out.content_type_len = sizeof("text/html") - 1;
    zlv_str_set(&r->headers_out.content_type, "text/html");
    r->headers_out.content_type_lowcase = nullptr;
}

static zlv_int_t
zlv_http_send_special_response(zlv_http_request_t *r, zlv_http_core_loc_conf_t *clcf,
                               zlv_uint_t err)
{
    assert(err < sizeof(zlv_http_error_pages) / sizeof(zlv_str_t));

    zlv_str_t tail;

    if (clcf->server_tokens == ZLV_HTTP_SERVER_TOKENS_OFF) {
        tail = zlv_page(zlv_http_error_tail);

    } else {
        tail = zlv_page(zlv_http_error_full_tail);
    }

    zlv_str_t *page = &zlv_http_error_pages[err];
    bool padding = false;

    if (page->len) {
        r->headers_out.content_length_n = (zlv_off_t) (page->len + tail.len);

        // Some browsers show a page of their own for short error bodies.
        if (clcf->msie_padding && (r->headers_in.msie || r->headers_in.chrome)
            && r->http_version >= ZLV_HTTP_VERSION_10 && err >= ZLV_HTTP_OFF_4XX)
        {
            r->headers_out.content_length_n += sizeof(zlv_http_msie_padding) - 1;
            padding = true;
        }

        zlv_http_set_html_type(r);

    } else {
        r->headers_out.content_length_n = 0;
    }

    zlv_http_clear_entity_headers(r);

    zlv_int_t rc = zlv_http_send_header(r);

    if (rc == ZLV_ERROR || r->header_only) {
        return rc;
    }

    if (page->len == 0) {
        return zlv_http_send_special(r, ZLV_HTTP_LAST);
    }

    zlv_str_t parts[3] = {*page, tail, zlv_page(zlv_http_msie_padding)};
    zlv_uint_t nparts = padding ? 3 : 2;

    zlv_chain_t out[3];

    for (zlv_uint_t i = 0; i < nparts; i++) {
        zlv_buf_t *b = zlv_calloc_buf(r->pool);
        if (b == nullptr) {
            return ZLV_ERROR;
        }

        b->memory = 1;
        b->pos = parts[i].data;
        b->last = parts[i].data + parts[i].len;

        out[i].buf = b;
        out[i].next = (i + 1 < nparts) ? &out[i + 1] : nullptr;
    }

    zlv_buf_t *last = out[nparts - 1].buf;
    last->last_buf = (r == r->main) ? 1 : 0;
    last->last_in_chain = 1;

    return zlv_http_output_filter(r, &out[0]);
}

static zlv_int_t
zlv_http_send_refresh(zlv_http_request_t *r)
{
    zlv_str_t location = zlv_null_string;

    if (r->headers_out.location) {
        location = r->headers_out.location->value;
    }

    size_t escape = 2 * zlv_escape_uri(nullptr, location.data, location.len, ZLV_ESCAPE_REFRESH);

    size_t size = sizeof(zlv_http_msie_refresh_head) - 1 + location.len + escape
                  + sizeof(zlv_http_msie_refresh_tail) - 1;

    zlv_http_drop_header(&r->headers_out.location);

    r->err_status = ZLV_HTTP_OK;

    zlv_http_set_html_type(r);

    r->headers_out.content_length_n = (zlv_off_t) size;

    zlv_http_clear_entity_headers(r);

    zlv_int_t rc = zlv_http_send_header(r);

    if (rc == ZLV_ERROR || r->header_only) {
        return rc;
    }

    zlv_buf_t *b = zlv_create_temp_buf(r->pool, size);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    u_char *p =
        zlv_cpymem(b->pos, zlv_http_msie_refresh_head, sizeof(zlv_http_msie_refresh_head) - 1);

    if (escape == 0) {
        p = zlv_cpymem(p, location.data, location.len);

    } else {
        p = (u_char *) zlv_escape_uri(p, location.data, location.len, ZLV_ESCAPE_REFRESH);
    }

    b->last = zlv_cpymem(p, zlv_http_msie_refresh_tail, sizeof(zlv_http_msie_refresh_tail) - 1);

    assert((size_t) (b->last - b->pos) == size);

    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;

    zlv_chain_t out;
    out.buf = b;
    out.next = nullptr;

    return zlv_http_output_filter(r, &out);
}

// Adds a Location line with `value` that replaces any earlier one.
static zlv_int_t
zlv_http_set_location(zlv_http_request_t *r, zlv_str_t *value)
{
    auto *location = (zlv_http_header_elt_t *) zlv_list_push(&r->headers_out.headers);
    if (location == nullptr) {
        return ZLV_ERROR;
    }

    zlv_http_drop_header(&r->headers_out.location);

    location->hash = 1;
    location->next = nullptr;
    location->lowcase_key = nullptr;
    zlv_str_set(&location->key, "Location");
    location->value = *value;

    r->headers_out.location = location;

    return ZLV_OK;
}

static bool
zlv_http_redirect_status(zlv_int_t status)
{
    return status == ZLV_HTTP_MOVED_PERMANENTLY || status == ZLV_HTTP_MOVED_TEMPORARILY
           || status == ZLV_HTTP_SEE_OTHER || status == ZLV_HTTP_TEMPORARY_REDIRECT
           || status == ZLV_HTTP_PERMANENT_REDIRECT;
}

static zlv_int_t
zlv_http_send_error_page(zlv_http_request_t *r, zlv_http_err_page_t *err_page)
{
    zlv_int_t overwrite = err_page->overwrite;

    if (overwrite && overwrite != ZLV_HTTP_OK) {
        r->expect_tested = 1;
    }

    // 0: the target's own status; 200: the target answers with 200.
    if (overwrite >= 0) {
        r->err_status = (zlv_uint_t) overwrite;
    }

    zlv_str_t uri;

    if (zlv_http_complex_value(r, &err_page->value, &uri) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (uri.len && (uri.data[0] == '/' || uri.data[0] == '@')) {
        // The target is processed as a request of its own: its handler's
        // ZLV_OK is not a filter's replacement being ignored.
        r->filter_finalize = 0;
    }

    if (uri.len && uri.data[0] == '/') {
        zlv_str_t args;

        if (err_page->value.lengths) {
            zlv_http_split_args(r, &uri, &args);

        } else {
            args = err_page->args;
        }

        if (r->method != ZLV_HTTP_HEAD) {
            r->method = ZLV_HTTP_GET;
            r->method_name = zlv_http_core_get_method;
        }

        return zlv_http_internal_redirect(r, &uri, &args);
    }

    if (uri.len && uri.data[0] == '@') {
        return zlv_http_named_location(r, &uri);
    }

    r->expect_tested = 1;

    if (zlv_http_discard_request_body(r) != ZLV_OK) {
        r->keepalive = 0;
    }

    if (zlv_http_set_location(r, &uri) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (!zlv_http_redirect_status(overwrite)) {
        r->err_status = ZLV_HTTP_MOVED_TEMPORARILY;
    }

    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

    if (clcf->msie_refresh && r->headers_in.msie) {
        return zlv_http_send_refresh(r);
    }

    return zlv_http_send_special_response(r, clcf, r->err_status - 300);
}

zlv_int_t
zlv_http_special_response_handler(zlv_http_request_t *r, zlv_int_t error)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http special response: %i, \"%V?%V\"",
                  error, &r->uri, &r->args);

    r->err_status = (zlv_uint_t) error;

    switch (error) {
    case ZLV_HTTP_BAD_REQUEST:
    case ZLV_HTTP_REQUEST_ENTITY_TOO_LARGE:
    case ZLV_HTTP_REQUEST_URI_TOO_LARGE:
    case ZLV_HTTPS_CERT_ERROR:
    case ZLV_HTTPS_NO_CERT:
    case ZLV_HTTP_TO_HTTPS:
    case ZLV_HTTP_INTERNAL_SERVER_ERROR:
    case ZLV_HTTP_NOT_IMPLEMENTED:
        // What follows on the connection cannot be trusted to be a request.
        r->keepalive = 0;
        break;
    default:
        break;
    }

    switch (error) {
    case ZLV_HTTP_BAD_REQUEST:
    case ZLV_HTTPS_CERT_ERROR:
    case ZLV_HTTPS_NO_CERT:
    case ZLV_HTTP_TO_HTTPS:
        r->lingering_close = 0;
        break;
    default:
        break;
    }

    r->headers_out.content_type.len = 0;

    zlv_http_core_loc_conf_t *clcf = zlv_http_loc_conf(r);

    if (!r->error_page && clcf->error_pages && r->uri_changes != 0) {
        if (!clcf->recursive_error_pages) {
            r->error_page = 1;
        }

        auto *err_page = (zlv_http_err_page_t *) clcf->error_pages->elts;

        for (zlv_uint_t i = 0; i < clcf->error_pages->nelts; i++) {
            if (err_page[i].status == error) {
                return zlv_http_send_error_page(r, &err_page[i]);
            }
        }
    }

    // No "100 Continue" for a body that is not wanted any more.
    r->expect_tested = 1;

    if (zlv_http_discard_request_body(r) != ZLV_OK) {
        r->keepalive = 0;
    }

    if (clcf->msie_refresh && r->headers_in.msie
        && (error == ZLV_HTTP_MOVED_PERMANENTLY || error == ZLV_HTTP_MOVED_TEMPORARILY))
    {
        return zlv_http_send_refresh(r);
    }

    zlv_uint_t err = error > 0 ? zlv_http_special_response_slot((zlv_uint_t) error) : 0;

    if (error >= ZLV_HTTP_REQUEST_HEADER_TOO_LARGE && error <= ZLV_HTTP_TO_HTTPS) {
        // A page of their own, sent as a plain 400.
        r->err_status = ZLV_HTTP_BAD_REQUEST;
    }

    return zlv_http_send_special_response(r, clcf, err);
}

zlv_int_t
zlv_http_filter_finalize_request(zlv_http_request_t *r, zlv_module_t *m, zlv_int_t error)
{
    zlv_http_clean_header(r);

    void *ctx = nullptr;

    if (m) {
        ctx = r->ctx[m->ctx_index];
    }

    zlv_memzero(r->ctx, sizeof(void *) * zlv_http_max_module);

    if (m) {
        r->ctx[m->ctx_index] = ctx;
    }

    r->filter_finalize = 1;

    zlv_int_t rc = zlv_http_special_response_handler(r, error);

    // The replacement is out: the calling filter must stop the output it
    // was passing, and finalization then ends the request as answered.
    if (rc == ZLV_OK || rc == ZLV_DONE) {
        r->filter_replaced = 1;
        r->filter_redirected = (rc == ZLV_DONE);
        return ZLV_ERROR;
    }

    return rc;
}

void
zlv_http_clean_header(zlv_http_request_t *r)
{
    zlv_memzero(&r->headers_out.status,
                sizeof(zlv_http_headers_out_t) - offsetof(zlv_http_headers_out_t, status));

    r->headers_out.headers.part.nelts = 0;
    r->headers_out.headers.part.next = nullptr;
    r->headers_out.headers.last = &r->headers_out.headers.part;

    r->headers_out.trailers.part.nelts = 0;
    r->headers_out.trailers.part.next = nullptr;
    r->headers_out.trailers.last = &r->headers_out.trailers.part;

    r->headers_out.content_length_n = -1;
    r->headers_out.last_modified_time = -1;
}

zlv_int_t
zlv_http_send_response(zlv_http_request_t *r, zlv_uint_t status, zlv_str_t *ct,
                       zlv_http_complex_value_t *cv)
{
    zlv_int_t rc = zlv_http_discard_request_body(r);

    if (rc != ZLV_OK) {
        return rc;
    }

    r->headers_out.status = status;

    zlv_str_t val;

    if (zlv_http_complex_value(r, cv, &val) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    if (zlv_http_redirect_status((zlv_int_t) status)) {
        // The caller finalizes with the status, which sends the page.
        if (zlv_http_set_location(r, &val) != ZLV_OK) {
            return ZLV_HTTP_INTERNAL_SERVER_ERROR;
        }

        return (zlv_int_t) status;
    }

    r->headers_out.content_length_n = (zlv_off_t) val.len;

    if (ct) {
        r->headers_out.content_type_len = ct->len;
        r->headers_out.content_type = *ct;

    } else if (zlv_http_set_content_type(r) != ZLV_OK) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_buf_t *b = zlv_calloc_buf(r->pool);
    if (b == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->pos = val.data;
    b->last = val.data + val.len;
    b->memory = val.len ? 1 : 0;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    b->sync = (b->last_buf || b->memory) ? 0 : 1;

    zlv_chain_t out;
    out.buf = b;
    out.next = nullptr;

    rc = zlv_http_send_header(r);

    if (rc == ZLV_ERROR || rc > ZLV_OK || r->header_only) {
        return rc;
    }

    return zlv_http_output_filter(r, &out);
}
