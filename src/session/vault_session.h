#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "operations/opened_files.h"
#include "session/passcode_entry.h"
#include "vault/vault_state.h"

namespace calcvault {
class SealedReader;
}

namespace calcvault {

class InstanceServer;
class TaskRunner;

namespace platform {
class ExclusiveFileLock;
}

// What the lock's work could not do. Nothing of it is dropped: copies whose
// change could not be sealed back stay on the disk and registered, and an
// index that could not be saved stays in memory.
struct LockReport {
    std::vector<KeptCopy> kept;             // opened copies not sealed back
    std::optional<std::string> save_error;  // the index save's failure
    // Files an application saved beside its copy, brought into the vault.
    std::vector<std::string> recovered;
    // Files that had changed both in the vault and in a copy made before:
    // the newer stays the file, the older went to the recovery folder.
    std::vector<std::string> both_kept;
    // Opened copies that could not be destroyed (an application holds them,
    // or their overwrite failed), by their files' names: nothing is lost, but
    // their plaintext stays until the next lock or start destroys them.
    std::vector<std::string> not_destroyed;
    bool ok() const { return kept.empty() && !save_error; }
};

// One program's hold on one vault folder, without any widget: the vault's
// state (key, index), the folder's lock and the socket later starts ask,
// the copies folder and the opened copies, the background tasks, and the
// life of the vault from locked to unlocked and back, to the close or the
// end of the user's session.
class VaultSession : public QObject, public PasscodeEntry::Keys {
    Q_OBJECT
public:
    enum class State {
        Locked,    // no key in memory
        Unlocked,  // the vault is open
        Locking,   // the lock's work is asked for or running
        Closing,   // the close's lock is asked for or running
        Ended,     // closed, or the user's session has ended: nothing more
    };

    // `home` is the user's home folder. Creates the vault folder and takes
    // hold of it (a lock on its "instance.lock", kept while the session
    // lives) before anything else touches it; throws VaultInUse, having
    // touched nothing else, when another program holds it. Then listens for
    // later starts' requests to come to the front, removes what a crash left
    // beside the key store and the index, and empties "SecureTemp" and the
    // copies folder but for work an earlier run left (brought back after the
    // first unlock). Throws when the vault folder or "SecureTemp" cannot be
    // created or the folder cannot be locked.
    explicit VaultSession(const std::filesystem::path& home, QObject* parent = nullptr);
    // Waits for a background task still running (its completion is dropped);
    // a session not yet ended ends unattended (see end_unattended).
    ~VaultSession() override;

    State state() const { return state_; }
    bool is_unlocked() const { return vault_.is_unlocked(); }
    VaultState& vault() { return vault_; }
    const VaultState& vault() const { return vault_; }
    TaskRunner& tasks() { return *tasks_; }

    // --- Keys (the passcode flow's) ---
    bool has_vault() const override;
    // Creates the key store for a new vault, saves its empty index and opens
    // it (unlocked() follows). Throws VaultExists when a key store is there,
    // anything else when the key store or the index cannot be written; the
    // vault then stays locked.
    void create(const std::string& pin) override;
    // Opens the vault when `pin` is its passcode: the key, then the index
    // (unlocked() follows). An index that cannot be read keeps the vault
    // locked and is told through index_unreadable(); the key is then held
    // aside (pending) until open_previous_index(), open_empty_index(),
    // drop_pending_key() or the next unlock, and nothing on the disk has
    // changed. Throws only when "salt.bin" can be neither read nor created.
    Unlock unlock(const std::string& pin) override;
    // With a key pending: reads "vault_index.prev.enc" into the index and
    // opens the vault with it (unlocked() follows); the next save writes
    // "vault_index.enc" from it. False, the vault still locked and the key
    // still pending, when that file cannot be read either (or no key is
    // pending).
    bool open_previous_index();
    // With a key pending: opens the vault with an empty index in memory (to
    // bring its containers back, bring_back_orphans); nothing is written
    // until something saves, and that save keeps no previous generation
    // (the unreadable "vault_index.enc" is replaced, "vault_index.prev.enc"
    // left as it is). Nothing happens when no key is pending.
    void open_empty_index();
    // The user declined: the pending key is wiped; the vault stays locked.
    void drop_pending_key();
    // Whether an unlock left a key pending.
    bool has_pending_key() const { return !pending_key_.empty(); }
    // Opens the vault with its key, as an unlock does after the passcode
    // (unlocked() follows). Throws, leaving the vault locked, when the index
    // cannot be read.
    void open(SecureBytes key);
    // Seals the vault's key under a new passcode. Throws when the vault is
    // locked or "master.key" cannot be replaced (the old passcode then keeps
    // working).
    void change_passcode(const std::string& pin);

