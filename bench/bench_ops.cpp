// The vault operations at scale: importing and extracting one 1 GiB file and a
// tree of 10,000 files of 4 KiB, beside bare stream_encrypt / stream_decrypt
// of the same bytes and beside what the device needs for the same work
// without any sealing: for an import, the bytes copied with a plain loop and
// flushed, then overwritten and flushed; for an extraction, the bytes written
// and flushed ("x_device" is the time over that baseline's). Each case runs
// in a forked child so that its peak memory (growth of the maximum resident
// set) is its own; what earlier cases left unflushed is flushed before each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "child_process.h"
#include "operations/extract.h"
#include "operations/import.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_state.h"

namespace fs = std::filesystem;
using namespace calcvault;

namespace {

// A multiple of the 1 MiB block that make_big writes, so its loop of 1024 blocks gives exactly
// this size.
constexpr std::uint64_t kBig = std::uint64_t{1} << 30;
// Together 100 x 100 = 10,000 files, or 40,960,000 bytes at kSmall each.
constexpr int kFolders = 100, kFilesPerFolder = 100;
constexpr std::size_t kSmall = 4096;

// What the cases share. Children inherit it by forking, so what they change in memory is lost to
// the parent, while what they write below `root` stays for later cases. The root directory is
// removed on destruction.
struct World {
    fs::path root = fs::temp_directory_path() / ("calcvault-bench-ops-" + random_uuid());
    std::unique_ptr<VaultState> state;
    // Baselines in seconds, stored by the bare and device cases. Zero means not measured, and
    // report() then leaves the ratio out.
    double bare_seal_big = 0, bare_unseal_big = 0, bare_seal_tree = 0, bare_unseal_tree = 0;
    double device_import_big = 0, device_extract_big = 0;

