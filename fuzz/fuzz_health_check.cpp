// Fuzz target for the health check's reading of one container
// (check_container), checked against a walk of the format written here with
// plain EVP calls: the check must name the same fault at the same chunk, count
// the same leading plaintext bytes as readable (those a recovery brings back),
// give the bytes it read, and leave the file as it was.
//
// Input: a mode byte, then the file (a recipe for build() in sealed_files.h,
// or with mode bit 1 the file itself). Mode bit 2 gives the file a second
// name first (a hard link), which the check names once the content is whole.
// The file is a regular file of its own name (the check refuses links).

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "sealed_files.h"
#include "vault/health_check.h"

namespace {

using namespace calcvault::fuzz;
using calcvault::ContainerCheck;
using calcvault::ContainerFault;

// The first fault of the file's chunks in order, the chunk it is in, and the
// plaintext bytes of the chunks before it.
ContainerCheck walk(const Bytes& file) {
    ContainerCheck c;
    c.sealed_bytes = file.size();
    if (file.size() < 8) {
        c.fault = ContainerFault::cut_nonce;
        return c;
    }
    std::uint64_t pos = 8;
    for (std::uint64_t chunk = 0; pos < file.size(); ++chunk) {
        const auto fail = [&](ContainerFault f) {
            c.fault = f;
            c.failed_chunk = chunk;
            return c;
        };
        if (file.size() - pos < 4) return fail(ContainerFault::cut_length_field);
        const std::uint64_t len = get_le(file.data() + pos, 4);
        pos += 4;
        if (len > kLargestSealed) return fail(ContainerFault::bad_length_field);
        if (len > file.size() - pos) return fail(ContainerFault::cut_chunk);
        Bytes plain;
        if (!open_chunk(file.data(), chunk, file.data() + pos, len, plain))
            return fail(ContainerFault::failed_tag);
        c.readable_bytes += plain.size();
        pos += len;
    }
    return c;
}

std::string told(const ContainerCheck& c) {
    return std::string(calcvault::container_fault_name(c.fault)) + " at chunk " +
           std::to_string(c.failed_chunk) + ", " + std::to_string(c.readable_bytes) + " bytes readable, " +
           std::to_string(c.sealed_bytes) + " read";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteSource in(data, size);
    const std::uint8_t mode = in.u8();
    const Bytes file = (mode & 2) ? rest_as_file(in) : build(in);

    static const NamedFile disk("health-check");
    static const std::string second = disk.path().string() + "-link";
    disk.write(file);
    const bool linked = (mode & 4) != 0;
    if (linked && ::link(disk.path().c_str(), second.c_str()) != 0) broken("cannot link the file");
    const ContainerCheck got = calcvault::check_container(kKey, disk.path());
    if (linked) ::unlink(second.c_str());

    ContainerCheck want = walk(file);
    if (linked && want.whole()) want.fault = ContainerFault::several_links;
    const bool chunk_fault = want.fault != ContainerFault::none &&
                             want.fault != ContainerFault::several_links &&
                             want.fault != ContainerFault::cut_nonce;
    // A chunk's fault is found in the part of the file read at the time, which
    // reaches past the chunk's start and at most to the file's end.
    const std::uint64_t chunk_start = [&] {
        std::uint64_t pos = 8;
        for (std::uint64_t k = 0; k < want.failed_chunk; ++k) pos += 4 + get_le(file.data() + pos, 4);
        return pos;
    }();
    const bool read_right = chunk_fault ? got.sealed_bytes >= chunk_start && got.sealed_bytes <= file.size()
                                        : got.sealed_bytes == want.sealed_bytes;
    if (got.fault != want.fault || got.failed_chunk != want.failed_chunk ||
        got.readable_bytes != want.readable_bytes || !read_right || got.error != 0)
        broken("check_container told " + told(got) + " where the format gives " + told(want));
    if (disk.read() != file) broken("check_container changed the file");
    return 0;
}
