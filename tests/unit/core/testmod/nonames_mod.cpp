// nonames_mod.cpp -- a module library that exports its module list but
// forgot the list of names.
#include "core/zlv_core.h"

zlv_module_t zlv_testmod_nonames_module = {ZLV_MODULE_V1, nullptr, nullptr, zlv_module_tag("HTTP"),
                                           nullptr,       nullptr, nullptr, nullptr,
                                           nullptr,       nullptr, nullptr, ZLV_MODULE_V1_PADDING};

zlv_module_t *zlv_modules[] = {&zlv_testmod_nonames_module, nullptr};
