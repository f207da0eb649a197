// zlv_w32_env.h -- the stand-in for reading the process environment:
// GetEnvironmentVariableA over the C library's environment.
//
// The return convention is the Windows one, which callers must read
// carefully: the length without the zero when the value fits, the size
// needed with the zero when it does not (nothing is copied then), 0 with
// ERROR_ENVVAR_NOT_FOUND when the variable is absent. An empty value also
// answers 0, with the last error cleared. Only standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"

#define ERROR_ENVVAR_NOT_FOUND 203

DWORD GetEnvironmentVariableA(const char *name, char *buf, DWORD size);
