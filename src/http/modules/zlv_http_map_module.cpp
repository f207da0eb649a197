// zlv_http_map_module.cpp -- `map`: variables chosen by looking a source
// text up in a table of exact keys, host-name wildcards and regexes.
//
// The block language, the value records and the hashes are the core's
// (core/zlv_map.h); this file compiles values and regexes the HTTP way,
// registers the variable and evaluates it. The run-time search is the HTTP
// core's zlv_http_map_find.
#include "core/zlv_core.h"
#include "core/zlv_map.h"
#include "http/zlv_http.h"

// Defines variables whose value is found by matching a source text against a table. The block
// handler registers the variable with a context of its own, then has the core parse the block,
// which calls back through an operations table to build values and regexes. Reading the variable
// evaluates the source, searches the table, falls back to the default and then copies or computes
// the result. A value that contains variables is kept as a compiled expression behind a record
// marked not valid, and configuration and run time must agree on that mark.
extern zlv_module_t zlv_http_map_module;

namespace {

// The command table takes its offsets from this type, so the create hook has to return a structure
// of exactly this layout.
typedef zlv_map_conf_t zlv_http_map_conf_t;

// One exists for each map block. Its address is registered as the variable's data, so it must live
// as long as the configuration.
struct zlv_http_map_ctx_t {
    zlv_http_map_t map;
    zlv_http_complex_value_t value;
    zlv_http_variable_value_t *default_value;
    unsigned hostnames : 1;
};

char *zlv_http_map_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_http_map_commands[] = {

    {zlv_string("map"), ZLV_HTTP_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_TAKE2, zlv_http_map_block,
     ZLV_HTTP_MAIN_CONF_OFFSET, 0, nullptr},

    {zlv_string("map_hash_max_size"), ZLV_HTTP_MAIN_CONF | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_HTTP_MAIN_CONF_OFFSET, offsetof(zlv_http_map_conf_t, hash_max_size), nullptr},

    {zlv_string("map_hash_bucket_size"), ZLV_HTTP_MAIN_CONF | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_HTTP_MAIN_CONF_OFFSET, offsetof(zlv_http_map_conf_t, hash_bucket_size), nullptr},

    zlv_null_command};

zlv_http_module_t zlv_http_map_module_ctx = {
    nullptr,             // preconfiguration
    nullptr,             // postconfiguration
    zlv_map_create_conf, // create main configuration
    nullptr,             // init main configuration
    nullptr,             // create server configuration
    nullptr,             // merge server configuration
    nullptr,             // create location configuration
    nullptr,             // merge location configuration
};

// --- run time ---

zlv_int_t
zlv_http_map_variable(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    auto *map = (zlv_http_map_ctx_t *) data;
    zlv_str_t val;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http map started");

    if (zlv_http_complex_value(r, &map->value, &val) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // A host name may end in a dot, so "example.com." is searched as "example.com", with length 11
    // instead of 12. Only the local length changes, and only one dot goes. The length test keeps
    // an empty source from reading before its start.
    if (map->hostnames && val.len > 0 && val.data[val.len - 1] == '.') {
        val.len--;
    }

    auto *value = (zlv_http_variable_value_t *) zlv_http_map_find(r, &map->map, &val);
    // The default is not null once the block has been set up, so `value` can be used from here on
    // without another test.
    if (value == nullptr) {
        value = map->default_value;
    }

    // Here "not valid" does not mean missing: zlv_http_map_value marks a computed value this way,
    // and `data` then points to a complex value, not to text. It is evaluated for the current
    // request.
    if (!value->valid) {
        auto *cv = (zlv_http_complex_value_t *) value->data;
        zlv_str_t str;

        if (zlv_http_complex_value(r, cv, &str) != ZLV_OK) {
            return ZLV_ERROR;
        }

        // The record is filled field by field because the table's entry is only a marker; copying
        // it would hand out the expression's address as text.
        v->valid = 1;
        v->no_cacheable = 0;
        v->not_found = 0;
        v->len = (unsigned) str.len;
        v->data = str.data;

    } else {
        *v = *value;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http map: \"%V\" \"%v\"", &val, v);

    return ZLV_OK;
}

// --- configuration ---

zlv_int_t
zlv_http_map_value(zlv_conf_t *cf, zlv_str_t *text, zlv_variable_value_t *var)
{
    // Comes from the configuration pool because a computed value keeps this pointer for use at run
    // time.
    auto *cv = (zlv_http_complex_value_t *) zlv_palloc(cf->pool, sizeof(zlv_http_complex_value_t));
    if (cv == nullptr) {
        return ZLV_ERROR;
    }

    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));
    ccv.cf = cf;
    ccv.value = text;
    ccv.complex_value = cv;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // `lengths` is set only if the text contains variables. A constant such as "1" has none, and
    // is stored as a ready value that lookups copy.
    if (cv->lengths) {
        // Not valid: the lookup runs the complex value behind `data`.
        zlv_memzero(var, sizeof(zlv_http_variable_value_t));
        var->data = (u_char *) cv;

    } else {
        zlv_variable_value_set(var, text->data, text->len);
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_map_regex(zlv_conf_t *cf, zlv_regex_compile_t *rc, zlv_variable_value_t *var,
                   zlv_array_t *regexes)
{
    auto *regex = (zlv_http_map_regex_t *) zlv_array_push(regexes);
    if (regex == nullptr) {
        return ZLV_ERROR;
    }

    // The pushed element is raw memory, so both of its fields must be filled. A failed compile
    // leaves it incomplete, and the error has to end the configuration.
    regex->regex = zlv_http_regex_compile(cf, rc);
    if (regex->regex == nullptr) {
        return ZLV_ERROR;
    }

    // Only the pointer is stored, so the value record must outlive parsing.
    regex->value = var;

    return ZLV_OK;
}

// The size goes along because the core handles the regex array without knowing the HTTP record
// type that zlv_http_map_regex pushes.
const zlv_map_ops_t zlv_http_map_ops = {zlv_http_map_value, zlv_http_map_regex,
                                        sizeof(zlv_http_map_regex_t)};

char *
zlv_http_map_block(zlv_conf_t *cf, zlv_command_t *, void *conf)
{
    auto *mcf = (zlv_http_map_conf_t *) conf;
    zlv_str_t *value = (zlv_str_t *) cf->args->elts;

    auto *map = (zlv_http_map_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_map_ctx_t));
    if (map == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // In "map $host $name" value[1] is the source, compiled into map->value, and value[2] the new
    // variable. The context is registered while still zeroed; its table is filled in below, before
    // any request can read it.
    zlv_http_variable_t *var = zlv_http_add_derived_variable(
        cf, &value[1], &map->value, &value[2], zlv_http_map_variable, (uintptr_t) map);
    if (var == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_map_block_t block;

    char *rv = zlv_map_block(cf, mcf, &zlv_http_map_ops, &block);
    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    // The block's setting goes on the variable itself, since the handler clears no_cacheable in
    // the values it computes.
    if (block.no_cacheable) {
        var->flags |= ZLV_HTTP_VAR_NOCACHEABLE;
    }

    // Without a default in the block the shared null value stands in, which is what lets the
    // lookup skip a null test.
    map->default_value = block.default_value ? block.default_value : &zlv_http_variable_null_value;
    map->hostnames = block.hostnames;
    map->map.hash = block.hash;
    // `block` is a local, so the context keeps the element pointer and the count rather than the
    // array header.
    map->map.regex = (zlv_http_map_regex_t *) block.regexes.elts;
    map->map.nregex = block.regexes.nelts;

    return ZLV_CONF_OK;
}

} // namespace

zlv_module_t zlv_http_map_module = {ZLV_MODULE_V1,
                                    &zlv_http_map_module_ctx, // module context
                                    zlv_http_map_commands,    // module directives
                                    ZLV_HTTP_MODULE,          // module type
                                    nullptr,                  // init master
                                    nullptr,                  // init module
                                    nullptr,                  // init process
                                    nullptr,                  // init thread
                                    nullptr,                  // exit thread
                                    nullptr,                  // exit process
                                    nullptr,                  // exit master
                                    ZLV_MODULE_V1_PADDING};
