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

static zlv_int_t zlv_http_variable_not_found(zlv_http_request_t *r,
                                             zlv_http_variable_value_t *v, uintptr_t data);

zlv_http_variable_value_t zlv_http_variable_null_value = { 0, 1, 0, 0, 0, (u_char *) "" };
zlv_http_variable_value_t zlv_http_variable_true_value = { 1, 1, 0, 0, 0, (u_char *) "1" };

// How many more evaluations may nest.
static zlv_uint_t zlv_http_variable_depth = 100;

static u_char *
zlv_http_lowcase_copy(zlv_pool_t *pool, zlv_str_t *name)
{
    auto *p = (u_char *) zlv_pnalloc(pool, name->len + 1);
    if (p == nullptr) {
        return nullptr;
    }
    zlv_strlow(p, name->data, name->len);
    p[name->len] = '\0';
    return p;
}

static bool
zlv_http_same_name_nocase(zlv_str_t *a, zlv_str_t *b)
{
    return a->len == b->len && zlv_strncasecmp(a->data, b->data, a->len) == 0;
}

static zlv_http_variable_t *
zlv_http_add_prefix_variable(zlv_conf_t *cf, zlv_str_t *name, zlv_uint_t flags)
{
    auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(
        cf, zlv_http_core_module);

    auto *v = (zlv_http_variable_t *) cmcf->prefix_variables.elts;

    for (zlv_uint_t i = 0; i < cmcf->prefix_variables.nelts; i++) {
        if (!zlv_http_same_name_nocase(name, &v[i].name)) {
            continue;
        }

        if (!(v[i].flags & ZLV_HTTP_VAR_CHANGEABLE)) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the duplicate \"%V\" variable", name);
            return nullptr;
        }

        if (!(flags & ZLV_HTTP_VAR_WEAK)) {
            v[i].flags &= ~ZLV_HTTP_VAR_WEAK;
        }

        return &v[i];
    }

    auto *nv = (zlv_http_variable_t *) zlv_array_push(&cmcf->prefix_variables);
    if (nv == nullptr) {
        return nullptr;
    }

    nv->name.len = name->len;
    nv->name.data = zlv_http_lowcase_copy(cf->pool, name);
    if (nv->name.data == nullptr) {
        return nullptr;
    }

    nv->set_handler = nullptr;
    nv->get_handler = nullptr;
    nv->data = 0;
    nv->flags = flags;
    nv->index = 0;

    return nv;
}

zlv_http_variable_t *
zlv_http_add_variable(zlv_conf_t *cf, zlv_str_t *name, zlv_uint_t flags)
{
    if (name->len == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid variable name \"$\"");
        return nullptr;
    }

    if (flags & ZLV_HTTP_VAR_PREFIX) {
        return zlv_http_add_prefix_variable(cf, name, flags);
    }

    auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(
        cf, zlv_http_core_module);

    // Registration is over once the final pass dropped the keys.
    assert(cmcf->variables_keys != nullptr);
    if (cmcf->variables_keys == nullptr) {
        return nullptr;
    }

    auto *key = (zlv_hash_key_t *) cmcf->variables_keys->keys.elts;

    for (zlv_uint_t i = 0; i < cmcf->variables_keys->keys.nelts; i++) {
        if (!zlv_http_same_name_nocase(name, &key[i].key)) {
            continue;
        }

        auto *v = (zlv_http_variable_t *) key[i].value;

        if (!(v->flags & ZLV_HTTP_VAR_CHANGEABLE)) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the duplicate \"%V\" variable", name);
            return nullptr;
        }

        if (flags & ZLV_HTTP_VAR_WEAK) {
            return v;
        }

        // A settable built-in stays the module's own.
        if (v->set_handler) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the duplicate \"%V\" variable", name);
            return nullptr;
        }

        v->flags &= ~ZLV_HTTP_VAR_WEAK;

        return v;
    }

    auto *v = (zlv_http_variable_t *) zlv_palloc(cf->pool, sizeof(zlv_http_variable_t));
    if (v == nullptr) {
        return nullptr;
    }

    v->name.len = name->len;
    v->name.data = zlv_http_lowcase_copy(cf->pool, name);
    if (v->name.data == nullptr) {
        return nullptr;
    }

    v->set_handler = nullptr;
    v->get_handler = nullptr;
    v->data = 0;
    v->flags = flags;
    v->index = 0;

    zlv_int_t rc = zlv_hash_add_key(cmcf->variables_keys, &v->name, v, 0);

    if (rc == ZLV_ERROR) {
        return nullptr;
    }

    if (rc == ZLV_BUSY) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "conflicting variable name \"%V\"", name);
        return nullptr;
    }

    return v;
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
                              zlv_str_t *target, zlv_http_get_variable_pt handler,
                              uintptr_t data)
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
    if (name->len == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid variable name \"$\"");
        return ZLV_ERROR;
    }

    auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(
        cf, zlv_http_core_module);

    auto *v = (zlv_http_variable_t *) cmcf->variables.elts;

    if (v == nullptr) {
        if (zlv_array_init(&cmcf->variables, cf->pool, 4, sizeof(zlv_http_variable_t))
            != ZLV_OK)
        {
            return ZLV_ERROR;
        }

    } else {
        for (zlv_uint_t i = 0; i < cmcf->variables.nelts; i++) {
            if (zlv_http_same_name_nocase(name, &v[i].name)) {
                return (zlv_int_t) i;
            }
        }
    }

    auto *nv = (zlv_http_variable_t *) zlv_array_push(&cmcf->variables);
    if (nv == nullptr) {
        return ZLV_ERROR;
    }

    nv->name.len = name->len;
    nv->name.data = zlv_http_lowcase_copy(cf->pool, name);
    if (nv->name.data == nullptr) {
        return ZLV_ERROR;
    }

    nv->set_handler = nullptr;
    nv->get_handler = nullptr;
    nv->data = 0;
    nv->flags = 0;
    nv->index = cmcf->variables.nelts - 1;

    return (zlv_int_t) nv->index;
}

