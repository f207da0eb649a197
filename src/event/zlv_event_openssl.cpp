// zlv_event_openssl.cpp -- the configuration-time half of the TLS layer:
// library start, contexts (protocols, certificates and keys, ciphers,
// verification, revocation, key exchange, library commands), pass-phrase
// files, the one error-logging routine and the "openssl" core module.
//
// Subtle: certificates loaded into a context are kept on a list hung on the
// context (newest first) so that later steps (session id context, stapling)
// can walk them; the list owns one reference to each and is released by
// zlv_ssl_cleanup_ctx. Pass phrases are wiped from memory whenever the pool
// holding them goes.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "event/zlv_event_openssl.h"

#include "core/zlv_file.h"
#include "core/zlv_module.h"
#include "core/zlv_string.h"
#include "os/zlv_files.h"

#include <openssl/conf.h>
#include <openssl/engine.h>
#include <openssl/pem.h>
#include <openssl/store.h>
#include <openssl/ui.h>

#include <cstdarg>
#include <cstdlib>

// OpenSSL hands out these slot numbers in zlv_ssl_init, which must run before a context is
// created: until then all ten are zero and would name the same slot. Numbers are counted
// separately for each object class, so an index is valid only on the class it was requested for:
// this one on SSL, the next six on SSL_CTX, the last three on X509.
int zlv_ssl_connection_index;
// Holds the `data` pointer given to zlv_ssl_create. OpenSSL stores the bare pointer and does not
// free it.
int zlv_ssl_server_conf_index;
// Holds the shared zone, and is filled only when zlv_ssl_session_cache is given one.
int zlv_ssl_session_cache_index;
int zlv_ssl_ticket_keys_index;
int zlv_ssl_ocsp_index;
// CA names read by zlv_ssl_trusted_certificate. They count in the session id context but are not
// announced to clients. OpenSSL does not own the list, so zlv_ssl_cleanup_ctx has to free it.
int zlv_ssl_trusted_list_index;
// Head of the certificate list. It stays null when no certificate was loaded at configuration
// time, and zlv_ssl_session_id_context then digests the certificate names instead.
int zlv_ssl_certificate_index;
// The link to the certificate loaded before this one; null on the oldest.
int zlv_ssl_next_certificate_index;
// Points at the name the certificate was loaded from. The string is not copied, so it must live at
// least as long as the certificate.
int zlv_ssl_certificate_name_index;
int zlv_ssl_stapling_index;

namespace {

void *zlv_openssl_create_conf(zlv_cycle_t *cycle);
char *zlv_openssl_engine(zlv_conf_t *cf, zlv_command_t *cmd, void *conf);
void zlv_openssl_exit_master(zlv_cycle_t *cycle);
void zlv_openssl_exit_thread(zlv_cycle_t *cycle);

zlv_command_t zlv_openssl_commands[] = {

    {zlv_string("ssl_engine"), ZLV_MAIN_CONF | ZLV_DIRECT_CONF | ZLV_CONF_TAKE1, zlv_openssl_engine,
     0, 0, nullptr},

    zlv_null_command};

zlv_core_module_t zlv_openssl_module_ctx = {
    zlv_string("openssl"),
    zlv_openssl_create_conf,
    nullptr,
};

// Compares the length first, so a value shorter than the prefix is never read past its end. A
// value that is just the prefix also matches and leaves an empty remainder: "data:" alone yields
// zero bytes of PEM text.
bool
zlv_str_starts(const zlv_str_t *s, const char *prefix)
{
    size_t n = zlv_strlen(prefix);
    return s->len >= n && zlv_strncmp(s->data, prefix, n) == 0;
}

} // namespace

zlv_module_t zlv_openssl_module = {
    ZLV_MODULE_V1,
    &zlv_openssl_module_ctx,
    zlv_openssl_commands,
    ZLV_CORE_MODULE,
    nullptr, // init_master
    nullptr, // init_module
    nullptr, // init_process
    nullptr, // init_thread
    zlv_openssl_exit_thread,
    nullptr, // exit_process
    zlv_openssl_exit_master,
    ZLV_MODULE_V1_PADDING,
};

// ---------------------------------------------------------------------------
// Error logging

void
zlv_ssl_error(zlv_uint_t level, zlv_log_t *log, zlv_err_t err, const char *fmt, ...)
{
    // The message is built in a fixed buffer, so nothing here can fail for lack of memory; text
    // that does not fit is cut. `last` is the final byte, kept back for the terminating zero that
    // the OpenSSL and copy calls write, which is why the sizes passed below are (last - p) + 1.
    u_char errstr[1024];
    u_char *last = errstr + sizeof(errstr) - 1;

    va_list args;
    va_start(args, fmt);
    u_char *p = zlv_vslprintf(errstr, last, fmt, args);
    va_end(args);

    // With an empty OpenSSL queue the message is logged as it stands. Otherwise the queued errors
    // follow it, oldest first, as in "SSL_CTX_new() failed (SSL: error:...)".
    if (ERR_peek_error()) {
        p = zlv_cpystrn(p, (u_char *) " (SSL:", (size_t) (last - p) + 1);

        for (;;) {
            const char *data;
            int flags;
            // Takes the oldest entry off the queue. Draining it completely matters because the
            // queue belongs to the thread: a leftover entry would be attached to the next,
            // unrelated failure logged here.
            unsigned long n = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
            if (n == 0) {
                break;
            }

            // Every error leaves the queue, also those that no longer fit.
            if (last - p < 2) {
                continue;
            }

            *p++ = ' ';
            // Writes a terminated string, cut to the space left, but does not report its length;
            // the loop below moves p to its end.
            ERR_error_string_n(n, (char *) p, (size_t) (last - p) + 1);
            while (p < last && *p) {
                p++;
            }

            // The extra data of an entry is readable text only when ERR_TXT_STRING is set, so the
            // flag is tested before it is printed.
            if (p < last && *data && (flags & ERR_TXT_STRING)) {
                *p++ = ':';
                p = zlv_cpystrn(p, (u_char *) data, (size_t) (last - p) + 1);
            }
        }

        if (p < last) {
            *p++ = ')';
        }
    }

    // The finished text goes in as an argument with an explicit length. Used as the format itself,
    // a percent sign in a file name or an OpenSSL string would be taken for a conversion.
    zlv_log_error(level, log, err, "%*s", (size_t) (p - errstr), errstr);
}

// ---------------------------------------------------------------------------
// Library start

