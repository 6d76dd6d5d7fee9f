// The built-in viewer, timed as a user meets it, on the offscreen platform:
// a 20 MB photo from its sealed container to the image painted (fitted to
// the window, and then at 100 %); a large
// video (MJPEG in AVI, made here, 1 GiB unless CALCVAULT_BENCH_VIDEO_MIB says
// otherwise) from the request to its first frame, a seek to its middle to
// the frame there, and the memory the process grows by while it plays.
// Targets: photo <= 300 ms; first frame <= 500 ms; seek <= 300 ms; memory
// while playing within 64 MiB of the baseline.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QMediaPlayer>
#include <QPainter>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "session/vault_session.h"
#include "support/media_fixtures.h"
#include "vault/random.h"
#include "vault/sealed_reader.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "viewer/image_view.h"
#include "viewer/media_view.h"
#include "viewer/viewer_window.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;

// The second field of statm is the resident set in pages: 25600 pages of 4096 bytes give 100 MiB.
// Returns 0 when the file can't be read.
double rss_mib() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Runs the event loop while it waits, because frames and player signals are delivered through it;
// a plain sleep would hold them back. The condition is tested before the time limit, and false
// means that `ms` passed without it.
bool wait_for(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// An open vault in a temporary home, with files sealed into it.
struct Vault {
    // Declared first so that it is destroyed last: the directory goes only after the session that
    // uses it.
    QTemporaryDir home;
    std::unique_ptr<VaultSession> session;
    // Kept beside the session's own key, so that the store functions can seal containers directly.
    SecureBytes key = SecureBytes(32);

    // Saves an empty index under the key, takes the key out again, and then opens the session as a
    // user would. open() gets a copy, as `key` is still needed for sealing.
    Vault() {
        session = std::make_unique<VaultSession>(home.path().toStdString());
        random_bytes(key);
        session->vault().set_dek(key);
        session->vault().save_index();
        session->vault().clear_dek();
        session->open(SecureBytes(key));
    }

    // The container must already be in the vault's directory: its size is read here, and only its
    // file name goes into the node. The size shown is that of the sealed file.
    std::string add(const std::string& name, const fs::path& container) {
        const std::string id = random_uuid();
        session->vault().add_node(file_node(id, name, "", container.filename().string(),
                                            human_readable_size(fs::file_size(container)), std::nullopt));
        return id;
    }
    std::string store(const std::string& name, const QByteArray& bytes) {
        const fs::path c = session->vault().vault_dir / (random_uuid() + ".enc");
        // Seals straight from memory, so this path writes no plaintext file.
        seal_from_memory(
            key, {reinterpret_cast<const std::uint8_t*>(bytes.constData()), std::size_t(bytes.size())}, c);
        return add(name, c);
    }
    // Seals a plaintext file and removes it.
    std::string store_file(const std::string& name, const fs::path& plain) {
        const fs::path c = session->vault().vault_dir / (random_uuid() + ".enc");
        stream_encrypt(key, plain, c);
        fs::remove(plain);
        return add(name, c);
    }
    std::unique_ptr<ViewerWindow> viewer() {
        // The hook captures this Vault, so the Vault must outlive the window; the benchmarks
        // declare it first for that reason.
        auto w = std::make_unique<ViewerWindow>(
            ViewerWindow::Hooks{[this](const std::string& id) { return session->open_reader(id); }, {}});
        w->resize(1280, 800);
        w->show();
        return w;
    }
};

// A photo-like JPEG of about 20 MB: 6000 x 4000 pixels of gradients with
// grain, at quality 97.
QByteArray photo() {
    QImage image(6000, 4000, QImage::Format_RGB32);
    // A fixed seed gives the same pixels on each run, so results can be compared.
    std::mt19937 rng(7);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            // Grain runs from -32 to 31 and is added alike to red, green and blue. At x = 3000 red
            // is 127, so grain 31 makes it 158; the clamp keeps the edges within 0 to 255. Such
            // noise compresses badly, which is what makes the file large.
            const int grain = int(rng() % 64) - 32;
            auto c = [grain](int v) { return std::clamp(v + grain, 0, 255); };
            line[x] = qRgb(c(x * 255 / 6000), c(y * 255 / 4000), c(((x + y) / 40) % 256));
        }
    }
    return testing::encoded(image, "jpeg", 98);
}

