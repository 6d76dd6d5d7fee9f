// The index in memory: typed nodes by id, in insertion order, their texts in
// one arena.
#include "vault/vault_index.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

#include "platform/files.h"
#include "vault/index_text.h"

namespace calcvault {

namespace {

// Indexed by the Field value through field_name, so the order here must match the enum's. The same
// order gives the bit of each field in a slot's `has` mask and the order in which members() lists
// a node without a layout of its own.
constexpr std::string_view kFieldNames[kFieldCount] = {"type",     "name", "parent",
                                                       "enc_file", "size", "original_path"};
// The usual size of an arena chunk, 4 MiB (4,194,304 bytes); store maps a bigger one only for a
// text that would not fit in it.
constexpr std::size_t kChunk = std::size_t{4} << 20;

std::uint8_t bit(Field f) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(f)); }

// "file" and "folder" are kept once for all nodes.
std::string_view shared_type(std::string_view v) {
    static constexpr std::string_view kFile = "file";
    static constexpr std::string_view kFolder = "folder";
    if (v == kFile) return kFile;
    if (v == kFolder) return kFolder;
    return {};
}

}  // namespace

std::string_view field_name(Field f) { return kFieldNames[static_cast<std::size_t>(f)]; }

// The last field is returned after the switch rather than inside it, so every path returns a
// reference. A value outside the enum would therefore read original_path.
const std::optional<std::string>& Node::text(Field f) const {
    switch (f) {
        case Field::type:
            return type;
        case Field::name:
            return name;
        case Field::parent:
            return parent;
        case Field::enc_file:
            return enc_file;
        case Field::size:
            return size;
        case Field::original_path:
            break;
    }
    return original_path;
}

std::optional<std::string>& Node::text(Field f) {
    // The const overload does the choosing, so the mapping exists once. Dropping const is valid
    // because this overload runs only on a node that is not const.
    return const_cast<std::optional<std::string>&>(std::as_const(*this).text(f));
}

// Leaves enc_file, size and original_path unset, not empty: append keeps that difference in the
// `has` mask, and members() leaves out what is unset.
Node folder_node(std::string id, std::string name, std::string parent) {
    Node n;
    n.id = std::move(id);
    n.type = "folder";
    n.name = std::move(name);
    n.parent = std::move(parent);
    return n;
}

Node file_node(std::string id, std::string name, std::string parent, std::string enc_file, std::string size,
               std::optional<std::string> original_path) {
    Node n;
    n.id = std::move(id);
    n.type = "file";
    n.name = std::move(name);
    n.parent = std::move(parent);
    n.enc_file = std::move(enc_file);
    n.size = std::move(size);
    n.original_path = std::move(original_path);
    return n;
}

// ---------------------------------------------------------------- TextArena

TextArena& TextArena::operator=(TextArena&& other) noexcept {
    if (this != &other) {
        clear();
        chunks_ = std::move(other.chunks_);
        reserved_ = std::exchange(other.reserved_, 0);
        other.chunks_.clear();
    }
    return *this;
}

TextArena::Chunk TextArena::map_chunk(std::size_t size) {
    // Out of core dumps, in large pages where the system gives them.
    void* p = platform::map_private_pages(size, /*large=*/true);
    // A failed mapping becomes an exception, so store never sees a chunk without memory.
    if (p == nullptr) throw std::bad_alloc();
    Chunk c;
    c.data = static_cast<char*>(p);
    c.size = size;
    return c;
}

// Copies the text and returns a view that stays valid until clear(): chunks are never resized, and
// growth of chunks_ moves only their records. There is no way to free a single text, so replaced
// ones keep their space.
std::string_view TextArena::store(std::string_view s) {
    // An empty text takes no space and needs no chunk, yet its view has a non-null pointer.
    if (s.empty()) return std::string_view("", 0);
    if (chunks_.empty() || chunks_.back().size - chunks_.back().used < s.size()) {
        // Rounds an oversized text up to a multiple of 4096: 5,000,000 bytes map 5,001,216, while
        // 100 bytes map the usual 4 MiB.
        const std::size_t size = std::max(kChunk, (s.size() + 4095) & ~std::size_t{4095});
        Chunk c = map_chunk(size);
        // A large text gets a chunk of its own; the current one stays open.
        if (s.size() > kChunk / 4 && !chunks_.empty()) {
            // Inserted before the last chunk because only the last one is filled further. With 3
            // MiB free in it, a 3.5 MiB text goes to its own chunk and the 3 MiB remain usable for
            // small texts.
            chunks_.insert(chunks_.end() - 1, std::move(c));
            reserved_ += size;
            Chunk& own = chunks_[chunks_.size() - 2];
            std::memcpy(own.data, s.data(), s.size());
            own.used = s.size();
            return {own.data, s.size()};
        }
        chunks_.push_back(std::move(c));
        reserved_ += size;
    }
    Chunk& c = chunks_.back();
    char* at = c.data + c.used;
    std::memcpy(at, s.data(), s.size());
    c.used += s.size();
    return {at, s.size()};
}

