// zlv_http_file_cache.h -- the on-disk response cache shared by the proxy
// and its sister protocol modules: keys, file names, the cache file header,
// the keys zone in shared memory, the per-request cache state, the cache
// manager and the cache loader.
//
// A protocol module gets caching through the cache fields of its embedded
// zlv_http_upstream_conf_t (filled by the `*_cache*` directives, whose
// setters live here or are the plain conf slots), a create_key callback that
// pushes the key parts into r->cache->keys, and the module's array of
// caches in u->caches (filled by zlv_http_file_cache_set_slot). Everything
// else runs inside the upstream framework.
//
// Subtle:
// - The keys zone is mapped by every worker and by the cache manager and
//   loader threads; every node, queue and head field is read or changed
//   under the zone's slab mutex, and files are opened, renamed and deleted
//   with it released. The tree is a shared one: its insert handler is
//   named at each insert, never stored.
// - The file header is written by exactly one function and read by exactly
//   one; its layout is fixed (little-endian) so that files survive a
//   restart and an upgrade of the binary.
// - Offsets that do not fit the header's 16-bit fields make the response
//   not cacheable rather than wrap.
#pragma once

#include "http/zlv_http.h"
#include "event/zlv_event.h"
#include "core/zlv_md5.h"

#define ZLV_HTTP_CACHE_VERSION  5
#define ZLV_HTTP_CACHE_KEY_LEN  16
#define ZLV_HTTP_CACHE_ETAG_LEN 128
#define ZLV_HTTP_CACHE_VARY_LEN 128

// "\nKEY: " starts at the end of the fixed header.
#define ZLV_HTTP_CACHE_HEADER_SIZE 336
#define ZLV_HTTP_CACHE_KEY_LINE    6

struct zlv_http_file_cache_t;
struct zlv_http_upstream_t;
struct zlv_http_upstream_conf_t;

// The fixed header at the start of each cache file.
#pragma pack(push, 1)
struct zlv_http_file_cache_header_t {
    uint64_t version;
    int64_t valid_sec;
    int64_t updating_sec;
    int64_t error_sec;
    int64_t last_modified;
    int64_t date;
    uint32_t crc32;
    uint16_t valid_msec;
    uint16_t header_start;
    uint16_t body_start;
    u_char etag_len;
    u_char etag[ZLV_HTTP_CACHE_ETAG_LEN];
    u_char vary_len;
    u_char vary[ZLV_HTTP_CACHE_VARY_LEN];
    u_char variant[ZLV_HTTP_CACHE_KEY_LEN];
    u_char reserved[4];
};
#pragma pack(pop)

static_assert(sizeof(zlv_http_file_cache_header_t) == ZLV_HTTP_CACHE_HEADER_SIZE);
static_assert(offsetof(zlv_http_file_cache_header_t, crc32) == 48);
static_assert(offsetof(zlv_http_file_cache_header_t, header_start) == 54);
static_assert(offsetof(zlv_http_file_cache_header_t, etag_len) == 58);
static_assert(offsetof(zlv_http_file_cache_header_t, vary_len) == 187);
static_assert(offsetof(zlv_http_file_cache_header_t, variant) == 316);

// One key in the keys zone.
struct zlv_http_file_cache_node_t {
    zlv_rbtree_node_t node;
    zlv_queue_t queue;

    u_char key[ZLV_HTTP_CACHE_KEY_LEN - sizeof(zlv_rbtree_key_t)];

    unsigned count : 20;
    unsigned uses : 10;
    unsigned valid_msec : 10;
    unsigned error : 10;
    unsigned exists : 1;
    unsigned updating : 1;
    unsigned deleting : 1;

    zlv_file_uniq_t uniq;
    int64_t expire;
    int64_t valid_sec;
    size_t body_start;
    zlv_off_t fs_size;
    zlv_msec_t lock_time;
};

// The head of the keys zone.
struct zlv_http_file_cache_sh_t {
    zlv_rbtree_t rbtree;
    zlv_rbtree_node_t sentinel;
    zlv_queue_t queue;
    zlv_atomic_t cold;
    zlv_atomic_t loading;
    zlv_off_t size;
    zlv_uint_t count;
    zlv_uint_t watermark;
};

struct zlv_http_file_cache_t {
    zlv_http_file_cache_sh_t *sh;
    zlv_slab_pool_t *shpool;

    zlv_path_t *path;

    zlv_off_t min_free;
    zlv_off_t max_size;
    size_t bsize;

    zlv_time_t inactive;
    zlv_time_t fail_time;

    // The run in progress: the manager's and, apart, the loader's, since
    // the two run on threads of their own at the same time.
    zlv_uint_t files;
    zlv_msec_t last;
    zlv_uint_t loader_count;
    zlv_msec_t loader_last;

    zlv_uint_t loader_files;
    zlv_msec_t loader_sleep;
    zlv_msec_t loader_threshold;

    zlv_uint_t manager_files;
    zlv_msec_t manager_sleep;
    zlv_msec_t manager_threshold;

    zlv_shm_zone_t *shm_zone;

    zlv_uint_t use_temp_path;
};

