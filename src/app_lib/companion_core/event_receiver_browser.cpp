#include "app_lib/companion_core/event_receiver_browser.hpp"

#include <charconv>

#include <fmt/format.h>

#include "app_lib/companion_core/event_receiver/routes.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"
#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/default_browser.hpp"
#include "app_lib/companion_core/korvel_browser/extension_state.hpp"
#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/pinning.hpp"
#include "app_lib/companion_core/korvel_browser/requests.hpp"
#include "app_lib/companion_core/korvel_browser/route.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::event_receiver_browser {

namespace net = base::net;
namespace kb = korvel_browser;
using boost::asio::awaitable;
using nlohmann::json;
using kb::BrowserChoice;
using kb::RouteKind;

namespace {

constexpr std::string_view kNameAsked = "browser must name a browser, such as \"Google Chrome\" or \"Arc\"";

net::HttpResponse error_answer(std::string_view text) { return net::HttpResponse::json(400, {{"error", text}}); }

bool is_operation(std::string_view action) {
  static constexpr std::string_view kOps[] = {"act", "open", "read", "tabs", "window", "snapshot", "screenshot"};
  return std::find(std::begin(kOps), std::end(kOps), action) != std::end(kOps);
}

std::string_view trim_white(std::string_view s) {
  auto white = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

std::string display_of(const kb::hub::BrowserHostInfo& host) {
  return host.korvel_profile ? std::string(kb::kKorvelBrowserName) : host.browser;
}

kb::hub::HostSelector selector_of(const kb::HostKey& key) {
  if (const auto* profile = std::get_if<std::string>(&key)) return kb::hub::HostSelector::Profile(*profile);
  return kb::hub::HostSelector::Host(std::get<std::uint64_t>(key));
}

// Whether the tab's host is the Korvel browser's, or why the tab cannot serve this choice.
std::expected<bool, std::string> check_tab_browser(const kb::hub::BrowserHub& hub, const kb::HostKey& key,
                                                   const std::optional<std::string>& choice) {
  auto host = hub.host_info(selector_of(key));
  if (!host) return std::unexpected(std::string("The browser this tab is in is no longer connected to Korvel, so nothing was done."));
  if (!choice) return host->korvel_profile;
  if (kb::pinning::is_korvel_browser_name(*choice)) {
    if (host->korvel_profile) return true;
    return std::unexpected(fmt::format("that tab is in {}, not in the browser named", host->browser));
  }
  if (!host->korvel_profile && kb::ascii_equal_ignoring_case(host->browser, *choice)) return false;
  return std::unexpected(fmt::format("that tab is in {}, not in the browser named", display_of(*host)));
}

net::HttpResponse shape_operation_result(kb::TaskResult result, RouteKind kind, std::string_view action,
                                         const std::optional<kb::BrowserPin>& note_pin = std::nullopt) {
  if (!result) return error_answer(result.error().text);
  json value = std::move(*result);
  if (action == "open" && value.is_object() && (kind == RouteKind::extension || kind == RouteKind::korvel_profile))
    value["route"] = kb::route_kind_text(kind);
  if (note_pin && note_pin->moved_to_extension && value.is_object()) {
    const std::string b = note_pin->browser.value_or("this browser");
    value["route_note"] = fmt::format(
        "The Korvel extension in {0} connected, so this task now works through it: use the browser: window_ids its "
        "replies name; the tab ids, native windows and element numbers of {0} read before are not this task's way "
        "into its pages any more: read a page again before acting on it.",
        b);
  }
  return net::HttpResponse::json(200, value);
}

// A catalogue browser that can take the extension: a Windows program and user data.
bool supported_catalogue_browser(const std::string& name) {
  const kb::BrowserDescriptor* row = kb::find_browser(name);
  return row && row->windows_exe && row->windows_data;
}

awaitable<bool> probe_browser(std::optional<std::string> name) {
  if (!name || !supported_catalogue_browser(*name)) co_return false;
  auto reader = kb::pinning::services().extension_state_all_profiles;
  if (!reader) co_return false;
  const std::string browser = *name;
  auto read = [reader, browser] { return reader(browser) == kb::ExtensionState::on; };
  try {
    co_return co_await base::async::run_blocking(std::move(read));
  } catch (...) {
    co_return false;
  }
}

awaitable<std::string> explain_unreachable_browser(kb::BrowserPin pin, std::string e) {
  if (!pin.browser || pin.route != RouteKind::extension) co_return e;
  const std::string b = *pin.browser;
  auto hub = kb::pinning::services().hub;
  const bool disconnected = hub && hub->is_browser_disconnected(b);
  if (disconnected)
    co_return fmt::format(
        "The user disconnected the Korvel extension in {0} in Settings > Plugins > Connections > Browsers, so nothing "
        "was done. Do not ask them to connect it again; tell them only if they ask why {0} pages cannot be used.",
        b);
  if (!supported_catalogue_browser(b)) co_return e;
  const kb::ExtensionState state = co_await kb::pinning::extension_state(b);
  const std::string connect_call = fmt::format("korvel_app {{action:'connect_browser', browser:'{}'}}", b);
  const std::string offer =
      fmt::format("offer to set up the Korvel extension in {}; only if the user agrees, call {}", b, connect_call);
  const std::string walk = fmt::format(
      "Connect on {}'s row in Settings > Plugins > Connections > Browsers - or, if they agree, {} -", b, connect_call);
  switch (state) {
    case kb::ExtensionState::absent:
      co_return fmt::format("The Korvel extension is not added in {}, so nothing was done; {}.", b, offer);
    case kb::ExtensionState::disabled:
      co_return fmt::format(
          "The Korvel extension in {} is off there, so nothing was done. Ask the user to turn it back on: {} walks "
          "them through it.",
          b, walk);
    case kb::ExtensionState::turned_off:
      co_return fmt::format(
          "The Korvel extension is turned off in {}'s extensions list, so nothing was done. Ask the user to turn it "
          "back on there: {} walks them through it.",
          b, walk);
    case kb::ExtensionState::on: break;
  }
  co_return fmt::format(
      "The Korvel extension in {0} is not connected or is out of date, so nothing was done. Ask the user to open {0}; "
      "else {1}.",
      b, offer);
}

// The connected host whose browser process has the number before the window id's first colon.
std::optional<kb::hub::BrowserHostInfo> host_for_window_id(const kb::hub::BrowserHub& hub, std::string_view id) {
  const auto colon = id.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view number = id.substr(0, colon);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty() || number.front() == '+' || number.front() == '-') return std::nullopt;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), pid);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  for (const auto& host : hub.list_hosts())
    if (host.browser_pid == pid) return host;
  return std::nullopt;
}

