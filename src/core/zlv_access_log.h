// zlv_access_log.h -- what the HTTP and stream access logs share about
// file names built from variables: a name that session or request data
// made climb further up than the configured name, or cut short with a
// zero byte, is refused.
#pragma once

#include "core/zlv_core.h"

// The ".." segments of a path name.
zlv_uint_t zlv_access_log_dotdot_segments(const u_char *name, size_t len);
// True when the name holds a zero byte or more ".." segments than the
// configured name had (`dotdot`).
bool zlv_access_log_unsafe_name(zlv_uint_t dotdot, const u_char *name, size_t len);
