// zlv_script.h -- the protocol-free script engine: complex values
// (configuration values that may hold variables and regex captures), the
// code arrays they compile into, and the small interpreter that runs them
// for one owner (an HTTP request, a stream session).
//
// A value is compiled once, while the configuration is read, into two code
// arrays: length codes, which add up the size of the result, and value
// codes, which write it; a run sums the lengths, allocates once and writes.
// A code array is a byte array of records laid end to end, each starting
// with the function that carries it out and padded to a multiple of 8
// bytes; a zero word ends the array. A value without '$' stays a literal
// and costs nothing at run time.
//
// A protocol hands the engine a table of its owner's operations (variable
// reads, captures, pool, log) and the compiler its variable index lookup;
// its own codes (the HTTP rewrite program, argument marks) run on the same
// engine and may use the value stack and the argument fields, which the
// codes here leave alone.
#pragma once

#include "core/zlv_core.h"

struct zlv_script_engine_t;

// A value code: does its step and moves `ip` past its own record.
typedef void (*zlv_script_code_pt)(zlv_script_engine_t *e);
// A length code: the same, and answers the number of bytes it stands for.
typedef size_t (*zlv_script_len_code_pt)(zlv_script_engine_t *e);

// What the engine asks of the owner of a run.
struct zlv_script_owner_t {
    // The value of an index slot evaluated once, or none.
    zlv_variable_value_t *(*indexed)(void *owner, zlv_uint_t index);
    // The same, a no_cacheable value computed again.
    zlv_variable_value_t *(*flushed)(void *owner, zlv_uint_t index);
    // The owner's value slots and how many there are.
    zlv_variable_value_t *(*values)(void *owner, zlv_uint_t *n);
    // The bytes of capture pair n (twice the digit) of the last match.
    bool (*capture)(void *owner, zlv_uint_t n, u_char **start, size_t *len);
    // Whether a capture is written escaped as an argument; none: never.
    bool (*escape_capture)(zlv_script_engine_t *e);
    zlv_pool_t *(*pool)(void *owner);
    zlv_log_t *(*log)(void *owner);
    zlv_uint_t debug; // the debug mask of the engine's lines
};

struct zlv_complex_value_t {
    zlv_str_t value;     // the literal, or the source text
    zlv_uint_t *flushes; // variable indexes ended by all ones, or none
    void *lengths;       // none for a literal
    void *values;

    union {
        size_t size; // a literal of the size slot, parsed
        zlv_uint_t flags;
    } u;
};

struct zlv_script_compile_t;

// The protocol's variable index of a name, or ZLV_ERROR.
typedef zlv_int_t (*zlv_script_index_pt)(zlv_conf_t *cf, zlv_str_t *name);
// Adds the codes of an argument mark ('?'); ZLV_OK or ZLV_ERROR.
typedef zlv_int_t (*zlv_script_args_pt)(zlv_script_compile_t *sc);

struct zlv_compile_complex_value_t {
    zlv_conf_t *cf;
    zlv_str_t *value;
    zlv_complex_value_t *complex_value;
    zlv_script_index_pt variable_index;

    unsigned zero : 1;        // the result ends with a zero byte
    unsigned conf_prefix : 1; // a literal becomes a full name (conf prefix)
    unsigned root_prefix : 1; // likewise against the prefix
};

struct zlv_script_compile_t {
    zlv_conf_t *cf;
    zlv_str_t *source;

    zlv_array_t **flushes; // none: not wanted
    zlv_array_t **lengths; // each created on first use when it points at none
    zlv_array_t **values;

    zlv_uint_t variables; // in: an estimate; out: the number found
    zlv_uint_t ncaptures; // the highest capture digit used
    zlv_uint_t size;      // bytes of literal text

    void *main; // kept pointing at the same value code

    zlv_script_index_pt variable_index;
    zlv_script_args_pt add_args; // used while compile_args is set

    unsigned compile_args : 1;
    unsigned complete_lengths : 1;
    unsigned complete_values : 1;
    unsigned zero : 1;
    unsigned conf_prefix : 1;
    unsigned root_prefix : 1;
    unsigned args : 1; // out: the source holds a '?'
};

struct zlv_script_engine_t {
    u_char *ip;
    u_char *pos;
    u_char *end;              // none: value codes do not check room
    zlv_variable_value_t *sp; // a protocol program's value stack

    zlv_str_t buf;
    zlv_str_t line;

    u_char *args; // where the arguments begin in the output

    unsigned flushed : 1;
    unsigned skip : 1;
    unsigned quote : 1;
    unsigned is_args : 1;
    unsigned log : 1;

    zlv_uint_t status;

    void *owner;
    const zlv_script_owner_t *ops;
};

// The status a failed run ends with.
#define ZLV_SCRIPT_FAILED 500

// The code records.

struct zlv_script_copy_code_t {
    zlv_script_code_pt code;
    uintptr_t len; // the text follows in a value array
};

struct zlv_script_var_code_t {
    zlv_script_code_pt code;
    uintptr_t index;
};

struct zlv_script_copy_capture_code_t {
    zlv_script_code_pt code;
    uintptr_t n; // twice the capture digit
};

