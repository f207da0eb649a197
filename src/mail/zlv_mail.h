// zlv_mail.h -- the records of the mail proxy: the configuration context of
// the mail block and its servers, the protocol descriptors of POP3, IMAP and
// SMTP, the session of one client connection, and the functions the mail
// modules call of each other.
//
// A session lives in its client connection's pool from accept to close. It
// belongs to one worker's event-loop thread; only the counts of the shared
// connection-limit zones are seen by other processes.
//
// Subtle: the command parsers keep their whole state in the session and
// record commands and arguments as slices of the session's input buffer, so
// a slice is valid only until the front end compacts the buffer for the next
// command.
#pragma once

#include "core/zlv_core.h"
#include "core/zlv_conf_block.h"
#include "event/zlv_event.h"
#include "event/zlv_event_connect.h"
#include "event/zlv_event_openssl.h"
#include "event/zlv_event_openssl_conf.h"
#include "core/zlv_resolver.h"

struct zlv_mail_protocol_t;

// The configuration context of the mail block and of each server block.
typedef zlv_conf_block_ctx_t zlv_mail_conf_ctx_t;

// The listen, address and port records are the block core's.
typedef zlv_conf_listen_t zlv_mail_listen_t;
typedef zlv_conf_addr_t zlv_mail_addr_conf_t;
typedef zlv_conf_in_addr_t zlv_mail_in_addr_t;
typedef zlv_conf_in6_addr_t zlv_mail_in6_addr_t;
typedef zlv_conf_port_t zlv_mail_port_t;

struct zlv_mail_core_main_conf_t {
    zlv_array_t servers; // of zlv_mail_core_srv_conf_t *
    zlv_array_t listen;  // of zlv_mail_listen_t
};

struct zlv_mail_core_srv_conf_t {
    zlv_mail_protocol_t *protocol;
    zlv_msec_t timeout;
    zlv_msec_t resolver_timeout;
    zlv_msec_t lingering_time;
    zlv_msec_t lingering_timeout;
    zlv_uint_t max_errors;
    zlv_uint_t max_commands;
    zlv_flag_t lingering_close;
    size_t limit_rate;
    size_t limit_rate_after;
    zlv_str_t server_name;
    u_char *file_name;
    zlv_uint_t line;
    zlv_resolver_t *resolver;
    zlv_log_t *error_log;
    zlv_mail_conf_ctx_t *ctx;
    zlv_uint_t listen;
};

// Protocol numbers (the session's 3-bit protocol field).
#define ZLV_MAIL_POP3_PROTOCOL 0
#define ZLV_MAIL_IMAP_PROTOCOL 1
#define ZLV_MAIL_SMTP_PROTOCOL 2

struct zlv_mail_session_t;

typedef void (*zlv_mail_init_session_pt)(zlv_mail_session_t *s, zlv_connection_t *c);
typedef void (*zlv_mail_init_protocol_pt)(zlv_event_t *rev);
typedef void (*zlv_mail_auth_state_pt)(zlv_event_t *rev);
typedef zlv_int_t (*zlv_mail_parse_command_pt)(zlv_mail_session_t *s);

struct zlv_mail_protocol_t {
    zlv_str_t name;
    zlv_str_t alpn;
    zlv_in_port_t port[4];
    zlv_uint_t type;
    zlv_mail_init_session_pt init_session;
    zlv_mail_init_protocol_pt init_protocol;
    zlv_mail_parse_command_pt parse_command;
    zlv_mail_auth_state_pt auth_state;
    zlv_str_t internal_server_error;
    zlv_str_t cert_error;
    zlv_str_t no_cert;
};

// The context record of a MAIL module.
struct zlv_mail_module_t {
    zlv_mail_protocol_t *protocol;
    void *(*create_main_conf)(zlv_conf_t *cf);
    char *(*init_main_conf)(zlv_conf_t *cf, void *conf);
    void *(*create_srv_conf)(zlv_conf_t *cf);
    char *(*merge_srv_conf)(zlv_conf_t *cf, void *prev, void *conf);
};

// The configuration hooks of a mail module, for the block set-up.
void zlv_mail_module_hooks(zlv_module_t *m, zlv_conf_block_hooks_t *h);

#define ZLV_MAIL_MODULE 0x4C49414D /* "MAIL" */
static_assert(zlv_module_tag("MAIL") == ZLV_MAIL_MODULE, "MAIL tag");

