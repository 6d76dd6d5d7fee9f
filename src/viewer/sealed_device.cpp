#include "viewer/sealed_device.h"

#include <QMetaObject>
#include <algorithm>
#include <span>

#include "vault/sealed_reader.h"
#include "vault/sealed_stream.h"

namespace calcvault {

SealedDevice::SealedDevice(std::unique_ptr<SealedReader> reader, QObject* parent)
    : QIODevice(parent),
      reader_(std::move(reader)),
      size_(static_cast<qint64>(reader_ ? reader_->size() : 0)) {
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

SealedDevice::~SealedDevice() { release(); }

qint64 SealedDevice::size() const { return size_; }

bool SealedDevice::seek(qint64 pos) {
    if (pos < 0 || pos > size_ || released()) return false;
    return QIODevice::seek(pos);
}

bool SealedDevice::atEnd() const { return !isOpen() || released() || pos() >= size_; }

qint64 SealedDevice::bytesAvailable() const {
    return isOpen() && !released() ? std::max<qint64>(0, size_ - pos()) : 0;
}

bool SealedDevice::failed() const {
    const std::lock_guard lock(mutex_);
    return failed_;
}

bool SealedDevice::released() const {
    const std::lock_guard lock(mutex_);
    return !reader_;
}

void SealedDevice::release() {
    std::unique_ptr<SealedReader> dropped;
    {
        const std::lock_guard lock(mutex_);
        dropped = std::move(reader_);
    }
    dropped.reset();  // wipes the reader's chunks outside the lock
}

qint64 SealedDevice::readData(char* data, qint64 maxlen) {
    const std::uint64_t at = static_cast<std::uint64_t>(pos());
    QString reason;  // set when this read hands out nothing because of a failure
    bool tell = false;
    qint64 done = 0;
    {
        const std::lock_guard lock(mutex_);
        if (!reader_) {
            setErrorString(QStringLiteral("the stored file is closed"));
            return -1;
        }
        // Chunk by chunk, so that a failing chunk leaves the bytes before it
        // handed out and nothing of its own.
        while (done < maxlen && at + static_cast<std::uint64_t>(done) < static_cast<std::uint64_t>(size_)) {
            const std::uint64_t from = at + static_cast<std::uint64_t>(done);
            const std::uint64_t chunk_end = (from / CHUNK_SIZE + 1) * CHUNK_SIZE;
            const auto take = static_cast<std::size_t>(
                std::min<std::uint64_t>(chunk_end - from, static_cast<std::uint64_t>(maxlen - done)));
            try {
                const std::size_t got =
                    reader_->read(from, std::span(reinterpret_cast<std::uint8_t*>(data + done), take));
                if (got == 0) break;
                done += static_cast<qint64>(got);
            } catch (const std::exception& e) {
                failed_ = true;
                if (done > 0) break;  // the failing chunk's turn comes with the next read
                reason = QString::fromUtf8(e.what());
                tell = !told_;
                told_ = true;
                break;
            }
        }
    }
    if (reason.isEmpty()) return done;
    setErrorString(reason);
    // Told later on the device's thread, whichever thread read: never from
    // inside the read (a player that stops on it would be re-entered).
    if (tell)
        QMetaObject::invokeMethod(
            this, [this, reason] { emit read_failed(reason); }, Qt::QueuedConnection);
    return -1;
}

qint64 SealedDevice::writeData(const char*, qint64) { return -1; }

}  // namespace calcvault