    World() {
        fs::create_directories(root);
        state = std::make_unique<VaultState>(root / "home");
        state->create_vault_dir();
        state->setup_secure_temp();
        SecureBytes key(32);
        random_bytes(key);
        state->set_dek(std::move(key));
        // Saves the index while it is still empty, so that the first child that calls load_index
        // has a file to load.
        state->save_index();
    }
    ~World() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

// Made on first use. Each case calls this before it forks, so that the parent owns the one root
// and key; a World first made in a child would be unknown to the later cases.
World& world() {
    static World w;
    return w;
}

void make_big(const fs::path& p) {
    std::vector<char> block(1 << 20);
    random_bytes({reinterpret_cast<std::uint8_t*>(block.data()), block.size()});
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < kBig / block.size(); ++i) {
        // The flips add up: block i differs from the first random block in bytes 0 to i. With 1024
        // blocks the index never wraps, so no flip is undone and no two blocks are equal.
        block[i % block.size()] ^= 1;
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

void make_tree(const fs::path& top) {
    std::vector<char> data(kSmall);
    random_bytes({reinterpret_cast<std::uint8_t*>(data.data()), data.size()});
    for (int d = 0; d < kFolders; ++d) {
        const fs::path dir = top / ("folder" + std::to_string(d));
        fs::create_directories(dir);
        for (int i = 0; i < kFilesPerFolder; ++i) {
            // Files in one folder differ in their first byte (0 to 99); the same numbers return in
            // the next folder.
            data[0] = static_cast<char>(i);
            // The stream is a temporary, closed at the end of the statement, so only one file is
            // open at a time.
            std::ofstream(dir / ("file" + std::to_string(i) + ".bin"), std::ios::binary)
                .write(data.data(), static_cast<std::streamsize>(data.size()));
        }
    }
}

// The order is whatever the directory iterator gives. That is enough here, as the bare case names
// its outputs by position in this list and not by source name.
std::vector<fs::path> files_below(const fs::path& top) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(top))
        if (e.is_regular_file()) out.push_back(e.path());
    return out;
}

struct Measured {
    double seconds = 0;
    double peak_mib = 0;
};

// Runs `work` in a child (after `prepare`, untimed) and reports its time and
// the growth of its maximum resident set.
Measured in_child(const std::function<void()>& prepare, const std::function<void()>& work) {
    return bench::in_child_process<Measured>([&] {
        // Runs before the sync, so that anything it writes is flushed outside the timed part too.
        // Cases without preparation pass {}, an empty function that is skipped.
        if (prepare) prepare();
        ::sync();
        // Taken after `prepare`, so memory already used for loading the index counts towards the
        // starting point and not towards the growth.
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto start = std::chrono::steady_clock::now();
        work();
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ::getrusage(RUSAGE_SELF, &after);
        return Measured{secs, static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0};
    });
}

// The two ratios run in opposite directions. With 2 s for the bare case, 1 s for the device and 4
// s here, vs_bare is 0.5 (half the bare speed) and x_device is 4 (four times the device's time). 1
// GiB in 4 s gives about 268 MB_per_s.
void report(benchmark::State& st, const Measured& m, double bytes, double files, double bare_seconds,
            double device_seconds = 0) {
    st.SetIterationTime(m.seconds);
    st.counters["MB_per_s"] = bytes / m.seconds / 1e6;
    if (files > 1) st.counters["files_per_s"] = files / m.seconds;
    st.counters["peak_MiB"] = m.peak_mib;
    if (bare_seconds > 0) st.counters["vs_bare"] = bare_seconds / m.seconds;
    if (device_seconds > 0) st.counters["x_device"] = m.seconds / device_seconds;
}

// Writes `size` bytes of `from` (or of a fixed block when from < 0) into
// `to` at its start with a plain loop of 1 MiB writes, then flushes it.
void plain_write(int from, int to, std::uint64_t size) {
    // The 'x' filling is what gets written when there is no source; with one, pread replaces it
    // before each write.
    std::vector<char> block(1 << 20, 'x');
    for (std::uint64_t done = 0; done < size;) {
        // The last piece may be shorter than a block, so sizes that are not whole MiB are written
        // exactly.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        // Reads and writes carry their own offsets, so the descriptors' positions never move and a
        // second call on the same file starts again at byte 0. A short count is treated as
        // failure, just like an error.
        if (from >= 0 && ::pread(from, block.data(), n, static_cast<off_t>(done)) != static_cast<ssize_t>(n))
            std::abort();
        if (::pwrite(to, block.data(), n, static_cast<off_t>(done)) != static_cast<ssize_t>(n)) std::abort();
        done += n;
    }
    // The flush belongs to the measured work; without it the time could be little more than
    // copying into the page cache.
    if (::fsync(to) != 0) std::abort();
}

// The untimed preparation of the import and extract cases. The parent's index in memory never sees
// what a child changed, so each child loads what earlier ones saved to disk.
void load_index() { world().state->load_index(); }

// --- one 1 GiB file --------------------------------------------------------

void BM_BareSeal1GiB(benchmark::State& st) {
    World& w = world();
    const fs::path src = w.root / "big.src", out = w.root / "big.bare.enc";
    // Made in the parent before timing starts. The file is left in place because the device and
    // import cases read it next.
    make_big(src);
    for (auto _ : st) {
        const auto m = in_child({}, [&] { stream_encrypt(w.state->dek_copy(), src, out); });
        // Stored here in the parent, since an assignment inside the lambda would be lost with the
        // child.
        w.bare_seal_big = m.seconds;
        report(st, m, kBig, 1, 0);
    }
}

// The device's share of an import: the source copied and flushed, then the
// original overwritten and flushed (here the copy, to keep the source).
void BM_DeviceImport1GiB(benchmark::State& st) {
    World& w = world();
    const fs::path src = w.root / "big.src", copy = w.root / "big.copy";
    for (auto _ : st) {
        const auto m = in_child({}, [&] {
            const int in = ::open(src.c_str(), O_RDONLY);
            const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            plain_write(in, out, kBig);
            // The second pass overwrites the same 1 GiB in place, as plain_write begins at offset
            // 0 again.
            plain_write(-1, out, kBig);
            ::close(in);
            ::close(out);
        });
        w.device_import_big = m.seconds;
        report(st, m, kBig, 1, 0);
    }
    fs::remove(copy);
}

// Needs big.src from the bare seal, and must come after the device case, which reads the same
// file. One iteration only, because a second would find no source.
void BM_Import1GiB(benchmark::State& st) {
    World& w = world();
    const fs::path src = w.root / "big.src";  // the bare case's source: imported, so destroyed
    for (auto _ : st) {
        const auto m = in_child(load_index, [&] { import_files(*w.state, {src}, ""); });
        report(st, m, kBig, 1, w.bare_seal_big, w.device_import_big);
    }
}

// The device's share of an extraction: the bytes written and flushed.
void BM_DeviceExtract1GiB(benchmark::State& st) {
    World& w = world();
    const fs::path out_path = w.root / "big.written";
    for (auto _ : st) {
        const auto m = in_child({}, [&] {
            const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            plain_write(-1, out, kBig);
            ::close(out);
        });
        w.device_extract_big = m.seconds;
        report(st, m, kBig, 1, 0);
    }
    fs::remove(out_path);
}

// Reads the big.bare.enc that the bare seal left behind, so it can't run alone. Once it is done
// nothing else needs the container, and both files are removed to free their space.
void BM_BareUnseal1GiB(benchmark::State& st) {
    World& w = world();
    for (auto _ : st) {
        const auto m = in_child({}, [&] {
            stream_decrypt(w.state->dek_copy(), w.root / "big.bare.enc", w.root / "big.bare.out");
        });
        w.bare_unseal_big = m.seconds;
        report(st, m, kBig, 1, 0);
    }
    fs::remove(w.root / "big.bare.enc");
    fs::remove(w.root / "big.bare.out");
}

void BM_Extract1GiB(benchmark::State& st) {
    World& w = world();
    fs::create_directories(w.root / "out-big");
    for (auto _ : st) {
        const auto m = in_child(load_index, [&] {
            // Takes all top-level nodes, so the reported kBig bytes are right only when the vault
            // holds just the big file, as it does when the cases run in order.
            _extract_nodes_recursive(*w.state, top_level_nodes(*w.state), w.root / "out-big", false);
            // Part of the timed work, and also what lets the next child's load_index see the vault
            // as this one left it.
            w.state->save_index();
        });
        report(st, m, kBig, 1, w.bare_unseal_big, w.device_extract_big);
    }
    fs::remove_all(w.root / "out-big");
}

// --- 10,000 files of 4 KiB ----------------------------------------------------

void BM_BareSealTree(benchmark::State& st) {
    World& w = world();
    make_tree(w.root / "tree");
    // Listed before the clock starts, so walking the directories is not counted as sealing.
    const auto files = files_below(w.root / "tree");
    fs::create_directories(w.root / "bare-tree");
    for (auto _ : st) {
        const auto m = in_child({}, [&] {
            // One copy of the key serves all the files, so the loop measures sealing and not
            // 10,000 key copies.
            const auto key = w.state->dek_copy();
            for (std::size_t i = 0; i < files.size(); ++i)
                stream_encrypt(key, files[i], w.root / "bare-tree" / (std::to_string(i) + ".enc"));
        });
        w.bare_seal_tree = m.seconds;
        report(st, m, static_cast<double>(files.size() * kSmall), static_cast<double>(files.size()), 0);
    }
}

void BM_ImportTree(benchmark::State& st) {
    World& w = world();
    for (auto _ : st) {
        const auto m = in_child(load_index, [&] { import_directory(*w.state, w.root / "tree", ""); });
        // No device baseline is passed for the tree, so x_device is left out.
        report(st, m, kFolders * kFilesPerFolder * kSmall, kFolders * kFilesPerFolder, w.bare_seal_tree);
    }
}

void BM_BareUnsealTree(benchmark::State& st) {
    World& w = world();
    fs::create_directories(w.root / "bare-tree-out");
    // Must equal the number of files sealed by BM_BareSealTree, which named them 0.enc to
    // 9999.enc.
    const int n = kFolders * kFilesPerFolder;
    for (auto _ : st) {
        const auto m = in_child({}, [&] {
            const auto key = w.state->dek_copy();
            for (int i = 0; i < n; ++i)
                stream_decrypt(key, w.root / "bare-tree" / (std::to_string(i) + ".enc"),
                               w.root / "bare-tree-out" / (std::to_string(i) + ".bin"));
        });
        w.bare_unseal_tree = m.seconds;
        report(st, m, n * kSmall, n, 0);
    }
    fs::remove_all(w.root / "bare-tree");
    fs::remove_all(w.root / "bare-tree-out");
}

// As with the big file, all top-level nodes are extracted, so the figures hold when only the
// imported tree is in the vault. The output stays until World removes its root.
void BM_ExtractTree(benchmark::State& st) {
    World& w = world();
    fs::create_directories(w.root / "out-tree");
    for (auto _ : st) {
        const auto m = in_child(load_index, [&] {
            _extract_nodes_recursive(*w.state, top_level_nodes(*w.state), w.root / "out-tree", false);
            w.state->save_index();
        });
        report(st, m, kFolders * kFilesPerFolder * kSmall, kFolders * kFilesPerFolder, w.bare_unseal_tree);
    }
}

}  // namespace

// Registration order is the running order, and the cases depend on it: the bare seal makes the
// source and its baseline, the device case reads that source, and the import uses it up. A filter
// that skips one of them can leave a later case without its input or its ratios.
BENCHMARK(BM_BareSeal1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceImport1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareUnseal1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeviceExtract1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Extract1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// The tree cases follow the same chain: seal, import, unseal, extract, each using files or
// baselines left by those before it.
BENCHMARK(BM_BareSealTree)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportTree)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareUnsealTree)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractTree)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
