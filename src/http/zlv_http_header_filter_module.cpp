// zlv_http_header_filter_module.cpp -- the last step of the header chain:
// the status line and header lines of an HTTP/1.x main request, written
// into one buffer and handed straight to the write filter.
//
// The buffer is sized by a first pass over exactly the conditions the
// writing pass tests, so it is allocated once and never grows; the writing
// pass asserts that it stays inside. Subrequests and HTTP/0.9 requests get
// no header at all. A relative Location becomes absolute here when
// `absolute_redirect` asks for it: the line is then written by this step
// (its hash set to 0 so that the list walk skips it) and its value is made
// to point at the absolute URL, for the access log.
//
// Subtle: a header value is never written with a CR or LF in it. Such a
// byte can reach a value through variables or decoded URIs (add_header,
// rewrite, return) and would let a client split the response; the response
// is replaced by a 500 instead, before anything is sent, and a line that
// the 500 carries too is left out of it.
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "http/zlv_http.h"
#include "os/zlv_process_cycle.h"

// The write filter ends the body chain; the header goes to it directly,
// not through the body filters.
zlv_int_t zlv_http_write_filter(zlv_http_request_t *r, zlv_chain_t *in);

namespace {

zlv_int_t zlv_http_header_filter_init(zlv_conf_t *cf);
zlv_int_t zlv_http_header_filter(zlv_http_request_t *r);

zlv_http_module_t zlv_http_header_filter_module_ctx = {
    nullptr,                     // preconfiguration
    zlv_http_header_filter_init, // postconfiguration
    nullptr,                     // create main configuration
    nullptr,                     // init main configuration
    nullptr,                     // create server configuration
    nullptr,                     // merge server configuration
    nullptr,                     // create location configuration
    nullptr,                     // merge location configuration
};

zlv_command_t zlv_http_header_filter_commands[] = {zlv_null_command};

constexpr char zlv_http_server_string[] = "Server: palomeria" CRLF;
constexpr char zlv_http_server_full_string[] = "Server: " ZELVA_VER CRLF;

static_assert(sizeof(zlv_http_server_string) - 1 == 19
                  && sizeof(zlv_http_server_full_string) - 1 == 26,
              "the two Server lines");

// The status texts, grouped by class; an empty entry has no text and is
// written as its number.
const zlv_str_t zlv_http_status_lines[] = {

    zlv_string("200 OK"),
    zlv_string("201 Created"),
    zlv_string("202 Accepted"),
    zlv_null_string, // 203
    zlv_string("204 No Content"),
    zlv_null_string, // 205
    zlv_string("206 Partial Content"),

#define ZLV_HTTP_LAST_2XX 207
#define ZLV_HTTP_OFF_3XX  (ZLV_HTTP_LAST_2XX - 200)

    zlv_string("301 Moved Permanently"),
    zlv_string("302 Found"),
    zlv_string("303 See Other"),
    zlv_string("304 Not Modified"),
    zlv_null_string, // 305
    zlv_null_string, // 306
    zlv_string("307 Temporary Redirect"),
    zlv_string("308 Permanent Redirect"),

#define ZLV_HTTP_LAST_3XX 309
#define ZLV_HTTP_OFF_4XX  (ZLV_HTTP_LAST_3XX - 301 + ZLV_HTTP_OFF_3XX)

    zlv_string("400 Bad Request"),
    zlv_string("401 Unauthorized"),
    zlv_string("402 Payment Required"),
    zlv_string("403 Forbidden"),
    zlv_string("404 Not Found"),
    zlv_string("405 Method Not Allowed"),
    zlv_string("406 Not Acceptable"),
    zlv_null_string, // 407
    zlv_string("408 Request Timeout"),
    zlv_string("409 Conflict"),
    zlv_string("410 Gone"),
    zlv_string("411 Length Required"),
    zlv_string("412 Precondition Failed"),
    zlv_string("413 Request Entity Too Large"),
    zlv_string("414 URI Too Long"),
    zlv_string("415 Unsupported Media Type"),
    zlv_string("416 Range Not Satisfiable"),
    zlv_null_string, // 417
    zlv_null_string, // 418
    zlv_null_string, // 419
    zlv_null_string, // 420
    zlv_string("421 Misdirected Request"),
    zlv_null_string, // 422
    zlv_null_string, // 423
    zlv_null_string, // 424
    zlv_null_string, // 425
    zlv_null_string, // 426
    zlv_null_string, // 427
    zlv_null_string, // 428
    zlv_string("429 Too Many Requests"),

#define ZLV_HTTP_LAST_4XX 430
#define ZLV_HTTP_OFF_5XX  (ZLV_HTTP_LAST_4XX - 400 + ZLV_HTTP_OFF_4XX)

    zlv_string("500 Internal Server Error"),
    zlv_string("501 Not Implemented"),
    zlv_string("502 Bad Gateway"),
    zlv_string("503 Service Unavailable"),
    zlv_string("504 Gateway Timeout"),
    zlv_string("505 HTTP Version Not Supported"),
    zlv_null_string, // 506
    zlv_string("507 Insufficient Storage"),

#define ZLV_HTTP_LAST_5XX 508
};

static_assert(sizeof(zlv_http_status_lines) / sizeof(zlv_str_t) == 53, "53 status lines");
static_assert(ZLV_HTTP_OFF_3XX == 7 && ZLV_HTTP_OFF_4XX == 15 && ZLV_HTTP_OFF_5XX == 45,
              "index = status - 200, - 294, - 385, - 455");

// Room of a numeric status line ("%03ui ") and of the numbers written.
constexpr size_t ZLV_HTTP_STATUS_NUM_LEN = ZLV_INT_T_LEN + 1;
constexpr size_t ZLV_HTTP_OFF_T_LEN = ZLV_INT64_LEN;
constexpr size_t ZLV_HTTP_TIME_T_LEN = ZLV_INT64_LEN;

// Eight bytes at a time: a byte of x equal to CR or LF is a zero byte of x
// xor that byte repeated, and (v - 0x01..) & ~v & 0x80.. is non-zero exactly
// when v has a zero byte. Every response runs its header texts through this.
[[gnu::always_inline]] inline bool
zlv_http_has_crlf(const zlv_str_t *s)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    constexpr uint64_t crs = ones * CR;
    constexpr uint64_t lfs = ones * LF;

