#pragma once

#include <string>

#include "vault/vault_index.h"

namespace calcvault::testing {

// A folder record as the program writes it.
inline NodeRecord folder(const std::string& name, const std::string& parent) {
    NodeRecord n = NodeRecord::object();
    n["type"] = "folder";
    n["name"] = name;
    n["parent"] = parent;
    return n;
}

}  // namespace calcvault::testing
