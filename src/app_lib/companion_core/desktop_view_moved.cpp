#include "app_lib/companion_core/desktop_view_moved.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "app_lib/windows_desktop_control.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_view_moved {

using namespace std::chrono_literals;

// The single go message, sent when the step ends.
struct ViewMovedWatch::Go {
  std::mutex mutex;
  std::condition_variable changed;
  bool sent = false;
};

std::string title_without_counter(std::string_view title) {
  auto t = base::text::trim_white_space(title);
  if (t.starts_with('(')) {
    auto close = t.find(')');
    if (close != std::string_view::npos) {
      auto inside = t.substr(1, close - 1);
      if (inside.ends_with('+')) inside.remove_suffix(1);
      bool digits = !inside.empty();
      for (char c : inside) digits = digits && c >= '0' && c <= '9';
      if (digits) return std::string(base::text::trim_white_space_start(t.substr(close + 1)));
    }
  }
  return std::string(t);
}

nlohmann::ordered_json agent_view_moved_payload(std::string_view execution_id, std::uint64_t since_ms) {
  return nlohmann::ordered_json{{"executionId", execution_id}, {"displayId", nullptr}, {"since", since_ms}};
}

ViewMovedWatch::~ViewMovedWatch() {
  if (!go_) return;
  std::lock_guard lock(go_->mutex);
  go_->sent = true;
  go_->changed.notify_all();
}

namespace {

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void watch(std::shared_ptr<platform::desktop::Desktop> desktop, WatchHooks hooks, std::string execution_id,
           WatchTarget target, std::uint64_t since, std::shared_ptr<void> go_holder) {
  auto& d = *desktop;
  // The initial view: the named window or the foreground window, and its title.
  const bool foreground_mode = std::holds_alternative<Foreground>(target);
  std::optional<platform::desktop::WindowHandle> watched;
  if (foreground_mode) {
    watched = d.foreground_window();
  } else if (auto window = windows_desktop_control::find_window_by_id(d, std::get<std::string>(target))) {
    watched = window->hwnd;
  }
  if (!watched) return;
  const std::string initial = title_without_counter(windows_desktop_windows::window_title(d, *watched));
  auto signal = std::static_pointer_cast<ViewMovedWatch::Go>(go_holder);
  {
    std::unique_lock lock(signal->mutex);
    if (!signal->changed.wait_for(lock, 60s, [&] { return signal->sent; })) return;
  }
  for (int check = 0; check < 15; ++check) {
    d.sleep_for(200ms);
    if (hooks.paused && hooks.paused(execution_id)) return;
    platform::desktop::WindowHandle current = *watched;
    if (foreground_mode) {
      auto front = d.foreground_window();
      if (!front || *front != *watched) continue;  // only the window noted at the start counts
      current = *front;
    }
    auto title = title_without_counter(windows_desktop_windows::window_title(d, current));
    if (!title.empty() && title != initial) {
      if (hooks.emit) hooks.emit(agent_view_moved_payload(execution_id, since));
      return;
    }
  }
}

}  // namespace

ViewMovedWatch start_watch(std::shared_ptr<platform::desktop::Desktop> desktop, WatchHooks hooks, std::string execution_id,
                           WatchTarget target) {
  ViewMovedWatch handle;
  handle.since_ms_ = now_ms();
  if (std::holds_alternative<std::monostate>(target)) return handle;
  auto go = std::make_shared<ViewMovedWatch::Go>();
  try {
    std::thread thread([desktop = std::move(desktop), hooks = std::move(hooks), execution_id = std::move(execution_id),
                        target = std::move(target), since = handle.since_ms_, go]() mutable {
      ::pthread_setname_np(::pthread_self(), "korvel-view-moved");
      auto ended = hooks.ended;
      watch(std::move(desktop), std::move(hooks), std::move(execution_id), std::move(target), since, go);
      if (ended) ended();
    });
    thread.detach();
    handle.go_ = std::move(go);
  } catch (const std::system_error& error) {
    base::log::warn("app_lib::companion_core::desktop_view_moved", "view_moved_watch_unavailable reason={}", error.what());
  }
  return handle;
}

}  // namespace app_lib::companion_core::desktop_view_moved
