#include "app_lib/windows_webview_recovery.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "app_lib/attention_gesture/attention_worker.hpp"
#include "app_lib/attention_gesture/strokes.hpp"
#include "app_lib/hotkeys_windows/hook.hpp"
#include "app_lib/lib/activity_register.hpp"
#include "app_lib/debug_log.hpp"
#include "app_lib/dictation_engine_windows/speech_app.hpp"
#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/dictation_engine_windows/speech_app.hpp"
#include "app_lib/lib/run.hpp"
#include "app_lib/lib/window_roles.hpp"
#include "app_lib/screen_recording.hpp"
#include "app_lib/user_input_idle.hpp"
#include "app_lib/windows_overlay.hpp"
#include "base/log.hpp"
#include "platform/known_folders.hpp"
#include "shell/app.hpp"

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

namespace app_lib::windows_webview_recovery {

AttentionSessions::AttentionSessions(Change on_change, std::function<Clock::time_point()> now)
    : on_change_(std::move(on_change)), now_(std::move(now)) {}

std::optional<AttentionSession> AttentionSessions::current_locked() const {
  if (voice_) return voice_;
  return text_;
}

std::optional<AttentionSession> AttentionSessions::current() const {
  std::lock_guard lock(mutex_);
  return current_locked();
}

void AttentionSessions::changed_locked(const std::optional<AttentionSession>& old) {
  const auto now = current_locked();
  if (now != old && on_change_) on_change_(old, now);
}

void AttentionSessions::note_voice_activity(const std::optional<std::string>& id, std::optional<std::uint64_t> elapsed_ms) {
  std::lock_guard lock(mutex_);
  const auto old = current_locked();
  if (!id) {
    voice_.reset();
  } else if (!voice_ || voice_->id != *id) {
    const auto now = now_();
    const auto back = std::chrono::milliseconds(std::min<std::uint64_t>(elapsed_ms.value_or(0), 600000));
    const auto start = now.time_since_epoch() >= back ? now - back : now;
    voice_ = AttentionSession{*id, start, false};
  }
  changed_locked(old);
}

void AttentionSessions::end_text_session() {
  std::lock_guard lock(mutex_);
  const auto old = current_locked();
  text_.reset();
  changed_locked(old);
}

void AttentionSessions::note_text_attention(bool active, const std::optional<std::string>& id) {
  if (!id) return;
  std::lock_guard lock(mutex_);
  const auto old = current_locked();
  if (active) {
    if (!text_ || text_->id != *id) text_ = AttentionSession{*id, now_(), true};
  } else if (text_ && text_->id == *id) {
    text_.reset();
  }
  changed_locked(old);
}

std::atomic<bool>& session_present_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& session_is_text_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

AttentionSessions& process_sessions() {
  static auto* sessions = new AttentionSessions([](const std::optional<AttentionSession>&,
                                                   const std::optional<AttentionSession>& now) {
    auto& pointer = hotkeys_windows::pointer_state();
    session_present_flag().store(false);
    pointer.drop_held_press();
    screen_recording::set_recording_context(now ? std::optional<std::string>(now->id) : std::nullopt,
                                            now ? now->start : Clock::now());
    // A text session that ends with the drawing key's release still owed reports it first.
    const bool was_text = session_is_text_flag().exchange(false);
    if (was_text && attention_gesture::process_strokes().shift_up_eligible.exchange(false))
      attention_gesture::send_attention(attention_gesture::TextShiftUp{Clock::now()});
    attention_gesture::send_attention(attention_gesture::SessionChanged{
        now ? std::optional<std::string>(now->id) : std::nullopt, now ? now->start : Clock::now(),
        static_cast<std::uint8_t>(now && now->text ? 1 : 0)});
    pointer.clear_for_session_change();
    session_is_text_flag().store(now && now->text);
    session_present_flag().store(now.has_value());
  });
  return *sessions;
}

void install_attention_sessions() {
  lib::RecoveryNotes notes;
  notes.note_voice_activity = [](const std::optional<std::string>& id, std::optional<std::uint64_t> elapsed) {
    process_sessions().note_voice_activity(id, elapsed);
  };
  notes.note_text_attention = [](bool active, const std::optional<std::string>& id) {
    process_sessions().note_text_attention(active, id);
  };
  lib::set_recovery_notes(std::move(notes));
}

}  // namespace app_lib::windows_webview_recovery

