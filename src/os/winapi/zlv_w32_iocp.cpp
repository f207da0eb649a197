// zlv_w32_iocp.cpp -- the completion engine over epoll.
//
// Every socket that has an association or an operation gets a record, found
// by descriptor in a table. A record holds the port and key of its
// association and two queues of operations (reads and writes), each served
// in order. An operation is tried at once when it is first in its queue;
// what cannot finish stays queued until the socket's edge-triggered epoll
// registration reports it to a thread waiting in
// GetQueuedCompletionStatus, which then runs the socket's queues until the
// system would block again. No readiness can be lost between a failed try
// and the queueing because both happen under the engine's one lock, and an
// edge that arrives meanwhile stays in epoll's ready list.
//
// A read is not tried at once after a short read of the same socket until
// epoll has reported the socket again: under keep-alive the next request
// is rarely there yet, and the failed try cost a system call for about
// every fourth request.
//
// An operation record becomes the completion packet when it finishes, so
// completing never allocates; on a socket that skips the completions of
// what succeeds at once, such a record is simply dropped. Records that
// have been handed out are kept for the next operation instead of being
// freed: a busy connection posts a read and a send or two per request, and
// going through malloc for each cost more than the engine's own work. Each
// packet remembers the socket it belongs to (for AcceptEx the pre-created socket, whose connection owns the
// overlapped record), so that closing the socket can turn its undelivered
// packets into ERROR_OPERATION_ABORTED.
//
// AcceptEx runs in two steps when it has a receive length: the accept
// itself (an operation in the listening socket's read queue) and then the
// first read, which moves to the read queue of the socket accepted into;
// its completion still goes to the listening socket's port and key, as on
// Windows. Such a listening socket defers accepting until the client has
// sent something (TCP_DEFER_ACCEPT), so both steps normally finish in one
// go. Duplicating the accepted descriptor onto the pre-created number
// replaces that socket's open file description, which drops its epoll
// registration; the registration is made again for the new one.
//
// Ports are objects of the layer (w32_object_t); a port handle is checked
// against the list of live ports before it is used, so a stale handle
// answers ERROR_INVALID_HANDLE. A port closed while a thread waits on it
// is freed by the last waiter.
#include "os/winapi/zlv_w32_iocp.h"
#include "os/winapi/zlv_w32_ws2.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

static_assert(sizeof(w32_sockaddr_storage) == sizeof(sockaddr_storage));

namespace {

enum op_kind_t { OP_RECV, OP_SEND, OP_ACCEPT, OP_ACCEPT_READ, OP_POSTED };

struct port_t;

struct op_t {
    op_t *next;
    op_kind_t kind;
    OVERLAPPED *ovlp;
    port_t *port; // where the completion goes; null: nowhere
    ULONG_PTR key;
    int owner;    // the socket whose close aborts this operation
    int queue_fd; // the socket in whose queue it waits
    DWORD error;  // the completion's error code (0: success)
    DWORD done;   // bytes moved
    int flags;    // recv or send flags

    int iovcnt; // what is still to move
    iovec *iov;

    // AcceptEx
    int accept_fd;
    char *output;
    DWORD receive_length;
    DWORD local_length;
    DWORD remote_length;

