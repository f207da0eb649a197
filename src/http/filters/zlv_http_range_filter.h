// zlv_http_range_filter.h -- the records the two range filter modules share:
// the header step parses the Range header into them, the body step cuts the
// body by them; and the one reader of byte-range texts (Range lists, the
// offsets of a Content-Range value), which the slice filter uses too.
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
    zlv_off_t start;
    zlv_off_t end;
    zlv_str_t content; // "%O-%O/%O" CRLF CRLF of a multipart part
};

struct zlv_http_range_filter_ctx_t {
    zlv_off_t offset;          // entity position of the next body byte
    zlv_str_t boundary_header; // CRLF "--" boundary ... "Content-Range: bytes "
    zlv_array_t ranges;        // of zlv_http_range_t
};

// Digits of the boundary: a 32-bit number, zero-padded ("%0muA").
#define ZLV_HTTP_RANGE_BOUNDARY_LEN ZLV_ATOMIC_T_LEN

// The closing line CRLF "--" boundary "--" CRLF.
#define ZLV_HTTP_RANGE_CLOSE_LEN \
    (sizeof(CRLF "--") - 1 + ZLV_HTTP_RANGE_BOUNDARY_LEN + sizeof("--" CRLF) - 1)

static_assert(ZLV_HTTP_RANGE_CLOSE_LEN == 19, "the closing boundary line");

// The ranges of a Range header value ("bytes=" in any case, then a list)
// over an entity of `length` bytes, appended to `ranges` (of
// zlv_http_range_t) as [start, end). ZLV_OK; ZLV_HTTP_RANGE_NOT_SATISFIABLE
// for a bad list or one that no range of satisfies; ZLV_DECLINED when the
// whole entity is the answer (another unit, more than `max` ranges, ranges
// larger together than the entity); ZLV_ERROR without memory.
zlv_int_t zlv_http_range_parse(zlv_str_t *value, zlv_off_t length, zlv_uint_t max,
                               zlv_array_t *ranges);

// The list of a Range header value: the byte after its "bytes=" unit (any
// case) when at least one byte follows, or null.
u_char *zlv_http_range_list(zlv_str_t *value);

// One range of a list at *pp (up to `end`) as written: the first byte, -1
// for a suffix, and the last byte, -1 when open ("N-"); for a suffix the
// last is its length. ZLV_OK with *pp at the "," that follows or at `end`;
// ZLV_ERROR for anything else.
zlv_int_t zlv_http_range_spec(u_char **pp, u_char *end, zlv_off_t *first, zlv_off_t *last);

// The digits at *pp as an offset, *pp moved past them. ZLV_OK; ZLV_DECLINED
// when there is no digit or the number does not fit an offset.
zlv_int_t zlv_http_range_number(u_char **pp, u_char *end, zlv_off_t *n);
u_char *zlv_http_range_skip_spaces(u_char *p, u_char *end);

extern zlv_module_t zlv_http_range_header_filter_module;
extern zlv_module_t zlv_http_range_body_filter_module;
