// zlv_libc_crypt.cpp -- password hashes of the methods the system library
// knows (yescrypt, SHA-512 and SHA-256 crypt, bcrypt, DES ...), through the
// reentrant crypt_rn(3).
//
// What is subtle:
// - The library's work area is 32 KB: it comes from the caller's pool as a
//   large block, is given back at once, and is wiped first, since the
//   library keeps a copy of the password in it.
// - On failure the library returns null; the text handed back is then "*0"
//   (or "*1" when the entry itself starts with "*0"), which no stored entry
//   equals, so a failure is a mismatch and never a match of an empty or
//   damaged entry.
#include "core/zlv_core.h"
#include "os/zlv_libc_crypt.h"

#include <crypt.h>

zlv_int_t
zlv_libc_crypt(zlv_pool_t *pool, const u_char *key, const u_char *salt, u_char **result)
{
    auto *data = (struct crypt_data *) zlv_pcalloc(pool, sizeof(struct crypt_data));
    if (data == nullptr) {
        return ZLV_ERROR;
    }

    const char *hash =
        crypt_rn((const char *) key, (const char *) salt, data, (int) sizeof(struct crypt_data));

    if (hash == nullptr) {
        hash = (salt[0] == '*' && salt[1] == '0') ? "*1" : "*0";
    }

    size_t len = zlv_strlen(hash);
    u_char *text = (u_char *) zlv_pnalloc(pool, len + 1);

    if (text != nullptr) {
        zlv_memcpy(text, hash, len + 1);
    }

    zlv_explicit_memzero(data, sizeof(struct crypt_data));
    (void) zlv_pfree(pool, data);

    if (text == nullptr) {
        return ZLV_ERROR;
    }

    *result = text;
    return ZLV_OK;
}