// Each view handed out by store dangles after this, so holders of views must drop them as well.
// Only the used bytes are wiped, since nothing was written past them.
void TextArena::clear() noexcept {
    for (Chunk& c : chunks_) {
        OPENSSL_cleanse(c.data, c.used);
        platform::unmap_private_pages(c.data, c.size);
    }
    chunks_.clear();
    chunks_.shrink_to_fit();
    reserved_ = 0;
}

// ---------------------------------------------------------------- VaultIndex

NodeKind VaultIndex::NodeView::kind() const {
    const auto t = text(Field::type);
    if (!t) return NodeKind::other;
    return *t == "file" ? NodeKind::file : *t == "folder" ? NodeKind::folder : NodeKind::other;
}

// Copies the texts into strings of their own, so the result outlives changes to the index. Fields
// the node lacks stay unset.
Node VaultIndex::NodeView::value() const {
    Node n;
    n.id = std::string(s_->id);
    for (std::size_t f = 0; f < kFieldCount; ++f)
        if (const auto t = text(static_cast<Field>(f))) n.text(static_cast<Field>(f)) = std::string(*t);
    return n;
}

VaultIndex::VaultIndex() = default;
// Starts from empty members and lets the move assignment do the work.
VaultIndex::VaultIndex(VaultIndex&& other) noexcept { *this = std::move(other); }
VaultIndex& VaultIndex::operator=(VaultIndex&& other) noexcept {
    if (this != &other) {
        clear();
        arena_ = std::move(other.arena_);
        slots_ = std::move(other.slots_);
        layouts_ = std::move(other.layouts_);
        table_ = std::move(other.table_);
        table_used_ = std::exchange(other.table_used_, 0);
        live_ = std::exchange(other.live_, 0);
        children_ = std::move(other.children_);
        orphans_ = std::move(other.orphans_);
        // Leaves the source empty and usable, with no slot or table entry referring to texts that
        // now belong to this index.
        other.clear();
    }
    return *this;
}
VaultIndex::~VaultIndex() = default;  // the arena wipes its texts

VaultIndex::VaultIndex(const VaultIndex& other) { copy_from(other); }

