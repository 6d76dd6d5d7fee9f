// The gallery: thumbnails of the current folder's stored files, unsealed and
// decoded in memory only. The loader's decisions are driven directly; the
// gallery view is driven as a user drives it, on the offscreen platform,
// over a real vault folder whose files are sealed as the program seals them.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPdfWriter>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QTreeView>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "browser/gallery_view.h"
#include "browser/pane_models.h"
#include "browser/rtl.h"
#include "browser/thumbnail_loader.h"
#include "browser/vault_browser.h"
#include "support/fake_dialogs.h"
#include "support/made_vault.h"
#include "support/media_fixtures.h"
#include "support/pane_rows.h"
#include "support/qt_wait.h"
#include "vault/random.h"
#include "vault/sealed_reader.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using Status = ThumbnailLoader::Status;

// Longest side that the expected sizes in this file are worked out with: a picture is fitted into
// 160 x 160 with its proportions kept. Apart from the direct draw() call, the loaders are not
// given this value, so the expectations also rest on their default side being the same.
constexpr int kSide = 160;

// ---------------------------------------------------------------------------
// Files to seal

QImage solid(QSize size, QColor colour) {
    // A QImage made from a size starts with undefined pixels, so the fill is what makes it one
    // colour. RGB32 carries no transparency and takes four bytes a pixel.
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// `image` written by Qt in `format`; a format Qt cannot write fails the test.
QByteArray encoded(const QImage& image, const char* format) {
    const QByteArray bytes = testing::encoded(image, format);
    // ADD_FAILURE rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. The test is marked failed but goes on with the empty bytes.
    if (bytes.isEmpty()) ADD_FAILURE() << "cannot write " << format;
    return bytes;
}

// A PDF of one A4 page filled with `colour`.
QByteArray pdf_page(QColor colour) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        // The inner scope ends the painter, then the writer, before the bytes are returned. The
        // closing parts of a PDF are written only when painting ends, so without it the returned
        // document could be incomplete.
        QPdfWriter writer(&buffer);
        writer.setPageSize(QPageSize(QPageSize::A4));
        QPainter painter(&writer);
        // The middle only: the margin is left as paper.
        const QSize page(writer.width(), writer.height());
        // The rectangle starts a quarter of the way in and spans half of each side, so it covers
        // 25% to 75% of the page. The middle pixel therefore shows the colour while pixel (0, 0)
        // stays paper.
        painter.fillRect(QRect(QPoint(page.width() / 4, page.height() / 4), page / 2), colour);
    }
    return bytes;
}

// Compares channel by channel, because JPEG compression and scaling shift colours slightly:
// rgb(254, 0, 0) still passes for red. Alpha is ignored, so a test that cares about it checks it
// separately. In a negated check a larger tolerance is the stricter one.
bool near(QColor a, QColor b, int tolerance = 40) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

std::string describe(QColor c) {
    return "rgb(" + std::to_string(c.red()) + "," + std::to_string(c.green()) + "," +
           std::to_string(c.blue()) + ")";
}

// ---------------------------------------------------------------------------
// A vault folder with sealed files and a reader source over it

