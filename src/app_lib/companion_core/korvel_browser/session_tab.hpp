#pragma once
// The agent's session tab: every browser operation runs in the tab of the newest tab notice of
// its owner key (a tab the agent names becomes it first, a user's tab taken over before the agent
// acts in it), and the answer tells the agent what the user did to its tabs meanwhile (a tab
// brought forward, tabs moved to another window). The picked-tab queue carries a pick that one
// agent's operation saw to the agent whose tab it was.
//
// Thread contract: run_in_session_tab may be called from any task. take_picked_tab holds the
// queue's mutex for its whole run and the tab notices' inside it (the only order in which the
// two are ever held); no lock is held across a wait.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"
#include "app_lib/companion_core/korvel_browser/tabs.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::korvel_browser::hub {
class BrowserHub;
}

namespace app_lib::companion_core::korvel_browser::session_tab {

inline constexpr std::size_t kMaxPicks = 64;

// The bridge's dispatcher of one operation in the session tab.
using WindowOperation = std::function<boost::asio::awaitable<std::expected<nlohmann::json, std::string>>(
    std::string action, std::shared_ptr<OperationContext> context, nlohmann::json params)>;

boost::asio::awaitable<TaskResult> run_in_session_tab(std::shared_ptr<hub::BrowserHub> hub,
                                                      const WindowOperation& dispatch, std::string action,
                                                      nlohmann::json params, std::shared_ptr<OperationContext> context,
                                                      std::optional<TabTarget> tab, bool take_over);

boost::asio::awaitable<nlohmann::json> user_change_notes(std::shared_ptr<hub::BrowserHub> hub,
                                                         const std::optional<std::string>& owner_key,
                                                         std::optional<std::int64_t> user_picked,
                                                         const std::vector<std::int64_t>& moved,
                                                         std::shared_ptr<OperationContext> context);
std::pair<bool, std::int64_t> take_picked_tab(const std::optional<std::string>& owner_key,
                                              std::optional<std::int64_t> user_picked);
std::string moved_tab_notice(std::int64_t moved, std::pair<bool, std::int64_t> session,
                             const std::vector<tabs::TabRecord>& list);

void clear_picked_tabs();  // for tests

// The lane's runner: operations in the session tab, dispatched by `dispatch`.
class SessionTabRunner final : public OperationRunner {
 public:
  SessionTabRunner(std::shared_ptr<hub::BrowserHub> hub, WindowOperation dispatch)
      : hub_(std::move(hub)), dispatch_(std::move(dispatch)) {}
  boost::asio::awaitable<TaskResult> run_in_session_tab(std::string action, nlohmann::json params,
                                                        std::shared_ptr<OperationContext> context,
                                                        std::optional<TabTarget> tab, bool take_over) override;

 private:
  std::shared_ptr<hub::BrowserHub> hub_;
  WindowOperation dispatch_;
};

}  // namespace app_lib::companion_core::korvel_browser::session_tab
