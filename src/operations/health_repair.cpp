#include "operations/health_repair.h"

#include <fcntl.h>
#include <magic.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "operations/common.h"
#include "operations/copy_recovery.h"
#include "operations/durable.h"
#include "operations/opened_files.h"
#include "platform/files.h"
#include "vault/health_check.h"
#include "vault/key_store.h"
#include "vault/plain_buffer.h"
#include "vault/random.h"
#include "vault/sealed_chunks.h"
#include "vault/sealed_reader.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {

namespace {

namespace fs = std::filesystem;

// Plaintext bytes from the start of a container that its type is read from.
constexpr std::size_t kTypeHead = 16 * 1024;

void check_key(std::span<const std::uint8_t> key) {
    if (key.size() != KEY_SIZE)
        throw std::invalid_argument("the key must be 32 bytes, not " + std::to_string(key.size()));
}

std::string errno_words(int err) { return std::strerror(err); }

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

RepairItem item_for(const std::string& subject) {
    RepairItem item;
    item.subject = subject;
    return item;
}

void save_at_end(VaultState& state, RepairReport& report) {
    if (!report.index_changed) return;
    try {
        state.save_index();
        report.index_saved = true;
    } catch (const std::exception& e) {
        report.save_error = e.what();
        write_diagnostic("Error: ", e.what());
    }
}

// ---- File types

class MagicCookie {
public:
    MagicCookie() : cookie_(::magic_open(MAGIC_NONE)) {
        if (!cookie_) throw std::runtime_error("cannot start the file type detection");
        if (::magic_load(cookie_, nullptr) != 0) {
            const char* why = ::magic_error(cookie_);
            const std::string words = why ? why : "unknown error";
            ::magic_close(cookie_);
            throw std::runtime_error("cannot load the file type database: " + words);
        }
    }
    ~MagicCookie() { ::magic_close(cookie_); }
    MagicCookie(const MagicCookie&) = delete;
    MagicCookie& operator=(const MagicCookie&) = delete;

    // What libmagic says of `bytes` with `flags`; "" when it says nothing.
    std::string describe(int flags, std::span<const std::uint8_t> bytes) const {
        if (::magic_setflags(cookie_, flags) != 0) return {};
        const char* said = ::magic_buffer(cookie_, bytes.data(), bytes.size());
        return said ? std::string(said) : std::string();
    }

private:
    magic_t cookie_;
};

// Common types libmagic names by their media type but gives no extension for.
std::string extension_of_mime(std::string_view mime) {
    static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
        {"text/plain", "txt"},
        {"text/html", "html"},
        {"text/csv", "csv"},
        {"text/xml", "xml"},
        {"application/xml", "xml"},
        {"application/json", "json"},
        {"text/x-python", "py"},
        {"text/x-shellscript", "sh"},
        {"text/x-c", "c"},
        {"text/x-c++", "cpp"},
        {"text/rtf", "rtf"},
        {"application/pdf", "pdf"},
        {"application/zip", "zip"},
        {"application/gzip", "gz"},
        {"application/x-tar", "tar"},
        {"application/x-7z-compressed", "7z"},
        {"image/png", "png"},
        {"image/jpeg", "jpeg"},
        {"image/gif", "gif"},
        {"image/webp", "webp"},
        {"image/bmp", "bmp"},
        {"image/svg+xml", "svg"},
        {"audio/mpeg", "mp3"},
        {"audio/x-wav", "wav"},
        {"audio/ogg", "ogg"},
        {"video/mp4", "mp4"},
        {"video/webm", "webm"},
        {"application/msword", "doc"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
        {"application/vnd.oasis.opendocument.text", "odt"},
    };
    for (const auto& [type, ext] : kKnown)
        if (type == mime) return std::string(ext);
    return {};
}

// The extension for content beginning with `head`, without the dot; "" when
// its type is not known.
std::string detect_extension(const MagicCookie& magic, std::span<const std::uint8_t> head) {
    if (head.empty()) return {};
    const std::string listed = magic.describe(MAGIC_EXTENSION, head);
    // "jpeg/jpg/jpe/jfif": the first; "???" when the type has none.
    std::string first = listed.substr(0, listed.find('/'));
    const bool plain = !first.empty() && std::all_of(first.begin(), first.end(),
                                                     [](unsigned char c) { return std::isalnum(c); });
    if (plain && first != "???") {
        for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return first;
    }
    return extension_of_mime(magic.describe(MAGIC_MIME_TYPE, head));
}

// ---- Orphans

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_nlink == b.st_nlink && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
           a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool listed_by_a_node(const VaultIndex& index, std::string_view container) {
    for (const NodeView n : index)
        if (n.is_file() && n.text(Field::enc_file) == container) return true;
    return false;
}

// The number of a name "recovered-N" or "recovered-N.<ext>" (0 for any other).
unsigned long long recovered_number(std::string_view name) {
    constexpr std::string_view kPrefix = "recovered-";
    if (!name.starts_with(kPrefix)) return 0;
    name.remove_prefix(kPrefix.size());
    name = name.substr(0, name.find('.'));
    if (name.empty() || name.size() > 18 || name[0] == '0') return 0;
    unsigned long long n = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<unsigned long long>(c - '0');
    }
    return n;
}

