// Fuzz target for the sealed-stream readers (stream_decrypt_into,
// stream_authenticate and unseal_in_memory), checked against a small unsealer written here from
// the format with plain EVP calls: both must accept the same files, fail at
// the same chunk, and give the same plaintext (on failure, that of the chunks
// before the failing one).
//
// Most inputs are read as a recipe that builds a sealed file with the
// target's key (build() in sealed_files.h). The first byte chooses the mode:
//   bit 0  two threads for any file size (else only from 512 KiB, as always)
//   bit 1  the rest of the input is the sealed file itself, not a recipe
//   bit 2  also seal the unsealed plaintext again (stream_encrypt_from) and
//          check the result with the unsealer here
//   bit 3  also authenticate the file (stream_authenticate); left out
//          otherwise, since each reading costs about as much as the rest
// Files live in memory (memfd), named through /proc/self/fd.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/files.h"
#include "sealed_files.h"
#include "vault/sealed_stream.h"

namespace {

using namespace calcvault::fuzz;

// The file in memory opened again through its name (a link), for readers and
// writers that take an open file.
calcvault::platform::File open_again(const MemFile& file, calcvault::platform::Access access) {
    calcvault::platform::OpenOptions options;
    options.access = access;
    options.follow_links = true;
    std::error_code ec;
    calcvault::platform::File opened = calcvault::platform::File::open(file.path(), options, ec);
    if (!opened) broken("cannot open " + file.path() + " again: " + ec.message());
    return opened;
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

// ---- Running the reader ----------------------------------------------------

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
        calcvault::platform::File writing = open_again(out, calcvault::platform::Access::write);
        calcvault::stream_decrypt_into(kKey, in.path(), writing, "plain");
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
    calcvault::platform::File reading = open_again(in, calcvault::platform::Access::read);
    calcvault::stream_encrypt_from(kKey, reading, "plain", out.path());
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
    const Bytes file = (mode & 2) ? rest_as_file(in) : build(in);
    check_reader(file, (mode & 8) != 0);
    if (mode & 4) {
        const Unsealed u = reference_unseal(file);
        check_writer(u.plain);
    }
    calcvault::detail::set_two_threads_from(0);
    return 0;
}
