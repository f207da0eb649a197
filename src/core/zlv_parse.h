// zlv_parse.h -- decimal and hexadecimal numbers, sizes, offsets and time
// intervals as the configuration writes them, and HTTP dates.
//
// Every parser reads exactly the bytes it is given (no terminator needed) and
// returns a non-negative 64-bit value, or -1 (ZLV_ERROR) for an empty or bad
// text or an overflow: no text parses to a negative number.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_string.h"

// A file offset: signed and 64-bit whatever the platform.
typedef int64_t zlv_off_t;

// Exactly n decimal digits; -1 when n is 0, for any other byte or above 2^63-1.
zlv_int_t zlv_atoi(const u_char *line, size_t n);
ssize_t zlv_atosz(const u_char *line, size_t n);
zlv_off_t zlv_atoof(const u_char *line, size_t n);
zlv_time_t zlv_atotm(const u_char *line, size_t n);

// A decimal number with at most `point` fraction digits, multiplied by
// 10^point: "1.5" with point 2 gives 150.
zlv_int_t zlv_atofp(const u_char *line, size_t n, size_t point);

// Hexadecimal digits of either case.
zlv_int_t zlv_hextoi(const u_char *line, size_t n);

// "10", "10k", "10m" (no "g": sizes are memory).
ssize_t zlv_parse_size(const zlv_str_t *line);

// "10", "10k", "10m", "10g".
zlv_off_t zlv_parse_offset(const zlv_str_t *line);

// "1h 30m", "500ms", "30": seconds when is_sec is 1, milliseconds when 0.
zlv_int_t zlv_parse_time(const zlv_str_t *line, zlv_uint_t is_sec);

// The three HTTP date forms; seconds since 1970-01-01 00:00:00 UTC.
zlv_time_t zlv_parse_http_time(const u_char *value, size_t len);
