#include "app_lib/companion_core/desktop_actions/executor.hpp"

#include <array>

#include "app_lib/companion_core/desktop_actions/action_classes.hpp"
#include "app_lib/companion_core/desktop_actions/actions_text.hpp"
#include "app_lib/companion_core/desktop_actions/executor_calls.hpp"
#include "app_lib/companion_core/desktop_execution_targets.hpp"
#include "app_lib/companion_core/desktop_interaction_metrics.hpp"
#include "app_lib/companion_core/desktop_semantic_registry.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/cursor_control/cursor_control.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "app_lib/desktop_paths/approval_requests.hpp"
#include "base/async/runtime.hpp"
#include "base/text/echo.hpp"
#include "base/text/uuid.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_actions {

using boost::asio::awaitable;
using nlohmann::json;

namespace {

// The mark a mutating call holds from its first step to its end, however it ends (a dropped
// call's frame is destroyed with it).
class MutationMark {
 public:
  MutationMark(desktop_semantic_registry::SemanticSnapshotRegistry* registry, bool mutating)
      : registry_(mutating ? registry : nullptr) {
    if (registry_) registry_->begin_desktop_mutation();
  }
  MutationMark(const MutationMark&) = delete;
  MutationMark& operator=(const MutationMark&) = delete;
  ~MutationMark() {
    if (registry_) registry_->end_desktop_mutation();
  }

 private:
  desktop_semantic_registry::SemanticSnapshotRegistry* registry_;
};

// The interaction sample of a dispatched non-foreground action: recorded on success; a call that
// ends while it is still armed (an error, or the caller dropping the call) counts one failure.
// Services that observe the samples themselves (tests) take the place of the metrics.
class InteractionSample {
 public:
  InteractionSample(const ExecutorServices& services, std::string_view action, bool armed)
      : services_(services), action_(action), armed_(armed), started_(std::chrono::steady_clock::now()) {
    if (armed_ && !observed()) guard_.arm();
  }
  InteractionSample(const InteractionSample&) = delete;
  InteractionSample& operator=(const InteractionSample&) = delete;
  ~InteractionSample() {
    if (armed_ && services_.record_failure) services_.record_failure(action_);
  }
  void record(const json& result) {
    if (!armed_) return;
    armed_ = false;
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    if (observed()) {
      services_.record_interaction(action_, result, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed));
      return;
    }
    desktop_interaction_metrics::record_interaction(guard_, result, elapsed);
  }

 private:
  bool observed() const { return services_.record_interaction != nullptr; }

  const ExecutorServices& services_;
  std::string action_;
  bool armed_;
  std::chrono::steady_clock::time_point started_;
  desktop_interaction_metrics::InteractionMetricsGuard guard_;  // counts a failure when dropped armed
};

std::string consent_refusal(std::string_view first_sentence) {
  return std::string(first_sentence) + " " + std::string(desktop_consent::kConsentInstruction);
}

bool consent_given(const shell::App* app) { return app && desktop_consent::consent_granted(*app); }

// The gates a dispatched action passes before its work, in order.
enum class Gate : std::uint8_t { none, screen, read, input, inspection_owner };

using Handler = awaitable<ActionResult> (*)(const Call&);

struct Row {
  std::string_view name;
  Gate first = Gate::none;
  Gate second = Gate::none;
  Handler handler = nullptr;
};

awaitable<ActionResult> keyboard_refused(const Call&) { co_return std::unexpected(std::string(kKeyboardUnavailable)); }

// get_state with `focus_only` exactly true is the focus probe; any other get_state reads the desktop.
awaitable<ActionResult> get_state_or_probe(const Call& call) {
  const json& params = call.request.params;
  if (params.is_object()) {
    auto it = params.find("focus_only");
    if (it != params.end() && it->is_boolean() && it->get<bool>()) co_return json{{"focus_marker", nullptr}};
  }
  co_return co_await get_state(call);
}

