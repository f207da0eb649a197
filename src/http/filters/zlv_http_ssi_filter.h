// zlv_http_ssi_filter.h -- the per-request record of the server-side
// includes filter and its command parser, shared by the module and its unit
// tests and fuzz target.
//
// The parser is resumable at any byte: it keeps its state, the bytes of
// "<!--" matched so far (`looked`) and those held back from the previous
// buffer (`saved`) in the record, so a command split over any number of
// buffers reads as if it came whole. It allocates nothing but parameter
// value buffers, and never more than ZLV_HTTP_SSI_MAX_PARAMS of them for
// one command.
#pragma once

#include "core/zlv_core.h"
#include "http/zlv_http.h"
#include "http/filters/zlv_http_filter_output.h"

#define ZLV_HTTP_SSI_ERROR 1 // parser and command result: an SSI error

#define ZLV_HTTP_SSI_COMMAND_LEN 32
#define ZLV_HTTP_SSI_PARAM_LEN   32
#define ZLV_HTTP_SSI_PARAMS_N    4
#define ZLV_HTTP_SSI_MAX_PARAMS  16

#define ZLV_HTTP_SSI_COND_IF   1
#define ZLV_HTTP_SSI_COND_ELSE 2

#define ZLV_HTTP_SSI_NO_ENCODING     0
#define ZLV_HTTP_SSI_URL_ENCODING    1
#define ZLV_HTTP_SSI_ENTITY_ENCODING 2

struct zlv_http_ssi_var_t {
    zlv_str_t name;
    zlv_uint_t key;
    zlv_str_t value;
};

struct zlv_http_ssi_block_t {
    zlv_str_t name;
    zlv_uint_t count;
    zlv_chain_t *bufs;
};

struct zlv_http_ssi_ctx_t {
    zlv_buf_t *buf;

    u_char *pos;
    u_char *copy_start;
    u_char *copy_end;

    zlv_uint_t key;
    zlv_str_t command;
    zlv_array_t params;
    zlv_http_header_elt_t *param;
    zlv_http_header_elt_t params_array[ZLV_HTTP_SSI_PARAMS_N];

    zlv_chain_t *in;
    zlv_http_filter_out_t filter_out;

    zlv_uint_t state;
    zlv_uint_t saved_state;
    size_t saved;
    size_t looked;

    size_t value_len;

    zlv_list_t *variables;
    zlv_array_t *blocks;

    zlv_uint_t ncaptures;
    int *captures;
    u_char *captures_data;

    unsigned shared : 1;
    unsigned conditional : 2;
    unsigned encoding : 2;
    unsigned block : 1;
    unsigned output : 1;
    unsigned output_chosen : 1;

    zlv_http_request_t *wait;
    void *value_buf;
    zlv_str_t timefmt;
    zlv_str_t errmsg;
};

// Parses ctx->buf from ctx->pos on. ZLV_AGAIN: the buffer is used up (the
// text to pass on is copy_start..copy_end); ZLV_OK: a command is complete
// in ctx->command and ctx->params, pos behind its "-->";
// ZLV_HTTP_SSI_ERROR: a malformed command was skipped up to its "-->";
// ZLV_ERROR: no memory. A command's text never reaches copy_start..copy_end.
zlv_int_t zlv_http_ssi_parse(zlv_http_request_t *r, zlv_http_ssi_ctx_t *ctx);