    // --- Lock, close, end ---
    // Locks through a background task running lock_work(): locked() when
    // all was saved, else lock_failed() and the vault stays open.
    void lock();
    // After a failed lock: the copies that could not be sealed back are
    // destroyed, the index in memory goes with the key (lock_forced() tells
    // what was lost), then the lock or close is finished. Nothing happens
    // unless a failed lock waits for its answer (failed_lock_waits()).
    void lock_anyway(bool index_unsaved);
    // After a failed lock: the vault stays open; a close that was under way
    // is abandoned. Nothing happens unless a failed lock waits for its
    // answer.
    void keep_open();
    // A lock failed (lock_failed() was told, or is about to be) and waits
    // for the user's answer: lock_anyway(), keep_open(), or lock() to try
    // again. Over once answered, or once the vault has locked after all (a
    // lock nobody answers tries the lock's work again).
    bool failed_lock_waits() const { return failed_lock_waits_; }
    // The lock's work, without any question: seals back and destroys the
    // opened copies, brings in what applications saved beside them, then
    // saves the index. Each failure is written as an "Error: " line and
    // returned; a copy that could not be sealed back is never destroyed
    // here. Runs on any thread. `patience`: how long to wait, in all, for
    // copies still being written (default: the watchers' own).
    LockReport lock_work(std::optional<std::chrono::milliseconds> patience = {});
    // The close request: locks first when unlocked, then removes
    // "SecureTemp" and the copies folder (but for work not yet in the vault)
    // and tells close_ready(). While a background task runs the request is
    // remembered and carried out once that task has completed.
    void request_close();
    // Closed or ended: the window may go.
    bool closed() const { return state_ == State::Ended; }
    // The end of the user's session (logout, a termination signal): the
    // lock's work and the close's clean-up at once, on this thread, without
    // any question. A running task is asked to stop at once and waited for
    // (an import or extraction leaves the file in hand where it was), its
    // completion dropped; queued tasks are dropped.
    // Changed opened copies are sealed back and the index is saved; each
    // failure is written as an "Error: " line; copies that could not be
    // sealed back stay for the next unlock. Once ended, nothing starts
    // again. False (and nothing done) when already ended or closed.
    bool end_unattended();
    // A lock nobody is there to answer (the screen locks, the machine is
    // about to sleep), done now on this thread. Does nothing unless the vault
    // is open with no lock or close under way (a second trigger during a
    // lock does nothing more), or a lock or close has failed and its question
    // waits (failed_lock_waits()): its lock's work is then tried again,
    // locking (and closing, for a close) when all is saved now, the question
    // staying open, unanswered and not asked again, when not. A running task is asked to stop at once and
    // waited for: an import or extraction stops in the middle of its file,
    // which stays where it was, so that the key goes within the system's
    // delay before sleep; its completion runs (what it did before is kept);
    // queued tasks are dropped. Then the lock's work, waiting for
    // copies still being written at most `patience`: locked() when all was
    // saved; otherwise the vault stays open and lock_failed() follows from
    // the event loop, the question waiting for the user's return. What the
    // lock's work brought in is told (files_recovered()) from the event loop
    // too. A key pending after an unreadable index is wiped first (see
    // pending_key_dropped). True when the vault was locked.
    bool lock_unattended(std::chrono::milliseconds patience = kUnattendedPatience);
    // An unattended lock is being done (a task's completion runs within it).
    bool locking_unattended() const { return locking_unattended_; }
    // Copies still being written are waited for at most this long by an
    // unattended lock: before sleep, logind waits 5 s by default.
    static constexpr std::chrono::milliseconds kUnattendedPatience{1500};
    // Saves the index while the vault stays open (a session manager's
    // request to save); a failure is written as an "Error: " line.
    void save_unattended();

    // Random access to a stored file's plaintext, unsealed only in memory
    // (for the viewer and the gallery): a reader over the file node's
    // container, keyed with a copy of the vault's key. Throws
    // std::runtime_error while the vault is locked or locking and for an id
    // that is not a file with a container; SealedStreamError when the
    // container cannot be opened. The reader keeps its own key schedule:
    // whoever holds one drops it at lock_started().
    std::unique_ptr<SealedReader> open_reader(const std::string& node_id) const;

