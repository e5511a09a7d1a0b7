#pragma once
// Captures of one companion run: screenshot results of desktop actions, registered so that later
// presentation steps and element_at_point can point into them by capture id. Callers hold
// CaptureRegistry::mutex around each call; nothing here waits.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/event_receiver/state.hpp"

namespace app_lib::companion_core::capture_registry {

struct StoredCapture {
  std::string capture_id;
  std::string execution_id;
  std::optional<std::string> cli_session_id;
  std::chrono::steady_clock::time_point registered_at;
  nlohmann::json context;  // {capture_id, execution_id, cli_session_id, screen, window | shown_windows}
};

// Why a capture reference was refused, in the order the refusals are checked.
struct CaptureRefusal {
  enum class Kind { Unknown, ExecutionMismatch, SessionMismatch, MetadataInvalid };
  Kind kind = Kind::Unknown;
  std::string text;
};

using Registry = event_receiver::CaptureRegistry;
using TimePoint = std::chrono::steady_clock::time_point;

// Validates a screenshot result, registers it for the execution (and session) under a new id
// "c<n>", writes `capture_id`, `execution_id` and `cli_session_id` into it and answers the id.
std::expected<std::string, std::string> read_capture_result(Registry& registry, const std::string& execution_id,
                                                            const std::optional<std::string>& cli_session_id,
                                                            nlohmann::json& result, TimePoint now);

// For a "presentation.sequence": checks every capture its steps name and adds `capture_contexts`
// and `_capture_fresh_for_ms`; any other event is left alone.
std::expected<void, CaptureRefusal> register_capture(Registry& registry, nlohmann::json& event,
                                                     const std::string& execution_id,
                                                     const std::optional<std::string>& cli_session_id, TimePoint now);

}  // namespace app_lib::companion_core::capture_registry
