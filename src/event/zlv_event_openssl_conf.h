// zlv_event_openssl_conf.h -- configuration words shared by the TLS server
// modules of every protocol.
#pragma once

#include "core/zlv_core.h"
#include "event/zlv_event_openssl.h"

// The words of `ssl_protocols` and of `ssl_verify_client` (off 0, on 1,
// optional 2, optional_no_ca 3).
extern zlv_conf_bitmask_t zlv_ssl_protocol_words[];
extern zlv_conf_enum_t zlv_ssl_verify_words[];

// An ALPN selection callback's work: the client's list against the
// server's `protos` (the wire form), logged at the `debug` mask. The
// library's answer: a fatal alert when nothing is common.
int zlv_ssl_alpn_select_one_of(SSL *ssl_conn, const unsigned char **out, unsigned char *outlen,
                               const unsigned char *in, unsigned int inlen,
                               const unsigned char *protos, size_t protos_len, zlv_uint_t debug);

// One "shared:name:size" argument: the zone of that name and size owned by
// `tag`. ZLV_OK; ZLV_DECLINED when the argument is not of that form (the
// caller says it is invalid); ZLV_ERROR, logged "<what> \"%V\" is too
// small" under eight pages.
zlv_int_t zlv_ssl_shared_zone_conf(zlv_conf_t *cf, zlv_str_t *v, const char *what, void *tag,
                                   zlv_shm_zone_t **zone);

// The arguments of `ssl_session_cache` ("off", "none", "builtin",
// "builtin:N", "shared:name:size") into the module's mode and zone (a zone
// owned by `tag`, with the session cache's init). ZLV_CONF_OK or
// ZLV_CONF_ERROR after "invalid session cache \"%V\"" or "session cache
// \"%V\" is too small".
char *zlv_ssl_session_cache_conf(zlv_conf_t *cf, zlv_int_t *builtin, zlv_shm_zone_t **shm_zone,
                                 void *tag);

// --- the TLS server configuration of every protocol ---
//
// HTTP, mail and stream keep this record inside their own server
// configuration (the member named in their directive tables) and add only
// what is theirs: the directives, the merge and the building of the one
// context per server are written here once.

struct zlv_ssl_srv_conf_t {
    zlv_ssl_t ssl;

    zlv_flag_t prefer_server_ciphers;
    zlv_uint_t protocols;

    zlv_uint_t verify; // off 0, on 1, optional 2, optional_no_ca 3
    zlv_uint_t verify_depth;

    zlv_int_t builtin_session_cache;
    time_t session_timeout;

    zlv_array_t *certificates;
    zlv_array_t *certificate_keys;

    // Compiled names (the protocol's complex values), only when a name
    // holds variables.
    zlv_array_t *certificate_values;
    zlv_array_t *certificate_key_values;

    zlv_str_t dhparam;
    zlv_str_t ecdh_curve;
    zlv_str_t client_certificate;
    zlv_str_t trusted_certificate;
    zlv_str_t crl;
    zlv_str_t ciphers;

    zlv_array_t *passwords;
    zlv_array_t *conf_commands;

    zlv_shm_zone_t *shm_zone;

    zlv_flag_t session_tickets;
    zlv_array_t *session_ticket_keys;

    // Client certificate status checks and stapling (where the protocol
    // has their directives; elsewhere they merge to off).
    zlv_uint_t ocsp;
    zlv_str_t ocsp_responder;
    zlv_shm_zone_t *ocsp_cache_zone;

    zlv_flag_t stapling;
    zlv_flag_t stapling_verify;
    zlv_str_t stapling_file;
    zlv_str_t stapling_responder;

    // A `listen ... ssl` of this server and where it stands, for messages.
    zlv_uint_t listen;
    u_char *file;
    zlv_uint_t line;
};

// What the protocol adds to the building of a context.
struct zlv_ssl_srv_hooks_t {
    const char *session_context; // "HTTP", "MAIL", "STREAM"
    void *data;                  // the library context's own data
    int (*servername)(SSL *ssl_conn, int *ad, void *arg);
    SSL_CTX_alpn_select_cb_func alpn;
    void *alpn_arg;

