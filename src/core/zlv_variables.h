// zlv_variables.h -- the protocol-free core of a variables registry:
// registering names and prefixes, handing out index slots, binding the
// slots at the end of a block, and evaluating, flushing and storing the
// values of one owner (an HTTP request, a stream session).
//
// Each protocol keeps its own registry in its core main configuration and
// its own definition record whose handlers take its own owner record; the
// code here is written once over those two shapes. A main configuration
// must offer `variables_keys`, `prefix_variables`, `variables` (the index
// slots), `variables_hash`, `variables_hash_max_size` and
// `variables_hash_bucket_size`; a definition `name`, `set_handler`,
// `get_handler`, `data`, `flags` and `index`.
//
// What is subtle:
// - Names compare without regard to case while registering and indexing,
//   but the binding pass compares exact bytes: both sides are stored in
//   lower case, so that is the same comparison.
// - A weak registration (a named regex capture, `set`) may be taken over by
//   one real registration of the same name; a real settable variable may
//   not be taken over by another real one.
// - Evaluation nests (map and geo variables read other variables); one
//   per-process depth counter, shared by every protocol because only the
//   event-loop thread evaluates, turns a reference cycle into a message
//   instead of an endless recursion.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_regex.h"

// Flags of a definition; the HTTP and stream names are these values.
#define ZLV_VAR_CHANGEABLE  0x01
#define ZLV_VAR_NOCACHEABLE 0x02
#define ZLV_VAR_INDEXED     0x04
#define ZLV_VAR_NOHASH      0x08
#define ZLV_VAR_WEAK        0x10
#define ZLV_VAR_PREFIX      0x20

// How many more evaluations may nest.
extern zlv_uint_t zlv_variables_depth;

u_char *zlv_variables_lowcase_copy(zlv_pool_t *pool, zlv_str_t *name);

inline bool
zlv_variables_same_name(const zlv_str_t *a, const zlv_str_t *b)
{
    return a->len == b->len && zlv_strncasecmp(a->data, b->data, a->len) == 0;
}

template <class Def>
inline void
zlv_variables_def_init(Def *v, zlv_str_t *name, u_char *low, zlv_uint_t flags)
{
    v->name.len = name->len;
    v->name.data = low;
    v->set_handler = nullptr;
    v->get_handler = nullptr;
    v->data = 0;
    v->flags = flags;
    v->index = 0;
}

// Creates the key collection and the prefix array (the core module's
// preconfiguration). ZLV_OK or ZLV_ERROR.
template <class Def, class Conf>
zlv_int_t
zlv_variables_registry_init(zlv_conf_t *cf, Conf *cmcf)
{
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

    return zlv_array_init(&cmcf->prefix_variables, cf->pool, 8, sizeof(Def));
}

// The registered definition (new or shared), or none after the message.
template <class Def, class Conf>
Def *
zlv_variables_add(zlv_conf_t *cf, Conf *cmcf, zlv_str_t *name, zlv_uint_t flags)
{
    if (name->len == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid variable name \"$\"");
        return nullptr;
    }

    if (flags & ZLV_VAR_PREFIX) {
        auto *v = (Def *) cmcf->prefix_variables.elts;

        for (zlv_uint_t i = 0; i < cmcf->prefix_variables.nelts; i++) {
            if (!zlv_variables_same_name(name, &v[i].name)) {
                continue;
            }

            if (!(v[i].flags & ZLV_VAR_CHANGEABLE)) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the duplicate \"%V\" variable", name);
                return nullptr;
            }

            if (!(flags & ZLV_VAR_WEAK)) {
                v[i].flags &= ~ZLV_VAR_WEAK;
            }

            return &v[i];
        }

        auto *nv = (Def *) zlv_array_push(&cmcf->prefix_variables);
        u_char *low = nv ? zlv_variables_lowcase_copy(cf->pool, name) : nullptr;
        if (low == nullptr) {
            return nullptr;
        }

        zlv_variables_def_init(nv, name, low, flags);
        return nv;
    }

    // Registration is over once the binding pass dropped the keys.
    assert(cmcf->variables_keys != nullptr);
    if (cmcf->variables_keys == nullptr) {
        return nullptr;
    }

    auto *key = (zlv_hash_key_t *) cmcf->variables_keys->keys.elts;

    for (zlv_uint_t i = 0; i < cmcf->variables_keys->keys.nelts; i++) {
        if (!zlv_variables_same_name(name, &key[i].key)) {
            continue;
        }

        auto *v = (Def *) key[i].value;

        if (!(v->flags & ZLV_VAR_CHANGEABLE)) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the duplicate \"%V\" variable", name);
            return nullptr;
        }

        if (flags & ZLV_VAR_WEAK) {
            return v;
        }

        // A settable built-in stays the module's own.
        if (v->set_handler) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the duplicate \"%V\" variable", name);
            return nullptr;
        }

        v->flags &= ~ZLV_VAR_WEAK;

        return v;
    }

    auto *v = (Def *) zlv_palloc(cf->pool, sizeof(Def));
    u_char *low = v ? zlv_variables_lowcase_copy(cf->pool, name) : nullptr;
    if (low == nullptr) {
        return nullptr;
    }

    zlv_variables_def_init(v, name, low, flags);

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

