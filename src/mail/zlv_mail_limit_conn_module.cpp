// zlv_mail_limit_conn_module.cpp -- `limit_conn_zone` and `limit_conn` for
// mail: how many authenticated sessions that share a key (the login, the
// client address or a header of the authentication service's answer) may
// be proxied at once across all workers.
//
// The zones are the core's connection-count zones (core/zlv_limit_conn.h);
// a session is counted once, after the service accepted its login and
// before the back end is contacted, and its counts are given back when the
// client connection's pool goes.
//
// Subtle: when one limit refuses, the counts this session took in earlier
// zones are given back at once, and the refusal is the protocol's own
// "too many connections" line.
#include "core/zlv_core.h"
#include "core/zlv_limit_conn.h"
#include "mail/zlv_mail.h"

namespace {

// The key kinds.
constexpr zlv_uint_t ZLV_MAIL_LIMIT_CONN_USER = 1;
constexpr zlv_uint_t ZLV_MAIL_LIMIT_CONN_ADDR = 2;
// The handler reaches this kind through its default branch, so a further kind needs a case of its
// own there, or its key would be read as a header name.
constexpr zlv_uint_t ZLV_MAIL_LIMIT_CONN_AUTH_HTTP = 3;

struct zlv_mail_limit_conn_ctx_t {
    zlv_limit_conn_shctx_t sh; // first: the core finds the tree through it
    // The parameter as written, with the dollar sign and any prefix, such as $auth_http_x_plan.
    // The handler cuts the prefix off for the header lookup, while the log line about an overlong
    // value names the key in full.
    zlv_str_t key;
    zlv_uint_t kind;
};

typedef zlv_limit_conn_conf_t zlv_mail_limit_conn_conf_t;

void *zlv_mail_limit_conn_create_conf(zlv_conf_t *cf);
char *zlv_mail_limit_conn_merge_conf(zlv_conf_t *cf, void *parent, void *child);
char *zlv_mail_limit_conn_zone(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_mail_limit_conn(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
zlv_int_t zlv_mail_limit_conn_init_zone(zlv_shm_zone_t *shm_zone, void *data);

zlv_command_t zlv_mail_limit_conn_commands[] = {

    {zlv_string("limit_conn_zone"), ZLV_MAIL_MAIN_CONF | ZLV_CONF_TAKE2, zlv_mail_limit_conn_zone,
     0, 0, nullptr},

    {zlv_string("limit_conn"), ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF | ZLV_CONF_TAKE2,
     zlv_mail_limit_conn, ZLV_MAIL_SRV_CONF_OFFSET, 0, nullptr},

    {zlv_string("limit_conn_log_level"), ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF | ZLV_CONF_TAKE1,
     zlv_conf_set_enum_slot, ZLV_MAIL_SRV_CONF_OFFSET,
     offsetof(zlv_mail_limit_conn_conf_t, log_level), &zlv_limit_conn_log_levels},

    {zlv_string("limit_conn_dry_run"), ZLV_MAIL_MAIN_CONF | ZLV_MAIL_SRV_CONF | ZLV_CONF_FLAG,
     zlv_conf_set_flag_slot, ZLV_MAIL_SRV_CONF_OFFSET,
     offsetof(zlv_mail_limit_conn_conf_t, dry_run), nullptr},

    zlv_null_command};

zlv_mail_module_t zlv_mail_limit_conn_module_ctx = {
    nullptr,                         // protocol
    nullptr,                         // create main configuration
    nullptr,                         // init main configuration
    zlv_mail_limit_conn_create_conf, // create server configuration
    zlv_mail_limit_conn_merge_conf   // merge server configuration
};

zlv_str_t zlv_mail_limit_conn_pop3 = zlv_string("-ERR [SYS/TEMP] Too many connections" CRLF);
// Holds no tag: an IMAP reply to a command starts with the client's tag, which the refusal puts in
// front. The POP3 and SMTP lines go out as they stand.
zlv_str_t zlv_mail_limit_conn_imap = zlv_string("NO [UNAVAILABLE] Too many connections" CRLF);
zlv_str_t zlv_mail_limit_conn_smtp = zlv_string("454 4.7.0 Too many connections" CRLF);

// The 11 bytes that mark a header key. The directive parser insists on at least one byte after
// them, and the handler subtracts this length without checking it again.
zlv_str_t zlv_mail_limit_conn_prefix = zlv_string("$auth_http_");

// Sends the protocol's refusal and quits. ZLV_BUSY, or ZLV_ERROR after
// the internal-error reply.
zlv_int_t
zlv_mail_limit_conn_refuse(zlv_mail_session_t *s)
{
    s->quit = 1;

    switch (s->protocol) {

    case ZLV_MAIL_POP3_PROTOCOL:
        s->out = zlv_mail_limit_conn_pop3;
        break;

    case ZLV_MAIL_IMAP_PROTOCOL: {
        zlv_str_t *r = &zlv_mail_limit_conn_imap;

        // The IMAP parser keeps the tag with its trailing space, so no separator is added here:
        // the tag "a1 " of 3 bytes and the 39-byte reply give 42.
        s->out.len = s->tag.len + r->len;
        s->out.data = (u_char *) zlv_pnalloc(s->connection->pool, s->out.len);

        if (s->out.data == nullptr) {
            zlv_mail_session_internal_server_error(s);
            return ZLV_ERROR;
        }

        zlv_memcpy(zlv_cpymem(s->out.data, s->tag.data, s->tag.len), r->data, r->len);
        break;
    }

    default:
        s->out = zlv_mail_limit_conn_smtp;
        break;
    }

    zlv_mail_send(s->connection->write);

    return ZLV_BUSY;
}

} // namespace

// Walks the server's limits in order and takes one count in each zone whose key has a usable
// value. ZLV_OK lets the login go on; with ZLV_BUSY or ZLV_ERROR the session has already been
// answered here, so the caller must not send another reply. In a dry run a full zone, or a failure
// to take a count, ends in ZLV_OK, but a failed header lookup or cleanup registration is still an
// error.
zlv_int_t
zlv_mail_limit_conn_handler(zlv_mail_session_t *s)
{
    zlv_connection_t *c = s->connection;
    auto *lccf =
        (zlv_mail_limit_conn_conf_t *) zlv_mail_get_module_srv_conf(s, zlv_mail_limit_conn_module);

    c->log->action = nullptr;

    if (lccf->limits == nullptr) {
        return ZLV_OK;
    }

    auto *limits = (zlv_limit_conn_limit_t *) lccf->limits->elts;

    for (zlv_uint_t i = 0; i < lccf->limits->nelts; i++) {
        auto *ctx = (zlv_mail_limit_conn_ctx_t *) limits[i].shm_zone->data;
        zlv_str_t key;

        switch (ctx->kind) {

        case ZLV_MAIL_LIMIT_CONN_USER:
            key = s->login;
            break;

        case ZLV_MAIL_LIMIT_CONN_ADDR:
            key = c->addr_text;
            break;

        default: {
            // Strips the prefix to get the header name: $auth_http_x_plan has 17 bytes, so the
            // name is the last 6, x_plan. It is a slice of the configured key, not a copy.
            zlv_str_t name = {ctx->key.len - zlv_mail_limit_conn_prefix.len,
                              ctx->key.data + zlv_mail_limit_conn_prefix.len};

            if (zlv_mail_auth_http_header_value(s, &name, &key) != ZLV_OK) {
                zlv_mail_session_internal_server_error(s);
                return ZLV_ERROR;
            }
            break;
        }
        }

        zlv_log_debug(ZLV_LOG_DEBUG_MAIL, c->log, 0, "limit conn key: \"%V\"", &key);

        // An empty value is not counted, so sessions without one do not share a single entry; the
        // remaining limits still apply.
        if (key.len == 0) {
            continue;
        }

        // A value of 255 bytes is still counted. One of 256 is logged and this limit is skipped,
        // with the loop going on to the next.
        if (key.len > 255) {
            zlv_log_error(ZLV_LOG_ERR, c->log, 0,
                          "the value of the \"%V\" key is more than 255 bytes: \"%V\"", &ctx->key,
                          &key);
            continue;
        }

        zlv_rbtree_node_t *node;
        zlv_int_t rc = zlv_limit_conn_take(limits[i].shm_zone, &key, limits[i].conn, &node, c->log,
                                           ZLV_LOG_DEBUG_MAIL);

        if (rc == ZLV_BUSY) {
            zlv_log_error(lccf->log_level, c->log, 0, "limiting connections%s by zone \"%V\"",
                          lccf->dry_run ? ", dry run," : "", &limits[i].shm_zone->shm.name);

            // Must come before the refusal, since the counts from earlier zones would otherwise
            // stay taken until the connection's pool goes. With limits on login and then address,
            // a full address zone gives the login's count back here.
            zlv_limit_conn_cleanup_all(c->pool);

            // A dry run stops at the first full zone, so later limits are not looked at and the
            // session goes on without holding a count.
            if (lccf->dry_run) {
                return ZLV_OK;
            }

            return zlv_mail_limit_conn_refuse(s);
        }

        if (rc == ZLV_ERROR) {
            zlv_limit_conn_cleanup_all(c->pool);

            if (lccf->dry_run) {
                return ZLV_OK;
            }

            zlv_mail_session_internal_server_error(s);
            return ZLV_ERROR;
        }

        // Ties the count to the connection's pool, so it lasts as long as the client connection
        // and not just for this call. It is also how zlv_limit_conn_cleanup_all, which is given
        // just the pool, can find the count when a later limit refuses.
        if (zlv_limit_conn_add_cleanup(c->pool, limits[i].shm_zone, node) != ZLV_OK) {
            zlv_mail_session_internal_server_error(s);
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

namespace {

zlv_int_t
zlv_mail_limit_conn_init_zone(zlv_shm_zone_t *shm_zone, void *data)
{
    auto *octx = (zlv_mail_limit_conn_ctx_t *) data;
    auto *ctx = (zlv_mail_limit_conn_ctx_t *) shm_zone->data;

    // data may be null, and then there is no old key to hand over; the test keeps the address of
    // octx->key from being formed through a null pointer.
    return zlv_limit_conn_init_shared(shm_zone, data, &ctx->key, octx ? &octx->key : nullptr);
}

void *
zlv_mail_limit_conn_create_conf(zlv_conf_t *cf)
{
    auto *conf =
        (zlv_mail_limit_conn_conf_t *) zlv_pcalloc(cf->pool, sizeof(zlv_mail_limit_conn_conf_t));
    if (conf == nullptr) {
        return nullptr;
    }

    zlv_limit_conn_conf_init(conf);

    return conf;
}

char *
zlv_mail_limit_conn_merge_conf(zlv_conf_t *cf, void *parent, void *child)
{
    auto *prev = (zlv_mail_limit_conn_conf_t *) parent;
    auto *conf = (zlv_mail_limit_conn_conf_t *) child;

    zlv_limit_conn_conf_merge(prev, conf);

    return ZLV_CONF_OK;
}

// Turns the first parameter into a key kind while the configuration is read, so the handler has
// just a number to switch on for each session. The rest of the directive is left to
// zlv_limit_conn_conf_zone.
char *
zlv_mail_limit_conn_zone(zlv_conf_t *cf, zlv_command_t *cmd, void *)
{
    auto *value = (zlv_str_t *) cf->args->elts;

    auto *ctx =
        (zlv_mail_limit_conn_ctx_t *) zlv_pcalloc(cf->pool, sizeof(zlv_mail_limit_conn_ctx_t));
    if (ctx == nullptr) {
        return ZLV_CONF_ERROR;
    }

    zlv_str_t *key = &value[1];

    // The length is compared first, so the match is exact: $remote_users has 13 bytes, not 12,
    // fits no branch and is refused as invalid.
    if (key->len == sizeof("$remote_user") - 1
        && zlv_strncmp(key->data, "$remote_user", key->len) == 0) {
        ctx->kind = ZLV_MAIL_LIMIT_CONN_USER;

    } else if (key->len == sizeof("$remote_addr") - 1
               && zlv_strncmp(key->data, "$remote_addr", key->len) == 0)
    {
        ctx->kind = ZLV_MAIL_LIMIT_CONN_ADDR;

    } else if (key->len > zlv_mail_limit_conn_prefix.len
               && zlv_strncmp(key->data, zlv_mail_limit_conn_prefix.data,
                              zlv_mail_limit_conn_prefix.len)
                      == 0)
    {
        // The key is strictly longer than the prefix here, so a bare $auth_http_ is refused and
        // the header name has at least one byte.
        ctx->kind = ZLV_MAIL_LIMIT_CONN_AUTH_HTTP;

    } else {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "invalid parameter \"%V\"", key);
        return ZLV_CONF_ERROR;
    }

    ctx->key = *key;

    return zlv_limit_conn_conf_zone(cf, cmd, &zlv_mail_limit_conn_module,
                                    zlv_mail_limit_conn_init_zone, ctx,
                                    offsetof(zlv_mail_limit_conn_ctx_t, key));
}

char *
zlv_mail_limit_conn(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *lccf = (zlv_mail_limit_conn_conf_t *) conf;

    return zlv_limit_conn_conf_limit(cf, &lccf->limits, &zlv_mail_limit_conn_module);
}

} // namespace

zlv_module_t zlv_mail_limit_conn_module = {ZLV_MODULE_V1,
                                           &zlv_mail_limit_conn_module_ctx, // module context
                                           zlv_mail_limit_conn_commands,    // module directives
                                           ZLV_MAIL_MODULE,                 // module type
                                           nullptr,                         // init master
                                           nullptr,                         // init module
                                           nullptr,                         // init process
                                           nullptr,                         // init thread
                                           nullptr,                         // exit thread
                                           nullptr,                         // exit process
                                           nullptr,                         // exit master
                                           ZLV_MODULE_V1_PADDING};
