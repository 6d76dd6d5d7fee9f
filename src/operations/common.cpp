#include "operations/common.h"

#include <iostream>
#include <mutex>

#include "platform/platform.h"
#include "vault/health_check.h"
#include "vault/vault_state.h"

namespace calcvault {

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(text.data()), text.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string u = path.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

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
    return name.substr(0, name.size() - ext.size()) + " (" + std::to_string(n) + ")" + ext;
}

std::string safe_path_component(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return std::string(1, '_');
    std::string out(name);
    for (char& c : out) {
        if (c == '/' || c == '\\' || c == '\0' ||
            platform::kReservedNameCharacters.find(c) != std::string_view::npos)
            c = '_';
    }
    return out;
}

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
        if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace calcvault
