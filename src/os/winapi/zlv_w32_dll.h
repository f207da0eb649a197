// zlv_w32_dll.h -- the stand-in layer's dynamic libraries: LoadLibraryA,
// GetProcAddress and FreeLibrary over the Linux dynamic loader.
//
// A module handle is the loader's handle itself. Libraries are loaded with
// every symbol bound at once and kept private to the library, as Windows
// does: a library that needs an undefined symbol fails to load instead of
// failing later in a hook, and two libraries may both export the names
// zlv_modules and zlv_module_names. Failures set the last error: the
// file-system condition when the library could not be opened (2, 5, ...),
// ERROR_BAD_EXE_FORMAT (193) for a file that is no loadable library,
// ERROR_PROC_NOT_FOUND (127) for a missing symbol, ERROR_INVALID_HANDLE for
// a bad handle. Only standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"

typedef void *HMODULE;
// A symbol's address; callers cast it to the function or data it names.
typedef void *FARPROC;

// Loads (or takes one more reference on) the library `name`; nullptr on
// failure. Each successful call must be balanced by one FreeLibrary.
HMODULE LoadLibraryA(const char *name);
// The address of the exported symbol `name` of `module`; nullptr when the
// library exports no such symbol.
FARPROC GetProcAddress(HMODULE module, const char *name);
// Drops one reference; the library goes when the last one does. FALSE for
// a null handle or when the loader refuses.
BOOL FreeLibrary(HMODULE module);
