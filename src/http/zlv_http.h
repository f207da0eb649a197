// zlv_http.h -- the forward names of the HTTP records, the handler types
// they share, and the HTTP headers in dependency order.
//
// HTTP code includes this one header (after core/zlv_core.h, which it pulls
// in itself). The records of the request, the configuration, the variables,
// the upstream and HTTP/2 refer to each other through pointers, so every
// record name is declared here first and each area header may then use the
// others' records by pointer without caring about include order. An area
// header that is added later goes into the include list below, after the
// headers whose records it embeds by value.
#pragma once

#include "core/zlv_core.h"

// Records of the request and its parsers.
struct zlv_http_request_t;
struct zlv_http_connection_t;
struct zlv_http_log_ctx_t;
struct zlv_http_headers_in_t;
struct zlv_http_headers_out_t;
struct zlv_http_header_elt_t;
struct zlv_http_header_t;
struct zlv_http_header_out_t;
struct zlv_http_chunked_t;
struct zlv_http_status_t;

// Records of the other HTTP areas, used here only by pointer.
struct zlv_http_addr_conf_t;
struct zlv_http_conf_ctx_t;
struct zlv_variables_regex_t;
typedef zlv_variables_regex_t zlv_http_regex_t;
struct zlv_http_variable_t;
struct zlv_http_request_body_t;
struct zlv_http_post_subrequest_t;
struct zlv_http_posted_request_t;
struct zlv_http_postponed_request_t;
struct zlv_http_cleanup_t;
struct zlv_http_upstream_t;
struct zlv_http_cache_t;
struct zlv_http_v2_connection_t;
struct zlv_http_v2_stream_t;

// The per-request value of a variable has the layout that stream shares.
typedef zlv_variable_value_t zlv_http_variable_value_t;

// A phase or content handler: ZLV_OK, ZLV_DECLINED, ZLV_AGAIN, ZLV_DONE,
// ZLV_ERROR or an HTTP status.
typedef zlv_int_t (*zlv_http_handler_pt)(zlv_http_request_t *r);

// What a connection event does for the request that owns it.
typedef void (*zlv_http_event_handler_pt)(zlv_http_request_t *r);

// A row handler of the known request-header table: the request, the line
// just stored and the row's offset inside zlv_http_headers_in_t; ZLV_OK, or
// ZLV_ERROR after it has answered the client itself.
typedef zlv_int_t (*zlv_http_header_handler_pt)(zlv_http_request_t *r, zlv_http_header_elt_t *h,
                                                zlv_uint_t offset);

// Appends the context of request `r` (and of the subrequest `sr` whose
// handler runs) to a log line; returns the end of what it wrote.
typedef u_char *(*zlv_http_log_handler_pt)(zlv_http_request_t *r, zlv_http_request_t *sr,
                                           u_char *buf, size_t len);

#include "http/zlv_http_request.h"
#include "http/zlv_http_parse.h"
#include "http/zlv_http_config.h"
#include "http/zlv_http_variables.h"
#include "http/zlv_http_script.h"
#include "http/zlv_http_core_module.h"
#include "http/zlv_http_filter.h"
#include "http/zlv_http_request_body.h"
