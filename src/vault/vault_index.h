#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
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

// "vault_index.enc" is missing from a vault folder that has held files (a
// container or the previous generation is there): the list was lost, not
// never written. Carries ENOENT.
class IndexMissing : public std::system_error {
public:
    explicit IndexMissing(const std::string& what)
        : std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), what) {}
};

// The members of a record the program knows, in the order it writes them.
enum class Field : std::uint8_t { type, name, parent, enc_file, size, original_path };
inline constexpr std::size_t kFieldCount = 6;
// The member names: "type", "name", "parent", "enc_file", "size", "original_path".
std::string_view field_name(Field f);

enum class NodeKind : std::uint8_t { other, file, folder };

// A node as a value: its id and the known members whose value is text (a
// member that is missing, or whose value is not text, is empty).
struct Node {
    std::string id;
    std::optional<std::string> type{}, name{}, parent{}, enc_file{}, size{}, original_path{};

    NodeKind kind() const {
        return type == "file" ? NodeKind::file : type == "folder" ? NodeKind::folder : NodeKind::other;
    }
    bool is_folder() const { return kind() == NodeKind::folder; }
    bool is_file() const { return kind() == NodeKind::file; }
    const std::optional<std::string>& text(Field f) const;
    std::optional<std::string>& text(Field f);

    bool operator==(const Node&) const = default;
};

// A folder node as the program makes it.
Node folder_node(std::string id, std::string name, std::string parent);
// A file node as the program makes it (without "original_path" when it is
// not given).
Node file_node(std::string id, std::string name, std::string parent, std::string enc_file, std::string size,
               std::optional<std::string> original_path);

// Strings of one index: appended into large chunks, never moved, all wiped
// when the arena is cleared or destroyed. Chunks are anonymous memory of
// their own, kept out of core dumps and, where the system offers it, backed
// by large pages (a load then faults in 2 MiB at a time, not 4 KiB).
class TextArena {
public:
    TextArena() = default;
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;
    TextArena(TextArena&& other) noexcept
        : chunks_(std::move(other.chunks_)), reserved_(std::exchange(other.reserved_, 0)) {
        other.chunks_.clear();
    }
    TextArena& operator=(TextArena&& other) noexcept;
    ~TextArena() { clear(); }

    std::string_view store(std::string_view s);
    void clear() noexcept;
    // Bytes taken from the system.
    std::size_t reserved_bytes() const { return reserved_; }

private:
    struct Chunk {
        char* data = nullptr;  // mapped on its own
        std::size_t size = 0, used = 0;
    };
    static Chunk map_chunk(std::size_t size);
    std::vector<Chunk> chunks_;
    std::size_t reserved_ = 0;
};

// The vault index in memory: nodes in insertion order, found by id in
// constant time, with each folder's children (in index order) at hand. A
// node holds its known text members as views into the index's own arena;
// members the program does not know, known members whose value is not text
// and records in an order of their own are kept as their exact written
// text, so a record read from a file is written back as it was read.
//
// Not thread-safe: callers hold the state lock. Views (NodeView, the
// string_views it gives) stay valid until the index is next changed.
class VaultIndex {
    struct Slot {
        std::string_view id;
        std::string_view text[kFieldCount];
        std::uint8_t has = 0;           // bit f: the member f is there with a text value
        bool dead = false;              // erased; dropped at the next compaction
        std::uint32_t layout = kPlain;  // kPlain: the known members alone, in their order
    };
    static constexpr std::uint32_t kPlain = 0xFFFFFFFFu;

public:
    // One node seen in place.
    class NodeView {
    public:
        explicit NodeView(const Slot& s) : s_(&s) {}
        std::string_view id() const { return s_->id; }
        std::optional<std::string_view> text(Field f) const {
            if (!(s_->has & (1u << static_cast<unsigned>(f)))) return std::nullopt;
            return s_->text[static_cast<std::size_t>(f)];
        }
        std::optional<std::string_view> name() const { return text(Field::name); }
        std::optional<std::string_view> parent() const { return text(Field::parent); }
        std::optional<std::string_view> size() const { return text(Field::size); }
        NodeKind kind() const;
        bool is_folder() const { return kind() == NodeKind::folder; }
        bool is_file() const { return kind() == NodeKind::file; }
        Node value() const;

    private:
        const Slot* s_;
    };

    class const_iterator {
    public:
        using value_type = NodeView;
        using difference_type = std::ptrdiff_t;
        const_iterator() = default;
        const_iterator(const Slot* p, const Slot* end) : p_(p), end_(end) { skip(); }
        NodeView operator*() const { return NodeView(*p_); }
        const_iterator& operator++() {
            ++p_;
            skip();
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& o) const { return p_ == o.p_; }

    private:
        void skip() {
            while (p_ != end_ && p_->dead) ++p_;
        }
        const Slot* p_ = nullptr;
        const Slot* end_ = nullptr;
    };

    VaultIndex();
    VaultIndex(const VaultIndex& other);
    VaultIndex& operator=(const VaultIndex& other);
    VaultIndex(VaultIndex&&) noexcept;
    VaultIndex& operator=(VaultIndex&&) noexcept;
    ~VaultIndex();

