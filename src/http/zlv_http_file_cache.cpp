// zlv_http_file_cache.cpp -- the response cache: keys and file names, the
// cache file header (one writer, one reader), the keys zone, the per-request
// open, lock, store and release steps, sending a cached body, and the cache
// manager and loader that the worker's cache threads run.
//
// What relies on what: the upstream framework calls open at its start,
// set_header before the body is buffered, update or free at its end; the
// protocol module supplies the key parts. The manager and loader run on
// their own threads and touch the zone only under its mutex.
//
// Subtle:
// - A node's count keeps it in the zone; whoever raised it lowers it
//   exactly once (free, update or the manager's delete step).
// - Files are never read or written with the zone mutex held.
// - A temporary file of a response that did not end completely is
//   deleted, never renamed into place.
#include "http/zlv_http_file_cache.h"
#include "http/upstream/zlv_http_upstream.h"
#include "core/zlv_crc32.h"
#include "os/zlv_process_cycle.h"
#include "os/winapi/zlv_w32_sync.h"

namespace {

void zlv_http_file_cache_lock_wait_handler(zlv_event_t *ev);
zlv_int_t zlv_http_file_cache_lock(zlv_http_request_t *r, zlv_http_cache_t *c);
zlv_int_t zlv_http_file_cache_read(zlv_http_request_t *r, zlv_http_cache_t *c);
zlv_int_t zlv_http_file_cache_exists(zlv_http_file_cache_t *cache, zlv_http_cache_t *c);
zlv_http_file_cache_node_t *zlv_http_file_cache_lookup(zlv_http_file_cache_t *cache, u_char *key);
void zlv_http_file_cache_rbtree_insert_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                                             zlv_rbtree_node_t *sentinel);
void zlv_http_file_cache_cleanup(void *data);
zlv_time_t zlv_http_file_cache_expire(zlv_http_file_cache_t *cache);
void zlv_http_file_cache_delete(zlv_http_file_cache_t *cache, zlv_queue_t *q, u_char *name);

// These bytes sit between the header struct and the key text. header_start counts them through
// ZLV_HTTP_CACHE_KEY_LINE, so the array and that constant must agree, or the reader compares the
// key at the wrong offset.
const u_char zlv_http_file_cache_key_line[] = {LF, 'K', 'E', 'Y', ':', ' '};

inline bool
zlv_http_file_cache_stopping()
{
    return zlv_atomic_load(&zlv_quit) || zlv_atomic_load(&zlv_terminate);
}

inline zlv_off_t
zlv_http_file_cache_blocks(zlv_http_file_cache_t *cache, zlv_off_t size)
{
    // Rounds up, so a partly used block counts whole: with a bsize of 4096, a size of 1 gives 1,
    // 4096 gives 1, 4097 gives 2, and 0 stays 0. The zone's size total, a node's fs_size and the
    // converted max_size share this unit.
    return (size + (zlv_off_t) cache->bsize - 1) / (zlv_off_t) cache->bsize;
}

// A sleep of the calling cache thread, cut short when the worker stops.
void
zlv_http_file_cache_sleep(zlv_msec_t ms)
{
    // A zero wait returns without looking at the event. A timeout and a signal are not told apart,
    // so a caller that has to stop must test the stop flags itself.
    if (ms) {
        (void) WaitForSingleObject(zlv_cache_manager_event, (DWORD) ms);
    }
}

} // namespace

zlv_str_t zlv_http_cache_status[] = {
    zlv_string("MISS"),     zlv_string("BYPASS"),      zlv_string("EXPIRED"), zlv_string("STALE"),
    zlv_string("UPDATING"), zlv_string("REVALIDATED"), zlv_string("HIT")};

// ---------------------------------------------------------------------------
// Keys, names and the file header

zlv_int_t
zlv_http_file_cache_new(zlv_http_request_t *r)
{
    // The zeroed allocation is relied on later: a null node means no count is held, a clear
    // updated flag means nothing was released yet, and a zero wait_time means the request has not
    // waited.
    auto *c = (zlv_http_cache_t *) zlv_pcalloc(r->pool, sizeof(zlv_http_cache_t));
    if (c == nullptr) {
        return ZLV_ERROR;
    }

    if (zlv_array_init(&c->keys, r->pool, 4, sizeof(zlv_str_t)) != ZLV_OK) {
        return ZLV_ERROR;
    }

    r->cache = c;
    c->file.log = r->connection->log;
    // Zero from the allocation would not mean "no file", so the handle is set to the invalid value
    // explicitly. open and free compare against it.
    c->file.fd = ZLV_INVALID_FILE;

    return ZLV_OK;
}

// Runs one pass over the key parts and feeds them, in array order, to both a CRC32 and an MD5. The
// MD5 names the file and finds the node; the CRC32 goes into the file header as a cheap check that
// the file belongs to this key. set_header writes the parts in the same order, which the reader
// depends on.
zlv_int_t
zlv_http_file_cache_create_key(zlv_http_request_t *r)
{
    zlv_http_cache_t *c = r->cache;

    size_t len = 0;
    zlv_md5_t md5;

    zlv_crc32_init(c->crc32);
    zlv_md5_init(&md5);

    auto *key = (zlv_str_t *) c->keys.elts;
    for (zlv_uint_t i = 0; i < c->keys.nelts; i++) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http cache key: \"%V\"", &key[i]);

        len += key[i].len;

        zlv_crc32_update(&c->crc32, key[i].data, key[i].len);
        zlv_md5_update(&md5, key[i].data, key[i].len);
    }

    // The final 1 is the line feed after the key. Two key parts of 4 and 9 bytes therefore add 14
    // to the two fixed sizes.
    c->header_start = ZLV_HTTP_CACHE_HEADER_SIZE + ZLV_HTTP_CACHE_KEY_LINE + len + 1;

    zlv_crc32_final(c->crc32);
    zlv_md5_final(c->key, &md5);

    // key may later be replaced by a variant's hash, while main keeps the plain one. The variant
    // hash is seeded from main, and set_header returns to it when a response no longer fits the
    // variant.
    zlv_memcpy(c->main, c->key, ZLV_HTTP_CACHE_KEY_LEN);

    // The header start is a 16-bit field of the file header.
    if (c->header_start > 0xffff) {
        return ZLV_DECLINED;
    }

    return ZLV_OK;
}

// Writes two hex digits per key byte and returns the position after them. No terminating zero is
// added, so callers either append one or print with an explicit length.
u_char *
zlv_http_file_cache_hex_key(u_char *dst, const u_char *key)
{
    return zlv_hex_dump(dst, key, ZLV_HTTP_CACHE_KEY_LEN);
}

// Builds the name once per key: a non-zero length means it is already there. Code that switches
// the request to another key must set the length to 0 first, or the old file would be used.
zlv_int_t
zlv_http_file_cache_name(zlv_http_request_t *r, zlv_path_t *path)
{
    zlv_http_cache_t *c = r->cache;

    if (c->file.name.len) {
        return ZLV_OK;
    }

    // The pieces are the path, one separator, the level directories and the hex key. For the path
    // "/cache" with levels 1:2 and a 16-byte key this is 6 + 1 + 5 + 32 = 44, and the allocation
    // adds one byte for the terminating zero.
    c->file.name.len = path->name.len + 1 + path->len + 2 * ZLV_HTTP_CACHE_KEY_LEN;

    c->file.name.data = (u_char *) zlv_pnalloc(r->pool, c->file.name.len + 1);
    if (c->file.name.data == nullptr) {
        return ZLV_ERROR;
    }

    zlv_memcpy(c->file.name.data, path->name.data, path->name.len);

    // The hex key goes to the end first, leaving a gap of 1 + path->len bytes behind the path.
    // zlv_create_hashed_filename fills that gap from the finished key, so the key has to be in
    // place before the call.
    u_char *p = c->file.name.data + path->name.len + 1 + path->len;
    p = zlv_http_file_cache_hex_key(p, c->key);
    *p = '\0';

    zlv_create_hashed_filename(path, c->file.name.data, c->file.name.len);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "cache file: \"%s\"",
                  c->file.name.data);

    return ZLV_OK;
}

namespace {

// Picks the headers whose values are hashed as a list of tokens, so that differences in spacing do
// not split one variant into several. Other headers are hashed byte for byte.
bool
zlv_http_file_cache_vary_token_header(const zlv_str_t *name)
{
    return (name->len == sizeof("accept-charset") - 1
            && zlv_strncasecmp(name->data, (u_char *) "accept-charset", name->len) == 0)
           || (name->len == sizeof("accept-encoding") - 1
               && zlv_strncasecmp(name->data, (u_char *) "accept-encoding", name->len) == 0)
           || (name->len == sizeof("accept-language") - 1
               && zlv_strncasecmp(name->data, (u_char *) "accept-language", name->len) == 0);
}

// Feeds the request's values of header `name` into the digest.
void
zlv_http_file_cache_vary_header(zlv_http_request_t *r, zlv_md5_t *md5, zlv_str_t *name)
{
    bool tokens = zlv_http_file_cache_vary_token_header(name);
    bool separator = false;

    zlv_list_part_t *part = &r->headers_in.headers.part;
    auto *h = (zlv_http_header_elt_t *) part->elts;

    for (zlv_uint_t i = 0; /* void */; i++) {
        if (i >= part->nelts) {
            if (part->next == nullptr) {
                break;
            }

            part = part->next;
            h = (zlv_http_header_elt_t *) part->elts;
            i = 0;
        }

        if (h[i].hash == 0) {
            continue;
        }

        if (h[i].key.len != name->len || zlv_strncasecmp(h[i].key.data, name->data, name->len) != 0)
        {
            continue;
        }

        // A header outside the token list contributes its raw value. When the request repeats it,
        // the values are joined with a comma, as if they had been sent on one line.
        if (!tokens) {
            if (separator) {
                zlv_md5_update(md5, ",", 1);
            }

            zlv_md5_update(md5, h[i].value.data, h[i].value.len);
            separator = true;
            continue;
        }

        u_char *p = h[i].value.data;
        u_char *last = p + h[i].value.len;

        // Runs of spaces and commas collapse into one comma, so "gzip, br" and "gzip,br" both feed
        // "gzip,br". Order and letter case are kept: "br,gzip" yields a different variant.
        while (p < last) {
            while (p < last && (*p == ' ' || *p == ',')) {
                p++;
            }

            u_char *start = p;

            while (p < last && *p != ' ' && *p != ',') {
                p++;
            }

            if (p > start) {
                if (separator) {
                    zlv_md5_update(md5, ",", 1);
                }

                zlv_md5_update(md5, start, p - start);
                separator = true;
            }
        }
    }
}

} // namespace

// Derives a variant's key from the main key plus, for each name in the vary list, the name, a
// colon, the request's values and CRLF. With "Accept-Encoding" and a request sending "gzip, br",
// the bytes after the main key are "accept-encoding:gzip,br" and CRLF. A header the request lacks
// still adds its name and colon, so absence is a variant of its own.
void
zlv_http_file_cache_vary(zlv_http_request_t *r, u_char *vary, size_t len, u_char *hash)
{
    zlv_md5_t md5;
    u_char buf[ZLV_HTTP_CACHE_VARY_LEN];

    zlv_md5_init(&md5);
    zlv_md5_update(&md5, r->cache->main, ZLV_HTTP_CACHE_KEY_LEN);

    // The list is cut to what the file header can store, which keeps the hash reproducible from
    // the stored copy. Lowercasing makes the spelling of names irrelevant to the hash.
    len = zlv_min(len, sizeof(buf));
    zlv_strlow(buf, vary, len);

    u_char *p = buf;
    u_char *last = p + len;

    while (p < last) {
        while (p < last && (*p == ' ' || *p == ',')) {
            p++;
        }

        u_char *start = p;

        while (p < last && *p != ',' && *p != ' ') {
            p++;
        }

        // Reached when nothing but separators was left, such as a trailing comma; without it an
        // empty name would be hashed.
        if (p == start) {
            break;
        }

        zlv_str_t name = {(size_t) (p - start), start};

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http file cache vary: %V", &name);

        zlv_md5_update(&md5, name.data, name.len);
        zlv_md5_update(&md5, ":", 1);

        zlv_http_file_cache_vary_header(r, &md5, &name);

        zlv_md5_update(&md5, CRLF, 2);
    }

    zlv_md5_final(hash, &md5);
}

