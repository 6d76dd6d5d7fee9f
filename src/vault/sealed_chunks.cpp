/*
 * Reads byte ranges at given offsets and seals or opens chunks with AES-256-GCM, a sealed chunk
 * being the ciphertext followed by its tag. ChunkCipher sets the key once and takes a new nonce
 * for each chunk. The caller picks the nonces and must not seal twice with the same one under one
 * key. Each call changes the shared context, so one object must not serve two threads at once.
 */
#include "vault/sealed_chunks.h"

#include <cstring>
#include <system_error>

namespace calcvault::sealed {

void throw_error(const std::string& what, const std::filesystem::path& path, std::error_code error) {
    throw SealedStreamError(what + " " + platform::path_to_utf8(path) + ": " + error.message(), error);
}

std::size_t read_at(platform::File& file, std::uint8_t* buf, std::size_t n, std::uint64_t off,
                    std::error_code& ec) {
    std::size_t got = 0;
    // A read may return less than asked, so it is repeated from where it stopped. A short count
    // with ec clear means the file ended; with ec set, it is what arrived before the error.
    while (got < n) {
        const std::size_t r = file.read_at(buf + got, n - got, off + got, ec);
        if (ec) return got;
        if (r == 0) break;
        got += r;
    }
    ec.clear();
    return got;
}

std::size_t read_at_or_throw(platform::File& file, std::uint8_t* buf, std::size_t n, std::uint64_t off,
                             const std::filesystem::path& path) {
    std::error_code ec;
    const std::size_t got = read_at(file, buf, n, off, ec);
    if (ec) throw_error("cannot read", path, ec);
    return got;
}

ChunkCipher::ChunkCipher(std::span<const std::uint8_t> key, bool encrypt)
    : ctx_(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
    if (key.size() != kKeySize)
        throw SealedStreamError("the key must be 32 bytes, not " + std::to_string(key.size()));
    if (!ctx_ ||
        EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1)
        throw SealedStreamError("cannot set up AES-256-GCM");
}

void ChunkCipher::seal(const std::array<std::uint8_t, 12>& nonce, std::uint8_t* data, std::size_t n) {
    int len = 0, fin = 0;
    // Null cipher and key arguments keep the key set by the constructor, so just the nonce
    // changes. Encryption is in place and the tag goes after it: data needs room for n + kTagSize
    // bytes, and n must fit an int.
    if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), 1) != 1 ||
        EVP_EncryptUpdate(ctx_.get(), data, &len, data, static_cast<int>(n)) != 1 ||
        EVP_EncryptFinal_ex(ctx_.get(), data + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, data + n) != 1) {
        throw SealedStreamError("AES-256-GCM encryption failed");
    }
}

bool ChunkCipher::open(const std::array<std::uint8_t, 12>& nonce, const std::uint8_t* sealed, std::size_t n,
                       std::uint8_t* out) {
    // Without this test the subtraction below would wrap round to a huge length.
    if (n < kTagSize) return false;
    const std::size_t ct = n - kTagSize;
    int len = 0, fin = 0;
    // The tag is taken aside first: decrypting in place may overwrite it.
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, sealed + ct, kTagSize);
    // Plaintext reaches out before the final call checks the tag, so after false the caller must
    // discard what out holds.
    return EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce.data(), 0) == 1 &&
           EVP_DecryptUpdate(ctx_.get(), out, &len, sealed, static_cast<int>(ct)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx_.get(), out + len, &fin) == 1;
}

}  // namespace calcvault::sealed
