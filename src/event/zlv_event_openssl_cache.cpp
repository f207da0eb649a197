// zlv_event_openssl_cache.cpp -- TLS session resumption: the session cache
// that all workers share in a slab zone, session ticket keys (from files or
// made at run time and rotated in the zone), and sessions kept by clients.
//
// Subtle: the zone holds a red-black tree keyed by the CRC-32 of the session
// id (ids with the same CRC are told apart by their bytes) and a queue with
// the newest session at the head, so expiry and eviction take from the
// tail. The tree keeps no insert handler (workers are separate program
// runs at randomised addresses): each insert names it. Everything in the
// zone is read and written under the slab pool's mutex; a session is
// copied out under the lock and decoded after it. The
// automatic ticket keys live in the zone header so that every worker
// encrypts with the same key and decrypts the others' tickets; each worker
// copies the current and previous key into its context's array and goes
// back to the zone only when its copy is about to run out. Key bytes are
// secrets: they are never logged (only the public 16-byte name is) and are
// wiped when the pool that holds them goes.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "event/zlv_event_openssl.h"

#include "core/zlv_crc32.h"
#include "core/zlv_string.h"
#include "core/zlv_times.h"
#include "os/zlv_files.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace {

constexpr size_t ZLV_SSL_TICKET_NAME = 16;

zlv_connection_t *
zlv_ssl_conn_of(SSL *ssl_conn)
{
    return (zlv_connection_t *) SSL_get_ex_data(ssl_conn, zlv_ssl_connection_index);
}

// Unlinks a cached session and gives its memory back, wiping the session
// bytes first (they hold the master secret). Lock held.
void
zlv_ssl_session_drop(zlv_ssl_session_cache_t *cache, zlv_slab_pool_t *shpool,
                     zlv_ssl_sess_id_t *sess_id)
{
    zlv_queue_remove(&sess_id->queue);
    zlv_rbtree_delete(&cache->session_tree, &sess_id->node);
    OPENSSL_cleanse(sess_id->der, sess_id->der_len);
    zlv_slab_free_locked(shpool, sess_id->der);
    zlv_slab_free_locked(shpool, sess_id);
}

// The node of `id` in the tree, or none. Lock held.
zlv_ssl_sess_id_t *
zlv_ssl_session_find(zlv_ssl_session_cache_t *cache, uint32_t hash, const u_char *id, size_t len)
{
    return (zlv_ssl_sess_id_t *) zlv_rbtree_lookup_keyed(
        &cache->session_tree, hash, [&](zlv_rbtree_node_t *node) {
            auto *sess_id = (zlv_ssl_sess_id_t *) node;
            return zlv_memn2cmp((u_char *) id, sess_id->id, len, (size_t) node->data);
        });
}

// Draws a fresh automatic key into `key`; false after the alert.
bool
zlv_ssl_random_ticket_key(zlv_log_t *log, zlv_ssl_ticket_key_t *key)
{
    u_char buf[80];

    if (RAND_bytes(buf, sizeof(buf)) != 1) {
        zlv_ssl_error(ZLV_LOG_ALERT, log, 0, "RAND_bytes() failed");
        return false;
    }

    zlv_memcpy(key->name, buf, 16);
    zlv_memcpy(key->hmac_key, buf + 16, 32);
    zlv_memcpy(key->aes_key, buf + 48, 32);
    OPENSSL_cleanse(buf, sizeof(buf));

    key->size = 80;
    key->shared = 1;
    key->expire = 0;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, log, 0, "ssl ticket key: \"%*xs\"",
                  (size_t) ZLV_SSL_TICKET_NAME, key->name);

    return true;
}

