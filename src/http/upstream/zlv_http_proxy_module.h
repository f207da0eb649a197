// zlv_http_proxy_module.h -- what the proxy module offers beside its
// directives: the per-request set-up of its content handler, without the
// body read and the start of the upstream.
//
// The set-up creates the upstream state and the module's request context
// and installs the callbacks (request builder, the two-stage response
// parser, the input filters); the response parser and the input filters
// are then reached through r->upstream (process_header, input_filter_init,
// pipe->input_filter, input_filter), which is how the parsers' tests and
// fuzz target drive them without a connection.
#pragma once

#include "http/upstream/zlv_http_upstream.h"

// ZLV_OK, or 500 when memory runs out.
zlv_int_t zlv_http_proxy_prepare(zlv_http_request_t *r);

extern zlv_module_t zlv_http_proxy_module;