    auto has = [](uint64_t x) {
        uint64_t a = x ^ crs;
        uint64_t b = x ^ lfs;
        return ((((a - ones) & ~a) | ((b - ones) & ~b)) & highs) != 0;
    };

    const u_char *p = s->data;
    size_t n = s->len;
    uint64_t x;

    if (n < 8) {
        // Short texts (names such as "ETag"): 4 to 7 bytes as the first
        // and the last four, overlapping; fewer one by one.
        if (n >= 4) {
            uint32_t lo, hi;
            memcpy(&lo, p, 4);
            memcpy(&hi, p + n - 4, 4);
            return has(lo | (uint64_t) hi << 32);
        }
        for (; n; p++, n--) {
            if (*p == CR || *p == LF) {
                return true;
            }
        }
        return false;
    }

    for (; n > 8; p += 8, n -= 8) {
        memcpy(&x, p, 8);
        if (has(x)) {
            return true;
        }
    }

    // The last 1 to 8 bytes as the word that ends the text, overlapping
    // bytes already looked at.
    memcpy(&x, p + n - 8, 8);
    return has(x);
}

// The first header text that would break the framing of the response, or
// none: a CR or LF in a header line, the status line, the content type or
// its charset.
const zlv_str_t *
zlv_http_unsafe_header(zlv_http_request_t *r, const zlv_str_t **name)
{
    static const zlv_str_t status = zlv_string("status line");
    static const zlv_str_t ct = zlv_string("Content-Type");

    if (zlv_http_has_crlf(&r->headers_out.status_line)) {
        *name = &status;
        return &r->headers_out.status_line;
    }

    if (zlv_http_has_crlf(&r->headers_out.content_type)) {
        *name = &ct;
        return &r->headers_out.content_type;
    }

    if (zlv_http_has_crlf(&r->headers_out.charset)) {
        *name = &ct;
        return &r->headers_out.charset;
    }

    for (zlv_list_part_t *part = &r->headers_out.headers.part; part; part = part->next) {
        auto *h = (zlv_http_header_elt_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            if (h[i].hash == 0) {
                continue;
            }

            if (zlv_http_has_crlf(&h[i].key)) {
                *name = &h[i].key;
                return &h[i].key;
            }

            if (zlv_http_has_crlf(&h[i].value)) {
                *name = &h[i].key;
                return &h[i].value;
            }
        }
    }

    return nullptr;
}

