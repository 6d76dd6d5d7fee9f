#include "operations/copies_folder.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "operations/common.h"
#include "operations/durable.h"
#include "platform/files.h"
#include "vault/atomic_file.h"
#include "vault/random.h"
#include "vault/remove_tree.h"
#include "vault/secure_delete.h"
#include "vault/vault_state.h"

namespace fs = std::filesystem;

namespace calcvault {

namespace {

std::string hex(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Overwrites every file below `path` (links are removed, never followed),
// then removes the tree, each entry as far as it goes.
void destroy_tree(const fs::path& path) noexcept {
    try {
        std::vector<fs::path> pending{path};
        while (!pending.empty()) {
            const fs::path here = std::move(pending.back());
            pending.pop_back();
            std::error_code ec;
            for (fs::directory_iterator it(here, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code type_ec;
                const fs::file_type type = it->symlink_status(type_ec).type();
                if (type == fs::file_type::directory)
                    pending.push_back(it->path());
                else if (type == fs::file_type::regular)
                    secure_delete(it->path());
            }
        }
    } catch (...) {
        // Out of memory while walking: what is left goes plainly below.
    }
    remove_tree(path);
}

}  // namespace

namespace {

// Five numbers of a stamp, from fields[at..at+4]; nothing when any does not
// read or all are zero (a stamp not known when it was written).
std::optional<platform::FileStamp> stamp_fields(const std::vector<std::string_view>& fields, std::size_t at) {
    auto number = [](std::string_view text, auto& out) {
        const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
        return r.ec == std::errc() && r.ptr == text.data() + text.size();
    };
    platform::FileStamp stamp;
    if (number(fields[at], stamp.size) && number(fields[at + 1], stamp.mtime_ns) &&
        number(fields[at + 2], stamp.ctime_ns) && number(fields[at + 3], stamp.device) &&
        number(fields[at + 4], stamp.inode) && stamp != platform::FileStamp{})
        return stamp;
    return std::nullopt;
}

void put_stamp(std::ostream& out, const std::optional<platform::FileStamp>& stamp) {
    const platform::FileStamp st = stamp.value_or(platform::FileStamp{});
    out << '\t' << st.size << '\t' << st.mtime_ns << '\t' << st.ctime_ns << '\t' << st.device << '\t'
        << st.inode;
}

}  // namespace

std::map<std::string, ListedCopy> read_copy_list(const fs::path& dir) {
    std::map<std::string, ListedCopy> listed;
    std::ifstream in(dir / std::string(kCopyListName), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string_view> fields;
        std::string_view rest = line;
        for (std::size_t tab; (tab = rest.find('\t')) != std::string_view::npos; rest.remove_prefix(tab + 1))
            fields.push_back(rest.substr(0, tab));
        fields.push_back(rest);
        if ((fields.size() != 7 && fields.size() != 12) || fields[0].empty() ||
            fields[0].find('/') != std::string_view::npos)
            continue;
        ListedCopy entry{std::string(fields[1]), stamp_fields(fields, 2)};
        if (fields.size() == 12) entry.container = stamp_fields(fields, 7);
        listed[std::string(fields[0])] = std::move(entry);
    }
    return listed;
}

void write_copy_list(const fs::path& dir, const std::map<std::string, ListedCopy>& listed) {
    const fs::path file = dir / std::string(kCopyListName);
    if (listed.empty()) {
        std::error_code ec;
        platform::remove_file(file, ec);
        return;
    }
    std::ostringstream out;
    for (const auto& [name, entry] : listed) {
        // A field that would break its line is not recorded: the copy is
        // then kept at the next start as a file of no known node.
        if ((name + entry.node_id).find_first_of("\t\n") != std::string::npos) continue;
        out << name << '\t' << entry.node_id;
        put_stamp(out, entry.sealed);
        put_stamp(out, entry.container);
        out << '\n';
    }
    const std::string text = out.str();
    write_file_atomically(file, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

std::string discarded_copy_name() {
    std::string name = random_uuid();
    std::erase(name, '-');
    return name + ".gone.tmp";  // a ".tmp": a by-product for every sweep
}

CopyDestruction destroy_copy(const fs::path& copy, const std::optional<platform::FileStamp>& expected,
                             const std::function<void()>& after_rename) {
    std::error_code ec;
    const fs::path discarded = copy.parent_path() / discarded_copy_name();
    if (!platform::rename(copy, discarded, ec)) {
        if (ec == std::errc::no_such_file_or_directory) {
            if (after_rename) after_rename();
            return CopyDestruction::gone;
        }
        write_diagnostic("Error: ", "cannot destroy " + path_to_utf8(copy) + ": " + ec.message());
        return CopyDestruction::held;
    }
    if (expected) {
        // Renaming changes the change time, nothing else of it.
        const std::optional<platform::FileStamp> now = platform::file_stamp(discarded);
        if (!now || now->size != expected->size || now->mtime_ns != expected->mtime_ns ||
            now->device != expected->device || now->inode != expected->inode) {
            if (!platform::rename(discarded, copy, ec))
                write_diagnostic("Error: ", "a changed copy is kept as " + path_to_utf8(discarded) + ": " +
                                                ec.message());
            return CopyDestruction::changed;
        }
    }
    if (after_rename) {
        try {
            after_rename();
        } catch (...) {
            platform::rename(discarded, copy, ec);
            throw;
        }
    }
    bool overwritten = false;
    {
        platform::OpenOptions options;  // never through a link, never waiting at a FIFO
        options.access = platform::Access::write;
        options.non_blocking = true;
        platform::File file = platform::File::open(discarded, options, ec);
        if (file) {
            const auto info = file.info(ec);
            overwritten = info && info->regular() && overwrite_descriptor(file);
            if (info && !info->regular()) overwritten = true;  // a link or a FIFO holds no bytes of ours
        } else if (ec == std::errc::too_many_symbolic_link_levels) {
            overwritten = true;  // a link: removed below, its target never touched
        }
    }
    if (!platform::remove_file(discarded, ec)) {
        write_diagnostic("Error: ", "cannot remove " + path_to_utf8(discarded) + ": " + ec.message());
        return overwritten ? CopyDestruction::not_removed : CopyDestruction::not_overwritten;
    }
    if (!overwritten) {
        write_diagnostic("Error: ", "cannot overwrite " + path_to_utf8(copy) + " before removing it");
        return CopyDestruction::not_overwritten;
    }
    return CopyDestruction::destroyed;
}

bool is_editor_byproduct(std::string_view name) {
    if (name.empty()) return false;
    // Backups ("x~", "x.bak"), vim's swap files (".x.swp" .. ".x.swa") and
    // its test of the folder ("4913"), emacs's autosave ("#x#") and lock
    // (".#x"), LibreOffice's lock (".~lock.x#"), Microsoft Office's owner
    // and temporary files ("~$x", "~x.tmp"), Kate's swap, GLib's and others'
    // files of a save in progress (".goutputstream-*", "*.tmp", "*.part"),
    // and the record's own temporary file.
    if (name.back() == '~' || ends_with(name, ".bak") || ends_with(name, ".tmp") ||
        ends_with(name, ".part") || ends_with(name, ".kate-swp") || name == "4913")
        return true;
    if (name.front() == '.' && name.size() > 5 && ends_with(name.substr(0, name.size() - 1), ".sw") &&
        name.back() >= 'a' && name.back() <= 'p')
        return true;
    if (name.size() > 1 && name.front() == '#' && name.back() == '#') return true;
    if (name.starts_with(".#") || name.starts_with(".~lock.") || name.starts_with("~$") ||
        name.starts_with(".goutputstream-"))
        return true;
    return false;
}

std::vector<fs::path> entries_of(const fs::path& dir) {
    std::vector<fs::path> entries;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    return entries;
}

Cleared clear_unless_user_file(const fs::path& entry) {
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(entry, ec).type();
    if (type == fs::file_type::regular) {
        if (!is_editor_byproduct(path_to_utf8(entry.filename()))) return Cleared::user_file;
        secure_delete(entry);
    } else if (type == fs::file_type::directory) {
        destroy_tree(entry);
    } else {
        platform::remove_file(entry, ec);  // a link goes, never what it points to
    }
    return Cleared::destroyed;
}

std::vector<LeftFile> prepare_copies_folder(const fs::path& dir) {
    std::error_code ec;
    const auto there = platform::info_of(dir, ec);
    const bool usable = there && there->folder() && there->owned_by_user;
    if (!usable) {
        remove_tree(dir);  // a link standing there is removed, not followed
        if (!platform::make_folder(dir, 0700, ec))
            throw std::runtime_error("the copies folder could not be made: " + path_to_utf8(dir) + ": " +
                                     ec.message());
    }
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    if (fs::symlink_status(dir).type() != fs::file_type::directory)
        throw std::runtime_error("the copies folder is not a folder: " + path_to_utf8(dir));
    if (!usable) return {};

    std::map<std::string, ListedCopy> listed = read_copy_list(dir);
    std::map<std::string, ListedCopy> still;
    std::vector<LeftFile> left;
    for (const fs::path& p : entries_of(dir)) {
        const std::string name = path_to_utf8(p.filename());
        if (name == kCopyListName) continue;
        std::error_code ec;
        const auto entry = listed.find(name);
        if (entry != listed.end() && fs::symlink_status(p, ec).type() == fs::file_type::regular) {
            // A copy of an earlier run: it goes only when it is what its
            // container holds.
            const bool sealed = entry->second.sealed && platform::file_stamp(p) == entry->second.sealed;
            const CopyDestruction destroyed =
                sealed ? destroy_copy(p, entry->second.sealed) : CopyDestruction::changed;
            if (destroyed == CopyDestruction::held) {
                // An application still holds it: the next start tries again.
                still[name] = entry->second;
            } else if (destroyed == CopyDestruction::changed) {
                left.push_back({p, entry->second.node_id, entry->second.container});
                still[name] = ListedCopy{entry->second.node_id, std::nullopt, entry->second.container};
            }
        } else if (name == "idx.json") {
            secure_delete(p);  // the plaintext index an older version wrote here
        } else if (clear_unless_user_file(p) == Cleared::user_file) {
            left.push_back({p, {}});
        }
    }
    try {
        write_copy_list(dir, still);
    } catch (const std::exception& e) {
        write_diagnostic("Error: ", e.what());
    }
    return left;
}

std::string copy_name_for(std::string_view node_name) {
    std::string name = random_uuid();
    std::erase(name, '-');
    std::string extension = name_extension(node_name);
    for (char& c : extension)
        if (c == '/' || c == '\\' || c == '\0') c = '_';  // stays a name in the copies folder
    return safe_path_component(name + extension);
}

fs::path copies_folder_for(const VaultState& state) {
    const std::optional<fs::path> memory = platform::memory_backed_user_folder();
    if (!memory) return state.temp_dir;
    const std::string key = path_to_utf8(state.vault_dir);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(key.data(), key.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        return state.temp_dir;
    return *memory / ("tmp-" + hex(digest.data(), 8));
}

void remove_copies_folder(const fs::path& dir, const std::vector<fs::path>& keep) {
    try {
        std::error_code ec;
        if (keep.empty()) {
            remove_tree(dir);
            return;
        }
        std::vector<fs::path> doomed;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (std::find(keep.begin(), keep.end(), it->path()) == keep.end()) doomed.push_back(it->path());
        for (const fs::path& p : doomed) remove_tree(p);  // each as far as it goes
    } catch (...) {
        // Out of memory while walking the folder; nothing more can be done here.
    }
}

}  // namespace calcvault
