// syslog_test.cpp -- the syslog target: its parameters and their errors,
// the message header, the datagrams an error-log line becomes (cut to the
// limit, without the line end), failures rate limited to one report per
// second, and the peer refusing messages once its pool is gone.
//
// A datagram socket of the test on the loopback plays the collector. The
// cached clock is not refreshed during a test, so "the same second" holds
// for every message a test sends.
#include "core/zlv_core.h"
#include "core/zlv_syslog.h"

#include "../http/conf_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// A bound loopback datagram socket.
struct collector_t {
    int fd = -1;
    int port = 0;

    collector_t()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, (sockaddr *) &sin, sizeof(sin));
        socklen_t len = sizeof(sin);
        getsockname(fd, (sockaddr *) &sin, &len);
        port = ntohs(sin.sin_port);
    }

    ~collector_t() { close(fd); }

    // The next datagram, or "<none>" when nothing comes within the wait.
    std::string
    receive(int wait_ms = 2000)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, wait_ms) != 1) {
            return "<none>";
        }
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n < 0 ? "<error>" : std::string(buf, (size_t) n);
    }
};

class SyslogTest : public zlv_test::ConfFixture {
  protected:
    void
    SetUp() override
    {
        SetUpConf("syslog");
    }

    // Runs the parser over `word` as the target of an error_log directive.
    char *
    parse(const std::string &word, zlv_syslog_peer_t *peer)
    {
        cf.args->nelts = 0;
        auto *v = (zlv_str_t *) zlv_array_push_n(cf.args, 2);
        zlv_str_set(&v[0], "error_log");
        // The parser's words are pool copies with a terminating zero.
        v[1].len = word.size();
        v[1].data = (u_char *) zlv_pnalloc(pool, word.size() + 1);
        zlv_memcpy(v[1].data, word.data(), word.size());
        v[1].data[word.size()] = '\0';
        return zlv_syslog_process_conf(&cf, peer);
    }

    zlv_syslog_peer_t *
    peer(const std::string &word)
    {
        auto *p = (zlv_syslog_peer_t *) zlv_pcalloc(pool, sizeof(zlv_syslog_peer_t));
        EXPECT_EQ(parse(word, p), ZLV_CONF_OK) << word << (lines.empty() ? "" : lines.back());
        return p;
    }

    // Sends an error-log line of `level` through the writer.
    void
    write(zlv_syslog_peer_t *p, zlv_uint_t level, const std::string &text)
    {
        zlv_log_t target{};
        target.log_level = ZLV_LOG_DEBUG;
        target.writer = zlv_syslog_writer;
        target.wdata = p;
        std::string line = text + ZLV_LINEFEED;
        zlv_syslog_writer(&target, level, (u_char *) line.data(), line.size());
    }

    // Sends a line to a port nobody listens on and waits until the refusal
    // is pending on the peer's socket, so that the next send meets it.
    void
    send_refused(zlv_syslog_peer_t *p, const std::string &text)
    {
        write(p, ZLV_LOG_ERR, text);
        ASSERT_NE(p->conn.fd, ZLV_INVALID_SOCKET);
        pollfd pf{(int) p->conn.fd, 0, 0};
        ASSERT_EQ(poll(&pf, 1, 5000), 1) << "no refusal for " << text;
        ASSERT_TRUE(pf.revents & POLLERR);
    }

    std::string
    time_text()
    {
        zlv_str_t t = zlv_cached_text(&zlv_cached_syslog_time);
        return std::string((char *) t.data, t.len);
    }

    size_t
    count_lines(const std::string &part)
    {
        size_t n = 0;
        for (auto &l : lines) {
            n += l.find(part) != std::string::npos;
        }
        return n;
    }
};

TEST_F(SyslogTest, ServerOnlyTakesDefaults)
{
    auto *p = peer("syslog:server=127.0.0.1");

    EXPECT_EQ(zlv_inet_get_port(p->server.sockaddr), 514);
    EXPECT_EQ(p->facility, 23u);
    EXPECT_EQ(p->severity, 6u);
    EXPECT_EQ(std::string((char *) p->tag.data, p->tag.len), "zelva");
    EXPECT_EQ(p->hostname, &cycle.hostname);
    EXPECT_EQ(p->conn.fd, ZLV_INVALID_SOCKET);
    EXPECT_FALSE(p->nohostname);
}

TEST_F(SyslogTest, ParametersAreParsed)
{
    auto *p = peer("syslog:server=127.0.0.1:5514,facility=daemon,severity=warn,tag=web_1,"
                   "nohostname");

    EXPECT_EQ(zlv_inet_get_port(p->server.sockaddr), 5514);
    EXPECT_EQ(p->facility, 3u);
    EXPECT_EQ(p->severity, 4u);
    EXPECT_EQ(std::string((char *) p->tag.data, p->tag.len), "web_1");
    EXPECT_TRUE(p->nohostname);

    auto *q = peer("syslog:tag=,server=127.0.0.1");
    EXPECT_EQ(q->tag.len, 0u);
}