// Removes a text found by zlv_http_unsafe_header from the response; false
// when it is none of the response's texts.
bool
zlv_http_drop_unsafe_header(zlv_http_request_t *r, const zlv_str_t *bad)
{
    zlv_http_headers_out_t *out = &r->headers_out;

    if (bad == &out->status_line) {
        out->status_line.len = 0; // the code's own line is written instead
        return true;
    }

    if (bad == &out->charset) {
        out->charset.len = 0;
        return true;
    }

    if (bad == &out->content_type) {
        out->content_type.len = 0;
        out->content_type_len = 0;
        return true;
    }

    for (zlv_list_part_t *part = &out->headers.part; part; part = part->next) {
        auto *h = (zlv_http_header_elt_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            if (bad == &h[i].key || bad == &h[i].value) {
                h[i].hash = 0;
                return true;
            }
        }
    }

    return false;
}

// The status line's text for the response's code, or nullptr when it has
// none and goes out as its number. A 204 loses its body and the headers
// that describe one; a 204 or 304 is header only.
const zlv_str_t *
zlv_http_header_status_text(zlv_http_request_t *r, zlv_uint_t status)
{
    zlv_uint_t index = ZLV_HTTP_LAST_5XX; // none

    if (status >= ZLV_HTTP_OK && status < ZLV_HTTP_LAST_2XX) {
        if (status == ZLV_HTTP_NO_CONTENT) {
            r->header_only = 1;
            zlv_str_null(&r->headers_out.content_type);
            r->headers_out.last_modified_time = -1;
            r->headers_out.last_modified = nullptr;
            r->headers_out.content_length = nullptr;
            r->headers_out.content_length_n = -1;
        }

        index = status - ZLV_HTTP_OK;

    } else if (status >= ZLV_HTTP_MOVED_PERMANENTLY && status < ZLV_HTTP_LAST_3XX) {
        if (status == ZLV_HTTP_NOT_MODIFIED) {
            r->header_only = 1;
        }

        index = status - ZLV_HTTP_MOVED_PERMANENTLY + ZLV_HTTP_OFF_3XX;

    } else if (status >= ZLV_HTTP_BAD_REQUEST && status < ZLV_HTTP_LAST_4XX) {
        index = status - ZLV_HTTP_BAD_REQUEST + ZLV_HTTP_OFF_4XX;

    } else if (status >= ZLV_HTTP_INTERNAL_SERVER_ERROR && status < ZLV_HTTP_LAST_5XX) {
        index = status - ZLV_HTTP_INTERNAL_SERVER_ERROR + ZLV_HTTP_OFF_5XX;
    }

    if (index < sizeof(zlv_http_status_lines) / sizeof(zlv_str_t)
        && zlv_http_status_lines[index].len) {
        return &zlv_http_status_lines[index];
    }

    return nullptr;
}

// A relative Location made absolute: the line is then written by this
// step, not from the list.
struct zlv_http_header_location_t {
    zlv_http_header_elt_t *location; // nullptr: nothing to make absolute
    zlv_str_t host;
    zlv_uint_t port; // 0: the scheme's own, left out
    u_char addr[ZLV_SOCKADDR_STRLEN];
};