zlv_int_t
zlv_ssl_init(zlv_log_t *log)
{
    // A library configuration file is read only when the OPENSSL_CONF variable is set. Without it
    // the load is switched off explicitly, so the library's built-in default path is not
    // consulted.
    const char *conf = getenv("OPENSSL_CONF");

    OPENSSL_INIT_SETTINGS *init = OPENSSL_INIT_new();
    if (init == nullptr) {
        zlv_ssl_error(ZLV_LOG_ALERT, log, 0, "OPENSSL_INIT_new() failed");
        return ZLV_ERROR;
    }

    // The application name picks the section of the configuration file that applies, so it must be
    // in the settings before OPENSSL_init_ssl reads the file.
    if (OPENSSL_INIT_set_config_appname(init, "zelva") == 0) {
        zlv_ssl_error(ZLV_LOG_ALERT, log, 0, "OPENSSL_INIT_set_config_appname() failed");
        OPENSSL_INIT_free(init);
        return ZLV_ERROR;
    }

    uint64_t opts = conf ? OPENSSL_INIT_LOAD_CONFIG : OPENSSL_INIT_NO_LOAD_CONFIG;

    if (OPENSSL_init_ssl(opts, init) == 0) {
        zlv_ssl_error(ZLV_LOG_ALERT, log, 0, "OPENSSL_init_ssl() failed");
        OPENSSL_INIT_free(init);
        return ZLV_ERROR;
    }

    OPENSSL_INIT_free(init);
    // Start-up can succeed and still leave entries in the queue; they would otherwise show up in
    // the first error logged later.
    ERR_clear_error();

    zlv_ssl_connection_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    if (zlv_ssl_connection_index == -1) {
        zlv_ssl_error(ZLV_LOG_ALERT, log, 0, "SSL_get_ex_new_index() failed");
        return ZLV_ERROR;
    }

    // OpenSSL returns -1 when no index can be had. Failing the start here keeps that value from
    // being used as a slot number later.
    int *ctx_indexes[] = {&zlv_ssl_server_conf_index,  &zlv_ssl_session_cache_index,
                          &zlv_ssl_ticket_keys_index,  &zlv_ssl_ocsp_index,
                          &zlv_ssl_trusted_list_index, &zlv_ssl_certificate_index};
    for (int *idx : ctx_indexes) {
        *idx = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        if (*idx == -1) {
            zlv_ssl_error(ZLV_LOG_ALERT, log, 0, "SSL_CTX_get_ex_new_index() failed");
            return ZLV_ERROR;
        }
    }

    int *cert_indexes[] = {&zlv_ssl_next_certificate_index, &zlv_ssl_certificate_name_index,
                           &zlv_ssl_stapling_index};
    for (int *idx : cert_indexes) {
        *idx = X509_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
        if (*idx == -1) {
            zlv_ssl_error(ZLV_LOG_ALERT, log, 0, "X509_get_ex_new_index() failed");
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// Contexts

zlv_int_t
zlv_ssl_create(zlv_ssl_t *ssl, zlv_uint_t protocols, void *data)
{
    // TLS_method() negotiates any version the library supports and serves both clients and
    // servers; the options below then narrow it to `protocols`.
    ssl->ctx = SSL_CTX_new(TLS_method());
    if (ssl->ctx == nullptr) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_new() failed");
        return ZLV_ERROR;
    }

    // The certificate slot starts as null, the end mark of the list that zlv_ssl_certificate
    // builds by prepending.
    if (SSL_CTX_set_ex_data(ssl->ctx, zlv_ssl_server_conf_index, data) == 0
        || SSL_CTX_set_ex_data(ssl->ctx, zlv_ssl_certificate_index, nullptr) == 0)
    {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_set_ex_data() failed");
        return ZLV_ERROR;
    }

    ssl->buffer_size = ZLV_SSL_BUFSIZE;

    SSL_CTX *ctx = ssl->ctx;

    SSL_CTX_set_options(ctx, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);

    // SSLv2 has no option in this library: its bit is accepted and ignored.
    SSL_CTX_clear_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1);
    if (!(protocols & ZLV_SSL_SSLv3)) {
        SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3);
    }
    if (!(protocols & ZLV_SSL_TLSv1)) {
        SSL_CTX_set_options(ctx, SSL_OP_NO_TLSv1);
    }

    // Each version is first cleared and then forbidden if its bit is missing, so the result
    // depends on `protocols` alone and not on defaults the context started with. With only the
    // TLSv1_2 and TLSv1_3 bits given, SSLv3, TLSv1 and TLSv1_1 end up forbidden and the other two
    // stay open.
    struct {
        uint64_t op;
        zlv_uint_t bit;
    } versions[] = {
        {SSL_OP_NO_TLSv1_1, ZLV_SSL_TLSv1_1},
        {SSL_OP_NO_TLSv1_2, ZLV_SSL_TLSv1_2},
        {SSL_OP_NO_TLSv1_3, ZLV_SSL_TLSv1_3},
    };
    for (auto &v : versions) {
        SSL_CTX_clear_options(ctx, v.op);
        if (!(protocols & v.bit)) {
            SSL_CTX_set_options(ctx, v.op);
        }
    }

    // The range is opened as wide as it goes, zero meaning the lowest version supported, so that
    // the per-version options above are what decides. The second pair overrides the first and
    // leaves TLS 1.3 as the upper end. A narrower range taken from a library configuration file
    // would otherwise still apply.
    SSL_CTX_set_min_proto_version(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_min_proto_version(ctx, 0);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);

    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
    // With this protection on, OpenSSL makes TLS 1.3 sessions single-use when early data is
    // enabled, which needs a server-side session cache. Turned off, a ticket can be used without
    // such a lookup.
    SSL_CTX_set_options(ctx, SSL_OP_NO_ANTI_REPLAY);
    // A peer that closes the TCP connection without sending close_notify is then reported as an
    // ordinary end of data instead of a protocol error.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

    // Idle connections give their read and write buffers back, which saves memory when many are
    // kept open.
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    // Without this mode OpenSSL would fill in a missing chain from the trusted store. With it, a
    // peer is sent just the chain that came with the certificate.
    SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
    // Lets the library read more than one record's worth from the socket at a time. Bytes may then
    // wait inside OpenSSL while the socket itself shows nothing to read.
    SSL_CTX_set_read_ahead(ctx, 1);

    SSL_CTX_set_info_callback(ctx, zlv_ssl_state_info_cb);

    return ZLV_OK;
}

