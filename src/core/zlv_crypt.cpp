// zlv_crypt.cpp -- the password hash schemes of password files: APR1 (the
// MD5-based crypt under the magic "$apr1$"), {PLAIN}, {SSHA} and {SHA},
// with our own MD5 and SHA-1; every other entry goes to the system's crypt.
//
// What is subtle:
// - The stored entry is the salt: APR1 takes at most 8 characters after
//   the magic, up to a '$'; SSHA takes whatever follows the first 20
//   decoded bytes. A damaged entry (bad base64, too short) is hashed with
//   an empty salt, so it yields a well-formed text that does not match.
// - The digest contexts and buffers that held the password are wiped
//   before return; the result itself is a hash, not a secret.
// - The comparison is the caller's, but it must be zlv_crypt_equal: a
//   byte comparison that stops at the first difference tells an attacker,
//   by its time, how many leading bytes of a guessed hash were right.
#include "core/zlv_core.h"
#include "core/zlv_crypt.h"
#include "os/zlv_libc_crypt.h"

#include <string_view>

static constexpr std::string_view zlv_crypt_apr1_magic = "$apr1$";

// The APR1 salt is at most this long; the digest takes 22 characters.
#define ZLV_CRYPT_APR1_SALT_MAX 8
#define ZLV_CRYPT_APR1_HASH_LEN 22

#define ZLV_CRYPT_SHA1_LEN 20

static constexpr char zlv_crypt_itoa64[] =
    "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
static_assert(sizeof(zlv_crypt_itoa64) - 1 == 64);

static zlv_int_t zlv_crypt_apr1(zlv_pool_t *pool, const u_char *key, const u_char *salt,
                                u_char **encrypted);
static zlv_int_t zlv_crypt_plain(zlv_pool_t *pool, const u_char *key, const u_char *salt,
                                 u_char **encrypted);
static zlv_int_t zlv_crypt_ssha(zlv_pool_t *pool, const u_char *key, const u_char *salt,
                                u_char **encrypted);
static zlv_int_t zlv_crypt_sha(zlv_pool_t *pool, const u_char *key, const u_char *salt,
                               u_char **encrypted);

struct zlv_crypt_scheme_t {
    std::string_view prefix;
    zlv_int_t (*hash)(zlv_pool_t *pool, const u_char *key, const u_char *salt, u_char **encrypted);
};

// Looked at in this order; the first prefix that the entry starts with wins.
static constexpr zlv_crypt_scheme_t zlv_crypt_schemes[] = {
    {zlv_crypt_apr1_magic, zlv_crypt_apr1},
    {"{PLAIN}", zlv_crypt_plain},
    {"{SSHA}", zlv_crypt_ssha},
    {"{SHA}", zlv_crypt_sha},
};

zlv_int_t
zlv_crypt(zlv_pool_t *pool, const u_char *key, const u_char *salt, u_char **encrypted)
{
    std::string_view entry((const char *) salt);

    for (const zlv_crypt_scheme_t &s : zlv_crypt_schemes) {
        if (entry.starts_with(s.prefix)) {
            return s.hash(pool, key, salt, encrypted);
        }
    }

    return zlv_libc_crypt(pool, key, salt, encrypted);
}

bool
zlv_crypt_equal(const u_char *s1, size_t len1, const u_char *s2, size_t len2)
{
    // Every byte of s2 is looked at whatever the contents; a shorter s1
    // reads as zeros past its end, and the length difference alone decides.
    volatile u_char diff = (len1 != len2);

    for (size_t i = 0; i < len2; i++) {
        u_char b1 = (i < len1) ? s1[i] : 0;
        diff = diff | (u_char) (b1 ^ s2[i]);
    }

    return diff == 0;
}

// n characters of the crypt alphabet for v, lowest 6 bits first.
static u_char *
zlv_crypt_to64(u_char *p, uint32_t v, zlv_uint_t n)
{
    while (n--) {
        *p++ = zlv_crypt_itoa64[v & 0x3f];
        v >>= 6;
    }

    return p;
}

