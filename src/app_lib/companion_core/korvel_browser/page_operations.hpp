#pragma once
// Installs the browser operations into the bridge: the act, the take-over of a user's tab,
// bringing the browser forward, the view memory behind the looks, and the session tab as the
// lane's runner of every operation.
#include <memory>

#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::korvel_browser {

// `desktop` is the desktop the browser is brought forward on (none: the program's own desktop,
// opened on first use). Later calls replace the earlier services.
void install_page_operations(std::shared_ptr<platform::desktop::Desktop> desktop);

}  // namespace app_lib::companion_core::korvel_browser
