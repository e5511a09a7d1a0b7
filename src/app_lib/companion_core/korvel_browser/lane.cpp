#include "app_lib/companion_core/korvel_browser/lane.hpp"

#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/extension_reload.hpp"
#include "app_lib/companion_core/korvel_browser/hub_hello.hpp"
#include "app_lib/companion_core/korvel_browser/hub_request.hpp"
#include "app_lib/companion_core/korvel_browser/launch.hpp"
#include "app_lib/companion_core/korvel_browser/operations.hpp"
#include "app_lib/companion_core/korvel_browser/pinning.hpp"
#include "app_lib/companion_core/korvel_browser/request_log.hpp"
#include "app_lib/companion_core/korvel_browser/requests.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::korvel_browser::lane {

namespace {

using boost::asio::awaitable;
using nlohmann::json;
using Clock = base::async::Clock;
using hub::BrowserHostInfo;
using hub::HostSelector;

TaskResult unreachable(std::string_view text) {
  return std::unexpected(TaskError{TaskError::Kind::unreachable, std::string(text)});
}
TaskResult final_error(std::string_view text) { return std::unexpected(TaskError{TaskError::Kind::final, std::string(text)}); }

std::optional<HostSelector> selector_of(const TaskTarget& target) {
  switch (target.kind) {
    case TaskTarget::Kind::korvel_browser: return HostSelector::KorvelBrowser();
    case TaskTarget::Kind::named: return HostSelector::Browser(target.name);
    case TaskTarget::Kind::unnamed: return std::nullopt;
    case TaskTarget::Kind::host:
      if (const auto* profile = std::get_if<std::string>(&target.host)) return HostSelector::Profile(*profile);
      return HostSelector::Host(std::get<std::uint64_t>(target.host));
  }
  return std::nullopt;
}

bool is_tab_list(const BrowserTask& task) {
  if (task.action != "tabs") return false;
  auto it = task.params.find("action");
  return it == task.params.end() || it->is_null() || (it->is_string() && *it == "list");
}

std::uint64_t wall_ms(Clock& clock, Clock::Duration budget, std::chrono::seconds margin) {
  const auto wall = clock.system_now().time_since_epoch();
  const auto extra = budget >= margin ? budget - margin : Clock::Duration::zero();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(wall + extra).count());
}

awaitable<void> lock_into(base::async::AsyncMutex& mutex, std::optional<base::async::AsyncMutex::Guard>& out) {
  out = co_await mutex.lock();
}

awaitable<void> wait_event(std::shared_ptr<base::async::Event> event) { co_await event->wait(); }

TaskResult finish_result(const hub::BrowserHub& hub, const BrowserHostInfo& route, TaskResult result) {
  if (!result) {
    if (result.error().text.starts_with("consent_required"))
      return final_error(consent_refusal_text(route));
    return result;
  }
  if (result->is_object()) (*result)["browser"] = browser_label(hub, route);
  return result;
}

}  // namespace

std::string consent_refusal_text(const BrowserHostInfo& route) {
  if (route.korvel_profile)
    return "consent_required: the user has not agreed yet to let Korvel work in the Korvel browser. Tell them to "
           "choose Settings > Plugins > Connections > Browsers: Korvel browser > Set up, then Agree and continue on "
           "its welcome page; try again once they say they did.";
  return "consent_required: the user has not agreed yet to let Korvel work in " + route.browser +
         ". Tell them to choose Agree and continue on the Korvel extension's welcome page there (also its Options "
         "page in the browser's extensions; the Extension chip on the browser's row in Settings > Plugins > "
         "Connections > Browsers brings it up); try again once they say they did.";
}

std::string browser_label(const hub::BrowserHub& hub, const BrowserHostInfo& route) {
  if (route.korvel_profile) return route.browser + " (Korvel browser)";
  for (const auto& other : hub.list_hosts()) {
    if (other.browser == route.browser && other.host_id != route.host_id && !other.korvel_profile) {
      const std::string short_name = route.profile_id ? route.profile_id->substr(0, 8) : "unnamed";
      return route.browser + " (profile " + short_name + ")";
    }
  }
  return route.browser;
}

std::shared_ptr<OperationContext> new_operation_context(Clock& clock, Clock::Duration budget,
                                                        const std::optional<std::string>& viewer,
                                                        const BrowserHostInfo& route) {
  auto c = std::make_shared<OperationContext>();
  c->clock = &clock;
  c->start = clock.now();
  c->deadline = c->start + budget;
  c->deadline_ms = wall_ms(clock, budget, std::chrono::seconds(3));
  c->steps_deadline_ms = wall_ms(clock, budget, std::chrono::seconds(8));
  if (viewer) {
    HostKey key = route.profile_id ? HostKey(*route.profile_id) : HostKey(route.host_id);
    c->owner_key = tab_ids::owner_key(*viewer, route.browser_pid, key);
  }
  c->browser_pid = route.browser_pid;
  c->protocol = route.protocol;
  c->host_id = route.host_id;
  return c;
}