// Exact names; any lookup that compares whole names would do. Reading, capture, input and media
// actions share one entry point that routes them by name.
constexpr std::array kRows = {
    Row{"get_state", Gate::none, Gate::none, &get_state_or_probe},
    Row{"get_cursor", Gate::none, Gate::none, &get_cursor},
    Row{"get_screens", Gate::none, Gate::none, &get_screens},
    Row{"get_prompt_screens", Gate::none, Gate::none, &get_prompt_screens},
    Row{"get_windows", Gate::none, Gate::none, &get_windows},
    Row{"key_press", Gate::none, Gate::none, &keyboard_refused},
    Row{"type_text", Gate::none, Gate::none, &keyboard_refused},
    Row{"get_ui_tree", Gate::read, Gate::inspection_owner, &reading_action},
    Row{"find_ui_element", Gate::read, Gate::inspection_owner, &reading_action},
    Row{"find_ui_elements", Gate::read, Gate::inspection_owner, &reading_action},
    Row{"search_ui_elements", Gate::read, Gate::inspection_owner, &reading_action},
    Row{"element_at_point", Gate::read, Gate::none, &reading_action},
    Row{"find_window_text", Gate::screen, Gate::none, &reading_action},
    Row{"focus_context", Gate::none, Gate::none, &reading_action},
    Row{"file_item_risk", Gate::none, Gate::none, &reading_action},
    Row{"screenshot_area", Gate::screen, Gate::none, &reading_action},
    Row{"get_permission_status", Gate::none, Gate::none, &get_permission_status},
    Row{"screenshot_korvel_ui", Gate::screen, Gate::none, &reading_action},
    Row{"screenshot_cursor_screen", Gate::screen, Gate::none, &reading_action},
    Row{"get_browser_tabs", Gate::none, Gate::none, &reading_action},
    Row{"find_apps", Gate::none, Gate::none, &find_apps},
    Row{"app_windows", Gate::none, Gate::none, &app_windows},
    Row{"search_files", Gate::none, Gate::none, &search_files},
    Row{"get_focused_text_target", Gate::none, Gate::none, &reading_action},
    Row{"media_status", Gate::none, Gate::none, &reading_action},
    Row{"activate_browser_tab", Gate::none, Gate::none, &reading_action},
    Row{"focus_window", Gate::none, Gate::none, &focus_window},
    Row{"minimize_window", Gate::none, Gate::none, &minimize_window},
    Row{"set_window_frame", Gate::none, Gate::none, &set_window_frame},
    Row{"arrange_window", Gate::none, Gate::none, &arrange_window},
    Row{"move_window_to_screen", Gate::none, Gate::none, &move_window_to_screen},
    Row{"open_url", Gate::none, Gate::none, &open_url},
    Row{"open_app", Gate::none, Gate::none, &open_app},
    Row{"open_path", Gate::none, Gate::none, &open_path},
    Row{"reveal_path", Gate::none, Gate::none, &reveal_path},
    // Renaming and moving change the user's files: the control consent first.
    Row{"rename_path", Gate::input, Gate::none, &rename_path},
    Row{"move_path", Gate::input, Gate::none, &move_path},
    Row{"paste_text_at_point", Gate::none, Gate::none, &reading_action},
    Row{"copy_selection", Gate::none, Gate::none, &reading_action},
    Row{"press_key", Gate::none, Gate::none, &reading_action},
    Row{"press_ui_element", Gate::none, Gate::none, &reading_action},
    Row{"click_point", Gate::none, Gate::none, &reading_action},
    Row{"hover_point", Gate::none, Gate::none, &reading_action},
    Row{"scroll_at", Gate::none, Gate::none, &reading_action},
    Row{"drag_path", Gate::none, Gate::none, &reading_action},
    Row{"media_control", Gate::none, Gate::none, &reading_action},
    Row{"system_settings_open_pane", Gate::none, Gate::none, &system_settings_open_pane},
};

const Row* find_row(std::string_view name) {
  for (const Row& row : kRows)
    if (row.name == name) return &row;
  return nullptr;
}

std::optional<std::string> check_gate(Gate gate, const Call& call) {
  switch (gate) {
    case Gate::none: return std::nullopt;
    case Gate::screen: return screen_access_denied(call.app);
    case Gate::read: return read_access_denied(call.app);
    case Gate::input: return input_access_denied(call.app);
    case Gate::inspection_owner:
      if (!call.owner) return std::string(kInspectionNeedsExecution);
      return std::nullopt;
  }
  return std::nullopt;
}

