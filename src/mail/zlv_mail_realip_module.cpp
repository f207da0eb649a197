// zlv_mail_realip_module.cpp -- `set_real_ip_from`: the client address of
// a connection that came with a PROXY protocol header from a trusted
// address becomes the header's source address.
//
// Subtle: the replacement happens right after the header is read, before
// the greeting, so that every later use (log lines, Client-IP, XCLIENT
// ADDR, limit keys) sees the real client.
#include "core/zlv_core.h"
#include "core/zlv_realip.h"
#include "mail/zlv_mail.h"

namespace {

struct zlv_mail_realip_srv_conf_t {
    zlv_array_t *from; // of zlv_cidr_t
};

void *zlv_mail_realip_create_srv_conf(zlv_conf_t *cf);
char *zlv_mail_realip_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_mail_realip_from(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

zlv_command_t zlv_mail_realip_commands[] = {

    {zlv_string("set_real_ip_from"), ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_mail_realip_from, ZLV_MAIL_SRV_CONF_OFFSET, 0, nullptr},

    zlv_null_command};

zlv_mail_module_t zlv_mail_realip_module_ctx = {
    nullptr,                         // protocol
    nullptr,                         // create main configuration
    nullptr,                         // init main configuration
    zlv_mail_realip_create_srv_conf, // create server configuration
    zlv_mail_realip_merge_srv_conf   // merge server configuration
};

char *
zlv_mail_realip_from(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *rscf = (zlv_mail_realip_srv_conf_t *) conf;

    return zlv_conf_real_ip_from(cf, &rscf->from);
}

void *
zlv_mail_realip_create_srv_conf(zlv_conf_t *cf)
{
    return zlv_pcalloc(cf->pool, sizeof(zlv_mail_realip_srv_conf_t));
}

char *
zlv_mail_realip_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_mail_realip_srv_conf_t *) parent;
    auto *conf = (zlv_mail_realip_srv_conf_t *) child;

    if (conf->from == nullptr) {
        conf->from = prev->from;
    }

    return ZLV_CONF_OK;
}

} // namespace

zlv_int_t
zlv_mail_realip_handler(zlv_mail_session_t *s)
{
    zlv_connection_t *c = s->connection;
    auto *rscf =
        (zlv_mail_realip_srv_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_realip_module);

    zlv_addr_t addr;
    zlv_str_t text;

    zlv_int_t rc = zlv_realip_proxy_addr(c, rscf->from, &addr, &text);

    if (rc != ZLV_OK) {
        return rc == ZLV_DECLINED ? ZLV_OK : ZLV_ERROR;
    }

    c->sockaddr = addr.sockaddr;
    c->socklen = addr.socklen;
    c->addr_text = text;

    return ZLV_OK;
}

zlv_module_t zlv_mail_realip_module = {ZLV_MODULE_V1,
                                       &zlv_mail_realip_module_ctx, // module context
                                       zlv_mail_realip_commands,    // module directives
                                       ZLV_MAIL_MODULE,             // module type
                                       nullptr,                     // init master
                                       nullptr,                     // init module
                                       nullptr,                     // init process
                                       nullptr,                     // init thread
                                       nullptr,                     // exit thread
                                       nullptr,                     // exit process
                                       nullptr,                     // exit master
                                       ZLV_MODULE_V1_PADDING};
