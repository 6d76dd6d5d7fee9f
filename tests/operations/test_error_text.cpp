// What a message box says of a failure: the common causes a system reports,
// by error number, as Hebrew sentences naming the file the user knows; the
// others in the system's words without the vault's paths, or as they describe
// themselves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "operations/error_text.h"
#include "support/obey_file_modes.h"
#include "vault/atomic_file.h"
#include "vault/sealed_stream.h"
#include "vault/vault_index.h"
#include "vault/vault_state.h"

namespace calcvault {
namespace {

namespace fs = std::filesystem;

// One row of the errno table. The name becomes the last part of the test's name, so it must be
// unique and keep to letters, digits and underscores. A row is run under two error categories and
// must give the same two sentences under both.
struct SentenceRow {
    const char* name;
    int err;
    const char* without_name;
    const char* with_name;  // for the file "דוח 2024.txt"
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in its reports;
// without it the struct would be printed as raw bytes.
void PrintTo(const SentenceRow& row, std::ostream* out) { *out << row.name; }

class ErrnoSentence : public ::testing::TestWithParam<SentenceRow> {};

// Takes one errno along two routes, from the bare code to a cause to its sentence, and from a
// thrown system_error straight to the detail. For ENOSPC both routes end in the same text, with
// and without the file's name.
TEST_P(ErrnoSentence, IsTheSentenceShownInTheBox) {
    const SentenceRow& row = GetParam();
    // As the C library reports it and as std::filesystem does.
    for (const std::error_code code : {std::error_code(row.err, std::generic_category()),
                                       std::error_code(row.err, std::system_category())}) {
        // A fatal check must follow, since the optional is dereferenced right after it and an
        // empty one would be undefined behaviour.
        const std::optional<FailureCause> cause = failure_cause(code);
        ASSERT_TRUE(cause.has_value()) << code.category().name();
        EXPECT_EQ(cause_sentence(*cause), row.without_name);
        EXPECT_EQ(cause_sentence(*cause, "דוח 2024.txt"), row.with_name);
        // The exception's own text holds a vault path and a temporary name. Exact equality below
        // therefore shows that the sentence comes from the error code and that nothing of this
        // text slips through.
        const std::system_error failure(code, "cannot write /home/u/.calc_vault_data/.x.tmp");
        EXPECT_EQ(failure_detail(failure), row.without_name);
        EXPECT_EQ(failure_detail(failure, "דוח 2024.txt"), row.with_name);
    }
}

// Several numbers share one sentence: ENOSPC with EDQUOT, EACCES with EPERM, EBUSY with ETXTBSY,
// ENOENT with ESTALE. ENOMEM has the same text in both columns, because lack of memory is not
// about a particular file and the name is left out.
INSTANTIATE_TEST_SUITE_P(
    CommonCauses, ErrnoSentence,
    ::testing::Values(SentenceRow{"no_space", ENOSPC, "אין מספיק מקום פנוי בדיסק",
                                  "אין מספיק מקום פנוי בדיסק עבור \"דוח 2024.txt\""},
                      SentenceRow{"quota", EDQUOT, "אין מספיק מקום פנוי בדיסק",
                                  "אין מספיק מקום פנוי בדיסק עבור \"דוח 2024.txt\""},
                      SentenceRow{"no_access", EACCES, "אין הרשאה לגשת לקובץ או לתיקייה",
                                  "אין הרשאה לגשת אל \"דוח 2024.txt\""},
                      SentenceRow{"not_permitted", EPERM, "אין הרשאה לגשת לקובץ או לתיקייה",
                                  "אין הרשאה לגשת אל \"דוח 2024.txt\""},
                      SentenceRow{"read_only", EROFS, "הדיסק זמין לקריאה בלבד",
                                  "הדיסק שבו נמצא \"דוח 2024.txt\" זמין לקריאה בלבד"},
                      SentenceRow{"busy", EBUSY, "הקובץ בשימוש על ידי תוכנה אחרת",
                                  "הקובץ \"דוח 2024.txt\" בשימוש על ידי תוכנה אחרת"},
                      SentenceRow{"text_busy", ETXTBSY, "הקובץ בשימוש על ידי תוכנה אחרת",
                                  "הקובץ \"דוח 2024.txt\" בשימוש על ידי תוכנה אחרת"},
                      SentenceRow{"gone", ENOENT, "הקובץ או התיקייה נמחקו או הועברו",
                                  "הקובץ \"דוח 2024.txt\" נמחק או הועבר"},
                      SentenceRow{"stale", ESTALE, "הקובץ או התיקייה נמחקו או הועברו",
                                  "הקובץ \"דוח 2024.txt\" נמחק או הועבר"},
                      SentenceRow{"disk_error", EIO, "אירעה שגיאת דיסק בקריאה או בכתיבה",
                                  "אירעה שגיאת דיסק בקריאה או בכתיבה של \"דוח 2024.txt\""},
                      SentenceRow{"no_memory", ENOMEM, "אין די זיכרון פנוי", "אין די זיכרון פנוי"}),
    [](const ::testing::TestParamInfo<SentenceRow>& info) { return std::string(info.param.name); });

// Failures of other kinds: what carries an error code of a common cause is
// said in its sentence; another system error in the system's words, without
// the path it names; anything else (damaged data) as it describes itself.
TEST(FailureDetail, FindsTheCauseInEveryKindOfFailure) {
    const std::string full = "אין מספיק מקום פנוי בדיסק";
    // filesystem_error derives from system_error, so its code is reachable through the base class;
    // the path it carries must not show in the result.
    EXPECT_EQ(failure_detail(fs::filesystem_error("cannot copy", "/home/u/.calc_vault_data/a.enc",
                                                  std::make_error_code(std::errc::no_space_on_device))),
              full);
    // The code given beside the message decides the answer, not the message, which names a
    // temporary file and is in English.
    EXPECT_EQ(
        failure_detail(SealedStreamError("cannot write /v/.vault_index.enc.1.tmp: No space left on device",
                                         std::error_code(ENOSPC, std::generic_category()))),
        full);
    // bad_alloc carries no error code, yet must give the sentence that ENOMEM gives.
    EXPECT_EQ(failure_detail(std::bad_alloc()), "אין די זיכרון פנוי");

    // EISDIR has no sentence of its own. The expected text is asked of the category instead of
    // written out, as its wording belongs to the C library.
    EXPECT_EQ(failure_detail(fs::filesystem_error("cannot rename", "/home/u/.calc_vault_data/a.enc",
                                                  std::make_error_code(std::errc::is_a_directory))),
              std::error_code(EISDIR, std::generic_category()).message())
        << "the system's words, without the vault's path";
    // Built without a code, the same exception type falls back to its own description.
    EXPECT_EQ(failure_detail(SealedStreamError("chunk 3 failed authentication")),
              "chunk 3 failed authentication");
    // A file name passed along is not worked into a text that falls back to what().
    EXPECT_EQ(failure_detail(std::runtime_error("the vault is locked"), "a.txt"), "the vault is locked");
    // A default error_code has the value 0, meaning success, so it has no cause. EINVAL is a real
    // error but outside the common ones, so it gives none either.
    EXPECT_FALSE(failure_cause(std::error_code()).has_value());
    EXPECT_FALSE(failure_cause(std::make_error_code(std::errc::invalid_argument)).has_value());
}

// The failures the vault's own file code raises carry their error number, so
// the box can say them; their description on standard output is unchanged.
TEST(FailureDetail, ReadsTheCauseOfTheVaultsOwnFileFailures) {
    // The process number keeps test processes running at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("calcvault-errors-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::vector<std::uint8_t> bytes(100, 7);

    // A device that is always full.
    if (fs::exists("/dev/full")) {
        // The plain file lies on an ordinary disk, so reading it works and the failure comes from
        // the output side: /dev/full opens normally and answers writes with ENOSPC.
        const fs::path plain = dir / "plain.txt";
        std::ofstream(plain) << "some text";
        const std::vector<std::uint8_t> key(32, 1);
        try {
            stream_encrypt(key, plain, "/dev/full");
            // Reached when nothing was thrown. It is a non-fatal failure, so the later cases and
            // the clean-up at the end still run.
            ADD_FAILURE() << "a full device took the sealed file";
        } catch (const std::exception& e) {
            EXPECT_EQ(failure_detail(e), "אין מספיק מקום פנוי בדיסק");
            EXPECT_NE(std::string(e.what()).find("No space left on device"), std::string::npos) << e.what();
        }
    }

    // A folder the user may not write in.
    const fs::path closed = dir / "closed";
    fs::create_directories(closed);
    // Reading and entering stay allowed while writing is taken away, so the folder can be reached
    // but no file can be created in it.
    fs::permissions(closed, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    {
        // Held for this block alone, so it has ended when the permissions are restored below. The
        // case depends on the mode bits really denying access, hence the fatal check that it is
        // active.
        testing::ObeyFileModes obey;
        ASSERT_TRUE(obey.active());
        try {
            write_file_atomically(closed / "index", bytes);
            ADD_FAILURE() << "a closed folder took the file";
        } catch (const std::exception& e) {
            EXPECT_EQ(failure_detail(e), "אין הרשאה לגשת לקובץ או לתיקייה");
            // rfind with position 0 tests for a prefix. The failure names a temporary file beside
            // the target, ".index." and a further part that is left open here, not "index" itself.
            EXPECT_EQ(std::string(e.what()).rfind("cannot create " + (closed / ".index.").string(), 0), 0u)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(": Permission denied"), std::string::npos) << e.what();
        }
    }
    // Full rights return before the clean-up, so that remove_all could also empty the folder if
    // something were left in it.
    fs::permissions(closed, fs::perms::owner_all, fs::perm_options::replace);

    // A folder that is gone.
    try {
        // "gone" is never created, so the parent folder is missing and the failure is ENOENT. The
        // sentence then quotes the name handed to failure_detail, not the full path.
        write_file_atomically(dir / "gone" / "index", bytes);
        ADD_FAILURE() << "a missing folder took the file";
    } catch (const std::exception& e) {
        EXPECT_EQ(failure_detail(e, "index"), "הקובץ \"index\" נמחק או הועבר");
    }
    fs::remove_all(dir);
}

// ---- The damaged-index question's detail --------------------------------------

// A vault folder whose index is spoilt in one way, and the failure reading it
// raises; the question shows the failure's detail beside its own words.
struct IndexCauseRow {
    const char* name;
    // Spoils the vault's index files; nothing for an index that reads.
    std::function<void(VaultState&)> spoil;
    // Reads what the unlock reads, "vault_index.prev.enc" when asked.
    bool previous;
    const char* detail;
};

void PrintTo(const IndexCauseRow& row, std::ostream* out) { *out << row.name; }

// The temporary stream is closed at the end of the statement, so the bytes are written out before
// the index is loaded. Truncation matters for the shortened index, whose old tail would otherwise
// remain.
void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}
std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Seals under the vault's own key, so the index unseals properly and the failure arises from the
// text inside it.
void seal_text(VaultState& vs, const fs::path& file, const std::string& text) {
    const SecureBytes key = vs.dek_copy();
    seal_from_memory(key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), file);
}

// Expected when the file does not unseal: a changed byte, another key or a missing end. The next
// constant is for a file that unseals but whose content cannot be taken as an index.
const char* const kDamaged = "הרשימה פגומה, או שאינה שייכת לסיסמה הזאת";
const char* const kGarbled = "תוכן הרשימה משובש ואינו ניתן לקריאה";

// Gives each row a new vault with one folder in its index, saved to disk, so that there is a
// readable index to spoil.
class IndexCause : public ::testing::TestWithParam<IndexCauseRow> {
protected:
    void SetUp() override {
        home = fs::temp_directory_path() / ("calcvault-index-cause-" + std::to_string(::getpid()));
        // The rows run in one process share this path, and an earlier process with the same number
        // may have left it behind, so it is emptied first.
        fs::remove_all(home);
        state = std::make_unique<VaultState>(home);
        state->create_vault_dir();
        // A fixed key of nines; the row that seals under another key uses fours, and the two must
        // stay different.
        SecureBytes key(32, 9);
        state->set_dek(std::move(key));
        state->add_folder("Taxes 2024", "");
        state->save_index();
    }
    void TearDown() override {
        // The state goes before its folder, so its destructor still finds the files in place. The
        // error_code overload keeps a failed removal from throwing out of the teardown.
        state.reset();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    fs::path home;
    std::unique_ptr<VaultState> state;
};

TEST_P(IndexCause, IsSaidInHebrewWithoutAnyPath) {
    const IndexCauseRow& row = GetParam();
    // Spoiling comes before the file modes are enforced, so that enforcement covers the load
    // alone.
    row.spoil(*state);
    std::string what, detail;
    try {
        testing::ObeyFileModes obey;
        ASSERT_TRUE(obey.active());
        if (row.previous)
            state->load_previous_index();
        else
            state->load_index();
        // FAIL leaves the test at once, so the checks below do not run on an empty detail.
        FAIL() << "the index read";
    } catch (const std::exception& e) {
        what = e.what();
        detail = index_failure_detail(e);
    }
    EXPECT_EQ(detail, row.detail) << "for: " << what;
    EXPECT_EQ(detail.find('/'), std::string::npos) << detail;
    EXPECT_EQ(detail.find(home.string()), std::string::npos) << detail;
    // Hebrew words; the index's file name, the one name the user may look
    // for, may stand among them.
    if (const auto at = detail.find("(vault_index.enc)"); at != std::string::npos)
        detail.erase(at, std::strlen("(vault_index.enc)"));
    // Looking for ASCII letters byte by byte is enough: in UTF-8 each byte of a Hebrew letter is
    // 0x80 or above and cannot fall in these ranges. The file name was cut out first, or the
    // "Missing" row would fail here.
    const bool english = std::any_of(detail.begin(), detail.end(),
                                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    EXPECT_FALSE(english) << detail;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, IndexCause,
    ::testing::Values(
        IndexCauseRow{"FailedAuthentication",
                      [](VaultState& vs) {
                          std::string bytes = read_bytes(vs.index_file);
                          // Flipping one bit always changes the byte and keeps the length, so this
                          // row differs from the one cut short.
                          bytes[bytes.size() / 2] ^= 0x10;
                          write_bytes(vs.index_file, bytes);
                      },
                      false, kDamaged},
        IndexCauseRow{"SealedUnderAnotherKey",
                      [](VaultState& vs) {
                          // Well-formed text, so the key is what makes this index unreadable.
                          const std::string text = "{\"nodes\": {}}";
                          const SecureBytes other(32, 4);
                          seal_from_memory(
                              other,
                              std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                              vs.index_file);
                      },
                      false, kDamaged},
        IndexCauseRow{"CutShort",
                      [](VaultState& vs) {
                          const std::string bytes = read_bytes(vs.index_file);
                          // Needs an index longer than five bytes: with fewer, the unsigned
                          // subtraction would wrap and substr would keep the whole text.
                          write_bytes(vs.index_file, bytes.substr(0, bytes.size() - 5));
                      },
                      false, kDamaged},
        IndexCauseRow{"GarbledText",
                      [](VaultState& vs) { seal_text(vs, vs.index_file, "{\"nodes\": {\"a\": [1, "); }, false,
                      kGarbled},
        IndexCauseRow{"TextNotUtf8",
                      [](VaultState& vs) { seal_text(vs, vs.index_file, "{\"nodes\": {\"\xff\xfe\": {}}}"); },
                      false, kGarbled},
        IndexCauseRow{"TextOfAnotherShape", [](VaultState& vs) { seal_text(vs, vs.index_file, "[1, 2]"); },
                      false, kGarbled},
        IndexCauseRow{"Missing",
                      [](VaultState& vs) {
                          // Renaming removes the current index and leaves a previous one in its
                          // place, replacing any that was there.
                          fs::rename(vs.index_file, vs.previous_index_file);  // a vault that held files
                      },
                      false, "רשימת הקבצים (vault_index.enc) חסרה בתיקיית הכספת: הקובץ נמחק או הועבר"},
        IndexCauseRow{"PreviousMissing", [](VaultState& vs) { fs::remove(vs.previous_index_file); }, true,
                      "הקובץ או התיקייה נמחקו או הועברו"},
        IndexCauseRow{"NoPermission",
                      [](VaultState& vs) {
                          // The file stays but nobody may read it. Teardown can still delete it,
                          // since on POSIX systems deletion depends on the folder's permissions.
                          fs::permissions(vs.index_file, fs::perms::none, fs::perm_options::replace);
                      },
                      false, "אין הרשאה לגשת לקובץ או לתיקייה"},
        IndexCauseRow{"AFolderInItsPlace",
                      [](VaultState& vs) {
                          // The file must go first, as create_directories cannot pass through a
                          // regular file. The path then exists but is a folder, which gets a
                          // sentence of its own, unlike a missing index.
                          fs::remove(vs.index_file);
                          fs::create_directories(vs.index_file / "inside");
                      },
                      false, "לא ניתן לקרוא את קובץ הרשימה"}),
    [](const ::testing::TestParamInfo<IndexCauseRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace calcvault
