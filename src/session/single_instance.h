#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <stdexcept>

class QLocalServer;

namespace calcvault {

// One program per vault folder. The program that holds the vault folder
// listens on a local socket named after the user and the folder; a later
// start finds the folder held, asks that program to bring its window to the
// front, and ends without touching the folder.

// Thrown by a start that finds the vault folder held by a running program.
class VaultInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The file in the vault folder whose lock marks the folder as held.
inline constexpr const char* kInstanceLockName = "instance.lock";

// The local socket's name for `vault_dir`: a hash of the user and the folder
// (nothing in it names the vault), in the user's private runtime folder when
// there is one.
QString instance_server_name(const std::filesystem::path& vault_dir);

// The socket of the program that holds the vault folder. Answers each
// "raise" request with "ok" and emits raise_requested().
class InstanceServer : public QObject {
    Q_OBJECT
public:
    // Listens at once; a name left by a program that crashed is taken over
    // (the caller holds the vault folder's lock, so no live program uses it).
    // A failure to listen is written as an "Error: " line: the program works
    // on, later starts just find no one to ask.
    InstanceServer(const std::filesystem::path& vault_dir, QObject* parent);
    bool listening() const;

signals:
    void raise_requested();

private:
    QLocalServer* server_;
};

// Asks the program that holds `vault_dir` to bring its window to the front,
// trying until `timeout` (that program may still be starting). True once it
// has answered.
bool ask_running_instance_to_raise(const std::filesystem::path& vault_dir, std::chrono::milliseconds timeout);

}  // namespace calcvault
