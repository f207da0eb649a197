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
zlv_int_t zlv_mail_optimize_servers(zlv_conf_t *cf, zlv_array_t *ports);

zlv_command_t zlv_mail_commands[] = {

    { zlv_string("mail"),
      ZLV_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_NOARGS,
      zlv_mail_block,
      0,
      0,
      nullptr },

    zlv_null_command
};

zlv_core_module_t zlv_mail_module_ctx = {
    zlv_string("mail"),
    nullptr,
    nullptr
};


char *
zlv_mail_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    if (*(zlv_mail_conf_ctx_t **) conf) {
        return (char *) "is duplicate";
    }

    zlv_mail_max_module = (zlv_uint_t) zlv_count_modules(cf->cycle, ZLV_MAIL_MODULE);

    zlv_mail_conf_ctx_t *ctx = zlv_conf_block_ctx(cf, ZLV_MAIL_MODULE, zlv_mail_max_module,
                                                  zlv_mail_module_hooks);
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

    // Group the addresses by family and port, in the order of appearance.
    zlv_array_t ports;

    if (zlv_array_init(&ports, cf->temp_pool, 4, sizeof(zlv_mail_conf_port_t)) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    auto *listen = (zlv_mail_listen_t *) cmcf->listen.elts;

    for (zlv_uint_t i = 0; i < cmcf->listen.nelts; i++) {
        int family = listen[i].sockaddr.sockaddr.sa_family;
        zlv_in_port_t port = zlv_inet_get_port(&listen[i].sockaddr.sockaddr);

        auto *port_list = (zlv_mail_conf_port_t *) ports.elts;
        zlv_mail_conf_port_t *found = nullptr;

        for (zlv_uint_t p = 0; p < ports.nelts; p++) {
            if (port_list[p].family == family && port_list[p].port == port) {
                found = &port_list[p];
                break;
            }
        }

        if (found == nullptr) {
            found = (zlv_mail_conf_port_t *) zlv_array_push(&ports);
            if (found == nullptr) {
                return ZLV_CONF_ERROR;
            }

            found->family = family;
            found->port = port;

            if (zlv_array_init(&found->addrs, cf->temp_pool, 2, sizeof(zlv_mail_listen_t))
                != ZLV_OK)
            {
                return ZLV_CONF_ERROR;
            }
        }

        auto *addr = (zlv_mail_listen_t *) zlv_array_push(&found->addrs);
        if (addr == nullptr) {
            return ZLV_CONF_ERROR;
        }

        *addr = listen[i];
    }

    if (zlv_mail_optimize_servers(cf, &ports) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

// Whether `one` sorts after `two`: wildcards last, bound before unbound.
bool
zlv_mail_addr_after(const zlv_mail_listen_t *one, const zlv_mail_listen_t *two)
{
    if (one->wildcard) {
        return true;
    }

    if (two->wildcard) {
        return false;
    }

    return !one->bind && two->bind;
}

zlv_int_t
zlv_mail_fill_addrs(zlv_conf_t *cf, zlv_mail_port_t *mport, zlv_mail_listen_t *addr, int family)
{
    if (family == W32_AF_INET6) {
        auto *addrs6 = (zlv_mail_in6_addr_t *) zlv_pcalloc(
            cf->pool, mport->naddrs * sizeof(zlv_mail_in6_addr_t));
        if (addrs6 == nullptr) {
            return ZLV_ERROR;
        }

        mport->addrs = addrs6;

        for (zlv_uint_t i = 0; i < mport->naddrs; i++) {
            addrs6[i].addr6 = addr[i].sockaddr.sockaddr_in6.sin6_addr;
            addrs6[i].conf.ctx = addr[i].ctx;
            addrs6[i].conf.addr_text = addr[i].addr_text;
            addrs6[i].conf.ssl = addr[i].ssl;
            addrs6[i].conf.proxy_protocol = addr[i].proxy_protocol;
        }

        return ZLV_OK;
    }

    auto *addrs = (zlv_mail_in_addr_t *) zlv_pcalloc(cf->pool,
                                                     mport->naddrs * sizeof(zlv_mail_in_addr_t));
    if (addrs == nullptr) {
        return ZLV_ERROR;
    }

    mport->addrs = addrs;

    for (zlv_uint_t i = 0; i < mport->naddrs; i++) {
        addrs[i].addr = addr[i].sockaddr.sockaddr_in.sin_addr.s_addr;
        addrs[i].conf.ctx = addr[i].ctx;
        addrs[i].conf.addr_text = addr[i].addr_text;
        addrs[i].conf.ssl = addr[i].ssl;
        addrs[i].conf.proxy_protocol = addr[i].proxy_protocol;
    }

    return ZLV_OK;
}

zlv_int_t
zlv_mail_optimize_servers(zlv_conf_t *cf, zlv_array_t *ports)
{
    auto *port = (zlv_mail_conf_port_t *) ports->elts;

    for (zlv_uint_t p = 0; p < ports->nelts; p++) {
        auto *addr = (zlv_mail_listen_t *) port[p].addrs.elts;
        zlv_uint_t last = port[p].addrs.nelts;

        // A stable insertion sort: the order within a kind stays.
        for (zlv_uint_t i = 1; i < last; i++) {
            zlv_mail_listen_t tmp = addr[i];
            zlv_uint_t j = i;

            while (j > 0 && zlv_mail_addr_after(&addr[j - 1], &tmp)) {
                addr[j] = addr[j - 1];
                j--;
            }

            addr[j] = tmp;
        }

        bool bind_wildcard = false;

        if (addr[last - 1].wildcard) {
            addr[last - 1].bind = 1;
            bind_wildcard = true;
        }

        zlv_uint_t i = 0;

        while (i < last) {
            if (bind_wildcard && !addr[i].bind) {
                i++;
                continue;
            }

            zlv_listening_t *ls = zlv_create_listening(cf, &addr[i].sockaddr.sockaddr,
                                                       addr[i].socklen);
            if (ls == nullptr) {
                return ZLV_ERROR;
            }

            ls->addr_ntop = 1;
            ls->handler = zlv_mail_init_connection;
            ls->pool_size = 256;

            auto *cscf = (zlv_mail_core_srv_conf_t *)
                addr[0].ctx->srv_conf[zlv_mail_core_module.ctx_index];

            ls->logp = cscf->error_log;
            ls->log.data = &ls->addr_text;
            ls->log.handler = zlv_accept_log_error;

            zlv_listen_sock_opt_t sock;
            sock.backlog = addr[i].backlog;
            sock.rcvbuf = addr[i].rcvbuf;
            sock.sndbuf = addr[i].sndbuf;
            sock.so_keepalive = addr[i].so_keepalive;
            sock.ipv6only = addr[i].ipv6only;
            sock.bind = addr[i].bind;

            zlv_listen_apply_sock_opt(ls, &sock);
            ls->wildcard = addr[i].wildcard;

            auto *mport = (zlv_mail_port_t *) zlv_pcalloc(cf->pool, sizeof(zlv_mail_port_t));
            if (mport == nullptr) {
                return ZLV_ERROR;
            }

            ls->servers = mport;

            // The skipped addresses, then the one that got the socket.
            mport->naddrs = i + 1;

            if (zlv_mail_fill_addrs(cf, mport, addr, ls->sockaddr->sa_family) != ZLV_OK) {
                return ZLV_ERROR;
            }

            addr += i + 1;
            last -= i + 1;
            i = 0;
        }
    }

    return ZLV_OK;
}

} // namespace

zlv_module_t zlv_mail_module = {
    ZLV_MODULE_V1,
    &zlv_mail_module_ctx,                  // module context
    zlv_mail_commands,                     // module directives
    ZLV_CORE_MODULE,                       // module type
    nullptr,                               // init master
    nullptr,                               // init module
    nullptr,                               // init process
    nullptr,                               // init thread
    nullptr,                               // exit thread
    nullptr,                               // exit process
    nullptr,                               // exit master
    ZLV_MODULE_V1_PADDING
};
