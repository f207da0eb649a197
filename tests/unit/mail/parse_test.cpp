// parse_test.cpp -- the POP3, IMAP and SMTP command parsers and the AUTH
// mechanism classification.
//
// Every input sits in an exact-size heap buffer, so that a read past its
// end trips the address sanitizer, and every input is parsed both whole and
// one byte at a time: the parsers resume wherever a read ended, so the
// results, the commands, the arguments and the tags must be the same.
#include "core/zlv_core.h"
#include "mail/zlv_mail.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// One return of a parser, copied out of the session as plain values, so that results of two runs
// can be compared after their buffers are gone.
struct result_t {
    zlv_int_t rc;
    zlv_uint_t command;
    std::vector<std::string> args;
    std::string tag;

    // The defaulted comparison covers all four members, so a tag or an argument that differs fails
    // a test just as a wrong return code does.
    bool operator==(const result_t &) const = default;
};

// googletest picks this up to print a result when a comparison fails; without it the message would
// show raw bytes.
std::ostream &
operator<<(std::ostream &os, const result_t &r)
{
    os << "{rc " << r.rc << ", cmd " << r.command << ", tag '" << r.tag << "', args";
    for (auto &a : r.args) {
        os << " '" << a << "'";
    }
    return os << "}";
}

enum proto_t { POP3, IMAP, SMTP };

class MailParse : public ::testing::Test {
  protected:
    // The session tests share one log, connection and pool. ASSERT_NE ends the set-up on a failed
    // pool, and googletest then skips the test body.
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        log.log_level = ZLV_LOG_ERR;
        conn.log = &log;
        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }

    // Hands the session to the parser of the protocol; SMTP is the default branch, so each path
    // returns a value.
    zlv_int_t
    parse(proto_t p, zlv_mail_session_t *s)
    {
        switch (p) {
        case POP3:
            return zlv_mail_pop3_parse_command(s);
        case IMAP:
            return zlv_mail_imap_parse_command(s);
        default:
            return zlv_mail_smtp_parse_command(s);
        }
    }

    // Parses the whole input, in steps of `step` bytes (0: all at once),
    // into the list of results up to the end of the input. The buffer is
    // exactly the input (or `room` bytes when larger, as an IMAP literal
    // bound depends on it).
    std::vector<result_t>
    run(proto_t p, std::string_view in, size_t step, size_t room = 0)
    {
        // The buffer is the larger of input and room, while end below marks where the input stops.
        // With room 64 and a 16-byte input, b.end lies 48 bytes beyond end, and those bytes are
        // never offered to the parser.
        size_t size = std::max(in.size(), room);
        std::unique_ptr<u_char[]> mem(new u_char[size ? size : 1]);
        zlv_memcpy(mem.get(), in.data(), in.size());

        zlv_buf_t b{};
        // The buffer starts out empty: the input is already in memory, but the parser may read
        // only up to last, which the loop moves forward like a socket read would.
        b.start = b.pos = b.last = mem.get();
        b.end = mem.get() + size;
        u_char *end = mem.get() + in.size();

        zlv_mail_session_t s{};
        s.connection = &conn;
        s.buffer = &b;
        EXPECT_EQ(zlv_array_init(&s.args, pool, 2, sizeof(zlv_str_t)), ZLV_OK);

        std::vector<result_t> out;

        // Both conditions are needed. With everything offered, pos < end keeps the loop going for
        // pipelined commands; with everything consumed so far, last < end keeps it going for bytes
        // not yet offered. An empty input skips the loop and gives an empty list.
        while (b.pos < end || b.last < end) {
            b.last = step == 0 ? end : std::min(end, b.last + step);

            zlv_int_t rc = parse(p, &s);

            // ZLV_AGAIN means that the parser used up what it was offered, hence the check that
            // pos reached last. In the middle of the input it is not recorded, or the bytewise
            // list could never equal the whole one.
            if (rc == ZLV_AGAIN) {
                EXPECT_EQ(b.pos, b.last);
                // Input ending inside a command is a result of its own: "USER alice" without a
                // line end gives the single entry AGAIN. A last command that is complete leaves
                // pos at end, so the loop stops without this entry.
                if (b.last == end) {
                    out.push_back({ZLV_AGAIN, 0, {}, {}});
                    break;
                }
                continue;
            }

            // The command number counts only on success. It is stored as 0 otherwise, so the
            // tables need not know what a refused line left in the session.
            result_t r{rc, rc == ZLV_OK ? s.command : 0, {}, {}};

            // Arguments are also taken at an IMAP continuation, where they show what was collected
            // before the literal. The strings copy the bytes, because mem goes away when this
            // function returns.
            if (rc == ZLV_OK || rc == ZLV_MAIL_IMAP_CONTINUE) {
                auto *arg = (zlv_str_t *) s.args.elts;
                for (zlv_uint_t i = 0; i < s.args.nelts; i++) {
                    r.args.emplace_back((char *) arg[i].data, arg[i].len);
                }
                // The session starts zeroed, so a protocol that sets no tag leaves data null and
                // the result keeps an empty tag. An IMAP tag includes its trailing space, as in
                // "a1 ".
                if (s.tag.data) {
                    r.tag.assign((char *) s.tag.data, s.tag.len);
                }
            }

            // A continuation is the middle of a command, so its arguments must stay: after
            // {"alice"} the next result is {"alice", "abc"}. After any other result the count goes
            // back to zero, or the next command would inherit them.
            if (rc != ZLV_MAIL_IMAP_CONTINUE) {
                s.args.nelts = 0;
                quit = s.quit;

                // As the front ends do: a SASL response starts at pos.
                if (s.state) {
                    s.arg_start = b.pos;
                }
            }

            out.push_back(r);
        }

        // The session is local, so its quit flag is saved for the test to read. As both() does the
        // bytewise run last, the flag a test sees is from that run.
        quit = s.quit;
        return out;
    }

    // The same results whole and one byte at a time.
    std::vector<result_t>
    both(proto_t p, std::string_view in, size_t room = 0)
    {
        auto whole = run(p, in, 0, room);
        // Steps of one byte break the input at each position, also between CR and LF, within a
        // quoted string and within a literal's length.
        auto bytes = run(p, in, 1, room);
        EXPECT_EQ(whole, bytes) << "input: " << in;
        return whole;
    }

    zlv_log_t log{};
    zlv_connection_t conn{};
    zlv_pool_t *pool = nullptr;
    bool quit = false;
};

