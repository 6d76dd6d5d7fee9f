#include "vault/vault_state.h"

#include <fcntl.h>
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
#include "vault/health_check.h"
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

[[noreturn]] void throw_file_errno(int error, const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(error, std::generic_category(), what + " \"" + path.string() + "\"");
}

bool is_there(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

VaultState::FileIdentity VaultState::identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
}

std::optional<VaultState::FileIdentity> VaultState::identity_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return identity_of(st);
}

// Keeps "vault_index.enc", when it is still the file `expected` describes, as
// "vault_index.prev.enc": a hard link made beside it and renamed over it, or,
// on a file system without hard links, a copy of what the checked descriptor
// reads, written beside and renamed. Throws std::runtime_error (or a
// subclass) when it cannot; the previous generation is then as it was.
void VaultState::keep_as_previous(const FileIdentity& expected) const {
    const int fd = ::open(index_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw_file_errno(errno, "cannot open", index_file);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_file_errno(errno, "cannot read the status of", index_file);
    if (!S_ISREG(st.st_mode) || identity_of(st) != expected)
        throw std::runtime_error("\"" + index_file.string() +
                                 "\" changed on the disk since it was last read or written");
    struct stat kept {};
    if (::lstat(previous_index_file.c_str(), &kept) == 0 && kept.st_dev == st.st_dev &&
        kept.st_ino == st.st_ino)
        return;  // already kept (a save that recorded a removal linked both)

    const std::filesystem::path beside = temporary_beside(previous_index_file);
    if (::link(index_file.c_str(), beside.c_str()) == 0) {
        struct stat linked {};
        if (::lstat(beside.c_str(), &linked) != 0 || linked.st_dev != st.st_dev ||
            linked.st_ino != st.st_ino) {
            ::unlink(beside.c_str());
            throw std::runtime_error("\"" + index_file.string() + "\" was replaced while it was being kept");
        }
        if (::rename(beside.c_str(), previous_index_file.c_str()) != 0) {
            const int error = errno;
            ::unlink(beside.c_str());
            throw_file_errno(error, "cannot rename into place", previous_index_file);
        }
        sync_directory_after_rename(vault_dir);
        return;
    }
    const int error = errno;
    if (error != EPERM && error != EXDEV && error != EOPNOTSUPP && error != EMLINK && error != ENOSYS)
        throw_file_errno(error, "cannot link", beside);
    // No hard links here: the checked descriptor's bytes, written beside.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw_file_errno(errno, "cannot read", index_file);
        if (n == 0)
            throw std::runtime_error("\"" + index_file.string() + "\" became shorter while being kept");
        got += static_cast<std::size_t>(n);
    }
    write_file_atomically(previous_index_file, bytes);
}

void VaultState::save_index_locked() {
    // Without the key nothing can be sealed; a caller that took this for a
    // save would destroy what only the index in memory still lists.
    if (dek.empty()) {
        throw std::runtime_error("the vault is locked; the index was not saved");
    }
    const bool removal = removal_pending_ || index_.removals() != generation_removals_;
    if (removal) removal_pending_ = true;
    // The new index is written and flushed beside "vault_index.enc" before
    // either older generation is touched: a write that fails (a full disk)
    // leaves both as they were, and the one that reads still reads. The file
    // it replaces is kept as the previous generation just before the rename;
    // after a removal it is not, since it lists what was removed.
    const bool keep_current = !removal && generation_ == Generation::index_file;
    save_index_file(index_file, dek, index_, [&] {
        if (!keep_current) return;
        try {
            keep_as_previous(generation_file_);
        } catch (const std::exception& e) {
            // The new index is still saved; the previous generation on the
            // disk is an older whole one, or none.
            std::cout << std::string("Error: the previous index was not kept as \"vault_index.prev.enc\": ") +
                             e.what() + "\n"
                      << std::flush;
        }
    });
    // The file just put in place is the generation the next save keeps.
    const std::optional<FileIdentity> saved = identity_at(index_file);
    generation_ = saved ? Generation::index_file : Generation::none;
    generation_file_ = saved.value_or(FileIdentity{});
    generation_removals_ = index_.removals();

    if (removal) {
        // The old previous generation lists what was removed: the new index,
        // in place and flushed by now, replaces it too, or else it goes.
        try {
            if (!saved) throw std::runtime_error("the index just saved is not a regular file");
            keep_as_previous(*saved);
            removal_pending_ = false;
        } catch (const std::exception& e) {
            const bool removed = ::unlink(previous_index_file.c_str()) == 0;
            if (removed || errno == ENOENT) {
                if (removed) sync_directory_after_rename(vault_dir);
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
    generation_ = Generation::none;
    generation_file_ = {};
    generation_removals_ = index_.removals();
    removal_pending_ = false;
}

// What says that the vault has held files: the previous generation, or a
// container (a name as the vault gives them). "" when there is neither.
std::string VaultState::held_files_beside_index() const {
    if (is_there(previous_index_file)) return "\"" + previous_index_file.filename().string() + "\"";
    for (const auto& entry : std::filesystem::directory_iterator(vault_dir)) {
        const std::string name = entry.path().filename().string();
        if (looks_like_container(name)) return "the container \"" + name + "\"";
    }
    return {};
}

void VaultState::load_index() {
    std::lock_guard<std::mutex> lock(lock_);
    if (dek.empty()) {
        throw std::runtime_error("the vault is locked");
    }
    const std::optional<FileIdentity> before = identity_at(index_file);
    try {
        // Missing, the index is empty only in a vault that never held a file:
        // beside containers or a previous generation it was lost, and an
        // empty one saved in its place would take every name with it.
        struct stat st {};
        if (::stat(index_file.c_str(), &st) != 0 && errno == ENOENT) {
            const std::string held = held_files_beside_index();
            if (!held.empty())
                throw IndexMissing("\"" + index_file.string() + "\" is missing, but " + held +
                                   " is in the vault folder");
        }
        VaultIndex loaded = load_index_file(index_file, dek);
        index_ = std::move(loaded);
    } catch (...) {
        forget_generation_locked();
        throw;
    }
    forget_generation_locked();
    // Kept at the next save only when the file read is the one there now.
    const std::optional<FileIdentity> after = identity_at(index_file);
    if (before && after && *before == *after) {
        generation_ = Generation::index_file;
        generation_file_ = *before;
    }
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
    if (!identity_at(previous_index_file))
        throw std::system_error(ENOENT, std::generic_category(),
                                "cannot open \"" + previous_index_file.string() + "\"");
    VaultIndex loaded = load_index_file(previous_index_file, dek);
    index_ = std::move(loaded);
    forget_generation_locked();
    generation_ = Generation::previous_file;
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
