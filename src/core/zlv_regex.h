// zlv_regex.h -- regular expressions: compiling, matching and the "regex"
// core module with its `pcre_jit` directive.
//
// The library's compiled pattern stays opaque here so that no caller needs
// the library's header. A compilation reports its capture count and the
// library's name table as they are; errors come back as texts that the
// callers embed in their configuration messages. Offsets of a match are
// 32-bit integers, start and end of each pair, -1 for a group that did not
// take part.
#pragma once

#include "core/zlv_core.h"

// The library's compiled pattern (an incomplete type outside zlv_regex.cpp).
struct pcre2_real_code_8;
typedef pcre2_real_code_8 zlv_regex_t;

#define ZLV_REGEX_NO_MATCHED -1

#define ZLV_REGEX_CASELESS  0x00000001
#define ZLV_REGEX_MULTILINE 0x00000002

struct zlv_regex_compile_t {
    zlv_str_t pattern;
    zlv_pool_t *pool;   // where the compiled pattern lives
    zlv_uint_t options; // ZLV_REGEX_CASELESS | ZLV_REGEX_MULTILINE

    zlv_regex_t *regex;
    uint32_t captures; // capturing groups
    uint32_t named_captures;
    uint32_t name_size; // bytes per name-table entry
    u_char *names;      // entries: group number (2 bytes, high first), name, NUL

    // In: the buffer and its size; out: the length of the message.
    zlv_str_t err;
};

// An element of a list of expressions tried in order.
struct zlv_regex_elt_t {
    zlv_regex_t *regex;
    u_char *name; // the pattern text
};

// The "regex" module's configuration.
struct zlv_regex_conf_t {
    zlv_flag_t pcre_jit;
    zlv_list_t *studies; // zlv_regex_elt_t of every pattern of this cycle
};

void zlv_regex_init(void);

// ZLV_OK, or ZLV_ERROR with the message in rc->err (truncated to its buffer).
zlv_int_t zlv_regex_compile(zlv_regex_compile_t *rc);

// The number of matched pairs plus one (0 when `captures` has room for
// fewer pairs than matched), ZLV_REGEX_NO_MATCHED, or another negative
// error of the library. Fills at most size / 3 pairs of offsets.
zlv_int_t zlv_regex_exec(zlv_regex_t *re, zlv_str_t *s, int *captures, zlv_uint_t size);

// ZLV_OK at the first element of `a` (zlv_regex_elt_t) that matches,
// ZLV_DECLINED when none does, ZLV_ERROR on a library error (logged).
zlv_int_t zlv_regex_exec_array(zlv_array_t *a, zlv_str_t *s, zlv_log_t *log);

extern zlv_module_t zlv_regex_module;
