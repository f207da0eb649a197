// zlv_http_mp4_module.h -- the rebuild of an MP4 file for a stretch of its
// presentation, shared by the `mp4` content handler, its unit tests and its
// fuzz target.
//
// zlv_http_mp4_build reads the atoms of an open file, cuts every track's
// sample tables to [start, start + length) and returns the answer as a
// chain: the file's ftyp, the rebuilt moov, a new mdat header and the kept
// media data as one file range. Everything it allocates comes from the
// request's pool; it writes nothing to the file.
#pragma once

#include "core/zlv_core.h"
#include "http/zlv_http.h"

struct zlv_http_mp4_params_t {
    zlv_uint_t start;           // ms
    zlv_uint_t length;          // ms, 0: to the end
    size_t buffer_size;         // `mp4_buffer_size`
    size_t max_buffer_size;     // `mp4_max_buffer_size`
    zlv_flag_t start_key_frame; // `mp4_start_key_frame`
};

// `file` is open (fd, zero-terminated name, log) and `size` bytes long.
// ZLV_OK: *out is the answer and *length its size; ZLV_DECLINED: the file
// is to be served whole; ZLV_ERROR: the file cannot be cut (logged at
// "error"), the answer is 500.
zlv_int_t zlv_http_mp4_build(zlv_http_request_t *r, zlv_file_t *file, zlv_off_t size,
                             const zlv_http_mp4_params_t *params, zlv_chain_t **out,
                             zlv_off_t *length);

// A time argument in seconds with an optional fraction, in milliseconds;
// -1 when it is not one.
zlv_int_t zlv_http_mp4_parse_time(const u_char *p, size_t len);
