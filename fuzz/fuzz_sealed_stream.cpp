// Fuzz target for the sealed-stream readers (stream_decrypt_into,
// stream_authenticate and unseal_in_memory), checked against a small unsealer written here from
// the format with plain EVP calls: both must accept the same files, fail at
// the same chunk, and give the same plaintext (on failure, that of the chunks
// before the failing one).
//
// Random bytes almost never authenticate, so most inputs are read as a recipe
// that builds a sealed file with the target's key: proper chunks, chunks
// sealed for another place, chunks that carry a sealed chunk inside their
// plaintext, loose bytes, bare or cut length fields, altered length fields,
// flipped bytes, and cuts. The first byte chooses the mode:
//   bit 0  two threads for any file size (else only from 512 KiB, as always)
//   bit 1  the rest of the input is the sealed file itself, not a recipe
//   bit 2  also seal the unsealed plaintext again (stream_encrypt_from) and
//          check the result with the unsealer here
//   bit 3  also authenticate the file (stream_authenticate); left out
//          otherwise, since each reading costs about as much as the rest
// Files live in memory (memfd), named through /proc/self/fd.

#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "vault/sealed_stream.h"

namespace {

using calcvault::fuzz::broken;
using calcvault::fuzz::ByteSource;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t C = calcvault::CHUNK_SIZE;
constexpr std::size_t kTag = 16;
constexpr std::size_t kLargestSealed = C + kTag;
constexpr std::size_t kMostChunks = 20;  // keeps a run fast; enough for 1.25 MiB

constexpr std::array<std::uint8_t, 32> kKey = {
    0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae, 0xf0, 0x85, 0x7d, 0x77, 0x81,
    0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61, 0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4};

// ---- The format, from its description -------------------------------------

std::array<std::uint8_t, 12> nonce_of(const std::uint8_t* base, std::uint64_t counter) {
    std::array<std::uint8_t, 12> n{};
    std::memcpy(n.data(), base, 8);
    for (int k = 0; k < 4; ++k) n[8 + k] = static_cast<std::uint8_t>(counter >> (24 - 8 * k));
    return n;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Ciphertext and tag of `plain` as chunk `counter` of a file with this base nonce.
Bytes seal_chunk(const std::uint8_t* base, std::uint64_t counter, const Bytes& plain) {
    Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const auto nonce = nonce_of(base, counter);
    Bytes out(plain.size() + kTag);
    int len = 0, fin = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kKey.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + plain.size()) != 1) {
        broken("EVP sealing failed");
    }
    return out;
}

// Plaintext of a sealed chunk, or false when it does not authenticate.
bool open_chunk(const std::uint8_t* base, std::uint64_t counter, const std::uint8_t* p, std::size_t n,
                Bytes& plain) {
    if (n < kTag) return false;
    Ctx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    const auto nonce = nonce_of(base, counter);
    plain.assign(n - kTag, 0);
    std::uint8_t tag[kTag];
    std::memcpy(tag, p + n - kTag, kTag);
    int len = 0, fin = 0;
    return ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, kKey.data(), nonce.data()) == 1 &&
           EVP_DecryptUpdate(ctx.get(), plain.data(), &len, p, static_cast<int>(n - kTag)) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag) == 1 &&
           EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &fin) == 1;
}

struct Unsealed {
    Bytes plain;  // all of it, or that of the chunks before the failing one
    bool ok = true;
    std::uint64_t failed = 0;  // the failing chunk
};

// Base nonce (a file of at most 8 bytes holds nothing else); then up to four
// bytes of little-endian length L (a field over 65,536 + 16 fails its chunk);
// then up to L bytes, which must authenticate as chunk i.
// `whole`: a chunk that the end of the file cuts short fails, even where its
// bytes so far would authenticate (the index's reader holds the whole file
// and asks that of it).
Unsealed reference_unseal(const Bytes& file, bool whole = false) {
    Unsealed r;
    if (file.size() <= 8) return r;
    const std::uint8_t* base = file.data();
    std::size_t pos = 8;
    for (std::uint64_t i = 0; pos < file.size(); ++i) {
        const std::size_t field = std::min<std::size_t>(4, file.size() - pos);
        std::uint64_t len = 0;
        for (std::size_t k = 0; k < field; ++k) len |= std::uint64_t{file[pos + k]} << (8 * k);
        pos += field;
        const std::size_t avail = std::min<std::uint64_t>(len, file.size() - pos);
        Bytes plain;
        if (len > kLargestSealed || (whole && avail < len) ||
            !open_chunk(base, i, file.data() + pos, avail, plain)) {
            r.ok = false;
            r.failed = i;
            return r;
        }
        pos += avail;
        r.plain.insert(r.plain.end(), plain.begin(), plain.end());
    }
    return r;
}

