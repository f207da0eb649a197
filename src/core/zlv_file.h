// zlv_file.h -- open files, configured directories with hashed levels,
// temporary files, copying and moving files into place, and the
// directory-tree walk.
//
// This layer sits on the platform's file calls (os/zlv_files.h). Names are
// zero-terminated UTF-8 with '/' as separator. A temporary file is named
// <path>/<levels>/<10-digit number>, the level directories taken from the
// last characters of the number, so that files spread over subdirectories;
// numbers come from a counter shared by every process of the instance.
#pragma once

#include "core/zlv_core.h"

struct zlv_file_t {
    zlv_fd_t fd;
    zlv_str_t name; // data zero-terminated
    zlv_file_info_t info;

    zlv_off_t offset;     // where the next write goes
    zlv_off_t sys_offset; // the system's idea of the position

    zlv_log_t *log;

    unsigned valid_info : 1;
    unsigned directio : 1;
};

#define ZLV_MAX_PATH_LEVEL 3

// A path's owner callbacks: the cache manager and purger answer how many
// milliseconds may pass before they want to run again.
typedef zlv_msec_t (*zlv_path_manager_pt)(void *data);
typedef zlv_msec_t (*zlv_path_purger_pt)(void *data);
typedef void (*zlv_path_loader_pt)(void *data);

struct zlv_path_t {
    zlv_str_t name;                   // absolute, no trailing '/'
    size_t len;                       // bytes the levels add: sum of level + 1
    size_t level[ZLV_MAX_PATH_LEVEL]; // 0 ends the list

    zlv_path_manager_pt manager;
    zlv_path_purger_pt purger;
    zlv_path_loader_pt loader;
    void *data; // the owner, none for plain temp paths

    u_char *conf_file; // none for a default path
    zlv_uint_t line;
};

struct zlv_path_init_t {
    zlv_str_t name;
    size_t level[ZLV_MAX_PATH_LEVEL];
};

struct zlv_temp_file_t {
    zlv_file_t file;
    zlv_off_t offset;
    zlv_path_t *path;
    zlv_pool_t *pool;
    const char *warn; // logged with the name when created

    zlv_uint_t access;
    zlv_uint_t log_level; // 0: do not log the creation

    unsigned persistent : 1; // keep the file when it is closed
    unsigned clean : 1;      // delete it when the pool goes
    unsigned thread_write : 1;
};

struct zlv_copy_file_t {
    zlv_off_t size;    // -1: the file's own size
    size_t buf_size;   // 0: 65536
    zlv_uint_t access; // of the new file; 0: the default
    zlv_time_t time;   // -1: the file's modification time
    zlv_log_t *log;
};

struct zlv_ext_rename_file_t {
    zlv_uint_t access;      // given to the file before the move; 0: none
    zlv_uint_t path_access; // for directories created on the way
    zlv_time_t time;        // -1: leave alone
    zlv_fd_t fd;            // the open source, to set its time

    unsigned create_path : 1;
    unsigned delete_file : 1; // delete the source when the move fails

    zlv_log_t *log;
};

struct zlv_tree_ctx_t;

typedef zlv_int_t (*zlv_tree_init_handler_pt)(void *ctx, void *prev);
typedef zlv_int_t (*zlv_tree_handler_pt)(zlv_tree_ctx_t *ctx, zlv_str_t *name);

struct zlv_tree_ctx_t {
    zlv_off_t size;
    zlv_off_t fs_size;
    zlv_uint_t access; // always 0 on this platform
    zlv_time_t mtime;

    zlv_tree_init_handler_pt init_handler;
    zlv_tree_handler_pt file_handler;
    zlv_tree_handler_pt pre_tree_handler;
    zlv_tree_handler_pt post_tree_handler;
    zlv_tree_handler_pt spec_handler; // links: never entered

    void *data;   // per-directory data of the caller
    size_t alloc; // bytes of it per directory, 0: none

    zlv_log_t *log;
};

// Makes `name` absolute in place: a name starting with '/' already is;
// anything else gets the prefix in front (a new copy in the pool).
zlv_int_t zlv_get_full_name(zlv_pool_t *pool, zlv_str_t *prefix, zlv_str_t *name);

void zlv_create_hashed_filename(zlv_path_t *path, u_char *file, size_t len);
zlv_int_t zlv_create_path(zlv_file_t *file, zlv_path_t *path);
zlv_err_t zlv_create_full_path(u_char *dir, zlv_uint_t access);
zlv_int_t zlv_create_paths(zlv_cycle_t *cycle);

// The path directives: one path and up to three level lengths. A path is
// registered in the cycle once per name (zlv_add_path shares equal ones
// and refuses a name used with other levels or by another owner); the
// merge keeps a set path, else takes the parent's, else registers `init`.
char *zlv_conf_set_path_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
zlv_int_t zlv_add_path(zlv_conf_t *cf, zlv_path_t **slot);
char *zlv_conf_merge_path_value(zlv_conf_t *cf, zlv_path_t **path, zlv_path_t *prev,
                                zlv_path_init_t *init);

// The access-mode setter ("user:rw group:r all:r"); zlv_conf_access.cpp.
char *zlv_conf_set_access_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_atomic_uint_t zlv_next_temp_number(zlv_uint_t collision);
zlv_int_t zlv_create_temp_file(zlv_file_t *file, zlv_path_t *path, zlv_pool_t *pool,
                               zlv_uint_t persistent, zlv_uint_t clean, zlv_uint_t access);
ssize_t zlv_write_chain_to_temp_file(zlv_temp_file_t *tf, zlv_chain_t *chain);

// A copy that fails removes what it wrote of `to`.
zlv_int_t zlv_copy_file(u_char *from, u_char *to, zlv_copy_file_t *cf);
zlv_int_t zlv_ext_rename_file(zlv_str_t *src, zlv_str_t *to, zlv_ext_rename_file_t *ext);
// ZLV_OK; ZLV_ERROR when the tree or one of its subtrees could not be listed
// (the rest was walked); ZLV_ABORT when a handler gave up.
zlv_int_t zlv_walk_tree(zlv_tree_ctx_t *ctx, zlv_str_t *tree);

// The temporary-file counter and the step taken after a collision. The
// counter starts as a word of this process; the event core points it into
// the instance's shared counters and sets the step.
extern zlv_atomic_t *zlv_temp_number;
extern zlv_atomic_int_t zlv_random_number;
