// http_v2_frames_fuzz.cpp -- feeds arbitrary bytes to the HTTP/2 frame reader of
// one connection, behind a valid client preface, in reads of a size taken
// from the input, through a receive buffer of a few dozen bytes, so that
// nearly every reader step is cut and resumed from its saved state.
//
// The connection is a record of the test's own with no socket: its reads
// come from the input, its chain sender takes every byte it is given, and
// the end of the input is the client closing the connection. Streams are
// refused (http2_max_concurrent_streams 0), so header blocks are decoded
// without requests, as a refused stream's are, keeping the HPACK table in
// step: the reader, the control frames, flow control, priorities, the
// output queue and the connection's end are all exercised. Whatever the
// input, the connection ends closed and everything it allocated is freed
// (the sanitizer checks that at exit).
#include "core/zlv_core.h"
#include "event/zlv_event.h"
#include "http/zlv_http.h"
#include "http/v2/zlv_http_v2.h"
#include "zlv_fuzz.h"

#include <cstdlib>
#include <vector>

namespace {

zlv_cycle_t fuzz_cycle;

const u_char *fuzz_pos;
const u_char *fuzz_end;
size_t fuzz_step;

ssize_t
fuzz_recv(zlv_connection_t *c, u_char *buf, size_t size)
{
    size_t n = zlv_min(size, zlv_min(fuzz_step, (size_t) (fuzz_end - fuzz_pos)));

    zlv_memcpy(buf, fuzz_pos, n);
    fuzz_pos += n;

    if (n == 0) {
        c->read->ready = 0;
        c->read->eof = 1;
    }

    return (ssize_t) n;
}

zlv_chain_t *
fuzz_send_chain(zlv_connection_t *c, zlv_chain_t *in, zlv_off_t)
{
    for (; in; in = in->next) {
        zlv_buf_t *b = in->buf;

        c->sent += zlv_buf_size(b);
        b->pos = b->last;
        b->file_pos = b->file_last;
    }

    return nullptr;
}

bool fuzz_closed;

void
fuzz_pool_closed(void *)
{
    fuzz_closed = true;
}

struct fuzz_conf_t {
    zlv_http_v2_main_conf_t h2mcf;
    zlv_http_v2_srv_conf_t h2scf;
    zlv_http_core_srv_conf_t cscf;
    zlv_http_core_loc_conf_t clcf;
    void *main_conf[2];
    void *srv_conf[2];
    void *loc_conf[2];
    zlv_http_conf_ctx_t ctx;
    zlv_http_addr_conf_t addr;
};

fuzz_conf_t *
fuzz_conf()
{
    static fuzz_conf_t conf;
    static bool done;

    if (done) {
        return &conf;
    }

    done = true;

    fuzz_log.log_level = ZLV_LOG_EMERG;

    zlv_time_init();
    zlv_event_timer_init(&fuzz_log);

    fuzz_cycle.pool = zlv_create_pool(16384, &fuzz_log);
    fuzz_cycle.log = &fuzz_log;
    zlv_queue_init(&fuzz_cycle.reusable_connections_queue);
    zlv_cycle = &fuzz_cycle;

    // Slots of the two modules whose records the connection reads.
    zlv_http_core_module.ctx_index = 0;
    zlv_http_v2_module.ctx_index = 1;

    conf.h2mcf.recv_buffer_size = 48;

    conf.h2scf.enable = 1;
    conf.h2scf.pool_size = 4096;
    conf.h2scf.concurrent_streams = 0;
    conf.h2scf.preread_size = 65536;
    conf.h2scf.streams_index_mask = 31;

    conf.cscf.client_header_timeout = 60000;
    conf.cscf.large_client_header_buffers.num = 4;
    conf.cscf.large_client_header_buffers.size = 8192;

    conf.clcf.keepalive_timeout = 75000;
    conf.clcf.keepalive_requests = 1000;
    conf.clcf.keepalive_time = 3600000;
    conf.clcf.lingering_close = ZLV_HTTP_LINGERING_OFF;
    conf.clcf.send_timeout = 60000;

    conf.main_conf[1] = &conf.h2mcf;
    conf.srv_conf[0] = &conf.cscf;
    conf.srv_conf[1] = &conf.h2scf;
    conf.loc_conf[0] = &conf.clcf;

    conf.ctx.main_conf = conf.main_conf;
    conf.ctx.srv_conf = conf.srv_conf;
    conf.ctx.loc_conf = conf.loc_conf;

    conf.addr.http2 = 1;

    return &conf;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

    fuzz_conf_t *conf = fuzz_conf();

    if (size < 1) {
        return 0;
    }

    fuzz_step = 1 + data[0] % 64;

    std::vector<u_char> in(preface, preface + sizeof(preface) - 1);
    in.insert(in.end(), data + 1, data + size);

    fuzz_pos = in.data();
    fuzz_end = in.data() + in.size();

    zlv_http_connection_t hc{};
    hc.addr_conf = &conf->addr;
    hc.conf_ctx = &conf->ctx;

    zlv_event_t rev{}, wev{};
    zlv_connection_t c{};

    c.fd = ZLV_INVALID_SOCKET;
    c.log = &fuzz_log;
    c.pool = zlv_create_pool(4096, &fuzz_log);
    c.read = &rev;
    c.write = &wev;
    c.recv = fuzz_recv;
    c.send_chain = fuzz_send_chain;
    c.data = &hc;

    rev.data = &c;
    rev.ready = 1;
    rev.log = &fuzz_log;
    wev.data = &c;
    wev.write = 1;
    wev.ready = 1;
    wev.log = &fuzz_log;

    zlv_pool_cleanup_t *cln = zlv_pool_cleanup_add(c.pool, 0);
    cln->handler = fuzz_pool_closed;
    fuzz_closed = false;

    zlv_http_v2_init(&rev);

    // The client's end of the input always closes the connection.
    if (!fuzz_closed) {
        fprintf(stderr, "the connection outlived its client\n");
        abort();
    }

    if (rev.timer_set) {
        zlv_event_del_timer(&rev);
    }

    if (wev.timer_set) {
        zlv_event_del_timer(&wev);
    }

    if (rev.posted) {
        zlv_delete_posted_event(&rev);
    }

    if (wev.posted) {
        zlv_delete_posted_event(&wev);
    }

    if (c.reusable) {
        zlv_queue_remove(&c.queue);
        fuzz_cycle.reusable_connections_n--;
    }

    return 0;
}
