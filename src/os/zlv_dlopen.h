// zlv_dlopen.h -- dynamic libraries for the portable code: the system's
// calls under the names the messages use, and the text of a failure.
//
// The loader functions report through the last error; zlv_dlerror turns it
// into text for messages such as "LoadLibrary() \"%s\" failed (%s)".
#pragma once

#include "core/zlv_config.h"
#include "os/winapi/zlv_w32_dll.h"

#define zlv_dlopen(path) LoadLibraryA((const char *) (path))
#define zlv_dlopen_n     "LoadLibrary()"

#define zlv_dlsym(handle, symbol) (void *) GetProcAddress(handle, symbol)
#define zlv_dlsym_n               "GetProcAddress()"

#define zlv_dlclose(handle) (FreeLibrary(handle) ? 0 : -1)
#define zlv_dlclose_n       "FreeLibrary()"

#define ZLV_DLERROR_LEN 2048

// The text of the last system error, zero-terminated, in one buffer of the
// process: valid until the next call.
char *zlv_dlerror(void);
