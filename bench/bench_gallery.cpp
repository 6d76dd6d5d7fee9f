// The gallery on a folder of 500 photos (JPEG of noise at quality 95, about
// 3 MB each, sealed into the vault as the program seals them): the time from
// entering the folder with the gallery shown to the first thumbnail painted
// and to every thumbnail the view shows painted, and the most thumbnail bytes
// held while scrolling through the whole folder. Each iteration starts cold:
// the thumbnails are dropped (as a lock drops them) before the folder is
// entered. The containers were just written, so they come from the page
// cache; the time is unsealing and decoding. Wall-clock, on the offscreen
// platform, with the view's pending layout and paints processed.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QRandomGenerator>
#include <QScrollBar>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "browser/dialogs.h"
#include "browser/gallery_view.h"
#include "browser/pane_models.h"
#include "browser/thumbnail_loader.h"
#include "browser/vault_browser.h"
#include "support/media_fixtures.h"
#include "vault/plain_buffer.h"
#include "vault/random.h"
#include "vault/sealed_reader.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;

constexpr int kPhotos = 500;
constexpr int kDistinct = 8;  // encoded once each, sealed in turn

class NoDialogs final : public Dialogs {
public:
    void information(QWidget*, const QString&, const QString&) override {}
    void error(QWidget*, const QString&, const QString&) override {}
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
    Answer ask_yes_no_cancel(QWidget*, const QString&, const QString&) override { return Answer::Cancel; }
    std::optional<QString> ask_text(QWidget*, const QString&, const QString&) override {
        return std::nullopt;
    }
    QStringList choose_files(QWidget*, const QString&) override { return {}; }
    QString choose_folder(QWidget*, const QString&) override { return {}; }
};

// A photo-sized picture of noise: JPEG cannot make it much smaller.
QByteArray noise_jpeg(quint32 seed) {
    QImage image(1850, 1400, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) line[x] = 0xff000000u | (rng.generate() & 0xffffffu);
    }
    return testing::encoded(image, "jpeg", 95);
}