class SealedFolder {
public:
    // Members are initialised in the order they are declared, not the order written here. home_
    // has to come first, and make_vault must have filled it before state_ is built over the same
    // directory, so the declarations of home_, key_ and state_ must keep their order.
    SealedFolder()
        : home_(testing::fresh_home("calcvault-gallery-")), key_(testing::make_vault(home_)), state_(home_) {
        state_.set_dek(key_);
    }
    ~SealedFolder() {
        // The error_code overload keeps the destructor from throwing if something in the directory
        // cannot be removed; the directory is then simply left behind.
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    VaultState& state() { return state_; }

    // Seals `bytes` as a file named `name` in `parent` ("" for the top);
    // returns its node id.
    std::string add(const std::string& name, const QByteArray& bytes, const std::string& parent = "") {
        // The node id and the container name are two independent random values, so the same name
        // or the same bytes can be added many times without one file overwriting another.
        const std::string id = random_uuid();
        const std::string container = random_uuid() + ".enc";
        // The container is written before the node is added, so the index does not name a
        // container that has yet to exist. The span only views the QByteArray's memory, which
        // lasts for the call.
        seal_from_memory(key_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                         state_.vault_dir / container);
        state_.add_node(
            file_node(id, name, parent, container, std::to_string(bytes.size()) + " B", std::nullopt));
        return id;
    }
    std::string add_folder(const std::string& name) { return state_.add_folder(name, ""); }

    // Seals other bytes into the file's own container, as a sealed-back
    // change does.
    void reseal(const std::string& id, const QByteArray& bytes) {
        // Only the container's contents are replaced. The node keeps its container name and its
        // listed size, so nothing in the index shows that the file changed. The id must belong to
        // a file added here, since both optionals are dereferenced without a check.
        seal_from_memory(key_, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                         state_.vault_dir / *state_.find(id)->enc_file);
    }

    // Turns a byte in the middle of the file's container.
    void damage(const std::string& id) {
        const fs::path container = state_.vault_dir / *state_.find(id)->enc_file;
        // Opening for both reading and writing keeps the existing contents; opening for output
        // alone would cut the container to nothing.
        std::fstream f(container, std::ios::in | std::ios::out | std::ios::binary);
        const auto middle = static_cast<std::streamoff>(fs::file_size(container) / 2);
        f.seekg(middle);
        char c = 0;
        f.get(c);
        // Reading moved the position on by one, so it is set back to overwrite the same byte. A
        // file stream also needs a seek between a read and a write.
        f.seekp(middle);
        // XOR with a nonzero value changes the byte whatever it was, so the damage cannot turn out
        // to be a no-op, and the file's length stays the same.
        f.put(static_cast<char>(c ^ 0x5a));
    }

    // Readers as the session gives them; each call is recorded in order.
    ThumbnailLoader::ReaderSource source() {
        // The returned function holds a pointer to this folder, so the folder must outlive any
        // loader that uses it; the tests declare it first for that reason. The call is recorded
        // before the lookup, so even an attempt that throws on an unknown id or a folder is
        // counted. The record has no lock and relies on calls coming from one thread.
        return [this](const std::string& id) {
            opened_.push_back(id);
            const std::optional<Node> node = state_.find(id);
            return std::make_unique<SealedReader>(state_.vault_dir / node.value().enc_file.value(), key_);
        };
    }
    const std::vector<std::string>& opened() const { return opened_; }

    // The loader's rows for the files of `parent`, in index order.
    std::vector<ThumbnailItem> items(const std::string& parent = "") const {
        // Folders are listed along with files, with an empty version. A file's version is its
        // container name, so a reseal, which keeps the container, leaves the version as it was.
        std::vector<ThumbnailItem> out;
        for (const ListRow& row : state_.list_rows(parent.empty() ? "root" : parent)) {
            const std::optional<Node> node = state_.find(row.id);
            out.push_back({.node_id = row.id,
                           .version = node->is_file() ? node->enc_file.value_or("") : "",
                           .name = QString::fromStdString(row.name)});
        }
        return out;
    }

private:
    fs::path home_;
    SecureBytes key_;
    VaultState state_;
    std::vector<std::string> opened_;
};

// Both parts are needed: a loader may have rows waiting with no job running, or a last job running
// with nothing waiting. Finished jobs are reported through the event loop, so this has to be
// polled with wait_until rather than in a plain loop.
bool settled(const ThumbnailLoader& loader) { return loader.running() == 0 && loader.queued().empty(); }

// ---------------------------------------------------------------------------
// Drawing: formats, orientation, PDF

// The Windows build has only qtbase's picture readers (no WebP, TIFF or SVG)
// and no Qt PDF.
#ifdef CALCVAULT_EVERY_THUMBNAIL_FORMAT
constexpr bool kEveryFormat = true;
#else
// A constant instead of more #ifdefs, so the same test code compiles in either build and the
// choice is made when the test runs.
constexpr bool kEveryFormat = false;
#endif

// One row of the drawing table: a file to make and seal, and what its thumbnail should look like.
// Table rows are created when tests are registered, before an application object exists, so the
// row holds a function that makes the bytes and not the bytes themselves.
struct Format {
    const char* name;
    const char* file;
    std::function<QByteArray()> make;  // called once the application runs
    QSize expected;
    QColor colour;           // at the middle
    QColor corner;           // at the top left
    bool everywhere = true;  // drawn also where only qtbase's readers are built
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Format.
// Without it a failing case would be reported as a dump of the struct's raw bytes.
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }

class ThumbnailDrawing : public ::testing::TestWithParam<Format> {};

TEST_P(ThumbnailDrawing, SealedFileComesBackAtThumbnailSizeInItsColours) {
    const Format& f = GetParam();
    // The skip comes before make() is called: where a format is not built, writing the sample
    // could itself fail the test through encoded().
    if (!f.everywhere && !kEveryFormat) GTEST_SKIP() << f.name << " is not drawn in this build";
    SealedFolder folder;
    const std::string id = folder.add(f.file, f.make());
    ThumbnailLoader loader(folder.source());
    // The spy is attached before any work starts, so the count of exactly one checks that the file
    // is announced, and announced only once.
    QSignalSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);
    loader.show_folder("root", folder.items());
    ASSERT_TRUE(testing::wait_until([&] { return settled(loader); }));

    ASSERT_EQ(loader.status(id), Status::ready) << f.name;
    const QImage thumb = loader.thumbnail(id);
    EXPECT_EQ(thumb.size(), f.expected);
    // The centre is found from the thumbnail's own size, so the same check serves wide, tall and
    // small results.
    const QColor centre = thumb.pixelColor(thumb.width() / 2, thumb.height() / 2);
    EXPECT_TRUE(near(centre, f.colour)) << describe(centre);
    const QColor corner = thumb.pixelColor(0, 0);
    EXPECT_TRUE(near(corner, f.corner) && corner.alpha() == 255) << describe(corner);
    EXPECT_EQ(thumb.pixelColor(0, 0).alpha(), 255) << "shown on the dark face as it is on paper";
    ASSERT_EQ(ready.count(), 1);
    EXPECT_EQ(ready.at(0).at(0).toString().toStdString(), id);
}

