// The vault's health check on a small vault made with the library: each kind
// of damage found and named exactly, a healthy vault reported whole, stopping
// between files, and nothing written anywhere while checking.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "crypto_test_util.h"
#include "platform/files.h"
#include "support/this_system.h"
#include "vault/health_check.h"
#include "vault/random.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::write_bytes;

constexpr std::uint64_t kChunk = CHUNK_SIZE;
// Besides the data, a chunk takes 4 bytes before it and 16 after, so the damages below can work
// out by sum where a chunk starts.
constexpr std::uint64_t kSealedChunk = 4 + kChunk + 16;  // a full chunk with its length field
// The big file: six chunks, so the check reads it in two windows of four.
constexpr std::uint64_t kBigSize = 5 * kChunk + 100;

// Every field a caller acts on, on one line (the free-text detail aside).
std::string show(const HealthFinding& f) {
    // Comparing text makes a failed test print the differing field. The detail is left out so that
    // rewording it breaks no expectation.
    std::string s = std::string(health_issue_name(f.issue)) + " node=" + f.node_id +
                    " container=" + f.container + " fault=" + std::string(container_fault_name(f.fault)) +
                    " chunk=" + std::to_string(f.failed_chunk) +
                    " readable_bytes=" + std::to_string(f.readable_bytes) +
                    " readable=" + (f.readable ? "yes" : "no") + " related=";
    // Ids keep the order they were reported in, so an expected finding must list them in that
    // order too.
    for (const auto& id : f.related_ids) s += id + ",";
    return s;
}

// Keeps the order of the findings: a test that expects several also fixes their order.
std::vector<std::string> shown(const std::vector<HealthFinding>& findings) {
    std::vector<std::string> out;
    for (const auto& f : findings) out.push_back(show(f));
    return out;
}

// For findings that are not about a container's content. Fault, chunk and readable fields stay at
// HealthFinding's defaults, and since show() prints them, the reported finding must have those
// values as well.
HealthFinding expect(HealthIssue issue, std::string node, std::string container) {
    HealthFinding f;
    f.issue = issue;
    f.node_id = std::move(node);
    f.container = std::move(container);
    return f;
}

HealthFinding expect_container(HealthIssue issue, std::string node, std::string container,
                               ContainerFault fault, std::uint64_t chunk, std::uint64_t readable_bytes) {
    HealthFinding f = expect(issue, std::move(node), std::move(container));
    f.fault = fault;
    f.failed_chunk = chunk;
    f.readable_bytes = readable_bytes;
    // Readable means no fault at all, not that some bytes could be read: a container with a second
    // hard link has readable_bytes=100 and still readable=no.
    f.readable = fault == ContainerFault::none;
    return f;
}

// Counts what the check reports; can ask it to stop after some files.
class CountingProgress : public HealthProgress {
public:
    // A negative count never asks to stop, 0 asks before the first file, and 1 asks once one file
    // is done.
    explicit CountingProgress(long stop_after = -1) : stop_after_(stop_after) {}
    void set_totals(std::uint64_t files, std::uint64_t bytes) override {
        total_files = files;
        total_bytes = bytes;
    }
    void add_bytes(std::uint64_t bytes) override { bytes_done += bytes; }
    void file_done() override { ++files_done; }
    bool stop_requested() const override {
        return stop_after_ >= 0 && files_done.load() >= static_cast<std::uint64_t>(stop_after_);
    }

    // Atomic because the check works on several files at once and its threads report to the same
    // object.
    std::atomic<std::uint64_t> total_files{0}, total_bytes{0}, bytes_done{0}, files_done{0};

private:
    long stop_after_;
};

