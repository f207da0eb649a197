// zlv_listen.cpp -- the socket parameters shared by the `listen`
// directives of every protocol (see zlv_listen.h).
//
// Subtle: every parameter that changes the socket itself also asks for a
// socket of its own ("bind"), because a wildcard socket that serves other
// addresses could not carry it for them.
#include "core/zlv_core.h"
#include "core/zlv_listen.h"

namespace {

// The length test comes first, so "bind" matches neither "bin" nor "bind2", and no more than the
// word's own bytes are compared.
bool
zlv_listen_word_is(const zlv_str_t *w, const char *text)
{
    size_t n = zlv_strlen(text);
    return w->len == n && zlv_strncmp(w->data, text, n) == 0;
}

// Equal length counts as a start, so "backlog=" with nothing after it still matches, and the
// branch that took it must judge the empty value.
bool
zlv_listen_word_starts(const zlv_str_t *w, const char *text)
{
    size_t n = zlv_strlen(text);
    return w->len >= n && zlv_strncmp(w->data, text, n) == 0;
}

} // namespace

void
zlv_listen_sock_opt_init(zlv_listen_sock_opt_t *opt)
{
    // Clearing first leaves bind and so_keepalive at 0, meaning not asked for; the fields whose
    // default is not zero are set after it.
    zlv_memzero(opt, sizeof(zlv_listen_sock_opt_t));

    opt->backlog = ZLV_LISTEN_BACKLOG;
    opt->rcvbuf = -1;
    opt->sndbuf = -1;
    opt->ipv6only = 1;
}

zlv_int_t
zlv_listen_parse_sock_param(zlv_conf_t *cf, const zlv_str_t *v, zlv_listen_sock_opt_t *opt)
{
    if (zlv_listen_word_is(v, "bind")) {
        opt->bind = 1;
        return ZLV_OK;
    }

    if (zlv_listen_word_starts(v, "backlog=")) {
        // The 8 is the length of "backlog=", so "backlog=511" hands over the three bytes "511".
        zlv_int_t backlog = zlv_atoi(v->data + 8, v->len - 8);

        opt->bind = 1;

        // The upper bound is checked while the value is still wide, because the cast to int below
        // could otherwise change it.
        if (backlog == ZLV_ERROR || backlog == 0 || backlog > INT32_MAX) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid backlog \"%V\"", v);
            return ZLV_ERROR;
        }

        opt->backlog = (int) backlog;
        return ZLV_OK;
    }

    if (zlv_listen_word_starts(v, "rcvbuf=") || zlv_listen_word_starts(v, "sndbuf=")) {
        // Both names are 7 bytes long with the equals sign, so one branch serves them and the
        // first letter tells them apart.
        bool rcv = v->data[0] == 'r';

        zlv_str_t size;
        size.len = v->len - 7;
        size.data = v->data + 7;

        ssize_t n = zlv_parse_size(&size);

        opt->bind = 1;

        if (n == ZLV_ERROR || n > INT32_MAX) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               rcv ? "invalid rcvbuf \"%V\"" : "invalid sndbuf \"%V\"", v);
            return ZLV_ERROR;
        }

        if (rcv) {
            opt->rcvbuf = (int) n;
        } else {
            opt->sndbuf = (int) n;
        }

        return ZLV_OK;
    }

    if (zlv_listen_word_starts(v, "ipv6only=")) {
        // Unlike the matches by length above, the comparisons below run to a terminating zero, so
        // the word must have one right after its last byte.
        u_char *flag = v->data + 9;

        if (zlv_strcmp(flag, "on") == 0) {
            opt->ipv6only = 1;

        } else if (zlv_strcmp(flag, "off") == 0) {
            opt->ipv6only = 0;

        } else {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid ipv6only flags \"%s\"", flag);
            return ZLV_ERROR;
        }

        opt->bind = 1;
        return ZLV_OK;
    }

    if (zlv_listen_word_is(v, "multipath")) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                           "multipath is not supported on this platform, ignored");
        // The word counts as taken although nothing in the options changes, so a configuration
        // that has it still loads.
        return ZLV_OK;
    }

    if (zlv_listen_word_starts(v, "so_keepalive=")) {
        u_char *flag = v->data + 13;

        if (zlv_strcmp(flag, "on") == 0) {
            opt->so_keepalive = 1;

        } else if (zlv_strcmp(flag, "off") == 0) {
            // Off needs a value of its own, since 0 already says that the parameter was not given.
            opt->so_keepalive = 2;

        } else {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0,
                               "the \"so_keepalive\" parameter accepts "
                               "only \"on\" or \"off\" on this platform");
            return ZLV_ERROR;
        }

        opt->bind = 1;
        return ZLV_OK;
    }

    // No message is logged here, which leaves the caller free to try the word as something else.
    return ZLV_DECLINED;
}

zlv_int_t
zlv_listen_parse_url(zlv_conf_t *cf, const zlv_str_t *url, zlv_url_t *u, zlv_in_port_t default_port)
{
    zlv_memzero(u, sizeof(zlv_url_t));

    u->url = *url;
    u->listen = 1;
    u->default_port = default_port;

    if (zlv_parse_url(cf->pool, u) != ZLV_OK) {
        // A failure without an error text returns ZLV_ERROR with no message from here.
        if (u->err) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "%s in \"%V\" of the \"listen\" directive",
                               u->err, &u->url);
        }

        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// Only addresses before n are compared, so index 0 is never a repeat. For addresses A, B, A, index
// 1 gives false and index 2 gives true: the first of equal addresses is the one kept. n must be a
// valid index.
bool
zlv_listen_addr_repeated(const zlv_url_t *u, zlv_uint_t n)
{
    for (zlv_uint_t i = 0; i < n; i++) {
        if (zlv_cmp_sockaddr(u->addrs[n].sockaddr, u->addrs[n].socklen, u->addrs[i].sockaddr,
                             u->addrs[i].socklen, 1)
            == ZLV_OK)
        {
            return true;
        }
    }

    return false;
}

// The five fields are overwritten unconditionally, so the options must have gone through
// zlv_listen_sock_opt_init, or a zero would stand where -1 is meant. The bind flag is not copied.
void
zlv_listen_apply_sock_opt(zlv_listening_t *ls, const zlv_listen_sock_opt_t *opt)
{
    ls->backlog = opt->backlog;
    ls->rcvbuf = opt->rcvbuf;
    ls->sndbuf = opt->sndbuf;
    ls->keepalive = opt->so_keepalive;
    ls->ipv6only = opt->ipv6only;
}