// A picture of one colour in a format, and the thumbnail it should give.
Format picture(const char* name, const char* file, QSize size, const char* format, QSize expected,
               QColor colour, bool everywhere = true) {
    // The lambda copies the size, the colour and the format pointer, so the pointer must refer to
    // text that lives as long as the program, as the literals below do. The picture is one flat
    // colour, hence the same value is expected at the middle and in the corner.
    return {name,   file,      [=] { return encoded(solid(size, colour), format); }, expected, colour,
            colour, everywhere};
}

// The longer side becomes 160 and the other follows: 800 x 600 shrinks by 5 to 160 x 120, and A4
// gives 595 * 160 / 842 = 113. The 40 x 30 picture must not be enlarged. "b.PNG" also covers an
// upper-case suffix. The last argument names each case after its row, so the names must be unique
// and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, ThumbnailDrawing,
    ::testing::Values(picture("jpeg", "a.jpg", {800, 600}, "jpeg", {160, 120}, Qt::red),
                      picture("png", "b.PNG", {600, 800}, "png", {120, 160}, Qt::green),
                      picture("tiff", "c.tif", {320, 320}, "tiff", {160, 160}, Qt::blue, false),
                      picture("webp", "d.webp", {1000, 500}, "webp", {160, 80}, Qt::yellow, false),
                      picture("bmp_smaller_than_a_thumbnail", "e.bmp", {40, 30}, "bmp", {40, 30}, Qt::cyan),
                      // A4 is 595 x 842 points; the page's margin shows as paper.
                      Format{"pdf_first_page",
                             "f.pdf",
                             [] { return pdf_page(Qt::magenta); },
                             {113, 160},
                             Qt::magenta,
                             Qt::white,
                             false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThumbnailDraw, ExifOrientationTurnsTheThumbnail) {
    // Stored 200 x 100, red on the left and blue on the right; shown turned
    // a quarter clockwise, the left goes to the top.
    QImage stored = solid({200, 100}, Qt::blue);
    // The temporary painter is destroyed at the end of this statement, so the drawing is finished
    // before the picture is encoded on the next line.
    QPainter(&stored).fillRect(0, 0, 100, 100, Qt::red);
    const QByteArray jpeg = testing::jpeg_with_orientation(stored, 6);  // turn a quarter clockwise to show
    // draw() is called directly on the bytes, so this case needs no vault, no worker and no event
    // loop.
    const QImage thumb =
        ThumbnailLoader::draw(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()),
                              QStringLiteral("up.jpg"), kSide);
    // Turned, 200 x 100 becomes 100 x 200, and scaling by 160 / 200 gives 80 x 160. Red then fills
    // rows 0 to 79 and blue 80 to 159; the samples at 20 and 140 stay well away from the border,
    // where JPEG mixes the two.
    ASSERT_EQ(thumb.size(), QSize(80, 160));
    EXPECT_TRUE(near(thumb.pixelColor(40, 20), Qt::red)) << describe(thumb.pixelColor(40, 20));
    EXPECT_TRUE(near(thumb.pixelColor(40, 140), Qt::blue)) << describe(thumb.pixelColor(40, 140));
}

TEST(ThumbnailDraw, OnlyImagesAndPdfsByTheirSuffix) {
    for (const char* name : {"a.jpg", "b.JPEG", "c.png", "f.gif"})
        EXPECT_TRUE(ThumbnailLoader::can_draw(QString::fromUtf8(name))) << name;
    // Where their readers are not built, these keep their icons and are
    // never unsealed for a thumbnail.
    for (const char* name : {"d.pdf", "e.webp", "g.tiff", "h.svg"})
        EXPECT_EQ(ThumbnailLoader::can_draw(QString::fromUtf8(name)), kEveryFormat) << name;
    // Near misses: "jpg" and "b" have no suffix at all, "d.jpg.enc" counts by its last suffix
    // only, and a leading dot does not turn "hidden" into a picture type.
    for (const char* name : {"a.txt", "b", "c.mp4", "jpg", "d.jpg.enc", ".hidden"})
        EXPECT_FALSE(ThumbnailLoader::can_draw(QString::fromUtf8(name))) << name;
}

// ---------------------------------------------------------------------------
// What cannot be drawn keeps its icon

