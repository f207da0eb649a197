// zlv_http_access_module.h -- what other modules ask of the access module:
// whether the allow and deny rules of some location let this client in.
#pragma once

#include "core/zlv_core.h"
#include "http/zlv_http.h"

// The rules of the location configuration `loc_conf` (not necessarily the
// request's) applied to the request's client: ZLV_DECLINED when no rule
// decides, ZLV_OK, or ZLV_HTTP_FORBIDDEN.
zlv_int_t zlv_http_access_check(zlv_http_request_t *r, void **loc_conf);
