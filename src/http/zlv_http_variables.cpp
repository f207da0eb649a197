// zlv_http_variables.cpp -- registering, indexing and binding HTTP
// variables, compiling HTTP regexes with their named captures, and, per
// request, evaluating and storing variables, joining unknown header lines,
// matching regexes with captures and looking strings up in maps.
//
// Registration and indexing are two separate name spaces while the
// configuration is read: modules register what they can serve (exact
// names in the keys arrays, prefixes in registration order), configuration
// values ask for indexes of what they need. The final pass binds each index
// to an exact registration, else to the best prefix, else to a weak
// registration's handler; a name nothing serves stops the load. Only then
// is the run-time name hash built, from the exact registrations.
//
// What is subtle:
// - Names compare without regard to case while registering and indexing,
//   but the final pass compares exact bytes: both sides are stored in
//   lower case, so that is the same comparison.
// - A weak registration (a named regex capture) may be taken over by one
//   real registration of the same name; a real settable variable may not
//   be taken over by another real one.
// - Evaluation nests (map and geo variables read other variables); one
//   process-wide depth counter turns a reference cycle into a message
//   instead of an endless recursion. Only the event-loop thread evaluates.
#include "http/zlv_http.h"
#include "core/zlv_map.h"
#include "core/zlv_variables.h"

static zlv_int_t zlv_http_variable_not_found(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                             uintptr_t data);

zlv_http_variable_value_t zlv_http_variable_null_value = {0, 1, 0, 0, 0, (u_char *) ""};
zlv_http_variable_value_t zlv_http_variable_true_value = {1, 1, 0, 0, 0, (u_char *) "1"};

zlv_http_variable_t *
zlv_http_add_variable(zlv_conf_t *cf, zlv_str_t *name, zlv_uint_t flags)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(cf, zlv_http_core_module);

    return zlv_variables_add<zlv_http_variable_t>(cf, cmcf, name, flags);
}

zlv_int_t
zlv_http_add_variables(zlv_conf_t *cf, const zlv_http_variable_t *vars)
{
    for (const zlv_http_variable_t *v = vars; v->name.len; v++) {
        zlv_str_t name = v->name;
        zlv_http_variable_t *var = zlv_http_add_variable(cf, &name, v->flags);
        if (var == nullptr) {
            return ZLV_ERROR;
        }

        var->get_handler = v->get_handler;
        var->data = v->data;
    }

    return ZLV_OK;
}

zlv_http_variable_t *
zlv_http_add_derived_variable(zlv_conf_t *cf, zlv_str_t *source, zlv_http_complex_value_t *cv,
                              zlv_str_t *target, zlv_http_get_variable_pt handler, uintptr_t data)
{
    zlv_http_compile_complex_value_t ccv;
    zlv_memzero(&ccv, sizeof(zlv_http_compile_complex_value_t));
    ccv.cf = cf;
    ccv.value = source;
    ccv.complex_value = cv;

    if (zlv_http_compile_complex_value(&ccv) != ZLV_OK) {
        return nullptr;
    }

    zlv_str_t name;

    if (zlv_conf_variable_name(cf, target, &name) != ZLV_OK) {
        return nullptr;
    }

    zlv_http_variable_t *var = zlv_http_add_variable(cf, &name, ZLV_HTTP_VAR_CHANGEABLE);
    if (var == nullptr) {
        return nullptr;
    }

    var->get_handler = handler;
    var->data = data;

    return var;
}

zlv_int_t
zlv_http_get_variable_index(zlv_conf_t *cf, zlv_str_t *name)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(cf, zlv_http_core_module);

    return zlv_variables_index<zlv_http_variable_t>(cf, cmcf, name);
}

zlv_int_t
zlv_http_variables_add_core_vars(zlv_conf_t *cf)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(cf, zlv_http_core_module);

    if (zlv_variables_registry_init<zlv_http_variable_t>(cf, cmcf) != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Each row is registered with its flags and then copied over the
    // registered variable, handlers and data included.
    for (zlv_http_variable_t *cv = zlv_http_core_variables; cv->name.len; cv++) {
        zlv_http_variable_t *v = zlv_http_add_variable(cf, &cv->name, cv->flags);
        if (v == nullptr) {
            return ZLV_ERROR;
        }

        *v = *cv;
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_variables_init_vars(zlv_conf_t *cf)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(cf, zlv_http_core_module);

    return zlv_variables_bind<zlv_http_variable_t>(cf, cmcf);
}

zlv_http_regex_t *
zlv_http_regex_compile(zlv_conf_t *cf, zlv_regex_compile_t *rc)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(cf, zlv_http_core_module);

    return zlv_variables_regex_compile<zlv_http_variable_t>(cf, cmcf, rc,
                                                            zlv_http_variable_not_found);
}

static zlv_int_t
zlv_http_variable_not_found(zlv_http_request_t *r, zlv_http_variable_value_t *v, uintptr_t data)
{
    v->not_found = 1;
    return ZLV_OK;
}

