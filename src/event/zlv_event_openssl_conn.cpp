// zlv_event_openssl_conn.cpp -- the per-connection half of the TLS layer:
// the socket channel, the handshake, TLS reading and writing with the event
// bookkeeping (`ready`, `eof`, `error`), buffered chain sending, the closing
// alert and the level at which a failed library call is logged.
//
// The channel reads and writes through the active I/O table. The readiness
// methods read straight into the library's read-ahead buffer and use `in`
// (made when first needed) only for a shorter read. Under the completion
// port a read is posted into `in` and collected by the next call (which only
// learns the count), so `in` never moves and a read that is still running
// is never posted again; a send is posted from a private copy
// of the library's bytes (one record, or the records gathered in one chain
// send) for the same reason. Bytes that came with the
// accept are handed to the library before anything is read.
#include "event/zlv_event_openssl.h"

#include "core/zlv_inet.h"
#include "core/zlv_string.h"
#include "event/zlv_event.h"
#include "event/zlv_event_posted.h"
#include "event/zlv_event_timer.h"
#include "os/zlv_io.h"
#include "os/zlv_socket.h"

namespace {

// Null until zlv_ssl_get_bio_method first succeeds; from then on connections share this one method
// table, which holds callbacks and no per-connection state.
BIO_METHOD *zlv_ssl_bio_method;

bool
zlv_ssl_iocp()
{
    return (zlv_event_flags & ZLV_USE_IOCP_EVENT) != 0;
}

// Must be called right after the failed channel call, because a later socket call can replace the
// socket's last error. Under the completion port the error stored with the overlapped operation
// wins when it is set.
zlv_err_t
zlv_ssl_io_error(zlv_connection_t *c, zlv_event_t *ev)
{
    return zlv_ssl_iocp() && ev->ovlp.error ? ev->ovlp.error : zlv_socket_errno;
}

// The channel's input buffer; `size` bytes at least.
zlv_int_t
zlv_ssl_alloc_in(zlv_ssl_connection_t *sc, zlv_pool_t *pool, size_t size)
{
    // A `size` of 0 gives ZLV_SSL_BUFSIZE + 512. A larger amount, such as a long run of bytes that
    // came with the accept, gets a buffer of just its own length.
    sc->in_size = zlv_max((size_t) ZLV_SSL_BUFSIZE + 512, size);
    // Pool memory, so a posted read may go on writing into it after the library object has been
    // freed.
    sc->in = (u_char *) zlv_palloc(pool, sc->in_size);
    if (sc->in == nullptr) {
        return ZLV_ERROR;
    }

    sc->in_pos = sc->in;
    sc->in_last = sc->in;

    return ZLV_OK;
}

// Returns the count of bytes handed over, 0 at the end of the stream, or -1. With -1 the retry
// flag means "would block" and becomes SSL_ERROR_WANT_READ; without it the failure is real and its
// code is in `bio_err`.
int
zlv_ssl_bio_read(BIO *bio, char *out, int outl)
{
    auto *c = (zlv_connection_t *) BIO_get_data(bio);
    zlv_ssl_connection_t *sc = c->ssl;
    zlv_event_t *rev = c->read;

    // A retry flag left from an earlier call would make a real failure below look like "would
    // block".
    BIO_clear_retry_flags(bio);

    if (outl <= 0) {
        return 0;
    }

    // The socket is touched only once `in` is used up, so bytes already received, including those
    // from the accept, reach the library in their order.
    if (sc->in_pos == sc->in_last) {
        if (sc->read_posted && !rev->complete) {
            BIO_set_retry_read(bio);
            return -1;
        }

        if (zlv_ssl_iocp() && !sc->read_posted) {
            // Nothing runs: a post is allowed whatever the TLS code made of
            // `ready`.
            rev->ready = 1;
        }

        // Either nothing was posted, or the posted read has completed and the receive below
        // collects its count. The mark is set again only if that receive leaves a new read
        // running.
        sc->read_posted = 0;

        // A shorter request goes through `in`, so that one socket read can serve several small
        // library reads.
        if (!zlv_ssl_iocp() && (size_t) outl >= ZLV_SSL_BUFSIZE) {
            // The library reads ahead into its own buffer: the socket fills
            // that directly, with no copy through `in`.
            ssize_t n = zlv_io.recv(c, (u_char *) out, (size_t) outl);

            if (n == ZLV_AGAIN) {
                BIO_set_retry_read(bio);
                return -1;
            }

            if (n == ZLV_ERROR || n < 0) {
                sc->bio_err = zlv_ssl_io_error(c, rev);
                return -1;
            }

            sc->short_read = n < outl;

            return (int) n;
        }

        if (sc->in == nullptr && zlv_ssl_alloc_in(sc, c->pool, 0) != ZLV_OK) {
            sc->bio_err = ZLV_ENOMEM;
            return -1;
        }

        ssize_t n = zlv_io.recv(c, sc->in, sc->in_size);

        if (n == ZLV_AGAIN) {
            // "Again" with an active event means that the system now holds a running read into
            // `in`. The mark stops later calls from touching the socket until `complete` is set.
            sc->read_posted = zlv_ssl_iocp() && rev->active;
            BIO_set_retry_read(bio);
            return -1;
        }

        if (n == ZLV_ERROR || n < 0) {
            sc->bio_err = zlv_ssl_io_error(c, rev);
            return -1;
        }

        // No retry flag is set, so the library takes this as the end of the stream; `in` stays
        // empty and `bio_err` stays as the caller reset it.
        if (n == 0) {
            return 0;
        }

        sc->in_pos = sc->in;
        sc->in_last = sc->in + n;
        // Fewer bytes than there was room for suggests that the socket is drained. zlv_ssl_recv
        // uses this mark under the completion port to stop before another library read.
        sc->short_read = (size_t) n < sc->in_size;
    }

    // What the library did not ask for stays for its next call: with 600 bytes in `in` and a
    // request for 5, 5 are copied and 595 remain.
    size_t size = zlv_min((size_t) outl, (size_t) (sc->in_last - sc->in_pos));
    zlv_memcpy(out, sc->in_pos, size);
    sc->in_pos += size;

    return (int) size;
}

// Room for the records of one chain send: four full records, so that a
// response body read in 32 KiB buffers leaves in one send per two buffers.
constexpr size_t zlv_ssl_gather_size = 4 * (ZLV_SSL_BUFSIZE + 512);

// Sends what waits in `wg`: ZLV_OK when all of it went, ZLV_AGAIN or
// ZLV_ERROR (with `bio_err`) otherwise; the rest stays for the next call.
// Under the completion port the rest may be a posted send, which owns its
// bytes until it completes: records gathered meanwhile go after them.
zlv_int_t
zlv_ssl_gather_flush(zlv_connection_t *c)
{
    zlv_ssl_connection_t *sc = c->ssl;
    zlv_event_t *wev = c->write;
    bool iocp = zlv_ssl_iocp();
    // Saved here and put back at the end, because `sent` counts application bytes, which
    // zlv_ssl_write adds itself.
    off_t sent = c->sent;
    zlv_int_t rc = ZLV_OK;

    // A partial send only moves `wg_pos`. With 40000 bytes waiting and 16000 taken, the next turn
    // offers the remaining 24000.
    while (sc->wg_pos < sc->wg_last) {
        if (sc->wg_posted) {
            if (!wev->complete) {
                rc = ZLV_AGAIN;
                break;
            }
            // Cleared before the send call that collects the result; it is set again only if that
            // call leaves another send running.
            sc->wg_posted = 0;

        } else if (iocp) {
            // Nothing runs: a post is allowed whatever the caller made of
            // `ready`.
            wev->ready = 1;
        }

        // After a completion this collects the posted send's count.
        ssize_t n = zlv_io.send(c, sc->wg + sc->wg_pos, sc->wg_last - sc->wg_pos);

        if (n == ZLV_AGAIN) {
            sc->wg_posted = iocp && wev->active;
            rc = ZLV_AGAIN;
            break;
        }

        if (n < 0) {
            sc->bio_err = zlv_ssl_io_error(c, wev);
            rc = ZLV_ERROR;
            break;
        }

        sc->wg_pos += n;
    }

    c->sent = sent;

    // The offsets are rewound only when nothing waits. After ZLV_AGAIN they must stay, since a
    // posted send still reads from its place in `wg`.
    if (rc == ZLV_OK) {
        sc->wg_pos = 0;
        sc->wg_last = 0;
    }

    return rc;
}

// Returns how many bytes were taken over, which for gathered records does not mean that they were
// sent. A socket failure of gathered bytes therefore shows up later, in whichever call flushes
// them.
int
zlv_ssl_bio_write(BIO *bio, const char *data, int len)
{
    auto *c = (zlv_connection_t *) BIO_get_data(bio);
    zlv_ssl_connection_t *sc = c->ssl;
    zlv_event_t *wev = c->write;
    // The library counts what the application sent; the raw bytes are not.
    off_t sent = c->sent;
    ssize_t n;

    BIO_clear_retry_flags(bio);

    if (len <= 0) {
        return 0;
    }

    // While a single send is posted no new bytes are accepted. Once it completes, its count is
    // returned for the bytes the library is offering again, so they are not copied a second time.
    if (sc->write_posted) {
        // The library offers the bytes of the posted single send again.
        if (!wev->complete) {
            BIO_set_retry_write(bio);
            return -1;
        }

        sc->write_posted = 0;
        // The same buffer and length as in the posting call: this call only learns how much of
        // them went out.
        n = zlv_io.send(c, sc->wcopy, sc->wposted);

    } else {
        // Gathered bytes go first, whoever writes next: the wire keeps the
        // library's order.
        if (sc->gather && sc->wg_last + len <= zlv_ssl_gather_size) {
            // Reporting the full length lets the library seal the next record at once. The socket
            // is reached when the buffer has no room left, or by the flush at the end of the chain
            // send.
            zlv_memcpy(sc->wg + sc->wg_last, data, len);
            sc->wg_last += len;
            return len;
        }

        // Reached with waiting bytes when the record does not fit, or when the writer is not
        // gathering. The older bytes must be gone before this record may follow them.
        if (sc->wg_pos < sc->wg_last) {
            zlv_int_t rc = zlv_ssl_gather_flush(c);

            if (rc == ZLV_AGAIN) {
                BIO_set_retry_write(bio);
                return -1;
            }
            if (rc == ZLV_ERROR) {
                return -1;
            }

            // The flush emptied the buffer, so gathering starts again at its beginning. A fifth
            // full record after four waiting ones takes this path; a piece larger than the whole
            // buffer is sent directly.
            if (sc->gather && (size_t) len <= zlv_ssl_gather_size) {
                zlv_memcpy(sc->wg, data, len);
                sc->wg_last = len;
                return len;
            }
        }

        if (zlv_ssl_iocp()) {
            // Made on the first single send and used again for later ones. There is one copy at
            // most in flight, because `write_posted` holds back the next write.
            if (sc->wcopy == nullptr) {
                sc->wcopy = (u_char *) zlv_palloc(c->pool, ZLV_SSL_BUFSIZE + 512);
                if (sc->wcopy == nullptr) {
                    return -1;
                }
            }

            // A longer piece is cut to the copy's size. The smaller count goes back to the
            // library, which then offers the rest.
            size_t size = zlv_min((size_t) len, (size_t) ZLV_SSL_BUFSIZE + 512);
            zlv_memcpy(sc->wcopy, data, size);

            wev->ready = 1;
            n = zlv_io.send(c, sc->wcopy, size);

            // Only an active event means that a send was really posted. Without it nothing is in
            // flight and the next call sends afresh.
            if (n == ZLV_AGAIN && wev->active) {
                sc->write_posted = 1;
                sc->wposted = size;
            }

        } else {
            n = zlv_io.send(c, (u_char *) data, (size_t) len);
        }
    }

    c->sent = sent;

    if (n == ZLV_AGAIN) {
        BIO_set_retry_write(bio);
        return -1;
    }

    if (n < 0) {
        sc->bio_err = zlv_ssl_io_error(c, wev);
        return -1;
    }

    return (int) n;
}

long
zlv_ssl_bio_ctrl(BIO *bio, int cmd, long num, void *ptr)
{
    // The library flushes the channel after its handshake messages and takes anything but a
    // positive answer as a failure, so flush must say 1 although nothing is held here for it.
    // Other requests, the end-of-file query among them, get 0.
    switch (cmd) {
    case BIO_CTRL_FLUSH:
        return 1;
    case BIO_CTRL_PUSH:
    case BIO_CTRL_POP:
        return 0;
    default:
        return 0;
    }
}

int
zlv_ssl_bio_create(BIO *bio)
{
    // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// Closes nothing: the socket belongs to the connection and outlives the library object that frees
// this BIO.
int
zlv_ssl_bio_destroy(BIO *bio)
{
    return bio != nullptr;
}

BIO_METHOD *
zlv_ssl_get_bio_method()
{
    // The pointer is stored only after the callbacks are in place. If the allocation fails it
    // stays null, and the next connection tries again.
    if (zlv_ssl_bio_method == nullptr) {
        BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "zelva socket");
        if (m == nullptr) {
            return nullptr;
        }

        BIO_meth_set_write(m, zlv_ssl_bio_write);
        BIO_meth_set_read(m, zlv_ssl_bio_read);
        BIO_meth_set_ctrl(m, zlv_ssl_bio_ctrl);
        BIO_meth_set_create(m, zlv_ssl_bio_create);
        BIO_meth_set_destroy(m, zlv_ssl_bio_destroy);
        zlv_ssl_bio_method = m;
    }

    return zlv_ssl_bio_method;
}

// Must run before a library call whose result goes to SSL_get_error: that function looks at the
// thread's error queue, so an entry left by another connection would turn a plain "would block"
// into a failure of this one.
void
zlv_ssl_clear_stale_errors(zlv_log_t *log)
{
    // Each report drains the queue, so it is empty once the loop ends and
    // needs no clearing: the library's clear walks every slot of the
    // queue, which cost two of these per request for nothing.
    while (ERR_peek_error()) {
        zlv_ssl_error(ZLV_LOG_ALERT, log, 0, "ignoring stale global SSL error");
    }
}

void zlv_ssl_handshake_event_handler(zlv_event_t *ev);
void zlv_ssl_shutdown_event_handler(zlv_event_t *ev);
void zlv_ssl_write_event_relay(zlv_event_t *wev);
void zlv_ssl_read_event_relay(zlv_event_t *rev);

} // namespace