    bool cached; // of the common size: goes back to the cache
    iovec iov_store[1]; // iovcnt entries follow
};

// Most operations carry a few buffers; records with room for this many are
// reused, longer vectors get a record of their own size.
constexpr DWORD OP_CACHED_IOVS = 8;
constexpr size_t OP_CACHED_SIZE = sizeof(op_t) + (OP_CACHED_IOVS - 1) * sizeof(iovec);
// Enough for every operation of a loaded worker; beyond it, records are freed.
constexpr int OP_CACHE_MAX = 256;

struct opq_t {
    op_t *head;
    op_t *tail;
};

struct sock_t {
    int fd;
    uint32_t gen; // tells a record from an earlier one of the same number
    port_t *port;
    ULONG_PTR key;
    bool in_epoll;
    // The last read took less than it asked for (or found nothing), and
    // epoll has not reported the socket since: a new read would find it
    // empty, so it waits for the report instead of trying at once.
    bool drained;
    // epoll reported the end of the stream or an error: no report follows
    // it, so reads are always tried from then on.
    bool hup;
    UCHAR modes; // of SetFileCompletionNotificationModes
    opq_t reads;
    opq_t writes;
    op_t *acceptex; // an AcceptEx that will accept into this socket
};

struct port_t {
    w32_object_t obj; // first: the handle points here
    HANDLE handle;
    int epfd;
    int evfd;
    opq_t packets;
    int waiters;  // threads inside GetQueuedCompletionStatus
    int sleeping; // of which in epoll_wait
    bool closed;
    DWORD threads;
    int round_left; // packets to hand out before epoll is looked at again
    port_t *next;
};

constexpr uint64_t EVFD_TAG = ~(uint64_t) 0;

// How long (s) the kernel keeps a connection that has sent nothing back
// from an accept that waits for data (after it, the accept takes it).
constexpr int W32_ACCEPT_DATA_WAIT = 60;

std::mutex lock;
sock_t **socks;
int nsocks;
uint32_t next_gen;
port_t *ports;
op_t *op_cache; // reusable records (linked through next), under the lock
int op_cached;

// A zeroed record with room for n buffers; null when memory is short.
op_t *
op_alloc(DWORD n)
{
    if (n <= OP_CACHED_IOVS) {
        op_t *op = op_cache;
        if (op != nullptr) {
            op_cache = op->next;
            op_cached--;
        } else {
            op = (op_t *) malloc(OP_CACHED_SIZE);
            if (op == nullptr) {
                return nullptr;
            }
        }
        // The buffers are written as they are filled in.
        memset(op, 0, offsetof(op_t, iov_store));
        op->cached = true;
        return op;
    }
    return (op_t *) calloc(1, sizeof(op_t) + (n - 1) * sizeof(iovec));
}

void
op_release(op_t *op)
{
    if (op->cached && op_cached < OP_CACHE_MAX) {
        op->next = op_cache;
        op_cache = op;
        op_cached++;
        return;
    }
    free(op);
}

void
q_push(opq_t *q, op_t *op)
{
    op->next = nullptr;
    if (q->tail) {
        q->tail->next = op;
    } else {
        q->head = op;
    }
    q->tail = op;
}

op_t *
q_pop(opq_t *q)
{
    op_t *op = q->head;
    if (op) {
        q->head = op->next;
        if (q->head == nullptr) {
            q->tail = nullptr;
        }
        op->next = nullptr;
    }
    return op;
}

bool
q_remove(opq_t *q, op_t *op)
{
    op_t *prev = nullptr;
    for (op_t *p = q->head; p; prev = p, p = p->next) {
        if (p == op) {
            if (prev) {
                prev->next = p->next;
            } else {
                q->head = p->next;
            }
            if (q->tail == p) {
                q->tail = prev;
            }
            p->next = nullptr;
            return true;
        }
    }
    return false;
}

sock_t *
find_sock(int fd)
{
    return fd >= 0 && fd < nsocks ? socks[fd] : nullptr;
}

// The record of `fd`, created when absent; nullptr when memory runs out.
sock_t *
get_sock(int fd)
{
    if (fd < 0) {
        return nullptr;
    }
    if (fd >= nsocks) {
        int n = nsocks ? nsocks : 256;
        while (n <= fd) {
            n *= 2;
        }
        auto **t = (sock_t **) realloc(socks, (size_t) n * sizeof(sock_t *));
        if (t == nullptr) {
            return nullptr;
        }
        memset(t + nsocks, 0, (size_t) (n - nsocks) * sizeof(sock_t *));
        socks = t;
        nsocks = n;
    }
    if (socks[fd] == nullptr) {
        auto *s = (sock_t *) calloc(1, sizeof(sock_t));
        if (s == nullptr) {
            return nullptr;
        }
        s->fd = fd;
        s->gen = ++next_gen;
        socks[fd] = s;
    }
    return socks[fd];
}

// A record with nothing to remember goes.
void
maybe_drop(sock_t *s)
{
    if (s && s->port == nullptr && s->modes == 0 && s->reads.head == nullptr
        && s->writes.head == nullptr && s->acceptex == nullptr)
    {
        socks[s->fd] = nullptr;
        free(s);
    }
}

port_t *
port_from_handle(HANDLE h)
{
    for (port_t *p = ports; p; p = p->next) {
        if (p->handle == h) {
            return p;
        }
    }
    return nullptr;
}

void
wake(port_t *p)
{
    if (p->sleeping > 0) {
        uint64_t one = 1;
        ssize_t rc = write(p->evfd, &one, sizeof(one));
        (void) rc; // a full counter already wakes the waiter
    }
}

// The code a completion reports for a failed socket call, as the system
// gives it through GetQueuedCompletionStatus.
DWORD
completion_error(int e)
{
    switch (e) {
    case ECONNRESET:
    case EPIPE:
        return ERROR_NETNAME_DELETED;
    case ECONNABORTED:
        return ERROR_CONNECTION_ABORTED;
    case ECONNREFUSED:
        return ERROR_CONNECTION_REFUSED;
    case ETIMEDOUT:
        return ERROR_SEM_TIMEOUT;
    case ENETUNREACH:
        return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
        return ERROR_HOST_UNREACHABLE;
    case ECANCELED:
        return ERROR_OPERATION_ABORTED;
    case EBADF:
        return WSAENOTSOCK;
    default:
        return (DWORD) w32_socket_error_from_errno(e);
    }
}

// ... and the Winsock code of the same condition (WSAGetOverlappedResult).
int
wsa_error(DWORD err)
{
    switch (err) {
    case ERROR_NETNAME_DELETED:
        return WSAECONNRESET;
    case ERROR_CONNECTION_ABORTED:
        return WSAECONNABORTED;
    case ERROR_CONNECTION_REFUSED:
        return WSAECONNREFUSED;
    case ERROR_SEM_TIMEOUT:
        return WSAETIMEDOUT;
    case ERROR_NETWORK_UNREACHABLE:
        return WSAENETUNREACH;
    case ERROR_HOST_UNREACHABLE:
        return WSAEHOSTUNREACH;
    default:
        return (int) err;
    }
}

// Hands a finished operation to its port, or only records its result.
void
finish(op_t *op)
{
    op->ovlp->InternalHigh = op->done;
    op->ovlp->Internal = op->error;

    if (op->port != nullptr && !op->port->closed) {
        q_push(&op->port->packets, op);
        wake(op->port);
        return;
    }
    op_release(op);
}

// An operation that succeeded within its call on `s`: a socket that skips
// such completions keeps only the result in the overlapped record.
void
finish_at_once(const sock_t *s, op_t *op)
{
    if (!(s->modes & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS)) {
        finish(op);
        return;
    }
    op->ovlp->InternalHigh = op->done;
    op->ovlp->Internal = 0;
    op_release(op);
}

enum attempt_t { ATTEMPT_DONE, ATTEMPT_WAIT, ATTEMPT_MOVED };

bool
would_block(int e)
{
    return e == EAGAIN || e == EWOULDBLOCK;
}

// Drops the finished entries of the vector.
void
advance(op_t *op, size_t n)
{
    while (op->iovcnt > 0 && n >= op->iov[0].iov_len) {
        n -= op->iov[0].iov_len;
        op->iov++;
        op->iovcnt--;
    }
    if (n > 0) {
        op->iov[0].iov_base = (char *) op->iov[0].iov_base + n;
        op->iov[0].iov_len -= n;
    }
}

// The address blocks of AcceptEx's buffer: a 32-bit length, then the
// address aligned to 8 bytes, all within the block.
char *
block_address(char *block)
{
    return (char *) (((uintptr_t) block + 4 + 7) & ~(uintptr_t) 7);
}

void
write_block(char *block, const sockaddr_storage &ss, socklen_t len)
{
    char *addr = block_address(block);
    uint32_t l = len;
    memcpy(addr - 4, &l, 4);
    memcpy(addr, &ss, len);
}

attempt_t
attempt_accept(sock_t *ls, op_t *op)
{
    int flags = fcntl(ls->fd, F_GETFL);
    if (flags != -1 && !(flags & O_NONBLOCK)) {
        fcntl(ls->fd, F_SETFL, flags | O_NONBLOCK);
    }

    sockaddr_storage peer;
    socklen_t peer_len;
    int s;

    for (;;) {
        peer_len = sizeof(peer);
        s = accept4(ls->fd, (sockaddr *) &peer, &peer_len, SOCK_CLOEXEC);
        if (s != -1) {
            break;
        }
        if (would_block(errno)) {
            return ATTEMPT_WAIT;
        }
        // A connection reset before it was taken is simply gone.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) {
            continue;
        }
        op->error = completion_error(errno);
        return ATTEMPT_DONE;
    }

