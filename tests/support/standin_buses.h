#pragma once

// A private system bus and session bus for one test, with python-dbusmock
// standing in for logind and the screen savers on them: the program hears
// them as it hears the real ones, and nothing of the machine's own buses is
// touched.

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <QVariantList>
#include <memory>
#include <optional>
#include <vector>

namespace calcvault::testing {

// A message bus of the test's own (dbus-daemon with the session bus's
// rules), ended with the object.
class PrivateBus {
public:
    explicit PrivateBus(const QString& connection_name) : name_(connection_name) {
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        daemon_.setArguments({QStringLiteral("--session"), QStringLiteral("--nofork"),
                              QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1")});
        daemon_.setProcessChannelMode(QProcess::SeparateChannels);
        daemon_.start();
        if (!daemon_.waitForStarted(5000)) return;
        QElapsedTimer t;
        t.start();
        while (!daemon_.canReadLine() && t.elapsed() < 5000) daemon_.waitForReadyRead(100);
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        if (!address_.isEmpty()) connection_ = QDBusConnection::connectToBus(address_, name_);
    }
    ~PrivateBus() {
        QDBusConnection::disconnectFromBus(name_);
        daemon_.terminate();
        if (!daemon_.waitForFinished(3000)) daemon_.kill();
        daemon_.waitForFinished(1000);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return connection_ && connection_->isConnected(); }
    const QString& address() const { return address_; }
    QDBusConnection connection() const { return connection_ ? *connection_ : QDBusConnection(name_); }

private:
    QString name_;
    QString address_;
    QProcess daemon_;
    std::optional<QDBusConnection> connection_;
};

// One python-dbusmock service on a bus; `arguments` after "-m dbusmock".
class MockService {
public:
    MockService(const PrivateBus& bus, bool as_system_bus, const QStringList& arguments,
                const QString& name) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(as_system_bus ? QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS")
                                 : QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                   bus.address());
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.setStandardOutputFile(QProcess::nullDevice());
        QStringList args{QStringLiteral("-m"), QStringLiteral("dbusmock")};
        if (as_system_bus && !arguments.contains(QStringLiteral("--template")))
            args << QStringLiteral("--system");
        process_.start(QStringLiteral("/usr/bin/python3"), args + arguments);
        QElapsedTimer t;
        t.start();
        QDBusConnection c = bus.connection();
        while (t.elapsed() < 15000 && !c.interface()->isServiceRegistered(name).value()) QThread::msleep(20);
        ready_ = c.interface()->isServiceRegistered(name).value();
    }
    ~MockService() {
        process_.terminate();
        if (!process_.waitForFinished(3000)) process_.kill();
        process_.waitForFinished(1000);
    }
    MockService(const MockService&) = delete;
    MockService& operator=(const MockService&) = delete;
    bool ready() const { return ready_; }

private:
    QProcess process_;
    bool ready_ = false;
};

// A call to a stand-in; the reply (an error reply when it failed).
inline QDBusMessage call(const QDBusConnection& bus, const QString& service, const QString& path,
                         const QString& interface, const QString& method, const QVariantList& args = {}) {
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, interface, method);
    m.setArguments(args);
    return bus.call(m, QDBus::Block, 10000);
}

// Has a dbusmock object send a signal, as the real service would.
inline QDBusMessage emit_signal(const QDBusConnection& bus, const QString& service, const QString& path,
                                const QString& interface, const QString& name, const QString& signature,
                                const QVariantList& values) {
    QVariantList boxed;
    for (const QVariant& v : values) boxed << QVariant::fromValue(QDBusVariant(v));
    return call(bus, service, path, QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"),
                {interface, name, signature, boxed});
}

}  // namespace calcvault::testing