    // Certificate names with variables: tell them, compile them (into
    // `out`, n values ending in a zero byte) and load them per handshake.
    bool (*has_variables)(zlv_str_t *name);
    zlv_int_t (*compile)(zlv_conf_t *cf, zlv_array_t *names, zlv_uint_t n, zlv_array_t **out);
    int (*certificate)(SSL *ssl_conn, void *arg);
    void *certificate_arg;

    // Trusted certificates and revocation lists also without verification.
    bool trusted_always;

    // Steps of the protocol's own, before the configuration commands.
    zlv_int_t (*more)(zlv_conf_t *cf, void *data);
};

#define ZLV_SSL_SRV_SLOT(type, member, field) \
    (offsetof(type, member) + offsetof(zlv_ssl_srv_conf_t, field))

// A `*_ssl_password_file` directive into *passwords: "is duplicate" when
// set, else the file read at once. ZLV_CONF_OK or an error text.
char *zlv_ssl_password_file(zlv_conf_t *cf, zlv_array_t **passwords);
char *zlv_ssl_srv_password_file(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
char *zlv_ssl_srv_session_cache(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
extern zlv_conf_post_t zlv_ssl_conf_command_post;

// The directives every TLS server module has: `flags` are its contexts,
// `off` its configuration offset, the record lies at `member` of `type`,
// `tag` owns the session cache zones.
#define ZLV_SSL_SRV_COMMANDS(flags, off, type, member, tag)                                      \
    {zlv_string("ssl_certificate"),                                                              \
     (flags) | ZLV_CONF_TAKE1,                                                                   \
     zlv_conf_set_str_array_slot,                                                                \
     off,                                                                                        \
     ZLV_SSL_SRV_SLOT(type, member, certificates),                                               \
     nullptr},                                                                                   \
        {zlv_string("ssl_certificate_key"),                                                      \
         (flags) | ZLV_CONF_TAKE1,                                                               \
         zlv_conf_set_str_array_slot,                                                            \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, certificate_keys),                                       \
         nullptr},                                                                               \
        {zlv_string("ssl_password_file"), (flags) | ZLV_CONF_TAKE1,                              \
         zlv_ssl_srv_password_file,       off,                                                   \
         offsetof(type, member),          nullptr},                                              \
        {zlv_string("ssl_dhparam"),                                                              \
         (flags) | ZLV_CONF_TAKE1,                                                               \
         zlv_conf_set_str_slot,                                                                  \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, dhparam),                                                \
         nullptr},                                                                               \
        {zlv_string("ssl_ecdh_curve"),                                                           \
         (flags) | ZLV_CONF_TAKE1,                                                               \
         zlv_conf_set_str_slot,                                                                  \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, ecdh_curve),                                             \
         nullptr},                                                                               \
        {zlv_string("ssl_protocols"),                                                            \
         (flags) | ZLV_CONF_1MORE,                                                               \
         zlv_conf_set_bitmask_slot,                                                              \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, protocols),                                              \
         zlv_ssl_protocol_words},                                                                \
        {zlv_string("ssl_ciphers"),                                                              \
         (flags) | ZLV_CONF_TAKE1,                                                               \
         zlv_conf_set_str_slot,                                                                  \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, ciphers),                                                \
         nullptr},                                                                               \
        {zlv_string("ssl_verify_client"),                                                        \
         (flags) | ZLV_CONF_TAKE1,                                                               \
         zlv_conf_set_enum_slot,                                                                 \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, verify),                                                 \
         zlv_ssl_verify_words},                                                                  \
        {zlv_string("ssl_verify_depth"),                                                         \
         (flags) | ZLV_CONF_TAKE1,                                                               \
         zlv_conf_set_num_slot,                                                                  \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, verify_depth),                                           \
         nullptr},                                                                               \
        {zlv_string("ssl_client_certificate"),                                                   \
         (flags) | ZLV_CONF_TAKE1,                                                               \
         zlv_conf_set_str_slot,                                                                  \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, client_certificate),                                     \
         nullptr},                                                                               \
        {zlv_string("ssl_trusted_certificate"),                                                  \
         (flags) | ZLV_CONF_TAKE1,                                                               \
         zlv_conf_set_str_slot,                                                                  \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, trusted_certificate),                                    \
         nullptr},                                                                               \
        {zlv_string("ssl_prefer_server_ciphers"),                                                \
         (flags) | ZLV_CONF_FLAG,                                                                \
         zlv_conf_set_flag_slot,                                                                 \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, prefer_server_ciphers),                                  \
         nullptr},                                                                               \
        {zlv_string("ssl_session_cache"), (flags) | ZLV_CONF_TAKE12,                             \
         zlv_ssl_srv_session_cache,       off,                                                   \
         offsetof(type, member),          (void *) (tag)},                                       \
        {zlv_string("ssl_session_tickets"),                                                      \
         (flags) | ZLV_CONF_FLAG,                                                                \
         zlv_conf_set_flag_slot,                                                                 \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, session_tickets),                                        \
         nullptr},                                                                               \
        {zlv_string("ssl_session_ticket_key"),                                                   \
         (flags) | ZLV_CONF_TAKE1,                                                               \
         zlv_conf_set_str_array_slot,                                                            \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, session_ticket_keys),                                    \
         nullptr},                                                                               \
        {zlv_string("ssl_session_timeout"),                                                      \
         (flags) | ZLV_CONF_TAKE1,                                                               \
         zlv_conf_set_sec_slot,                                                                  \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, session_timeout),                                        \
         nullptr},                                                                               \
        {zlv_string("ssl_crl"),                                                                  \
         (flags) | ZLV_CONF_TAKE1,                                                               \
         zlv_conf_set_str_slot,                                                                  \
         off,                                                                                    \
         ZLV_SSL_SRV_SLOT(type, member, crl),                                                    \
         nullptr},                                                                               \
    {                                                                                            \
        zlv_string("ssl_conf_command"), (flags) | ZLV_CONF_TAKE2, zlv_conf_set_keyval_slot, off, \
            ZLV_SSL_SRV_SLOT(type, member, conf_commands), &zlv_ssl_conf_command_post            \
    }

