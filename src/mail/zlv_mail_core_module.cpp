// zlv_mail_core_module.cpp -- the mail core module: `server` blocks,
// `listen`, `protocol`, time-outs, limits, `server_name`, `error_log` and
// `resolver`, and what the POP3, IMAP and SMTP modules share for their
// replies: the capability-list setter and merge, the SASL mechanism names
// and the text a reply is built in.
//
// Subtle: a server's protocol may come from its listen port (110, 143, 25
// and their TLS twins) or from `protocol`; the merge refuses a server that
// has neither, with the server block's own file and line.
#include "core/zlv_core.h"
#include "core/zlv_listen.h"
#include "mail/zlv_mail.h"

namespace {

// The directive table and the module context below store the addresses of these functions, so they
// are declared ahead of their bodies.
void *zlv_mail_core_create_main_conf(zlv_conf_t *cf);
void *zlv_mail_core_create_srv_conf(zlv_conf_t *cf);
char *zlv_mail_core_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_mail_core_server(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_mail_core_listen(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_mail_core_protocol(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_mail_core_error_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_mail_core_resolver(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

// Directives with this mask may stand at mail level or inside a `server` block; a mail-level value
// reaches a server as the parent in zlv_mail_core_merge_srv_conf. `listen` and `protocol` use the
// server mask alone, which is why the merge does not look for a protocol in the parent.
constexpr zlv_uint_t ZLV_MAIL_BOTH_CONF = ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF;

// The generic slot setters write straight into the field at the given offset, so the setter must
// match the field's type. Entries handled by this module's own functions give 0 there, because
// those pick their fields themselves. The null command ends the table.
zlv_command_t zlv_mail_core_commands[] = {

    {zlv_string("server"), ZLV_MAIL_MAIN_CONF | ZLV_CONF_BLOCK | ZLV_CONF_NOARGS,
     zlv_mail_core_server, 0, 0, nullptr},

    {zlv_string("listen"), ZLV_MAIL_SRV_CONF | ZLV_CONF_1MORE, zlv_mail_core_listen,
     ZLV_MAIL_SRV_CONF_OFFSET, 0, nullptr},

    {zlv_string("protocol"), ZLV_MAIL_SRV_CONF | ZLV_CONF_TAKE1, zlv_mail_core_protocol,
     ZLV_MAIL_SRV_CONF_OFFSET, 0, nullptr},

    {zlv_string("timeout"), ZLV_MAIL_BOTH_CONF | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_core_srv_conf_t, timeout), nullptr},

    {zlv_string("server_name"), ZLV_MAIL_BOTH_CONF | ZLV_CONF_TAKE1, zlv_conf_set_str_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_core_srv_conf_t, server_name), nullptr},

    {zlv_string("error_log"), ZLV_MAIL_BOTH_CONF | ZLV_CONF_1MORE, zlv_mail_core_error_log,
     ZLV_MAIL_SRV_CONF_OFFSET, 0, nullptr},

    {zlv_string("resolver"), ZLV_MAIL_BOTH_CONF | ZLV_CONF_1MORE, zlv_mail_core_resolver,
     ZLV_MAIL_SRV_CONF_OFFSET, 0, nullptr},

    {zlv_string("resolver_timeout"), ZLV_MAIL_BOTH_CONF | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_core_srv_conf_t, resolver_timeout), nullptr},

    {zlv_string("max_errors"), ZLV_MAIL_BOTH_CONF | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_core_srv_conf_t, max_errors), nullptr},

    {zlv_string("max_commands"), ZLV_MAIL_BOTH_CONF | ZLV_CONF_TAKE1, zlv_conf_set_num_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_core_srv_conf_t, max_commands), nullptr},

