// What the file layer and the system calls do on Windows alone: the names
// Windows' programs cannot use, the forms a path may come in, the read-only
// attribute, and the few calls only Windows has.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "platform/files.h"
#include "platform/platform.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;

// Each test works in a folder of its own under the system's temporary folder, so names and
// attributes left by one test never meet another's. The random number keeps separate runs apart.
class WindowsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("calcvault-windows-" + std::to_string(rd()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        // The overload with an error code does not throw for a file that cannot be deleted.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The stream is a temporary, closed at the end of the statement: the text is on file and no
    // handle is left open to get in the way of a later rename or removal. Binary mode keeps the
    // byte count equal to the text's length.
    static void put(const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    static DWORD attributes(const fs::path& path) { return ::GetFileAttributesW(path.c_str()); }

    fs::path dir;
};

TEST_F(WindowsFiles, RefusesNamesWindowsProgramsCannotUse) {
    std::error_code ec;
    const platform::Folder folder = platform::Folder::open(dir, ec);
    ASSERT_TRUE(folder.is_open()) << ec.message();
    // One name for each rule: a separator, a stream's colon, a last dot or space, and device names
    // in any case, with extensions or a space before the dot. The escaped bytes are the UTF-8
    // forms of superscript one and three, which count as port digits.
    for (const char* name : {"a\\b", "file.txt:stream", "ends in a dot.", "ends in a space ", "CON",
                             "nul.txt", "Com1", "lpt9.tar.gz", "AUX .txt", "CONIN$", "conout$.txt",
                             "COM\xC2\xB9", "lpt\xC2\xB3.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(folder.make_folder(name, 0700, ec));
        EXPECT_EQ(ec, std::errc::invalid_argument) << ec.message();
    }
    // Near misses that must stay usable: a device name counts only as the whole stem before the
    // first dot, and zero is no port digit.
    for (const char* name : {"CONSOLE", "com0", "nul-and-more", ".hidden", "a.b"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(folder.make_folder(name, 0700, ec)) << ec.message();
    }
}

TEST_F(WindowsFiles, TakesRelativePathsForwardSlashesAndTheLongForm) {
    put(dir / "file.txt", "text");
    std::error_code ec;
    const fs::path before = fs::current_path();
    // The current folder belongs to the whole process. It is put back before the first ASSERT,
    // which would leave the test at once, and because Windows does not delete a folder that is a
    // process's current one.
    fs::current_path(dir);
    // No folder "sub" exists, so the path works only if "sub/.." is folded away as text.
    const auto relative = platform::info_of(fs::path("sub/../file.txt"), ec);
    fs::current_path(before);
    ASSERT_TRUE(relative) << ec.message();
    EXPECT_EQ(relative->size, 4);

    // After this prefix Windows takes the path as it stands, without resolving dots or turning
    // slashes, so it has to be absolute already.
    const std::wstring long_form = L"\\\\?\\" + fs::absolute(dir / "file.txt").wstring();
    const auto verbatim = platform::info_of(fs::path(long_form), ec);
    ASSERT_TRUE(verbatim) << ec.message();
    EXPECT_TRUE(verbatim->same_file(*relative));
}

// POSIX lets the folder alone decide whether a name goes: a read-only file is
// removed or replaced like any other.
TEST_F(WindowsFiles, RemovesAndReplacesReadOnlyFiles) {
    put(dir / "removed", "r");
    put(dir / "replaced", "old");
    put(dir / "new", "new");
    // Only the file to remove and the target of the rename are read-only; Windows by itself
    // refuses to delete or replace such files.
    for (const char* name : {"removed", "replaced"})
        ASSERT_TRUE(::SetFileAttributesW((dir / name).c_str(), FILE_ATTRIBUTE_READONLY));
    std::error_code ec;
    EXPECT_TRUE(platform::remove_file(dir / "removed", ec)) << ec.message();
    EXPECT_TRUE(platform::rename(dir / "new", dir / "replaced", ec)) << ec.message();
    EXPECT_FALSE(fs::exists(dir / "removed"));
    std::ifstream in(dir / "replaced");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "new");
}

// The opened copies' probe: a copy renamed onto its own name is released;
// a program holding it without letting others delete it keeps the rename
// from happening.
TEST_F(WindowsFiles, RenamesAFileOntoItselfUnlessAProgramHoldsIt) {
    put(dir / "copy.docx", "document");
    std::error_code ec;
    // Leaving out FILE_SHARE_DELETE is what blocks the rename, since renaming needs delete access
    // to the file.
    const HANDLE held = ::CreateFileW((dir / "copy.docx").c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // EXPECT rather than ASSERT, so that a failure still reaches CloseHandle and the folder can be
    // removed.
    EXPECT_FALSE(platform::rename(dir / "copy.docx", dir / "copy.docx", ec));
    EXPECT_EQ(ec, std::errc::device_or_resource_busy) << ec.message();
    ::CloseHandle(held);
    EXPECT_TRUE(platform::rename(dir / "copy.docx", dir / "copy.docx", ec)) << ec.message();
    std::ifstream in(dir / "copy.docx");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "document");
}

TEST_F(WindowsFiles, HidesTheSecureFolder) {
    fs::create_directory(dir / "SecureTemp");
    platform::hide_folder(dir / "SecureTemp");
    const DWORD a = attributes(dir / "SecureTemp");
    EXPECT_NE(a & FILE_ATTRIBUTE_HIDDEN, 0u);
    EXPECT_NE(a & FILE_ATTRIBUTE_SYSTEM, 0u);
    // (Not content-indexed too, set by the same call: Wine keeps no such
    // attribute to look at.)
    EXPECT_NE(a & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(WindowsFiles, StampsAFileWithItsIdentityAndTimes) {
    put(dir / "file.txt", "text");
    const auto stamp = platform::file_stamp(dir / "file.txt");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->size, 4u);
    EXPECT_GT(stamp->mtime_ns, 0);
    EXPECT_GT(stamp->ctime_ns, 0);
    EXPECT_NE(stamp->inode, 0u);
    // A folder and a missing path both give no stamp, so the result alone does not tell them
    // apart.
    EXPECT_FALSE(platform::file_stamp(dir));
    EXPECT_FALSE(platform::file_stamp(dir / "missing"));
}

TEST(WindowsSystem, NamesTheUserBySecurityIdentifier) {
    const std::string identity = platform::user_identity();
    // Searching backwards from position 0 can match only at the start, so 0 means the text begins
    // with "S-1-"; anything else gives npos.
    EXPECT_EQ(identity.rfind("S-1-", 0), 0u) << identity;
    EXPECT_EQ(identity, platform::user_identity());
}

TEST(WindowsSystem, HasNoneOfTheLinuxOnlyFacilities) {
    EXPECT_FALSE(platform::memory_backed_user_folder());
    EXPECT_FALSE(platform::private_runtime_dir());
    // The result is an optional bool, and this tests whether it holds an answer: "no writer" would
    // fail here, only "not known" passes.
    EXPECT_FALSE(platform::open_for_writing(fs::temp_directory_path()));
    EXPECT_EQ(platform::watch_termination_signals(), -1);
    EXPECT_FALSE(platform::use_private_session_bus_where_none());
    EXPECT_FALSE(platform::FolderWatch(fs::temp_directory_path()).active());
}

}  // namespace
}  // namespace calcvault
