#pragma once
// The view-moved watcher: around one foreground step in another application it notes the target
// window's title, waits for the step to end, then watches the title for three seconds and tells
// the web UI once when it changes ("korvel://agent-view-moved"). A watch is one short-lived thread
// named "korvel-view-moved"; several may run at once and share nothing.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_view_moved {

// The trimmed title without a leading unread counter such as "(3)" or "(99+)".
std::string title_without_counter(std::string_view title);

// What to watch: nothing, the foreground window, or a window id.
struct Foreground {};
using WatchTarget = std::variant<std::monostate, Foreground, std::string>;

// {"executionId", "displayId": null, "since"}: the payload of "korvel://agent-view-moved".
nlohmann::ordered_json agent_view_moved_payload(std::string_view execution_id, std::uint64_t since_ms);

struct WatchHooks {
  // Emits "korvel://agent-view-moved" with the payload (from the watcher's thread).
  std::function<void(const nlohmann::ordered_json&)> emit;
  // True when cursor control is paused or declined for the execution: the watch ends.
  std::function<bool(std::string_view execution_id)> paused;
  // Called when the watcher's thread ends, whatever it saw.
  std::function<void()> ended;
};

// The watch of one step; dropping it (the step's end) lets the watcher start watching.
class ViewMovedWatch {
 public:
  ~ViewMovedWatch();
  ViewMovedWatch(ViewMovedWatch&&) noexcept = default;
  ViewMovedWatch& operator=(ViewMovedWatch&&) noexcept = default;
  std::uint64_t since_ms() const { return since_ms_; }
  struct Go;  // the one-message signal to the watcher

 private:
  friend ViewMovedWatch start_watch(std::shared_ptr<platform::desktop::Desktop>, WatchHooks, std::string,
                                    WatchTarget);
  ViewMovedWatch() = default;
  std::uint64_t since_ms_ = 0;
  std::shared_ptr<Go> go_;
};

// Records the start time and, for a target, starts the watcher thread ("view_moved_watch_unavailable
// reason=..." is logged when it cannot start; the step goes on without it).
ViewMovedWatch start_watch(std::shared_ptr<platform::desktop::Desktop> desktop, WatchHooks hooks, std::string execution_id,
                           WatchTarget target);

}  // namespace app_lib::companion_core::desktop_view_moved