    {zlv_string("limit_rate"), ZLV_MAIL_BOTH_CONF | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_core_srv_conf_t, limit_rate), nullptr},

    {zlv_string("limit_rate_after"), ZLV_MAIL_BOTH_CONF | ZLV_CONF_TAKE1, zlv_conf_set_size_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_core_srv_conf_t, limit_rate_after), nullptr},

    {zlv_string("lingering_close"), ZLV_MAIL_BOTH_CONF | ZLV_CONF_FLAG, zlv_conf_set_flag_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_core_srv_conf_t, lingering_close), nullptr},

    {zlv_string("lingering_time"), ZLV_MAIL_BOTH_CONF | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_core_srv_conf_t, lingering_time), nullptr},

    {zlv_string("lingering_timeout"), ZLV_MAIL_BOTH_CONF | ZLV_CONF_TAKE1, zlv_conf_set_msec_slot,
     ZLV_MAIL_SRV_CONF_OFFSET, offsetof(zlv_mail_core_srv_conf_t, lingering_timeout), nullptr},

    zlv_null_command};

// The core module is itself a ZLV_MAIL_MODULE but speaks no protocol, so the module scans in the
// listen and protocol handlers must test this first member for null before they use it.
zlv_mail_module_t zlv_mail_core_module_ctx = {
    nullptr,                        // protocol
    zlv_mail_core_create_main_conf, // create main configuration
    nullptr,                        // init main configuration
    zlv_mail_core_create_srv_conf,  // create server configuration
    zlv_mail_core_merge_srv_conf    // merge server configuration
};

// `servers` holds pointers, while `listen` holds its entries by value, so a push that grows
// `listen` can move the entries already there. Four is a starting size, not a limit. A null return
// reports that memory ran out.
void *
zlv_mail_core_create_main_conf(zlv_conf_t *cf)
{
    auto *cmcf =
        (zlv_mail_core_main_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_mail_core_main_conf_t));
    if (cmcf == nullptr) {
        return nullptr;
    }

    if (zlv_array_init(&cmcf->servers, cf->pool, 4, sizeof(zlv_mail_core_srv_conf_t *)) != ZLV_OK
        || zlv_array_init(&cmcf->listen, cf->pool, 4, sizeof(zlv_mail_listen_t)) != ZLV_OK)
    {
        return nullptr;
    }

    return cmcf;
}

// The zeroed block already gives a null protocol, a null error_log, an empty server_name and a
// clear listen flag, and later code tests for exactly those. The numeric fields and the resolver
// get an unset mark instead, because zero or null is a real setting for them.
void *
zlv_mail_core_create_srv_conf(zlv_conf_t *cf)
{
    auto *cscf =
        (zlv_mail_core_srv_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_mail_core_srv_conf_t));
    if (cscf == nullptr) {
        return nullptr;
    }

    // protocol, server_name, error_log: none at creation

    cscf->timeout = ZLV_CONF_UNSET_MSEC;
    cscf->resolver_timeout = ZLV_CONF_UNSET_MSEC;
    cscf->lingering_time = ZLV_CONF_UNSET_MSEC;
    cscf->lingering_timeout = ZLV_CONF_UNSET_MSEC;
    cscf->max_errors = ZLV_CONF_UNSET_UINT;
    cscf->max_commands = ZLV_CONF_UNSET_UINT;
    cscf->lingering_close = ZLV_CONF_UNSET;
    // Example: with `limit_rate 1000` at mail level and `limit_rate 0` in a server, the server
    // keeps 0, meaning no limit, because 0 differs from unset. Without the mark the merge would
    // take that 0 for a missing value and bring in 1000.
    cscf->limit_rate = ZLV_CONF_UNSET_SIZE;
    cscf->limit_rate_after = ZLV_CONF_UNSET_SIZE;
    cscf->resolver = (zlv_resolver_t *) ZLV_CONF_UNSET_PTR;

    // The place is noted now, because by the time the merge or the end of the server block reports
    // an error the parser has moved on.
    cscf->file_name = cf->conf_file->file.name.data;
    cscf->line = cf->conf_file->line;

    return cscf;
}

