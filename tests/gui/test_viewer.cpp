// The built-in viewer through the real window, on the offscreen platform:
// stored files of every kind shown from memory (an image's pixels, a text, a
// PDF's pages, a sound's length and place), the walk through a folder, the
// close at Escape and at the lock, what it cannot show, and nothing of any of
// it written to a disk. The whole run has a home, temporary and runtime
// folder of its own (see main()), so that what is written there is the
// program's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QAudioDevice>
#include <QItemSelectionModel>
#include <QLabel>
#include <QMediaDevices>
#include <QMediaPlayer>
#include <QMovie>
#include <QPdfDocument>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeView>
#include <QVideoFrame>
#include <QVideoSink>
#include <QVideoWidget>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "app/main_window.h"
#include "browser/hebrew.h"
#include "browser/thumbnail_loader.h"
#include "browser/vault_browser.h"
#include "session/task_runner.h"
#include "session/vault_session.h"
#include "support/fake_dialogs.h"
#include "support/made_vault.h"
#include "support/media_fixtures.h"
#include "support/qt_wait.h"
#include "support/write_watch.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "viewer/image_view.h"
#include "viewer/media_view.h"
#include "viewer/sealed_device.h"
#include "viewer/viewer_window.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using testing::FakeDialogs;
using testing::wait_until;

bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

std::string colour(QColor c) { return c.name().toStdString(); }

class ViewerTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = testing::fresh_home("viewer-");
        session = std::make_unique<VaultSession>(home);
        app = std::make_unique<MainWindow>(*session, dialogs);
        WatcherOptions options;
        options.is_released = [](const fs::path&) { return false; };
        options.open_copy = [this](const fs::path& copy) {
            std::lock_guard g(opened_lock);
            opened.push_back(copy);
        };
        session->set_watcher_options(options);
        app->show();
        SecureBytes key(32);
        random_bytes(key);
        dek = key;
        session->vault().set_dek(key);
        session->vault().save_index();
        session->vault().clear_dek();
        session->open(std::move(key));
        ASSERT_TRUE(session->is_unlocked());
    }

    void TearDown() override {
        app.reset();
        session.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }

    // Seals `bytes` into a new container and adds it as a file of `parent`
    // ("" for the top level); returns its id.
    std::string store(const std::string& name, const QByteArray& bytes, const std::string& parent = "") {
        const std::string container = random_uuid() + ".enc";
        seal_from_memory(dek,
                         std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()), bytes.size()),
                         session->vault().vault_dir / container);
        const std::string id = random_uuid();
        session->vault().add_node(file_node(id, name, parent, container,
                                            human_readable_size(std::uint64_t(bytes.size())), std::nullopt));
        return id;
    }

    fs::path container_of(const std::string& id) {
        return session->vault().vault_dir / session->vault().find(id)->enc_file.value();
    }

    // Shows the top level in the file list and `id` in the viewer.
    ViewerWindow* view(const std::string& id) {
        app->browser()->refresh_folder_tree();
        app->browser()->select_folder("root");
        app->show_viewer(id);
        return app->viewer();
    }

    // Lets queued work (the movie's frames, a closed window's deletion) run.
    static void settle(int ms = 50) { QTest::qWait(ms); }

    fs::path home;
    SecureBytes dek;
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::unique_ptr<VaultSession> session;
    std::unique_ptr<MainWindow> app;
    std::mutex opened_lock;
    std::vector<fs::path> opened;
};

// ---- Images -------------------------------------------------------------------

struct ImageRow {
    const char* name;
    QByteArray (*make)();
    QSize shown;  // the size shown, after any EXIF turn
    QPoint left_point, right_point;
};
void PrintTo(const ImageRow& row, std::ostream* os) { *os << row.name; }

class ViewerImages : public ViewerTest, public ::testing::WithParamInterface<ImageRow> {};

