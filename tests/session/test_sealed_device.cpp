// The seekable device over a sealed file: the bytes at every offset that
// matters to Qt's readers (across chunk boundaries, at the end, past it),
// seeking, a damaged chunk that stops reading without handing out any of
// its bytes, and a release while another thread reads.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "crypto_test_util.h"
#include "vault/sealed_reader.h"
#include "vault/sealed_stream.h"
#include "viewer/sealed_device.h"

namespace calcvault {
namespace {

using testing::Bytes;

constexpr qint64 C = CHUNK_SIZE;
constexpr qint64 kSize = 3 * C + 1000;  // three full chunks and a short one
constexpr std::size_t kSlot = 4 + CHUNK_SIZE + 16;
constexpr char kSentinel = '\x5a';

class SealedDeviceTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    Bytes key = testing::pattern_bytes(32, 11);
    std::filesystem::path sealed = dir / "sealed.enc";
    Bytes plain = testing::pattern_bytes(static_cast<std::size_t>(kSize), 5);

    void SetUp() override { seal_from_memory(key, plain, sealed); }

    std::unique_ptr<SealedDevice> device() {
        return std::make_unique<SealedDevice>(std::make_unique<SealedReader>(sealed, key));
    }

    // Flips one byte inside the ciphertext of `chunk`.
    void damage_chunk(std::size_t chunk) {
        Bytes file = testing::read_bytes(sealed);
        file[8 + chunk * kSlot + 4 + 100] ^= 0x01;
        testing::write_bytes(sealed, file);
    }

