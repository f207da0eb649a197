// zlv_conf_block.cpp -- the shared set-up of the mail and stream blocks.
#include "core/zlv_conf_block.h"

// Creates the records of every module of `type`; `main_conf` none for a
// server context.
static bool
zlv_conf_block_create(zlv_conf_t *cf, zlv_uint_t type, void **main_conf, void **srv_conf,
                      zlv_conf_block_hooks_pt hooks)
{
    zlv_module_t **modules = cf->cycle->modules;

    for (zlv_uint_t m = 0; modules[m]; m++) {
        if (modules[m]->type != type) {
            continue;
        }

        zlv_conf_block_hooks_t h;
        hooks(modules[m], &h);

        zlv_uint_t mi = modules[m]->ctx_index;

        if (main_conf && h.create_main_conf) {
            main_conf[mi] = h.create_main_conf(cf);
            if (main_conf[mi] == nullptr) {
                return false;
            }
        }

        if (h.create_srv_conf) {
            srv_conf[mi] = h.create_srv_conf(cf);
            if (srv_conf[mi] == nullptr) {
                return false;
            }
        }
    }

    return true;
}

zlv_conf_block_ctx_t *
zlv_conf_block_ctx(zlv_conf_t *cf, zlv_uint_t type, zlv_uint_t n, zlv_conf_block_hooks_pt hooks)
{
    auto *ctx = (zlv_conf_block_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_conf_block_ctx_t));
    if (ctx == nullptr) {
        return nullptr;
    }

    ctx->main_conf = (void **) zlv_pcalloc(cf->pool, sizeof(void *) * n);
    ctx->srv_conf = (void **) zlv_pcalloc(cf->pool, sizeof(void *) * n);

    if (ctx->main_conf == nullptr || ctx->srv_conf == nullptr) {
        return nullptr;
    }

    if (!zlv_conf_block_create(cf, type, ctx->main_conf, ctx->srv_conf, hooks)) {
        return nullptr;
    }

    return ctx;
}

zlv_conf_block_ctx_t *
zlv_conf_block_server_ctx(zlv_conf_t *cf, zlv_uint_t type, zlv_uint_t n,
                          zlv_conf_block_ctx_t *parent, zlv_conf_block_hooks_pt hooks)
{
    auto *ctx = (zlv_conf_block_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_conf_block_ctx_t));
    if (ctx == nullptr) {
        return nullptr;
    }

    ctx->main_conf = parent->main_conf;

    ctx->srv_conf = (void **) zlv_pcalloc(cf->pool, sizeof(void *) * n);
    if (ctx->srv_conf == nullptr) {
        return nullptr;
    }

    if (!zlv_conf_block_create(cf, type, nullptr, ctx->srv_conf, hooks)) {
        return nullptr;
    }

    return ctx;
}

char *
zlv_conf_block_merge(zlv_conf_t *cf, zlv_uint_t type, zlv_conf_block_ctx_t *ctx,
                     zlv_array_t *servers, size_t ctx_offset, zlv_conf_block_hooks_pt hooks)
{
    zlv_module_t **modules = cf->cycle->modules;
    auto **srv = (u_char **) servers->elts;

    for (zlv_uint_t m = 0; modules[m]; m++) {
        if (modules[m]->type != type) {
            continue;
        }

        zlv_conf_block_hooks_t h;
        hooks(modules[m], &h);

        zlv_uint_t mi = modules[m]->ctx_index;

        cf->ctx = ctx;

        if (h.init_main_conf) {
            char *rv = h.init_main_conf(cf, ctx->main_conf[mi]);
            if (rv != ZLV_CONF_OK) {
                return rv;
            }
        }

        if (h.merge_srv_conf == nullptr) {
            continue;
        }

        for (zlv_uint_t s = 0; s < servers->nelts; s++) {
            auto *sctx = *(zlv_conf_block_ctx_t **) (srv[s] + ctx_offset);

            // A merge hook sees the server's own context.
            cf->ctx = sctx;

            char *rv = h.merge_srv_conf(cf, ctx->srv_conf[mi], sctx->srv_conf[mi]);
            if (rv != ZLV_CONF_OK) {
                return rv;
            }
        }
    }

    return ZLV_CONF_OK;
}