namespace {

// The PEM text of a certificate or key value: after "data:" the value
// itself, else the file it names (relative to the configuration prefix,
// and made absolute in place). NULL with *err set on failure; NULL with
// *err NULL when the name could not be made absolute.
BIO *
zlv_ssl_open_pem(zlv_pool_t *pool, const char **err, zlv_str_t *value)
{
    if (zlv_str_starts(value, "data:")) {
        // The BIO reads straight from the value's memory without copying it, so the value must
        // outlive the BIO. The prefix is 5 bytes: a value of 105 bytes gives 100 bytes of PEM
        // text.
        BIO *bio = BIO_new_mem_buf(value->data + sizeof("data:") - 1,
                                   (int) (value->len - (sizeof("data:") - 1)));
        if (bio == nullptr) {
            *err = "BIO_new_mem_buf() failed";
        }

        return bio;
    }

    if (zlv_get_full_name(pool, (zlv_str_t *) &zlv_cycle->conf_prefix, value) != ZLV_OK) {
        return nullptr;
    }

    BIO *bio = BIO_new_file((char *) value->data, "r");
    if (bio == nullptr) {
        *err = "BIO_new_file() failed";
    }

    return bio;
}

// The certificate and its chain named by `cert`: "store:" URIs, "data:" PEM
// text or a file. NULL with *err set on failure; NULL with *err NULL when
// the name could not be made absolute.
X509 *
zlv_ssl_load_cert_chain(zlv_pool_t *pool, const char **err, zlv_str_t *cert,
                        STACK_OF(X509) * *chain)
{
    *err = nullptr;

    if (zlv_str_starts(cert, "store:")) {
        // UI_null() never prompts, so a store that wants a pass phrase for a certificate fails
        // instead of waiting at a terminal.
        OSSL_STORE_CTX *store = OSSL_STORE_open((char *) cert->data + sizeof("store:") - 1,
                                                UI_null(), nullptr, nullptr, nullptr);
        if (store == nullptr) {
            *err = "OSSL_STORE_open() failed";
            return nullptr;
        }

        // Restricts the store to certificates, so that keys or other objects under the same URI
        // are skipped.
        if (OSSL_STORE_expect(store, OSSL_STORE_INFO_CERT) == 0) {
            OSSL_STORE_close(store);
            *err = "OSSL_STORE_expect() failed";
            return nullptr;
        }

        X509 *x509 = nullptr;
        *chain = nullptr;

        while (!OSSL_STORE_eof(store)) {
            OSSL_STORE_INFO *info = OSSL_STORE_load(store);
            // A null result may mean the end, an object that was filtered out or one that could
            // not be read. The loop goes on until the store reports its end, and the errors are
            // dropped because only finding no certificate at all counts as failure.
            if (info == nullptr) {
                ERR_clear_error();
                continue;
            }

            X509 *temp = OSSL_STORE_INFO_get1_CERT(info);
            OSSL_STORE_INFO_free(info);
            if (temp == nullptr) {
                *err = "OSSL_STORE_INFO_get1_CERT() failed";
                goto store_failed;
            }

            // The first certificate is the one to present; the later ones become its chain in the
            // order the store yields them.
            if (x509 == nullptr) {
                x509 = temp;
                continue;
            }

            if (*chain == nullptr) {
                *chain = sk_X509_new_null();
                if (*chain == nullptr) {
                    X509_free(temp);
                    *err = "sk_X509_new_null() failed";
                    goto store_failed;
                }
            }

            if (sk_X509_push(*chain, temp) == 0) {
                X509_free(temp);
                *err = "sk_X509_push() failed";
                goto store_failed;
            }
        }

        OSSL_STORE_close(store);

        // Reaching the end without a certificate is a failure of its own, since the skipped loads
        // above have left no message.
        if (x509 == nullptr) {
            *err = "OSSL_STORE_load() failed";
            return nullptr;
        }
        if (*chain == nullptr) {
            *chain = sk_X509_new_null();
        }
        return x509;

    // Releases everything gathered so far. Both the certificate and the chain may still be null
    // here, which the OpenSSL free calls accept.
    store_failed:
        OSSL_STORE_close(store);
        X509_free(x509);
        sk_X509_pop_free(*chain, X509_free);
        *chain = nullptr;
        return nullptr;
    }

    BIO *bio = zlv_ssl_open_pem(pool, err, cert);
    if (bio == nullptr) {
        return nullptr;
    }

    // The file must begin with the certificate to present, followed by its issuers. A file holding
    // leaf, intermediate and root gives x509 = leaf and a chain of intermediate and root. This
    // variant of the call also accepts the "TRUSTED CERTIFICATE" form.
    X509 *x509 = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
    if (x509 == nullptr) {
        *err = "PEM_read_bio_X509_AUX() failed";
        BIO_free(bio);
        return nullptr;
    }

    *chain = sk_X509_new_null();
    if (*chain == nullptr) {
        *err = "sk_X509_new_null() failed";
        BIO_free(bio);
        X509_free(x509);
        return nullptr;
    }

    for (;;) {
        X509 *temp = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        if (temp == nullptr) {
            // Null means both "no more certificates" and "broken certificate", and only the last
            // queued error tells them apart. A missing start line is the normal end and is cleared
            // from the queue; anything else rejects the whole file, so a damaged chain is not used
            // in part.
            unsigned long n = ERR_peek_last_error();

            if (ERR_GET_LIB(n) == ERR_LIB_PEM && ERR_GET_REASON(n) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                break;
            }

            BIO_free(bio);
            X509_free(x509);
            sk_X509_pop_free(*chain, X509_free);
            *chain = nullptr;
            *err = "PEM_read_bio_X509() failed";
            return nullptr;
        }

        if (sk_X509_push(*chain, temp) == 0) {
            BIO_free(bio);
            X509_free(x509);
            X509_free(temp);
            sk_X509_pop_free(*chain, X509_free);
            *chain = nullptr;
            *err = "sk_X509_push() failed";
            return nullptr;
        }
    }

    BIO_free(bio);
    return x509;
}

// Gets a private key from an engine, a store, inline "data:" text or a file, chosen by the prefix.
// Pass phrases are tried in list order; engine keys do not use them. The caller owns the returned
// reference. On failure the result is null, with *err left null when the name could not be made
// absolute.
EVP_PKEY *
zlv_ssl_load_private_key(zlv_pool_t *pool, const char **err, zlv_str_t *key, zlv_array_t *passwords)
{
    *err = nullptr;

    if (zlv_str_starts(key, "engine:")) {
        // The form is "engine:id:key". For "engine:foo:bar", p points at "foo:bar" and `last` at
        // the colon after foo. Later colons stay part of the key name.
        u_char *p = key->data + sizeof("engine:") - 1;
        u_char *last = (u_char *) zlv_strchr(p, ':');
        if (last == nullptr) {
            *err = "invalid syntax";
            return nullptr;
        }

        *last = '\0';
        // The colon is replaced by a zero just for this call, so that the engine id reads as a
        // string of its own. It is put back at once because the caller's value shares these bytes
        // and they are printed in the error message.
        ENGINE *engine = ENGINE_by_id((char *) p);
        *last++ = ':';

        if (engine == nullptr) {
            *err = "ENGINE_by_id() failed";
            return nullptr;
        }

        EVP_PKEY *pkey = ENGINE_load_private_key(engine, (char *) last, nullptr, nullptr);
        ENGINE_free(engine);
        if (pkey == nullptr) {
            *err = "ENGINE_load_private_key() failed";
        }
        return pkey;
    }

    zlv_uint_t tries = passwords ? passwords->nelts : 1;
    zlv_str_t *pwd = passwords ? (zlv_str_t *) passwords->elts : nullptr;

    if (zlv_str_starts(key, "store:")) {
        for (;;) {
            UI_METHOD *method = nullptr;
            if (pwd) {
                // Adapts the PEM-style callback to the interface that stores use; `pwd`, passed to
                // OSSL_STORE_open, reaches it as its user data.
                method = UI_UTIL_wrap_read_pem_callback(zlv_ssl_password_callback, 0);
                if (method == nullptr) {
                    *err = "UI_UTIL_wrap_read_pem_callback() failed";
                    return nullptr;
                }
            }

            // The pass phrase is fixed when the store is opened, so every further attempt opens
            // the store anew. Without a pass phrase the default method may ask for one at the
            // terminal.
            OSSL_STORE_CTX *store =
                OSSL_STORE_open((char *) key->data + sizeof("store:") - 1,
                                method ? method : UI_get_default_method(), pwd, nullptr, nullptr);
            if (store == nullptr) {
                UI_destroy_method(method);
                *err = "OSSL_STORE_open() failed";
                return nullptr;
            }

            if (OSSL_STORE_expect(store, OSSL_STORE_INFO_PKEY) == 0) {
                OSSL_STORE_close(store);
                UI_destroy_method(method);
                *err = "OSSL_STORE_expect() failed";
                return nullptr;
            }

            OSSL_STORE_INFO *info = nullptr;
            // Loading continues past null results until an object turns up or the store ends; a
            // wrong pass phrase typically shows up as the latter.
            while (!OSSL_STORE_eof(store)) {
                info = OSSL_STORE_load(store);
                if (info) {
                    break;
                }
            }

            if (info) {
                EVP_PKEY *pkey = OSSL_STORE_INFO_get1_PKEY(info);
                OSSL_STORE_INFO_free(info);
                // The store goes first and the method after it, since the store may use the method
                // for as long as it is open.
                OSSL_STORE_close(store);
                UI_destroy_method(method);
                if (pkey == nullptr) {
                    *err = "OSSL_STORE_INFO_get1_PKEY() failed";
                }
                return pkey;
            }

            OSSL_STORE_close(store);
            UI_destroy_method(method);

            if (--tries == 0) {
                *err = "OSSL_STORE_load() failed";
                return nullptr;
            }

            ERR_clear_error();
            pwd++;
        }
    }

    // The same BIO serves all attempts, as both kinds, memory and file, can be rewound.
    BIO *bio = zlv_ssl_open_pem(pool, err, key);
    if (bio == nullptr) {
        return nullptr;
    }

    for (;;) {
        // A null callback makes OpenSSL fall back to its own prompt for an encrypted key; an
        // unencrypted key needs neither.
        EVP_PKEY *pkey =
            PEM_read_bio_PrivateKey(bio, nullptr, pwd ? zlv_ssl_password_callback : nullptr, pwd);
        if (pkey != nullptr) {
            BIO_free(bio);
            return pkey;
        }

        if (--tries == 0) {
            break;
        }

        // The failed attempt has read past the key, so the text is rewound before the next pass
        // phrase; otherwise that one would meet only the end of the text. The queue is cleared so
        // that a later success leaves no stale error behind.
        ERR_clear_error();
        (void) BIO_reset(bio);
        pwd++;
    }

    BIO_free(bio);
    *err = "PEM_read_bio_PrivateKey() failed";
    return nullptr;
}

} // namespace