TEST(ThumbnailFailures, DamagedTooLargeOrMisnamedFilesFailAloneAndTheRestLoad) {
    SealedFolder folder;
    const std::string good = folder.add("good.png", encoded(solid({64, 64}, Qt::red), "png"));
    const std::string damaged = folder.add("damaged.png", encoded(solid({300, 300}, Qt::red), "png"));
    folder.damage(damaged);
    const std::string not_a_picture = folder.add("notes.jpg", QByteArray("just some words, no picture"));
    // Sixty bytes keep the PNG signature and header chunk, 33 bytes together, but lose nearly all
    // the picture data. The file is thus recognised as a PNG and fails only while it is being
    // decoded.
    const std::string truncated = folder.add("cut.png", encoded(solid({300, 300}, Qt::red), "png").left(60));
    const std::string text = folder.add("readme.txt", QByteArray("words"));
    // Larger than the loader reads: never unsealed.
    const std::string large = folder.add("large.bmp", encoded(solid({300, 300}, Qt::red), "bmp"));

    ThumbnailLoader::Options options;
    // At three bytes a pixel the 300 x 300 BMP takes at least 270,000 bytes and is over this
    // limit, while the single-colour PNGs compress to far less. Only the BMP is refused for its
    // size.
    options.source_limit = 200 * 1000;
    ThumbnailLoader loader(folder.source(), options);
    QSignalSpy failed(&loader, &ThumbnailLoader::thumbnail_failed);
    loader.show_folder("root", folder.items());
    ASSERT_TRUE(testing::wait_until([&] { return settled(loader); }));

    EXPECT_EQ(loader.status(good), Status::ready);
    for (const std::string& id : {damaged, not_a_picture, truncated, large}) {
        EXPECT_EQ(loader.status(id), Status::failed) << id;
        EXPECT_TRUE(loader.thumbnail(id).isNull());
    }
    EXPECT_EQ(loader.status(text), Status::none);  // never tried
    // One signal for each of the four failures; the text file is not counted as one.
    EXPECT_EQ(failed.count(), 4);
    // A failure is not tried again when the view scrolls.
    const std::size_t opened = folder.opened().size();
    // Rows 0 to 5 are all six files, failed ones included. The next check runs without waiting, so
    // a retry would show at once as a queued or running job.
    loader.set_visible(0, 5);
    EXPECT_TRUE(settled(loader));
    EXPECT_EQ(folder.opened().size(), opened);
}

// ---------------------------------------------------------------------------
// Order, budget, abandonment, lock

TEST(ThumbnailOrder, ShownRowsFirstThenAheadWithinTheBudgetThenBehind) {
    SealedFolder folder;
    const QByteArray picture = encoded(solid({200, 200}, Qt::red), "png");
    // Expected ids are taken from items() and not from these names, so it does not matter whether
    // the listing puts "p10" before "p2".
    for (int i = 0; i < 60; ++i) folder.add("p" + std::to_string(i) + ".png", picture);
    const std::vector<ThumbnailItem> items = folder.items();
    // Both ends are included, and the range may run backwards: ids(56, 48) gives nine ids from row
    // 56 down to row 48, the order expected for rows behind the view.
    auto ids = [&](int from, int to) {
        std::vector<std::string> out;
        for (int i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i)
            out.push_back(items[i].node_id);
        return out;
    };

    ThumbnailLoader::Options options;
    // With one worker just one row runs and the others stay in the queue, where their order can be
    // read.
    options.threads = 1;
    // 12 * 160 * 160 * 4 = 1,228,800 bytes. The 200 x 200 pictures give full 160 x 160 thumbnails
    // of 102,400 bytes each, so exactly twelve fit.
    options.budget = qsizetype(12) * kSide * kSide * 4;  // twelve thumbnails
    ThumbnailLoader loader(folder.source(), options);
    loader.show_folder("root", items);
    // Before the view says what it shows: the first rows, within the budget.
    EXPECT_EQ(folder.opened(), ids(0, 0));
    // The event loop has not run yet, so row 0 still counts as running even if its worker is done.
    // It and the eleven queued rows make up the twelve.
    EXPECT_EQ(loader.queued(), ids(1, 11));

    // Scrolled to rows 30-34: those, then ahead until twelve are held.
    loader.set_visible(30, 34);
    // Five shown rows and seven ahead make twelve. The earlier queue of rows 1 to 11 is gone
    // entirely, not moved to the back.
    std::vector<std::string> expected = ids(30, 34);
    for (const std::string& id : ids(35, 41)) expected.push_back(id);
    EXPECT_EQ(loader.queued(), expected);

    // At the end of the list, the rows behind come next.
    loader.set_visible(57, 59);
    // Nothing lies beyond row 59, so the nine places left after the three shown rows go to the
    // rows behind, nearest first.
    expected = ids(57, 59);
    for (const std::string& id : ids(56, 48)) expected.push_back(id);
    EXPECT_EQ(loader.queued(), expected);
    ASSERT_TRUE(testing::wait_until([&] { return settled(loader); }));
    // Row 0 was started before the scrolling and may have finished too. It must not cost any of
    // these twelve its place in a budget that holds just twelve.
    for (const std::string& id : ids(48, 59)) EXPECT_EQ(loader.status(id), Status::ready) << id;
}

// A cache limit in bytes, the number of pictures shown under it, and how many thumbnails should
// remain: as many whole ones as fit, but no more than there are pictures.
struct Budget {
    const char* name;
    qsizetype budget;
    int images;
    int kept;
};

void PrintTo(const Budget& b, std::ostream* os) { *os << b.name; }

class ThumbnailBudget : public ::testing::TestWithParam<Budget> {};