// Brings the automatic keys of a context up to date with the zone; false
// after an alert (the handshake then fails).
bool
zlv_ssl_rotate_ticket_keys(SSL_CTX *ctx, zlv_log_t *log)
{
    auto *keys = (zlv_array_t *) SSL_CTX_get_ex_data(ctx, zlv_ssl_ticket_keys_index);
    if (keys == nullptr || keys->nelts == 0) {
        return true;
    }

    auto *key = (zlv_ssl_ticket_key_t *) keys->elts;
    if (!key[0].shared) {
        return true;
    }

    time_t now = zlv_time();
    time_t need = now + SSL_CTX_get_timeout(ctx);

    if (key[0].expire >= need && key[1].expire >= now) {
        return true;
    }

    auto *shm_zone = (zlv_shm_zone_t *) SSL_CTX_get_ex_data(ctx, zlv_ssl_session_cache_index);
    if (shm_zone == nullptr) {
        return true;
    }

    auto *cache = (zlv_ssl_session_cache_t *) shm_zone->data;
    auto *shpool = (zlv_slab_pool_t *) shm_zone->shm.addr;
    zlv_ssl_ticket_key_t *zk = cache->ticket_keys;

    zlv_shmtx_lock(&shpool->mutex);

    if (zk[0].expire == 0) {
        // First use since the zone was made.
        if (!zlv_ssl_random_ticket_key(log, &zk[0])) {
            zlv_shmtx_unlock(&shpool->mutex);
            return false;
        }

        zk[0].expire = need;
        zk[2] = zk[0];
    }

    if (zk[1].expire < now) {
        // The previous key is no longer needed: the next one takes over.
        zk[1] = zk[0];
        zk[0] = zk[2];

        if (!zlv_ssl_random_ticket_key(log, &zk[2])) {
            zlv_shmtx_unlock(&shpool->mutex);
            return false;
        }
    }

    // The current key must decrypt tickets as long as sessions made now live.
    if (need > zk[0].expire) {
        zk[0].expire = need;
    }

    key[0] = zk[0];
    key[1] = zk[1];

    zlv_shmtx_unlock(&shpool->mutex);

    return true;
}

void
zlv_ssl_wipe_ticket_keys(void *data)
{
    auto *keys = (zlv_array_t *) data;

    OPENSSL_cleanse(keys->elts, keys->nelts * sizeof(zlv_ssl_ticket_key_t));
}

// Reads one key file into `key`; ZLV_ERROR after the message.
zlv_int_t
zlv_ssl_read_ticket_key(zlv_conf_t *cf, zlv_str_t *path, zlv_ssl_ticket_key_t *key)
{
    zlv_str_t file = *path;

    if (zlv_conf_full_name(cf->cycle, &file, 1) != ZLV_OK) {
        return ZLV_ERROR;
    }

    zlv_fd_t fd = zlv_open_file(file.data, ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
    if (fd == ZLV_INVALID_FILE) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, zlv_errno, zlv_open_file_n " \"%V\" failed", &file);
        return ZLV_ERROR;
    }

    u_char buf[80];
    zlv_int_t rc = ZLV_ERROR;
    zlv_file_info_t fi;
    size_t size = 0;
    ssize_t n;

    if (zlv_fd_info(fd, &fi) == ZLV_FILE_ERROR) {
        zlv_conf_log_error(ZLV_LOG_CRIT, cf, zlv_errno, zlv_fd_info_n " \"%V\" failed", &file);
        goto done;
    }

    size = (size_t) zlv_file_size(&fi);

    if (size != 48 && size != 80) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "\"%V\" must be 48 or 80 bytes", &file);
        goto done;
    }

    n = zlv_read_fd(fd, buf, size);

    if (n == -1) {
        zlv_conf_log_error(ZLV_LOG_CRIT, cf, zlv_errno, zlv_read_fd_n " \"%V\" failed", &file);
        goto done;
    }

    if ((size_t) n != size) {
        zlv_conf_log_error(ZLV_LOG_CRIT, cf, 0,
                           zlv_read_fd_n " \"%V\" returned only %z bytes instead of %uz", &file, n,
                           size);
        goto done;
    }

    zlv_memzero(key, sizeof(zlv_ssl_ticket_key_t));
    key->size = (u_char) size;
    key->expire = 1;
    key->shared = 0;

    zlv_memcpy(key->name, buf, 16);

    if (size == 48) {
        zlv_memcpy(key->aes_key, buf + 16, 16);
        zlv_memcpy(key->hmac_key, buf + 32, 16);

    } else {
        zlv_memcpy(key->hmac_key, buf + 16, 32);
        zlv_memcpy(key->aes_key, buf + 48, 32);
    }

    rc = ZLV_OK;

done:

    if (zlv_close_file(fd) == ZLV_FILE_ERROR) {
        zlv_log_error(ZLV_LOG_ALERT, cf->log, zlv_errno, zlv_close_file_n " \"%V\" failed", &file);
    }

    OPENSSL_cleanse(buf, sizeof(buf));

    return rc;
}

} // namespace

// ---------------------------------------------------------------------------
// The shared zone

