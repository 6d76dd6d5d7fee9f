#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace calcvault {

class VaultState;

// The folder opened copies live in, and what a start and a lock find there.

// The copy's name: 32 lowercase hex digits (a fresh UUID without hyphens)
// followed by the extension of the node's name (name_extension), made a name
// this system takes (safe_path_component: on Windows a refused character or
// a trailing dot or space becomes "_").
std::string copy_name_for(std::string_view node_name);

// The folder opened copies of the vault at `state` live in: a private folder
// in the memory-backed per-user folder when the system offers one (its name
// says nothing of the program, and is the same for every run on one vault so
// that a run can empty what a crashed one left), else the secure temporary
// folder.
std::filesystem::path copies_folder_for(const VaultState& state);

// A file found in a copies folder that holds work the vault does not have: a
// copy whose change was never sealed back (its node named), a file an
// application saved again under the name of a copy already closed (its node
// named), or a file an application saved beside a copy ("Save As"; no node).
struct LeftFile {
    std::filesystem::path path;
    std::string node_id;
    // The stored file's container as the copy was made from it, or last
    // sealed it; nothing when not known. A container that differs holds a
    // version the copy has not seen, which the copy must not replace.
    std::optional<platform::FileStamp> container = {};
    // The name of the file the copy belongs to, when known (kept in memory
    // only: the record on the disk names no file).
    std::string name = {};
};

// True for the names editors and office programs give their by-products
// beside a file they edit: swap, backup, lock and autosave files, and the
// temporary files of a save in progress. They hold nothing the user saved.
bool is_editor_byproduct(std::string_view name);

// The record of the copies in a copies folder, kept beside them: each copy's
// name, its node, its stamp as its container holds it and the container's
// stamp as the copy last saw it. What a start finds there tells a copy with
// unsaved work from one that can go, and whether its file changed since.
// Each copies folder ("SecureTemp" and the one in memory) has its own.
inline constexpr std::string_view kCopyListName = "copies.list";

// Makes a copies folder ready at the start, before anything is opened: made
// (mode 0700, this user's only) when missing or when something else stands
// there; otherwise emptied of what holds nothing the vault lacks (copies whose
// stamp is the one recorded as sealed, editors' by-products, folders), each
// overwritten before it goes. Copies with unsaved changes and files saved
// beside them stay, and are returned for the next unlock to bring back.
// Throws when the folder cannot be made.
std::vector<LeftFile> prepare_copies_folder(const std::filesystem::path& dir);

// Removes a copies folder with everything in it but the files in `keep`
// (copies whose changes could not be sealed back); an entry that cannot be
// removed stays and the others still go. The folder stays when something in
// it stays.
void remove_copies_folder(const std::filesystem::path& dir,
                          const std::vector<std::filesystem::path>& keep = {});

// One copy in the record: its node, its stamp as its container holds it
// (nothing when that is not known), and its container's stamp as the copy
// was made from it or last sealed it (nothing when not known).
struct ListedCopy {
    std::string node_id;
    std::optional<platform::FileStamp> sealed;
    std::optional<platform::FileStamp> container = {};
};

// Reads and writes the record of `dir` (kCopyListName): a line for each copy,
// name, node id, the copy's stamp and the container's stamp (five numbers
// each) separated by tabs; a line of an older record without the container's
// stamp reads without it. Writing an empty record removes it; writing goes
// beside and renames over (throws on failure).
std::map<std::string, ListedCopy> read_copy_list(const std::filesystem::path& dir);
void write_copy_list(const std::filesystem::path& dir, const std::map<std::string, ListedCopy>& listed);

// What clearing an entry of a copies folder left: a regular file that is
// neither an editor's by-product nor a folder, link or other kind of entry
// (those are destroyed: files overwritten first) may hold the user's work,
// and is left for the caller to judge.
enum class Cleared { destroyed, user_file };
Cleared clear_unless_user_file(const std::filesystem::path& entry);

// What destroying an opened copy (or a file left beside one) came to.
enum class CopyDestruction {
    destroyed,  // overwritten, flushed and removed
    gone,       // nothing was at its name
    // It could not be given another name: on Windows an application holds it
    // without letting it be removed. Nothing was done to it; it is still
    // plaintext under its name.
    held,
    // It was no longer what it was expected to be (an application wrote to
    // it meanwhile): it is back under its name, untouched.
    changed,
    // Renamed away and removed, but it could not be overwritten first (or the
    // overwrite not flushed): its plaintext may still be on the disk.
    not_overwritten,
    // Renamed away and overwritten, but the discarded name could not be
    // removed: it holds random bytes, which the next lock or start removes.
    not_removed,
};

// The name a copy takes on its way out: random, in the copies folder, and
// one that the lock's sweep and the start treat as the program's own
// by-product, destroyed and never brought back as a user's edit.
std::string discarded_copy_name();

// Destroys a file of a copies folder so that nothing the program wrote can be
// taken for an application's save: it is first renamed to a discarded name
// (which also tells whether it can be removed at all: on Windows an
// application that holds it without delete sharing refuses the rename), then
// checked against `expected` when given (size, modification time and
// identity: what its container was last given), then `after_rename` runs
// (the registry and the record let it go), and only then is it overwritten
// through a descriptor, flushed and removed. A link is removed, never
// followed. Never throws but for a throw of `after_rename` (before anything
// is overwritten).
CopyDestruction destroy_copy(const std::filesystem::path& copy,
                             const std::optional<platform::FileStamp>& expected = std::nullopt,
                             const std::function<void()>& after_rename = {});

// Whether destroying left plaintext behind or somewhere it cannot be seen
// (a held copy, an overwrite that failed).
inline bool plaintext_may_remain(CopyDestruction d) {
    return d == CopyDestruction::held || d == CopyDestruction::not_overwritten;
}

// Every entry of a folder (none when it cannot be read).
std::vector<std::filesystem::path> entries_of(const std::filesystem::path& dir);

}  // namespace calcvault
