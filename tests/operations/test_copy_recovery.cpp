#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "operations/copy_recovery.h"
#include "ops_fixture.h"
#include "platform/platform.h"
#include "support/failing_calls.h"
#include "vault/sealed_reader.h"

namespace calcvault::testing {
namespace {

using namespace std::chrono_literals;

// A stored file "notes.txt" and a folder that copies are left in, as the
// program's own copies folder.
class CopyRecoveryTest : public VaultFixture {
protected:
    void SetUp() override {
        VaultFixture::SetUp();
        file_id = add_file_node("notes.txt", "", "version 2 (last week)\n");
        state->save_index();
        copies = state->temp_dir;
    }

    std::string stored() const { return unseal(container_of(file_id)); }

    // A fresh vault for the next case of a table.
    void fresh() {
        TearDown();
        SetUp();
    }

    // The stored file's container is sealed again with new content, as a
    // seal-back from another copy would.
    void change_stored(const std::string& content) {
        const fs::path other = copies / "other-copy.txt";
        write(other, content);
        ASSERT_EQ(seal_copy_back(*state, file_id, other).outcome, SealBack::Outcome::sealed);
        fs::remove(other);
    }

    // A copy left in the copies folder, made from the container as it is now.
    LeftFile left_copy(const std::string& content, std::chrono::seconds age = 0s) {
        const fs::path p = copies / "0123456789abcdef0123456789abcdef.txt";
        write(p, content);
        if (age != 0s) fs::last_write_time(p, fs::file_time_type::clock::now() - age);
        return LeftFile{p, file_id, platform::file_stamp(container_of(file_id))};
    }


    bool recovered_folder_exists() const {
        for (const Node& n : nodes())
            if (n.is_folder() && n.name == std::string(kRecoveredFolderName)) return true;
        return false;
    }

