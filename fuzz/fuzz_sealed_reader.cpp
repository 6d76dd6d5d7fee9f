// Fuzz target for the random-access reader of sealed files (SealedReader),
// checked against a model written here from the layout sealing writes and the
// format's chunks, opened with plain EVP calls: the reader must open exactly
// the files the layout allows, with the plaintext size they state; every read
// must give the plaintext the format gives or fail at the chunk the model
// names, leaving the chunks before it in place and nothing else touched; its
// cache must decrypt what a cache of its size, keeping the chunks asked for
// most recently, decrypts.
//
// Input: a mode byte, then up to 15 operations on the opened reader, then the
// file (a recipe for build() in sealed_files.h, or with mode bit 1 the file
// itself). An operation is an op byte and two 32-bit numbers a and b:
//   op % 4 == 0, 1  read(offset, length): the offset is a % (size + 33), or
//                   with op bit 4 a chunk's start, give or take a few bytes;
//                   the length is b % (3 chunks + 1), or with op bit 5 b % 64
//   op % 4 == 2     read_all(limit), the limit being the size give or take b % 3
//   op % 4 == 3     the file cut to a % (its size + 1) bytes under the reader
// The file is a regular file of its own name (the reader refuses links).

#include <algorithm>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "sealed_files.h"
#include "vault/plain_buffer.h"
#include "vault/sealed_reader.h"
#include "vault/sealed_stream.h"

namespace {

using namespace calcvault::fuzz;

constexpr std::uint64_t kSlot = 4 + kLargestSealed;  // a full chunk with its length field
constexpr std::size_t kMostOps = 15;

// ---- The model ---------------------------------------------------------------

struct Layout {
    std::uint64_t chunks = 0;
    std::uint64_t last_sealed = 0;  // the last chunk's length field
    std::uint64_t size = 0;         // of the plaintext
};

// Every chunk but the last is full; the last has at least one byte of
// plaintext and its length field states the bytes after it. Nothing when the
// file does not fit that.
std::optional<Layout> layout_of(const Bytes& file) {
    if (file.size() < 8) return std::nullopt;
    const std::uint64_t rest = file.size() - 8;
    const std::uint64_t tail = rest % kSlot;
    Layout l;
    if (tail == 0) {
        l.chunks = rest / kSlot;
        l.last_sealed = kLargestSealed;
    } else {
        if (tail < 4 + kTag + 1) return std::nullopt;
        l.chunks = rest / kSlot + 1;
        l.last_sealed = tail - 4;
    }
    if (l.chunks == 0) return l;
    if (get_le(file.data() + 8 + (l.chunks - 1) * kSlot, 4) != l.last_sealed) return std::nullopt;
    l.size = (l.chunks - 1) * C + l.last_sealed - kTag;
    return l;
}

class Model {
public:
    Model(const Bytes& file, const Layout& layout) : original_(file), now_(file), layout_(layout) {}

    const Layout& layout() const { return layout_; }
    std::uint64_t decrypted() const { return decrypted_; }
    std::size_t cached() const { return cache_.size(); }
    std::uint64_t file_size() const { return now_.size(); }
    void cut(std::uint64_t size) { now_.resize(size); }

    // The plaintext of [offset, offset + out.size()) as the reader should
    // leave it in `out`, and the chunk that fails on the way, if one does.
    std::optional<std::uint64_t> read(std::uint64_t offset, Bytes& out) {
        if (offset >= layout_.size || out.empty()) return std::nullopt;
        const std::uint64_t end = std::min<std::uint64_t>(offset + out.size(), layout_.size);
        for (std::uint64_t chunk = offset / C; chunk * C < end; ++chunk) {
            if (!fetch(chunk)) return chunk;
            const std::uint64_t from = std::max(offset, chunk * C);
            const std::uint64_t to = std::min(end, (chunk + 1) * C);
            const Bytes& p = truth(chunk);
            std::copy(p.begin() + static_cast<std::ptrdiff_t>(from - chunk * C),
                      p.begin() + static_cast<std::ptrdiff_t>(to - chunk * C),
                      out.begin() + static_cast<std::ptrdiff_t>(from - offset));
        }
        return std::nullopt;
    }

private:
    // A cached chunk, else one decrypted from the file as it is now, put in
    // place of the chunk asked for least recently. False when it fails.
    bool fetch(std::uint64_t chunk) {
        const auto hit = std::find(cache_.begin(), cache_.end(), chunk);
        if (hit != cache_.end()) {
            cache_.erase(hit);
            cache_.push_back(chunk);
            return true;
        }
        if (cache_.size() == calcvault::SealedReader::cache_chunks) cache_.pop_front();
        const std::uint64_t len = chunk + 1 == layout_.chunks ? layout_.last_sealed : kLargestSealed;
        const std::uint64_t at = 8 + chunk * kSlot;
        Bytes plain;
        if (at + 4 + len > now_.size() || get_le(now_.data() + at, 4) != len ||
            !open_chunk(now_.data(), chunk, now_.data() + at + 4, len, plain))
            return false;
        if (plain != truth(chunk)) broken("a chunk of the cut file opened to other plaintext");
        cache_.push_back(chunk);
        ++decrypted_;
        return true;
    }

    // What chunk `chunk` of the file as written holds; only asked for chunks
    // that authenticate.
    const Bytes& truth(std::uint64_t chunk) {
        if (truth_.size() <= chunk) truth_.resize(chunk + 1);
        auto& t = truth_[chunk];
        if (!t) {
            const std::uint64_t len = chunk + 1 == layout_.chunks ? layout_.last_sealed : kLargestSealed;
            t.emplace();
            if (!open_chunk(original_.data(), chunk, original_.data() + 8 + chunk * kSlot + 4, len, *t))
                broken("the model asked for a chunk that does not authenticate");
        }
        return *t;
    }

