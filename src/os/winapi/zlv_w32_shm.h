// zlv_w32_shm.h -- named mappings of the paging file shared between the
// processes of one user: CreateFileMappingA with a name, OpenFileMappingA,
// and what the view calls need to map them.
//
// A named mapping is an object file of kind "map" (see zlv_w32_runtime.h),
// kept in the shared-memory file system and sized to the mapping; its name
// lives while some process holds a handle to it. Creating a name that is
// live opens it and reports ERROR_ALREADY_EXISTS (183) through the last
// error, with the size the creator gave it; a name that nobody holds is
// made anew, zero-filled.
// Views are made and removed by MapViewOfFile(Ex) and UnmapViewOfFile of the
// mapping module, which read the object through w32_named_mapping_source: a
// view at a chosen address never replaces what is mapped there and fails
// with ERROR_INVALID_ADDRESS when that range is taken. Views stay valid
// after the handle is closed. Only standard headers here.
#pragma once

#include <cstdint>

#include "os/winapi/zlv_w32_types.h"

// CreateFileMappingA(file, ..., name) with a name comes here. Only mappings
// of the paging file (file INVALID_HANDLE_VALUE) may be named; a named file
// mapping fails with ERROR_NOT_SUPPORTED, a zero size with
// ERROR_INVALID_PARAMETER. The last error is 0 or ERROR_ALREADY_EXISTS on
// success.
HANDLE w32_create_named_mapping(HANDLE file, DWORD protect, uint64_t size, const char *name);

// Opens a live named mapping; ERROR_FILE_NOT_FOUND when nobody holds one of
// that name. FILE_MAP_WRITE (or all access) allows writable views.
HANDLE OpenFileMappingA(DWORD access, BOOL inherit, const char *name);

// The descriptor, size and writability behind a named mapping handle; FALSE
// with ERROR_INVALID_HANDLE for anything else.
BOOL w32_named_mapping_source(HANDLE h, int *fd, uint64_t *size, bool *writable);
