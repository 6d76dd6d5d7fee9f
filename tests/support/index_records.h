#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vault/vault_index.h"

namespace calcvault::testing {

// A folder node as the program writes it.
inline Node folder(const std::string& id, const std::string& name, const std::string& parent) {
    return folder_node(id, name, parent);
}

// A file node with every member the program writes.
inline Node file(const std::string& id, const std::string& name, const std::string& parent,
                 const std::string& enc, const std::string& size, const std::string& original) {
    return file_node(id, name, parent, enc, size, original);
}

// The text members of a node read from `record` (a JSON object's text):
// what a node of that record holds.
inline std::optional<Node> node_of_record(const std::string& record) {
    const VaultIndex index = index_from_text(R"({"nodes": {"n": )" + record + "}}");
    return index.find("n");
}

// Copies of every node of an index, in order.
inline std::vector<Node> all_nodes(const VaultIndex& index) {
    std::vector<Node> out;
    for (const NodeView n : index) out.push_back(n.value());
    return out;
}

}  // namespace calcvault::testing