// ---------------------------------------------------------------------------
// Creation

zlv_int_t
zlv_ssl_create_connection(zlv_ssl_t *ssl, zlv_connection_t *c, zlv_uint_t flags)
{
    // Zeroed memory is the starting state the rest relies on: no posted operations, no buffers, no
    // parked handlers and an empty gather range.
    auto *sc = (zlv_ssl_connection_t *) zlv_pcalloc(c->pool, sizeof(zlv_ssl_connection_t));
    if (sc == nullptr) {
        return ZLV_ERROR;
    }

    sc->buffered_output = (flags & ZLV_SSL_BUFFER) ? 1 : 0;
    sc->buffer_size = ssl->buffer_size;
    sc->cache_ctx = ssl->ctx;
    // Only a server whose context accepts early data starts with SSL_read_early_data;
    // zlv_ssl_handshake tests this mark first.
    sc->try_early_data = SSL_CTX_get_max_early_data(ssl->ctx) > 0 && !(flags & ZLV_SSL_CLIENT);

    // Bytes that came with the accept are no longer on the socket.
    size_t pending = 0;
    if (c->buffer && c->buffer->pos < c->buffer->last) {
        pending = c->buffer->last - c->buffer->pos;
    }

    // Readiness methods read into the library's own buffer and need `in`
    // only for such bytes or a small read (see zlv_ssl_bio_read); a posted
    // read needs it from the start.
    if ((zlv_ssl_iocp() || pending) && zlv_ssl_alloc_in(sc, c->pool, pending) != ZLV_OK) {
        return ZLV_ERROR;
    }

    if (pending) {
        // These bytes are the start of the client's handshake. Moving them into `in` and marking
        // the accept buffer as consumed keeps them from being read a second time as application
        // data.
        zlv_memcpy(sc->in, c->buffer->pos, pending);
        sc->in_last += pending;
        c->buffer->pos = c->buffer->last;
    }

    sc->lib_conn = SSL_new(ssl->ctx);
    if (sc->lib_conn == nullptr) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "SSL_new() failed");
        return ZLV_ERROR;
    }

    BIO_METHOD *method = zlv_ssl_get_bio_method();
    BIO *bio = method ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "SSL_set_fd() failed");
        SSL_free(sc->lib_conn);
        return ZLV_ERROR;
    }

    // The BIO keeps the connection, and its callbacks fetch `c->ssl` on each call. No library I/O
    // may therefore happen before `c->ssl` is set at the end.
    BIO_set_data(bio, c);
    // With the same BIO for both directions the library takes over a single reference, so from
    // here SSL_free releases the BIO too.
    SSL_set_bio(sc->lib_conn, bio, bio);

    if (flags & ZLV_SSL_CLIENT) {
        SSL_set_connect_state(sc->lib_conn);
    } else {
        SSL_set_accept_state(sc->lib_conn);
        // Clients cannot start a renegotiation on an established connection.
        SSL_set_options(sc->lib_conn, SSL_OP_NO_RENEGOTIATION);
    }

    // Lets library callbacks, such as zlv_ssl_state_info_cb, find the connection from the SSL
    // object alone.
    if (SSL_set_ex_data(sc->lib_conn, zlv_ssl_connection_index, c) == 0) {
        zlv_ssl_error(ZLV_LOG_ALERT, c->log, 0, "SSL_set_ex_data() failed");
        SSL_free(sc->lib_conn);
        return ZLV_ERROR;
    }

    // Set last, so that a failed creation leaves `c->ssl` as it was and no caller sees a
    // half-built record.
    c->ssl = sc;

    return ZLV_OK;
}