// Called by OpenSSL when it meets an encrypted key. It copies one pass phrase into buf, without a
// terminating zero, and returns its length; zlv_ssl_load_private_key chooses which one by passing
// the array element as userdata. Zero means that there is none.
int
zlv_ssl_password_callback(char *buf, int size, int rwflag, void *userdata)
{
    auto *pwd = (zlv_str_t *) userdata;

    // A nonzero rwflag asks for a pass phrase to encrypt with, which the loading code here never
    // needs.
    if (rwflag) {
        zlv_log_error(ZLV_LOG_ALERT, zlv_cycle->log, 0,
                      "zlv_ssl_password_callback() is called for encryption");
        return 0;
    }

    if (pwd == nullptr) {
        return 0;
    }

    // Only as much as fits is handed over. A pass phrase of 2000 bytes with a size of 1024 is cut
    // to 1024 bytes, so the key will most likely not decrypt; the log line explains why.
    if (pwd->len > (size_t) size) {
        zlv_log_error(ZLV_LOG_ERR, zlv_cycle->log, 0, "password is truncated to %d bytes", size);
    } else {
        size = (int) pwd->len;
    }

    zlv_memcpy(buf, pwd->data, size);

    return size;
}

// Certificates and keys are matched by position, so `keys` must hold at least as many entries as
// `certs`. The first failure stops the loop, and pairs loaded before it stay in the context.
zlv_int_t
zlv_ssl_certificates(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_array_t *certs, zlv_array_t *keys,
                     zlv_array_t *passwords)
{
    if (certs == nullptr) {
        return ZLV_OK;
    }

    auto *cert = (zlv_str_t *) certs->elts;
    auto *key = (zlv_str_t *) keys->elts;

    for (zlv_uint_t i = 0; i < certs->nelts; i++) {
        if (zlv_ssl_certificate(cf, ssl, &cert[i], &key[i], passwords) != ZLV_OK) {
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

// Adds one certificate with its chain and key to the context. It may be called repeatedly for
// different key types, such as RSA and ECDSA; OpenSSL keeps one certificate per type and the last
// one loaded wins. The order matters: the chain and the key attach to the certificate set just
// before them.
zlv_int_t
zlv_ssl_certificate(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *cert, zlv_str_t *key,
                    zlv_array_t *passwords)
{
    // The loaders make names absolute in place: work on copies.
    zlv_str_t cname = *cert, kname = *key;
    STACK_OF(X509) *chain = nullptr;
    const char *err;

    X509 *x509 = zlv_ssl_load_cert_chain(cf->pool, &err, &cname, &chain);
    if (x509 == nullptr) {
        if (err != nullptr) {
            zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "cannot load certificate \"%s\": %s",
                          cname.data, err);
        }
        return ZLV_ERROR;
    }

    // The context takes a reference of its own, so ours remains and is later passed to the
    // certificate list.
    if (SSL_CTX_use_certificate(ssl->ctx, x509) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_use_certificate(\"%s\") failed",
                      cname.data);
        X509_free(x509);
        sk_X509_pop_free(chain, X509_free);
        return ZLV_ERROR;
    }

    // Only the pointer is stored, so cname.data has to come from memory that lasts as long as the
    // certificate, here the caller's value or cf->pool.
    if (X509_set_ex_data(x509, zlv_ssl_certificate_name_index, cname.data) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "X509_set_ex_data() failed");
        X509_free(x509);
        sk_X509_pop_free(chain, X509_free);
        return ZLV_ERROR;
    }

    // Prepends to the list: the new certificate first points at the old head and then becomes the
    // head. If the second step fails the old list is still intact, so x509 can be freed.
    if (X509_set_ex_data(x509, zlv_ssl_next_certificate_index,
                         SSL_CTX_get_ex_data(ssl->ctx, zlv_ssl_certificate_index))
            == 0
        || SSL_CTX_set_ex_data(ssl->ctx, zlv_ssl_certificate_index, x509) == 0)
    {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_set_ex_data() failed");
        X509_free(x509);
        sk_X509_pop_free(chain, X509_free);
        return ZLV_ERROR;
    }

    // From here the list holds the reference to x509.

    if (SSL_CTX_set0_chain(ssl->ctx, chain) == 0) {
        // On success this call takes the chain over without adding a reference, so the chain must
        // be freed here only when it fails.
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_set0_chain(\"%s\") failed", cname.data);
        sk_X509_pop_free(chain, X509_free);
        return ZLV_ERROR;
    }

    EVP_PKEY *pkey = zlv_ssl_load_private_key(cf->pool, &err, &kname, passwords);
    if (pkey == nullptr) {
        if (err != nullptr) {
            zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "cannot load certificate key \"%s\": %s",
                          kname.data, err);
        }
        return ZLV_ERROR;
    }

    // OpenSSL also checks that the key belongs to the certificate already loaded, so a mismatched
    // pair fails here and not in a handshake.
    if (SSL_CTX_use_PrivateKey(ssl->ctx, pkey) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_use_PrivateKey(\"%s\") failed",
                      kname.data);
        EVP_PKEY_free(pkey);
        return ZLV_ERROR;
    }

    // The context holds its own reference by now.
    EVP_PKEY_free(pkey);

    return ZLV_OK;
}

// The per-connection counterpart of zlv_ssl_certificate, for names known only once a client has
// connected. It sets the pair on this SSL object alone, allocates from the given pool and logs at
// "error", as a failure concerns one connection and not the configuration.
zlv_int_t
zlv_ssl_connection_certificate(zlv_connection_t *c, zlv_pool_t *pool, zlv_str_t *cert,
                               zlv_str_t *key, zlv_array_t *passwords)
{
    zlv_str_t cname = *cert, kname = *key;
    STACK_OF(X509) *chain = nullptr;
    const char *err;

    X509 *x509 = zlv_ssl_load_cert_chain(pool, &err, &cname, &chain);
    if (x509 == nullptr) {
        if (err != nullptr) {
            zlv_ssl_error(ZLV_LOG_ERR, c->log, 0, "cannot load certificate \"%s\": %s", cname.data,
                          err);
        }
        return ZLV_ERROR;
    }

    SSL *s = c->ssl->lib_conn;

    if (SSL_use_certificate(s, x509) == 0) {
        zlv_ssl_error(ZLV_LOG_ERR, c->log, 0, "SSL_use_certificate(\"%s\") failed", cname.data);
        X509_free(x509);
        sk_X509_pop_free(chain, X509_free);
        return ZLV_ERROR;
    }

    // SSL_use_certificate took its own reference, and no list is kept for a single connection, so
    // ours is dropped at once.
    X509_free(x509);

    if (SSL_set0_chain(s, chain) == 0) {
        zlv_ssl_error(ZLV_LOG_ERR, c->log, 0, "SSL_set0_chain(\"%s\") failed", cname.data);
        sk_X509_pop_free(chain, X509_free);
        return ZLV_ERROR;
    }

    EVP_PKEY *pkey = zlv_ssl_load_private_key(pool, &err, &kname, passwords);
    if (pkey == nullptr) {
        if (err != nullptr) {
            zlv_ssl_error(ZLV_LOG_ERR, c->log, 0, "cannot load certificate key \"%s\": %s",
                          kname.data, err);
        }
        return ZLV_ERROR;
    }

    if (SSL_use_PrivateKey(s, pkey) == 0) {
        zlv_ssl_error(ZLV_LOG_ERR, c->log, 0, "SSL_use_PrivateKey(\"%s\") failed", kname.data);
        EVP_PKEY_free(pkey);
        return ZLV_ERROR;
    }

    EVP_PKEY_free(pkey);

    return ZLV_OK;
}