// Short names keep the tables below readable; they are the parsers' real return codes.
constexpr zlv_int_t OK = ZLV_OK;
constexpr zlv_int_t INVALID = ZLV_MAIL_INVALID_COMMAND;
constexpr zlv_int_t CONTINUE = ZLV_MAIL_IMAP_CONTINUE;
constexpr zlv_int_t AGAIN = ZLV_AGAIN;

// An input and the results wanted from it, in order. Pipelined commands give several entries,
// while a pause in the middle of the input gives none.
struct case_t {
    std::string in;
    std::vector<result_t> want;
};

TEST_F(MailParse, Pop3)
{
    // USER and PASS take the rest of the line as one argument, spaces included, while APOP splits
    // at the space. AUTH accepts three arguments and refuses a fourth. After the refused STAT line
    // parsing resumes at the next line, so NOOP still succeeds.
    const case_t cases[] = {
        {"USER alice\r\n", {{OK, ZLV_POP3_USER, {"alice"}, ""}}},
        {"user al ice\r\n", {{OK, ZLV_POP3_USER, {"al ice"}, ""}}},
        {"PASS s e c\n", {{OK, ZLV_POP3_PASS, {"s e c"}, ""}}},
        {"APOP alice 0123\r\n", {{OK, ZLV_POP3_APOP, {"alice", "0123"}, ""}}},
        {"CAPA\r\nNOOP\r\nQUIT\r\n",
         {{OK, ZLV_POP3_CAPA, {}, ""}, {OK, ZLV_POP3_NOOP, {}, ""}, {OK, ZLV_POP3_QUIT, {}, ""}}},
        {"STLS\r\n", {{OK, ZLV_POP3_STLS, {}, ""}}},
        {"\r\n", {{INVALID, 0, {}, ""}}},
        {"STAT\r\nNOOP\r\n", {{INVALID, 0, {}, ""}, {OK, ZLV_POP3_NOOP, {}, ""}}},
        {"NOOPS\r\n", {{INVALID, 0, {}, ""}}},
        {"NOOP\rX\r\n", {{INVALID, 0, {}, ""}}},
        {"AUTH a b c d\r\n", {{INVALID, 0, {}, ""}}},
        {"AUTH a b c\r\n", {{OK, ZLV_POP3_AUTH, {"a", "b", "c"}, ""}}},
        {"USER alice", {{AGAIN, 0, {}, ""}}},
        // After AUTH the next line is an argument without a command word.
        {"AUTH PLAIN\r\nAGFsaWNlAHNlY3JldA==\r\n",
         {{OK, ZLV_POP3_AUTH, {"PLAIN"}, ""}, {OK, ZLV_POP3_AUTH, {"AGFsaWNlAHNlY3JldA=="}, ""}}},
    };

    for (const case_t &c : cases) {
        EXPECT_EQ(both(POP3, c.in), c.want) << "input: " << c.in;
    }
}