// The success finish of a dispatched action.
void finish_success(const Call& call, bool front_window, json& result) {
  if (front_window && result.is_object() && !result.contains("focus_changed")) result["focus_changed"] = nullptr;
  // The application and window the action worked on, remembered for the execution.
  desktop_execution_targets::record_execution_target(call.request.execution_id, call.request.action, result);
  action_outcome_fields(call.request.action, result);
}

// The stages before the name dispatch, in their order; none when the action is not theirs.
awaitable<std::optional<ActionResult>> special_stage(const Call& call) {
  const std::string& action = call.request.action;
  if (action == "open_korvel_page") co_return co_await open_korvel_page(call);
  if (action == "get_outcome_capabilities") co_return co_await get_outcome_capabilities(call);
  if (action == "cancel_browser_extension_setup") co_return co_await cancel_browser_extension_setup(call);
  if (action == "setup_browser_extension") co_return co_await setup_browser_extension(call);
  if (action == "get_browser_connection") co_return co_await get_browser_connection(call);
  if (auto read = co_await native_reads(call)) co_return std::move(*read);
  if (action == "route_outcome") co_return co_await route_outcome(call);
  co_return std::nullopt;
}

desktop_semantic_registry::SemanticSnapshotRegistry* registry_of(const ExecutorServices& services) {
  return services.registry ? services.registry : &desktop_semantic_registry::SemanticSnapshotRegistry::global();
}

// What a call works with besides its request and services: the owner (present only when the
// request has an execution_id), the desktop, the runtime and the application.
struct CallParts {
  std::optional<ActionOwner> owner;
  std::shared_ptr<platform::desktop::Desktop> desktop;
  base::async::Runtime* runtime;
  const shell::App* app;
};
CallParts call_parts(const ExecutorServices& services, const DesktopRequest& request,
                     const std::shared_ptr<event_receiver::EventReceiverState>& state) {
  CallParts parts{std::nullopt, services.desktop ? services.desktop : platform::desktop::system_desktop(),
                  services.runtime ? services.runtime : &base::async::default_runtime(),
                  state && state->app ? &*state->app : nullptr};
  if (request.execution_id) parts.owner = ActionOwner{*request.execution_id, request.cli_session_id};
  return parts;
}

awaitable<ActionResult> run_call(const ExecutorServices& services, DesktopRequest request,
                                 std::shared_ptr<event_receiver::EventReceiverState> state) {
  // 1. The mark, before anything else is looked at.
  MutationMark mark(registry_of(services), is_mutating_action(request.action));
  // 2. The owner.
  const CallParts parts = call_parts(services, request, state);
  const Call call{request, parts.owner, parts.app, services, parts.desktop, *parts.runtime, state};
  // 3 to 8: answered as the stage produced them.
  if (auto special = co_await special_stage(call)) co_return std::move(*special);
  // 9. Classification.
  const bool foreground = is_foreground_action(request.action);
  const bool front_window = !foreground && may_change_front_window(request.action);
  InteractionSample sample(services, request.action, !foreground);
  // 10, 11.
  const Row* row = find_row(request.action);
  if (!row) co_return std::unexpected(std::string(kUnknownAction) + base::text::echo_input(request.action));
  for (Gate gate : {row->first, row->second})
    if (auto refused = check_gate(gate, call)) co_return std::unexpected(std::move(*refused));
  auto running = row->handler(call);
  ActionResult result = co_await std::move(running);
  if (!result) co_return result;
  finish_success(call, front_window, *result);
  sample.record(*result);
  co_return result;
}

// An entry of cursor control outside the name dispatch: its call made around the request and
// `work` awaited with it, under the mutation mark when it changes the desktop.
template <class T>
awaitable<T> foreground_entry(const ExecutorServices& services, DesktopRequest request,
                              std::shared_ptr<event_receiver::EventReceiverState> state, bool mutating,
                              awaitable<T> (*work)(const Call&)) {
  MutationMark mark(registry_of(services), mutating);
  const CallParts parts = call_parts(services, request, state);
  const Call call{request, parts.owner, parts.app, services, parts.desktop, *parts.runtime, state};
  auto working = work(call);
  co_return co_await std::move(working);
}

}  // namespace