zlv_int_t
zlv_ssl_ciphers(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *ciphers,
                zlv_uint_t prefer_server_ciphers)
{
    // This list governs TLS 1.2 and older. TLS 1.3 cipher suites are set by a separate OpenSSL
    // call and are not affected.
    if (SSL_CTX_set_cipher_list(ssl->ctx, (char *) ciphers->data) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_set_cipher_list(\"%V\") failed",
                      ciphers);
        return ZLV_ERROR;
    }

    // By default the client's order decides; this option makes the server's list order count.
    if (prefer_server_ciphers) {
        SSL_CTX_set_options(ssl->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    }

    return ZLV_OK;
}

namespace {

int
zlv_ssl_verify_callback(int ok, X509_STORE_CTX *x509_store)
{
    // The verdict is read later from the connection's verify result: a
    // failed verification never stops the handshake by itself.
    auto *s = (SSL *) X509_STORE_CTX_get_ex_data(x509_store, SSL_get_ex_data_X509_STORE_CTX_idx());
    auto *c = s ? (zlv_connection_t *) SSL_get_ex_data(s, zlv_ssl_connection_index) : nullptr;

    // The details are collected only for debug logging. Formatting two names for every certificate
    // of every chain would be wasted work otherwise.
    if (c == nullptr || !(c->log->log_level & ZLV_LOG_DEBUG_EVENT)) {
        return 1;
    }

    // May be null, as some verification errors concern no particular certificate; the log line
    // then shows "(none)".
    X509 *cert = X509_STORE_CTX_get_current_cert(x509_store);
    int err = X509_STORE_CTX_get_error(x509_store);
    int depth = X509_STORE_CTX_get_error_depth(x509_store);

    char *subject = nullptr, *issuer = nullptr;
    if (cert) {
        X509_NAME *sname = X509_get_subject_name(cert);
        X509_NAME *iname = X509_get_issuer_name(cert);
        // Given no buffer, OpenSSL allocates the string, so both are freed after logging. A failed
        // allocation is only logged, since the verdict does not depend on it.
        subject = sname ? X509_NAME_oneline(sname, nullptr, 0) : nullptr;
        issuer = iname ? X509_NAME_oneline(iname, nullptr, 0) : nullptr;
        if ((sname && !subject) || (iname && !issuer)) {
            zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "X509_NAME_oneline() failed");
        }
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0,
                  "verify:%d, error:%d, depth:%d, subject:\"%s\", issuer:\"%s\"", ok, err, depth,
                  subject ? subject : "(none)", issuer ? issuer : "(none)");

    OPENSSL_free(subject);
    OPENSSL_free(issuer);

    return 1;
}

// The name is rewritten in place, so after success the caller's string holds the full path that is
// then opened and shown in messages.
zlv_int_t
zlv_ssl_absolute(zlv_conf_t *cf, zlv_str_t *name)
{
    return zlv_conf_full_name(cf->cycle, name, 1);
}

} // namespace

zlv_int_t
zlv_ssl_client_certificate(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *cert, zlv_int_t depth)
{
    // As a server this asks the client for a certificate but does not insist on one:
    // SSL_VERIFY_FAIL_IF_NO_PEER_CERT is not set. This happens before the empty-name test, so
    // verification can be asked for without a CA file.
    SSL_CTX_set_verify(ssl->ctx, SSL_VERIFY_PEER, zlv_ssl_verify_callback);
    SSL_CTX_set_verify_depth(ssl->ctx, (int) depth);

    if (cert->len == 0) {
        return ZLV_OK;
    }

    if (zlv_ssl_absolute(cf, cert) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (SSL_CTX_load_verify_locations(ssl->ctx, (char *) cert->data, nullptr) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_load_verify_locations(\"%s\") failed",
                      cert->data);
        return ZLV_ERROR;
    }

    // The load can succeed and still leave entries in the queue, which would then be blamed on the
    // next call that fails.
    ERR_clear_error();

    // The same file is read twice for two purposes: above as trusted certificates for checking
    // chains, here as the list of CA names sent to clients so that they can pick a suitable
    // certificate.
    STACK_OF(X509_NAME) *list = SSL_load_client_CA_file((char *) cert->data);
    if (list == nullptr) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_load_client_CA_file(\"%s\") failed",
                      cert->data);
        return ZLV_ERROR;
    }

    // The context takes the list over, so it is not freed here.
    SSL_CTX_set_client_CA_list(ssl->ctx, list);

    return ZLV_OK;
}

// Adds CA certificates that are trusted but not announced to clients. Call it after
// zlv_ssl_client_certificate: the verify mode set there is kept, and it decides whether the CA
// names are remembered.
zlv_int_t
zlv_ssl_trusted_certificate(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *cert, zlv_int_t depth)
{
    SSL_CTX_set_verify(ssl->ctx, SSL_CTX_get_verify_mode(ssl->ctx), zlv_ssl_verify_callback);
    SSL_CTX_set_verify_depth(ssl->ctx, (int) depth);

    if (cert->len == 0) {
        return ZLV_OK;
    }

    if (zlv_ssl_absolute(cf, cert) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (SSL_CTX_load_verify_locations(ssl->ctx, (char *) cert->data, nullptr) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_load_verify_locations(\"%s\") failed",
                      cert->data);
        return ZLV_ERROR;
    }

    ERR_clear_error();

    // When client certificates are requested, the trusted names affect who is accepted, so they
    // are kept for zlv_ssl_session_id_context. In other modes they have no bearing on resumption
    // and are not read.
    if (SSL_CTX_get_verify_mode(ssl->ctx) == SSL_VERIFY_PEER) {
        STACK_OF(X509_NAME) *list = SSL_load_client_CA_file((char *) cert->data);
        if (list == nullptr) {
            zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_load_client_CA_file(\"%s\") failed",
                          cert->data);
            return ZLV_ERROR;
        }

        if (SSL_CTX_set_ex_data(ssl->ctx, zlv_ssl_trusted_list_index, list) == 0) {
            zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_set_ex_data() failed");
            sk_X509_NAME_pop_free(list, X509_NAME_free);
            return ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

zlv_int_t
zlv_ssl_crl(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *crl)
{
    if (crl->len == 0) {
        return ZLV_OK;
    }

    if (zlv_ssl_absolute(cf, crl) != ZLV_OK) {
        return ZLV_ERROR;
    }

    X509_STORE *store = SSL_CTX_get_cert_store(ssl->ctx);
    if (store == nullptr) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_get_cert_store() failed");
        return ZLV_ERROR;
    }

    // The lookup belongs to the store and is released with it.
    X509_LOOKUP *lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (lookup == nullptr) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "X509_STORE_add_lookup() failed");
        return ZLV_ERROR;
    }

    if (X509_LOOKUP_load_file(lookup, (char *) crl->data, X509_FILETYPE_PEM) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "X509_LOOKUP_load_file(\"%s\") failed",
                      crl->data);
        return ZLV_ERROR;
    }

    // The first flag checks the leaf certificate, the second extends the check to the whole chain.
    // The file must then hold a current CRL for each issuer in the chain, or verification reports
    // an error even for certificates that were not revoked.
    X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);

    return ZLV_OK;
}