TEST_F(MailParse, Imap)
{
    // The two tags sit on either side of the limit: 32 characters are accepted, 33 are refused.
    const std::string tag32(32, 't');
    const std::string tag33(33, 't');

    // A {3} literal returns CONTINUE before its bytes are read, {3+} does not. In the {1} and {2}
    // case the first literal is "a" and the second is a CR LF pair taken as data; only the last CR
    // LF ends the command. The literal of twenty nines exceeds 64 bits, so its length must be
    // refused rather than wrap to a small number.
    const case_t cases[] = {
        {"a1 LOGIN alice secret\r\n", {{OK, ZLV_IMAP_LOGIN, {"alice", "secret"}, "a1 "}}},
        {"a1 login \"al\\\"ice\" \"p w\"\r\n", {{OK, ZLV_IMAP_LOGIN, {"al\"ice", "p w"}, "a1 "}}},
        {"a1 LOGIN alice {3}\r\nabc\r\n",
         {{CONTINUE, 0, {"alice"}, "a1 "}, {OK, ZLV_IMAP_LOGIN, {"alice", "abc"}, "a1 "}}},
        {"a1 LOGIN alice {3+}\r\nabc\r\n", {{OK, ZLV_IMAP_LOGIN, {"alice", "abc"}, "a1 "}}},
        {"a1 LOGIN {1}\r\na {2}\r\n\r\n\r\n",
         {{CONTINUE, 0, {}, "a1 "},
          {CONTINUE, 0, {"a"}, "a1 "},
          {OK, ZLV_IMAP_LOGIN, {"a", "\r\n"}, "a1 "}}},
        {"x CAPABILITY\r\nx NOOP\r\nx LOGOUT\r\n",
         {{OK, ZLV_IMAP_CAPABILITY, {}, "x "},
          {OK, ZLV_IMAP_NOOP, {}, "x "},
          {OK, ZLV_IMAP_LOGOUT, {}, "x "}}},
        {"x STARTTLS\r\n", {{OK, ZLV_IMAP_STARTTLS, {}, "x "}}},
        {"x AUTHENTICATE PLAIN\r\nAGEAYg==\r\n",
         {{OK, ZLV_IMAP_AUTHENTICATE, {"PLAIN"}, "x "},
          {OK, ZLV_IMAP_AUTHENTICATE, {"AGEAYg=="}, "x "}}},
        {" NOOP\r\n", {{OK, ZLV_IMAP_NOOP, {}, " "}}},
        {tag32 + " NOOP\r\n", {{OK, ZLV_IMAP_NOOP, {}, tag32 + " "}}},
        {tag33 + " NOOP\r\n", {{INVALID, 0, {}, ""}}},
        {"\r\n", {{INVALID, 0, {}, ""}}},
        {"a1 SELECT inbox\r\n", {{INVALID, 0, {}, ""}}},
        {"a1 LOGIN a b c d\r\n", {{INVALID, 0, {}, ""}}},
        {"a1 LOGIN a {0}\r\n", {{INVALID, 0, {}, ""}}},
        // A literal longer than the buffer could never arrive whole.
        {"a1 LOGIN a {99999999999999999999}\r\n", {{INVALID, 0, {}, ""}}},
        {"a1 LOGIN \"a\r\nb NOOP\r\n",
         {{OK, ZLV_IMAP_LOGIN, {"a"}, "a1 "}, {OK, ZLV_IMAP_NOOP, {}, "b "}}},
        {"a1 LOGIN \"a\\\r\n", {{INVALID, 0, {}, ""}}},
    };

    // No room is given, so the buffer is as long as the input. The {3} case has 25 bytes, which
    // leaves its literal within the bound.
    for (const case_t &c : cases) {
        EXPECT_EQ(both(IMAP, c.in), c.want) << "input: " << c.in;
    }
}

