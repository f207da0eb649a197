// zlv_w32_module.h -- the stand-in layer's view of the loaded modules:
// GetModuleHandleA and GetModuleFileNameA.
//
// The Winsock stand-in is linked into the program, so "ws2_32.dll" is the
// program itself: GetProcAddress on its handle finds the entry points that
// the program exports under their plain (C) names, and a missing one is
// reported as on Windows. Other names find libraries already loaded by
// LoadLibraryA. Only standard headers here.
#pragma once

#include "os/winapi/zlv_w32_types.h"
#include "os/winapi/zlv_w32_dll.h"

#define ERROR_MOD_NOT_FOUND 126

// The handle of an already loaded module, or nullptr with
// ERROR_MOD_NOT_FOUND; a null name is the program. No reference is taken:
// the handle is not to be freed.
HMODULE GetModuleHandleA(const char *name);

// The full path of the program's executable (module nullptr only; others:
// ERROR_INVALID_HANDLE). Returns the characters written without the zero;
// a path that does not fit is cut, zero-terminated, and the result is `size`
// with ERROR_INSUFFICIENT_BUFFER, as on Windows.
DWORD GetModuleFileNameA(HMODULE module, char *buf, DWORD size);
