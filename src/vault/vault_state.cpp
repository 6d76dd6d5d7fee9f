#include "vault/vault_state.h"

#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vault/atomic_file.h"
#include "vault/random.h"
#include "vault/remove_tree.h"

namespace calcvault {

bool is_crash_leftover(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    if (!name.ends_with(kSuffix)) return false;
    name.remove_suffix(kSuffix.size());
    if (is_uuid_text(name)) return true;  // a sealed copy on its way back
    for (std::string_view target : {"salt.bin", "master.key", "vault_index.enc", "vault_index.prev.enc"}) {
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
      previous_index_file(vault_dir / "vault_index.prev.enc"),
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

namespace {

std::unordered_set<std::string> ids_of(const VaultIndex& index) {
    std::unordered_set<std::string> ids;
    ids.reserve(index.size());
    for (const NodeView n : index) ids.emplace(n.id());
    return ids;
}

bool is_there(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

void VaultState::save_index_locked() {
    // Without the key nothing can be sealed; a caller that took this for a
    // save would destroy what only the index in memory still lists.
    if (dek.empty()) {
        throw std::runtime_error("the vault is locked; the index was not saved");
    }
    bool removal = removal_pending_;
    for (auto it = generation_ids_.begin(); !removal && it != generation_ids_.end(); ++it)
        removal = !index_.contains(*it);

    if (removal) {
        // The old generation lists what is being removed: it goes before the
        // new index is in place, so that no moment leaves it beside that.
        if (::unlink(previous_index_file.c_str()) == 0) {
            sync_directory_after_rename(vault_dir);
        }
        removal_pending_ = true;
    } else if (!generation_.empty()) {
        try {
            write_file_atomically(previous_index_file, generation_);
        } catch (const std::exception& e) {
            // The new index is still saved; the previous generation on the
            // disk is an older whole one, or none.
            std::cout << std::string("Error: the previous index was not kept as \"vault_index.prev.enc\": ") +
                             e.what() + "\n"
                      << std::flush;
        }
    }

    std::vector<std::uint8_t> sealed = save_index_file_read_back(index_file, dek, index_);
    generation_ = std::move(sealed);
    generation_ids_ = ids_of(index_);

    if (removal) {
        try {
            write_file_atomically(previous_index_file, generation_);
            removal_pending_ = false;
        } catch (const std::exception& e) {
            if (!is_there(previous_index_file)) {
                removal_pending_ = false;
                std::cout << std::string(
                                 "Error: the new index was not written as \"vault_index.prev.enc\" "
                                 "too (the previous generation is gone): ") +
                                 e.what() + "\n"
                          << std::flush;
            } else {
                throw std::runtime_error(
                    std::string("the index was saved, but \"vault_index.prev.enc\" could not be replaced and "
                                "may still list removed files: ") +
                    e.what());
            }
        }
    }
}

void VaultState::forget_generation_locked() {
    generation_.clear();
    generation_.shrink_to_fit();
    generation_ids_.clear();
    removal_pending_ = false;
}

void VaultState::load_index() {
    std::lock_guard<std::mutex> lock(lock_);
    if (dek.empty()) {
        throw std::runtime_error("the vault is locked");
    }
    std::vector<std::uint8_t> sealed;
    try {
        VaultIndex loaded = load_index_file(index_file, dek, sealed);
        index_ = std::move(loaded);
    } catch (...) {
        forget_generation_locked();
        throw;
    }
    forget_generation_locked();
    generation_ = std::move(sealed);
    generation_ids_ = ids_of(index_);
}

bool VaultState::previous_index_exists() const {
    struct stat st {};
    return ::lstat(previous_index_file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void VaultState::load_previous_index() {
    std::lock_guard<std::mutex> lock(lock_);
    if (dek.empty()) {
        throw std::runtime_error("the vault is locked");
    }
    std::vector<std::uint8_t> sealed;
    VaultIndex loaded = load_index_file(previous_index_file, dek, sealed);
    if (sealed.empty())
        throw std::system_error(ENOENT, std::generic_category(),
                                "cannot open \"" + previous_index_file.string() + "\"");
    index_ = std::move(loaded);
    forget_generation_locked();
    generation_ = std::move(sealed);
    generation_ids_ = ids_of(index_);
}

void VaultState::start_empty_index() {
    std::lock_guard<std::mutex> lock(lock_);
    index_.clear();
    forget_generation_locked();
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
    if (!index_.erase(id)) return false;
    removal_pending_ = true;
    return true;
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
    removal_pending_ = true;
}

std::string VaultState::index_text() const {
    std::lock_guard<std::mutex> lock(lock_);
    return index_to_text(index_);
}

}  // namespace calcvault
