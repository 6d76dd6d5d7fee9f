// The vault folder as the program finds it after a crash, and saves whose
// last step, flushing the folder, fails; who may enter it.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "crypto_test_util.h"
#include "support/obey_file_modes.h"
#include "support/this_system.h"
#include "vault/random.h"
#include "vault/vault_index.h"
#include "vault/atomic_file.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::names_in;
using testing::read_bytes;
using testing::write_bytes;

class VaultFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        state.create_vault_dir();
        state.setup_secure_temp();
        state.set_dek(SecureBytes(32, 5));
        state.save_index();
    }

    testing::TempDir home;
    VaultState state{home.path()};
};

TEST_F(VaultFolderTest, CrashLeftoversGoAndNothingElse) {
    const std::string u = random_uuid();
    std::string upper = u;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    const Bytes key = testing::pattern_bytes(60);
    write_bytes(state.master_key_file, key);
    write_bytes(state.salt_file, testing::pattern_bytes(16));
    write_bytes(state.vault_dir / (u + ".enc"), Bytes{1});
    // A crash between linking a new key store into place and removing its
    // temporary name leaves a second link to the live "master.key".
    fs::create_hard_link(state.master_key_file, state.vault_dir / (".master.key." + random_uuid() + ".tmp"));
    const std::vector<std::string> leftovers = {
        ".salt.bin." + random_uuid() + ".tmp",
        ".vault_index.enc." + random_uuid() + ".tmp",
        random_uuid() + ".tmp",
    };
    for (const auto& name : leftovers) write_bytes(state.vault_dir / name, Bytes{9});
    const std::vector<std::string> kept = {
        "notes.tmp",
        ".master.key.tmp",
        upper + ".tmp",
        ".other." + u + ".tmp",
        ".master.key." + u + ".tmp.enc",
        "x" + u + ".tmp",
    };
    for (const auto& name : kept) write_bytes(state.vault_dir / name, Bytes{8});
    const std::string folder = random_uuid() + ".tmp";  // no crash of ours leaves a folder
    fs::create_directory(state.vault_dir / folder);

    state.remove_crash_leftovers();

    std::vector<std::string> expected = kept;
    for (const char* name : {"SecureTemp", "master.key", "salt.bin", "vault_index.enc"})
        expected.push_back(name);
    expected.push_back(u + ".enc");
    expected.push_back(folder);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(state.vault_dir), expected);
    EXPECT_EQ(read_bytes(state.master_key_file), key);
}

// The index renamed into place is saved, whatever the flush of the folder
// afterwards says (here it cannot open the folder: no read permission).
// The new index is in place but its folder cannot be flushed: the save
// fails (a power cut may undo it), the index in place is the new one, and the
// next save, on a folder that flushes again, succeeds and keeps it.
TEST_F(VaultFolderTest, IndexSaveFailsWhenTheFolderCannotBeFlushedAfterTheRename) {
    if (testing::kWindows) GTEST_SKIP() << testing::kNeedsFileModes << "; nor does it flush folders";
    { state.add_node(folder_node(random_uuid(), "kept", "")); }
    fs::permissions(state.vault_dir, fs::perms::owner_write | fs::perms::owner_exec);
    {
        testing::ObeyFileModes obey;
        ASSERT_TRUE(obey.active());
        EXPECT_THROW(state.save_index(), NotDurable);
    }
    fs::permissions(state.vault_dir, fs::perms::owner_all);
    const VaultIndex saved = load_index_file(state.index_file, state.dek_copy());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ((*saved.begin()).name(), std::optional<std::string_view>("kept"));
    state.add_node(folder_node(random_uuid(), "later", ""));
    EXPECT_NO_THROW(state.save_index());
    EXPECT_EQ(load_index_file(state.index_file, state.dek_copy()).size(), 2u);
    EXPECT_EQ(load_index_file(state.previous_index_file, state.dek_copy()).size(), 1u);
}

// ---- Who may enter it ------------------------------------------------------

struct FolderModeCase {
    const char* name;
    // Puts what the case finds at ".calc_vault_data" under `home`; the folder
    // whose mode is then looked at.
    std::function<fs::path(const fs::path& home)> arrange;
    fs::perms expected;
    bool needs_root = false;  // to give a folder to another user
};