static zlv_int_t
zlv_crypt_apr1(zlv_pool_t *pool, const u_char *key, const u_char *salt, u_char **encrypted)
{
    const u_char *s = salt + zlv_crypt_apr1_magic.size();
    size_t slen = 0;

    while (slen < ZLV_CRYPT_APR1_SALT_MAX && s[slen] != '\0' && s[slen] != '$') {
        slen++;
    }

    size_t keylen = zlv_strlen(key);
    u_char final[16];
    zlv_md5_t md5, ctx1;

    zlv_md5_init(&md5);
    zlv_md5_update(&md5, key, keylen);
    zlv_md5_update(&md5, zlv_crypt_apr1_magic.data(), zlv_crypt_apr1_magic.size());
    zlv_md5_update(&md5, s, slen);

    zlv_md5_init(&ctx1);
    zlv_md5_update(&ctx1, key, keylen);
    zlv_md5_update(&ctx1, s, slen);
    zlv_md5_update(&ctx1, key, keylen);
    zlv_md5_final(final, &ctx1);

    for (size_t n = keylen; n > 0; n -= zlv_min(n, (size_t) 16)) {
        zlv_md5_update(&md5, final, zlv_min(n, (size_t) 16));
    }

    zlv_memzero(final, sizeof(final));

    for (size_t i = keylen; i; i >>= 1) {
        if (i & 1) {
            zlv_md5_update(&md5, final, 1);
        } else {
            zlv_md5_update(&md5, key, 1);
        }
    }

    zlv_md5_final(final, &md5);

    // The rounds that make a guess a thousand digests dear.
    for (zlv_uint_t i = 0; i < 1000; i++) {
        zlv_md5_init(&ctx1);

        if (i & 1) {
            zlv_md5_update(&ctx1, key, keylen);
        } else {
            zlv_md5_update(&ctx1, final, 16);
        }

        if (i % 3) {
            zlv_md5_update(&ctx1, s, slen);
        }

        if (i % 7) {
            zlv_md5_update(&ctx1, key, keylen);
        }

        if (i & 1) {
            zlv_md5_update(&ctx1, final, 16);
        } else {
            zlv_md5_update(&ctx1, key, keylen);
        }

        zlv_md5_final(final, &ctx1);
    }

    zlv_explicit_memzero(&md5, sizeof(md5));
    zlv_explicit_memzero(&ctx1, sizeof(ctx1));

    size_t len = zlv_crypt_apr1_magic.size() + slen + 1 + ZLV_CRYPT_APR1_HASH_LEN;
    u_char *p = (u_char *) zlv_pnalloc(pool, len + 1);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    *encrypted = p;

    p = zlv_cpymem(p, zlv_crypt_apr1_magic.data(), zlv_crypt_apr1_magic.size());
    p = zlv_cpymem(p, s, slen);
    *p++ = '$';

    static constexpr u_char groups[5][3] = {
        {0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5},
    };

    for (const auto &g : groups) {
        uint32_t v = ((uint32_t) final[g[0]] << 16) | ((uint32_t) final[g[1]] << 8) | final[g[2]];
        p = zlv_crypt_to64(p, v, 4);
    }

    p = zlv_crypt_to64(p, final[11], 2);
    *p = '\0';

    assert((size_t) (p - *encrypted) == len);

    return ZLV_OK;
}

static zlv_int_t
zlv_crypt_plain(zlv_pool_t *pool, const u_char *key, const u_char *salt, u_char **encrypted)
{
    static constexpr std::string_view prefix = "{PLAIN}";
    size_t len = zlv_strlen(key);

    u_char *p = (u_char *) zlv_pnalloc(pool, prefix.size() + len + 1);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    *encrypted = p;

    p = zlv_cpymem(p, prefix.data(), prefix.size());
    p = zlv_cpymem(p, key, len);
    *p = '\0';

    return ZLV_OK;
}

// "<prefix>" and the base64 text of `src`, zero-terminated, in the pool.
static zlv_int_t
zlv_crypt_prefixed_base64(zlv_pool_t *pool, std::string_view prefix, const zlv_str_t *src,
                          u_char **encrypted)
{
    size_t len = prefix.size() + zlv_base64_encoded_length(src->len);

    u_char *p = (u_char *) zlv_pnalloc(pool, len + 1);
    if (p == nullptr) {
        return ZLV_ERROR;
    }

    *encrypted = p;

    zlv_str_t encoded;
    encoded.data = zlv_cpymem(p, prefix.data(), prefix.size());
    zlv_encode_base64(&encoded, src);

    encoded.data[encoded.len] = '\0';

    return ZLV_OK;
}

static zlv_int_t
zlv_crypt_ssha(zlv_pool_t *pool, const u_char *key, const u_char *salt, u_char **encrypted)
{
    static constexpr std::string_view prefix = "{SSHA}";

    zlv_str_t encoded, decoded;

    encoded.data = (u_char *) salt + prefix.size();
    encoded.len = zlv_strlen(encoded.data);

    // The decoded digest and salt, and room for the digest at least even
    // when the entry holds less.
    size_t size = zlv_max(zlv_base64_decoded_length(encoded.len), (size_t) ZLV_CRYPT_SHA1_LEN);

    decoded.data = (u_char *) zlv_pnalloc(pool, size);
    if (decoded.data == nullptr) {
        return ZLV_ERROR;
    }

    if (zlv_decode_base64(&decoded, &encoded) != ZLV_OK || decoded.len < ZLV_CRYPT_SHA1_LEN) {
        decoded.len = ZLV_CRYPT_SHA1_LEN;
    }

    zlv_sha1_t sha1;

    zlv_sha1_init(&sha1);
    zlv_sha1_update(&sha1, key, zlv_strlen(key));
    zlv_sha1_update(&sha1, decoded.data + ZLV_CRYPT_SHA1_LEN, decoded.len - ZLV_CRYPT_SHA1_LEN);
    zlv_sha1_final(decoded.data, &sha1);

    zlv_explicit_memzero(&sha1, sizeof(sha1));

    return zlv_crypt_prefixed_base64(pool, prefix, &decoded, encrypted);
}

static zlv_int_t
zlv_crypt_sha(zlv_pool_t *pool, const u_char *key, const u_char *salt, u_char **encrypted)
{
    u_char digest[ZLV_CRYPT_SHA1_LEN];
    zlv_sha1_t sha1;

    zlv_sha1_init(&sha1);
    zlv_sha1_update(&sha1, key, zlv_strlen(key));
    zlv_sha1_final(digest, &sha1);

    zlv_explicit_memzero(&sha1, sizeof(sha1));

    zlv_str_t src{sizeof(digest), digest};

    return zlv_crypt_prefixed_base64(pool, "{SHA}", &src, encrypted);
}