zlv_int_t
zlv_ssl_dhparam(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *file)
{
    if (file->len == 0) {
        return ZLV_OK;
    }

    if (zlv_ssl_absolute(cf, file) != ZLV_OK) {
        return ZLV_ERROR;
    }

    BIO *bio = BIO_new_file((char *) file->data, "r");
    if (bio == nullptr) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "BIO_new_file(\"%s\") failed", file->data);
        return ZLV_ERROR;
    }

    // Only the first parameter block in the file is read.
    DH *dh = PEM_read_bio_DHparams(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (dh == nullptr) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "PEM_read_bio_DHparams(\"%s\") failed",
                      file->data);
        return ZLV_ERROR;
    }

    if (SSL_CTX_set_tmp_dh(ssl->ctx, dh) != 1) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_set_tmp_dh(\"%s\") failed", file->data);
        DH_free(dh);
        return ZLV_ERROR;
    }

    // The context keeps its own copy of the parameters, so ours is freed on success too.
    DH_free(dh);

    return ZLV_OK;
}

zlv_int_t
zlv_ssl_ecdh_curve(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_str_t *name)
{
    // "auto" leaves the library's own choice of groups in place. The length test makes the match
    // exact, so a value like "autox" goes to OpenSSL and is judged there.
    if (name->len == 4 && zlv_strncmp(name->data, "auto", 4) == 0) {
        return ZLV_OK;
    }

    if (SSL_CTX_set1_curves_list(ssl->ctx, (char *) name->data) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_set1_curves_list(\"%s\") failed",
                      name->data);
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// Applies raw OpenSSL configuration commands in the order given. They act directly on the context,
// so they can override settings made earlier, and when one fails those before it have already
// taken effect.
zlv_int_t
zlv_ssl_conf_commands(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_array_t *commands)
{
    if (commands == nullptr) {
        return ZLV_OK;
    }

    SSL_CONF_CTX *cctx = SSL_CONF_CTX_new();
    if (cctx == nullptr) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CONF_CTX_new() failed");
        return ZLV_ERROR;
    }

    // The FILE flag selects the names used in configuration files, such as "MinProtocol", and not
    // the command-line spelling. Server and client commands are both accepted because a context
    // may play either role, and CERTIFICATE admits commands that load certificates and keys.
    SSL_CONF_CTX_set_flags(cctx, SSL_CONF_FLAG_FILE | SSL_CONF_FLAG_SERVER | SSL_CONF_FLAG_CLIENT
                                     | SSL_CONF_FLAG_CERTIFICATE | SSL_CONF_FLAG_SHOW_ERRORS);
    SSL_CONF_CTX_set_ssl_ctx(cctx, ssl->ctx);

    auto *cmd = (zlv_keyval_t *) commands->elts;
    zlv_int_t rc = ZLV_OK;

    for (zlv_uint_t i = 0; i < commands->nelts; i++) {
        // OpenSSL is asked what kind of value the command takes, so that file and directory names
        // become absolute before use. An unknown command passes this test and is rejected by
        // SSL_CONF_cmd.
        unsigned int type = SSL_CONF_cmd_value_type(cctx, (char *) cmd[i].key.data);

        if ((type == SSL_CONF_TYPE_FILE || type == SSL_CONF_TYPE_DIR)
            && zlv_ssl_absolute(cf, &cmd[i].value) != ZLV_OK)
        {
            rc = ZLV_ERROR;
            break;
        }

        // Success is a positive number; zero and the negative codes cover rejected values, unknown
        // commands and missing values.
        if (SSL_CONF_cmd(cctx, (char *) cmd[i].key.data, (char *) cmd[i].value.data) <= 0) {
            zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CONF_cmd(\"%s\", \"%s\") failed",
                          cmd[i].key.data, cmd[i].value.data);
            rc = ZLV_ERROR;
            break;
        }
    }

    // Completes work that OpenSSL puts off until all commands are in. It is skipped after a
    // failure, but the helper context is freed either way.
    if (rc == ZLV_OK && SSL_CONF_CTX_finish(cctx) != 1) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CONF_finish() failed");
        rc = ZLV_ERROR;
    }

    SSL_CONF_CTX_free(cctx);

    return rc;
}

zlv_int_t
zlv_ssl_early_data(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_uint_t enable)
{
    // Without `enable` the context keeps OpenSSL's default limit of zero, so a server accepts no
    // early data.
    if (enable) {
        // Always this number, whatever the record buffer size is.
        SSL_CTX_set_max_early_data(ssl->ctx, ZLV_SSL_BUFSIZE);
    }

    return ZLV_OK;
}