// Settles an inheritable value in the order server, mail level, built-in default. For example, a
// 30-second `timeout` at mail level and none in the server gives 30000 ms, and none in either
// gives 60000 ms. The protocol is the exception: it is required from the server itself.
char *
zlv_mail_core_merge_srv_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_mail_core_srv_conf_t *) parent;
    auto *conf = (zlv_mail_core_srv_conf_t *) child;

    zlv_conf_merge_msec_value(conf->timeout, prev->timeout, 60000);
    zlv_conf_merge_msec_value(conf->resolver_timeout, prev->resolver_timeout, 30000);
    zlv_conf_merge_msec_value(conf->lingering_time, prev->lingering_time, 30000);
    zlv_conf_merge_msec_value(conf->lingering_timeout, prev->lingering_timeout, 5000);
    zlv_conf_merge_uint_value(conf->max_errors, prev->max_errors, 5);
    zlv_conf_merge_uint_value(conf->max_commands, prev->max_commands, 1000);
    zlv_conf_merge_value(conf->lingering_close, prev->lingering_close, 1);
    zlv_conf_merge_size_value(conf->limit_rate, prev->limit_rate, 0);
    zlv_conf_merge_size_value(conf->limit_rate_after, prev->limit_rate_after, 0);

    zlv_conf_merge_str_value(conf->server_name, prev->server_name, "");

    // The string merge has no useful built-in default, so a name set at neither level falls back
    // to the host's name here.
    if (conf->server_name.len == 0) {
        conf->server_name = cf->cycle->hostname;
    }

    // The session code calls through cscf->protocol without a null test, so a configuration that
    // passes this point must have one.
    if (conf->protocol == nullptr) {
        zlv_log_error(ZLV_LOG_EMERG, cf->log, 0, "unknown mail protocol for server in %s:%ui",
                      conf->file_name, conf->line);
        return ZLV_CONF_ERROR;
    }

    // The pointer ends up non-null whatever was configured: zlv_mail_init_connection copies the
    // file and writer out of it without a test.
    if (conf->error_log == nullptr) {
        conf->error_log = prev->error_log ? prev->error_log : &cf->cycle->new_log;
    }

    // A null stored by `resolver off` is not the unset mark, so a server can switch off a resolver
    // that the mail level sets.
    zlv_conf_merge_ptr_value(conf->resolver, prev->resolver, nullptr);

    return ZLV_CONF_OK;
}

// Builds the server's context first, then reads the block with it. The back pointer cscf->ctx is
// filled in before the block is read, so it is in place for whatever runs during parsing. The
// listen flag is looked at last, because zlv_mail_core_listen raises it while the block is being
// read.
char *
zlv_mail_core_server(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    zlv_mail_conf_ctx_t *ctx =
        zlv_conf_block_server_ctx(cf, ZLV_MAIL_MODULE, zlv_mail_max_module,
                                  (zlv_mail_conf_ctx_t *) cf->ctx, zlv_mail_module_hooks);
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    auto *cscf = (zlv_mail_core_srv_conf_t *) ctx->srv_conf[zlv_mail_core_module.ctx_index];
    cscf->ctx = ctx;

    auto *cmcf = (zlv_mail_core_main_conf_t *) ctx->main_conf[zlv_mail_core_module.ctx_index];

    char *rv = zlv_conf_block_server(cf, ctx, ZLV_MAIL_SRV_CONF, &cmcf->servers, cscf);

    return zlv_conf_block_server_done(cf, rv, cscf->listen, cscf->file_name, cscf->line);
}

// Compares whole words: the length test comes first, so "sslx" (4 bytes) does not match "ssl" (3),
// and the byte comparison does not run past the end of a word that may lack a terminating zero.
bool
zlv_mail_word_is(const zlv_str_t *w, const char *text)
{
    size_t n = zlv_strlen(text);
    return w->len == n && zlv_strncmp(w->data, text, n) == 0;
}