void BM_ViewerPhoto20MB(benchmark::State& state) {
    Vault vault;
    const QByteArray bytes = photo();
    const std::string id = vault.store("photo.jpg", bytes);
    auto viewer = vault.viewer();
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        viewer->show_file(id);
        // repaint() paints at once instead of queueing an update, so the measured time includes
        // the painting without running the event loop.
        viewer->repaint();
        const double ms = double(t.nsecsElapsed()) / 1e6;
        state.SetIterationTime(ms / 1000);
        // Checked after the clock is read, so that a failed display is reported as an error and
        // not as a fast result.
        if (viewer->image_view()->image().isNull()) state.SkipWithError("no image shown");
        viewer->drop_content();
    }
    state.counters["file_MB"] = double(bytes.size()) / 1e6;
}
BENCHMARK(BM_ViewerPhoto20MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The same photo at 100 % (the "1" key) once shown fitted: the full
// decoding and its painting.
void BM_ViewerPhoto20MBAt100(benchmark::State& state) {
    Vault vault;
    const std::string id = vault.store("photo.jpg", photo());
    auto viewer = vault.viewer();
    for (auto _ : state) {
        // The fitted display comes first and is not timed; the clock starts only at the change to
        // 100 %.
        viewer->show_file(id);
        viewer->repaint();
        QElapsedTimer t;
        t.start();
        viewer->image_view()->actual_size();
        viewer->repaint();
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        if (viewer->image_view()->reduced()) state.SkipWithError("still reduced");
        viewer->drop_content();
    }
}
BENCHMARK(BM_ViewerPhoto20MBAt100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// --- video -------------------------------------------------------------------------

// An MJPEG AVI of 1280 x 720 at 25 frames a second, about `mib` MiB: 25
// distinct frames (numbered, with grain) repeated, each a JPEG of about
// 190 KB.
void write_avi(const fs::path& path, std::uint64_t mib) {
    const int w = 1280, h = 720;
    std::vector<QByteArray> frames;
    std::mt19937 rng(3);
    for (int i = 0; i < 25; ++i) {
        QImage img(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y) {
            auto* line = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < w; ++x) {
                const int g = int(rng() % 64);
                // The gradient shifts 10 pixels per frame and blue changes by 9, so the 25 frames
                // differ beyond their grain and number.
                line[x] = qRgb((x + i * 10 + g) % 256, (y + g) % 256, (i * 9 + g) % 256);
            }
        }
        frames.push_back(testing::numbered_frame(img, i, 92));
    }
    std::uint64_t per_cycle = 0;
    // Counts, for each frame, the 8 bytes of a RIFF chunk header besides the JPEG data.
    for (const QByteArray& f : frames) per_cycle += std::uint64_t(f.size()) + 8;
    // Divides first, so only whole cycles of 25 frames are counted. With frames of 190,000 bytes a
    // cycle is 4,750,200 bytes; 1024 MiB holds 226 of them, which makes 5650 frames or 226 s. A
    // size smaller than one cycle gives no frames at all.
    const auto count = std::uint32_t((mib << 20) / per_cycle * frames.size());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    testing::write_mjpeg_avi(f, frames, w, h, count);
}

struct VideoFixture {
    Vault vault;
    std::string id;
    std::uint64_t bytes = 0;
    VideoFixture() {
        const char* env = std::getenv("CALCVAULT_BENCH_VIDEO_MIB");
        // Text that is not a number is read as 0, which leads to a video without frames.
        const std::uint64_t mib = env ? std::strtoull(env, nullptr, 10) : 1024;
        const fs::path plain = fs::path(vault.home.path().toStdString()) / "video.avi";
        write_avi(plain, mib);
        // Must be read before store_file, which removes the plaintext.
        bytes = fs::file_size(plain);
        id = vault.store_file("video.avi", plain);
    }
};

// Built on first use and shared by the video benchmarks. Each calls it before its loop, so making
// and sealing the file is never part of a measured time.
VideoFixture& video() {
    static VideoFixture fixture;
    return fixture;
}

// Frames as the window's picture gets them.
struct FrameWatch : QObject {
    // Counts valid frames and keeps the start time of the latest, in microseconds; -1 means that
    // none has come yet. The connection ends with this object, so a watch can be dropped before
    // its window.
    qint64 frames = 0;
    qint64 last_start_us = -1;
    explicit FrameWatch(ViewerWindow& viewer) {
        // The window must already have its QVideoWidget, as the result is used unchecked; the
        // watch is made before show_file so that the first frame is not missed.
        QVideoSink* sink = viewer.findChild<QVideoWidget*>()->videoSink();
        QObject::connect(sink, &QVideoSink::videoFrameChanged, this, [this](const QVideoFrame& frame) {
            // A sink can also signal an empty frame, which must not count as a picture shown.
            if (!frame.isValid()) return;
            ++frames;
            last_start_us = frame.startTime();
        });
    }
};

void BM_ViewerVideoFirstFrame(benchmark::State& state) {
    VideoFixture& v = video();
    for (auto _ : state) {
        // A new window each time, so every iteration measures a first frame and not a return to a
        // loaded video.
        auto viewer = v.vault.viewer();
        FrameWatch watch(*viewer);
        QElapsedTimer t;
        t.start();
        viewer->show_file(v.id);
        // An error ends the wait as well, so a failing video does not use up the full 10 s; the
        // check below then tells the two endings apart.
        const bool ok =
            wait_for([&] { return watch.frames > 0 || viewer->media_view()->has_error(); }, 10000);
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        if (!ok || watch.frames == 0) state.SkipWithError("no frame shown");
        viewer->drop_content();
    }
    state.counters["file_MiB"] = double(v.bytes) / (1 << 20);
}
BENCHMARK(BM_ViewerVideoFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ViewerVideoSeekToMiddle(benchmark::State& state) {
    VideoFixture& v = video();
    auto viewer = v.vault.viewer();
    FrameWatch watch(*viewer);
    viewer->show_file(v.id);
    QMediaPlayer* player = viewer->media_view()->player();
    // The duration is needed too, because the seek target is computed from it.
    if (!wait_for([&] { return watch.frames > 0 && player->duration() > 0; }, 10000)) {
        state.SkipWithError("the video did not start");
        return;
    }
    bool forward = true;
    for (auto _ : state) {
        // To the middle and back near the start in turn, so that each seek
        // moves far.
        const qint64 to = forward ? player->duration() / 2 : 2000;
        forward = !forward;
        QElapsedTimer t;
        t.start();
        player->setPosition(to);
        // Frame times are in microseconds and positions in milliseconds: for a target of 113000, a
        // frame starting at 113200000 is 200 ms away and counts. A frame from before the seek must
        // not match, so the video's middle has to lie well over 500 ms from the 2000 ms mark.
        const bool ok = wait_for([&] { return std::abs(watch.last_start_us / 1000 - to) < 500; }, 10000);
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        if (!ok) state.SkipWithError("no frame at the seek's place");
    }
    state.counters["duration_s"] = double(player->duration()) / 1000;
}
BENCHMARK(BM_ViewerVideoSeekToMiddle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(6);

void BM_ViewerVideoMemoryWhilePlaying(benchmark::State& state) {
    VideoFixture& v = video();
    for (auto _ : state) {
        auto viewer = v.vault.viewer();
        QCoreApplication::processEvents();
        // Taken with the window shown and its pending events handled but before the file is
        // opened, so the growth is that of playing.
        const double baseline = rss_mib();
        FrameWatch watch(*viewer);
        viewer->show_file(v.id);
        double peak = baseline;
        QElapsedTimer t;
        t.start();
        // Memory is sampled between slices of event handling, so a peak that comes and goes within
        // one slice can be missed.
        while (t.elapsed() < 5000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            peak = std::max(peak, rss_mib());
        }
        QMediaPlayer* player = viewer->media_view()->player();
        // Playing on from the middle for 3 s brings the memory used by a far seek into the peak as
        // well.
        player->setPosition(player->duration() / 2);
        t.restart();
        while (t.elapsed() < 3000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            peak = std::max(peak, rss_mib());
        }
        // The counters are the result here; the benchmark's own time is mostly the fixed 5 s and 3
        // s of playing.
        state.counters["grown_MiB"] = peak - baseline;
        state.counters["frames"] = double(watch.frames);
        viewer->drop_content();
    }
}
BENCHMARK(BM_ViewerVideoMemoryWhilePlaying)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace calcvault

// A main of its own, since the widgets need a QApplication that lives through all the benchmarks.
int main(int argc, char** argv) {
    // Must be set before QApplication is constructed, which reads it then. A platform chosen by
    // the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    calcvault::ViewerWindow::choose_media_backend();
    // Takes Qt's own options out of argv first, so that the benchmark library parses what is left.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
