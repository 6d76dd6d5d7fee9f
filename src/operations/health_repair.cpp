/*
 * Carries out repairs on a vault from a list of node ids, container names or file names, and
 * reports item by item what was done or why not. Each item is looked at again, in the index or on
 * the disk, just before it is acted on, so a list that has gone stale leads to a refusal with a
 * reason and not to a wrong change. Index changes are made under the state's lock and written once
 * after the loop; a failed save lands in the report and is not thrown. Extracting the readable
 * part of a damaged file stands apart: it leaves the vault as it is, writes to an outside folder
 * and throws on failure.
 */
#include "operations/health_repair.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "operations/common.h"
#include "operations/content_type.h"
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

// Called before any container is touched, so a key of the wrong length stops the whole call and is
// not mistaken for damage in the containers.
void check_key(std::span<const std::uint8_t> key) {
    if (key.size() != KEY_SIZE)
        throw std::invalid_argument("the key must be 32 bytes, not " + std::to_string(key.size()));
}

RepairItem item_for(const std::string& subject) {
    RepairItem item;
    item.subject = subject;
    return item;
}

// Called after the loop, when the lock taken for the changes has been released. A failed save is
// recorded and not thrown, so the caller still gets the items; the changes then stand in memory
// but not on the disk, which index_changed without index_saved tells.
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

// ---- Orphans

bool same_file(const platform::FileInfo& a, const platform::FileInfo& b) {
    // Identity alone would miss a file rewritten in place, so size, link count and modification
    // time must match as well.
    return a.same_file(b) && a.size == b.size && a.links == b.links && a.mtime_ns == b.mtime_ns;
}

// Goes through the whole index, because nodes are looked up by id and not by container. A file
// node without a container name matches nothing.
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
    // Cut at the first dot, so "recovered-3.tar.gz" gives 3; with no dot the whole rest is kept.
    name = name.substr(0, name.find('.'));
    // At most 18 digits are taken, which cannot overflow 64 bits. A leading zero is refused, so
    // "recovered-07" gives 0 and does not hold number 7.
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
    // The plaintext size, not the size of the container on the disk. The extension beside it is
    // kept without its dot and may be empty.
    std::uint64_t size = 0;
    std::string extension;
};

// Checks one named container and reads its type; the reason it cannot be
// brought back, or "" with `out` filled.
std::string read_orphan(const VaultState& state, std::span<const std::uint8_t> key, const ContentTypes& types,
                        const std::string& name, ReadOrphan& out) {
    // The cheap refusals come first; check_container, which has to go through the container's
    // content, runs only for a file that passed them.
    if (!looks_like_container(name)) return "not the name of a container";
    if (state.read_index([&](const VaultIndex& index) { return listed_by_a_node(index, name); }))
        return "a node lists it now";
    const fs::path path = state.vault_dir / name;
    std::error_code ec;
    // Taken before the content is read and compared with a second look at the end, so that a
    // container replaced or changed in between is refused.
    const auto before = platform::info_of(path, ec);
    if (!before)
        return ec == std::errc::no_such_file_or_directory ? "it is not there any more"
                                                          : "cannot be read: " + ec.message();
    if (!before->regular()) return "not a regular file";
    if (before->links != 1) return "a file with more than one link";
    const ContainerCheck c = check_container(key, path);
    if (!c.whole()) return "it does not read back whole (" + std::string(container_fault_name(c.fault)) + ")";
    try {
        SealedReader reader(path, key);
        // The container is opened a second time here, so its size must agree with what the check
        // found readable.
        if (reader.size() != c.readable_bytes) return "it changed while it was read";
        PlainBuffer head(kTypeHead);
        // Sized first to what is wanted, then cut to what was read: 5,000 plaintext bytes give a
        // head of 5,000, a larger file gives 16,384.
        head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(reader.size(), kTypeHead)));
        head.resize(reader.read(0, head.writable_bytes()));
        out.extension = types.extension_of(head.bytes());
        out.size = reader.size();
    } catch (const std::exception& e) {
        return std::string("cannot be read: ") + e.what();
    }
    const auto after = platform::info_of(path, ec);
    if (!after || !same_file(*before, *after)) return "it changed while it was read";
    return {};
}

// Gives the lowest number no child of the folder uses, whatever the extension: beside
// "recovered-1.jpg", "recovered-2" and "recovered-4.pdf" the next is 3. The caller must hold the
// index lock until the new node is appended, or two nodes could get one number.
unsigned long long first_free_number(const VaultIndex& index, const std::string& folder_id) {
    std::unordered_set<unsigned long long> used;
    index.for_each_child(folder_id, [&](NodeView entry) {
        // Other names add 0 to the set, which does no harm because the search starts at 1.
        if (const auto name = entry.name()) used.insert(recovered_number(*name));
    });
    unsigned long long n = 1;
    while (used.contains(n)) ++n;
    return n;
}