json route_answer(RouteKind kind, const std::optional<std::string>& browser) {
  json out = {{"route", kb::route_kind_text(kind)}};
  if (kind == RouteKind::extension && browser) out["browser"] = *browser;
  return out;
}

awaitable<net::HttpResponse> route_query(kb::requests::BrowserRequest request) {
  json params = request.params.is_object() ? std::move(request.params) : json::object();
  if (auto it = params.find("window_id"); it != params.end() && it->is_string()) {
    auto hub = kb::pinning::services().hub;
    auto host = host_for_window_id(*hub, it->get_ref<const std::string&>());
    if (!host) co_return net::HttpResponse::json(200, {{"route", "native"}});
    if (host->korvel_profile) co_return net::HttpResponse::json(200, {{"route", "korvel_profile"}});
    params["browser"] = host->browser;
  }
  auto choice = browser_choice(params);
  if (!choice) co_return error_answer(choice.error());
  auto resolving = kb::pinning::resolve_pin(*choice, request.viewer, request.task, false);
  auto pin = co_await std::move(resolving);
  if (!pin) co_return error_answer(pin.error());
  if (pin->route == RouteKind::apple_events || pin->route == RouteKind::accessibility) {
    kb::route::RouteDecision decision{pin->browser, pin->extension_missing, false, pin->route};
    auto describing = kb::route::resolve_route(std::move(decision));
    json described = co_await std::move(describing);
    co_return net::HttpResponse::json(200, described);
  }
  co_return net::HttpResponse::json(200, route_answer(pin->route, pin->browser));
}

awaitable<net::HttpResponse> route_failed(kb::requests::BrowserRequest request) {
  const json* route = request.params.is_object() && request.params.contains("route") ? &request.params["route"] : nullptr;
  std::optional<RouteKind> failed;
  if (route && route->is_string()) failed = kb::parse_route_kind(route->get_ref<const std::string&>());
  if (!failed || (*failed != RouteKind::apple_events && *failed != RouteKind::accessibility))
    co_return error_answer("route_failed names the route that failed: apple_events or accessibility");
  auto next = kb::route::next_route(request.viewer, request.task, *failed);
  if (!next) co_return error_answer("No other way to reach this browser is left for this task.");
  auto describing = kb::route::resolve_route(*next);
  json described = co_await std::move(describing);
  co_return net::HttpResponse::json(200, described);
}