VaultIndex& VaultIndex::operator=(const VaultIndex& other) {
    if (this != &other) {
        // The copy is built in full before anything here is dropped, so running out of memory
        // leaves this index as it was.
        VaultIndex copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Stores each text again in this arena, since the source's views die with its own. Erased nodes
// are skipped, so slots are numbered afresh in the same order and the space of their texts is not
// carried over.
void VaultIndex::copy_from(const VaultIndex& other) {
    reserve(other.size());
    for (const Slot& s : other.slots_) {
        if (s.dead) continue;
        RawNode r;
        r.id = arena_.store(s.id);
        r.has = s.has;
        for (std::size_t f = 0; f < kFieldCount; ++f) {
            if (!(s.has & (1u << f))) continue;
            r.text[f] =
                f == static_cast<std::size_t>(Field::parent) ? intern(s.text[f]) : arena_.store(s.text[f]);
            if (f == static_cast<std::size_t>(Field::type) && !shared_type(s.text[f]).empty())
                r.text[f] = shared_type(s.text[f]);
        }
        if (s.layout != kPlain) {
            Layout l = other.layouts_[s.layout];
            l.raw = arena_.store(l.raw);
            for (Member& m : l.members) {
                if (m.field < 0 || m.name != field_name(static_cast<Field>(m.field)))
                    m.name = arena_.store(m.name);
                m.raw = arena_.store(m.raw);
            }
            r.layout = std::move(l);
        }
        append_raw(std::move(r));
    }
}

// Linear probing over a table whose size is a power of two: with 16 entries the mask is 15, and
// entry 15 is followed by 0. The search ends only at an empty entry, so the table must never be
// full.
std::uint32_t VaultIndex::find_slot(std::string_view id) const {
    if (table_.empty()) return kNone;
    const std::size_t mask = table_.size() - 1;
    for (std::size_t h = std::hash<std::string_view>{}(id)&mask;; h = (h + 1) & mask) {
        const std::uint32_t e = table_[h];
        if (e == kNone) return kNone;
        const Slot& s = slots_[e];
        // An erased node's entry is stepped over, not taken as the end: an id that collided with
        // it may lie further along.
        if (!s.dead && s.id == id) return e;
    }
}

void VaultIndex::table_insert(std::uint32_t slot) {
    // table_used_ includes entries of erased nodes, because they lengthen probes too. With 16
    // entries, a count of 7 still allows an insertion (16 > 16 fails), while 8 rebuilds first (18
    // > 16).
    if ((table_used_ + 1) * 2 > table_.size()) grow_table(live_ + 1);
    const std::size_t mask = table_.size() - 1;
    std::size_t h = std::hash<std::string_view>{}(slots_[slot].id) & mask;
    while (table_[h] != kNone) h = (h + 1) & mask;
    table_[h] = slot;
    ++table_used_;
}

// A table for `want` nodes at most half full, without the erased nodes' entries.
void VaultIndex::grow_table(std::size_t want) {
    std::size_t size = 16;
    while (size < want * 2 + 2) size *= 2;
    table_.assign(size, kNone);
    table_used_ = 0;
    const std::size_t mask = size - 1;
    for (std::uint32_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].dead) continue;
        std::size_t h = std::hash<std::string_view>{}(slots_[i].id) & mask;
        while (table_[h] != kNone) h = (h + 1) & mask;
        table_[h] = i;
        ++table_used_;
    }
}

void VaultIndex::reserve(std::size_t n) {
    slots_.reserve(n);
    if (table_.size() < n * 2 + 2) grow_table(n);
}

// When the text is the id of a node in the index, that id's view is reused, so the children of one
// folder can share a single copy of its id. A parent that comes later in the order is not found
// and its id is stored separately.
std::string_view VaultIndex::intern(std::string_view stored_text) {
    const std::uint32_t at = find_slot(stored_text);
    if (at != kNone) return slots_[at].id;
    return arena_.store(stored_text);
}

const std::vector<std::uint32_t>* VaultIndex::children_list(std::string_view parent) const {
    const auto it = children_.find(parent);
    return it == children_.end() ? nullptr : &it->second;
}

// Lists hold slot numbers in ascending order, which is insertion order; child_remove's binary
// search relies on it. A new node goes at the end, but an older one given a new parent goes in the
// middle: 7 into 2, 5, 9 gives 2, 5, 7, 9.
void VaultIndex::child_add(std::uint32_t slot) {
    const Slot& s = slots_[slot];
    std::vector<std::uint32_t>& list =
        (s.has & bit(Field::parent)) ? children_[s.text[static_cast<std::size_t>(Field::parent)]] : orphans_;
    if (list.empty() || list.back() < slot) {
        list.push_back(slot);
    } else {
        list.insert(std::lower_bound(list.begin(), list.end(), slot), slot);
    }
}

// Finds the list through the slot's present parent text, so it must run before that text or its
// `has` bit changes; afterwards the old list would keep the slot.
void VaultIndex::child_remove(std::uint32_t slot) {
    const Slot& s = slots_[slot];
    if (s.has & bit(Field::parent)) {
        const auto it = children_.find(s.text[static_cast<std::size_t>(Field::parent)]);
        if (it == children_.end()) return;
        auto& list = it->second;
        const auto at = std::lower_bound(list.begin(), list.end(), slot);
        if (at != list.end() && *at == slot) list.erase(at);
        if (list.empty()) children_.erase(it);
    } else {
        const auto at = std::lower_bound(orphans_.begin(), orphans_.end(), slot);
        if (at != orphans_.end() && *at == slot) orphans_.erase(at);
    }
}