namespace {

// Steps 1-3 of the header writer, shared with the in-place rewrite.
void
zlv_http_file_cache_fill_header(zlv_http_request_t *r, zlv_http_file_cache_header_t *h)
{
    zlv_http_cache_t *c = r->cache;

    // Clears the whole struct first, so a missing etag or vary leaves a zero length and no stale
    // stack bytes reach the file.
    zlv_memzero(h, sizeof(zlv_http_file_cache_header_t));

    h->version = ZLV_HTTP_CACHE_VERSION;
    h->valid_sec = c->valid_sec;
    h->updating_sec = c->updating_sec;
    h->error_sec = c->error_sec;
    h->last_modified = c->last_modified;
    h->date = c->date;
    h->crc32 = c->crc32;
    h->valid_msec = (uint16_t) c->valid_msec;
    h->header_start = (uint16_t) c->header_start;
    h->body_start = (uint16_t) c->body_start;

    // An etag longer than the field is dropped, since a shortened etag would no longer equal the
    // one the server sent. Its stored length stays 0, which the reader takes as no etag.
    if (c->etag.len && c->etag.len <= ZLV_HTTP_CACHE_ETAG_LEN) {
        h->etag_len = (u_char) c->etag.len;
        zlv_memcpy(h->etag, c->etag.data, c->etag.len);
    }

    if (c->vary.len) {
        // Unlike the etag, a long vary list is shortened, and c->vary itself shrinks with it. The
        // variant below is computed from the stored copy, so the reader, which has only that copy,
        // gets the same hash for the same request headers.
        if (c->vary.len > ZLV_HTTP_CACHE_VARY_LEN) {
            c->vary.len = ZLV_HTTP_CACHE_VARY_LEN;
        }

        h->vary_len = (u_char) c->vary.len;
        zlv_memcpy(h->vary, c->vary.data, c->vary.len);

        // This also leaves the response's variant in c->variant, which set_header compares with
        // the key the request was opened under. The header must therefore be filled before that
        // comparison.
        zlv_http_file_cache_vary(r, h->vary, h->vary_len, c->variant);
        zlv_memcpy(h->variant, c->variant, ZLV_HTTP_CACHE_KEY_LEN);
    }
}

} // namespace

// Writes the header struct, the key line, the key parts and a line feed into buf, which must have
// room for header_start bytes. For a request that was opened as a variant it may first move the
// request to another node and file name, so the name is not final until this returns.
zlv_int_t
zlv_http_file_cache_set_header(zlv_http_request_t *r, u_char *buf)
{
    zlv_http_cache_t *c = r->cache;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http file cache set header");

    // Offsets the 16-bit fields cannot hold would wrap and point into the
    // wrong bytes of the file.
    if (c->header_start > 0xffff || c->body_start > 0xffff || c->body_start < c->header_start) {
        return ZLV_DECLINED;
    }

    zlv_http_file_cache_header_t h;
    zlv_http_file_cache_fill_header(r, &h);
    zlv_memcpy(buf, &h, sizeof(h));

    // The request was opened under a variant key, but the new response either has no vary list or
    // hashes to another variant. It is then stored under the main key, where later lookups start.
    if (c->secondary
        && (c->vary.len == 0 || zlv_memcmp(c->variant, c->key, ZLV_HTTP_CACHE_KEY_LEN) != 0))
    {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http file cache main key");

        zlv_http_file_cache_t *cache = c->file_cache;

        zlv_shmtx_lock(&cache->shpool->mutex);

        // The variant's node is given up before the main one is taken: the count this request
        // raised goes down and the update mark is cleared so others can proceed. The null node
        // makes exists look up by key and count the request on the new node.
        c->node->count--;
        c->node->updating = 0;
        c->node = nullptr;

        zlv_shmtx_unlock(&cache->shpool->mutex);

        c->file.name.len = 0;
        // Tells exists to leave c->body_start alone. That offset already describes the response
        // being written, and the main node's older value would corrupt it.
        c->update_variant = 1;

        zlv_memcpy(c->key, c->main, ZLV_HTTP_CACHE_KEY_LEN);

        if (zlv_http_file_cache_exists(cache, c) == ZLV_ERROR) {
            return ZLV_ERROR;
        }

        if (zlv_http_file_cache_name(r, cache->path) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    u_char *p = buf + sizeof(zlv_http_file_cache_header_t);
    p = zlv_cpymem(p, zlv_http_file_cache_key_line, sizeof(zlv_http_file_cache_key_line));

    auto *key = (zlv_str_t *) c->keys.elts;
    for (zlv_uint_t i = 0; i < c->keys.nelts; i++) {
        p = zlv_cpymem(p, key[i].data, key[i].len);
    }

    *p = LF;

    return ZLV_OK;
}

// Rewrites just the header struct of a file that is already in place, for example with a new
// validity time, without touching the key or body behind it. It opens the file again because the
// request's own handle was opened read-only.
void
zlv_http_file_cache_update_header(zlv_http_request_t *r)
{
    zlv_http_cache_t *c = r->cache;

    if (c->node == nullptr) {
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http file cache update header");

    zlv_file_t file;
    zlv_memzero(&file, sizeof(zlv_file_t));
    file.name = c->file.name;
    file.log = r->connection->log;

    file.fd = zlv_open_file(c->file.name.data, ZLV_FILE_RDWR, ZLV_FILE_OPEN, 0);
    if (file.fd == ZLV_INVALID_FILE) {
        zlv_err_t err = zlv_errno;

        if (err == ZLV_ENOENT) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http file cache \"%s\" not found", file.name.data);
            return;
        }

        zlv_log_error(ZLV_LOG_CRIT, r->connection->log, err, zlv_open_file_n " \"%s\" failed",
                      file.name.data);
        return;
    }

    zlv_file_info_t fi;
    zlv_http_file_cache_header_t h;

    if (zlv_fd_info(file.fd, &fi) == 0) {
        zlv_log_error(ZLV_LOG_CRIT, r->connection->log, zlv_errno, zlv_fd_info_n " \"%s\" failed",
                      file.name.data);
        goto done;
    }

    // The name may by now refer to a newer file put there by another request. Identity and length
    // must match what this request saw, or its times would be stamped on someone else's response.
    if (c->uniq != zlv_file_uniq(&fi) || c->length != zlv_file_size(&fi)) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http file cache \"%s\" changed",
                      file.name.data);
        goto done;
    }

    {
        // The braces confine n to its own scope, because C++ does not allow the earlier jumps to
        // done to pass an initialized variable in the same scope.
        ssize_t n = zlv_read_file(&file, (u_char *) &h, sizeof(h), 0);
        if (n == ZLV_ERROR) {
            goto done;
        }

        if ((size_t) n != sizeof(h)) {
            zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0,
                          zlv_read_file_n " read only %z of %z from \"%s\"", n, sizeof(h),
                          file.name.data);
            goto done;
        }
    }

    // A second check, this time on the content: the offsets, checksum and modification time must
    // be those this request holds. The rewrite replaces the whole struct, so a wrong body_start
    // here would make the file unreadable.
    if (h.version != ZLV_HTTP_CACHE_VERSION || h.last_modified != c->last_modified
        || h.crc32 != c->crc32 || (size_t) h.header_start != c->header_start
        || (size_t) h.body_start != c->body_start)
    {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http file cache \"%s\" content changed", file.name.data);
        goto done;
    }

    zlv_http_file_cache_fill_header(r, &h);

    (void) zlv_write_file(&file, (u_char *) &h, sizeof(h), 0);

done:

    if (zlv_close_file(file.fd) == 0) {
        zlv_log_error(ZLV_LOG_ALERT, r->connection->log, zlv_errno,
                      zlv_close_file_n " \"%s\" failed", file.name.data);
    }
}

// ---------------------------------------------------------------------------
// The keys zone

