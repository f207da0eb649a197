// zlv_open_file_cache.cpp -- opening files for serving, and the cache of
// open handles behind it.
//
// An entry is in the tree and in the expire queue from its creation until
// it expires, fails, is replaced or the cache is cleaned up. It keeps its
// handle while requests hold it (`count`) or once it has been used
// `min_uses` times; otherwise the last request closes the handle and the
// next lookup opens the name again. An entry that leaves the tree while
// requests still hold it is marked `close` and freed by the last of them.
//
// Subtle: a lookup takes the entry out of the expire queue first and puts it
// back at the head at the end, so a forced expiry while a new entry is made
// can never pick the entry being worked on. Retesting a held handle cannot
// read the identity by name on this platform; it opens the name once more
// (see zlv_open_file_cache.h).
#include "core/zlv_core.h"

namespace {

void zlv_open_file_cache_cleanup(void *data);
void zlv_open_file_cleanup(void *data);

zlv_int_t zlv_open_and_stat_file(zlv_str_t *name, zlv_open_file_info_t *of, zlv_log_t *log);
void zlv_open_file_fill(zlv_open_file_info_t *of, zlv_file_info_t *fi);
void zlv_close_cached_file(zlv_open_file_cache_t *cache, zlv_cached_open_file_t *file,
                           zlv_uint_t min_uses, zlv_uint_t directio_user, zlv_log_t *log);
void zlv_expire_old_cached_files(zlv_open_file_cache_t *cache, zlv_uint_t n, zlv_log_t *log);
zlv_cached_open_file_t *zlv_open_file_lookup(zlv_open_file_cache_t *cache, zlv_str_t *name,
                                             uint32_t hash);
void zlv_open_file_cache_rbtree_insert_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                                             zlv_rbtree_node_t *sentinel);

// Handles print as numbers in debug lines.
inline int
zlv_fd_number(zlv_fd_t fd)
{
    return (int) (intptr_t) fd;
}

inline void
zlv_free_cached_file(zlv_cached_open_file_t *file)
{
    zlv_free(file->name);
    zlv_free(file);
}

} // namespace

zlv_open_file_cache_t *
zlv_open_file_cache_init(zlv_pool_t *pool, zlv_uint_t max, zlv_time_t inactive)
{
    auto *cache = (zlv_open_file_cache_t *) zlv_palloc(pool, sizeof(zlv_open_file_cache_t));
    if (cache == nullptr) {
        return nullptr;
    }

    zlv_rbtree_init(&cache->rbtree, &cache->sentinel, zlv_open_file_cache_rbtree_insert_value);
    zlv_queue_init(&cache->expire_queue);

    cache->current = 0;
    cache->max = max;
    cache->inactive = inactive;
    cache->log = pool->log;

    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(pool, 0);
    if (cln == nullptr) {
        return nullptr;
    }

    cln->handler = zlv_open_file_cache_cleanup;
    cln->data = cache;

    return cache;
}