// The index slot of the name (appended when new), or ZLV_ERROR.
template <class Def, class Conf>
zlv_int_t
zlv_variables_index(zlv_conf_t *cf, Conf *cmcf, zlv_str_t *name)
{
    if (name->len == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid variable name \"$\"");
        return ZLV_ERROR;
    }

    auto *v = (Def *) cmcf->variables.elts;

    if (v == nullptr) {
        if (zlv_array_init(&cmcf->variables, cf->pool, 4, sizeof(Def)) != ZLV_OK) {
            return ZLV_ERROR;
        }

    } else {
        for (zlv_uint_t i = 0; i < cmcf->variables.nelts; i++) {
            if (zlv_variables_same_name(name, &v[i].name)) {
                return (zlv_int_t) i;
            }
        }
    }

    auto *nv = (Def *) zlv_array_push(&cmcf->variables);
    u_char *low = nv ? zlv_variables_lowcase_copy(cf->pool, name) : nullptr;
    if (low == nullptr) {
        return ZLV_ERROR;
    }

    zlv_variables_def_init(nv, name, low, 0);
    nv->index = cmcf->variables.nelts - 1;

    return (zlv_int_t) nv->index;
}

// The prefix that serves `name`: the last one in registration order that
// the name begins with, unless an earlier one already covers the whole
// name.
template <class Def>
Def *
zlv_variables_find_prefix(zlv_array_t *prefixes, zlv_str_t *name)
{
    Def *found = nullptr;
    size_t len = 0;

    auto *pv = (Def *) prefixes->elts;

    for (zlv_uint_t n = 0; n < prefixes->nelts; n++) {
        if (len < name->len && pv[n].name.len <= name->len
            && zlv_strncmp(name->data, pv[n].name.data, pv[n].name.len) == 0)
        {
            found = &pv[n];
            len = pv[n].name.len;
        }
    }

    return found;
}