zlv_int_t
zlv_ssl_encrypted_hello_keys(zlv_conf_t *cf, zlv_ssl_t *ssl, zlv_array_t *keys)
{
    // Only a warning is logged, so a configuration containing the directive still starts, just
    // without the feature.
    if (keys != nullptr) {
        zlv_log_error(ZLV_LOG_WARN, ssl->log, 0,
                      "\"ssl_encrypted_hello_key\" is not supported on this platform, ignored");
    }

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// Pass-phrase files

namespace {

// Pool cleanup handler. It reads the array when the pool goes, so pass phrases added after
// registration are covered as well.
void
zlv_ssl_wipe_passwords(void *data)
{
    auto *passwords = (zlv_array_t *) data;
    auto *pwd = (zlv_str_t *) passwords->elts;

    for (zlv_uint_t i = 0; i < passwords->nelts; i++) {
        // Empty entries may have null data and are passed over.
        if (pwd[i].len) {
            // Unlike a plain memset, this call is not optimized away when the memory is about to
            // be freed.
            OPENSSL_cleanse(pwd[i].data, pwd[i].len);
        }
    }
}

zlv_int_t
zlv_ssl_add_wipe(zlv_pool_t *pool, zlv_array_t *passwords)
{
    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(pool, 0);
    if (cln == nullptr) {
        return ZLV_ERROR;
    }

    cln->handler = zlv_ssl_wipe_passwords;
    cln->data = passwords;

    return ZLV_OK;
}

} // namespace

// Reads one pass phrase per line into an array in cf->temp_pool, skipping empty lines and
// accepting LF and CRLF endings. The result lasts only while the configuration is being read;
// zlv_ssl_preserve_passwords makes a lasting copy. Null means failure, after a message except
// where allocation failed.
zlv_array_t *
zlv_ssl_read_password_file(zlv_conf_t *cf, zlv_str_t *file)
{
    if (zlv_conf_full_name(cf->cycle, file, 1) != ZLV_OK) {
        return nullptr;
    }

    zlv_array_t *passwords = zlv_array_create(cf->temp_pool, 4, sizeof(zlv_str_t));
    // The wipe is registered before anything is read, so pass phrases collected before a later
    // failure are still cleared with the pool.
    if (passwords == nullptr || zlv_ssl_add_wipe(cf->temp_pool, passwords) != ZLV_OK) {
        return nullptr;
    }

    zlv_fd_t fd = zlv_open_file(file->data, ZLV_FILE_RDONLY, ZLV_FILE_OPEN, 0);
    if (fd == ZLV_INVALID_FILE) {
        zlv_conf_log_error(ZLV_LOG_EMERG, cf, zlv_errno, "CreateFile() \"%s\" failed", file->data);
        return nullptr;
    }

    // A sliding window over the file: complete lines are taken from the front and the unfinished
    // rest moves to the start for the next read to extend. If a read ends in "one\r\ntw", then
    // "one" is stored, "tw" moves to offset 0 and len becomes 2.
    u_char buf[ZLV_SSL_PASSWORD_BUFFER_SIZE];
    size_t len = 0;
    zlv_array_t *result = passwords;

    for (;;) {
        ssize_t n = zlv_read_fd(fd, buf + len, ZLV_SSL_PASSWORD_BUFFER_SIZE - len);
        if (n == -1) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, zlv_errno, "ReadFile() \"%s\" failed",
                               file->data);
            result = nullptr;
            break;
        }

        // There is room for the line feed added below: a full buffer has already been refused, so
        // len is less than the buffer size whenever a read returns zero.
        u_char *end = buf + len + n;

        // A last line without a line feed still counts.
        if (len && n == 0) {
            *end++ = LF;
        }

        u_char *p = buf;
        for (;;) {
            u_char *last = (u_char *) zlv_strlchr(p, end, LF);
            if (last == nullptr) {
                break;
            }

            // Leaves out the carriage return of a CRLF ending. The test against p keeps the
            // look-back inside the current line when that line is empty.
            u_char *line_end = last;
            if (line_end > p && line_end[-1] == CR) {
                line_end--;
            }

            if (line_end > p) {
                auto *pwd = (zlv_str_t *) zlv_array_push(passwords);
                if (pwd == nullptr) {
                    result = nullptr;
                    goto done;
                }

                pwd->len = line_end - p;
                pwd->data = (u_char *) zlv_pnalloc(cf->temp_pool, pwd->len);
                if (pwd->data == nullptr) {
                    // The entry already has a length but no memory. Left in the array, it would
                    // make the wipe handler write through a null pointer.
                    passwords->nelts--;
                    result = nullptr;
                    goto done;
                }

                zlv_memcpy(pwd->data, p, pwd->len);
            }

            p = last + 1;
        }

        len = end - p;

        // The whole buffer holds one line with no end in sight. The next read would have no space
        // and return zero, which would look like the end of the file.
        if (len == ZLV_SSL_PASSWORD_BUFFER_SIZE) {
            zlv_conf_log_error(ZLV_LOG_EMERG, cf, 0, "too long line in \"%s\"", file->data);
            result = nullptr;
            break;
        }

        // The areas may overlap, so this has to be a move and not a copy.
        zlv_memmove(buf, p, len);

        if (n == 0) {
            // A file without any pass phrase yields one empty entry, so key loading makes a single
            // attempt with an empty pass phrase and does not prompt.
            if (passwords->nelts == 0) {
                auto *pwd = (zlv_str_t *) zlv_array_push(passwords);
                if (pwd == nullptr) {
                    result = nullptr;
                    break;
                }
                zlv_memzero(pwd, sizeof(zlv_str_t));
            }
            break;
        }
    }

// Reached on success and after each failure once the file is open, so that the handle is closed
// and the buffer cleared in one place.
done:

    if (zlv_close_file(fd) == ZLV_FILE_ERROR) {
        zlv_conf_log_error(ZLV_LOG_ALERT, cf, zlv_errno, "CloseHandle() \"%s\" failed", file->data);
    }

    // The stack buffer still contains pass phrases in plain form; the pool's wipe handler covers
    // only the copies in the array.
    OPENSSL_cleanse(buf, ZLV_SSL_PASSWORD_BUFFER_SIZE);

    return result;
}

// Copies pass phrases from the temporary pool into cf->pool, for keys that are loaded after the
// configuration has been read. The copy gets a wipe handler of its own, because the original's
// runs with the temporary pool.
zlv_array_t *
zlv_ssl_preserve_passwords(zlv_conf_t *cf, zlv_array_t *passwords)
{
    // Stands for "no pass phrases", so that a null result can only mean failure. It is shared
    // between callers and must not be added to.
    static zlv_array_t empty_passwords;

    if (passwords == nullptr) {
        return &empty_passwords;
    }

    zlv_array_t *copy = zlv_array_create(cf->pool, passwords->nelts, sizeof(zlv_str_t));
    if (copy == nullptr || zlv_ssl_add_wipe(cf->pool, copy) != ZLV_OK) {
        return nullptr;
    }

    auto *src = (zlv_str_t *) passwords->elts;

    for (zlv_uint_t i = 0; i < passwords->nelts; i++) {
        auto *dst = (zlv_str_t *) zlv_array_push(copy);
        dst->len = src[i].len;
        dst->data = nullptr;
        if (dst->len) {
            dst->data = (u_char *) zlv_pnalloc(cf->pool, dst->len);
            if (dst->data == nullptr) {
                // As in the reader, an entry with a length but no memory must not be left for the
                // wipe handler.
                copy->nelts--;
                return nullptr;
            }
            zlv_memcpy(dst->data, src[i].data, dst->len);
        }
    }

    return copy;
}

// Releases the context with all that hangs on it. The certificates and the CA list have to go
// first, since they can be reached only through the context. ctx is cleared at the end, so a
// second call does nothing.
void
zlv_ssl_cleanup_ctx(void *data)
{
    auto *ssl = (zlv_ssl_t *) data;

    if (ssl->ctx == nullptr) {
        return;
    }

    auto *cert = (X509 *) SSL_CTX_get_ex_data(ssl->ctx, zlv_ssl_certificate_index);
    while (cert) {
        // The link is stored in the certificate itself, so it is read before our reference,
        // possibly the last one, is dropped.
        auto *next = (X509 *) X509_get_ex_data(cert, zlv_ssl_next_certificate_index);
        X509_free(cert);
        cert = next;
    }

    auto *list = (STACK_OF(X509_NAME) *) SSL_CTX_get_ex_data(ssl->ctx, zlv_ssl_trusted_list_index);
    sk_X509_NAME_pop_free(list, X509_NAME_free);

    SSL_CTX_free(ssl->ctx);
    ssl->ctx = nullptr;
}

// ---------------------------------------------------------------------------
// Session cache: the session id context is made from the certificates and
// CA names, so that a session is only resumed by a context that would have
// accepted it; the mode picks the library's cache, the shared zone (whose
// callbacks live in zlv_event_openssl_cache.cpp) or both.

namespace {

// Digests the names of a CA list into the session id context.
bool
zlv_ssl_digest_names(zlv_ssl_t *ssl, EVP_MD_CTX *md, STACK_OF(X509_NAME) * list)
{
    // A null list adds nothing, which covers contexts without client verification. Names are
    // digested in list order, so the same CAs in a different order give a different session id
    // context.
    for (int i = 0; list && i < sk_X509_NAME_num(list); i++) {
        unsigned char dg[EVP_MAX_MD_SIZE];
        unsigned int dlen;

        if (X509_NAME_digest(sk_X509_NAME_value(list, i), EVP_sha1(), dg, &dlen) == 0) {
            zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "X509_NAME_digest() failed");
            return false;
        }

        if (EVP_DigestUpdate(md, dg, dlen) == 0) {
            zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "EVP_DigestUpdate() failed");
            return false;
        }
    }

    return true;
}

