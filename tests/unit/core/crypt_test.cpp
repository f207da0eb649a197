// crypt_test.cpp -- password hashes: APR1, {PLAIN}, {SHA} and {SSHA} against
// vectors made with independent tools (openssl passwd, Python's hashlib),
// the salt rules and damaged entries, the system crypt for other entries
// (SHA-256 and SHA-512 crypt; failures never match), and the comparison.
#include "core/zlv_core.h"
#include "core/zlv_crypt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

class CryptTest : public ::testing::Test {
  protected:
    void
    SetUp() override
    {
        log.log_level = ZLV_LOG_ERR;
        pool = zlv_create_pool(1024, &log);
        ASSERT_NE(pool, nullptr);
    }

    void
    TearDown() override
    {
        zlv_destroy_pool(pool);
    }

    std::string
    crypt(const std::string &key, const std::string &entry)
    {
        u_char *out = nullptr;
        EXPECT_EQ(
            zlv_crypt(pool, (const u_char *) key.c_str(), (const u_char *) entry.c_str(), &out),
            ZLV_OK);
        return out ? std::string((char *) out) : std::string("<null>");
    }

    bool
    matches(const std::string &key, const std::string &entry)
    {
        std::string h = crypt(key, entry);
        return zlv_crypt_equal((const u_char *) h.data(), h.size(), (const u_char *) entry.data(),
                               entry.size());
    }

    zlv_log_t log{};
    zlv_pool_t *pool = nullptr;
};

struct vector_t {
    const char *key;
    const char *entry;
    const char *expected;
};

TEST_F(CryptTest, Apr1Vectors)
{
    const std::vector<vector_t> cases = {
        {"secret", "$apr1$saltsalt$LrttParrLPdxvgutaSXWJ0",
         "$apr1$saltsalt$LrttParrLPdxvgutaSXWJ0"},
        // Only 8 characters of a longer salt count.
        {"secret", "$apr1$toolongsalt$xxxx", "$apr1$toolongs$7VA74MP3cglshx/9sIVNj/"},
        // An empty salt: the second '$' follows the magic at once.
        {"secret", "$apr1$$g/UEjvgvl9nWOQl6rNKvZ.", "$apr1$$g/UEjvgvl9nWOQl6rNKvZ."},
        // The salt may end the entry.
        {"secret", "$apr1$abc", "$apr1$abc$PZF73YJz5hJ9yyI.7OP.R."},
        {"", "$apr1$x7Yz$", "$apr1$x7Yz$h/hSQI6FDLIzFHA7j/fh80"},
        // Longer than one 16-byte piece of the second digest.
        {"a-rather-long-password-over-sixteen-bytes", "$apr1$Q1w2E3r4$",
         "$apr1$Q1w2E3r4$sEVUYy8iqG6TEyRjx7Soh1"},
    };

    for (const vector_t &c : cases) {
        EXPECT_EQ(crypt(c.key, c.entry), c.expected) << c.entry;
    }

    EXPECT_TRUE(matches("secret", "$apr1$saltsalt$LrttParrLPdxvgutaSXWJ0"));
    EXPECT_FALSE(matches("Secret", "$apr1$saltsalt$LrttParrLPdxvgutaSXWJ0"));
}

TEST_F(CryptTest, Apr1LengthAndDeterminism)
{
    for (const std::string salt : {"", "a", "abcdefgh", "abcdefghij"}) {
        std::string entry = "$apr1$" + salt + "$";
        std::string h = crypt("pw", entry);
        size_t slen = std::min(salt.size(), (size_t) 8);
        EXPECT_EQ(h.size(), 6 + slen + 1 + 22) << h;
        EXPECT_EQ(h.substr(0, 6 + slen + 1), "$apr1$" + salt.substr(0, slen) + "$");
        EXPECT_EQ(crypt("pw", entry), h);
        EXPECT_EQ(crypt("pw", h), h);
    }
}

