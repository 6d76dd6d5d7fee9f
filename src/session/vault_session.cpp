#include "session/vault_session.h"

#include <openssl/crypto.h>

#include <exception>
#include <iostream>
#include <mutex>
#include <utility>

#include "operations/common.h"
#include "operations/copies_folder.h"
#include "operations/error_text.h"
#include "platform/platform.h"
#include "session/error_line.h"
#include "session/single_instance.h"
#include "session/task_runner.h"
#include "vault/key_store.h"
#include "vault/sealed_reader.h"

namespace calcvault {

namespace {

// How long the session's end waits for copies still being written: a session
// manager gives a program a few seconds before it kills it.
constexpr std::chrono::milliseconds kSessionEndPatience{2000};

}  // namespace

void print_error(const char* what) { std::cout << "Error: " << what << std::endl; }

VaultSession::VaultSession(const std::filesystem::path& home, QObject* parent)
    : QObject(parent), vault_(home), tasks_(std::make_unique<TaskRunner>()) {
    vault_.create_vault_dir();
    // Before anything else in the vault folder: a second program on the same
    // folder would empty this one's "SecureTemp" and save over its index.
    instance_lock_ = platform::ExclusiveFileLock::try_acquire(vault_.vault_dir / kInstanceLockName);
    if (!instance_lock_)
        throw VaultInUse("the vault folder is in use by another program: " + vault_.vault_dir.string());
    instance_server_ = new InstanceServer(vault_.vault_dir, this);
    connect(instance_server_, &InstanceServer::raise_requested, this, &VaultSession::raise_requested);
    vault_.remove_crash_leftovers();
    // "SecureTemp" and the copies folder are emptied of everything but work
    // an earlier run could not bring into the vault, which the first unlock
    // brings back.
    left_at_start_ = prepare_copies_folder(vault_.temp_dir);
    platform::hide_folder(vault_.temp_dir);
    // Opened copies go to a private folder in memory where the system has
    // one; where it cannot be made they go to "SecureTemp".
    copies_dir_ = copies_folder_for(vault_);
    if (copies_dir_ != vault_.temp_dir) {
        try {
            std::vector<LeftFile> more = prepare_copies_folder(copies_dir_);
            left_at_start_.insert(left_at_start_.end(), more.begin(), more.end());
        } catch (const std::exception& e) {
            print_error(e.what());
            copies_dir_ = vault_.temp_dir;
        }
    }
    set_watcher_options({});
    connect(tasks_.get(), &TaskRunner::idle, this, [this] {
        if (!close_pending_) return;
        close_pending_ = false;
        request_close();
    });
}

VaultSession::~VaultSession() {
    // Destroyed without the close path (the event loop was ended under the
    // window, as at the end of a session): the running task's work is
    // waited for, then the lock's work and the close's clean-up still happen.
    tasks_->wait_and_shut();
    file_watchers_->stop_all();
    end_unattended();
}

void VaultSession::set_default_opener(std::function<void(const std::filesystem::path&)> opener) {
    default_opener_ = std::move(opener);
    set_watcher_options(given_options_);
}

void VaultSession::set_watcher_options(WatcherOptions options) {
    given_options_ = options;
    if (!options.open_copy) {
        if (default_opener_)
            options.open_copy = default_opener_;
        else
            options.open_copy = [](const std::filesystem::path& copy) {
                if (platform::open_with_default_application(copy) != platform::OpenOutcome::opened)
                    throw std::runtime_error("no application can open the file");
            };
    }
    if (options.copies_dir.empty()) options.copies_dir = copies_dir_.empty() ? vault_.temp_dir : copies_dir_;
    if (!options.on_registry_changed)
        options.on_registry_changed = [this] {
            QMetaObject::invokeMethod(
                this, [this] { emit open_copies_changed(); }, Qt::QueuedConnection);
        };
    if (!options.on_notices)
        options.on_notices = [this] {
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // While unlocked only: a lock takes and tells them itself.
                    if (state_ == State::Unlocked && file_watchers_) tell_notices(file_watchers_->take_notices());
                },
                Qt::QueuedConnection);
        };
    if (!options.on_open_failed)
        options.on_open_failed = [this](const std::string& name, const std::string&) {
            const QString shown = QString::fromStdString(name);
            QMetaObject::invokeMethod(
                this, [this, shown] { emit open_failed(shown); }, Qt::QueuedConnection);
        };
    file_watchers_ = std::make_unique<FileWatchers>(vault_, std::move(options));
    file_watchers_->set_left_files(left_at_start_);
}