awaitable<net::HttpResponse> operation(kb::requests::BrowserRequest request) {
  json params = request.params.is_object() ? std::move(request.params) : json::object();
  std::string compact;
  try {
    compact = params.dump();
  } catch (const json::exception&) {
    co_return error_answer("the browser request is too large");
  }
  if (compact.size() > kMaxBrowserParamsBytes) co_return error_answer("the browser request is too large");
  auto choice = browser_choice(params);
  if (!choice) co_return error_answer(choice.error());
  auto target = kb::tab_ids::resolve_tab_target(params, request.viewer);
  if (!target) co_return error_answer(target.error());

  if (*target) {
    auto hub = kb::pinning::services().hub;
    auto korvel = check_tab_browser(*hub, (*target)->host, choice->requested_name());
    if (!korvel) co_return error_answer(korvel.error());
    kb::BrowserTask task{{kb::TaskTarget::Kind::host, {}, (*target)->host}, request.action, std::move(params), **target,
                         request.viewer};
    auto running = kb::requests::run_in_lane(std::move(task));
    auto result = co_await std::move(running);
    co_return shape_operation_result(std::move(result), *korvel ? RouteKind::korvel_profile : RouteKind::extension,
                                     request.action);
  }

  auto resolving = kb::pinning::resolve_pin(*choice, request.viewer, request.task, true);
  auto pin = co_await std::move(resolving);
  if (!pin) co_return error_answer(pin.error());
  const bool korvel_choice = choice->kind == BrowserChoice::Kind::korvel_browser;
  json kept_params = params;
  auto first_try = kb::requests::run_through_route(*choice, *pin, request.action, std::move(params), request.viewer);
  auto first = co_await std::move(first_try);
  if (first || first.error().kind == kb::TaskError::Kind::final)
    co_return shape_operation_result(std::move(first), korvel_choice ? RouteKind::korvel_profile : pin->route,
                                     request.action, *pin);
  if (korvel_choice) co_return error_answer(first.error().text);
  const std::string e = first.error().text;

  if (request.task && pin->route == RouteKind::extension) {
    auto probing = probe_browser(pin->browser);
    const bool probe = co_await std::move(probing);
    kb::route::note_extension_probe(request.viewer, request.task, probe);
  } else if (request.task && pin->route == RouteKind::korvel_profile) {
    auto finding = kb::pinning::front_or_default_browser(request.viewer);
    auto [from_host, name] = co_await std::move(finding);
    bool probe = false;
    if (!from_host) {
      auto probing = probe_browser(name);
      probe = co_await std::move(probing);
    }
    kb::route::note_profile_probe(request.viewer, request.task, from_host, probe, name);
  }
  auto next = kb::route::next_route(request.viewer, request.task, pin->route);
  if (!next) {
    auto explaining = explain_unreachable_browser(*pin, e);
    std::string text = co_await std::move(explaining);
    co_return error_answer(text);
  }
  kb::BrowserPin next_pin{next->browser, next->kind, next->needs_extension, false};
  auto second_try =
      kb::requests::run_through_route(*choice, next_pin, request.action, std::move(kept_params), request.viewer);
  auto second = co_await std::move(second_try);
  co_return shape_operation_result(std::move(second), next->kind, request.action);
}

}  // namespace

std::expected<BrowserChoice, std::string> browser_choice(json& params) {
  if (!params.is_object()) return BrowserChoice::Unnamed();
  auto it = params.find("browser");
  if (it == params.end()) return BrowserChoice::Unnamed();
  json value = std::move(*it);
  params.erase(it);
  if (value.is_null()) return BrowserChoice::Unnamed();
  if (!value.is_string()) return std::unexpected(std::string(kNameAsked));
  const std::string& s = value.get_ref<const std::string&>();
  std::string_view leading = s;
  while (!leading.empty() && (leading.front() == ' ' || (leading.front() >= '\t' && leading.front() <= '\r')))
    leading.remove_prefix(1);
  if (leading.starts_with("browser:"))
    return std::unexpected(std::string(
        "browser takes a browser's name, such as \"Google Chrome\" or \"Arc\". A browser: id names a tab: send it as "
        "window_id - beside open:{url} to open the page in that tab. Nothing was done."));
  if (s.size() > 256) return std::unexpected(std::string(kNameAsked));
  if (kb::pinning::is_korvel_browser_name(s)) return BrowserChoice::Korvel();
  const std::string_view trimmed = trim_white(s);
  if (trimmed.empty()) return std::unexpected(std::string(kNameAsked));
  if (auto id = kb::find_browser_by_name(trimmed)) return BrowserChoice::Named(std::string(kb::descriptor(*id).app_name));
  return BrowserChoice::Named(std::string(trimmed));
}

awaitable<net::HttpResponse> handle_browser(const std::shared_ptr<event_receiver::EventReceiverState>&,
                                            net::HttpRequest& request) {
  if (auto checked = event_receiver::check_json_body(request); !checked) co_return std::move(checked.error());
  auto decoded = kb::requests::decode_browser_request(request.body);
  if (!decoded) {
    if (decoded.error().kind == kb::requests::DecodeRefusal::Kind::syntax)
      co_return event_receiver::parse_failure(decoded.error().text);
    co_return net::HttpResponse::text(422,
                                      "Failed to deserialize the JSON body into the target type: " + decoded.error().text);
  }
  if (!event_receiver::desktop_token_matches(request)) {
    base::log::warn(kLogTarget, "browser: refused a request without a valid token");
    co_return net::HttpResponse::json(401, {{"error", kTokenRefused}});
  }
  kb::requests::BrowserRequest body = std::move(*decoded);
  if (is_operation(body.action)) co_return co_await operation(std::move(body));
  if (body.action == "route") co_return co_await route_query(std::move(body));
  if (body.action == "route_failed") co_return co_await route_failed(std::move(body));
  co_return error_answer("unknown browser operation: " + body.action);
}

}  // namespace app_lib::companion_core::event_receiver_browser