namespace {

// What a retest of an entry found.
enum zlv_open_file_retest_e {
    ZLV_OPEN_FILE_UPDATE,  // the entry takes the new result
    ZLV_OPEN_FILE_REPLACE, // the entry left the tree; the name needs a new one
    ZLV_OPEN_FILE_FAILED,  // a failure the entry must not remember
};

// A failed open that no entry remembers: one already logged, or any while
// failures are not cached.
inline bool
zlv_open_file_uncacheable(zlv_int_t rc, const zlv_open_file_info_t *of)
{
    return rc != ZLV_OK && (of->err == 0 || !of->errors);
}

// Without a cache: the information only (test_only), or the open with the
// handle tied to the pool.
zlv_int_t
zlv_open_uncached_file(zlv_str_t *name, zlv_open_file_info_t *of, zlv_pool_t *pool)
{
    if (of->test_only) {
        zlv_file_info_t fi;
        zlv_memzero(&fi, sizeof(zlv_file_info_t));

        if (zlv_file_info(name->data, &fi) == ZLV_FILE_ERROR) {
            of->err = zlv_errno;
            of->failed = zlv_file_info_n;
            return ZLV_ERROR;
        }

        zlv_open_file_fill(of, &fi);
        return ZLV_OK;
    }

    // The cleanup is registered first so that a handle, once opened,
    // always has someone to close it.
    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(pool, sizeof(zlv_pool_cleanup_file_t));
    if (cln == nullptr) {
        return ZLV_ERROR;
    }

    zlv_int_t rc = zlv_open_and_stat_file(name, of, pool->log);

    if (rc == ZLV_OK && !of->is_dir) {
        auto *clnf = (zlv_pool_cleanup_file_t *) cln->data;
        cln->handler = zlv_pool_cleanup_file;
        clnf->fd = of->fd;
        clnf->name = name->data;
        clnf->log = pool->log;
    }

    return rc;
}

// An entry still fresh answers for the file: its result, and one more
// holder of its handle.
void
zlv_open_file_from_entry(zlv_cached_open_file_t *file, zlv_open_file_info_t *of)
{
    if (file->err) {
        of->err = file->err;
        of->failed = zlv_open_file_n;
        return;
    }

    of->fd = file->fd;
    of->uniq = file->uniq;
    of->mtime = file->mtime;
    of->size = file->size;
    of->fs_size = file->size;

    of->is_dir = file->is_dir;
    of->is_file = file->is_file;
    of->is_link = file->is_link;
    of->is_exec = file->is_exec;
    of->is_directio = file->is_directio;

    if (!file->is_dir) {
        file->count++;
        // A file-change event would be added here; none on this platform.
    }
}

// Opens the name of an entry whose time is up once more and compares what
// it finds with what the entry holds. The old handle is closed when no
// request holds it; otherwise the entry leaves the tree for its last
// holder to free.
zlv_open_file_retest_e
zlv_open_file_retest(zlv_open_file_cache_t *cache, zlv_cached_open_file_t *file, zlv_str_t *name,
                     zlv_open_file_info_t *of, zlv_log_t *log)
{
    zlv_log_debug(ZLV_LOG_DEBUG_CORE, log, 0, "retest open file: %s, fd:%d, c:%d, e:%d", file->name,
                  zlv_fd_number(file->fd), (int) file->count, (int) file->err);

    if (file->is_dir) {
        // A directory entry holds no handle: test by name, as the first open did.
        of->test_dir = 1;
    }

    of->fd = file->fd;
    of->uniq = file->uniq;

    zlv_int_t rc = zlv_open_and_stat_file(name, of, log);

    if (zlv_open_file_uncacheable(rc, of)) {
        return ZLV_OPEN_FILE_FAILED;
    }

    if (of->is_dir) {
        if (file->is_dir || file->err) {
            return ZLV_OPEN_FILE_UPDATE;
        }
        // A file became a directory.

    } else if (of->err == 0) {
        if (file->is_dir || file->err) {
            return ZLV_OPEN_FILE_UPDATE;
        }

        if (of->uniq == file->uniq) {
            if (file->event) {
                file->use_event = 1;
            }
            of->is_directio = file->is_directio;
            of->is_directio_off = 0;
            return ZLV_OPEN_FILE_UPDATE;
        }
        // Another file under the same name.

    } else {
        if (file->err || file->is_dir) {
            return ZLV_OPEN_FILE_UPDATE;
        }
        // A file went away.
    }

    if (file->count == 0) {
        file->event = nullptr;

        if (file->fd != ZLV_INVALID_FILE && zlv_close_file(file->fd) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, zlv_close_file_n " \"%V\" failed", name);
        }
        file->fd = ZLV_INVALID_FILE;

        return ZLV_OPEN_FILE_UPDATE;
    }

    // Requests still read the old file: the entry leaves the tree and the
    // last of them frees it; the name gets a new entry.
    zlv_rbtree_delete(&cache->rbtree, &file->node);
    cache->current--;
    file->close = 1;

    return ZLV_OPEN_FILE_REPLACE;
}

// A new empty entry for the name, in the tree; the least recently used one
// goes first when the cache is full. None without memory.
zlv_cached_open_file_t *
zlv_open_file_add(zlv_open_file_cache_t *cache, zlv_str_t *name, uint32_t hash, uint32_t uses,
                  zlv_open_file_info_t *of, zlv_log_t *log)
{
    if (cache->current >= cache->max) {
        zlv_expire_old_cached_files(cache, 0, log);
    }

    auto *file = (zlv_cached_open_file_t *) zlv_alloc(sizeof(zlv_cached_open_file_t), log);
    if (file == nullptr) {
        return nullptr;
    }

    file->name = (u_char *) zlv_alloc(name->len + 1, log);
    if (file->name == nullptr) {
        zlv_free(file);
        return nullptr;
    }

    zlv_cpystrn(file->name, name->data, name->len + 1);

    file->node.key = hash;
    zlv_rbtree_insert(&cache->rbtree, &file->node);
    cache->current++;

    file->uses = uses;
    file->count = 0;
    file->close = 0;
    file->use_event = 0;
    file->event = nullptr;
    file->fd = ZLV_INVALID_FILE;
    file->err = 0;
    file->uniq = 0;
    file->mtime = 0;
    file->size = 0;
    file->is_dir = 0;
    file->is_file = 0;
    file->is_link = 0;
    file->is_exec = 0;
    file->is_directio = 0;
    file->directio_off = of->is_directio_off ? 1 : 0;

    return file;
}