// ---- Parents

enum class ParentFault { none, lost, not_folder, cycle };

// Tells whether the node's own parent link is broken. A fault further up is not charged to this
// node: it comes right once the node that has the fault is moved. An id that is not in the index
// gives none, so callers check for that themselves.
ParentFault parent_fault(const VaultIndex& index, std::string_view id) {
    const auto node = index.view(id);
    const auto parent = node ? node->parent() : std::nullopt;
    if (!parent || parent->empty() || *parent == "root") return ParentFault::none;
    const auto up = index.view(*parent);
    if (!up) return ParentFault::lost;
    if (!up->is_folder()) return ParentFault::not_folder;
    // On a loop: following "parent" from the node comes back to it.
    std::unordered_set<std::string_view> seen{id};
    // With A under B and B under A, asking for A goes to B and back to A: a cycle. With X under A,
    // asking for X goes A, B, A and stops at the repeat: X is not on the loop and can stay where
    // it is. The set of seen ids is what ends the walk in that case.
    for (std::optional<std::string_view> at = parent; at && !at->empty() && *at != "root";) {
        if (*at == id) return ParentFault::cycle;
        if (!seen.insert(*at).second) return ParentFault::none;  // a loop above it, not through it
        const auto n = index.view(*at);
        // The chain breaks higher up; the node whose parent is lost is the one to move.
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
    // An open file here means finish() was not reached or threw, so the partial plaintext is
    // overwritten and its name removed. The folder handle from create() is used, so the removal
    // happens in the folder the file was made in. After finish() the file is closed and stays.
    ~PartialOutput() {
        if (file_) {
            overwrite_descriptor(file_);
            std::error_code ec;
            dir_.remove(chosen_, ec);
            file_.close();
        }
    }

    void write(const std::uint8_t* p, std::size_t n) {
        // A chunk without plaintext must not create the file, so an empty result leaves nothing in
        // the destination.
        if (n == 0) return;
        if (!file_) create();
        std::error_code ec;
        if (!file_.write_all(p, n, ec)) fail("cannot write " + path_to_utf8(shown()) + ": " + ec.message());
        bytes_ += n;
    }

    // Flushes the file and its folder; gives what was written.
    PartialExtraction finish() {
        if (!file_) return {};
        std::error_code ec;
        // The content is flushed before the folder entry, and the flush is noted only when both
        // succeeded. A failure throws with the file still open, so the destructor takes it away.
        if (!file_.sync_all(ec)) fail("cannot flush " + path_to_utf8(shown()) + ": " + ec.message());
        if (!dir_.sync(ec)) fail("cannot flush the folder " + path_to_utf8(dest_dir_) + ": " + ec.message());
        note_flushed(shown());
        file_.close();
        return PartialExtraction{shown(), bytes_};
    }

private:
    fs::path shown() const { return dest_dir_ / path_from_utf8(chosen_); }

    [[noreturn]] static void fail(const std::string& words) { throw std::runtime_error(words); }

    void create() {
        std::error_code ec;
        // The destination folder may itself be reached through a link; only the file name inside
        // it must not be one.
        dir_ = platform::Folder::open(dest_dir_, ec, /*follow_links=*/true);
        if (!dir_) fail("cannot open the folder " + path_to_utf8(dest_dir_) + ": " + ec.message());
        // Created exclusively and without following a link: whatever is at
        // a name makes the next one be tried.
        platform::OpenOptions options;
        options.access = platform::Access::write;
        options.create = platform::Create::exclusive;
        options.mode = 0666;
        for (unsigned long long n = 1; !file_; ++n) {
            chosen_ = partial_name(name_, n);
            file_ = platform::File::open_in(dir_, chosen_, options, ec);
            // Only a taken name leads to the next number. Any other error would come back for each
            // name, so it ends the loop by throwing.
            if (!file_ && ec != std::errc::file_exists)
                fail("cannot create " + path_to_utf8(shown()) + ": " + ec.message());
        }
    }

    fs::path dest_dir_;
    std::string name_;
    std::string chosen_;
    platform::Folder dir_;
    platform::File file_;
    std::uint64_t bytes_ = 0;
};

}  // namespace

std::size_t RepairReport::done_count() const {
    return static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [](const auto& i) { return i.done; }));
}

