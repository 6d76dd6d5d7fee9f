#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "vault/key_store.h"
#include "vault/secure_bytes.h"
#include "vault/vault_index.h"

namespace calcvault {

// One entry of the opened-files registry: which node a plaintext copy in the
// secure temporary folder belongs to, and the copy's modification time right
// after it was unsealed.
struct OpenedCopy {
    std::string node_id;
    std::filesystem::file_time_type mtime;
};

// The vault's shared state, without any widget: its paths, the DEK while the
// vault is unlocked, the index in memory and the opened-files registry.
//
// `state_lock` guards `decrypted_index` and `opened_temp_files`, and is held
// for the whole of an index save. `dek` is set and emptied only on the UI
// thread, under `state_lock`; other threads read it under the lock (see
// dek_copy()).
// True for a name remove_crash_leftovers() removes.
bool is_crash_leftover(std::string_view name);

class VaultState {
public:
    // Sets the paths below `home` (home / ".calc_vault_data" / ...); touches
    // nothing on disk.
    explicit VaultState(const std::filesystem::path& home);

    std::filesystem::path vault_dir;        // home / ".calc_vault_data"
    std::filesystem::path index_file;       // vault_dir / "vault_index.enc"
    std::filesystem::path salt_file;        // vault_dir / "salt.bin"
    std::filesystem::path master_key_file;  // vault_dir / "master.key"
    std::filesystem::path temp_dir;         // vault_dir / "SecureTemp"

    SecureBytes dek;  // empty while locked
    VaultIndex decrypted_index;
    std::map<std::filesystem::path, OpenedCopy> opened_temp_files;
    mutable std::mutex state_lock;

    // The folder the file list shows: "root" or a folder's node id. UI thread
    // only.
    std::string current_folder_id = "root";

    // The stored "parent" for items created in the current folder: "" for
    // "root", else the folder's id.
    std::string current_parent() const {
        return current_folder_id == "root" ? std::string() : current_folder_id;
    }

    KeyStore key_store() const { return KeyStore(salt_file, master_key_file); }

    // Creates the vault folder (with parents). Throws on failure.
    void create_vault_dir() const;

    // Empties the secure temporary folder: removes it with everything inside
    // (going on past entries that cannot be removed, so that all that can go
    // does) and creates it again. Throws when it cannot be created.
    void setup_secure_temp() const;

    // Removes the secure temporary folder with everything inside, going on
    // past entries that cannot be removed (which stay).
    void remove_secure_temp() const noexcept;

    // Removes what a crash can leave in the vault folder: the temporary files
    // written beside "salt.bin", "master.key" and "vault_index.enc"
    // ("." + name + "." + UUID + ".tmp") and sealed copies on their way back
    // into a container (UUID + ".tmp"). Their names only go (none holds
    // plaintext, and one may be a second link to a live file). Run while this
    // program holds the vault folder, before anything else writes there.
    // Errors are ignored.
    void remove_crash_leftovers() const noexcept;

    // True while a DEK is held. Takes the state lock.
    bool is_unlocked() const;

    // A copy of the DEK taken under the state lock (empty while locked).
    SecureBytes dek_copy() const;

    // Sets or empties (wiping) the DEK under the state lock. UI thread only.
    void set_dek(SecureBytes key);
    void clear_dek();

    // Seals the index into "vault_index.enc" from memory; throws while
    // locked (nothing is written). save_index() takes the state lock for the whole save;
    // save_index_locked() expects the caller to hold it. Throws on failure.
    void save_index();
    void save_index_locked();

    // Reads "vault_index.enc" into decrypted_index (empty when the file does
    // not exist), under the state lock. Throws on failure, leaving
    // decrypted_index as it was.
    void load_index();
};

}  // namespace calcvault
