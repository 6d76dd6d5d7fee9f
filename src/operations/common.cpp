/*
 * Shared helpers for diagnostics, file naming and path checks; the only state kept between calls
 * is the mutex that serialises output. numbered_name splits a name with name_extension, so both
 * agree on where the stem ends. The container_path overload taking a node hands its text to the
 * other, which checks the name before joining it to the vault folder.
 */
#include "operations/common.h"

#include <iostream>
#include <mutex>

#include "platform/names.h"
#include "vault/health_check.h"
#include "vault/vault_state.h"

namespace calcvault {

void write_diagnostic(std::string_view prefix, std::string_view description) {
    static std::mutex output_lock;
    std::string line;
    line.reserve(prefix.size() + description.size() + 1);
    line.append(prefix).append(description).push_back('\n');
    std::lock_guard guard(output_lock);
    std::cout << line << std::flush;
}

std::string name_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return {};
    return std::string(name.substr(dot));
}

std::string numbered_name(const std::string& name, unsigned long long n) {
    if (n == 0) return name;
    const std::string ext = name_extension(name);
    // "a.tar.gz" with n = 2 has the extension ".gz" and becomes "a.tar (2).gz"; ".profile" has
    // none and becomes ".profile (2)".
    return name.substr(0, name.size() - ext.size()) + " (" + std::to_string(n) + ")" + ext;
}

std::string safe_path_component(std::string_view name) { return platform::safe_file_name(name); }

std::optional<std::filesystem::path> container_path(const VaultState& state, const Node& node) {
    return container_path(state,
                          node.enc_file ? std::optional<std::string_view>(*node.enc_file) : std::nullopt);
}

std::optional<std::filesystem::path> container_path(const VaultState& state,
                                                    std::optional<std::string_view> enc) {
    if (!enc || !is_safe_container_name(*enc)) return std::nullopt;
    return state.vault_dir / path_from_utf8(*enc);
}

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        // "/a/" ends in an empty component; compared with the "b" of "/a/b", it would wrongly put
        // that path outside.
        if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace calcvault