TEST_P(ThumbnailBudget, CacheStaysWithinItsBudget) {
    const Budget& b = GetParam();
    SealedFolder folder;
    // 640 x 480 pictures: 160 x 120 thumbnails of 76,800 bytes.
    for (int i = 0; i < b.images; ++i)
        folder.add("p" + std::to_string(i) + ".jpg",
                   encoded(solid({640, 480}, QColor(i * 20, 0, 0)), "jpeg"));
    ThumbnailLoader::Options options;
    options.budget = b.budget;
    ThumbnailLoader loader(folder.source(), options);
    qsizetype peak = 0;
    // The size is sampled at each finished thumbnail, so a cache that overshoots and trims itself
    // later is caught too, not just one that ends up too large.
    QObject::connect(&loader, &ThumbnailLoader::thumbnail_ready,
                     [&] { peak = std::max(peak, loader.cache_bytes()); });
    loader.show_folder("root", folder.items());
    // Every row is declared visible, so all of them are wanted even where the budget holds only a
    // few.
    loader.set_visible(0, b.images - 1);
    ASSERT_TRUE(testing::wait_until([&] { return settled(loader); }));
    EXPECT_LE(peak, b.budget);
    EXPECT_LE(loader.cache_bytes(), b.budget);
    EXPECT_EQ(loader.cached_count(), b.kept);
    EXPECT_EQ(loader.cache_bytes(), qsizetype(b.kept) * 76800);
    // Every shown row was read once: an evicted thumbnail is not chased.
    EXPECT_EQ(folder.opened().size(), static_cast<std::size_t>(b.images));
}