// What a container to bring back was found to be, read outside the lock.
struct ReadOrphan {
    std::uint64_t size = 0;
    std::string extension;
};

// Checks one named container and reads its type; the reason it cannot be
// brought back, or "" with `out` filled.
std::string read_orphan(const VaultState& state, std::span<const std::uint8_t> key, const MagicCookie& magic,
                        const std::string& name, ReadOrphan& out) {
    if (!looks_like_container(name)) return "not the name of a container";
    if (state.read_index([&](const VaultIndex& index) { return listed_by_a_node(index, name); }))
        return "a node lists it now";
    const fs::path path = state.vault_dir / name;
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0)
        return errno == ENOENT ? "it is not there any more" : "cannot be read: " + errno_words(errno);
    if (!S_ISREG(before.st_mode)) return "not a regular file";
    if (before.st_nlink != 1) return "a file with more than one link";
    const ContainerCheck c = check_container(key, path);
    if (!c.whole()) return "it does not read back whole (" + std::string(container_fault_name(c.fault)) + ")";
    try {
        SealedReader reader(path, key);
        if (reader.size() != c.readable_bytes) return "it changed while it was read";
        PlainBuffer head(kTypeHead);
        head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(reader.size(), kTypeHead)));
        head.resize(reader.read(0, head.writable_bytes()));
        out.extension = detect_extension(magic, head.bytes());
        out.size = reader.size();
    } catch (const std::exception& e) {
        return std::string("cannot be read: ") + e.what();
    }
    struct stat after {};
    if (::lstat(path.c_str(), &after) != 0 || !same_file(before, after))
        return "it changed while it was read";
    return {};
}

unsigned long long first_free_number(const VaultIndex& index, const std::string& folder_id) {
    std::unordered_set<unsigned long long> used;
    index.for_each_child(folder_id, [&](NodeView entry) {
        if (const auto name = entry.name()) used.insert(recovered_number(*name));
    });
    unsigned long long n = 1;
    while (used.contains(n)) ++n;
    return n;
}

// ---- Parents

enum class ParentFault { none, lost, not_folder, cycle };

ParentFault parent_fault(const VaultIndex& index, std::string_view id) {
    const auto node = index.view(id);
    const auto parent = node ? node->parent() : std::nullopt;
    if (!parent || parent->empty() || *parent == "root") return ParentFault::none;
    const auto up = index.view(*parent);
    if (!up) return ParentFault::lost;
    if (!up->is_folder()) return ParentFault::not_folder;
    // On a loop: following "parent" from the node comes back to it.
    std::unordered_set<std::string_view> seen{id};
    for (std::optional<std::string_view> at = parent; at && !at->empty() && *at != "root";) {
        if (*at == id) return ParentFault::cycle;
        if (!seen.insert(*at).second) return ParentFault::none;  // a loop above it, not through it
        const auto n = index.view(*at);
        if (!n) return ParentFault::none;
        at = n->parent();
    }
    return ParentFault::none;
}

