// zlv_stream.cpp -- the `stream` block: numbering the STRM modules,
// building and merging their configuration records, the phase engine and
// the listening sockets with their address tables.
//
// The listen records are grouped by family, type and port. Within a
// group the explicit addresses sort before a wildcard; when a wildcard is
// present only addresses marked `bind` get sockets of their own, and the
// wildcard's socket carries a table of every other address of the port, so
// that a session can still find its server by local address.
#include "core/zlv_listen.h"
#include "stream/zlv_stream.h"

zlv_uint_t zlv_stream_max_module;

static char *zlv_stream_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

static zlv_command_t zlv_stream_commands[] = {
    { zlv_string("stream"), ZLV_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_NOARGS, zlv_stream_block, 0,
      0, nullptr },
    zlv_null_command
};

static zlv_core_module_t zlv_stream_module_ctx = { zlv_string("stream"), nullptr, nullptr };

zlv_module_t zlv_stream_module = {
    ZLV_MODULE_V1, &zlv_stream_module_ctx, zlv_stream_commands, ZLV_CORE_MODULE,
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, ZLV_MODULE_V1_PADDING
};

static zlv_stream_module_t *
zlv_stream_module_ctx_of(zlv_module_t *m)
{
    return (zlv_stream_module_t *) m->ctx;
}

void
zlv_stream_module_hooks(zlv_module_t *m, zlv_conf_block_hooks_t *h)
{
    zlv_stream_module_t *module = zlv_stream_module_ctx_of(m);

    h->create_main_conf = module->create_main_conf;
    h->init_main_conf = module->init_main_conf;
    h->create_srv_conf = module->create_srv_conf;
    h->merge_srv_conf = module->merge_srv_conf;
}

static zlv_int_t
zlv_stream_init_phase_handlers(zlv_conf_t *cf, zlv_stream_core_main_conf_t *cmcf)
{
    zlv_uint_t n = 1; // the content entry

    for (zlv_uint_t i = 0; i < ZLV_STREAM_LOG_PHASE; i++) {
        n += cmcf->phases[i].handlers.nelts;
    }

    auto *ph = (zlv_stream_phase_handler_t *) zlv_pcalloc(
        cf->pool, (n + 1) * sizeof(zlv_stream_phase_handler_t));
    if (ph == nullptr) {
        return ZLV_ERROR;
    }

    cmcf->phase_engine = ph;
    n = 0;

    for (zlv_uint_t i = 0; i < ZLV_STREAM_CONTENT_PHASE; i++) {
        zlv_stream_phase_handler_pt checker = (i == ZLV_STREAM_PREREAD_PHASE)
                                                  ? zlv_stream_core_preread_phase
                                                  : zlv_stream_core_generic_phase;
        zlv_uint_t count = cmcf->phases[i].handlers.nelts;
        auto *h = (zlv_stream_handler_pt *) cmcf->phases[i].handlers.elts;

        n += count;

        for (zlv_int_t j = (zlv_int_t) count - 1; j >= 0; j--) {
            ph->checker = checker;
            ph->handler = h[j];
            ph->next = n;
            ph++;
        }
    }

    ph->checker = zlv_stream_core_content_phase;
    ph->handler = nullptr;
    ph->next = 0;

    return ZLV_OK;
}

// Wildcards last; an explicit bind before one without.
static int
zlv_stream_listen_order(const zlv_stream_listen_t *first, const zlv_stream_listen_t *second)
{
    if (first->wildcard) {
        return 1;
    }

    if (second->wildcard) {
        return -1;
    }

    if (first->bind && !second->bind) {
        return -1;
    }

    if (!first->bind && second->bind) {
        return 1;
    }

    return 0;
}

static void
zlv_stream_sort_listen(zlv_stream_listen_t *a, zlv_uint_t n)
{
    for (zlv_uint_t i = 1; i < n; i++) {
        zlv_stream_listen_t x = a[i];
        zlv_uint_t j = i;

        while (j > 0 && zlv_stream_listen_order(&a[j - 1], &x) > 0) {
            a[j] = a[j - 1];
            j--;
        }

        a[j] = x;
    }
}