zlv_int_t
zlv_http_variables_add_core_vars(zlv_conf_t *cf)
{
    auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(
        cf, zlv_http_core_module);

    cmcf->variables_keys =
        (zlv_hash_keys_arrays_t *) zlv_pcalloc(cf->temp_pool, sizeof(zlv_hash_keys_arrays_t));
    if (cmcf->variables_keys == nullptr) {
        return ZLV_ERROR;
    }

    cmcf->variables_keys->pool = cf->pool;
    cmcf->variables_keys->temp_pool = cf->temp_pool;

    if (zlv_hash_keys_array_init(cmcf->variables_keys, ZLV_HASH_SMALL) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (zlv_array_init(&cmcf->prefix_variables, cf->pool, 8, sizeof(zlv_http_variable_t))
        != ZLV_OK)
    {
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

// The prefix that serves `name`: the last one in registration order that
// the name begins with, unless an earlier one already covers the whole
// name.
static zlv_http_variable_t *
zlv_http_find_prefix_variable(zlv_http_core_main_conf_t *cmcf, zlv_str_t *name)
{
    zlv_http_variable_t *found = nullptr;
    size_t len = 0;

    auto *pv = (zlv_http_variable_t *) cmcf->prefix_variables.elts;

    for (zlv_uint_t n = 0; n < cmcf->prefix_variables.nelts; n++) {
        if (len < name->len && pv[n].name.len <= name->len
            && zlv_strncmp(name->data, pv[n].name.data, pv[n].name.len) == 0)
        {
            found = &pv[n];
            len = pv[n].name.len;
        }
    }

    return found;
}

zlv_int_t
zlv_http_variables_init_vars(zlv_conf_t *cf)
{
    auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(
        cf, zlv_http_core_module);

    zlv_hash_keys_arrays_t *keys = cmcf->variables_keys;
    assert(keys != nullptr);
    if (keys == nullptr) {
        return ZLV_ERROR;
    }

    auto *v = (zlv_http_variable_t *) cmcf->variables.elts;
    auto *key = (zlv_hash_key_t *) keys->keys.elts;

    for (zlv_uint_t i = 0; i < cmcf->variables.nelts; i++) {
        bool done = false;

        for (zlv_uint_t n = 0; n < keys->keys.nelts; n++) {
            auto *av = (zlv_http_variable_t *) key[n].value;

            if (v[i].name.len != key[n].key.len
                || zlv_memcmp(v[i].name.data, key[n].key.data, v[i].name.len) != 0)
            {
                continue;
            }

            v[i].set_handler = av->set_handler;
            v[i].get_handler = av->get_handler;
            v[i].data = av->data;

            av->flags |= ZLV_HTTP_VAR_INDEXED;
            v[i].flags = av->flags;

            av->index = i;

            done = av->get_handler != nullptr && !(av->flags & ZLV_HTTP_VAR_WEAK);
            break;
        }

        if (done) {
            continue;
        }

        zlv_http_variable_t *pv = zlv_http_find_prefix_variable(cmcf, &v[i].name);

        if (pv) {
            v[i].set_handler = pv->set_handler;
            v[i].get_handler = pv->get_handler;
            v[i].data = (uintptr_t) &v[i].name;
            v[i].flags = pv->flags;
            continue;
        }

        if (v[i].get_handler == nullptr) {
            zlv_log_error(ZLV_LOG_EMERG, cf->log, 0, "unknown \"%V\" variable", &v[i].name);
            return ZLV_ERROR;
        }
    }

    for (zlv_uint_t n = 0; n < keys->keys.nelts; n++) {
        auto *av = (zlv_http_variable_t *) key[n].value;

        if (av->flags & ZLV_HTTP_VAR_NOHASH) {
            key[n].key.data = nullptr;
        }
    }

    zlv_hash_init_t hash;

    hash.hash = &cmcf->variables_hash;
    hash.key = zlv_hash_key;
    hash.max_size = cmcf->variables_hash_max_size;
    hash.bucket_size = cmcf->variables_hash_bucket_size;
    hash.name = (char *) "variables_hash";
    hash.pool = cf->pool;
    hash.temp_pool = nullptr;

    if (zlv_hash_init(&hash, (zlv_hash_key_t *) keys->keys.elts, keys->keys.nelts) != ZLV_OK) {
        return ZLV_ERROR;
    }

    cmcf->variables_keys = nullptr;

    return ZLV_OK;
}

zlv_http_regex_t *
zlv_http_regex_compile(zlv_conf_t *cf, zlv_regex_compile_t *rc)
{
    rc->pool = cf->pool;

    if (zlv_regex_compile(rc) != ZLV_OK) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%V", &rc->err);
        return nullptr;
    }

    auto *re = (zlv_http_regex_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_regex_t));
    if (re == nullptr) {
        return nullptr;
    }

    re->regex = rc->regex;
    re->ncaptures = rc->captures;
    re->name = rc->pattern;

    auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_conf_get_module_main_conf(
        cf, zlv_http_core_module);

    cmcf->ncaptures = zlv_max(cmcf->ncaptures, re->ncaptures);

    zlv_uint_t n = rc->named_captures;
    if (n == 0) {
        return re;
    }

    auto *rv = (zlv_http_regex_variable_t *) zlv_palloc(cf->pool,
                                                        n * sizeof(zlv_http_regex_variable_t));
    if (rv == nullptr) {
        return nullptr;
    }

    re->variables = rv;
    re->nvariables = n;

    u_char *p = rc->names;

    for (zlv_uint_t i = 0; i < n; i++) {
        rv[i].capture = 2 * (((zlv_uint_t) p[0] << 8) + p[1]);

        zlv_str_t name;
        name.data = &p[2];
        name.len = zlv_strlen(name.data);

        zlv_http_variable_t *v =
            zlv_http_add_variable(cf, &name, ZLV_HTTP_VAR_CHANGEABLE | ZLV_HTTP_VAR_WEAK);
        if (v == nullptr) {
            return nullptr;
        }

        rv[i].index = zlv_http_get_variable_index(cf, &name);
        if (rv[i].index == ZLV_ERROR) {
            return nullptr;
        }

        // A capture that has not been set yet reads as not found.
        if (v->get_handler == nullptr) {
            v->get_handler = zlv_http_variable_not_found;
        }

        p += rc->name_size;
    }

    return re;
}

static zlv_int_t
zlv_http_variable_not_found(zlv_http_request_t *r, zlv_http_variable_value_t *v,
                            uintptr_t data)
{
    v->not_found = 1;
    return ZLV_OK;
}

zlv_http_variable_value_t *
zlv_http_get_indexed_variable(zlv_http_request_t *r, zlv_uint_t index)
{
    auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(
        r, zlv_http_core_module);

    if (index >= cmcf->variables.nelts) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "unknown variable index: %ui",
                      index);
        return nullptr;
    }

    zlv_http_variable_value_t *value = &r->variables[index];

    if (value->not_found || value->valid) {
        return value;
    }

    auto *v = (zlv_http_variable_t *) cmcf->variables.elts;

    if (zlv_http_variable_depth == 0) {
        zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                      "cycle while evaluating variable \"%V\"", &v[index].name);
        return nullptr;
    }

    assert(v[index].get_handler != nullptr);

    zlv_http_variable_depth--;
    zlv_int_t rc = v[index].get_handler(r, value, v[index].data);
    zlv_http_variable_depth++;

    if (rc == ZLV_OK) {
        if (v[index].flags & ZLV_HTTP_VAR_NOCACHEABLE) {
            value->no_cacheable = 1;
        }
        return value;
    }

    value->valid = 0;
    value->not_found = 1;

    return nullptr;
}

