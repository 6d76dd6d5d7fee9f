// The passcode flow behind the calculator's display: set-up of a new vault's
// passcode, unlock attempts and arithmetic, with a stand-in for the key store.
#include <gtest/gtest.h>

#include <QString>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "session/passcode_entry.h"
#include "vault/key_store.h"

namespace calcvault {
namespace {

using Mode = PasscodeEntry::Mode;
using Result = PasscodeEntry::Result;

// What the session does with a passcode, scripted.
class FakeKeys final : public PasscodeEntry::Keys {
public:
    // How create() ends. The two failing values throw before anything is recorded, so a case that
    // uses them expects an empty `created` list even though the flow did ask for a vault.
    enum class OnCreate { opens, exists, fails };
    // How unlock() answers. `refuses` alters only the answer to the right passcode, a wrong one
    // still gets Unlock::wrong; `throws` fails whatever was typed.
    enum class OnUnlock { by_passcode, refuses, throws };

    // With the default of no vault, reset() is expected to start the flow in setup_1; with true it
    // starts in normal. create() flips it on success, as a real set-up would.
    bool vault = false;
    std::string passcode;  // the vault's, once there is one
    OnCreate on_create = OnCreate::opens;
    OnUnlock on_unlock = OnUnlock::by_passcode;
    // Holds the passcodes of successful creations only, so it tells a finished set-up from one
    // that was merely attempted.
    std::vector<std::string> created;
    // Holds what was handed to unlock(), whatever the answer. An empty list therefore proves that
    // the key store was not asked at all, which is what the arithmetic cases check.
    std::vector<std::string> tried;

