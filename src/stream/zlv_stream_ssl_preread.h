// zlv_stream_ssl_preread.h -- the ClientHello reader of the stream
// pre-reading module, apart from the session so that tests and the fuzzer
// can drive it over plain bytes.
#pragma once

#include "core/zlv_core.h"

// The reader's state for one client; zeroed before the first call.
struct zlv_stream_ssl_preread_ctx_t {
    size_t left; // bytes of the current enclosing length not yet read
    size_t size; // bytes still to take in the current step
    size_t ext;  // bytes left in the current SNI or ALPN list
    size_t elen; // bytes left in the current extension's body
    u_char *pos; // the start of the next unparsed record
    u_char *dst; // where the step's bytes go, or null to skip them
    u_char buf[4];
    u_char version[2];
    zlv_str_t host;
    zlv_str_t alpn;
    zlv_log_t *log;
    zlv_pool_t *pool;
    zlv_uint_t state;
    unsigned started : 1; // a record was parsed: no SSLv2 hello any more
    unsigned done : 1;    // the hello was read whole: the values stand
};

// One record's payload: ZLV_OK (the hello is read), ZLV_AGAIN (it goes on
// in the next record), ZLV_DECLINED (not a well-formed ClientHello),
// ZLV_ERROR (no memory). Never reads outside [p, last).
zlv_int_t zlv_stream_ssl_preread_parse_record(zlv_stream_ssl_preread_ctx_t *ctx, u_char *p,
                                              u_char *last);

// The records that lie whole between ctx->pos and `last`: as above, and
// ZLV_AGAIN with ctx->pos moved past the records read when more bytes are
// needed.
zlv_int_t zlv_stream_ssl_preread_parse(zlv_stream_ssl_preread_ctx_t *ctx, u_char *last);

// What the variables show: 0 the protocol's name, 1 the server name, 2
// the ALPN list. False (not found) until the hello is read whole, so that
// a truncated hello shows no half-read values.
bool zlv_stream_ssl_preread_value(const zlv_stream_ssl_preread_ctx_t *ctx, uintptr_t which,
                                  zlv_str_t *out);

// The name of the version read ("TLSv1.2", ...); empty for any other.
zlv_str_t zlv_stream_ssl_preread_protocol_name(const u_char version[2]);
