#include "vault/vault_state.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "vault/remove_tree.h"

namespace calcvault {

namespace {

// 36 characters, lowercase hex in groups of 8-4-4-4-12 (random_uuid()).
bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_crash_leftover(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (!name.ends_with(kSuffix)) return false;
    name.remove_suffix(kSuffix.size());
    if (is_uuid(name)) return true;  // a sealed copy on its way back
    for (std::string_view target : {"salt.bin", "master.key", "vault_index.enc"}) {
        if (name.size() == 1 + target.size() + 1 + 36 && name[0] == '.' &&
            name.substr(1, target.size()) == target && name[1 + target.size()] == '.' &&
            is_uuid(name.substr(2 + target.size())))
            return true;
    }
    return false;
}

VaultState::VaultState(const std::filesystem::path& home)
    : vault_dir(home / ".calc_vault_data"),
      index_file(vault_dir / "vault_index.enc"),
      salt_file(vault_dir / "salt.bin"),
      master_key_file(vault_dir / "master.key"),
      temp_dir(vault_dir / "SecureTemp") {}

void VaultState::create_vault_dir() const { std::filesystem::create_directories(vault_dir); }

namespace {

// What could not be removed stays on the disk, possibly plaintext: said on
// standard output, as the program's other failures are.
void say_secure_temp_kept(const std::filesystem::path& dir) noexcept {
    try {
        const std::string line = "Error: cannot remove everything in " + dir.string() +
                                 "; what could not be removed stays there\n";
        std::cout << line << std::flush;
    } catch (...) {
        // Out of memory for the line itself: nothing more to say.
    }
}

}  // namespace

void VaultState::setup_secure_temp() const {
    std::error_code ignored;
    if (!remove_tree(temp_dir)) say_secure_temp_kept(temp_dir);  // all that can go, past what cannot
    std::filesystem::create_directories(temp_dir);
    // Plaintext passes through this folder: keep other accounts out of it
    // where the file system has owner permissions (best effort, as elsewhere
    // the folder attributes are).
    std::filesystem::permissions(temp_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
}

void VaultState::remove_secure_temp() const noexcept {
    if (!remove_tree(temp_dir)) say_secure_temp_kept(temp_dir);
}

void VaultState::remove_crash_leftovers() const noexcept {
    try {
        std::error_code ec;
        std::vector<std::filesystem::path> leftovers;
        for (std::filesystem::directory_iterator it(vault_dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (!is_crash_leftover(it->path().filename().string())) continue;
            std::error_code type_ec;
            if (it->symlink_status(type_ec).type() == std::filesystem::file_type::directory) continue;
            leftovers.push_back(it->path());
        }
        for (const auto& p : leftovers) ::unlink(p.c_str());
    } catch (...) {
        // Out of memory while listing the folder; the files stay until the next start.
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
    // Without the key nothing can be sealed; a caller that took this for a
    // save would destroy what only the index in memory still lists.
    if (dek.empty()) {
        throw std::runtime_error("the vault is locked; the index was not saved");
    }
    save_index_file(index_file, dek, decrypted_index);
}

void VaultState::load_index() {
    std::lock_guard<std::mutex> lock(state_lock);
    if (dek.empty()) {
        throw std::runtime_error("the vault is locked");
    }
    VaultIndex loaded = load_index_file(index_file, dek);
    decrypted_index = std::move(loaded);
}

}  // namespace calcvault