// Binds every index slot and builds the name hash; once per block, after
// every postconfiguration hook. ZLV_OK or ZLV_ERROR.
template <class Def, class Conf>
zlv_int_t
zlv_variables_bind(zlv_conf_t *cf, Conf *cmcf)
{
    zlv_hash_keys_arrays_t *keys = cmcf->variables_keys;
    assert(keys != nullptr);
    if (keys == nullptr) {
        return ZLV_ERROR;
    }

    auto *v = (Def *) cmcf->variables.elts;
    auto *key = (zlv_hash_key_t *) keys->keys.elts;

    for (zlv_uint_t i = 0; i < cmcf->variables.nelts; i++) {
        bool done = false;

        for (zlv_uint_t n = 0; n < keys->keys.nelts; n++) {
            auto *av = (Def *) key[n].value;

            if (v[i].name.len != key[n].key.len
                || zlv_memcmp(v[i].name.data, key[n].key.data, v[i].name.len) != 0)
            {
                continue;
            }

            v[i].set_handler = av->set_handler;
            v[i].get_handler = av->get_handler;
            v[i].data = av->data;

            av->flags |= ZLV_VAR_INDEXED;
            v[i].flags = av->flags;

            av->index = i;

            done = av->get_handler != nullptr && !(av->flags & ZLV_VAR_WEAK);
            break;
        }

        if (done) {
            continue;
        }

        Def *pv = zlv_variables_find_prefix<Def>(&cmcf->prefix_variables, &v[i].name);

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
        auto *av = (Def *) key[n].value;

        if (av->flags & ZLV_VAR_NOHASH) {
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

// Runs one definition's get handler into `value` under the depth limit;
// `name` names the variable in the cycle message. ZLV_OK or ZLV_ERROR.
template <class Def, class Owner>
zlv_int_t
zlv_variables_evaluate(Owner *o, Def *v, uintptr_t data, zlv_variable_value_t *value,
                       zlv_str_t *name, zlv_log_t *log)
{
    if (zlv_variables_depth == 0) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "cycle while evaluating variable \"%V\"", name);
        return ZLV_ERROR;
    }

    zlv_variables_depth--;
    zlv_int_t rc = v->get_handler(o, value, data);
    zlv_variables_depth++;

    return rc;
}

// The owner's value of an index slot, evaluated once; none when the index
// is unknown, the evaluation nests too deep or the handler fails.
template <class Def, class Owner>
zlv_variable_value_t *
zlv_variables_get_indexed(Owner *o, zlv_array_t *slots, zlv_variable_value_t *values,
                          zlv_uint_t index, zlv_log_t *log)
{
    if (index >= slots->nelts) {
        zlv_log_error(ZLV_LOG_ALERT, log, 0, "unknown variable index: %ui", index);
        return nullptr;
    }

    zlv_variable_value_t *value = &values[index];

    if (value->not_found || value->valid) {
        return value;
    }

    auto *v = &((Def *) slots->elts)[index];

    if (zlv_variables_evaluate(o, v, v->data, value, &v->name, log) == ZLV_OK) {
        if (v->flags & ZLV_VAR_NOCACHEABLE) {
            value->no_cacheable = 1;
        }
        return value;
    }

    value->valid = 0;
    value->not_found = 1;

    return nullptr;
}

// As above, but a cached no_cacheable value is computed again.
template <class Def, class Owner>
zlv_variable_value_t *
zlv_variables_get_flushed(Owner *o, zlv_array_t *slots, zlv_variable_value_t *values,
                          zlv_uint_t index, zlv_log_t *log)
{
    if (index < slots->nelts) {
        zlv_variable_value_t *value = &values[index];

        if (value->valid || value->not_found) {
            if (!value->no_cacheable) {
                return value;
            }

            value->valid = 0;
            value->not_found = 0;
        }
    }

    return zlv_variables_get_indexed<Def>(o, slots, values, index, log);
}

// A value by name: an indexed one through its slot, a hashed one into a
// fresh value, else the best prefix's, else a fresh value marked not
// found. None on failure.
template <class Def, class Owner, class Conf>
zlv_variable_value_t *
zlv_variables_get_by_name(Owner *o, Conf *cmcf, zlv_variable_value_t *values, zlv_str_t *name,
                          zlv_uint_t key, zlv_pool_t *pool, zlv_log_t *log)
{
    auto *v = (Def *) zlv_hash_find(&cmcf->variables_hash, key, name->data, name->len);

    if (v && (v->flags & ZLV_VAR_INDEXED)) {
        return zlv_variables_get_flushed<Def>(o, &cmcf->variables, values, v->index, log);
    }

    if (v && v->get_handler && zlv_variables_depth == 0) {
        zlv_log_error(ZLV_LOG_ERR, log, 0, "cycle while evaluating variable \"%V\"", name);
        return nullptr;
    }

    auto *value = (zlv_variable_value_t *) zlv_pcalloc(pool, sizeof(zlv_variable_value_t));
    if (value == nullptr) {
        return nullptr;
    }

    if (v) {
        if (v->get_handler == nullptr) {
            return nullptr;
        }

        return zlv_variables_evaluate(o, v, v->data, value, name, log) == ZLV_OK ? value : nullptr;
    }

    Def *pv = zlv_variables_find_prefix<Def>(&cmcf->prefix_variables, name);

    if (pv && pv->get_handler) {
        return pv->get_handler(o, value, (uintptr_t) name) == ZLV_OK ? value : nullptr;
    }

    value->not_found = 1;

    return value;
}

// Stores a value through the slot's set handler, else into the owner's
// value (valid, found, cacheable). False for an unknown index (logged).
template <class Def, class Owner>
bool
zlv_variables_set_indexed(Owner *o, zlv_array_t *slots, zlv_variable_value_t *values,
                          zlv_uint_t index, zlv_variable_value_t *value, zlv_log_t *log)
{
    if (index >= slots->nelts) {
        zlv_log_error(ZLV_LOG_ALERT, log, 0, "unknown variable index: %ui", index);
        return false;
    }

    auto *v = &((Def *) slots->elts)[index];

    if (v->set_handler) {
        v->set_handler(o, value, v->data);
        return true;
    }

    zlv_variable_value_t *vv = &values[index];

    vv->len = value->len;
    vv->data = value->data;
    vv->valid = 1;
    vv->no_cacheable = 0;
    vv->not_found = 0;
    vv->escape = 0;

    return true;
}

// A module's fixed variables from its static table: each added by name
// and flags through the protocol's `add`, then given the table's getter and
// data word.
template <typename Def, size_t N, typename Add>
zlv_int_t
zlv_variables_add_table(zlv_conf_t *cf, Def (&table)[N], Add add)
{
    for (Def &d : table) {
        Def *v = add(cf, &d.name, d.flags);
        if (v == nullptr) {
            return ZLV_ERROR;
        }

        v->get_handler = d.get_handler;
        v->data = d.data;
    }

    return ZLV_OK;
}

// --- regular expressions whose named captures are variables ---

struct zlv_variables_regex_variable_t {
    zlv_uint_t capture; // the offset pair: twice the group number
    zlv_int_t index;    // the variable's index slot
};

struct zlv_variables_regex_t {
    zlv_regex_t *regex;
    zlv_uint_t ncaptures;
    zlv_variables_regex_variable_t *variables;
    zlv_uint_t nvariables;
    zlv_str_t name; // the pattern
};

// Compiles the pattern (the message at emerg on failure); none on failure.
// The caller registers the named captures.
zlv_variables_regex_t *zlv_variables_regex_new(zlv_conf_t *cf, zlv_regex_compile_t *rc);

// Compiles a pattern whose named captures become weak settable variables of
// the registry (not found until a match sets them), and widens the block's
// capture room. None on failure.
template <class Def, class Conf>
zlv_variables_regex_t *
zlv_variables_regex_compile(zlv_conf_t *cf, Conf *cmcf, zlv_regex_compile_t *rc,
                            decltype(Def::get_handler) not_found)
{
    zlv_variables_regex_t *re = zlv_variables_regex_new(cf, rc);
    if (re == nullptr) {
        return nullptr;
    }

    cmcf->ncaptures = zlv_max(cmcf->ncaptures, re->ncaptures);

    zlv_uint_t n = rc->named_captures;
    if (n == 0) {
        return re;
    }

    auto *rv = (zlv_variables_regex_variable_t *) zlv_palloc(
        cf->pool, n * sizeof(zlv_variables_regex_variable_t));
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

        Def *v = zlv_variables_add<Def>(cf, cmcf, &name, ZLV_VAR_CHANGEABLE | ZLV_VAR_WEAK);
        if (v == nullptr) {
            return nullptr;
        }

        rv[i].index = zlv_variables_index<Def>(cf, cmcf, &name);
        if (rv[i].index == ZLV_ERROR) {
            return nullptr;
        }

        // A capture that has not been set yet reads as not found.
        if (v->get_handler == nullptr) {
            v->get_handler = not_found;
        }

        p += rc->name_size;
    }

    return re;
}

