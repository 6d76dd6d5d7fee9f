// Sealing an opened copy back into its file, and closing a copy: a change
// goes into the container the copy was made from, or (when that changed
// since) beside the newer version; the copy goes only once what holds its
// change is saved.
#include "operations/opened_files.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "operations/common.h"
#include "operations/copy_recovery.h"
#include "operations/error_text.h"
#include "vault/atomic_file.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/secure_bytes.h"
#include "vault/vault_state.h"

namespace fs = std::filesystem;

namespace calcvault {

namespace {

// A copy written while it was being sealed is sealed again, at most this
// often in a row; a later settle picks up anything after that.
constexpr int kSealAttempts = 3;

const std::string kStillWritten = "הקובץ עדיין נכתב על ידי יישום אחר";

}  // namespace

bool FileWatchers::seal_back(const std::string& node_id, const fs::path& copy, bool* both_kept) {
    std::optional<platform::FileStamp> made_from;
    std::string known_name;
    {
        auto access = state_.lock_index();
        if (auto it = copies_.find(copy); it != copies_.end()) {
            made_from = it->second.container;
            known_name = it->second.name;
        }
    }
    // A container that is gone (or is no file) holds no version to keep
    // beside the copy's: the copy is sealed into its place, as far as that
    // goes.
    if (made_from && !container_stamp(state_, node_id)) made_from.reset();
    SealBack sealed;
    try {
        sealed = seal_copy_back(state_, node_id, copy, made_from);
    } catch (const NotDurable&) {
        // Replaced, but not yet on the disk: the copy stays, and is sealed
        // over what is there now the next time.
        const std::optional<platform::FileStamp> now = container_stamp(state_, node_id);
        auto access = state_.lock_index();
        if (auto it = copies_.find(copy); it != copies_.end()) it->second.container = now;
        throw;
    }
    if (sealed.outcome == SealBack::Outcome::sealed) {
        auto access = state_.lock_index();
        if (auto it = copies_.find(copy); it != copies_.end()) it->second.container = sealed.container;
        return true;
    }
    if (sealed.outcome != SealBack::Outcome::container_changed) return false;

    // The file changed in the vault since this copy saw it: another copy of
    // it was sealed meanwhile. Both versions stay.
    const std::optional<platform::FileStamp> now = container_stamp(state_, node_id);
    const std::optional<platform::FileStamp> mine = platform::file_stamp(copy);
    bool folder_made = false;
    const bool copy_newer = now && mine && mine->mtime_ns > now->mtime_ns;
    if (copy_newer) {
        keep_both_copy_newer(state_, node_id, copy, now, folder_made);
    } else {
        add_copy_as_older(state_, node_id, copy, known_name, folder_made);
    }
    const std::optional<platform::FileStamp> after = container_stamp(state_, node_id);
    {
        auto access = state_.lock_index();
        auto it = copies_.find(copy);
        // Become the file, it is sealed over its own container from now on;
        // an older copy keeps the stamp it was made from, so that a later
        // save of it keeps both versions again.
        if (copy_newer && it != copies_.end()) it->second.container = after;
        note_both_kept_locked(name_in(access, node_id, known_name));
    }
    if (both_kept) *both_kept = true;
    notices_changed();
    return true;
}

bool FileWatchers::seal_if_changed(const fs::path& copy, const std::string& node_id, bool* both_kept) {
    bool wrote = false;
    for (int attempt = 0; attempt < kSealAttempts; ++attempt) {
        const std::optional<platform::FileStamp> before = platform::file_stamp(copy);
        if (!before) return wrote;  // not there at the moment: nothing to seal
        if (!differs_from_sealed(copy, *before)) return wrote;
        if (!seal_back(node_id, copy, both_kept)) return false;
        wrote = true;
        {
            auto access = state_.lock_index();
            if (auto it = copies_.find(copy); it != copies_.end()) it->second.sealed = before;
            save_copy_list_locked(access);
        }
        // Written to while it was being read: seal the newer state too.
        if (platform::file_stamp(copy) == before) return true;
    }
    return wrote;
}

bool FileWatchers::differs_from_sealed(const fs::path& copy, const platform::FileStamp& now) const {
    auto access = state_.lock_index();
    const auto entry = copies_.find(copy);
    if (entry == copies_.end()) return true;
    if (entry->second.sealed) return now != *entry->second.sealed;
    // Registered without a stamp: its modification time at unsealing is what
    // there is to compare.
    std::error_code ec;
    return fs::last_write_time(copy, ec) > entry->second.mtime;
}

bool FileWatchers::changed_since_sealed(const fs::path& copy) const {
    const std::optional<platform::FileStamp> now = platform::file_stamp(copy);
    return now && differs_from_sealed(copy, *now);
}

FileWatchers::Finished FileWatchers::finish_copy(
    const fs::path& copy, std::string_view prefix,
    std::optional<std::chrono::steady_clock::time_point> quiet_by) {
    std::string node_id;
    {
        auto access = state_.lock_index();
        auto entry = copies_.find(copy);
        if (entry != copies_.end()) node_id = entry->second.node_id;
    }
    Finished finished;
    bool moved = false;  // a version went to a new container
    // An application still writing its save: sealing now would keep half of
    // it, and destroying the copy would lose the rest. The copy is kept.
    auto still_written = [&] {
        write_diagnostic(prefix, "a copy is still being written: " + path_to_utf8(copy));
        finished.kept = KeptCopy{copy, node_id, node_name(node_id), kStillWritten};
        return finished;
    };
    if (quiet_by) {
        // Nothing to wait for in a copy unchanged since it was made or last
        // sealed: an application that merely holds it open keeps no lock
        // waiting. Only a changed copy waits for its writer.
        if (!changed_since_sealed(copy)) {
            if (dispose(copy, true) == CopyDestruction::changed) return still_written();
            return finished;
        }
        if (!wait_until_quiet(copy, *quiet_by)) return still_written();
    }
    try {
        finished.sealed = seal_if_changed(copy, node_id, &moved);
    } catch (const std::exception& e) {
        // The user is told the reason in words of their own, with the name
        // they know the file by, never the paths of the vault's files.
        write_diagnostic(prefix, e.what());
        const std::string name = node_name(node_id);
        finished.kept = KeptCopy{copy, node_id, name, failure_detail(e, name)};
        return finished;
    }
    // A writer that came while it was sealed keeps the copy too (what it
    // writes is sealed by a later close).
    if (quiet_by && platform::open_for_writing(copy).value_or(false)) return still_written();
    if (quiet_by && !finished.sealed && !node_present(node_id) && changed_since_sealed(copy)) {
        // Its file left the vault while it was open: the edit goes to the
        // recovery folder with the lock's recovery, never lost.
        keep_as_left(copy);
        return finished;
    }
    if (moved) {
        // The copy goes only once a saved index names the new container
        // that holds a version of it (sealed in place, the change is in the
        // container the index names already).
        try {
            state_.save_index();
        } catch (const std::exception& e) {
            write_diagnostic(prefix, e.what());
            const std::string name = node_name(node_id);
            finished.kept = KeptCopy{copy, node_id, name, failure_detail(e, name)};
            return finished;
        }
    }
    // Written to since it was sealed: kept for the next close. (A released
    // copy, whose application has let go, is destroyed as it is.)
    if (dispose(copy, quiet_by.has_value()) == CopyDestruction::changed) return still_written();
    return finished;
}

}  // namespace calcvault
