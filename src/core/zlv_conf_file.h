// zlv_conf_file.h -- the configuration language: directive tables, the
// parser state handed to every directive handler, and the slot setters.
//
// A directive handler returns ZLV_CONF_OK (no text), ZLV_CONF_ERROR (already
// reported) or a short text that the parser reports after the directive's
// name. Values start as unset markers; merging fills what is still unset.
//
// The parser reads a file through a window of ZLV_CONF_BUFFER bytes, so no
// single word (quoted or not) may be longer than the window. Every word it
// hands out is a pool copy with a terminating zero that the length excludes.
#pragma once

#include "core/zlv_core.h"

#define ZLV_CONF_NOARGS 0x00000001
#define ZLV_CONF_TAKE1  0x00000002
#define ZLV_CONF_TAKE2  0x00000004
#define ZLV_CONF_TAKE3  0x00000008
#define ZLV_CONF_TAKE4  0x00000010
#define ZLV_CONF_TAKE5  0x00000020
#define ZLV_CONF_TAKE6  0x00000040
#define ZLV_CONF_TAKE7  0x00000080

#define ZLV_CONF_MAX_ARGS 8

#define ZLV_CONF_TAKE12   (ZLV_CONF_TAKE1 | ZLV_CONF_TAKE2)
#define ZLV_CONF_TAKE13   (ZLV_CONF_TAKE1 | ZLV_CONF_TAKE3)
#define ZLV_CONF_TAKE23   (ZLV_CONF_TAKE2 | ZLV_CONF_TAKE3)
#define ZLV_CONF_TAKE123  (ZLV_CONF_TAKE1 | ZLV_CONF_TAKE2 | ZLV_CONF_TAKE3)
#define ZLV_CONF_TAKE1234 (ZLV_CONF_TAKE1 | ZLV_CONF_TAKE2 | ZLV_CONF_TAKE3 | ZLV_CONF_TAKE4)

#define ZLV_CONF_ARGS_NUMBER 0x000000ff
#define ZLV_CONF_BLOCK       0x00000100
#define ZLV_CONF_FLAG        0x00000200
#define ZLV_CONF_ANY         0x00000400
#define ZLV_CONF_1MORE       0x00000800
#define ZLV_CONF_2MORE       0x00001000

#define ZLV_DIRECT_CONF 0x00010000
#define ZLV_MAIN_CONF   0x01000000
#define ZLV_ANY_CONF    0xFF000000

#define ZLV_CONF_UNSET      -1
#define ZLV_CONF_UNSET_UINT (zlv_uint_t) - 1
#define ZLV_CONF_UNSET_PTR  (void *) -1
#define ZLV_CONF_UNSET_SIZE (size_t) - 1
#define ZLV_CONF_UNSET_MSEC (zlv_msec_t) - 1

#define ZLV_CONF_OK    nullptr
#define ZLV_CONF_ERROR ((char *) -1)

#define ZLV_CONF_BLOCK_START 1
#define ZLV_CONF_BLOCK_DONE  2
#define ZLV_CONF_FILE_DONE   3

#define ZLV_CORE_MODULE 0x45524F43 /* "CORE" */
#define ZLV_CONF_MODULE 0x464E4F43 /* "CONF" */

#define ZLV_MAX_CONF_ERRSTR 1024

// The window through which a configuration file is read.
#define ZLV_CONF_BUFFER 4096

// Nesting bounds: files and blocks are read by recursion, so a file that
// includes itself or a run of open braces must stop before the stack does.
#define ZLV_CONF_MAX_INCLUDE_DEPTH 32
#define ZLV_CONF_MAX_BLOCK_DEPTH   64