zlv_int_t
zlv_ssl_session_cache_init(zlv_shm_zone_t *shm_zone, void *data)
{
    if (data) {
        // Kept over a reload: every session and key survives.
        shm_zone->data = data;
        return ZLV_OK;
    }

    auto *shpool = (zlv_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        shm_zone->data = shpool->data;
        return ZLV_OK;
    }

    auto *cache =
        (zlv_ssl_session_cache_t *) zlv_slab_alloc(shpool, sizeof(zlv_ssl_session_cache_t));
    if (cache == nullptr) {
        return ZLV_ERROR;
    }

    shpool->data = cache;
    shm_zone->data = cache;

    zlv_rbtree_init_shared(&cache->session_tree, &cache->sentinel);
    zlv_queue_init(&cache->expire_queue);

    for (auto &key : cache->ticket_keys) {
        key.expire = 0;
    }

    cache->fail_time = 0;

    size_t len = sizeof(" in SSL session shared cache \"\"") + shm_zone->shm.name.len;

    shpool->log_ctx = (u_char *) zlv_slab_alloc(shpool, len);
    if (shpool->log_ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_sprintf(shpool->log_ctx, " in SSL session shared cache \"%V\"%Z", &shm_zone->shm.name);

    // A full zone is normal: the oldest session makes room, and the add
    // path warns at most once a second.
    shpool->log_nomem = 0;

    return ZLV_OK;
}

void
zlv_ssl_session_tree_insert(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                            zlv_rbtree_node_t *sentinel)
{
    // Among equal keys, whether the new node sorts first.
    auto left = [](zlv_rbtree_node_t *node, zlv_rbtree_node_t *temp) {
        auto *n = (zlv_ssl_sess_id_t *) node;
        auto *t = (zlv_ssl_sess_id_t *) temp;
        return zlv_memn2cmp(n->id, t->id, (size_t) node->data, (size_t) temp->data) < 0;
    };

    zlv_rbtree_insert_keyed(temp, node, sentinel, left);
}

void
zlv_ssl_session_expire(zlv_ssl_session_cache_t *cache, zlv_slab_pool_t *shpool, zlv_uint_t n)
{
    time_t now = zlv_time();

    while (n < 3) {
        if (zlv_queue_empty(&cache->expire_queue)) {
            return;
        }

        zlv_queue_t *q = zlv_queue_last(&cache->expire_queue);
        auto *sess_id = zlv_queue_data(q, zlv_ssl_sess_id_t, queue);

        if (n++ != 0 && sess_id->expire > now) {
            return;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, zlv_cycle->log, 0, "expire session: %08Xi",
                      (zlv_uint_t) sess_id->node.key);

        zlv_ssl_session_drop(cache, shpool, sess_id);
    }
}

// ---------------------------------------------------------------------------
// Library callbacks of the shared cache

int
zlv_ssl_shared_session_add(SSL *ssl_conn, SSL_SESSION *sess)
{
    // TLS 1.3 resumes through tickets; storing its sessions would only fill
    // the zone.
    if (SSL_version(ssl_conn) == TLS1_3_VERSION && !(SSL_get_options(ssl_conn) & SSL_OP_NO_TICKET))
    {
        return 0;
    }

    int len = i2d_SSL_SESSION(sess, nullptr);
    if (len <= 0 || len > ZLV_SSL_MAX_SESSION_SIZE) {
        return 0;
    }

    u_char buf[ZLV_SSL_MAX_SESSION_SIZE];
    u_char *p = buf;
    i2d_SSL_SESSION(sess, &p);

    unsigned int id_len;
    const u_char *id = SSL_SESSION_get_id(sess, &id_len);

    if (id_len > 32) {
        OPENSSL_cleanse(buf, (size_t) len);
        return 0;
    }

    zlv_connection_t *c = zlv_ssl_conn_of(ssl_conn);
    assert(c != nullptr && c->ssl != nullptr);

    auto *shm_zone =
        (zlv_shm_zone_t *) SSL_CTX_get_ex_data(c->ssl->cache_ctx, zlv_ssl_session_cache_index);
    auto *cache = (zlv_ssl_session_cache_t *) shm_zone->data;
    auto *shpool = (zlv_slab_pool_t *) shm_zone->shm.addr;

    zlv_shmtx_lock(&shpool->mutex);

    zlv_ssl_session_expire(cache, shpool, 1);

    auto *sess_id = (zlv_ssl_sess_id_t *) zlv_slab_alloc_locked(shpool, sizeof(zlv_ssl_sess_id_t));
    if (sess_id == nullptr) {
        // Memory is short: the oldest session goes even if still valid.
        zlv_ssl_session_expire(cache, shpool, 0);
        sess_id = (zlv_ssl_sess_id_t *) zlv_slab_alloc_locked(shpool, sizeof(zlv_ssl_sess_id_t));
    }

    u_char *der = nullptr;

    if (sess_id) {
        der = (u_char *) zlv_slab_alloc_locked(shpool, (size_t) len);

        if (der == nullptr) {
            zlv_ssl_session_expire(cache, shpool, 0);
            der = (u_char *) zlv_slab_alloc_locked(shpool, (size_t) len);

            if (der == nullptr) {
                zlv_slab_free_locked(shpool, sess_id);
                sess_id = nullptr;
            }
        }
    }

    if (sess_id == nullptr) {
        // At most one warning a second per zone; fail_time is zone state,
        // so it is read and written under the lock.
        time_t now = zlv_time();
        bool warn = cache->fail_time != now;

        if (warn) {
            cache->fail_time = now;
        }

        zlv_shmtx_unlock(&shpool->mutex);
        OPENSSL_cleanse(buf, (size_t) len);

        if (warn) {
            zlv_log_error(ZLV_LOG_WARN, c->log, 0, "could not allocate new session%s",
                          shpool->log_ctx);
        }

        return 0;
    }

    zlv_memcpy(der, buf, (size_t) len);
    OPENSSL_cleanse(buf, (size_t) len);
    zlv_memcpy(sess_id->id, id, id_len);

    uint32_t hash = zlv_crc32_short(id, id_len);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "ssl new session: %08XD:%ud:%d", hash, id_len,
                  len);

    sess_id->node.key = hash;
    sess_id->node.data = (u_char) id_len;
    sess_id->der_len = (size_t) len;
    sess_id->der = der;
    sess_id->expire = zlv_time() + SSL_CTX_get_timeout(c->ssl->cache_ctx);

    zlv_queue_insert_head(&cache->expire_queue, &sess_id->queue);
    zlv_rbtree_insert_with(&cache->session_tree, &sess_id->node, zlv_ssl_session_tree_insert);

    zlv_shmtx_unlock(&shpool->mutex);

    return 0;
}

