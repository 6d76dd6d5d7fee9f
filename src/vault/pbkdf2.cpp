// The low-level SHA-256 interface is deprecated in OpenSSL 3 but it is the
// only one that lets us run the compression function on a saved state
// without an allocation per call, which is what makes this twice as fast.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "vault/pbkdf2.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <tuple>

namespace calcvault {
namespace {

constexpr std::size_t kBlock = SHA256_CBLOCK;          // 64
constexpr std::size_t kDigest = SHA256_DIGEST_LENGTH;  // 32

// Wipes the listed objects when the scope ends, whichever way it ends.
template <class... T>
struct Wiper {
    std::tuple<T&...> objs;
    explicit Wiper(T&... o) : objs(o...) {}
    ~Wiper() {
        std::apply([](auto&... o) { (OPENSSL_cleanse(&o, sizeof(o)), ...); }, objs);
    }
};

void store_be(std::uint8_t* out, const SHA_LONG* h) {
    for (std::size_t i = 0; i < kDigest / 4; ++i) {
        out[4 * i] = static_cast<std::uint8_t>(h[i] >> 24);
        out[4 * i + 1] = static_cast<std::uint8_t>(h[i] >> 16);
        out[4 * i + 2] = static_cast<std::uint8_t>(h[i] >> 8);
        out[4 * i + 3] = static_cast<std::uint8_t>(h[i]);
    }
}

// A 64-byte block holding a 32-byte message that follows one already
// hashed block (the HMAC key pad): SHA-256 padding for 96 bytes in total.
void pad_block(std::array<std::uint8_t, kBlock>& b) {
    std::fill(b.begin() + kDigest, b.end(), 0);
    b[kDigest] = 0x80;
    constexpr std::uint64_t bits = (kBlock + kDigest) * 8;
    b[kBlock - 2] = static_cast<std::uint8_t>(bits >> 8);
    b[kBlock - 1] = static_cast<std::uint8_t>(bits);
}

}  // namespace

SecureBytes pbkdf2_hmac_sha256(std::string_view password, std::span<const std::uint8_t> salt,
                               std::uint32_t iterations, std::size_t out_len) {
    if (iterations == 0) throw std::runtime_error("PBKDF2 needs at least one iteration");
    if (out_len / kDigest >= 0xFFFFFFFFu) throw std::runtime_error("PBKDF2 output too long");

    std::array<std::uint8_t, kBlock> key{};
    std::array<std::uint8_t, kBlock> pad{};
    std::array<std::uint8_t, kBlock> in_block{};
    std::array<std::uint8_t, kBlock> out_block{};
    std::array<std::uint8_t, kDigest> u{};
    SHA256_CTX ipad{}, opad{}, work{};
    std::array<SHA_LONG, kDigest / 4> t{};
    Wiper wipe(key, pad, in_block, out_block, u, ipad, opad, work, t);

    if (password.size() > kBlock) {
        SHA256(reinterpret_cast<const unsigned char*>(password.data()), password.size(), key.data());
    } else if (!password.empty()) {
        std::memcpy(key.data(), password.data(), password.size());
    }
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x36;
    SHA256_Init(&ipad);
    SHA256_Update(&ipad, pad.data(), kBlock);
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = key[i] ^ 0x5c;
    SHA256_Init(&opad);
    SHA256_Update(&opad, pad.data(), kBlock);
    pad_block(in_block);
    pad_block(out_block);

    SecureBytes out(out_len);
    for (std::uint32_t block = 1, done = 0; done < out_len; ++block) {
        // U1 = HMAC(P, S || INT(block)), through the ordinary streaming calls.
        const std::uint8_t index[4] = {
            static_cast<std::uint8_t>(block >> 24), static_cast<std::uint8_t>(block >> 16),
            static_cast<std::uint8_t>(block >> 8), static_cast<std::uint8_t>(block)};
        work = ipad;
        SHA256_Update(&work, salt.data(), salt.size());
        SHA256_Update(&work, index, sizeof index);
        SHA256_Final(u.data(), &work);
        work = opad;
        SHA256_Update(&work, u.data(), kDigest);
        SHA256_Final(in_block.data(), &work);
        for (std::size_t w = 0; w < t.size(); ++w) {
            t[w] = (static_cast<SHA_LONG>(in_block[4 * w]) << 24) |
                   (static_cast<SHA_LONG>(in_block[4 * w + 1]) << 16) |
                   (static_cast<SHA_LONG>(in_block[4 * w + 2]) << 8) |
                   static_cast<SHA_LONG>(in_block[4 * w + 3]);
        }
        // U2..Uc: each HMAC is exactly two compressions from the saved pad
        // states, the message already padded in place.
        for (std::uint32_t i = 1; i < iterations; ++i) {
            std::memcpy(work.h, ipad.h, sizeof work.h);
            SHA256_Transform(&work, in_block.data());
            store_be(out_block.data(), work.h);
            std::memcpy(work.h, opad.h, sizeof work.h);
            SHA256_Transform(&work, out_block.data());
            store_be(in_block.data(), work.h);
            for (std::size_t w = 0; w < t.size(); ++w) t[w] ^= work.h[w];
        }
        store_be(u.data(), t.data());
        const std::size_t n = std::min(kDigest, out_len - done);
        std::memcpy(out.data() + done, u.data(), n);
        done += n;
    }
    return out;
}

}  // namespace calcvault
