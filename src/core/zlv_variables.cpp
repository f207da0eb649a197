// zlv_variables.cpp -- the few out-of-line pieces of the variables core:
// the depth counter and the lower-case name copy.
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
