/*
 * Stands in for the program's dialogs so that tests run without a user. A test queues its answers
 * first, then runs the code that asks; each question is logged and then takes the oldest answer
 * from the queue of its own kind, while notices are only logged. The queues are independent, so
 * the order between different kinds shows only in the log.
 */
#pragma once

#include <deque>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <QString>
#include <QStringList>

#include "browser/dialogs.h"

namespace calcvault::testing {

// Answers the program's modal questions from a script and records every
// question asked. A question asked with no scripted answer left fails loudly.
class FakeDialogs final : public Dialogs {
public:
    enum class Kind { Information, Error, YesNo, YesNoCancel, Text, Files, Folder };

    struct Asked {
        Kind kind;
        QString title;
        // Holds the prompt for a text question and stays empty for the file and folder choosers,
        // which pass only a title.
        QString text;
    };

    // Scripted answers, consumed in order by the question of the matching kind.
    void answer_yes_no(bool yes) { yes_no_.push_back(yes); }
    void answer_yes_no_cancel(Answer a) { yes_no_cancel_.push_back(a); }
    // An empty optional is an answer in its own right and is handed back as such, unlike having no
    // answer queued, which throws.
    void answer_text(std::optional<QString> text) { texts_.push_back(std::move(text)); }
    void answer_files(QStringList files) { files_.push_back(std::move(files)); }
    void answer_folder(QString folder) { folders_.push_back(std::move(folder)); }

    // Refers to the live log, so a later question may move the elements and clear() removes them.
    const std::vector<Asked>& asked() const { return asked_; }
    // The questions of one kind, in order.
    std::vector<Asked> asked(Kind kind) const {
        std::vector<Asked> out;
        for (const auto& a : asked_)
            if (a.kind == kind) out.push_back(a);
        return out;
    }
    // Empties only the log; answers not yet used stay queued for later questions.
    void clear() { asked_.clear(); }

    void information(QWidget*, const QString& title, const QString& text) override {
        asked_.push_back({Kind::Information, title, text});
    }
    void error(QWidget*, const QString& title, const QString& text) override {
        asked_.push_back({Kind::Error, title, text});
    }
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
        // Logged before the answer is taken, so a question that throws for lack of an answer still
        // appears in the log.
        asked_.push_back({Kind::YesNo, title, text});
        return take(yes_no_, "yes/no");
    }
    Answer ask_yes_no_cancel(QWidget*, const QString& title, const QString& text) override {
        asked_.push_back({Kind::YesNoCancel, title, text});
        return take(yes_no_cancel_, "yes/no/cancel");
    }
    std::optional<QString> ask_text(QWidget*, const QString& title, const QString& prompt) override {
        asked_.push_back({Kind::Text, title, prompt});
        return take(texts_, "text input");
    }
    QStringList choose_files(QWidget*, const QString& title) override {
        asked_.push_back({Kind::Files, title, {}});
        return take(files_, "file chooser");
    }
    QString choose_folder(QWidget*, const QString& title) override {
        asked_.push_back({Kind::Folder, title, {}});
        return take(folders_, "folder chooser");
    }

private:
    template <class T>
    static T take(std::deque<T>& q, const char* what) {
        // The message names the kind of question that ran out, and the exception passes up through
        // the code that asked.
        if (q.empty()) throw std::logic_error(std::string("no scripted answer for the ") + what);
        // Moved out before the pop, because pop_front destroys the front element.
        T v = std::move(q.front());
        q.pop_front();
        return v;
    }

    std::vector<Asked> asked_;
    std::deque<bool> yes_no_;
    std::deque<Answer> yes_no_cancel_;
    std::deque<std::optional<QString>> texts_;
    std::deque<QStringList> files_;
    std::deque<QString> folders_;
};

}  // namespace calcvault::testing