namespace app_lib::windows_webview_recovery {

namespace {

constexpr std::string_view kTarget = "app_lib::windows_webview_recovery";

bool recoverable_overlay(const shell::App& app, std::string_view label) {
  return label.starts_with("display-") && app.window(label) && !lib::is_first_run_card_host(app, label);
}

// The "webview" channel line, also in the program log with the prefix.
std::function<void(const std::string&)> channel_of(const shell::App& app) {
  debug_log::ChannelLogFile file;
  if (auto dir = platform::known_folders().app_local_data_dir(app.config().identifier)) file.local_data_folder = *dir;
  file.product_name = app.config().product_name;
  return [file](const std::string& line) {
    base::log::warn(kTarget, "webview recovery: {}", line);
    debug_log::append(file, "webview", line);
  };
}

}  // namespace

RecoveryServices process_recovery_services(shell::App app) {
  RecoveryServices s;
  s.recoverable_overlay = [app](std::string_view label) { return recoverable_overlay(app, label); };
  s.make_click_through = [app](std::string_view label) mutable {
    return lib::window_request(app, label, [](shell::WindowRecord& w) { w.ignore_cursor_events = true; });
  };
  s.release_activities = [app](std::string_view label) {
    lib::ReleaseActions actions;
    actions.channel = channel_of(app);
    actions.stop_dictation = [app]() -> std::expected<void, std::string> {
      auto state = app.try_state<dictation_engine_windows::WindowsStt>();
      auto engines = app.try_state<dictation_engine_windows::SpeechApp>();
      if (!state || !engines) return {};
      return dictation_engine_windows::stop_dictation_command(*state, engines);
    };
    actions.stop_hands_free = [app]() -> std::expected<void, std::string> {
      auto state = app.try_state<dictation_engine_windows::WindowsStt>();
      auto engines = app.try_state<dictation_engine_windows::SpeechApp>();
      if (!state || !engines) return {};
      return dictation_engine_windows::stop_hands_free_of(*state, engines);
    };
    actions.clear_voice_activity_note = [] { process_sessions().note_voice_activity(std::nullopt, std::nullopt); };
    actions.clear_text_attention_note = [] { process_sessions().end_text_session(); };
    (void)lib::release_failed_webview(label, actions);
  };
  s.presence_gone = [app](std::string_view label) mutable { (void)cursor_input_presence::emit_presence(app, label); };
  s.reload = [app](std::string_view label) mutable -> std::optional<std::expected<void, std::string>> {
    if (!app.window(label)) return std::nullopt;
    return app.reload(label);
  };
  s.destroy = [app](std::string_view label) mutable -> std::expected<void, std::string> {
    if (!app.close_window(label)) return std::unexpected(fmt::format("window `{}` not found", label));
    return {};
  };
  s.window_exists = [app](std::string_view label) { return app.window(label).has_value(); };
  s.rebuild_overlays = [app]() mutable {
    // Windows are made on the main thread.
    (void)app.run_on_main([app]() mutable { windows_overlay::build_overlays(app); });
  };
  s.restart = [app]() mutable { app.restart(); };
  s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  s.now = [] { return Clock::now(); };
  s.channel = channel_of(app);
  return s;
}

void on_page_failure(shell::App& app, const std::string& label, const shell::PageFailure& failure) {
  std::optional<FailureKind> kind;
  if (failure.kind) {
    switch (*failure.kind) {
      case 0: kind = FailureKind::BrowserExited; break;
      case 1: kind = FailureKind::RendererExited; break;
      case 2: kind = FailureKind::RendererUnresponsive; break;
      default: kind = FailureKind::Other; break;
    }
  }
  std::optional<Reason> reason;
  if (failure.reason) reason = *failure.reason == 1 ? Reason::Unresponsive : *failure.reason == 2 ? Reason::Terminated : Reason::Other;
  const std::uint8_t cls = failure_class(kind, reason);
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
  const auto launched = static_cast<std::int64_t>(lib::launch_instant_ms());
  const auto since_launch = std::chrono::milliseconds(std::max<std::int64_t>(0, std::max<std::int64_t>(0, wall) - launched));
  const Action action =
      process_records().decide(label, cls, recoverable_overlay(app, label), Clock::now(), since_launch);
  auto services = process_recovery_services(app);
  services.channel(failure_line(label, failure.kind, failure.reason, failure.exit_code, action));
  try {
    std::thread([services = std::move(services), label, cls, action] { run_recovery(services, label, cls, action); }).detach();
  } catch (const std::system_error& e) {
    base::log::error(kTarget, "webview recovery: no thread for {}: {}", label, e.what());
  }
}

shell::Plugin recovery_plugin() {
  shell::Plugin plugin;
  plugin.name = "korvel-webview-recovery";
  plugin.on_webview_created = [](shell::App& app, const std::string& label) {
    app.on_page_failure(label, [](shell::App& a, const std::string& l, const shell::PageFailure& f) { on_page_failure(a, l, f); });
  };
  return plugin;
}

}  // namespace app_lib::windows_webview_recovery
