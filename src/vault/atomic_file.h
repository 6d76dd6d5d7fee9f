#pragma once

// How the vault makes a change durable, and what a failure of each step
// means. Every file the vault relies on after a power cut (the index, the key
// store, a container, the record of opened copies) reaches the disk in these
// steps, each through the file layer:
//
//   1. write: the new content goes to a fresh file beside the target (never
//      over the target itself). A failure leaves the target as it was; the
//      fresh file is removed; the caller is told (an exception).
//   2. flush the file (fsync): its bytes are on the disk. A failure is the
//      same as a failed write: the target is as it was, nothing is replaced.
//   3. rename (or link) it over the target: the change is made, in memory of
//      the system. A failure keeps the target as it was.
//   4. flush the folder: the new name is on the disk. Until then a power cut
//      may bring the old target back (or leave no new name at all). A
//      failure here is a failure of the whole change: NotDurable is thrown,
//      the new content is in place meanwhile, and the next change of the
//      same folder flushes it again. Nothing that the change was to make safe
//      may be destroyed on its strength (an original, a copy, a container,
//      the previous generation).
//
// Removals that matter (an original destroyed, a container taken out of the
// vault) are flushed the same way: the folder is flushed after the name
// goes, so that a power cut cannot bring the name back.
//
// The rules of "the new copy before the old goes" live with the operations
// (operations/durable.h): they call these steps in that order and destroy
// nothing until the step that makes the new copy durable has returned.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <system_error>

namespace calcvault {

// A change that has been made (the new name is in place) but whose folder
// could not be flushed: after a power cut it may be undone. The operation
// counts as failed; what it was to make safe stays.
class NotDurable : public std::system_error {
public:
    NotDurable(std::error_code ec, const std::string& what) : std::system_error(ec, what) {}
};

// Flushes a file's data to the disk (fsync). Throws std::runtime_error.
void sync_file(const std::filesystem::path& path);

// Flushes a folder's entries (fsync on the folder), so that a rename or a new
// file in it survives a power cut. Throws std::runtime_error.
void sync_directory(const std::filesystem::path& dir);

// Flushes the folder of a name that has already been put in place (renamed,
// linked or removed): step 4 above. Throws NotDurable when the folder cannot
// be opened or flushed.
void sync_directory_after_rename(const std::filesystem::path& dir);

// Writes `data` to a fresh temporary file beside `target`, flushes it, and
// renames it over `target`; the folder is flushed afterwards. If anything
// before the rename fails the temporary file is removed, `target` is left as
// it was, and std::runtime_error is thrown. When the folder cannot be
// flushed after the rename, NotDurable is thrown (the new content is in
// place, but a power cut may still undo it).
void write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> data);

// As above, but the content is produced by `write_to`, which is given the
// temporary path beside `target` and must create that file. `before_rename`,
// when given, runs once the new content is written and flushed, just before
// the rename; a throw from it is a failure before the rename.
void replace_file_atomically(const std::filesystem::path& target,
                             const std::function<void(const std::filesystem::path&)>& write_to,
                             const std::function<void()>& before_rename = {});

// Creates `target` with `data` unless the name exists: the content is written
// and flushed beside it, then linked into place (link() never replaces a
// name). Returns false, writing nothing, when `target` exists. Throws
// std::runtime_error on any other failure before the link, NotDurable when
// the folder cannot be flushed after it.
bool create_file_exclusively(const std::filesystem::path& target, std::span<const std::uint8_t> data);

// The temporary name write_file_atomically and create_file_exclusively use
// beside `target`: "." + the target's name + "." + a fresh UUID + ".tmp". A
// crash can leave such a file behind.
std::filesystem::path temporary_beside(const std::filesystem::path& target);

}  // namespace calcvault