static zlv_int_t
zlv_stream_add_ports(zlv_conf_t *cf, zlv_array_t *ports, zlv_stream_listen_t *listen)
{
    int family = listen->sockaddr.sockaddr.sa_family;
    zlv_in_port_t p = zlv_inet_get_port(&listen->sockaddr.sockaddr);

    auto *port = (zlv_stream_conf_port_t *) ports->elts;
    zlv_stream_conf_port_t *found = nullptr;

    for (zlv_uint_t i = 0; i < ports->nelts; i++) {
        if (port[i].family == family && port[i].type == listen->type && port[i].port == p) {
            found = &port[i];
            break;
        }
    }

    if (found == nullptr) {
        found = (zlv_stream_conf_port_t *) zlv_array_push(ports);
        if (found == nullptr) {
            return ZLV_ERROR;
        }

        found->family = family;
        found->type = listen->type;
        found->port = p;

        if (zlv_array_init(&found->addrs, cf->temp_pool, 2, sizeof(zlv_stream_listen_t))
            != ZLV_OK)
        {
            return ZLV_ERROR;
        }
    }

    auto *addr = (zlv_stream_listen_t *) zlv_array_push(&found->addrs);
    if (addr == nullptr) {
        return ZLV_ERROR;
    }

    *addr = *listen;

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_add_addrs(zlv_conf_t *cf, zlv_stream_port_t *stport, zlv_stream_listen_t *addr,
                     bool inet6)
{
    if (inet6) {
        auto *a = (zlv_stream_in6_addr_t *) zlv_pcalloc(
            cf->pool, stport->naddrs * sizeof(zlv_stream_in6_addr_t));
        if (a == nullptr) {
            return ZLV_ERROR;
        }

        stport->addrs = a;

        for (zlv_uint_t i = 0; i < stport->naddrs; i++) {
            zlv_memcpy(a[i].addr6, &addr[i].sockaddr.sockaddr_in6.sin6_addr, 16);
            a[i].conf.ctx = addr[i].ctx;
            a[i].conf.addr_text = addr[i].addr_text;
            a[i].conf.ssl = addr[i].ssl;
            a[i].conf.proxy_protocol = addr[i].proxy_protocol;
        }

        return ZLV_OK;
    }

    auto *a = (zlv_stream_in_addr_t *) zlv_pcalloc(cf->pool,
                                                   stport->naddrs * sizeof(zlv_stream_in_addr_t));
    if (a == nullptr) {
        return ZLV_ERROR;
    }

    stport->addrs = a;

    for (zlv_uint_t i = 0; i < stport->naddrs; i++) {
        a[i].addr = addr[i].sockaddr.sockaddr_in.sin_addr.s_addr;
        a[i].conf.ctx = addr[i].ctx;
        a[i].conf.addr_text = addr[i].addr_text;
        a[i].conf.ssl = addr[i].ssl;
        a[i].conf.proxy_protocol = addr[i].proxy_protocol;
    }

    return ZLV_OK;
}

static zlv_int_t
zlv_stream_optimize_servers(zlv_conf_t *cf, zlv_array_t *ports)
{
    auto *port = (zlv_stream_conf_port_t *) ports->elts;

    for (zlv_uint_t p = 0; p < ports->nelts; p++) {
        auto *addr = (zlv_stream_listen_t *) port[p].addrs.elts;
        zlv_stream_sort_listen(addr, port[p].addrs.nelts);

        zlv_uint_t last = port[p].addrs.nelts;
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

            zlv_listening_t *ls =
                zlv_create_listening(cf, &addr[i].sockaddr.sockaddr, addr[i].socklen);
            if (ls == nullptr) {
                return ZLV_ERROR;
            }

            ls->addr_ntop = 1;
            ls->handler = zlv_stream_init_connection;
            ls->pool_size = 256;
            ls->type = addr[i].type;

            auto *cscf = (zlv_stream_core_srv_conf_t *)
                             addr->ctx->srv_conf[zlv_stream_core_module.ctx_index];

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

            auto *stport = (zlv_stream_port_t *) zlv_palloc(cf->pool, sizeof(zlv_stream_port_t));
            if (stport == nullptr) {
                return ZLV_ERROR;
            }

            ls->servers = stport;
            stport->naddrs = i + 1;

            if (zlv_stream_add_addrs(cf, stport, addr, ls->sockaddr->sa_family == W32_AF_INET6)
                != ZLV_OK)
            {
                return ZLV_ERROR;
            }

            addr++;
            last--;
        }
    }

    return ZLV_OK;
}

