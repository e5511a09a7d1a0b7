// Bodies of the receiver's /desktop and /events routes: the desktop request read from text (any
// top-level key at most once), the capture references of a presentation event, and an event
// result checked against each kind. Every input ends in a request or a refusal with a status the
// routes answer, never in a crash.
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/capture_registry.hpp"
#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/companion_core/desktop_window_capture.hpp"
#include "app_lib/companion_core/desktop_window_target.hpp"
#include "app_lib/companion_core/event_receiver/desktop.hpp"
#include "app_lib/companion_core/event_receiver/events.hpp"
#include "app_lib/companion_core/event_receiver/routes.hpp"
#include "base/net/http_server.hpp"
#include "fuzz_support.hpp"

namespace er = app_lib::companion_core::event_receiver;
namespace capture_registry = app_lib::companion_core::capture_registry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto request = er::desktop_request_from_text(input);
  if (!request) {
    fuzz::check(request.error().status == 400 || request.error().status == 422, "desktop body refused with another status");
  }

  // The quick reader of named string members answers as reading the whole body does.
  {
    static constexpr std::array<std::string_view, 3> keys = {"server", "message", "execution_id"};
    base::net::HttpRequest body_request{
        .method = "POST", .target = "/", .headers = {{"content-type", "application/json"}}, .body = std::string(input)};
    auto members = er::string_members(body_request, keys);
    auto whole = er::json_body(body_request);
    fuzz::check(members.has_value() == (whole && whole->is_object()), "the member reader and the body reader disagree");
    if (members) {
      for (std::size_t k = 0; k < keys.size(); ++k) {
        auto it = whole->find(keys[k]);
        const bool text = it != whole->end() && it->is_string();
        fuzz::check((*members)[k].has_value() == text && (!text || *(*members)[k] == it->get<std::string>()),
                    "the member reader read another value");
      }
    } else if (whole) {
      fuzz::check(members.error().status == 422, "a body that is no object refused with another status");
    } else {
      fuzz::check(members.error().status == whole.error().status && members.error().body == whole.error().body,
                  "the member reader refused otherwise than the body reader");
    }
  }

  auto value = nlohmann::json::parse(input, nullptr, false);
  if (value.is_discarded()) return 0;
  // As an event: the presentation predicates, the capture check against an empty registry and
  // against one with a registered capture, and the result checks.
  (void)er::is_foreground_sequence(value);
  (void)er::has_semantic_steps(value);
  er::CaptureRegistry registry;
  const auto now = std::chrono::steady_clock::time_point{};
  nlohmann::json shot = value;
  (void)capture_registry::register_capture(registry, "ex", std::nullopt, shot, std::nullopt, now);
  nlohmann::json event = value;
  (void)capture_registry::attach_capture_contexts(registry, event, "ex", std::string("s"), now);
  // The pure readers of steps, contexts and capture descriptions the capture pipeline runs on
  // agent input.
  namespace deap = app_lib::companion_core::desktop_element_at_point;
  namespace dwt = app_lib::companion_core::desktop_window_target;
  nlohmann::json annotated = value;
  deap::annotate_target_displays(annotated, {{1, 0, 0, 100, 100}});
  capture_registry::apply_target_display_ids(annotated, value.contains("capture_contexts") ? value["capture_contexts"] : value);
  capture_registry::strip_agent_capture_members(annotated);
  (void)deap::capture_screens(value, 10, 10);
  if (value.is_object() && value.contains("action") && value["action"].is_string())
    (void)deap::parse_foreground_interaction(value["action"].get<std::string>(), value.value("params", nlohmann::json()));
  (void)app_lib::companion_core::desktop_window_capture::capture_target(value);
  const nlohmann::json contexts = value.is_object() && value.contains("capture_contexts") ? value["capture_contexts"] : nlohmann::json::array();
  if (value.is_object() && value.contains("steps") && value["steps"].is_array()) {
    for (const auto& step : value["steps"]) {
      (void)dwt::locate_capture_point(step, contexts);
      (void)dwt::is_plain_left_click(step);
    }
    nlohmann::json targets = value;
    (void)dwt::capture_target(targets, contexts);
  }
  if (contexts.is_array()) {
    for (auto context : contexts) (void)dwt::follow_captured_window(context, dwt::CurrentWindowGeometry{1, 2, 3, 4, 1.0, 1});
  }
  for (auto kind : {er::EventResultKind::FrameCreation, er::EventResultKind::MemoryPersistence,
                    er::EventResultKind::ProjectSwitch}) {
    auto [status, body] = er::check_event_result(kind, value, "ex");
    fuzz::check(status == 200 || status == 400 || status == 502, "an event result answered with another status");
    fuzz::check(body.is_object(), "an event result answered without an object");
  }
  if (request && request->action == "element_at_point") {
    er::EventReceiverState state;
    (void)er::resolve_capture_point(state, request->params, request->execution_id, request->cli_session_id);
  }
  return 0;
}