    std::string file_id;
    fs::path copies;
};

// A kept copy never replaces a version of its file that it has not seen:
// when both changed, the newer stays the file and the older goes to the
// recovery folder under the file's name.
TEST_F(CopyRecoveryTest, AKeptCopyNeverReplacesAFileThatChangedSinceItWasMade) {
    const struct {
        const char* what;
        bool stored_changes;
        std::chrono::seconds copy_age;  // how long ago the copy was last written
        std::string expected_file;
        std::map<std::string, std::string> expected_recovered;
        bool both_kept;
    } cases[] = {
        {"the file unchanged since: the copy's change is sealed in", false, 0s, "version 2 (edited)\n", {}, false},
        {"the file changed later than the copy: the copy goes beside it",
         true,
         7 * 24 * 3600s,
         "version 3 (today)\n",
         {{"notes.txt", "version 2 (edited)\n"}},
         true},
        {"the copy changed later than the file: the stored version goes beside it",
         true,
         0s,
         "version 2 (edited)\n",
         {{"notes.txt", "version 3 (today)\n"}},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        LeftFile left = left_copy("version 2 (edited)\n", c.copy_age);
        if (c.stored_changes) {
            std::this_thread::sleep_for(20ms);
            change_stored("version 3 (today)\n");
            if (c.copy_age == 0s)  // edited after that change
                fs::last_write_time(left.path, fs::file_time_type::clock::now() + 1h);
        }
        const BroughtBack brought = bring_back(*state, {left}, {copies});
        EXPECT_TRUE(brought.still_left.empty());
        EXPECT_TRUE(brought.recovery.failed.empty());
        EXPECT_EQ(stored(), c.expected_file);
        EXPECT_EQ(recovered(), c.expected_recovered);
        EXPECT_EQ(brought.recovery.both_kept, c.both_kept ? std::vector<std::string>{"notes.txt"}
                                                          : std::vector<std::string>{});
        EXPECT_EQ(brought.recovery.sealed_back,
                  c.both_kept ? std::vector<std::string>{} : std::vector<std::string>{"notes.txt"});
        EXPECT_FALSE(fs::exists(left.path));
        // What the user sees is what the disk holds.
        for (const Node& n : saved_nodes())
            if (n.is_file()) {
                EXPECT_NO_THROW(unseal(container_of(n.id))) << n.name.value_or("");
            }
        EXPECT_EQ(saved_nodes().size(), nodes().size());
    }
}

// A kept copy newer than its changed file becomes the file through a new
// container, which only the index in memory names until it is saved: when
// that save fails, the copy stays (and is told), and the next recovery, with
// a disk that saves, takes it without a second version.
TEST_F(CopyRecoveryTest, ANewerKeptCopyStaysUntilTheIndexNamingItsContainerIsSaved) {
    LeftFile left = left_copy("version 2 (edited)\n");
    std::this_thread::sleep_for(20ms);
    change_stored("version 3 (today)\n");
    fs::last_write_time(left.path, fs::file_time_type::clock::now() + 1h);
    BroughtBack brought;
    {
        // No rename goes through: the index cannot be put in place.
        FailingCalls save_fails(platform::FileCall::rename, {0}, std::errc::no_space_on_device);
        brought = bring_back(*state, {left}, {copies});
    }
    EXPECT_EQ(read(left.path), "version 2 (edited)\n");
    ASSERT_EQ(brought.recovery.failed.size(), 1u);
    EXPECT_EQ(brought.recovery.failed[0].name, "notes.txt");
    ASSERT_EQ(brought.still_left.size(), 1u);
    EXPECT_TRUE(brought.recovery.both_kept.empty());

    const BroughtBack again = bring_back(*state, brought.still_left, {copies});
    EXPECT_TRUE(again.recovery.failed.empty());
    EXPECT_TRUE(again.still_left.empty());
    EXPECT_FALSE(fs::exists(left.path));
    EXPECT_EQ(stored(), "version 2 (edited)\n");
    EXPECT_EQ(recovered(), (std::map<std::string, std::string>{{"notes.txt", "version 3 (today)\n"}}));
    EXPECT_EQ(saved_nodes().size(), nodes().size());
}

// The viewer or a thumbnail reading the stored file holds its container
// open: a seal-back still replaces it (on Windows through the file layer's
// replacing rename), and the reader goes on reading the version it opened.
TEST_F(CopyRecoveryTest, ACopyIsSealedBackWhileItsContainerIsBeingRead) {
    SealedReader reader(container_of(file_id), state->dek_copy());
    const fs::path copy = copies / "0123456789abcdef0123456789abcdef.txt";
    write(copy, "version 3 (sealed while viewed)\n");
    EXPECT_EQ(seal_copy_back(*state, file_id, copy).outcome, SealBack::Outcome::sealed);
    EXPECT_EQ(stored(), "version 3 (sealed while viewed)\n");
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(reader.size()));
    ASSERT_EQ(reader.read(0, seen), seen.size());
    EXPECT_EQ(std::string(seen.begin(), seen.end()), "version 2 (last week)\n");
}

// Only files that the index now lists are counted as brought in, and the
// recovery folder is made only for them.
TEST_F(CopyRecoveryTest, OnlyWhatReallyCameInIsCounted) {
    const struct {
        const char* what;
        // Given the copies folder and the home folder.
        std::function<LeftFile(const fs::path&, const fs::path&)> make;
    } cases[] = {
        {"gone before it was brought back",
         [](const fs::path& copies, const fs::path&) { return LeftFile{copies / "gone.txt", {}}; }},
        {"a file with a second name",
         [](const fs::path& copies, const fs::path& home) {
             write(copies / "linked.txt", "x");
             fs::create_hard_link(copies / "linked.txt", home / "elsewhere.txt");
             return LeftFile{copies / "linked.txt", {}};
         }},
        {"a copy of a file no longer in the vault, gone meanwhile",
         [](const fs::path& copies, const fs::path&) {
             return LeftFile{copies / "abc.txt", "no-such-node", {}, "notes.txt"};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        const LeftFile f = c.make(copies, home);
        ::testing::internal::CaptureStdout();
        const BroughtBack brought = bring_back(*state, {f}, {copies});
        ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(brought.recovery.imported.empty());
        EXPECT_TRUE(brought.recovery.sealed_back.empty());
        ASSERT_EQ(brought.recovery.failed.size(), 1u);
        EXPECT_EQ(brought.still_left.size(), 1u);
        EXPECT_FALSE(recovered_folder_exists()) << "no empty recovery folder";
        EXPECT_EQ(saved_nodes().size(), 1u);
    }
}

// A copy whose file left the vault comes back under that file's name,
// numbered when the name is taken in the recovery folder.
TEST_F(CopyRecoveryTest, ACopyOfAFileThatLeftComesBackUnderItsName) {
    const std::string folder = add_folder_node(std::string(kRecoveredFolderName), "");
    add_file_node("notes.txt", folder, "an earlier one\n");
    state->save_index();
    write(copies / "aaaa.txt", "first\n");
    write(copies / "bbbb.txt", "second\n");
    const BroughtBack brought = bring_back(
        *state,
        {LeftFile{copies / "aaaa.txt", "gone-node", {}, "notes.txt"}, LeftFile{copies / "bbbb.txt", "", {}, "notes.txt"}},
        {copies});
    EXPECT_EQ(brought.recovery.imported, (std::vector<std::string>{"notes (2).txt", "notes (3).txt"}));
    EXPECT_EQ(recovered(), (std::map<std::string, std::string>{{"notes.txt", "an earlier one\n"},
                                                               {"notes (2).txt", "first\n"},
                                                               {"notes (3).txt", "second\n"}}));
    EXPECT_TRUE(fs::is_empty(copies));
}

}  // namespace
}  // namespace calcvault::testing
