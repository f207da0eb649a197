// zlv_http_fastcgi_module.h -- the FastCGI record header parser, shared by
// the module's header and body paths and driven alone by the unit tests
// and the fuzz target.
#pragma once

#include "http/upstream/zlv_http_upstream.h"

#define ZLV_HTTP_FASTCGI_BEGIN_REQUEST 1
#define ZLV_HTTP_FASTCGI_END_REQUEST   3
#define ZLV_HTTP_FASTCGI_PARAMS        4
#define ZLV_HTTP_FASTCGI_STDIN         5
#define ZLV_HTTP_FASTCGI_STDOUT        6
#define ZLV_HTTP_FASTCGI_STDERR        7

// Where the reader of a record stream is: states 0 to 7 are the bytes of a
// record header, 8 its content (`length` left), 9 its padding (`padding`
// left).
struct zlv_http_fastcgi_record_t {
    zlv_uint_t state;
    zlv_uint_t type;
    size_t length;
    size_t padding;
};

#define ZLV_HTTP_FASTCGI_ST_CONTENT 8
#define ZLV_HTTP_FASTCGI_ST_PADDING 9

// Consumes header bytes from *pos up to last. ZLV_OK with the header
// complete (state 8, type, length and padding set, *pos after it);
// ZLV_AGAIN when the bytes end first; ZLV_ERROR after the message for a
// byte no record header of ours may hold.
zlv_int_t zlv_http_fastcgi_parse_record(zlv_http_fastcgi_record_t *rec, u_char **pos, u_char *last,
                                        zlv_log_t *log);
