// The file layer against the system itself, the same cases on POSIX and on
// Windows: what each call does, the error each failure reports, and what a
// file held open by someone else allows (being renamed, replaced or removed
// meanwhile), which Windows grants only to handles that share deletion.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/files.h"
#include "platform/platform.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Access;
using platform::Create;
using platform::EntryType;
using platform::File;
using platform::Folder;
using platform::OpenOptions;

// A path from UTF-8 text (a std::string path is in the local code page on
// Windows).
fs::path u8path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Sets the three choices that the tests vary and leaves every other field at its default. A test
// that needs another one, such as follow_links in the links test, sets it on the result.
OpenOptions options(Access access, Create create = Create::no, bool truncate = false) {
    OpenOptions o;
    o.access = access;
    o.create = create;
    o.truncate = truncate;
    return o;
}

// Gives 16 hexadecimal digits, one for each draw: a draw that leaves 10 when divided by 16 adds
// "a". That is enough that two runs at the same time do not meet in one folder, and the digits
// need no quoting on a command line.
std::string random_token() {
    std::random_device rd;
    std::string token;
    for (int i = 0; i < 16; ++i) token += "0123456789abcdef"[rd() % 16];
    return token;
}

// Gives each test a folder of its own under the system's temporary folder, and helpers of two
// kinds. Those on std::fstream reach files without the layer under test, so a fault in the layer
// cannot hide itself; the others go through the layer and report a failed open on the spot.
class FileLayer : public ::testing::Test {
protected:
    // The prefix and the token together must spell the same path that the lock holder builds from
    // its argument. A change to one side alone would leave the second process looking in a folder
    // that does not exist.
    void SetUp() override {
        token = random_token();
        dir = fs::temp_directory_path() / ("calcvault-files-" + token);
        fs::create_directories(dir);
    }
    // Runs after the test's body has returned, so the files and folders held in its local
    // variables are closed by then. The error code takes any failure, so a leftover folder does
    // not fail the test.
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Creates the file or replaces its whole content. The stream is a temporary, flushed and
    // closed at the end of the statement, so the next call finds the text in the file and no
    // handle open on it. Binary mode keeps Windows from changing line ends.
    static void put(const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    // A file that cannot be opened reads as an empty string. Comparing with "" therefore does not
    // show that a file exists; the tests use exists() to tell whether it is there.
    static std::string text_of(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The whole content through an open file, from its start.
    static std::string text_of(File& file) {
        // One read at offset 0, so it works wherever the file's position stands. The string is cut
        // to the count that came back: "hello" leaves 5 of the 4096 bytes. Content longer than
        // 4096 bytes would be cut short, so the tests keep to small files.
        std::string text(4096, '\0');
        std::error_code ec;
        text.resize(file.read_at(text.data(), text.size(), 0, ec));
        EXPECT_FALSE(ec) << ec.message();
        return text;
    }
    // Uses EXPECT because the ASSERT macros return without a value and do not compile in a
    // function that returns one. After a failure the caller goes on with a file that is not open,
    // and its own checks then fail too.
    static File open_ok(const fs::path& path, const OpenOptions& o) {
        std::error_code ec;
        File f = File::open(path, o, ec);
        EXPECT_TRUE(f.is_open()) << path << ": " << ec.message();
        return f;
    }
    // Like open_ok: a failure is recorded here, and the caller still gets the folder, which is
    // then not open.
    static Folder folder_ok(const fs::path& path) {
        std::error_code ec;
        Folder f = Folder::open(path, ec);
        EXPECT_TRUE(f.is_open()) << path << ": " << ec.message();
        return f;
    }
    // Looks at the name itself and does not follow a link there, so a link whose target is missing
    // still counts as existing. Any error, not only a missing name, reads as false.
    static bool exists(const fs::path& path) {
        std::error_code ec;
        return platform::info_of(path, ec).has_value();
    }

    // Kept beside the folder because InstanceLock hands it to the second process, which works out
    // the folder from it.
    std::string token;
    fs::path dir;
};

// ---- Opening ----------------------------------------------------------------

TEST_F(FileLayer, OpensAsItsOptionsSayByPathAndInAFolder) {
    // One way to open and what must come of it. A content_after of nullptr means that no file may
    // be there afterwards, which differs from "", an empty file.
    struct Case {
        const char* what;
        bool exists;
        Create create;
        bool truncate;
        std::errc error;  // std::errc{} for none
        const char* content_after;
    };
    // The pairs differ in one choice at a time. Create::if_missing leaves "old text" alone unless
    // truncate is set too, and Create::exclusive must fail without touching what is there.
    const Case cases[] = {
        {"a missing file that must exist", false, Create::no, false, std::errc::no_such_file_or_directory,
         nullptr},
        {"a missing file created", false, Create::if_missing, false, std::errc{}, ""},
        {"an existing file opened as it is", true, Create::no, false, std::errc{}, "old text"},
        {"an existing file kept when created if missing", true, Create::if_missing, false, std::errc{},
         "old text"},
        {"an existing file emptied", true, Create::no, true, std::errc{}, ""},
        {"an existing file emptied when created if missing", true, Create::if_missing, true, std::errc{}, ""},
        {"an existing file created exclusively", true, Create::exclusive, false, std::errc::file_exists,
         "old text"},
    };
    std::error_code ec;
    const Folder folder = folder_ok(dir);
    for (const bool in_folder : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (in_folder ? ", in a folder" : ", by path"));
            const std::string name = "file.txt";
            const fs::path path = dir / name;
            // Clears away what the case before left, so that each starts from its own "exists".
            // Nothing being there is no error for this call.
            fs::remove(path, ec);
            if (c.exists) put(path, "old text");
            const OpenOptions o = options(Access::read_write, c.create, c.truncate);
            File f = in_folder ? File::open_in(folder, name, o, ec) : File::open(path, o, ec);
            if (c.error != std::errc{}) {
                EXPECT_FALSE(f.is_open());
                // Two error codes are equal only when both value and category match. The layer
                // must therefore report in the generic category; a raw system code with the same
                // meaning would fail here.
                EXPECT_EQ(ec, std::make_error_code(c.error)) << ec.message();
            } else {
                ASSERT_TRUE(f.is_open()) << ec.message();
                EXPECT_FALSE(ec);
            }
            // Done on both outcomes, so closing a file that never opened must do no harm. After a
            // successful open it lets go of the handle before the content is read by path.
            f.close();
            if (c.content_after != nullptr)
                EXPECT_EQ(text_of(path), c.content_after);
            else
                EXPECT_FALSE(exists(path));
        }
    }
}