// A vault of one folder and three files: `small` at the top, `big` (six
// chunks) in the folder, `empty` (a container of its nonce alone).
class HealthVault : public ::testing::Test {
public:
    // The folder must exist before the salt and key files are written into it, and `folder` needs
    // its id before `big` can be put inside. The index is saved last so that the one on disk names
    // these four nodes.
    void SetUp() override {
        state.create_vault_dir();
        state.setup_secure_temp();
        // Salt and master key file are pattern bytes of the right length with no tie to `key`. A
        // vault made this way still counts as healthy, so their content plays no part in the
        // check.
        write_bytes(state.salt_file, pattern_bytes(SALT_SIZE, 2));
        write_bytes(state.master_key_file, pattern_bytes(MASTER_KEY_FILE_SIZE, 3));
        state.set_dek(SecureBytes(key.begin(), key.end()));
        folder = state.add_folder("תיקייה", "");
        small = add_file("small.txt", "", pattern_bytes(100, 4));
        big = add_file("big.bin", folder, pattern_bytes(kBigSize, 5));
        empty = add_file("empty", "", {});
        state.save_index();
    }

    // Seals the content and then adds the node that names it. The node's id and the container's
    // name are two separate random values, so enc() has to look the name up. The index is not
    // saved here; a caller that needs it on disk saves it.
    std::string add_file(const std::string& name, const std::string& parent, const Bytes& plain) {
        const std::string id = random_uuid();
        const std::string enc = random_uuid() + ".enc";
        seal_from_memory(key, plain, state.vault_dir / enc);
        state.add_node(
            file_node(id, name, parent, enc, human_readable_size(plain.size()), "/home/u/" + name));
        return id;
    }

    // The id must be that of an existing node with a container name: neither dereference is
    // checked, so a folder's id must not be passed.
    std::string enc(const std::string& id) const { return *state.find(id)->enc_file; }
    fs::path container(const std::string& id) const { return state.vault_dir / enc(id); }

    // Flipping one bit is sure to change the byte and keeps the file's length, so the damage shows
    // in the content alone. An offset past the end fails the test, but ends this helper and not
    // its caller.
    void flip_byte(const fs::path& path, std::uint64_t at) {
        Bytes b = read_bytes(path);
        ASSERT_LT(at, b.size());
        b[at] ^= 0x40;
        write_bytes(path, b);
    }
    // Takes any text as the parent, which lets a case name an unknown id, a file, or the node
    // itself.
    void set_parent(const std::string& id, const std::string& parent) {
        ASSERT_TRUE(state.lock_index()->set(id, Field::parent, parent));
    }

    // Asks for the nodes anew at each call, so changes made to the state since SetUp are seen
    // without saving the index first.
    HealthReport check(HealthProgress* progress = nullptr) {
        return check_vault(state, key, state.nodes(), progress);
    }

    Bytes key = pattern_bytes(32, 1);
    testing::TempDir home;
    // Declared after `home`, whose path it is built from. Members are destroyed in reverse order,
    // so the state is gone before its folder is removed.
    VaultState state{home.path()};
    std::string folder, small, big, empty;
};

TEST_F(HealthVault, HealthyVaultReportsNothingAndCountsEveryFile) {
    CountingProgress progress;
    const HealthReport report = check(&progress);

    EXPECT_EQ(shown(report.findings), std::vector<std::string>{});
    EXPECT_TRUE(report.healthy());
    // The index has four nodes, but the folder has no container and is not counted.
    EXPECT_EQ(report.files_checked, 3u);
    EXPECT_EQ(report.files_whole, 3u);
    const std::uint64_t sealed =
        fs::file_size(container(small)) + fs::file_size(container(big)) + fs::file_size(container(empty));
    EXPECT_EQ(report.bytes_checked, sealed);
    EXPECT_EQ(progress.total_files.load(), 3u);
    EXPECT_EQ(progress.total_bytes.load(), sealed);
    EXPECT_EQ(progress.files_done.load(), 3u);
    // Three nonces of 8 bytes make 24: reported progress ends that far below total_bytes, while
    // bytes_checked includes them. The empty file adds no bytes here, yet still counts as a file
    // done.
    EXPECT_EQ(progress.bytes_done.load() + 3 * 8, sealed);  // all but the nonces, told as they are read
}

