#pragma once
// What the browser bridge and the browser operations say to each other, and nothing of either's
// inside: the bridge's lane runs a browser task and hands the operation to the operations through
// OperationRunner; the operations reach the bridge's lane through BrowserLane. Both sides include
// only this header of the other.
//
// Thread contract: the records are plain values, except OperationContext, which one task owns
// and whose tab state is guarded by its own mutex (any request of the operation may update it).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"

namespace app_lib::companion_core::korvel_browser {

// Texts the operations and the act both answer an agent with.
inline constexpr std::string_view kUserActivity =
    "Your page changed since you last looked - the user, or the page itself. If the user is using this tab, tell "
    "them in a few words that you are working in it and ask them to leave it to you until you are done.";
inline constexpr std::string_view kPagesGone =
    "Every tab you were working in had been closed, so the pages open in them are gone and nothing was done. Open "
    "the page again (desktop_interact open:{url}).";

namespace hub {
class BrowserHub;
}

// The way a task reaches its browser, with its wire texts.
enum class RouteKind : std::uint8_t { extension = 0, korvel_profile = 1, apple_events = 2, accessibility = 3 };
std::string_view route_kind_text(RouteKind kind);
std::optional<RouteKind> parse_route_kind(std::string_view text);  // exact texts only

// Which browser a request names.
struct BrowserChoice {
  enum class Kind { unnamed, korvel_browser, named };
  Kind kind = Kind::unnamed;
  std::string name;  // named: the catalogue display name, or the trimmed text as given
  static BrowserChoice Unnamed() { return {}; }
  static BrowserChoice Korvel() { return {Kind::korvel_browser, {}}; }
  static BrowserChoice Named(std::string n) { return {Kind::named, std::move(n)}; }
  // "Korvel browser" for the Korvel browser, the name when named, none when unnamed.
  std::optional<std::string> requested_name() const;
};
inline constexpr std::string_view kKorvelBrowserName = "Korvel browser";

// The answer of the pin for an operation without a tab.
struct BrowserPin {
  std::optional<std::string> browser;
  RouteKind route = RouteKind::extension;
  bool extension_missing = false;
  bool moved_to_extension = false;
};

// Which connected host a tab lives in: a profile id, or a connection number.
using HostKey = std::variant<std::string, std::uint64_t>;

// The tab an agent named by its window or snapshot id.
struct TabTarget {
  HostKey host;
  std::uint32_t browser_number = 0;
  std::int64_t tab = 0;
  std::string title;
  std::string url;
  bool user_tab = false;
};

// A browser task's result: a value, or an error of a kind.
struct TaskError {
  enum class Kind { unreachable = 0, final = 1 };
  Kind kind = Kind::final;
  std::string text;
};
using TaskResult = std::expected<nlohmann::json, TaskError>;

// What the extension said about the task's tabs during one operation.
struct TabState {
  std::optional<std::int64_t> user_picked;
  std::vector<std::int64_t> moved_to_window;  // no repeats, in the order first seen
};

// One browser task's context, built by the lane when the task has its host.
struct OperationContext {
  base::async::Clock* clock = nullptr;
  base::async::Clock::TimePoint start{};
  base::async::Clock::TimePoint deadline{};
  std::uint64_t deadline_ms = 0;        // wall clock, for every request but steps
  std::uint64_t steps_deadline_ms = 0;  // wall clock, for steps
  std::optional<std::string> owner_key;
  std::uint32_t browser_pid = 0;
  std::uint64_t protocol = 0;
  // The host the requests go to: its connection number in the hub.
  std::uint64_t host_id = 0;
  // The hub the requests go through.
  std::shared_ptr<hub::BrowserHub> hub;
  std::mutex tab_mutex;  // guards tab_state and tabs_touched
  TabState tab_state;
  bool tabs_touched = false;
};

// Where a browser task goes.
struct TaskTarget {
  enum class Kind { korvel_browser, named, unnamed, host };
  Kind kind = Kind::unnamed;
  std::string name;  // named
  HostKey host;      // host
};

struct BrowserTask {
  TaskTarget target;
  std::string action;
  nlohmann::json params = nlohmann::json::object();
  std::optional<TabTarget> tab;
  std::optional<std::string> viewer;
};

// The marks the lane sets while it runs a task, for the operation's log line.
struct TaskMarks {
  std::optional<base::async::Clock::TimePoint> waited;     // the lane was free
  std::optional<base::async::Clock::TimePoint> connected;  // the host was chosen
};

// The bridge's lane as the operations call it. run_browser_task may be called from any task;
// the task and marks stay valid until it completes.
class BrowserLane {
 public:
  virtual ~BrowserLane() = default;
  virtual boost::asio::awaitable<TaskResult> run_browser_task(BrowserTask task, TaskMarks& marks) = 0;
};

// The operations as the lane calls them once a task has its context: runs the action in the
// task's session tab (taking over the named tab when `take_over`).
class OperationRunner {
 public:
  virtual ~OperationRunner() = default;
  virtual boost::asio::awaitable<TaskResult> run_in_session_tab(std::string action, nlohmann::json params,
                                                                std::shared_ptr<OperationContext> context,
                                                                std::optional<TabTarget> tab, bool take_over) = 0;
};

// The operation's time budget: 120 s for act, 60 s for open, 30 s for every other action.
std::chrono::seconds operation_budget(std::string_view action);

// ---- the operations of the bridge, as the browser operations call them ----

// Runs one of the bridge's operations ("tabs", "window", "open", "read", "snapshot",
// "screenshot"; "act" through PageServices::act) in the context's host and session tab, and
// rewrites its failure for the agent (a browser page, a minimized window, a lost tab).
// "unknown browser operation: {name}" for any other name. May be called from any task.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> run_browser_operation(
    std::string name, std::shared_ptr<OperationContext> context, nlohmann::json params);

