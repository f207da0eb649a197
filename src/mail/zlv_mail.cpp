// zlv_mail.cpp -- the `mail` block: numbering the MAIL modules, making
// their configuration records, parsing the block, merging every server,
// and building the listening sockets that the block's `listen` addresses
// need.
//
// Subtle: addresses are grouped by family and port; within a port a
// wildcard address, when there is one, gets the only socket that the
// unbound addresses share, and its table lists them first and itself last,
// so that the session finds its server by the connection's local address
// and falls back to the wildcard's.
#include "core/zlv_core.h"
#include "core/zlv_listen.h"
#include "mail/zlv_mail.h"

zlv_uint_t zlv_mail_max_module;

void
zlv_mail_module_hooks(zlv_module_t *m, zlv_conf_block_hooks_t *h)
{
    auto *module = (zlv_mail_module_t *) m->ctx;

    h->create_main_conf = module->create_main_conf;
    h->init_main_conf = module->init_main_conf;
    h->create_srv_conf = module->create_srv_conf;
    h->merge_srv_conf = module->merge_srv_conf;
}

namespace {

char *zlv_mail_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_log_t *
zlv_mail_error_log(zlv_conf_block_ctx_t *ctx)
{
    auto *cscf = (zlv_mail_core_srv_conf_t *) ctx->srv_conf[zlv_mail_core_module.ctx_index];
    return cscf->error_log;
}

zlv_command_t zlv_mail_commands[] = {

    {zlv_string("mail"), ZLV_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_NOARGS, zlv_mail_block, 0, 0,
     nullptr},

    zlv_null_command};

zlv_core_module_t zlv_mail_module_ctx = {zlv_string("mail"), nullptr, nullptr};


char *
zlv_mail_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    if (*(zlv_mail_conf_ctx_t **) conf) {
        return (char *) "is duplicate";
    }

    zlv_mail_max_module = (zlv_uint_t) zlv_count_modules(cf->cycle, ZLV_MAIL_MODULE);

    zlv_mail_conf_ctx_t *ctx =
        zlv_conf_block_ctx(cf, ZLV_MAIL_MODULE, zlv_mail_max_module, zlv_mail_module_hooks);
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *(zlv_mail_conf_ctx_t **) conf = ctx;

    zlv_conf_t pcf = *cf;
    cf->ctx = ctx;
    cf->module_type = ZLV_MAIL_MODULE;
    cf->command_type = ZLV_MAIL_MAIN_CONF;

    char *rv = zlv_conf_parse(cf, nullptr);

    if (rv != ZLV_CONF_OK) {
        *cf = pcf;
        return rv;
    }

    auto *cmcf = (zlv_mail_core_main_conf_t *) ctx->main_conf[zlv_mail_core_module.ctx_index];

    rv = zlv_conf_block_merge(cf, ZLV_MAIL_MODULE, ctx, &cmcf->servers,
                              offsetof(zlv_mail_core_srv_conf_t, ctx), zlv_mail_module_hooks);

    *cf = pcf;

    if (rv != ZLV_CONF_OK) {
        return rv;
    }

    if (zlv_conf_block_listen(cf, &cmcf->listen, zlv_mail_init_connection, zlv_mail_error_log)
        != ZLV_OK)
    {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

} // namespace

zlv_module_t zlv_mail_module = {ZLV_MODULE_V1,
                                &zlv_mail_module_ctx, // module context
                                zlv_mail_commands,    // module directives
                                ZLV_CORE_MODULE,      // module type
                                nullptr,              // init master
                                nullptr,              // init module
                                nullptr,              // init process
                                nullptr,              // init thread
                                nullptr,              // exit thread
                                nullptr,              // exit process
                                nullptr,              // exit master
                                ZLV_MODULE_V1_PADDING};