TEST_F(HealthVault, ThePreviousIndexIsPartOfAHealthyVault) {
    // SetUp saved once, so this is the second save. The file it leaves beside the index must be
    // neither called an orphan nor counted among the files checked.
    state.save_index();  // the first save's index becomes the previous one
    ASSERT_TRUE(fs::exists(state.previous_index_file));
    const HealthReport report = check();
    EXPECT_EQ(shown(report.findings), std::vector<std::string>{});
    EXPECT_EQ(report.files_checked, 3u);
}

// ---- Each damage, found and named exactly ------------------------------------

struct DamageCase {
    // Also becomes part of the test's name, where GoogleTest takes letters, digits and underscores
    // only and wants no name twice.
    const char* name;
    // Damages the vault and gives the one finding it must cause.
    std::function<HealthFinding(HealthVault&)> damage;
};

// Rows are shown by name in test output.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Each case gets a new vault from SetUp, so one damage cannot show up in the next case.
class HealthDamage : public HealthVault, public ::testing::WithParamInterface<DamageCase> {};

// Each helper that takes a vault makes one damage and returns the finding that must follow. They
// and the lambdas below stand outside the fixture, which is why its members are public.
struct Rows {
    // Offsets in the big container: chunk i starts at 8 + i * kSealedChunk.
    static std::uint64_t chunk_at(std::uint64_t i) { return 8 + i * kSealedChunk; }

    static HealthFinding flip_in_chunk(HealthVault& v, std::uint64_t i) {
        HealthVault& r = v;
        // The 4 steps over the length field and the 10 goes into the sealed data, so the chunk
        // keeps its length but fails its tag. The i chunks before it stay readable: i = 5 gives 5
        // * kChunk bytes. Chunks 1 and 5 lie in the first and the second window of the read.
        r.flip_byte(r.container(r.big), chunk_at(i) + 4 + 10);
        return expect_container(HealthIssue::damaged_container, r.big, r.enc(r.big),
                                ContainerFault::failed_tag, i, i * kChunk);
    }
    // `size` must fall inside chunk 1, since the expected finding is fixed at that chunk with one
    // full chunk readable before it.
    static HealthFinding cut_big(HealthVault& v, std::uint64_t size, ContainerFault fault) {
        HealthVault& r = v;
        fs::resize_file(r.container(r.big), size);
        return expect_container(HealthIssue::damaged_container, r.big, r.enc(r.big), fault, 1, kChunk);
    }
    static HealthFinding orphan(HealthVault& v, bool damaged) {
        HealthVault& r = v;
        const std::string name = random_uuid() + ".enc";
        // Sealed with the vault's own key but named by no node, so the finding has no node id and
        // can still say whether the content is readable.
        seal_from_memory(r.key, pattern_bytes(3000, 6), r.state.vault_dir / name);
        // Offset 19: past the 8-byte nonce and the 4-byte length field, inside the first chunk's
        // data, so nothing before it is readable.
        if (damaged) r.flip_byte(r.state.vault_dir / name, 8 + 4 + 7);
        return damaged
                   ? expect_container(HealthIssue::orphan_container, "", name, ContainerFault::failed_tag, 0,
                                      0)
                   : expect_container(HealthIssue::orphan_container, "", name, ContainerFault::none, 0, 3000);
    }
    static HealthFinding file_named(HealthVault& v, std::optional<std::string> enc_file, HealthIssue issue) {
        HealthVault& r = v;
        Node n = file_node(random_uuid(), "x", "", "", "1 B", std::nullopt);
        // Set on the finished node so that a case can also give no name at all, which differs from
        // an empty one. Both must lead to the same issue, with an empty container in the finding.
        n.enc_file = enc_file;
        r.state.add_node(n);
        return expect(issue, n.id, issue == HealthIssue::no_container_name ? "" : enc_file.value_or(""));
    }
};