// A folder opens for reading as a file, as POSIX opens it: what it is shows
// in its info, and a read fails; by path and in a folder alike.
TEST_F(FileLayer, AFolderOpensForReadingButReadsNothing) {
    fs::create_directory(dir / "folder");
    std::error_code ec;
    const Folder folder = folder_ok(dir);
    for (const bool in_folder : {false, true}) {
        SCOPED_TRACE(in_folder ? "in a folder" : "by path");
        File f = in_folder ? File::open_in(folder, "folder", options(Access::read), ec)
                           : File::open(dir / "folder", options(Access::read), ec);
        // The open itself must succeed: a caller learns that it has a folder from info(), not from
        // a failed open.
        ASSERT_TRUE(f.is_open()) << ec.message();
        const auto info = f.info(ec);
        ASSERT_TRUE(info.has_value()) << ec.message();
        EXPECT_TRUE(info->folder());
        char buf[16];
        // A count of 0 is also what the end of a file gives, so only the error code tells the two
        // apart. Both ways of reading must set it.
        EXPECT_EQ(f.read(buf, sizeof buf, ec), 0u);
        EXPECT_EQ(ec, std::errc::is_a_directory) << ec.message();
        EXPECT_EQ(f.read_at(buf, sizeof buf, 0, ec), 0u);
        EXPECT_EQ(ec, std::errc::is_a_directory) << ec.message();
    }
}

