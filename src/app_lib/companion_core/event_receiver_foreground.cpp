#include "app_lib/companion_core/event_receiver_foreground.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "base/async/mutex.hpp"
#include "base/log.hpp"
#include "base/text/echo.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/companion_core/event_receiver/desktop.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/companion_core/presentation_delivery/commands.hpp"
#include "app_lib/companion_core/presentation_delivery/receipts.hpp"
#include "app_lib/cursor_control/confirmed_foreground.hpp"
#include "app_lib/cursor_control/cursor_control.hpp"
#include "app_lib/cursor_control/cursor_control_commands.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "app_lib/desktop_native/native_runner.hpp"
#include "platform/desktop/desktop.hpp"
#include "app_lib/lib/argument_records.hpp"

namespace app_lib::companion_core::event_receiver_foreground {

using nlohmann::json;
using Kind = PresentationDeliveryError::Kind;
using boost::asio::awaitable;
namespace pd = presentation_delivery;

namespace {

constexpr std::string_view kNativeResultsTarget = "app_lib::companion_core::presentation_delivery::native_results";

constexpr std::array<std::string_view, 9> kRunnable = {"scroll_at",       "press_key",         "drag_path",
                                                       "click_point",     "hover_point",       "menu_ui_element",
                                                       "press_ui_element", "press_app_command", "paste_text_at_point"};

// One foreground interaction between its claim and its end at a time.
base::async::AsyncMutex& foreground_lock() {
  static base::async::AsyncMutex lock;
  return lock;
}

std::uint64_t whole_ms(std::chrono::steady_clock::duration d) {
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool completion_step(const pd::PendingDelivery& entry, const std::string& step_id) {
  return pd::completion_step_allowed(entry, step_id);
}

// Reads the interaction's points: x, y of its parameters, or the points of a drag path.
std::expected<void, std::string> parse_points(std::string_view action, const json& params) {
  if (std::find(kRunnable.begin(), kRunnable.end(), action) == kRunnable.end())
    return std::unexpected("unsupported foreground desktop action: " + base::text::echo_input(action));
  if (action == "press_key" || action == "press_app_command" || action == "press_ui_element" ||
      action == "menu_ui_element" || interaction_needs_no_point(action, params) ||
      (params.is_object() && params.contains("semantic_target")))
    return {};
  auto finite = [](const json& point, const char* key) -> std::expected<void, std::string> {
    if (!point.is_object() || !point.contains(key) || !point[key].is_number())
      return std::unexpected(std::string("foreground interaction ") + key + " must be a finite number");
    if (!std::isfinite(point[key].get<double>())) return std::unexpected(std::string("foreground interaction coordinates must be finite"));
    return {};
  };
  if (action == "drag_path") {
    if (!params.is_object() || !params.contains("path") || !params["path"].is_array())
      return std::unexpected(std::string("foreground drag path is required"));
    for (const json& point : params["path"]) {
      if (auto x = finite(point, "x"); !x) return x;
      if (auto y = finite(point, "y"); !y) return y;
    }
    return {};
  }
  if (auto x = finite(params, "x"); !x) return x;
  return finite(params, "y");
}

// The desktop actions as one foreground run calls them: each request carries the run's
// execution, session and cancel flag, and the application.
struct DesktopCalls {
  std::shared_ptr<event_receiver::DesktopActions> desktop;
  shell::App app;
  std::string execution_id;
  std::optional<std::string> session;
  cursor_control::CancelFlag cancel;

  event_receiver::DesktopRequest request(std::string action, json params) const {
    return {std::move(action), std::move(params), execution_id, session, cancel};
  }
  std::shared_ptr<event_receiver::EventReceiverState> state() const {
    auto made = std::make_shared<event_receiver::EventReceiverState>();
    made->app = app;
    return made;
  }
};

}  // namespace

void copy_scalar_field(const json& from, json& to, const std::string& key) {
  auto it = from.find(key);
  if (it == from.end()) return;
  if (it->is_boolean() || it->is_number() || (it->is_string() && it->get_ref<const std::string&>().size() <= 160))
    to[key] = *it;
}

json action_report(const json& result) {
  json report = json::object();
  if (!result.is_object()) return report;
  for (const char* key : {"status", "action", "method", "input_delivery", "moves_system_cursor", "focus_changed", "lane",
                          "route_id", "verification_level", "background", "target_pid", "target_window_id", "button",
                          "click_count", "native_action_status", "target_source", "paste_verified", "input_attempted",
                          "evidence_complete", "window_id", "discovery_id", "command_id", "target_paste_verification",
                          "delivery_note", "action_note", "covered_by", "keys", "repeat"})
    copy_scalar_field(result, report, key);
  auto nested = [&](const char* key, std::initializer_list<const char*> keys, bool counts_only) {
    auto it = result.find(key);
    if (it == result.end() || !it->is_object()) return;
    json part = json::object();
    for (const char* sub : keys) {
      if (!counts_only) {
        copy_scalar_field(*it, part, sub);
      } else if (auto v = it->find(sub); v != it->end() && (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0))) {
        part[sub] = *v;
      }
    }
    if (!part.empty()) report[key] = std::move(part);
  };
  nested("verification", {"status", "state_changed", "elapsed_ms"}, false);
  nested("edit_verification", {"verified", "scope", "route"}, false);
  nested("phase_timings_ms", {"semantic_action", "verification"}, true);
  return report;
}

std::string paste_log_summary(const json& result) {
  if (!result.is_object() || !result.contains("target_paste_verification") || !result["target_paste_verification"].is_string())
    return "-";
  std::string out = result["target_paste_verification"].get<std::string>() + "/";
  if (result.contains("target_paste_readback") && result["target_paste_readback"].is_string())
    out += result["target_paste_readback"].get<std::string>();
  else
    out += "-";
  return out;
}

bool interaction_needs_no_point(std::string_view action, const json& params) {
  if (action == "press_app_command" || action == "press_key") return true;
  if (action == "paste_text_at_point")
    return params.is_object() && (params.contains("window_id") || params.contains("semantic_target"));
  return false;
}

bool addressed_without_visible_point(std::string_view action, const json& params) {
  if (interaction_needs_no_point(action, params)) return true;
  return params.is_object() && params.contains("semantic_target") &&
         (action == "scroll_at" || action == "menu_ui_element" || action == "click_point" || action == "hover_point");
}

awaitable<std::expected<ForegroundClaim, PresentationDeliveryError>> claim_foreground_step(
    PresentationDeliveryRegistry& registry, const lib::ForegroundInteraction& interaction, bool sender_matches) {
  auto step = pd::find_step_entry(registry, interaction.presentation_id, interaction.execution_id, interaction.step_id);
  if (!step) co_return std::unexpected(step.error());
  pd::PendingDelivery& p = *step->presentation;
  if (p.owner_epoch != interaction.owner_epoch) co_return std::unexpected(PresentationDeliveryError{Kind::StaleOwnerEpoch});
  if (step->target_display_id && *step->target_display_id != interaction.display_id)
    co_return std::unexpected(PresentationDeliveryError{Kind::WrongDisplay});
  if (step->owner_window_only && !sender_matches) co_return std::unexpected(PresentationDeliveryError{Kind::WrongDisplay});
  if (!completion_step(p, interaction.step_id)) co_return std::unexpected(PresentationDeliveryError{Kind::NotFinalStep});
  const auto fresh_for = step->expectation.capture_fresh_for;
  if (fresh_for && registry.clock().now() - p.accepted_at > *fresh_for)
    co_return std::unexpected(PresentationDeliveryError{Kind::AckTimeout});
  auto stopped = p.with_progress([](pd::DeliveryProgress& progress) -> std::optional<PresentationDeliveryError> {
    if (progress.cancelled) return PresentationDeliveryError{Kind::Cancelled};
    if (progress.paint_failure)
      return PresentationDeliveryError::paint_failed(progress.paint_failure->first, progress.paint_failure->second);
    return std::nullopt;
  });
  if (stopped) co_return std::unexpected(*stopped);
  if (!step->foreground) co_return std::unexpected(PresentationDeliveryError{Kind::ForegroundStepMismatch});
  ForegroundClaim claim;
  {
    std::lock_guard lock(step->foreground->mutex);
    pd::ForegroundOperation& op = *step->foreground;
    if (op.action != interaction.action) co_return std::unexpected(PresentationDeliveryError{Kind::ForegroundStepMismatch});
    if (!op.rendered_display_id || *op.rendered_display_id != interaction.display_id)
      co_return std::unexpected(PresentationDeliveryError{Kind::ForegroundNotRendered});
    if (!op.rendered_params || !pd::same_json(*op.rendered_params, interaction.params))
      co_return std::unexpected(PresentationDeliveryError{Kind::ForegroundParametersMismatch});
    if (op.claimed) co_return std::unexpected(PresentationDeliveryError{Kind::ForegroundAlreadyClaimed});
    op.claimed = true;
    claim.expected_native_target = op.expected_window;
  }
  claim.cancel_flag = p.stop_flag;
  claim.scope_id = p.scope_id;
  if (fresh_for) claim.capture_deadline = p.accepted_at + *fresh_for;
  co_return claim;
}

awaitable<std::optional<PresentationDeliveryError>> record_native_interaction_result(
    PresentationDeliveryRegistry& registry, const lib::ForegroundInteraction& interaction, json report) {
  auto step = pd::find_step_entry(registry, interaction.presentation_id, interaction.execution_id, interaction.step_id);
  if (!step) co_return step.error();
  pd::PendingDelivery& p = *step->presentation;
  if (!completion_step(p, interaction.step_id)) co_return PresentationDeliveryError{Kind::NotFinalStep};
  if (!step->foreground) co_return PresentationDeliveryError{Kind::ForegroundStepMismatch};
  {
    std::lock_guard lock(step->foreground->mutex);
    if (!step->foreground->claimed) co_return PresentationDeliveryError{Kind::ForegroundNotRendered};
  }
  std::optional<json> aggregated;
  auto refused = p.with_progress([&](pd::DeliveryProgress& progress) -> std::optional<PresentationDeliveryError> {
    if (progress.cancelled) return PresentationDeliveryError{Kind::Cancelled};
    for (const auto& [id, _] : progress.native_results)
      if (id == interaction.step_id) return PresentationDeliveryError{Kind::AlreadyRecorded};
    progress.native_results.emplace_back(interaction.step_id, report);
    progress.interaction_result = report;
    if (p.native_step_ids.size() > 1) {
      aggregated = json::array();
      for (const auto& [id, item] : progress.native_results) {
        json element = item;
        if (element.is_object()) element["step_id"] = id;
        aggregated->push_back(std::move(element));
      }
    }
    return std::nullopt;
  });
  if (refused) co_return refused;
  p.notify();
  if (aggregated) {
    auto storing = pd::receipts::store_receipt(registry, interaction.presentation_id, interaction.execution_id,
                                               "native_interaction_results", std::move(*aggregated));
    if (auto failed = co_await std::move(storing))
      base::log::warn(kNativeResultsTarget, "native_interaction_results_write_failed presentation={} execution={} reason={}",
                      interaction.presentation_id, interaction.execution_id, failed->text());
  }
  auto storing = pd::receipts::store_receipt(registry, interaction.presentation_id, interaction.execution_id,
                                             "native_interaction_result", std::move(report));
  co_return co_await std::move(storing);
}

namespace {

std::size_t utf16_length(const std::string& s) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < s.size();) units += base::text::next_code_point(s, pos) > 0xFFFF ? 2 : 1;
  return units;
}

