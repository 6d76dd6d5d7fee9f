/*
 * Checks the rules for file names as plain text, without creating a file. A table gives each
 * name's verdict and its exact replacement, and one parameterized test runs every row through
 * windows_accepts_name and windows_safe_name, feeding the replacement back into both. A second
 * table sets windows_device_name against the same two functions, so the three must agree on what a
 * device is. The last test asks of safe_file_name only that its result can be used as a single
 * name inside a folder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/names.h"

namespace calcvault::platform {
namespace {

// In a row with accepted true, safe repeats name: a usable name must come back byte for byte. The
// field what only labels failures.
struct NameCase {
    const char* what;
    std::string name;
    bool accepted;
    std::string safe;  // windows_safe_name
};

class WindowsNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(WindowsNames, RefusedNamesBecomeTheNearestAcceptedOne) {
    const NameCase& c = GetParam();
    EXPECT_EQ(windows_accepts_name(c.name), c.accepted) << c.what;
    EXPECT_EQ(windows_safe_name(c.name), c.safe) << c.what;
    // What comes out is always accepted, and a second pass changes nothing.
    EXPECT_TRUE(windows_accepts_name(windows_safe_name(c.name))) << c.what;
    // Being stable matters where a name may pass through the function more than once: "CON"
    // becomes "CON_" and must not grow to "CON__".
    EXPECT_EQ(windows_safe_name(windows_safe_name(c.name)), windows_safe_name(c.name)) << c.what;
}

// The underscore for a device goes before the first dot, after any spaces: "LPT9.tar.gz" gives
// "LPT9_.tar.gz". Elsewhere each refused byte becomes one underscore, so the three bytes of an
// encoded surrogate give "x___", while "", "." and ".." all give a single "_". The control
// character's literal is split because "\x01b" would be read as one escape. Tests are named by
// index, as the labels hold spaces and signs that GoogleTest does not allow in names.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsNames,
    ::testing::Values(NameCase{"plain", "report.pdf", true, "report.pdf"},
                      NameCase{"Hebrew", "\xD7\x93\xD7\x95\xD7\x97.txt", true,
                               "\xD7\x93\xD7\x95\xD7\x97.txt"},
                      NameCase{"emoji (four bytes)", "\xF0\x9F\x98\x80.png", true, "\xF0\x9F\x98\x80.png"},
                      NameCase{"inner dots and spaces", "a b.c d.txt", true, "a b.c d.txt"},
                      NameCase{"device", "CON", false, "CON_"},
                      NameCase{"device any case", "nul", false, "nul_"},
                      NameCase{"device with extension", "com1.txt", false, "com1_.txt"},
                      NameCase{"device with two extensions", "LPT9.tar.gz", false, "LPT9_.tar.gz"},
                      NameCase{"device with spaces before the dot", "aux .txt", false, "aux _.txt"},
                      NameCase{"not a device: COM0", "COM0", true, "COM0"},
                      NameCase{"not a device: longer stem", "CONSOLE.txt", true, "CONSOLE.txt"},
                      NameCase{"colon", "a:b", false, "a_b"},
                      NameCase{"every refused character", "<>\"|?*", false, "______"},
                      NameCase{"separators", "a/b\\c", false, "a_b_c"},
                      NameCase{"control character", std::string("a\x01") + "b", false, "a_b"},
                      NameCase{"trailing dot", "notes.", false, "notes_"},
                      NameCase{"trailing space", "notes ", false, "notes_"},
                      NameCase{"bytes that are not UTF-8", "caf\xE9.txt", false, "caf_.txt"},
                      NameCase{"a cut sequence at the end", "a\xD7", false, "a_"},
                      NameCase{"an encoded surrogate", "x\xED\xA0\x80", false, "x___"},
                      NameCase{"overlong slash", "\xC0\xAF", false, "__"}, NameCase{"empty", "", false, "_"},
                      NameCase{"dot", ".", false, "_"}, NameCase{"dot dot", "..", false, "_"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return "case" + std::to_string(info.index); });

// The one list of the names Windows keeps for devices, whatever follows the
// stem and in any case; what only looks like one is a name like any other.
TEST(WindowsDeviceNames, AreOneListWithTheConsolesAndTheSuperscriptPorts) {
    // The false rows each miss by a little: a zero, a second digit, a missing or doubled "$", a
    // longer stem, or a superscript four, which is encoded in three bytes instead of two.
    const struct {
        const char* name;
        bool device;
    } cases[] = {
        {"CON", true},          {"prn.txt", true},      {"Aux", true},
        {"NUL.tar.gz", true},   {"CONIN$", true},       {"conout$.log", true},
        {"CONIN$ .txt", true},  {"COM1", true},         {"lpt9.doc", true},
        {"COM\xC2\xB9", true},  // COM¹
        {"com\xC2\xB2.txt", true},  // com².txt
        {"LPT\xC2\xB3", true},  // LPT³
        {"COM0", false},        {"LPT10", false},       {"CONIN", false},
        {"CONOUT$$", false},    {"CONSOLE.txt", false}, {"nul-and-more", false},
        {"COM\xE2\x81\xB4", false},  // COM⁴: no such port name
        {"COM\xC2\xB9x", false},      {"report.pdf", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windows_device_name(c.name), c.device);
        // This holds only because no row breaks another rule. A name such as "a:b" is no device
        // and yet refused, so it belongs in the table above.
        EXPECT_EQ(windows_accepts_name(c.name), !c.device);
        if (c.device) {
            // The nearest accepted name: "_" after the stem.
            const std::string safe = windows_safe_name(c.name);
            EXPECT_FALSE(windows_device_name(safe)) << safe;
            EXPECT_TRUE(windows_accepts_name(safe)) << safe;
        }
    }
}

TEST(SafeFileName, NeverLeavesTheFolder) {
    // The length 3 keeps the zero byte inside the name; without it the string would end after "a".
    const std::vector<std::string> names = {"", ".", "..", "a/b", "..\\x", std::string("a\0b", 3)};
    for (const std::string& name : names) {
        const std::string safe = safe_file_name(name);
        // Only properties are checked, not exact results, so the choice of replacement stays free
        // as long as no name is empty, means a folder itself or its parent, or holds a separator
        // or zero byte.
        EXPECT_FALSE(safe.empty());
        EXPECT_NE(safe, ".");
        EXPECT_NE(safe, "..");
        EXPECT_EQ(safe.find('/'), std::string::npos) << name;
        EXPECT_EQ(safe.find('\\'), std::string::npos) << name;
        EXPECT_EQ(safe.find('\0'), std::string::npos) << name;
    }
    // An ordinary name has to pass unchanged; otherwise a function returning one fixed name would
    // satisfy the loop.
    EXPECT_EQ(safe_file_name("report.pdf"), "report.pdf");
}

}  // namespace
}  // namespace calcvault::platform
