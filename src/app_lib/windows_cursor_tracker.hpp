#pragma once
// The pointer as the overlay pages follow it: about thirty times a second (sixty while an agent
// drives the pointer) every window gets "cursor-position" with the pointer's place on its display,
// or "active-display-changed" when the pointer has gone to another display (and first of all);
// while the pointer is driven the event carries the pointer's picture too.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/windows_cursor_shape.hpp"
#include "platform/desktop/desktop.hpp"
#include "shell/app.hpp"

namespace app_lib::cursor_control {
class CursorControlState;
}

namespace app_lib::windows_cursor_tracker {

inline constexpr std::string_view kPositionEvent = "cursor-position";
inline constexpr std::string_view kDisplayChangedEvent = "active-display-changed";

// The thread's own state between polls.
struct TrackerState {
  bool first = true;
  std::uint32_t last_display = 0;
  bool position_failed = false;  // the current streak of unreadable positions was logged
  windows_cursor_shape::CursorPictureCache cache;
};

// What one poll reads.
struct PollInputs {
  std::optional<platform::desktop::Point> cursor;  // none: the position cannot be read
  std::vector<shell::Display> displays;            // the displays the overlays were built for
  bool primary_down = false;
  bool driven = false;  // an agent's approved, shown pointer action is running
  std::function<std::optional<platform::desktop::CursorImage>()> cursor_image;
};

struct TrackerEvent {
  std::string_view name;
  nlohmann::ordered_json payload;
};

// One poll: the event to send, or none (no position, no display list, no display under it).
std::optional<TrackerEvent> poll(TrackerState& state, const PollInputs& inputs);

// The pause before the next poll.
std::chrono::milliseconds pace(bool driven);

// An approved pointer request that its overlay showed is acting with its cancel flag.
bool pointer_driven(const cursor_control::CursorControlState& state);

// The thread body: polls the system desktop for ever, emitting to every window.
[[noreturn]] void run(shell::App app);

}  // namespace app_lib::windows_cursor_tracker
