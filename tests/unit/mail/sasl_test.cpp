// sasl_test.cpp -- the SASL decoders: PLAIN, LOGIN, CRAM-MD5, EXTERNAL,
// XOAUTH2 and OAUTHBEARER, the answer to a SASL error challenge, and the
// refusal of credentials that hold CR, LF or NUL.
//
// Each response is base64-encoded here from its plain form, so the cases
// read as what the client means; arguments sit in exact-size buffers.
#include "core/zlv_core.h"
#include "mail/zlv_mail.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Reserves the encoded length, lets the encoder fill it and set dst.len, then cuts the string to
// that length. The length comes from the string and not from a terminator, so plain text with NUL
// bytes is encoded whole.
std::string
b64(const std::string &plain)
{
    zlv_str_t src{plain.size(), (u_char *) plain.data()};
    std::string out(zlv_base64_encoded_length(plain.size()), '\0');
    zlv_str_t dst{0, (u_char *) out.data()};
    zlv_encode_base64(&dst, &src);
    out.resize(dst.len);
    return out;
}

// LOGIN appears twice because its user name and password arrive in separate responses, each with
// its own decoder.
enum mech_t { PLAIN, LOGIN_USER, LOGIN_PASS, CRAM, EXTERNAL, XOAUTH2, OAUTHBEARER };

// One response and its outcome. The login and password are compared only when rc is DONE or OK, so
// the empty strings in refused cases check nothing.
struct case_t {
    mech_t mech;
    std::string arg; // as sent (base64 unless a test says otherwise)
    zlv_int_t rc;
    std::string login;
    std::string passwd;
};

class MailSasl : public ::testing::Test {
  protected:
    // The connection gets the pool as well, and the clock is started, before any decoder or salt
    // call runs.
    void
    SetUp() override
    {
        zlv_use_stderr = 0;
        zlv_time_init();
        log.log_level = ZLV_LOG_ERR;
        conn.log = &log;
        pool = zlv_create_pool(4096, &log);
        ASSERT_NE(pool, nullptr);
        conn.pool = pool;
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }

    // Builds a zeroed session with the given arguments. Each one is copied into pool memory of its
    // own, so a decoder never works on the test's strings. The session is returned by value, but
    // its argument list still points into the pool and is valid until TearDown.
    zlv_mail_session_t
    session(const std::vector<std::string> &args)
    {
        zlv_mail_session_t s{};
        s.connection = &conn;
        EXPECT_EQ(zlv_array_init(&s.args, pool, 2, sizeof(zlv_str_t)), ZLV_OK);

        for (const std::string &a : args) {
            // An empty argument still gets one byte, so it has a valid address with length 0.
            auto *mem = (u_char *) zlv_pnalloc(pool, a.size() ? a.size() : 1);
            zlv_memcpy(mem, a.data(), a.size());
            auto *arg = (zlv_str_t *) zlv_array_push(&s.args);
            arg->data = mem;
            arg->len = a.size();
        }

        return s;
    }

    // Calls the decoder of the mechanism directly, without the command parser or the mechanism
    // lookup in front of it.
    zlv_int_t
    call(mech_t m, zlv_mail_session_t *s)
    {
        switch (m) {
        case PLAIN:
            return zlv_mail_auth_plain(s, &conn, 0);
        case LOGIN_USER:
            return zlv_mail_auth_login_username(s, &conn, 0);
        case LOGIN_PASS:
            return zlv_mail_auth_login_password(s, &conn);
        case CRAM:
            return zlv_mail_auth_cram_md5(s, &conn);
        case EXTERNAL:
            return zlv_mail_auth_external(s, &conn, 0);
        case XOAUTH2:
            return zlv_mail_auth_xoauth2(s, &conn, 0);
        default:
            return zlv_mail_auth_oauthbearer(s, &conn, 0);
        }
    }

    // An unset string has null data and becomes an empty one. The tables therefore cannot tell a
    // password that was never set from one that was set empty.
    static std::string
    S(const zlv_str_t &s)
    {
        return s.data ? std::string((char *) s.data, s.len) : std::string();
    }

