/*
 * Draws thumbnails of vault files on a thread pool, the rows on screen first, and keeps them in a
 * cache bounded by bytes. Changes of folder, view or content go through plan(), which rebuilds the
 * queue, and then pump(), which fills the free worker slots. A worker reads and draws one file and
 * posts the outcome to finished() on the loader's own thread, which caches it, signals and pumps
 * again. Queue, keys, counters and cache therefore need no lock; the workers share only the atomic
 * generation, whose increase makes older work worthless.
 */
#include "browser/thumbnail_loader.h"

#include <openssl/crypto.h>

#include <QBuffer>
#include <QByteArray>
#include <QImageIOHandler>
#include <QImageReader>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <exception>
#include <utility>

#include "browser/pdf_thumbnail.h"
#include "session/error_line.h"
#include "vault/plain_buffer.h"
#include "vault/sealed_reader.h"

namespace calcvault {

namespace {

// Rows loaded before the view has said which it shows: about a first screen.
constexpr int kFirstRows = 30;

// Lower-cased text after the last dot: "Photo.JPG" gives "jpg". A name without a dot or ending in
// one gives an empty suffix.
QString suffix_of(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toLower();
}

bool is_pdf(const QString& name) { return suffix_of(name) == QLatin1String("pdf"); }

// The suffixes of the image formats this Qt reads (its plugins included).
const QSet<QString>& image_suffixes() {
    // Built once on first use, since asking Qt for its formats looks through the plugins.
    static const QSet<QString> suffixes = [] {
        QSet<QString> s;
        for (const QByteArray& format : QImageReader::supportedImageFormats())
            s.insert(QString::fromLatin1(format).toLower());
        // Suffixes the formats go by that are not format names.
        if (s.contains(QStringLiteral("jpeg"))) s << QStringLiteral("jpe") << QStringLiteral("jfif");
        if (s.contains(QStringLiteral("tiff"))) s << QStringLiteral("tif");
        return s;
    }();
    return suffixes;
}

// Never enlarges. With side 200, 4000 by 3000 becomes 200 by 150; with side 100, 1000 by 2 would
// round to a height of 0 and is held at 1.
QSize fitted(QSize size, int side) {
    if (size.width() <= side && size.height() <= side) return size;
    return size.scaled(side, side, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
}

// The full-size decode is the picture itself: wiped before it is freed.
void wipe(QImage& image) {
    if (image.isNull()) return;
    // bits() detaches an image that shares its pixels, and then only the new copy would be wiped.
    // The caller must hold the sole reference.
    OPENSSL_cleanse(image.bits(), static_cast<std::size_t>(image.sizeInBytes()));
    image = QImage();
}

QImage draw_image(const QByteArray& data, int side) {
    QBuffer buffer;
    buffer.setData(data);
    if (!buffer.open(QIODevice::ReadOnly)) return {};
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    // Formats that decode straight at a smaller size (JPEG, by its DCT
    // scaling) never hold the full picture in memory.
    if (stored.isValid() && reader.supportsOption(QImageIOHandler::ScaledSize)) {
        // The stored size is taken before any rotation by auto-transform; as the limit is a
        // square, the turned picture fits as well.
        reader.setScaledSize(fitted(stored, side));
        return reader.read();
    }
    QImage whole = reader.read();
    if (whole.isNull()) return {};
    // copy() makes a deep copy when no scaling is needed. A plain assignment would share the
    // pixels with `whole` and defeat the wipe that follows.
    QImage thumb =
        whole.size() == fitted(whole.size(), side)
            ? whole.copy()
            : whole.scaled(fitted(whole.size(), side), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    wipe(whole);
    return thumb;
}

}  // namespace

// What a worker sends back. The key and generation are fixed when the job starts, so finished()
// can file the outcome even if items_ has been replaced since.
struct ThumbnailLoader::Result {
    std::uint64_t generation = 0;
    QString key;
    std::string node_id;
    QImage image;
    bool read_failed = false;
};

ThumbnailLoader::ThumbnailLoader(ReaderSource source, QObject* parent)
    : ThumbnailLoader(std::move(source), Options{}, parent) {}

// The generation is held by shared pointer so that each job carries its own handle to the counter.
ThumbnailLoader::ThumbnailLoader(ReaderSource source, Options options, QObject* parent)
    : QObject(parent),
      source_(std::move(source)),
      options_(options),
      generation_(std::make_shared<std::atomic<std::uint64_t>>(0)) {
    // Zero or less means automatic: one thread per core, between 1 and 4.
    if (options_.threads <= 0) options_.threads = std::clamp(QThread::idealThreadCount(), 1, 4);
    // A side of 0 would make thumbnails_that_fit() divide by zero.
    options_.side = std::max(options_.side, 1);
    pool_.setMaxThreadCount(options_.threads);
    cache_.setMaxCost(options_.budget);
}

// Raising the generation first lets workers skip what they have not begun. The wait is required
// because jobs hold `this`; results still posted are dropped by Qt along with the object.
ThumbnailLoader::~ThumbnailLoader() {
    ++*generation_;
    queue_.clear();
    pool_.waitForDone();
}

bool ThumbnailLoader::can_draw(const QString& name) {
    const QString suffix = suffix_of(name);
    return !suffix.isEmpty() && ((suffix == QLatin1String("pdf") && draws_pdf_thumbnails()) || image_suffixes().contains(suffix));
}

QImage ThumbnailLoader::draw(std::span<const std::uint8_t> bytes, const QString& name, int side) {
    // Over the caller's memory: nothing of the file is copied.
    const QByteArray data = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<qsizetype>(bytes.size()));
    try {
        return is_pdf(name) ? draw_pdf_thumbnail(data, side) : draw_image(data, side);
    } catch (const std::exception&) {
        return {};  // out of memory for a huge picture: its icon stays
    }
}

// With the version in the key, a changed file misses its old thumbnail and is drawn anew. forget()
// takes the id back out as the part before the first slash.
QString ThumbnailLoader::key_of(std::size_t row) const {
    const ThumbnailItem& item = items_[row];
    return QString::fromStdString(item.node_id) + QLatin1Char('/') + QString::fromStdString(item.version);
}

// Counts full squares at 4 bytes a pixel: side 100 takes 40,000 bytes, so a budget of 1,000,000
// fits 25. At least 1 is returned.
std::size_t ThumbnailLoader::thumbnails_that_fit() const {
    const qsizetype one = qsizetype(options_.side) * options_.side * 4;
    return static_cast<std::size_t>(std::max<qsizetype>(budget() / one, 1));
}

void ThumbnailLoader::show_folder(const std::string& folder_id, std::vector<ThumbnailItem> items) {
    // The same folder shown again keeps its generation, so work in progress still counts and the
    // known view range stays.
    if (folder_id != folder_id_) {
        // Another folder: whatever runs for the last one is discarded.
        ++*generation_;
        running_keys_.clear();
        visible_known_ = false;
    }
    folder_id_ = folder_id;
    items_ = std::move(items);
    row_of_.clear();
    // The queue holds row numbers into items_, so plan() must follow this replacement before
    // anything is pumped.
    for (std::size_t i = 0; i < items_.size(); ++i) row_of_.emplace(items_[i].node_id, i);
    paused_ = false;
    plan();
    pump();
}

// The range is stored as given and clamped in plan(). While paused it is only remembered, for
// show_folder() to use.
void ThumbnailLoader::set_visible(int first, int last) {
    first_visible_ = first;
    last_visible_ = last;
    visible_known_ = true;
    plan();
    pump();
}

// Jobs already running finish and are still cached; nothing new starts until show_folder().
void ThumbnailLoader::pause() {
    paused_ = true;
    queue_.clear();
}

void ThumbnailLoader::drop_all() {
    ++*generation_;
    queue_.clear();
    paused_ = true;
    // No reader (its key schedule) and no plaintext outlives the lock.
    pool_.waitForDone();
    // Their results are on their way back and will be discarded.
    stale_ += running_;
    running_ = 0;
    items_.clear();
    row_of_.clear();
    folder_id_.clear();
    visible_known_ = false;
    running_keys_.clear();
    failed_keys_.clear();
    cache_.clear();
    emit cleared();
}

void ThumbnailLoader::plan() {
    queue_.clear();
    const int n = static_cast<int>(items_.size());
    if (paused_ || n == 0) return;
    // Until the view says what it shows, the first rows are a guess: loaded
    // as rows ahead are, within the budget.
    int first = 0;
    // An empty range: the loop ahead then starts at row 0 and covers the first kFirstRows rows.
    int last = -1;
    if (visible_known_) {
        first = std::clamp(first_visible_, 0, n - 1);
        last = std::clamp(last_visible_, -1, n - 1);
    }
    const int shown = std::max(last - first + 1, 0);
    // Rows kept in mind, shown ones first: loading ahead stops where the
    // cache would have to give up a shown thumbnail for one that is not.
    std::size_t held = 0;
    const std::size_t fit = thumbnails_that_fit();
    // Returns false only when the room is used up. Rows that cannot be drawn are passed over
    // without taking room; cached, failed and running ones take it but are not queued again.
    auto consider = [&](int row, bool shown_row) {
        const std::size_t r = static_cast<std::size_t>(row);
        const ThumbnailItem& item = items_[r];
        if (item.version.empty() || !can_draw(item.name)) return true;
        if (!shown_row && held >= fit) return false;
        ++held;
        const QString key = key_of(r);
        if (!cache_.contains(key) && !failed_keys_.contains(key) && !running_keys_.contains(key))
            queue_.push_back(r);
        return true;
    };
    for (int row = first; row <= last; ++row) consider(row, true);
    // A page's worth ahead (where scrolling usually goes), then behind.
    const int around = std::max(shown, kFirstRows);
    for (int row = last + 1; row < std::min(n, last + 1 + around); ++row)
        if (!consider(row, false)) return;
    for (int row = first - 1; row >= std::max(0, first - around); --row)
        if (!consider(row, false)) return;
}

void ThumbnailLoader::pump() {
    while (!paused_ && running_ < options_.threads && !queue_.empty()) {
        const std::size_t row = queue_.front();
        queue_.pop_front();
        const QString key = key_of(row);
        const ThumbnailItem& item = items_[row];
        std::shared_ptr<SealedReader> reader;
        try {
            // Readers are opened on the loader's thread, one for each free slot, so rows still
            // waiting in the queue hold none.
            reader = source_(item.node_id);
        } catch (const std::exception& e) {
            print_error(e.what());
        }
        if (!reader) {
            // A remembered failure keeps plan() from trying the same version again until forget()
            // or drop_all().
            failed_keys_.insert(key);
            emit thumbnail_failed(QString::fromStdString(item.node_id));
            continue;
        }
        running_keys_.insert(key);
        ++running_;
        Result job;
        job.generation = generation_->load();
        job.key = key;
        job.node_id = item.node_id;
        // The job gets copies of the name, side and limit, because items_ may be replaced while it
        // runs.
        pool_.start([this, reader = std::move(reader), job = std::move(job), name = item.name,
                     generation = generation_, side = options_.side,
                     limit = options_.source_limit]() mutable {
            if (generation->load() == job.generation) {
                try {
                    PlainBuffer plain = reader->read_all(limit);
                    reader.reset();
                    // The generation is checked again after the read, which may have been long, to
                    // spare the drawing. The plaintext buffer goes out of scope before the result
                    // is posted.
                    if (generation->load() == job.generation) job.image = draw(plain.bytes(), name, side);
                    if (job.image.isNull()) job.read_failed = true;
                } catch (const std::exception& e) {
                    print_error(e.what());
                    job.read_failed = true;
                }
            }
            // Covers the paths that skipped the read or threw, so the reader is gone before the
            // result is on its way.
            reader.reset();
            QMetaObject::invokeMethod(
                this, [this, job = std::move(job)] { finished(job); }, Qt::QueuedConnection);
        });
    }
}

void ThumbnailLoader::finished(const Result& result) {
    // Results from before drop_all() were already taken off running_, so they must not lower it
    // again.
    if (stale_ > 0) {
        --stale_;
        return;
    }
    --running_;
    // After a change of folder the slot is freed but the key is left alone: the new folder may
    // have a running job under the same key.
    if (result.generation == generation_->load()) {
        running_keys_.erase(result.key);
        const QString id = QString::fromStdString(result.node_id);
        if (result.image.isNull()) {
            failed_keys_.insert(result.key);
            emit thumbnail_failed(id);
        } else if (cache_.insert(result.key, new QImage(result.image), result.image.sizeInBytes())) {
            emit thumbnail_ready(id, result.image);
        }
    }
    pump();
}

QImage ThumbnailLoader::thumbnail(const std::string& node_id) {
    const auto it = row_of_.find(node_id);
    if (it == row_of_.end()) return {};
    // object() also marks the entry as recently used, so thumbnails being painted are the last to
    // be evicted.
    const QImage* image = cache_.object(key_of(it->second));
    return image ? *image : QImage();
}

void ThumbnailLoader::forget(const std::set<std::string>& node_ids) {
    if (node_ids.empty()) return;
    auto named = [&](const QString& key) {
        return node_ids.contains(key.section(QLatin1Char('/'), 0, 0).toStdString());
    };
    // keys() returns a separate list, so entries can be removed during the loop.
    for (const QString& key : cache_.keys())
        if (named(key)) cache_.remove(key);
    std::erase_if(failed_keys_, named);
    plan();
    pump();
}

// A node outside the current folder is none, even if a thumbnail of it is still cached.
ThumbnailLoader::Status ThumbnailLoader::status(const std::string& node_id) const {
    const auto it = row_of_.find(node_id);
    if (it == row_of_.end()) return Status::none;
    const QString key = key_of(it->second);
    if (cache_.contains(key)) return Status::ready;
    if (failed_keys_.contains(key)) return Status::failed;
    if (running_keys_.contains(key)) return Status::running;
    if (std::find(queue_.begin(), queue_.end(), it->second) != queue_.end()) return Status::queued;
    return Status::none;
}

std::vector<std::string> ThumbnailLoader::queued() const {
    std::vector<std::string> ids;
    ids.reserve(queue_.size());
    // In loading order, the next row to start first.
    for (std::size_t row : queue_) ids.push_back(items_[row].node_id);
    return ids;
}

}  // namespace calcvault
