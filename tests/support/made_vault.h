#pragma once

// A vault made for a test the way the program makes one, in a fresh home
// folder of its own under the temporary folder.

#include <filesystem>
#include <random>
#include <string>

#include "vault/random.h"
#include "vault/secure_bytes.h"
#include "vault/vault_state.h"

namespace calcvault::testing {

// A new, empty folder named after `prefix`; the caller removes it.
inline std::filesystem::path fresh_home(const std::string& prefix) {
    static std::mt19937_64 rng{std::random_device{}()};
    const std::filesystem::path home =
        std::filesystem::temp_directory_path() / (prefix + std::to_string(rng()));
    std::filesystem::create_directories(home);
    return home;
}

// Makes the vault folder below `home` with an empty index under `key`
// (a random one when empty, which is then returned).
inline SecureBytes make_vault(const std::filesystem::path& home, SecureBytes key = {}) {
    if (key.empty()) {
        key = SecureBytes(32);
        random_bytes(key);
    }
    VaultState vs(home);
    vs.create_vault_dir();
    vs.setup_secure_temp();
    vs.set_dek(key);
    vs.save_index();
    return key;
}

}  // namespace calcvault::testing