SSL_SESSION *
zlv_ssl_shared_session_get(SSL *ssl_conn, const u_char *id, int len, int *copy)
{
    zlv_connection_t *c = zlv_ssl_conn_of(ssl_conn);
    assert(c != nullptr && c->ssl != nullptr);

    *copy = 0;

    if (len < 0 || len > 32) {
        return nullptr;
    }

    uint32_t hash = zlv_crc32_short(id, (size_t) len);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "ssl get session: %08XD:%d", hash, len);

    auto *shm_zone =
        (zlv_shm_zone_t *) SSL_CTX_get_ex_data(c->ssl->cache_ctx, zlv_ssl_session_cache_index);
    auto *cache = (zlv_ssl_session_cache_t *) shm_zone->data;
    auto *shpool = (zlv_slab_pool_t *) shm_zone->shm.addr;

    zlv_shmtx_lock(&shpool->mutex);

    zlv_ssl_sess_id_t *sess_id = zlv_ssl_session_find(cache, hash, id, (size_t) len);

    if (sess_id == nullptr) {
        zlv_shmtx_unlock(&shpool->mutex);
        return nullptr;
    }

    if (sess_id->expire <= zlv_time()) {
        zlv_ssl_session_drop(cache, shpool, sess_id);
        zlv_shmtx_unlock(&shpool->mutex);
        return nullptr;
    }

    u_char buf[ZLV_SSL_MAX_SESSION_SIZE];
    size_t der_len = sess_id->der_len;

    assert(der_len <= sizeof(buf));
    zlv_memcpy(buf, sess_id->der, der_len);

    zlv_shmtx_unlock(&shpool->mutex);

    const u_char *p = buf;
    SSL_SESSION *sess = d2i_SSL_SESSION(nullptr, &p, (long) der_len);

    OPENSSL_cleanse(buf, der_len);

    return sess;
}

