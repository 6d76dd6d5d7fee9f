#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace calcvault {

// "0 B", "1.5 KB", "1024.0 KB", "1.00 GB": round-half-even on the exact value.
std::string human_readable_size(std::uint64_t n);

// A failure to read the index: invalid JSON, invalid UTF-8, or a document
// that is not {"nodes": {...}}. what() carries the parser's description.
class IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One node record as stored: a JSON object whose members keep their order
// (a record has a handful of members, so the linear lookup of ordered_json is
// fine here). Whatever a file held is kept as it was, a missing member too.
using NodeRecord = nlohmann::ordered_json;

// The member `key` of a record when it is text; nothing when it is missing or
// not text (or the record is not an object).
std::optional<std::string> node_text(const NodeRecord& node, std::string_view key);

// The vault index: node id -> record, in insertion order, with lookup by id in
// constant time. Not thread-safe: callers hold the state lock.
class VaultIndex {
public:
    struct Entry {
        std::string id;
        NodeRecord node;
    };
    using const_iterator = std::list<Entry>::const_iterator;
    using iterator = std::list<Entry>::iterator;

    VaultIndex() = default;
    // Copies rebuild the lookup table (its keys view this index's own ids);
    // moves keep list nodes in place, so the table stays valid.
    VaultIndex(const VaultIndex& other);
    VaultIndex& operator=(const VaultIndex& other);
    VaultIndex(VaultIndex&&) noexcept = default;
    VaultIndex& operator=(VaultIndex&&) noexcept = default;

    bool empty() const { return entries_.empty(); }
    std::size_t size() const { return entries_.size(); }

    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    bool contains(std::string_view id) const;
    NodeRecord* find(std::string_view id);
    const NodeRecord* find(std::string_view id) const;

    // Appends at the end. An id that is already present keeps its place and
    // takes the new record (as a JSON object with a repeated key does).
    void append(std::string id, NodeRecord node);

    // Removes a node; false when it was not there.
    bool erase(std::string_view id);

    void clear();

    // Prepares lookup for about n nodes.
    void reserve(std::size_t n);

    // The ids in order (a snapshot, for loops that change the index).
    std::vector<std::string> ids() const;

private:
    std::list<Entry> entries_;
    std::unordered_map<std::string_view, iterator> by_id_;  // keys view entries_' ids
};

// The index document's exact text: {"nodes": {"<id>": {"type": "file", ...}}},
// one line, ", " and ": " separators, insertion order, non-ASCII as lowercase
// \uXXXX escapes (surrogate pairs beyond U+FFFF), the short escapes
// \" \\ \b \f \n \r \t; plain ASCII bytes only. Bytes that are not UTF-8
// (names from the disk are bytes) are written as lone low surrogates
// \udc80..\udcff, one per byte, the bytes of a lone surrogate the reader
// kept included (so reading the text back gives the same bytes).
std::string index_to_text(const VaultIndex& index);

// Reads any UTF-8 JSON text of the form {"nodes": {...}} (lone surrogate
// escapes included: \udc80..\udcff give back the byte 0x80..0xff, any other
// is kept as its generalized UTF-8 bytes). Throws IndexError.
VaultIndex index_from_text(std::string_view text);

// Writes the index text, sealed straight from memory, into a file beside
// index_file, flushes it and renames it over index_file. No plaintext is
// written to the disk. A failed save leaves the previous index_file whole.
// Memory beyond the index itself: its text and a few chunks. Throws
// std::runtime_error (or a subclass).
void save_index_file(const std::filesystem::path& index_file, std::span<const std::uint8_t> key,
                     const VaultIndex& index);

// Reads index_file into memory, unseals it there (in place) and reads the
// text; a missing index_file gives an empty index. No plaintext is written to
// the disk. Memory beyond the index itself: about the file's size. Throws
// std::runtime_error (or a subclass) whose what() describes the failure.
VaultIndex load_index_file(const std::filesystem::path& index_file, std::span<const std::uint8_t> key);

}  // namespace calcvault