void
zlv_ssl_state_info_cb(const SSL *ssl, int where, int ret)
{
    // Both bits of the mask must be present. A test for any bit would also let through other
    // server events, such as the accept exit.
    if (!((where & SSL_CB_ACCEPT_LOOP) == SSL_CB_ACCEPT_LOOP)) {
        return;
    }

    auto *c = (zlv_connection_t *) SSL_get_ex_data(ssl, zlv_ssl_connection_index);
    if (c == nullptr || c->ssl == nullptr) {
        return;
    }

    zlv_ssl_connection_t *sc = c->ssl;

    if (SSL_version(ssl) == TLS1_3_VERSION && !sc->session_time_fixed) {
        sc->session_time_fixed = 1;

        SSL_SESSION *sess = SSL_get0_session(ssl);
        if (sess) {
            // A resumed TLS 1.3 session gets a fresh creation time; keep the
            // configured lifetime from growing with each resumption.
            time_t now = zlv_time();
            // The smaller value counts, so a session made under a longer setting is cut to what
            // the context allows now.
            long timeout =
                zlv_min(SSL_SESSION_get_timeout(sess), SSL_CTX_get_timeout(sc->cache_ctx));
            time_t created = SSL_SESSION_get_time(sess);

            // The end of the lifetime stays put. Created at 1000 with a timeout of 300 and resumed
            // at 1100, the session gets time 1100 and timeout 200, so it still ends at 1300. At
            // 1400 nothing is left and its times are not renewed.
            if (now - created < timeout) {
                SSL_SESSION_set_time(sess, now);
                SSL_SESSION_set_timeout(sess, created + timeout - now);
            } else {
                SSL_SESSION_set1_id_context(sess, (const unsigned char *) "", 0);
            }
        }
    }

    if (!sc->handshake_buffer_grown) {
        BIO *rbio = SSL_get_rbio(ssl);
        BIO *wbio = SSL_get_wbio(ssl);

        // The two differ only while the library has its buffering BIO in front of the channel, as
        // it does during a handshake. The mark is set only after the buffer was resized, so an
        // early state without that BIO leaves the work to a later one.
        if (rbio != wbio) {
            (void) BIO_set_write_buffer_size(wbio, ZLV_SSL_BUFSIZE);
            sc->handshake_buffer_grown = 1;
        }
    }
}

// ---------------------------------------------------------------------------
// Handshake

namespace {

// From here on the connection's methods carry application data; callers use `c->recv` and
// `c->send` as on a plain connection.
void
zlv_ssl_install_io(zlv_connection_t *c)
{
    c->recv = zlv_ssl_recv;
    c->send = zlv_ssl_write;
    c->recv_chain = zlv_ssl_recv_chain;
    c->send_chain = zlv_ssl_send_chain;

    // The library may already hold bytes that arrived behind the handshake, and no socket event
    // would announce them. With `ready` set the caller tries a read first.
    c->read->ready = 1;
    c->write->ready = 1;
}

// Both events get the same handler, because the handshake may need either direction next. Success
// is reported as ZLV_AGAIN, so callers can return the result as it is.
zlv_int_t
zlv_ssl_handshake_wait(zlv_connection_t *c)
{
    c->read->handler = zlv_ssl_handshake_event_handler;
    c->write->handler = zlv_ssl_handshake_event_handler;

    if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
        return ZLV_ERROR;
    }
    if (zlv_handle_write_event(c->write, 0) != ZLV_OK) {
        return ZLV_ERROR;
    }

    return ZLV_AGAIN;
}

// The library's handshake is over; a client certificate may still wait
// for its OCSP status, and the handshake with it.
zlv_int_t
zlv_ssl_handshake_ocsp(zlv_connection_t *c)
{
    zlv_int_t rc = zlv_ssl_ocsp_validate(c);

    if (rc == ZLV_ERROR) {
        return ZLV_ERROR;
    }

    // The next event enters zlv_ssl_handshake again, which goes straight to the validation while
    // `ocsp_pending` is set and does not repeat the library's handshake.
    if (rc == ZLV_AGAIN) {
        c->read->handler = zlv_ssl_handshake_event_handler;
        c->write->handler = zlv_ssl_handshake_event_handler;
        return ZLV_AGAIN;
    }

    c->ssl->handshake_done = 1;

    return ZLV_OK;
}

// Returns ZLV_ERROR in each case; the branches differ only in what is logged and whether
// `read->error` is set.
zlv_int_t
zlv_ssl_handshake_failed(zlv_connection_t *c, int sslerr, const char *text, bool rejectable)
{
    zlv_err_t err = (sslerr == SSL_ERROR_SYSCALL) ? c->ssl->bio_err : 0;

    // With both marks set, a later zlv_ssl_shutdown neither sends a closing alert nor waits for
    // one.
    c->ssl->no_wait_shutdown = 1;
    c->ssl->no_send_shutdown = 1;
    c->read->eof = 1;

    // An orderly close, or a system-level failure with no error code and an empty queue: the peer
    // simply went away, which is not logged as a library failure.
    if (sslerr == SSL_ERROR_ZERO_RETURN
        || (sslerr == SSL_ERROR_SYSCALL && err == 0 && ERR_peek_error() == 0))
    {
        zlv_connection_error(c, 0, "peer closed connection in SSL handshake");
        return ZLV_ERROR;
    }

    // A handshake refused on purpose gets its own short message. The queue is cleared because the
    // library's errors about it would otherwise be reported as stale by the next TLS call.
    if (rejectable && c->ssl->handshake_rejected) {
        zlv_connection_error(c, err, "handshake rejected");
        ERR_clear_error();
        return ZLV_ERROR;
    }

    c->read->error = 1;
    zlv_ssl_connection_error_log(c, sslerr, err, text);

    return ZLV_ERROR;
}

