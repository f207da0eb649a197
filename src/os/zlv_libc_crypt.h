// zlv_libc_crypt.h -- the system's password hashing, for the stored hashes
// of schemes that zlv_crypt does not implement itself.
//
// The stored entry is the setting: its prefix names the method and carries
// the salt. A call that fails (an unknown method, a damaged entry, a
// password too long) still gives a text, one that can never equal the
// stored entry, so that the caller's comparison fails closed.
#pragma once

#include "core/zlv_core.h"

// ZLV_OK with the zero-terminated hash in pool memory through `result`;
// ZLV_ERROR only when memory runs out.
zlv_int_t zlv_libc_crypt(zlv_pool_t *pool, const u_char *key, const u_char *salt, u_char **result);