void
zlv_ssl_shared_session_remove(SSL_CTX *ctx, SSL_SESSION *sess)
{
    auto *shm_zone = (zlv_shm_zone_t *) SSL_CTX_get_ex_data(ctx, zlv_ssl_session_cache_index);
    if (shm_zone == nullptr) {
        return;
    }

    auto *cache = (zlv_ssl_session_cache_t *) shm_zone->data;
    auto *shpool = (zlv_slab_pool_t *) shm_zone->shm.addr;

    unsigned int len;
    const u_char *id = SSL_SESSION_get_id(sess, &len);

    if (len > 32) {
        return;
    }

    uint32_t hash = zlv_crc32_short(id, len);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, zlv_cycle->log, 0, "ssl remove session: %08XD:%ud", hash,
                  len);

    zlv_shmtx_lock(&shpool->mutex);

    zlv_ssl_sess_id_t *sess_id = zlv_ssl_session_find(cache, hash, id, len);
    if (sess_id) {
        zlv_ssl_session_drop(cache, shpool, sess_id);
    }

    zlv_shmtx_unlock(&shpool->mutex);
}

void
zlv_ssl_remove_cached_session(SSL_CTX *ctx, SSL_SESSION *sess)
{
    SSL_CTX_remove_session(ctx, sess);
    zlv_ssl_shared_session_remove(ctx, sess);
}

// ---------------------------------------------------------------------------
// Session tickets

zlv_int_t
zlv_ssl_session_ticket_keys(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_array_t *paths)
{
    zlv_uint_t n;

    if (paths == nullptr) {
        if (SSL_CTX_get_ex_data(ssl->ctx, zlv_ssl_session_cache_index) == nullptr) {
            // The library's own keys, private to each worker, stay in use.
            return ZLV_OK;
        }

        n = 3;

    } else {
        n = paths->nelts;
    }

    zlv_array_t *keys = zlv_array_create(cf->pool, n, sizeof(zlv_ssl_ticket_key_t));
    if (keys == nullptr) {
        return ZLV_ERROR;
    }

    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(cf->pool, 0);
    if (cln == nullptr) {
        return ZLV_ERROR;
    }

    cln->handler = zlv_ssl_wipe_ticket_keys;
    cln->data = keys;

    if (SSL_CTX_set_ex_data(ssl->ctx, zlv_ssl_ticket_keys_index, keys) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, cf->log, 0, "SSL_CTX_set_ex_data() failed");
        return ZLV_ERROR;
    }

    if (SSL_CTX_set_tlsext_ticket_key_cb(ssl->ctx, zlv_ssl_ticket_key_cb) == 0) {
        zlv_log_error(ZLV_LOG_WARN, cf->log, 0,
                      "zelva was built with Session Tickets support, however, now it is linked "
                      "dynamically to an OpenSSL library which has no tlsext support, "
                      "therefore Session Tickets are not available");
        return ZLV_OK;
    }

    if (paths == nullptr) {
        // Placeholders: the first two are filled from the zone before first
        // use, the third (the zone's next key) never is.
        for (zlv_uint_t i = 0; i < 3; i++) {
            auto *key = (zlv_ssl_ticket_key_t *) zlv_array_push(keys);
            if (key == nullptr) {
                return ZLV_ERROR;
            }

            zlv_memzero(key, sizeof(zlv_ssl_ticket_key_t));
            key->shared = 1;
        }

        return ZLV_OK;
    }

    auto *path = (zlv_str_t *) paths->elts;

    for (zlv_uint_t i = 0; i < paths->nelts; i++) {
        auto *key = (zlv_ssl_ticket_key_t *) zlv_array_push(keys);
        if (key == nullptr) {
            return ZLV_ERROR;
        }

        if (zlv_ssl_read_ticket_key(cf, &path[i], key) != ZLV_OK) {
            // The slot pushed for this file is wiped with the array.
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

int
zlv_ssl_ticket_key_cb(SSL *ssl_conn, u_char *name, u_char *iv, EVP_CIPHER_CTX *ectx, HMAC_CTX *hctx,
                      int enc)
{
    zlv_connection_t *c = zlv_ssl_conn_of(ssl_conn);
    assert(c != nullptr && c->ssl != nullptr);

    SSL_CTX *ctx = c->ssl->cache_ctx;

    if (!zlv_ssl_rotate_ticket_keys(ctx, c->log)) {
        return -1;
    }

    auto *keys = (zlv_array_t *) SSL_CTX_get_ex_data(ctx, zlv_ssl_ticket_keys_index);
    if (keys == nullptr || keys->nelts == 0) {
        return -1;
    }

    auto *key = (zlv_ssl_ticket_key_t *) keys->elts;
    const EVP_MD *digest = EVP_sha256();

    if (enc == 1) {
        // The rotation above has filled the current key.
        assert(key[0].size != 0);

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0,
                      "ssl ticket encrypt, key: \"%*xs\" (%s session)",
                      (size_t) ZLV_SSL_TICKET_NAME, key[0].name,
                      SSL_session_reused(ssl_conn) ? "reused" : "new");

        const EVP_CIPHER *cipher = key[0].size == 48 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
        int hmac_len = key[0].size == 48 ? 16 : 32;

        if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(cipher)) != 1) {
            zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "RAND_bytes() failed");
            return -1;
        }

        if (EVP_EncryptInit_ex(ectx, cipher, nullptr, key[0].aes_key, iv) != 1) {
            zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "EVP_EncryptInit_ex() failed");
            return -1;
        }

        if (HMAC_Init_ex(hctx, key[0].hmac_key, hmac_len, digest, nullptr) != 1) {
            zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "HMAC_Init_ex() failed");
            return -1;
        }

        zlv_memcpy(name, key[0].name, ZLV_SSL_TICKET_NAME);

        return 1;
    }

    zlv_uint_t i;

    // A slot never filled (the zone's next automatic key has no copy here)
    // has an all-zero name and all-zero keys: a ticket forged with those
    // must meet no key at all, so that a full handshake follows.
    for (i = 0; i < keys->nelts; i++) {
        if (key[i].size != 0 && zlv_memcmp(name, key[i].name, ZLV_SSL_TICKET_NAME) == 0) {
            break;
        }
    }

    if (i == keys->nelts) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "ssl ticket decrypt, key: \"%*xs\" not found",
                      (size_t) ZLV_SSL_TICKET_NAME, name);
        return 0;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "ssl ticket decrypt, key: \"%*xs\"%s",
                  (size_t) ZLV_SSL_TICKET_NAME, key[i].name, i == 0 ? " (default)" : "");

    const EVP_CIPHER *cipher = key[i].size == 48 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    int hmac_len = key[i].size == 48 ? 16 : 32;

    if (HMAC_Init_ex(hctx, key[i].hmac_key, hmac_len, digest, nullptr) != 1) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "HMAC_Init_ex() failed");
        return -1;
    }

    if (EVP_DecryptInit_ex(ectx, cipher, nullptr, key[i].aes_key, iv) != 1) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "EVP_DecryptInit_ex() failed");
        return -1;
    }

    // A ticket of an older key is accepted and replaced by one of the
    // current key.
    if (SSL_version(ssl_conn) == TLS1_3_VERSION) {
        return 2;
    }

    if (i == 0) {
        return 1;
    }

    return key[i].expire != 0 ? 2 : 1;
}

