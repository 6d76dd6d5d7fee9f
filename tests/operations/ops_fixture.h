#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "operations/common.h"
#include "operations/copy_recovery.h"
#include "support/obey_file_modes.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault::testing {

namespace fs = std::filesystem;

// Waits until `cond` holds, at most `timeout`.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A vault in a fresh home folder, unlocked with a random data key (no key
// derivation: these tests are about the files), with its empty index saved.
class VaultFixture : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() / ("calcvault-ops-" + random_uuid());
        fs::create_directories(home);
        state = std::make_unique<VaultState>(home);
        state->create_vault_dir();
        state->setup_secure_temp();
        SecureBytes key(32);
        random_bytes(key);
        state->set_dek(std::move(key));
        state->save_index();
        src = home / "src";
        fs::create_directories(src);
    }

    void TearDown() override {
        std::error_code ec;
        for (auto it =
                 fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
        fs::permissions(home, fs::perms::owner_all, fs::perm_options::add, ec);
        state.reset();
        fs::remove_all(home, ec);
    }

    static void write(const fs::path& p, const std::string& content) {
        fs::create_directories(p.parent_path());
        std::ofstream f(p, std::ios::binary | std::ios::trunc);
        f << content;
        ASSERT_TRUE(f.good()) << p;
    }

    static std::string read(const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    // The plaintext of a container (throws when it does not unseal).
    std::string unseal(const fs::path& container) const {
        const fs::path out = home / ("unsealed-" + random_uuid());
        stream_decrypt(state->dek_copy(), container, out);
        std::string s = read(out);
        fs::remove(out);
        return s;
    }

    // The index as it stands on disk.
    VaultIndex saved_index() const { return load_index_file(state->index_file, state->dek_copy()); }
    // Its nodes, in order.
    std::vector<Node> saved_nodes() const {
        std::vector<Node> out;
        for (const NodeView n : saved_index()) out.push_back(n.value());
        return out;
    }

    std::vector<Node> nodes() const { return state->nodes(); }

    // Containers ("<uuid>.enc") in the vault folder, the index and its
    // previous generation excluded.
    std::vector<fs::path> containers() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(state->vault_dir)) {
            const auto name = e.path().filename().string();
            if (name != "vault_index.enc" && name != "vault_index.prev.enc" && e.path().extension() == ".enc")
                out.push_back(e.path());
        }
        return out;
    }

    std::string add_node(const Node& node) {
        state->add_node(node);
        return node.id;
    }

    std::string add_folder_node(const std::string& name, const std::string& parent) {
        return add_node(folder_node(random_uuid(), name, parent));
    }

    // A stored file made directly: content sealed into a fresh container.
    std::string add_file_node(const std::string& name, const std::string& parent, const std::string& content,
                              const std::string& original_path = "") {
        const fs::path plain = home / ("plain-" + random_uuid());
        write(plain, content);
        const std::string enc = random_uuid() + ".enc";
        stream_encrypt(state->dek_copy(), plain, state->vault_dir / enc);
        fs::remove(plain);
        return add_node(
            file_node(random_uuid(), name, parent, enc, human_readable_size(content.size()), original_path));
    }

    // The files of the recovery folder at the top of the vault: name ->
    // content.
    std::map<std::string, std::string> recovered() const {
        std::map<std::string, std::string> out;
        std::string folder;
        for (const Node& n : nodes())
            if (n.is_folder() && n.name == std::string(kRecoveredFolderName) && n.parent == "") folder = n.id;
        for (const Node& n : nodes())
            if (!folder.empty() && n.parent == folder) out[n.name.value_or("")] = unseal(container_of(n.id));
        return out;
    }

    // The node (an empty one when it is not there).
    Node node(const std::string& id) const { return state->find(id).value_or(Node{}); }

    bool has_node(const std::string& id) const { return state->contains(id); }

    fs::path container_of(const std::string& id) const {
        return state->vault_dir / node(id).enc_file.value_or("");
    }

    fs::path home;
    fs::path src;
    std::unique_ptr<VaultState> state;
};

}  // namespace calcvault::testing
