// The index in memory: node records by id, in insertion order.
#include "vault/vault_index.h"

#include <iterator>
#include <utility>

namespace calcvault {

std::optional<std::string> node_text(const NodeRecord& node, std::string_view key) {
    if (!node.is_object()) {
        return std::nullopt;
    }
    const auto it = node.find(key);
    if (it == node.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// ---------------------------------------------------------------- VaultIndex

VaultIndex::VaultIndex(const VaultIndex& other) {
    for (const Entry& e : other.entries_) {
        append(e.id, e.node);
    }
}

VaultIndex& VaultIndex::operator=(const VaultIndex& other) {
    if (this != &other) {
        VaultIndex copy(other);
        *this = std::move(copy);
    }
    return *this;
}

bool VaultIndex::contains(std::string_view id) const { return by_id_.find(id) != by_id_.end(); }

NodeRecord* VaultIndex::find(std::string_view id) {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second->node;
}

const NodeRecord* VaultIndex::find(std::string_view id) const {
    const auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &it->second->node;
}

void VaultIndex::append(std::string id, NodeRecord node) {
    if (const auto it = by_id_.find(id); it != by_id_.end()) {
        it->second->node = std::move(node);
        return;
    }
    entries_.push_back(Entry{std::move(id), std::move(node)});
    const auto last = std::prev(entries_.end());
    try {
        by_id_.emplace(std::string_view(last->id), last);
    } catch (...) {
        entries_.pop_back();
        throw;
    }
}

bool VaultIndex::erase(std::string_view id) {
    const auto it = by_id_.find(id);
    if (it == by_id_.end()) {
        return false;
    }
    const iterator entry = it->second;
    by_id_.erase(it);  // before the entry whose id the key views
    entries_.erase(entry);
    return true;
}

void VaultIndex::reserve(std::size_t n) { by_id_.reserve(n); }

void VaultIndex::clear() {
    by_id_.clear();
    entries_.clear();
}

std::vector<std::string> VaultIndex::ids() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) {
        out.push_back(e.id);
    }
    return out;
}
}  // namespace calcvault
