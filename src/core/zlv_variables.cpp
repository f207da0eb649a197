// zlv_variables.cpp -- the few out-of-line pieces of the variables core:
// the depth counter, the lower-case name copy and the regex record.
#include "core/zlv_variables.h"

zlv_uint_t zlv_variables_depth = 100;

u_char *
zlv_variables_lowcase_copy(zlv_pool_t *pool, zlv_str_t *name)
{
    auto *p = (u_char *) zlv_pnalloc(pool, name->len + 1);
    if (p == nullptr) {
        return nullptr;
    }
    zlv_strlow(p, name->data, name->len);
    p[name->len] = '\0';
    return p;
}

zlv_variables_regex_t *
zlv_variables_regex_new(zlv_conf_t *cf, zlv_regex_compile_t *rc)
{
    rc->pool = cf->pool;

    if (zlv_regex_compile(rc) != ZLV_OK) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%V", &rc->err);
        return nullptr;
    }

    auto *re = (zlv_variables_regex_t *) zlv_pcalloc(cf->pool, sizeof(zlv_variables_regex_t));
    if (re == nullptr) {
        return nullptr;
    }

    re->regex = rc->regex;
    re->ncaptures = rc->captures;
    re->name = rc->pattern;

    return re;
}
