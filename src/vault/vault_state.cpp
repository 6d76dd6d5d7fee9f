#include "vault/vault_state.h"

#include <openssl/crypto.h>

#include <stdexcept>
#include <system_error>
#include <utility>

namespace calcvault {

VaultState::VaultState(const std::filesystem::path& home)
    : vault_dir(home / ".calc_vault_data"),
      index_file(vault_dir / "vault_index.enc"),
      salt_file(vault_dir / "salt.bin"),
      master_key_file(vault_dir / "master.key"),
      temp_dir(vault_dir / "SecureTemp") {}

void VaultState::create_vault_dir() const { std::filesystem::create_directories(vault_dir); }

void VaultState::setup_secure_temp() const {
    std::error_code ignored;
    std::filesystem::remove_all(temp_dir, ignored);
    std::filesystem::create_directories(temp_dir);
    // Plaintext passes through this folder: keep other accounts out of it
    // where the file system has owner permissions (best effort, as elsewhere
    // the folder attributes are).
    std::filesystem::permissions(temp_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
}

void VaultState::remove_secure_temp() const noexcept {
    try {
        std::error_code ignored;
        std::filesystem::remove_all(temp_dir, ignored);
    } catch (...) {
        // Out of memory while walking the tree; nothing more can be done here.
    }
}

bool VaultState::is_unlocked() const {
    std::lock_guard<std::mutex> lock(state_lock);
    return !dek.empty();
}

SecureBytes VaultState::dek_copy() const {
    std::lock_guard<std::mutex> lock(state_lock);
    return dek;
}

void VaultState::set_dek(SecureBytes key) {
    std::lock_guard<std::mutex> lock(state_lock);
    dek = std::move(key);  // the previous buffer is wiped as it is freed
}

void VaultState::clear_dek() {
    std::lock_guard<std::mutex> lock(state_lock);
    OPENSSL_cleanse(dek.data(), dek.size());
    SecureBytes().swap(dek);
}

void VaultState::save_index() {
    std::lock_guard<std::mutex> lock(state_lock);
    save_index_locked();
}

void VaultState::save_index_locked() {
    if (dek.empty()) {
        return;
    }
    save_index_file(index_file, temp_dir, dek, decrypted_index);
}

void VaultState::load_index() {
    std::lock_guard<std::mutex> lock(state_lock);
    if (dek.empty()) {
        throw std::runtime_error("the vault is locked");
    }
    VaultIndex loaded = load_index_file(index_file, temp_dir, dek);
    decrypted_index = std::move(loaded);
}

}  // namespace calcvault