typedef char *(*zlv_conf_set_handler_t)(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
typedef char *(*zlv_conf_handler_pt)(zlv_conf_t *cf, zlv_command_t *dummy, void *conf);
typedef zlv_conf_handler_pt zlv_conf_handler_t;

struct zlv_command_t {
    zlv_str_t name;
    zlv_uint_t type;
    zlv_conf_set_handler_t set;
    zlv_uint_t conf;
    zlv_uint_t offset;
    void *post;
};

#define zlv_null_command                           \
    {                                              \
        zlv_null_string, 0, nullptr, 0, 0, nullptr \
    }

// The file being read. The -g text is one too: its handle is
// ZLV_INVALID_FILE and its window is exactly the text.
struct zlv_conf_file_t {
    zlv_file_t file;
    zlv_buf_t *buffer;       // the read window
    zlv_buf_t *dump;         // receives a copy of every block read, or none
    zlv_uint_t line;         // from 1
    zlv_conf_file_t *parent; // the file whose include opened this one, or none
    zlv_uint_t depth;        // files open up to this one, this one included
};

// One file kept for -T, stored once per name in the cycle's dump list.
struct zlv_conf_dump_t {
    zlv_str_t name;    // zero-terminated
    zlv_buf_t *buffer; // the file's text as read
};

struct zlv_conf_t {
    char *name;
    zlv_array_t *args;
    zlv_cycle_t *cycle;
    zlv_pool_t *pool;
    zlv_pool_t *temp_pool;
    zlv_conf_file_t *conf_file;
    zlv_log_t *log;
    void *ctx;
    zlv_uint_t module_type;
    zlv_uint_t command_type;
    zlv_conf_handler_pt handler;
    void *handler_data;
    zlv_uint_t block_depth; // blocks open around the directive read
};

typedef char *(*zlv_conf_post_handler_pt)(zlv_conf_t *cf, void *data, void *conf);

struct zlv_conf_post_t {
    zlv_conf_post_handler_pt post_handler;
};

struct zlv_conf_deprecated_t {
    zlv_conf_post_handler_pt post_handler;
    const char *old_name;
    const char *new_name;
};

struct zlv_conf_num_bounds_t {
    zlv_conf_post_handler_pt post_handler;
    zlv_int_t low;
    zlv_int_t high;
};

struct zlv_conf_enum_t {
    zlv_str_t name;
    zlv_uint_t value;
};

#define ZLV_CONF_BITMASK_SET 1

struct zlv_conf_bitmask_t {
    zlv_str_t name;
    zlv_uint_t mask;
};

char *zlv_conf_deprecated(zlv_conf_t *cf, void *post, void *data);
char *zlv_conf_check_num_bounds(zlv_conf_t *cf, void *post, void *data);

#define zlv_get_conf(conf_ctx, module) (conf_ctx)[(module).index]

// Merging helpers: take the enclosing level's value, else the default.
#define zlv_conf_init_value(conf, default) \
    if (conf == ZLV_CONF_UNSET) {          \
        conf = default;                    \
    }
#define zlv_conf_init_ptr_value(conf, default) \
    if (conf == ZLV_CONF_UNSET_PTR) {          \
        conf = default;                        \
    }
#define zlv_conf_init_uint_value(conf, default) \
    if (conf == ZLV_CONF_UNSET_UINT) {          \
        conf = default;                         \
    }
#define zlv_conf_init_size_value(conf, default) \
    if (conf == ZLV_CONF_UNSET_SIZE) {          \
        conf = default;                         \
    }
#define zlv_conf_init_msec_value(conf, default) \
    if (conf == ZLV_CONF_UNSET_MSEC) {          \
        conf = default;                         \
    }

#define zlv_conf_merge_value(conf, prev, default)         \
    if (conf == ZLV_CONF_UNSET) {                         \
        conf = (prev == ZLV_CONF_UNSET) ? default : prev; \
    }
#define zlv_conf_merge_ptr_value(conf, prev, default)         \
    if (conf == ZLV_CONF_UNSET_PTR) {                         \
        conf = (prev == ZLV_CONF_UNSET_PTR) ? default : prev; \
    }
#define zlv_conf_merge_uint_value(conf, prev, default)         \
    if (conf == ZLV_CONF_UNSET_UINT) {                         \
        conf = (prev == ZLV_CONF_UNSET_UINT) ? default : prev; \
    }
#define zlv_conf_merge_msec_value(conf, prev, default)         \
    if (conf == ZLV_CONF_UNSET_MSEC) {                         \
        conf = (prev == ZLV_CONF_UNSET_MSEC) ? default : prev; \
    }
#define zlv_conf_merge_sec_value(conf, prev, default)     \
    if (conf == ZLV_CONF_UNSET) {                         \
        conf = (prev == ZLV_CONF_UNSET) ? default : prev; \
    }
#define zlv_conf_merge_size_value(conf, prev, default)         \
    if (conf == ZLV_CONF_UNSET_SIZE) {                         \
        conf = (prev == ZLV_CONF_UNSET_SIZE) ? default : prev; \
    }
#define zlv_conf_merge_off_value(conf, prev, default)     \
    if (conf == ZLV_CONF_UNSET) {                         \
        conf = (prev == ZLV_CONF_UNSET) ? default : prev; \
    }
#define zlv_conf_merge_str_value(conf, prev, default) \
    if (conf.data == nullptr) {                       \
        if (prev.data) {                              \
            conf.len = prev.len;                      \
            conf.data = prev.data;                    \
        } else {                                      \
            conf.len = sizeof(default) - 1;           \
            conf.data = (u_char *) default;           \
        }                                             \
    }
#define zlv_conf_merge_bufs_value(conf, prev, default_num, default_size) \
    if (conf.num == 0) {                                                 \
        if (prev.num) {                                                  \
            conf.num = prev.num;                                         \
            conf.size = prev.size;                                       \
        } else {                                                         \
            conf.num = default_num;                                      \
            conf.size = default_size;                                    \
        }                                                                \
    }
#define zlv_conf_merge_bitmask_value(conf, prev, default) \
    if (conf == 0) {                                      \
        conf = (prev == 0) ? default : prev;              \
    }

char *zlv_conf_param(zlv_conf_t *cf);
char *zlv_conf_parse(zlv_conf_t *cf, zlv_str_t *filename);
char *zlv_conf_include(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_int_t zlv_conf_full_name(zlv_cycle_t *cycle, zlv_str_t *name, zlv_uint_t conf_prefix);
// The cycle's entry for a file to open (named: the one entry per full name;
// empty name: a new entry for the console's error stream); none on failure.
zlv_open_file_t *zlv_conf_open_file(zlv_cycle_t *cycle, zlv_str_t *name);
// Calls every open file's flush handler (the exit_process hook of
// zlv_conf_module).
void zlv_flush_open_files(zlv_cycle_t *cycle);
void zlv_conf_log_error(zlv_uint_t level, zlv_conf_t *cf, zlv_err_t err, const char *fmt, ...);
// The variable a block directive defines (map, geo, split_clients of any
// protocol), from its "$name" word: *name is the word after the "$".
// ZLV_OK, or ZLV_ERROR logged as "invalid variable name".
zlv_int_t zlv_conf_variable_name(zlv_conf_t *cf, const zlv_str_t *word, zlv_str_t *name);

char *zlv_conf_set_flag_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_conf_set_str_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_conf_set_str_array_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_conf_set_keyval_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_conf_set_num_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_conf_set_size_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_conf_set_off_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_conf_set_msec_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_conf_set_sec_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_conf_set_bufs_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_conf_set_enum_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_conf_set_bitmask_slot(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

extern zlv_module_t zlv_conf_module;
