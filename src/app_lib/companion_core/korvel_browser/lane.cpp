#include "app_lib/companion_core/korvel_browser/lane.hpp"

#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/hub_hello.hpp"
#include "app_lib/companion_core/korvel_browser/pinning.hpp"
#include "app_lib/companion_core/korvel_browser/popups.hpp"
#include "app_lib/companion_core/korvel_browser/request_log.hpp"
#include "app_lib/companion_core/korvel_browser/requests.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"
#include "base/async/race.hpp"
#include "base/async/runtime.hpp"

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

TaskLane::TaskLane(std::shared_ptr<hub::BrowserHub> hub, std::shared_ptr<OperationRunner> runner)
    : hub_(std::move(hub)), runner_(std::move(runner)) {}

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
    // This program does not start a browser of its own for agents.
    co_return unreachable(pinning::kKorvelNotSetUp);
  }
  auto services = pinning::services();
  services.hub = hub_;
  auto route = pinning::repin_browser(services, selector, task.viewer);
  if (!route) co_return unreachable(route.error());
  if (!*route) co_return unreachable(kNoBrowser);
  const BrowserHostInfo host = **route;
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
  const bool take_over = task.tab && task.tab->user_tab &&
                         (task.action != "tabs" || (task.params.contains("action") && task.params["action"] == "switch"));
  auto running = runner_->run_in_session_tab(task.action, task.params, context, task.tab, take_over);
  TaskResult result = co_await std::move(running);
  if (!result && result.error().text.starts_with(request_log::kUpdateWaiting)) {
    bool partly;
    {
      std::lock_guard lock(context->tab_mutex);
      partly = context->tabs_touched;
    }
    // The extension reloads itself with its update; this task does not wait for it.
    co_return unreachable(partly ? kPartway : kOutdated);
  }
  co_return finish_result(*hub_, host, std::move(result));
}

awaitable<TaskResult> ExtensionOperations::run_in_session_tab(std::string action, json params,
                                                              std::shared_ptr<OperationContext> context,
                                                              std::optional<TabTarget> tab, bool) {
  if (!params.is_object()) params = json::object();
  if (action == "navigate" || action == "steps") {
    auto policy = [p = std::move(params)]() mutable { return popups::popup_policy(std::move(p)); };
    params = co_await base::async::run_blocking(std::move(policy));
  }
  if (tab) params["tab_id"] = tab->tab;
  else if (auto noted = tab_notices::noted_tab_for_viewer(context->owner_key); noted.first) params["tab_id"] = noted.second;
  auto sending = requests::send_with_deadline(hub_, action, std::move(params), context);
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(TaskError{TaskError::Kind::final, reply.error()});
  json value = std::move(*reply);
  if (context->owner_key && value.is_object()) {
    auto tab_id = value.find("tab_id");
    if (tab_id != value.end() && tab_id->is_number_integer()) {
      const std::int64_t id = tab_id->get<std::int64_t>();
      const std::string title = value.value("title", "");
      const std::string url = value.value("url", "");
      value.erase("tab_id");
      tab_ids::assign_tab_ids(*context->owner_key, id, title, url, std::nullopt, value);
      tab_notices::push_tab_notice({*context->owner_key, title, url, id, nullptr});
    }
  }
  co_return value;
}

void install_browser_lane() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto hub = hub::BrowserHub::instance();
    requests::set_browser_lane(std::make_shared<TaskLane>(hub, std::make_shared<ExtensionOperations>(hub)));
  });
}

}  // namespace app_lib::companion_core::korvel_browser::lane