// Every settable word and pointer at its unset marker (the record itself
// comes zeroed from its module's create hook).
void zlv_ssl_srv_conf_init(zlv_ssl_srv_conf_t *conf);

// The server's settings from its parent's, with the defaults of all
// protocols; the context's log is the configuration's.
void zlv_ssl_srv_conf_merge(zlv_conf_t *cf, zlv_ssl_srv_conf_t *conf, zlv_ssl_srv_conf_t *prev);

// A server that needs TLS because of `mode` ("listen ... ssl",
// "starttls") must have certificates and a key for each: ZLV_OK or
// ZLV_ERROR after the message naming the directive's file and line.
zlv_int_t zlv_ssl_srv_conf_need_certificates(zlv_conf_t *cf, zlv_ssl_srv_conf_t *conf,
                                             const char *mode);

// The server's context from its merged settings: ZLV_OK or ZLV_ERROR
// (the failing step has logged why).
zlv_int_t zlv_ssl_srv_conf_context(zlv_conf_t *cf, zlv_ssl_srv_conf_t *conf,
                                   const zlv_ssl_srv_hooks_t *hooks);

// The client-certificate check after a handshake under `verify`: ZLV_OK;
// ZLV_ERROR when verification failed (optional_no_ca lets self-signed and
// unknown-issuer chains through); ZLV_DECLINED when "on" and the client
// sent none. Both refusals are logged at info and drop the session from
// the cache, so that it cannot be resumed.
zlv_int_t zlv_ssl_srv_verify_client(zlv_connection_t *c, zlv_uint_t verify);
