// An opened file's saved change on its way back into the vault: the time from
// the application's save of a copy to its container holding the change (the
// watcher's settle time included), beside a bare stream_encrypt of the same
// bytes, for copies of 10 MiB and 100 MiB. Each case runs in a forked child so
// that its peak memory (growth of the maximum resident set while the change
// is sealed back) is its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "operations/opened_files.h"
#include "platform/platform.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace fs = std::filesystem;
using namespace calcvault;

namespace {

// Both times are in seconds and cover copies of the same size; peak_mib is the difference of two
// high-water readings, not a total.
struct Measured {
    double seconds = 0;       // save → container replaced
    double bare_seconds = 0;  // stream_encrypt of the same copy
    double peak_mib = 0;
};

// Writes only whole 1 MiB blocks, so `size` must be a multiple of 1 MiB: 10 << 20 gives 10 writes.
// Random bytes are drawn once and the block is reused.
void make_file(const fs::path& p, std::uint64_t size) {
    std::vector<char> block(1 << 20);
    random_bytes({reinterpret_cast<std::uint8_t*>(block.data()), block.size()});
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    for (std::uint64_t i = 0; i < size / block.size(); ++i) {
        // Sets the first byte to the block's number, so the 100 blocks of the larger case all
        // differ.
        block[0] = static_cast<char>(i);
        f.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

Measured seal_back_in_child(std::uint64_t size) {
    return bench::in_child_process<Measured>([size] {
        const fs::path root = fs::temp_directory_path() / ("calcvault-bench-opened-" + random_uuid());
        Measured m;
        {
            // This inner block ends before the directory is removed, so the watchers and then the
            // state are destroyed while their files still exist.
            VaultState state(root / "home");
            state.create_vault_dir();
            state.setup_secure_temp();
            SecureBytes key(32);
            random_bytes(key);
            state.set_dek(std::move(key));
            const fs::path plain = root / "plain.bin";
            make_file(plain, size);
            const std::string container = random_uuid() + ".enc";
            // The entry is built by hand: the container is sealed straight into vault_dir, and the
            // node then refers to it by its bare file name.
            stream_encrypt(state.dek_copy(), plain, state.vault_dir / container);
            const std::string id = random_uuid();
            const Node node{.id = id, .type = "file", .name = "big.bin", .parent = "", .enc_file = container};
            state.add_node(node);
            state.save_index();

            // Timed before the watchers exist, so they can't compete with the bare seal.
            const auto start_bare = std::chrono::steady_clock::now();
            stream_encrypt(state.dek_copy(), plain, root / "bare.enc");
            m.bare_seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start_bare).count();

            // The open_copy hook writes here by reference, so this must be declared before the
            // watchers and outlive them.
            fs::path copy;
            WatcherOptions options;  // the program's settle time
            options.release = CopyRelease::when_closed;
            options.open_copy = [&](const fs::path& c) { copy = c; };
            FileWatchers watchers(state, options);
            watchers.open_file_watchdog(id, node);
            while (true) {
                {
                    if (!watchers.nodes_with_copies().empty()) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // Read before the change is written. A new inode under the container's name is the
            // sign that a new file took its place; read later, it might already be the new one.
            const auto sealed_before = platform::file_stamp(state.vault_dir / container)->inode;

            // ru_maxrss never falls, so the difference shows only growth beyond the highest point
            // already reached. Linux gives it in KiB: a growth of 51200 is reported as 50 MiB.
            rusage before{}, after{};
            ::getrusage(RUSAGE_SELF, &before);
            {
                // Opening for both input and output keeps the contents, so 14 bytes change in the
                // middle and the size stays the same. The block closes the file before the clock
                // starts.
                std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(static_cast<std::streamoff>(size / 2));
                f.write("a saved change", 14);
            }
            const auto saved = std::chrono::steady_clock::now();
            // Polling once a millisecond adds about that much to the result at most, apart from
            // scheduling delays.
            while (platform::file_stamp(state.vault_dir / container)->inode == sealed_before)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - saved).count();
            ::getrusage(RUSAGE_SELF, &after);
            m.peak_mib = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
            watchers.sync_temp_files();
        }
        std::error_code ec;
        fs::remove_all(root, ec);
        return m;
    });
}

// The argument is in MiB: 10 becomes 10 << 20 = 10485760 bytes.
void BM_SavedChangeSealedBack(benchmark::State& st) {
    const auto size = static_cast<std::uint64_t>(st.range(0)) << 20;
    for (auto _ : st) {
        const Measured m = seal_back_in_child(size);
        st.SetIterationTime(m.seconds);
        st.counters["bare_seal_s"] = m.bare_seconds;
        st.counters["peak_MiB"] = m.peak_mib;
    }
}

}  // namespace

// Manual time keeps the vault's set-up and the bare seal out of the reported time, which is the
// seal-back alone.
BENCHMARK(BM_SavedChangeSealedBack)
    ->Arg(10)
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