// A change that was made but not saved counts as not done, even when each item succeeded. An empty
// report with no index change counts as all done.
bool RepairReport::all_done() const {
    return done_count() == items.size() && (!index_changed || index_saved);
}

// Gives each container that reads back whole a new node in the recovery folder; the container
// itself is neither moved nor rewritten. A name given twice is brought back once, since the second
// pass finds it listed by the node just made.
RepairReport bring_back_orphans(VaultState& state, std::span<const std::uint8_t> key,
                                const std::vector<std::string>& containers, HealthProgress* progress) {
    check_key(key);
    const ContentTypes types;  // its database loaded once for all of them
    RepairReport report;
    if (progress) {
        // The total is an estimate from container sizes on the disk; names that are refused or
        // cannot be looked at add no bytes but still count as files.
        std::uint64_t bytes = 0;
        for (const std::string& name : containers) {
            std::error_code ec;
            if (!looks_like_container(name)) continue;
            if (const auto info = platform::info_of(state.vault_dir / name, ec); info && info->regular())
                bytes += static_cast<std::uint64_t>(info->size);
        }
        progress->set_totals(containers.size(), bytes);
    }
    for (const std::string& name : containers) {
        RepairItem item = item_for(name);
        // After a stop the loop goes on just to report the remaining names, so the report has one
        // item for each name given.
        if (progress && progress->stop_requested()) {
            item.detail = "not brought back: the repair was stopped first";
            report.items.push_back(std::move(item));
            continue;
        }
        ReadOrphan found;
        // Done without the lock, since reading a large container takes long and would hold up
        // everyone else who needs the index.
        std::string why = read_orphan(state, key, types, name, found);
        if (why.empty()) {
            auto access = state.lock_index();
            VaultIndex& index = access.index();
            // Listed meanwhile (an import cannot pick an existing name, but a
            // second call could have brought it back).
            if (listed_by_a_node(index, name)) {
                why = "a node lists it now";
            } else {
                // Number and node are settled under the same lock. For a first orphan recognised
                // as "png" the name becomes "recovered-1.png".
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

// Each id is judged against the index as the earlier ones left it. With A and B as each other's
// parent and both given, A moves to the top level; B then has a sound parent, is reported as not
// moved and stays under A.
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

// Opens the chunks in order and writes out their plaintext until the first that cannot be read or
// opened. If the fourth chunk is damaged, the output holds the first three, even if later ones are
// whole. Nothing in the result tells a damaged end from a normal one. When not one byte can be
// recovered, an empty result is returned and no file is made.
PartialExtraction extract_readable_part(const VaultState& state, std::span<const std::uint8_t> key,
                                        const std::string& node_id, const fs::path& dest_dir) {
    check_key(key);
    const std::optional<Node> node = state.find(node_id);
    if (!node || !node->is_file()) throw std::runtime_error("no file " + node_id + " in the index");
    const auto container = container_path(state, *node);
    if (!container) throw std::runtime_error("the file " + node_id + " names no container");
    platform::OpenOptions options;
    // Opening a named pipe could otherwise wait for a writer; with this the open returns and the
    // check for a regular file refuses it.
    options.non_blocking = true;
    std::error_code ec;
    platform::File in = platform::File::open(*container, options, ec);
    if (!in) throw std::runtime_error("cannot open " + container->string() + ": " + ec.message());
    const auto info = in.info(ec);
    if (!info || !info->regular()) throw std::runtime_error(container->string() + " is not a regular file");

    PartialOutput out(dest_dir, safe_path_component(node->name.value_or("")));
    // Reads at `off` as far as the file goes; a failure to read (a bad
    // sector of a damaged disk) ends the readable part as damage does.
    const auto read_fully = [&](std::uint8_t* to, std::size_t n, std::uint64_t off) {
        std::size_t got = 0;
        // One read may give fewer bytes than asked for, so it is repeated. End of file before `n`
        // bytes counts as a failure, so a chunk that is cut off is not used.
        while (got < n) {
            const std::size_t r = in.read_at(to + got, n - got, off + got, ec);
            if (ec || r == 0) return false;
            got += r;
        }
        return true;
    };
    std::array<std::uint8_t, sealed::kBaseNonceSize> base{};
    if (!read_fully(base.data(), base.size(), 0)) return {};
    sealed::ChunkCipher gcm(key, /*encrypt=*/false);
    PlainBuffer buf(sealed::kSlot);
    buf.resize(sealed::kSlot);
    std::uint8_t* p = buf.writable_bytes().data();
    std::uint64_t off = sealed::kBaseNonceSize;
    for (std::uint64_t chunk = 0; chunk <= sealed::kMaxCounter; ++chunk) {
        // The normal way out: after the last chunk there is no further length to read.
        if (!read_fully(p, sealed::kLengthSize, off)) break;
        const std::size_t len = sealed::read_le32(p);
        // The length is read before anything has authenticated it. It is bounded before it is
        // used, since one below the tag size would make the subtraction for the plaintext length
        // wrap around to a huge number.
        if (len < sealed::kTagSize || len > sealed::kMaxSealedChunk) break;
        if (!read_fully(p + sealed::kLengthSize, len, off + sealed::kLengthSize)) break;
        // The nonce comes from the chunk's position, so a chunk moved to another place does not
        // open. The plaintext replaces the sealed bytes in the same buffer, and a chunk that fails
        // is left out whole.
        if (!gcm.open(detail::sealed_chunk_nonce(base, chunk), p + sealed::kLengthSize, len,
                      p + sealed::kLengthSize))
            break;
        // The tag at the end of the sealed bytes is not part of the plaintext.
        out.write(p + sealed::kLengthSize, len - sealed::kTagSize);
        off += sealed::kLengthSize + len;
    }
    return out.finish();
}

// Drops file nodes whose container is gone. Unlike the other index repairs, the save is made
// through the lock still held, so no other change comes between the check, the erasing and the
// save. An id given twice is reported the second time as not in the index.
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
                // Folders are refused, since erasing one here would leave its children with a lost
                // parent.
                item.detail = "not removed: it is not a file";
            } else {
                const auto enc = node->text(Field::enc_file);
                const auto path = container_path(state, enc);
                std::error_code ec;
                if (!enc || enc->empty()) {
                    item.done = true;
                    item.detail = "removed from the index: it named no container";
                } else if (!path) {
                    item.detail = "not removed: its container name is not one of the vault folder";
                } else if (platform::info_of(*path, ec)) {
                    item.detail = "not removed: its container is there now";
                } else if (ec != std::errc::no_such_file_or_directory) {
                    // An error other than "not found", such as a denied access, does not prove the
                    // container missing, so the node is kept.
                    item.detail = "not removed: its container cannot be looked at: " + ec.message();
                } else {
                    item.done = true;
                    item.detail = "removed from the index: its container is not there";
                }
                if (item.done) {
                    // `node` and the name taken from it are views into the index and must not be
                    // used after this.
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

// Works on names directly in the vault folder through one folder handle and does not touch the
// index, so its report has no index change to save.
RepairReport remove_leftovers(const VaultState& state, const std::vector<std::string>& names) {
    RepairReport report;
    std::error_code dir_error;
    const platform::Folder dir = platform::Folder::open(state.vault_dir, dir_error);
    bool removed_any = false;
    for (const std::string& name : names) {
        RepairItem item = item_for(name);
        std::error_code ec;
        std::optional<platform::FileInfo> info;
        // The slash is refused separately, so that a name cannot lead into another folder.
        if (!is_crash_leftover(name) || name.find('/') != std::string::npos) {
            item.detail = "not removed: not a temporary file of an interrupted write";
        } else if (!dir) {
            item.detail = "not removed: the vault folder cannot be opened: " + dir_error.message();
        } else if (!(info = dir.info_of(name, ec))) {
            if (ec == std::errc::no_such_file_or_directory) {
                // The wanted state is already there, so it counts as done; nothing was removed, so
                // it asks for no flush.
                item.done = true;
                item.detail = "already gone";
            } else {
                item.detail = "not removed: cannot be looked at: " + ec.message();
            }
        } else if (!info->regular() && info->type != platform::EntryType::link) {
            // Folders and special files are refused; a link is let through, and its removal takes
            // the link and not what it points to.
            item.detail = "not removed: not a file";
        } else if (!dir.remove(name, ec) && ec != std::errc::no_such_file_or_directory) {
            item.detail = "not removed: " + ec.message();
        } else {
            // Also reached when the file vanished between the look and the removal.
            item.done = true;
            removed_any = true;
            item.detail = "removed";
            note_removed(state.vault_dir / name);
        }
        report.items.push_back(std::move(item));
    }
    std::error_code ec;
    // One flush covers all the removals. If it fails the items stay marked as done and the failure
    // goes only to the diagnostics.
    if (removed_any && !dir.sync(ec))
        write_diagnostic("Error: ",
                         "cannot flush the vault folder after removing temporary files: " + ec.message());
    return report;
}

}  // namespace calcvault