    std::string expected(qint64 offset, qint64 length) const {
        const qint64 from = std::min(offset, kSize);
        const qint64 to = std::min(offset + length, kSize);
        return std::string(reinterpret_cast<const char*>(plain.data()) + from,
                           static_cast<std::size_t>(to - from));
    }
};

TEST_F(SealedDeviceTest, IsASeekableReadOnlyDeviceOfThePlaintextSize) {
    const auto d = device();
    EXPECT_TRUE(d->isOpen());
    EXPECT_TRUE(d->isReadable());
    EXPECT_FALSE(d->isWritable());
    EXPECT_FALSE(d->isSequential());
    EXPECT_EQ(d->size(), kSize);
    EXPECT_EQ(d->write("x", 1), -1);
    EXPECT_FALSE(d->seek(kSize + 1));
    EXPECT_TRUE(d->seek(kSize));
    EXPECT_TRUE(d->atEnd());
}

struct ReadRow {
    const char* name;
    qint64 offset;
    qint64 length;
};
void PrintTo(const ReadRow& row, std::ostream* os) { *os << row.name; }

class SealedDeviceReads : public SealedDeviceTest, public ::testing::WithParamInterface<ReadRow> {};

TEST_P(SealedDeviceReads, SeekThenReadGivesThePlaintextThere) {
    const ReadRow row = GetParam();
    const auto d = device();
    ASSERT_TRUE(d->seek(row.offset));
    std::string got(static_cast<std::size_t>(row.length), kSentinel);
    const qint64 n = d->read(got.data(), row.length);
    const std::string want = expected(row.offset, row.length);
    ASSERT_EQ(n, static_cast<qint64>(want.size()));
    EXPECT_EQ(got.substr(0, want.size()), want);
    EXPECT_EQ(got.substr(want.size()), std::string(got.size() - want.size(), kSentinel))
        << "bytes past the end were written";
    EXPECT_EQ(d->pos(), row.offset + n);
    // The same bytes read again after a seek elsewhere.
    ASSERT_TRUE(d->seek(0));
    ASSERT_TRUE(d->seek(row.offset));
    EXPECT_EQ(d->read(row.length).toStdString(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, SealedDeviceReads,
    ::testing::Values(ReadRow{"start", 0, 100}, ReadRow{"whole_first_chunk", 0, C},
                      ReadRow{"last_byte_of_first_chunk", C - 1, 1},
                      ReadRow{"first_byte_of_second_chunk", C, 1}, ReadRow{"across_one_boundary", C - 1, 2},
                      ReadRow{"one_after_boundary", C + 1, 10},
                      ReadRow{"across_two_boundaries", C - 10, C + 20}, ReadRow{"everything", 0, kSize},
                      ReadRow{"last_byte", kSize - 1, 1}, ReadRow{"over_the_end", kSize - 5, 50},
                      ReadRow{"at_the_end", kSize, 10},
                      ReadRow{"within_the_short_last_chunk", 3 * C + 10, 500}),
    [](const ::testing::TestParamInfo<ReadRow>& info) { return std::string(info.param.name); });

TEST_F(SealedDeviceTest, ReadsInSmallStepsFollowPos) {
    const auto d = device();
    std::string all;
    char buf[4093];  // a size that never meets a chunk's edge the same way twice
    for (qint64 n; (n = d->read(buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(all, expected(0, kSize));
    EXPECT_TRUE(d->atEnd());
}

TEST_F(SealedDeviceTest, ADamagedChunkGivesTheBytesBeforeItThenMinusOne) {
    damage_chunk(2);
    const auto d = device();
    int told = 0;
    bool told_inside_a_read = false;
    bool reading = false;
    QObject::connect(d.get(), &SealedDevice::read_failed, [&] {
        ++told;
        told_inside_a_read = told_inside_a_read || reading;
    });
    auto read = [&](char* into, qint64 n) {
        reading = true;
        const qint64 got = d->read(into, n);
        reading = false;
        return got;
    };
    // A read from the middle of chunk 1 across into the damaged chunk 2.
    ASSERT_TRUE(d->seek(C + C / 2));
    std::string got(static_cast<std::size_t>(C), kSentinel);
    const qint64 n = read(got.data(), C);
    ASSERT_EQ(n, C / 2) << "only the bytes before the damaged chunk";
    EXPECT_EQ(got.substr(0, C / 2), expected(C + C / 2, C / 2));
    EXPECT_EQ(got.substr(C / 2), std::string(C / 2, kSentinel))
        << "bytes of the damaged chunk were handed out";

    // The next read starts in the damaged chunk.
    std::string more(100, kSentinel);
    EXPECT_EQ(read(more.data(), 100), -1);
    EXPECT_EQ(more, std::string(100, kSentinel));
    EXPECT_TRUE(d->failed());
    EXPECT_TRUE(d->errorString().contains(QStringLiteral("chunk 2"))) << d->errorString().toStdString();
    EXPECT_EQ(read(more.data(), 100), -1);
    QCoreApplication::processEvents();
    EXPECT_EQ(told, 1) << "told once";
    EXPECT_FALSE(told_inside_a_read) << "a player stopping on it would be re-entered";

    // The chunks around it still read.
    ASSERT_TRUE(d->seek(3 * C));
    EXPECT_EQ(d->read(1000).toStdString(), expected(3 * C, 1000));
    ASSERT_TRUE(d->seek(0));
    EXPECT_EQ(d->read(10).toStdString(), expected(0, 10));
}

TEST_F(SealedDeviceTest, ReleaseDropsTheReaderAndEndsTheDevice) {
    const auto d = device();
    EXPECT_EQ(d->read(10).size(), 10);
    d->release();
    EXPECT_TRUE(d->released());
    EXPECT_TRUE(d->atEnd());
    EXPECT_EQ(d->bytesAvailable(), 0);
    EXPECT_FALSE(d->seek(0));
    char c = kSentinel;
    EXPECT_EQ(d->read(&c, 1), -1);
    EXPECT_EQ(c, kSentinel);
    EXPECT_EQ(d->pos(), 10) << "the reading side's position is its own";
    d->release();  // again: nothing
}

// A player reads on its own thread while the window releases the device on
// its thread. The reading thread's view of the device stays its own: every
// read gives the plaintext at the position it sought, the position moves only
// by its own seeks and reads (QIODevice's position, which closing the device
// from the other thread reset), and once the reader is gone every read and
// seek fails. Under ThreadSanitizer it also checks the device's own state;
// QIODevice's is seen only through the position, the system's Qt not being
// built for ThreadSanitizer.
TEST_F(SealedDeviceTest, ReleaseWhileAnotherThreadReadsLeavesThatThreadsViewWhole) {
    constexpr int kRounds = 12;
    constexpr int kReadsAfterRelease = 20;
    for (int round = 0; round < kRounds; ++round) {
        const auto d = device();
        std::atomic<int> reads{0};
        std::atomic<bool> released{false};
        std::vector<std::string> wrong;  // the reading thread's findings, read after join
        int good = 0, refused = 0;
        std::thread player([&] {
            std::string buf(static_cast<std::size_t>(C / 3), kSentinel);
            qint64 at = 0;  // where the device should be
            for (int i = 0, after = 0; after < kReadsAfterRelease; ++i) {
                const bool gone = released.load();  // before this read began
                const qint64 offset = (i * 24593) % kSize;
                if (d->seek(offset)) {
                    at = offset;
                    if (gone) wrong.push_back("a seek done after the release");
                } else if (gone) {
                    ++refused;
                } else if (!d->released()) {
                    wrong.push_back("a seek refused before the release");
                }
                const qint64 n = d->read(buf.data(), static_cast<qint64>(buf.size()));
                if (n > 0) {
                    ++good;
                    if (gone) wrong.push_back("a read gave bytes after the release");
                    if (buf.compare(0, static_cast<std::size_t>(n), expected(at, n)) != 0)
                        wrong.push_back("a read gave other bytes than the plaintext at " +
                                        std::to_string(at));
                    at += n;
                } else if (n == -1 && !gone && !d->released()) {
                    wrong.push_back("a read failed before the release");
                }
                if (d->pos() != at)
                    wrong.push_back("the position moved to " + std::to_string(d->pos()) + " from " +
                                    std::to_string(at));
                if (gone) ++after;
                ++reads;
            }
        });
        while (reads.load() < round) std::this_thread::yield();  // released earlier or later
        d->release();
        released = true;
        player.join();
        EXPECT_TRUE(wrong.empty()) << "round " << round << ": " << wrong.front() << " (and "
                                   << wrong.size() - 1 << " more)";
        EXPECT_EQ(refused, kReadsAfterRelease) << "round " << round;
        EXPECT_GE(good, round) << "round " << round;
        EXPECT_TRUE(d->atEnd());
    }
}

}  // namespace
}  // namespace calcvault
