#include "session/lock_triggers.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QTimer>
#include <functional>

#include "platform/platform.h"
#include "session/task_runner.h"
#include "session/vault_session.h"

namespace calcvault {

namespace {

const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kLoginPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// What logind shows of the delay lock (systemd-inhibit --list, a desktop's
// shutdown dialog): a calculator saving its work.
const QString kDelayWho = QStringLiteral("Calculator");
const QString kDelayWhy = QStringLiteral("Saving the calculator's work before sleep");

QDBusMessage login_call(const QString& path, const QString& interface, const QString& method) {
    return QDBusMessage::createMethodCall(kLogin, path, interface, method);
}

}  // namespace

LockTriggers::LockTriggers(QObject* parent)
    : LockTriggers(QDBusConnection::systemBus(), QDBusConnection::sessionBus(), parent) {}

LockTriggers::LockTriggers(const QDBusConnection& system_bus, const QDBusConnection& session_bus,
                           QObject* parent)
    : QObject(parent), system_(system_bus), session_bus_(session_bus) {
    sleep_wait_timer_ = new QTimer(this);
    sleep_wait_timer_->setSingleShot(true);
    connect(sleep_wait_timer_, &QTimer::timeout, this, &LockTriggers::sleep_work_done);
}

LockTriggers::~LockTriggers() { release_sleep_delay(); }

void LockTriggers::start() {
    if (started_) return;
    started_ = true;
    // Every standard source at once; one that is not there is not heard.
    if (session_bus_.isConnected()) {
        for (const QString& name :
             {QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("org.gnome.ScreenSaver")}) {
            // Any object path: KDE's sends from /ScreenSaver, others from
            // /org/freedesktop/ScreenSaver or /org/gnome/ScreenSaver.
            session_bus_.connect(name, QString(), name, QStringLiteral("ActiveChanged"), this,
                                 SLOT(on_screen_saver_active(bool)));
        }
    }
    if (!system_.isConnected()) {
        QMetaObject::invokeMethod(this, &LockTriggers::ready, Qt::QueuedConnection);
        return;
    }
    system_.connect(kLogin, kLoginPath, kManager, QStringLiteral("PrepareForSleep"), this,
                    SLOT(on_prepare_for_sleep(bool)));
    look_up_sleep_delay();
    look_up_session();
}

void LockTriggers::look_up_sleep_delay() {
    QDBusMessage call = login_call(kLoginPath, kProperties, QStringLiteral("Get"));
    call << kManager << QStringLiteral("InhibitDelayMaxUSec");
    auto* watcher = new QDBusPendingCallWatcher(system_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *w;
        if (!reply.isValid()) return;
        bool ok = false;
        const qulonglong usec = reply.value().variant().toULongLong(&ok);
        if (ok && usec > 0) sleep_delay_ = std::chrono::milliseconds(usec / 1000);
    });
}

// ---------------------------------------------------------------------------
// This program's logind session, asked without waiting: by the process, then
// by the session's id in the environment, then the user's graphical session
// (a program started by the user's service manager belongs to no session).

void LockTriggers::look_up_session() {
    QDBusMessage call = login_call(kLoginPath, kManager, QStringLiteral("GetSessionByPID"));
    call << static_cast<quint32>(QCoreApplication::applicationPid());
    ask_for_session(call, [this] { look_up_by_session_id(); });
}

void LockTriggers::look_up_by_session_id() {
    const QString id = qEnvironmentVariable("XDG_SESSION_ID");
    if (id.isEmpty()) {
        look_up_by_user();
        return;
    }
    QDBusMessage call = login_call(kLoginPath, kManager, QStringLiteral("GetSession"));
    call << id;
    ask_for_session(call, [this] { look_up_by_user(); });
}

void LockTriggers::ask_for_session(const QDBusMessage& call, std::function<void()> otherwise) {
    auto* watcher = new QDBusPendingCallWatcher(system_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, otherwise = std::move(otherwise)](QDBusPendingCallWatcher* w) {
                w->deleteLater();
                const QDBusPendingReply<QDBusObjectPath> reply = *w;
                if (reply.isValid() && !reply.value().path().isEmpty())
                    watch_session(reply.value().path());
                else
                    otherwise();
            });
}

void LockTriggers::look_up_by_user() {
    const std::optional<std::uint32_t> user = platform::login_user_id();
    if (!user) {
        emit ready();
        return;
    }
    // The user's "Display" session: the graphical one.
    QDBusMessage call = login_call(QStringLiteral("/org/freedesktop/login1/user/%1").arg(*user), kProperties,
                                   QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.login1.User") << QStringLiteral("Display");
    auto* watcher = new QDBusPendingCallWatcher(system_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        QString path;
        const QDBusPendingReply<QDBusVariant> reply = *w;
        if (reply.isValid()) {
            // (so): the session's id and its object path.
            const QDBusArgument display = reply.value().variant().value<QDBusArgument>();
            QString id;
            QDBusObjectPath object;
            if (display.currentType() == QDBusArgument::StructureType) {
                display.beginStructure();
                display >> id >> object;
                display.endStructure();
            }
            if (!id.isEmpty() && object.path() != QLatin1String("/")) path = object.path();
        }
        if (path.isEmpty())
            emit ready();
        else
            watch_session(path);
    });
}