namespace {

// Orders nodes by the integer key first and by the remaining key bytes on a tie. lookup must walk
// with the same two comparisons, or inserted nodes could not be found again.
void
zlv_http_file_cache_rbtree_insert_value(zlv_rbtree_node_t *temp, zlv_rbtree_node_t *node,
                                        zlv_rbtree_node_t *sentinel)
{
    zlv_rbtree_node_t **p;

    for (;;) {
        if (node->key < temp->key) {
            p = &temp->left;

        } else if (node->key > temp->key) {
            p = &temp->right;

        } else {
            auto *cn = (zlv_http_file_cache_node_t *) node;
            auto *cnt = (zlv_http_file_cache_node_t *) temp;

            p = (zlv_memcmp(cn->key, cnt->key, sizeof(cn->key)) < 0) ? &temp->left : &temp->right;
        }

        if (*p == sentinel) {
            break;
        }

        temp = *p;
    }

    *p = node;
    node->parent = temp;
    node->left = sentinel;
    node->right = sentinel;
    zlv_rbt_red(node);
}

// The leading bytes of the hash serve as the tree's integer key and the rest are kept in the node,
// so the two together give back the full key. memcpy is used because the bytes need not be aligned
// for an integer.
zlv_rbtree_key_t
zlv_http_file_cache_tree_key(const u_char *key)
{
    zlv_rbtree_key_t k;
    zlv_memcpy(&k, key, sizeof(zlv_rbtree_key_t));
    return k;
}

// Returns the node or null and changes nothing: no count, no queue position. The caller must hold
// the zone mutex, and needs a count of its own if it wants to use the node after unlocking.
zlv_http_file_cache_node_t *
zlv_http_file_cache_lookup(zlv_http_file_cache_t *cache, u_char *key)
{
    zlv_rbtree_key_t node_key = zlv_http_file_cache_tree_key(key);

    zlv_rbtree_node_t *node = cache->sh->rbtree.root;
    zlv_rbtree_node_t *sentinel = cache->sh->rbtree.sentinel;

    while (node != sentinel) {
        if (node_key < node->key) {
            node = node->left;
            continue;
        }

        if (node_key > node->key) {
            node = node->right;
            continue;
        }

        auto *fcn = (zlv_http_file_cache_node_t *) node;

        int rc = zlv_memcmp(&key[sizeof(zlv_rbtree_key_t)], fcn->key, sizeof(fcn->key));

        if (rc == 0) {
            return fcn;
        }

        node = (rc < 0) ? node->left : node->right;
    }

    return nullptr;
}

// Finds or creates the node for c->key and leaves it in c->node with the request counted once.
// ZLV_OK means a cached error, an existing file or enough uses; ZLV_AGAIN means too few uses so
// far; ZLV_DECLINED means a new or renewed node; ZLV_ERROR means the zone had no room.
zlv_int_t
zlv_http_file_cache_exists(zlv_http_file_cache_t *cache, zlv_http_cache_t *c)
{
    zlv_int_t rc;
    zlv_http_file_cache_node_t *fcn;

    zlv_shmtx_lock(&cache->shpool->mutex);

    fcn = c->node;

    if (fcn == nullptr) {
        fcn = zlv_http_file_cache_lookup(cache, c->key);
    }

    if (fcn) {
        // Taken out here and put back at the head under done. Both the found and the renewed case
        // pass through done, so the node is always queued again before the mutex is released.
        zlv_queue_remove(&fcn->queue);

        // A request that waited for the lock comes back with its node set. Skipping the counters
        // then keeps one request from counting as several uses or holding several counts.
        if (c->node == nullptr) {
            fcn->uses++;
            fcn->count++;
        }

        if (fcn->error) {
            // A cached error lasts through its final second: with valid_sec 1000 it is still
            // served at time 1000 and renewed at 1001.
            if (fcn->valid_sec < zlv_time()) {
                goto renew;
            }

            rc = ZLV_OK;
            goto done;
        }

        // With min_uses 3 and no file, the first request creates the node with uses 1, the second
        // raises it to 2 and gets ZLV_AGAIN, and the third reaches 3 and gets ZLV_OK. An existing
        // file skips the threshold.
        if (fcn->exists || fcn->uses >= c->min_uses) {
            c->exists = fcn->exists;
            // The node remembers where the body began in the stored file, so the read buffer can
            // be sized to that. Zero means the offset is not known, and the request's own estimate
            // stays.
            if (fcn->body_start && !c->update_variant) {
                c->body_start = fcn->body_start;
            }

            rc = ZLV_OK;
            goto done;
        }

        rc = ZLV_AGAIN;
        goto done;
    }

    fcn = (zlv_http_file_cache_node_t *) zlv_slab_calloc_locked(cache->shpool,
                                                                sizeof(zlv_http_file_cache_node_t));
    if (fcn == nullptr) {
        // The zone is full. Lowering the watermark makes the manager start evicting by node count,
        // so later requests are less likely to get here.
        zlv_http_file_cache_set_watermark(cache);

        // forced_expire takes the same mutex itself, so it has to be released around the call. One
        // eviction may free enough room for the second attempt below.
        zlv_shmtx_unlock(&cache->shpool->mutex);

        (void) zlv_http_file_cache_forced_expire(cache);

        zlv_shmtx_lock(&cache->shpool->mutex);

        fcn = (zlv_http_file_cache_node_t *) zlv_slab_calloc_locked(
            cache->shpool, sizeof(zlv_http_file_cache_node_t));
        if (fcn == nullptr) {
            zlv_log_error(ZLV_LOG_ALERT, zlv_cycle->log, 0, "could not allocate node%s",
                          cache->shpool->log_ctx);
            rc = ZLV_ERROR;
            goto failed;
        }
    }

    cache->sh->count++;

    fcn->node.key = zlv_http_file_cache_tree_key(c->key);
    zlv_memcpy(fcn->key, &c->key[sizeof(zlv_rbtree_key_t)], sizeof(fcn->key));

    zlv_rbtree_insert_with(&cache->sh->rbtree, &fcn->node, zlv_http_file_cache_rbtree_insert_value);

    fcn->uses = 1;
    fcn->count = 1;

renew:

    // Shared by new and renewed nodes. The uses and count fields are left out of the reset, since
    // on a renewed node they still belong to the requests holding it.
    rc = ZLV_DECLINED;

    fcn->valid_msec = 0;
    fcn->error = 0;
    fcn->exists = 0;
    fcn->valid_sec = 0;
    fcn->uniq = 0;
    fcn->body_start = 0;
    fcn->fs_size = 0;

done:

    // Each access pushes the deadline out and moves the node to the head, so the tail is the least
    // recently used one. Both expiry routines rely on that by working from the tail.
    fcn->expire = zlv_time() + cache->inactive;

    zlv_queue_insert_head(&cache->sh->queue, &fcn->queue);

    c->uniq = fcn->uniq;
    c->error = fcn->error;
    c->node = fcn;

failed:

    zlv_shmtx_unlock(&cache->shpool->mutex);

    return rc;
}

} // namespace

void
zlv_http_file_cache_set_watermark(zlv_http_file_cache_t *cache)
{
    // Takes an eighth off the present count: 1000 nodes give a watermark of 875, and fewer than 8
    // nodes give the count itself. The caller holds the mutex.
    cache->sh->watermark = cache->sh->count - cache->sh->count / 8;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_cycle->log, 0, "http file cache watermark: %ui",
                  cache->sh->watermark);
}

// Runs in three situations: a reload that inherits the previous configuration's zone, a zone that
// already exists in shared memory, and a fresh zone to build. All of them end by converting
// max_size from bytes to blocks, so this must happen once per cache object.
zlv_int_t
zlv_http_file_cache_init(zlv_shm_zone_t *shm_zone, void *data)
{
    auto *ocache = (zlv_http_file_cache_t *) data;
    auto *cache = (zlv_http_file_cache_t *) shm_zone->data;

    if (ocache) {
        // The nodes hold just hashes, and the file names follow from the path and levels. If
        // either changed while the zone was kept, every node would point at a file name that does
        // not exist.
        if (zlv_strcmp(cache->path->name.data, ocache->path->name.data) != 0) {
            zlv_log_error(ZLV_LOG_EMERG, shm_zone->shm.log, 0,
                          "cache \"%V\" uses the \"%V\" cache path "
                          "while previously it used the \"%V\" cache path",
                          &shm_zone->shm.name, &cache->path->name, &ocache->path->name);
            return ZLV_ERROR;
        }

        for (zlv_uint_t n = 0; n < ZLV_MAX_PATH_LEVEL; n++) {
            if (cache->path->level[n] != ocache->path->level[n]) {
                zlv_log_error(ZLV_LOG_EMERG, shm_zone->shm.log, 0,
                              "cache \"%V\" had previously different levels", &shm_zone->shm.name);
                return ZLV_ERROR;
            }
        }

        cache->sh = ocache->sh;
        cache->shpool = ocache->shpool;
        // The old block size is kept, since the totals already in the zone were counted with it.
        cache->bsize = ocache->bsize;
        cache->max_size /= (zlv_off_t) cache->bsize;

        // The zone is already filled, or a loader is at work on it, so this configuration needs no
        // loader of its own.
        if (!zlv_atomic_load(&cache->sh->cold) || zlv_atomic_load(&cache->sh->loading)) {
            cache->path->loader = nullptr;
        }

        return ZLV_OK;
    }

    cache->shpool = (zlv_slab_pool_t *) shm_zone->shm.addr;

    if (shm_zone->shm.exists) {
        // The pool's data pointer was set when the zone was first built, and it leads another user
        // of the same memory to the shared state.
        cache->sh = (zlv_http_file_cache_sh_t *) cache->shpool->data;
        cache->bsize = zlv_fs_bsize(cache->path->name.data);
        if (cache->bsize == 0) {
            cache->bsize = 512;
        }
        cache->max_size /= (zlv_off_t) cache->bsize;

        return ZLV_OK;
    }

    cache->sh = (zlv_http_file_cache_sh_t *) zlv_slab_alloc(cache->shpool,
                                                            sizeof(zlv_http_file_cache_sh_t));
    if (cache->sh == nullptr) {
        return ZLV_ERROR;
    }

    cache->shpool->data = cache->sh;

    zlv_rbtree_init_shared(&cache->sh->rbtree, &cache->sh->sentinel);
    zlv_queue_init(&cache->sh->queue);

    cache->sh->cold = 1;
    cache->sh->loading = 0;
    cache->sh->size = 0;
    cache->sh->count = 0;
    // The largest unsigned value, so the node count cannot trigger eviction until an allocation
    // has failed and set_watermark put a real number here.
    cache->sh->watermark = (zlv_uint_t) -1;

    cache->bsize = zlv_fs_bsize(cache->path->name.data);
    if (cache->bsize == 0) {
        cache->bsize = 512;
    }
    // Division rounds down: 10 MiB at a bsize of 4096 becomes 2560 blocks. min_free is not
    // converted.
    cache->max_size /= (zlv_off_t) cache->bsize;

    size_t len = sizeof(" in cache keys zone \"\"") + shm_zone->shm.name.len;

    cache->shpool->log_ctx = (u_char *) zlv_slab_alloc(cache->shpool, len);
    if (cache->shpool->log_ctx == nullptr) {
        return ZLV_ERROR;
    }

    zlv_sprintf(cache->shpool->log_ctx, " in cache keys zone \"%V\"%Z", &shm_zone->shm.name);

    // A full zone is an expected state here; exists and add_file handle it and write their own
    // messages, using the context string built above.
    cache->shpool->log_nomem = 0;

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// Per request: open, read, lock

zlv_int_t
zlv_http_file_cache_open(zlv_http_request_t *r)
{
    // The main entry for a request: find the node, choose whether to try the disk, open and check
    // the file, and fall back to the update lock when there is nothing to serve. It may be entered
    // again, either after a lock wait or from read when the response turns out to be another
    // variant.
    zlv_http_cache_t *c = r->cache;

    if (c->waiting) {
        return ZLV_AGAIN;
    }

    zlv_http_file_cache_t *cache = c->file_cache;

    if (c->node == nullptr) {
        // Registered before the count is raised, so there is no path on which a held node lacks a
        // release. A reopen as a variant adds a second handler for the same c; the updated flag
        // makes whichever runs later return at once.
        zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(r->pool, 0);
        if (cln == nullptr) {
            return ZLV_ERROR;
        }

        cln->handler = zlv_http_file_cache_cleanup;
        cln->data = c;
    }

    // Saved before exists can replace body_start with the node's value. read uses it as the upper
    // limit for a header the request can accept.
    c->buffer_size = c->body_start;

    zlv_int_t rc = zlv_http_file_cache_exists(cache, c);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http file cache exists: %i e:%d", rc,
                  c->exists);

    if (rc == ZLV_ERROR) {
        return rc;
    }

    if (rc == ZLV_AGAIN) {
        return ZLV_HTTP_CACHE_SCARCE;
    }

    bool test;

    if (rc == ZLV_OK) {
        // A remembered error status is returned as the result, with no file access.
        if (c->error) {
            return (zlv_int_t) c->error;
        }

        c->temp_file = 1;
        test = c->exists;
        rc = ZLV_DECLINED;

    } else { // ZLV_DECLINED
        // While the zone is cold the loader has not finished, so a file can exist on disk without
        // a node. Trying to open it then avoids fetching a response that is already stored.
        test = zlv_atomic_load(&cache->sh->cold) != 0;

        // A node created just now has one use, which is below the threshold. In a warm zone that
        // settles it; in a cold one the disk is still tried, and ZLV_HTTP_CACHE_SCARCE is kept as
        // the answer if no file turns up.
        if (c->min_uses > 1) {
            if (!test) {
                return ZLV_HTTP_CACHE_SCARCE;
            }

            rc = ZLV_HTTP_CACHE_SCARCE;

        } else {
            c->temp_file = 1;
            rc = ZLV_DECLINED;
        }
    }

    if (zlv_http_file_cache_name(r, cache->path) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (!test) {
        goto done;
    }

    c->file.fd = zlv_open_file(c->file.name.data, ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);

    if (c->file.fd == ZLV_INVALID_FILE) {
        zlv_err_t err = zlv_errno;

        // A missing file is an ordinary miss: the zone may be cold, or the file was removed after
        // the node was read. Other errors end the request's use of the cache.
        if (err == ZLV_ENOENT || err == ZLV_ENOPATH) {
            goto done;
        }

        zlv_log_error(ZLV_LOG_CRIT, r->connection->log, err, zlv_open_file_n " \"%s\" failed",
                      c->file.name.data);
        return ZLV_ERROR;
    }

    {
        // The handle belongs to the request from here on.
        zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(r->pool, sizeof(zlv_pool_cleanup_file_t));
        if (cln == nullptr) {
            (void) zlv_close_file(c->file.fd);
            c->file.fd = ZLV_INVALID_FILE;
            return ZLV_ERROR;
        }

        cln->handler = zlv_pool_cleanup_file;
        auto *clnf = (zlv_pool_cleanup_file_t *) cln->data;
        clnf->fd = c->file.fd;
        clnf->name = c->file.name.data;
        clnf->log = r->pool->log;
    }

    {
        zlv_file_info_t fi;

        if (zlv_fd_info(c->file.fd, &fi) == 0) {
            zlv_log_error(ZLV_LOG_CRIT, r->connection->log, zlv_errno,
                          zlv_fd_info_n " \"%s\" failed", c->file.name.data);
            return ZLV_ERROR;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http file cache fd: %d",
                      (int) (intptr_t) c->file.fd);

        // These describe the file as opened. update_header uses the identity and length to notice
        // a replacement, and send uses the length as the end of the body.
        c->uniq = zlv_file_uniq(&fi);
        c->length = zlv_file_size(&fi);
        c->fs_size = zlv_http_file_cache_blocks(cache, zlv_file_fs_size(&fi));
    }

    // Sized so that a single read brings in the file header, the key and the stored response
    // header, up to where the body starts.
    c->buf = zlv_create_temp_buf(r->pool, c->body_start);
    if (c->buf == nullptr) {
        return ZLV_ERROR;
    }

    return zlv_http_file_cache_read(r, c);

done:

    // Only a plain miss competes for the right to fetch; a response that is too rarely used will
    // not be stored, so there is nothing to wait for.
    if (rc == ZLV_DECLINED) {
        return zlv_http_file_cache_lock(r, c);
    }

    return rc;
}

namespace {

// Makes one request per node do the fetch while others wait for its result. ZLV_DECLINED means go
// and fetch, ZLV_AGAIN means the request is parked on a timer, and ZLV_HTTP_CACHE_SCARCE means it
// gave up waiting.
zlv_int_t
zlv_http_file_cache_lock(zlv_http_request_t *r, zlv_http_cache_t *c)
{
    if (!c->lock) {
        return ZLV_DECLINED;
    }

    zlv_msec_t now = zlv_current_msec;
    zlv_http_file_cache_t *cache = c->file_cache;

    zlv_shmtx_lock(&cache->shpool->mutex);

    // The unsigned difference is read as signed, so the comparison still works when the
    // millisecond clock wraps.
    zlv_msec_t timer = c->node->lock_time - now;

    // The lock can be taken over once its age has run out, so a stuck fetch cannot block the node
    // for good. With a lock_age of 5000 taken at 10000, a request at 12000 sees 3000 ms left and
    // waits, while one at 15000 sees 0 and takes it.
    if (!c->node->updating || (zlv_msec_int_t) timer <= 0) {
        c->node->updating = 1;
        c->node->lock_time = now + c->lock_age;
        c->updating = 1;
        // Keeps a private copy of the deadline as proof of ownership. free compares it with the
        // node to tell whether someone else has taken the lock over since.
        c->lock_time = c->node->lock_time;
    }

    zlv_shmtx_unlock(&cache->shpool->mutex);

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http file cache lock u:%d wt:%M",
                  c->updating, c->wait_time);

    if (c->updating) {
        return ZLV_DECLINED;
    }

    // Zero comes from the configuration or from lock_wait after a timeout. In both cases the
    // request goes on without the lock.
    if (c->lock_timeout == 0) {
        return ZLV_HTTP_CACHE_SCARCE;
    }

    c->waiting = 1;

    // The deadline is fixed at the first wait and kept when the request comes back and loses the
    // lock again, so the total wait stays bounded by one lock_timeout.
    if (c->wait_time == 0) {
        c->wait_time = now + c->lock_timeout;

        c->wait_event.handler = zlv_http_file_cache_lock_wait_handler;
        c->wait_event.data = r;
        c->wait_event.log = r->connection->log;
    }

    timer = c->wait_time - now;

    // The node has no way to wake the waiters, so they poll: a wait of 5000 ms is cut into steps
    // of at most 500.
    zlv_event_add_timer(&c->wait_event, (timer > 500) ? 500 : timer);

    // Keeps the main request from being finished while the timer still points at it. lock_wait
    // lowers it again on wakeup.
    r->main->blocked++;

    return ZLV_AGAIN;
}

// Runs on each timer tick. It either sets the timer again or ends the wait and hands control back
// to the request, which then enters open once more.
void
zlv_http_file_cache_lock_wait(zlv_http_request_t *r, zlv_http_cache_t *c)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http file cache wait: \"%V?%V\"",
                  &r->uri, &r->args);

    zlv_msec_t now = zlv_current_msec;

    if ((zlv_msec_int_t) (c->wait_time - now) <= 0) {
        zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0, "cache lock timeout");
        // Serves as a flag for the next pass: lock sees a zero timeout and returns
        // ZLV_HTTP_CACHE_SCARCE where it would otherwise wait again.
        c->lock_timeout = 0;
        goto wakeup;
    }

    {
        zlv_http_file_cache_t *cache = c->file_cache;
        zlv_msec_t timer = 0;

        zlv_shmtx_lock(&cache->shpool->mutex);

        timer = c->node->lock_time - now;
        bool wait = c->node->updating && (zlv_msec_int_t) timer > 0;

        zlv_shmtx_unlock(&cache->shpool->mutex);

        if (wait) {
            zlv_event_add_timer(&c->wait_event, (timer > 500) ? 500 : timer);
            return;
        }
    }

