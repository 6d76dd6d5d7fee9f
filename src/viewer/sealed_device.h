#pragma once

#include <QIODevice>
#include <QString>
#include <cstdint>
#include <memory>
#include <mutex>

namespace calcvault {

class SealedReader;

// A stored file's plaintext as a seekable, read-only QIODevice over a
// SealedReader, for Qt's readers that take a device (Qt PDF, Qt Multimedia):
// nothing is unsealed to a disk and no more than the reader's few cached
// chunks are held at once.
//
// Opened unbuffered, so that QIODevice keeps no plaintext of its own: every
// read goes to the reader, whose chunks are authenticated before any of their
// bytes is given out. A read that reaches a chunk failing authentication
// hands out the bytes before that chunk only; a read that starts in it
// returns -1 with errorString() naming the chunk, and failed() is true from
// then on.
//
// release() drops the reader (its cached chunks are wiped, its key schedule
// freed); from then on every read fails (-1), seek() fails, atEnd() is true
// and bytesAvailable() is 0. It may be called from the thread that owns the
// device while another thread reads (a player's demuxer): the reader is
// dropped under the lock that readData() holds, so a read in flight either
// ends before it or finds it gone. release() leaves QIODevice's own state
// (open mode, position, buffers) alone and does not close the device:
// QIODevice::read() changes that state outside readData(), unguarded, on the
// reading thread, so closing from another thread would race with it. The
// device stays open in QIODevice's sense until it is destroyed, when nothing
// may read it any more.
class SealedDevice : public QIODevice {
    Q_OBJECT
public:
    // Takes the reader and opens the device ReadOnly | Unbuffered.
    explicit SealedDevice(std::unique_ptr<SealedReader> reader, QObject* parent = nullptr);
    ~SealedDevice() override;

    bool isSequential() const override { return false; }
    qint64 size() const override;
    bool seek(qint64 pos) override;
    bool atEnd() const override;
    qint64 bytesAvailable() const override;

    // A chunk failed authentication or a read failed.
    bool failed() const;
    // Drops the reader now (see above); idempotent. Safe while another
    // thread reads.
    void release();
    bool released() const;

signals:
    // A read failed (once, on the first failure); `reason` in English, for
    // standard output. Always queued to the device's thread.
    void read_failed(const QString& reason);

protected:
    qint64 readData(char* data, qint64 maxlen) override;
    qint64 writeData(const char* data, qint64 len) override;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<SealedReader> reader_;
    const qint64 size_;
    bool failed_ = false;
    bool told_ = false;
};

}  // namespace calcvault