// Asks for a single byte, enough to learn whether the client sent early data. That byte is real
// application data and is kept for zlv_ssl_recv_early to deliver first.
zlv_int_t
zlv_ssl_try_early_data(zlv_connection_t *c)
{
    zlv_ssl_connection_t *sc = c->ssl;
    u_char buf;
    size_t readbytes = 0;

    zlv_ssl_clear_stale_errors(c->log);
    sc->bio_err = 0;

    int n = SSL_read_early_data(sc->lib_conn, &buf, 1, &readbytes);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_read_early_data: %d, %uz", n, readbytes);

    if (n == SSL_READ_EARLY_DATA_FINISH) {
        // Must be cleared before the call below, which would otherwise come straight back here.
        sc->try_early_data = 0;
        return zlv_ssl_handshake(c);
    }

    // The application may start now, before the client has finished its side of the handshake.
    // `reading_early` sends its reads and writes through the early data calls until the early data
    // ends.
    if (n == SSL_READ_EARLY_DATA_SUCCESS) {
        if (zlv_handle_read_event(c->read, 0) != ZLV_OK
            || zlv_handle_write_event(c->write, 0) != ZLV_OK) {
            return ZLV_ERROR;
        }

        zlv_ssl_handshake_log(c);

        sc->try_early_data = 0;
        sc->early_byte = buf;
        sc->early_byte_pending = 1;
        sc->reading_early = 1;

        zlv_ssl_install_io(c);

        return zlv_ssl_handshake_ocsp(c);
    }

    int sslerr = SSL_get_error(sc->lib_conn, n);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_get_error: %d", sslerr);

    if (sslerr == SSL_ERROR_WANT_READ || sslerr == SSL_ERROR_WANT_WRITE) {
        if (sslerr == SSL_ERROR_WANT_READ) {
            // Only the direction the library waits for is marked as not ready; the other keeps its
            // state.
            c->read->ready = 0;
        } else {
            c->write->ready = 0;
        }
        return zlv_ssl_handshake_wait(c);
    }

    return zlv_ssl_handshake_failed(c, sslerr, "SSL_read_early_data() failed", false);
}

} // namespace

// Called again for each event until it returns something other than ZLV_AGAIN. It has three
// stages, chosen by the marks in the record: early data, the ordinary handshake, and a pending
// certificate status.
zlv_int_t
zlv_ssl_handshake(zlv_connection_t *c)
{
    zlv_ssl_connection_t *sc = c->ssl;

    if (sc->try_early_data) {
        return zlv_ssl_try_early_data(c);
    }

    if (sc->ocsp_pending) {
        return zlv_ssl_ocsp_validate(c);
    }

    zlv_ssl_clear_stale_errors(c->log);
    // The channel sets this only on failure, so it is reset before the library call; otherwise an
    // old code could be blamed on this one.
    sc->bio_err = 0;

    int n = SSL_do_handshake(sc->lib_conn);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_do_handshake: %d", n);

    if (n == 1) {
        if (zlv_handle_read_event(c->read, 0) != ZLV_OK
            || zlv_handle_write_event(c->write, 0) != ZLV_OK) {
            return ZLV_ERROR;
        }

        zlv_ssl_handshake_log(c);
        zlv_ssl_install_io(c);

        return zlv_ssl_handshake_ocsp(c);
    }

    int sslerr = SSL_get_error(sc->lib_conn, n);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_get_error: %d", sslerr);

    if (sslerr == SSL_ERROR_WANT_READ || sslerr == SSL_ERROR_WANT_WRITE) {
        if (sslerr == SSL_ERROR_WANT_READ) {
            c->read->ready = 0;
        } else {
            c->write->ready = 0;
        }
        return zlv_ssl_handshake_wait(c);
    }

    return zlv_ssl_handshake_failed(c, sslerr, "SSL_do_handshake() failed", true);
}

namespace {

// Serves both events and ignores which one fired, since the library itself knows what it was
// waiting for.
void
zlv_ssl_handshake_event_handler(zlv_event_t *ev)
{
    auto *c = (zlv_connection_t *) ev->data;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL handshake handler: %d", (int) ev->write);

    if (ev->timedout) {
        // A timeout goes to the same handler as a finished handshake, without another library
        // call; `ev->timedout` is still set for it to see.
        c->ssl->done_handler(c);
        return;
    }

    if (zlv_ssl_handshake(c) == ZLV_AGAIN) {
        return;
    }

    // Runs after success and failure alike, and the result is not passed on; the handler has to
    // tell them apart from the connection's state.
    c->ssl->done_handler(c);
}

} // namespace

void
zlv_ssl_handshake_log(zlv_connection_t *c)
{
    // Formatting the cipher description is skipped unless this debug level is on, since it would
    // run for each connection.
    if (!(c->log->log_level & ZLV_LOG_DEBUG_EVENT)) {
        return;
    }

    const SSL_CIPHER *cipher = SSL_get_current_cipher(c->ssl->lib_conn);
    if (cipher == nullptr) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL no shared ciphers");
        return;
    }

    // One byte more than the library may fill, so that the forced terminator has its own place.
    char buf[129];
    SSL_CIPHER_description(cipher, buf, 128);
    buf[128] = '\0';

    // One line with single spaces.
    char *d = buf;
    // Works in place, which is possible because `d` never passes `s`. "A   B \n" becomes "A B":
    // repeated spaces and the line end are dropped here, the single trailing space after the loop.
    for (char *s = buf; *s; s++) {
        if (*s == CR || *s == LF) {
            continue;
        }
        if (*s == ' ' && d > buf && d[-1] == ' ') {
            continue;
        }
        *d++ = *s;
    }
    if (d > buf && d[-1] == ' ') {
        d--;
    }
    *d = '\0';

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL: %s, cipher: \"%s\"",
                  SSL_get_version(c->ssl->lib_conn), buf);

    if (SSL_session_reused(c->ssl->lib_conn)) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL reused session");
    }
}

// ---------------------------------------------------------------------------
// Receiving

namespace {

// Puts a parked handler back and runs its event soon.
zlv_int_t
zlv_ssl_unpark(zlv_event_t *ev, zlv_event_handler_pt *parked, bool write)
{
    // Nothing parked is the plain case and changes nothing, so callers need not test first.
    if (*parked == nullptr) {
        return ZLV_OK;
    }

    ev->handler = *parked;
    *parked = nullptr;
    ev->ready = 1;

    zlv_int_t rc = write ? zlv_handle_write_event(ev, 0) : zlv_handle_read_event(ev, 0);
    if (rc != ZLV_OK) {
        return ZLV_ERROR;
    }

    // Posted and not called directly, so that the other direction's handler runs from the event
    // loop and not inside the read or write now in progress.
    zlv_post_event(ev, &zlv_posted_events);

    return ZLV_OK;
}

// Turns the library's answer into the value kept in `last_recv`: ZLV_OK after data, ZLV_AGAIN,
// ZLV_DONE at the peer's close, or ZLV_ERROR. The early data path passes 1 or 0 for `n`, because
// only its sign matters.
zlv_int_t
zlv_ssl_recv_result(zlv_connection_t *c, int n, zlv_err_t err)
{
    zlv_ssl_connection_t *sc = c->ssl;

    if (n > 0) {
        return zlv_ssl_unpark(c->write, &sc->parked_write_handler, true);
    }

    int sslerr = SSL_get_error(sc->lib_conn, n);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_get_error: %d", sslerr);

    if (sslerr == SSL_ERROR_WANT_READ) {
        // The library now waits for input, so a write handler that was parked while reading needed
        // the socket writable can have its event back.
        if (zlv_ssl_unpark(c->write, &sc->parked_write_handler, true) != ZLV_OK) {
            return ZLV_ERROR;
        }
        c->read->ready = 0;
        return ZLV_AGAIN;
    }

    if (sslerr == SSL_ERROR_WANT_WRITE) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_read: want write");

        c->write->ready = 0;

        if (zlv_handle_write_event(c->write, 0) != ZLV_OK) {
            return ZLV_ERROR;
        }

        // No timer: the read side has one.
        if (sc->parked_write_handler == nullptr) {
            // Parked only once. A second pass would save the relay itself as the parked handler,
            // and the real one would be lost.
            sc->parked_write_handler = c->write->handler;
            c->write->handler = zlv_ssl_write_event_relay;
        }

        return ZLV_AGAIN;
    }

