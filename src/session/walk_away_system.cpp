#include <QObject>
#include <memory>

#include "platform/platform.h"
#include "session/vault_session.h"
#include "session/walk_away.h"

namespace calcvault {

namespace {

// Keeps the system's watch for as long as its owner lives.
class WatchHolder final : public QObject {
public:
    WatchHolder(platform::SessionWatch::Handlers handlers, QObject* owner)
        : QObject(owner), watch_(std::make_unique<platform::SessionWatch>(std::move(handlers))) {}

private:
    std::unique_ptr<platform::SessionWatch> watch_;
};

}  // namespace

// The system asks nothing to be held before sleep: the lock's work is done
// inside the notice, which the machine waits for (briefly).
void lock_when_user_walks_away(VaultSession& session, QObject* owner) {
    platform::SessionWatch::Handlers handlers;
    handlers.locked = [&session] { session.lock_unattended(); };
    handlers.sleep_coming = [&session] { session.lock_unattended(); };
    new WatchHolder(std::move(handlers), owner);
}

}  // namespace calcvault
