// The health check's cost, each beside the bound it is judged against in the
// same run:
//  - authenticating 8 containers of 64 MiB (page cache to memory): the check
//    against stream_authenticate of the same files one after another, and
//    against stream_authenticate on every core at once (one file per thread);
//  - 10,000 small containers checked;
//  - the growth of the resident memory while the check runs (sampled as it
//    reads), which must not follow the file sizes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vault/health_check.h"
#include "vault/key_store.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace {

namespace fs = std::filesystem;
using namespace calcvault;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr int kBigFiles = 8;
constexpr std::uint64_t kBigSize = 64 * kMiB;
constexpr int kSmallFiles = 10000;
constexpr std::uint64_t kSmallSize = 1000;

// Vault seals its containers under this key, and the benchmarks must authenticate with the same
// one.
const std::vector<std::uint8_t>& bench_key() {
    static const std::vector<std::uint8_t> key(32, 0x42);
    return key;
}

// A vault folder of containers with their nodes, made once, removed at exit.
struct Vault {
    // Must stay declared before state, which is constructed from it; members are initialized in
    // declaration order.
    fs::path home;
    VaultState state;
    std::vector<Node> nodes;
    std::uint64_t sealed_bytes = 0;

    Vault(const std::string& tag, int files, std::uint64_t size)
        : home(fs::temp_directory_path() /
               ("calcvault-bench-health-" + tag + "-" + std::to_string(::getpid()))),
          state(home) {
        state.create_vault_dir();
        std::vector<std::uint8_t> plain(size);
        std::mt19937_64 rng(7);
        for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
        // Constant bytes of the expected sizes. The containers are sealed under bench_key(), not
        // under anything held in these two files.
        std::vector<std::uint8_t> salt(SALT_SIZE, 1), master(MASTER_KEY_FILE_SIZE, 2);
        write(state.salt_file, salt);
        write(state.master_key_file, master);
        for (int i = 0; i < files; ++i) {
            const std::string enc = random_uuid() + ".enc";
            seal_from_memory(bench_key(), plain, state.vault_dir / enc);
            // The nodes stay in this vector and are not added to state; check_throughput() hands
            // them to check_vault() itself.
            nodes.push_back(
                file_node(random_uuid(), "f" + std::to_string(i), "", enc, human_readable_size(size), ""));
            // Counts the size on disk after sealing, so throughput refers to the bytes actually
            // read.
            sealed_bytes += fs::file_size(state.vault_dir / enc);
        }
    }
    ~Vault() {
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    static void write(const fs::path& p, const std::vector<std::uint8_t>& data) {
        std::FILE* f = std::fopen(p.c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
    }
    // Dereferencing enc_file relies on the constructor having given every node a container.
    std::vector<fs::path> containers() const {
        std::vector<fs::path> out;
        for (const auto& n : nodes) out.push_back(state.vault_dir / *n.enc_file);
        return out;
    }
};

// The first call seals 8 × 64 MiB, so the benchmarks take the reference before their loops start.
Vault& big_vault() {
    static Vault v("big", kBigFiles, kBigSize);
    return v;
}
Vault& small_vault() {
    static Vault v("small", kSmallFiles, kSmallSize);
    return v;
}

// The second field of statm is the resident size in pages: 2,560 pages of 4,096 bytes are 10 MiB.
// If the file cannot be read, the result is 0.
std::uint64_t rss_bytes() {
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Samples the resident memory as the check reads.
class RssSampler : public HealthProgress {
public:
    void set_totals(std::uint64_t, std::uint64_t) override {}
    void add_bytes(std::uint64_t) override { sample(); }
    void file_done() override { sample(); }
    // Never asks for a stop, so the check covers every file.
    bool stop_requested() const override { return false; }
    void sample() {
        const std::uint64_t now = rss_bytes();
        std::uint64_t seen = peak.load();
        // Raises the peak without a lock, even when samples arrive from several threads. A failed
        // exchange reloads seen: if 120 is to be stored but another thread has just stored 150,
        // the loop ends and 150 stays.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    std::atomic<std::uint64_t> peak{0};
};

void check_throughput(benchmark::State& state, Vault& v) {
    std::uint64_t growth = 0;
    for (auto _ : state) {
        RssSampler rss;
        const std::uint64_t before = rss_bytes();
        const HealthReport report = check_vault(v.state, bench_key(), v.nodes, &rss);
        if (!report.healthy() || report.files_whole != v.nodes.size())
            state.SkipWithError("the vault is not whole");
        // The values are unsigned, so a peak below the starting level must count as 0 instead of
        // wrapping round. The largest growth of all iterations is reported.
        growth = std::max(growth, rss.peak.load() > before ? rss.peak.load() - before : 0);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v.sealed_bytes));
    state.counters["files"] = static_cast<double>(v.nodes.size());
    // hardware_concurrency() may return 0 when the number is unknown, hence the floor of 1. This
    // reports what the machine offers, not a count of threads seen running.
    state.counters["threads"] = std::max(1u, std::thread::hardware_concurrency());
    state.counters["rss_growth_MiB"] = static_cast<double>(growth) / kMiB;
}

void BM_CheckBig(benchmark::State& state) { check_throughput(state, big_vault()); }

// The lower bound for comparison: one thread, with no health check around the authentication.
void BM_BareAuthenticateOneAfterAnother(benchmark::State& state) {
    Vault& v = big_vault();
    const auto files = v.containers();
    for (auto _ : state)
        for (const auto& p : files) stream_authenticate(bench_key(), p);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v.sealed_bytes));
}

void BM_BareAuthenticateAllCores(benchmark::State& state) {
    Vault& v = big_vault();
    const auto files = v.containers();
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    for (auto _ : state) {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                // fetch_add gives each index to exactly one thread. With 8 files and 16 threads,
                // the surplus threads draw 8 or more and finish at once.
                for (std::size_t i; (i = next.fetch_add(1)) < files.size();)
                    stream_authenticate(bench_key(), files[i]);
            });
        // Joining comes before the iteration ends because the threads use next by reference, and
        // destroying a joinable std::thread terminates the program.
        for (auto& t : pool) t.join();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * v.sealed_bytes));
}

// With 1,000 bytes of content per file, the cost per file outweighs the cost per byte.
void BM_CheckSmall(benchmark::State& state) { check_throughput(state, small_vault()); }

}  // namespace

// Wall time is needed here, since the CPU time of the main thread would leave out work done in
// other threads.
BENCHMARK(BM_BareAuthenticateOneAfterAnother)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_BareAuthenticateAllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CheckBig)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CheckSmall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
