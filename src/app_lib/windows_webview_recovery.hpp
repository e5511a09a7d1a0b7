#pragma once
// The recovery of a page whose renderer or browser process failed: the failure is classified,
// an action is decided from it and from the window's failure 15 s before (reload the page once,
// then rebuild the overlays, then leave it; restart the program once when the browser process is
// gone after the first 30 s), logged, and carried out on a thread of its own after the failed
// page's activities are released.
//
// Thread contract: decide() may be called from any thread (the failure records have their own
// lock); run_recovery() runs on the recovery's own thread and reaches windows only through its
// services.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::windows_webview_recovery {

using Clock = std::chrono::steady_clock;

enum class FailureKind : std::uint8_t { RendererExited, BrowserExited, RendererUnresponsive, Other };
enum class Reason : std::uint8_t { Unresponsive, Terminated, Other };

// 0 renderer exited, 1 renderer ended after hanging or being ended, 2 browser exited,
// 4 renderer unresponsive, 5 anything else.
std::uint8_t failure_class(std::optional<FailureKind> kind, std::optional<Reason> reason);

enum class Action : std::uint8_t { Reload, Rebuild, Restart, Expected, Leave };
std::string_view action_name(Action action);

struct FailureRecord {
  std::string label;
  bool rebuilt = false;
  std::uint8_t failure_class = 0;
  Clock::time_point at;
};

class FailureRecords {
 public:
  // The action for a failure of `label` at `now`; `recoverable_overlay`: an existing overlay
  // that is not a first-run card host; `since_launch`: the time since the program started.
  Action decide(std::string_view label, std::uint8_t failure_class, bool recoverable_overlay, Clock::time_point now,
                std::chrono::milliseconds since_launch);
  std::vector<FailureRecord> records() const;

 private:
  mutable std::mutex mutex_;
  std::vector<FailureRecord> records_;
};
FailureRecords& process_records();

// "<label> process failed kind=Some(1) reason=Some(3) exit=Some(-1); Reload"
std::string failure_line(std::string_view label, std::optional<std::int64_t> kind, std::optional<std::int64_t> reason,
                         std::optional<std::int64_t> exit_code, Action action);

struct RecoveryServices {
  std::function<bool(std::string_view label)> recoverable_overlay;
  std::function<std::expected<void, std::string>(std::string_view label)> make_click_through;
  // Releases what the page held (activity register, flags) and writes its lines.
  std::function<void(std::string_view label)> release_activities;
  std::function<void(std::string_view label)> presence_gone;
  // None: the window is gone.
  std::function<std::optional<std::expected<void, std::string>>(std::string_view label)> reload;
  std::function<std::expected<void, std::string>(std::string_view label)> destroy;
  std::function<bool(std::string_view label)> window_exists;
  std::function<void()> rebuild_overlays;
  std::function<void()> restart;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<Clock::time_point()> now;
  // A line of the "webview" channel (also logged with the prefix).
  std::function<void(const std::string& line)> channel;
};

// Set once: the first Restart asks the shell, later ones do nothing.
bool take_restart();

void run_recovery(const RecoveryServices& services, std::string_view label, std::uint8_t failure_class, Action action);

}  // namespace app_lib::windows_webview_recovery

namespace app_lib::windows_webview_recovery {

// The attention sessions that the pages report (voice through "set_voice_active", text through
// "set_text_attention_active"); the current one is the voice session when it has an id, else the
// text session. A change of the current session is told to `on_change` (the screen recorder's
// context, the attention flags), under the sessions' lock.
struct AttentionSession {
  std::string id;
  Clock::time_point start;
  bool text = false;
  bool operator==(const AttentionSession&) const = default;
};

class AttentionSessions {
 public:
  using Change = std::function<void(const std::optional<AttentionSession>& old, const std::optional<AttentionSession>& now)>;
  explicit AttentionSessions(Change on_change = {}, std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // No id ends the voice session; the same id keeps its start; a new one starts `elapsed_ms`
  // (at most 600,000) before now.
  void note_voice_activity(const std::optional<std::string>& id, std::optional<std::uint64_t> elapsed_ms);
  // Without an id nothing changes; ending needs the session's own id.
  void note_text_attention(bool active, const std::optional<std::string>& id);
  std::optional<AttentionSession> current() const;
  // Ends the text session, whatever its id (its page failed).
  void end_text_session();

 private:
  std::optional<AttentionSession> current_locked() const;
  void changed_locked(const std::optional<AttentionSession>& old);

  Change on_change_;
  std::function<Clock::time_point()> now_;
  mutable std::mutex mutex_;
  std::optional<AttentionSession> voice_, text_;
};

// Process-wide flags the pointer logic reads: a session is current, and it is a text session.
std::atomic<bool>& session_present_flag();
std::atomic<bool>& session_is_text_flag();

// Installs the process's sessions as the activity register's notes; their changes set the
// screen recorder's context, so a recording may start (Caps Lock held) while one is current.
void install_attention_sessions();
AttentionSessions& process_sessions();

}  // namespace app_lib::windows_webview_recovery

namespace shell {
class App;
struct PageFailure;
struct Plugin;
}  // namespace shell

namespace app_lib::windows_webview_recovery {

// A failure of the processes behind a window's page, on the main thread: it is classified, the
// action decided and logged, and the recovery runs on a thread of its own.
void on_page_failure(shell::App& app, const std::string& label, const shell::PageFailure& failure);
// The process's recovery: the window's own requests through the shell, the activities' stops.
RecoveryServices process_recovery_services(shell::App app);
// The shell plugin "korvel-webview-recovery": every new webview gets the failure handler.
shell::Plugin recovery_plugin();

}  // namespace app_lib::windows_webview_recovery