std::string_view parent_fault_words(ParentFault f) {
    switch (f) {
        case ParentFault::lost:
            return "its parent was not in the index";
        case ParentFault::not_folder:
            return "its parent was not a folder";
        case ParentFault::cycle:
            return "it was on a loop of parents";
        case ParentFault::none:
            break;
    }
    return "";
}

// ---- The readable part

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// "<stem> (חלקי)<ext>", then "<stem> (חלקי) (n)<ext>" for n = 2, 3, ...
std::string partial_name(const std::string& name, unsigned long long n) {
    const std::string ext = name_extension(name);
    const std::string stem = name.substr(0, name.size() - ext.size());
    std::string out = stem + " (חלקי)";
    if (n > 1) out += " (" + std::to_string(n) + ")";
    return out + ext;
}

// The output file, created on the first plaintext byte and removed (its
// bytes overwritten first) unless it is finished.
class PartialOutput {
public:
    PartialOutput(const fs::path& dest_dir, std::string name) : dest_dir_(dest_dir), name_(std::move(name)) {}
    PartialOutput(const PartialOutput&) = delete;
    PartialOutput& operator=(const PartialOutput&) = delete;
    ~PartialOutput() {
        if (fd_ >= 0) {
            overwrite_descriptor(fd_);
            ::unlinkat(dir_fd_, chosen_.c_str(), 0);
            ::close(fd_);
        }
        if (dir_fd_ >= 0) ::close(dir_fd_);
    }

    void write(const std::uint8_t* p, std::size_t n) {
        if (n == 0) return;
        if (fd_ < 0) create();
        if (!write_all(fd_, p, n)) fail("cannot write " + shown().string() + ": " + errno_words(errno));
        bytes_ += n;
    }

    // Flushes the file and its folder; gives what was written.
    PartialExtraction finish() {
        if (fd_ < 0) return {};
        if (::fsync(fd_) != 0) fail("cannot flush " + shown().string() + ": " + errno_words(errno));
        if (::fsync(dir_fd_) != 0)
            fail("cannot flush the folder " + dest_dir_.string() + ": " + errno_words(errno));
        note_flushed(shown());
        ::close(fd_);
        fd_ = -1;
        return PartialExtraction{shown(), bytes_};
    }

private:
    fs::path shown() const { return dest_dir_ / path_from_utf8(chosen_); }

    [[noreturn]] static void fail(const std::string& words) { throw std::runtime_error(words); }

    void create() {
        dir_fd_ = ::open(dest_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd_ < 0) fail("cannot open the folder " + dest_dir_.string() + ": " + errno_words(errno));
        // Created exclusively and without following a link: whatever is at
        // a name makes the next one be tried.
        for (unsigned long long n = 1; fd_ < 0; ++n) {
            chosen_ = partial_name(name_, n);
            fd_ = ::openat(dir_fd_, chosen_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           0666);
            if (fd_ < 0 && errno != EEXIST)
                fail("cannot create " + shown().string() + ": " + errno_words(errno));
        }
    }

    fs::path dest_dir_;
    std::string name_;
    std::string chosen_;
    int dir_fd_ = -1;
    int fd_ = -1;
    std::uint64_t bytes_ = 0;
};

}  // namespace

std::size_t RepairReport::done_count() const {
    return static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const auto& i) { return i.done; }));
}

bool RepairReport::all_done() const {
    return done_count() == items.size() && (!index_changed || index_saved);
}