void PrintTo(const FolderModeCase& c, std::ostream* os) { *os << c.name; }

std::string octal(fs::perms perms) {
    const auto bits = static_cast<unsigned>(perms & fs::perms::mask);
    std::string text;
    for (int shift = 9; shift >= 0; shift -= 3) text += static_cast<char>('0' + ((bits >> shift) & 7));
    return text;
}

fs::path open_folder(const fs::path& path) {
    fs::create_directory(path);
    fs::permissions(path, fs::perms(0755));
    return path;
}

const FolderModeCase kFolderModes[] = {
    {"MadeAnew", [](const fs::path& home) { return home / ".calc_vault_data"; }, fs::perms::owner_all},
    {"FoundOpenToEveryone", [](const fs::path& home) { return open_folder(home / ".calc_vault_data"); },
     fs::perms::owner_all},
    // A link at the name is used as before, and what it leads to keeps its mode.
    {"ALinkToAFolderOpenToEveryone",
     [](const fs::path& home) {
         const fs::path target = open_folder(home / "elsewhere");
         fs::create_directory_symlink(target, home / ".calc_vault_data");
         return target;
     },
     fs::perms(0755)},
    {"SomeoneElsesFolder",
     [](const fs::path& home) {
         const fs::path folder = open_folder(home / ".calc_vault_data");
#if !defined(_WIN32)
         if (::chown(folder.c_str(), 65534, 65534) != 0) ADD_FAILURE() << "cannot give the folder away";
#endif
         return folder;
     },
     fs::perms(0755), true},
};

class VaultFolderModes : public ::testing::TestWithParam<FolderModeCase> {};

TEST_P(VaultFolderModes, AreTheUsersOwnOnlyButThroughALinkOrForSomeoneElse) {
    if (testing::kWindows) GTEST_SKIP() << testing::kNeedsFileModes;
    const FolderModeCase& c = GetParam();
    if (c.needs_root && !testing::running_as_root())
        GTEST_SKIP() << "only root gives a folder to another user";
#if !defined(_WIN32)
    const mode_t saved_mask = ::umask(022);  // the usual one, which leaves a new folder 0755
#endif
    testing::TempDir home;
    const fs::path folder = c.arrange(home.path());
    VaultState state(home.path());
    EXPECT_NO_THROW(state.create_vault_dir());
#if !defined(_WIN32)
    ::umask(saved_mask);
#endif
    ASSERT_TRUE(fs::is_directory(state.vault_dir));
    EXPECT_EQ(octal(fs::status(folder).permissions()), octal(c.expected));
}

INSTANTIATE_TEST_SUITE_P(VaultFolder, VaultFolderModes, ::testing::ValuesIn(kFolderModes),
                         [](const ::testing::TestParamInfo<FolderModeCase>& info) {
                             return info.param.name;
                         });

#if defined(_WIN32)

// A leading dot hides nothing from Explorer: on Windows the vault folder is
// hidden when it is made, and a start hides one that is not (its other
// attributes kept).
TEST(VaultFolderHidden, IsHiddenWhenMadeAndAtEachStart) {
    auto attributes = [](const fs::path& p) { return ::GetFileAttributesW(p.c_str()); };
    testing::TempDir home;
    VaultState state(home.path());
    state.create_vault_dir();
    ASSERT_NE(attributes(state.vault_dir), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes(state.vault_dir) & FILE_ATTRIBUTE_HIDDEN);

    // Unhidden meanwhile (an attribute of another kind set instead).
    ASSERT_TRUE(::SetFileAttributesW(state.vault_dir.c_str(), FILE_ATTRIBUTE_SYSTEM));
    ASSERT_FALSE(attributes(state.vault_dir) & FILE_ATTRIBUTE_HIDDEN);
    state.create_vault_dir();  // the next start
    EXPECT_TRUE(attributes(state.vault_dir) & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_TRUE(attributes(state.vault_dir) & FILE_ATTRIBUTE_SYSTEM);
}

#endif

}  // namespace
}  // namespace calcvault
