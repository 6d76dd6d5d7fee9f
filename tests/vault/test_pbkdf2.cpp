/*
 * Checks pbkdf2_hmac_sha256 from two sides: against fixed published results, compared as
 * hexadecimal text, and against OpenSSL's PKCS5_PBKDF2_HMAC, over a grid of input sizes and with
 * the key store's settings. openssl_pbkdf2 supplies the reference bytes for the second kind. A
 * last test requires an exception for zero iterations.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "vault/pbkdf2.h"

namespace calcvault {
namespace {

using testing::Bytes;

// Writes the high half of each byte first, in lower case like the expected strings: 0x5a becomes
// 5a.
std::string hex(std::span<const std::uint8_t> b) {
    static constexpr char k[] = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s.push_back(k[x >> 4]);
        s.push_back(k[x & 15]);
    }
    return s;
}

Bytes openssl_pbkdf2(const std::string& pw, const Bytes& salt, int iter, std::size_t n) {
    Bytes out(n);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and does not
    // compile in a function that returns one.
    EXPECT_EQ(
        PKCS5_PBKDF2_HMAC(pw.data(), static_cast<int>(pw.size()), salt.data(), static_cast<int>(salt.size()),
                          iter, EVP_sha256(), static_cast<int>(n), out.data()),
        1);
    return out;
}

struct Vector {
    // Held as std::string so that they can carry a zero byte; the vector that has them gives
    // explicit lengths (9 and 5), or each literal would end at its first zero.
    std::string password, salt;
    std::uint32_t iterations;
    std::size_t len;
    const char* expected;
};

// Published PBKDF2-HMAC-SHA256 test vectors (RFC 7914 section 11 and the
// widely used extension of the RFC 6070 set to SHA-256).
TEST(Pbkdf2, PublishedVectors) {
    const std::vector<Vector> vectors = {
        {"password", "salt", 1, 32, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, 32, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, 32, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        {"passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
         "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
        {std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
         "89b69d0516f829893c696226650a8687"},
        {"passwd", "salt", 1, 64,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
    };
    for (const auto& v : vectors) {
        const Bytes salt(v.salt.begin(), v.salt.end());
        const auto got = pbkdf2_hmac_sha256(v.password, salt, v.iterations, v.len);
        EXPECT_EQ(hex(got), v.expected)
            << v.password.size() << "-byte password, " << v.iterations << " iterations";
    }
}

// Key lengths around the HMAC block (a key over 64 bytes is hashed first),
// output lengths around the digest size (several blocks, a cut last block).
TEST(Pbkdf2, SameBytesAsOpenSsl) {
    for (std::size_t pw_len : {0, 1, 6, 63, 64, 65, 200}) {
        for (std::size_t salt_len : {0, 16, 100}) {
            for (std::uint32_t iter : {1u, 2u, 1000u}) {
                // The digest is 32 bytes: 33 takes two blocks and keeps one byte of the second,
                // 100 takes three whole blocks and 4 bytes of a fourth.
                for (std::size_t out_len : {1, 31, 32, 33, 64, 100}) {
                    const Bytes pwb = testing::pattern_bytes(pw_len, pw_len + 7);
                    const std::string pw(pwb.begin(), pwb.end());
                    const Bytes salt = testing::pattern_bytes(salt_len, salt_len + 99);
                    const auto ours = pbkdf2_hmac_sha256(pw, salt, iter, out_len);
                    EXPECT_EQ(Bytes(ours.begin(), ours.end()),
                              openssl_pbkdf2(pw, salt, static_cast<int>(iter), out_len))
                        << "password " << pw_len << ", salt " << salt_len << ", iterations " << iter
                        << ", length " << out_len;
                }
            }
        }
    }
}

// The parameters the key store uses.
TEST(Pbkdf2, KeyStoreParametersMatchOpenSsl) {
    const Bytes salt = testing::pattern_bytes(16, 5);
    // 600,000 iterations and 32 bytes are also what MasterKeyLayout in the key store's tests
    // decodes with.
    const auto ours = pbkdf2_hmac_sha256("123456", salt, 600000, 32);
    EXPECT_EQ(Bytes(ours.begin(), ours.end()), openssl_pbkdf2("123456", salt, 600000, 32));
}

TEST(Pbkdf2, ZeroIterationsRefused) {
    // The same call with a count of 1 or more is accepted elsewhere in these tests, so zero itself
    // has to cause the throw.
    EXPECT_THROW(pbkdf2_hmac_sha256("1", Bytes(16), 0, 32), std::runtime_error);
}

}  // namespace
}  // namespace calcvault