    const Bytes original_;
    Bytes now_;
    Layout layout_;
    std::list<std::uint64_t> cache_;  // least recently asked for first
    std::uint64_t decrypted_ = 0;
    std::vector<std::optional<Bytes>> truth_;
};

// ---- Running the reader ------------------------------------------------------

struct Op {
    std::uint8_t kind;
    std::uint32_t a, b;
};

// One read by reader and model; `out` starts with bytes neither would write.
void check_read(calcvault::SealedReader& r, Model& m, std::uint64_t offset, std::size_t length) {
    Bytes out(length);
    for (std::size_t k = 0; k < length; ++k) out[k] = static_cast<std::uint8_t>(0xA5 ^ (k * 31));
    Bytes want = out;
    const std::optional<std::uint64_t> fails = m.read(offset, want);
    const std::uint64_t failing = fails.value_or(0);
    std::size_t n = 0;
    std::string msg;
    bool ok = true;
    try {
        n = r.read(offset, out);
    } catch (const calcvault::SealedStreamError& e) {
        ok = false;
        msg = e.what();
    }
    const std::string where =
        " (offset " + std::to_string(offset) + ", length " + std::to_string(length) + ")";
    if (ok != !fails) {
        broken(ok ? "read gave bytes where chunk " + std::to_string(failing) + " fails" + where
                  : "read failed where the model reads" + where + ": " + msg);
    }
    if (!ok && chunk_named(msg) != failing)
        broken("read failed at another chunk than " + std::to_string(failing) + where + ": " + msg);
    const std::uint64_t size = m.layout().size;
    const std::size_t want_n =
        offset >= size ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(length, size - offset));
    if (ok && n != want_n) broken("read returned " + std::to_string(n) + " bytes" + where);
    if (out != want) broken("read left other bytes than the format gives" + where);
}

void check_read_all(calcvault::SealedReader& r, Model& m, std::uint64_t limit) {
    const std::uint64_t size = m.layout().size;
    Bytes want(static_cast<std::size_t>(size));
    const std::optional<std::uint64_t> fails = limit < size ? std::nullopt : m.read(0, want);
    const std::uint64_t failing = fails.value_or(0);
    std::string msg;
    bool ok = true;
    try {
        const calcvault::PlainBuffer all = r.read_all(limit);
        const auto bytes = all.bytes();
        if (!std::equal(bytes.begin(), bytes.end(), want.begin(), want.end()))
            broken("read_all gave other bytes than the format gives");
    } catch (const calcvault::SealedStreamError& e) {
        ok = false;
        msg = e.what();
    }
    if (limit < size) {
        if (ok) broken("read_all read more than its limit");
        return;
    }
    if (ok != !fails) {
        broken(ok ? "read_all gave bytes where chunk " + std::to_string(failing) + " fails"
                  : "read_all failed where the model reads: " + msg);
    }
    if (!ok && chunk_named(msg) != failing) broken("read_all failed at another chunk: " + msg);
}

void run(const Bytes& file, const std::vector<Op>& ops) {
    static const NamedFile disk("sealed-reader");
    disk.write(file);
    const std::optional<Layout> layout = layout_of(file);
    std::optional<calcvault::SealedReader> reader;
    std::string msg;
    try {
        reader.emplace(disk.path(), kKey);
    } catch (const calcvault::SealedStreamError& e) {
        msg = e.what();
    }
    if (!layout) {
        if (reader) broken("the reader opened a file whose size or last length field the layout refuses");
        return;
    }
    if (!reader) broken("the reader refused a file the layout allows: " + msg);
    if (reader->size() != layout->size) broken("the reader states another plaintext size");

    Model model(file, *layout);
    const std::uint64_t size = layout->size;
    for (const Op& op : ops) {
        switch (op.kind % 4) {
            case 0:
            case 1: {
                std::uint64_t offset = op.a % (size + 33);
                if (op.kind & 0x10) {
                    const std::uint64_t start = (op.a % (layout->chunks + 1)) * C;
                    const std::int64_t delta = static_cast<std::int8_t>(op.b >> 24) % 8;
                    offset = delta < 0 && start < static_cast<std::uint64_t>(-delta) ? 0 : start + delta;
                }
                const std::size_t length = (op.kind & 0x20) ? op.b % 64 : op.b % (3 * C + 1);
                check_read(*reader, model, offset, length);
                break;
            }
            case 2: {
                const std::uint64_t give = op.b % 3;
                check_read_all(*reader, model, size + give >= 1 ? size + give - 1 : 0);
                break;
            }
            case 3:
                model.cut(op.a % (model.file_size() + 1));
                disk.cut(model.file_size());
                break;
        }
        if (reader->chunks_decrypted() != model.decrypted())
            broken("the reader decrypted " + std::to_string(reader->chunks_decrypted()) + " chunks where " +
                   std::to_string(model.decrypted()) + " were needed");
        if (reader->chunks_cached() != model.cached()) broken("the reader holds another number of chunks");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteSource in(data, size);
    const std::uint8_t mode = in.u8();
    std::vector<Op> ops(in.u8() % (kMostOps + 1));
    for (Op& op : ops) {
        op.kind = in.u8();
        op.a = in.u32();
        op.b = in.u32();
    }
    const Bytes file = (mode & 2) ? rest_as_file(in) : build(in);
    run(file, ops);
    return 0;
}