// Turns one `listen` line into one entry for each distinct address its name resolves to. value[1]
// is the address and the options start at value[2]. The first entry is pushed early, then the
// protocol is guessed from the port, the options are read, and the addresses are filled in last.
char *
zlv_mail_core_listen(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *cscf = (zlv_mail_core_srv_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_url_t u;

    if (zlv_listen_parse_url(cf, &value[1], &u, 0) != ZLV_OK) {
        return ZLV_CONF_ERROR;
    }

    auto *cmcf =
        (zlv_mail_core_main_conf_t *) zlv_mail_conf_get_module_main_conf(cf, zlv_mail_core_module);

    // Kept as an index rather than a pointer, because later pushes may move the array.
    zlv_uint_t first = cmcf->listen.nelts;

    auto *ls = (zlv_mail_listen_t *) zlv_array_push(&cmcf->listen);
    if (ls == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_memzero(ls, sizeof(zlv_mail_listen_t));
    // cf->ctx is the context of the enclosing server, and this link is how an accepted connection
    // finds its server's configuration.
    ls->ctx = (zlv_mail_conf_ctx_t *) cf->ctx;
    ls->type = W32_SOCK_STREAM;

    cscf->listen = 1;

    // A `protocol` line before this one wins, since the port is then not consulted; one after it
    // overwrites the guess. With several `listen` lines, the first whose port is known decides.
    if (cscf->protocol == nullptr) {
        zlv_module_t **modules = cf->cycle->modules;

        for (zlv_uint_t m = 0; modules[m]; m++) {
            if (modules[m]->type != ZLV_MAIL_MODULE) {
                continue;
            }

            auto *module = (zlv_mail_module_t *) modules[m]->ctx;

            if (module->protocol == nullptr) {
                continue;
            }

            // The port list holds at most four entries and ends early at a zero, so the bound is
            // tested before the entry is read.
            for (zlv_uint_t i = 0; i < 4 && module->protocol->port[i]; i++) {
                if (module->protocol->port[i] == u.port) {
                    cscf->protocol = module->protocol;
                }
            }
        }
    }

    zlv_listen_sock_opt_t sock;
    zlv_listen_sock_opt_init(&sock);

    bool ssl = false;
    bool proxy_protocol = false;

    for (zlv_uint_t i = 2; i < cf->args->nelts; i++) {
        // The result has three outcomes: an error stops the parse, ZLV_OK means the word was a
        // socket option and is used up, and anything else leaves the word to the mail-specific
        // options below.
        zlv_int_t rc = zlv_listen_parse_sock_param(cf, &value[i], &sock);

        if (rc == ZLV_ERROR) {
            return ZLV_CONF_ERROR;
        }

        if (rc == ZLV_OK) {
            continue;
        }

        if (zlv_mail_word_is(&value[i], "ssl")) {
            auto *sslcf =
                (zlv_mail_ssl_conf_t *) zlv_mail_conf_get_module_srv_conf(cf, zlv_mail_ssl_module);

            // The TLS configuration of the same server is told that it is needed, along with the
            // place of this directive so that a later complaint can point at it.
            ssl = true;
            sslcf->tls.listen = 1;
            sslcf->tls.file = cf->conf_file->file.name.data;
            sslcf->tls.line = cf->conf_file->line;
            continue;
        }

        if (zlv_mail_word_is(&value[i], "proxy_protocol")) {
            proxy_protocol = true;
            continue;
        }

        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "the invalid \"%V\" parameter", &value[i]);
        return ZLV_CONF_ERROR;
    }

    // The options are complete by now, so they apply equally to all addresses of the line,
    // wherever they stood in it. An address the resolver gave twice is skipped; otherwise the
    // duplicate test below would reject the line against itself.
    for (zlv_uint_t n = 0; n < u.naddrs; n++) {
        if (zlv_listen_addr_repeated(&u, n)) {
            continue;
        }

        if (n > 0) {
            zlv_mail_listen_t *copy = (zlv_mail_listen_t *) zlv_array_push(&cmcf->listen);
            if (copy == nullptr) {
                return ZLV_CONF_ERROR;
            }

            // The push may have moved the array, so the old `ls` cannot be used and the model
            // entry is found again by index. The copy carries over ctx and type; the address and
            // options are then written anew.
            ls = (zlv_mail_listen_t *) cmcf->listen.elts + first;
            *copy = *ls;
            ls = copy;
        }

        zlv_socklen_t socklen = u.addrs[n].socklen;
        // The length is capped at the size of the destination before it is used for the copy.
        if (socklen > ZLV_SOCKADDRLEN) {
            socklen = ZLV_SOCKADDRLEN;
        }

        zlv_memzero(&ls->sockaddr, sizeof(zlv_sockaddr_t));
        zlv_memcpy(&ls->sockaddr, u.addrs[n].sockaddr, socklen);
        ls->socklen = socklen;
        ls->addr_text = u.addrs[n].name;
        ls->wildcard = zlv_inet_wildcard(&ls->sockaddr.sockaddr) ? 1 : 0;
        ls->bind = sock.bind;
        ls->ssl = ssl;
        ls->ipv6only = sock.ipv6only;
        ls->so_keepalive = sock.so_keepalive;
        ls->proxy_protocol = proxy_protocol;
        ls->backlog = sock.backlog;
        ls->rcvbuf = sock.rcvbuf;
        ls->sndbuf = sock.sndbuf;

        // The list is shared by the server blocks, so the comparison also catches a pair already
        // taken by another server. Stopping at `self` keeps the entry from matching itself.
        auto *all = (zlv_mail_listen_t *) cmcf->listen.elts;
        zlv_uint_t self = (zlv_uint_t) (ls - all);

        for (zlv_uint_t i = 0; i < self; i++) {
            if (zlv_cmp_sockaddr(&all[i].sockaddr.sockaddr, all[i].socklen, &ls->sockaddr.sockaddr,
                                 ls->socklen, 1)
                == ZLV_OK)
            {
                zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "duplicate \"%V\" address and port pair",
                                   &u.url);
                return ZLV_CONF_ERROR;
            }
        }
    }

    return ZLV_CONF_OK;
}

