// zlv_http_script.h -- complex values (configuration values that may hold
// variables and regex captures), the code arrays they compile into, and
// the small engine that runs such codes.
//
// A value is compiled once, while the configuration is read, into two code
// arrays: length codes, which add up the size of the result, and value
// codes, which write it; a run sums the lengths, allocates once and writes.
// A code array is a byte array of records laid end to end, each starting
// with the function that carries it out and padded to a multiple of 8
// bytes; a zero word ends the array. A value without '$' stays a literal
// and costs nothing at run time. The rewrite module's program runs on the
// same engine with the codes declared at the end: regex start and end,
// return, break, if, comparisons, file tests and variable pushes and
// stores, over a small stack of variable values.
#pragma once

#include "http/zlv_http.h"

struct zlv_http_script_engine_t;

// A value code: does its step and moves `ip` past its own record.
typedef void (*zlv_http_script_code_pt)(zlv_http_script_engine_t *e);
// A length code: the same, and answers the number of bytes it stands for.
typedef size_t (*zlv_http_script_len_code_pt)(zlv_http_script_engine_t *e);

struct zlv_http_complex_value_t {
    zlv_str_t     value;      // the literal, or the source text
    zlv_uint_t   *flushes;    // variable indexes ended by all ones, or none
    void         *lengths;    // none for a literal
    void         *values;

    union {
        size_t      size;     // a literal of the size slot, parsed
        zlv_uint_t  flags;
    } u;
};

struct zlv_http_compile_complex_value_t {
    zlv_conf_t                *cf;
    zlv_str_t                 *value;
    zlv_http_complex_value_t  *complex_value;

    unsigned                   zero:1;         // the result ends with a zero byte
    unsigned                   conf_prefix:1;  // a literal becomes a full name (conf prefix)
    unsigned                   root_prefix:1;  // likewise against the prefix
};

struct zlv_http_script_compile_t {
    zlv_conf_t     *cf;
    zlv_str_t      *source;

    zlv_array_t   **flushes;     // none: not wanted
    zlv_array_t   **lengths;     // each created on first use when it points at none
    zlv_array_t   **values;

    zlv_uint_t      variables;   // in: an estimate; out: the number found
    zlv_uint_t      ncaptures;   // the highest capture digit used
    zlv_uint_t      size;        // bytes of literal text

    void           *main;        // kept pointing at the same value code

    unsigned        compile_args:1;
    unsigned        complete_lengths:1;
    unsigned        complete_values:1;
    unsigned        zero:1;
    unsigned        conf_prefix:1;
    unsigned        root_prefix:1;
    unsigned        args:1;      // out: the source holds a '?'
};

struct zlv_http_script_engine_t {
    u_char                     *ip;
    u_char                     *pos;
    u_char                     *end;      // none: value codes do not check room
    zlv_http_variable_value_t  *sp;

    zlv_str_t                   buf;
    zlv_str_t                   line;

    u_char                     *args;     // where the arguments begin in the output

    unsigned                    flushed:1;
    unsigned                    skip:1;
    unsigned                    quote:1;
    unsigned                    is_args:1;
    unsigned                    log:1;

    zlv_uint_t                  status;

    zlv_http_request_t         *request;
};

// The code records.

struct zlv_http_script_copy_code_t {
    zlv_http_script_code_pt  code;
    uintptr_t                len;       // the text follows in a value array
};

struct zlv_http_script_var_code_t {
    zlv_http_script_code_pt  code;
    uintptr_t                index;
};

struct zlv_http_script_copy_capture_code_t {
    zlv_http_script_code_pt  code;
    uintptr_t                n;         // twice the capture digit
};

struct zlv_http_script_full_name_code_t {
    zlv_http_script_code_pt  code;
    uintptr_t                conf_prefix;
};

// The records of the rewrite program. "next" fields are byte distances
// from the record, so that the array may move while it grows.

struct zlv_http_script_regex_code_t {
    zlv_http_script_code_pt  code;
    zlv_http_regex_t        *regex;
    void                    *lengths;   // length codes of the replacement, or none
    uintptr_t                size;      // bytes of its literal text
    uintptr_t                status;
    uintptr_t                next;      // skipped when the regex does not match

    uintptr_t                test:1;           // push the result, do not rewrite
    uintptr_t                negative_test:1;
    uintptr_t                uri:1;            // match and rewrite the request URI
    uintptr_t                args:1;           // the replacement holds a '?'
    uintptr_t                add_args:1;       // the request's arguments are kept
    uintptr_t                redirect:1;
    uintptr_t                break_cycle:1;

    zlv_str_t                name;      // the pattern, for log lines
};

struct zlv_http_script_regex_end_code_t {
    zlv_http_script_code_pt  code;

    uintptr_t                uri:1;
    uintptr_t                args:1;
    uintptr_t                add_args:1;
    uintptr_t                redirect:1;
};

struct zlv_http_script_return_code_t {
    zlv_http_script_code_pt   code;
    uintptr_t                 status;
    zlv_http_complex_value_t  text;
};

struct zlv_http_script_if_code_t {
    zlv_http_script_code_pt  code;
    uintptr_t                next;      // skipped when the condition is false
    void                   **loc_conf;  // the block's records, or none
};

// File tests of zlv_http_script_file_code_t.
enum zlv_http_script_file_op_e {
    zlv_http_script_file_plain = 0,
    zlv_http_script_file_not_plain,
    zlv_http_script_file_dir,
    zlv_http_script_file_not_dir,
    zlv_http_script_file_exists,
    zlv_http_script_file_not_exists,
    zlv_http_script_file_exec,
    zlv_http_script_file_not_exec
};