// ---- Building a file from a recipe ------------------------------------------

void put_le(Bytes& f, std::uint32_t v, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) f.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// Plaintext of n bytes, told apart by its first bytes (a pattern made once:
// filling 64 KiB per chunk anew would cost more than the reading checked).
Bytes piece(std::size_t n, std::uint64_t seed) {
    static const Bytes pattern = [] {
        Bytes p(C);
        std::uint32_t x = 1;
        for (auto& b : p) {
            x = x * 1103515245u + 12345u;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        return p;
    }();
    Bytes p(pattern.begin(), pattern.begin() + static_cast<std::ptrdiff_t>(std::min(n, C)));
    for (std::size_t k = 0; k < 8 && k < p.size(); ++k) p[k] ^= static_cast<std::uint8_t>(seed >> (8 * k));
    return p;
}

Bytes build(ByteSource& in) {
    std::array<std::uint8_t, 8> nonce{};
    const std::string given = in.bytes(8);
    std::copy(given.begin(), given.end(), nonce.begin());
    Bytes f(nonce.begin(), nonce.end());
    const std::uint8_t* base = nonce.data();  // stays when a cut reaches into the file's nonce
    std::uint64_t index = 0;
    while (!in.empty() && index < kMostChunks) {
        const std::uint8_t op = in.u8();
        const std::size_t n = (op & 0x80) ? C : in.u16() % (C + 1);
        switch (op & 7) {
            case 0:    // a proper chunk
            case 1:    // a chunk sealed for another place
            case 2:    // a proper chunk whose plaintext carries a sealed chunk for a later place
            case 3:    // a proper chunk with a byte flipped
            case 4: {  // a proper chunk with its length field altered
                Bytes p = piece(n, index * 977 + n);
                std::uint64_t counter = index;
                if ((op & 7) == 1) counter = index + 1 + in.u8() % 4 - ((op & 0x40) ? 2 : 0);
                if ((op & 7) == 2) {
                    const std::uint64_t later = index + 1 + in.u8() % 16;
                    const std::size_t inner_size = in.u8() * 4u;
                    const Bytes inner = seal_chunk(base, later, piece(inner_size, index));
                    Bytes carried;
                    if (op & 0x40) put_le(carried, static_cast<std::uint32_t>(inner.size()), 4);
                    carried.insert(carried.end(), inner.begin(), inner.end());
                    const std::size_t at = in.u16();
                    if (at + carried.size() <= p.size())
                        std::copy(carried.begin(), carried.end(), p.begin() + at);
                }
                Bytes sealed = seal_chunk(base, counter, p);
                std::uint32_t len = static_cast<std::uint32_t>(sealed.size());
                if ((op & 7) == 3) {
                    const std::size_t at = in.u16() % sealed.size();
                    sealed[at] ^= static_cast<std::uint8_t>(1 + in.u8() % 255);
                }
                if ((op & 7) == 4) len = (op & 0x40) ? in.u32() : len + static_cast<std::int8_t>(in.u8());
                put_le(f, len, 4);
                f.insert(f.end(), sealed.begin(), sealed.end());
                ++index;
                break;
            }
            case 5: {  // loose bytes
                const std::string raw = in.bytes(in.u8());
                f.insert(f.end(), raw.begin(), raw.end());
                break;
            }
            case 6:  // a bare length field of 0 to 4 bytes
            {
                const std::uint32_t value = in.u32();
                put_le(f, value, in.u8() % 5);
                break;
            }
            case 7:  // the file cut
                f.resize(f.size() - std::min<std::size_t>(f.size(), (op & 0x40) ? n : in.u8() % 24));
                break;
        }
    }
    return f;
}

// ---- Running the reader ----------------------------------------------------

class MemFile {
public:
    explicit MemFile(const char* name) : fd_(::memfd_create(name, MFD_CLOEXEC)) {
        if (fd_ < 0) broken("memfd_create failed");
    }
    ~MemFile() { ::close(fd_); }
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;

    int fd() const { return fd_; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

    void write(const Bytes& b) const {
        if (::ftruncate(fd_, 0) != 0) broken("ftruncate failed");
        for (std::size_t done = 0; done < b.size();) {
            const ssize_t w = ::pwrite(fd_, b.data() + done, b.size() - done, static_cast<off_t>(done));
            if (w <= 0) broken("pwrite failed");
            done += static_cast<std::size_t>(w);
        }
    }
    Bytes read() const {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) broken("fstat failed");
        Bytes b(static_cast<std::size_t>(st.st_size));
        for (std::size_t done = 0; done < b.size();) {
            const ssize_t r = ::pread(fd_, b.data() + done, b.size() - done, static_cast<off_t>(done));
            if (r <= 0) broken("pread failed");
            done += static_cast<std::size_t>(r);
        }
        return b;
    }

private:
    int fd_;
};

// The chunk a reader's message names ("... chunk 12 ...").
std::uint64_t chunk_named(const std::string& msg) {
    const auto at = msg.find("chunk ");
    if (at == std::string::npos || at + 6 >= msg.size() ||
        !std::isdigit(static_cast<unsigned char>(msg[at + 6])))
        broken("a failure that names no chunk: " + msg);
    return std::stoull(msg.substr(at + 6));
}

void expect_same(const char* what, const Unsealed& want, bool ok, const std::string& msg) {
    if (ok != want.ok) {
        broken(std::string(what) +
               (ok ? " accepted a file the format refuses at chunk " + std::to_string(want.failed)
                   : " refused a file the format accepts: " + msg));
    }
    if (!ok && chunk_named(msg) != want.failed) {
        broken(std::string(what) + " failed at another chunk than " + std::to_string(want.failed) + ": " +
               msg);
    }
}

void check_reader(const Bytes& file, bool authenticate) {
    const Unsealed want = reference_unseal(file);
    MemFile in("sealed"), out("plain");
    in.write(file);
    out.write(Bytes(100, 0xee));  // the reader cuts it to nothing first

    bool ok = true;
    std::string msg;
    try {
        calcvault::stream_decrypt_into(kKey, in.path(), out.fd(), "plain");
    } catch (const calcvault::SealedStreamError& e) {
        ok = false;
        msg = e.what();
    }
    expect_same("stream_decrypt_into", want, ok, msg);
    if (out.read() != want.plain) broken("stream_decrypt_into wrote other plaintext than the format gives");

    // The index's reader: the whole file in memory, unsealed in place.
    Bytes held = file;
    std::size_t n = 0;
    ok = true;
    try {
        n = calcvault::unseal_in_memory(kKey, held, "held");
    } catch (const calcvault::SealedStreamError& e) {
        ok = false;
        msg = e.what();
    }
    const Unsealed want_whole = reference_unseal(file, true);
    expect_same("unseal_in_memory", want_whole, ok, msg);
    if (ok && Bytes(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(n)) != want_whole.plain)
        broken("unseal_in_memory gave other plaintext than the format gives");
    if (!authenticate) return;

    ok = true;
    try {
        calcvault::stream_authenticate(kKey, in.path());
    } catch (const calcvault::SealedStreamError& e) {
        ok = false;
        msg = e.what();
    }
    expect_same("stream_authenticate", want, ok, msg);
}

// Sealing `plain` gives the layout the format describes, and unseals to it.
void check_writer(const Bytes& plain) {
    MemFile in("plain"), out("sealed");
    in.write(plain);
    calcvault::stream_encrypt_from(kKey, in.fd(), "plain", out.path());
    const Bytes file = out.read();
    const std::size_t chunks = (plain.size() + C - 1) / C;
    if (file.size() != 8 + chunks * 20 + plain.size()) broken("sealed file of the wrong size");
    const Unsealed got = reference_unseal(file);
    if (!got.ok || got.plain != plain) broken("a sealed file does not unseal to its plaintext");

    // Sealed from memory into a real file (it refuses to write through a
    // link, which /proc/self/fd/N is).
    static const std::filesystem::path held =
        std::filesystem::temp_directory_path() / ("fuzz-sealed-" + std::to_string(::getpid()));
    calcvault::seal_from_memory(kKey, plain, held);
    std::ifstream f(held, std::ios::binary);
    const Bytes from_memory((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    f.close();
    std::filesystem::remove(held);
    if (from_memory.size() != file.size()) broken("sealed from memory to another size");
    const Unsealed back = reference_unseal(from_memory);
    if (!back.ok || back.plain != plain) broken("a file sealed from memory does not unseal to its plaintext");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteSource in(data, size);
    const std::uint8_t mode = in.u8();
    calcvault::detail::set_two_threads_from((mode & 1) ? 1 : 0);
    const Bytes file = (mode & 2) ? [&] {
        const std::string raw = in.bytes(in.remaining());
        return Bytes(raw.begin(), raw.end());
    }()
                                  : build(in);
    check_reader(file, (mode & 8) != 0);
    if (mode & 4) {
        const Unsealed u = reference_unseal(file);
        check_writer(u.plain);
    }
    calcvault::detail::set_two_threads_from(0);
    return 0;
}
