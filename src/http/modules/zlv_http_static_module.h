// zlv_http_static_module.h -- what the file-serving modules share of the
// static module: sending an opened file as the response.
#pragma once

#include "core/zlv_core.h"
#include "http/zlv_http.h"

zlv_int_t zlv_http_static_send_file(zlv_http_request_t *r, zlv_open_file_info_t *of,
                                    zlv_str_t *path);