const DamageCase kDamages[] = {
    {"FlippedByteInSecondChunk", [](HealthVault& v) { return Rows::flip_in_chunk(v, 1); }},
    {"FlippedByteInSixthChunk", [](HealthVault& v) { return Rows::flip_in_chunk(v, 5); }},
    {"CutInsideAChunk",
     [](HealthVault& v) { return Rows::cut_big(v, Rows::chunk_at(1) + 4 + 100, ContainerFault::cut_chunk); }},
    {"CutInsideALengthField",
     [](HealthVault& v) {
         // Two of the four length bytes remain, so the chunk's size cannot be known. The case
         // above keeps the whole field and 100 bytes after it, which is a different fault.
         return Rows::cut_big(v, Rows::chunk_at(1) + 2, ContainerFault::cut_length_field);
     }},
    {"LengthFieldNoSealingWrites",
     [](HealthVault& v) {
         HealthVault& r = v;
         Bytes b = read_bytes(r.container(r.big));
         // Four 0xFF bytes give the same number in either byte order. The chunk's data is
         // untouched, so the field itself must be what is reported.
         for (int i = 0; i < 4; ++i) b[Rows::chunk_at(1) + i] = 0xFF;
         write_bytes(r.container(r.big), b);
         return expect_container(HealthIssue::damaged_container, r.big, r.enc(r.big),
                                 ContainerFault::bad_length_field, 1, kChunk);
     }},
    {"CutInsideTheNonce",
     [](HealthVault& v) {
         HealthVault& r = v;
         // This container is its 8-byte nonce and nothing else; 5 bytes leave that incomplete,
         // before any chunk.
         fs::resize_file(r.container(r.empty), 5);
         return expect_container(HealthIssue::damaged_container, r.empty, r.enc(r.empty),
                                 ContainerFault::cut_nonce, 0, 0);
     }},
    {"MissingContainer",
     [](HealthVault& v) {
         HealthVault& r = v;
         fs::remove(r.container(r.small));
         return expect(HealthIssue::missing_container, r.small, r.enc(r.small));
     }},
    {"ContainerIsASymbolicLink",
     [](HealthVault& v) {
         HealthVault& r = v;
         fs::remove(r.container(r.small));
         // The link leads to a whole container under the same key, yet nothing may be read through
         // it: 0 readable bytes are expected. Where no link can be made the case is marked
         // skipped, but the lambda still runs on and returns.
         testing::symlink_or_skip(r.container(r.big), r.container(r.small));
         return expect_container(HealthIssue::damaged_container, r.small, r.enc(r.small),
                                 ContainerFault::symbolic_link, 0, 0);
     }},
    {"ContainerWithASecondLink",
     [](HealthVault& v) {
         HealthVault& r = v;
         // The second name is put outside the vault folder; inside, it would be a file no node
         // names and cause a finding of its own.
         fs::create_hard_link(r.container(r.small), r.home / "elsewhere");
         // Its content is read all the same: all 100 bytes are there.
         return expect_container(HealthIssue::damaged_container, r.small, r.enc(r.small),
                                 ContainerFault::several_links, 0, 100);
     }},
    {"ContainerIsAFolder",
     [](HealthVault& v) {
         HealthVault& r = v;
         fs::remove(r.container(r.small));
         fs::create_directory(r.container(r.small));
         return expect_container(HealthIssue::damaged_container, r.small, r.enc(r.small),
                                 ContainerFault::not_regular_file, 0, 0);
     }},
    {"ReadableOrphan", [](HealthVault& v) { return Rows::orphan(v, false); }},
    {"DamagedOrphan", [](HealthVault& v) { return Rows::orphan(v, true); }},
    {"SharedContainer",
     [](HealthVault& v) {
         HealthVault& r = v;
         // The new node takes the name `small` already has. The finding falls on the newcomer and
         // lists `small` as related, with no second finding for `small` itself.
         HealthFinding f = Rows::file_named(v, r.enc(r.small), HealthIssue::shared_container);
         f.related_ids = {r.small};
         return f;
     }},
    {"LostParent",
     [](HealthVault& v) {
         HealthVault& r = v;
         // No node has this fresh id. The container is still whole, so the finding names none.
         r.set_parent(r.small, random_uuid());
         return expect(HealthIssue::lost_parent, r.small, "");
     }},
    {"ParentIsAFile",
     [](HealthVault& v) {
         HealthVault& r = v;
         r.set_parent(r.small, r.empty);
         return expect(HealthIssue::parent_not_folder, r.small, "");
     }},
    {"TwoFolderCycle",
     [](HealthVault& v) {
         HealthVault& r = v;
         const std::string g = r.state.add_folder("g", "");
         const std::string h = r.state.add_folder("h", g);
         r.state.add_folder("inside the cycle", h);  // lost with it, not a cycle of its own
         // The loop can be closed only once both folders exist, because h needs g's id when it is
         // made. Following parents then goes from g to h and back to g, which must give one
         // finding for the loop and not one per folder.
         r.set_parent(g, h);
         HealthFinding f = expect(HealthIssue::parent_cycle, g, "");
         f.related_ids = {g, h};
         return f;
     }},
    {"FolderItsOwnParent",
     [](HealthVault& v) {
         HealthVault& r = v;
         // The shortest loop, a single folder, which is listed as its own one related id.
         r.set_parent(r.folder, r.folder);
         HealthFinding f = expect(HealthIssue::parent_cycle, r.folder, "");
         f.related_ids = {r.folder};
         return f;
     }},
    {"FileWithoutContainerName",
     [](HealthVault& v) { return Rows::file_named(v, std::nullopt, HealthIssue::no_container_name); }},
    {"FileWithEmptyContainerName",
     [](HealthVault& v) { return Rows::file_named(v, "", HealthIssue::no_container_name); }},
    {"ContainerNameLeavesTheFolder",
     [](HealthVault& v) {
         HealthVault& r = v;
         // A readable container there must not be read as if it were the vault's.
         seal_from_memory(r.key, pattern_bytes(10, 7), r.home / "outside.enc");
         // The name is joined to the vault folder, so ".." leads to the file just sealed in
         // `home`. The finding must come from the name, whatever lies there.
         return Rows::file_named(v, "../outside.enc", HealthIssue::unsafe_container_name);
     }},
    {"AbsoluteContainerName",
     [](HealthVault& v) {
         HealthVault& r = v;
         // Joining a folder with an absolute path gives the absolute path alone, so this name
         // would open the container of `small`. It must be reported as unsafe rather than shared.
         return Rows::file_named(v, platform::path_to_utf8(r.container(r.small)), HealthIssue::unsafe_container_name);
     }},
    {"ContainerNameIsTheIndex",
     [](HealthVault& v) {
         // This name has no folder part and the file is in the vault, so looking for separators or
         // ".." would not be enough to refuse it.
         return Rows::file_named(v, "vault_index.enc", HealthIssue::unsafe_container_name);
     }},
    {"LeftoverTemporaryFile",
     [](HealthVault& v) {
         HealthVault& r = v;
         // A leftover is told by its name: a dot, the file being replaced, a random id and ".tmp".
         // The three bytes in it do not matter.
         const std::string name = ".vault_index.enc." + random_uuid() + ".tmp";
         write_bytes(r.state.vault_dir / name, Bytes{1, 2, 3});
         return expect(HealthIssue::crash_leftover, "", name);
     }},
    {"LeftoverOfThePreviousIndex",
     [](HealthVault& v) {
         HealthVault& r = v;
         const std::string name = ".vault_index.prev.enc." + random_uuid() + ".tmp";
         write_bytes(r.state.vault_dir / name, Bytes{1, 2, 3});
         return expect(HealthIssue::crash_leftover, "", name);
     }},
    {"ContainerNameIsThePreviousIndex",
     [](HealthVault& v) {
         return Rows::file_named(v, "vault_index.prev.enc", HealthIssue::unsafe_container_name);
     }},
    {"SaltOf15Bytes",
     [](HealthVault& v) {
         HealthVault& r = v;
         // Of the same kind as the bytes SetUp writes, so the length is the one thing wrong. The
         // master key case below works alike.
         write_bytes(r.state.salt_file, pattern_bytes(15));
         return expect(HealthIssue::bad_salt, "", "salt.bin");
     }},
    {"MasterKeyOf61Bytes",
     [](HealthVault& v) {
         HealthVault& r = v;
         write_bytes(r.state.master_key_file, pattern_bytes(61));
         return expect(HealthIssue::bad_master_key, "", "master.key");
     }},
    {"MissingSalt",
     [](HealthVault& v) {
         HealthVault& r = v;
         // A missing salt gives the same issue as one of the wrong length.
         fs::remove(r.state.salt_file);
         return expect(HealthIssue::bad_salt, "", "salt.bin");
     }},
};

