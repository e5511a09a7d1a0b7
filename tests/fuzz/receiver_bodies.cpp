// Bodies of the receiver's /desktop and /events routes: the desktop request read from text (any
// top-level key at most once), the capture references of a presentation event, and an event
// result checked against each kind. Every input ends in a request or a refusal with a status the
// routes answer, never in a crash.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/capture_registry.hpp"
#include "app_lib/companion_core/event_receiver/desktop.hpp"
#include "app_lib/companion_core/event_receiver/events.hpp"
#include "fuzz_support.hpp"

namespace er = app_lib::companion_core::event_receiver;
namespace capture_registry = app_lib::companion_core::capture_registry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto request = er::desktop_request_from_text(input);
  if (!request) {
    fuzz::check(request.error().status == 400 || request.error().status == 422, "desktop body refused with another status");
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
