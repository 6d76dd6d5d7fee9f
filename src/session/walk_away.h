#pragma once

class QObject;

namespace calcvault {

class VaultSession;

// Locks the vault unattended when its user walks away: when the screen or
// the workstation locks, and before the machine sleeps. Heard where the
// system tells it (the message buses on Linux, the session's messages on
// Windows) for as long as `owner` lives; a source that is missing is simply
// not heard.
void lock_when_user_walks_away(VaultSession& session, QObject* owner);

}  // namespace calcvault