// The entry takes the result of an open or a retest.
void
zlv_open_file_update(zlv_cached_open_file_t *file, zlv_open_file_info_t *of, zlv_time_t now)
{
    // A file-change event would be added here when the notification method
    // reported file changes; none of this platform's methods does.

    file->fd = of->fd;
    file->err = of->err;

    if (of->err == 0) {
        file->uniq = of->uniq;
        file->mtime = of->mtime;
        file->size = of->size;

        file->close = 0;

        file->is_dir = of->is_dir;
        file->is_file = of->is_file;
        file->is_link = of->is_link;
        file->is_exec = of->is_exec;
        file->is_directio = of->is_directio;

        if (!of->is_dir) {
            file->count++;
        }
    }

    file->created = now;
}

// The end of a lookup that has its entry: the entry goes to the head of
// the expire queue, and a file's use is handed back by the pool cleanup.
// ZLV_OK, or ZLV_ERROR for a remembered failure.
zlv_int_t
zlv_open_file_found(zlv_open_file_cache_t *cache, zlv_cached_open_file_t *file,
                    zlv_open_file_info_t *of, zlv_pool_cleanup_t *cln, zlv_time_t now,
                    zlv_log_t *log)
{
    file->accessed = now;

    zlv_queue_insert_head(&cache->expire_queue, &file->queue);

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, log, 0, "cached open file: %s, fd:%d, c:%d, e:%d, u:%d",
                  file->name, zlv_fd_number(file->fd), (int) file->count, (int) file->err,
                  (int) file->uses);

    if (of->err) {
        return ZLV_ERROR;
    }

    if (!of->is_dir) {
        auto *ofcln = (zlv_open_file_cache_cleanup_t *) cln->data;
        cln->handler = zlv_open_file_cleanup;

        ofcln->cache = cache;
        ofcln->file = file;
        ofcln->min_uses = of->min_uses;
        ofcln->log = log;
        ofcln->directio_off = of->is_directio_off;
    }

    return ZLV_OK;
}

// A failure no entry remembers: the entry of the name (if any) leaves the
// tree, freed now or by its last holder, and a handle just opened is
// closed. Always ZLV_ERROR.
zlv_int_t
zlv_open_file_failed(zlv_open_file_cache_t *cache, zlv_cached_open_file_t *file,
                     zlv_open_file_info_t *of, zlv_str_t *name, zlv_log_t *log)
{
    if (file) {
        zlv_rbtree_delete(&cache->rbtree, &file->node);
        cache->current--;

        if (file->count == 0) {
            if (file->fd != ZLV_INVALID_FILE && zlv_close_file(file->fd) == ZLV_FILE_ERROR) {
                zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, zlv_close_file_n " \"%s\" failed",
                              file->name);
            }
            zlv_free_cached_file(file);

        } else {
            file->close = 1;
        }
    }

    if (of->fd != ZLV_INVALID_FILE) {
        if (zlv_close_file(of->fd) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, zlv_close_file_n " \"%V\" failed", name);
        }
        of->fd = ZLV_INVALID_FILE;
    }

    return ZLV_ERROR;
}

} // namespace

