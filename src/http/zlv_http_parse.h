// zlv_http_parse.h -- the incremental parsers of the HTTP/1.x wire format
// (request line, header line, status line, chunked body), the path
// classifier and decoder, the check of a URI a module wants to redirect to,
// and the small lookups of tokens in header values and of query arguments.
//
// The line parsers keep their state in the request (the chunked parser in a
// zlv_http_chunked_t) and may be called again with more bytes: at the end of
// the buffer they answer ZLV_AGAIN with the read position at the end, and
// continue from there on the next call. They copy nothing; results are
// pointers into the buffer and flags in the request. On a parse error the
// read position is left at the offending byte and the state is reset.
#pragma once

#include "http/zlv_http.h"

// Results beyond the core codes.
#define ZLV_HTTP_PARSE_HEADER_DONE       1
#define ZLV_HTTP_PARSE_INVALID_METHOD    10
#define ZLV_HTTP_PARSE_INVALID_REQUEST   11
#define ZLV_HTTP_PARSE_INVALID_VERSION   12
#define ZLV_HTTP_PARSE_INVALID_09_METHOD 13
#define ZLV_HTTP_PARSE_INVALID_HEADER    14

// What request reading logs for the request-line errors, indexed by the
// code minus ZLV_HTTP_PARSE_INVALID_METHOD.
extern zlv_str_t zlv_http_client_errors[4];

// Flag of zlv_http_parse_unsafe_uri: log an unsafe URI at error level.
#define ZLV_HTTP_LOG_UNSAFE 1

struct zlv_http_chunked_t {
    zlv_uint_t state; // 0 at the start and after the end
    zlv_off_t size;   // of the current chunk; while in data, what is left
    zlv_off_t length; // least number of bytes still to come
    zlv_off_t count;  // bytes of extensions and trailer lines seen
};

struct zlv_http_status_t {
    zlv_uint_t http_version;
    zlv_uint_t code;
    u_char *line_start; // the "H" that begins the line
    u_char *start;      // first digit of the code
    u_char *end;        // end of the status text, before CR or LF
};

// ZLV_OK (r->request_start .. request_end, method, version and URI pointers
// set), ZLV_AGAIN, or ZLV_HTTP_PARSE_INVALID_METHOD / _REQUEST / _VERSION /
// _09_METHOD.
zlv_int_t zlv_http_parse_request_line(zlv_http_request_t *r, zlv_buf_t *b);

// ZLV_OK for one line (name header_name_start .. header_name_end, value
// header_start .. header_end, header_hash and lowcase_header/lowcase_index
// set), ZLV_HTTP_PARSE_HEADER_DONE for the empty line, ZLV_AGAIN, or
// ZLV_HTTP_PARSE_INVALID_HEADER with header_end at the bad byte. A line with
// a name byte that is not allowed is still returned, with invalid_header set.
zlv_int_t zlv_http_parse_header_line(zlv_http_request_t *r, zlv_buf_t *b,
                                     zlv_uint_t allow_underscores);

// Classifies the path uri_start .. uri_end (an HTTP/2 ":path") and sets the
// URI flags, uri_ext and args_start; ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_http_parse_uri(zlv_http_request_t *r);

// Decodes the path uri_start .. uri_end into r->uri.data, which must have
// room for uri_end - uri_start + 1 bytes; sets uri.len, exten, args_start
// (or args, when a "#" ends them) and plus_in_uri. ZLV_OK or
// ZLV_HTTP_PARSE_INVALID_REQUEST (bad escape, NUL, ".." above the root).
zlv_int_t zlv_http_parse_complex_uri(zlv_http_request_t *r, zlv_uint_t merge_slashes);

// An upstream status line; uses r->state, http_major and http_minor.
// ZLV_OK, ZLV_AGAIN or ZLV_ERROR.
zlv_int_t zlv_http_parse_status_line(zlv_http_request_t *r, zlv_buf_t *b,
                                     zlv_http_status_t *status);

// Refuses a URI with ".." segments, a NUL byte, or nothing before "?"; splits
// the arguments off at the first "?" into *args (untouched without one) and
// replaces *uri by its decoded copy from the request pool when it holds
// escapes. ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_http_parse_unsafe_uri(zlv_http_request_t *r, zlv_str_t *uri, zlv_str_t *args,
                                    zlv_uint_t flags);

// The first line of the chain whose value holds the token `name` as an item
// (items are separated by "," or ";"); with `value`, the item must be
// name=value and *value is set. Null when not found.
zlv_http_header_elt_t *zlv_http_parse_multi_header_lines(zlv_http_request_t *r,
                                                         zlv_http_header_elt_t *headers,
                                                         zlv_str_t *name, zlv_str_t *value);

// The first line of the chain whose first cookie is `name`; *value is set.
zlv_http_header_elt_t *zlv_http_parse_set_cookie_lines(zlv_http_request_t *r,
                                                       zlv_http_header_elt_t *headers,
                                                       zlv_str_t *name, zlv_str_t *value);

// The raw value of the query argument `name` (case-insensitive) in r->args;
// ZLV_OK or ZLV_DECLINED.
zlv_int_t zlv_http_arg(zlv_http_request_t *r, u_char *name, size_t len, zlv_str_t *value);

// Cuts *uri at its first "?"; *args is the rest, or empty with no data.
void zlv_http_split_args(zlv_http_request_t *r, zlv_str_t *uri, zlv_str_t *args);

// ZLV_OK: ctx->size bytes of chunk data start at b->pos (the caller consumes
// them and lowers ctx->size); ZLV_DONE: the last chunk and the trailer are
// consumed; ZLV_AGAIN: ctx->length more bytes at least are needed;
// ZLV_ERROR: bad framing or a size that does not fit an offset.
zlv_int_t zlv_http_parse_chunked(zlv_http_request_t *r, zlv_buf_t *b, zlv_http_chunked_t *ctx);