// The SHA-1 session id context; false after the message.
bool
zlv_ssl_session_id_context(zlv_ssl_t *ssl, EVP_MD_CTX *md, zlv_str_t *sess_ctx,
                           zlv_array_t *certificates)
{
    if (EVP_DigestInit_ex(md, EVP_sha1(), nullptr) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "EVP_DigestInit_ex() failed");
        return false;
    }

    // The caller's label comes first, so users of the TLS layer that pass different labels get
    // different contexts even with the same certificates.
    if (EVP_DigestUpdate(md, sess_ctx->data, sess_ctx->len) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "EVP_DigestUpdate() failed");
        return false;
    }

    auto *first = (X509 *) SSL_CTX_get_ex_data(ssl->ctx, zlv_ssl_certificate_index);

    for (X509 *cert = first; cert;
         cert = (X509 *) X509_get_ex_data(cert, zlv_ssl_next_certificate_index))
    {
        unsigned char dg[EVP_MAX_MD_SIZE];
        unsigned int dlen;

        if (X509_digest(cert, EVP_sha1(), dg, &dlen) == 0) {
            zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "X509_digest() failed");
            return false;
        }

        if (EVP_DigestUpdate(md, dg, dlen) == 0) {
            zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "EVP_DigestUpdate() failed");
            return false;
        }
    }

    // Certificates loaded per connection are known only by their names.
    if (first == nullptr && certificates != nullptr) {
        auto *names = (zlv_str_t *) certificates->elts;

        for (zlv_uint_t i = 0; i < certificates->nelts; i++) {
            if (EVP_DigestUpdate(md, names[i].data, names[i].len) == 0) {
                zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "EVP_DigestUpdate() failed");
                return false;
            }
        }
    }

    if (!zlv_ssl_digest_names(ssl, md, SSL_CTX_get_client_CA_list(ssl->ctx))
        || !zlv_ssl_digest_names(
            ssl, md,
            (STACK_OF(X509_NAME) *) SSL_CTX_get_ex_data(ssl->ctx, zlv_ssl_trusted_list_index)))
    {
        return false;
    }

    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;

    if (EVP_DigestFinal_ex(md, buf, &len) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "EVP_DigestFinal_ex() failed");
        return false;
    }

    // A SHA-1 digest has 20 bytes, within OpenSSL's limit of 32 for a session id context; a longer
    // digest such as SHA-512 would be refused.
    if (SSL_CTX_set_session_id_context(ssl->ctx, buf, len) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_set_session_id_context() failed");
        return false;
    }

    return true;
}

} // namespace

// Call this after the certificates and CA files are loaded, as the session id context is computed
// from them. The context id is set in every mode, even with the cache off, because sessions
// resumed through tickets are checked against it too.
zlv_int_t
zlv_ssl_session_cache(zlv_ssl_t *ssl, zlv_str_t *sess_ctx, zlv_array_t *certificates,
                      zlv_int_t builtin_session_cache, zlv_shm_zone_t *shm_zone, time_t timeout)
{
    // The lifetime is in seconds and applies to sessions created from now on.
    SSL_CTX_set_timeout(ssl->ctx, (long) timeout);

    EVP_MD_CTX *md = EVP_MD_CTX_new();
    if (md == nullptr) {
        return ZLV_ERROR;
    }

    bool ok = zlv_ssl_session_id_context(ssl, md, sess_ctx, certificates);
    EVP_MD_CTX_free(md);

    if (!ok) {
        return ZLV_ERROR;
    }

    if (builtin_session_cache == ZLV_SSL_SCACHE_OFF) {
        SSL_CTX_set_session_cache_mode(ssl->ctx, SSL_SESS_CACHE_OFF);
        return ZLV_OK;
    }

    if (builtin_session_cache == ZLV_SSL_SCACHE_NONE) {
        // Server mode that stores nothing: clients still get session ids,
        // but none is ever found again.
        SSL_CTX_set_session_cache_mode(ssl->ctx, SSL_SESS_CACHE_SERVER
                                                     | SSL_SESS_CACHE_NO_AUTO_CLEAR
                                                     | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        // One is the smallest real limit, as OpenSSL takes a size of zero to mean unlimited.
        SSL_CTX_sess_set_cache_size(ssl->ctx, 1);
        return ZLV_OK;
    }

    long mode = SSL_SESS_CACHE_SERVER;

    // With only a zone wanted, the library neither stores sessions in its own cache nor looks them
    // up there, and the callbacks below do all the work. Any other setting together with a zone
    // uses both.
    if (shm_zone && builtin_session_cache == ZLV_SSL_SCACHE_NO_BUILTIN) {
        mode |= SSL_SESS_CACHE_NO_INTERNAL;
    }

    SSL_CTX_set_session_cache_mode(ssl->ctx, mode);

    // Only a value of zero or more is a size. With 1000 and a zone, up to 1000 sessions stay in
    // this process's cache and the zone is used as well; negative settings leave the library's
    // default size.
    if (builtin_session_cache >= 0) {
        SSL_CTX_sess_set_cache_size(ssl->ctx, builtin_session_cache);
    }

    if (shm_zone == nullptr) {
        return ZLV_OK;
    }

    SSL_CTX_sess_set_new_cb(ssl->ctx, zlv_ssl_shared_session_add);
    SSL_CTX_sess_set_get_cb(ssl->ctx, zlv_ssl_shared_session_get);
    SSL_CTX_sess_set_remove_cb(ssl->ctx, zlv_ssl_shared_session_remove);

    // OpenSSL passes no user pointer to these callbacks, so the zone is hung on the context, which
    // they can reach.
    if (SSL_CTX_set_ex_data(ssl->ctx, zlv_ssl_session_cache_index, shm_zone) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, ssl->log, 0, "SSL_CTX_set_ex_data() failed");
        return ZLV_ERROR;
    }

    return ZLV_OK;
}

// ---------------------------------------------------------------------------
// The "openssl" core module

namespace {

void *
zlv_openssl_create_conf(zlv_cycle_t *cycle)
{
    // Zeroed memory means that no ssl_engine directive has been seen yet. Null is returned when
    // the pool is exhausted.
    return zlv_pcalloc(cycle->pool, sizeof(zlv_openssl_conf_t));
}

char *
zlv_openssl_engine(zlv_conf_t *cf, zlv_command_t *cmd, void *conf)
{
    auto *oscf = (zlv_openssl_conf_t *) conf;

    // Only one engine may be named. The returned text is an error message for the configuration
    // parser, whereas ZLV_CONF_ERROR below means that the message has already been logged.
    if (oscf->engine) {
        return (char *) "is duplicate";
    }

    oscf->engine = 1;

    auto *value = (zlv_str_t *) cf->args->elts;

    // value[0] is the directive's own name, value[1] its argument.
    ENGINE *engine = ENGINE_by_id((char *) value[1].data);
    if (engine == nullptr) {
        zlv_ssl_error(ZLV_LOG_EMERG, cf->log, 0, "ENGINE_by_id(\"%V\") failed", &value[1]);
        return ZLV_CONF_ERROR;
    }

    // Makes the engine the default for every kind of operation it offers, throughout the process
    // and not just for one context.
    if (ENGINE_set_default(engine, ENGINE_METHOD_ALL) == 0) {
        zlv_ssl_error(ZLV_LOG_EMERG, cf->log, 0,
                      "ENGINE_set_default(\"%V\", ENGINE_METHOD_ALL) failed", &value[1]);
        ENGINE_free(engine);
        return ZLV_CONF_ERROR;
    }

    // Releases only the reference from the lookup; the defaults set above hold references of their
    // own.
    ENGINE_free(engine);

    return ZLV_CONF_OK;
}

void
zlv_openssl_exit_master(zlv_cycle_t *)
{
}

// The library keeps random generators and error queues per thread and
// frees them only when the thread's own exit handlers run, which may be
// after the process has decided to exit: free them while the thread is
// still ours.
void
zlv_openssl_exit_thread(zlv_cycle_t *)
{
    OPENSSL_thread_stop();
}

} // namespace