wakeup:

    // waiting has to be cleared before the handler runs, since open answers ZLV_AGAIN as long as
    // it is set.
    c->waiting = 0;
    r->main->blocked--;
    r->write_event_handler(r);
}

void
zlv_http_file_cache_lock_wait_handler(zlv_event_t *ev)
{
    auto *r = (zlv_http_request_t *) ev->data;
    zlv_connection_t *c = r->connection;

    auto *ctx = (zlv_http_log_ctx_t *) c->log->data;
    // The timer fires outside the normal request flow, so the log context is pointed at this
    // request before anything is logged.
    ctx->current_request = r;

    zlv_http_file_cache_lock_wait(r, r->cache);

    zlv_http_run_posted_requests(c);
}

// Reads the start of the file and accepts it step by step: version, key, offsets, then vary.
// ZLV_DECLINED means the file cannot serve this request; a usable file gives ZLV_OK, or
// ZLV_HTTP_CACHE_STALE or ZLV_HTTP_CACHE_UPDATING when its time has passed.
zlv_int_t
zlv_http_file_cache_read(zlv_http_request_t *r, zlv_http_cache_t *c)
{
    ssize_t n = zlv_read_file(&c->file, c->buf->pos, c->body_start, 0);

    if (n == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    // header_start covers the struct, the key line and the whole key, so after this test the
    // struct copy and the key comparison below stay within bytes that were really read.
    if ((size_t) n < c->header_start) {
        zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0, "cache file \"%s\" is too small",
                      c->file.name.data);
        return ZLV_DECLINED;
    }

    zlv_http_file_cache_header_t h;
    zlv_memcpy(&h, c->buf->pos, sizeof(h));

    if (h.version != ZLV_HTTP_CACHE_VERSION) {
        zlv_log_error(ZLV_LOG_INFO, r->connection->log, 0, "cache file \"%s\" version mismatch",
                      c->file.name.data);
        return ZLV_DECLINED;
    }

    // The checksum and the key's total length are compared first because they are cheap. The byte
    // comparison that follows settles the case where two keys share a hash.
    bool collision = h.crc32 != c->crc32 || (size_t) h.header_start != c->header_start;

    if (!collision) {
        u_char *p = c->buf->pos + sizeof(h) + ZLV_HTTP_CACHE_KEY_LINE;

        auto *key = (zlv_str_t *) c->keys.elts;
        for (zlv_uint_t i = 0; i < c->keys.nelts; i++) {
            if (zlv_memcmp(p, key[i].data, key[i].len) != 0) {
                collision = true;
                break;
            }

            p += key[i].len;
        }
    }

    if (collision) {
        zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0, "cache file \"%s\" has md5 collision",
                      c->file.name.data);
        return ZLV_DECLINED;
    }

    // The body offset steers both the header parsing and the sending, so it must lie after the
    // key, fit the buffer the request planned for, and not pass the end of the file.
    if ((size_t) h.body_start > c->buffer_size || h.body_start < h.header_start
        || (zlv_off_t) h.body_start > c->length)
    {
        zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0, "cache file \"%s\" has too long header",
                      c->file.name.data);
        return ZLV_DECLINED;
    }

    if ((size_t) n < (size_t) h.body_start && (zlv_off_t) n < c->length) {
        zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0, "cache file \"%s\" is too small",
                      c->file.name.data);
        return ZLV_DECLINED;
    }

    if (h.vary_len > ZLV_HTTP_CACHE_VARY_LEN) {
        zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0,
                      "cache file \"%s\" has incorrect vary length", c->file.name.data);
        return ZLV_DECLINED;
    }

    // The file was found by the main key, but its response depends on request headers. The stored
    // vary list is hashed against the present request to see whether this is the right variant.
    if (h.vary_len) {
        zlv_http_file_cache_vary(r, h.vary, h.vary_len, c->variant);

        if (zlv_memcmp(c->variant, h.variant, ZLV_HTTP_CACHE_KEY_LEN) != 0) {
            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                          "http file cache vary mismatch");

            // A file opened by its variant key must match that variant. Stopping here also limits
            // the reopening below to one round.
            if (c->secondary) {
                zlv_log_error(ZLV_LOG_CRIT, r->connection->log, 0,
                              "cache file \"%s\" has incorrect vary hash", c->file.name.data);
                return ZLV_DECLINED;
            }

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http file cache reopen");

            zlv_http_file_cache_t *cache = c->file_cache;

            zlv_shmtx_lock(&cache->shpool->mutex);
            // The count on the main node is returned before the variant is opened. The null node
            // makes open treat this as a fresh lookup that counts on the new node and registers
            // its own cleanup.
            c->node->count--;
            c->node = nullptr;
            zlv_shmtx_unlock(&cache->shpool->mutex);

            c->secondary = 1;
            c->file.name.len = 0;
            // Puts back the request's own size limit, which exists may have replaced with the main
            // node's offset; open takes its buffer size from this field again.
            c->body_start = c->buffer_size;
            // The handle stays with its pool cleanup; the new open gets its
            // own.
            c->file.fd = ZLV_INVALID_FILE;

            zlv_memcpy(c->key, c->variant, ZLV_HTTP_CACHE_KEY_LEN);

            return zlv_http_file_cache_open(r);
        }
    }

    c->buf->last += n;

    c->valid_sec = h.valid_sec;
    c->updating_sec = h.updating_sec;
    c->error_sec = h.error_sec;
    c->last_modified = h.last_modified;
    c->date = h.date;
    c->valid_msec = h.valid_msec;
    c->body_start = h.body_start;
    // A stored length beyond the field is treated as no etag. The data pointer below leads into
    // c->buf, so the etag is valid as long as that buffer is.
    c->etag.len = h.etag_len <= ZLV_HTTP_CACHE_ETAG_LEN ? h.etag_len : 0;
    c->etag.data = c->buf->pos + offsetof(zlv_http_file_cache_header_t, etag);

    r->cached = 1;

    zlv_http_file_cache_t *cache = c->file_cache;

    // In a cold zone the node was made by this request and knows nothing of the file yet. It must
    // be filled in here, because the loader leaves the fields of a node it finds already present
    // untouched.
    if (zlv_atomic_load(&cache->sh->cold)) {
        zlv_shmtx_lock(&cache->shpool->mutex);

        // Tested under the mutex, so that of several requests opening the same file one adds its
        // blocks to the total.
        if (!c->node->exists) {
            c->node->uses = 1;
            c->node->body_start = c->body_start;
            c->node->exists = 1;
            c->node->uniq = c->uniq;
            c->node->fs_size = c->fs_size;

            cache->sh->size += c->fs_size;
        }

        zlv_shmtx_unlock(&cache->shpool->mutex);
    }

    zlv_time_t now = zlv_time();

    // Past its time, the response may still be allowed for a while. With valid_sec 1000,
    // updating_sec 60, error_sec 0 and a time of 1050, stale_updating is true (1060 >= 1050) and
    // stale_error is false (1000 < 1050).
    if (c->valid_sec < now) {
        c->stale_updating = c->valid_sec + c->updating_sec >= now;
        c->stale_error = c->valid_sec + c->error_sec >= now;

        zlv_int_t rc;

        zlv_shmtx_lock(&cache->shpool->mutex);

        // The first request to find the file stale becomes the updater and gets
        // ZLV_HTTP_CACHE_STALE. Those that follow see the mark and get ZLV_HTTP_CACHE_UPDATING
        // until update or free clears it.
        if (c->node->updating) {
            rc = ZLV_HTTP_CACHE_UPDATING;

        } else {
            c->node->updating = 1;
            c->updating = 1;
            c->lock_time = c->node->lock_time;
            rc = ZLV_HTTP_CACHE_STALE;
        }

        zlv_shmtx_unlock(&cache->shpool->mutex);

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                      "http file cache expired: %i %T %T", rc, c->valid_sec, now);

        return rc;
    }

    return ZLV_OK;
}

} // namespace