static char *
zlv_stream_block(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    if (*(zlv_stream_conf_ctx_t **) conf) {
        return (char *) "is duplicate";
    }

    zlv_stream_max_module = (zlv_uint_t) zlv_count_modules(cf->cycle, ZLV_STREAM_MODULE);

    zlv_stream_conf_ctx_t *ctx = zlv_conf_block_ctx(cf, ZLV_STREAM_MODULE,
                                                    zlv_stream_max_module,
                                                    zlv_stream_module_hooks);
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    *(zlv_stream_conf_ctx_t **) conf = ctx;

    zlv_module_t **modules = cf->cycle->modules;

    zlv_conf_t pcf = *cf;
    cf->ctx = ctx;

    for (zlv_uint_t m = 0; modules[m]; m++) {
        if (modules[m]->type != ZLV_STREAM_MODULE) {
            continue;
        }

        zlv_stream_module_t *module = zlv_stream_module_ctx_of(modules[m]);

        if (module->preconfiguration && module->preconfiguration(cf) != ZLV_OK) {
            *cf = pcf;
            return ZLV_CONF_ERROR;
        }
    }

    cf->module_type = ZLV_STREAM_MODULE;
    cf->command_type = ZLV_STREAM_MAIN_CONF;

    char *rv = zlv_conf_parse(cf, nullptr);
    if (rv != ZLV_CONF_OK) {
        *cf = pcf;
        return rv;
    }

    auto *cmcf = (zlv_stream_core_main_conf_t *) ctx->main_conf[zlv_stream_core_module.ctx_index];

    rv = zlv_conf_block_merge(cf, ZLV_STREAM_MODULE, ctx, &cmcf->servers,
                              offsetof(zlv_stream_core_srv_conf_t, ctx), zlv_stream_module_hooks);
    if (rv != ZLV_CONF_OK) {
        *cf = pcf;
        return rv;
    }

    cf->ctx = ctx;

    for (zlv_uint_t i = 0; i <= ZLV_STREAM_LOG_PHASE; i++) {
        if (i == ZLV_STREAM_CONTENT_PHASE) {
            continue;
        }

        if (zlv_array_init(&cmcf->phases[i].handlers, cf->pool, 1,
                           sizeof(zlv_stream_handler_pt))
            != ZLV_OK)
        {
            *cf = pcf;
            return ZLV_CONF_ERROR;
        }
    }

    for (zlv_uint_t m = 0; modules[m]; m++) {
        if (modules[m]->type != ZLV_STREAM_MODULE) {
            continue;
        }

        zlv_stream_module_t *module = zlv_stream_module_ctx_of(modules[m]);

        if (module->postconfiguration && module->postconfiguration(cf) != ZLV_OK) {
            *cf = pcf;
            return ZLV_CONF_ERROR;
        }
    }

    if (zlv_stream_variables_init_vars(cf) != ZLV_OK) {
        *cf = pcf;
        return ZLV_CONF_ERROR;
    }

    *cf = pcf;

    if (zlv_stream_init_phase_handlers(cf, cmcf) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    zlv_array_t ports;

    if (zlv_array_init(&ports, cf->temp_pool, 4, sizeof(zlv_stream_conf_port_t)) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    auto *listen = (zlv_stream_listen_t *) cmcf->listen.elts;

    for (zlv_uint_t i = 0; i < cmcf->listen.nelts; i++) {
        if (zlv_stream_add_ports(cf, &ports, &listen[i]) != ZLV_OK) {
            return ZLV_CONF_ERROR;
        }
    }

    if (zlv_stream_optimize_servers(cf, &ports) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}
