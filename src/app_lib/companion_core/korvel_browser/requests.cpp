#include "app_lib/companion_core/korvel_browser/requests.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/json/text.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/hub_request.hpp"
#include "app_lib/companion_core/korvel_browser/route.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::korvel_browser::requests {

constexpr auto json_record(const BrowserRequest*) {
  using T = BrowserRequest;
  namespace j = base::json;
  return j::record<T>("BrowserRequest", j::field<&T::action>("action"), j::field<&T::params>("params", j::defaulted),
                      j::field<&T::viewer>("viewer", j::defaulted), j::field<&T::task>("task", j::defaulted));
}

namespace {

using json = nlohmann::json;
using Clock = base::async::Clock;

std::mutex lane_mutex;
std::shared_ptr<BrowserLane> installed_lane;

std::uint64_t ms_between(Clock::TimePoint from, Clock::TimePoint to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

bool touches_tabs(std::string_view action) {
  static constexpr std::string_view kTouching[] = {"steps", "window", "new_tab", "navigate", "close_tabs", "activate_tab"};
  return std::find(std::begin(kTouching), std::end(kTouching), action) != std::end(kTouching);
}

void add_moved(TabState& state, const json& list) {
  for (const json& e : list) {
    if (!e.is_number_integer() || e.is_number_float()) continue;
    if (e.is_number_unsigned() && e.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    const auto id = e.get<std::int64_t>();
    if (std::find(state.moved_to_window.begin(), state.moved_to_window.end(), id) == state.moved_to_window.end())
      state.moved_to_window.push_back(id);
  }
}

bool is_i64(const json& v) {
  if (!v.is_number_integer()) return false;
  return !v.is_number_unsigned() || v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
}

}  // namespace

// Every top-level key at most once: a body that says two things is read as neither.
void json_read(const base::json::Node& node, BrowserRequest& out) {
  if (node.kind() == base::json::Kind::object) {
    std::unordered_set<std::string_view> seen;
    for (const auto& m : node.members()) {
      if (!seen.insert(m.key).second) m.fail_key("duplicate field `" + std::string(m.key) + "`");
    }
  }
  base::json::read_declared(node, out);
}

std::expected<BrowserRequest, DecodeRefusal> decode_browser_request(std::string_view body) {
  auto doc = base::json::Document::parse(body);
  if (!doc) return std::unexpected(DecodeRefusal{DecodeRefusal::Kind::syntax, doc.error()});
  auto request = base::json::read<BrowserRequest>((*doc)->root());
  if (!request) return std::unexpected(DecodeRefusal{DecodeRefusal::Kind::data, request.error()});
  return std::move(*request);
}

void set_browser_lane(std::shared_ptr<BrowserLane> lane) {
  std::lock_guard lock(lane_mutex);
  installed_lane = std::move(lane);
}

std::shared_ptr<BrowserLane> browser_lane() {
  std::lock_guard lock(lane_mutex);
  return installed_lane;
}

boost::asio::awaitable<TaskResult> run_in_lane(BrowserTask task) {
  Clock& clock = base::async::real_clock();
  const auto start = clock.now();
  const std::string action = task.action;
  auto lane = browser_lane();
  TaskMarks marks;
  TaskResult result = std::unexpected(TaskError{TaskError::Kind::final, "the browser bridge is not running"});
  if (lane) result = co_await lane->run_browser_task(std::move(task), marks);
  const auto now = clock.now();
  const auto waited = marks.waited.value_or(now);
  base::log::info("app_lib::companion_core::korvel_browser::request_log",
                  "korvel browser: operation {} {} ms {} (waited {} ms behind another operation, {} ms to connect)",
                  action, ms_between(start, now), result ? "ok" : "failed", ms_between(start, waited),
                  ms_between(waited, marks.connected.value_or(now)));
  co_return result;
}

boost::asio::awaitable<TaskResult> run_through_route(BrowserChoice choice, BrowserPin pin, std::string action,
                                                     json params, std::optional<std::string> viewer) {
  BrowserTask task{{}, std::move(action), std::move(params), std::nullopt, std::move(viewer)};
  if (choice.kind == BrowserChoice::Kind::korvel_browser || pin.route == RouteKind::korvel_profile) {
    task.target.kind = TaskTarget::Kind::korvel_browser;
    co_return co_await run_in_lane(std::move(task));
  }
  if (pin.route == RouteKind::apple_events || pin.route == RouteKind::accessibility) {
    route::RouteDecision decision{pin.browser, pin.extension_missing, false, pin.route};
    co_return co_await route::resolve_route(std::move(decision));
  }
  if (choice.kind == BrowserChoice::Kind::named) {
    task.target.kind = TaskTarget::Kind::named;
    task.target.name = choice.name;
  }
  co_return co_await run_in_lane(std::move(task));
}

void record_reply_marks(TabState& state, json& value) {
  if (!value.is_object()) return;
  if (auto it = value.find("user_picked"); it != value.end()) {
    if (is_i64(*it)) state.user_picked = it->get<std::int64_t>();
    value.erase(it);
  }
  if (auto it = value.find("moved_to_window"); it != value.end()) {
    if (it->is_array()) add_moved(state, *it);
    value.erase(it);
  }
}

void note_moved_to_window(TabState& state, std::string& error) {
  constexpr std::string_view kMarker = "\nmoved_to_window: ";
  const auto at = error.find(kMarker);
  if (at == std::string::npos) return;
  json list = base::json::parse_outside_or_discarded(std::string_view(error).substr(at + kMarker.size()));
  if (list.is_array()) add_moved(state, list);
  error.resize(at);
}

boost::asio::awaitable<std::expected<json, std::string>> send_with_deadline(std::shared_ptr<hub::BrowserHub> hub,
                                                                           std::string action, json params,
                                                                           std::shared_ptr<OperationContext> context) {
  Clock& clock = context->clock ? *context->clock : base::async::real_clock();
  const auto now = clock.now();
  if (now >= context->deadline) co_return std::unexpected(std::string(kOutOfTime));
  const auto left = context->deadline - now;
  if (params.is_null()) params = json::object();
  if (!params.is_object()) co_return std::unexpected(std::string("the browser request's params must be an object"));
  params["deadline_ms"] = action == "steps" ? context->steps_deadline_ms : context->deadline_ms;
  auto asking = hub::request(std::move(hub), left, std::move(params), hub::HostSelector::Host(context->host_id), action);
  auto outcome = co_await std::move(asking);
  std::lock_guard lock(context->tab_mutex);
  if (!outcome) {
    note_moved_to_window(context->tab_state, outcome.error());
    co_return outcome;
  }
  if (touches_tabs(action)) context->tabs_touched = true;
  record_reply_marks(context->tab_state, *outcome);
  co_return outcome;
}

boost::asio::awaitable<void> sleep_within_deadline(std::chrono::milliseconds duration,
                                                   std::shared_ptr<OperationContext> context) {
  Clock& clock = context->clock ? *context->clock : base::async::real_clock();
  const auto now = clock.now();
  if (now >= context->deadline) co_return;
  const auto until = std::min(context->deadline, now + std::chrono::duration_cast<Clock::Duration>(duration));
  co_await clock.sleep_until(until);
}

}  // namespace app_lib::companion_core::korvel_browser::requests
