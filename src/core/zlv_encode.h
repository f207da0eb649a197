// zlv_encode.h -- hexadecimal dumps, base64 in its two alphabets, UTF-8
// decoding, and the escaping rules of URIs, HTML, JSON and SMTP xtext.
//
// Nothing here allocates: the caller supplies an output buffer large enough,
// usually after asking the same function for the size. The escape functions
// that take an optional destination return a pointer (the end of what was
// written) when given one and a count when given none, so their result type
// is uintptr_t; what the count means differs per function and is said below.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_string.h"

// Decodes one UTF-8 sequence whose first byte is 0x80 or above. *p is
// advanced past the sequence; n counts the bytes available from *p on.
// Returns the code point (values up to 0x1fffff are possible: callers treat
// anything above 0x10ffff as invalid), 0xffffffff for an invalid sequence
// (the cursor has moved) or 0xfffffffe when the sequence runs past n (the
// cursor has not moved). Surrogate code points are not refused here.
uint32_t zlv_utf8_decode(u_char **p, size_t n);
uint32_t zlv_utf8_decode(const u_char **p, size_t n);

// Number of characters of the text, or its byte length when it is not
// valid UTF-8.
size_t zlv_utf8_length(const u_char *p, size_t n);

// Copies at most n-1 whole characters (n counts characters, so dst needs room
// for 4 * (n - 1) + 1 bytes), stopping early at a zero byte or at an invalid or
// incomplete sequence, and terminates the copy. Returns the terminator's
// position. With n == 0 nothing is written and dst is returned.
u_char *zlv_utf8_cpystrn(u_char *dst, const u_char *src, size_t n, size_t len);

// Two lower-case hexadecimal digits per byte; returns the end of the output.
u_char *zlv_hex_dump(u_char *dst, const u_char *src, size_t len);

#define zlv_base64_encoded_length(len) (((len) + 2) / 3 * 4)
#define zlv_base64_decoded_length(len) (((len) + 3) / 4 * 3)

// Encoders set dst->len; dst->data must hold zlv_base64_encoded_length bytes.
void zlv_encode_base64(zlv_str_t *dst, const zlv_str_t *src);
void zlv_encode_base64url(zlv_str_t *dst, const zlv_str_t *src);

// Decoders: dst->data must hold zlv_base64_decoded_length(src->len) bytes.
// Everything from the first "=" on is ignored, so padding is optional.
// ZLV_OK with dst->len set, or ZLV_ERROR for a byte outside the alphabet or a
// length of 1 mod 4.
zlv_int_t zlv_decode_base64(zlv_str_t *dst, const zlv_str_t *src);
zlv_int_t zlv_decode_base64url(zlv_str_t *dst, const zlv_str_t *src);

// Escape types of zlv_escape_uri.
#define ZLV_ESCAPE_URI           0
#define ZLV_ESCAPE_ARGS          1
#define ZLV_ESCAPE_URI_COMPONENT 2
#define ZLV_ESCAPE_HTML          3
#define ZLV_ESCAPE_REFRESH       4
#define ZLV_ESCAPE_MEMCACHED     5
#define ZLV_ESCAPE_MAIL_AUTH     6

// Mode bits of zlv_unescape_uri; 0 is the plain mode.
#define ZLV_UNESCAPE_URI      1
#define ZLV_UNESCAPE_REDIRECT 2

// With dst: writes each byte of the type's table as "%XX" and returns the end.
// Without: returns how many bytes need escaping (each adds two bytes).
uintptr_t zlv_escape_uri(u_char *dst, const u_char *src, size_t size, zlv_uint_t type);

// Decodes at most size bytes of *src into *dst (which needs size bytes at
// most) and advances both cursors.
void zlv_unescape_uri(u_char **dst, u_char **src, size_t size, zlv_uint_t type);

// With dst: the end of the escaped text. Without: how many bytes the text
// grows by.
uintptr_t zlv_escape_html(u_char *dst, const u_char *src, size_t size);
uintptr_t zlv_escape_json(u_char *dst, const u_char *src, size_t size);

// With dst: the end. Without: how many bytes need escaping (each adds two).
uintptr_t zlv_escape_xtext(u_char *dst, const u_char *src, size_t size);