    // Beyond this point the connection cannot go on, either closed or failed, so the shutdown
    // should neither send an alert nor wait for one.
    sc->no_wait_shutdown = 1;
    sc->no_send_shutdown = 1;

    if (sslerr == SSL_ERROR_SYSCALL && (err != 0 || ERR_peek_error() != 0)) {
        zlv_ssl_connection_error_log(c, sslerr, err, "SSL_read() failed");
        return ZLV_ERROR;
    }

    // A closing alert, or a bare close with no error recorded: both are reported as the end of the
    // data.
    if (sslerr == SSL_ERROR_SYSCALL || sslerr == SSL_ERROR_ZERO_RETURN) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "peer shutdown SSL cleanly");
        return ZLV_DONE;
    }

    zlv_ssl_connection_error_log(c, sslerr, 0, "SSL_read() failed");

    return ZLV_ERROR;
}

// The end of a receive that got no byte or a failure: the sticky outcome
// as the caller sees it.
ssize_t
zlv_ssl_recv_end(zlv_connection_t *c, ssize_t bytes)
{
    zlv_event_t *rev = c->read;
    zlv_int_t last = c->ssl->last_recv;

    // Data goes out before the outcome. After 500 bytes followed by a close, this returns 500 with
    // `ready` set; the next receive finds ZLV_DONE in `last_recv` and returns 0 with `eof`.
    if (bytes > 0) {
        if (last != ZLV_AGAIN) {
            rev->ready = 1;
        }
        return bytes;
    }

    switch (last) {
    case ZLV_DONE:
        rev->ready = 0;
        rev->eof = 1;
        return 0;
    case ZLV_ERROR:
        rev->ready = 0;
        rev->error = 1;
        return ZLV_ERROR;
    default:
        return last;
    }
}

ssize_t
zlv_ssl_recv_early(zlv_connection_t *c, u_char *buf, size_t size)
{
    zlv_ssl_connection_t *sc = c->ssl;
    zlv_event_t *rev = c->read;

    // The end is sticky: once it is reached the library is not asked again.
    if (sc->last_recv == ZLV_ERROR || sc->last_recv == ZLV_DONE) {
        return zlv_ssl_recv_end(c, 0);
    }

    zlv_ssl_clear_stale_errors(c->log);

    ssize_t bytes = 0;

    // The byte taken while probing for early data comes before anything the library still holds.
    if (sc->early_byte_pending) {
        if (size == 0) {
            rev->ready = 0;
            rev->eof = 1;
            return 0;
        }

        *buf++ = sc->early_byte;
        sc->early_byte_pending = 0;
        bytes = 1;
        size--;
    }

    // A blocked early write must finish before the library is called to read. zlv_ssl_write clears
    // the mark and posts the read event, so the reader is not forgotten.
    if (sc->early_write_blocked) {
        return bytes ? bytes : ZLV_AGAIN;
    }

    for (;;) {
        size_t readbytes = 0;
        sc->bio_err = 0;

        int n = SSL_read_early_data(sc->lib_conn, buf, size, &readbytes);

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_read_early_data: %d, %uz", n, readbytes);

        if (n == SSL_READ_EARLY_DATA_SUCCESS) {
            sc->last_recv = zlv_ssl_recv_result(c, 1, 0);
            bytes += readbytes;
            size -= readbytes;

            if (size == 0) {
                rev->ready = 1;
                return bytes;
            }

            buf += readbytes;
            continue;
        }

        // The client's early data is complete. Bytes already collected are returned first, with
        // `ready` set to bring the caller back; with none, the same call goes on with an ordinary
        // read.
        if (n == SSL_READ_EARLY_DATA_FINISH) {
            sc->last_recv = zlv_ssl_recv_result(c, 1, 0);
            sc->reading_early = 0;

            if (bytes) {
                rev->ready = 1;
                return bytes;
            }

            return zlv_ssl_recv(c, buf, size);
        }

        sc->last_recv = zlv_ssl_recv_result(c, 0, sc->bio_err);

        return zlv_ssl_recv_end(c, bytes);
    }
}

} // namespace

// Returns the bytes received, 0 at the peer's close, ZLV_AGAIN or ZLV_ERROR. An end met after some
// bytes is kept in `last_recv` and reported by the next call.
ssize_t
zlv_ssl_recv(zlv_connection_t *c, u_char *buf, size_t size)
{
    zlv_ssl_connection_t *sc = c->ssl;
    zlv_event_t *rev = c->read;

    if (sc->reading_early) {
        return zlv_ssl_recv_early(c, buf, size);
    }

    if (sc->last_recv == ZLV_ERROR || sc->last_recv == ZLV_DONE) {
        return zlv_ssl_recv_end(c, 0);
    }

    zlv_ssl_clear_stale_errors(c->log);

    ssize_t bytes = 0;

    // One library read yields at most one record's data, so the loop goes on until the buffer is
    // full, the input runs dry or the stream ends.
    for (;;) {
        sc->bio_err = 0;

        // The library takes an int length, so larger requests are cut; the loop reads on for the
        // rest.
        int n = SSL_read(sc->lib_conn, buf, (int) zlv_min(size, (size_t) INT32_MAX));

        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_read: %d", n);

        if (n > 0) {
            bytes += n;
        }

        sc->last_recv = zlv_ssl_recv_result(c, n, sc->bio_err);

        if (sc->last_recv != ZLV_OK) {
            return zlv_ssl_recv_end(c, bytes);
        }

        // Here `n` is positive, since ZLV_OK comes only with data. With room for 4096 and a record
        // of 1000, the next turn asks for 3096.
        size -= n;

        if (size == 0) {
            // Data may wait inside the library or the channel, where no
            // readiness notification would see it: stay ready.
            rev->ready = 1;

            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_read: avail:%d",
                          (int) rev->available);
            return bytes;
        }

        buf += n;

        // The socket read came back short (the plain receive cleared
        // `ready`) and neither our input buffer nor the library holds
        // anything: another library read would only meet "would block".
        // Under the completion port it would post a receive that the
        // engine tries at once in vain; `ready` stays set there, so the
        // caller's next read posts it when the caller wants more.
        if (sc->in_pos == sc->in_last && (zlv_ssl_iocp() ? sc->short_read : !rev->ready)
            && !SSL_has_pending(sc->lib_conn))
        {
            return bytes;
        }
    }
}

// Fills the free space of each buffer but leaves `b->last` alone: the caller has to advance it by
// the returned count.
ssize_t
zlv_ssl_recv_chain(zlv_connection_t *c, zlv_chain_t *cl, zlv_off_t limit)
{
    ssize_t bytes = 0;

    for (; cl; cl = cl->next) {
        zlv_buf_t *b = cl->buf;
        u_char *last = b->last;

        while (last < b->end) {
            size_t size = b->end - last;

            // A limit of 0 means none. With a limit of 1000, 800 bytes read and 512 free in the
            // buffer, the next read asks for only 200.
            if (limit) {
                if (bytes >= limit) {
                    return bytes;
                }
                if (bytes + (zlv_off_t) size > limit) {
                    size = (size_t) (limit - bytes);
                }
            }

            ssize_t n = zlv_ssl_recv(c, last, size);

            if (n > 0) {
                last += n;
                bytes += n;

                // The input ran dry, so another call would only meet "would block".
                if (!c->read->ready) {
                    return bytes;
                }
                continue;
            }

            if (bytes) {
                if (n == 0 || n == ZLV_ERROR) {
                    // The caller sees the end on its next call.
                    c->read->ready = 1;
                }
                return bytes;
            }

            return n;
        }
    }

    return bytes;
}

// ---------------------------------------------------------------------------
// Sending