// A client sends the bytes of a {5+} literal without waiting. When the command is refused, those
// bytes would be read as new commands, so the session must quit. With {5} the client waits for a
// go-ahead, and the session can continue.
TEST_F(MailParse, ImapInvalidNonSyncLiteralQuits)
{
    EXPECT_EQ(both(IMAP, "a1 SELECT {5+}\r\n"), (std::vector<result_t>{{INVALID, 0, {}, ""}}));
    EXPECT_TRUE(quit);

    // Each run builds a new session, so the flag from the {5+} case cannot carry over into this
    // check.
    EXPECT_EQ(both(IMAP, "a1 SELECT {5}\r\n"), (std::vector<result_t>{{INVALID, 0, {}, ""}}));
    EXPECT_FALSE(quit);
}

TEST_F(MailParse, ImapLiteralBoundIsTheBuffer)
{
    // 3 bytes fit a 64-byte buffer; 65 do not.
    EXPECT_EQ(both(IMAP, "a LOGIN b {3}\r\nabc\r\n", 64).back().rc, OK);
    // The length is one above the 64-byte room, although the line itself has only 16 bytes. The
    // first result must already be the refusal, before any byte of the literal arrives.
    EXPECT_EQ(both(IMAP, "a LOGIN b {65}\r\n", 64).front().rc, INVALID);
}