constexpr qsizetype kThumb = 76800;
// One byte short keeps none, and an exact fit keeps one, so the limit is inclusive. At 268,800
// bytes three thumbnails take 230,400 and a fourth would need 307,200, so three stay. The last row
// allows 64 MiB and keeps all eight.
INSTANTIATE_TEST_SUITE_P(Budgets, ThumbnailBudget,
                         ::testing::Values(Budget{"less_than_one", kThumb - 1, 3, 0},
                                           Budget{"exactly_one", kThumb, 4, 1},
                                           Budget{"three_and_a_half", kThumb * 7 / 2, 6, 3},
                                           Budget{"default_holds_all", qsizetype(64) << 20, 8, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ThumbnailAbandon, AnotherFolderDropsTheQueueAndDiscardsWhatRuns) {
    SealedFolder folder;
    const std::string a = folder.add_folder("A");
    const std::string b = folder.add_folder("B");
    // Results come back through the event loop: the jobs started for A are
    // still to be heard of when B is shown.
    for (int i = 0; i < 6; ++i)
        folder.add("a" + std::to_string(i) + ".png", encoded(solid({50, 50}, Qt::red), "png"), a);
    for (int i = 0; i < 3; ++i)
        folder.add("b" + std::to_string(i) + ".png", encoded(solid({50, 50}, Qt::blue), "png"), b);

    ThumbnailLoader::Options options;
    // Two workers make the split exact: of A's six files two start at once and four wait, which
    // the count of opened files at the end relies on.
    options.threads = 2;
    ThumbnailLoader loader(folder.source(), options);
    std::set<std::string> shown;
    QObject::connect(&loader, &ThumbnailLoader::thumbnail_ready,
                     [&](const QString& id) { shown.insert(id.toStdString()); });
    loader.show_folder(a, folder.items(a));
    // No events are handled between this check and the switch to B, so both jobs are still
    // unreported when the folder changes, however fast the workers were.
    ASSERT_EQ(loader.running(), 2);
    loader.show_folder(b, folder.items(b));
    ASSERT_TRUE(testing::wait_until([&] { return settled(loader); }));

    std::set<std::string> expected;
    for (const ThumbnailItem& item : folder.items(b)) expected.insert(item.node_id);
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(loader.cached_count(), 3);         // the old folder's results were dropped
    EXPECT_EQ(folder.opened().size(), 2u + 3u);  // A's queued rows never started
}

TEST(ThumbnailAbandon, SameFolderRefreshedKeepsItsThumbnails) {
    SealedFolder folder;
    const std::string first = folder.add("1.png", encoded(solid({50, 50}, Qt::blue), "png"));
    ThumbnailLoader loader(folder.source());
    loader.show_folder("root", folder.items());
    ASSERT_TRUE(testing::wait_until([&] { return settled(loader); }));
    const std::string second = folder.add("2.png", encoded(solid({50, 50}, Qt::blue), "png"));
    loader.show_folder("root", folder.items());
    ASSERT_TRUE(testing::wait_until([&] { return settled(loader); }));
    EXPECT_EQ(loader.status(first), Status::ready);
    EXPECT_EQ(loader.status(second), Status::ready);
    // Each file is opened once, in this order: the refresh keeps the first thumbnail, as its id
    // and version are unchanged, and reads only the newcomer.
    EXPECT_EQ(folder.opened(), (std::vector<std::string>{first, second}));
}

TEST(ThumbnailLock, DropAllStopsTheWorkAndEmptiesTheCache) {
    SealedFolder folder;
    // Uncompressed, each of these is over 4 MB, which gives the workers real reading and decoding
    // to be interrupted in.
    const QByteArray big = encoded(solid({1200, 1200}, Qt::red), "bmp");
    for (int i = 0; i < 3; ++i)
        folder.add("done" + std::to_string(i) + ".png", encoded(solid({50, 50}, Qt::red), "png"));
    ThumbnailLoader loader(folder.source());
    loader.show_folder("root", folder.items());
    ASSERT_TRUE(testing::wait_until([&] { return settled(loader); }));
    ASSERT_EQ(loader.cached_count(), 3);

    for (int i = 0; i < 8; ++i) folder.add("big" + std::to_string(i) + ".bmp", big);
    loader.show_folder("root", folder.items());
    ASSERT_GT(loader.running(), 0);
    // The spies and the count of opened files are taken only now, with jobs already running, so
    // they record just what happens from the drop onwards.
    QSignalSpy ready(&loader, &ThumbnailLoader::thumbnail_ready);
    QSignalSpy cleared(&loader, &ThumbnailLoader::cleared);
    const std::size_t opened = folder.opened().size();

    loader.drop_all();
    // Done when it returns: no worker holds a reader or plaintext.
    EXPECT_EQ(cleared.count(), 1);
    EXPECT_EQ(loader.cache_bytes(), 0);
    EXPECT_EQ(loader.cached_count(), 0);
    EXPECT_TRUE(loader.queued().empty());
    EXPECT_EQ(loader.running(), 0);
    // Handles events for a while, so that a result already posted by a worker would be delivered
    // here. Without this the zero count of ready signals would prove nothing.
    QTest::qWait(200);
    EXPECT_EQ(ready.count(), 0);
    EXPECT_EQ(loader.running(), 0);
    EXPECT_EQ(folder.opened().size(), opened);
    // Thumbnails finished before the drop are forgotten as well: the status is back to none,
    // neither ready nor failed.
    EXPECT_EQ(loader.status(folder.items().front().node_id), Status::none);
}

// ---------------------------------------------------------------------------
// The gallery on the vault face

class GalleryTest : public ::testing::Test {
protected:
    void SetUp() override {
        browser = std::make_unique<VaultBrowser>(folder.state(), dialogs);
        // The function from source() is kept inside the lambda, so opens made by the browser land
        // in the same record that the tests read through folder.opened().
        browser->set_reader_source([source = folder.source()](const std::string& id) { return source(id); });
        browser->resize(1000, 650);
        browser->show();
        // Painting and mouse positions depend on a shown, laid-out window. A failure here is fatal
        // and keeps the test body from running.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(browser.get()));
    }
    // Called by each test after it has added its files, since it is this step that brings the
    // vault's contents into the panes.
    void open_face() {
        browser->refresh_folder_tree();
        browser->select_folder("root");
    }
    // Looks the row up anew each time, because a model index may not survive a change of folder or
    // a refresh. An unknown id fails the test and gives an invalid index, so the caller carries on
    // without a crash.
    QModelIndex row_of(const std::string& id) {
        for (int r = 0; r < browser->file_model()->rowCount(); ++r)
            if (browser->file_model()->index(r, 0).data(kIdRole).toString().toStdString() == id)
                return browser->file_model()->index(r, 0);
        ADD_FAILURE() << "no row " << id;
        return {};
    }
    QPoint centre_of(const std::string& id) { return browser->gallery()->visualRect(row_of(id)).center(); }
    bool all_settled() { return settled(*browser->thumbnails()); }
    // The colour at the middle of a row's picture, as the gallery paints it.
    QColor painted_at(const std::string& id) {
        // Grabs what is really drawn, so a thumbnail that was loaded but never reached the view is
        // noticed. The sample lies 80 pixels below the item's top edge, at the middle of the
        // picture area and not of the whole item, which also holds the name.
        const QImage shot = browser->gallery()->viewport()->grab().toImage();
        const QRect item = browser->gallery()->visualRect(row_of(id));
        return shot.pixelColor(item.center().x(), item.top() + kSide / 2);
    }

    // The browser refers to both the folder's state and the dialogs. Members are destroyed in
    // reverse order, so it has to be declared after them.
    SealedFolder folder;
    testing::FakeDialogs dialogs;
    std::unique_ptr<VaultBrowser> browser;
};

TEST_F(GalleryTest, ToggleShowsThumbnailsOfTheSameRowsKeepingTheSelection) {
    const std::string sub = folder.add_folder("תמונות ישנות");
    const std::string red = folder.add("אדום.jpg", encoded(solid({800, 800}, Qt::red), "jpeg"));
    const std::string green = folder.add("ירוק.png", encoded(solid({800, 800}, Qt::green), "png"));
    const std::string text = folder.add("notes.txt", QByteArray("words"));
    open_face();
    testing::Row(browser->file_tree(), row_of(green)).setSelected(true);

    QToolButton* toggle = browser->gallery_button();
    EXPECT_EQ(toggle->text(), r(QStringLiteral("תצוגת גלריה")));
    EXPECT_TRUE(toggle->isCheckable());
    EXPECT_FALSE(browser->gallery_shown());
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_TRUE(browser->gallery_shown());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(browser->gallery()->isVisible());
    EXPECT_FALSE(browser->file_tree()->isVisible());
    // Both views share one model, which is why an index from row_of() works in the list and in the
    // gallery alike.
    EXPECT_EQ(browser->gallery()->model(), browser->file_model());
    EXPECT_EQ(browser->selected_ids(), (std::vector<std::string>{green}));

    ASSERT_TRUE(testing::wait_until([&] { return all_settled(); }));
    EXPECT_EQ(browser->thumbnails()->status(red), Status::ready);
    EXPECT_EQ(browser->thumbnails()->status(green), Status::ready);
    EXPECT_EQ(browser->thumbnails()->status(text), Status::none);
    EXPECT_EQ(browser->thumbnails()->status(sub), Status::none);
    EXPECT_TRUE(near(painted_at(red), Qt::red)) << describe(painted_at(red));

    // Selected in the gallery, kept in the list.
    QTest::mouseClick(browser->gallery()->viewport(), Qt::LeftButton, {}, centre_of(red));
    EXPECT_EQ(browser->selected_ids(), (std::vector<std::string>{red}));
    // The Ctrl click adds the text file to the red picture, so switching back to the list must
    // carry over a selection of two rows, one of them without a thumbnail.
    QTest::mouseClick(browser->gallery()->viewport(), Qt::LeftButton, Qt::ControlModifier, centre_of(text));
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(browser->gallery_shown());
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_EQ(browser->selected_ids(), (std::vector<std::string>{red, text}));
    EXPECT_TRUE(testing::Row(browser->file_tree(), row_of(text)).isSelected());
}

TEST_F(GalleryTest, DoubleClickMenuKeysAndDragActAsInTheList) {
    const std::string sub = folder.add_folder("A");
    const std::string photo = folder.add("photo.png", encoded(solid({100, 100}, Qt::red), "png"));
    open_face();
    browser->set_gallery_shown(true);
    EXPECT_TRUE(browser->gallery_button()->isChecked());
    QSignalSpy opened(browser.get(), &VaultBrowser::open_file_requested);
    QSignalSpy deleted(browser.get(), &VaultBrowser::delete_requested);
    GalleryView* gallery = browser->gallery();

    QTest::mouseClick(gallery->viewport(), Qt::LeftButton, {}, centre_of(photo));
    QTest::mouseDClick(gallery->viewport(), Qt::LeftButton, {}, centre_of(photo));
    // The single click must only select, and the double click must ask for the file once, not once
    // for each press.
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.at(0).at(0).toString().toStdString(), photo);

    // The right press keeps the selection and offers the file's entries.
    QTest::mousePress(gallery->viewport(), Qt::RightButton, {}, centre_of(sub));
    ASSERT_NE(browser->context_menu(), nullptr);
    EXPECT_EQ(browser->context_menu()->actions(), browser->context_menu_actions());
    EXPECT_EQ(browser->context_menu_entries().front(), QStringLiteral("פתח קובץ"));
    EXPECT_EQ(browser->selected_ids(), (std::vector<std::string>{photo}));
    browser->context_menu()->close();

    gallery->setFocus();
    // The key only emits a request, and just a spy listens to it here, so the photo is still in
    // the vault for the drag below.
    QTest::keyClick(gallery, Qt::Key_Delete);
    ASSERT_EQ(deleted.count(), 1);
    EXPECT_EQ(deleted.at(0).at(0).toStringList(), QStringList{QString::fromStdString(photo)});

    // A press records the drag payload as in the list; a release on a
    // folder-tree row moves it there.
    QTest::mousePress(gallery->viewport(), Qt::LeftButton, {}, centre_of(photo));
    ASSERT_TRUE(browser->drag_payload().has_value());
    EXPECT_EQ(*browser->drag_payload(), (std::vector<std::string>{photo}));
    const QRect target = browser->folder_tree()->visualRect(browser->folder_row(sub));
    QTest::mouseRelease(browser->folder_tree()->viewport(), Qt::LeftButton, {}, target.center());
    EXPECT_EQ(folder.state().find(photo)->parent, sub);

    // A folder opens in both panes, and the gallery shows its files.
    QTest::mouseClick(gallery->viewport(), Qt::LeftButton, {}, centre_of(sub));
    QTest::mouseDClick(gallery->viewport(), Qt::LeftButton, {}, centre_of(sub));
    EXPECT_EQ(browser->current_folder_id(), sub);
    EXPECT_TRUE(browser->gallery_shown());
    ASSERT_TRUE(testing::wait_until([&] { return all_settled(); }));
    EXPECT_EQ(browser->thumbnails()->status(photo), Status::ready);
    // Opening the folder must not count as a request to open a file, so the count stays at the one
    // from the photo.
    EXPECT_EQ(opened.count(), 1);
}

TEST_F(GalleryTest, OldFolderThumbnailsNeverShowInTheNewOne) {
    const std::string a = folder.add_folder("A");
    const std::string b = folder.add_folder("B");
    for (int i = 0; i < 6; ++i)
        folder.add("a" + std::to_string(i) + ".png", encoded(solid({50, 50}, Qt::red), "png"), a);
    const std::string blue = folder.add("b.png", encoded(solid({50, 50}, Qt::blue), "png"), b);
    open_face();
    browser->set_gallery_shown(true);
    std::vector<std::string> ready;
    QObject::connect(browser->thumbnails(), &ThumbnailLoader::thumbnail_ready,
                     [&](const QString& id) { ready.push_back(id.toStdString()); });
    browser->select_folder(a);
    // Makes sure that work for A is really under way; otherwise the switch to B would have nothing
    // to discard and the test would pass for no reason.
    ASSERT_GT(browser->thumbnails()->running(), 0);
    browser->select_folder(b);
    ASSERT_TRUE(testing::wait_until([&] { return all_settled(); }));
    // An exact list, not a set: the blue picture is announced once, and no result from A comes
    // before or after it.
    EXPECT_EQ(ready, (std::vector<std::string>{blue}));
    EXPECT_EQ(browser->thumbnails()->cached_count(), 1);
    EXPECT_TRUE(near(painted_at(blue), Qt::blue)) << describe(painted_at(blue));
}

TEST_F(GalleryTest, DamagedContainerKeepsItsTypeIconAndTheRestShow) {
    const std::string damaged = folder.add("broken.png", encoded(solid({400, 400}, Qt::red), "png"));
    folder.damage(damaged);
    const std::string good = folder.add("good.png", encoded(solid({400, 400}, Qt::green), "png"));
    open_face();
    browser->set_gallery_shown(true);
    ASSERT_TRUE(testing::wait_until([&] { return all_settled(); }));
    EXPECT_EQ(browser->thumbnails()->status(damaged), Status::failed);
    EXPECT_EQ(browser->thumbnails()->status(good), Status::ready);
    // The tolerance is widened to 60 because the check is negated: even a colour only roughly like
    // red would count as the picture being shown.
    EXPECT_FALSE(near(painted_at(damaged), Qt::red, 60)) << describe(painted_at(damaged));
    EXPECT_TRUE(near(painted_at(good), Qt::green)) << describe(painted_at(good));
}

TEST_F(GalleryTest, DroppingThumbnailsAtALockEmptiesTheGallery) {
    const std::string red = folder.add("red.png", encoded(solid({400, 400}, Qt::red), "png"));
    open_face();
    browser->set_gallery_shown(true);
    ASSERT_TRUE(testing::wait_until([&] { return all_settled(); }));
    // Red must be seen on screen first, or its absence after the drop would say nothing.
    ASSERT_TRUE(near(painted_at(red), Qt::red));

    browser->drop_thumbnails();
    EXPECT_EQ(browser->thumbnails()->cache_bytes(), 0);
    // Checked while the row is still listed: dropping the thumbnails clears the pictures only, and
    // it is clear_panes() below that removes the rows.
    EXPECT_FALSE(near(painted_at(red), Qt::red, 60));
    browser->clear_panes();
    EXPECT_EQ(browser->file_model()->rowCount(), 0);

    // The next opening starts afresh, still in the gallery.
    open_face();
    EXPECT_TRUE(browser->gallery_shown());
    ASSERT_TRUE(testing::wait_until([&] { return all_settled(); }));
    EXPECT_EQ(browser->thumbnails()->status(red), Status::ready);
}

TEST_F(GalleryTest, PictureChangedThroughAnOpenedCopyIsDrawnAgain) {
    const std::string id = folder.add("photo.png", encoded(solid({400, 400}, Qt::red), "png"));
    std::set<std::string> open;
    // The set is captured by reference, so inserting the id later changes what the browser is told
    // the next time it asks.
    browser->set_open_nodes_source([&] { return open; });
    open_face();
    browser->set_gallery_shown(true);
    ASSERT_TRUE(testing::wait_until([&] { return all_settled(); }));
    ASSERT_TRUE(near(painted_at(id), Qt::red));

    // The application saved a blue picture; it was sealed back into the
    // same container, and the size the list shows did not change.
    open.insert(id);
    folder.reseal(id, encoded(solid({400, 400}, Qt::blue), "png"));
    // The container name and the listed size are both unchanged, so marking the open files is the
    // browser's only cue to draw again. The redraw must be queued or running when this returns, as
    // the wait below would otherwise end at once with the red picture still there.
    browser->mark_open_files();
    ASSERT_TRUE(testing::wait_until([&] { return all_settled(); }));
    EXPECT_TRUE(near(painted_at(id), Qt::blue)) << describe(painted_at(id));
}

TEST_F(GalleryTest, ListModeLoadsNothing) {
    folder.add("red.png", encoded(solid({400, 400}, Qt::red), "png"));
    open_face();
    // Gives the event loop time to start a delayed load, so that an empty record of opened files
    // means none was planned.
    QTest::qWait(50);
    EXPECT_TRUE(folder.opened().empty());
    EXPECT_EQ(browser->thumbnails()->cached_count(), 0);
}

}  // namespace
}  // namespace calcvault