// Matches `s` into `captures` (`len` ints), stores the named captures
// through `set` and records the match in the owner's capture fields.
// ZLV_OK, ZLV_DECLINED (no match) or ZLV_ERROR.
template <class Owner>
zlv_int_t
zlv_variables_regex_exec(Owner *o, zlv_variables_regex_t *re, zlv_str_t *s, int *captures,
                         zlv_uint_t len, zlv_uint_t *ncaptures, u_char **captures_data,
                         zlv_log_t *log,
                         void (*set)(Owner *o, zlv_uint_t index, zlv_variable_value_t *v))
{
    zlv_int_t rc = zlv_regex_exec(re->regex, s, captures, len);

    if (rc == ZLV_REGEX_NO_MATCHED) {
        return ZLV_DECLINED;
    }

    if (rc < 0) {
        zlv_log_error(ZLV_LOG_ALERT, log, 0, "pcre2_match() failed: %i on \"%V\" using \"%V\"", rc,
                      s, &re->name);
        return ZLV_ERROR;
    }

    for (zlv_uint_t i = 0; i < re->nvariables; i++) {
        zlv_uint_t n = re->variables[i].capture;

        // A group that took no part keeps the variable's previous value.
        if (n + 1 >= len || captures[n] < 0 || captures[n + 1] < captures[n]) {
            continue;
        }

        zlv_variable_value_t vv;
        zlv_memzero(&vv, sizeof(zlv_variable_value_t));

        vv.len = (unsigned) (captures[n + 1] - captures[n]);
        vv.data = &s->data[captures[n]];
        vv.valid = 1;

        set(o, (zlv_uint_t) re->variables[i].index, &vv);
    }

    *ncaptures = (zlv_uint_t) rc * 2;
    *captures_data = s->data;

    return ZLV_OK;
}
