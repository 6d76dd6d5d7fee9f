// Key derivation and sealed-stream throughput, each beside the bound it is
// judged against in the same run:
//  - PBKDF2 (600,000 iterations): ours against OpenSSL's PKCS5_PBKDF2_HMAC;
//  - sealing and unsealing 256 MiB page cache to page cache: against a plain
//    64 KiB read/write copy (the I/O bound) and raw AES-256-GCM in memory in
//    64 KiB pieces (the crypto bound);
//  - the peak memory of sealing 1 GiB, in a child process, against a child
//    that does nothing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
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
#include "vault/key_store.h"
#include "vault/pbkdf2.h"
#include "vault/sealed_stream.h"

namespace {

using calcvault::bench::child_max_rss_kib;

namespace fs = std::filesystem;
using calcvault::CHUNK_SIZE;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kFileSize = 256 * kMiB;
constexpr std::uint64_t kBigFileSize = 1024 * kMiB;

// 32 bytes, the key size of AES-256. One key serves sealing and unsealing alike, since the file
// from Workspace::sealed() can only be opened again under the key it was sealed with.
const std::vector<std::uint8_t>& bench_key() {
    static const std::vector<std::uint8_t> key(32, 0x42);
    return key;
}

// Files shared by the benchmarks, made once and removed at exit.
class Workspace {
public:
    // Built on the first call and destroyed at normal exit, so a run filtered down to key
    // derivation creates no directory and writes no files.
    static Workspace& get() {
        static Workspace w;
        return w;
    }
    fs::path dir;
    // Callers fetch this path before their timing loop, because the first call writes all 256 MiB.
    fs::path plain() {
        ensure(dir / "plain", kFileSize);
        return dir / "plain";
    }
    fs::path sealed() {
        const auto p = dir / "sealed";
        // Sealed from plain() on the first call and kept for later ones, so unsealing benchmarks
        // must also ask for it ahead of their loops.
        if (!fs::exists(p)) calcvault::stream_encrypt(bench_key(), plain(), p);
        return p;
    }
    fs::path big_plain() {
        ensure(dir / "big", kBigFileSize);
        return dir / "big";
    }
    // The output of the previous run is removed outside the timing: dropping
    // 256 MiB of page cache (and waiting for pages under writeback, as
    // O_TRUNC would) is not what is measured.
    fs::path out() const { return dir / "out"; }
    void clear_out() const {
        std::error_code ec;
        // With an error code nothing is thrown; before the first iteration there may be no output
        // to remove.
        fs::remove(out(), ec);
    }