// Every text in the value becomes {"text_utf16_length": n}.
json without_texts(const json& value) {
  if (value.is_string()) return json{{"text_utf16_length", utf16_length(value.get_ref<const std::string&>())}};
  if (!value.is_structured()) return value;
  json out = value.is_array() ? json::array() : json::object();
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_array())
      out.push_back(without_texts(*it));
    else
      out[it.key()] = without_texts(*it);
  }
  return out;
}

}  // namespace

std::string summarize_params_for_log(const json& params) {
  // The array form gives the fields in order, with no key that tells the typed text from the
  // rest: every text in it is left out.
  json copy = params.is_object() ? params : without_texts(params);
  if (copy.is_object()) {
    if (auto it = copy.find("text"); it != copy.end()) {
      json length = nullptr;
      if (it->is_string()) length = utf16_length(it->get_ref<const std::string&>());
      copy.erase(it);
      copy["text_utf16_length"] = length;
    }
    for (const char* key : {"edit_expectation", "field_before"}) {
      if (copy.contains(key)) {
        copy.erase(key);
        copy[std::string(key) + "_present"] = true;
      }
    }
  }
  const std::string text = copy.dump(-1, ' ', false, json::error_handler_t::replace);
  std::size_t pos = 0, characters = 0;
  while (pos < text.size() && characters < 300) {
    (void)base::text::next_code_point(text, pos);
    ++characters;
  }
  if (pos >= text.size()) return text;
  return text.substr(0, pos) + "\u2026";
}