// Every failure reads the same on both systems.
TEST_F(FileLayer, ReportsEachFailureWithTheSameCodeOnBothSystems) {
    // The entries the cases run into: a file, a folder that has something in it and an empty one.
    // Every case must fail, so all three are still there, unchanged, after the loop.
    put(dir / "file.txt", "text");
    fs::create_directories(dir / "full" / "inner");
    fs::create_directory(dir / "empty");
    std::error_code ec;
    const Folder folder = folder_ok(dir);
    // One call that must fail, wrapped so that results of different kinds (an open file, an info,
    // a plain bool) all come down to one bool.
    struct Case {
        const char* what;
        std::function<bool(std::error_code&)> call;  // true when it did what it was asked
        std::errc expected;
    };
    // Some cases go by path and others through the open folder, so both sets of calls are held to
    // the same codes.
    const Case cases[] = {
        {"opening a file in a missing folder",
         [&](std::error_code& e) {
             return File::open(dir / "nowhere" / "x", options(Access::read), e).is_open();
         },
         std::errc::no_such_file_or_directory},
        {"opening a folder for writing",
         [&](std::error_code& e) { return File::open(dir / "empty", options(Access::write), e).is_open(); },
         std::errc::is_a_directory},
        {"opening a file as a folder",
         [&](std::error_code& e) { return Folder::open(dir / "file.txt", e).is_open(); },
         std::errc::not_a_directory},
        {"opening a file as a folder inside one",
         [&](std::error_code& e) { return Folder::open_in(folder, "file.txt", e).is_open(); },
         std::errc::not_a_directory},
        {"opening a missing folder",
         [&](std::error_code& e) { return Folder::open(dir / "nowhere", e).is_open(); },
         std::errc::no_such_file_or_directory},
        {"making a folder that exists",
         [&](std::error_code& e) { return folder.make_folder("empty", 0700, e); }, std::errc::file_exists},
        {"making a folder where a file is",
         [&](std::error_code& e) { return platform::make_folder(dir / "file.txt", 0700, e); },
         std::errc::file_exists},
        {"removing a folder that is not empty",
         [&](std::error_code& e) { return folder.remove_folder("full", e); }, std::errc::directory_not_empty},
        {"removing a file as a folder",
         [&](std::error_code& e) { return platform::remove_folder(dir / "file.txt", e); },
         std::errc::not_a_directory},
        {"removing a folder as a file", [&](std::error_code& e) { return folder.remove("empty", e); },
         std::errc::is_a_directory},
        {"removing a missing file",
         [&](std::error_code& e) { return platform::remove_file(dir / "missing", e); },
         std::errc::no_such_file_or_directory},
        {"renaming a missing file",
         [&](std::error_code& e) { return folder.rename("missing", folder, "other", e); },
         std::errc::no_such_file_or_directory},
        {"linking to a name that exists",
         [&](std::error_code& e) { return folder.link("file.txt", folder, "empty", e); },
         std::errc::file_exists},
        {"telling what a missing name is",
         [&](std::error_code& e) { return folder.info_of("missing", e).has_value(); },
         std::errc::no_such_file_or_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a call that failed and forgot to set its code could pass on the code left
        // by the case before.
        ec.clear();
        EXPECT_FALSE(c.call(ec));
        EXPECT_EQ(ec, std::make_error_code(c.expected)) << ec.message();
    }
    // A failed call must also have changed nothing: the file keeps its text and both folders are
    // still there.
    EXPECT_EQ(text_of(dir / "file.txt"), "text");
    EXPECT_TRUE(fs::is_directory(dir / "full" / "inner"));
    EXPECT_TRUE(fs::is_directory(dir / "empty"));
}

// A name inside a folder is one name: never a path that leaves the folder
// or passes through another one.
TEST_F(FileLayer, RefusesNamesThatAreNotOneName) {
    fs::create_directory(dir / "sub");
    put(dir / "sub" / "x", "text");
    std::error_code ec;
    const Folder folder = folder_ok(dir / "sub");
    // "../sub/x" leads to a file that does exist, so only a check of the name itself can refuse
    // it. "inner/x" has no folder to pass through, yet the answer must be invalid_argument and not
    // that something is missing.
    for (const std::string name : {"", ".", "..", "../sub/x", "inner/x"}) {
        SCOPED_TRACE("name \"" + name + "\"");
        // The call stands in the argument, so it has run and set ec before this body looks at it.
        // Clearing ec at the end keeps one refusal from vouching for the next call.
        const auto refused = [&](bool done) {
            EXPECT_FALSE(done);
            EXPECT_EQ(ec, std::errc::invalid_argument) << ec.message();
            ec.clear();
        };
        refused(File::open_in(folder, name, options(Access::read), ec).is_open());
        // With Create::if_missing, a name that slipped through could make a new file instead of
        // failing for want of one.
        refused(File::open_in(folder, name, options(Access::write, Create::if_missing), ec).is_open());
        refused(Folder::open_in(folder, name, ec).is_open());
        refused(folder.info_of(name, ec).has_value());
        refused(folder.make_folder(name, 0700, ec));
        refused(folder.remove(name, ec));
        refused(folder.remove_folder(name, ec));
        // Here the source "x" is valid and only the new name is bad, so the refusal must come from
        // the check of the target. The text read after the loop shows that "x" was neither moved
        // nor removed.
        refused(folder.rename("x", folder, name, ec));
        refused(folder.link("x", folder, name, ec));
    }
    EXPECT_EQ(text_of(dir / "sub" / "x"), "text");
}

// ---- Reading and writing -------------------------------------------------------

TEST_F(FileLayer, ReadsAndWritesAtItsPositionOrAtAnOffsetWithoutMovingIt) {
    std::error_code ec;
    File f = open_ok(dir / "data.bin", options(Access::read_write, Create::exclusive));
    ASSERT_TRUE(f.write_all("hello world", 11, ec)) << ec.message();
    // Writing moved the position to 11, the end; without going back the first read would find
    // nothing.
    ASSERT_TRUE(f.seek(0, ec)) << ec.message();

    char buf[16] = {};
    EXPECT_EQ(f.read(buf, 5, ec), 5u);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // At an offset: the position stays after "hello".
    EXPECT_EQ(f.read_at(buf, 5, 6, ec), 5u);
    EXPECT_EQ(std::string(buf, 5), "world");
    // The length comes before the offset, so this writes no bytes at offset 0: an empty write
    // succeeds and changes nothing. The next line writes one byte at offset 6, which makes the
    // text "hello World".
    ASSERT_TRUE(f.write_all_at("J", 0, 0, ec));
    ASSERT_TRUE(f.write_all_at("W", 1, 6, ec)) << ec.message();
    // Goes on from position 5, where the first read stopped, and gets " Wo". Had the calls with an
    // offset moved the position, this would read something else.
    EXPECT_EQ(f.read(buf, 3, ec), 3u);
    EXPECT_EQ(std::string(buf, 3), " Wo");

    // The end: short counts, then nothing, never an error.
    EXPECT_EQ(f.read_full(buf, sizeof buf, ec), 3u);
    EXPECT_FALSE(ec);
    EXPECT_EQ(f.read(buf, sizeof buf, ec), 0u);
    EXPECT_FALSE(ec);
    // Offset 100 lies far past the 11 bytes there are. That counts as the end of the file, not as
    // a bad argument.
    EXPECT_EQ(f.read_at(buf, sizeof buf, 100, ec), 0u);
    EXPECT_FALSE(ec);

    // Cuts "hello World" to "hello", which is what the duplicate and the path must both read at
    // the end.
    ASSERT_TRUE(f.truncate(5, ec)) << ec.message();
    auto info = f.info(ec);
    ASSERT_TRUE(info) << ec.message();
    EXPECT_EQ(info->size, 5);
    EXPECT_TRUE(info->regular());
    EXPECT_TRUE(f.sync_data(ec)) << ec.message();
    EXPECT_TRUE(f.sync_all(ec)) << ec.message();
    // Flushing the whole file system is not offered everywhere, so this call may fail, but only by
    // saying that it is not supported.
    if (!f.sync_file_system(ec)) {
        EXPECT_EQ(ec, std::errc::function_not_supported) << ec.message();
    }

    // A duplicate reads the same file after the first handle is closed.
    File copy = f.duplicate(ec);
    ASSERT_TRUE(copy.is_open()) << ec.message();
    EXPECT_TRUE(f.close(ec)) << ec.message();
    EXPECT_FALSE(f.is_open());
    // text_of reads at offset 0, so it does not matter where the position stood when the handle
    // was duplicated.
    EXPECT_EQ(text_of(copy), "hello");
    EXPECT_EQ(text_of(dir / "data.bin"), "hello");
}

// A file read with only the right to read its attributes is flushed all the
// same (the writer may have been another handle).
TEST_F(FileLayer, FlushesAFileOpenedOnlyForReading) {
    put(dir / "written.txt", "text");
    std::error_code ec;
    File f = open_ok(dir / "written.txt", options(Access::read));
    // The flush that Windows offers, FlushFileBuffers, wants a handle with write access, so
    // success through a file opened for reading is worth a test of its own.
    EXPECT_TRUE(f.sync_all(ec)) << ec.message();
    EXPECT_TRUE(f.sync_data(ec)) << ec.message();
}

// ---- Identity -------------------------------------------------------------------

TEST_F(FileLayer, TellsFilesApartByIdentityWhateverTheirNames) {
    put(dir / "a", "aaa");
    put(dir / "b", "bbb");
    std::error_code ec;
    File a1 = open_ok(dir / "a", options(Access::read));
    // Opened with neither the right to read nor to write, it must still tell its info, and the
    // same identity as the handle that can read.
    File a2 = open_ok(dir / "a", options(Access::none));
    const auto i1 = a1.info(ec), i2 = a2.info(ec);
    const auto by_path = platform::info_of(dir / "a", ec);
    const auto b = platform::info_of(dir / "b", ec);
    ASSERT_TRUE(i1 && i2 && by_path && b);
    EXPECT_TRUE(i1->same_file(*i2));
    EXPECT_TRUE(i1->same_file(*by_path));
    EXPECT_FALSE(i1->same_file(*b));
    EXPECT_EQ(i1->size, 3);
    EXPECT_EQ(i1->links, 1u);
    EXPECT_TRUE(i1->owned_by_user);
    EXPECT_GT(i1->mtime_ns, 0);

    // Renamed, it is still the same file; another one took its name.
    ASSERT_TRUE(platform::rename(dir / "a", dir / "c", ec)) << ec.message();
    // A new file now has the old name, while i1 was taken before the rename. It must match "c",
    // where its file went, and not "a", so identity cannot rest on the name.
    put(dir / "a", "new");
    EXPECT_TRUE(i1->same_file(platform::info_of(dir / "c", ec).value()));
    EXPECT_FALSE(i1->same_file(platform::info_of(dir / "a", ec).value()));

    const auto folder = platform::info_of(dir, ec);
    ASSERT_TRUE(folder) << ec.message();
    EXPECT_TRUE(folder->folder());
}

// Hard links: one file with two names, on the system's own drive.
TEST_F(FileLayer, GivesAFileMoreNamesWithoutEverReplacingOne) {
    put(dir / "original", "shared");
    put(dir / "taken", "someone else's");
    std::error_code ec;
    const Folder folder = folder_ok(dir);
    ASSERT_TRUE(platform::link(dir / "original", dir / "second", ec)) << ec.message();
    ASSERT_TRUE(folder.link("original", folder, "third", ec)) << ec.message();
    // A link never takes over a name in use, unlike a rename, which replaces the file there. The
    // failed call must also leave the other file's text alone.
    EXPECT_FALSE(folder.link("original", folder, "taken", ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(text_of(dir / "taken"), "someone else's");

    const auto original = platform::info_of(dir / "original", ec);
    ASSERT_TRUE(original);
    // The names are "original", "second" and "third"; the refused link to "taken" adds none.
    EXPECT_EQ(original->links, 3u);
    for (const char* name : {"second", "third"}) {
        const auto other = folder.info_of(name, ec);
        ASSERT_TRUE(other) << name;
        EXPECT_TRUE(other->same_file(*original)) << name;
        EXPECT_EQ(other->links, 3u);
    }
    // Written through one name, read through the others.
    {
        // Opened without truncating: six bytes written from the start cover the six of "shared"
        // exactly. The block closes the file before the other names are read.
        File f = open_ok(dir / "second", options(Access::write));
        ASSERT_TRUE(f.write_all("SHARED", 6, ec));
    }
    EXPECT_EQ(text_of(dir / "original"), "SHARED");
    EXPECT_EQ(text_of(dir / "third"), "SHARED");
    // One name removed, the others stay.
    ASSERT_TRUE(folder.remove("original", ec)) << ec.message();
    EXPECT_EQ(text_of(dir / "second"), "SHARED");
    // Removing "original" took the count from 3 to 2. The content stays as long as one name is
    // left.
    EXPECT_EQ(folder.info_of("third", ec).value().links, 2u);
}

// ---- Folders ---------------------------------------------------------------------

TEST_F(FileLayer, ListsMakesAndRemovesTheEntriesOfAFolder) {
    // Names beyond ASCII, one beyond the 16 bits of a UTF-16 unit.
    const std::string hebrew = "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xF0\x9F\x98\x80.txt";
    std::error_code ec;
    const Folder folder = folder_ok(dir);
    {
        // The name goes in as UTF-8 through the folder and is read back below through a path built
        // by u8path. Both must reach the same entry, so the layer's conversion of names has to
        // agree with the standard library's.
        File f = File::open_in(folder, hebrew, options(Access::write, Create::exclusive), ec);
        ASSERT_TRUE(f.is_open()) << ec.message();
        ASSERT_TRUE(f.write_all("text", 4, ec));
    }
    EXPECT_EQ(text_of(dir / u8path(hebrew)), "text");
    ASSERT_TRUE(folder.make_folder("inner", 0700, ec)) << ec.message();
    ASSERT_TRUE(platform::make_folder(dir / "inner" / "deeper", 0700, ec)) << ec.message();
    put(dir / "with space.bin", "");

    // A set, because a listing comes in no promised order. Comparing it whole also shows that
    // nothing extra is listed, such as "." or "..".
    std::set<std::pair<std::string, EntryType>> listed;
    for (const auto& e : folder.list(ec)) listed.insert({e.name, e.type});
    EXPECT_FALSE(ec) << ec.message();
    const std::set<std::pair<std::string, EntryType>> expected = {
        {hebrew, EntryType::regular}, {"inner", EntryType::folder}, {"with space.bin", EntryType::regular}};
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(folder.info_of(hebrew, ec).value().type, EntryType::regular);
    EXPECT_EQ(folder.info_of("inner", ec).value().type, EntryType::folder);

    // A folder opened inside another: names taken relative to it. (Closed
    // before it is removed: where the system lacks POSIX semantics a folder
    // still held stays until it is closed, under another name.)
    {
        const Folder inner = Folder::open_in(folder, "inner", ec);
        ASSERT_TRUE(inner.is_open()) << ec.message();
        EXPECT_EQ(inner.list(ec).size(), 1u);
        EXPECT_TRUE(inner.remove_folder("deeper", ec)) << ec.message();
        // An empty list is also what a failed listing could look like, so the error code is
        // checked right after it.
        EXPECT_TRUE(inner.list(ec).empty());
        EXPECT_FALSE(ec);
        EXPECT_TRUE(inner.sync(ec)) << ec.message();
    }
    EXPECT_TRUE(platform::sync_folder(dir, ec)) << ec.message();

    EXPECT_TRUE(folder.remove(hebrew, ec)) << ec.message();
    // Works only because "deeper" was removed and the handle on "inner" closed in the block above;
    // a folder with entries is refused.
    EXPECT_TRUE(folder.remove_folder("inner", ec)) << ec.message();
    EXPECT_TRUE(platform::remove_file(dir / "with space.bin", ec)) << ec.message();
    EXPECT_TRUE(folder.list(ec).empty());
    EXPECT_TRUE(platform::may_remove_names_in(dir));
}

// Moves a file over an existing one in four ways: by path or through open folders, within one
// folder or into another. Each round puts both files afresh, so no case leans on the one before.
TEST_F(FileLayer, RenamesWithinAndAcrossFoldersReplacingAFile) {
    fs::create_directory(dir / "other");
    std::error_code ec;
    const Folder here = folder_ok(dir);
    const Folder there = folder_ok(dir / "other");
    struct Case {
        const char* what;
        // Captures ec by reference, so the message printed on failure in the loop is that of this
        // very call.
        std::function<bool()> rename;
        fs::path result;
    };
    const Case cases[] = {
        {"by path in one folder", [&] { return platform::rename(dir / "new", dir / "old", ec); },
         dir / "old"},
        {"by path into another folder",
         [&] { return platform::rename(dir / "new", dir / "other" / "old", ec); }, dir / "other" / "old"},
        {"in one folder", [&] { return here.rename("new", here, "old", ec); }, dir / "old"},
        {"into another folder", [&] { return here.rename("new", there, "old", ec); }, dir / "other" / "old"},
    };
    // Onto its own name: nothing changes.
    put(dir / "same", "content");
    // Source and target are one file here. A rename that cleared the target away first would lose
    // the content.
    ASSERT_TRUE(platform::rename(dir / "same", dir / "same", ec)) << ec.message();
    ASSERT_TRUE(here.rename("same", here, "same", ec)) << ec.message();
    EXPECT_EQ(text_of(dir / "same"), "content");
    fs::remove(dir / "same");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put(dir / "new", "new content");
        put(c.result, "old content");
        ASSERT_TRUE(c.rename()) << ec.message();
        EXPECT_EQ(text_of(c.result), "new content");
        EXPECT_FALSE(exists(dir / "new"));
    }
}

// ---- Files held open by someone else ------------------------------------------

// The vault's atomic save: a new file written beside the old one and renamed
// over it, while a reader still holds the old one.
TEST_F(FileLayer, ReplacesAFileOpenForReadingWhoseReaderKeepsTheOldContent) {
    // Both rounds use the same names. The reader is local to the loop's body and closed at the end
    // of each round, so the second starts with no handle left on "index".
    std::error_code ec;
    const Folder folder = folder_ok(dir);
    for (const bool in_folder : {false, true}) {
        SCOPED_TRACE(in_folder ? "in a folder" : "by path");
        put(dir / "index", "old content");
        File reader = open_ok(dir / "index", options(Access::read));
        {
            // The new content is written, flushed and closed before the rename. In the other
            // order, a loss of power could leave the name leading to a file whose data never
            // reached the disk.
            File writer = open_ok(dir / "index.new", options(Access::write, Create::exclusive));
            ASSERT_TRUE(writer.write_all("new content", 11, ec));
            ASSERT_TRUE(writer.sync_all(ec)) << ec.message();
        }
        ASSERT_TRUE(in_folder ? folder.rename("index.new", folder, "index", ec)
                              : platform::rename(dir / "index.new", dir / "index", ec))
            << ec.message();
        // The open handle stays with the file it was opened on, while the name leads to the new
        // one. The check of identity below shows that these are two files, not one rewritten in
        // place.
        EXPECT_EQ(text_of(reader), "old content");
        EXPECT_EQ(text_of(dir / "index"), "new content");
        EXPECT_FALSE(reader.info(ec).value().same_file(platform::info_of(dir / "index", ec).value()));
    }
}

// On Windows a removed file can hold on to its name until its last handle closes, and creating a
// file of that name fails meanwhile. The exclusive create below works only if the name is free at
// once.
TEST_F(FileLayer, RemovesAFileOpenForReadingAndFreesItsNameAtOnce) {
    std::error_code ec;
    const Folder folder = folder_ok(dir);
    for (const bool in_folder : {false, true}) {
        SCOPED_TRACE(in_folder ? "in a folder" : "by path");
        put(dir / "copy.txt", "plaintext");
        File reader = open_ok(dir / "copy.txt", options(Access::read));
        ASSERT_TRUE(in_folder ? folder.remove("copy.txt", ec) : platform::remove_file(dir / "copy.txt", ec))
            << ec.message();
        EXPECT_FALSE(exists(dir / "copy.txt"));
        EXPECT_EQ(text_of(reader), "plaintext");
        // The name is free while the reader still holds the old file.
        File again = open_ok(dir / "copy.txt", options(Access::write, Create::exclusive));
        ASSERT_TRUE(again.write_all("other", 5, ec));
        again.close();
        EXPECT_EQ(text_of(reader), "plaintext");
        // Only now can the system drop the old file. The new one with the same name must come
        // through that, and the listing below would show the old one if it had merely been moved
        // aside.
        reader.close();
        EXPECT_EQ(text_of(dir / "copy.txt"), "other");
        EXPECT_TRUE(platform::remove_file(dir / "copy.txt", ec)) << ec.message();
        // Nothing else is left in the folder.
        EXPECT_TRUE(folder.list(ec).empty());
    }
}

// Checks two directions: a writer whose file is renamed under it goes on writing to that file, and
// a writer whose file is replaced does not touch the replacement.
TEST_F(FileLayer, RenamesAFileOpenForWritingAndReplacesOneOpenForWriting) {
    std::error_code ec;
    const Folder folder = folder_ok(dir);
    File writer = open_ok(dir / "draft", options(Access::write, Create::exclusive));
    ASSERT_TRUE(writer.write_all("first ", 6, ec));
    ASSERT_TRUE(folder.rename("draft", folder, "final", ec)) << ec.message();
    // Goes on at position 6 through the handle opened as "draft", so the text ends up whole under
    // the name "final".
    ASSERT_TRUE(writer.write_all("second", 6, ec));
    writer.close();
    EXPECT_EQ(text_of(dir / "final"), "first second");

    // The name's holder writes on into the file it has, not into the new one.
    File holder = open_ok(dir / "final", options(Access::read_write));
    put(dir / "replacement", "replacement");
    ASSERT_TRUE(folder.rename("replacement", folder, "final", ec)) << ec.message();
    // Writes over the first 5 of 12 bytes in the replaced file, which only this handle still
    // reaches. Read by name, "final" must show none of it.
    ASSERT_TRUE(holder.write_all_at("FIRST", 5, 0, ec));
    EXPECT_EQ(text_of(holder), "FIRST second");
    holder.close();
    EXPECT_EQ(text_of(dir / "final"), "replacement");
    std::vector<std::string> names;
    // Just "final" may be listed: "draft" and "replacement" were renamed away, and the replaced
    // file may leave no entry under another name.
    for (const auto& e : folder.list(ec)) names.push_back(e.name);
    EXPECT_EQ(names, std::vector<std::string>{"final"});
}

// The open file's own entry is made writable, and only that file: never
// what its name leads to now.
TEST_F(FileLayer, ReopensTheUsersOwnReadOnlyFileForWriting) {
    std::error_code ec;
    put(dir / "kept.txt", "read only");
    fs::permissions(dir / "kept.txt", fs::perms::owner_read, fs::perm_options::replace);
    {
        // Asks for no access at all, which a read-only file grants. The right to write is then
        // gained from this handle and not by opening the name again.
        File held = open_ok(dir / "kept.txt", options(Access::none));
        File writable = held.reopen_writable_own(ec);
        ASSERT_TRUE(writable.is_open()) << ec.message();
        ASSERT_TRUE(writable.write_all_at("READ", 4, 0, ec)) << ec.message();
    }
    EXPECT_EQ(text_of(dir / "kept.txt"), "READ only");

    // Its name now leads to another file: the one held is written (POSIX,
    // Windows) or none is (a system that reopens by name, as Wine does).
    fs::permissions(dir / "kept.txt", fs::perms::owner_read, fs::perm_options::replace);
    File held = open_ok(dir / "kept.txt", options(Access::none));
    // The held file moves away and another takes its name, so a reopening that went by name would
    // reach the wrong file.
    ASSERT_TRUE(platform::rename(dir / "kept.txt", dir / "moved.txt", ec)) << ec.message();
    put(dir / "kept.txt", "someone else's");
    File writable = held.reopen_writable_own(ec);
    if (writable.is_open()) {
        ASSERT_TRUE(writable.write_all_at("Read", 4, 0, ec)) << ec.message();
        writable.close();
        EXPECT_EQ(text_of(dir / "moved.txt"), "Read only");
    } else {
        EXPECT_TRUE(ec);
        EXPECT_EQ(text_of(dir / "moved.txt"), "READ only");
    }
    // Holds on both branches: whether or not the reopening worked, the file that has the name now
    // must be untouched.
    EXPECT_EQ(text_of(dir / "kept.txt"), "someone else's");
}

// ---- Paths beyond 260 characters --------------------------------------------

TEST_F(FileLayer, WorksOnPathsLongerThanTheOldWindowsLimit) {
    std::error_code ec;
    std::vector<fs::path> levels;
    fs::path deep = dir;
    // Makes six folders, "a" to "f", each inside the last. Each adds 60 characters and a
    // separator, 366 in all, which is past 260 wherever the temporary folder lies, while each
    // single name stays well within what file systems allow.
    for (char c = 'a'; c < 'g'; ++c) {
        deep /= std::string(60, c);
        ASSERT_TRUE(platform::make_folder(deep, 0700, ec)) << ec.message();
        levels.push_back(deep);
    }
    ASSERT_GT(deep.native().size(), 300u);

    {
        File f = open_ok(deep / "file.bin", options(Access::write, Create::exclusive));
        ASSERT_TRUE(f.write_all("deep", 4, ec)) << ec.message();
        ASSERT_TRUE(f.sync_all(ec)) << ec.message();
    }
    const auto info = platform::info_of(deep / "file.bin", ec);
    ASSERT_TRUE(info) << ec.message();
    EXPECT_EQ(info->size, 4);

    {
        // Held only inside this block: the folder must be closed before the loop below removes it.
        const Folder folder = folder_ok(deep);
        ASSERT_EQ(folder.list(ec).size(), 1u) << ec.message();
        ASSERT_TRUE(folder.rename("file.bin", folder, "renamed.bin", ec)) << ec.message();
        ASSERT_TRUE(platform::link(deep / "renamed.bin", deep / "linked.bin", ec)) << ec.message();
        {
            File f = File::open_in(folder, "linked.bin", options(Access::read), ec);
            ASSERT_TRUE(f.is_open()) << ec.message();
            EXPECT_EQ(text_of(f), "deep");
        }
        EXPECT_TRUE(folder.remove("renamed.bin", ec)) << ec.message();
        EXPECT_TRUE(platform::remove_file(deep / "linked.bin", ec)) << ec.message();
    }
    // Goes from the deepest folder up, because a folder that still has an entry is not removed.
    for (auto it = levels.rbegin(); it != levels.rend(); ++it)
        EXPECT_TRUE(platform::remove_folder(*it, ec)) << ec.message();
    EXPECT_TRUE(folder_ok(dir).list(ec).empty());
}

// ---- Links -------------------------------------------------------------------

TEST_F(FileLayer, NeverFollowsALinkAtTheLastNameUnlessAsked) {
    put(dir / "target.txt", "target");
    fs::create_directory(dir / "target-folder");
    std::error_code ec;
    fs::create_symlink(dir / "target.txt", dir / "link", ec);
    // Windows lets a user make symbolic links only with a certain right or setting, so failing to
    // make the first one skips the test. The links after it are made with calls that throw.
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    fs::create_symlink(dir / "missing.txt", dir / "dangling");
    fs::create_directory_symlink(dir / "target-folder", dir / "folder-link");
    const Folder folder = folder_ok(dir);

    // The second set of options would do visible harm if a link were followed: it would empty
    // target.txt through "link" and create missing.txt through "dangling". The two checks after
    // the loop look for exactly that.
    for (const auto& o : {options(Access::read), options(Access::write, Create::if_missing, true)}) {
        EXPECT_FALSE(File::open(dir / "link", o, ec).is_open());
        EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels) << ec.message();
        EXPECT_FALSE(File::open_in(folder, "dangling", o, ec).is_open());
        EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels) << ec.message();
    }
    EXPECT_FALSE(exists(dir / "missing.txt"));
    EXPECT_EQ(text_of(dir / "target.txt"), "target");
    OpenOptions follow = options(Access::read);
    // The same link that was refused above opens once the caller asks for it, and leads to the
    // target's content.
    follow.follow_links = true;
    File followed = open_ok(dir / "link", follow);
    EXPECT_EQ(text_of(followed), "target");

    EXPECT_EQ(platform::info_of(dir / "link", ec).value().type, EntryType::link);
    // The last argument asks to follow the link, so the answer is about target.txt. Without it,
    // the line above gets the type of the link itself.
    EXPECT_EQ(platform::info_of(dir / "link", ec, true).value().type, EntryType::regular);
    EXPECT_EQ(folder.info_of("folder-link", ec).value().type, EntryType::link);
    // A link to a folder is refused as a link, with the same code as for files, and not as
    // something that is no folder. Opening by path can be told to follow it, as the third call
    // shows.
    EXPECT_FALSE(Folder::open(dir / "folder-link", ec).is_open());
    EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
    EXPECT_TRUE(Folder::open(dir / "folder-link", ec, true).is_open());
    EXPECT_FALSE(Folder::open_in(folder, "folder-link", ec).is_open());
    EXPECT_EQ(ec, std::errc::too_many_symbolic_link_levels);
    for (const auto& e : folder.list(ec))
        if (e.name == "link" || e.name == "dangling") {
            EXPECT_EQ(e.type, EntryType::link) << e.name;
        }

    // Removing acts on the link and never on what it leads to. Even a link to a folder goes by
    // remove() and not by remove_folder(), and both targets are still there afterwards.
    EXPECT_TRUE(folder.remove("link", ec)) << ec.message();
    EXPECT_TRUE(folder.remove("folder-link", ec)) << ec.message();
    EXPECT_EQ(text_of(dir / "target.txt"), "target");
    EXPECT_TRUE(fs::is_directory(dir / "target-folder"));
}

