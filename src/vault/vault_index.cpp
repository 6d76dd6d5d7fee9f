// The index in memory: node records by id, in insertion order.
#include "vault/vault_index.h"

#include <openssl/crypto.h>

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

namespace {

void wipe_text(std::string& text) { OPENSSL_cleanse(text.data(), text.capacity()); }

// Overwrites every text a record holds (names, paths, member names) where it
// lies, before the record is freed.
void wipe_record(NodeRecord& node) {
    std::vector<NodeRecord*> pending{&node};
    while (!pending.empty()) {
        NodeRecord* v = pending.back();
        pending.pop_back();
        if (v->is_string()) {
            wipe_text(v->get_ref<std::string&>());
        } else if (v->is_object()) {
            for (auto& member : v->get_ref<NodeRecord::object_t&>()) {
                wipe_text(const_cast<std::string&>(member.first));
                pending.push_back(&member.second);
            }
        } else if (v->is_array()) {
            for (auto& element : v->get_ref<NodeRecord::array_t&>()) pending.push_back(&element);
        }
    }
}

}  // namespace

void VaultIndex::clear() {
    by_id_.clear();
    for (Entry& e : entries_) {
        wipe_text(e.id);
        wipe_record(e.node);
    }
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
