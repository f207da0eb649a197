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

#include "core/zlv_script.h"
#include "http/zlv_http.h"

// The engine, the value records and the common codes are the core's.
typedef zlv_script_engine_t zlv_http_script_engine_t;
typedef zlv_script_code_pt zlv_http_script_code_pt;
typedef zlv_script_len_code_pt zlv_http_script_len_code_pt;
typedef zlv_complex_value_t zlv_http_complex_value_t;
typedef zlv_compile_complex_value_t zlv_http_compile_complex_value_t;
typedef zlv_script_compile_t zlv_http_script_compile_t;
typedef zlv_script_copy_code_t zlv_http_script_copy_code_t;
typedef zlv_script_var_code_t zlv_http_script_var_code_t;
typedef zlv_script_copy_capture_code_t zlv_http_script_copy_capture_code_t;
typedef zlv_script_full_name_code_t zlv_http_script_full_name_code_t;

// What the engine asks of a request.
extern const zlv_script_owner_t zlv_http_script_owner;

inline void
zlv_http_script_engine_init(zlv_http_script_engine_t *e, zlv_http_request_t *r)
{
    zlv_script_engine_init(e, r, &zlv_http_script_owner);
}

inline zlv_http_request_t *
zlv_http_script_request(zlv_http_script_engine_t *e)
{
    return (zlv_http_request_t *) e->owner;
}

// The records of the rewrite program. "next" fields are byte distances
// from the record, so that the array may move while it grows.

struct zlv_http_script_regex_code_t {
    zlv_http_script_code_pt code;
    zlv_http_regex_t *regex;
    void *lengths;  // length codes of the replacement, or none
    uintptr_t size; // bytes of its literal text
    uintptr_t status;
    uintptr_t next; // skipped when the regex does not match

    uintptr_t test : 1; // push the result, do not rewrite
    uintptr_t negative_test : 1;
    uintptr_t uri : 1;      // match and rewrite the request URI
    uintptr_t args : 1;     // the replacement holds a '?'
    uintptr_t add_args : 1; // the request's arguments are kept
    uintptr_t redirect : 1;
    uintptr_t break_cycle : 1;

    zlv_str_t name; // the pattern, for log lines
};

struct zlv_http_script_regex_end_code_t {
    zlv_http_script_code_pt code;

    uintptr_t uri : 1;
    uintptr_t args : 1;
    uintptr_t add_args : 1;
    uintptr_t redirect : 1;
};

struct zlv_http_script_return_code_t {
    zlv_http_script_code_pt code;
    uintptr_t status;
    zlv_http_complex_value_t text;
};

struct zlv_http_script_if_code_t {
    zlv_http_script_code_pt code;
    uintptr_t next;  // skipped when the condition is false
    void **loc_conf; // the block's records, or none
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
    zlv_http_script_code_pt code;
    uintptr_t op;
};

struct zlv_http_script_complex_value_code_t {
    zlv_http_script_code_pt code;
    void *lengths; // the value codes follow this record
};

struct zlv_http_script_value_code_t {
    zlv_http_script_code_pt code;
    uintptr_t value; // the text as a number, 0 when it is none
    uintptr_t text_len;
    uintptr_t text_data;
};

static_assert(sizeof(zlv_http_script_regex_code_t) % 8 == 0
                  && sizeof(zlv_http_script_regex_end_code_t) == 16
                  && sizeof(zlv_http_script_return_code_t) % 8 == 0
                  && sizeof(zlv_http_script_if_code_t) == 24
                  && sizeof(zlv_http_script_file_code_t) == 16
                  && sizeof(zlv_http_script_complex_value_code_t) == 16
                  && sizeof(zlv_http_script_value_code_t) == 32,
              "code records are words laid end to end in multiples of 8 bytes");

#define zlv_http_script_copy_size(len) zlv_script_copy_size(len)

// The address of a zero word: setting `ip` to it ends a run.
inline u_char *const &zlv_http_script_exit_marker = zlv_script_exit_marker;

// --- configuration time ---

// How many '$' the text holds (an upper bound of its variables).
inline zlv_uint_t
zlv_http_script_variables_count(zlv_str_t *value)
{
    return zlv_script_variables_count(value);
}

// ZLV_OK or ZLV_ERROR (logged at emerg).
zlv_int_t zlv_http_script_compile(zlv_http_script_compile_t *sc);
zlv_int_t zlv_http_compile_complex_value(zlv_http_compile_complex_value_t *ccv);

char *zlv_http_set_complex_value_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_set_complex_value_zero_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_set_complex_value_size_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_http_set_predicate_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

// Room for a code of `size` bytes at the end of *codes (created with 256
// bytes when none); none without memory.
inline void *
zlv_http_script_start_code(zlv_pool_t *pool, zlv_array_t **codes, size_t size)
{
    return zlv_script_start_code(pool, codes, size);
}

// Room at the end of the array; when the array moved, *main (a pointer
// into it) is moved with it. None without memory.
inline void *
zlv_http_script_add_code(zlv_array_t *codes, size_t size, void **main)
{
    return zlv_script_add_code(codes, size, main);
}


// --- run time ---

zlv_int_t zlv_http_complex_value(zlv_http_request_t *r, zlv_http_complex_value_t *val,
                                 zlv_str_t *value);
size_t zlv_http_complex_value_size(zlv_http_request_t *r, zlv_http_complex_value_t *val,
                                   size_t default_value);
zlv_int_t zlv_http_test_predicates(zlv_http_request_t *r, zlv_array_t *predicates);
zlv_int_t zlv_http_test_required_predicates(zlv_http_request_t *r, zlv_array_t *predicates);
void zlv_http_script_flush_complex_value(zlv_http_request_t *r, zlv_http_complex_value_t *val);
void zlv_http_script_flush_no_cacheable_variables(zlv_http_request_t *r, zlv_array_t *indices);
u_char *zlv_http_script_run(zlv_http_request_t *r, zlv_str_t *value, void *code_lengths,
                            size_t reserved, void *code_values);

inline zlv_int_t
zlv_http_script_check_length(zlv_http_script_engine_t *e, size_t len)
{
    return zlv_script_check_length(e, len);
}

inline constexpr auto zlv_http_script_copy_len_code = &zlv_script_copy_len_code;
inline constexpr auto zlv_http_script_copy_code = &zlv_script_copy_code;
inline constexpr auto zlv_http_script_copy_var_len_code = &zlv_script_copy_var_len_code;
inline constexpr auto zlv_http_script_copy_var_code = &zlv_script_copy_var_code;
inline constexpr auto zlv_http_script_copy_capture_len_code = &zlv_script_copy_capture_len_code;
inline constexpr auto zlv_http_script_copy_capture_code = &zlv_script_copy_capture_code;
inline constexpr auto zlv_http_script_full_name_value_code = &zlv_script_full_name_value_code;

size_t zlv_http_script_mark_args_code(zlv_http_script_engine_t *e);
void zlv_http_script_start_args_code(zlv_http_script_engine_t *e);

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