// What the bridge's operations use of the browser operations. The browser operations install
// theirs once at start (set_page_services); a member left empty has the plain behaviour named
// beside it. Members are called from the operation's task, never under a lock of the bridge.
struct PageServices {
  using Reply = std::expected<nlohmann::json, std::string>;
  // The whole "act" operation (empty: "act" is refused as not available).
  std::function<boost::asio::awaitable<Reply>(nlohmann::json params, std::shared_ptr<OperationContext> context)> act;
  // Asks the extension to hand one of the user's tabs over; the error is the agent's text
  // (empty: a "take_users_tab" request whose reply must name the tab).
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(std::shared_ptr<OperationContext> context,
                                                                         std::int64_t tab)>
      take_users_tab;
  // Brings the browser window to the front with the tab active; answers the keys to add to the
  // result (`in_front` or `not_in_front`) (empty: "activate_tab", then "window" focused).
  std::function<boost::asio::awaitable<nlohmann::json>(std::shared_ptr<OperationContext> context, std::int64_t tab)>
      bring_forward;
  // The viewer's last view of a tab (empty: no views are kept). `page` is the extension's page
  // as it came (the parsed "snapshot" reply).
  std::function<void(const std::string& viewer, std::int64_t tab, const nlohmann::json& page)> record_last_view;
  std::function<bool(const std::string& viewer, std::int64_t tab, const std::string& url)> has_last_view;
  // What changed since the viewer's last view ({"since_your_last_view": ...}), or none.
  std::function<std::optional<nlohmann::json>(const std::string& viewer, std::int64_t tab, const nlohmann::json& page)>
      since_last_view;
  // The page changed since the viewer last looked (its change stamp, up to the first ":").
  std::function<bool(const std::string& viewer, std::int64_t tab, const std::string& stamp)> changed_since_last_look;
};
void set_page_services(PageServices services);
PageServices page_services();

// Replaces the lane's runner of operations in the session tab (the browser operations install
// their session tab here; until then the lane's own runner makes the named tab the session's
// and dispatches with run_browser_operation).
void install_operation_runner(std::shared_ptr<OperationRunner> runner);

}  // namespace app_lib::companion_core::korvel_browser
