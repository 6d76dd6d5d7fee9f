#include "operations/extract.h"

#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "operations/common.h"
#include "operations/durable.h"
#include "operations/progress.h"
#include "vault/sealed_stream.h"
#include "vault/secure_delete.h"
#include "vault/vault_state.h"

namespace fs = std::filesystem;

namespace calcvault {

namespace {

bool nothing_at(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    return st.type() == fs::file_type::not_found;
}

// The children of every folder, in index order, taken once: the operations
// below change the index only by removing nodes they have already visited.
using Children = std::unordered_map<std::string, std::vector<std::string>>;

Children children_by_parent(const VaultState& state) {
    Children children;
    std::lock_guard guard(state.state_lock);
    for (const auto& entry : state.decrypted_index) {
        if (const auto parent = node_text(entry.node, "parent"); parent && !parent->empty())
            children[*parent].push_back(entry.id);
    }
    return children;
}

struct Extraction {
    VaultState& state;
    bool restore;
    Children children;
    std::unordered_set<std::string> on_path;  // guards against a loop of "parent" links
    ExtractOutcome outcome;
    // Containers of files already written out, removed together (the saved
    // index still lists them until the task's save, so a crash in between
    // leaves a copy too many, never one too few).
    std::vector<fs::path> spent;
    TaskProgress* progress = nullptr;

    void remove_spent() {
        const auto errors = remove_files(spent);
        for (std::size_t i = 0; i < spent.size(); ++i)
            if (errors[i])
                write_diagnostic("Extract error: ",
                                 "cannot remove " + path_to_utf8(spent[i]) + ": " + errors[i].message());
        spent.clear();
    }

    // Returns whether the node left the index.
    bool extract(const std::string& id, const fs::path& base) {
        if (cancel_requested(progress)) return false;  // stays in the vault
        NodeRecord node;
        {
            std::lock_guard guard(state.state_lock);
            const NodeRecord* found = state.decrypted_index.find(id);
            if (!found) return true;
            node = *found;
        }
        const std::string name = node_text(node, "name").value_or("");
        if (node_text(node, "type") == "folder") {
            if (!on_path.insert(id).second) return false;
            fs::path here;
            if (!restore) {
                here = base / path_from_utf8(safe_path_component(name));
                make_folder(here);
            }
            bool all_out = true;
            if (auto it = children.find(id); it != children.end())
                for (const auto& child : it->second) all_out = extract(child, here) && all_out;
            on_path.erase(id);
            if (!all_out) return false;  // keeps the way to what stayed inside
        } else if (!extract_reported(node, name, base)) {
            ++outcome.failed;
            return false;
        } else {
            ++outcome.extracted;
        }
        std::lock_guard guard(state.state_lock);
        state.decrypted_index.erase(id);
        return true;
    }

    void make_folder(const fs::path& dir) {
        std::error_code ec;
        // An existing link is not followed: the folder would lie elsewhere.
        if (fs::is_symlink(fs::symlink_status(dir, ec))) {
            write_diagnostic("Extract error: ", "not a folder: " + path_to_utf8(dir));
            return;  // the files inside then fail one by one
        }
        fs::create_directories(dir, ec);
        if (ec) write_diagnostic("Extract error: ", ec.message() + ": " + path_to_utf8(dir));
    }

    // extract_file, counted in the progress whether it succeeded or not.
    bool extract_reported(const NodeRecord& node, const std::string& name, const fs::path& base) {
        const std::uint64_t bytes = progress ? container_bytes(state, node) : 0;
        const bool out = extract_file(node, name, base);
        report_item(progress, bytes);
        return out;
    }

    bool extract_file(const NodeRecord& node, const std::string& name, const fs::path& base) {
        fs::path destination;
        try {
            if (restore) {
                const auto original = node_text(node, "original_path");
                fs::path p = original ? path_from_utf8(*original) : fs::path();
                if (!p.empty() && p.is_absolute() && p.has_filename()) {
                    destination = p.lexically_normal();
                } else {
                    destination = state.vault_dir.parent_path() / "Desktop" / "Vault_Recovered" /
                                  path_from_utf8(safe_path_component(name));
                }
                fs::create_directories(destination.parent_path());
            } else {
                destination = base / path_from_utf8(safe_path_component(name));
            }
            const auto container = container_path(state, node);
            if (!container) throw std::runtime_error("the node names no container");
            destination = _get_unique_path(destination);
            const SecureBytes dek = state.dek_copy();
            if (dek.empty()) throw std::runtime_error("the vault is locked");
            try {
                stream_decrypt(dek, *container, destination);
            } catch (...) {
                secure_delete(destination);
                throw;
            }
            spent.push_back(*container);
            if (spent.size() >= 256) remove_spent();
            return true;
        } catch (const std::exception& e) {
            write_diagnostic("Extract error: ", e.what());
            return false;
        }
    }
};

struct Deletion {
    VaultState& state;
    Children children;
    std::unordered_set<std::string> on_path;
    std::vector<fs::path> containers;  // removed together at the end; errors ignored
    TaskProgress* progress = nullptr;

    void remove(const std::string& id) {
        NodeRecord node;
        {
            std::lock_guard guard(state.state_lock);
            const NodeRecord* found = state.decrypted_index.find(id);
            if (!found) return;
            node = *found;
        }
        if (node_text(node, "type") == "folder") {
            if (!on_path.insert(id).second) return;
            if (auto it = children.find(id); it != children.end())
                for (const auto& child : it->second) remove(child);
            on_path.erase(id);
        } else if (const auto container = container_path(state, node)) {
            containers.push_back(*container);
            if (containers.size() >= 256) {
                remove_files(containers);
                containers.clear();
            }
        }
        if (node_text(node, "type") != "folder") report_item(progress, 0);
        std::lock_guard guard(state.state_lock);
        state.decrypted_index.erase(id);
    }
};

}  // namespace

fs::path _get_unique_path(const fs::path& path) {
    if (nothing_at(path)) return path;
    const std::string name = path_to_utf8(path.filename());
    const std::string ext = name_extension(name);
    const std::string stem = name.substr(0, name.size() - ext.size());
    for (unsigned long long n = 1;; ++n) {
        fs::path candidate = path.parent_path() / path_from_utf8(stem + " (" + std::to_string(n) + ")" + ext);
        if (nothing_at(candidate)) return candidate;
    }
}

ExtractOutcome _extract_nodes_recursive(VaultState& state, const std::vector<std::string>& node_ids,
                                        const fs::path& base_path, bool restore_original,
                                        TaskProgress* progress) {
    Extraction work{state, restore_original, children_by_parent(state), {}, {}, {}};
    work.progress = progress;
    try {
        for (const auto& id : std::vector<std::string>(node_ids)) work.extract(id, base_path);
    } catch (...) {
        work.remove_spent();
        throw;
    }
    work.remove_spent();
    return work.outcome;
}

std::vector<std::string> top_level_nodes(const VaultState& state) {
    std::vector<std::string> ids;
    std::lock_guard guard(state.state_lock);
    for (const auto& entry : state.decrypted_index) {
        const auto parent = node_text(entry.node, "parent");
        if (parent && (parent->empty() || *parent == "root")) ids.push_back(entry.id);
    }
    return ids;
}

void delete_nodes(VaultState& state, const std::vector<std::string>& node_ids, TaskProgress* progress) {
    Deletion work{state, children_by_parent(state), {}, {}};
    work.progress = progress;
    try {
        for (const auto& id : std::vector<std::string>(node_ids)) work.remove(id);
    } catch (...) {
        remove_files(work.containers);
        throw;
    }
    remove_files(work.containers);
}

}  // namespace calcvault