#define ZLV_MAIL_MAIN_CONF 0x02000000
#define ZLV_MAIL_SRV_CONF  0x04000000

#define ZLV_MAIL_MAIN_CONF_OFFSET offsetof(zlv_mail_conf_ctx_t, main_conf)
#define ZLV_MAIL_SRV_CONF_OFFSET  offsetof(zlv_mail_conf_ctx_t, srv_conf)

// Authentication method numbers (the session's auth_method).
#define ZLV_MAIL_AUTH_PLAIN          0
#define ZLV_MAIL_AUTH_LOGIN          1
#define ZLV_MAIL_AUTH_LOGIN_USERNAME 2
#define ZLV_MAIL_AUTH_APOP           3
#define ZLV_MAIL_AUTH_CRAM_MD5       4
#define ZLV_MAIL_AUTH_EXTERNAL       5
#define ZLV_MAIL_AUTH_XOAUTH2        6
#define ZLV_MAIL_AUTH_OAUTHBEARER    7
#define ZLV_MAIL_AUTH_NONE           8

// Bits of the *_auth directives.
#define ZLV_MAIL_AUTH_PLAIN_ENABLED       0x0002
#define ZLV_MAIL_AUTH_LOGIN_ENABLED       0x0004
#define ZLV_MAIL_AUTH_APOP_ENABLED        0x0008
#define ZLV_MAIL_AUTH_CRAM_MD5_ENABLED    0x0010
#define ZLV_MAIL_AUTH_EXTERNAL_ENABLED    0x0020
#define ZLV_MAIL_AUTH_XOAUTH2_ENABLED     0x0040
#define ZLV_MAIL_AUTH_OAUTHBEARER_ENABLED 0x0080
#define ZLV_MAIL_AUTH_NONE_ENABLED        0x0100

// Parser results beside ZLV_OK, ZLV_AGAIN and ZLV_ERROR.
#define ZLV_MAIL_INVALID_COMMAND 20
#define ZLV_MAIL_IMAP_CONTINUE   6

// Command codes.
#define ZLV_POP3_USER 1
#define ZLV_POP3_PASS 2
#define ZLV_POP3_CAPA 3
#define ZLV_POP3_QUIT 4
#define ZLV_POP3_NOOP 5
#define ZLV_POP3_STLS 6
#define ZLV_POP3_APOP 7
#define ZLV_POP3_AUTH 8

#define ZLV_IMAP_LOGIN        1
#define ZLV_IMAP_LOGOUT       2
#define ZLV_IMAP_CAPABILITY   3
#define ZLV_IMAP_NOOP         4
#define ZLV_IMAP_STARTTLS     5
#define ZLV_IMAP_AUTHENTICATE 7

#define ZLV_SMTP_HELO     1
#define ZLV_SMTP_EHLO     2
#define ZLV_SMTP_AUTH     3
#define ZLV_SMTP_QUIT     4
#define ZLV_SMTP_NOOP     5
#define ZLV_SMTP_MAIL     6
#define ZLV_SMTP_RSET     7
#define ZLV_SMTP_RCPT     8
#define ZLV_SMTP_VRFY     10
#define ZLV_SMTP_EXPN     11
#define ZLV_SMTP_HELP     12
#define ZLV_SMTP_STARTTLS 13

// The mechanism results of zlv_mail_auth_parse (method numbers).
#define ZLV_MAIL_AUTH_PARSE_PLAIN          ZLV_MAIL_AUTH_PLAIN
#define ZLV_MAIL_AUTH_PARSE_LOGIN          ZLV_MAIL_AUTH_LOGIN
#define ZLV_MAIL_AUTH_PARSE_LOGIN_USERNAME ZLV_MAIL_AUTH_LOGIN_USERNAME

// The most arguments a line may carry.
#define ZLV_MAIL_POP3_MAX_ARGS 3
#define ZLV_MAIL_IMAP_MAX_ARGS 3
#define ZLV_MAIL_SMTP_MAX_ARGS 11

struct zlv_mail_proxy_ctx_t;

struct zlv_mail_session_t {
    uint32_t signature; // "MAIL"
    zlv_connection_t *connection;
    zlv_str_t out;
    zlv_buf_t *buffer;
    void **ctx;
    void **main_conf;
    void **srv_conf;
    zlv_resolver_ctx_t *resolver_ctx;
    zlv_mail_proxy_ctx_t *proxy;
    zlv_uint_t mail_state;

