#pragma once

#include <QCache>
#include <QImage>
#include <QObject>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace calcvault {

class SealedReader;

// One row of the folder the gallery shows, in the file list's order.
struct ThumbnailItem {
    std::string node_id;
    // What changes when the stored file does (its container and size): with
    // the node id the cache's key. "" for a folder, which is never loaded.
    std::string version;
    QString name;  // the stored name; its suffix says how to draw it
};

// Thumbnails of the stored files of one folder, unsealed and decoded in
// memory only, on worker threads, for the file list's gallery.
//
// What it decides, without any widget: which rows are loaded and in what
// order (the rows shown first, then a page's worth around them, never more
// than the cache holds, so that loading ahead never pushes out what is
// shown), how much is kept (an LRU cache of decoded thumbnails within a
// budget of image bytes, keyed by node id and the file's version), and which work is
// abandoned (a folder change drops the queued rows and discards what the
// running ones bring; a lock drops everything and waits for the running
// ones, so that no reader or plaintext outlives it).
//
// Readers are opened on the calling (UI) thread through the reader source
// and handed to a worker, which reads the whole file into wiped memory
// (read_all, at most `source_limit` bytes), decodes it at thumbnail size
// and drops the plaintext before the thumbnail comes back. Only a few jobs
// are given to the pool at once, so the queue stays here and follows the
// view's scrolling.
class ThumbnailLoader : public QObject {
    Q_OBJECT
public:
    using ReaderSource = std::function<std::unique_ptr<SealedReader>(const std::string& node_id)>;

    struct Options {
        qsizetype budget = qsizetype(64) << 20;                // bytes of decoded thumbnails kept
        int side = 160;                                        // the longer side of a thumbnail
        int threads = 0;                                       // 0: the machine's cores, at most 4
        std::uint64_t source_limit = std::uint64_t(64) << 20;  // larger files keep their icon
    };

    enum class Status {
        none,     // not asked for, or dropped
        queued,   // waiting for a worker
        running,  // on a worker
        ready,    // in the cache
        failed,   // cannot be drawn (damaged, too large, not what its name says): the type icon
    };

    explicit ThumbnailLoader(ReaderSource source, QObject* parent = nullptr);
    ThumbnailLoader(ReaderSource source, Options options, QObject* parent = nullptr);
    // Drops the queue and waits for the running jobs.
    ~ThumbnailLoader() override;

    // True for names whose files get a thumbnail: the image formats Qt reads
    // and PDF, by the name's suffix.
    static bool can_draw(const QString& name);
    // Decodes `bytes` (a file named `name`) at most `side` pixels on its
    // longer side, keeping its aspect ratio and turning it as its EXIF
    // orientation says; a PDF gives its first page. A null image when it
    // cannot. Any thread.
    static QImage draw(std::span<const std::uint8_t> bytes, const QString& name, int side);

    // The folder shown now (`folder_id`) and its rows in list order. Another
    // folder than the last abandons the last one's work; the same folder
    // (refreshed) keeps its work and cache. Loading starts with the first
    // rows until set_visible says which are shown.
    void show_folder(const std::string& folder_id, std::vector<ThumbnailItem> items);
    // The rows shown now (first to last, indices into the items; empty when
    // last < first): they are loaded first, then the rows around them.
    void set_visible(int first, int last);
    // The gallery is hidden: nothing more starts (the running jobs finish
    // into the cache); the next show_folder starts again.
    void pause();
    // The vault locks: the queue is dropped, the running jobs are waited
    // for and their results discarded, the cache and the rows are emptied.
    // cleared() follows.
    void drop_all();
    // These files may have changed in place (an opened copy sealed back):
    // their thumbnails are made again when shown.
    void forget(const std::set<std::string>& node_ids);

    // The thumbnail of a row of the folder shown (null when there is none
    // yet); counts as a use for the LRU order.
    QImage thumbnail(const std::string& node_id);
    Status status(const std::string& node_id) const;

    // Bytes of thumbnails kept, and the most that are kept.
    qsizetype cache_bytes() const { return cache_.totalCost(); }
    qsizetype budget() const { return cache_.maxCost(); }
    int cached_count() const { return static_cast<int>(cache_.size()); }
    // The rows waiting, in the order they will start (node ids).
    std::vector<std::string> queued() const;
    // Jobs given to workers whose result has not come back yet.
    int running() const { return running_; }
    const Options& options() const { return options_; }

signals:
    void thumbnail_ready(const QString& node_id, const QImage& image);
    // The file's type icon stays: it could not be read or drawn.
    void thumbnail_failed(const QString& node_id);
    // drop_all() emptied everything.
    void cleared();

private:
    struct Result;
    void plan();
    void pump();
    void finished(const Result& result);
    QString key_of(std::size_t row) const;
    std::size_t thumbnails_that_fit() const;

    ReaderSource source_;
    Options options_;
    QThreadPool pool_;
    // Bumped when a folder's work is abandoned; workers check it to stop
    // early, results of an older one are discarded.
    std::shared_ptr<std::atomic<std::uint64_t>> generation_;
    std::string folder_id_;
    std::vector<ThumbnailItem> items_;
    std::unordered_map<std::string, std::size_t> row_of_;
    int first_visible_ = 0;
    int last_visible_ = -1;
    bool visible_known_ = false;
    bool paused_ = true;
    std::deque<std::size_t> queue_;  // rows
    std::set<QString> running_keys_;
    std::set<QString> failed_keys_;
    int running_ = 0;
    // Results of jobs drop_all() waited for, still to come back.
    int stale_ = 0;
    QCache<QString, QImage> cache_;
};

}  // namespace calcvault