// Prepares storing a response without looking for a cached one: the node is held and the file name
// is ready, but no file is opened and the update lock is not taken.
zlv_int_t
zlv_http_file_cache_create(zlv_http_request_t *r)
{
    zlv_http_cache_t *c = r->cache;
    zlv_http_file_cache_t *cache = c->file_cache;

    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(r->pool, 0);
    if (cln == nullptr) {
        return ZLV_ERROR;
    }

    cln->handler = zlv_http_file_cache_cleanup;
    cln->data = c;

    if (zlv_http_file_cache_exists(cache, c) == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    // The response will be written: a file left incomplete is deleted.
    c->temp_file = 1;

    if (zlv_http_file_cache_name(r, cache->path) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// Ends a successful fetch: the temporary file is moved to its cache name, then the node learns the
// new identity, offset and size and the request's count is returned. The updated flag is set early
// so that the pool cleanup does not release the node a second time.
void
zlv_http_file_cache_update(zlv_http_request_t *r, zlv_temp_file_t *tf)
{
    zlv_http_cache_t *c = r->cache;

    if (c->updated || c->node == nullptr) {
        return;
    }

    zlv_http_file_cache_t *cache = c->file_cache;

    c->updated = 1;
    c->updating = 0;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0,
                  "http file cache rename: \"%s\" to \"%s\"", tf->file.name.data,
                  c->file.name.data);

    zlv_ext_rename_file_t ext;
    ext.access = ZLV_FILE_OWNER_ACCESS;
    ext.path_access = ZLV_FILE_OWNER_ACCESS;
    ext.time = -1;
    ext.create_path = 1;
    ext.delete_file = 1;
    ext.log = r->connection->log;
    ext.fd = tf->file.fd;

    zlv_int_t rc = zlv_ext_rename_file(&tf->file.name, &c->file.name, &ext);

    zlv_file_uniq_t uniq = 0;
    zlv_off_t fs_size = 0;
    zlv_off_t length = 0;

    // The handle still refers to the same file after the rename, so the values describe exactly
    // what was written, even if the name has been replaced again meanwhile.
    if (rc == ZLV_OK) {
        zlv_file_info_t fi;

        if (zlv_fd_info(tf->file.fd, &fi) == 0) {
            zlv_log_error(ZLV_LOG_CRIT, r->connection->log, zlv_errno,
                          zlv_fd_info_n " \"%s\" failed", tf->file.name.data);
            rc = ZLV_ERROR;

        } else {
            uniq = zlv_file_uniq(&fi);
            length = zlv_file_size(&fi);
            fs_size = zlv_http_file_cache_blocks(cache, zlv_file_fs_size(&fi));
        }
    }

    c->length = length;
    c->uniq = uniq;

    zlv_shmtx_lock(&cache->shpool->mutex);

    c->node->count--;
    c->node->error = 0;
    c->node->uniq = uniq;
    c->node->body_start = c->body_start;

    // Adds the difference, not the full size: replacing a file of 3 blocks with one of 5 raises
    // the total by 2.
    cache->sh->size += fs_size - c->node->fs_size;
    c->node->fs_size = fs_size;

    if (rc == ZLV_OK) {
        c->node->exists = 1;
    }

    c->node->updating = 0;

    zlv_shmtx_unlock(&cache->shpool->mutex);
}

// Ends the request's use of a node when no new file was put in place, whether it was a hit, an
// error or an aborted fetch. Calling it again, or after update, does nothing.
void
zlv_http_file_cache_free(zlv_http_cache_t *c, zlv_temp_file_t *tf)
{
    if (c->updated || c->node == nullptr) {
        return;
    }

    zlv_http_file_cache_t *cache = c->file_cache;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->file.log, 0, "http file cache free, fd: %d",
                  (int) (intptr_t) c->file.fd);

    zlv_shmtx_lock(&cache->shpool->mutex);

    zlv_http_file_cache_node_t *fcn = c->node;
    fcn->count--;

    // The mark is cleared only by its owner. If this request's lock ran out at 15000 and another
    // took it until 20000, the deadlines differ and the new owner's mark stays.
    if (c->updating && fcn->lock_time == c->lock_time) {
        fcn->updating = 0;
    }

    // Remembers the error status in the node, so later requests get it from exists without a file.
    // The times are replaced only when the request has a validity time of its own.
    if (c->error) {
        fcn->error = c->error;

        if (c->valid_sec) {
            fcn->valid_sec = c->valid_sec;
            fcn->valid_msec = c->valid_msec;
        }

    } else if (!fcn->exists && fcn->count == 0 && c->min_uses == 1) {
        // A node without a file or holders has no value when one use is enough to cache. With a
        // higher min_uses it is kept, since its use counter is what the next requests need.
        zlv_queue_remove(&fcn->queue);
        zlv_rbtree_delete(&cache->sh->rbtree, &fcn->node);
        zlv_slab_free_locked(cache->shpool, fcn);
        cache->sh->count--;
        c->node = nullptr;
    }

    zlv_shmtx_unlock(&cache->shpool->mutex);

    c->updated = 1;
    c->updating = 0;

    if (c->temp_file && tf && tf->file.fd != ZLV_INVALID_FILE) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->file.log, 0, "http file cache incomplete: \"%s\"",
                      tf->file.name.data);

        if (zlv_delete_file(tf->file.name.data) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_CRIT, c->file.log, zlv_errno, zlv_delete_file_n " \"%s\" failed",
                          tf->file.name.data);
        }
    }

    // The timer event lives inside c, which is pool memory, so it must not stay armed once the
    // request lets go of its node.
    if (c->wait_event.timer_set) {
        zlv_event_del_timer(&c->wait_event);
    }
}

namespace {

// The pool's safety net for requests that ended without update or free. It passes no temporary
// file, so only the node and the timer are released here.
void
zlv_http_file_cache_cleanup(void *data)
{
    auto *c = (zlv_http_cache_t *) data;

    if (c->updated) {
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, c->file.log, 0, "http file cache cleanup");

    if (c->updating && !c->background) {
        zlv_log_error(ZLV_LOG_ALERT, c->file.log, 0, "stalled cache updating, error:%ui", c->error);
    }

    zlv_http_file_cache_free(c, nullptr);
}

} // namespace

// Returns the validity time in seconds of the first entry that matches, or 0 when there is no list
// or no match. Order matters: with entries 200 for 600 and any for 60, a 404 gets 60, but if any
// came first a 200 would get 60 as well.
zlv_time_t
zlv_http_file_cache_valid(zlv_array_t *cache_valid, zlv_uint_t status)
{
    if (cache_valid == nullptr || cache_valid == ZLV_CONF_UNSET_PTR) {
        return 0;
    }

    auto *valid = (zlv_http_cache_valid_t *) cache_valid->elts;
    for (zlv_uint_t i = 0; i < cache_valid->nelts; i++) {
        if (valid[i].status == 0 || valid[i].status == status) {
            return valid[i].valid;
        }
    }

    return 0;
}

// Sends the response header and then the body straight from the cache file, as one buffer covering
// the bytes from body_start to length. open must have succeeded before, since its handle and
// offsets are used.
zlv_int_t
zlv_http_cache_send(zlv_http_request_t *r)
{
    zlv_http_cache_t *c = r->cache;

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, r->connection->log, 0, "http file cache send: %s",
                  c->file.name.data);

    // Both allocations come before the header is sent, because an error status can no longer be
    // returned once the header is out.
    auto *b = (zlv_buf_t *) zlv_pcalloc(r->pool, sizeof(zlv_buf_t));
    if (b == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    b->file = (zlv_file_t *) zlv_pcalloc(r->pool, sizeof(zlv_file_t));
    if (b->file == nullptr) {
        return ZLV_HTTP_INTERNAL_SERVER_ERROR;
    }

    zlv_int_t rc = zlv_http_send_header(r);

    if (rc == ZLV_ERROR || rc > ZLV_OK || r->header_only) {
        return rc;
    }

    b->file_pos = (zlv_off_t) c->body_start;
    b->file_last = c->length;

    // An empty body leaves file_pos equal to file_last, and the buffer must then not claim to hold
    // file data.
    b->in_file = b->file_last > b->file_pos;
    b->last_buf = (r == r->main) ? 1 : 0;
    b->last_in_chain = 1;
    // In a subrequest with an empty body the buffer would carry neither data nor an end mark.
    // Marking it sync gives the filters a valid reason for an empty buffer.
    b->sync = (b->last_buf || b->in_file) ? 0 : 1;

    b->file->fd = c->file.fd;
    b->file->name = c->file.name;
    b->file->log = r->connection->log;

    zlv_chain_t out;
    out.buf = b;
    out.next = nullptr;

    return zlv_http_output_filter(r, &out);
}

// ---------------------------------------------------------------------------
// Configuration

