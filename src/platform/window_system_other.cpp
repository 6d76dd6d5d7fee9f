#include "platform/window_system.h"

namespace calcvault::platform {

// Qt's raise and activation are all there is to ask for here.
void bring_window_to_front(QWidget*) {}

// Qt delivers the close request itself where no modal window stands between.
bool is_window_close_request(const QByteArray&, void*) { return false; }

}  // namespace calcvault::platform
