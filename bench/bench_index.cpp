// Saving and loading a vault index of 100,000 file nodes (under 100 folders),
// the whole road: text, sealing from memory, flush and rename; and back.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "vault/random.h"
#include "vault/secure_bytes.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace {

namespace fs = std::filesystem;
using namespace calcvault;

constexpr int kFolders = 100;
constexpr int kFiles = 100000;

VaultIndex make_index() {
    VaultIndex index;
    std::vector<std::string> folders;
    for (int i = 0; i < kFolders; ++i) {
        const std::string parent = i < 10 ? "" : folders[static_cast<std::size_t>(i % 10)];
        folders.push_back(random_uuid());
        index.append(folder_node(folders.back(),
                                 "\xD7\xAA\xD7\x99\xD7\xA7\xD7\x99\xD7\x94 " + std::to_string(i),
                                 parent));  // Hebrew "folder"
    }
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = (i % 3 == 0 ? "\xD7\x9E\xD7\xA1\xD7\x9E\xD7\x9A_" : "IMG_2024_") +
                                 std::to_string(i) + (i % 2 == 0 ? ".jpg" : ".pdf");
        index.append(file_node(random_uuid(), name, folders[static_cast<std::size_t>(i % kFolders)],
                               random_uuid() + ".enc",
                               human_readable_size(static_cast<std::uint64_t>(i) * 7919 + 100),
                               "/home/user/Documents/Photos/2024/" + name));
    }
    return index;
}

struct Fixture {
    fs::path dir;
    fs::path temp_dir;
    fs::path index_file;
    SecureBytes key = SecureBytes(32, 0x5A);
    VaultIndex index = make_index();

    Fixture() {
        dir = fs::temp_directory_path() / ("calcvault-bench-index-" + random_uuid());
        temp_dir = dir / "SecureTemp";
        index_file = dir / "vault_index.enc";
        fs::create_directories(temp_dir);
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_SaveIndex100k(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        save_index_file(f.index_file, f.key, f.index);
    }
    state.counters["file_MB"] = static_cast<double>(fs::file_size(f.index_file)) / 1e6;
}
BENCHMARK(BM_SaveIndex100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The vault's own save of the same index: the index and, beside it, the
// previous generation kept from the save before (both sealed, flushed and
// renamed), as every save after a change writes them.
void BM_StateSaveIndex100k(benchmark::State& state) {
    Fixture& f = fixture();
    const fs::path home = f.dir / "home";
    VaultState vault(home);
    vault.create_vault_dir();
    vault.set_dek(f.key);
    {
        auto access = vault.lock_index();
        for (const NodeView n : f.index) access.index().append(n.value());
    }
    vault.save_index();  // the first generation
    for (auto _ : state) vault.save_index();
    state.counters["previous_MB"] = static_cast<double>(fs::file_size(vault.previous_index_file)) / 1e6;
}
BENCHMARK(BM_StateSaveIndex100k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_LoadIndex100k(benchmark::State& state) {
    Fixture& f = fixture();
    save_index_file(f.index_file, f.key, f.index);
    for (auto _ : state) {
        VaultIndex loaded = load_index_file(f.index_file, f.key);
        benchmark::DoNotOptimize(loaded);
        if (loaded.size() != f.index.size()) {
            state.SkipWithError("loaded index differs");
        }
        // The vault opens with an empty index in memory; freeing the previous
        // one belongs to the lock, not to the load.
        state.PauseTiming();
        loaded.clear();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LoadIndex100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The in-memory parts alone, to see where the time goes.
void BM_IndexToText100k(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        benchmark::DoNotOptimize(index_to_text(f.index));
    }
}
BENCHMARK(BM_IndexToText100k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IndexFromText100k(benchmark::State& state) {
    Fixture& f = fixture();
    const std::string text = index_to_text(f.index);
    for (auto _ : state) {
        VaultIndex parsed = index_from_text(text);
        benchmark::DoNotOptimize(parsed);
    }
    state.counters["text_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_IndexFromText100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// Memory of a loaded index, in a fresh child process: the resident set's
// growth from before the load (the locked program: no index in memory) to
// after it, and its peak during the load, against the size of the text.
struct MemoryFigures {
    double text_mib = 0, loaded_mib = 0, peak_mib = 0, counted_mib = 0;
};

// VmRSS or VmHWM of this process, in KiB.
long status_kib(const char* field) {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size() + 1));
    return 0;
}

void BM_LoadIndexMemory100k(benchmark::State& state) {
    Fixture& f = fixture();
    save_index_file(f.index_file, f.key, f.index);
    const double text_mib = static_cast<double>(index_to_text(f.index).size()) / (1 << 20);
    MemoryFigures m;
    for (auto _ : state) {
        m = bench::in_child_process<MemoryFigures>([&] {
            MemoryFigures r;
            f.index.clear();                                // the child holds no index, as the locked program
            std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
            const long before = status_kib("VmRSS:");
            VaultIndex loaded = load_index_file(f.index_file, f.key);
            const long after = status_kib("VmRSS:");
            const long peak = status_kib("VmHWM:");
            r.loaded_mib = static_cast<double>(after - before) / 1024.0;
            r.peak_mib = static_cast<double>(peak - before) / 1024.0;
            r.counted_mib = static_cast<double>(loaded.memory_bytes()) / (1 << 20);
            return r;
        });
    }
    state.counters["text_MiB"] = text_mib;
    state.counters["loaded_MiB"] = m.loaded_mib;
    state.counters["peak_MiB"] = m.peak_mib;
    state.counters["index_MiB"] = m.counted_mib;
}
BENCHMARK(BM_LoadIndexMemory100k)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
