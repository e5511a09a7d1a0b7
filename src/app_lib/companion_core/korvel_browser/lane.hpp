#pragma once
// The browser lane: one browser task at a time in the whole process (a task waits at most 20 s
// for its turn), the host it works in settled with the task's pin, the user's consent checked,
// the operation's context built with its time budget, the operation run in the task's session
// tab, and its result labelled with the browser it came from.
//
// Thread contract: run_browser_task may be called from any task; the task lock is held across
// the whole task (that is its purpose), no other lock across any wait.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "base/async/mutex.hpp"

namespace app_lib::companion_core::korvel_browser::lane {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::korvel_browser::lane";
inline constexpr std::string_view kBusy = "The browser is busy with another agent's task. Try again in a moment.";
inline constexpr std::string_view kNoBrowser =
    "No browser with the Korvel extension is connected to Korvel. The user can add the Korvel extension to their "
    "browser, or choose the Korvel browser under Settings > Plugins > Connections > Browsers.";
inline constexpr std::string_view kRestarted =
    "The browser restarted since this tab was listed, so nothing was done; list the tabs again.";
inline constexpr std::string_view kKorvelNotOpen =
    "The Korvel browser is not open, so it has no tabs; it was not started to list them.";
inline constexpr std::string_view kPartway =
    "An update to the Korvel extension stopped this partway, after part of it had already run. Look at the page "
    "(look what:'tree') or list the tabs (look what:'state', include:['tabs']) before doing it again.";
inline constexpr std::string_view kOutdated =
    "The Korvel extension is older than this version of Korvel needs and has not updated itself yet. Try again in a "
    "few minutes; if it stays this way, the user can restart the browser so it starts with the update.";

// The consent refusal for a host ("consent_required: ...").
std::string consent_refusal_text(const hub::BrowserHostInfo& route);
// "Google Chrome", "Google Chrome (Korvel browser)" or "Google Chrome (profile 1a2b3c4d)".
std::string browser_label(const hub::BrowserHub& hub, const hub::BrowserHostInfo& route);
// The context of one run: its deadlines from now and the budget, its owner key and its host.
std::shared_ptr<OperationContext> new_operation_context(base::async::Clock& clock, base::async::Clock::Duration budget,
                                                        const std::optional<std::string>& viewer,
                                                        const hub::BrowserHostInfo& route);

inline constexpr std::string_view kNotStartedNoHost =
    "The Korvel browser started, but the Korvel extension in it did not: it is missing, turned off or out of date "
    "there. The user can set it up again under Settings > Plugins > Connections > Browsers: Korvel browser > Set up.";
inline constexpr std::string_view kNotStartedNoHello =
    "The Korvel browser started but its extension did not connect. The user can check it under Settings > Plugins > "
    "Connections > Browsers: Korvel browser > Set up.";
inline constexpr std::string_view kDidNotStart = "the Korvel browser did not start";

// What the lane uses to start the Korvel browser. Blocking members run on the blocking pool.
struct LaneServices {
  std::function<bool()> korvel_profile_ready;                                            // blocking
  std::function<std::optional<std::filesystem::path>()> data_folder;                    // the Korvel browser's folder
  std::function<std::expected<std::string, std::string>(const std::filesystem::path&)> open_for_agent;  // blocking
  // Keyboard or mouse input within the duration (false when nothing watches the input).
  std::function<bool(std::chrono::milliseconds)> input_seen_within;
};
LaneServices system_lane_services();

class TaskLane final : public BrowserLane {
 public:
  TaskLane(std::shared_ptr<hub::BrowserHub> hub, std::shared_ptr<OperationRunner> runner,
           LaneServices services = system_lane_services());
  boost::asio::awaitable<TaskResult> run_browser_task(BrowserTask task, TaskMarks& marks) override;
  void set_runner(std::shared_ptr<OperationRunner> runner);

 private:
  std::shared_ptr<OperationRunner> runner() const;
  // Starts the Korvel browser for a task and waits for its extension: none, or the failure.
  boost::asio::awaitable<std::optional<std::string>> ensure_korvel_browser();

  std::shared_ptr<hub::BrowserHub> hub_;
  mutable std::mutex runner_mutex_;
  std::shared_ptr<OperationRunner> runner_;
  LaneServices services_;
  base::async::AsyncMutex lock_;
};

// The lane's own runner: a named tab becomes the session's tab (one of the user's is asked for
// first when the operation takes it over), then the operation is dispatched by name.
class ExtensionOperations final : public OperationRunner {
 public:
  explicit ExtensionOperations(std::shared_ptr<hub::BrowserHub> hub) : hub_(std::move(hub)) {}
  boost::asio::awaitable<TaskResult> run_in_session_tab(std::string action, nlohmann::json params,
                                                        std::shared_ptr<OperationContext> context,
                                                        std::optional<TabTarget> tab, bool take_over) override;

 private:
  std::shared_ptr<hub::BrowserHub> hub_;
};

// Installs the lane on the process-wide hub for the /browser route (once).
void install_browser_lane();

}  // namespace app_lib::companion_core::korvel_browser::lane
