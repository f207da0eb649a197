// ok_mod.cpp -- a well-formed module library for the module registry test:
// a "CORE" module with a configuration record and an "HTTP" module that
// asks, through zlv_module_order, to stand before two filter modules.
//
// The library uses no symbol of the program (the test program exports
// none), so the configuration record is a static one.
#include "core/zlv_core.h"

namespace {

struct testmod_conf_t {
    zlv_uint_t magic;
};

testmod_conf_t testmod_conf = {0x7e57};

void *
testmod_create_conf(zlv_cycle_t *cycle)
{
    return &testmod_conf;
}

zlv_core_module_t testmod_core_ctx = {zlv_string("testmod"), testmod_create_conf, nullptr};

zlv_command_t testmod_commands[] = {zlv_null_command};

} // namespace

zlv_module_t zlv_testmod_core_module = {ZLV_MODULE_V1,   &testmod_core_ctx, testmod_commands,
                                        ZLV_CORE_MODULE, nullptr,           nullptr,
                                        nullptr,         nullptr,           nullptr,
                                        nullptr,         nullptr,           ZLV_MODULE_V1_PADDING};

zlv_module_t zlv_testmod_filter_module = {ZLV_MODULE_V1, nullptr, nullptr, zlv_module_tag("HTTP"),
                                          nullptr,       nullptr, nullptr, nullptr,
                                          nullptr,       nullptr, nullptr, ZLV_MODULE_V1_PADDING};

zlv_module_t *zlv_modules[] = {&zlv_testmod_core_module, &zlv_testmod_filter_module, nullptr};

const char *zlv_module_names[] = {"zlv_testmod_core_module", "zlv_testmod_filter_module", nullptr};

// The write filter stands before the module's own name and so does not
// count; the absent name is skipped; of the two filters after it the
// headers filter comes first in the list, so the module lands before it.
const char *zlv_module_order[] = {"zlv_http_write_filter_module",   "zlv_testmod_filter_module",
                                  "zlv_http_copy_filter_module",    "zlv_testmod_absent_module",
                                  "zlv_http_headers_filter_module", nullptr};
