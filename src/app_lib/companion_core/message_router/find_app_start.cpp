#include "app_lib/companion_core/message_router/find_app_start.hpp"

#include "base/async/clock.hpp"
#include "app_lib/companion_core/direct_session_claude_app_brief.hpp"
#include "app_lib/companion_core/direct_session_claude_app_start.hpp"
#include "app_lib/companion_core/message_router/claude_config.hpp"

namespace app_lib::companion_core::message_router {

namespace app_start = direct_session_claude_app_start;
namespace app_brief = direct_session_claude_app_brief;

boost::asio::awaitable<void> find_app_start(nlohmann::json data, ws_client::sender::WsSender sender,
                                            base::async::Clock* clock) {
  auto ref = app_start::session_ref(data);
  if (ref) {
    if (auto known = app_start::known_app_start(*ref)) {
      auto report = app_start::report_app_started(std::move(sender), std::move(*ref), std::move(*known));
      co_await std::move(report);
      co_return;
    }
  }
  auto config_dir = claude_config_dir();
  if (!config_dir) co_return;
  auto start = app_start::pending_start_from_request(data, *config_dir);
  if (!start) co_return;
  auto claimed = app_brief::pending_briefs(std::move(*start));
  if (!claimed) co_return;
  // Held to the end of the task, also when the task is dropped on the way.
  app_brief::PendingClaim claim(claimed->session_ref);
  auto wait = app_start::resume_pending_start(*claimed, clock ? *clock : base::async::real_clock());
  auto found = co_await std::move(wait);
  auto settle = app_start::settle_app_start(std::move(sender), std::move(*claimed), std::move(found));
  co_await std::move(settle);
}

}  // namespace app_lib::companion_core::message_router