zlv_int_t
zlv_http_header_location(zlv_http_request_t *r, zlv_http_core_loc_conf_t *clcf,
                         zlv_http_header_location_t *loc)
{
    zlv_connection_t *c = r->connection;
    zlv_http_header_elt_t *location = r->headers_out.location;

    loc->location = nullptr;
    loc->host = zlv_null_string;
    loc->port = 0;

    if (location == nullptr || location->value.len == 0 || location->value.data[0] != '/'
        || !clcf->absolute_redirect)
    {
        return ZLV_OK;
    }

    location->hash = 0;
    loc->location = location;

    if (clcf->server_name_in_redirect) {
        auto *cscf =
            (zlv_http_core_srv_conf_t *) zlv_http_get_module_srv_conf(r, zlv_http_core_module);
        loc->host = cscf->server_name;

    } else if (r->headers_in.server.len) {
        loc->host = r->headers_in.server;

    } else {
        loc->host.len = ZLV_SOCKADDR_STRLEN;
        loc->host.data = loc->addr;

        if (zlv_connection_local_sockaddr(c, &loc->host, 0) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    if (clcf->port_in_redirect) {
        loc->port = zlv_inet_get_port(c->local_sockaddr);
        if (loc->port == (c->ssl ? 443u : 80u)) {
            loc->port = 0;
        }
    }

    return ZLV_OK;
}

// The size of the header lines this step writes, by exactly the tests
// the writing pass makes.
size_t
zlv_http_header_size(zlv_http_request_t *r, zlv_http_core_loc_conf_t *clcf, zlv_uint_t st,
                     const zlv_http_header_location_t *loc)
{
    size_t len = 0;

    if (r->headers_out.server == nullptr) {
        if (clcf->server_tokens == ZLV_HTTP_SERVER_TOKENS_ON
            || clcf->server_tokens == ZLV_HTTP_SERVER_TOKENS_BUILD)
        {
            len += sizeof(zlv_http_server_full_string) - 1;
        } else {
            len += sizeof(zlv_http_server_string) - 1;
        }
    }

    if (r->headers_out.date == nullptr) {
        len += sizeof("Date: Mon, 28 Sep 1970 06:00:00 GMT" CRLF) - 1;
    }

    if (r->headers_out.content_type.len) {
        len += sizeof("Content-Type: ") - 1 + r->headers_out.content_type.len + 2;

        if (r->headers_out.content_type_len == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            len += sizeof("; charset=") - 1 + r->headers_out.charset.len;
        }
    }

    if (r->headers_out.content_length == nullptr && r->headers_out.content_length_n >= 0) {
        len += sizeof("Content-Length: ") - 1 + ZLV_HTTP_OFF_T_LEN + 2;
    }

    if (r->headers_out.last_modified == nullptr && r->headers_out.last_modified_time != -1) {
        len += sizeof("Last-Modified: Mon, 28 Sep 1970 06:00:00 GMT" CRLF) - 1;
    }

    if (loc->location) {
        len += sizeof("Location: https://") - 1 + loc->host.len + loc->location->value.len + 2;

        if (loc->port) {
            len += sizeof(":65535") - 1;
        }
    }

    if (r->chunked) {
        len += sizeof("Transfer-Encoding: chunked" CRLF) - 1;
    }

    if (st == ZLV_HTTP_SWITCHING_PROTOCOLS) {
        len += sizeof("Connection: upgrade" CRLF) - 1;

    } else if (r->keepalive) {
        len += sizeof("Connection: keep-alive" CRLF) - 1;

        if (clcf->keepalive_header) {
            len += sizeof("Keep-Alive: timeout=") - 1 + ZLV_HTTP_TIME_T_LEN + 2;
        }

    } else {
        len += sizeof("Connection: close" CRLF) - 1;
    }

    if (r->gzip_vary) {
        if (clcf->gzip_vary) {
            len += sizeof("Vary: Accept-Encoding" CRLF) - 1;
        } else {
            r->gzip_vary = 0;
        }
    }

    for (zlv_list_part_t *part = &r->headers_out.headers.part; part; part = part->next) {
        auto *h = (zlv_http_header_elt_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            if (h[i].hash == 0) {
                continue;
            }

            len += h[i].key.len + sizeof(": ") - 1 + h[i].value.len + sizeof(CRLF) - 1;
        }
    }

    return len;
}

// Writes the header lines after the status line, into the room that
// zlv_http_header_size counted.
void
zlv_http_header_write(zlv_http_request_t *r, zlv_buf_t *b, zlv_http_core_loc_conf_t *clcf,
                      zlv_uint_t st, const zlv_http_header_location_t *loc)
{
    zlv_connection_t *c = r->connection;
    zlv_http_header_elt_t *location = loc->location;
    const zlv_str_t &host = loc->host;
    zlv_uint_t port = loc->port;

    // Written through a local pointer: a store through the buffer's bytes
    // could alias the buffer record, which would be read again each time.
    u_char *out = b->last;

    if (r->headers_out.server == nullptr) {
        if (clcf->server_tokens == ZLV_HTTP_SERVER_TOKENS_ON
            || clcf->server_tokens == ZLV_HTTP_SERVER_TOKENS_BUILD)
        {
            out = zlv_cpymem(out, zlv_http_server_full_string,
                             sizeof(zlv_http_server_full_string) - 1);
        } else {
            out = zlv_cpymem(out, zlv_http_server_string, sizeof(zlv_http_server_string) - 1);
        }
    }

    if (r->headers_out.date == nullptr) {
        zlv_str_t now = zlv_cached_text(&zlv_cached_http_time);
        out = zlv_cpymem(out, "Date: ", sizeof("Date: ") - 1);
        out = zlv_cpymem(out, now.data, now.len);
        *out++ = CR;
        *out++ = LF;
    }

    if (r->headers_out.content_type.len) {
        out = zlv_cpymem(out, "Content-Type: ", sizeof("Content-Type: ") - 1);
        u_char *type = out;
        out = zlv_cpymem(out, r->headers_out.content_type.data, r->headers_out.content_type.len);

        if (r->headers_out.content_type_len == r->headers_out.content_type.len
            && r->headers_out.charset.len)
        {
            out = zlv_cpymem(out, "; charset=", sizeof("; charset=") - 1);
            out = zlv_cpymem(out, r->headers_out.charset.data, r->headers_out.charset.len);

            // The access log shows the type as sent.
            r->headers_out.content_type.len = (size_t) (out - type);
            r->headers_out.content_type.data = type;
        }

        *out++ = CR;
        *out++ = LF;
    }

    if (r->headers_out.content_length == nullptr && r->headers_out.content_length_n >= 0) {
        out = zlv_cpymem(out, "Content-Length: ", sizeof("Content-Length: ") - 1);
        out = zlv_sprint_int(out, r->headers_out.content_length_n);
        *out++ = CR;
        *out++ = LF;
    }

    if (r->headers_out.last_modified == nullptr && r->headers_out.last_modified_time != -1) {
        out = zlv_cpymem(out, "Last-Modified: ", sizeof("Last-Modified: ") - 1);
        out = zlv_http_time(out, r->headers_out.last_modified_time);
        *out++ = CR;
        *out++ = LF;
    }

    if (location) {
        u_char *value = out + sizeof("Location: ") - 1;

        out = zlv_cpymem(out, "Location: http", sizeof("Location: http") - 1);
        if (c->ssl) {
            *out++ = 's';
        }
        *out++ = ':';
        *out++ = '/';
        *out++ = '/';
        out = zlv_cpymem(out, host.data, host.len);

        if (port) {
            out = zlv_sprintf(out, ":%ui", port);
        }

        out = zlv_cpymem(out, location->value.data, location->value.len);

        // The access log and later filters see the absolute URL.
        location->value.len = (size_t) (out - value);
        location->value.data = value;
        zlv_str_set(&location->key, "Location");

        *out++ = CR;
        *out++ = LF;
    }

    if (r->chunked) {
        out = zlv_cpymem(out, "Transfer-Encoding: chunked" CRLF,
                         sizeof("Transfer-Encoding: chunked" CRLF) - 1);
    }

    if (st == ZLV_HTTP_SWITCHING_PROTOCOLS) {
        out = zlv_cpymem(out, "Connection: upgrade" CRLF, sizeof("Connection: upgrade" CRLF) - 1);

    } else if (r->keepalive) {
        out = zlv_cpymem(out, "Connection: keep-alive" CRLF,
                         sizeof("Connection: keep-alive" CRLF) - 1);

        if (clcf->keepalive_header) {
            out = zlv_sprintf(out, "Keep-Alive: timeout=%T" CRLF, clcf->keepalive_header);
        }

    } else {
        out = zlv_cpymem(out, "Connection: close" CRLF, sizeof("Connection: close" CRLF) - 1);
    }

    if (r->gzip_vary) {
        out =
            zlv_cpymem(out, "Vary: Accept-Encoding" CRLF, sizeof("Vary: Accept-Encoding" CRLF) - 1);
    }

    for (zlv_list_part_t *part = &r->headers_out.headers.part; part; part = part->next) {
        auto *h = (zlv_http_header_elt_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            if (h[i].hash == 0) {
                continue;
            }

            out = zlv_cpymem(out, h[i].key.data, h[i].key.len);
            *out++ = ':';
            *out++ = ' ';

            out = zlv_cpymem(out, h[i].value.data, h[i].value.len);
            *out++ = CR;
            *out++ = LF;
        }
    }

    b->last = out;
}

zlv_int_t
zlv_http_header_filter(zlv_http_request_t *r)
{
    if (r->header_sent) {
        return ZLV_OK;
    }

    if (r != r->main || r->http_version < ZLV_HTTP_VERSION_10) {
        r->header_sent = 1;
        return ZLV_OK;
    }

    zlv_connection_t *c = r->connection;

    // Checked before the header counts as sent, so that the 500 page can
    // still go out in its place.
    const zlv_str_t *bad_name;
    while (const zlv_str_t *bad = zlv_http_unsafe_header(r, &bad_name)) {
        zlv_log_error(ZLV_LOG_ERR, c->log, 0, "response header \"%V\" contains CR or LF", bad_name);

        if (!r->filter_finalize) {
            return zlv_http_filter_finalize_request(r, nullptr, ZLV_HTTP_INTERNAL_SERVER_ERROR);
        }

        // The replacement carries the text too (add_header ... always):
        // it goes out without it, so that the client still gets an answer.
        if (!zlv_http_drop_unsafe_header(r, bad)) {
            assert(false && "an unsafe text is one of the response's");
            r->header_sent = 1;
            return ZLV_ERROR;
        }
    }

    r->header_sent = 1;

    if (r->method & ZLV_HTTP_HEAD) {
        r->header_only = 1;
    }

    zlv_uint_t st = r->headers_out.status;

    if (r->headers_out.last_modified_time != -1 && st != ZLV_HTTP_OK
        && st != ZLV_HTTP_PARTIAL_CONTENT && st != ZLV_HTTP_NOT_MODIFIED)
    {
        r->headers_out.last_modified_time = -1;
        r->headers_out.last_modified = nullptr;
    }

    if (r->keepalive && (zlv_atomic_load(&zlv_terminate) || zlv_exiting)) {
        r->keepalive = 0;
    }

    size_t len = sizeof("HTTP/1.x ") - 1 + sizeof(CRLF)
                 - 1
                 // the empty line at the end
                 + sizeof(CRLF) - 1;

    const zlv_str_t *status_line = nullptr;
    zlv_uint_t status = st;

    if (r->headers_out.status_line.len) {
        status_line = &r->headers_out.status_line;
    } else {
        status_line = zlv_http_header_status_text(r, status);
    }

    len += status_line ? status_line->len : ZLV_HTTP_STATUS_NUM_LEN;

    auto *clcf = (zlv_http_core_loc_conf_t *) zlv_http_get_module_loc_conf(r, zlv_http_core_module);

    zlv_http_header_location_t loc;
    if (zlv_http_header_location(r, clcf, &loc) != ZLV_OK) {
        return ZLV_ERROR;
    }

    len += zlv_http_header_size(r, clcf, st, &loc);

    // The buffer and its room in one allocation: the header is written once
    // and its memory is never given back on its own.
    zlv_buf_t *b = zlv_create_joined_temp_buf(r->pool, len);
    if (b == nullptr) {
        return ZLV_ERROR;
    }

    // "HTTP/1.1 " whatever the request's version.
    b->last = zlv_cpymem(b->last, "HTTP/1.1 ", sizeof("HTTP/1.x ") - 1);

    if (status_line) {
        b->last = zlv_cpymem(b->last, status_line->data, status_line->len);
    } else {
        b->last = zlv_sprintf(b->last, "%03ui ", status);
    }
    *b->last++ = CR;
    *b->last++ = LF;

    zlv_http_header_write(r, b, clcf, st, &loc);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->log, 0, "%*s", (size_t) (b->last - b->pos), b->pos);

    // The empty line that ends the header.
    *b->last++ = CR;
    *b->last++ = LF;

    assert(b->last <= b->end);

    r->header_size = (size_t) (b->last - b->pos);

    if (r->header_only) {
        b->last_buf = 1;
    }

    zlv_chain_t out;
    out.buf = b;
    out.next = nullptr;

    return zlv_http_write_filter(r, &out);
}

zlv_int_t
zlv_http_header_filter_init(zlv_conf_t *cf)
{
    zlv_http_top_header_filter = zlv_http_header_filter;

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_http_header_filter_module = {
    ZLV_MODULE_V1,
    &zlv_http_header_filter_module_ctx,
    zlv_http_header_filter_commands,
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