TEST_P(HealthDamage, IsFoundAndNamed) {
    const HealthFinding expected = GetParam().damage(*this);
    // A skip or a failed assertion inside the damage ends only the helper it is in, so both are
    // asked about here before the check runs on a vault that was not damaged as planned.
    if (IsSkipped()) return;
    ASSERT_FALSE(HasFatalFailure());
    const HealthReport report = check();
    EXPECT_EQ(shown(report.findings), std::vector<std::string>{show(expected)});
    EXPECT_FALSE(report.healthy());
    EXPECT_FALSE(report.cancelled);
    // Stops here unless there is exactly one finding, as the next line reads the first.
    ASSERT_EQ(report.findings.size(), 1u);
    // show() leaves the detail out, so this is the one place where it is required, whatever its
    // wording.
    EXPECT_FALSE(report.findings[0].detail.empty());
}

INSTANTIATE_TEST_SUITE_P(Damages, HealthDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<DamageCase>& info) { return info.param.name; });

// A damaged container's readable bytes are exactly the plaintext unsealing
// gives back before it stops, and the check counts it as checked, not whole.
TEST_F(HealthVault, ReadableBytesAreWhatUnsealingGivesBack) {
    // Hits chunk 3, the last of the first window of four, so chunks 0 to 2 are readable: 3 *
    // kChunk bytes.
    flip_byte(container(big), 8 + 3 * kSealedChunk + 4 + 1);
    const ContainerCheck c = check_container(key, container(big));
    EXPECT_EQ(c.fault, ContainerFault::failed_tag);
    EXPECT_EQ(c.failed_chunk, 3u);
    // Unsealing throws at the bad chunk but leaves what it had written in `out`, which gives an
    // independent measure for the check's count.
    EXPECT_THROW(stream_decrypt(key, container(big), home / "out"), SealedStreamError);
    EXPECT_EQ(c.readable_bytes, fs::file_size(home / "out"));
    const Bytes plain = pattern_bytes(kBigSize, 5);
    EXPECT_EQ(read_bytes(home / "out"), Bytes(plain.begin(), plain.begin() + 3 * kChunk));

    const HealthReport report = check();
    EXPECT_EQ(report.files_checked, 3u);
    EXPECT_EQ(report.files_whole, 2u);
}