zlv_http_variable_value_t *
zlv_http_get_indexed_variable(zlv_http_request_t *r, zlv_uint_t index)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_core_module);

    return zlv_variables_get_indexed<zlv_http_variable_t>(r, &cmcf->variables, r->variables, index,
                                                          r->connection->log);
}

zlv_http_variable_value_t *
zlv_http_get_flushed_variable(zlv_http_request_t *r, zlv_uint_t index)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_core_module);

    return zlv_variables_get_flushed<zlv_http_variable_t>(r, &cmcf->variables, r->variables, index,
                                                          r->connection->log);
}

zlv_http_variable_value_t *
zlv_http_get_variable(zlv_http_request_t *r, zlv_str_t *name, zlv_uint_t key)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_core_module);

    return zlv_variables_get_by_name<zlv_http_variable_t>(r, cmcf, r->variables, name, key, r->pool,
                                                          r->connection->log);
}

void
zlv_http_set_indexed_variable(zlv_http_request_t *r, zlv_uint_t index,
                              zlv_http_variable_value_t *value)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_core_module);

    if (!zlv_variables_set_indexed<zlv_http_variable_t>(r, &cmcf->variables, r->variables, index,
                                                        value, r->connection->log))
    {
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http set $%V to \"%v\"",
                  &((zlv_http_variable_t *) cmcf->variables.elts)[index].name, value);
}

zlv_int_t
zlv_http_variable_unknown_header(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                                 zlv_str_t *var, zlv_list_part_t *part, size_t prefix)
{
    assert(var->len >= prefix);

    size_t want = var->len - prefix;
    size_t len = 0;
    zlv_http_header_elt_t *h = nullptr;
    zlv_http_header_elt_t **hp = &h;

    for (/* void */; part; part = part->next) {
        auto *header = (zlv_http_header_elt_t *) part->elts;

        for (zlv_uint_t i = 0; i < part->nelts; i++) {
            if (header[i].hash == 0 || header[i].key.len != want) {
                continue;
            }

            size_t n;

            for (n = 0; n < want; n++) {
                u_char ch = header[i].key.data[n];

                if (ch >= 'A' && ch <= 'Z') {
                    ch |= 0x20;

                } else if (ch == '-') {
                    ch = '_';

                } else if (ch == '_') {
                    // The variable's '_' stands for '-': a name that really
                    // holds '_' is not reachable this way.
                    break;
                }

                if (var->data[prefix + n] != ch) {
                    break;
                }
            }

            if (n != want) {
                continue;
            }

            len += header[i].value.len + 2;

            *hp = &header[i];
            hp = &header[i].next;
        }
    }

    *hp = nullptr;

    if (h == nullptr) {
        v->not_found = 1;
        return ZLV_OK;
    }

    v->valid = 1;
    v->no_cacheable = 0;
    v->not_found = 0;

    if (h->next == nullptr) {
        v->len = (unsigned) h->value.len;
        v->data = h->value.data;
        return ZLV_OK;
    }

    len -= 2;

    auto *p = (u_char *) zlv_pnalloc(r->pool, len);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    v->len = (unsigned) len;
    v->data = p;

    for (zlv_http_header_elt_t *th = h; th; th = th->next) {
        p = zlv_cpymem(p, th->value.data, th->value.len);

        if (th->next == nullptr) {
            break;
        }

        *p++ = ',';
        *p++ = ' ';
    }

    return ZLV_OK;
}

zlv_int_t
zlv_http_regex_exec(zlv_http_request_t *r, zlv_http_regex_t *re, zlv_str_t *s)
{
    auto *cmcf =
        (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(r, zlv_http_core_module);

    zlv_uint_t len = 0;

    if (re->ncaptures) {
        len = cmcf->ncaptures;

        if (r->captures == nullptr || r->realloc_captures) {
            r->realloc_captures = 0;

            r->captures = (int *) zlv_palloc(r->pool, len * sizeof(int));
            if (r->captures == nullptr) {
                return ZLV_ERROR;
            }
        }
    }

    return zlv_variables_regex_exec(r, re, s, r->captures, len, &r->ncaptures, &r->captures_data,
                                    r->connection->log, zlv_http_set_indexed_variable);
}

void *
zlv_http_map_find(zlv_http_request_t *r, zlv_http_map_t *map, zlv_str_t *match)
{
    void *value = zlv_map_find_key(&map->hash, match, r->pool);
    if (value || match->len == 0) {
        return value;
    }

    for (zlv_uint_t i = 0; i < map->nregex; i++) {
        zlv_int_t rc = zlv_http_regex_exec(r, map->regex[i].regex, match);

        if (rc == ZLV_OK) {
            return map->regex[i].value;
        }

        if (rc != ZLV_DECLINED) {
            return nullptr;
        }
    }

    return nullptr;
}
