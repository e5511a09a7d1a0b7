#pragma once
// The request layer between the browser operations and the bridge: the /browser body, a task run
// in its browser's lane with its log line, the choice of lane for an operation without a named
// tab, and each single request to the extension under the operation's deadline.
//
// Thread contract: every function may be called from any task. send_with_deadline updates the
// context's tab state under its mutex, never across a wait.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"
#include "base/json/read.hpp"

namespace app_lib::companion_core::korvel_browser::hub {
class BrowserHub;
}

namespace app_lib::companion_core::korvel_browser::requests {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::korvel_browser::requests";
inline constexpr std::string_view kOutOfTime = "the browser ran out of time for this";

// The body an agent's tool server posts to /browser.
struct BrowserRequest {
  std::string action;
  nlohmann::json params;  // null when absent
  std::optional<std::string> viewer;
  std::optional<std::string> task;
};
void json_read(const base::json::Node& node, BrowserRequest& out);

// A refusal of the body: syntax (answered 400) or data (answered 422), with the reader's text.
struct DecodeRefusal {
  enum class Kind { syntax, data };
  Kind kind;
  std::string text;
};
std::expected<BrowserRequest, DecodeRefusal> decode_browser_request(std::string_view body);

// The lane the operations use (the bridge installs its own; tests install a fake).
void set_browser_lane(std::shared_ptr<BrowserLane> lane);
std::shared_ptr<BrowserLane> browser_lane();

// Runs the task in its lane and logs "korvel browser: operation ..." with its times.
boost::asio::awaitable<TaskResult> run_in_lane(BrowserTask task);
// An operation without a named tab, by the choice and the task's pin.
boost::asio::awaitable<TaskResult> run_through_route(BrowserChoice choice, BrowserPin pin, std::string action,
                                                     nlohmann::json params, std::optional<std::string> viewer);

// One request to the task's host with deadline_ms set; the reply's marks go to the tab state.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send_with_deadline(
    std::shared_ptr<hub::BrowserHub> hub, std::string action, nlohmann::json params,
    std::shared_ptr<OperationContext> context);
// Takes user_picked and moved_to_window out of a reply object into the tab state.
void record_reply_marks(TabState& state, nlohmann::json& value);
// Cuts "\nmoved_to_window: [..]" off an error text, adding its ids to the set.
void note_moved_to_window(TabState& state, std::string& error);
// Sleeps the shorter of `duration` and the time the operation has left.
boost::asio::awaitable<void> sleep_within_deadline(std::chrono::milliseconds duration,
                                                   std::shared_ptr<OperationContext> context);

}  // namespace app_lib::companion_core::korvel_browser::requests