TEST_F(HealthVault, AnotherKeyFailsTheFirstChunkOfEveryContainer) {
    const Bytes other = pattern_bytes(32, 99);
    const HealthReport report = check_vault(state, other, state.nodes(), nullptr);
    // Expected in the order the files were added in SetUp.
    EXPECT_EQ(shown(report.findings),
              (std::vector<std::string>{
                  show(expect_container(HealthIssue::damaged_container, small, enc(small),
                                        ContainerFault::failed_tag, 0, 0)),
                  show(expect_container(HealthIssue::damaged_container, big, enc(big),
                                        ContainerFault::failed_tag, 0, 0)),
              }));  // the empty file has no chunk to fail
    // A key of 31 bytes is a caller's mistake, told by an exception and not as damage to the
    // vault.
    EXPECT_THROW(check_vault(state, Bytes(31, 1), state.nodes(), nullptr), std::invalid_argument);
}

// ---- Stopping, and leaving the disk as it was -----------------------------------

TEST_F(HealthVault, StopsBetweenFiles) {
    // With the three from SetUp this makes 23 files.
    for (int i = 0; i < 20; ++i) add_file("f" + std::to_string(i), "", pattern_bytes(5000, 10 + i));

    CountingProgress before_any(0);
    const HealthReport none = check(&before_any);
    EXPECT_TRUE(none.cancelled);
    EXPECT_FALSE(none.healthy());
    EXPECT_EQ(none.files_checked, 0u);
    EXPECT_EQ(none.bytes_checked, 0u);
    EXPECT_EQ(before_any.files_done.load(), 0u);
    // The totals are told before the first question whether to stop, so they are complete even
    // when no file is read.
    EXPECT_EQ(before_any.total_files.load(), 23u);

    CountingProgress after_one(1);
    const HealthReport some = check(&after_one);
    EXPECT_TRUE(some.cancelled);
    // Each thread finishes the file in hand and takes no other.
    const std::uint64_t threads = std::max(1u, std::thread::hardware_concurrency());
    // The stop is asked for once one file is done, so at least one is counted. The upper limit is
    // one file per thread; hardware_concurrency() may return 0, which is taken as 1.
    EXPECT_GE(some.files_checked, 1u);
    EXPECT_LE(some.files_checked, threads);
    EXPECT_EQ(some.files_checked, after_one.files_done.load());
    // A file that was begun is read to its end, so a stop leaves none half checked or called
    // damaged.
    EXPECT_EQ(some.files_whole, some.files_checked);
    EXPECT_EQ(shown(some.findings), std::vector<std::string>{});  // nothing unread is called missing
}