zlv_http_variable_value_t *
zlv_http_get_flushed_variable(zlv_http_request_t *r, zlv_uint_t index)
{
    auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(
        r, zlv_http_core_module);

    // An unknown index is reported by the indexed read, before the slot
    // (which does not exist) is looked at.
    if (index < cmcf->variables.nelts) {
        zlv_http_variable_value_t *value = &r->variables[index];

        if (value->valid || value->not_found) {
            if (!value->no_cacheable) {
                return value;
            }

            value->valid = 0;
            value->not_found = 0;
        }
    }

    return zlv_http_get_indexed_variable(r, index);
}

zlv_http_variable_value_t *
zlv_http_get_variable(zlv_http_request_t *r, zlv_str_t *name, zlv_uint_t key)
{
    auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(
        r, zlv_http_core_module);

    auto *v = (zlv_http_variable_t *) zlv_hash_find(&cmcf->variables_hash, key, name->data,
                                                    name->len);

    if (v) {
        if (v->flags & ZLV_HTTP_VAR_INDEXED) {
            return zlv_http_get_flushed_variable(r, v->index);
        }

        if (v->get_handler == nullptr) {
            return nullptr;
        }

        if (zlv_http_variable_depth == 0) {
            zlv_log_error(ZLV_LOG_ERR, r->connection->log, 0,
                          "cycle while evaluating variable \"%V\"", name);
            return nullptr;
        }

        auto *vv = (zlv_http_variable_value_t *) zlv_pcalloc(r->pool,
                                                             sizeof(zlv_http_variable_value_t));
        if (vv == nullptr) {
            return nullptr;
        }

        zlv_http_variable_depth--;
        zlv_int_t rc = v->get_handler(r, vv, v->data);
        zlv_http_variable_depth++;

        return rc == ZLV_OK ? vv : nullptr;
    }

    auto *vv = (zlv_http_variable_value_t *) zlv_pcalloc(r->pool,
                                                         sizeof(zlv_http_variable_value_t));
    if (vv == nullptr) {
        return nullptr;
    }

    zlv_http_variable_t *pv = zlv_http_find_prefix_variable(cmcf, name);

    if (pv && pv->get_handler) {
        if (pv->get_handler(r, vv, (uintptr_t) name) != ZLV_OK) {
            return nullptr;
        }

        return vv;
    }

    vv->not_found = 1;

    return vv;
}

