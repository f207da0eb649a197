// badver_mod.cpp -- a module library built for another version of the
// program (1.31.2): the registry must refuse its module.
#include "core/zlv_core.h"

// The version is packed as major * 1000000 + minor * 1000 + patch, so 1.31.2 gives 1000000 + 31000
// + 2 = 1031002. The signature stays the program's own ZLV_MODULE_SIGNATURE, which leaves the
// version as the one mismatch.
zlv_module_t zlv_testmod_badver_module = {ZLV_MODULE_UNSET_INDEX,
                                          ZLV_MODULE_UNSET_INDEX,
                                          nullptr,
                                          0,
                                          0,
                                          1031002,
                                          ZLV_MODULE_SIGNATURE,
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

// A single module, then the nullptr that ends the list.
zlv_module_t *zlv_modules[] = {&zlv_testmod_badver_module, nullptr};

// Exported too, so that a missing name list cannot be the cause of the refusal.
const char *zlv_module_names[] = {"zlv_testmod_badver_module", nullptr};