    zlv_log_t log{};
    zlv_connection_t conn{};
    zlv_pool_t *pool = nullptr;
};

// DONE means that the credentials are complete. OK is what the LOGIN user name gives, because the
// password is still to come.
constexpr zlv_int_t DONE = ZLV_DONE;
constexpr zlv_int_t OK = ZLV_OK;
constexpr zlv_int_t INVALID = ZLV_MAIL_INVALID_COMMAND;

TEST_F(MailSasl, Mechanisms)
{
    // An MD5 digest has 16 bytes, thus 32 hex digits; the case that drops one digit must be
    // refused.
    const std::string digest(32, 'f');

    // The s suffix keeps the NUL bytes, which a plain literal would end at. Literals are split
    // after \x01 because a hex escape takes all hex digits that follow: "\x01auth" would begin
    // with the byte 0x1a. Before "host" no split is needed, as h is no hex digit. In the
    // OAUTHBEARER name =2C stands for a comma and =3d for an equals sign, so "al=2Cice=3d" becomes
    // "al,ice=", while =2X is refused.
    const case_t cases[] = {
        {PLAIN, b64("\0alice\0secret"s), DONE, "alice", "secret"},
        {PLAIN, b64("authz\0alice\0s p"s), DONE, "alice", "s p"},
        {PLAIN, b64("\0\0"s), DONE, "", ""},
        {PLAIN, b64("alice"), INVALID, "", ""},
        {PLAIN, b64("\0alice"s), INVALID, "", ""},
        {PLAIN, b64("\0al\rice\0x"s), INVALID, "", ""},
        {PLAIN, b64("\0alice\0se\ncret"s), INVALID, "", ""},
        {PLAIN, "!!!!", INVALID, "", ""},
        {LOGIN_USER, b64("alice"), OK, "alice", ""},
        {LOGIN_USER, b64("ali\0ce"s), INVALID, "", ""},
        {LOGIN_PASS, b64("secret"), DONE, "", "secret"},
        {LOGIN_PASS, b64("sec\r\nret"), INVALID, "", ""},
        {CRAM, b64("alice " + digest), DONE, "alice", digest},
        {CRAM, b64("alice " + digest.substr(1)), INVALID, "", ""},
        {CRAM, b64("alice"), INVALID, "", ""},
        {EXTERNAL, b64("alice"), DONE, "alice", ""},
        {EXTERNAL, "", DONE, "", ""},
        {XOAUTH2,
         b64("user=alice\x01"
             "auth=Bearer tok\x01\x01"),
         DONE, "alice", "tok"},
        {XOAUTH2,
         b64("USER=alice\x01"
             "AUTH=bearer \x01\x01"),
         DONE, "alice", ""},
        {XOAUTH2,
         b64("user=alice\x01"
             "auth=Bearer tok\x01"),
         INVALID, "", ""},
        {XOAUTH2,
         b64("usr=alice\x01"
             "auth=Bearer tok\x01\x01"),
         INVALID, "", ""},
        {XOAUTH2,
         b64("user=al\nice\x01"
             "auth=Bearer tok\x01\x01"),
         INVALID, "", ""},
        {OAUTHBEARER,
         b64("n,a=alice,\x01"
             "auth=Bearer tok\x01\x01"),
         DONE, "alice", "tok"},
        {OAUTHBEARER,
         b64("n,a=al=2Cice=3d,\x01host=x\x01"
             "auth=Bearer tok\x01\x01"),
         DONE, "al,ice=", "tok"},
        {OAUTHBEARER,
         b64("n,a=al=2Xice,\x01"
             "auth=Bearer tok\x01\x01"),
         INVALID, "", ""},
        {OAUTHBEARER,
         b64("n,\x01"
             "auth=Bearer tok\x01\x01"),
         INVALID, "", ""},
        {OAUTHBEARER, b64("n,a=alice,\x01host=x\x01\x01"), INVALID, "", ""},
    };

    for (const case_t &c : cases) {
        // A new session for each case, so that credentials from an earlier one cannot make a later
        // check pass.
        zlv_mail_session_t s = session({c.arg});
        zlv_int_t rc = call(c.mech, &s);

        EXPECT_EQ(rc, c.rc) << "mechanism " << c.mech << " arg " << c.arg;

        if (rc == DONE || rc == OK) {
            EXPECT_EQ(S(s.login), c.login) << c.arg;
            EXPECT_EQ(S(s.passwd), c.passwd) << c.arg;
        }
    }
}

