/*
 * Ties lock triggers, which live as long as `owner`, to the session before starting them.
 */
#include "session/lock_triggers.h"
#include "session/walk_away.h"

namespace calcvault {

void lock_when_user_walks_away(VaultSession& session, QObject* owner) {
    auto* triggers = new LockTriggers(owner);
    lock_on_triggers(*triggers, session);
    triggers->start();
}

}  // namespace calcvault