ssize_t
zlv_ssl_write(zlv_connection_t *c, u_char *data, size_t size)
{
    zlv_ssl_connection_t *sc = c->ssl;
    zlv_event_t *wev = c->write;

    // After a failed receive the library's session cannot be used any more, so writing fails at
    // once without calling it.
    if (sc->last_recv == ZLV_ERROR) {
        wev->ready = 0;
        wev->error = 1;
        return ZLV_ERROR;
    }

    zlv_ssl_clear_stale_errors(c->log);
    sc->bio_err = 0;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL to write: %uz", size);

    int n;
    size_t written = 0;

    if (sc->reading_early) {
        n = SSL_write_early_data(sc->lib_conn, data, size, &written);
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_write_early_data: %d, %uz", n, written);
        // The early data call returns only success or failure; the byte count comes separately in
        // `written`.
        if (n > 0) {
            n = (int) written;
        }
    } else {
        n = SSL_write(sc->lib_conn, data, (int) zlv_min(size, (size_t) INT32_MAX));
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_write: %d", n);
    }

    if (n > 0) {
        // Progress shows that the library no longer waits for input to finish a write, so the read
        // event gets its own handler back.
        if (zlv_ssl_unpark(c->read, &sc->parked_read_handler, false) != ZLV_OK) {
            return ZLV_ERROR;
        }

        // zlv_ssl_recv_early held back reads while this write was blocked. The posted event makes
        // the reader try again, as the socket may not signal anything new.
        if (sc->early_write_blocked) {
            sc->early_write_blocked = 0;
            zlv_post_event(c->read, &zlv_posted_events);
        }

        // Counts application bytes; the channel puts back whatever its raw sends changed here.
        c->sent += n;
        return n;
    }

    int sslerr = SSL_get_error(sc->lib_conn, n);

    // The peer's close is no orderly end for a write, so it is treated and logged as a connection
    // failure.
    if (sslerr == SSL_ERROR_ZERO_RETURN && !sc->reading_early) {
        sslerr = SSL_ERROR_SYSCALL;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_get_error: %d", sslerr);

    if (sslerr == SSL_ERROR_WANT_WRITE) {
        if (sc->reading_early) {
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_write_early_data: want write");
            sc->early_write_blocked = 1;
        }

        if (zlv_ssl_unpark(c->read, &sc->parked_read_handler, false) != ZLV_OK) {
            return ZLV_ERROR;
        }
        wev->ready = 0;
        return ZLV_AGAIN;
    }

    // The write can go on only after something is read. The read event is therefore lent to the
    // writer until zlv_ssl_unpark gives it back.
    if (sslerr == SSL_ERROR_WANT_READ) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0,
                      sc->reading_early ? "SSL_write_early_data: want read"
                                        : "SSL_write: want read");

        c->read->ready = 0;

        if (zlv_handle_read_event(c->read, 0) != ZLV_OK) {
            return ZLV_ERROR;
        }

        if (sc->parked_read_handler == nullptr) {
            sc->parked_read_handler = c->read->handler;
            c->read->handler = zlv_ssl_read_event_relay;
        }

        return ZLV_AGAIN;
    }

    sc->no_wait_shutdown = 1;
    sc->no_send_shutdown = 1;
    wev->error = 1;

    zlv_ssl_connection_error_log(c, sslerr, sslerr == SSL_ERROR_SYSCALL ? sc->bio_err : 0,
                                 sc->reading_early ? "SSL_write_early_data() failed"
                                                   : "SSL_write() failed");

    return ZLV_ERROR;
}

namespace {

// Installed while a read waits for the socket to become writable: the write event then runs the
// reader, whose next library call can go on.
void
zlv_ssl_write_event_relay(zlv_event_t *wev)
{
    auto *c = (zlv_connection_t *) wev->data;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL write handler");

    c->read->handler(c->read);
}

// The mirror case: a write waits for input, so the read event runs the writer.
void
zlv_ssl_read_event_relay(zlv_event_t *rev)
{
    auto *c = (zlv_connection_t *) rev->data;

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL read handler");

    c->write->handler(c->write);
}

} // namespace

namespace {

zlv_chain_t *zlv_ssl_send_buffered(zlv_connection_t *c, zlv_chain_t *in, zlv_off_t limit);

// Whether the chain holds more than one record buffer's worth: only then
// do several records come out of this send and gathering them pays.
bool
zlv_ssl_chain_exceeds(zlv_chain_t *in, zlv_off_t limit, size_t size)
{
    // With a limit of at most one buffer there is no second record to gather, whatever the chain
    // holds.
    if (limit <= (zlv_off_t) size) {
        return false;
    }

    zlv_off_t total = 0;

    for (; in; in = in->next) {
        if (!zlv_buf_special(in->buf) && zlv_buf_in_memory(in->buf)) {
            total += in->buf->last - in->buf->pos;
            // Stops as soon as the answer is known. With a buffer of 16000 and a chain of two
            // 10000-byte buffers, the second brings the total to 20000 and gathering is worth it.
            if (total > (zlv_off_t) size) {
                return true;
            }
        }
    }

    return false;
}

} // namespace

zlv_chain_t *
zlv_ssl_send_chain(zlv_connection_t *c, zlv_chain_t *in, zlv_off_t limit)
{
    // Returns the part of the chain not yet taken, null when all was taken, or ZLV_CHAIN_ERROR.
    // With buffered output null does not mean sent: ZLV_SSL_BUFFERED in `c->buffered` tells that
    // bytes still wait.
    zlv_ssl_connection_t *sc = c->ssl;

    if (sc->buffered_output) {
        const zlv_off_t max = 2147483647 - zlv_pagesize;

        if (limit == 0 || limit > max) {
            limit = max;
        }

        // One socket send per gathered run of records instead of one per
        // record; under the completion port one posted send.
        if (zlv_ssl_chain_exceeds(in, limit, sc->buffer_size)) {
            if (sc->wg == nullptr) {
                sc->wg = (u_char *) zlv_palloc(c->pool, zlv_ssl_gather_size);
            }
            // A failed allocation is no error here; the records then go out one by one.
            sc->gather = sc->wg != nullptr;
        }

        zlv_chain_t *rest = zlv_ssl_send_buffered(c, in, limit);

        // Gathering lasts only for this chain. A later write, such as an alert, goes to the socket
        // directly, after any bytes still waiting in `wg`.
        sc->gather = 0;

        // The library already counts these bytes as written and will not report their failure, so
        // it is handled here with the same marks that zlv_ssl_write sets.
        if (rest != ZLV_CHAIN_ERROR && zlv_ssl_gather_flush(c) == ZLV_ERROR) {
            sc->no_wait_shutdown = 1;
            sc->no_send_shutdown = 1;
            c->write->error = 1;
            zlv_ssl_connection_error_log(c, SSL_ERROR_SYSCALL, sc->bio_err, "SSL_write() failed");
            rest = ZLV_CHAIN_ERROR;
        }

        // Comes after zlv_ssl_send_buffered, which may have cleared the mark because its own
        // buffer is empty while sealed records still wait here.
        if (sc->wg_pos < sc->wg_last) {
            c->buffered |= ZLV_SSL_BUFFERED;

        } else if (sc->wg) {
            // Kept only while it holds bytes: a connection between
            // responses carries no gather buffer.
            if (zlv_pfree(c->pool, sc->wg) == ZLV_OK) {
                sc->wg = nullptr;
            }
        }

        return rest;
    }

    for (; in; in = in->next) {
        zlv_buf_t *b = in->buf;

        if (zlv_buf_special(b)) {
            continue;
        }

        while (b->pos < b->last) {
            ssize_t n = zlv_ssl_write(c, b->pos, b->last - b->pos);

            if (n == ZLV_ERROR) {
                return ZLV_CHAIN_ERROR;
            }
            if (n == ZLV_AGAIN) {
                // `b->pos` has not moved past the refused bytes, so the next call offers the
                // library the same data again, as it expects after a blocked write.
                return in;
            }

            b->pos += n;
        }
    }

    return nullptr;
}

