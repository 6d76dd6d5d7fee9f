#include "vault/vault_state.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vault/random.h"
#include "vault/remove_tree.h"

namespace calcvault {

bool is_crash_leftover(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (!name.ends_with(kSuffix)) return false;
    name.remove_suffix(kSuffix.size());
    if (is_uuid_text(name)) return true;  // a sealed copy on its way back
    for (std::string_view target : {"salt.bin", "master.key", "vault_index.enc"}) {
        if (name.size() == 1 + target.size() + 1 + 36 && name[0] == '.' &&
            name.substr(1, target.size()) == target && name[1 + target.size()] == '.' &&
            is_uuid_text(name.substr(2 + target.size())))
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
    std::lock_guard<std::mutex> lock(lock_);
    return !dek.empty();
}

SecureBytes VaultState::dek_copy() const {
    std::lock_guard<std::mutex> lock(lock_);
    return dek;
}

void VaultState::set_dek(SecureBytes key) {
    std::lock_guard<std::mutex> lock(lock_);
    dek = std::move(key);  // the previous buffer is wiped as it is freed
}

void VaultState::clear_dek() {
    std::lock_guard<std::mutex> lock(lock_);
    OPENSSL_cleanse(dek.data(), dek.size());
    SecureBytes().swap(dek);
}

void VaultState::save_index() {
    std::lock_guard<std::mutex> lock(lock_);
    save_index_locked();
}

void VaultState::save_index_locked() {
    // Without the key nothing can be sealed; a caller that took this for a
    // save would destroy what only the index in memory still lists.
    if (dek.empty()) {
        throw std::runtime_error("the vault is locked; the index was not saved");
    }
    save_index_file(index_file, dek, index_);
}

void VaultState::load_index() {
    std::lock_guard<std::mutex> lock(lock_);
    if (dek.empty()) {
        throw std::runtime_error("the vault is locked");
    }
    VaultIndex loaded = load_index_file(index_file, dek);
    index_ = std::move(loaded);
}

// ---------------------------------------------------------------- access

IndexAccess::IndexAccess(VaultState& state) : state_(&state), lock_(state.lock_) {}
VaultIndex& IndexAccess::index() const { return state_->index_; }
const SecureBytes& IndexAccess::dek() const { return state_->dek; }
void IndexAccess::save() const { state_->save_index_locked(); }

IndexAccess VaultState::lock_index() { return IndexAccess(*this); }

// ---------------------------------------------------------------- typed operations

std::string VaultState::add_folder(const std::string& name, const std::string& parent) {
    std::string id = random_uuid();
    std::lock_guard<std::mutex> lock(lock_);
    index_.append(folder_node(id, name, parent));
    return id;
}

void VaultState::add_node(const Node& node) {
    std::lock_guard<std::mutex> lock(lock_);
    index_.append(node);
}

std::size_t VaultState::move_items(const std::vector<std::string>& ids, const std::string& target) {
    const bool top = target.empty() || target == "root";
    std::lock_guard<std::mutex> lock(lock_);
    if (!top) {
        const auto t = index_.view(target);
        if (!t || !t->is_folder()) return 0;
    }
    // The target and the folders above it: an item among them would end up
    // inside itself. The walk stops at a repeated id, so a loop of links
    // cannot keep it going.
    std::unordered_set<std::string> above_target;
    for (std::string at = top ? std::string() : target;
         !at.empty() && at != "root" && above_target.insert(at).second;) {
        const auto node = index_.view(at);
        if (!node) break;
        at = std::string(node->parent().value_or(std::string_view()));
    }
    const std::string new_parent = top ? std::string() : target;
    std::size_t moved = 0;
    for (const std::string& id : ids) {
        if (above_target.contains(id)) continue;
        if (index_.set(id, Field::parent, new_parent)) ++moved;
    }
    return moved;
}

bool VaultState::rename(const std::string& id, const std::string& name) {
    std::lock_guard<std::mutex> lock(lock_);
    return index_.set(id, Field::name, name);
}

bool VaultState::remove_node(const std::string& id) {
    std::lock_guard<std::mutex> lock(lock_);
    return index_.erase(id);
}

std::optional<Node> VaultState::find(const std::string& id) const {
    std::lock_guard<std::mutex> lock(lock_);
    return index_.find(id);
}

bool VaultState::contains(const std::string& id) const {
    std::lock_guard<std::mutex> lock(lock_);
    return index_.contains(id);
}

std::size_t VaultState::node_count() const {
    std::lock_guard<std::mutex> lock(lock_);
    return index_.size();
}

std::vector<std::string> VaultState::node_ids() const {
    std::lock_guard<std::mutex> lock(lock_);
    return index_.ids();
}

std::vector<Node> VaultState::nodes() const {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<Node> out;
    out.reserve(index_.size());
    for (const NodeView n : index_) out.push_back(n.value());
    return out;
}

std::vector<Node> VaultState::children_of(const std::string& parent) const {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<Node> out;
    index_.for_each_child(parent, [&](NodeView n) { out.push_back(n.value()); });
    return out;
}

std::vector<ListRow> VaultState::list_rows(const std::string& folder_id) const {
    const std::string wanted = folder_id == "root" ? std::string() : folder_id;
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<ListRow> out;
    index_.for_each_child(wanted, [&](NodeView n) {
        out.push_back(ListRow{std::string(n.id()), std::string(n.name().value_or(std::string_view())),
                              std::string(n.size().value_or(std::string_view())), n.kind()});
    });
    return out;
}

std::vector<std::optional<std::string>> VaultState::node_sizes(const std::vector<std::string>& ids) const {
    std::vector<std::optional<std::string>> out;
    out.reserve(ids.size());
    std::lock_guard<std::mutex> lock(lock_);
    for (const std::string& id : ids) {
        const auto node = index_.view(id);
        const auto size = node ? node->size() : std::nullopt;
        out.push_back(size ? std::optional<std::string>(std::string(*size)) : std::nullopt);
    }
    return out;
}

std::vector<FolderRow> VaultState::folder_rows() const {
    std::lock_guard<std::mutex> lock(lock_);
    std::vector<FolderRow> out;
    for (const NodeView n : index_) {
        if (!n.is_folder()) continue;
        const std::string_view parent = n.parent().value_or(std::string_view());
        out.push_back(FolderRow{std::string(n.id()), std::string(n.name().value_or(std::string_view())),
                                parent == "root" ? std::string() : std::string(parent)});
    }
    return out;
}

void VaultState::clear_index() {
    std::lock_guard<std::mutex> lock(lock_);
    index_.clear();
}

std::string VaultState::index_text() const {
    std::lock_guard<std::mutex> lock(lock_);
    return index_to_text(index_);
}

}  // namespace calcvault
