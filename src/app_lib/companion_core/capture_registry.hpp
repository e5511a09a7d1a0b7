#pragma once
// The short-lived memory of the captures handed to agents: each validated capture result is kept
// for 30 s (at most 32 of them) under an id "c<n>", so that later presentation steps can point
// into it; before such an event is carried out, the contexts of the captures it names are
// attached to it.
//
// Threads: `register_capture` and `attach_capture_contexts` run with CaptureRegistry::mutex held
// and never wait; the windows a registration records are enumerated beforehand, off the lock
// (`shown_windows_off_lock`, on the blocking pool). `apply_target_display_ids` needs no lock.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/event_receiver/state.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::capture_registry {

struct RegisteredCapture {
  std::string capture_id;
  std::string execution_id;
  std::optional<std::string> cli_session_id;
  std::chrono::steady_clock::time_point registered_at;
  nlohmann::json context;  // {capture_id, execution_id, cli_session_id, screen, window | shown_windows}
};

// The failure of a registry operation: its text and the kind code sent back with it.
struct CaptureRegistryError {
  enum class Kind { Unknown, ExecutionMismatch, SessionMismatch, MetadataInvalid };
  Kind kind = Kind::Unknown;
  std::string text;
  std::string_view code() const;
};
inline constexpr std::string_view kLockUnavailable = "capture registry lock poisoned";

using CaptureRegistry = event_receiver::CaptureRegistry;
using TimePoint = std::chrono::steady_clock::time_point;

// The `shown_windows` array for now: [pid, handle] of every on-screen window that is not
// click-through, a tooltip or this program's; none when the windows cannot be enumerated.
// Blocking.
std::optional<nlohmann::json> shown_windows_now(platform::desktop::Desktop& desktop);
// The same on the blocking pool, for a registration of `result` that needs it (a result with
// `window` metadata records no shown windows; none is enumerated for it).
boost::asio::awaitable<std::optional<nlohmann::json>> shown_windows_off_lock(
    std::shared_ptr<platform::desktop::Desktop> desktop, const nlohmann::json& result);

// Validates a capture result (flat, or with exactly one screen), registers it under the next
// capture id and writes `capture_id`, `execution_id` (and `cli_session_id`) into it. The capture
// counter moves only when the result is accepted. `shown_windows` is what shown_windows_now gave
// before the lock was taken.
std::expected<std::string, CaptureRegistryError> register_capture(CaptureRegistry& registry,
                                                                  const std::string& execution_id,
                                                                  const std::optional<std::string>& cli_session_id,
                                                                  nlohmann::json& result,
                                                                  const std::optional<nlohmann::json>& shown_windows,
                                                                  TimePoint now);

// For a "presentation.sequence" that names captures: checks each (known, same execution, same
// session when it was registered with one), sets the steps' target displays, `capture_contexts`
// and `_capture_fresh_for_ms`. Any other event, or a refusal, leaves the event as it was.
std::expected<void, CaptureRegistryError> attach_capture_contexts(CaptureRegistry& registry, nlohmann::json& event,
                                                                  const std::string& execution_id,
                                                                  const std::optional<std::string>& cli_session_id,
                                                                  TimePoint now);

// Sets each step's `target_display_id` from the first of its capture references whose context
// has a screen with a display id.
void apply_target_display_ids(nlohmann::json& event, const nlohmann::json& contexts);

// Drops what only the program may write into an event: attached capture contexts, their
// freshness and the steps' expected native targets.
void strip_agent_capture_members(nlohmann::json& event);

}  // namespace app_lib::companion_core::capture_registry