    unsigned ssl : 1;
    unsigned protocol : 3;
    unsigned blocked : 1;
    unsigned quit : 1;
    unsigned client_quit : 1;
    unsigned quoted : 1;
    unsigned backslash : 1;
    unsigned no_sync_literal : 1;
    unsigned starttls : 1;
    unsigned esmtp : 1;
    unsigned auth_method : 4;
    unsigned auth_wait : 1;
    unsigned auth_quit : 1;

    zlv_str_t login;
    zlv_str_t passwd;
    zlv_str_t salt;
    zlv_str_t tag;
    zlv_str_t tagged_line;
    zlv_str_t text;
    zlv_str_t *addr_text;
    zlv_str_t host;
    zlv_str_t smtp_helo;
    zlv_str_t smtp_from;
    zlv_str_t smtp_to;
    zlv_str_t auth_err;
    zlv_str_t cmd;
    zlv_uint_t command;
    zlv_array_t args;
    zlv_uint_t errors;
    zlv_uint_t commands;
    zlv_uint_t login_attempt;
    zlv_uint_t auth_wait_count; // WAIT answers in a row
    zlv_msec_t limit_rate_last;
    ssize_t limit_rate_excess;
    zlv_msec_t lingering_time;

    // parser state
    zlv_uint_t state;
    u_char *tag_start;
    u_char *cmd_start;
    u_char *arg_start;
    zlv_uint_t literal_len;
};

struct zlv_mail_log_ctx_t {
    zlv_str_t *client;
    zlv_mail_session_t *session;
};

#define zlv_mail_get_module_ctx(s, module) (s)->ctx[(module).ctx_index]
#define zlv_mail_set_ctx(s, c, module)     (s)->ctx[(module).ctx_index] = c
#define zlv_mail_delete_ctx(s, module)     (s)->ctx[(module).ctx_index] = nullptr

#define zlv_mail_get_module_main_conf(s, module) (s)->main_conf[(module).ctx_index]
#define zlv_mail_get_module_srv_conf(s, module)  (s)->srv_conf[(module).ctx_index]

#define zlv_mail_conf_get_module_main_conf(cf, module) \
    ((zlv_mail_conf_ctx_t *) (cf)->ctx)->main_conf[(module).ctx_index]
#define zlv_mail_conf_get_module_srv_conf(cf, module) \
    ((zlv_mail_conf_ctx_t *) (cf)->ctx)->srv_conf[(module).ctx_index]

extern zlv_uint_t zlv_mail_max_module;
extern zlv_module_t zlv_mail_module;
extern zlv_module_t zlv_mail_core_module;
extern zlv_module_t zlv_mail_ssl_module;
extern zlv_module_t zlv_mail_pop3_module;
extern zlv_module_t zlv_mail_imap_module;
extern zlv_module_t zlv_mail_smtp_module;
extern zlv_module_t zlv_mail_auth_http_module;
extern zlv_module_t zlv_mail_proxy_module;
extern zlv_module_t zlv_mail_realip_module;
extern zlv_module_t zlv_mail_limit_conn_module;

// --- configuration (zlv_mail.cpp, zlv_mail_core_module.cpp) ---

// Appends every argument to the string array at cmd->offset.
char *zlv_mail_capabilities(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);

// A server's capability words: its own, else the enclosing level's, else
// `defaults` (ended by an empty string; nullptr for none). ZLV_OK or
// ZLV_ERROR.
zlv_int_t zlv_mail_merge_capabilities(zlv_array_t *conf, const zlv_array_t *prev,
                                      const zlv_str_t *defaults);

// --- session (zlv_mail_handler.cpp) ---

void zlv_mail_init_connection(zlv_connection_t *c);
void zlv_mail_session_start(zlv_event_t *rev);
void zlv_mail_init_session(zlv_connection_t *c);
void zlv_mail_starttls_handler(zlv_event_t *rev);
void zlv_mail_ssl_start(zlv_ssl_t *ssl, zlv_connection_t *c);
zlv_int_t zlv_mail_read_command(zlv_mail_session_t *s, zlv_connection_t *c);
void zlv_mail_auth(zlv_mail_session_t *s, zlv_connection_t *c);
void zlv_mail_send(zlv_event_t *wev);
void zlv_mail_session_internal_server_error(zlv_mail_session_t *s);
void zlv_mail_close_connection(zlv_connection_t *c);
void zlv_mail_lingering_close(zlv_connection_t *c);
void zlv_mail_block_read(zlv_event_t *rev);
void zlv_mail_empty_handler(zlv_event_t *wev);
u_char *zlv_mail_log_error(zlv_log_t *log, u_char *buf, size_t len);
// Compacts the input buffer after a command and clears the arguments; with
// a SASL response expected next, the next argument starts at pos.
void zlv_mail_next_command(zlv_mail_session_t *s);

