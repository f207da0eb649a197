// zlv_crypt.h -- password hashes for Basic authentication: the password is
// hashed the way the stored entry of a password file was, and the caller
// compares the result with the entry.
//
// The entry's prefix chooses the scheme: "$apr1$" (the MD5-based crypt with
// that magic), "{PLAIN}", "{SSHA}" (salted SHA-1), "{SHA}"; any other entry
// goes to the system's crypt (os/zlv_libc_crypt.h). The entry also gives the
// salt. A damaged entry is not an error: it yields a text that does not
// match it. Comparing the two must take zlv_crypt_equal, whose time does
// not tell how much of a guess was right.
#pragma once

#include "core/zlv_core.h"

// Hashes the zero-terminated `key` under the scheme of the zero-terminated
// stored entry `salt`. ZLV_OK with the zero-terminated result in pool
// memory through `encrypted`; ZLV_ERROR only when memory runs out.
zlv_int_t zlv_crypt(zlv_pool_t *pool, const u_char *key, const u_char *salt, u_char **encrypted);

// Whether the two texts are equal, in time that depends on the lengths
// only.
bool zlv_crypt_equal(const u_char *s1, size_t len1, const u_char *s2, size_t len2);