// ---- The instance lock ----------------------------------------------------------

// The program's lock held by a second process (lock_holder_main.cpp), started
// through the system's shell with this test's token.
class InstanceLock : public FileLayer {
protected:
    // The program's path is made absolute and quoted, since it may have spaces in it;
    // make_preferred gives it the separators that the Windows shell expects.
    std::string holder_command() const {
        const fs::path exe = fs::absolute(fs::path(CALCVAULT_LOCK_HOLDER)).make_preferred();
        return "\"" + exe.string() + "\" " + token;
    }
    // Waits for the holder's word: "held", "refused" or "error".
    std::string holder_says() const {
        // Looks 6000 times with 10 ms between, so for a minute at least. If no word comes it
        // returns "nothing", which matches no expected answer, so the test fails instead of
        // hanging.
        for (int i = 0; i < 6000; ++i) {
            for (const char* word : {"held", "refused", "error"})
                if (fs::exists(dir / word)) return word;
            std::this_thread::sleep_for(10ms);
        }
        return "nothing";
    }
    // The lock holder spells this name out itself, so the two must stay the same.
    fs::path lock_file() const { return dir / "instance.lock"; }
};

// Both attempts come from one process, so the lock must belong to the handle. POSIX record locks
// taken with fcntl belong to the process and would let the second attempt through.
TEST_F(InstanceLock, IsRefusedToASecondHandleUntilTheFirstLetsGo) {
    auto first = platform::ExclusiveFileLock::try_acquire(lock_file());
    ASSERT_TRUE(first);
    EXPECT_FALSE(platform::ExclusiveFileLock::try_acquire(lock_file()));
    first.reset();
    EXPECT_TRUE(platform::ExclusiveFileLock::try_acquire(lock_file()));
}