namespace {

// Copies small buffers together into `out_buf`, so that they leave as few large records. A null
// `in` means that only what is waiting should be pushed out.
zlv_chain_t *
zlv_ssl_send_buffered(zlv_connection_t *c, zlv_chain_t *in, zlv_off_t limit)
{
    zlv_ssl_connection_t *sc = c->ssl;
    zlv_buf_t *buf = sc->out_buf;

    if (buf == nullptr) {
        buf = zlv_create_temp_buf(c->pool, sc->buffer_size);
        if (buf == nullptr) {
            return ZLV_CHAIN_ERROR;
        }
        sc->out_buf = buf;

    } else if (buf->start == nullptr) {
        // zlv_ssl_free_buffer released the memory but kept the descriptor, so only the memory is
        // made again.
        buf->start = (u_char *) zlv_palloc(c->pool, sc->buffer_size);
        if (buf->start == nullptr) {
            return ZLV_CHAIN_ERROR;
        }
        buf->pos = buf->start;
        buf->last = buf->start;
        buf->end = buf->start + sc->buffer_size;
    }

    // Bytes left from earlier calls count towards the limit: with 3000 waiting and a limit of
    // 10000, up to 7000 more are copied.
    zlv_off_t send = buf->last - buf->pos;
    bool flush = (in == nullptr) ? true : buf->flush;

    for (;;) {
        while (in && buf->last < buf->end && send < limit) {
            // Tested before special buffers are skipped, since a buffer without data may be there
            // just to ask for the flush.
            if (in->buf->last_buf || in->buf->flush) {
                flush = true;
            }

            if (zlv_buf_special(in->buf)) {
                in = in->next;
                continue;
            }

            // Such a buffer is not copied. What was collected before it is sent first, to keep the
            // order.
            if (in->buf->in_file && sc->direct_file_send) {
                flush = true;
                break;
            }

            ssize_t size = in->buf->last - in->buf->pos;

            // The smallest of three amounts is copied. With 9000 bytes in the buffer, room for
            // 4000 and 2500 left under the limit, `size` goes from 9000 to 4000 to 2500.
            if (size > buf->end - buf->last) {
                size = buf->end - buf->last;
            }
            if (send + size > limit) {
                size = (ssize_t) (limit - send);
            }

            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL buf copy: %z", size);

            zlv_memcpy(buf->last, in->buf->pos, size);

            buf->last += size;
            in->buf->pos += size;
            send += size;

            if (in->buf->pos == in->buf->last) {
                in = in->next;
            }
        }

        // A part-filled buffer with no flush asked for is held back, so that the next call can
        // fill the record up; it is marked as buffered below.
        if (!flush && send < limit && buf->last < buf->end) {
            break;
        }

        ssize_t size = buf->last - buf->pos;

        if (size == 0) {
            if (in && in->buf->in_file && send < limit) {
                zlv_log_error(ZLV_LOG_ALERT, c->log, 0, "SSL_sendfile() not available");
                return ZLV_CHAIN_ERROR;
            }

            buf->flush = 0;
            c->buffered &= ~ZLV_SSL_BUFFERED;

            return in;
        }

        ssize_t n = zlv_ssl_write(c, buf->pos, size);

        if (n == ZLV_ERROR) {
            return ZLV_CHAIN_ERROR;
        }
        // The bytes stay in place with `pos` unmoved, and the next call offers them to the library
        // again.
        if (n == ZLV_AGAIN) {
            break;
        }

        buf->pos += n;

        if (n < size) {
            break;
        }

        // Everything collected has been taken, so the flush request is met and the buffer starts
        // over from its beginning.
        flush = false;
        buf->pos = buf->start;
        buf->last = buf->start;

        if (in == nullptr || send >= limit) {
            break;
        }
    }

    // Remembered for the next call: if the write blocked during a flush, that call goes on pushing
    // even when its chain does not ask for it.
    buf->flush = flush;

    if (buf->pos < buf->last) {
        c->buffered |= ZLV_SSL_BUFFERED;
    } else {
        c->buffered &= ~ZLV_SSL_BUFFERED;
    }

    return in;
}

} // namespace

// To be called only when nothing waits in the buffer, because the next send starts with a fresh,
// empty one. The pointer is cleared only if the pool really released the memory.
void
zlv_ssl_free_buffer(zlv_connection_t *c)
{
    zlv_ssl_connection_t *sc = c->ssl;

    if (sc->out_buf && sc->out_buf->start) {
        if (zlv_pfree(c->pool, sc->out_buf->start) == ZLV_OK) {
            sc->out_buf->start = nullptr;
        }
    }
}

// ---------------------------------------------------------------------------
// Shutdown

namespace {

zlv_int_t
zlv_ssl_shutdown_done(zlv_connection_t *c, zlv_int_t rc)
{
    zlv_ssl_connection_t *sc = c->ssl;

    // A caller that set this keeps the TLS record through one shutdown. The mark is used up here,
    // so the following shutdown frees the library object.
    if (sc->keep_after_shutdown) {
        sc->keep_after_shutdown = 0;

    } else {
        if (sc->read_posted || sc->write_posted || sc->wg_posted) {
            // A posted operation still owns `in`, `wcopy` or `wg`, which
            // live in the connection's pool: they outlast the library
            // object.
            sc->read_posted = 0;
            sc->write_posted = 0;
            sc->wg_posted = 0;
        }

        SSL_free(sc->lib_conn);
        c->ssl = nullptr;
    }

    c->recv = zlv_io.recv;

    return rc;
}

} // namespace

// Returns ZLV_AGAIN while the closing exchange is still running; `done_handler` is then called at
// its end. With any other result, `c->ssl` is null unless `keep_after_shutdown` was set.
zlv_int_t
zlv_ssl_shutdown(zlv_connection_t *c)
{
    zlv_ssl_connection_t *sc = c->ssl;

    zlv_ssl_ocsp_cleanup(c);

    if (SSL_in_init(sc->lib_conn)) {
        // No alert during an unfinished handshake.
        return zlv_ssl_shutdown_done(c, ZLV_OK);
    }

    int mode;

    // After a timeout or an error, or with output still unsent, the exchange is skipped: both
    // alerts are marked as done and quiet mode makes the library close without touching the
    // socket.
    if (c->timedout || c->error || c->buffered) {
        mode = SSL_RECEIVED_SHUTDOWN | SSL_SENT_SHUTDOWN;
        SSL_set_quiet_shutdown(sc->lib_conn, 1);

    } else {
        // Starts from what has already passed on the wire. With only `no_wait_shutdown` set, the
        // alert is still sent but the peer's is not awaited.
        mode = SSL_get_shutdown(sc->lib_conn);

        if (sc->no_wait_shutdown) {
            mode |= SSL_RECEIVED_SHUTDOWN;
        }
        if (sc->no_send_shutdown) {
            mode |= SSL_SENT_SHUTDOWN;
        }
        if (sc->no_wait_shutdown && sc->no_send_shutdown) {
            SSL_set_quiet_shutdown(sc->lib_conn, 1);
        }
    }

    SSL_set_shutdown(sc->lib_conn, mode);

    zlv_ssl_clear_stale_errors(c->log);
    sc->bio_err = 0;

    int n = SSL_shutdown(sc->lib_conn);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_shutdown: %d", n);

    if (n == 1) {
        return zlv_ssl_shutdown_done(c, ZLV_OK);
    }

    // Our alert is out but the peer's has not been seen; the second call tries to read it.
    if (n == 0) {
        n = SSL_shutdown(sc->lib_conn);
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_shutdown: %d", n);

        if (n == 1) {
            return zlv_ssl_shutdown_done(c, ZLV_OK);
        }
    }

    int sslerr = SSL_get_error(sc->lib_conn, n);

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "SSL_get_error: %d", sslerr);

    if (sslerr == SSL_ERROR_WANT_READ || sslerr == SSL_ERROR_WANT_WRITE) {
        c->read->handler = zlv_ssl_shutdown_event_handler;
        c->write->handler = zlv_ssl_shutdown_event_handler;

        if (sslerr == SSL_ERROR_WANT_READ) {
            c->read->ready = 0;
        } else {
            c->write->ready = 0;
        }

        if (zlv_handle_read_event(c->read, 0) != ZLV_OK
            || zlv_handle_write_event(c->write, 0) != ZLV_OK) {
            return zlv_ssl_shutdown_done(c, ZLV_ERROR);
        }

        // Bounds the wait for a peer that does not answer: the handler turns the timeout into
        // `c->timedout`, and the shutdown then ends quietly.
        zlv_event_add_timer(c->read, 3000);

        return ZLV_AGAIN;
    }

    // A peer that closes without its own alert is common and counts as a normal end.
    if (sslerr == SSL_ERROR_ZERO_RETURN
        || (sslerr == SSL_ERROR_SYSCALL && sc->bio_err == 0 && ERR_peek_error() == 0))
    {
        return zlv_ssl_shutdown_done(c, ZLV_OK);
    }

    zlv_ssl_connection_error_log(c, sslerr, sslerr == SSL_ERROR_SYSCALL ? sc->bio_err : 0,
                                 "SSL_shutdown() failed");

    return zlv_ssl_shutdown_done(c, ZLV_ERROR);
}

