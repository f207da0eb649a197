// zlv_http_filter.h -- the step types of the response header chain, the
// response body chain and the request-body chain, and the three chain heads.
//
// A filter module keeps, in a static of its own, the head it finds at its
// postconfiguration hook and then puts its own step at the head; a step
// calls the saved next step when it is done. So the step of the module
// registered last runs first, and the header writer and the write filter,
// which register before every other filter, end the chains. The heads are
// set once per configuration load and are global to the process; they are
// read only in the event-loop thread.
//
// The same declarations also stand in the core module's header; both are
// kept identical (a repeated typedef of the same type is allowed).
#pragma once

#include "http/zlv_http.h"

// ZLV_OK, ZLV_ERROR or ZLV_AGAIN, or a status from the last step.
typedef zlv_int_t (*zlv_http_output_header_filter_pt)(zlv_http_request_t *r);
// `chain` may be none (push what is held back); ZLV_OK, ZLV_AGAIN (data
// held back) or ZLV_ERROR.
typedef zlv_int_t (*zlv_http_output_body_filter_pt)(zlv_http_request_t *r, zlv_chain_t *chain);
// Request-body buffers on their way to the save step; ZLV_OK or a status.
typedef zlv_int_t (*zlv_http_request_body_filter_pt)(zlv_http_request_t *r, zlv_chain_t *chain);

extern zlv_http_output_header_filter_pt zlv_http_top_header_filter;
extern zlv_http_output_body_filter_pt zlv_http_top_body_filter;
extern zlv_http_request_body_filter_pt zlv_http_top_request_body_filter;