    ~Workspace() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

private:
    Workspace() {
        // The process id keeps two runs at the same time out of each other's files.
        dir = fs::temp_directory_path() / ("calcvault-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    // Keeps a file that already has the wanted size, otherwise writes it anew. The size must be a
    // multiple of the 4 MiB buffer, as only whole buffers are written: 256 MiB takes 64 writes, 1
    // GiB takes 256.
    static void ensure(const fs::path& p, std::uint64_t size) {
        if (fs::exists(p) && fs::file_size(p) == size) return;
        std::vector<std::uint8_t> buf(4 * kMiB);
        // A fixed seed gives the same bytes in every run, and the generator carries on from buffer
        // to buffer, so the 4 MiB blocks differ from one another.
        std::mt19937_64 rng(7);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) throw std::runtime_error("cannot create " + p.string());
        for (std::uint64_t done = 0; done < size; done += buf.size()) {
            for (std::size_t i = 0; i < buf.size(); i += 8) {
                // Eight bytes per draw; the buffer length divides by 8, so the last copy ends
                // exactly at its end.
                const std::uint64_t v = rng();
                std::memcpy(buf.data() + i, &v, 8);
            }
            if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
                throw std::runtime_error("cannot write " + p.string());
            }
        }
        ::close(fd);
    }
};

// ---- Key derivation ----------------------------------------------------------

const std::vector<std::uint8_t> kSalt(16, 0x5a);

// Password, salt, iteration count and output length match BM_Pbkdf2_OpenSsl, so the two times
// differ only by implementation. Change them in both places or the comparison loses its meaning.
void BM_Pbkdf2_Ours(benchmark::State& state) {
    for (auto _ : state) {
        auto k = calcvault::pbkdf2_hmac_sha256("123456", kSalt, calcvault::KDF_ITERATIONS, 32);
        benchmark::DoNotOptimize(k.data());
    }
}
BENCHMARK(BM_Pbkdf2_Ours)->Unit(benchmark::kMillisecond)->Iterations(4);

void BM_Pbkdf2_OpenSsl(benchmark::State& state) {
    std::uint8_t out[32];
    for (auto _ : state) {
        // The C interface takes explicit lengths: 6 for the password's characters and 16 for the
        // size of kSalt. Both must follow if either value changes.
        PKCS5_PBKDF2_HMAC("123456", 6, kSalt.data(), 16, calcvault::KDF_ITERATIONS, EVP_sha256(), 32, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_Pbkdf2_OpenSsl)->Unit(benchmark::kMillisecond)->Iterations(4);

// ---- 256 MiB: the two bounds and the two directions ----------------------------

double seconds_of(const std::function<void()>& fn) {
    // The steady clock is not moved by adjustments of the system time, which could otherwise
    // distort an interval.
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void copy_file_plain(const fs::path& in, const fs::path& out) {
    const int ifd = ::open(in.c_str(), O_RDONLY);
    const int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (ifd < 0 || ofd < 0) throw std::runtime_error("cannot open for copying");
    // The buffer has the chunk size of the sealed stream, so 256 MiB passes through in 4,096 full
    // reads when none comes back short.
    std::vector<std::uint8_t> buf(CHUNK_SIZE);
    for (;;) {
        const ssize_t n = ::read(ifd, buf.data(), buf.size());
        if (n <= 0) break;
        if (::write(ofd, buf.data(), static_cast<std::size_t>(n)) != n)
            throw std::runtime_error("short write");
    }
    ::close(ifd);
    ::close(ofd);
}

// Fits only benchmarks that process kFileSize bytes per iteration. The counter holds bytes and the
// library divides by elapsed time, which is wall time here because the callers set UseRealTime:
// four iterations make 1,073,741,824 bytes, and in 2 s that is about 537 MB/s.
void set_rate(benchmark::State& state) {
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(state.iterations() * kFileSize),
                                                benchmark::Counter::kIsRate, benchmark::Counter::kIs1000);
}

void BM_Copy256MiB(benchmark::State& state) {
    auto& w = Workspace::get();
    const auto in = w.plain();
    for (auto _ : state) {
        state.PauseTiming();
        w.clear_out();
        state.ResumeTiming();
        copy_file_plain(in, w.out());
    }
    set_rate(state);
}
BENCHMARK(BM_Copy256MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(4);

void BM_RawGcmInMemory256MiB(benchmark::State& state) {
    // Filling the buffer touches its pages before the loop, so their first allocation is not
    // timed.
    std::vector<std::uint8_t> buf(kFileSize, 0x33);
    std::uint8_t tag[16];
    std::uint8_t nonce[12] = {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Cipher and key are set once. The calls inside the loop pass only a nonce and keep the key
    // already loaded, so key setup is not repeated for each piece.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, bench_key().data(), nullptr);
    for (auto _ : state) {
        for (std::size_t off = 0; off < buf.size(); off += CHUNK_SIZE) {
            int len = 0;
            nonce[11] = static_cast<std::uint8_t>(off / CHUNK_SIZE);
            EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
            // Encrypts in place, always a full CHUNK_SIZE, so the buffer length must remain a
            // multiple of it.
            EVP_EncryptUpdate(ctx, buf.data() + off, &len, buf.data() + off, CHUNK_SIZE);
            // GCM puts out no further bytes at this point, so the tag buffer can stand in as the
            // output argument; the tag itself is fetched by the next call, which is valid only
            // after this one.
            EVP_EncryptFinal_ex(ctx, tag, &len);
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
        }
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    set_rate(state);
}
BENCHMARK(BM_RawGcmInMemory256MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(4);

void BM_Seal256MiB(benchmark::State& state) {
    auto& w = Workspace::get();
    const auto in = w.plain();
    for (auto _ : state) {
        state.PauseTiming();
        w.clear_out();
        state.ResumeTiming();
        calcvault::stream_encrypt(bench_key(), in, w.out());
    }
    set_rate(state);
}
BENCHMARK(BM_Seal256MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(4);

void BM_Unseal256MiB(benchmark::State& state) {
    auto& w = Workspace::get();
    // Fetched outside the loop: the first call may have to create and seal the whole input.
    const auto in = w.sealed();
    for (auto _ : state) {
        state.PauseTiming();
        w.clear_out();
        state.ResumeTiming();
        calcvault::stream_decrypt(bench_key(), in, w.out());
    }
    set_rate(state);
}
BENCHMARK(BM_Unseal256MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(4);

// Copy, seal and unseal taken in turn within each iteration, so that the load
// of the machine weighs on all three alike; reports the two ratios.
void BM_SealAndUnsealVsCopy(benchmark::State& state) {
    auto& w = Workspace::get();
    const auto in = w.plain();
    const auto sealed = w.sealed();
    double copy = 0, seal = 0, unseal = 0;
    for (auto _ : state) {
        w.clear_out();
        // Each clear_out() stands outside the lambda, so removal is missing from the three sums
        // although the benchmark's own total includes it. Sums of 2 s copying and 3 s sealing give
        // a seal/copy of 1.5.
        copy += seconds_of([&] { copy_file_plain(in, w.out()); });
        w.clear_out();
        seal += seconds_of([&] { calcvault::stream_encrypt(bench_key(), in, w.out()); });
        w.clear_out();
        unseal += seconds_of([&] { calcvault::stream_decrypt(bench_key(), sealed, w.out()); });
    }
    state.counters["seal/copy"] = seal / copy;
    state.counters["unseal/copy"] = unseal / copy;
}
BENCHMARK(BM_SealAndUnsealVsCopy)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(4);

// ---- Peak memory of sealing 1 GiB ----------------------------------------------

void BM_SealPeakMemory1GiB(benchmark::State& state) {
    auto& w = Workspace::get();
    const auto in = w.big_plain();
    long baseline = 0, sealing = 0;
    for (auto _ : state) {
        // A process's peak resident size never falls, so measuring here would pick up the 256 MiB
        // buffer of the raw GCM benchmark. Separate children keep the two figures apart.
        baseline = child_max_rss_kib([] {});
        sealing = child_max_rss_kib([&] { calcvault::stream_encrypt(bench_key(), in, w.out()); });
    }
    state.counters["baseline_MiB"] = static_cast<double>(baseline) / 1024.0;
    // Both figures are in KiB: a baseline of 5,120 and a sealing peak of 13,312 give 8 MiB.
    state.counters["peak_over_baseline_MiB"] = static_cast<double>(sealing - baseline) / 1024.0;
    std::error_code ec;
    // Frees 1 GiB of disk before exit; big_plain() would write the file again if asked.
    fs::remove(in, ec);
}
BENCHMARK(BM_SealPeakMemory1GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