awaitable<std::expected<json, std::string>> run_foreground_action(shell::App app, std::string window_label,
                                                                 std::shared_ptr<PresentationDeliveryRegistry> registry,
                                                                 lib::ForegroundInteraction interaction) {
  const std::string summary = summarize_params_for_log(interaction.params);
  auto fail = [&](std::string reason) -> std::expected<json, std::string> {
    base::log::warn(kLogTarget, "foreground_action_failed presentation={} execution={} step={} action={} params={} reason={}",
                    interaction.presentation_id, interaction.execution_id, interaction.step_id, interaction.action,
                    summary, reason);
    return std::unexpected(std::move(reason));
  };
  // Entry checks.
  if (!event_receiver::is_foreground_action(interaction.action))
    co_return fail("unsupported foreground desktop action: " + base::text::echo_input(interaction.action));
  auto sender = pd::verify_acknowledgement_display(app, window_label, interaction.display_id, interaction.owner_epoch);
  if (!sender) co_return fail(sender.error());
  if (auto parsed = parse_points(interaction.action, interaction.params); !parsed) co_return fail(parsed.error());
  // The claim: from here on the step stays claimed.
  auto claiming = claim_foreground_step(*registry, interaction, *sender);
  auto claim = co_await std::move(claiming);
  if (!claim) co_return fail(claim.error().text());

  auto guard = co_await foreground_lock().lock();
  auto& cursor = cursor_control::process_state();
  // The one foreground operation of the program, until this run ends.
  auto registered = cursor->claim_foreground(interaction.execution_id, claim->cancel_flag);
  if (!registered) co_return fail(registered.error());
  const auto started = std::chrono::steady_clock::now();

  // The rechecks, the cursor-control request (the user's confirmation for pointer actions) and
  // the input, which the desktop actions perform.
  auto desktop = event_receiver::installed_desktop_actions();
  cursor_control::ForegroundRun run{app, interaction.execution_id, claim->scope_id, interaction.action, interaction.params,
                                    interaction.display_id, claim->cancel_flag, claim->capture_deadline};
  cursor_control::ForegroundServices services;
  services.state = cursor;
  services.clock = &registry->clock();
  services.sender_check = [app, window_label, display = interaction.display_id,
                           epoch = interaction.owner_epoch]() -> std::expected<void, std::string> {
    auto again = pd::verify_acknowledgement_display(app, window_label, display, epoch);
    if (!again) return std::unexpected(again.error());
    return {};
  };
  services.interaction_check = [action = interaction.action](const json& params) { return parse_points(action, params); };
  // The window under the step's point is still the captured one; read off the async workers.
  services.visible_target_check = [action = interaction.action, expected = claim->expected_native_target](
                                      json params) -> awaitable<std::expected<void, std::string>> {
    std::function<desktop_native::NativeResult<void>()> job = [action, expected, params = std::move(params)] {
      return desktop_element_at_point::visible_target_changed(*platform::desktop::system_desktop(), action, params,
                                                              expected);
    };
    co_return co_await desktop_native::run_blocking<void>(std::move(job), "desktop hit-test worker failed: ");
  };
  services.pointer_position = [] {
    return cursor_control::current_pointer_position(*platform::desktop::system_desktop());
  };
  services.consent_granted = [app] { return desktop_consent::consent_granted(app); };
  if (desktop) {
    const DesktopCalls calls{desktop, app, interaction.execution_id, claim->scope_id, claim->cancel_flag};
    services.execute = [calls](std::string action, json params) -> awaitable<std::expected<json, std::string>> {
      auto request = calls.request(std::move(action), std::move(params));
      auto state = calls.state();
      co_return co_await calls.desktop->execute_desktop_action(std::move(request), std::move(state));
    };
    services.paste = [calls](json params) -> awaitable<std::expected<std::optional<json>, std::string>> {
      auto request = calls.request("paste_text_at_point", std::move(params));
      auto state = calls.state();
      co_return co_await calls.desktop->paste_through_application(std::move(request), std::move(state));
    };
    services.semantic_scroll = [calls](json params) -> awaitable<std::expected<std::optional<json>, std::string>> {
      auto request = calls.request("scroll_at", std::move(params));
      auto state = calls.state();
      co_return co_await calls.desktop->scroll_through_application(std::move(request), std::move(state));
    };
    services.live_rect = [calls, action = interaction.action](json target)
        -> awaitable<std::expected<std::array<double, 4>, std::string>> {
      auto request = calls.request(action, json{{"semantic_target", std::move(target)}});
      auto state = calls.state();
      co_return co_await calls.desktop->semantic_target_rect(std::move(request), std::move(state));
    };
  }
  auto confirming = cursor_control::confirm_and_run_foreground_action(std::move(run), std::move(services));
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) co_return fail(confirmed.error());
  const std::uint64_t consent_wait = confirmed->pointer_consent_wait_ms;
  json acted = std::move(confirmed->result);
  json result = acted.is_object() ? std::move(acted) : json{{"result", std::move(acted)}};
  if (!result.contains("phase_timings_ms") || !result["phase_timings_ms"].is_object()) result["phase_timings_ms"] = json::object();
  result["phase_timings_ms"]["pointer_consent_wait"] = consent_wait;
  result["phase_timings_ms"]["foreground_total"] = whole_ms(std::chrono::steady_clock::now() - started);

  auto recording = record_native_interaction_result(*registry, interaction, action_report(result));
  if (auto refused = co_await std::move(recording)) co_return fail(refused->text());
  const std::string status = result.contains("status") && result["status"].is_string() ? result["status"].get<std::string>() : "?";
  base::log::info(kLogTarget, "foreground_action_ok presentation={} execution={} step={} action={} params={} status={} paste={}",
                  interaction.presentation_id, interaction.execution_id, interaction.step_id, interaction.action, summary,
                  status, paste_log_summary(result));
  co_return result;
}

}  // namespace app_lib::companion_core::event_receiver_foreground
