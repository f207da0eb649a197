// zlv_http_variables.h -- HTTP variables: registration by name, indexing,
// the final binding pass, the HTTP wrappers of regular expressions (whose
// named captures become variables) and the string-to-value tables of the
// map-like modules.
//
// A module registers a variable (or a name prefix) while the configuration
// is read and fills its handlers; a configuration value that names a
// variable asks for its index. At the end of the http block every indexed
// name is bound to a registered variable or a prefix, or the load fails
// with "unknown \"%V\" variable". At run time variables are reached by
// index only; a request keeps one value slot per indexed variable.
#pragma once

#include "http/zlv_http.h"
#include "core/zlv_variables.h"

// Flags of zlv_http_variable_t.
#define ZLV_HTTP_VAR_CHANGEABLE  ZLV_VAR_CHANGEABLE  // may be registered again and set
#define ZLV_HTTP_VAR_NOCACHEABLE ZLV_VAR_NOCACHEABLE // every evaluation is marked no_cacheable
#define ZLV_HTTP_VAR_INDEXED     ZLV_VAR_INDEXED     // the configuration uses it
#define ZLV_HTTP_VAR_NOHASH      ZLV_VAR_NOHASH      // left out of the run-time name hash
#define ZLV_HTTP_VAR_WEAK        ZLV_VAR_WEAK        // a later non-weak registration takes over
#define ZLV_HTTP_VAR_PREFIX      ZLV_VAR_PREFIX      // serves every name that begins with it

// A get handler fills the value (length, data, valid; no_cacheable and
// not_found cleared, escape kept) or sets only not_found; ZLV_ERROR only
// when memory or a service it calls fails.
typedef zlv_int_t (*zlv_http_get_variable_pt)(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                              uintptr_t data);
typedef void (*zlv_http_set_variable_pt)(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                         uintptr_t data);

struct zlv_http_variable_t {
    zlv_str_t name; // lower case
    zlv_http_set_variable_pt set_handler;
    zlv_http_get_variable_pt get_handler;
    uintptr_t data;
    zlv_uint_t flags;
    zlv_uint_t index; // valid with ZLV_HTTP_VAR_INDEXED
};

#define zlv_http_null_variable                     \
    {                                              \
        zlv_null_string, nullptr, nullptr, 0, 0, 0 \
    }

// One named capture of a regex: the position of its start offset in the
// capture vector (twice the group number) and the variable it sets.
typedef zlv_variables_regex_variable_t zlv_http_regex_variable_t;
typedef zlv_variables_regex_t zlv_http_regex_t;

struct zlv_http_map_regex_t {
    zlv_http_regex_t *regex;
    void *value;
};

struct zlv_http_map_t {
    zlv_hash_combined_t hash;
    zlv_http_map_regex_t *regex;
    zlv_uint_t nregex;
};

// The variables of the HTTP core (zlv_http_core_variables.cpp), in
// registration order, ended by a row with an empty name.
#define ZLV_HTTP_CORE_VARIABLES_N 69
extern zlv_http_variable_t zlv_http_core_variables[];

extern zlv_http_variable_value_t zlv_http_variable_null_value;
extern zlv_http_variable_value_t zlv_http_variable_true_value;

// --- configuration time (errors logged at emerg through the parser) ---

// The registered variable (new or shared), or none after the message.
zlv_http_variable_t *zlv_http_add_variable(zlv_conf_t *cf, zlv_str_t *name, zlv_uint_t flags);
// Registers every variable of a module's table (ended by an empty name),
// taking over its get handler and data: ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_http_add_variables(zlv_conf_t *cf, const zlv_http_variable_t *vars);
// A variable computed from a source value, as the map and split_clients
// blocks define it: `source` compiled into *cv, then the changeable
// variable of the "$name" word `target` with its get handler and data.
// The variable, or none after the message.
zlv_http_variable_t *zlv_http_add_derived_variable(zlv_conf_t *cf, zlv_str_t *source,
                                                   zlv_http_complex_value_t *cv, zlv_str_t *target,
                                                   zlv_http_get_variable_pt handler,
                                                   uintptr_t data);
// The index of the name among the indexed variables (appended when new),
// or ZLV_ERROR.
zlv_int_t zlv_http_get_variable_index(zlv_conf_t *cf, zlv_str_t *name);
// The core module's preconfiguration: the registration tables and the
// core variables. ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_http_variables_add_core_vars(zlv_conf_t *cf);
// Binds every indexed name and builds the name hash; called once by the
// http block after all postconfiguration hooks. ZLV_OK or ZLV_ERROR.
zlv_int_t zlv_http_variables_init_vars(zlv_conf_t *cf);
// Compiles rc->pattern with the configuration pool (the caller fills the
// pattern, the options and the error buffer) and registers its named
// captures; none after the message.
zlv_http_regex_t *zlv_http_regex_compile(zlv_conf_t *cf, zlv_regex_compile_t *rc);

// --- run time, in the event-loop thread ---

// The request's slot of the variable, evaluated once; none when the index
// is unknown, the evaluation nests too deep or the handler fails.
zlv_http_variable_value_t *zlv_http_get_indexed_variable(zlv_http_request_t *r, zlv_uint_t index);
// As above, but a cached no_cacheable value is computed again.
zlv_http_variable_value_t *zlv_http_get_flushed_variable(zlv_http_request_t *r, zlv_uint_t index);
zlv_http_variable_value_t *zlv_http_get_variable(zlv_http_request_t *r, zlv_str_t *name,
                                                 zlv_uint_t key);
void zlv_http_set_indexed_variable(zlv_http_request_t *r, zlv_uint_t index,
                                   zlv_http_variable_value_t *value);
zlv_int_t zlv_http_variable_unknown_header(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                           zlv_str_t *var, zlv_list_part_t *part, size_t prefix);
// ZLV_OK (captures recorded in the request), ZLV_DECLINED or ZLV_ERROR.
zlv_int_t zlv_http_regex_exec(zlv_http_request_t *r, zlv_http_regex_t *re, zlv_str_t *s);
void *zlv_http_map_find(zlv_http_request_t *r, zlv_http_map_t *map, zlv_str_t *match);