char *
zlv_http_file_cache_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    // Parses one cache definition into a new cache object, ties it to its path and its shared
    // zone, and appends it to the list in conf. The defaults below apply to the parameters that
    // are left out.
    auto *caches = (zlv_array_t *) ((char *) conf + cmd->offset);

    auto *cache = (zlv_http_file_cache_t *) zlv_pcalloc(cf->pool, sizeof(zlv_http_file_cache_t));
    if (cache == nullptr) {
        return ZLV_CONF_ERROR;
    }

    cache->path = (zlv_path_t *) zlv_pcalloc(cf->pool, sizeof(zlv_path_t));
    if (cache->path == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_flag_t use_temp_path = 1;
    zlv_time_t inactive = 600;
    zlv_uint_t loader_files = 100;
    zlv_msec_t loader_sleep = 50;
    zlv_msec_t loader_threshold = 200;
    zlv_uint_t manager_files = 100;
    zlv_msec_t manager_sleep = 50;
    zlv_msec_t manager_threshold = 200;
    zlv_off_t max_size = (zlv_off_t) INT64_MAX;
    zlv_off_t min_free = 0;

    auto *value = (zlv_str_t *) cf->args->elts;

    cache->path->name = value[1];

    // Drops one trailing slash, since the file names add their own separator. The length test
    // keeps a path of just "/" intact.
    if (cache->path->name.len > 1 && cache->path->name.data[cache->path->name.len - 1] == '/') {
        cache->path->name.len--;
    }

    if (zlv_conf_full_name(cf->cycle, &cache->path->name, 0) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_str_t name;
    zlv_str_null(&name);
    ssize_t size = 0;

    for (zlv_uint_t i = 2; i < cf->args->nelts; i++) {
        zlv_str_t *v = &value[i];

        if (zlv_strncmp(v->data, "levels=", 7) == 0) {
            u_char *p = v->data + 7;
            u_char *last = v->data + v->len;

            // Each level is a single digit 1 or 2, with colons between. For "1:2" the levels are 1
            // and 2, and len becomes (1 + 1) + (2 + 1) = 5, counting a separator per directory. A
            // trailing colon, as in "1:", is rejected.
            for (zlv_uint_t n = 0; p < last; n++) {
                if (n >= ZLV_MAX_PATH_LEVEL || (*p != '1' && *p != '2')) {
                    goto invalid_levels;
                }

                cache->path->level[n] = *p++ - '0';
                cache->path->len += cache->path->level[n] + 1;

                if (p == last) {
                    break;
                }

                if (*p++ != ':' || p == last) {
                    goto invalid_levels;
                }
            }

            continue;

        invalid_levels:

            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid \"levels\" \"%V\"", v);
            return ZLV_CONF_ERROR;
        }

        if (zlv_strncmp(v->data, "use_temp_path=", 14) == 0) {
            if (zlv_strcmp(&v->data[14], "on") == 0) {
                use_temp_path = 1;

            } else if (zlv_strcmp(&v->data[14], "off") == 0) {
                use_temp_path = 0;

            } else {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                                   "invalid use_temp_path value \"%V\", "
                                   "it must be \"on\" or \"off\"",
                                   v);
                return ZLV_CONF_ERROR;
            }

            continue;
        }

        if (zlv_strncmp(v->data, "keys_zone=", 10) == 0) {
            name.data = v->data + 10;

            u_char *p = (u_char *) zlv_strlchr(name.data, v->data + v->len, ':');

            if (p == nullptr) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid keys zone size \"%V\"", v);
                return ZLV_CONF_ERROR;
            }

            name.len = p - name.data;

            zlv_str_t s;
            s.data = p + 1;
            s.len = v->data + v->len - s.data;

            size = zlv_parse_size(&s);

            if (size == ZLV_ERROR) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid keys zone size \"%V\"", v);
                return ZLV_CONF_ERROR;
            }

            if (size < (ssize_t) (2 * zlv_pagesize)) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "keys zone \"%V\" is too small", v);
                return ZLV_CONF_ERROR;
            }

            continue;
        }

        // Describes a parameter that is a plain number, size or time. The flags must agree with
        // the type behind target, as the pointer is cast by them: is_size to zlv_off_t, is_count
        // to zlv_uint_t, is_sec to zlv_time_t, and none of them to zlv_msec_t.
        struct time_param {
            const char *prefix;
            bool is_sec;
            bool is_count;
            bool is_size;
            void *target;
            const char *error;
        };

        const time_param params[] = {
            {"inactive=", true, false, false, &inactive, "invalid inactive value \"%V\""},
            {"max_size=", false, false, true, &max_size, "invalid max_size value \"%V\""},
            {"min_free=", false, false, true, &min_free, "invalid min_free value \"%V\""},
            {"loader_files=", false, true, false, &loader_files,
             "invalid loader_files value \"%V\""},
            {"loader_sleep=", false, false, false, &loader_sleep,
             "invalid loader_sleep value \"%V\""},
            {"loader_threshold=", false, false, false, &loader_threshold,
             "invalid loader_threshold value \"%V\""},
            {"manager_files=", false, true, false, &manager_files,
             "invalid manager_files value \"%V\""},
            {"manager_sleep=", false, false, false, &manager_sleep,
             "invalid manager_sleep value \"%V\""},
            {"manager_threshold=", false, false, false, &manager_threshold,
             "invalid manager_threshold value \"%V\""},
        };

        bool matched = false;

        for (const time_param &tp : params) {
            size_t plen = zlv_strlen(tp.prefix);

            if (zlv_strncmp(v->data, tp.prefix, plen) != 0) {
                continue;
            }

            matched = true;

            zlv_str_t s;
            s.data = v->data + plen;
            s.len = v->len - plen;

            if (tp.is_size) {
                zlv_off_t n = zlv_parse_offset(&s);
                if (n < 0) {
                    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, tp.error, v);
                    return ZLV_CONF_ERROR;
                }
                *(zlv_off_t *) tp.target = n;

            } else if (tp.is_count) {
                zlv_int_t n = zlv_atoi(s.data, s.len);
                if (n == ZLV_ERROR) {
                    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, tp.error, v);
                    return ZLV_CONF_ERROR;
                }
                *(zlv_uint_t *) tp.target = (zlv_uint_t) n;

            } else {
                zlv_int_t n = zlv_parse_time(&s, tp.is_sec ? 1 : 0);
                if (n == ZLV_ERROR) {
                    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, tp.error, v);
                    return ZLV_CONF_ERROR;
                }

                if (tp.is_sec) {
                    *(zlv_time_t *) tp.target = (zlv_time_t) n;
                } else {
                    *(zlv_msec_t *) tp.target = (zlv_msec_t) n;
                }
            }

            break;
        }

        if (matched) {
            continue;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", v);
        return ZLV_CONF_ERROR;
    }

    // size starts at 0 and name empty, so this catches both a missing keys_zone and one without a
    // name before the colon.
    if (name.len == 0 || size == 0) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "\"%V\" must have \"keys_zone\" parameter",
                           &cmd->name);
        return ZLV_CONF_ERROR;
    }

    cache->path->manager = zlv_http_file_cache_manager;
    cache->path->loader = zlv_http_file_cache_loader;
    cache->path->data = cache;
    cache->path->conf_file = cf->conf_file->file.name.data;
    cache->path->line = cf->conf_file->line;
    cache->loader_files = loader_files;
    cache->loader_sleep = loader_sleep;
    cache->loader_threshold = loader_threshold;
    cache->manager_files = manager_files;
    cache->manager_sleep = manager_sleep;
    cache->manager_threshold = manager_threshold;

    if (zlv_add_path(cf, &cache->path) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    cache->shm_zone = zlv_shared_memory_add(cf, &name, (size_t) size, cmd->post);
    if (cache->shm_zone == nullptr) {
        return ZLV_CONF_ERROR;
    }

    // Zones are found by name, so a second definition with the same name gets back a zone whose
    // data is already set.
    if (cache->shm_zone->data) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate zone \"%V\"", &name);
        return ZLV_CONF_ERROR;
    }

    cache->shm_zone->init = zlv_http_file_cache_init;
    // Besides giving init its cache object, this pointer marks the zone as defined. merge_conf
    // treats a zone without it as unknown.
    cache->shm_zone->data = cache;

    cache->use_temp_path = (zlv_uint_t) use_temp_path;
    cache->inactive = inactive;
    // Still in bytes here; init turns it into blocks once the block size is known.
    cache->max_size = max_size;
    cache->min_free = min_free;

    if (caches->elts == nullptr
        && zlv_array_init(caches, cf->pool, 4, sizeof(zlv_http_file_cache_t *)) != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    auto **ce = (zlv_http_file_cache_t **) zlv_array_push(caches);
    if (ce == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *ce = cache;

    return ZLV_CONF_OK;
}

char *
zlv_http_file_cache_merge_conf(zlv_conf_t *cf, zlv_http_upstream_conf_t *conf,
                               zlv_http_upstream_conf_t *prev)
{
    // The zone and its value are inherited together with the on/off setting, so a level that sets
    // its own cache does not pick up parts of the outer one.
    if (conf->cache == ZLV_CONF_UNSET) {
        zlv_conf_merge_value(conf->cache, prev->cache, 0);

        conf->cache_zone = prev->cache_zone;
        conf->cache_value = prev->cache_value;
    }

    if (conf->cache_zone && conf->cache_zone->data == nullptr) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "\"%V_cache\" zone \"%V\" is unknown",
                           &conf->module, &conf->cache_zone->shm.name);
        return ZLV_CONF_ERROR;
    }

    zlv_conf_merge_uint_value(conf->cache_min_uses, prev->cache_min_uses, 1);

    zlv_conf_merge_off_value(conf->cache_max_range_offset, prev->cache_max_range_offset,
                             (zlv_off_t) INT64_MAX);

    zlv_conf_merge_bitmask_value(conf->cache_use_stale, prev->cache_use_stale,
                                 (ZLV_CONF_BITMASK_SET | ZLV_HTTP_UPSTREAM_FT_OFF));

    // "off" wins over anything listed beside it, so later tests do not meet a mix of the two.
    if (conf->cache_use_stale & ZLV_HTTP_UPSTREAM_FT_OFF) {
        conf->cache_use_stale = ZLV_CONF_BITMASK_SET | ZLV_HTTP_UPSTREAM_FT_OFF;
    }

    // Having no live server is treated as a kind of error, so a configuration that allows stale
    // answers on errors gets them in that case too.
    if (conf->cache_use_stale & ZLV_HTTP_UPSTREAM_FT_ERROR) {
        conf->cache_use_stale |= ZLV_HTTP_UPSTREAM_FT_NOLIVE;
    }

    if (conf->cache_methods == 0) {
        conf->cache_methods = prev->cache_methods;
    }

    conf->cache_methods |= ZLV_HTTP_GET | ZLV_HTTP_HEAD;

    zlv_conf_merge_ptr_value(conf->cache_bypass, prev->cache_bypass, nullptr);
    zlv_conf_merge_ptr_value(conf->no_cache, prev->no_cache, nullptr);
    zlv_conf_merge_ptr_value(conf->cache_valid, prev->cache_valid, nullptr);

    zlv_conf_merge_value(conf->cache_lock, prev->cache_lock, 0);
    zlv_conf_merge_msec_value(conf->cache_lock_timeout, prev->cache_lock_timeout, 5000);
    zlv_conf_merge_msec_value(conf->cache_lock_age, prev->cache_lock_age, 5000);
    zlv_conf_merge_value(conf->cache_revalidate, prev->cache_revalidate, 0);
    zlv_conf_merge_value(conf->cache_convert_head, prev->cache_convert_head, 1);
    zlv_conf_merge_value(conf->cache_background_update, prev->cache_background_update, 0);

    return ZLV_CONF_OK;
}

// Rejects a cache key that is missing or constant when the configuration is read, since it would
// give all requests the same hash. A null lengths pointer is how a value without variables shows
// itself.
zlv_int_t
zlv_http_file_cache_check_key(zlv_conf_t *cf, zlv_http_complex_value_t *key, const char *name)
{
    if (key == nullptr || key->value.data == nullptr) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "no \"%s\" is defined, every request would share one cache entry", name);
        return ZLV_ERROR;
    }

    if (key->lengths == nullptr) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "\"%s\" \"%V\" holds no variables, "
                           "every request would share one cache entry",
                           name, &key->value);
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