struct zlv_http_script_file_code_t {
    zlv_http_script_code_pt  code;
    uintptr_t                op;
};

struct zlv_http_script_complex_value_code_t {
    zlv_http_script_code_pt  code;
    void                    *lengths;   // the value codes follow this record
};

struct zlv_http_script_value_code_t {
    zlv_http_script_code_pt  code;
    uintptr_t                value;     // the text as a number, 0 when it is none
    uintptr_t                text_len;
    uintptr_t                text_data;
};

static_assert(sizeof(zlv_http_script_copy_code_t) == 16
                  && sizeof(zlv_http_script_var_code_t) == 16
                  && sizeof(zlv_http_script_copy_capture_code_t) == 16
                  && sizeof(zlv_http_script_full_name_code_t) == 16
                  && sizeof(zlv_http_script_regex_code_t) % 8 == 0
                  && sizeof(zlv_http_script_regex_end_code_t) == 16
                  && sizeof(zlv_http_script_return_code_t) % 8 == 0
                  && sizeof(zlv_http_script_if_code_t) == 24
                  && sizeof(zlv_http_script_file_code_t) == 16
                  && sizeof(zlv_http_script_complex_value_code_t) == 16
                  && sizeof(zlv_http_script_value_code_t) == 32,
              "code records are words laid end to end in multiples of 8 bytes");

// The bytes a literal's value record takes with its padded text.
#define zlv_http_script_copy_size(len)                                        \
    ((sizeof(zlv_http_script_copy_code_t) + (len) + sizeof(uintptr_t) - 1)   \
     & ~(sizeof(uintptr_t) - 1))

// The address of a zero word: setting `ip` to it ends a run.
extern u_char *const zlv_http_script_exit_marker;

// --- configuration time ---

// How many '$' the text holds (an upper bound of its variables).
zlv_uint_t zlv_http_script_variables_count(zlv_str_t *value);
// ZLV_OK or ZLV_ERROR (logged at emerg).
zlv_int_t zlv_http_script_compile(zlv_http_script_compile_t *sc);
zlv_int_t zlv_http_compile_complex_value(zlv_http_compile_complex_value_t *ccv);

char *zlv_http_set_complex_value_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_set_complex_value_zero_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_set_complex_value_size_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_set_predicate_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

// Room for a code of `size` bytes at the end of *codes (created with 256
// bytes when none); none without memory.
void *zlv_http_script_start_code(zlv_pool_t *pool, zlv_array_t **codes, size_t size);
// Room at the end of the array; when the array moved, *main (a pointer
// into it) is moved with it. None without memory.
void *zlv_http_script_add_code(zlv_array_t *codes, size_t size, void **main);

// --- run time ---

zlv_int_t zlv_http_complex_value(zlv_http_request_t *r, zlv_http_complex_value_t *val,
                                 zlv_str_t *value);
size_t zlv_http_complex_value_size(zlv_http_request_t *r, zlv_http_complex_value_t *val,
                                   size_t default_value);
zlv_int_t zlv_http_test_predicates(zlv_http_request_t *r, zlv_array_t *predicates);
zlv_int_t zlv_http_test_required_predicates(zlv_http_request_t *r, zlv_array_t *predicates);
void zlv_http_script_flush_complex_value(zlv_http_request_t *r, zlv_http_complex_value_t *val);
void zlv_http_script_flush_no_cacheable_variables(zlv_http_request_t *r,
                                                  zlv_array_t *indices);
u_char *zlv_http_script_run(zlv_http_request_t *r, zlv_str_t *value, void *code_lengths,
                            size_t reserved, void *code_values);

// ZLV_OK when `len` more bytes fit the output; otherwise the run is ended
// with status 500 and ZLV_ERROR.
zlv_int_t zlv_http_script_check_length(zlv_http_script_engine_t *e, size_t len);

size_t zlv_http_script_copy_len_code(zlv_http_script_engine_t *e);
void zlv_http_script_copy_code(zlv_http_script_engine_t *e);
size_t zlv_http_script_copy_var_len_code(zlv_http_script_engine_t *e);
void zlv_http_script_copy_var_code(zlv_http_script_engine_t *e);
size_t zlv_http_script_copy_capture_len_code(zlv_http_script_engine_t *e);
void zlv_http_script_copy_capture_code(zlv_http_script_engine_t *e);
size_t zlv_http_script_mark_args_code(zlv_http_script_engine_t *e);
void zlv_http_script_start_args_code(zlv_http_script_engine_t *e);
void zlv_http_script_full_name_value_code(zlv_http_script_engine_t *e);

// The codes of the rewrite program. They work on the engine's value stack
// (`sp` is the first free slot) and end a run by setting `ip` to the exit
// marker, with `status` 500 on an internal failure.
void zlv_http_script_regex_start_code(zlv_http_script_engine_t *e);
void zlv_http_script_regex_end_code(zlv_http_script_engine_t *e);
void zlv_http_script_return_code(zlv_http_script_engine_t *e);
void zlv_http_script_break_code(zlv_http_script_engine_t *e);
void zlv_http_script_if_code(zlv_http_script_engine_t *e);
void zlv_http_script_equal_code(zlv_http_script_engine_t *e);
void zlv_http_script_not_equal_code(zlv_http_script_engine_t *e);
void zlv_http_script_file_code(zlv_http_script_engine_t *e);
void zlv_http_script_complex_value_code(zlv_http_script_engine_t *e);
void zlv_http_script_value_code(zlv_http_script_engine_t *e);
void zlv_http_script_set_var_code(zlv_http_script_engine_t *e);
void zlv_http_script_var_code(zlv_http_script_engine_t *e);
void zlv_http_script_nop_code(zlv_http_script_engine_t *e);