    sockaddr_storage local;
    socklen_t local_len = sizeof(local);
    if (getsockname(s, (sockaddr *) &local, &local_len) == -1) {
        op->error = completion_error(errno);
        close(s);
        return ATTEMPT_DONE;
    }

    int target = op->accept_fd;
    int target_flags = fcntl(target, F_GETFL);
    sock_t *t = find_sock(target);

    if (t && t->in_epoll) {
        epoll_ctl(t->port->epfd, EPOLL_CTL_DEL, target, nullptr);
        t->in_epoll = false;
    }

    bool moved = target_flags != -1 && dup3(s, target, O_CLOEXEC) != -1;
    int err = target_flags == -1 ? EBADF : errno;
    close(s);

    if (moved && (target_flags & O_NONBLOCK)) {
        fcntl(target, F_SETFL, fcntl(target, F_GETFL) | O_NONBLOCK);
    }

    // The number's registration went with its old description (or, when
    // nothing moved, is made again for the same one).
    if (t && t->port) {
        epoll_event ev;
        ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        ev.data.u64 = ((uint64_t) t->gen << 32) | (uint32_t) target;
        if (epoll_ctl(t->port->epfd, EPOLL_CTL_ADD, target, &ev) == 0) {
            t->in_epoll = true;
        }
    }

    if (!moved) {
        op->error = completion_error(err);
        return ATTEMPT_DONE;
    }

    if (t) {
        t->acceptex = nullptr;
        t->drained = false;
        t->hup = false;
    }

    // AcceptEx checked that the blocks hold the family's addresses.
    assert(local_len + 12 <= op->local_length && peer_len + 12 <= op->remote_length);

    write_block(op->output + op->receive_length, local, local_len);
    write_block(op->output + op->receive_length + op->local_length, peer, peer_len);

    if (op->receive_length == 0) {
        return ATTEMPT_DONE;
    }

    op->kind = OP_ACCEPT_READ;
    return ATTEMPT_MOVED;
}

attempt_t
attempt_accept_read(op_t *op)
{
    for (;;) {
        ssize_t n = recv(op->accept_fd, op->output, op->receive_length, MSG_DONTWAIT);
        if (n >= 0) {
            op->done = (DWORD) n;
            return ATTEMPT_DONE;
        }
        if (would_block(errno)) {
            return ATTEMPT_WAIT;
        }
        if (errno != EINTR) {
            op->error = completion_error(errno);
            return ATTEMPT_DONE;
        }
    }
}