// ---------------------------------------------------------------------------
// Keys

bool VaultSession::has_vault() const { return vault_.key_store().has_master_key(); }

void VaultSession::create(const std::string& pin) {
    vault_.set_dek(vault_.key_store().create(pin));
    try {
        vault_.clear_index();
        vault_.save_index();
    } catch (...) {
        vault_.clear_dek();
        throw;
    }
    state_ = State::Unlocked;
    emit unlocked();
}

PasscodeEntry::Keys::Unlock VaultSession::unlock(const std::string& pin) {
    const KeyStore store = vault_.key_store();
    if (!store.has_master_key()) return Unlock::wrong;
    std::optional<SecureBytes> key = store.unlock(pin);
    if (!key) return Unlock::wrong;
    drop_pending_key();
    vault_.set_dek(std::move(*key));
    try {
        vault_.load_index();
    } catch (const std::exception& e) {
        print_error(e.what());
        // Held aside, the vault locked, until the user chooses what to open.
        pending_key_ = vault_.dek_copy();
        vault_.clear_dek();
        emit index_unreadable(QString::fromStdString(index_failure_detail(e)),
                              vault_.previous_index_exists());
        return Unlock::refused;
    }
    finish_open();
    return Unlock::opened;
}

void VaultSession::finish_open() {
    state_ = State::Unlocked;
    emit unlocked();
}

bool VaultSession::open_previous_index() {
    if (pending_key_.empty() || is_unlocked()) return false;
    vault_.set_dek(pending_key_);
    try {
        vault_.load_previous_index();
    } catch (const std::exception& e) {
        print_error(e.what());
        vault_.clear_dek();
        return false;
    }
    drop_pending_key();
    finish_open();
    return true;
}

void VaultSession::open_empty_index() {
    if (pending_key_.empty() || is_unlocked()) return;
    vault_.set_dek(std::move(pending_key_));
    drop_pending_key();
    vault_.start_empty_index();
    finish_open();
}

void VaultSession::drop_pending_key() {
    OPENSSL_cleanse(pending_key_.data(), pending_key_.size());
    SecureBytes().swap(pending_key_);
}

void VaultSession::tell_notices(FileWatchers::Notices notices) {
    if (!notices.both_kept.empty()) emit files_recovered({}, notices.both_kept);
    if (!notices.not_destroyed.empty()) emit copies_not_destroyed(notices.not_destroyed);
}

void VaultSession::drop_waiting_key() {
    if (!has_pending_key()) return;
    drop_pending_key();
    emit pending_key_dropped();
}

void VaultSession::open(SecureBytes key) {
    vault_.set_dek(std::move(key));
    try {
        vault_.load_index();
    } catch (...) {
        vault_.clear_dek();
        throw;
    }
    state_ = State::Unlocked;
    emit unlocked();
}

void VaultSession::change_passcode(const std::string& pin) {
    const SecureBytes key = vault_.dek_copy();
    if (key.empty()) throw std::runtime_error("the vault is locked");
    vault_.key_store().reseal(pin, key);
}

std::unique_ptr<SealedReader> VaultSession::open_reader(const std::string& node_id) const {
    if (state_ != State::Unlocked) throw std::runtime_error("the vault is locked");
    const std::optional<Node> node = vault_.find(node_id);
    if (!node || !node->is_file()) throw std::runtime_error("no stored file " + node_id);
    const std::optional<std::filesystem::path> container = container_path(vault_, *node);
    if (!container) throw std::runtime_error("the stored file " + node_id + " names no container");
    const SecureBytes key = vault_.dek_copy();
    if (key.empty()) throw std::runtime_error("the vault is locked");
    return std::make_unique<SealedReader>(*container, key);
}

// ---------------------------------------------------------------------------
// Lock, close, end