TEST_F(MailSasl, MethodNumbers)
{
    // The method is never set by the test and starts at zero, so the number found afterwards must
    // come from the decoder itself.
    zlv_mail_session_t s = session({b64("alice " + std::string(32, '0'))});
    ASSERT_EQ(zlv_mail_auth_cram_md5(&s, &conn), DONE);
    EXPECT_EQ(s.auth_method, ZLV_MAIL_AUTH_CRAM_MD5);

    // Assigning a new session clears the CRAM-MD5 number before the second decoder runs.
    s = session({b64("user=a\x01"
                     "auth=Bearer t\x01\x01")});
    ASSERT_EQ(zlv_mail_auth_xoauth2(&s, &conn, 0), DONE);
    EXPECT_EQ(s.auth_method, ZLV_MAIL_AUTH_XOAUTH2);
}

// With a stored error the client's next line is an answer to the error challenge and not
// credentials. XOAUTH2 expects exactly one empty argument, OAUTHBEARER expects "AQ==".
TEST_F(MailSasl, ErrorChallengeAnswers)
{
    std::string err = "-ERR no\r\n";

    struct answer_t {
        mech_t mech;
        std::vector<std::string> args;
        zlv_int_t rc;
    };

    const answer_t cases[] = {
        {XOAUTH2, {""}, OK},         {XOAUTH2, {"x"}, INVALID},    {XOAUTH2, {"", ""}, INVALID},
        {OAUTHBEARER, {"AQ=="}, OK}, {OAUTHBEARER, {""}, INVALID},
    };

    for (const answer_t &a : cases) {
        zlv_mail_session_t s = session(a.args);
        s.auth_err = zlv_str_t{err.size(), (u_char *) err.data()};
        s.auth_quit = 1;
        // The states start at arbitrary nonzero values, so that the reset to 0 after a good answer
        // can be seen.
        s.state = 4;
        s.mail_state = 8;

        EXPECT_EQ(call(a.mech, &s), a.rc);
        // The stored error is used up and the pending quit takes effect whether or not the answer
        // was valid; only a valid one sends the error text and resets the states.
        EXPECT_EQ(s.auth_err.len, 0u);
        EXPECT_TRUE(s.quit);

        if (a.rc == OK) {
            EXPECT_EQ(S(s.out), err);
            EXPECT_EQ(s.state, 0u);
            EXPECT_EQ(s.mail_state, 0u);
        }
    }
}

// Two sessions on one connection must get different salts, as a repeated challenge would let an
// old CRAM-MD5 or APOP answer be used again.
TEST_F(MailSasl, SaltsDiffer)
{
    zlv_mail_core_srv_conf_t cscf{};
    cscf.server_name = zlv_string("mx.example");

    zlv_mail_session_t one = session({});
    zlv_mail_session_t two = session({});

    ASSERT_EQ(zlv_mail_salt(&one, &conn, &cscf), ZLV_OK);
    ASSERT_EQ(zlv_mail_salt(&two, &conn, &cscf), ZLV_OK);

    // The salt carries its own line end, so that it can close a greeting line.
    std::string a = S(one.salt);
    EXPECT_NE(a, S(two.salt));
    EXPECT_EQ(a.front(), '<');
    EXPECT_NE(a.find("@mx.example>\r\n"), std::string::npos);

    // The length 4 covers the reply code and the space after it.
    ASSERT_EQ(zlv_mail_auth_cram_md5_salt(&one, &conn, "334 ", 4), ZLV_OK);
    // The last two bytes of the salt are its CR LF. They must stay out of the encoded challenge,
    // or the client would compute its digest over them; a new line end follows the base64 text.
    EXPECT_EQ(S(one.out), "334 " + b64(a.substr(0, a.size() - 2)) + "\r\n");
}

} // namespace
