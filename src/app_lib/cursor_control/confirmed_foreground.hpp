#pragma once
// A foreground desktop action of a presentation step, after the receiver claimed the one
// foreground slot for it: rechecked, given its cursor-control request (a pointer action asks the
// user on screen first and waits for the answer), run through the desktop action executor, and
// settled. A scroll aimed at a snapshot element is tried through the application first, without
// the pointer; a pointer action aimed at an element goes to the element's live centre. A stop of
// cursor control while the action ran replaces even a successful result with the paused text.
//
// Threads: one task of the asynchronous runtime. The cursor-control state's lock is taken only
// inside its own operations and for each pass of the confirmation loop, never across a wait. The
// cancel flag is shared with the stop operations and read without a lock. Dropping the task at
// any wait settles its requests through their guards.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/cursor_control/cursor_control.hpp"
#include "base/async/clock.hpp"
#include "shell/app.hpp"

namespace app_lib::cursor_control {

inline constexpr std::string_view kDecisionTarget = "app_lib::companion_core::cursor_control::decision";
inline constexpr std::chrono::seconds kConfirmationLimit{120};
inline constexpr std::chrono::milliseconds kConfirmationPoll{25};

// click_point, hover_point, scroll_at, drag_path, paste_text_at_point.
bool is_pointer_action(std::string_view action);

// The direction of a semantic scroll: "up", "down", "left" or "right", and a page-wise amount.
struct ScrollDirection {
  bool vertical = false;
  bool forward = false;
  bool page = false;
  bool operator==(const ScrollDirection&) const = default;
};
std::expected<ScrollDirection, std::string> read_scroll_direction(const nlohmann::json& params);
// The centre of the rectangle (left, top, width, height) written into the parameters' x and y.
std::expected<void, std::string> aim_at_live_centre(nlohmann::json& params, double left, double top, double width,
                                                    double height);

struct ForegroundRun {
  shell::App app;
  std::string execution_id;
  std::optional<std::string> cli_session_id;
  std::string action;
  nlohmann::json params;
  std::uint32_t display_id = 0;
  CancelFlag cancel;
  std::optional<base::async::Clock::TimePoint> capture_expiry;
};

// What the run asks of its neighbours. The checks answer nothing or their refusal text.
struct ForegroundServices {
  std::shared_ptr<CursorControlState> state;
  base::async::Clock* clock = nullptr;  // the real clock when null
  // The sender check of the overlay window (display and owner epoch).
  std::function<std::expected<void, std::string>()> sender_check;
  // The interaction's points read and checked.
  std::function<std::expected<void, std::string>(const nlohmann::json& params)> interaction_check;
  // Whether the application or window under the visible target is still the captured one; none
  // passes.
  std::function<boost::asio::awaitable<std::expected<void, std::string>>(nlohmann::json params)> visible_target_check;
  // The user's pointer in its display's logical pixels.
  std::function<std::expected<PointerPosition, std::string>()> pointer_position;
  // The consent to desktop control.
  std::function<bool()> consent_granted;
  // The desktop action executor (with this run's cancel flag).
  std::function<boost::asio::awaitable<std::expected<nlohmann::json, std::string>>(std::string action, nlohmann::json params)>
      execute;
  // The semantic pointer worker: the live rectangle (left, top, width, height) of the element a
  // `semantic_target` names, once it proved still there and visible at its centre; none: the
  // aimed actions are refused as not available.
  std::function<boost::asio::awaitable<std::expected<std::array<double, 4>, std::string>>(nlohmann::json target)>
      live_rect;
  // The semantic scroll: the element of the parameters' `semantic_target` scrolled through the
  // application by their `direction` and `amount` (both read once already), with the run's cancel
  // flag; its outcome, or none when the element would not scroll that way and the pointer must.
  // None: the semantic scroll is not available.
  std::function<boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>>(nlohmann::json params)>
      semantic_scroll;
  // The semantic paste: the text delivered through the application (at a window's caret or into
  // an element), never with the pointer; its outcome, or none when the field would not take the
  // text that way. None: the semantic paste is not available.
  std::function<boost::asio::awaitable<std::expected<std::optional<nlohmann::json>, std::string>>(nlohmann::json params)>
      paste;
};

inline constexpr std::string_view kSemanticPasteNotTaken =
    "the field would not take the keyboard through the application, so nothing was typed and the user's mouse was "
    "not used. Read the window again, or aim at it with a visual target, which shows Korvel's cursor and asks the "
    "user first";

struct ForegroundOutcome {
  nlohmann::json result;
  std::uint64_t pointer_consent_wait_ms = 0;
};

boost::asio::awaitable<std::expected<ForegroundOutcome, std::string>> confirm_and_run_foreground_action(
    ForegroundRun run, ForegroundServices services);

}  // namespace app_lib::cursor_control