// The frame of every front end's command loop. _read: the time-out, a
// reply still going out, and reading a command; true with *rc set when
// the caller is to handle it. _result: the blocked mark and the results
// every front end treats alike (login complete, internal error, and an
// invalid command answered with `invalid`); true when the session was
// handed on. _send: re-arms reading and sends the reply.
// Sends the greeting (already in out) with `handler` reading next.
void zlv_mail_greet(zlv_mail_session_t *s, zlv_connection_t *c, zlv_event_handler_pt handler);
// The start of init_protocol: the time-out, and the argument array and an
// input buffer of `size` bytes when the session has none (false when the
// session was ended).
bool zlv_mail_init_protocol_start(zlv_event_t *rev, size_t size);
bool zlv_mail_auth_state_read(zlv_event_t *rev, const char *busy, zlv_int_t *rc);
bool zlv_mail_auth_state_result(zlv_mail_session_t *s, zlv_connection_t *c, zlv_int_t rc,
                                const zlv_str_t *invalid);
void zlv_mail_auth_state_send(zlv_mail_session_t *s, zlv_connection_t *c);
// Whether a credential may reach a back-end command line and the log: no
// CR, LF or NUL.
bool zlv_mail_credential_ok(const zlv_str_t *text);

// --- parsers (zlv_mail_parse.cpp) ---

zlv_int_t zlv_mail_pop3_parse_command(zlv_mail_session_t *s);
zlv_int_t zlv_mail_imap_parse_command(zlv_mail_session_t *s);
zlv_int_t zlv_mail_smtp_parse_command(zlv_mail_session_t *s);
zlv_int_t zlv_mail_auth_parse(zlv_mail_session_t *s, zlv_connection_t *c);

// --- SASL (zlv_mail_sasl.cpp) ---

zlv_int_t zlv_mail_salt(zlv_mail_session_t *s, zlv_connection_t *c, zlv_mail_core_srv_conf_t *cscf);
zlv_int_t zlv_mail_auth_cram_md5_salt(zlv_mail_session_t *s, zlv_connection_t *c,
                                      const char *prefix, size_t len);
zlv_int_t zlv_mail_auth_plain(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t n);
zlv_int_t zlv_mail_auth_login_username(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t n);
zlv_int_t zlv_mail_auth_login_password(zlv_mail_session_t *s, zlv_connection_t *c);
zlv_int_t zlv_mail_auth_cram_md5(zlv_mail_session_t *s, zlv_connection_t *c);
zlv_int_t zlv_mail_auth_external(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t n);
zlv_int_t zlv_mail_auth_xoauth2(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t n);
zlv_int_t zlv_mail_auth_oauthbearer(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t n);

// --- front ends ---

// What a front end gives the shared SASL dispatch: its states for each
// exchange and its prompts ("+ " or "334 " and the two LOGIN prompts).
struct zlv_mail_sasl_t {
    zlv_uint_t login_username;
    zlv_uint_t login_password;
    zlv_uint_t plain;
    zlv_uint_t cram_md5;
    zlv_uint_t external;
    zlv_uint_t xoauth2;
    zlv_uint_t oauthbearer;
    zlv_str_t next;
    zlv_str_t username;
    zlv_str_t password;
    const char *prefix;
};

// AUTH (AUTHENTICATE) with a mechanism, under the enabled `methods`: the
// prompt and the next state, or the login decoded at once. A result of
// the SASL functions.
zlv_int_t zlv_mail_auth_mechanism(zlv_mail_session_t *s, zlv_connection_t *c, zlv_uint_t methods,
                                  const zlv_mail_sasl_t *sasl);
// A SASL response line in the exchange's state (mail_state).
zlv_int_t zlv_mail_auth_response(zlv_mail_session_t *s, zlv_connection_t *c,
                                 const zlv_mail_sasl_t *sasl);

struct zlv_mail_pop3_srv_conf_t {
    zlv_str_t capability;
    zlv_str_t starttls_capability;
    zlv_str_t starttls_only_capability;
    zlv_str_t auth_capability;
    zlv_uint_t auth_methods;
    zlv_array_t capabilities;
};