    bool empty() const { return live_ == 0; }
    std::size_t size() const { return live_; }
    const_iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
    const_iterator end() const {
        const Slot* e = slots_.data() + slots_.size();
        return {e, e};
    }

    bool contains(std::string_view id) const { return find_slot(id) != kNone; }
    std::optional<NodeView> view(std::string_view id) const;
    std::optional<Node> find(std::string_view id) const;

    // Appends at the end. An id that is already present keeps its place and
    // takes the new record (as a JSON object with a repeated key does).
    void append(const Node& node);

    // Sets a member's text. A member that is there keeps its place (whatever
    // its value was); a missing one is added at the end of the record. False
    // when the node is missing or its record is not an object.
    bool set(std::string_view id, Field f, std::string_view value);

    // Removes a node; false when it was not there.
    bool erase(std::string_view id);

    // Removes every node, wiping every text the index held.
    void clear();

    // How many times erase() removed a node or clear() emptied the index
    // since this index was made: a save compares it with the count at the
    // last save to tell whether anything left the index.
    std::uint64_t removals() const noexcept { return removals_; }

    // Prepares lookup for about n nodes.
    void reserve(std::size_t n);

    // The ids in order (a snapshot, for loops that change the index).
    std::vector<std::string> ids() const;

    // The nodes whose stored "parent" is `parent` (text), in index order;
    // with `parent` "", also those without a text "parent".
    template <class Fn>
    void for_each_child(std::string_view parent, Fn&& fn) const {
        const std::vector<std::uint32_t>* list = children_list(parent);
        if (parent.empty()) {
            // Two sorted lists merged: "" and no parent at all.
            static const std::vector<std::uint32_t> none;
            const auto& a = list ? *list : none;
            const auto& b = orphans_;
            std::size_t i = 0, j = 0;
            while (i < a.size() || j < b.size()) {
                if (j == b.size() || (i < a.size() && a[i] < b[j]))
                    fn(NodeView(slots_[a[i++]]));
                else
                    fn(NodeView(slots_[b[j++]]));
            }
            return;
        }
        if (list)
            for (std::uint32_t i : *list) fn(NodeView(slots_[i]));
    }

    // The record's members as written: (name, value text) in their order.
    // Empty for a record that is not an object. For tests and diagnostics.
    std::vector<std::pair<std::string, std::string>> members(std::string_view id) const;

    // Memory the index holds (its tables, nodes and texts), in bytes.
    std::size_t memory_bytes() const;

    // For the reader and the writer (index_reader.cpp, index_writer.cpp).
    struct Member {
        std::string_view name;
        std::string_view raw;  // the value as written, when `field` is none
        std::int8_t field = -1;
    };
    struct Layout {
        bool object = true;
        std::string_view raw;  // the whole value as written, when not an object
        std::vector<Member> members;
    };
    // Builds a node from the reader's parts (texts already in this arena).
    struct RawNode {
        std::string_view id;
        std::string_view text[kFieldCount];
        std::uint8_t has = 0;
        std::optional<Layout> layout;
    };
    TextArena& arena() { return arena_; }
    void append_raw(RawNode&& node);
    // After a read: builds the children lists.
    void rebuild_children();
    // Interns a text that equals a node id (a "parent") as that id's view.
    std::string_view intern(std::string_view stored_text);
    template <class Fn>
    void for_each_written(Fn&& fn) const {
        for (const Slot& s : slots_) {
            if (s.dead) continue;
            fn(s, s.layout == kPlain ? nullptr : &layouts_[s.layout]);
        }
    }

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    std::uint32_t find_slot(std::string_view id) const;
    void table_insert(std::uint32_t slot);
    void grow_table(std::size_t want);
    const std::vector<std::uint32_t>* children_list(std::string_view parent) const;
    void child_add(std::uint32_t slot);
    void child_remove(std::uint32_t slot);
    void assign(std::uint32_t at, RawNode&& node);
    void maybe_compact();
    void copy_from(const VaultIndex& other);

    TextArena arena_;
    std::vector<Slot> slots_;
    std::vector<Layout> layouts_;
    std::vector<std::uint32_t> table_;  // open addressing: slot index, or kNone
    std::size_t table_used_ = 0;        // entries in table_, dead slots' included
    std::size_t live_ = 0;
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> children_;  // by parent text
    std::vector<std::uint32_t> orphans_;                                         // no text parent
    std::uint64_t removals_ = 0;
};

using NodeView = VaultIndex::NodeView;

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
// index_file, flushes it and renames it over index_file (`before_replace`,
// when given, runs between the two). No plaintext is written to the disk. A
// failed save leaves the previous index_file whole. Memory beyond the index
// itself: its text and a few chunks. Throws std::runtime_error (or a
// subclass).
void save_index_file(const std::filesystem::path& index_file, std::span<const std::uint8_t> key,
                     const VaultIndex& index, const std::function<void()>& before_replace = {});

// Reads index_file into memory, unseals it there (in place) and reads the
// text; a missing index_file gives an empty index. No plaintext is written to
// the disk. Memory beyond the index itself: about the file's size. Throws
// std::runtime_error (or a subclass) whose what() describes the failure.
VaultIndex load_index_file(const std::filesystem::path& index_file, std::span<const std::uint8_t> key);

}  // namespace calcvault