void VaultSession::lock() {
    drop_waiting_key();
    if (state_ == State::Ended || (state_ == State::Locked && !is_unlocked())) return;
    const bool for_close = state_ == State::Closing;
    if (!for_close) state_ = State::Locking;
    failed_lock_waits_ = false;
    emit lock_started();
    auto report = std::make_shared<LockReport>();
    tasks_->run(
        QStringLiteral("נועל כספת"), QStringLiteral("מסנכרן קבצים ומצפין..."),
        [this, report] { *report = lock_work(); },
        [this, report, for_close] {
            if (!report->recovered.empty() || !report->both_kept.empty())
                emit files_recovered(report->recovered, report->both_kept);
            if (!report->not_destroyed.empty()) emit copies_not_destroyed(report->not_destroyed);
            if (report->ok()) {
                finish_lock(for_close);
            } else {
                failed_lock_waits_ = true;
                emit lock_failed(*report, for_close);
            }
        },
        nullptr, this);
}

LockReport VaultSession::lock_work(std::optional<std::chrono::milliseconds> patience) {
    LockReport report;
    try {
        report.kept = file_watchers_->sync_temp_files(patience);
        // What applications left beside their copies: by-products go, a file
        // saved there is brought into the vault, nothing stays in plaintext.
        const std::vector<LeftFile> left = file_watchers_->sweep_copies_folder();
        if (!left.empty()) {
            Recovery recovery = file_watchers_->recover(left);
            report.recovered = std::move(recovery.sealed_back);
            report.recovered.insert(report.recovered.end(), recovery.imported.begin(),
                                    recovery.imported.end());
            report.both_kept = std::move(recovery.both_kept);
            for (KeptCopy& k : recovery.failed) report.kept.push_back(std::move(k));
        }
    } catch (const std::exception& e) {
        // Out of memory amid the reconciliation: what it had not reached is
        // still registered. The save below still keeps what it can.
        print_error(e.what());
        report.kept.push_back(KeptCopy{{}, {}, {}, failure_detail(e)});
    }
    try {
        vault_.save_index();
    } catch (const std::exception& e) {
        print_error(e.what());
        report.save_error = failure_detail(e);
    }
    FileWatchers::Notices notices = file_watchers_->take_notices();
    report.not_destroyed = std::move(notices.not_destroyed);
    report.both_kept.insert(report.both_kept.end(), notices.both_kept.begin(), notices.both_kept.end());
    return report;
}

void VaultSession::lock_anyway(bool index_unsaved) {
    // An answer that came after the vault locked (a lock nobody answered
    // tried again and succeeded) or after the session ended finds nothing
    // to force.
    if (state_ == State::Ended || !std::exchange(failed_lock_waits_, false)) return;
    const bool for_close = state_ == State::Closing;
    // Locked in spite of it: the copies that could not be sealed back go,
    // and the index in memory with them.
    auto discarded = std::make_shared<std::vector<KeptCopy>>();
    tasks_->run(
        QStringLiteral("נועל כספת"), QStringLiteral("מסנכרן קבצים ומצפין..."),
        [this, discarded] { *discarded = file_watchers_->discard_all(); },
        [this, discarded, index_unsaved, for_close] {
            emit lock_forced(*discarded, index_unsaved);
            finish_lock(for_close);
        },
        nullptr, this);
}

void VaultSession::keep_open() {
    if (!std::exchange(failed_lock_waits_, false)) return;
    if (state_ == State::Locking || state_ == State::Closing) state_ = State::Unlocked;
}

void VaultSession::finish_lock(bool for_close) {
    if (state_ == State::Ended) return;
    failed_lock_waits_ = false;
    vault_.clear_dek();
    vault_.clear_index();
    state_ = State::Locked;
    emit locked();
    if (for_close) finish_close();
}

void VaultSession::request_close() {
    if (state_ == State::Ended || state_ == State::Closing) return;
    if (tasks_->busy()) {
        close_pending_ = true;
        return;
    }
    if (is_unlocked()) {
        state_ = State::Closing;
        lock();
    } else {
        finish_close();
    }
}

