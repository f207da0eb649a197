// zlv_http_request_body.h -- what a content handler calls to get the
// client's request body (zlv_http_request_body.cpp).
//
// The body record itself, the discarding calls and the save step at the
// bottom of the request-body chain are declared with the request records
// and the core module; this header adds the reader. A handler calls
// zlv_http_read_client_request_body once, returns ZLV_DONE unless it got a
// status of 300 or more, and finalizes the request from its post handler.
// With r->request_body_no_buffering set before the call, the post handler
// runs at once and takes r->request_body->bufs as they come; while
// r->reading_body stays set it asks for more with
// zlv_http_read_unbuffered_request_body from a read handler of its own.
#pragma once

#include "http/zlv_http.h"

// Raises the main request's reference count by one in every case. ZLV_OK
// (the post handler has run, or runs at once for unbuffered reading),
// ZLV_AGAIN (reading goes on from events), or a status of 300 or more,
// with which the caller finalizes.
zlv_int_t zlv_http_read_client_request_body(zlv_http_request_t *r,
                                            zlv_http_client_body_handler_pt post_handler);

// The next piece of an unbuffered body into r->request_body->bufs: ZLV_OK
// when the body is complete, ZLV_AGAIN, or a status (408 after the body
// timer).
zlv_int_t zlv_http_read_unbuffered_request_body(zlv_http_request_t *r);

// Re-arms the body read timer after `n` more bytes arrived, under the
// client_body_min_rate rule.
void zlv_http_request_body_timeout(zlv_http_request_t *r, zlv_off_t n);