namespace {

void
zlv_ssl_shutdown_event_handler(zlv_event_t *ev)
{
    auto *c = (zlv_connection_t *) ev->data;
    // Fetched first, because a completed shutdown may free the library object and clear `c->ssl`.
    zlv_connection_handler_pt handler = c->ssl->done_handler;

    if (ev->timedout) {
        c->timedout = 1;
    }

    zlv_log_debug(ZLV_LOG_DEBUG_EVENT, ev->log, 0, "SSL shutdown handler");

    if (zlv_ssl_shutdown(c) == ZLV_AGAIN) {
        return;
    }

    handler(c);
}

} // namespace

// ---------------------------------------------------------------------------
// Peer name, verification context and error classification

zlv_int_t
zlv_ssl_check_verify_context(zlv_connection_t *c, zlv_ssl_t *ssl)
{
    SSL *s = c->ssl->lib_conn;
    SSL_CTX *cur = SSL_get_SSL_CTX(s);
    const char *sni = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);

    if (cur != ssl->ctx) {
        // A different context is accepted only if the connection still has the one it started with
        // and, in addition, either the client sent no name or `ssl` has no context of its own.
        if (cur != c->ssl->cache_ctx || (sni != nullptr && ssl->ctx != nullptr)) {
            return ZLV_ERROR;
        }
    }

    SSL_SESSION *sess = SSL_get0_session(s);

    if (SSL_version(s) == TLS1_3_VERSION && SSL_session_reused(s) && sess) {
        // A resumed session proves only the name it was first made for.
        const char *name = SSL_SESSION_get0_hostname(sess);
        // A session without a stored name passes. With one, the client must send exactly that name
        // again: a session made for one host and resumed for another, or with no name, is refused.
        if (name != nullptr) {
            if (sni == nullptr) {
                return ZLV_ERROR;
            }
            return zlv_strcmp(sni, name) == 0 ? ZLV_OK : ZLV_ERROR;
        }
    }

    return ZLV_OK;
}

zlv_int_t
zlv_ssl_check_host(zlv_connection_t *c, zlv_str_t *name)
{
    // This call gives a reference of our own, so each return after this point has to free the
    // certificate.
    X509 *cert = SSL_get1_peer_certificate(c->ssl->lib_conn);
    if (cert == nullptr) {
        return ZLV_ERROR;
    }

    zlv_int_t rc = ZLV_ERROR;

    if (name->len == 0) {
        X509_free(cert);
        return ZLV_ERROR;
    }

    // The name is first tried as an IPv4 address, then as a bracketed IPv6 address, and only then
    // as a host name. Addresses are matched against the certificate's address entries, not its
    // names.
    auto addr = zlv_inet_addr(name->data, name->len);

    if (addr != W32_INADDR_NONE) {
        if (X509_check_ip(cert, (const unsigned char *) &addr, 4, 0) == 1) {
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "X509_check_ip(): match");
            rc = ZLV_OK;
        } else {
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "X509_check_ip(): no match");
        }

    } else if (name->data[0] == '[') {
        u_char addr6[16];

        // The brackets must pair up and are left out of the parse: for "[::1]", with length 5, the
        // three characters from the second on are read.
        if (name->len < 2 || name->data[name->len - 1] != ']'
            || zlv_inet6_addr(name->data + 1, name->len - 2, addr6) != ZLV_OK)
        {
            X509_free(cert);
            return ZLV_ERROR;
        }

        if (X509_check_ip(cert, addr6, 16, 0) == 1) {
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "X509_check_ip(): match");
            rc = ZLV_OK;
        } else {
            zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "X509_check_ip(): no match");
        }

    } else if (X509_check_host(cert, (char *) name->data, name->len, 0, nullptr) == 1) {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "X509_check_host(): match");
        rc = ZLV_OK;

    } else {
        zlv_log_debug(ZLV_LOG_DEBUG_EVENT, c->log, 0, "X509_check_host(): no match");
    }

    X509_free(cert);

    return rc;
}

namespace {

// Library reasons that are the client's doing (a probe, a wrong version, a
// broken record) and follow the connection's log_error setting.
constexpr int zlv_ssl_client_reasons[] = {
    101, 103, 108, 110, 111, 112, 115, 118, 122, 129, 133, 145, 146, 149, 150, 151,
    152, 154, 155, 156, 159, 160, 182, 183, 186, 187, 193, 198, 205, 213, 226, 227,
    234, 235, 244, 245, 246, 252, 258, 260, 267, 271, 281, 291, 292, 293, 298, 300,
    306, 335, 336, 337, 338, 339, 342, 345, 373, 376, 377, 378, 396, 409, 443,
};

// Strips the library number from a packed error code. An SSL library error with reason 313 gives
// 313; for a system error the remaining bits are the system's own code.
int
zlv_ssl_reason(unsigned long n)
{
    return (int) (ERR_SYSTEM_ERROR(n) ? (n & 0x7fffffffUL) : (n & 0x7fffffUL));
}

bool
zlv_ssl_client_reason(int reason)
{
    if (reason >= 1000 && reason <= 1255) {
        return true;
    }

    for (int r : zlv_ssl_client_reasons) {
        if (r == reason) {
            return true;
        }
    }

    return false;
}

} // namespace

// Starts at the critical level and lowers it only for failures that the client can cause, and then
// as far as the connection's `log_error` setting says.
void
zlv_ssl_connection_error_log(zlv_connection_t *c, int sslerr, zlv_err_t err, const char *text)
{
    zlv_uint_t level = ZLV_LOG_CRIT;
    bool by_log_error = false;

    if (sslerr == SSL_ERROR_SYSCALL) {
        constexpr zlv_err_t client_errors[] = {32,    10050, 10051, 10053, 10054,
                                               10057, 10060, 10061, 10064, 10065};
        // A code outside this list, 0 included, keeps the critical level.
        for (zlv_err_t e : client_errors) {
            if (e == err) {
                by_log_error = true;
            }
        }

    } else if (sslerr == SSL_ERROR_SSL) {
        // Only peeked at: zlv_ssl_error needs the queue intact to report its entries, so the level
        // must be settled before that call.
        unsigned long n = ERR_peek_last_error();
        int reason = zlv_ssl_reason(n);

        if (reason == 313) {
            // A record layer failure: the first error says what happened.
            n = ERR_peek_error();
            if (ERR_SYSTEM_ERROR(n) || ERR_GET_LIB(n) != ERR_LIB_SSL) {
                // When the first error comes from the system or from another part of the library,
                // the client is not blamed, and -1 keeps the critical level.
                reason = -1;
            } else {
                reason = zlv_ssl_reason(n);
            }
        }

        by_log_error = reason >= 0 && zlv_ssl_client_reason(reason);
    }

    if (by_log_error) {
        // A reason from the client table on a connection set to ZLV_ERROR_INFO is logged at info;
        // a reason outside it stays critical whatever the setting.
        switch (c->log_error) {
        case ZLV_ERROR_ERR:
            level = ZLV_LOG_ERR;
            break;
        case ZLV_ERROR_INFO:
        case ZLV_ERROR_IGNORE_ECONNRESET:
            level = ZLV_LOG_INFO;
            break;
        default:
            level = ZLV_LOG_CRIT;
            break;
        }
    }

    zlv_ssl_error(level, c->log, err, "%s", text);
}
