// zlv_cycle.h -- one loaded configuration and everything built from it.
//
// A cycle owns its pool, log chain, open files, paths, shared zones and
// listening sockets. A new cycle takes over from the previous one whatever
// can be reused (zones of the same name, tag and size; sockets on the same
// address) and releases the rest only once it is committed.
#pragma once

#include "core/zlv_core.h"
#include "os/zlv_shmem.h"

#define ZLV_CYCLE_POOL_SIZE ZLV_DEFAULT_POOL_SIZE

struct zlv_open_file_t {
    zlv_fd_t fd;
    zlv_str_t name;
    zlv_time_t disk_full_time;
    void (*flush)(zlv_open_file_t *file, zlv_log_t *log);
    void *data;
};

struct zlv_shm_zone_t;
typedef zlv_int_t (*zlv_shm_zone_init_pt)(zlv_shm_zone_t *zone, void *data);

struct zlv_shm_zone_t {
    void *data;
    zlv_shm_t shm;
    zlv_shm_zone_init_pt init;
    void *tag;
    void *sync;
    zlv_uint_t noreuse; // unsigned noreuse:1
};

struct zlv_cycle_t {
    void ****conf_ctx;
    zlv_pool_t *pool;

    zlv_log_t *log;
    zlv_log_t new_log;

    zlv_uint_t log_use_stderr; // unsigned log_use_stderr:1

    zlv_connection_t **files;
    zlv_connection_t *free_connections;
    zlv_uint_t free_connection_n;

    zlv_module_t **modules;
    zlv_uint_t modules_n;
    zlv_uint_t modules_used; // unsigned modules_used:1
    // Per module index: a directive of the module was read. Modules whose
    // every request would only find themselves unconfigured stay out of
    // the request's way when theirs were never written.
    u_char *modules_configured;

    zlv_queue_t reusable_connections_queue;
    zlv_uint_t reusable_connections_n;
    zlv_time_t connections_reuse_time;

    zlv_array_t listening;
    zlv_array_t paths;

    zlv_array_t config_dump;
    zlv_rbtree_t config_dump_rbtree;
    zlv_rbtree_node_t config_dump_sentinel;

    zlv_list_t open_files;
    zlv_list_t shared_memory;

    zlv_uint_t connection_n;
    zlv_uint_t files_n;

    zlv_connection_t *connections;
    zlv_event_t *read_events;
    zlv_event_t *write_events;

    zlv_cycle_t *old_cycle;

    zlv_str_t conf_file;
    zlv_str_t conf_param;
    zlv_str_t conf_prefix;
    zlv_str_t prefix;
    zlv_str_t error_log;
    zlv_str_t lock_file;
    zlv_str_t hostname;
};

// The new cycle, or none after the message; the previous one stays in force.
zlv_cycle_t *zlv_init_cycle(zlv_cycle_t *old_cycle);
// Destroys a parser's temporary pool and the pool of the cycle it built.
void zlv_destroy_cycle_pools(zlv_conf_t *conf);
// Writes "<pid>" LF (under -t only checks the file opens); ZLV_OK or
// ZLV_ERROR. Nothing in a signaller or a worker, or without a name.
zlv_int_t zlv_create_pidfile(zlv_str_t *name, zlv_log_t *log);
void zlv_delete_pidfile(zlv_cycle_t *cycle);
// Reads the pid file and signals that master: the exit code of -s (0 or 1).
zlv_int_t zlv_signal_process(zlv_cycle_t *cycle, char *sig);
zlv_int_t zlv_reopen_files(zlv_cycle_t *cycle);
// Declares a zone (size 0 when the directive gives none); an existing
// zone of the name is shared. None after the message.
zlv_shm_zone_t *zlv_shared_memory_add(zlv_conf_t *cf, zlv_str_t *name, size_t size, void *tag);
// Arms worker_shutdown_timeout (nothing when it is 0); on expiry every
// client connection is marked closing and its read handler runs.
void zlv_set_shutdown_timer(zlv_cycle_t *cycle);

extern volatile zlv_cycle_t *zlv_cycle;
extern zlv_array_t zlv_old_cycles;
extern zlv_module_t zlv_core_module;
extern zlv_uint_t zlv_test_config;
extern zlv_uint_t zlv_dump_config;
extern zlv_uint_t zlv_quiet_mode;