RepairReport bring_back_orphans(VaultState& state, std::span<const std::uint8_t> key,
                                const std::vector<std::string>& containers, HealthProgress* progress) {
    check_key(key);
    const MagicCookie magic;  // its database loaded once for all of them
    RepairReport report;
    if (progress) {
        std::uint64_t bytes = 0;
        for (const std::string& name : containers) {
            struct stat st {};
            if (looks_like_container(name) && ::lstat((state.vault_dir / name).c_str(), &st) == 0 &&
                S_ISREG(st.st_mode))
                bytes += static_cast<std::uint64_t>(st.st_size);
        }
        progress->set_totals(containers.size(), bytes);
    }
    for (const std::string& name : containers) {
        RepairItem item = item_for(name);
        if (progress && progress->stop_requested()) {
            item.detail = "not brought back: the repair was stopped first";
            report.items.push_back(std::move(item));
            continue;
        }
        ReadOrphan found;
        std::string why = read_orphan(state, key, magic, name, found);
        if (why.empty()) {
            auto access = state.lock_index();
            VaultIndex& index = access.index();
            // Listed meanwhile (an import cannot pick an existing name, but a
            // second call could have brought it back).
            if (listed_by_a_node(index, name)) {
                why = "a node lists it now";
            } else {
                const std::string folder = recovered_folder(index);
                item.name = "recovered-" + std::to_string(first_free_number(index, folder)) +
                            (found.extension.empty() ? "" : "." + found.extension);
                item.node_id = random_uuid();
                index.append(file_node(item.node_id, item.name, folder, name, human_readable_size(found.size),
                                       std::nullopt));
                report.index_changed = true;
                item.done = true;
                item.detail = "brought back as \"" + item.name + "\" in \"" +
                              std::string(kRecoveredFolderName) + "\" (" + std::to_string(found.size) +
                              " bytes)";
            }
        }
        if (!item.done) item.detail = "not brought back: " + why;
        report.items.push_back(std::move(item));
        if (progress) progress->file_done();
    }
    save_at_end(state, report);
    return report;
}

RepairReport move_to_root(VaultState& state, const std::vector<std::string>& node_ids) {
    RepairReport report;
    {
        auto access = state.lock_index();
        VaultIndex& index = access.index();
        for (const std::string& id : node_ids) {
            RepairItem item = item_for(id);
            const ParentFault fault = index.contains(id) ? parent_fault(index, id) : ParentFault::none;
            if (!index.contains(id)) {
                item.detail = "not moved: it is not in the index";
            } else if (fault == ParentFault::none) {
                item.detail = "not moved: its parent is a folder of the index, or it is at the top level";
            } else if (index.set(id, Field::parent, "")) {
                item.done = true;
                report.index_changed = true;
                item.detail = "moved to the top level: " + std::string(parent_fault_words(fault));
            } else {
                item.detail = "not moved: its record cannot be changed";
            }
            report.items.push_back(std::move(item));
        }
    }
    save_at_end(state, report);
    return report;
}

PartialExtraction extract_readable_part(const VaultState& state, std::span<const std::uint8_t> key,
                                        const std::string& node_id, const fs::path& dest_dir) {
    check_key(key);
    const std::optional<Node> node = state.find(node_id);
    if (!node || !node->is_file()) throw std::runtime_error("no file " + node_id + " in the index");
    const auto container = container_path(state, *node);
    if (!container) throw std::runtime_error("the file " + node_id + " names no container");
    platform::OpenOptions in_options;
    in_options.non_blocking = true;
    std::error_code in_error;
    platform::File in = platform::File::open(*container, in_options, in_error);
    if (!in)
        throw std::runtime_error("cannot open " + container->string() + ": " + errno_words(in_error.value()));
    const auto in_info = in.info(in_error);
    if (!in_info || !in_info->regular())
        throw std::runtime_error(container->string() + " is not a regular file");

    PartialOutput out(dest_dir, safe_path_component(node->name.value_or("")));
    // Reads at `off` as far as the file goes; a failure to read (a bad
    // sector of a damaged disk) ends the readable part as damage does.
    const auto read_fully = [&](std::uint8_t* to, std::size_t n, std::uint64_t off) {
        std::error_code ec;
        return sealed::read_at(in, to, n, off, ec) == n && !ec;
    };
    std::array<std::uint8_t, sealed::kBaseNonceSize> base{};
    if (!read_fully(base.data(), base.size(), 0)) return {};
    sealed::ChunkCipher gcm(key, /*encrypt=*/false);
    PlainBuffer buf(sealed::kSlot);
    buf.resize(sealed::kSlot);
    std::uint8_t* p = buf.writable_bytes().data();
    std::uint64_t off = sealed::kBaseNonceSize;
    for (std::uint64_t chunk = 0; chunk <= sealed::kMaxCounter; ++chunk) {
        if (!read_fully(p, sealed::kLengthSize, off)) break;
        const std::size_t len = sealed::read_le32(p);
        if (len < sealed::kTagSize || len > sealed::kMaxSealedChunk) break;
        if (!read_fully(p + sealed::kLengthSize, len, off + sealed::kLengthSize)) break;
        if (!gcm.open(detail::sealed_chunk_nonce(base, chunk), p + sealed::kLengthSize, len,
                      p + sealed::kLengthSize))
            break;
        out.write(p + sealed::kLengthSize, len - sealed::kTagSize);
        off += sealed::kLengthSize + len;
    }
    return out.finish();
}