void
zlv_http_set_indexed_variable(zlv_http_request_t *r, zlv_uint_t index,
                              zlv_http_variable_value_t *value)
{
    auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(
        r, zlv_http_core_module);

    if (index >= cmcf->variables.nelts) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0, "unknown variable index: %ui",
                      index);
        return;
    }

    auto *v = &((zlv_http_variable_t *) cmcf->variables.elts)[index];

    if (v->set_handler) {
        v->set_handler(r, value, v->data);

    } else {
        zlv_http_variable_value_t *vv = &r->variables[index];

        vv->len = value->len;
        vv->data = value->data;
        vv->valid = 1;
        vv->no_cacheable = 0;
        vv->not_found = 0;
        vv->escape = 0;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http set $%V to \"%v\"", &v->name,
                  value);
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
    auto *cmcf = (zlv_http_core_main_conf_t *) zlv_http_get_module_main_conf(
        r, zlv_http_core_module);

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

    zlv_int_t rc = zlv_regex_exec(re->regex, s, r->captures, len);

    if (rc == ZLV_REGEX_NO_MATCHED) {
        return ZLV_DECLINED;
    }

    if (rc < 0) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, 0,
                      "pcre2_match() failed: %i on \"%V\" using \"%V\"", rc, s, &re->name);
        return ZLV_ERROR;
    }

    for (zlv_uint_t i = 0; i < re->nvariables; i++) {
        zlv_uint_t n = re->variables[i].capture;

        // A group that took no part keeps the variable's previous value.
        if (n + 1 >= len || r->captures[n] < 0 || r->captures[n + 1] < r->captures[n]) {
            continue;
        }

        zlv_http_variable_value_t vv;
        zlv_memzero(&vv, sizeof(zlv_http_variable_value_t));

        vv.len = (unsigned) (r->captures[n + 1] - r->captures[n]);
        vv.data = &s->data[r->captures[n]];
        vv.valid = 1;

        zlv_http_set_indexed_variable(r, (zlv_uint_t) re->variables[i].index, &vv);
    }

    r->ncaptures = (zlv_uint_t) rc * 2;
    r->captures_data = s->data;

    return ZLV_OK;
}

void *
zlv_http_map_find(zlv_http_request_t *r, zlv_http_map_t *map, zlv_str_t *match)
{
    if (match->len == 0) {
        return zlv_hash_find_combined(&map->hash, 0, match->data, 0);
    }

    auto *low = (u_char *) zlv_pnalloc(r->pool, match->len);
    if (low == nullptr) {
        return nullptr;
    }

    zlv_uint_t key = zlv_hash_strlow(low, match->data, match->len);

    void *value = zlv_hash_find_combined(&map->hash, key, low, match->len);
    if (value) {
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