// Searches the loaded mail modules, so a name is known only if its module is present. The choice
// replaces a protocol that an earlier `listen` port suggested.
char *
zlv_mail_core_protocol(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *cscf = (zlv_mail_core_srv_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    zlv_module_t **modules = cf->cycle->modules;

    for (zlv_uint_t m = 0; modules[m]; m++) {
        if (modules[m]->type != ZLV_MAIL_MODULE) {
            continue;
        }

        auto *module = (zlv_mail_module_t *) modules[m]->ctx;

        if (module->protocol && module->protocol->name.len == value[1].len
            && zlv_strncmp(module->protocol->name.data, value[1].data, value[1].len) == 0)
        {
            cscf->protocol = module->protocol;
            return ZLV_CONF_OK;
        }
    }

    zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "unknown protocol \"%V\"", &value[1]);

    return ZLV_CONF_ERROR;
}

char *
zlv_mail_core_error_log(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *cscf = (zlv_mail_core_srv_conf_t *) conf;

    return zlv_log_set_log(cf, &cscf->error_log);
}

// The field has three states: unset, null for `off`, and a resolver. Testing against the unset
// mark is what makes a second directive a duplicate even after `off`. The returned text is an
// error for the caller to report.
char *
zlv_mail_core_resolver(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *cscf = (zlv_mail_core_srv_conf_t *) conf;
    auto *value = (zlv_str_t *) cf->args->elts;

    if (cscf->resolver != ZLV_CONF_UNSET_PTR) {
        return (char *) "is duplicate";
    }

    if (zlv_mail_word_is(&value[1], "off")) {
        cscf->resolver = nullptr;
        return ZLV_CONF_OK;
    }

    cscf->resolver = zlv_resolver_create(cf, &value[1], cf->args->nelts - 1);
    if (cscf->resolver == nullptr) {
        return ZLV_CONF_ERROR;
    }

    return ZLV_CONF_OK;
}

} // namespace

// Works for the different protocol modules because the target array is found through cmd->offset.
// That array must already be initialised for zlv_str_t elements. Repeated directives add to the
// list instead of replacing it.
char *
zlv_mail_capabilities(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *a = (zlv_array_t *) ((char *) conf + cmd->offset);
    auto *value = (zlv_str_t *) cf->args->elts;

    for (zlv_uint_t i = 1; i < cf->args->nelts; i++) {
        auto *c = (zlv_str_t *) zlv_array_push(a);
        if (c == nullptr) {
            return ZLV_CONF_ERROR;
        }

        *c = value[i];
    }

    return ZLV_CONF_OK;
}