TEST_F(InstanceLock, IsRefusedToASecondProcessWhileHeld) {
    auto held = platform::ExclusiveFileLock::try_acquire(lock_file());
    ASSERT_TRUE(held);
    // A refused holder ends at once, so waiting for it here is fine. The result is compared only
    // with -1, the sign that no shell could be started; how the lock went is told by the file it
    // leaves.
    EXPECT_NE(std::system(holder_command().c_str()), -1);
    EXPECT_EQ(holder_says(), "refused");
}

TEST_F(InstanceLock, HeldByASecondProcessIsFreedWhenThatProcessEnds) {
    int status = 0;
    // std::system returns only when the holder ends, and the holder waits for "release", so it
    // needs a thread of its own. The command is built before the thread starts, and status is read
    // only after join().
    std::thread holder([&status, command = holder_command()] { status = std::system(command.c_str()); });
    const std::string said = holder_says();
    // No ASSERT may stand between here and join(): it would leave the test with the thread still
    // running, and destroying such a thread ends the whole program. The check of the word
    // therefore waits until after the join.
    if (said == "held") {
        EXPECT_FALSE(platform::ExclusiveFileLock::try_acquire(lock_file()));
    }
    // Written whatever the holder said, so that one which got the lock too late to be heard still
    // ends, and join() does not wait out its full minute.
    put(dir / "release", "");
    holder.join();
    EXPECT_NE(status, -1);
    ASSERT_EQ(said, "held");
    // The holder ended without letting go: the system did.
    EXPECT_TRUE(platform::ExclusiveFileLock::try_acquire(lock_file()));
}