struct zlv_mail_imap_srv_conf_t {
    size_t client_buffer_size;
    zlv_str_t capability;
    zlv_str_t starttls_capability;
    zlv_str_t starttls_only_capability;
    zlv_uint_t auth_methods;
    zlv_array_t capabilities;
};

struct zlv_mail_smtp_srv_conf_t {
    zlv_msec_t greeting_delay;
    size_t client_buffer_size;
    zlv_str_t capability;
    zlv_str_t starttls_capability;
    zlv_str_t starttls_only_capability;
    zlv_str_t server_name;
    zlv_str_t greeting;
    zlv_uint_t auth_methods;
    zlv_array_t capabilities;
};

// A reply text assembled at configuration time in a pool; `failed` says
// that memory ran out on the way.
struct zlv_mail_text_t {
    zlv_pool_t *pool;
    zlv_str_t text;
    size_t cap;
    bool failed;
};

void zlv_mail_text_add(zlv_mail_text_t *t, const void *p, size_t n);

// The SASL names of the mechanisms by bit, ZLV_MAIL_AUTH_PLAIN_ENABLED to
// ZLV_MAIL_AUTH_OAUTHBEARER_ENABLED; APOP's is empty, as it is no SASL one.
extern const zlv_str_t zlv_mail_auth_names[];

// Appends `before`, the name and `after` for every mechanism of `methods`
// that has a SASL name, in bit order; returns how many it appended.
zlv_uint_t zlv_mail_text_auth_names(zlv_mail_text_t *t, zlv_uint_t methods, const char *before,
                                    const char *after);

inline void
zlv_mail_text_cstr(zlv_mail_text_t *t, const char *p)
{
    zlv_mail_text_add(t, p, zlv_strlen(p));
}

inline void
zlv_mail_text_str(zlv_mail_text_t *t, const zlv_str_t *s)
{
    zlv_mail_text_add(t, s->data, s->len);
}

void zlv_mail_pop3_init_session(zlv_mail_session_t *s, zlv_connection_t *c);
void zlv_mail_pop3_init_protocol(zlv_event_t *rev);
void zlv_mail_pop3_auth_state(zlv_event_t *rev);

void zlv_mail_imap_init_session(zlv_mail_session_t *s, zlv_connection_t *c);
void zlv_mail_imap_init_protocol(zlv_event_t *rev);
void zlv_mail_imap_auth_state(zlv_event_t *rev);

void zlv_mail_smtp_init_session(zlv_mail_session_t *s, zlv_connection_t *c);
void zlv_mail_smtp_init_protocol(zlv_event_t *rev);
void zlv_mail_smtp_auth_state(zlv_event_t *rev);

// --- TLS (zlv_mail_ssl_module.cpp) ---

#define ZLV_MAIL_STARTTLS_OFF  0
#define ZLV_MAIL_STARTTLS_ON   1
#define ZLV_MAIL_STARTTLS_ONLY 2

#define ZLV_MAIL_SSL_VERIFY_OFF            0
#define ZLV_MAIL_SSL_VERIFY_ON             1
#define ZLV_MAIL_SSL_VERIFY_OPTIONAL       2
#define ZLV_MAIL_SSL_VERIFY_OPTIONAL_NO_CA 3

struct zlv_mail_ssl_conf_t {
    zlv_ssl_srv_conf_t tls; // what every protocol has
    zlv_uint_t starttls;
};

bool zlv_mail_starttls_only(zlv_mail_session_t *s, zlv_connection_t *c);

// --- authentication service (zlv_mail_auth_http_module.cpp) ---

void zlv_mail_auth_http_init(zlv_mail_session_t *s);
zlv_int_t zlv_mail_auth_http_header_value(zlv_mail_session_t *s, zlv_str_t *name, zlv_str_t *value);

// --- back end (zlv_mail_proxy_module.cpp) ---

void zlv_mail_proxy_init(zlv_mail_session_t *s, zlv_addr_t *peer);
// The log's ", upstream: ..." part once a back end is chosen.
u_char *zlv_mail_proxy_log_upstream(zlv_mail_session_t *s, u_char *buf, size_t len);

// --- realip and limit_conn ---

zlv_int_t zlv_mail_realip_handler(zlv_mail_session_t *s);
zlv_int_t zlv_mail_limit_conn_handler(zlv_mail_session_t *s);
