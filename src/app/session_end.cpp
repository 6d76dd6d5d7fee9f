#include "app/session_end.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QThread>
#include <atomic>

#include "app/main_window.h"
#include "platform/platform.h"
#include "session/vault_session.h"

namespace calcvault {
namespace {

std::atomic<SessionEnd*> active{nullptr};
std::atomic<QtMessageHandler> chained{nullptr};

// What Qt's X11 platform says right before it ends the process because the
// display connection is gone.
bool reports_lost_display(QtMsgType type, const QString& message) {
    return (type == QtWarningMsg || type == QtCriticalMsg || type == QtFatalMsg) &&
           message.startsWith(QLatin1String("The X11 connection broke"));
}

}  // namespace

SessionEnd::SessionEnd(MainWindow& app, std::function<void()> quit) : app_(app), quit_(std::move(quit)) {
    if (!quit_) quit_ = [] { QCoreApplication::exit(0); };

    const int fd = platform::watch_termination_signals();
    if (fd >= 0) {
        signals_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(signals_, &QSocketNotifier::activated, this, [this, fd] {
            if (platform::take_termination_signal(fd) != 0) end_and_quit();
        });
    }
    QCoreApplication::instance()->installEventFilter(this);
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(
            gui, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { app_.session().save_unattended(); }, Qt::DirectConnection);
    }
    platform::SessionWatch::Handlers ending;
    ending.ending = [this] { app_.end_session(); };
    ending.ending_reason = L"המחשבון שומר את עבודתו";
    system_ = std::make_unique<platform::SessionWatch>(std::move(ending));
    active = this;
    previous_handler_ = qInstallMessageHandler(&SessionEnd::on_message);
    chained = previous_handler_;
}

SessionEnd::~SessionEnd() {
    // Nothing watches the pipe any more: a termination signal ends the
    // program again, as it would without this object.
    if (signals_) platform::stop_watching_termination_signals();
    qInstallMessageHandler(previous_handler_);
    active = nullptr;
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
}

void SessionEnd::end_and_quit() {
    app_.end_session();
    quit_();
}

bool SessionEnd::eventFilter(QObject* watched, QEvent* event) {
    // The platform's request to end the program (a session manager's "die"),
    // also the request Qt makes itself once the last window has closed.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
        end_and_quit();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void SessionEnd::on_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    SessionEnd* self = active.load();
    if (self && reports_lost_display(type, message) && QThread::currentThread() == self->thread())
        self->app_.end_session_without_display();
    if (QtMessageHandler previous = chained.load()) previous(type, context, message);
}

}  // namespace calcvault