zlv_int_t
zlv_open_cached_file(zlv_open_file_cache_t *cache, zlv_str_t *name, zlv_open_file_info_t *of,
                     zlv_pool_t *pool)
{
    of->fd = ZLV_INVALID_FILE;
    of->err = 0;
    of->is_dir = 0;
    of->is_file = 0;
    of->is_link = 0;
    of->is_exec = 0;
    of->is_directio = 0;
    of->is_directio_off = 0;

    if (cache == nullptr) {
        return zlv_open_uncached_file(name, of, pool);
    }

    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(pool, sizeof(zlv_open_file_cache_cleanup_t));
    if (cln == nullptr) {
        return ZLV_ERROR;
    }

    assert(name->data[name->len] == '\0');

    zlv_log_t *log = pool->log;
    zlv_time_t now = zlv_time();
    uint32_t hash = zlv_crc32_long(name->data, name->len);
    uint32_t uses = 1;

    zlv_cached_open_file_t *file = zlv_open_file_lookup(cache, name, hash);

    if (file == nullptr) {
        zlv_int_t rc = zlv_open_and_stat_file(name, of, log);
        if (zlv_open_file_uncacheable(rc, of)) {
            return zlv_open_file_failed(cache, nullptr, of, name, log);
        }

    } else {
        file->uses++;
        zlv_queue_remove(&file->queue);

        if (file->fd == ZLV_INVALID_FILE && file->err == 0 && !file->is_dir) {
            // Not used often enough to keep its handle between requests.
            zlv_int_t rc = zlv_open_and_stat_file(name, of, log);
            if (zlv_open_file_uncacheable(rc, of)) {
                return zlv_open_file_failed(cache, file, of, name, log);
            }

            zlv_open_file_update(file, of, now);
            return zlv_open_file_found(cache, file, of, cln, now, log);
        }

        if (file->use_event
            || (file->event == nullptr && (of->uniq == 0 || of->uniq == file->uniq)
                && now - file->created < of->valid))
        {
            zlv_open_file_from_entry(file, of);
            return zlv_open_file_found(cache, file, of, cln, now, log);
        }

        switch (zlv_open_file_retest(cache, file, name, of, log)) {

        case ZLV_OPEN_FILE_FAILED:
            return zlv_open_file_failed(cache, file, of, name, log);

        case ZLV_OPEN_FILE_UPDATE:
            zlv_open_file_update(file, of, now);
            return zlv_open_file_found(cache, file, of, cln, now, log);

        case ZLV_OPEN_FILE_REPLACE:
            break;
        }

        // The new entry carries the old one's count of lookups.
        uses = file->uses;
    }

    file = zlv_open_file_add(cache, name, hash, uses, of, log);
    if (file == nullptr) {
        return zlv_open_file_failed(cache, nullptr, of, name, log);
    }

    zlv_open_file_update(file, of, now);
    return zlv_open_file_found(cache, file, of, cln, now, log);
}

namespace {

// Fills the result from the file's information (read by name or by handle).
void
zlv_open_file_fill(zlv_open_file_info_t *of, zlv_file_info_t *fi)
{
    of->uniq = zlv_file_uniq(fi);
    of->mtime = zlv_file_mtime(fi);
    of->size = zlv_file_size(fi);
    of->fs_size = zlv_file_fs_size(fi);
    of->is_dir = zlv_is_dir(fi);
    of->is_file = zlv_is_file(fi);
    of->is_link = 0;
    of->is_exec = 0;
}

// Opens the name as `of` asks and reads its information. On entry of->fd
// holds the handle of a retest, or the invalid handle. ZLV_OK, or ZLV_ERROR
// with of->err (0 when already logged) and of->failed; on failure of->fd is
// never a handle this call opened.
zlv_int_t
zlv_open_and_stat_file(zlv_str_t *name, zlv_open_file_info_t *of, zlv_log_t *log)
{
    zlv_file_info_t fi;
    zlv_fd_t fd;

    // By-name information leaves the identity fields alone: they read 0.
    zlv_memzero(&fi, sizeof(zlv_file_info_t));

    zlv_fd_t held = of->fd;
    of->fd = ZLV_INVALID_FILE;

    if (held != ZLV_INVALID_FILE || of->test_dir) {
        if (zlv_file_info(name->data, &fi) == ZLV_FILE_ERROR) {
            of->err = zlv_errno;
            of->failed = zlv_file_info_n;
            return ZLV_ERROR;
        }

        if (zlv_is_dir(&fi)) {
            goto done;
        }
    }

    if (!of->log) {
        fd = zlv_open_file(name->data, ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
    } else {
        fd = zlv_open_file(name->data, ZLV_FILE_APPEND, ZLV_FILE_CREATE_OR_OPEN,
                           ZLV_FILE_DEFAULT_ACCESS);
    }

    if (fd == ZLV_INVALID_FILE) {
        of->err = zlv_errno;
        of->failed = zlv_open_file_n;
        return ZLV_ERROR;
    }

    if (zlv_fd_info(fd, &fi) == ZLV_FILE_ERROR) {
        zlv_log_error(ZLV_LOG_CRIT, log, zlv_errno, zlv_fd_info_n " \"%V\" failed", name);

        if (zlv_close_file(fd) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, zlv_close_file_n " \"%V\" failed", name);
        }

        of->err = 0;
        return ZLV_ERROR;
    }

    if (held != ZLV_INVALID_FILE && zlv_file_uniq(&fi) == of->uniq && !zlv_is_dir(&fi)) {
        // The same file: the handle the entry holds stays, the new one goes.
        if (zlv_close_file(fd) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, zlv_close_file_n " \"%V\" failed", name);
        }

        of->fd = held;
        goto done;
    }

