#include "session/passcode_entry.h"

#include <openssl/crypto.h>

#include <exception>

#include "calculator/safe_math_eval.h"
#include "session/error_line.h"
#include "vault/key_store.h"

namespace calcvault {

namespace {

const QString kSetupPrompt = QStringLiteral("הגדר סיסמה ולחץ =");
const QString kConfirmPrompt = QStringLiteral("אימות סיסמה ולחץ =");
const QString kDigitsOnly = QStringLiteral("מספרים בלבד");
const QString kMismatch = QStringLiteral("לא תואם. הגדר מחדש:");

}  // namespace

void wipe_in_place(QString& text) {
    if (text.isEmpty() || !text.data_ptr().isMutable()) return;
    OPENSSL_cleanse(const_cast<QChar*>(text.constData()),
                    static_cast<std::size_t>(text.size()) * sizeof(QChar));
}

void wipe_in_place(std::string& text) {
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

bool is_passcode_text(const QString& text) {
    if (text.isEmpty()) return false;
    for (QChar c : text)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    return true;
}

PasscodeEntry::PasscodeEntry(Keys& keys) : keys_(keys) {}

PasscodeEntry::~PasscodeEntry() {
    wipe_in_place(display_);
    drop_pending();
}

void PasscodeEntry::reset() {
    drop_pending();
    if (keys_.has_vault()) {
        mode_ = Mode::normal;
        show(QString(), false);
    } else {
        mode_ = Mode::setup_1;
        show(kSetupPrompt, true);
    }
}

void PasscodeEntry::show(const QString& text, bool message) {
    // The text going may be a typed passcode: it is wiped where it lies. So
    // that this wipes nothing else, the display holds a buffer of its own
    // (a key's text, say, could otherwise share it).
    const QString own = text.isEmpty() ? QString() : QString(text.constData(), text.size());
    wipe_in_place(display_);
    display_ = own;
    message_ = message;
}

void PasscodeEntry::drop_pending() { wipe_in_place(pending_); }

PasscodeEntry::Result PasscodeEntry::press(const QString& key) {
    // A shown message is thrown away by the next key.
    const QString t = message_ ? QString() : display_;

    if (key == QStringLiteral("C")) {
        show(QString(), false);
        return Result::none;
    }
    if (key != QStringLiteral("=")) {
        show(t + key, false);
        return Result::none;
    }

    switch (mode_) {
        case Mode::setup_1:
            if (is_passcode_text(t)) {
                const WipedString entry(t);
                drop_pending();
                pending_ = entry.str();
                mode_ = Mode::setup_2;
                show(kConfirmPrompt, true);
            } else {
                show(kDigitsOnly, true);
            }
            return Result::none;
        case Mode::setup_2: {
            const WipedString entry(t);
            if (pending_.empty() || entry.str() != pending_) {
                mode_ = Mode::setup_1;
                drop_pending();
                show(kMismatch, true);
                return Result::none;
            }
            try {
                keys_.create(pending_);
            } catch (const VaultExists& e) {
                // A vault was made here meanwhile (the key store is never
                // replaced): set-up ends, and that vault opens with its own
                // passcode.
                print_error(e.what());
                mode_ = Mode::normal;
                drop_pending();
                show(QString(), false);
                return Result::vault_exists;
            } catch (const std::exception& e) {
                // The key store or the index could not be written: the vault
                // stays locked, the digits stay on the display and the same
                // entry can be confirmed again.
                print_error(e.what());
                return Result::none;
            }
            mode_ = Mode::normal;
            drop_pending();
            show(QString(), false);
            return Result::opened;
        }
        case Mode::normal:
            break;
    }

    if (is_passcode_text(t)) {
        Keys::Unlock unlocked = Keys::Unlock::wrong;
        try {
            const WipedString entry(t);
            unlocked = keys_.unlock(entry.str());
        } catch (const std::exception& e) {
            // "salt.bin" can be neither read nor created: the key press is
            // abandoned and the display keeps the digits.
            print_error(e.what());
            return Result::none;
        }
        if (unlocked == Keys::Unlock::opened) {
            show(QString(), false);
            return Result::opened;
        }
        if (unlocked == Keys::Unlock::refused) return Result::none;
    }
    const WipedString expression(t);
    const std::string value = safe_math_eval(expression.str());
    show(QString::fromStdString(value), is_evaluation_error(value));
    return Result::none;
}

}  // namespace calcvault