// A server's own list replaces the parent's outright; the two are not joined. With "A B" at mail
// level and "C" in the server, the result is "C". The defaults come in only when both lists are
// empty, and end at an entry of length zero. Taking over the parent's list copies the array
// header, so the elements stay shared.
zlv_int_t
zlv_mail_merge_capabilities(zlv_array_t *conf, const zlv_array_t *prev, const zlv_str_t *defaults)
{
    if (conf->nelts == 0) {
        *conf = *prev;
    }

    if (conf->nelts || defaults == nullptr) {
        return ZLV_OK;
    }

    for (const zlv_str_t *d = defaults; d->len; d++) {
        auto *c = (zlv_str_t *) zlv_array_push(conf);
        if (c == nullptr) {
            return ZLV_ERROR;
        }

        *c = *d;
    }

    return ZLV_OK;
}

// Appends bytes, growing the buffer from the pool when needed. With cap 100, len 90 and n 20 the
// new size is max(200, 174) = 200; starting from cap 0 with n 10 it is 74. A failed allocation is
// remembered and later calls do nothing, so a caller can build a whole reply and test `failed`
// once at the end.
void
zlv_mail_text_add(zlv_mail_text_t *t, const void *p, size_t n)
{
    if (t->failed) {
        return;
    }

    if (t->text.len + n > t->cap) {
        size_t cap = zlv_max(2 * t->cap, t->text.len + n + 64);
        auto *data = (u_char *) zlv_pnalloc(t->pool, cap);

        if (data == nullptr) {
            t->failed = true;
            return;
        }

        // The zero-length tests here and below keep memcpy from being handed a null pointer, which
        // is not allowed even for no bytes.
        if (t->text.len) {
            zlv_memcpy(data, t->text.data, t->text.len);
        }

        t->text.data = data;
        t->cap = cap;
    }

    if (n) {
        zlv_memcpy(t->text.data + t->text.len, p, n);
    }

    t->text.len += n;
}

// Indexed by the distance of a method's bit from ZLV_MAIL_AUTH_PLAIN_ENABLED, so the order must
// follow the bits. The null entry holds the place of a bit that has no name to announce.
const zlv_str_t zlv_mail_auth_names[] = {
    zlv_string("PLAIN"),    zlv_string("LOGIN"),   zlv_null_string,          zlv_string("CRAM-MD5"),
    zlv_string("EXTERNAL"), zlv_string("XOAUTH2"), zlv_string("OAUTHBEARER")};

// Walks the bits and the name table in step. With the methods at positions 0 and 3, `before` a
// space and `after` empty, the text gains " PLAIN CRAM-MD5" and the result is 2. The count lets a
// caller tell that nothing was added.
zlv_uint_t
zlv_mail_text_auth_names(zlv_mail_text_t *t, zlv_uint_t methods, const char *before,
                         const char *after)
{
    zlv_uint_t n = 0;

    for (zlv_uint_t i = 0, m = ZLV_MAIL_AUTH_PLAIN_ENABLED; m <= ZLV_MAIL_AUTH_OAUTHBEARER_ENABLED;
         i++, m <<= 1)
    {
        if ((m & methods) && zlv_mail_auth_names[i].len) {
            zlv_mail_text_cstr(t, before);
            zlv_mail_text_str(t, &zlv_mail_auth_names[i]);
            zlv_mail_text_cstr(t, after);
            n++;
        }
    }

    return n;
}

// The start and exit hooks are null because this module's directives do their work while the
// configuration is read.
zlv_module_t zlv_mail_core_module = {ZLV_MODULE_V1,
                                     &zlv_mail_core_module_ctx, // module context
                                     zlv_mail_core_commands,    // module directives
                                     ZLV_MAIL_MODULE,           // module type
                                     nullptr,                   // init master
                                     nullptr,                   // init module
                                     nullptr,                   // init process
                                     nullptr,                   // init thread
                                     nullptr,                   // exit thread
                                     nullptr,                   // exit process
                                     nullptr,                   // exit master
                                     ZLV_MODULE_V1_PADDING};
