#pragma once

#include <QObject>
#include <QtGlobal>
#include <functional>
#include <memory>

class QSocketNotifier;

namespace calcvault::platform {
class SessionWatch;
}

namespace calcvault {

class MainWindow;

// Ends the program's vault session unattended when the session around the
// program ends, the way a close would but without a window or a question:
// - SIGTERM, SIGHUP, SIGINT (caught through a pipe watched by the event loop);
// - the session manager's end (Qt's quit request to the application);
// - the display connection breaking: Qt then ends the process with exit()
//   from inside the event loop, without unwinding; the lock's work runs just
//   before, when Qt reports the broken connection;
// - the session manager's request to save (commitDataRequest) saves the index
//   and keeps the vault open;
// - Windows' query to end the session: the lock's work is done before it is
//   answered, the shutdown held meanwhile (under a reason that speaks of a
//   calculator).
// One per program, made after its window.
class SessionEnd : public QObject {
    Q_OBJECT
public:
    // `quit` ends the event loop once the session has ended
    // (QCoreApplication::exit(0) when not given).
    explicit SessionEnd(MainWindow& app, std::function<void()> quit = {});
    ~SessionEnd() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    static void on_message(QtMsgType type, const QMessageLogContext& context, const QString& message);
    void end_and_quit();

    MainWindow& app_;
    std::function<void()> quit_;
    QSocketNotifier* signals_ = nullptr;
    QtMessageHandler previous_handler_ = nullptr;
    std::unique_ptr<platform::SessionWatch> system_;
};

}  // namespace calcvault