TEST_F(CryptTest, PlainShaAndSsha)
{
    const std::vector<vector_t> cases = {
        {"secret", "{PLAIN}whatever", "{PLAIN}secret"},
        {"", "{PLAIN}", "{PLAIN}"},
        {"secret", "{SHA}", "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ="},
        {"secret", "{SSHA}dj2lH1ocucmj5OQsjP6mQrVx6FhOYUNs",
         "{SSHA}dj2lH1ocucmj5OQsjP6mQrVx6FhOYUNs"},
        // Not base64, and too short for a digest: both hash with an empty
        // salt and give a text that does not match the entry.
        {"secret", "{SSHA}!!!!", "{SSHA}5en6G6MezRroT3XKqkdPOmY/BfQ="},
        {"secret", "{SSHA}YWJj", "{SSHA}5en6G6MezRroT3XKqkdPOmY/BfQ="},
    };

    for (const vector_t &c : cases) {
        EXPECT_EQ(crypt(c.key, c.entry), c.expected) << c.entry;
    }

    for (const char *key : {"", "x", "a much longer password than the digest itself"}) {
        EXPECT_EQ(crypt(key, "{SHA}abc").size(), 33u) << key;
    }

    EXPECT_TRUE(matches("secret", "{PLAIN}secret"));
    EXPECT_FALSE(matches("secret2", "{PLAIN}secret"));
    EXPECT_TRUE(matches("secret", "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ="));
    EXPECT_TRUE(matches("secret", "{SSHA}dj2lH1ocucmj5OQsjP6mQrVx6FhOYUNs"));
    EXPECT_FALSE(matches("secreT", "{SSHA}dj2lH1ocucmj5OQsjP6mQrVx6FhOYUNs"));
    EXPECT_FALSE(matches("secret", "{SSHA}!!!!"));
}

TEST_F(CryptTest, SystemCrypt)
{
    const std::string sha512 =
        "$6$AbCdEfGh$VTY1r/fxPDTt54YCKelNsTWvVq87r4U2sIOer3y7Wcw7BGCp438zv6Z."
        "egytBhxbbzgTk8L4K3yWMif2r1y1I1";
    const std::string sha256 = "$5$AbCdEfGh$/WfrbRwjBzi3KaQVykCET0ujQ52M60436PV/YTCJI90";

    EXPECT_EQ(crypt("secret", sha512), sha512);
    EXPECT_TRUE(matches("secret", sha512));
    EXPECT_TRUE(matches("secret", sha256));
    EXPECT_FALSE(matches("secret!", sha512));

    // A plain-text entry is not a hash of itself: it never matches.
    EXPECT_FALSE(matches("secret", "secret"));
    EXPECT_FALSE(matches("", ""));

    // A call that fails gives a text that differs from the entry.
    struct failure_t {
        const char *entry;
        const char *expected;
    };
    for (const failure_t &f : {failure_t{"", "*0"}, failure_t{"!", "*0"}, failure_t{"*0", "*1"},
                               failure_t{"*0abc", "*1"}})
    {
        std::string h = crypt("secret", f.entry);
        EXPECT_EQ(h, f.expected) << f.entry;
        EXPECT_FALSE(matches("secret", f.entry)) << f.entry;
    }
}

TEST(CryptEqual, Table)
{
    struct case_t {
        const char *a;
        const char *b;
        bool equal;
    };

    const std::vector<case_t> cases = {
        {"", "", true},       {"abc", "abc", true}, {"abc", "abd", false}, {"xbc", "abc", false},
        {"ab", "abc", false}, {"abc", "ab", false}, {"", "a", false},      {"a", "", false},
    };

    for (const case_t &c : cases) {
        EXPECT_EQ(
            zlv_crypt_equal((const u_char *) c.a, strlen(c.a), (const u_char *) c.b, strlen(c.b)),
            c.equal)
            << c.a << " / " << c.b;
    }

    // Bytes after a shorter text's end read as zeros, yet the lengths differ.
    const u_char zeros[2] = {'a', 0};
    EXPECT_FALSE(zlv_crypt_equal(zeros, 1, zeros, 2));
}

} // namespace
