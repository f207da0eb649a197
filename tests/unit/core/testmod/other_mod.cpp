// other_mod.cpp -- a second well-formed module library, without an order
// list: an "HTTP" module and a "CORE" module without configuration. The
// registry test loads it into a reloaded cycle that drops ok_mod.
#include "core/zlv_core.h"

namespace {
zlv_core_module_t other_core_ctx = {zlv_string("other"), nullptr, nullptr};
} // namespace

zlv_module_t zlv_testmod_other_module = {ZLV_MODULE_V1, nullptr, nullptr, zlv_module_tag("HTTP"),
                                         nullptr,       nullptr, nullptr, nullptr,
                                         nullptr,       nullptr, nullptr, ZLV_MODULE_V1_PADDING};

zlv_module_t zlv_testmod_other_core_module = {
    ZLV_MODULE_V1, &other_core_ctx, nullptr, ZLV_CORE_MODULE, nullptr, nullptr,
    nullptr,       nullptr,         nullptr, nullptr,         nullptr, ZLV_MODULE_V1_PADDING};

zlv_module_t *zlv_modules[] = {&zlv_testmod_other_module, &zlv_testmod_other_core_module, nullptr};

const char *zlv_module_names[] = {"zlv_testmod_other_module", "zlv_testmod_other_core_module",
                                  nullptr};