    // --- Opened copies ---
    // The folder opened copies are made in.
    const std::filesystem::path& copies_dir() const { return copies_dir_; }
    // The one registry of opened copies and their watchers. Tests stand in
    // for the user's application by giving other options (before any file
    // is opened); what they leave out (the copies folder, the opener, the
    // notices) is the session's own.
    FileWatchers& file_watchers() { return *file_watchers_; }
    void set_watcher_options(WatcherOptions options);
    // The opener of copies when the watcher options give none (the window's:
    // the desktop's opener); set before any file is opened. Without one,
    // the system's opener alone.
    void set_default_opener(std::function<void(const std::filesystem::path&)> opener);
    // What an earlier run left in the copies folders, for the first unlock's
    // recovery; forgotten once it has run.
    std::vector<LeftFile> left_files() const { return file_watchers_->left_files(); }
    void forget_left_at_start() { left_at_start_.clear(); }

signals:
    void unlocked();
    void locked();
    // The vault's index could not be read at an unlock (detail: the cause,
    // in Hebrew; previous_exists: "vault_index.prev.enc" is there, for
    // open_previous_index()). The key is pending.
    void index_unreadable(const QString& detail, bool previous_exists);
    // A lock trigger (the screen lock, sleep, the session's end, a lock
    // request) came while a key was pending: the key is wiped, and the
    // question about it closes as declined (answering it opens nothing).
    void pending_key_dropped();
    // The lock's work saved files an application had put beside its copy
    // (names), and kept both versions of files changed in two places
    // (both_kept).
    void files_recovered(const std::vector<std::string>& names, const std::vector<std::string>& both_kept);
    // Opened copies could not be destroyed (names of their files); they
    // will be at the next lock or start.
    void copies_not_destroyed(const std::vector<std::string>& names);
    // The lock's work left something unsaved; the vault is still open, and
    // the lock waits for the user's answer (failed_lock_waits()). A lock
    // nobody answers may lock the vault meanwhile (locked() then follows, and
    // the answer does nothing).
    void lock_failed(const calcvault::LockReport& report, bool for_close);
    // lock_anyway() destroyed these copies' changes (and the index's, when
    // index_unsaved).
    void lock_forced(const std::vector<calcvault::KeptCopy>& discarded, bool index_unsaved);
    // The close has been carried out: the window may close.
    void close_ready();
    // A later start asked for the window.
    void raise_requested();
    // A copy was registered, sealed back or disposed of.
    void open_copies_changed();
    // A lock, a close or the session's end begins: whatever shows plaintext
    // from memory (the viewer, the thumbnails) closes and wipes it now.
    void lock_started();
    // No application could open the copy of the named file.
    void open_failed(const QString& name);

private:
    void finish_lock(bool for_close);
    void finish_close();
    // Removes "SecureTemp" and the copies folder, but for work not yet in
    // the vault and its record.
    void remove_copies_folders();

    // Opens with the key and the index already in the state.
    void finish_open();
    // Wipes a pending key and says so (pending_key_dropped).
    void drop_waiting_key();
    // Tells what the watchers gathered for the user (files_recovered,
    // copies_not_destroyed).
    void tell_notices(FileWatchers::Notices notices);

    VaultState vault_;
    State state_ = State::Locked;
    // The key of an unlock whose index could not be read, until the user
    // chooses what to open (wiped when it goes).
    SecureBytes pending_key_;
    // A close asked for while a task ran.
    bool close_pending_ = false;
    // A failed lock's question waits for its answer.
    bool failed_lock_waits_ = false;
    bool locking_unattended_ = false;
    std::filesystem::path copies_dir_;
    std::vector<LeftFile> left_at_start_;
    std::function<void(const std::filesystem::path&)> default_opener_;
    // The options last given, before the session filled in its own.
    WatcherOptions given_options_;
    std::unique_ptr<platform::ExclusiveFileLock> instance_lock_;
    InstanceServer* instance_server_ = nullptr;
    // Destroyed before the state its threads touch.
    std::unique_ptr<FileWatchers> file_watchers_;
    // Destroyed first: its worker touches everything above.
    std::unique_ptr<TaskRunner> tasks_;
};

}  // namespace calcvault
