// The health repairs on a small vault made with the library: each damage the
// check finds, then the repair meant for it, and the vault after it (the
// index saved and read back, the containers as expected); and each repair's
// checks made again at the time it acts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "operations/health_repair.h"
#include "operations/opened_files.h"
#include "ops_fixture.h"
#include "vault/health_check.h"
#include "vault/key_store.h"
#include "vault/sealed_stream.h"

namespace calcvault {
namespace {

using testing::VaultFixture;
namespace fs = std::filesystem;

// A 2x2 JPEG image (JFIF), as an image program saves it.
const std::uint8_t kTinyJpeg[] = {
    0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x01, 0x00, 0x60, 0x00,
    0x60, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x10, 0x0b, 0x0c, 0x0e, 0x0c, 0x0a, 0x10, 0x0e, 0x0d,
    0x0e, 0x12, 0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16, 0x18, 0x31, 0x23, 0x25, 0x1d, 0x28,
    0x3a, 0x33, 0x3d, 0x3c, 0x39, 0x33, 0x38, 0x37, 0x40, 0x48, 0x5c, 0x4e, 0x40, 0x44, 0x57, 0x45, 0x37,
    0x38, 0x50, 0x6d, 0x51, 0x57, 0x5f, 0x62, 0x67, 0x68, 0x67, 0x3e, 0x4d, 0x71, 0x79, 0x70, 0x64, 0x78,
    0x5c, 0x65, 0x67, 0x63, 0xff, 0xdb, 0x00, 0x43, 0x01, 0x11, 0x12, 0x12, 0x18, 0x15, 0x18, 0x2f, 0x1a,
    0x1a, 0x2f, 0x63, 0x42, 0x38, 0x42, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63,
    0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63,
    0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63, 0x63,
    0x63, 0x63, 0x63, 0x63, 0x63, 0xff, 0xc0, 0x00, 0x11, 0x08, 0x00, 0x02, 0x00, 0x02, 0x03, 0x01, 0x22,
    0x00, 0x02, 0x11, 0x01, 0x03, 0x11, 0x01, 0xff, 0xc4, 0x00, 0x1f, 0x00, 0x00, 0x01, 0x05, 0x01, 0x01,
    0x01, 0x01, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
    0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0xff, 0xc4, 0x00, 0xb5, 0x10, 0x00, 0x02, 0x01, 0x03, 0x03, 0x02,
    0x04, 0x03, 0x05, 0x05, 0x04, 0x04, 0x00, 0x00, 0x01, 0x7d, 0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05,
    0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71, 0x14, 0x32, 0x81, 0x91, 0xa1, 0x08,
    0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72, 0x82, 0x09, 0x0a, 0x16, 0x17,
    0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43,
    0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64,
    0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83, 0x84, 0x85,
    0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4,
    0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8,
    0xf9, 0xfa, 0xff, 0xc4, 0x00, 0x1f, 0x01, 0x00, 0x03, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
    0x0b, 0xff, 0xc4, 0x00, 0xb5, 0x11, 0x00, 0x02, 0x01, 0x02, 0x04, 0x04, 0x03, 0x04, 0x07, 0x05, 0x04,
    0x04, 0x00, 0x01, 0x02, 0x77, 0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41,
    0x51, 0x07, 0x61, 0x71, 0x13, 0x22, 0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23,
    0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1, 0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19,
    0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47,
    0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68,
    0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88,
    0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
    0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6,
    0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe2, 0xe3, 0xe4, 0xe5,
    0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa, 0xff, 0xda, 0x00,
    0x0c, 0x03, 0x01, 0x00, 0x02, 0x11, 0x03, 0x11, 0x00, 0x3f, 0x00, 0xc7, 0xa2, 0x8a, 0x2b, 0x84, 0xfa,
    0x83, 0xff, 0xd9,
};

// A 2x2 PNG image.
const std::uint8_t kTinyPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00,
    0x00, 0x00, 0x09, 0x70, 0x48, 0x59, 0x73, 0x00, 0x00, 0x0e, 0xc4, 0x00, 0x00, 0x0e, 0xc4, 0x01, 0x95,
    0x2b, 0x0e, 0x1b, 0x00, 0x00, 0x00, 0x16, 0x49, 0x44, 0x41, 0x54, 0x08, 0x99, 0x63, 0x3c, 0x21, 0x27,
    0xc7, 0xc0, 0xc0, 0xc0, 0xc4, 0xc0, 0xc0, 0xc0, 0xc0, 0xc0, 0x00, 0x00, 0x0d, 0x04, 0x01, 0x08, 0x1b,
    0x74, 0xb6, 0x06, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82,
};

// The length is passed along because the images contain zero bytes: the ninth byte of the PNG is
// 0, so a string built from the pointer alone would stop after 8 bytes.
std::string bytes_text(const std::uint8_t* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}

// Plaintext of a given size whose every chunk differs.
std::string pattern(std::size_t n, unsigned seed) {
    // The same size and seed give the same bytes on each run, so a test can compare a container's
    // plaintext with a value it computed earlier. The arithmetic is unsigned 32-bit and wraps by
    // design.
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte of the state, since the low bits of a generator with a power-of-two
        // modulus repeat after a short period.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Held as 64 bits so that the offset arithmetic below is done in that width whatever the type of
// CHUNK_SIZE.
constexpr std::uint64_t kChunk = CHUNK_SIZE;
// Where chunk i of a container starts.
constexpr std::uint64_t chunk_at(std::uint64_t i) { return 8 + i * (4 + kChunk + 16); }

const std::string kRecovered(kRecoveredFolderName);

// Empty parts keep their separators: an orphan gives two spaces between issue and container, and a
// lost parent ends in a space. Both the expected and the actual findings are built here, so they
// compare equal as text.
std::string finding(std::string_view issue, const std::string& node, const std::string& container) {
    return std::string(issue) + " " + node + " " + container;
}

// A vault of a folder and two files: `small` at the top, `big` (three chunks)
// in the folder; its key store of the right sizes; the index saved twice (so
// that a previous generation is there).
class RepairVault : public VaultFixture {
public:
    using VaultFixture::add_folder_node;
    using VaultFixture::add_node;
    using VaultFixture::container_of;
    using VaultFixture::has_node;
    using VaultFixture::home;
    using VaultFixture::node;
    using VaultFixture::read;
    using VaultFixture::state;
    using VaultFixture::unseal;
    using VaultFixture::write;

    // The base set-up must come first, since it provides the state and the paths used here. The
    // salt and master key files get filler of the expected length. The index is saved only after
    // all three nodes exist, so a reload brings back the whole vault.
    void SetUp() override {
        VaultFixture::SetUp();
        write(state->salt_file, std::string(SALT_SIZE, 's'));
        write(state->master_key_file, std::string(MASTER_KEY_FILE_SIZE, 'm'));
        folder = add_folder_node("תיקייה", "");
        small = add_file_node("small.txt", "", "a small text\n");
        // Two full chunks and a last one of 100 bytes, so damage to the second chunk has a whole
        // chunk before it and another one after it.
        big_plain = pattern(2 * kChunk + 100, 5);
        big = add_file_node("big.bin", folder, big_plain);
        state->save_index();
        key = state->dek_copy();
        out = home / "out";
        fs::create_directories(out);
    }

    // Checks the nodes as they are in memory now, not the saved index. A test that wants to know
    // what a repair left on the disk must call reload() first.
    HealthReport check() const { return check_vault(*state, key, nodes()); }

    // The findings, one line each: "issue node container".
    std::vector<std::string> findings() const {
        // Keeps the order of the report. The tests compare the whole list, so a finding too many
        // fails them just as a missing one does.
        std::vector<std::string> lines;
        for (const HealthFinding& f : check().findings)
            lines.push_back(finding(health_issue_name(f.issue), f.node_id, f.container));
        return lines;
    }

    // The index as saved, read back into the state as a new start would.
    void reload() {
        // The index in memory is cleared first, so whatever is seen afterwards came from the disk.
        // A repair that changed the nodes but did not save them would show up here as undone.
        state->clear_index();
        state->load_index();
    }

    // A node without a container, such as a folder, gives an empty string.
    std::string enc(const std::string& id) const { return node(id).enc_file.value_or(""); }

    // A new container, listed by no node, holding `plain`.
    std::string orphan(const std::string& plain) {
        // Sealed with the vault's own key under a name of the usual form, so the only thing wrong
        // with the container is that no node lists it. The plaintext is written under home for the
        // sealing and removed again, so that just the container remains.
        const std::string name = random_uuid() + ".enc";
        const fs::path p = home / ("plain-" + random_uuid());
        write(p, plain);
        stream_encrypt(key, p, state->vault_dir / name);
        fs::remove(p);
        return name;
    }

    // The size of the file stays the same, so the damage can be noticed only from the content. XOR
    // with a nonzero mask is sure to change the byte. A failed assertion here leaves only this
    // helper, and the calling test goes on unless it looks for the failure.
    void flip_byte(const fs::path& p, std::uint64_t at) {
        std::string b = read(p);
        ASSERT_LT(at, b.size());
        b[at] = static_cast<char>(b[at] ^ 0x40);
        write(p, b);
    }

    // Sets the field directly, which lets a test name a parent that is a file, a descendant, or no
    // node at all.
    void set_parent(const std::string& id, const std::string& parent) {
        ASSERT_TRUE(state->lock_index()->set(id, Field::parent, parent));
    }

    // The nodes of the folder "קבצים ששוחזרו" at the top.
    std::vector<Node> recovered_nodes() const {
        // Collects from each top folder of that name, so a second such folder would not be noticed
        // here. A test that cares has to count the folders itself.
        std::vector<Node> in;
        for (const Node& f : state->children_of(""))
            if (f.is_folder() && f.name == kRecovered)
                for (const Node& n : state->children_of(f.id)) in.push_back(n);
        return in;
    }

    // Whether either index generation on the disk names `text`.
    bool a_generation_holds(const std::string& text) const {
        // Both generations are opened with the key and searched as text. This is a plain substring
        // search, so the text looked for must not occur in the index for another reason.
        for (const fs::path& f : {state->index_file, state->previous_index_file})
            if (index_to_text(load_index_file(f, key)).find(text) != std::string::npos) return true;
        return false;
    }

    // ---- Repairs and what must hold after them.

    // The readable part of `big` is its first chunk, and only that.
    void extracts_first_chunk() {
        // Extraction ends at the first chunk that does not read. When only a byte of the second
        // chunk is flipped, the third is still intact, yet the result must be kChunk bytes and not
        // kChunk + 100: a later piece joined on would hide the gap.
        const PartialExtraction part = extract_readable_part(*state, key, big, out);
        EXPECT_EQ(part.path, out / "big (חלקי).bin");
        EXPECT_EQ(part.bytes, kChunk);
        EXPECT_EQ(read(part.path), big_plain.substr(0, kChunk));
        // Once more: a name of its own beside the first, which stays.
        const PartialExtraction again = extract_readable_part(*state, key, big, out);
        EXPECT_EQ(again.path, out / "big (חלקי) (2).bin");
        EXPECT_EQ(read(part.path), big_plain.substr(0, kChunk));
        // The container and its node stay as they were.
        EXPECT_TRUE(has_node(big));
        EXPECT_TRUE(fs::exists(container_of(big)));
    }

    // The orphan made by the damage, brought back under its detected name,
    // saved and read back; the vault healthy after it.
    void brings_back(const std::string& name, std::size_t size) {
        // Relies on the damage step having put the container's name in orphan_name. The count is
        // asserted before items[0] is read, and likewise before back[0] below, since indexing an
        // empty vector is undefined.
        const RepairReport r = bring_back_orphans(*state, key, {orphan_name});
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_TRUE(r.items[0].done) << r.items[0].detail;
        EXPECT_EQ(r.items[0].name, name);
        EXPECT_TRUE(r.index_saved);
        EXPECT_TRUE(r.all_done());
        reload();
        const std::vector<Node> back = recovered_nodes();
        ASSERT_EQ(back.size(), 1u);
        // The id given in the report must be that of the node that was saved, so that a caller can
        // go on to use it.
        EXPECT_EQ(back[0].id, r.items[0].node_id);
        EXPECT_EQ(back[0].name, name);
        EXPECT_EQ(back[0].enc_file, orphan_name);
        // The node keeps its size as display text, made from the plaintext size and not from the
        // larger container. For the shopping list that is 26 bytes: 15 + 5 + 6 for its three lines
        // with their newlines.
        EXPECT_EQ(back[0].size, human_readable_size(size));
        // A container does not tell where its file once came from, so the field stays unset
        // instead of holding a made-up path.
        EXPECT_EQ(back[0].original_path, std::nullopt);
        EXPECT_EQ(unseal(state->vault_dir / orphan_name).size(), size);
        EXPECT_EQ(findings(), std::vector<std::string>{});
    }

    // Moves the given nodes to the top, whose parent id is the empty string, and reads the index
    // back. The last check also shows that moving just these nodes was enough to clear the
    // findings.
    void moves_to_root(const std::vector<std::string>& ids) {
        const RepairReport r = move_to_root(*state, ids);
        for (const RepairItem& i : r.items) EXPECT_TRUE(i.done) << i.subject << ": " << i.detail;
        EXPECT_TRUE(r.index_saved);
        reload();
        for (const std::string& id : ids) EXPECT_EQ(node(id).parent, "") << id;
        EXPECT_EQ(findings(), std::vector<std::string>{});
    }

    // A copy of the data key taken at set-up, passed to the calls that open containers or index
    // files.
    SecureBytes key;
    // The damage and repair steps are separate functions without captures, so they hand values
    // over through this object. Despite its name, orphan_name holds whatever the repair needs: a
    // container name, the id of a second node or of a folder, or the name of a leftover file.
    std::string folder, small, big, big_plain, orphan_name;
    fs::path out;
};

// ---- Each damage, found, then repaired ----------------------------------------

struct RepairCase {
    // Becomes part of the test's name, so it must be unique in the table and consist of letters,
    // digits and underscores only, as GoogleTest requires.
    const char* name;
    // Damages the vault; gives the one finding ("issue node container") it causes.
    std::function<std::string(RepairVault&)> damage;
    // Repairs it and checks the vault after it.
    std::function<void(RepairVault&)> repair;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RepairCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }

// Each case runs on an object of its own, so the vault is built anew and no damage carries over to
// the next case.
class DamageRepair : public RepairVault, public ::testing::WithParamInterface<RepairCase> {};

// Stores the name for brings_back() and returns the expected finding. Its node part is empty,
// since no node lists the container.
std::string orphan_row(RepairVault& r, const std::string& plain) {
    r.orphan_name = r.orphan(plain);
    return finding("orphan_container", "", r.orphan_name);
}

// The steps are not members of the fixture, so they can use only what RepairVault makes public. To
// add a case, give a damage that causes exactly one finding and a repair that checks its own
// result.
const RepairCase kRepairs[] = {
    {"FlippedByteInSecondChunk",
     [](RepairVault& r) {
         // Skips the 4-byte length field and lands in the data of the second chunk. The length
         // still reads correctly and the first chunk is untouched.
         r.flip_byte(r.container_of(r.big), chunk_at(1) + 4 + 10);
         return finding("damaged_container", r.big, r.enc(r.big));
     },
     [](RepairVault& r) { r.extracts_first_chunk(); }},
    {"CutContainer",
     [](RepairVault& r) {
         // The length field of the second chunk is whole, but only 100 bytes follow it, fewer than
         // it announces.
         fs::resize_file(r.container_of(r.big), chunk_at(1) + 4 + 100);
         return finding("damaged_container", r.big, r.enc(r.big));
     },
     [](RepairVault& r) { r.extracts_first_chunk(); }},
    {"CutLengthField",
     [](RepairVault& r) {
         // Only 2 of the 4 length bytes are left. This must count as damage and not as the regular
         // end of the file after the first chunk.
         fs::resize_file(r.container_of(r.big), chunk_at(1) + 2);
         return finding("damaged_container", r.big, r.enc(r.big));
     },
     [](RepairVault& r) { r.extracts_first_chunk(); }},
    {"MissingContainer",
     [](RepairVault& r) {
         // The node stays in the index and now points to a file that is not there.
         fs::remove(r.container_of(r.small));
         return finding("missing_container", r.small, r.enc(r.small));
     },
     [](RepairVault& r) {
         // Makes the check after the repair mean something: if the name had not been found
         // beforehand, its absence later would prove nothing.
         ASSERT_TRUE(r.a_generation_holds("small.txt"));
         const RepairReport rep = remove_missing_entries(*r.state, {r.small});
         EXPECT_TRUE(rep.all_done());
         r.reload();
         EXPECT_FALSE(r.has_node(r.small));
         EXPECT_TRUE(r.has_node(r.big));
         // A removal: neither generation names the file any more.
         EXPECT_FALSE(r.a_generation_holds("small.txt"));
         EXPECT_EQ(r.findings(), std::vector<std::string>{});
     }},
    {"OrphanPng", [](RepairVault& r) { return orphan_row(r, bytes_text(kTinyPng, sizeof kTinyPng)); },
     [](RepairVault& r) { r.brings_back("recovered-1.png", sizeof kTinyPng); }},
    {"OrphanJpeg", [](RepairVault& r) { return orphan_row(r, bytes_text(kTinyJpeg, sizeof kTinyJpeg)); },
     [](RepairVault& r) { r.brings_back("recovered-1.jpeg", sizeof kTinyJpeg); }},
    {"OrphanText", [](RepairVault& r) { return orphan_row(r, "Shopping list:\nmilk\nbread\n"); },
     [](RepairVault& r) { r.brings_back("recovered-1.txt", 26); }},
    {"OrphanOfUnknownType", [](RepairVault& r) { return orphan_row(r, pattern(5000, 9)); },
     [](RepairVault& r) { r.brings_back("recovered-1", 5000); }},
    {"SharedContainer",
     [](RepairVault& r) {
         // A second node for the container of `small`. The check names the node added later, so
         // the expected finding carries the id of the copy and not that of `small`.
         const std::string id =
             r.add_node(file_node(random_uuid(), "copy.txt", "", r.enc(r.small), "13 B", std::nullopt));
         r.orphan_name = id;
         return finding("shared_container", id, r.enc(r.small));
     },
     [](RepairVault& r) {
         // Reported only: its container is there, so no entry of it goes.
         const RepairReport rep = remove_missing_entries(*r.state, {r.orphan_name, r.small});
         // Both nodes were asked for and both must be refused. Removing entries is only for
         // containers that are gone, and here either node still leads to readable content.
         EXPECT_EQ(rep.done_count(), 0u);
         EXPECT_FALSE(rep.index_changed);
         EXPECT_TRUE(r.has_node(r.orphan_name));
         EXPECT_TRUE(r.has_node(r.small));
         EXPECT_EQ(r.unseal(r.container_of(r.small)), "a small text\n");
     }},
    {"LostParent",
     [](RepairVault& r) {
         // A fresh random id, which belongs to no node.
         r.set_parent(r.small, random_uuid());
         return finding("lost_parent", r.small, "");
     },
     [](RepairVault& r) { r.moves_to_root({r.small}); }},
    {"ParentIsAFile",
     [](RepairVault& r) {
         // This parent exists but is a file, which the check reports as a different issue from a
         // parent that does not exist.
         r.set_parent(r.small, r.big);
         return finding("parent_not_folder", r.small, "");
     },
     [](RepairVault& r) { r.moves_to_root({r.small}); }},
    {"TwoNodeCycle",
     [](RepairVault& r) {
         // Made in this order, so that the check names g first.
         const std::string g = r.add_folder_node("g", "");
         const std::string h = r.add_folder_node("h", g);
         // Now g is in h and h is in g, so neither can be reached from the top. The check still
         // reports the loop once, by its first node.
         r.set_parent(g, h);
         r.orphan_name = g;
         return finding("parent_cycle", g, "");
     },
     [](RepairVault& r) {
         // Moving g alone opens the loop, so h needs no move of its own and keeps its place.
         const std::string g = r.orphan_name;
         r.moves_to_root({g});
         EXPECT_EQ(r.state->children_of(g).size(), 1u);  // h stays inside g
     }},
    {"LeftoverTemporaryFile",
     [](RepairVault& r) {
         // The form of a temporary file: a dot, the name of the file being replaced, a random id
         // and .tmp. The half-written content does not matter, as a leftover is known by its name.
         r.orphan_name = ".vault_index.enc." + random_uuid() + ".tmp";
         r.write(r.state->vault_dir / r.orphan_name, "half an index");
         return finding("crash_leftover", "", r.orphan_name);
     },
     [](RepairVault& r) {
         const RepairReport rep = remove_leftovers(*r.state, {r.orphan_name});
         EXPECT_TRUE(rep.all_done());
         EXPECT_FALSE(fs::exists(r.state->vault_dir / r.orphan_name));
         EXPECT_EQ(r.findings(), std::vector<std::string>{});
     }},
    {"SaltOf15Bytes",
     [](RepairVault& r) {
         // Differs from the expected SALT_SIZE in length only. The finding gives the file's name
         // in the place of the container.
         r.write(r.state->salt_file, std::string(15, 's'));
         return finding("bad_salt", "", "salt.bin");
     },
     [](RepairVault& r) {
         // Only reported: not a leftover, so never removed.
         const RepairReport rep = remove_leftovers(*r.state, {"salt.bin"});
         ASSERT_EQ(rep.items.size(), 1u);
         EXPECT_FALSE(rep.items[0].done);
         EXPECT_EQ(fs::file_size(r.state->salt_file), 15u);
     }},
};

TEST_P(DamageRepair, IsFoundAndRepaired) {
    const std::string expected = GetParam().damage(*this);
    // A failed assertion inside the damage step returns only from the helper it is in, so without
    // this the test would go on with a vault that was not damaged as planned.
    ASSERT_FALSE(HasFatalFailure());
    // Equality with a single line shows two things: the damage is found, and it causes no other
    // finding. It would also fail if the vault from SetUp() were not healthy to begin with.
    ASSERT_EQ(findings(), std::vector<std::string>{expected});
    GetParam().repair(*this);
}

INSTANTIATE_TEST_SUITE_P(Damages, DamageRepair, ::testing::ValuesIn(kRepairs),
                         [](const ::testing::TestParamInfo<RepairCase>& info) { return info.param.name; });

// ---- Each repair checks again at the time it acts ------------------------------

TEST_F(RepairVault, BringsBackOnlyWhatIsStillAWholeOrphanOfItsOwn) {
    // Only `good` and `second` are fit to be brought back. Each of the other names breaks one
    // condition: already listed, a second hard link, damaged content, no such file, a symbolic
    // link, not a container's name, or a path out of the folder.
    const std::string good = orphan("first");
    const std::string second = orphan("second");
    const std::string listed = orphan("listed since the check");
    add_node(file_node(random_uuid(), "listed", "", listed, "1 B", std::nullopt));
    const std::string linked = orphan("with a second name");
    fs::create_hard_link(state->vault_dir / linked, home / "second-name");
    const std::string damaged = orphan(pattern(3000, 3));
    // Byte 20 lies in the data of the first chunk, which starts at 8 + 4 = 12.
    flip_byte(state->vault_dir / damaged, 20);
    const std::string gone = random_uuid() + ".enc";
    const std::string link = random_uuid() + ".enc";
    fs::create_symlink(state->vault_dir / good, state->vault_dir / link);
    // A folder of that name inside another folder is not the one at the top.
    add_folder_node(kRecovered, folder);

    const std::vector<std::string> asked{good, listed,       linked,       damaged, gone,
                                         link, "master.key", "../" + good, second,  good};
    const RepairReport r = bring_back_orphans(*state, key, asked);
    // One item for each name asked, in the same order and with repeats kept, so a caller can match
    // results to requests by position.
    ASSERT_EQ(r.items.size(), asked.size());
    std::vector<std::string> done;
    for (const RepairItem& i : r.items) {
        if (i.done) done.push_back(i.subject + " " + i.name);
        // The detail is filled in for successes as well as for refusals.
        EXPECT_FALSE(i.detail.empty());
    }
    // The same container twice: the second finds it listed.
    EXPECT_EQ(done, (std::vector<std::string>{good + " recovered-1.txt", second + " recovered-2.txt"}));
    EXPECT_TRUE(r.index_saved);
    EXPECT_TRUE(fs::exists(state->vault_dir / damaged));  // never removed
    // The container refused for its second name keeps both of its names.
    EXPECT_EQ(fs::hard_link_count(state->vault_dir / linked), 2u);

    // Next time the folder at the top is reused and the next free number taken.
    const RepairReport more = bring_back_orphans(*state, key, {orphan("third")});
    ASSERT_EQ(more.items.size(), 1u);
    // Numbers 1 and 2 are taken by the nodes of the first run, so counting does not start again at
    // 1.
    EXPECT_EQ(more.items[0].name, "recovered-3.txt");
    reload();
    EXPECT_EQ(recovered_nodes().size(), 3u);
    std::size_t folders_at_top = 0;
    for (const Node& n : state->children_of(""))
        if (n.is_folder() && n.name == kRecovered) ++folders_at_top;
    // The folder of the same name made inside `folder` is not among the children of the top and so
    // is not counted. Exactly one must be there after two runs.
    EXPECT_EQ(folders_at_top, 1u);
}

TEST_F(RepairVault, NothingToMoveOrRemoveChangesNothing) {
    // The bytes of the file are kept so that the end of the test can tell whether the index was
    // written at all.
    const std::string before = read(state->index_file);
    // None of these needs a move: `big` has a real folder as its parent, `small` is already at the
    // top, and the last id is unknown.
    const RepairReport moved = move_to_root(*state, {big, small, "not-there"});
    EXPECT_EQ(moved.done_count(), 0u);
    EXPECT_FALSE(moved.index_changed);
    EXPECT_EQ(node(big).parent, folder);

    // A folder has no container, and that must not be taken for a missing one.
    const RepairReport removed = remove_missing_entries(*state, {big, folder, "not-there"});
    EXPECT_EQ(removed.done_count(), 0u);
    EXPECT_FALSE(removed.index_changed);
    EXPECT_EQ(read(state->index_file), before);  // not saved
    EXPECT_EQ(nodes().size(), 3u);
}

TEST_F(RepairVault, LeftoversGoOnlyByTheirNameAndNeverThroughALink) {
    const std::string copy = random_uuid() + ".tmp";  // a sealed copy on its way back
    write(state->vault_dir / copy, "sealed");
    const std::string link = ".master.key." + random_uuid() + ".tmp";
    fs::create_symlink(state->master_key_file, state->vault_dir / link);
    const std::string dir = ".salt.bin." + random_uuid() + ".tmp";
    fs::create_directory(state->vault_dir / dir);
    const std::string gone = ".vault_index.prev.enc." + random_uuid() + ".tmp";

    // The first four names have the form of a leftover, the last four do not. Among the first four
    // only the directory is refused. The name with no file counts as done, since what was asked
    // for already holds.
    const RepairReport r = remove_leftovers(
        *state, {copy, link, dir, gone, enc(small), "master.key", "vault_index.enc", "../x.tmp"});
    std::vector<bool> done;
    for (const RepairItem& i : r.items) done.push_back(i.done);
    EXPECT_EQ(done, (std::vector<bool>{true, true, false, true, false, false, false, false}));
    // symlink_status looks at the name itself and does not follow it. A plain exists() follows
    // links, so it would also report false for a link left behind whose target is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(state->vault_dir / copy)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(state->vault_dir / link)));
    EXPECT_EQ(fs::file_size(state->master_key_file), MASTER_KEY_FILE_SIZE);  // the link's target stays
    EXPECT_TRUE(fs::is_directory(state->vault_dir / dir));
    EXPECT_TRUE(fs::exists(container_of(small)));
    EXPECT_TRUE(fs::exists(state->index_file));
}

TEST_F(RepairVault, ReadablePartNeverOverwritesAndMakesNothingOfNothing) {
    // Taken names, one of them a link: neither is written through.
    write(home / "target", "untouched");
    // Takes the first name the extraction would choose. Writing through the link would change a
    // file outside the output folder, so the name must count as taken.
    fs::create_symlink(home / "target", out / "small (חלקי).txt");
    write(out / "small (חלקי) (2).txt", "mine");
    const PartialExtraction part = extract_readable_part(*state, key, small, out);
    // The count goes on past both taken names. The container of `small` is undamaged, yet its file
    // is marked as partial all the same.
    EXPECT_EQ(part.path, out / "small (חלקי) (3).txt");
    EXPECT_EQ(read(part.path), "a small text\n");
    EXPECT_EQ(read(home / "target"), "untouched");
    EXPECT_EQ(read(out / "small (חלקי) (2).txt"), "mine");

    // Not one chunk reads: no file at all.
    flip_byte(container_of(big), chunk_at(0) + 4 + 3);
    std::set<std::string> names_before;
    // Collected in a set, since a directory is listed in no fixed order.
    for (const auto& e : fs::directory_iterator(out)) names_before.insert(e.path().filename().string());
    const PartialExtraction none = extract_readable_part(*state, key, big, out);
    // An unreadable container is reported by an empty path and zero bytes, not by an exception. A
    // caller has to look at the path before using it.
    EXPECT_TRUE(none.path.empty());
    EXPECT_EQ(none.bytes, 0u);
    std::set<std::string> names_after;
    for (const auto& e : fs::directory_iterator(out)) names_after.insert(e.path().filename().string());
    EXPECT_EQ(names_after, names_before);

    // A name without an extension; a folder; a file whose container is gone.
    ASSERT_TRUE(state->rename(small, "notes"));
    // With no extension to keep at the end, the mark is simply added to the name. This has to run
    // before the container of `small` is removed below.
    EXPECT_EQ(extract_readable_part(*state, key, small, out).path, out / "notes (חלקי)");
    EXPECT_THROW(extract_readable_part(*state, key, folder, out), std::runtime_error);
    fs::remove(container_of(small));
    // A container that is gone throws, unlike one that is there but gives no readable chunk.
    EXPECT_THROW(extract_readable_part(*state, key, small, out), std::runtime_error);
}

}  // namespace
}  // namespace calcvault