// The per-request cache state.
struct zlv_http_cache_t {
    zlv_file_t file;
    zlv_array_t keys; // zlv_str_t
    uint32_t crc32;
    u_char key[ZLV_HTTP_CACHE_KEY_LEN];
    u_char main[ZLV_HTTP_CACHE_KEY_LEN];

    zlv_file_uniq_t uniq;
    zlv_time_t valid_sec;
    zlv_time_t updating_sec;
    zlv_time_t error_sec;
    zlv_time_t last_modified;
    zlv_time_t date;

    zlv_str_t etag;
    zlv_str_t vary;
    u_char variant[ZLV_HTTP_CACHE_KEY_LEN];

    size_t buffer_size;
    size_t header_start;
    size_t body_start;
    zlv_off_t length;
    zlv_off_t fs_size;

    zlv_uint_t min_uses;
    zlv_uint_t error;
    zlv_uint_t valid_msec;

    zlv_buf_t *buf;

    zlv_http_file_cache_t *file_cache;
    zlv_http_file_cache_node_t *node;

    zlv_msec_t lock_timeout;
    zlv_msec_t lock_age;
    zlv_msec_t lock_time;
    zlv_msec_t wait_time;

    zlv_event_t wait_event;

    unsigned lock : 1;
    unsigned waiting : 1;
    unsigned updated : 1;
    unsigned updating : 1;
    unsigned exists : 1;
    unsigned temp_file : 1;
    unsigned reading : 1;
    unsigned secondary : 1;
    unsigned update_variant : 1;
    unsigned background : 1;
    unsigned stale_updating : 1;
    unsigned stale_error : 1;
};

// --- keys, names and the file header ---

zlv_int_t zlv_http_file_cache_new(zlv_http_request_t *r);
// Digest, CRC-32 and header start from the key parts; ZLV_ERROR when the
// key line would not fit the header's 16-bit offset.
zlv_int_t zlv_http_file_cache_create_key(zlv_http_request_t *r);
zlv_int_t zlv_http_file_cache_name(zlv_http_request_t *r, zlv_path_t *path);
// The 32 lower-case hex digits of `key` (16 bytes) into `dst`.
u_char *zlv_http_file_cache_hex_key(u_char *dst, const u_char *key);
void zlv_http_file_cache_vary(zlv_http_request_t *r, u_char *vary, size_t len, u_char *hash);
// The fixed header, the key line and the key into `buf` (room for
// header_start bytes).
zlv_int_t zlv_http_file_cache_set_header(zlv_http_request_t *r, u_char *buf);
void zlv_http_file_cache_update_header(zlv_http_request_t *r);

// --- per request ---

// ZLV_OK (fresh), ZLV_HTTP_CACHE_STALE, ZLV_HTTP_CACHE_UPDATING,
// ZLV_HTTP_CACHE_SCARCE, ZLV_DECLINED (miss), ZLV_AGAIN (waits for the
// lock), ZLV_ERROR, or a cached error status.
zlv_int_t zlv_http_file_cache_open(zlv_http_request_t *r);
zlv_int_t zlv_http_file_cache_create(zlv_http_request_t *r);
void zlv_http_file_cache_update(zlv_http_request_t *r, zlv_temp_file_t *tf);
void zlv_http_file_cache_free(zlv_http_cache_t *c, zlv_temp_file_t *tf);
zlv_time_t zlv_http_file_cache_valid(zlv_array_t *cache_valid, zlv_uint_t status);
zlv_int_t zlv_http_cache_send(zlv_http_request_t *r);

// --- configuration ---

// `*_cache_path`: cmd->post is the module (the zone's tag), cmd->offset
// the offset of its zlv_array_t of zlv_http_file_cache_t * in the main conf.
char *zlv_http_file_cache_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
// Merges the cache settings of the shared upstream record with their
// defaults (the module's own key is the caller's); ZLV_CONF_OK or
// ZLV_CONF_ERROR.
char *zlv_http_file_cache_merge_conf(zlv_conf_t *cf, zlv_http_upstream_conf_t *conf,
                                     zlv_http_upstream_conf_t *prev);
// Refuses, at configuration time, a cache key that cannot tell two
// requests apart (none, or a text without variables): every URL would
// share one entry. `key` may be none; `name` is the key directive.
zlv_int_t zlv_http_file_cache_check_key(zlv_conf_t *cf, zlv_http_complex_value_t *key,
                                        const char *name);
// `*_cache_valid` into a zlv_array_t * of zlv_http_cache_valid_t.
char *zlv_http_file_cache_valid_set_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

struct zlv_http_cache_valid_t {
    zlv_uint_t status; // 0: any
    zlv_time_t valid;
};

// --- the keys zone, manager and loader ---

zlv_int_t zlv_http_file_cache_init(zlv_shm_zone_t *shm_zone, void *data);
zlv_msec_t zlv_http_file_cache_manager(void *data);
void zlv_http_file_cache_loader(void *data);
zlv_time_t zlv_http_file_cache_forced_expire(zlv_http_file_cache_t *cache);
void zlv_http_file_cache_set_watermark(zlv_http_file_cache_t *cache);

extern zlv_str_t zlv_http_cache_status[];