// Replaces everything but the id, so the node keeps its place in the order and its table entry.
// The texts must already be in the arena or static, as only views are copied.
void VaultIndex::assign(std::uint32_t at, RawNode&& node) {
    child_remove(at);
    Slot& s = slots_[at];
    for (std::size_t f = 0; f < kFieldCount; ++f) s.text[f] = node.text[f];
    s.has = node.has;
    if (node.layout) {
        s.layout = static_cast<std::uint32_t>(layouts_.size());
        layouts_.push_back(std::move(*node.layout));
    } else {
        s.layout = kPlain;
    }
    child_add(at);
}

// A repeated id replaces the earlier node where it stands instead of adding a second, so the last
// one given wins and the node count does not change.
void VaultIndex::append_raw(RawNode&& node) {
    const std::uint32_t existing = find_slot(node.id);
    if (existing != kNone) {
        assign(existing, std::move(node));
        return;
    }
    const auto at = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(Slot{});
    slots_.back().id = node.id;
    try {
        table_insert(at);
    } catch (...) {
        // Without this a failed table growth would leave a slot at the end that is not counted in
        // live_.
        slots_.pop_back();
        throw;
    }
    ++live_;
    assign(at, std::move(node));
}

void VaultIndex::append(const Node& node) {
    RawNode r;
    const std::uint32_t existing = find_slot(node.id);
    // A replaced node keeps its stored id, which saves a second copy in the arena.
    r.id = existing != kNone ? slots_[existing].id : arena_.store(node.id);
    for (std::size_t f = 0; f < kFieldCount; ++f) {
        const auto& t = node.text(static_cast<Field>(f));
        if (!t) continue;
        r.has = static_cast<std::uint8_t>(r.has | (1u << f));
        if (f == static_cast<std::size_t>(Field::type) && !shared_type(*t).empty())
            r.text[f] = shared_type(*t);
        else if (f == static_cast<std::size_t>(Field::parent))
            r.text[f] = intern(*t);
        else
            r.text[f] = arena_.store(*t);
    }
    append_raw(std::move(r));
}

// The view reads the slot and its arena texts directly, so it must not be kept across a change
// that moves slots or clears the arena; find gives an independent copy.
std::optional<VaultIndex::NodeView> VaultIndex::view(std::string_view id) const {
    const std::uint32_t at = find_slot(id);
    if (at == kNone) return std::nullopt;
    return NodeView(slots_[at]);
}

std::optional<Node> VaultIndex::find(std::string_view id) const {
    const auto v = view(id);
    if (!v) return std::nullopt;
    return v->value();
}

bool VaultIndex::set(std::string_view id, Field f, std::string_view value) {
    const std::uint32_t at = find_slot(id);
    if (at == kNone) return false;
    // A record whose layout is not an object has no members to set, so it is refused like an
    // unknown id.
    if (slots_[at].layout != kPlain && !layouts_[slots_[at].layout].object) return false;
    const auto fi = static_cast<std::size_t>(f);
    // The value is stored before the node is touched: if the arena cannot grow, the node is still
    // whole and in its child list.
    std::string_view stored;
    if (f == Field::type && !shared_type(value).empty())
        stored = shared_type(value);
    else if (f == Field::parent)
        stored = intern(value);
    else
        stored = arena_.store(value);

    if (f == Field::parent) child_remove(at);
    Slot& s = slots_[at];
    if (s.layout == kPlain) {
        // Tests for present fields after this one. With type, name and size set (bits 0, 1 and 4),
        // adding parent (bit 2) finds size, so a layout type, name, size, parent is needed. Adding
        // original_path finds none and the node stays plain.
        const bool later_members = (s.has >> (fi + 1)) != 0;
        if (!(s.has & bit(f)) && later_members) {
            // Added at the end of the record: out of the usual order.
            Layout l;
            for (std::size_t k = 0; k < kFieldCount; ++k)
                if (s.has & (1u << k))
                    l.members.push_back(Member{kFieldNames[k], {}, static_cast<std::int8_t>(k)});
            l.members.push_back(Member{kFieldNames[fi], {}, static_cast<std::int8_t>(fi)});
            s.layout = static_cast<std::uint32_t>(layouts_.size());
            layouts_.push_back(std::move(l));
        }
    } else {
        Layout& l = layouts_[s.layout];
        auto m = std::find_if(l.members.begin(), l.members.end(),
                              [&](const Member& x) { return x.name == kFieldNames[fi]; });
        if (m != l.members.end()) {
            m->field = static_cast<std::int8_t>(fi);
            // From now on members() writes this value from the field's text, so the raw form is
            // dropped.
            m->raw = {};
        } else {
            l.members.push_back(Member{kFieldNames[fi], {}, static_cast<std::int8_t>(fi)});
        }
    }
    s.text[fi] = stored;
    s.has = static_cast<std::uint8_t>(s.has | bit(f));
    // Runs once the new parent text and its bit are in place, since child_add chooses the list
    // from them.
    if (f == Field::parent) child_add(at);
    return true;
}