void VaultSession::remove_copies_folders() {
    // Work not yet in the vault (copies that could not be sealed back, left
    // files an unlock has not brought back yet) keeps its folder, and the
    // record that says what it is; everything else goes.
    const std::vector<std::filesystem::path> keep = file_watchers_->files_to_keep();
    auto keeps = [&keep](const std::filesystem::path& dir) {
        std::vector<std::filesystem::path> here;
        for (const auto& p : keep) {
            std::error_code ec;
            if (p.parent_path() == dir && std::filesystem::exists(std::filesystem::symlink_status(p, ec)))
                here.push_back(p);
        }
        return here;
    };
    if (copies_dir_ != vault_.temp_dir) {
        const auto here = keeps(copies_dir_);
        if (here.empty())
            remove_copies_folder(copies_dir_);
        else
            remove_copies_folder(copies_dir_, here);
    }
    const auto in_temp = keeps(vault_.temp_dir);
    if (in_temp.empty())
        vault_.remove_secure_temp();
    else
        remove_copies_folder(vault_.temp_dir, in_temp);
}

void VaultSession::finish_close() {
    remove_copies_folders();
    state_ = State::Ended;
    close_pending_ = false;
    tasks_->wait_and_shut();
    emit close_ready();
}

bool VaultSession::lock_unattended(std::chrono::milliseconds patience) {
    // The user has walked away from the question about an unreadable index.
    drop_waiting_key();
    // Or from the question of a lock that failed: its work is tried again
    // (a lock or close still running is left to finish).
    const bool again = failed_lock_waits_ && (state_ == State::Locking || state_ == State::Closing);
    if ((state_ != State::Unlocked && !again) || !is_unlocked()) return false;
    const bool close_asked = state_ == State::Closing;
    state_ = State::Locking;
    failed_lock_waits_ = false;
    // A close asked for during the running task is carried out after this
    // lock, not from inside it.
    const bool for_close = std::exchange(close_pending_, false) || close_asked;
    struct Within {
        bool& flag;
        explicit Within(bool& f) : flag(f) { flag = true; }
        ~Within() { flag = false; }
    } within{locking_unattended_};
    emit lock_started();
    tasks_->stop_running();
    // A completion may have ended the session meanwhile.
    if (state_ != State::Locking || !is_unlocked()) return false;
    LockReport report;
    guarded([&] { report = lock_work(patience); });
    if (!report.recovered.empty() || !report.both_kept.empty()) {
        // Told once the lock is over: nothing waits on a box here.
        QMetaObject::invokeMethod(
            this, [this, names = report.recovered, both = report.both_kept] { emit files_recovered(names, both); },
            Qt::QueuedConnection);
    }
    if (!report.not_destroyed.empty())
        QMetaObject::invokeMethod(
            this, [this, names = report.not_destroyed] { emit copies_not_destroyed(names); },
            Qt::QueuedConnection);
    if (report.ok()) {
        finish_lock(for_close);
        return true;
    }
    if (for_close) state_ = State::Closing;
    failed_lock_waits_ = true;
    // Tried again: the question asked before is still open.
    if (again) return false;
    QMetaObject::invokeMethod(
        this,
        [this, report = std::move(report), for_close] {
            if (failed_lock_waits_ && (state_ == State::Locking || state_ == State::Closing))
                emit lock_failed(report, for_close);
        },
        Qt::QueuedConnection);
    return false;
}

bool VaultSession::end_unattended() {
    if (state_ == State::Ended) return false;
    state_ = State::Ended;
    close_pending_ = false;
    failed_lock_waits_ = false;
    emit lock_started();
    // A running task is asked to stop at once, in the middle of its item,
    // so that the lock's work below comes before the session manager's
    // patience runs out; its completion is dropped.
    tasks_->shut_down();
    // The lock's work without its questions; a copy whose change could not
    // be sealed back, or that is still being written, is left where it is,
    // in the record of the copies, and the next unlock brings it back.
    if (is_unlocked()) {
        LockReport report;
        guarded([&] { report = lock_work(kSessionEndPatience); });
        for (const KeptCopy& k : report.kept) {
            if (k.copy.empty()) continue;
            print_error(("a changed copy that could not be sealed back is kept: " + k.copy.string()).c_str());
        }
        for (const std::string& name : report.not_destroyed)
            print_error(("an opened copy could not be destroyed; the next start destroys it: " + name).c_str());
    }
    file_watchers_->stop_all();
    drop_waiting_key();
    vault_.clear_dek();
    vault_.clear_index();
    remove_copies_folders();
    return true;
}

void VaultSession::save_unattended() {
    if (state_ == State::Ended) return;
    guarded([this] { vault_.save_index(); });
}

}  // namespace calcvault