TEST_F(SyslogTest, BadParametersFail)
{
    const struct {
        const char *word;
        const char *message;
    } cases[] = {
        {"syslog:facility=user", "no syslog server specified"},
        {"syslog:", "no syslog server specified"},
        {"syslog:server=127.0.0.1,server=127.0.0.2", "duplicate syslog \"server\""},
        {"syslog:server=127.0.0.1,facility=user,facility=mail", "duplicate syslog \"facility\""},
        {"syslog:server=127.0.0.1,severity=info,severity=info", "duplicate syslog \"severity\""},
        {"syslog:server=127.0.0.1,tag=a,tag=b", "duplicate syslog \"tag\""},
        {"syslog:server=127.0.0.1,facility=local8", "unknown syslog facility \"local8\""},
        {"syslog:server=127.0.0.1,severity=fatal", "unknown syslog severity \"fatal\""},
        {"syslog:server=127.0.0.1,tag=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "syslog tag length exceeds 32"},
        {"syslog:server=127.0.0.1,tag=web-1",
         "syslog \"tag\" only allows alphanumeric characters and underscore"},
        {"syslog:server=127.0.0.1,nohostnames", "unknown syslog parameter \"nohostnames\""},
        {"syslog:server=127.0.0.1,,tag=a", "unknown syslog parameter \"\""},
        {"syslog:server=127.0.0.1:99999", "invalid port in syslog server \"127.0.0.1:99999\""},
    };

    for (const auto &c : cases) {
        lines.clear();
        zlv_syslog_peer_t p{};
        EXPECT_EQ(parse(c.word, &p), ZLV_CONF_ERROR) << c.word;
        ASSERT_FALSE(lines.empty()) << c.word;
        EXPECT_NE(lines.back().find("[emerg]"), std::string::npos) << lines.back();
        EXPECT_NE(lines.back().find(c.message), std::string::npos)
            << c.word << " -> " << lines.back();
    }

    // 32 bytes are still fine.
    lines.clear();
    zlv_syslog_peer_t p{};
    EXPECT_EQ(parse("syslog:server=127.0.0.1,tag=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", &p),
              ZLV_CONF_OK);
}

TEST_F(SyslogTest, HeaderWithAndWithoutHostName)
{
    auto *p = peer("syslog:server=127.0.0.1,facility=user,severity=notice,tag=t1");
    u_char buf[512];

    u_char *end = zlv_syslog_add_header(p, buf);
    EXPECT_EQ(std::string((char *) buf, end - buf), "<13>" + time_text() + " testhost t1: ");

    p->nohostname = 1;
    end = zlv_syslog_add_header(p, buf);
    EXPECT_EQ(std::string((char *) buf, end - buf), "<13>" + time_text() + " t1: ");
}

TEST_F(SyslogTest, ErrorLineBecomesOneDatagram)
{
    collector_t col;
    auto *p = peer("syslog:server=127.0.0.1:" + std::to_string(col.port));

    write(p, ZLV_LOG_ERR, "an error");
    // local7 (23) x 8 + error (3)
    EXPECT_EQ(col.receive(), "<187>" + time_text() + " testhost zelva: an error");

    write(p, ZLV_LOG_DEBUG, "a debug line");
    EXPECT_EQ(col.receive(), "<191>" + time_text() + " testhost zelva: a debug line");

    write(p, ZLV_LOG_EMERG, "x");
    EXPECT_EQ(col.receive(), "<184>" + time_text() + " testhost zelva: x");
    EXPECT_NE(p->conn.fd, ZLV_INVALID_SOCKET);
}

TEST_F(SyslogTest, OptionsShapeTheHeader)
{
    collector_t col;
    auto *p = peer("syslog:server=127.0.0.1:" + std::to_string(col.port)
                   + ",facility=daemon,tag=web_1,nohostname");

    write(p, ZLV_LOG_WARN, "careful");
    EXPECT_EQ(col.receive(), "<28>" + time_text() + " web_1: careful");
}

TEST_F(SyslogTest, LongLinesAreCutWithoutLineEnd)
{
    collector_t col;
    auto *p = peer("syslog:server=127.0.0.1:" + std::to_string(col.port));

    std::string text(3000, 'x');
    write(p, ZLV_LOG_ERR, text);

    std::string got = col.receive();
    EXPECT_EQ(got.size(), ZLV_SYSLOG_MAX_STR);
    EXPECT_EQ(got.find('\r'), std::string::npos);
    EXPECT_EQ(got.find('\n'), std::string::npos);
    EXPECT_EQ(got.back(), 'x');

    // A line that just fits is whole.
    std::string header = "<187>" + time_text() + " testhost zelva: ";
    std::string fits(ZLV_SYSLOG_MAX_STR - header.size(), 'y');
    write(p, ZLV_LOG_ERR, fits);
    EXPECT_EQ(col.receive(), header + fits);
}

TEST_F(SyslogTest, FailuresAreReportedOncePerSecond)
{
    int port;
    {
        collector_t gone;
        port = gone.port;
    }

    auto *p = peer("syslog:server=127.0.0.1:" + std::to_string(port));

    // The first datagram goes; its refusal fails the next send, which is
    // reported and closes the socket.
    send_refused(p, "message 0");
    write(p, ZLV_LOG_ERR, "message 1");
    EXPECT_EQ(p->conn.fd, ZLV_INVALID_SOCKET);

    // In the same second a new socket is opened, and its failures are
    // neither reported nor close it.
    send_refused(p, "message 2");
    write(p, ZLV_LOG_ERR, "message 3");
    EXPECT_NE(p->conn.fd, ZLV_INVALID_SOCKET);
    send_refused(p, "message 4");
    write(p, ZLV_LOG_ERR, "message 5");

    EXPECT_EQ(count_lines("WSASend() failed"), 1u) << (lines.empty() ? "" : lines.front());
    EXPECT_EQ(count_lines("while logging to syslog, server: 127.0.0.1:" + std::to_string(port)),
              1u);
    EXPECT_EQ(p->last_send_error, zlv_time());

    // A new second reports again.
    p->last_send_error--;
    p->last_open_error--;
    send_refused(p, "later 0");
    write(p, ZLV_LOG_ERR, "later 1");
    EXPECT_EQ(count_lines("WSASend() failed"), 2u);
    EXPECT_EQ(p->busy, 0u);
}

TEST_F(SyslogTest, BusyPeerDropsTheMessage)
{
    collector_t col;
    auto *p = peer("syslog:server=127.0.0.1:" + std::to_string(col.port));

    p->busy = 1;
    write(p, ZLV_LOG_ERR, "dropped");
    EXPECT_EQ(col.receive(200), "<none>");

    p->busy = 0;
    write(p, ZLV_LOG_ERR, "sent");
    EXPECT_EQ(col.receive(), "<187>" + time_text() + " testhost zelva: sent");
}

TEST_F(SyslogTest, ReleasedPeerRefusesMessages)
{
    collector_t col;
    auto *p = (zlv_syslog_peer_t *) zlv_pcalloc(pool, sizeof(zlv_syslog_peer_t));

    // The cleanup goes on the pool the parser is given.
    zlv_pool_t *conf_pool = zlv_create_pool(ZLV_DEFAULT_POOL_SIZE, &log);
    ASSERT_NE(conf_pool, nullptr);
    cf.pool = conf_pool;
    ASSERT_EQ(parse("syslog:server=127.0.0.1:" + std::to_string(col.port), p), ZLV_CONF_OK);
    cf.pool = pool;

    write(p, ZLV_LOG_ERR, "before");
    EXPECT_EQ(col.receive(), "<187>" + time_text() + " testhost zelva: before");
    ASSERT_NE(p->conn.fd, ZLV_INVALID_SOCKET);

    zlv_destroy_pool(conf_pool);

    EXPECT_EQ(p->conn.fd, ZLV_INVALID_SOCKET);
    EXPECT_EQ(p->busy, 1u);

    write(p, ZLV_LOG_ERR, "after");
    EXPECT_EQ(col.receive(200), "<none>");
}

TEST_F(SyslogTest, ErrorLogDirectiveMakesASyslogTarget)
{
    collector_t col;

    cycle.new_log.log_level = 0;
    cycle.new_log.writer = nullptr;
    ASSERT_TRUE(load("error_log syslog:server=127.0.0.1:" + std::to_string(col.port)
                     + ",tag=errlog warn;\n"))
        << (lines.empty() ? "" : lines.back());

    ASSERT_EQ(cycle.new_log.writer, zlv_syslog_writer);
    EXPECT_EQ(cycle.new_log.log_level, (zlv_uint_t) ZLV_LOG_WARN);

    zlv_log_error(ZLV_LOG_ERR, &cycle.new_log, 0, "through the chain %d", 42);
    std::string got = col.receive();
    EXPECT_EQ(got.rfind("<187>" + time_text() + " testhost errlog: ", 0), 0u) << got;
    EXPECT_NE(got.find("[error]"), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("through the chain 42")) << got;
}

} // namespace