// The node's children are left alone: they keep its id as their parent and stay listed under it.
// The slot is only marked, so the numbers held by the table and the child lists stay right until
// compaction.
bool VaultIndex::erase(std::string_view id) {
    const std::uint32_t at = find_slot(id);
    if (at == kNone) return false;
    child_remove(at);
    slots_[at].dead = true;
    --live_;
    ++removals_;
    maybe_compact();
    return true;
}

// Erased nodes are dropped from the node table once they are as many as the
// live ones (their texts stay in the arena until it is cleared).
void VaultIndex::maybe_compact() {
    const std::size_t dead = slots_.size() - live_;
    // With 1,500 erased and 2,000 live nodes nothing happens; at 2,000 erased the slots are
    // rebuilt. The floor of 1,024 keeps small indexes from compacting over and over.
    if (dead < 1024 || dead < live_) return;
    std::vector<Slot> kept;
    kept.reserve(live_);
    for (const Slot& s : slots_)
        if (!s.dead) kept.push_back(s);
    slots_ = std::move(kept);
    // Compaction renumbers the slots, so the table and the child lists, which both hold slot
    // numbers, must be rebuilt before any lookup.
    grow_table(live_);
    rebuild_children();
}

void VaultIndex::rebuild_children() {
    children_.clear();
    orphans_.clear();
    for (std::uint32_t i = 0; i < slots_.size(); ++i)
        if (!slots_[i].dead) child_add(i);
}

// The child map, slots and layouts hold views into the arena, so they are emptied before it is
// wiped and unmapped.
void VaultIndex::clear() {
    children_ = {};
    orphans_ = {};
    table_ = {};
    table_used_ = 0;
    slots_ = {};
    for (Layout& l : layouts_) l.members = {};
    layouts_ = {};
    live_ = 0;
    arena_.clear();
    ++removals_;
}

std::vector<std::string> VaultIndex::ids() const {
    std::vector<std::string> out;
    out.reserve(live_);
    for (const NodeView n : *this) out.emplace_back(n.id());
    return out;
}

// Values come out as JSON text: known fields are encoded from their current text, other members
// are given in their raw form. A plain node lists its fields in Field order, one with a layout in
// the layout's order; an unknown id gives an empty list.
std::vector<std::pair<std::string, std::string>> VaultIndex::members(std::string_view id) const {
    std::vector<std::pair<std::string, std::string>> out;
    const std::uint32_t at = find_slot(id);
    if (at == kNone) return out;
    const Slot& s = slots_[at];
    auto text_of = [&](std::size_t f) {
        std::string t;
        append_json_string(t, s.text[f]);
        return t;
    };
    if (s.layout == kPlain) {
        for (std::size_t f = 0; f < kFieldCount; ++f)
            if (s.has & (1u << f)) out.emplace_back(std::string(kFieldNames[f]), text_of(f));
        return out;
    }
    for (const Member& m : layouts_[s.layout].members)
        out.emplace_back(std::string(m.name),
                         m.field >= 0 ? text_of(static_cast<std::size_t>(m.field)) : std::string(m.raw));
    return out;
}

// An estimate built from capacities rather than sizes, so it includes room reserved but not used,
// and the slots and texts of erased nodes still held.
std::size_t VaultIndex::memory_bytes() const {
    std::size_t n = arena_.reserved_bytes() + slots_.capacity() * sizeof(Slot) +
                    table_.capacity() * sizeof(std::uint32_t) + layouts_.capacity() * sizeof(Layout) +
                    orphans_.capacity() * sizeof(std::uint32_t);
    for (const Layout& l : layouts_) n += l.members.capacity() * sizeof(Member);
    n += children_.bucket_count() * sizeof(void*);
    for (const auto& [parent, list] : children_) n += 64 + list.capacity() * sizeof(std::uint32_t);
    return n;
}

}  // namespace calcvault