attempt_t
attempt_recv(sock_t *s, op_t *op)
{
    for (;;) {
        ssize_t n;

        if (op->iovcnt == 0) {
            // Completes when there is something to read, and takes nothing.
            char c;
            n = recv(s->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (n >= 0) {
                return ATTEMPT_DONE;
            }

        } else {
            msghdr msg;
            memset(&msg, 0, sizeof(msg));
            msg.msg_iov = op->iov;
            msg.msg_iovlen = (size_t) (op->iovcnt < IOV_MAX ? op->iovcnt : IOV_MAX);
            n = recvmsg(s->fd, &msg, MSG_DONTWAIT | op->flags);
            if (n >= 0) {
                op->done = (DWORD) n;
                // A short read emptied the socket; the end of the stream
                // brings no further report, so it does not count.
                if (n > 0 && !(op->flags & MSG_PEEK) && !s->hup) {
                    size_t asked = 0;
                    for (size_t i = 0; i < msg.msg_iovlen; i++) {
                        asked += op->iov[i].iov_len;
                    }
                    s->drained = (size_t) n < asked;
                }
                return ATTEMPT_DONE;
            }
            if (would_block(errno) && !s->hup) {
                s->drained = true;
            }
        }

        if (would_block(errno)) {
            return ATTEMPT_WAIT;
        }
        if (errno != EINTR) {
            op->error = completion_error(errno);
            return ATTEMPT_DONE;
        }
    }
}

attempt_t
attempt_send(sock_t *s, op_t *op)
{
    for (;;) {
        msghdr msg;
        memset(&msg, 0, sizeof(msg));
        msg.msg_iov = op->iov;
        msg.msg_iovlen = (size_t) (op->iovcnt < IOV_MAX ? op->iovcnt : IOV_MAX);

        ssize_t n = sendmsg(s->fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL | op->flags);
        if (n >= 0) {
            op->done += (DWORD) n;
            advance(op, (size_t) n);
            if (op->iovcnt == 0) {
                return ATTEMPT_DONE;
            }
            continue;
        }
        if (would_block(errno)) {
            return ATTEMPT_WAIT;
        }
        if (errno != EINTR) {
            op->error = completion_error(errno);
            return ATTEMPT_DONE;
        }
    }
}

attempt_t
attempt(sock_t *s, op_t *op)
{
    switch (op->kind) {
    case OP_RECV:
        return attempt_recv(s, op);
    case OP_SEND:
        return attempt_send(s, op);
    case OP_ACCEPT:
        return attempt_accept(s, op);
    case OP_ACCEPT_READ:
        return attempt_accept_read(op);
    case OP_POSTED:
        break;
    }
    return ATTEMPT_DONE;
}

// An AcceptEx whose accept is done waits for its first data in the read
// queue of the socket it accepted into. ATTEMPT_WAIT when it is queued
// there; ATTEMPT_DONE when it is finished, for the caller to hand on.
attempt_t
move_to_target(op_t *op)
{
    sock_t *t = get_sock(op->accept_fd);
    if (t == nullptr) {
        op->error = ERROR_NOT_ENOUGH_MEMORY;
        return ATTEMPT_DONE;
    }
    op->queue_fd = t->fd;
    if (t->reads.head == nullptr && attempt(t, op) == ATTEMPT_DONE) {
        return ATTEMPT_DONE;
    }
    q_push(&t->reads, op);
    return ATTEMPT_WAIT;
}

// Runs a queue's operations until one would block.
void
drive_queue(sock_t *s, opq_t *q)
{
    while (op_t *op = q->head) {
        attempt_t r = attempt(s, op);
        if (r == ATTEMPT_WAIT) {
            return;
        }
        q_pop(q);
        if (r == ATTEMPT_MOVED && move_to_target(op) == ATTEMPT_WAIT) {
            continue;
        }
        if (op->kind == OP_ACCEPT) {
            if (sock_t *t = find_sock(op->accept_fd)) {
                t->acceptex = nullptr;
            }
        }
        finish(op);
    }
}

void
drive(sock_t *s)
{
    drive_queue(s, &s->reads);
    drive_queue(s, &s->writes);
}

void
abort_op(op_t *op)
{
    if (op->kind == OP_ACCEPT) {
        if (sock_t *t = find_sock(op->accept_fd)) {
            t->acceptex = nullptr;
        }
    }
    op->error = ERROR_OPERATION_ABORTED;
    finish(op);
}

void
abort_queue(opq_t *q)
{
    while (op_t *op = q_pop(q)) {
        abort_op(op);
    }
}

// Fills in a cleared record with room for n buffers.
void
init_op(op_t *op, op_kind_t kind, int fd, OVERLAPPED *ovlp, const WSABUF *bufs, DWORD n)
{
    op->kind = kind;
    op->ovlp = ovlp;
    op->owner = fd;
    op->queue_fd = fd;
    op->accept_fd = -1;
    op->iov = op->iov_store;
    for (DWORD i = 0; i < n; i++) {
        // Empty descriptors would only end a send's loop early.
        if (bufs[i].len == 0) {
            continue;
        }
        op->iov[op->iovcnt].iov_base = bufs[i].buf;
        op->iov[op->iovcnt].iov_len = bufs[i].len;
        op->iovcnt++;
    }
    if (ovlp) {
        ovlp->Internal = W32_STATUS_PENDING;
        ovlp->InternalHigh = 0;
    }
}

op_t *
new_op(op_kind_t kind, int fd, OVERLAPPED *ovlp, const WSABUF *bufs, DWORD n)
{
    op_t *op = op_alloc(n);
    if (op == nullptr) {
        return nullptr;
    }
    init_op(op, kind, fd, ovlp, bufs, n);
    return op;
}

int
socket_number(SOCKET s)
{
    return s > (SOCKET) INT_MAX ? -1 : (int) s;
}

bool
is_socket(int fd)
{
    int type;
    socklen_t len = sizeof(type);
    return fd >= 0 && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
}

// Starts an operation in a queue; the result for the caller: 0 when it
// finished (its packet queued when the socket has a port and does not skip
// the completions of what succeeds at once), SOCKET_ERROR
// with WSA_IO_PENDING while it waits, or SOCKET_ERROR with the error when
// it failed at once (no packet then).
int
submit(sock_t *s, opq_t *q, op_t *op, DWORD *bytes)
{
    op->port = s->port;
    op->key = s->key;

    if (q->head == nullptr) {
        attempt_t r = attempt(s, op);

        if (r == ATTEMPT_DONE) {
            if (op->error != 0) {
                int err = wsa_error(op->error);
                op->ovlp->Internal = op->error;
                op_release(op);
                maybe_drop(s);
                WSASetLastError(err);
                return SOCKET_ERROR;
            }
            if (bytes) {
                *bytes = op->done;
            }
            finish_at_once(s, op);
            return 0;
        }

        if (r == ATTEMPT_MOVED) {
            if (move_to_target(op) == ATTEMPT_WAIT) {
                WSASetLastError(WSA_IO_PENDING);
                return SOCKET_ERROR;
            }
            // The connection was taken: even a failed first read is a
            // completion, not a failure of the call.
            if (op->error != 0) {
                finish(op);
                WSASetLastError(WSA_IO_PENDING);
                return SOCKET_ERROR;
            }
            if (bytes) {
                *bytes = op->done;
            }
            finish_at_once(s, op);
            return 0;
        }
    }

    q_push(q, op);
    WSASetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

// Starts a receive or a send of `s` in queue `q`, with submit's results.
// On a socket that skips the completions of what succeeds at once, an
// operation first in its queue is tried in a record on the stack, and only
// one that has to wait is copied to a record of the engine: most finish
// within the call, and then need no record at all.
int
start(sock_t *s, opq_t *q, op_kind_t kind, OVERLAPPED *ovlp, const WSABUF *bufs, DWORD n,
      int flags, DWORD *bytes)
{
    // A read of a socket known to be empty would only fail with EAGAIN: it
    // waits for epoll's report of new data, which cannot be missed because
    // any data that arrived after the short read left the socket in
    // epoll's ready list.
    if (kind == OP_RECV && s->drained && s->in_epoll && q->head == nullptr && n > 0
        && !(flags & MSG_PEEK))
    {
        op_t *op = new_op(kind, s->fd, ovlp, bufs, n);
        if (op == nullptr) {
            WSASetLastError(WSAENOBUFS);
            return SOCKET_ERROR;
        }
        op->flags = flags;
        op->port = s->port;
        op->key = s->key;
        q_push(q, op);
        WSASetLastError(WSA_IO_PENDING);
        return SOCKET_ERROR;
    }

    if (!(s->modes & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) || q->head != nullptr
        || n > OP_CACHED_IOVS)
    {
        op_t *op = new_op(kind, s->fd, ovlp, bufs, n);
        if (op == nullptr) {
            maybe_drop(s);
            WSASetLastError(WSAENOBUFS);
            return SOCKET_ERROR;
        }
        op->flags = flags;
        return submit(s, q, op, bytes);
    }

    alignas(op_t) unsigned char store[OP_CACHED_SIZE];
    auto *op = (op_t *) store;
    memset(op, 0, offsetof(op_t, iov_store));
    init_op(op, kind, s->fd, ovlp, bufs, n);
    op->flags = flags;
    op->port = s->port;
    op->key = s->key;

    if (attempt(s, op) == ATTEMPT_DONE) {
        ovlp->Internal = op->error;
        if (op->error != 0) {
            WSASetLastError(wsa_error(op->error));
            return SOCKET_ERROR;
        }
        ovlp->InternalHigh = op->done;
        if (bytes) {
            *bytes = op->done;
        }
        return 0;
    }

    op_t *kept = op_alloc(n);
    if (kept == nullptr) {
        ovlp->Internal = ERROR_NOT_ENOUGH_MEMORY;
        WSASetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }
    memcpy(kept, op, OP_CACHED_SIZE);
    kept->iov = kept->iov_store + (op->iov - op->iov_store);
    kept->cached = true;
    q_push(q, kept);
    WSASetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

BOOL
port_close(w32_object_t *obj)
{
    auto *p = (port_t *) obj;
    std::lock_guard<std::mutex> guard(lock);

    p->closed = true;
    for (port_t **pp = &ports; *pp; pp = &(*pp)->next) {
        if (*pp == p) {
            *pp = p->next;
            break;
        }
    }

    while (op_t *op = q_pop(&p->packets)) {
        op_release(op);
    }

    for (int i = 0; i < nsocks; i++) {
        sock_t *s = socks[i];
        if (s == nullptr) {
            continue;
        }
        for (op_t *op = s->reads.head; op; op = op->next) {
            if (op->port == p) {
                op->port = nullptr;
            }
        }
        for (op_t *op = s->writes.head; op; op = op->next) {
            if (op->port == p) {
                op->port = nullptr;
            }
        }
        if (s->port == p) {
            s->port = nullptr;
            s->in_epoll = false;
            maybe_drop(s);
        }
    }

    if (p->waiters > 0) {
        uint64_t one = 1;
        ssize_t rc = write(p->evfd, &one, sizeof(one));
        (void) rc;
        return TRUE;
    }

    close(p->epfd);
    close(p->evfd);
    free(p);
    return TRUE;
}

port_t *
create_port(DWORD threads)
{
    auto *p = (port_t *) calloc(1, sizeof(port_t));
    if (p == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    p->epfd = epoll_create1(EPOLL_CLOEXEC);
    p->evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.u64 = EVFD_TAG;

    if (p->epfd == -1 || p->evfd == -1 || epoll_ctl(p->epfd, EPOLL_CTL_ADD, p->evfd, &ev) == -1) {
        int e = errno;
        if (p->epfd != -1) {
            close(p->epfd);
        }
        if (p->evfd != -1) {
            close(p->evfd);
        }
        free(p);
        SetLastError(w32_file_error_from_errno(e));
        return nullptr;
    }

    p->obj.magic = W32_OBJECT_MAGIC;
    p->obj.close = port_close;
    p->threads = threads;
    p->handle = w32_handle_from_object(&p->obj);
    p->next = ports;
    ports = p;
    return p;
}

int64_t
now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// AcceptEx and GetAcceptExSockaddrs are found through WSAIoctl, as on
// Windows; they are registered before the platform start-up looks them up.
[[maybe_unused]] const bool extensions_registered = [] {
    w32_set_extension_function(WSAID_ACCEPTEX, reinterpret_cast<w32_extension_fn_pt>(&AcceptEx));
    w32_set_extension_function(WSAID_GETACCEPTEXSOCKADDRS,
                               reinterpret_cast<w32_extension_fn_pt>(&GetAcceptExSockaddrs));
    return true;
}();

} // namespace

HANDLE
CreateIoCompletionPort(HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads)
{
    std::lock_guard<std::mutex> guard(lock);

    if (file == INVALID_HANDLE_VALUE) {
        if (port != nullptr) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        port_t *p = create_port(threads);
        return p ? p->handle : nullptr;
    }

    int fd = socket_number((SOCKET) file);
    if (!is_socket(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }

    port_t *p;
    if (port == nullptr) {
        p = nullptr;
    } else {
        p = port_from_handle(port);
        if (p == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
    }

    sock_t *s = get_sock(fd);
    if (s == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (s->port != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    if (p == nullptr) {
        p = create_port(threads);
        if (p == nullptr) {
            maybe_drop(s);
            return nullptr;
        }
    }

    epoll_event ev;
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = ((uint64_t) s->gen << 32) | (uint32_t) fd;
    if (epoll_ctl(p->epfd, EPOLL_CTL_ADD, fd, &ev) == -1) {
        SetLastError(w32_file_error_from_errno(errno));
        maybe_drop(s);
        return nullptr;
    }

    s->port = p;
    s->key = key;
    s->in_epoll = true;
    return p->handle;
}

// Runs the queues of the sockets epoll reported.
static void
drive_reported(port_t *p, const epoll_event *evs, int n)
{
    for (int i = 0; i < n; i++) {
        if (evs[i].data.u64 == EVFD_TAG) {
            uint64_t v;
            ssize_t r = read(p->evfd, &v, sizeof(v));
            (void) r;
            continue;
        }
        int fd = (int) (uint32_t) evs[i].data.u64;
        uint32_t gen = (uint32_t) (evs[i].data.u64 >> 32);
        sock_t *s = find_sock(fd);
        if (s != nullptr && s->gen == gen) {
            if (evs[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                s->drained = false;
            }
            if (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                s->hup = true;
            }
            drive(s);
        }
    }
}

// The packets queued now, but at least a few dozen: looking at epoll
// costs a system call, and a short wait of a ready socket costs little.
static int
round_length(const opq_t *q)
{
    constexpr int min_round = 32;
    int n = 0;
    for (const op_t *op = q->head; op && n < INT_MAX; op = op->next) {
        n++;
    }
    return n < min_round ? min_round : n;
}

// The entries the calling thread was last handed, with the sockets they
// belong to, so that closing one of those sockets can mark its entries.
// Left without initialisers: a thread-local with a constructor is checked
// for its initialisation on every access.
struct handed_t {
    OVERLAPPED_ENTRY *entries;
    ULONG n;
    int owner[64];
};

thread_local handed_t handed;

// Takes up to `count` packets into `entries` (or, with `entries` null,
// one into the single-call results); waits up to `ms` for the first.
static BOOL
take_packets(HANDLE port, OVERLAPPED_ENTRY *entries, ULONG count, ULONG *removed, DWORD ms)
{
    std::unique_lock<std::mutex> guard(lock);

    *removed = 0;
    handed.entries = nullptr;
    handed.n = 0;

    port_t *p = port_from_handle(port);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    p->waiters++;

    int64_t deadline = ms == INFINITE ? 0 : now_ms() + ms;
    bool polled = false;
    DWORD err = 0;

    for (;;) {
        if (p->closed) {
            err = ERROR_INVALID_HANDLE;
            break;
        }

        // Operations that finish at once queue packets steadily under load;
        // sockets that became ready meanwhile get their turn after the
        // packets queued before them, never only once the queue runs dry.
        if (p->packets.head && p->round_left <= 0) {
            epoll_event evs[64];
            int n = epoll_wait(p->epfd, evs, 64, 0);
            if (n > 0) {
                drive_reported(p, evs, n);
            }
            p->round_left = round_length(&p->packets);
        }

        ULONG k = 0;
        while (k < count) {
            op_t *op = q_pop(&p->packets);
            if (op == nullptr) {
                break;
            }
            p->round_left--;
            OVERLAPPED_ENTRY &e = entries[k];
            e.lpCompletionKey = op->key;
            e.lpOverlapped = op->ovlp;
            e.Internal = op->error;
            e.dwNumberOfBytesTransferred = op->done;
            if (k < 64) {
                handed.owner[k] = op->kind == OP_POSTED ? -1 : op->owner;
            }
            k++;
            op_release(op);
        }
        if (k > 0) {
            *removed = k;
            handed.entries = entries;
            handed.n = k < 64 ? k : 64;
            break;
        }

        int wait = -1;
        if (ms != INFINITE) {
            int64_t left = deadline - now_ms();
            if (left <= 0) {
                if (polled) {
                    err = WAIT_TIMEOUT;
                    break;
                }
                left = 0;
            }
            wait = left > INT_MAX ? INT_MAX : (int) left;
        }

        epoll_event evs[64];
        p->sleeping++;
        guard.unlock();
        int n = epoll_wait(p->epfd, evs, 64, wait);
        int e = errno;
        guard.lock();
        p->sleeping--;
        polled = true;

        if (n == -1) {
            if (e == EINTR) {
                continue;
            }
            err = w32_file_error_from_errno(e);
            break;
        }

        drive_reported(p, evs, n);
        p->round_left = round_length(&p->packets);
    }

    p->waiters--;
    if (p->closed && p->waiters == 0) {
        close(p->epfd);
        close(p->evfd);
        free(p);
    }

    if (*removed == 0) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}

BOOL
GetQueuedCompletionStatus(HANDLE port, DWORD *bytes, ULONG_PTR *key, OVERLAPPED **ovlp, DWORD ms)
{
    OVERLAPPED_ENTRY e;
    ULONG n;

    *ovlp = nullptr;

    if (!take_packets(port, &e, 1, &n, ms)) {
        return FALSE;
    }
    // A single packet is the caller's at once: nothing to mark later.
    handed.entries = nullptr;
    handed.n = 0;

    *bytes = e.dwNumberOfBytesTransferred;
    *key = e.lpCompletionKey;
    *ovlp = e.lpOverlapped;
    if (e.Internal != 0) {
        SetLastError((DWORD) e.Internal);
        return FALSE;
    }
    return TRUE;
}

BOOL
GetQueuedCompletionStatusEx(HANDLE port, OVERLAPPED_ENTRY *entries, ULONG count, ULONG *removed,
                            DWORD ms, BOOL alertable)
{
    (void) alertable;

    if (entries == nullptr || count == 0 || removed == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Beyond what the engine can mark after a close, the rest waits for
    // the next call.
    return take_packets(port, entries, count < 64 ? count : 64, removed, ms);
}

BOOL
PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED *ovlp)
{
    std::lock_guard<std::mutex> guard(lock);

    port_t *p = port_from_handle(port);
    if (p == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    op_t *op = op_alloc(0);
    if (op == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    op->kind = OP_POSTED;
    op->ovlp = ovlp;
    op->owner = -1;
    op->queue_fd = -1;
    op->done = bytes;
    op->key = key;
    op->port = p;
    q_push(&p->packets, op);
    wake(p);
    return TRUE;
}

BOOL
CancelIo(HANDLE file)
{
    int fd = socket_number((SOCKET) file);
    if (!is_socket(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }

    std::lock_guard<std::mutex> guard(lock);

    if (sock_t *s = find_sock(fd)) {
        abort_queue(&s->reads);
        abort_queue(&s->writes);
        maybe_drop(s);
    }
    return TRUE;
}

BOOL
SetFileCompletionNotificationModes(HANDLE file, UCHAR flags)
{
    int fd = socket_number((SOCKET) file);
    if (!is_socket(fd)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (flags & ~(FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }

    std::lock_guard<std::mutex> guard(lock);

    sock_t *s = get_sock(fd);
    if (s == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    s->modes |= flags;
    maybe_drop(s);
    return TRUE;
}

void
w32_iocp_socket_closing(SOCKET sock)
{
    int fd = socket_number(sock);
    if (fd < 0) {
        return;
    }

    std::lock_guard<std::mutex> guard(lock);

    if (sock_t *s = find_sock(fd)) {
        abort_queue(&s->reads);
        abort_queue(&s->writes);

        if (op_t *op = s->acceptex) {
            sock_t *ls = find_sock(op->queue_fd);
            if (ls && q_remove(&ls->reads, op)) {
                abort_op(op);
            }
            s->acceptex = nullptr;
        }

        if (s->in_epoll) {
            epoll_ctl(s->port->epfd, EPOLL_CTL_DEL, fd, nullptr);
        }
        socks[fd] = nullptr;
        free(s);
    }

    // A completion of this socket not yet taken must not reach the record
    // that its connection will be reused for; nor one taken in a batch by
    // this thread and not yet reached.
    for (ULONG i = 0; i < handed.n; i++) {
        if (handed.owner[i] == fd) {
            handed.entries[i].Internal = ERROR_OPERATION_ABORTED;
            handed.owner[i] = -1;
        }
    }
    for (port_t *p = ports; p; p = p->next) {
        for (op_t *op = p->packets.head; op; op = op->next) {
            if (op->owner == fd && op->kind != OP_POSTED) {
                op->error = ERROR_OPERATION_ABORTED;
                op->ovlp->Internal = ERROR_OPERATION_ABORTED;
            }
        }
    }
}

HANDLE
w32_iocp_socket_port(SOCKET sock)
{
    std::lock_guard<std::mutex> guard(lock);

    sock_t *s = find_sock(socket_number(sock));
    return s && s->port ? s->port->handle : nullptr;
}

int
w32_iocp_recv(SOCKET sock, WSABUF *bufs, DWORD n, DWORD *received, DWORD *flags, OVERLAPPED *ovlp)
{
    int fd = socket_number(sock);
    if (fd < 0) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (ovlp == nullptr || (n > 0 && bufs == nullptr)) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }

    int f = flags ? (int) *flags : 0;
    if (f & ~(MSG_PEEK | MSG_OOB)) {
        WSASetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }
    if (flags) {
        *flags = 0;
    }

    std::lock_guard<std::mutex> guard(lock);

    sock_t *s = get_sock(fd);
    if (s == nullptr) {
        WSASetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }

    return start(s, &s->reads, OP_RECV, ovlp, bufs, n, f, received);
}

int
w32_iocp_send(SOCKET sock, WSABUF *bufs, DWORD n, DWORD *sent, DWORD flags, OVERLAPPED *ovlp)
{
    int fd = socket_number(sock);
    if (fd < 0) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (ovlp == nullptr || (n > 0 && bufs == nullptr)) {
        WSASetLastError(WSAEFAULT);
        return SOCKET_ERROR;
    }
    if (flags & ~(DWORD) MSG_OOB) {
        WSASetLastError(WSAEOPNOTSUPP);
        return SOCKET_ERROR;
    }

    std::lock_guard<std::mutex> guard(lock);

    sock_t *s = get_sock(fd);
    if (s == nullptr) {
        WSASetLastError(WSAENOBUFS);
        return SOCKET_ERROR;
    }

    return start(s, &s->writes, OP_SEND, ovlp, bufs, n, (int) flags, sent);
}

BOOL
WSAGetOverlappedResult(SOCKET sock, OVERLAPPED *ovlp, DWORD *bytes, BOOL wait, DWORD *flags)
{
    int fd = socket_number(sock);
    if (fd < 0 || ovlp == nullptr) {
        WSASetLastError(fd < 0 ? WSAENOTSOCK : WSAEFAULT);
        return FALSE;
    }

    std::unique_lock<std::mutex> guard(lock);

    for (;;) {
        if (ovlp->Internal != W32_STATUS_PENDING) {
            break;
        }

        // Find the operation: in this socket's queues, or (the first read
        // of an AcceptEx) in the queue of the socket it accepted into.
        op_t *found = nullptr;
        bool writing = false;
        if (sock_t *s = find_sock(fd)) {
            for (op_t *op = s->reads.head; op && !found; op = op->next) {
                found = op->ovlp == ovlp ? op : nullptr;
            }
            for (op_t *op = s->writes.head; op && !found; op = op->next) {
                if (op->ovlp == ovlp) {
                    found = op;
                    writing = true;
                }
            }
        }
        for (int i = 0; i < nsocks && !found; i++) {
            if (socks[i] == nullptr) {
                continue;
            }
            for (op_t *op = socks[i]->reads.head; op && !found; op = op->next) {
                found = op->ovlp == ovlp ? op : nullptr;
            }
        }

        if (found == nullptr) {
            // Not an operation of the engine (or one it already forgot).
            WSASetLastError(WSA_IO_INCOMPLETE);
            return FALSE;
        }

        int qfd = found->queue_fd;
        drive(find_sock(qfd));

        if (ovlp->Internal != W32_STATUS_PENDING) {
            break;
        }
        if (!wait) {
            WSASetLastError(WSA_IO_INCOMPLETE);
            return FALSE;
        }

        pollfd pfd;
        pfd.fd = qfd;
        pfd.events = writing ? POLLOUT : POLLIN;
        pfd.revents = 0;
        guard.unlock();
        poll(&pfd, 1, 100);
        guard.lock();
    }

    DWORD err = (DWORD) ovlp->Internal;
    if (bytes) {
        *bytes = (DWORD) ovlp->InternalHigh;
    }
    if (flags) {
        *flags = 0;
    }
    if (err != 0) {
        WSASetLastError(wsa_error(err));
        return FALSE;
    }
    return TRUE;
}

BOOL
AcceptEx(SOCKET listen_socket, SOCKET accept_socket, void *output, DWORD receive_length,
         DWORD local_length, DWORD remote_length, DWORD *received, OVERLAPPED *ovlp)
{
    int lfd = socket_number(listen_socket);
    int afd = socket_number(accept_socket);

    if (!is_socket(lfd) || !is_socket(afd) || lfd == afd) {
        WSASetLastError(WSAENOTSOCK);
        return FALSE;
    }
    if (ovlp == nullptr || output == nullptr) {
        WSASetLastError(WSAEFAULT);
        return FALSE;
    }

    int listening = 0;
    socklen_t len = sizeof(listening);
    if (getsockopt(lfd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == -1 || !listening) {
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }

    // Each address block takes the family's address and 16 bytes more.
    sockaddr_storage ss;
    socklen_t sslen = sizeof(ss);
    if (getsockname(lfd, (sockaddr *) &ss, &sslen) == -1) {
        WSASetLastError(w32_socket_error_from_errno(errno));
        return FALSE;
    }
    if (local_length < sslen + 16 || remote_length < sslen + 16) {
        WSASetLastError(WSAEFAULT);
        return FALSE;
    }

    // An accept that waits for the first data takes the connection only
    // once the data is there, so a connection is never held by a process
    // that has accepted it but not yet completed the operation: one that
    // closes its copy of a shared listening socket then leaves the waiting
    // connections to the other processes instead of resetting them.
    if (receive_length > 0) {
        int secs = W32_ACCEPT_DATA_WAIT;
        (void) setsockopt(lfd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &secs, sizeof(secs));
    }

    std::lock_guard<std::mutex> guard(lock);

    sock_t *ls = get_sock(lfd);
    sock_t *as = ls ? get_sock(afd) : nullptr;
    if (as == nullptr) {
        maybe_drop(ls);
        WSASetLastError(WSAENOBUFS);
        return FALSE;
    }
    if (as->acceptex != nullptr) {
        WSASetLastError(WSAEINVAL);
        return FALSE;
    }

    op_t *op = new_op(OP_ACCEPT, afd, ovlp, nullptr, 0);
    if (op == nullptr) {
        maybe_drop(as);
        maybe_drop(ls);
        WSASetLastError(WSAENOBUFS);
        return FALSE;
    }
    op->queue_fd = lfd;
    op->accept_fd = afd;
    op->output = (char *) output;
    op->receive_length = receive_length;
    op->local_length = local_length;
    op->remote_length = remote_length;
    as->acceptex = op;

    int rc = submit(ls, &ls->reads, op, received);
    if (rc == SOCKET_ERROR && WSAGetLastError() != WSA_IO_PENDING) {
        int err = WSAGetLastError();
        as->acceptex = nullptr;
        maybe_drop(as);
        WSASetLastError(err);
    }
    return rc == 0;
}

void
GetAcceptExSockaddrs(void *output, DWORD receive_length, DWORD local_length, DWORD remote_length,
                     w32_sockaddr **local, int *local_len, w32_sockaddr **remote, int *remote_len)
{
    char *block = (char *) output + receive_length;
    char *addr = block_address(block);
    uint32_t l;

    memcpy(&l, addr - 4, 4);
    *local = (w32_sockaddr *) addr;
    *local_len = (int) l;

    block += local_length;
    addr = block_address(block);
    memcpy(&l, addr - 4, 4);
    *remote = (w32_sockaddr *) addr;
    *remote_len = (int) l;

    (void) remote_length;
}