// ---------------------------------------------------------------------------
// Client-side sessions

zlv_int_t
zlv_ssl_client_session_cache(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_uint_t enable)
{
    if (!enable) {
        return ZLV_OK;
    }

    SSL_CTX_set_session_cache_mode(ssl->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
    SSL_CTX_sess_set_new_cb(ssl->ctx, zlv_ssl_client_new_session_cb);

    return ZLV_OK;
}

int
zlv_ssl_client_new_session_cb(SSL *ssl_conn, SSL_SESSION *sess)
{
    zlv_connection_t *c = zlv_ssl_conn_of(ssl_conn);

    if (c && c->ssl && c->ssl->save_session) {
        c->ssl->new_session = sess;
        c->ssl->save_session(c);
        c->ssl->new_session = nullptr;
    }

    return 0;
}

SSL_SESSION *
zlv_ssl_get_session(zlv_connection_t *c)
{
    if (c->ssl->new_session) {
        SSL_SESSION_up_ref(c->ssl->new_session);
        return c->ssl->new_session;
    }

    return SSL_get1_session(c->ssl->lib_conn);
}

SSL_SESSION *
zlv_ssl_get0_session(zlv_connection_t *c)
{
    if (c->ssl->new_session) {
        return c->ssl->new_session;
    }

    return SSL_get0_session(c->ssl->lib_conn);
}

zlv_int_t
zlv_ssl_set_session(zlv_connection_t *c, SSL_SESSION *session)
{
    if (session == nullptr) {
        return ZLV_OK;
    }

    if (SSL_set_session(c->ssl->lib_conn, session) == 0) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "SSL_set_session() failed");
        return ZLV_ERROR;
    }

    return ZLV_OK;
}
