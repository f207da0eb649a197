// badsig_mod.cpp -- a module library of the right version built with other
// options (a different build signature): the registry must refuse it.
#include "core/zlv_core.h"

// The leading fields are written out where the sibling modules use ZLV_MODULE_V1, so that the
// signature string can differ while the version stays ZLV_MODULE_VERSION. With a matching version,
// a refusal can be put down to the signature alone.
zlv_module_t zlv_testmod_badsig_module = {ZLV_MODULE_UNSET_INDEX,
                                          ZLV_MODULE_UNSET_INDEX,
                                          nullptr,
                                          0,
                                          0,
                                          ZLV_MODULE_VERSION,
                                          "8,4,8,0000000000000000000000000000000000",
                                          nullptr,
                                          nullptr,
                                          zlv_module_tag("HTTP"),
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          nullptr,
                                          ZLV_MODULE_V1_PADDING};

// The list carries no count, so the closing nullptr marks its end.
zlv_module_t *zlv_modules[] = {&zlv_testmod_badsig_module, nullptr};

// Names pair with zlv_modules by position, so both arrays must keep the same order.
const char *zlv_module_names[] = {"zlv_testmod_badsig_module", nullptr};
