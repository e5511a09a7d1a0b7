#include "app_lib/windows_webview_recovery.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

namespace app_lib::windows_webview_recovery {

namespace {
constexpr auto kRecent = std::chrono::seconds(15);
constexpr auto kBrowserGrace = std::chrono::milliseconds(30000);

std::string some(std::optional<std::int64_t> v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }
}  // namespace

std::uint8_t failure_class(std::optional<FailureKind> kind, std::optional<Reason> reason) {
  if (!kind) return 5;
  switch (*kind) {
    case FailureKind::RendererExited:
      return reason == Reason::Unresponsive || reason == Reason::Terminated ? 1 : 0;
    case FailureKind::BrowserExited: return 2;
    case FailureKind::RendererUnresponsive: return 4;
    case FailureKind::Other: return 5;
  }
  return 5;
}

std::string_view action_name(Action action) {
  switch (action) {
    case Action::Reload: return "Reload";
    case Action::Rebuild: return "Rebuild";
    case Action::Restart: return "Restart";
    case Action::Expected: return "Expected";
    case Action::Leave: return "Leave";
  }
  return "Leave";
}

Action FailureRecords::decide(std::string_view label, std::uint8_t cls, bool recoverable_overlay, Clock::time_point now,
                              std::chrono::milliseconds since_launch) {
  std::lock_guard lock(mutex_);
  if (cls == 2) return since_launch < kBrowserGrace ? Action::Leave : Action::Restart;
  if (cls != 0 && cls != 1 && cls != 4) return Action::Leave;
  auto it = std::ranges::find(records_, label, &FailureRecord::label);
  // Whole seconds: a record 15.9 s old is still 15 s old.
  const bool recent =
      it != records_.end() && std::chrono::duration_cast<std::chrono::seconds>(now - it->at) < kRecent;
  auto replace = [&](bool rebuilt) {
    if (it != records_.end()) records_.erase(it);
    records_.push_back({std::string(label), rebuilt, cls, now});
  };
  if (cls == 1 && recent && it->failure_class == 4 && !it->rebuilt) return Action::Expected;
  if (!recent) {
    replace(false);
    return Action::Reload;
  }
  if (!recoverable_overlay || it->rebuilt) return Action::Leave;
  replace(true);
  return Action::Rebuild;
}

std::vector<FailureRecord> FailureRecords::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

FailureRecords& process_records() {
  static auto* records = new FailureRecords;
  return *records;
}

std::string failure_line(std::string_view label, std::optional<std::int64_t> kind, std::optional<std::int64_t> reason,
                         std::optional<std::int64_t> exit_code, Action action) {
  return fmt::format("{} process failed kind={} reason={} exit={}; {}", label, some(kind), some(reason), some(exit_code),
                     action_name(action));
}

bool take_restart() {
  static std::atomic<bool> requested{false};
  return !requested.exchange(true);
}

void run_recovery(const RecoveryServices& s, std::string_view label, std::uint8_t cls, Action action) {
  if (cls == 5 || action == Action::Expected) return;
  auto channel = [&](const std::string& line) {
    if (s.channel) s.channel(line);
  };
  const bool overlay = s.recoverable_overlay && s.recoverable_overlay(label);
  if (overlay && s.make_click_through)
    if (auto made = s.make_click_through(label); !made) channel(fmt::format("{} could not be made click-through: {}", label, made.error()));
  if (s.release_activities) s.release_activities(label);
  if (s.presence_gone) s.presence_gone(label);
  switch (action) {
    case Action::Reload: {
      if (!s.reload) return;
      auto done = s.reload(label);
      if (!done) return;  // the window is gone
      channel(*done ? fmt::format("{} reloaded", label) : fmt::format("{} could not be reloaded: {}", label, done->error()));
      return;
    }
    case Action::Rebuild: {
      if (!overlay || !s.destroy) return;
      if (auto closed = s.destroy(label); !closed) {
        channel(fmt::format("{} could not be closed: {}", label, closed.error()));
        return;
      }
      const auto deadline = s.now() + std::chrono::seconds(5);
      for (;;) {
        if (!s.window_exists(label)) {
          if (s.rebuild_overlays) s.rebuild_overlays();
          channel(fmt::format("{} rebuilt", label));
          return;
        }
        if (s.now() >= deadline) {
          channel(fmt::format("{} did not close; not rebuilt", label));
          return;
        }
        s.sleep(std::chrono::milliseconds(100));
      }
    }
    case Action::Restart:
      if (!take_restart()) return;
      channel("the WebView2 browser process is gone; restarting Korvel");
      if (s.restart) s.restart();
      return;
    case Action::Expected:
    case Action::Leave: return;
  }
}

}  // namespace app_lib::windows_webview_recovery