char *
zlv_http_file_cache_valid_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto **a = (zlv_array_t **) ((char *) conf + cmd->offset);

    if (*a == ZLV_CONF_UNSET_PTR || *a == nullptr) {
        *a = zlv_array_create(cf->pool, 1, sizeof(zlv_http_cache_valid_t));
        if (*a == nullptr) {
            return ZLV_CONF_ERROR;
        }
    }

    auto *value = (zlv_str_t *) cf->args->elts;
    // Index of the last argument, which is the time; what lies between the directive name and it
    // are statuses. Four arguments give n = 3, with statuses at 1 and 2.
    zlv_uint_t n = cf->args->nelts - 1;

    zlv_int_t valid = zlv_parse_time(&value[n], 1);
    if (valid == ZLV_ERROR) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid time value \"%V\"", &value[n]);
        return ZLV_CONF_ERROR;
    }

    // A time alone applies to the three statuses listed here, not to every response.
    if (n == 1) {
        static const zlv_uint_t statuses[] = {200, 301, 302};

        for (zlv_uint_t status : statuses) {
            auto *v = (zlv_http_cache_valid_t *) zlv_array_push(*a);
            if (v == nullptr) {
                return ZLV_CONF_ERROR;
            }

            v->status = status;
            v->valid = (zlv_time_t) valid;
        }

        return ZLV_CONF_OK;
    }

    for (zlv_uint_t i = 1; i < n; i++) {
        zlv_uint_t status;

        if (zlv_strcmp(value[i].data, "any") == 0) {
            // 0 is free to mean any status, because explicit ones must lie between 100 and 599.
            // zlv_http_file_cache_valid looks for it.
            status = 0;

        } else {
            zlv_int_t s = zlv_atoi(value[i].data, value[i].len);
            if (s < 100 || s > 599) {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid status \"%V\"", &value[i]);
                return ZLV_CONF_ERROR;
            }

            status = (zlv_uint_t) s;
        }

        auto *v = (zlv_http_cache_valid_t *) zlv_array_push(*a);
        if (v == nullptr) {
            return ZLV_CONF_ERROR;
        }

        v->status = status;
        v->valid = (zlv_time_t) valid;
    }

    return ZLV_CONF_OK;
}

// ---------------------------------------------------------------------------
// The cache manager

namespace {

// Deletes the file of the node at `q` and, when no request holds it, the
// node; the mutex is held on entry and on return.
void
zlv_http_file_cache_delete(zlv_http_file_cache_t *cache, zlv_queue_t *q, u_char *name)
{
    auto *fcn = zlv_queue_data(q, zlv_http_file_cache_node_t, queue);

    if (fcn->exists) {
        zlv_path_t *path = cache->path;

        cache->sh->size -= fcn->fs_size;

        // The buffer already starts with the path. The key is rebuilt from its two halves and
        // written where zlv_http_file_cache_name puts it, so both routines arrive at the same file
        // name.
        u_char *p = name + path->name.len + 1 + path->len;
        u_char key[ZLV_HTTP_CACHE_KEY_LEN];
        zlv_memcpy(key, &fcn->node.key, sizeof(zlv_rbtree_key_t));
        zlv_memcpy(key + sizeof(zlv_rbtree_key_t), fcn->key, sizeof(fcn->key));
        p = zlv_http_file_cache_hex_key(p, key);
        *p = '\0';

        // The raised count keeps the node alive while the mutex is released for the file deletion,
        // and deleting tells other expiry passes that the node is being handled.
        fcn->count++;
        fcn->deleting = 1;
        zlv_shmtx_unlock(&cache->shpool->mutex);

        size_t len = path->name.len + 1 + path->len + 2 * ZLV_HTTP_CACHE_KEY_LEN;
        zlv_create_hashed_filename(path, name, len);

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_cycle->log, 0, "http file cache expire: \"%s\"",
                      name);

        if (zlv_delete_file(name) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_CRIT, zlv_cycle->log, zlv_errno,
                          zlv_delete_file_n " \"%s\" failed", name);
        }

        zlv_shmtx_lock(&cache->shpool->mutex);
        fcn->count--;
        fcn->deleting = 0;
        fcn->exists = 0;
        fcn->fs_size = 0;
    }

    // Checked again after the mutex was retaken: a request may have found the node meanwhile. It
    // then stays in the zone, marked as having no file, and the request can fill it anew.
    if (fcn->count == 0) {
        zlv_queue_remove(q);
        zlv_rbtree_delete(&cache->sh->rbtree, &fcn->node);
        zlv_slab_free_locked(cache->shpool, fcn);
        cache->sh->count--;
    }
}

// Allocates one name buffer per expiry pass with the path already in place; delete fills in the
// rest for each node. The caller frees it.
u_char *
zlv_http_file_cache_name_buffer(zlv_http_file_cache_t *cache)
{
    zlv_path_t *path = cache->path;
    size_t len = path->name.len + 1 + path->len + 2 * ZLV_HTTP_CACHE_KEY_LEN;

    auto *name = (u_char *) zlv_alloc(len + 1, zlv_cycle->log);
    if (name == nullptr) {
        return nullptr;
    }

    zlv_memcpy(name, path->name.data, path->name.len);
    return name;
}

// Removes nodes whose deadline has passed, starting from the tail. It returns the seconds until
// the next look, at most 10, or 0 when it stopped at a batch limit with work possibly left.
zlv_time_t
zlv_http_file_cache_expire(zlv_http_file_cache_t *cache)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_cycle->log, 0, "http file cache expire");

    u_char *name = zlv_http_file_cache_name_buffer(cache);
    if (name == nullptr) {
        return 10;
    }

    zlv_time_t now = zlv_time();
    zlv_time_t wait;

    zlv_shmtx_lock(&cache->shpool->mutex);

    for (;;) {
        if (zlv_http_file_cache_stopping()) {
            wait = 1;
            break;
        }

        if (zlv_queue_empty(&cache->sh->queue)) {
            wait = 10;
            break;
        }

        // Fetched anew in each round, because delete releases the mutex and the queue may look
        // different afterwards.
        zlv_queue_t *q = zlv_queue_last(&cache->sh->queue);
        auto *fcn = zlv_queue_data(q, zlv_http_file_cache_node_t, queue);

        wait = fcn->expire - now;

        // The tail is the node left alone the longest, so the pass can end at the first one not
        // yet due. A node due in 30 seconds gives a wait of 10; one due right now counts as
        // expired.
        if (wait > 0) {
            wait = wait > 10 ? 10 : wait;
            break;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_cycle->log, 0,
                      "http file cache expire: #%d %d %02xd%02xd%02xd%02xd", fcn->count,
                      fcn->exists, fcn->key[0], fcn->key[1], fcn->key[2], fcn->key[3]);

        if (fcn->count == 0) {
            zlv_http_file_cache_delete(cache, q, name);
            goto next;
        }

        // Another pass is deleting this file at the moment, so this one comes back in a second.
        if (fcn->deleting) {
            wait = 1;
            break;
        }

        {
            u_char key[2 * ZLV_HTTP_CACHE_KEY_LEN];
            u_char raw[ZLV_HTTP_CACHE_KEY_LEN];
            zlv_memcpy(raw, &fcn->node.key, sizeof(zlv_rbtree_key_t));
            zlv_memcpy(raw + sizeof(zlv_rbtree_key_t), fcn->key, sizeof(fcn->key));
            zlv_http_file_cache_hex_key(key, raw);

            // A request still holds this node past its deadline. Moving it to the head with a new
            // deadline lets the pass reach the nodes behind it.
            zlv_queue_remove(q);
            fcn->expire = now + cache->inactive;
            zlv_queue_insert_head(&cache->sh->queue, &fcn->queue);

            zlv_log_error(ZLV_LOG_ALERT, zlv_cycle->log, 0,
                          "ignore long locked inactive cache entry %*s, count:%d",
                          (size_t) 2 * ZLV_HTTP_CACHE_KEY_LEN, key, fcn->count);
        }

    next:

        if (++cache->files >= cache->manager_files) {
            wait = 0;
            break;
        }

        zlv_time_update();

        if (zlv_current_msec - cache->last >= cache->manager_threshold) {
            wait = 0;
            break;
        }
    }

    zlv_shmtx_unlock(&cache->shpool->mutex);

    zlv_free(name);

    return wait;
}

} // namespace

// Evicts the least recently used node that nobody holds, whether or not its time has passed. It
// returns 0 after an eviction, 1 when a retry soon makes sense, and 10 when there was nothing to
// evict. It takes the mutex itself, so the caller must not hold it.
zlv_time_t
zlv_http_file_cache_forced_expire(zlv_http_file_cache_t *cache)
{
    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_cycle->log, 0, "http file cache forced expire");

    u_char *name = zlv_http_file_cache_name_buffer(cache);
    if (name == nullptr) {
        return 10;
    }

    zlv_time_t wait = 10;
    zlv_uint_t tries = 20;
    zlv_http_file_cache_node_t *first = nullptr;

    zlv_shmtx_lock(&cache->shpool->mutex);

    for (;;) {
        if (zlv_queue_empty(&cache->sh->queue)) {
            break;
        }

        zlv_queue_t *q = zlv_queue_last(&cache->sh->queue);
        auto *fcn = zlv_queue_data(q, zlv_http_file_cache_node_t, queue);

        // Held nodes are moved to the head, so meeting the first one at the tail again means the
        // whole queue has been tried.
        if (fcn == first) {
            break;
        }

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_cycle->log, 0,
                      "http file cache forced expire: #%d %d %02xd%02xd%02xd%02xd", fcn->count,
                      fcn->exists, fcn->key[0], fcn->key[1], fcn->key[2], fcn->key[3]);

        if (fcn->count == 0) {
            zlv_http_file_cache_delete(cache, q, name);
            wait = 0;
            break;
        }

        if (fcn->deleting) {
            wait = 1;
            break;
        }

        u_char key[2 * ZLV_HTTP_CACHE_KEY_LEN];
        u_char raw[ZLV_HTTP_CACHE_KEY_LEN];
        zlv_memcpy(raw, &fcn->node.key, sizeof(zlv_rbtree_key_t));
        zlv_memcpy(raw + sizeof(zlv_rbtree_key_t), fcn->key, sizeof(fcn->key));
        zlv_http_file_cache_hex_key(key, raw);

        zlv_queue_remove(q);
        fcn->expire = zlv_time() + cache->inactive;
        zlv_queue_insert_head(&cache->sh->queue, &fcn->queue);

        zlv_log_error(ZLV_LOG_ALERT, zlv_cycle->log, 0,
                      "ignore long locked inactive cache entry %*s, count:%d",
                      (size_t) 2 * ZLV_HTTP_CACHE_KEY_LEN, key, fcn->count);

        if (first == nullptr) {
            first = fcn;
        }

        // Limits the time spent under the mutex when many nodes are held; a request may be waiting
        // for this call to free memory.
        if (--tries == 0) {
            wait = 1;
            break;
        }
    }

    zlv_shmtx_unlock(&cache->shpool->mutex);

    zlv_free(name);

    return wait;
}