LaneServices system_lane_services() {
  LaneServices s;
  s.korvel_profile_ready = [] { return korvel_profile_ready(); };
  s.data_folder = [] { return korvel_browser_dir(); };
  s.open_for_agent = [](const std::filesystem::path& folder) { return open_for_agent(folder); };
  // The user's own last input as the desktop's input watch saw it; false without one.
  s.input_seen_within = [](std::chrono::milliseconds within) {
    auto desktop = platform::desktop::system_desktop();
    if (!desktop) return false;
    const auto since = desktop->input_activity().since_user_input;
    return since && *since < within;
  };
  return s;
}

TaskLane::TaskLane(std::shared_ptr<hub::BrowserHub> hub, std::shared_ptr<OperationRunner> runner, LaneServices services)
    : hub_(std::move(hub)), runner_(std::move(runner)), services_(std::move(services)) {}

void TaskLane::set_runner(std::shared_ptr<OperationRunner> runner) {
  std::lock_guard lock(runner_mutex_);
  runner_ = std::move(runner);
}

std::shared_ptr<OperationRunner> TaskLane::runner() const {
  std::lock_guard lock(runner_mutex_);
  return runner_;
}

awaitable<std::optional<std::string>> TaskLane::ensure_korvel_browser() {
  Clock& clock = hub_->clock();
  auto checking = [f = services_.korvel_profile_ready] { return f ? f() : false; };
  const bool ready = co_await base::async::run_blocking(std::move(checking));
  if (!ready) co_return std::string(pinning::kKorvelNotSetUp);
  auto folder = services_.data_folder ? services_.data_folder() : std::nullopt;
  if (!folder) co_return std::string(launch::kNoDataDir);

  // Never start it while the user is typing, unless they keep on for 10 s.
  const auto asked = clock.now();
  while (services_.input_seen_within && services_.input_seen_within(std::chrono::milliseconds(1500)) &&
         clock.now() - asked < std::chrono::seconds(10))
    co_await clock.sleep_for(std::chrono::milliseconds(200));
  const std::uint64_t last_host = hub_->latest_host_id();
  const auto launched = clock.now();

  auto starting = [f = services_.open_for_agent, dir = *folder]() -> std::expected<std::string, std::string> {
    if (!f) return std::unexpected(std::string(kDidNotStart));
    return f(dir);
  };
  auto started = co_await base::async::run_blocking(std::move(starting));
  if (!started) co_return started.error();

  const auto deadline = clock.now() + std::chrono::seconds(12);
  bool met = false;
  for (;;) {
    auto event = hub_->changed().current();
    met = hub_->latest_host_id() > last_host || hub_->has_host(HostSelector::KorvelBrowser());
    if (met || clock.now() >= deadline) break;
    auto waiting = wait_event(std::move(event));
    auto timing = clock.sleep_until(deadline);
    co_await base::async::detail::race(std::move(waiting), std::move(timing));
  }
  std::string_view outcome = "NoHost";
  if (met) {
    auto greeting = hub::wait_for_host(hub_, std::chrono::seconds(8), HostSelector::KorvelBrowser());
    outcome = co_await std::move(greeting) ? "Connected" : "NoHello";
  }
  auto ms = [](Clock::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  base::log::info(kLogTarget, "korvel browser: launch {} {} ms after it (waited {} ms for the user to pause)", outcome,
                  ms(clock.now() - launched), ms(launched - asked));
  if (outcome == "Connected") co_return std::nullopt;
  co_return std::string(outcome == "NoHost" ? kNotStartedNoHost : kNotStartedNoHello);
}

awaitable<TaskResult> TaskLane::run_browser_task(BrowserTask task, TaskMarks& marks) {
  Clock& clock = hub_->clock();
  const auto asked = clock.now();
  std::optional<base::async::AsyncMutex::Guard> guard;
  {
    auto locking = lock_into(lock_, guard);
    auto waiting = clock.sleep_until(asked + std::chrono::seconds(20));
    const bool got = co_await base::async::detail::race(std::move(locking), std::move(waiting));
    if (!got || !guard) co_return final_error(kBusy);
  }
  marks.waited = clock.now();

  const auto selector = selector_of(task.target);
  if (task.target.kind == TaskTarget::Kind::korvel_browser && !hub_->has_host(HostSelector::KorvelBrowser())) {
    if (is_tab_list(task)) co_return json{{"note", kKorvelNotOpen}, {"tabs", json::array()}};
    auto starting = ensure_korvel_browser();
    if (auto failure = co_await std::move(starting)) co_return unreachable(*failure);
  }
  auto services = pinning::services();
  services.hub = hub_;
  auto route = pinning::repin_browser(services, selector, task.viewer);
  if (!route) co_return unreachable(route.error());
  if (!*route) co_return unreachable(kNoBrowser);
  auto current = extension_reload::ensure_current_extension(hub_, **route, task.viewer);
  auto checked = co_await std::move(current);
  if (!checked) co_return unreachable(checked.error());
  BrowserHostInfo host = *checked;
  marks.connected = clock.now();
  if (task.tab && task.tab->browser_number != host.browser_pid) co_return final_error(kRestarted);

  if (!hub_hello::consent_given(*hub_, host)) {
    auto refreshing = hub_hello::refresh_hello(hub_, std::chrono::seconds(2), host.host_id);
    const bool refreshed = co_await std::move(refreshing);
    if (!refreshed || !hub_hello::consent_given(*hub_, host)) {
      if (!host.korvel_profile) hub_->send_to_host(HostSelector::Host(host.host_id), "welcome", {{"once", true}});
      co_return final_error(consent_refusal_text(host));
    }
  }

  const Clock::Duration budget = operation_budget(task.action);
  auto context = new_operation_context(clock, budget, task.viewer, host);
  context->hub = hub_;
  const bool take_over = task.tab && task.tab->user_tab &&
                         (task.action != "tabs" || (task.params.contains("action") && task.params["action"] == "switch"));
  auto operations = runner();
  auto running = operations->run_in_session_tab(task.action, task.params, context, task.tab, take_over);
  TaskResult result = co_await std::move(running);
  if (!result && result.error().text.starts_with(request_log::kUpdateWaiting)) {
    // The extension reloads with its update: once, the operation runs again in its successor.
    auto reloading = extension_reload::reload_extension(hub_, host, std::nullopt);
    auto successor = co_await std::move(reloading);
    auto partly = [](OperationContext& c) {
      std::lock_guard lock(c.tab_mutex);
      return c.tabs_touched;
    };
    if (partly(*context)) co_return unreachable(kPartway);
    if (!successor) co_return unreachable(kOutdated);
    auto again = extension_reload::ensure_current_extension(hub_, *successor, task.viewer);
    auto next = co_await std::move(again);
    if (!next) co_return unreachable(next.error());
    host = *next;
    const auto spent = clock.now() - context->start;
    const Clock::Duration left = spent >= budget ? Clock::Duration::zero() : budget - spent;
    auto second = new_operation_context(clock, left, task.viewer, host);
    second->hub = hub_;
    auto rerunning = operations->run_in_session_tab(task.action, task.params, second, task.tab, take_over);
    result = co_await std::move(rerunning);
    if (!result && result.error().text.starts_with(request_log::kUpdateWaiting))
      co_return unreachable(partly(*second) ? kPartway : kOutdated);
  }
  co_return finish_result(*hub_, host, std::move(result));
}

awaitable<TaskResult> ExtensionOperations::run_in_session_tab(std::string action, json params,
                                                              std::shared_ptr<OperationContext> context,
                                                              std::optional<TabTarget> tab, bool take_over) {
  if (!context->hub) context->hub = hub_;
  if (tab) {
    if (take_over) {
      auto taking = operations::take_users_tab(context, tab->tab);
      auto taken = co_await std::move(taking);
      if (!taken)
        co_return std::unexpected(
            TaskError{TaskError::Kind::final, operations::rewrite_failure(context->owner_key, taken.error())});
    }
    operations::remember_session_tab(context->owner_key, tab->tab, tab->title, tab->url);
  }
  auto running = run_browser_operation(std::move(action), context, std::move(params));
  auto outcome = co_await std::move(running);
  if (!outcome) co_return std::unexpected(TaskError{TaskError::Kind::final, std::move(outcome.error())});
  co_return std::move(*outcome);
}

namespace {
std::mutex lane_install_mutex;
std::shared_ptr<TaskLane> process_lane;
std::shared_ptr<OperationRunner> pending_runner;
}  // namespace

void install_browser_lane() {
  std::lock_guard lock(lane_install_mutex);
  if (process_lane) return;
  auto hub = hub::BrowserHub::instance();
  std::shared_ptr<OperationRunner> runner = pending_runner ? pending_runner : std::make_shared<ExtensionOperations>(hub);
  process_lane = std::make_shared<TaskLane>(hub, std::move(runner));
  requests::set_browser_lane(process_lane);
}

}  // namespace app_lib::companion_core::korvel_browser::lane

namespace app_lib::companion_core::korvel_browser {

void install_operation_runner(std::shared_ptr<OperationRunner> runner) {
  std::lock_guard lock(lane::lane_install_mutex);
  lane::pending_runner = runner;
  if (lane::process_lane) lane::process_lane->set_runner(std::move(runner));
}

}  // namespace app_lib::companion_core::korvel_browser
