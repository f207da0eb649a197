// zlv_http_static_module.h -- what the file-serving modules share of the
// static module: the header of an opened file and sending it as the
// response.
#pragma once

#include "core/zlv_core.h"
#include "http/zlv_http.h"

// Discards the request body and sets the header of the whole file: 200,
// its length and modification time, the ETag and the type from the URI.
// ZLV_OK, or what to finalize the request with.
zlv_int_t zlv_http_static_file_header(zlv_http_request_t *r, zlv_open_file_info_t *of);
zlv_int_t zlv_http_static_send_file(zlv_http_request_t *r, zlv_open_file_info_t *of,
                                    zlv_str_t *path);
