// zlv_http_request_records.cpp -- the known request-header table and the
// table of well-known response headers.
//
// The http block hashes zlv_http_headers_in by lower-cased name; request
// reading finds a received line's row there and runs the row's handler with
// the row's offset, which is where the line is stored in the request's
// headers_in. Response code uses zlv_http_headers_out to find the pointer of
// a known response header by name. Both tables end with an empty row; the
// offsets follow the field order of the records, which the asserts below
// hold to.
#include "core/zlv_core.h"
#include "http/zlv_http.h"

#define zlv_http_in(name, field, handler)                                 \
    {                                                                     \
        zlv_string(name), offsetof(zlv_http_headers_in_t, field), handler \
    }

zlv_http_header_t zlv_http_headers_in[] = {
    zlv_http_in("Host", host, zlv_http_process_host),
    zlv_http_in("Connection", connection, zlv_http_process_connection),
    zlv_http_in("If-Modified-Since", if_modified_since, zlv_http_process_unique_header_line),
    zlv_http_in("If-Unmodified-Since", if_unmodified_since, zlv_http_process_unique_header_line),
    zlv_http_in("If-Match", if_match, zlv_http_process_unique_header_line),
    zlv_http_in("If-None-Match", if_none_match, zlv_http_process_unique_header_line),
    zlv_http_in("User-Agent", user_agent, zlv_http_process_user_agent),
    zlv_http_in("Referer", referer, zlv_http_process_header_line),
    zlv_http_in("Content-Length", content_length, zlv_http_process_unique_header_line),
    zlv_http_in("Content-Range", content_range, zlv_http_process_unique_header_line),
    zlv_http_in("Content-Type", content_type, zlv_http_process_header_line),
    zlv_http_in("Range", range, zlv_http_process_header_line),
    zlv_http_in("If-Range", if_range, zlv_http_process_unique_header_line),
    zlv_http_in("Transfer-Encoding", transfer_encoding, zlv_http_process_unique_header_line),
    zlv_http_in("TE", te, zlv_http_process_header_line),
    zlv_http_in("Expect", expect, zlv_http_process_unique_header_line),
    zlv_http_in("Upgrade", upgrade, zlv_http_process_header_line),
    zlv_http_in("Accept-Encoding", accept_encoding, zlv_http_process_header_line),
    zlv_http_in("Via", via, zlv_http_process_header_line),
    zlv_http_in("Authorization", authorization, zlv_http_process_unique_header_line),
    zlv_http_in("Keep-Alive", keep_alive, zlv_http_process_header_line),
    zlv_http_in("X-Forwarded-For", x_forwarded_for, zlv_http_process_header_line),
    zlv_http_in("X-Real-IP", x_real_ip, zlv_http_process_header_line),
    zlv_http_in("Depth", depth, zlv_http_process_header_line),
    zlv_http_in("Destination", destination, zlv_http_process_header_line),
    zlv_http_in("Overwrite", overwrite, zlv_http_process_header_line),
    zlv_http_in("Date", date, zlv_http_process_header_line),
    zlv_http_in("Cookie", cookie, zlv_http_process_header_line),
    {zlv_null_string, 0, nullptr},
};

#define zlv_http_out(name, field)                                 \
    {                                                             \
        zlv_string(name), offsetof(zlv_http_headers_out_t, field) \
    }

zlv_http_header_out_t zlv_http_headers_out[] = {
    zlv_http_out("Server", server),
    zlv_http_out("Date", date),
    zlv_http_out("Content-Length", content_length),
    zlv_http_out("Content-Encoding", content_encoding),
    zlv_http_out("Location", location),
    zlv_http_out("Last-Modified", last_modified),
    zlv_http_out("Accept-Ranges", accept_ranges),
    zlv_http_out("Expires", expires),
    zlv_http_out("Cache-Control", cache_control),
    zlv_http_out("ETag", etag),
    {zlv_null_string, 0},
};

static_assert(sizeof(zlv_http_headers_in) / sizeof(zlv_http_headers_in[0])
                  == ZLV_HTTP_HEADERS_IN_N + 1,
              "28 known request headers and the end row");

// The 28 known-header pointers are one contiguous run in table order.
static_assert(offsetof(zlv_http_headers_in_t, cookie) - offsetof(zlv_http_headers_in_t, host)
                  == (ZLV_HTTP_HEADERS_IN_N - 1) * sizeof(zlv_http_header_elt_t *),
              "known request-header pointers");

static_assert(offsetof(zlv_http_headers_out_t, age) - offsetof(zlv_http_headers_out_t, server)
                  == 14 * sizeof(zlv_http_header_elt_t *),
              "known response-header pointers");
