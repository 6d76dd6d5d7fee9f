// Random access into a sealed file, beside the bound it is judged against in
// the same run:
//  - reading a 256 MiB sealed file from start to end through SealedReader in
//    64 KiB and in 4 KiB reads, against stream_authenticate of the same file
//    (which reads and authenticates every chunk and writes nothing);
//  - 4 KiB reads at random offsets (reads per second);
//  - the peak memory of reading the whole file through a reader, in a child
//    process, against a child that does nothing.
// The file stays in the page cache: what is measured is the reader, not the disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "child_process.h"
#include "vault/sealed_reader.h"
#include "vault/sealed_stream.h"

namespace {

using calcvault::bench::child_max_rss_kib;

namespace fs = std::filesystem;
using calcvault::SealedReader;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileSize = 256 * kMiB;

const std::vector<std::uint8_t>& bench_key() {
    static const std::vector<std::uint8_t> key(32, 0x42);
    return key;
}

// The sealed file shared by the benchmarks, made once and removed at exit.
class Workspace {
public:
    static Workspace& get() {
        static Workspace w;
        return w;
    }
    const fs::path& sealed() const { return sealed_; }

    ~Workspace() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

private:
    Workspace() {
        dir_ = fs::temp_directory_path() / ("calcvault-bench-reader-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const fs::path plain = dir_ / "plain";
        std::vector<std::uint8_t> buf(4 * kMiB);
        std::mt19937_64 rng(7);
        const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) throw std::runtime_error("cannot create " + plain.string());
        for (std::uint64_t done = 0; done < kFileSize; done += buf.size()) {
            for (std::size_t i = 0; i < buf.size(); i += 8) {
                const std::uint64_t v = rng();
                std::memcpy(buf.data() + i, &v, 8);
            }
            if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
                throw std::runtime_error("cannot write " + plain.string());
            }
        }
        ::close(fd);
        sealed_ = dir_ / "sealed";
        calcvault::stream_encrypt(bench_key(), plain, sealed_);
        fs::remove(plain);
    }
    fs::path dir_;
    fs::path sealed_;
};

double seconds_of(const std::function<void()>& work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void read_through(std::size_t piece) {
    SealedReader r(Workspace::get().sealed(), bench_key());
    std::vector<std::uint8_t> buf(piece);
    std::uint64_t at = 0;
    while (const std::size_t n = r.read(at, buf)) at += n;
    if (at != kFileSize) throw std::runtime_error("short read");
    benchmark::DoNotOptimize(buf.data());
}

// ---- Sequential reading against authenticating the whole file --------------------

void BM_SequentialVsAuthenticate(benchmark::State& state) {
    const auto piece = static_cast<std::size_t>(state.range(0));
    const auto& sealed = Workspace::get().sealed();
    calcvault::stream_authenticate(bench_key(), sealed);  // into the page cache
    double reading = 0, authenticating = 0;
    for (auto _ : state) {
        reading += seconds_of([&] { read_through(piece); });
        authenticating += seconds_of([&] { calcvault::stream_authenticate(bench_key(), sealed); });
    }
    const double mb = static_cast<double>(state.iterations() * kFileSize) / 1e6;
    state.counters["reader_MB/s"] = mb / reading;
    state.counters["authenticate_MB/s"] = mb / authenticating;
    state.counters["reader/authenticate"] = authenticating / reading;
}
BENCHMARK(BM_SequentialVsAuthenticate)
    ->ArgName("read")
    ->Arg(64 * 1024)
    ->Arg(4 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// ---- Random 4 KiB reads --------------------------------------------------------

void BM_Random4KiBReads(benchmark::State& state) {
    SealedReader r(Workspace::get().sealed(), bench_key());
    std::vector<std::uint8_t> buf(4096);
    std::mt19937_64 rng(11);
    std::uniform_int_distribution<std::uint64_t> where(0, kFileSize - buf.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(r.read(where(rng), buf));
    }
    state.counters["reads/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["decrypted_per_read"] =
        static_cast<double>(r.chunks_decrypted()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_Random4KiBReads)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// ---- Peak memory of reading 256 MiB ----------------------------------------------

void BM_ReaderPeakMemory256MiB(benchmark::State& state) {
    (void)Workspace::get();  // the file is made before the children fork
    long baseline = 0, reading = 0;
    for (auto _ : state) {
        baseline = child_max_rss_kib([] {});
        reading = child_max_rss_kib([] { read_through(64 * 1024); });
    }
    state.counters["baseline_MiB"] = static_cast<double>(baseline) / 1024.0;
    state.counters["peak_over_baseline_MiB"] = static_cast<double>(reading - baseline) / 1024.0;
}
BENCHMARK(BM_ReaderPeakMemory256MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
