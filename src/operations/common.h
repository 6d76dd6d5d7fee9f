#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.h"
#include "vault/vault_index.h"

namespace calcvault {

class VaultState;

// Names in the index are UTF-8; paths are built from them byte for byte on
// POSIX and through UTF-16 on Windows (platform/files.h).
using platform::path_from_utf8;
using platform::path_to_utf8;

// Writes one diagnostic line ("Error: ", "Watchdog Error: ", "Extract error: "
// followed by the description) to standard output; lines of several threads do
// not interleave.
void write_diagnostic(std::string_view prefix, std::string_view description);

// The extension of a name: from its last "." on, provided something other than
// dots stands before that "."; otherwise none (".profile", "README", "..").
std::string name_extension(std::string_view name);

// `name` numbered n: "stem (n)ext" by the extension rule; n = 0 is the name.
std::string numbered_name(const std::string& name, unsigned long long n);

// Turns any stored name into one harmless path component: separators (and NUL)
// become "_", and "", "." and ".." become "_", so that joining it to a folder
// never leaves that folder; on Windows a name Windows refuses becomes the
// nearest one it accepts (platform::safe_file_name).
std::string safe_path_component(std::string_view name);

// The container of a file node in the vault folder, or nothing when the node
// names none, or names something other than a container's plain file name
// there (is_safe_container_name: a stored "enc_file" never holds a separator
// or names the vault's own files; refusing those keeps a damaged index from
// pointing deletions at the key store, the index or beyond).
std::optional<std::filesystem::path> container_path(const VaultState& state, const Node& node);
// The same from the node's "enc_file" text.
std::optional<std::filesystem::path> container_path(const VaultState& state,
                                                    std::optional<std::string_view> enc_file);

// Whether `inner` is `outer` or lies below it, by path components (both should
// be canonical).
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace calcvault