json sorted(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sorted(*it);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(sorted(v));
    return out;
  }
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::boolean: return value.get<bool>();
    case nlohmann::ordered_json::value_t::number_integer: return value.get<std::int64_t>();
    case nlohmann::ordered_json::value_t::number_unsigned: return value.get<std::uint64_t>();
    case nlohmann::ordered_json::value_t::number_float: return value.get<double>();
    case nlohmann::ordered_json::value_t::string: return value.get<std::string>();
    case nlohmann::ordered_json::value_t::null: return nullptr;
    default: return json::parse(value.dump());
  }
}

std::expected<std::string, std::string> check_action_owner(const DesktopRequest& request) {
  if (!request.execution_id) return std::unexpected(std::string(kNeedsOwner));
  if (!base::text::is_uuid(*request.execution_id)) return std::unexpected(std::string(kInvalidOwner));
  return *request.execution_id;
}

std::optional<std::string> execution_id_field(const DesktopRequest& request) {
  if (request.execution_id) return request.execution_id;
  if (request.params.is_object()) {
    auto it = request.params.find("execution_id");
    if (it != request.params.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> screen_access_denied(const shell::App* app) {
  if (consent_given(app)) return std::nullopt;
  return consent_refusal("Korvel has not been allowed to see this computer's screen.");
}
std::optional<std::string> read_access_denied(const shell::App* app) {
  if (consent_given(app)) return std::nullopt;
  return consent_refusal("Korvel has not been allowed to read what is on this computer.");
}
std::optional<std::string> input_access_denied(const shell::App* app) {
  if (consent_given(app)) return std::nullopt;
  return consent_refusal("Korvel has not been allowed to control the keyboard and mouse on this computer.");
}

Executor::Executor(ExecutorServices services) : services_(std::move(services)) {}

awaitable<ActionResult> Executor::execute_desktop_action(DesktopRequest request,
                                                         std::shared_ptr<event_receiver::EventReceiverState> state) {
  co_return co_await run_call(services_, std::move(request), std::move(state));
}

awaitable<std::expected<std::optional<json>, std::string>> Executor::paste_through_application(
    DesktopRequest request, std::shared_ptr<event_receiver::EventReceiverState> state) {
  co_return co_await foreground_entry(services_, std::move(request), std::move(state), true, &deliver_through_application);
}

awaitable<std::expected<std::optional<json>, std::string>> Executor::scroll_through_application(
    DesktopRequest request, std::shared_ptr<event_receiver::EventReceiverState> state) {
  co_return co_await foreground_entry(services_, std::move(request), std::move(state), true, &scroll_semantic_target);
}

awaitable<std::expected<std::array<double, 4>, std::string>> Executor::semantic_target_rect(
    DesktopRequest request, std::shared_ptr<event_receiver::EventReceiverState> state) {
  // Only reads where the element is; the action aimed with it marks its own change.
  co_return co_await foreground_entry(services_, std::move(request), std::move(state), false, &live_target_rect);
}

awaitable<ActionResult> execute_desktop_action(const Executor& executor, DesktopRequest request,
                                               std::optional<shell::App> app) {
  auto state = std::make_shared<event_receiver::EventReceiverState>();
  state->app = std::move(app);
  co_return co_await run_call(executor.services(), std::move(request), std::move(state));
}

void install_program_executor() {
  ExecutorServices services;
  // Each dispatched non-foreground action counts once in the interaction metrics.
  services.record_interaction = [](std::string_view, const json& result, std::chrono::milliseconds elapsed) {
    desktop_interaction_metrics::InteractionMetricsGuard guard;
    guard.arm();
    desktop_interaction_metrics::record_interaction(guard, result, elapsed);
  };
  services.record_failure = [](std::string_view) {
    desktop_interaction_metrics::InteractionMetricsGuard guard;
    guard.arm();  // released armed: one failure
  };
  event_receiver::install_desktop_actions(std::make_shared<Executor>(std::move(services)));
}

}  // namespace app_lib::companion_core::desktop_actions
