/*
 * Puts new content in place through a temporary file in the target's own folder, so that readers
 * of the target meet the old content or the new, not a part. write_file_atomically is
 * replace_file_atomically with write_new_file as its writer; create_file_exclusively takes the
 * same steps with a link instead of the rename. A failure up to that point removes the temporary
 * file and is rethrown, while the folder's flush stays outside the try blocks and has its own
 * exception.
 */
#include "vault/atomic_file.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "vault/random.h"

namespace calcvault {
namespace {

// The same description as before ("cannot write PATH: No space left on
// device"), with the error code for the user's message boxes.
using platform::throw_file_error;

std::filesystem::path folder_of(const std::filesystem::path& target) {
    // A bare name such as "a.enc" has an empty parent, which cannot be opened as a folder; "."
    // stands for it.
    const auto parent = target.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::filesystem::path temporary_beside(const std::filesystem::path& target) {
    // A dot name beside the target, so the rename stays inside one file system.
    std::filesystem::path name = ".";
    name += target.filename();
    name += "." + random_uuid() + ".tmp";
    return target.parent_path() / name;
}

void sync_file(const std::filesystem::path& path) {
    platform::OpenOptions options;
    options.follow_links = true;
    std::error_code ec;
    platform::File file = platform::File::open(path, options, ec);
    if (!file) throw_file_error(ec, "cannot open", path);
    if (!file.sync_all(ec)) throw_file_error(ec, "cannot flush", path);
}

void sync_directory(const std::filesystem::path& dir) {
    std::error_code ec;
    const platform::Folder folder = platform::Folder::open(dir, ec, /*follow_links=*/true);
    if (!folder) throw_file_error(ec, "cannot open folder", dir);
    if (!folder.sync(ec)) throw_file_error(ec, "cannot flush", dir);
}

void sync_directory_after_rename(const std::filesystem::path& dir) {
    std::error_code ec;
    const platform::Folder folder = platform::Folder::open(dir, ec, /*follow_links=*/true);
    if (folder && folder.sync(ec)) return;
    // A sync that fails without setting a code would otherwise be thrown with an error that reads
    // as success.
    if (!ec) ec = std::make_error_code(std::errc::io_error);
    throw NotDurable(ec, "cannot flush \"" + platform::path_to_utf8(dir) + "\" after a change in it: " +
                             ec.message());
}

namespace {

void write_new_file(const std::filesystem::path& tmp, std::span<const std::uint8_t> data) {
    platform::OpenOptions options;
    options.access = platform::Access::write;
    options.create = platform::Create::exclusive;  // refuses any name there, a link too
    options.follow_links = true;
    options.mode = 0600;
    std::error_code ec;
    platform::File file = platform::File::open(tmp, options, ec);
    if (!file) throw_file_error(ec, "cannot create", tmp);
    if (!file.write_all(data.data(), data.size(), ec)) throw_file_error(ec, "cannot write", tmp);
    // Closed by hand because some file systems report a failed write only at the close.
    if (!file.close(ec)) throw_file_error(ec, "cannot write", tmp);
}

}  // namespace

void write_file_atomically(const std::filesystem::path& target, std::span<const std::uint8_t> data) {
    replace_file_atomically(target, [&](const std::filesystem::path& tmp) { write_new_file(tmp, data); });
}

void replace_file_atomically(const std::filesystem::path& target,
                             const std::function<void(const std::filesystem::path&)>& write_to,
                             const std::function<void()>& before_rename) {
    const auto tmp = temporary_beside(target);
    try {
        write_to(tmp);
        // Flushed before the rename: otherwise a power cut could leave the target's name on
        // content that never reached the disk.
        sync_file(tmp);
        if (before_rename) before_rename();
        std::error_code ec;
        if (!platform::rename(tmp, target, ec)) throw_file_error(ec, "cannot replace", target);
    } catch (...) {
        // A code of its own, then ignored: a failed removal must not hide the exception being
        // rethrown.
        std::error_code ec;
        platform::remove_file(tmp, ec);
        throw;
    }
    sync_directory_after_rename(folder_of(target));
}

bool create_file_exclusively(const std::filesystem::path& target, std::span<const std::uint8_t> data) {
    std::error_code ec;
    // Only a shortcut that saves the writing; a name can still appear after it, and the link below
    // decides.
    if (platform::info_of(target, ec)) return false;  // whatever it is, even a link
    const auto tmp = temporary_beside(target);
    bool linked = false;
    try {
        write_new_file(tmp, data);
        sync_file(tmp);
        // When another program made the name meanwhile, file_exists leaves `linked` false and the
        // caller gets false, as if it had been there from the start.
        if (platform::link(tmp, target, ec))
            linked = true;
        else if (ec != std::errc::file_exists)
            throw_file_error(ec, "cannot create", target);
    } catch (...) {
        platform::remove_file(tmp, ec);
        throw;
    }
    // After a link the content has two names, and this takes the temporary one away. Its failure
    // is ignored, since the target is already complete.
    platform::remove_file(tmp, ec);
    if (linked) sync_directory_after_rename(folder_of(target));
    return linked;
}

}  // namespace calcvault
