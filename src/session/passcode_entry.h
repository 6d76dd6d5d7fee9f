#pragma once

#include <QString>
#include <string>

namespace calcvault {

// Overwrites a text's characters where they are, for texts that may hold a
// passcode, before they are dropped. Every copy sharing the buffer sees the
// zeros. Literals live in read-only memory and hold no typed text.
void wipe_in_place(QString& text);
void wipe_in_place(std::string& text);

// A std::string copy of a text that may hold a passcode, wiped when it goes.
class WipedString {
public:
    explicit WipedString(const QString& text) : value_(text.toStdString()) {}
    ~WipedString() { wipe_in_place(value_); }
    WipedString(const WipedString&) = delete;
    WipedString& operator=(const WipedString&) = delete;
    const std::string& str() const { return value_; }

private:
    std::string value_;
};

// Non-empty and nothing but the digits 0-9 (the keypad's digits; no other
// script's digits).
bool is_passcode_text(const QString& text);

// The calculator's display and the passcode flow behind it: set-up of a new
// vault's passcode (typed, then confirmed), and unlock attempts, every other
// entry being arithmetic. It holds the display's text and the pending set-up
// passcode, and overwrites both where they lie when it drops them. Its
// messages (prompts, refusals, the evaluator's errors) are dropped by the
// next key; it knows them as its own, not by their words.
class PasscodeEntry {
public:
    enum class Mode { normal, setup_1, setup_2 };

    // What opens a vault; the session's.
    class Keys {
    public:
        virtual ~Keys() = default;
        virtual bool has_vault() const = 0;
        // Makes a new vault with `pin` and opens it. Throws VaultExists when
        // a key store is already there (nothing written), anything else when
        // it cannot be written.
        virtual void create(const std::string& pin) = 0;
        enum class Unlock { wrong, opened, refused };
        // Opens the vault when `pin` is its passcode; `refused`: the passcode
        // is right but the vault cannot be opened (the owner has told the
        // user why). Throws when the key store cannot be read at all.
        virtual Unlock unlock(const std::string& pin) = 0;
    };

    // What a key press came to, beyond the display.
    enum class Result {
        none,
        opened,        // the vault is open: the vault face comes
        vault_exists,  // set-up found a vault made meanwhile: the user is told
    };

    explicit PasscodeEntry(Keys& keys);
    ~PasscodeEntry();
    PasscodeEntry(const PasscodeEntry&) = delete;
    PasscodeEntry& operator=(const PasscodeEntry&) = delete;

    // Back to the start: set-up when there is no vault (with its prompt),
    // else normal with an empty display.
    void reset();

    // One key: "C", "=" or a key's own character. Throws nothing: a failure
    // of the key store is written as an "Error: " line and leaves the
    // display as it was.
    Result press(const QString& key);

    const QString& display() const { return display_; }
    // Empties the display (wiping what it held).
    void clear_display() { show(QString(), false); }
    Mode mode() const { return mode_; }
    bool shows_message() const { return message_; }
    // The first passcode of a set-up, while its confirmation is awaited.
    const std::string& pending_passcode() const { return pending_; }

private:
    void show(const QString& text, bool message);
    void drop_pending();

    Keys& keys_;
    Mode mode_ = Mode::normal;
    QString display_;
    bool message_ = false;
    std::string pending_;
};

}  // namespace calcvault