RepairReport remove_missing_entries(VaultState& state, const std::vector<std::string>& node_ids) {
    RepairReport report;
    {
        auto access = state.lock_index();
        VaultIndex& index = access.index();
        for (const std::string& id : node_ids) {
            RepairItem item = item_for(id);
            const auto node = index.view(id);
            if (!node) {
                item.detail = "not removed: it is not in the index";
            } else if (!node->is_file()) {
                item.detail = "not removed: it is not a file";
            } else {
                const auto enc = node->text(Field::enc_file);
                const auto path = container_path(state, enc);
                struct stat st {};
                if (!enc || enc->empty()) {
                    item.done = true;
                    item.detail = "removed from the index: it named no container";
                } else if (!path) {
                    item.detail = "not removed: its container name is not one of the vault folder";
                } else if (::lstat(path->c_str(), &st) == 0) {
                    item.detail = "not removed: its container is there now";
                } else if (errno != ENOENT) {
                    item.detail = "not removed: its container cannot be looked at: " + errno_words(errno);
                } else {
                    item.done = true;
                    item.detail = "removed from the index: its container is not there";
                }
                if (item.done) {
                    index.erase(id);
                    report.index_changed = true;
                }
            }
            report.items.push_back(std::move(item));
        }
        if (report.index_changed) {
            try {
                access.save();
                report.index_saved = true;
            } catch (const std::exception& e) {
                report.save_error = e.what();
                write_diagnostic("Error: ", e.what());
            }
        }
    }
    return report;
}

RepairReport remove_leftovers(const VaultState& state, const std::vector<std::string>& names) {
    RepairReport report;
    const Fd dir(::open(state.vault_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const int dir_error = errno;
    bool removed_any = false;
    for (const std::string& name : names) {
        RepairItem item = item_for(name);
        struct stat st {};
        if (!is_crash_leftover(name) || name.find('/') != std::string::npos) {
            item.detail = "not removed: not a temporary file of an interrupted write";
        } else if (dir.get() < 0) {
            item.detail = "not removed: the vault folder cannot be opened: " + errno_words(dir_error);
        } else if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                item.done = true;
                item.detail = "already gone";
            } else {
                item.detail = "not removed: cannot be looked at: " + errno_words(errno);
            }
        } else if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            item.detail = "not removed: not a file";
        } else if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            item.detail = "not removed: " + errno_words(errno);
        } else {
            item.done = true;
            removed_any = true;
            item.detail = "removed";
            note_removed(state.vault_dir / name);
        }
        report.items.push_back(std::move(item));
    }
    if (removed_any && ::fsync(dir.get()) != 0)
        write_diagnostic(
            "Error: ", "cannot flush the vault folder after removing temporary files: " + errno_words(errno));
    return report;
}

}  // namespace calcvault