struct zlv_script_full_name_code_t {
    zlv_script_code_pt code;
    uintptr_t conf_prefix;
};

static_assert(sizeof(zlv_script_copy_code_t) == 16 && sizeof(zlv_script_var_code_t) == 16
                  && sizeof(zlv_script_copy_capture_code_t) == 16
                  && sizeof(zlv_script_full_name_code_t) == 16,
              "code records are words laid end to end in multiples of 8 bytes");

// The bytes a literal's value record takes with its padded text.
#define zlv_script_copy_size(len) \
    ((sizeof(zlv_script_copy_code_t) + (len) + sizeof(uintptr_t) - 1) & ~(sizeof(uintptr_t) - 1))

// The address of a zero word: setting `ip` to it ends a run.
extern u_char *const zlv_script_exit_marker;

// A length code is stored in the same word as a value code; the engine
// casts it back before calling it. The detour through the generic function
// type says that the cast is meant.
template <typename F>
inline zlv_script_code_pt
zlv_script_code(F f)
{
    return reinterpret_cast<zlv_script_code_pt>(reinterpret_cast<void (*)(void)>(f));
}

inline zlv_script_len_code_pt
zlv_script_len_code(u_char *ip)
{
    return reinterpret_cast<zlv_script_len_code_pt>(
        reinterpret_cast<void (*)(void)>(*(zlv_script_code_pt *) ip));
}

inline void
zlv_script_engine_init(zlv_script_engine_t *e, void *owner, const zlv_script_owner_t *ops)
{
    zlv_memzero(e, sizeof(zlv_script_engine_t));
    e->owner = owner;
    e->ops = ops;
}

// The bytes of capture pair n of a match over `subject` (`ncaptures` ints
// of offsets), or none when the match did not have it or the group took no
// part in it.
inline bool
zlv_script_match_capture(int *captures, zlv_uint_t ncaptures, u_char *subject, zlv_uint_t n,
                         u_char **start, size_t *len)
{
    if (captures == nullptr || n >= ncaptures) {
        return false;
    }

    if (captures[n] < 0 || captures[n + 1] < captures[n]) {
        return false;
    }

    *start = subject + captures[n];
    *len = (size_t) (captures[n + 1] - captures[n]);

    return true;
}

inline zlv_log_t *
zlv_script_log(zlv_script_engine_t *e)
{
    return e->ops->log(e->owner);
}

// --- configuration time ---

// How many '$' the text holds (an upper bound of its variables).
zlv_uint_t zlv_script_variables_count(zlv_str_t *value);
// ZLV_OK or ZLV_ERROR (logged at emerg).
zlv_int_t zlv_script_compile(zlv_script_compile_t *sc);
zlv_int_t zlv_compile_complex_value(zlv_compile_complex_value_t *ccv);

// The complex value slots: the directive's first argument compiled into
// the slot (a pointer to a new value). `zero` ends the result with a zero
// byte; `size` parses a literal as a size.
char *zlv_script_complex_value_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf,
                                    zlv_script_index_pt index, bool zero, bool size);

// Room for a code of `size` bytes at the end of *codes (created with 256
// bytes when none); none without memory.
void *zlv_script_start_code(zlv_pool_t *pool, zlv_array_t **codes, size_t size);
// Room at the end of the array; when the array moved, *main (a pointer
// into it) is moved with it. None without memory.
void *zlv_script_add_code(zlv_array_t *codes, size_t size, void **main);

// --- run time ---

// Sums the length codes from `lengths`; runs the value codes of `values`.
size_t zlv_script_lengths(zlv_script_engine_t *e, void *lengths);
void zlv_script_values(zlv_script_engine_t *e, void *values);

zlv_int_t zlv_script_complex_value(void *owner, const zlv_script_owner_t *ops,
                                   zlv_complex_value_t *val, zlv_str_t *value);
size_t zlv_script_complex_value_size(void *owner, const zlv_script_owner_t *ops,
                                     zlv_complex_value_t *val, size_t default_value);
void zlv_script_flush_complex_value(void *owner, const zlv_script_owner_t *ops,
                                    zlv_complex_value_t *val);
void zlv_script_flush_no_cacheable_variables(void *owner, const zlv_script_owner_t *ops,
                                             zlv_array_t *indices);
// Runs a script whose result has `reserved` bytes more than its codes
// measure; the end of what was written, or none.
u_char *zlv_script_run(void *owner, const zlv_script_owner_t *ops, zlv_str_t *value,
                       void *code_lengths, size_t reserved, void *code_values);

// ZLV_OK when `len` more bytes fit the output; otherwise the run is ended
// with status 500 and ZLV_ERROR.
zlv_int_t zlv_script_check_length(zlv_script_engine_t *e, size_t len);

size_t zlv_script_copy_len_code(zlv_script_engine_t *e);
void zlv_script_copy_code(zlv_script_engine_t *e);
size_t zlv_script_copy_var_len_code(zlv_script_engine_t *e);
void zlv_script_copy_var_code(zlv_script_engine_t *e);
size_t zlv_script_copy_capture_len_code(zlv_script_engine_t *e);
void zlv_script_copy_capture_code(zlv_script_engine_t *e);
void zlv_script_full_name_value_code(zlv_script_engine_t *e);
