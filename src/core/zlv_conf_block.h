// zlv_conf_block.h -- the set-up that the two-level protocol blocks (mail,
// stream) share: a block context with a main and a server record of every
// module of the protocol, a server context that shares the main records,
// and the pass after the block was read that completes each main record
// and merges each server's records with the block's.
//
// Each protocol keeps its own module record; it hands this code a small
// function that reads the four configuration hooks out of one.
#pragma once

#include "core/zlv_core.h"

// The records of a block or a server; the mail and stream contexts are
// this record.
struct zlv_conf_block_ctx_t {
    void  **main_conf;
    void  **srv_conf;
};

struct zlv_conf_block_hooks_t {
    void  *(*create_main_conf)(zlv_conf_t *cf);
    char  *(*init_main_conf)(zlv_conf_t *cf, void *conf);
    void  *(*create_srv_conf)(zlv_conf_t *cf);
    char  *(*merge_srv_conf)(zlv_conf_t *cf, void *prev, void *conf);
};

// Fills `h` with the hooks of a module of the protocol.
typedef void (*zlv_conf_block_hooks_pt)(zlv_module_t *m, zlv_conf_block_hooks_t *h);

// A block context of `n` slots with every module's main and server
// records; none without memory or when a hook failed.
zlv_conf_block_ctx_t *zlv_conf_block_ctx(zlv_conf_t *cf, zlv_uint_t type, zlv_uint_t n,
                                         zlv_conf_block_hooks_pt hooks);

// A server context inside `parent`: the main records shared, a server
// record of every module; none on failure.
zlv_conf_block_ctx_t *zlv_conf_block_server_ctx(zlv_conf_t *cf, zlv_uint_t type, zlv_uint_t n,
                                                zlv_conf_block_ctx_t *parent,
                                                zlv_conf_block_hooks_pt hooks);

// After the block was read: completes each module's main record (in the
// block context) and merges the block's server record into each server's
// (in that server's context). `servers` holds pointers to the core server
// records, whose context pointer is at `ctx_offset`. cf->ctx is left
// changed; the caller restores its configuration state.
char *zlv_conf_block_merge(zlv_conf_t *cf, zlv_uint_t type, zlv_conf_block_ctx_t *ctx,
                           zlv_array_t *servers, size_t ctx_offset,
                           zlv_conf_block_hooks_pt hooks);
