// zlv_ssl_version.h -- the TLS library's version texts, for the build
// information that -V prints.
//
// Only the TLS layer includes the library's own headers; everything else asks
// here.
#pragma once

#include "core/zlv_core.h"

// `built` receives the version text of the headers the program was compiled
// against, `running` that of the library loaded now. Both are static texts.
void zlv_ssl_version_texts(const char **built, const char **running);