TEST_F(InstanceLock, NeverLocksThroughALink) {
    put(dir / "elsewhere", "");
    std::error_code ec;
    fs::create_symlink(dir / "elsewhere", lock_file(), ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    // An exception and not an empty result, because empty means that someone else holds the lock.
    // A caller can so tell a lock file it must not use from a program already running.
    EXPECT_THROW(platform::ExclusiveFileLock::try_acquire(lock_file()), std::runtime_error);
}

// ---- Messages ---------------------------------------------------------------

TEST_F(FileLayer, NamesThePathInUtf8InItsErrors) {
    const std::string name = "\xD7\xAA\xD7\x99\xD7\xA7\xD7\x99\xD7\x99\xD7\x94";
    try {
        // Any error code will do here, as no file is touched. The test is about the text: the
        // message first, then a space, then the path with its name in UTF-8, whatever the local
        // code page.
        platform::throw_file_error(std::make_error_code(std::errc::no_space_on_device), "cannot write",
                                   u8path("/x") / u8path(name));
        FAIL() << "nothing thrown";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device);
        EXPECT_NE(std::string(e.what()).find("cannot write "), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
}

// ---- Private memory --------------------------------------------------------------

TEST(PrivatePages, AreZeroedKeepTheirContentWhenGrownAndMayBeLocked) {
    const std::size_t page = platform::page_size();
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0. Code that rounds
    // sizes to whole pages with a mask relies on this.
    ASSERT_GE(page, 4096u);
    ASSERT_EQ(page & (page - 1), 0u);
    auto* p = static_cast<unsigned char*>(platform::map_private_pages(2 * page, false));
    ASSERT_NE(p, nullptr);
    for (std::size_t i = 0; i < 2 * page; ++i) ASSERT_EQ(p[i], 0) << i;
    std::memset(p, 0xA5, 2 * page);
    // Systems limit how much memory a program may lock, so a refusal is no failure. Unlocking
    // follows only a lock that worked.
    if (platform::lock_pages(p, 2 * page)) platform::unlock_pages(p, 2 * page);

    // The block may move as it grows, so p must not be used after this; only q is valid. With
    // pages of 4096 bytes, the first 8192 bytes keep 0xA5 and the 24576 after them must be zero.
    auto* q = static_cast<unsigned char*>(platform::remap_private_pages(p, 2 * page, 8 * page));
    ASSERT_NE(q, nullptr);
    for (std::size_t i = 0; i < 2 * page; ++i) ASSERT_EQ(q[i], 0xA5) << i;
    for (std::size_t i = 2 * page; i < 8 * page; ++i) ASSERT_EQ(q[i], 0) << i;
    // Takes the size the block has now, 8 pages, and not the 2 it began with.
    platform::unmap_private_pages(q, 8 * page);

    // Tens of megabytes, as large pages where the system gives them.
    const std::size_t big = std::size_t{32} << 20;
    void* large = platform::map_private_pages(big, true);
    ASSERT_NE(large, nullptr);
    // Writes the last of the 33554432 bytes, which shows that the mapping reaches its full size
    // whatever kind of pages the system gave.
    static_cast<unsigned char*>(large)[big - 1] = 1;
    platform::unmap_private_pages(large, big);
}

}  // namespace
}  // namespace calcvault