    bool has_vault() const override { return vault; }
    void create(const std::string& pin) override {
        if (on_create == OnCreate::exists) throw VaultExists("a key store already exists");
        if (on_create == OnCreate::fails) throw std::runtime_error("disk full");
        created.push_back(pin);
        vault = true;
        passcode = pin;
    }
    // The attempt is noted first, so that it is on record even when the next line throws: the case
    // typing "1111=" expects {"1111"} in `tried` although no answer came back.
    Unlock unlock(const std::string& pin) override {
        tried.push_back(pin);
        if (on_unlock == OnUnlock::throws) throw std::runtime_error("salt.bin cannot be read");
        // The test of `vault` matters by itself: without a vault `passcode` is empty, and an empty
        // entry would otherwise compare equal to it.
        if (!vault || pin != passcode) return Unlock::wrong;
        // Reached only with the right passcode, so Unlock::refused here means that the digits were
        // correct but the vault did not open. The flow then keeps them on the display instead of
        // evaluating them.
        return on_unlock == OnUnlock::refuses ? Unlock::refused : Unlock::opened;
    }
};

struct Case {
    const char* name;
    bool vault;
    FakeKeys::OnCreate on_create;
    FakeKeys::OnUnlock on_unlock;
    // UTF-8 text, one character for each key. An empty string presses nothing and so shows the
    // state right after reset().
    const char* keys;  // pressed one by one; "C" and "=" as the keypad's
    const char* display;
    Mode mode;
    Result last;  // what the last key came to
    std::vector<std::string> created;
    std::vector<std::string> tried;
};

class PasscodeFlow : public ::testing::TestWithParam<Case> {};

// Replays the keys and compares only the end state. For "12=13=" the first "=" moves the flow to
// setup_2 with "12" pending, the second finds "13" different, and the run must end in setup_1 with
// the mismatch text, Result::none and nothing created.
TEST_P(PasscodeFlow, EndsWhereItShould) {
    const Case& c = GetParam();
    FakeKeys keys;
    keys.vault = c.vault;
    // Cases that start with a vault share this passcode, so "4455=" is the right entry and "42=",
    // "0777=" and "1111=" are wrong ones.
    keys.passcode = c.vault ? "4455" : "";
    keys.on_create = c.on_create;
    keys.on_unlock = c.on_unlock;
    PasscodeEntry entry(keys);
    entry.reset();
    Result last = Result::none;
    // Decoding comes before the loop because "×" takes two bytes in UTF-8 but is one QChar, hence
    // one key. Each press overwrites `last`, so a result reported by an earlier key does not
    // count: "2×3=5" is judged by its final "5".
    for (QChar k : QString::fromUtf8(c.keys)) last = entry.press(QString(k));
    EXPECT_EQ(entry.display(), QString::fromUtf8(c.display));
    EXPECT_EQ(entry.mode(), c.mode);
    EXPECT_EQ(last, c.last);
    EXPECT_EQ(keys.created, c.created);
    EXPECT_EQ(keys.tried, c.tried);
    // Only setup_2 may hold a passcode that waits for its confirmation. A case that ends there is
    // skipped, such as "12=12=" with a failing create; in the other modes anything left over would
    // be a passcode kept longer than needed.
    if (c.mode != Mode::setup_2) {
        EXPECT_TRUE(entry.pending_passcode().empty());
    }
}

using OC = FakeKeys::OnCreate;
using OU = FakeKeys::OnUnlock;

// With a vault, an entry of digits alone is tried as a passcode first and evaluated only if it is
// wrong: "42=" is tried and then shows 42, while "0777=" is tried and then fails as arithmetic
// over its leading zero. "6×7=" is not digits alone, so nothing is tried. A result stays editable,
// so "2×3=5" shows 6 and then 65, but an error text is replaced, so "0777=8" shows 8. During
// set-up nothing is evaluated: "1+2=" is turned down, not taken as 3.
INSTANTIATE_TEST_SUITE_P(Cases, PasscodeFlow,
                         ::testing::Values(Case{"FirstStartPrompts",
                                                false,
                                                OC::opens,
                                                OU::by_passcode,
                                                "",
                                                "הגדר סיסמה ולחץ =",
                                                Mode::setup_1,
                                                Result::none,
                                                {},
                                                {}},
                                           Case{"PromptGoesWithTheFirstKey",
                                                false,
                                                OC::opens,
                                                OU::by_passcode,
                                                "5",
                                                "5",
                                                Mode::setup_1,
                                                Result::none,
                                                {},
                                                {}},
                                           Case{"SetupRefusesNonDigits",
                                                false,
                                                OC::opens,
                                                OU::by_passcode,
                                                "1+2=",
                                                "מספרים בלבד",
                                                Mode::setup_1,
                                                Result::none,
                                                {},
                                                {}},
                                           Case{"SetupRefusesAnEmptyEntry",
                                                false,
                                                OC::opens,
                                                OU::by_passcode,
                                                "C=",
                                                "מספרים בלבד",
                                                Mode::setup_1,
                                                Result::none,
                                                {},
                                                {}},
                                           Case{"SetupAsksForTheConfirmation",
                                                false,
                                                OC::opens,
                                                OU::by_passcode,
                                                "12=",
                                                "אימות סיסמה ולחץ =",
                                                Mode::setup_2,
                                                Result::none,
                                                {},
                                                {}},
                                           Case{"MismatchStartsOver",
                                                false,
                                                OC::opens,
                                                OU::by_passcode,
                                                "12=13=",
                                                "לא תואם. הגדר מחדש:",
                                                Mode::setup_1,
                                                Result::none,
                                                {},
                                                {}},
                                           Case{"EqualsOnThePromptIsAnEmptyConfirmation",
                                                false,
                                                OC::opens,
                                                OU::by_passcode,
                                                "12==",
                                                "לא תואם. הגדר מחדש:",
                                                Mode::setup_1,
                                                Result::none,
                                                {},
                                                {}},
                                           Case{"ClearEmptiesAPromptAndKeepsTheMode",
                                                false,
                                                OC::opens,
                                                OU::by_passcode,
                                                "12=13=C",
                                                "",
                                                Mode::setup_1,
                                                Result::none,
                                                {},
                                                {}},
                                           Case{"ConfirmationCreatesAndOpens",
                                                false,
                                                OC::opens,
                                                OU::by_passcode,
                                                "0123=0123=",
                                                "",
                                                Mode::normal,
                                                Result::opened,
                                                {"0123"},
                                                {}},
                                           Case{"AVaultMadeMeanwhileEndsSetup",
                                                false,
                                                OC::exists,
                                                OU::by_passcode,
                                                "12=12=",
                                                "",
                                                Mode::normal,
                                                Result::vault_exists,
                                                {},
                                                {}},
                                           Case{"AFailedCreateKeepsTheDigitsToConfirmAgain",
                                                false,
                                                OC::fails,
                                                OU::by_passcode,
                                                "12=12=",
                                                "12",
                                                Mode::setup_2,
                                                Result::none,
                                                {},
                                                {}},
                                           Case{"RightPasscodeOpens",
                                                true,
                                                OC::opens,
                                                OU::by_passcode,
                                                "4455=",
                                                "",
                                                Mode::normal,
                                                Result::opened,
                                                {},
                                                {"4455"}},
                                           Case{"WrongPasscodeShowsItsValue",
                                                true,
                                                OC::opens,
                                                OU::by_passcode,
                                                "42=",
                                                "42",
                                                Mode::normal,
                                                Result::none,
                                                {},
                                                {"42"}},
                                           Case{"WrongPasscodeWithALeadingZeroIsAMathError",
                                                true,
                                                OC::opens,
                                                OU::by_passcode,
                                                "0777=",
                                                "שגיאה מתמטית",
                                                Mode::normal,
                                                Result::none,
                                                {},
                                                {"0777"}},
                                           Case{"ArithmeticTriesNoPasscode",
                                                true,
                                                OC::opens,
                                                OU::by_passcode,
                                                "6×7=",
                                                "42",
                                                Mode::normal,
                                                Result::none,
                                                {},
                                                {}},
                                           Case{"EmptyEntryIsInvalidInput",
                                                true,
                                                OC::opens,
                                                OU::by_passcode,
                                                "=",
                                                "שגיאה: קלט לא חוקי",
                                                Mode::normal,
                                                Result::none,
                                                {},
                                                {}},
                                           Case{"AResultIsExtendedByTheNextKeys",
                                                true,
                                                OC::opens,
                                                OU::by_passcode,
                                                "2×3=5",
                                                "65",
                                                Mode::normal,
                                                Result::none,
                                                {},
                                                {}},
                                           Case{"AnErrorIsDroppedByTheNextKey",
                                                true,
                                                OC::opens,
                                                OU::by_passcode,
                                                "0777=8",
                                                "8",
                                                Mode::normal,
                                                Result::none,
                                                {},
                                                {"0777"}},
                                           Case{"ARefusedOpenKeepsTheDigits",
                                                true,
                                                OC::opens,
                                                OU::refuses,
                                                "4455=",
                                                "4455",
                                                Mode::normal,
                                                Result::none,
                                                {},
                                                {"4455"}},
                                           Case{"AnUnreadableKeyStoreAbandonsTheKeyKeepingTheDigits",
                                                true,
                                                OC::opens,
                                                OU::throws,
                                                "1111=",
                                                "1111",
                                                Mode::normal,
                                                Result::none,
                                                {},
                                                {"1111"}}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             // GoogleTest appends this to the test's name, as in
                             // Cases/PasscodeFlow.EndsWhereItShould/RightPasscodeOpens, so the
                             // names in the table must be unique and free of spaces and
                             // punctuation.
                             return std::string(info.param.name);
                         });

// Looks at the whole capacity and not at size(): clearing a string sets its size to 0 but leaves
// the old characters in the buffer, and a check bounded by the size would then pass without
// reading one of them.
bool all_zero(const std::string& s) {
    return std::all_of(s.data(), s.data() + s.capacity(), [](char c) { return c == 0; });
}

// The pending set-up passcode and a dropped display text are overwritten
// where they lie, not just let go.
TEST(PasscodeEntryMemory, DroppedPasscodesAreOverwritten) {
    // The defaults describe a first start, no vault, so the digits typed next are a new passcode
    // and not an unlock attempt.
    FakeKeys keys;
    PasscodeEntry entry(keys);
    entry.reset();
    // Twenty digits are more than the 15 characters libstdc++ keeps inside the string object, so
    // there the pending passcode lies in a heap buffer. The closing "=" moves the flow to the
    // confirmation.
    for (QChar k : QStringLiteral("12345678901234567890=")) entry.press(QString(k));
    ASSERT_EQ(entry.mode(), Mode::setup_2);
    // Has to be a reference to the entry's own string, read again after the mismatch; a copy would
    // go on holding the twenty digits whatever the entry did.
    const std::string& pending = entry.pending_passcode();
    entry.press(QStringLiteral("5"));
    // Confirms with "5" against the twenty digits, so the mismatch makes the entry drop the
    // pending passcode.
    entry.press(QStringLiteral("="));
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(all_zero(pending)) << "after a mismatch";

    keys.vault = true;
    keys.passcode = "4455";
    entry.reset();
    for (QChar k : QStringLiteral("4455")) entry.press(QString(k));
    // QString shares its buffer until one holder modifies it through a detaching call. If the
    // entry merely cleared its text, or detached before overwriting it, this copy would still read
    // "4455"; it turns to zeros only when the shared characters themselves are overwritten.
    const QString held = entry.display();  // shares the display's buffer
    ASSERT_EQ(held, QStringLiteral("4455"));
    EXPECT_EQ(entry.press(QStringLiteral("=")), Result::opened);
    // `held` keeps its own length of four, as asserted above, so the check does read characters
    // and does not pass on an empty range. Being const, its begin() and end() do not detach, so
    // they look at the shared buffer.
    EXPECT_TRUE(std::all_of(held.begin(), held.end(), [](QChar c) { return c.unicode() == 0; }));
}

}  // namespace
}  // namespace calcvault