struct Entry {
    std::string path;
    std::uintmax_t size;
    std::int64_t mtime_ns;
    // Compares path, size and time together, so a rewrite with the same length still shows.
    bool operator==(const Entry&) const = default;
};

std::vector<Entry> tree(const fs::path& dir) {
    std::vector<Entry> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::error_code ec;
        const auto info = platform::info_of(e.path(), ec);
        // The function returns a value, so an ASSERT, which returns nothing, would not compile. A
        // file without information fails the test and is listed with zeros.
        EXPECT_TRUE(info.has_value()) << e.path() << ": " << ec.message();
        out.push_back(Entry{e.path().lexically_relative(dir).string(),
                            info ? static_cast<std::uintmax_t>(info->size) : 0, info ? info->mtime_ns : 0});
    }
    // The folder walk has no fixed order; sorted by path, two listings can be compared directly.
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return out;
}

TEST_F(HealthVault, WritesNothingAnywhere) {
    // Damages on every path: a failing chunk, a cut file, an orphan, a leftover.
    flip_byte(container(big), 8 + kSealedChunk + 4 + 10);
    // The 50 bytes left hold the nonce, the length field and 38 bytes of a longer chunk.
    fs::resize_file(container(small), 50);
    seal_from_memory(key, pattern_bytes(70000, 8), state.vault_dir / (random_uuid() + ".enc"));
    write_bytes(state.vault_dir / (random_uuid() + ".tmp"), Bytes{1});
    // A file in the temporary folder is not among the four findings below; it is there to show
    // that the check leaves it alone too.
    write_bytes(state.temp_dir / "opened.txt", Bytes{2});
    // Times included: a file made and removed again changes its folder's.
    const auto home_before = tree(home.path());

    const HealthReport report = check();
    // One finding for each of the first four damages, which proves those paths were really taken
    // before the folders are compared.
    EXPECT_EQ(report.findings.size(), 4u);
    EXPECT_EQ(tree(home.path()), home_before);
}

}  // namespace
}  // namespace calcvault
