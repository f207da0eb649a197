// zlv_open_file_cache.h -- opening files for serving, and the per-worker
// cache of open handles and file information behind it.
//
// zlv_open_cached_file() is the one way to open a file that is served (or
// only looked at) on behalf of a request: without a cache it opens the file
// and ties the handle to the caller's pool; with a cache it keeps handles,
// sizes, times, identities, directory marks and (optionally) failed opens in
// a red-black tree keyed by the CRC-32 of the name, shares an entry among the
// requests that use it at the same time, retests it after `valid` seconds and
// evicts it when inactive or when the cache is full (least recently used
// first). The caller's record says what it wants (the "in" fields) and gets
// the result in the "out" fields.
//
// Subtle: the information read by name carries no file identity on this
// platform, only the information read through a handle does. A retest of an
// entry that still holds a handle therefore opens the name once more and
// compares identities; an unchanged file keeps the entry's handle (the new
// one is closed at once), a changed one hands the new handle on, so exactly
// one handle stays open for the entry either way. Identities read by name
// (directories found by test_dir, test_only without a cache) are 0.
//
// Everything here runs in the event-loop thread of the worker that owns the
// cache: there is no locking.
#pragma once

#include "core/zlv_core.h"

// The `directio` threshold that never applies.
#define ZLV_OPEN_FILE_DIRECTIO_OFF INT64_MAX

// A malformed path name (the system's value), answered like a missing file
// by the modules that serve files.
#define ZLV_EBADPATH 161

struct zlv_open_file_info_t {
    zlv_fd_t fd;          // out: invalid for directories and on failure
    zlv_file_uniq_t uniq; // in: identity expected when nonzero; out: identity
    zlv_time_t mtime;
    zlv_off_t size;
    zlv_off_t fs_size;
    zlv_off_t directio; // in: files at least this large get direct I/O
    size_t read_ahead;  // in: 0 for none (not available here)

    zlv_err_t err;      // out: 0 with ZLV_ERROR means already logged
    const char *failed; // out: the call that failed

    zlv_time_t valid;    // in: seconds a cached result may be used
    zlv_uint_t min_uses; // in: uses that keep the handle open

    unsigned test_dir : 1;     // in: test by name first, no open for a directory
    unsigned test_only : 1;    // in (no cache): only read the information
    unsigned log : 1;          // in: open for appending, create if needed
    unsigned errors : 1;       // in: cache failed opens too
    unsigned events : 1;       // in: may use file-change events
    unsigned directio_off : 1; // in: leave direct I/O off

    unsigned is_dir : 1;
    unsigned is_file : 1;
    unsigned is_link : 1; // always 0 here
    unsigned is_exec : 1; // always 0 here
    unsigned is_directio : 1;
    unsigned is_directio_off : 1;
};

// One cache entry, on the heap: it may outlive the requests that found it
// and is freed by the last of them once it has left the tree (`close`).
struct zlv_cached_open_file_t {
    zlv_rbtree_node_t node; // key: CRC-32 of the name
    zlv_queue_t queue;      // in the expire queue, most recent first

    u_char *name; // zero-terminated heap copy

    zlv_time_t created;  // last opened or tested
    zlv_time_t accessed; // last used

    zlv_fd_t fd;
    zlv_file_uniq_t uniq;
    zlv_time_t mtime;
    zlv_off_t size;
    zlv_err_t err;

    zlv_uint_t directio_off; // users that need direct I/O off

    uint32_t uses; // lookups since creation

    unsigned count : 24; // requests holding the handle now
    unsigned close : 1;  // out of the tree: freed by its last user
    unsigned use_event : 1;
    unsigned is_dir : 1;
    unsigned is_file : 1;
    unsigned is_link : 1;
    unsigned is_exec : 1;
    unsigned is_directio : 1;

    zlv_event_t *event; // file-change event: none on this platform
};

struct zlv_open_file_cache_t {
    zlv_rbtree_t rbtree;
    zlv_rbtree_node_t sentinel;
    zlv_queue_t expire_queue;

    zlv_uint_t current;
    zlv_uint_t max;
    zlv_time_t inactive; // seconds

    zlv_log_t *log; // of the owning pool, for the final cleanup
};

// What a request's pool cleanup needs to give its use of an entry back.
struct zlv_open_file_cache_cleanup_t {
    zlv_open_file_cache_t *cache;
    zlv_cached_open_file_t *file;
    zlv_uint_t min_uses;
    zlv_log_t *log;
    unsigned directio_off : 1; // counted in the entry's directio_off
};

// A new empty cache whose entries are released when `pool` is destroyed;
// none when memory runs out.
zlv_open_file_cache_t *zlv_open_file_cache_init(zlv_pool_t *pool, zlv_uint_t max,
                                                zlv_time_t inactive);

// Opens (or finds) `name` (zero-terminated) and fills `of`; `cache` may be
// none. A file's handle stays valid until `pool` is destroyed; a directory
// has none. ZLV_OK, or ZLV_ERROR with of->err and of->failed.
zlv_int_t zlv_open_cached_file(zlv_open_file_cache_t *cache, zlv_str_t *name,
                               zlv_open_file_info_t *of, zlv_pool_t *pool);

// Switch direct I/O for a handle this pool got through a cache, counting the
// users that need it off; a handle from elsewhere is switched directly.
// ZLV_OK, or ZLV_ERROR when the platform switch fails.
zlv_int_t zlv_open_file_directio_on(zlv_fd_t fd, zlv_pool_t *pool);
zlv_int_t zlv_open_file_directio_off(zlv_fd_t fd, zlv_pool_t *pool);