// One round of the cache manager: first the expired nodes, then evictions while a limit is
// exceeded. It returns how many milliseconds the caller should wait before the next round. The
// files counter and the start time cover both phases, so together they share one batch limit.
zlv_msec_t
zlv_http_file_cache_manager(void *data)
{
    auto *cache = (zlv_http_file_cache_t *) data;

    cache->last = zlv_current_msec;
    cache->files = 0;

    // Seconds become milliseconds here. Zero means expire stopped at a batch limit, and the round
    // ends with a short pause before going on.
    zlv_msec_t next = (zlv_msec_t) zlv_http_file_cache_expire(cache) * 1000;

    if (next == 0) {
        next = cache->manager_sleep;
        goto done;
    }

    for (;;) {
        zlv_shmtx_lock(&cache->shpool->mutex);

        zlv_off_t size = cache->sh->size;
        zlv_uint_t count = cache->sh->count;
        zlv_uint_t watermark = cache->sh->watermark;

        zlv_shmtx_unlock(&cache->shpool->mutex);

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_cycle->log, 0, "http file cache size: %O c:%ui w:%i",
                      size, count, (zlv_int_t) watermark);

        // Reaching a limit already counts as exceeding it: with a watermark of 875, eviction goes
        // on until 874 nodes are left. Free disk space is looked up only if the other limits are
        // met and min_free is set.
        if (size < cache->max_size && count < watermark) {
            if (!cache->min_free) {
                break;
            }

            zlv_off_t free = zlv_fs_available(cache->path->name.data);

            zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_cycle->log, 0, "http file cache free: %O", free);

            if (free > cache->min_free) {
                break;
            }
        }

        zlv_time_t wait = zlv_http_file_cache_forced_expire(cache);

        if (wait > 0) {
            next = (zlv_msec_t) wait * 1000;
            break;
        }

        if (zlv_http_file_cache_stopping()) {
            break;
        }

        if (++cache->files >= cache->manager_files) {
            next = cache->manager_sleep;
            break;
        }

        zlv_time_update();

        if (zlv_current_msec - cache->last >= cache->manager_threshold) {
            next = cache->manager_sleep;
            break;
        }
    }

done:

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_cycle->log, 0, "http file cache manager: %ui e:%M n:%M",
                  cache->files, (zlv_msec_t) (zlv_current_msec - cache->last), next);

    return next;
}

// ---------------------------------------------------------------------------
// The cache loader

namespace {

// Used for the tree walk events the loader has no interest in, leaving a directory and special
// files.
zlv_int_t
zlv_http_file_cache_noop(zlv_tree_ctx_t *, zlv_str_t *)
{
    return ZLV_OK;
}

// Comparing with the slash included skips a directory named exactly "temp", but not one whose name
// merely ends in it. ZLV_DECLINED tells the walk not to enter.
zlv_int_t
zlv_http_file_cache_manage_directory(zlv_tree_ctx_t *, zlv_str_t *path)
{
    // Temporary files of responses being written live under temp.
    if (path->len >= 5 && zlv_strncmp(path->data + path->len - 5, "/temp", 5) == 0) {
        return ZLV_DECLINED;
    }

    return ZLV_OK;
}

// Turns one file found on disk into a node. An error return makes the caller delete the file,
// which covers names that are too short or not hex, files smaller than the header, and a zone
// without room. The cache directory must therefore not hold unrelated files.
zlv_int_t
zlv_http_file_cache_add_file(zlv_tree_ctx_t *ctx, zlv_str_t *name)
{
    auto *cache = (zlv_http_file_cache_t *) ctx->data;

    if (name->len < 2 * ZLV_HTTP_CACHE_KEY_LEN) {
        return ZLV_ERROR;
    }

    // A temporary file made next to its cache file: name "." 10 digits.
    if (name->len >= 2 * ZLV_HTTP_CACHE_KEY_LEN + 1 + 10 && name->data[name->len - 11] == '.') {
        // Such a file may still be in the middle of being written, so it gets no node but is also
        // kept from deletion. The dot sits 11 characters from the end: itself plus the 10 digits.
        return ZLV_OK;
    }

    if (ctx->size < (zlv_off_t) sizeof(zlv_http_file_cache_header_t)) {
        zlv_log_error(ZLV_LOG_CRIT, ctx->log, 0, "cache file \"%s\" is too small", name->data);
        return ZLV_ERROR;
    }

    u_char key[ZLV_HTTP_CACHE_KEY_LEN];
    // The key is recovered from the last 2 * ZLV_HTTP_CACHE_KEY_LEN characters of the name,
    // reversing what zlv_http_file_cache_hex_key wrote.
    u_char *p = name->data + name->len - 2 * ZLV_HTTP_CACHE_KEY_LEN;

    for (zlv_uint_t i = 0; i < ZLV_HTTP_CACHE_KEY_LEN; i++) {
        zlv_int_t n = zlv_hextoi(p, 2);

        if (n == ZLV_ERROR) {
            return ZLV_ERROR;
        }

        p += 2;
        key[i] = (u_char) n;
    }

    zlv_off_t fs_size = zlv_http_file_cache_blocks(cache, ctx->fs_size);

    // The body offset comes from the file: without it a loaded entry would
    // be taken for one whose header does not fit. Read before the zone is
    // locked: no file is touched with the mutex held.
    size_t body_start = 0;

    zlv_file_t file;
    zlv_memzero(&file, sizeof(zlv_file_t));
    file.name = *name;
    file.log = ctx->log;

    file.fd = zlv_open_file(name->data, ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
    if (file.fd != ZLV_INVALID_FILE) {
        zlv_http_file_cache_header_t h;

        if (zlv_read_file(&file, (u_char *) &h, sizeof(h), 0) == (ssize_t) sizeof(h)
            && h.version == ZLV_HTTP_CACHE_VERSION)
        {
            body_start = h.body_start;
        }

        (void) zlv_close_file(file.fd);
    }

    zlv_shmtx_lock(&cache->shpool->mutex);

    zlv_http_file_cache_node_t *fcn = zlv_http_file_cache_lookup(cache, key);

    if (fcn == nullptr) {
        fcn = (zlv_http_file_cache_node_t *) zlv_slab_calloc_locked(
            cache->shpool, sizeof(zlv_http_file_cache_node_t));
        if (fcn == nullptr) {
            zlv_http_file_cache_set_watermark(cache);

            // A full zone would fail for file after file, so the message is limited to one per
            // second.
            if (cache->fail_time != zlv_time()) {
                cache->fail_time = zlv_time();
                zlv_log_error(ZLV_LOG_ALERT, ctx->log, 0, "could not allocate node%s",
                              cache->shpool->log_ctx);
            }

            zlv_shmtx_unlock(&cache->shpool->mutex);
            return ZLV_ERROR;
        }

        cache->sh->count++;

        fcn->node.key = zlv_http_file_cache_tree_key(key);
        zlv_memcpy(fcn->key, &key[sizeof(zlv_rbtree_key_t)], sizeof(fcn->key));

        zlv_rbtree_insert_with(&cache->sh->rbtree, &fcn->node,
                               zlv_http_file_cache_rbtree_insert_value);

        // The count stays 0 from the zeroed allocation, as no request holds the node, so it can be
        // evicted at once. One use is recorded, and the exists flag makes later requests skip the
        // min_uses threshold.
        fcn->uses = 1;
        fcn->exists = 1;
        fcn->fs_size = fs_size;
        fcn->body_start = body_start;

        cache->sh->size += fs_size;

    } else {
        // A request was faster and already has this node. Its fields are more recent than the
        // loader's, so just the queue position and deadline are refreshed.
        zlv_queue_remove(&fcn->queue);
    }

    fcn->expire = zlv_time() + cache->inactive;

    zlv_queue_insert_head(&cache->sh->queue, &fcn->queue);

    zlv_shmtx_unlock(&cache->shpool->mutex);

    return ZLV_OK;
}

// Pauses the loader and then starts a new batch. The clock is updated after the sleep, so the
// pause is not counted as working time.
void
zlv_http_file_cache_loader_sleep(zlv_http_file_cache_t *cache)
{
    zlv_http_file_cache_sleep(cache->loader_sleep);

    zlv_time_update();

    cache->loader_last = zlv_current_msec;
    cache->loader_count = 0;
}

zlv_int_t
zlv_http_file_cache_manage_file(zlv_tree_ctx_t *ctx, zlv_str_t *name)
{
    auto *cache = (zlv_http_file_cache_t *) ctx->data;

    if (zlv_http_file_cache_add_file(ctx, name) != ZLV_OK) {
        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ctx->log, 0, "http file cache delete: \"%s\"",
                      name->data);

        if (zlv_delete_file(name->data) == ZLV_FILE_ERROR) {
            zlv_log_error(ZLV_LOG_CRIT, ctx->log, zlv_errno, zlv_delete_file_n " \"%s\" failed",
                          name->data);
        }
    }

    // The loader rests after a number of files or after a span of time, whichever comes first, so
    // that a large cache does not keep the disk busy without a break.
    if (++cache->loader_count >= cache->loader_files) {
        zlv_http_file_cache_loader_sleep(cache);

    } else {
        zlv_time_update();

        zlv_msec_t elapsed = zlv_current_msec - cache->loader_last;

        zlv_log_debug(ZLV_LOG_DEBUG_HTTP, ctx->log, 0, "http file cache loader time elapsed: %M",
                      elapsed);

        if (elapsed >= cache->loader_threshold) {
            zlv_http_file_cache_loader_sleep(cache);
        }
    }

    // ZLV_ABORT ends the whole walk. The loader then leaves the zone marked cold, so the files not
    // visited are not taken for missing.
    return zlv_http_file_cache_stopping() ? ZLV_ABORT : ZLV_OK;
}

} // namespace

// Walks the cache directory once and fills the zone with a node per usable file, so that size
// limits and lookups cover files from an earlier run.
void
zlv_http_file_cache_loader(void *data)
{
    auto *cache = (zlv_http_file_cache_t *) data;

    if (!zlv_atomic_load(&cache->sh->cold) || zlv_atomic_load(&cache->sh->loading)) {
        return;
    }

    // Several loaders may pass the test above together. The atomic exchange lets one through, and
    // the process id serves as a non-zero mark.
    if (!zlv_atomic_cmp_set(&cache->sh->loading, 0, (zlv_atomic_uint_t) zlv_pid)) {
        return;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_HTTP, zlv_cycle->log, 0, "http file cache loader");

    zlv_tree_ctx_t tree;
    zlv_memzero(&tree, sizeof(zlv_tree_ctx_t));
    tree.init_handler = nullptr;
    tree.file_handler = zlv_http_file_cache_manage_file;
    tree.pre_tree_handler = zlv_http_file_cache_manage_directory;
    tree.post_tree_handler = zlv_http_file_cache_noop;
    tree.spec_handler = zlv_http_file_cache_noop;
    tree.data = cache;
    tree.alloc = 0;
    tree.log = zlv_cycle->log;

    cache->loader_last = zlv_current_msec;
    cache->loader_count = 0;

    if (zlv_walk_tree(&tree, &cache->path->name) == ZLV_ABORT) {
        // cold stays set, so requests keep trying the disk and another loader can start the walk
        // again.
        zlv_atomic_store(&cache->sh->loading, 0);
        return;
    }

    // cold must be cleared first. In the other order a second loader could see a cold zone with
    // nobody loading and walk the whole tree again.
    zlv_atomic_store(&cache->sh->cold, 0);
    zlv_atomic_store(&cache->sh->loading, 0);

    // The size total is in blocks, so it is multiplied back for the log: 2560 blocks of 4096 bytes
    // print as 10.000M.
    zlv_log_error(ZLV_LOG_NOTICE, zlv_cycle->log, 0, "http file cache: %V %.3fM, bsize: %uz",
                  &cache->path->name,
                  ((double) cache->sh->size * (double) cache->bsize) / (1024 * 1024), cache->bsize);
}
