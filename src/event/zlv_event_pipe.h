// zlv_event_pipe.h -- relaying a buffered upstream response to the client.
//
// The pipe reads the upstream into a bounded number of raw buffers, lets
// the protocol's input filter cut them into shadow buffers (records that
// point into the raw memory, so nothing is copied), hands those to the
// output filter, and spills to a temporary file when the client is slower
// than the upstream and the raw buffers run out. The upstream code owns
// the record, fills it once per response and calls zlv_event_pipe() from
// both connections' handlers; it looks at the flags afterwards to decide
// when the request is finished.
#pragma once

#include "core/zlv_core.h"
#include "event/zlv_event.h"

struct zlv_event_pipe_t;

typedef zlv_int_t (*zlv_event_pipe_input_filter_pt)(zlv_event_pipe_t *p, zlv_buf_t *buf);
typedef zlv_int_t (*zlv_event_pipe_output_filter_pt)(void *data, zlv_chain_t *chain);

struct zlv_event_pipe_t {
    zlv_connection_t *upstream; // none once closed
    zlv_connection_t *downstream;

    zlv_chain_t *free_raw_bufs; // the first may be partly filled
    zlv_chain_t *in;            // shadows not yet sent nor spilled
    zlv_chain_t **last_in;

    zlv_chain_t *writing; // being spilled elsewhere: `in` waits
    zlv_chain_t *out;     // parts of the temporary file to send
    zlv_chain_t *free;    // links and records for reuse
    zlv_chain_t *busy;    // given to the output filter, unsent

    zlv_event_pipe_input_filter_pt input_filter;
    void *input_ctx;

    zlv_event_pipe_output_filter_pt output_filter;
    void *output_ctx; // written only while it is c->data

    unsigned read : 1;       // something was read in this pass
    unsigned cacheable : 1;  // the response is being stored
    unsigned single_buf : 1; // one raw buffer per read
    unsigned free_bufs : 1;  // release raw buffers early at the end
    unsigned upstream_done : 1;
    unsigned upstream_error : 1;
    unsigned upstream_eof : 1;
    unsigned upstream_blocked : 1; // the client can take data
    unsigned downstream_done : 1;
    unsigned downstream_error : 1;
    unsigned cyclic_temp_file : 1;

    zlv_int_t allocated; // raw buffers so far
    zlv_bufs_t bufs;
    zlv_buf_tag_t tag;

    ssize_t busy_size;

    zlv_off_t read_length;
    zlv_off_t length; // still expected; -1: unknown

    zlv_off_t max_temp_file_size;
    ssize_t temp_file_write_size;

    zlv_msec_t read_timeout;
    zlv_msec_t send_timeout;
    ssize_t send_lowat;

    zlv_pool_t *pool;
    zlv_log_t *log;

    zlv_chain_t *preread_bufs; // read with the response header
    size_t preread_size;
    zlv_buf_t *buf_to_file; // the cached header, written first

    size_t limit_rate; // bytes per second; 0: none
    zlv_msec_t limit_time;
    zlv_off_t limit_excess;

    size_t send_min_rate;
    zlv_msec_t send_min_start;
    zlv_off_t send_min_sent;

    zlv_temp_file_t *temp_file;

    int32_t num; // given to each raw buffer (debugging)
};

// One pass: write to the client (when do_write), read the upstream, again
// while something moved; then arm both connections' events and timers.
// ZLV_OK or ZLV_ABORT (memory, an input filter, the temporary file, events).
zlv_int_t zlv_event_pipe(zlv_event_pipe_t *p, zlv_int_t do_write);
// The input filter of a body passed on unchanged: ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_event_pipe_copy_input_filter(zlv_event_pipe_t *p, zlv_buf_t *buf);
// Gives a raw buffer back for reading into: ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_event_pipe_add_free_buf(zlv_event_pipe_t *p, zlv_buf_t *b);
