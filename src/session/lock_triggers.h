#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <functional>

class QDBusMessage;
class QTimer;

namespace calcvault {

class VaultSession;

// What tells that the user has walked away, heard on the message buses:
// - the screen locking: logind's Lock signal for this program's session and
//   its LockedHint turning true (system bus), and the ActiveChanged(true)
//   signal of org.freedesktop.ScreenSaver and org.gnome.ScreenSaver (session
//   bus), all at once;
// - the machine about to sleep or hibernate: logind's PrepareForSleep(true).
// While asked to, it holds a logind delay lock on sleep, so that the lock's
// work is done before the machine sleeps; the lock is a descriptor, released
// by closing it.
// It takes no name on any bus and its texts say nothing of a vault; a bus or
// a service that is missing is simply not heard, without a word.
class LockTriggers : public QObject {
    Q_OBJECT
public:
    // On the buses the program runs with.
    explicit LockTriggers(QObject* parent = nullptr);
    // On the given buses (a stand-in for logind, say).
    LockTriggers(const QDBusConnection& system_bus, const QDBusConnection& session_bus,
                 QObject* parent = nullptr);
    ~LockTriggers() override;

    // Starts listening. This program's logind session is looked up without
    // waiting for the answer (GetSessionByPID, then XDG_SESSION_ID, then the
    // user's graphical session); ready() follows the look-up.
    void start();
    // logind's object path of this program's session; empty until found, or
    // when there is none.
    QString session_path() const { return session_path_; }

    // Asks logind for a delay lock on sleep, unless one is held or asked for.
    void hold_sleep_delay();
    // Closes the delay lock (the machine may sleep); an answer still to come
    // is closed as it arrives.
    void release_sleep_delay();
    bool holds_sleep_delay() const { return delay_.isValid(); }

    // For a receiver of sleep_coming() whose work goes on after it returns
    // (a lock already running as a task): the delay lock is kept until
    // sleep_work_done(), or until logind's longest delay has passed since the
    // signal, whichever comes first.
    void wait_before_sleep();
    // The work sleep waits for is done (whatever it came to): the delay lock
    // is released. Nothing when no sleep waits.
    void sleep_work_done();
    // How long logind lets a delay lock hold sleep back when it does not say
    // (its InhibitDelayMaxUSec; 5 s unless configured).
    static constexpr std::chrono::milliseconds kDefaultSleepDelay{5000};

    // How long a call to logind or a screen saver may take to answer.
    static constexpr int kCallTimeoutMs = 3000;

signals:
    // The screen has locked (from any of its sources).
    void screen_locked();
    // The machine is about to sleep: receivers do their work now, directly;
    // the delay lock is released once they have all returned, whatever they
    // did, unless one asked to be waited for (wait_before_sleep).
    void sleep_coming();
    // The machine has woken up.
    void resumed();
    // The look-up of the logind session has answered (found or not).
    void ready();

private slots:
    void on_session_lock();
    void on_session_properties(const QString& interface, const QVariantMap& changed,
                               const QStringList& invalidated);
    void on_screen_saver_active(bool active);
    void on_prepare_for_sleep(bool start);

private:
    void look_up_session();
    void look_up_by_session_id();
    void look_up_by_user();
    // Asks logind for a session object; watches it when there is one, else
    // goes on with `otherwise`.
    void ask_for_session(const QDBusMessage& call, std::function<void()> otherwise);
    void watch_session(const QString& path);
    // Asks logind how long it lets a delay lock hold sleep back.
    void look_up_sleep_delay();

    QDBusConnection system_;
    QDBusConnection session_bus_;
    QString session_path_;
    bool started_ = false;
    // The delay lock's descriptor while held (closed with the last copy).
    QDBusUnixFileDescriptor delay_;
    // A delay lock asked for and not answered yet.
    bool delay_asked_ = false;
    // Whether the answer to come is still wanted.
    bool delay_wanted_ = false;
    // A sleep waits for a receiver's work; the timer ends the wait when
    // logind's own delay does.
    bool sleep_waits_ = false;
    QTimer* sleep_wait_timer_ = nullptr;
    std::chrono::milliseconds sleep_delay_ = kDefaultSleepDelay;
};

// The vault locks on the triggers: unattended on a screen lock, and before
// sleep with the delay lock held while the vault is open (taken at each
// unlock and at waking up with the vault still open, released by each lock
// and after the attempt before sleep). A lock or close the user started and
// still running when sleep comes is waited for before the machine sleeps.
void lock_on_triggers(LockTriggers& triggers, VaultSession& session);

}  // namespace calcvault
