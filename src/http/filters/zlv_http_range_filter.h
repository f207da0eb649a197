// zlv_http_range_filter.h -- the records the two range filter modules share:
// the header step parses the Range header into them, the body step cuts the
// body by them.
//
// The request context lives under the body module's index, so the body
// step finds what the header step decided; a subrequest that may use its
// main request's ranges (`subrequest_ranges`) reads the main request's
// context there too.
#pragma once

#include "core/zlv_core.h"
#include "http/zlv_http.h"

// One byte range of the entity: [start, end).
struct zlv_http_range_t {
    zlv_off_t  start;
    zlv_off_t  end;
    zlv_str_t  content;   // "%O-%O/%O" CRLF CRLF of a multipart part
};

struct zlv_http_range_filter_ctx_t {
    zlv_off_t    offset;           // entity position of the next body byte
    zlv_str_t    boundary_header;  // CRLF "--" boundary ... "Content-Range: bytes "
    zlv_array_t  ranges;           // of zlv_http_range_t
};

// Digits of the boundary: a 32-bit number, zero-padded ("%0muA").
#define ZLV_HTTP_RANGE_BOUNDARY_LEN  ZLV_ATOMIC_T_LEN

// The closing line CRLF "--" boundary "--" CRLF.
#define ZLV_HTTP_RANGE_CLOSE_LEN                                              \
    (sizeof(CRLF "--") - 1 + ZLV_HTTP_RANGE_BOUNDARY_LEN + sizeof("--" CRLF) - 1)

static_assert(ZLV_HTTP_RANGE_CLOSE_LEN == 19, "the closing boundary line");

extern zlv_module_t zlv_http_range_header_filter_module;
extern zlv_module_t zlv_http_range_body_filter_module;