    if (zlv_is_dir(&fi)) {
        if (zlv_close_file(fd) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, zlv_close_file_n " \"%V\" failed", name);
        }

    } else {
        of->fd = fd;

        // Read-ahead is not available on this platform.

        if (of->directio <= zlv_file_size(&fi)) {
            if (of->directio_off) {
                of->is_directio = 1;
                of->is_directio_off = 1;

            } else if (zlv_directio_on(fd) == ZLV_FILE_ERROR) {
                zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, zlv_directio_on_n " \"%V\" failed",
                              name);

            } else {
                of->is_directio = 1;
            }
        }
    }

done:

    zlv_open_file_fill(of, &fi);

    return ZLV_OK;
}

// Gives one use of the entry back (directio_user: this user counted in the
// entry's directio_off) and closes the handle when nothing keeps it.
void
zlv_close_cached_file(zlv_open_file_cache_t *cache, zlv_cached_open_file_t *file,
                      zlv_uint_t min_uses, zlv_uint_t directio_user, zlv_log_t *log)
{
    zlv_log_debug(ZLV_LOG_DEBUG_CORE, log, 0, "close cached open file: %s, fd:%d, c:%d, u:%d, %d",
                  file->name, zlv_fd_number(file->fd), (int) file->count, (int) file->uses,
                  (int) file->close);

    if (directio_user) {
        assert(file->directio_off > 0);

        if (--file->directio_off == 0 && file->fd != ZLV_INVALID_FILE
            && zlv_directio_on(file->fd) == ZLV_FILE_ERROR)
        {
            zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, zlv_directio_on_n " \"%s\" failed",
                          file->name);
        }
    }

    if (!file->close) {
        file->accessed = zlv_time();

        zlv_queue_remove(&file->queue);
        zlv_queue_insert_head(&cache->expire_queue, &file->queue);

        if (file->uses >= min_uses || file->count) {
            return;
        }
    }

    file->event = nullptr;

    if (file->count) {
        return;
    }

    if (file->fd != ZLV_INVALID_FILE) {
        if (zlv_close_file(file->fd) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_ALERT, log, zlv_errno, zlv_close_file_n " \"%s\" failed",
                          file->name);
        }
        file->fd = ZLV_INVALID_FILE;
    }

    if (!file->close) {
        return;
    }

    zlv_free_cached_file(file);
}

// n = 0: forced, drops the least recently used entry and up to two inactive
// ones; n = 1: gentle, drops up to two inactive ones.
void
zlv_expire_old_cached_files(zlv_open_file_cache_t *cache, zlv_uint_t n, zlv_log_t *log)
{
    zlv_time_t now = zlv_time();

    while (n < 3) {
        if (zlv_queue_empty(&cache->expire_queue)) {
            return;
        }

        zlv_queue_t *q = zlv_queue_last(&cache->expire_queue);
        auto *file = zlv_queue_data(q, zlv_cached_open_file_t, queue);

        if (n++ != 0 && now - file->accessed <= cache->inactive) {
            return;
        }

        zlv_queue_remove(q);
        zlv_rbtree_delete(&cache->rbtree, &file->node);
        cache->current--;

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, log, 0, "expire cached open file: %s", file->name);

        if (!file->err && !file->is_dir) {
            file->close = 1;
            zlv_close_cached_file(cache, file, 0, 0, log);

        } else {
            zlv_free_cached_file(file);
        }
    }
}