TEST_P(ViewerImages, ShowTheirPixels) {
    const ImageRow row = GetParam();
    const QByteArray bytes = row.make();
    ASSERT_FALSE(bytes.isEmpty()) << "Qt wrote no " << row.name;
    const std::string id = store(row.name, bytes);
    ViewerWindow* viewer = view(id);
    ASSERT_NE(viewer, nullptr);
    EXPECT_EQ(viewer->windowTitle(), QString::fromUtf8(row.name));
    EXPECT_TRUE(viewer->isWindow());
    EXPECT_EQ(viewer->layoutDirection(), Qt::RightToLeft);
    EXPECT_EQ(viewer->shown_kind(), ViewKind::image) << viewer->message().toStdString();
    ASSERT_TRUE(wait_until([&] { return !viewer->image_view()->image().isNull(); }, 3000));
    const QImage& shown = viewer->image_view()->image();
    EXPECT_EQ(shown.size(), row.shown);
    EXPECT_TRUE(near(shown.pixelColor(row.left_point), testing::kLeftColour))
        << colour(shown.pixelColor(row.left_point));
    EXPECT_TRUE(near(shown.pixelColor(row.right_point), testing::kRightColour))
        << colour(shown.pixelColor(row.right_point));
    // A still image keeps only its decoded pixels.
    EXPECT_EQ(viewer->holds_file(), viewer->movie() != nullptr);
}

QByteArray png() { return testing::encoded(testing::halves(64, 48), "png"); }
QByteArray bmp() { return testing::encoded(testing::halves(64, 48), "bmp"); }
QByteArray tiff() { return testing::encoded(testing::halves(64, 48), "tiff"); }
QByteArray webp() { return testing::encoded(testing::halves(64, 48), "webp", 100); }
QByteArray ppm() { return testing::encoded(testing::halves(64, 48), "ppm"); }
QByteArray jpeg() { return testing::encoded(testing::halves(64, 48), "jpeg"); }
// 64 wide and 48 high as stored, to be turned 90 degrees clockwise: 48 wide
// and 64 high, the left half on top.
QByteArray jpeg_turned() { return testing::jpeg_with_orientation(testing::halves(64, 48), 6); }
QByteArray svg() { return testing::halves_svg(64, 48); }