void LockTriggers::watch_session(const QString& path) {
    session_path_ = path;
    system_.connect(kLogin, path, kSession, QStringLiteral("Lock"), this, SLOT(on_session_lock()));
    system_.connect(kLogin, path, kProperties, QStringLiteral("PropertiesChanged"), this,
                    SLOT(on_session_properties(QString, QVariantMap, QStringList)));
    emit ready();
}

// ---------------------------------------------------------------------------
// The triggers

void LockTriggers::on_session_lock() { emit screen_locked(); }

void LockTriggers::on_session_properties(const QString& interface, const QVariantMap& changed,
                                         const QStringList&) {
    if (interface != kSession) return;
    const auto hint = changed.constFind(QStringLiteral("LockedHint"));
    if (hint != changed.constEnd() && hint->toBool()) emit screen_locked();
}

void LockTriggers::on_screen_saver_active(bool active) {
    if (active) emit screen_locked();
}

void LockTriggers::on_prepare_for_sleep(bool start) {
    if (!start) {
        // Awake again before the work waited for was done: the delay lock
        // stays as the vault needs it (see resumed()).
        sleep_waits_ = false;
        sleep_wait_timer_->stop();
        emit resumed();
        return;
    }
    sleep_waits_ = false;
    emit sleep_coming();
    // Whatever the receivers did: the machine is never kept awake longer
    // than logind allows.
    if (!sleep_waits_) release_sleep_delay();
}

void LockTriggers::wait_before_sleep() {
    if (sleep_waits_) return;
    sleep_waits_ = true;
    // logind stops waiting at its longest delay after the signal; so does
    // this, so that no delay lock outlives the sleep it was for.
    sleep_wait_timer_->start(sleep_delay_);
}

void LockTriggers::sleep_work_done() {
    if (sleep_waits_) release_sleep_delay();
}

// ---------------------------------------------------------------------------
// The delay lock on sleep

void LockTriggers::hold_sleep_delay() {
    delay_wanted_ = true;
    if (delay_.isValid() || delay_asked_ || !system_.isConnected()) return;
    delay_asked_ = true;
    QDBusMessage call = login_call(kLoginPath, kManager, QStringLiteral("Inhibit"));
    call << QStringLiteral("sleep") << kDelayWho << kDelayWhy << QStringLiteral("delay");
    auto* watcher = new QDBusPendingCallWatcher(system_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        delay_asked_ = false;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (!reply.isValid() || !reply.value().isValid()) return;
        // Held by a copy of the reply's descriptor object, which keeps the
        // descriptor open after the reply is gone; dropped with the reply
        // when the lock was released (or taken) meanwhile.
        if (delay_wanted_ && !delay_.isValid()) delay_ = reply.value();
    });
}

void LockTriggers::release_sleep_delay() {
    delay_wanted_ = false;
    sleep_waits_ = false;
    sleep_wait_timer_->stop();
    delay_ = QDBusUnixFileDescriptor();  // its descriptor closed: the lock goes
}

// ---------------------------------------------------------------------------

void lock_on_triggers(LockTriggers& triggers, VaultSession& session) {
    QObject::connect(&triggers, &LockTriggers::screen_locked, &session,
                     [&session] { session.lock_unattended(); });
    QObject::connect(&triggers, &LockTriggers::sleep_coming, &session, [&triggers, &session] {
        if (session.lock_unattended()) return;
        // A lock or close the user started, running as a task (or queued
        // behind one): the machine sleeps once it is done, the key gone.
        const VaultSession::State state = session.state();
        if ((state == VaultSession::State::Locking || state == VaultSession::State::Closing) &&
            session.tasks().busy())
            triggers.wait_before_sleep();
    });
    QObject::connect(&session, &VaultSession::unlocked, &triggers, &LockTriggers::hold_sleep_delay);
    QObject::connect(&session, &VaultSession::locked, &triggers, &LockTriggers::release_sleep_delay);
    QObject::connect(&session, &VaultSession::close_ready, &triggers, &LockTriggers::release_sleep_delay);
    // A running lock that failed leaves the vault open with its question:
    // the machine may sleep all the same, as after an unattended lock.
    QObject::connect(&session, &VaultSession::lock_failed, &triggers, &LockTriggers::sleep_work_done);
    // A lock that failed before sleep left the vault open: it is held again.
    QObject::connect(&triggers, &LockTriggers::resumed, &session, [&triggers, &session] {
        if (session.is_unlocked()) triggers.hold_sleep_delay();
    });
    if (session.is_unlocked()) triggers.hold_sleep_delay();
}

}  // namespace calcvault
