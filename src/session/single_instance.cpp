/*
 * Lets a second start find the program already running on the same vault folder and have its
 * window raised. Both sides compute the socket name from the folder with the same function, so
 * they meet without exchanging anything beforehand. The client sends one short line and waits for
 * one line back; the server emits its signal, answers and ends the connection, so each connection
 * carries a single request.
 */
#include "session/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <iostream>
#include <system_error>

#include "platform/platform.h"

namespace calcvault {
namespace {

constexpr qint64 kMaxRequest = 64;
const QByteArray kRaise = QByteArrayLiteral("raise\n");
const QByteArray kAnswer = QByteArrayLiteral("ok\n");

}  // namespace

QString instance_server_name(const std::filesystem::path& vault_dir) {
    std::error_code ec;
    // Resolves links and dot segments, so that different spellings of one folder give the same
    // name; the fallback tidies the path by its text alone.
    std::filesystem::path folder = std::filesystem::weakly_canonical(vault_dir, ec);
    if (ec) folder = std::filesystem::absolute(vault_dir, ec).lexically_normal();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(QByteArray::fromStdString(platform::user_identity()));
    // The separator keeps user "ab" with folder "c" from hashing like user "a" with folder "bc".
    hash.addData(QByteArrayView("\n", 1));
    hash.addData(QByteArray::fromStdString(folder.string()));
    // 32 hex digits are the first 16 bytes of the digest; with the prefix the name is 43
    // characters.
    const QString name = QStringLiteral("calculator-") + QString::fromLatin1(hash.result().toHex().left(32));
    if (const auto runtime = platform::private_runtime_dir())
        return QString::fromStdString((*runtime / name.toStdString()).string());
    return name;  // Qt puts it in the temporary folder, readable by this user only
}

InstanceServer::InstanceServer(const std::filesystem::path& vault_dir, QObject* parent)
    : QObject(parent), server_(new QLocalServer(this)) {
    const QString name = instance_server_name(vault_dir);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(name);
    if (!server_->listen(name)) {
        std::cout << "Error: cannot listen on " << name.toStdString() << ": "
                  << server_->errorString().toStdString() << std::endl;
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // A request may arrive in pieces: after "rai" this returns and the next readyRead
                // looks again. At 64 bytes without a newline it stops waiting, and the mismatch
                // below closes the connection unanswered.
                if (!socket->canReadLine() && socket->bytesAvailable() < kMaxRequest) return;
                const QByteArray request = socket->readLine(kMaxRequest);
                if (request == kRaise) {
                    emit raise_requested();
                    socket->write(kAnswer);
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
}

bool InstanceServer::listening() const { return server_->isListening(); }

bool ask_running_instance_to_raise(const std::filesystem::path& vault_dir,
                                   std::chrono::milliseconds timeout) {
    const QString name = instance_server_name(vault_dir);
    const QDeadlineTimer deadline(timeout);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(name);
        // Each wait gets only the time left, so the steps share one timeout. Once connected, a
        // failure is final; only connecting is retried.
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
            socket.write(kRaise);
            if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) return false;
            QByteArray answer;
            while (!answer.endsWith('\n') && answer.size() < kMaxRequest &&
                   socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
                answer += socket.readAll();
            return answer == kAnswer;
        }
        // Not listening yet (the program holding the folder is starting):
        // try again shortly.
        QThread::msleep(50);
    }
    return false;
}

}  // namespace calcvault