void
zlv_open_file_cache_cleanup(void *data)
{
    auto *cache = (zlv_open_file_cache_t *) data;
    zlv_log_t *log = cache->log;

    zlv_log_debug(ZLV_LOG_DEBUG_CORE, log, 0, "open file cache cleanup");

    while (!zlv_queue_empty(&cache->expire_queue)) {
        zlv_queue_t *q = zlv_queue_last(&cache->expire_queue);
        auto *file = zlv_queue_data(q, zlv_cached_open_file_t, queue);

        zlv_queue_remove(q);
        zlv_rbtree_delete(&cache->rbtree, &file->node);
        cache->current--;

        zlv_log_debug(ZLV_LOG_DEBUG_CORE, log, 0, "delete cached open file: %s", file->name);

        if (!file->err && !file->is_dir) {
            file->close = 1;
            file->count = 0;
            zlv_close_cached_file(cache, file, 0, 0, log);

        } else {
            zlv_free_cached_file(file);
        }
    }

    if (cache->current) {
        zlv_log_error(ZLV_LOG_ALERT, log, 0, "%ui items still left in open file cache",
                      cache->current);
    }

    if (cache->rbtree.root != cache->rbtree.sentinel) {
        zlv_log_error(ZLV_LOG_ALERT, log, 0, "rbtree still is not empty in open file cache");
    }
}

// The end of one request's use of an entry.
void
zlv_open_file_cleanup(void *data)
{
    auto *c = (zlv_open_file_cache_cleanup_t *) data;

    assert(c->file->count > 0);

    c->file->count--;

    zlv_close_cached_file(c->cache, c->file, c->min_uses, c->directio_off, c->log);

    // Drop two inactive entries at most.
    zlv_expire_old_cached_files(c->cache, 1, c->log);
}

zlv_cached_open_file_t *
zlv_open_file_lookup(zlv_open_file_cache_t *cache, zlv_str_t *name, uint32_t hash)
{
    // Same CRC: the names decide, in the order the insert handler keeps.
    return (zlv_cached_open_file_t *) zlv_rbtree_lookup_keyed(
        &cache->rbtree, hash, [&](zlv_rbtree_node_t *node) {
            return zlv_strcmp(name->data, ((zlv_cached_open_file_t *) node)->name);
        });
}

void
zlv_open_file_cache_rbtree_insert_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                                        zlv_rbtree_node_t *sentinel)
{
    // Among equal keys, whether the new node sorts first.
    auto left = [](zlv_rbtree_node_t *node, zlv_rbtree_node_t *temp) {
        auto *file = (zlv_cached_open_file_t *) node;
        auto *file_temp = (zlv_cached_open_file_t *) temp;
        return (zlv_strcmp(file->name, file_temp->name) < 0);
    };

    zlv_rbtree_insert_keyed(temp, node, sentinel, left);
}

// The request's use of the entry holding `fd`, when this pool got it from a
// cache.
zlv_open_file_cache_cleanup_t *
zlv_open_file_find_use(zlv_fd_t fd, zlv_pool_t *pool)
{
    for (zlv_pool_cleanup_t *cln = pool->cleanup; cln; cln = cln->next) {
        if (cln->handler != zlv_open_file_cleanup) {
            continue;
        }

        auto *c = (zlv_open_file_cache_cleanup_t *) cln->data;
        if (c->file->fd == fd) {
            return c;
        }
    }

    return nullptr;
}

} // namespace

zlv_int_t
zlv_open_file_directio_off(zlv_fd_t fd, zlv_pool_t *pool)
{
    zlv_open_file_cache_cleanup_t *c = zlv_open_file_find_use(fd, pool);

    if (c == nullptr) {
        return zlv_directio_off(fd) == ZLV_FILE_ERROR ? ZLV_ERROR : ZLV_OK;
    }

    if (c->directio_off) {
        return ZLV_OK;
    }

    c->directio_off = 1;

    // Only the first user that needs it off switches it.
    if (++c->file->directio_off == 1 && zlv_directio_off(fd) == ZLV_FILE_ERROR) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

zlv_int_t
zlv_open_file_directio_on(zlv_fd_t fd, zlv_pool_t *pool)
{
    zlv_open_file_cache_cleanup_t *c = zlv_open_file_find_use(fd, pool);

    if (c == nullptr) {
        return zlv_directio_on(fd) == ZLV_FILE_ERROR ? ZLV_ERROR : ZLV_OK;
    }

    if (!c->directio_off) {
        return ZLV_OK;
    }

    c->directio_off = 0;

    assert(c->file->directio_off > 0);

    // Only the last user that needed it off switches it back.
    if (--c->file->directio_off == 0 && zlv_directio_on(fd) == ZLV_FILE_ERROR) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}
