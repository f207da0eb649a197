// zlv_http_grpc_module.h -- what the gRPC module offers beside its
// directives: the per-request set-up of its content handler, without the
// body read and the start of the upstream.
//
// The set-up creates the upstream state and the module's request context
// and installs the callbacks (request builder, frame reader, input
// filter, body output filter); they are then reached through r->upstream,
// which is how the tests and the fuzz target drive them without a
// connection to a back end.
#pragma once

#include "http/upstream/zlv_http_upstream.h"

// ZLV_OK, or 500 when memory runs out or a variable address is bad.
zlv_int_t zlv_http_grpc_prepare(zlv_http_request_t *r);

extern zlv_module_t zlv_http_grpc_module;