INSTANTIATE_TEST_SUITE_P(Formats, ViewerImages,
                         ::testing::Values(ImageRow{"a.png", png, {64, 48}, {10, 24}, {54, 24}},
                                           ImageRow{"a.bmp", bmp, {64, 48}, {10, 24}, {54, 24}},
                                           ImageRow{"a.tiff", tiff, {64, 48}, {10, 24}, {54, 24}},
                                           ImageRow{"a.webp", webp, {64, 48}, {10, 24}, {54, 24}},
                                           ImageRow{"a.ppm", ppm, {64, 48}, {10, 24}, {54, 24}},
                                           ImageRow{"a.jpg", jpeg, {64, 48}, {10, 24}, {54, 24}},
                                           ImageRow{"turned.jpg", jpeg_turned, {48, 64}, {24, 10}, {24, 54}},
                                           ImageRow{"a.svg", svg, {64, 48}, {10, 24}, {54, 24}},
                                           // Named otherwise: the content decides.
                                           ImageRow{"photo.dat", png, {64, 48}, {10, 24}, {54, 24}}),
                         [](const ::testing::TestParamInfo<ImageRow>& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

TEST_F(ViewerTest, AnAnimatedGifMovesThroughItsFrames) {
    const std::string id = store("anim.gif", testing::two_frame_gif());
    ViewerWindow* viewer = view(id);
    ASSERT_NE(viewer->movie(), nullptr);
    EXPECT_EQ(viewer->movie()->frameCount(), 2);
    bool left = false, right = false;
    ASSERT_TRUE(wait_until(
        [&] {
            const QImage& frame = viewer->image_view()->image();
            if (frame.isNull()) return false;
            left = left || near(frame.pixelColor(0, 0), testing::kLeftColour);
            right = right || near(frame.pixelColor(0, 0), testing::kRightColour);
            return left && right;
        },
        3000))
        << "frames seen: first " << left << ", second " << right;
}

// A photo far larger than the window is first decoded at a fraction of its
// size (turned as its EXIF says), then whole when 100 % asks for the detail.
TEST_F(ViewerTest, ALargePhotoIsShownReducedThenWholeWhenZoomedIn) {
    ViewerWindow* viewer =
        view(store("large.jpg", testing::jpeg_with_orientation(testing::halves(4000, 3000), 6)));
    ImageView* image = viewer->image_view();
    ASSERT_EQ(viewer->shown_kind(), ViewKind::image) << viewer->message().toStdString();
    EXPECT_EQ(image->image_size(), QSize(3000, 4000));
    ASSERT_TRUE(image->reduced());
    EXPECT_EQ(image->image().size(), QSize(750, 1000)) << "a quarter: the most that still fills the window";
    EXPECT_TRUE(near(image->image().pixelColor(375, 100), testing::kLeftColour));
    EXPECT_TRUE(near(image->image().pixelColor(375, 900), testing::kRightColour));
    EXPECT_TRUE(viewer->holds_file()) << "the plaintext is kept for the full decoding";

    QTest::keyClick(viewer, Qt::Key_1);
    EXPECT_FALSE(image->reduced());
    EXPECT_EQ(image->image().size(), QSize(3000, 4000));
    EXPECT_DOUBLE_EQ(image->scale(), 1.0);
    EXPECT_TRUE(near(image->image().pixelColor(1500, 3800), testing::kRightColour));
    EXPECT_FALSE(viewer->holds_file()) << "the plaintext outlived the full decoding";
}

TEST_F(ViewerTest, ZoomKeysFitAndScaleTheImage) {
    const std::string id = store("big.png", testing::encoded(testing::halves(3000, 2000), "png"));
    ViewerWindow* viewer = view(id);
    ImageView* image = viewer->image_view();
    ASSERT_EQ(image->image_size(), QSize(3000, 2000));
    EXPECT_TRUE(image->fitted());
    EXPECT_LT(image->scale(), 0.5);
    QTest::keyClick(viewer, Qt::Key_1);
    EXPECT_DOUBLE_EQ(image->scale(), 1.0);
    QTest::keyClick(viewer, Qt::Key_Plus);
    EXPECT_GT(image->scale(), 1.0);
    QTest::keyClick(viewer, Qt::Key_Minus);
    QTest::keyClick(viewer, Qt::Key_Minus);
    EXPECT_LT(image->scale(), 1.0);
    QTest::keyClick(viewer, Qt::Key_0);
    EXPECT_TRUE(image->fitted());
}

// ---- Text -----------------------------------------------------------------------

struct TextRow {
    const char* name;
    QByteArray bytes;
    QString shown;
};
void PrintTo(const TextRow& row, std::ostream* os) { *os << row.name; }

class ViewerTexts : public ViewerTest, public ::testing::WithParamInterface<TextRow> {};

TEST_P(ViewerTexts, ShowTheTextReadOnly) {
    const TextRow row = GetParam();
    ViewerWindow* viewer = view(store(row.name, row.bytes));
    ASSERT_EQ(viewer->shown_kind(), ViewKind::text) << viewer->message().toStdString();
    EXPECT_EQ(viewer->text_view()->toPlainText(), row.shown);
    EXPECT_TRUE(viewer->text_view()->isReadOnly());
    EXPECT_FALSE(viewer->holds_file()) << "the text's bytes are kept after it is shown";
}

INSTANTIATE_TEST_SUITE_P(Encodings, ViewerTexts,
                         ::testing::Values(TextRow{"utf8.txt", QByteArray("שלום, עולם\nhello ✓\n"),
                                                   QStringLiteral("שלום, עולם\nhello ✓\n")},
                                           TextRow{"latin1.txt",
                                                   QByteArray("caf\xe9 cr\xe8me br\xfbl\xe9"
                                                              "e\n"),
                                                   QStringLiteral("café crème brûlée\n")},
                                           TextRow{"notes", QByteArray("no extension, still text\n"),
                                                   QStringLiteral("no extension, still text\n")},
                                           TextRow{"empty.txt", QByteArray(), QString()}),
                         [](const ::testing::TestParamInfo<TextRow>& info) {
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (c == '.') c = '_';
                             return n;
                         });

// ---- PDF ------------------------------------------------------------------------

TEST_F(ViewerTest, APdfShowsItsPages) {
    ViewerWindow* viewer = view(store("three.pdf", testing::pdf_of_pages(3)));
    ASSERT_EQ(viewer->shown_kind(), ViewKind::pdf) << viewer->message().toStdString();
    ASSERT_TRUE(
        wait_until([&] { return viewer->pdf_document()->status() == QPdfDocument::Status::Ready; }, 5000));
    EXPECT_EQ(viewer->pdf_document()->pageCount(), 3);
    EXPECT_TRUE(viewer->pdf_document()->getAllText(2).text().contains(QStringLiteral("page 3")));
}

// ---- Sound ----------------------------------------------------------------------

TEST_F(ViewerTest, AWavPlaysAndSeeks) {
    ViewerWindow* viewer = view(store("tone.wav", testing::wav_tone(10)));
    ASSERT_EQ(viewer->shown_kind(), ViewKind::audio) << viewer->message().toStdString();
    QMediaPlayer* player = viewer->media_view()->player();
    ASSERT_TRUE(
        wait_until([&] { return player->duration() > 0 || viewer->media_view()->has_error(); }, 10000));
    ASSERT_FALSE(viewer->media_view()->has_error()) << viewer->media_view()->error_text().toStdString();
    EXPECT_NEAR(player->duration(), 10000, 100);
    ASSERT_TRUE(wait_until([&] { return player->playbackState() == QMediaPlayer::PlayingState; }, 5000));
    if (!QMediaDevices::audioOutputs().isEmpty()) {
        EXPECT_TRUE(wait_until([&] { return player->position() >= 500; }, 5000))
            << "the sound does not move on";
    }
    player->setPosition(6000);
    ASSERT_TRUE(wait_until([&] { return player->position() >= 6000; }, 5000)) << player->position();
    EXPECT_LT(player->position(), 8000);
    QTest::keyClick(viewer, Qt::Key_Space);
    EXPECT_EQ(player->playbackState(), QMediaPlayer::PausedState);
}

// Flips a byte inside the ciphertext of chunk `chunk` of the stored file.
void damage_chunk(const fs::path& container, std::size_t chunk) {
    std::FILE* f = std::fopen(container.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    const long at = 8 + long(chunk) * long(4 + CHUNK_SIZE + 16) + 4 + 500;
    std::fseek(f, at, SEEK_SET);
    const int byte = std::fgetc(f);
    std::fseek(f, at, SEEK_SET);
    std::fputc(byte ^ 0x40, f);
    std::fclose(f);
}

TEST_F(ViewerTest, ADamagedChunkStopsTheSoundWithAnError) {
    // 120 s: 59 chunks; chunk 30 holds about 61.4 s to 63.5 s, far from
    // both ends.
    const std::string id = store("tone.wav", testing::wav_tone(120));
    damage_chunk(container_of(id), 30);
    ViewerWindow* viewer = view(id);
    ASSERT_EQ(viewer->shown_kind(), ViewKind::audio) << viewer->message().toStdString();
    QMediaPlayer* player = viewer->media_view()->player();
    ASSERT_TRUE(
        wait_until([&] { return player->duration() > 0 || viewer->media_view()->has_error(); }, 10000));
    EXPECT_FALSE(viewer->media_view()->has_error()) << "failed before reaching the damage";
    player->setPosition(62000);
    ASSERT_TRUE(wait_until([&] { return viewer->media_view()->has_error(); }, 10000));
    EXPECT_EQ(viewer->media_view()->error_text(),
              QString(QChar(0x200F)) + QStringLiteral("חלק מהקובץ פגום; הניגון נעצר."));
    EXPECT_NE(player->playbackState(), QMediaPlayer::PlayingState);
}

TEST_F(ViewerTest, ADamagedStartIsToldBeforeAnyPlayerSeesIt) {
    const std::string id = store("tone.wav", testing::wav_tone(60));
    damage_chunk(container_of(id), 1);
    ViewerWindow* viewer = view(id);
    EXPECT_EQ(viewer->shown_kind(), ViewKind::none);
    EXPECT_EQ(viewer->message(), QString(QChar(0x200F)) + QStringLiteral("הקובץ פגום ולא ניתן להציגו."));
    EXPECT_FALSE(viewer->holds_file());
}

TEST_F(ViewerTest, AVideoPlaysItsPictures) {
    ViewerWindow* viewer = view(store("clip.avi", testing::small_avi(4)));
    ASSERT_EQ(viewer->shown_kind(), ViewKind::video) << viewer->message().toStdString();
    QVideoSink* sink = viewer->findChild<QVideoWidget*>()->videoSink();
    QVideoFrame last;
    QObject receiver;  // goes before `last`
    QObject::connect(sink, &QVideoSink::videoFrameChanged, &receiver,
                     [&](const QVideoFrame& f) { last = f; });
    QMediaPlayer* player = viewer->media_view()->player();
    ASSERT_TRUE(wait_until([&] { return last.isValid() || viewer->media_view()->has_error(); }, 10000));
    ASSERT_FALSE(viewer->media_view()->has_error()) << viewer->media_view()->error_text().toStdString();
    EXPECT_TRUE(player->hasVideo());
    EXPECT_NEAR(player->duration(), 4000, 100);
    EXPECT_EQ(last.size(), QSize(320, 240));
    // The frame of the place sought to: the third second's, in the left
    // half's colour at its left.
    player->setPosition(2500);
    ASSERT_TRUE(wait_until([&] { return last.startTime() >= 2400 * 1000; }, 5000)) << last.startTime();
    const QImage picture = last.toImage();
    EXPECT_TRUE(near(picture.pixelColor(20, 120), testing::kLeftColour))
        << colour(picture.pixelColor(20, 120));
}

// ---- Walking, closing, locking ---------------------------------------------------

TEST_F(ViewerTest, ArrowsWalkTheViewableFilesOfTheFolderInListOrder) {
    const std::string a = store("a.png", png());
    store("b.docx", "PK\x03\x04 not shown");
    const std::string c = store("c.txt", "text\n");
    const std::string folder = session->vault().add_folder("D", "");
    store("inside.png", png(), folder);
    const std::string d = store("d.svg", testing::halves_svg(10, 10));

    ViewerWindow* viewer = view(c);
    EXPECT_TRUE(viewer->next_button()->isEnabled());
    EXPECT_TRUE(viewer->previous_button()->isEnabled());
    QTest::keyClick(viewer, Qt::Key_Right);
    EXPECT_EQ(viewer->current_id(), d) << "the folder and its file are skipped";
    EXPECT_EQ(viewer->windowTitle(), QStringLiteral("d.svg"));
    EXPECT_FALSE(viewer->next_button()->isEnabled());
    QTest::keyClick(viewer, Qt::Key_Right);
    EXPECT_EQ(viewer->current_id(), d) << "the folder's end";
    QTest::keyClick(viewer, Qt::Key_Left);
    EXPECT_EQ(viewer->current_id(), c);
    QTest::mouseClick(viewer->previous_button(), Qt::LeftButton);
    EXPECT_EQ(viewer->current_id(), a) << "the document no viewer shows is skipped";
    EXPECT_EQ(viewer->shown_kind(), ViewKind::image);
    EXPECT_FALSE(viewer->previous_button()->isEnabled());
    QTest::mouseClick(viewer->next_button(), Qt::LeftButton);
    EXPECT_EQ(viewer->current_id(), c);
    EXPECT_EQ(viewer->shown_kind(), ViewKind::text);

    // Escape closes the viewer, which goes with what it held.
    QPointer<ViewerWindow> kept = viewer;
    QTest::keyClick(viewer, Qt::Key_Escape);
    settle();
    EXPECT_TRUE(kept.isNull()) << "Escape closes the viewer, which goes";
    EXPECT_EQ(app->viewer(), nullptr);
}

TEST_F(ViewerTest, SpaceOnTheFileListShowsTheSelectedFile) {
    store("one.txt", "1\n");
    const std::string two = store("two.txt", "2\n");
    app->browser()->refresh_folder_tree();
    app->browser()->select_folder("root");
    QTreeView* list = app->browser()->file_tree();
    list->selectionModel()->select(list->model()->index(1, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QTest::keyClick(list, Qt::Key_Space);
    ASSERT_NE(app->viewer(), nullptr);
    EXPECT_EQ(app->viewer()->current_id(), two);
    EXPECT_EQ(app->viewer()->text_view()->toPlainText(), QStringLiteral("2\n"));
    EXPECT_TRUE(app->viewer()->isVisible());
}

TEST_F(ViewerTest, TheLockClosesTheViewerAndDropsItsReader) {
    ViewerWindow* viewer = view(store("three.pdf", testing::pdf_of_pages(3)));
    ASSERT_EQ(viewer->shown_kind(), ViewKind::pdf);
    QPointer<SealedDevice> device = viewer->findChild<SealedDevice*>();
    ASSERT_FALSE(device.isNull());
    EXPECT_TRUE(viewer->holds_file());
    QPointer<ViewerWindow> kept = viewer;
    session->lock();
    // At once, before the lock's work runs.
    EXPECT_TRUE(device.isNull()) << "the reader outlived the lock's start";
    EXPECT_FALSE(kept.isNull() && kept->isVisible());
    ASSERT_TRUE(wait_until([&] { return !session->tasks().busy(); }));
    settle();
    EXPECT_TRUE(kept.isNull());
    EXPECT_EQ(app->viewer(), nullptr);
}

TEST_F(ViewerTest, CtrlLInTheViewerLocksTheVault) {
    ViewerWindow* viewer = view(store("a.txt", "a\n"));
    QTest::keyClick(viewer, Qt::Key_L, Qt::ControlModifier);
    ASSERT_TRUE(wait_until([&] { return !session->is_unlocked() && !session->tasks().busy(); }));
    settle();
    EXPECT_EQ(app->viewer(), nullptr);
}

// ---- What it does not show ---------------------------------------------------------

TEST_F(ViewerTest, AnUnknownKindOffersItsApplication) {
    QByteArray binary(5000, '\0');
    for (int i = 0; i < binary.size(); ++i) binary[i] = char((i * 7919) % 251);
    const std::string id = store("data.bin", binary);
    ViewerWindow* viewer = view(id);
    EXPECT_EQ(viewer->shown_kind(), ViewKind::none);
    EXPECT_EQ(viewer->message(),
              QString(QChar(0x200F)) + QStringLiteral("לא ניתן להציג קובץ מסוג זה בתוך הכספת."));
    ASSERT_TRUE(viewer->open_button()->isVisibleTo(viewer));
    QTest::mouseClick(viewer->open_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_until([&] {
        std::lock_guard g(opened_lock);
        return !opened.empty();
    }));
    std::lock_guard g(opened_lock);
    EXPECT_EQ(opened[0].extension(), ".bin") << "the file list's opening flow made the copy";
}

TEST_F(ViewerTest, ATextAboveItsLimitIsOfferedToItsApplication) {
    QByteArray big((16 << 20) + 1, 'x');
    ViewerWindow* viewer = view(store("big.txt", big));
    EXPECT_EQ(viewer->shown_kind(), ViewKind::none);
    EXPECT_TRUE(viewer->message().contains(QStringLiteral("גדול מדי"))) << viewer->message().toStdString();
    EXPECT_TRUE(viewer->open_button()->isVisibleTo(viewer));
    EXPECT_FALSE(viewer->holds_file());
}

TEST_F(ViewerTest, ADamagedImageSaysSoAndHoldsNothing) {
    const std::string id = store("a.png", png());
    {
        std::FILE* f = std::fopen(container_of(id).c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, 30, SEEK_SET);
        std::fputc(0x00, f);
        std::fputc(0xff, f);
        std::fclose(f);
    }
    ViewerWindow* viewer = view(id);
    EXPECT_EQ(viewer->shown_kind(), ViewKind::none);
    EXPECT_EQ(viewer->message(), QString(QChar(0x200F)) + QStringLiteral("הקובץ פגום ולא ניתן להציגו."));
    EXPECT_FALSE(viewer->open_button()->isVisibleTo(viewer));
    EXPECT_FALSE(viewer->holds_file());
}

// ---- Nothing written ----------------------------------------------------------------

TEST_F(ViewerTest, ViewingEveryKindWritesNothing) {
    const std::string marker = "plaintext-marker-" + random_uuid();
    std::vector<std::string> ids = {
        store("a.png", png()),
        store("turned.jpg", jpeg_turned()),
        store("anim.gif", testing::two_frame_gif()),
        store("a.svg", svg()),
        store("a.txt", QByteArray::fromStdString(marker + "\n")),
        store("three.pdf", testing::pdf_of_pages(3)),
        store("tone.wav", testing::wav_tone(3)),
        store("clip.avi", testing::small_avi(2)),
        store("data.bin", QByteArray(3000, '\x01')),
    };
    auto view_all = [&] {
        for (const std::string& id : ids) {
            ViewerWindow* viewer = view(id);
            if (viewer->shown_kind() == ViewKind::audio || viewer->shown_kind() == ViewKind::video) {
                QMediaPlayer* player = viewer->media_view()->player();
                wait_until([&] { return player->position() > 200 || viewer->media_view()->has_error(); },
                           5000);
            } else if (viewer->shown_kind() == ViewKind::pdf) {
                wait_until([&] { return viewer->pdf_document()->status() == QPdfDocument::Status::Ready; },
                           5000);
            }
            viewer->grab();  // painted, as on a screen
            settle(100);
        }
        app->viewer()->close();
        settle();
    };
    // Once before watching: the system's libraries make their caches (the
    // media framework's plugin registry, fonts) at their first use.
    view_all();
    testing::WriteWatch watch(testing::WriteWatch::usual_places(home));
    view_all();
    EXPECT_EQ(watch.changes(), std::vector<fs::path>{});

    // The watch sees what is written, also in a folder made meanwhile.
    const fs::path made = home / "made" / "deeper";
    fs::create_directories(made);
    std::FILE* f = std::fopen((made / "file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("x", f);
    std::fclose(f);
    const fs::path temp = fs::temp_directory_path() / "written";
    std::FILE* g = std::fopen(temp.c_str(), "w");
    ASSERT_NE(g, nullptr);
    std::fclose(g);
    const std::vector<fs::path> seen = watch.changes();
    for (const fs::path& p : {home / "made", made, made / "file", temp})
        EXPECT_NE(std::find(seen.begin(), seen.end(), p), seen.end()) << p << " was not seen";
}

// The gallery's thumbnails come from memory too: photos and a PDF shown as
// thumbnails, and shown again once the lock's start has dropped them.
TEST_F(ViewerTest, TheGalleryWritesNothing) {
    for (int i = 0; i < 4; ++i) store("photo" + std::to_string(i) + ".jpg", jpeg_turned());
    store("a.png", png());
    store("three.pdf", testing::pdf_of_pages(3));
    VaultBrowser* browser = app->browser();
    auto show_thumbnails = [&] {
        browser->refresh_folder_tree();
        browser->select_folder("root");
        browser->set_gallery_shown(true);
        ASSERT_TRUE(wait_until([&] { return browser->thumbnails()->cached_count() == 6; }, 10000))
            << browser->thumbnails()->cached_count();
        browser->grab();  // painted, as on a screen
        browser->drop_thumbnails();
        browser->set_gallery_shown(false);
        settle();
    };
    // Once before watching, for the libraries' caches made at first use.
    show_thumbnails();
    testing::WriteWatch watch(testing::WriteWatch::usual_places(home));
    show_thumbnails();
    EXPECT_EQ(watch.changes(), std::vector<fs::path>{});
}

}  // namespace
}  // namespace calcvault

// In a sanitizer build: what Qt PDF, Qt Multimedia's FFmpeg back end and a
// video widget's window allocate and never free before the process ends
// (their stacks hold no frame of this program's).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:QScroller::grabGesture\n"
           "leak:libQt6Pdf.so\n"
           "leak:libavutil.so\n"
           "leak:libavcodec.so\n"
           "leak:libavformat.so\n"
           "leak:libffmpegmediaplugin.so\n"
           "leak:libQt6Multimedia.so\n"
           "leak:libqoffscreen.so\n"
           "leak:QBackingStore::QBackingStore\n"
           "leak:QRasterPaintEngine\n"
           "leak:QImageData::create\n"
           "leak:QImage::paintEngine\n"
           "leak:QSurfaceFormat::QSurfaceFormat\n"
           "leak:QPlatformBackingStore::QPlatformBackingStore\n";
}

// A home, temporary and runtime folder of the run's own (made under the
// temporary folder it was given), then a QApplication on the offscreen
// platform speaking Hebrew, as the program does.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string base = (std::filesystem::temp_directory_path() / "calcvault-viewer-XXXXXX").string();
    if (::mkdtemp(base.data()) == nullptr) return 2;
    calcvault::testing::WriteWatch::private_environment(base);
    calcvault::ViewerWindow::choose_media_backend();  // as the program does
    ::testing::InitGoogleTest(&argc, argv);
    int result;
    {
        QApplication app(argc, argv);
        calcvault::use_hebrew(app);
        result = RUN_ALL_TESTS();
    }
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    return result;
}