struct PhotoVault {
    PhotoVault()
        : home(fs::temp_directory_path() / ("calcvault-bench-gallery-" + random_uuid())), state(home) {
        state.create_vault_dir();
        state.setup_secure_temp();
        key = SecureBytes(32);
        random_bytes(key);
        state.set_dek(key);
        folder = state.add_folder("תמונות", "");
        std::vector<QByteArray> photos;
        for (int i = 0; i < kDistinct; ++i) photos.push_back(noise_jpeg(static_cast<quint32>(i + 1)));
        photo_bytes = static_cast<double>(photos.front().size());
        one_photo = photos.front();
        for (int i = 0; i < kPhotos; ++i) {
            const QByteArray& p = photos[static_cast<std::size_t>(i % kDistinct)];
            const std::string container = random_uuid() + ".enc";
            seal_from_memory(key, std::span(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()),
                             state.vault_dir / container);
            state.add_node(file_node(random_uuid(), "IMG_" + std::to_string(1000 + i) + ".jpg", folder,
                                     container, "3.0 MB", std::nullopt));
        }
        browser = std::make_unique<VaultBrowser>(state, dialogs);
        browser->set_reader_source([this](const std::string& id) {
            return std::make_unique<SealedReader>(state.vault_dir / *state.find(id)->enc_file, key);
        });
        browser->resize(1000, 700);
        browser->show();
        browser->refresh_folder_tree();
        browser->select_folder("root");
        browser->set_gallery_shown(true);
        QApplication::processEvents();
    }
    ~PhotoVault() {
        browser.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    fs::path home;
    VaultState state;
    SecureBytes key;
    std::string folder;
    double photo_bytes = 0;
    QByteArray one_photo;
    NoDialogs dialogs;
    std::unique_ptr<VaultBrowser> browser;
};

std::unique_ptr<PhotoVault> photo_vault;

PhotoVault& vault() {
    if (!photo_vault) photo_vault = std::make_unique<PhotoVault>();
    return *photo_vault;
}

bool all_shown_ready(VaultBrowser& b) {
    const auto [first, last] = b.gallery()->visible_rows();
    if (last < first) return false;
    for (int row = first; row <= last; ++row) {
        const std::string id = b.file_model()->index(row, 0).data(kIdRole).toString().toStdString();
        if (b.thumbnails()->status(id) != ThumbnailLoader::Status::ready) return false;
    }
    return true;
}

void BM_GalleryEnterFolder(benchmark::State& st) {
    PhotoVault& v = vault();
    VaultBrowser& b = *v.browser;
    double first_ms = 0, all_ms = 0, shown = 0;
    for (auto _ : st) {
        b.select_folder("root");
        b.drop_thumbnails();
        QApplication::processEvents();
        bool first_seen = false;
        QMetaObject::Connection c =
            QObject::connect(b.thumbnails(), &ThumbnailLoader::thumbnail_ready, [&] { first_seen = true; });
        QElapsedTimer timer;
        timer.start();
        b.select_folder(v.folder);
        double first = -1;
        while (true) {
            QApplication::processEvents(QEventLoop::AllEvents, 5);
            if (first_seen && first < 0) {
                b.gallery()->viewport()->repaint();  // painted, not only decoded
                first = static_cast<double>(timer.nsecsElapsed()) / 1e6;
            }
            if (first_seen && all_shown_ready(b)) break;
        }
        b.gallery()->viewport()->repaint();
        const double all = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        st.SetIterationTime(all / 1000.0);
        QObject::disconnect(c);
        first_ms += first;
        all_ms += all;
        const auto [f, l] = b.gallery()->visible_rows();
        shown = l - f + 1;
    }
    const double n = static_cast<double>(st.iterations());
    st.counters["first_ms"] = first_ms / n;
    st.counters["all_shown_ms"] = all_ms / n;
    st.counters["shown"] = shown;
    st.counters["photo_MB"] = v.photo_bytes / 1e6;
}
BENCHMARK(BM_GalleryEnterFolder)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();

// The two steps of one thumbnail, each on its own: unsealing a photo into
// wiped memory, and decoding it at thumbnail size.
void BM_UnsealOnePhoto(benchmark::State& st) {
    PhotoVault& v = vault();
    v.browser->select_folder(v.folder);
    const std::string first = v.browser->file_model()->index(0, 0).data(kIdRole).toString().toStdString();
    for (auto _ : st) {
        SealedReader reader(v.state.vault_dir / *v.state.find(first)->enc_file, v.key);
        PlainBuffer plain = reader.read_all(std::uint64_t(64) << 20);
        benchmark::DoNotOptimize(plain.data());
    }
}
BENCHMARK(BM_UnsealOnePhoto)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

void BM_DrawOnePhoto(benchmark::State& st) {
    PhotoVault& v = vault();
    const auto bytes =
        std::span(reinterpret_cast<const std::uint8_t*>(v.one_photo.data()), v.one_photo.size());
    QSize size;
    for (auto _ : st) size = ThumbnailLoader::draw(bytes, QStringLiteral("a.jpg"), 160).size();
    st.counters["thumb_w"] = size.width();
    st.counters["thumb_h"] = size.height();
}
BENCHMARK(BM_DrawOnePhoto)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Scrolls a page at a time to the end of the folder, waiting at each stop
// for what is shown: the thumbnails held never pass the budget.
void BM_GalleryScrollThrough(benchmark::State& st) {
    PhotoVault& v = vault();
    VaultBrowser& b = *v.browser;
    qsizetype peak = 0;
    int count_peak = 0;
    for (auto _ : st) {
        b.select_folder("root");
        b.drop_thumbnails();
        b.select_folder(v.folder);
        QScrollBar* bar = b.gallery()->verticalScrollBar();
        QMetaObject::Connection c = QObject::connect(b.thumbnails(), &ThumbnailLoader::thumbnail_ready, [&] {
            peak = std::max(peak, b.thumbnails()->cache_bytes());
            count_peak = std::max(count_peak, b.thumbnails()->cached_count());
        });
        for (int value = 0;; value += bar->pageStep()) {
            bar->setValue(std::min(value, bar->maximum()));
            b.gallery()->report_visible_rows();
            while (!all_shown_ready(b)) QApplication::processEvents(QEventLoop::AllEvents, 5);
            if (value >= bar->maximum()) break;
        }
        QObject::disconnect(c);
    }
    st.counters["peak_thumbnail_MiB"] = static_cast<double>(peak) / (1 << 20);
    st.counters["budget_MiB"] = static_cast<double>(b.thumbnails()->budget()) / (1 << 20);
    st.counters["peak_thumbnails"] = count_peak;
}
BENCHMARK(BM_GalleryScrollThrough)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace calcvault

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    calcvault::photo_vault.reset();
    return 0;
}
