#pragma once
// The executor's focus context, browser tab and media actions: their gates and parameter checks
// here, their platform work (accessibility reads, tab strips, media sessions) on the blocking pool.
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/desktop_actions/executor_calls.hpp"

namespace base::async {
class Clock;
}
namespace app_lib::companion_core::desktop_media_smtc_windows {
struct MediaServices;
}
namespace app_lib::desktop_paths {
struct KindContext;
}

namespace app_lib::companion_core::desktop_actions {

class TabRegistry;

// What these actions work with besides the call; empty members take the program's own (the
// system media sessions, the process tab registry, the real clock, the system's path kinds).
struct ContextServices {
  std::function<desktop_media_smtc_windows::MediaServices()> media;
  std::function<desktop_paths::KindContext()> kinds;  // called on the worker that judges the items
  TabRegistry* tabs = nullptr;
  base::async::Clock* clock = nullptr;
};

// The answer of focus_context, file_item_risk, get_browser_tabs, activate_browser_tab,
// media_status or media_control; none for any other action.
boost::asio::awaitable<std::optional<ActionResult>> context_action(const Call& call, ContextServices services = {});

}  // namespace app_lib::companion_core::desktop_actions