TEST_F(MailParse, Smtp)
{
    // Arguments split at spaces; eleven are accepted and a twelfth makes the line invalid. A
    // leading space is refused here, whereas the IMAP parser reads it as an empty tag. Command
    // words match in either case, and a bare LF ends a line.
    const case_t cases[] = {
        {"EHLO client.example\r\n", {{OK, ZLV_SMTP_EHLO, {"client.example"}, ""}}},
        {"helo x\n", {{OK, ZLV_SMTP_HELO, {"x"}, ""}}},
        {"MAIL FROM:<a@b> SIZE=10\r\n", {{OK, ZLV_SMTP_MAIL, {"FROM:<a@b>", "SIZE=10"}, ""}}},
        {"RCPT TO:<c@d>\r\n", {{OK, ZLV_SMTP_RCPT, {"TO:<c@d>"}, ""}}},
        {"STARTTLS\r\nQUIT\r\n", {{OK, ZLV_SMTP_STARTTLS, {}, ""}, {OK, ZLV_SMTP_QUIT, {}, ""}}},
        {"RSET\r\nNOOP\r\nVRFY x\r\nEXPN x\r\nHELP\r\n",
         {{OK, ZLV_SMTP_RSET, {}, ""},
          {OK, ZLV_SMTP_NOOP, {}, ""},
          {OK, ZLV_SMTP_VRFY, {"x"}, ""},
          {OK, ZLV_SMTP_EXPN, {"x"}, ""},
          {OK, ZLV_SMTP_HELP, {}, ""}}},
        {"\r\n", {{INVALID, 0, {}, ""}}},
        {" EHLO x\r\n", {{INVALID, 0, {}, ""}}},
        {"DATA\r\n", {{INVALID, 0, {}, ""}}},
        {"MAIL 1 2 3 4 5 6 7 8 9 10 11\r\n",
         {{OK, ZLV_SMTP_MAIL, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"}, ""}}},
        {"MAIL 1 2 3 4 5 6 7 8 9 10 11 12\r\n", {{INVALID, 0, {}, ""}}},
        {"AUTH LOGIN\r\nYWxpY2U=\r\n",
         {{OK, ZLV_SMTP_AUTH, {"LOGIN"}, ""}, {OK, ZLV_SMTP_AUTH, {"YWxpY2U="}, ""}}},
    };

    for (const case_t &c : cases) {
        EXPECT_EQ(both(SMTP, c.in), c.want) << "input: " << c.in;
    }
}

TEST_F(MailParse, AuthMechanisms)
{
    // No TLS is required: the TLS configuration says starttls off.
    zlv_mail_ssl_conf_t sslcf{};
    // One slot is enough, because the module's index is set to 0 next and its configuration is
    // looked up there. The index is a global, so it stays changed after this test.
    void *srv_conf[1] = {&sslcf};
    zlv_mail_ssl_module.ctx_index = 0;

    // The arguments as the command parser would leave them: the mechanism name, then an initial
    // response if there is one.
    struct mech_t {
        std::vector<std::string> args;
        zlv_int_t want;
    };

    // Names match in any case but only at full length, so PLAINX is refused. LOGIN with a response
    // yields a code of its own, as the user name has already arrived. CRAM-MD5 takes no initial
    // response, since the client must see the challenge first.
    const mech_t cases[] = {
        {{"LOGIN"}, ZLV_MAIL_AUTH_LOGIN},
        {{"login", "dXNlcg=="}, ZLV_MAIL_AUTH_LOGIN_USERNAME},
        {{"LOGIN", "a", "b"}, INVALID},
        {{"PLAIN"}, ZLV_MAIL_AUTH_PLAIN},
        {{"Plain", "AGEAYg=="}, ZLV_MAIL_AUTH_PLAIN},
        {{"PLAIN", "a", "b"}, INVALID},
        {{"CRAM-MD5"}, ZLV_MAIL_AUTH_CRAM_MD5},
        {{"cram-md5", "x"}, INVALID},
        {{"EXTERNAL", "="}, ZLV_MAIL_AUTH_EXTERNAL},
        {{"XOAUTH2"}, ZLV_MAIL_AUTH_XOAUTH2},
        {{"OAUTHBEARER", "x"}, ZLV_MAIL_AUTH_OAUTHBEARER},
        {{"GSSAPI"}, INVALID},
        {{"PLAINX"}, INVALID},
        {{}, INVALID},
    };

    for (const mech_t &m : cases) {
        zlv_mail_session_t s{};
        s.connection = &conn;
        s.srv_conf = srv_conf;
        ASSERT_EQ(zlv_array_init(&s.args, pool, 2, sizeof(zlv_str_t)), ZLV_OK);

        for (const std::string &a : m.args) {
            auto *arg = (zlv_str_t *) zlv_array_push(&s.args);
            // The argument borrows the bytes of the case's string, which outlives the call.
            arg->data = (u_char *) a.data();
            arg->len = a.size();
        }

        // The message guards against the case without arguments, where args[0] would read past an
        // empty vector.
        EXPECT_EQ(zlv_mail_auth_parse(&s, &conn), m.want) << (m.args.empty() ? "" : m.args[0]);
    }

    // With starttls only and no TLS yet every mechanism is refused.
    sslcf.starttls = ZLV_MAIL_STARTTLS_ONLY;

    zlv_mail_session_t s{};
    s.connection = &conn;
    s.srv_conf = srv_conf;
    ASSERT_EQ(zlv_array_init(&s.args, pool, 2, sizeof(zlv_str_t)), ZLV_OK);
    // A named string, because the argument only points at its bytes and they must last until the
    // call.
    std::string plain = "PLAIN";
    auto *arg = (zlv_str_t *) zlv_array_push(&s.args);
    arg->data = (u_char *) plain.data();
    arg->len = plain.size();

    // The same lone PLAIN was accepted in the table above, so the refusal here comes from the
    // starttls setting alone.
    EXPECT_EQ(zlv_mail_auth_parse(&s, &conn), INVALID);
}

} // namespace
