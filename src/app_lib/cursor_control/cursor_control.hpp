#pragma once
// Who holds the keyboard and the pointer when an agent acts in the foreground: one process-wide
// record of the executions the user stopped or declined, the current cursor-control request and
// its phase, and the one running foreground operation. Every change of a request is sent to all
// windows as "korvel://cursor-control"; the overlay of a display draws the request from it.
//
// Threads: every operation may be called from any thread (shell commands, runtime tasks, the stop
// shortcut). One mutex guards the whole state; each operation holds it for its whole run and
// never waits for anything while holding it. Events are emitted under the lock, right after the
// change they report, into a queue that never blocks; the queue is delivered to the windows, in
// order, after the lock is released. Watchdogs run on the executor given at construction. Cancel
// flags are atomics read without the lock.
//
// Lock order: the state's mutex, then the event queue's mutex (nothing else is taken under them).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "base/async/clock.hpp"
#include "shell/app.hpp"

namespace app_lib::cursor_control {

inline constexpr std::string_view kCursorControlEvent = "korvel://cursor-control";
inline constexpr std::size_t kMaxPausedExecutions = 64;
inline constexpr std::chrono::seconds kRequestLifetime{300};

inline constexpr std::string_view kPausedText =
    "cursor_control_paused: Cursor control was explicitly stopped or declined. Wait for an explicit user request to "
    "continue, then inspect a fresh UI tree or screenshot in the new turn. Do not retry this execution.";
inline constexpr std::string_view kPendingText = "Another cursor-control action is already pending";
inline constexpr std::string_view kForegroundBusyText = "Another foreground operation is active";
inline constexpr std::string_view kDesktopWindowText = "Cursor control requires a desktop window";
inline constexpr std::string_view kRequestEndedText = "Cursor request has ended";
inline constexpr std::string_view kExecutionIdText = "Stopping cursor control needs an execution id";
inline constexpr std::string_view kOtherRequestText = "Cursor confirmation belongs to another request or display";
inline constexpr std::string_view kNotApprovedText = "Cursor control is not approved";
inline constexpr std::string_view kAlreadyAnsweredText = "Cursor request was already answered";
inline constexpr std::string_view kOtherDisplayText =
    "Return to the cursor confirmation display before allowing control";
inline constexpr std::string_view kPersistentPointerText =
    "Persistent physical pointer control is available on macOS only";

// Set to true to ask a foreground action to stop before it sends input; never reset.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
CancelFlag new_cancel_flag();

// Sends one event payload to every window. Called with the state's lock held: it must neither
// block nor call back into the state.
class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void emit(nlohmann::ordered_json payload) noexcept = 0;
};

// Events on their way to the application's windows: `push` only appends (any thread, never
// blocks for long); `deliver` hands everything queued to the windows in order, on the calling
// thread, one deliverer at a time. A thread that finds another delivering leaves the queue to it.
class EventQueue {
 public:
  void push(shell::App app, nlohmann::ordered_json payload);
  void deliver();

 private:
  std::mutex mutex_;
  std::deque<std::pair<shell::App, nlohmann::ordered_json>> queued_;
  bool delivering_ = false;
};
EventQueue& event_queue();

// The emitter of a request: a clone of the application handle and the process's event queue.
std::shared_ptr<Emitter> app_emitter(const shell::App& app);

enum class Phase { active, confirm, idle };
std::string_view phase_text(Phase phase);

struct CursorControlRequest {
  std::string request_id;  // random v4 UUID, lower-case hyphenated
  std::string execution_id;
  std::string action;
  Phase phase = Phase::active;
  double x = 0;  // a pointer request: the user's pointer in its display's logical pixels
  double y = 0;
  std::uint64_t revision = 0;
  std::uint32_t display_id = 0;
  bool pointer = false;
  std::shared_ptr<Emitter> emitter;
  CancelFlag cancel_token;  // the running action's flag; none between actions
  bool allowed = false;
  bool ready = false;
};

// {"requestId","executionId","phase","action","x","y","displayId","revision","pointer"}; a
// coordinate that is not finite is null.
nlohmann::ordered_json event_payload(const CursorControlRequest& request);

struct Confirmation {
  std::string request_id;
  bool reused = false;
  bool operator==(const Confirmation&) const = default;
};

// The user's pointer in the logical pixels of the display it is on.
struct PointerPosition {
  double x = 0;
  double y = 0;
  std::uint32_t display_id = 0;
};

// What the pointer tracker reads of the current request.
struct PointerView {
  bool allowed = false;
  bool ready = false;
  CancelFlag cancel_token;
  Phase phase = Phase::active;
};

class CursorControlState;

// The claim of the one foreground operation; dropping it empties the slot when the slot still
// holds this claim's cancel flag.
class ForegroundClaim {
 public:
  ForegroundClaim(ForegroundClaim&& other) noexcept;
  ForegroundClaim& operator=(ForegroundClaim&&) = delete;
  ~ForegroundClaim();

 private:
  friend class CursorControlState;
  ForegroundClaim(std::shared_ptr<CursorControlState> state, CancelFlag flag);
  std::shared_ptr<CursorControlState> state_;
  CancelFlag flag_;
};

// Settles a request when the action that used it ends, however it ends: with `keep` (set by the
// action once it succeeded) the request stays current for its execution, else it ends.
class RequestGuard {
 public:
  RequestGuard(std::shared_ptr<CursorControlState> state, std::string request_id, bool keep);
  RequestGuard(RequestGuard&& other) noexcept;
  RequestGuard& operator=(RequestGuard&&) = delete;
  ~RequestGuard();
  void set_keep(bool keep) { keep_ = keep; }
  const std::string& request_id() const { return request_id_; }

 private:
  std::shared_ptr<CursorControlState> state_;
  std::string request_id_;
  bool keep_;
};

class CursorControlState : public std::enable_shared_from_this<CursorControlState> {
 public:
  using EmitterFactory = std::function<std::shared_ptr<Emitter>(const shell::App&)>;

  // Watchdogs sleep on `clock` in tasks on `executor`. Create with std::make_shared.
  CursorControlState(base::async::Clock& clock, boost::asio::any_io_executor executor,
                     EmitterFactory emitters = &app_emitter);

  // Nothing, or the paused text.
  std::expected<void, std::string> check_execution_not_paused(std::string_view execution_id) const;
  // A non-pointer request (or the same execution's idle request, taken over); its id.
  std::expected<std::string, std::string> begin_action(const shell::App& app, std::string_view execution_id,
                                                       std::string_view action, std::uint32_t display_id,
                                                       CancelFlag cancel);
  // A pointer request waiting for the user, or the same execution's allowed one reused.
  std::expected<Confirmation, std::string> ask_confirmation(const shell::App& app, std::string_view execution_id,
                                                            std::string_view action, CancelFlag cancel,
                                                            const PointerPosition& pointer);

  // The overlay's answers, after the sender check: the request must be current and shown on
  // `display_id`. Ready marks an allowed pointer request as shown; respond allows (with the
  // user's pointer, read before) or declines.
  std::expected<void, std::string> overlay_ready(std::string_view request_id, std::uint32_t display_id);
  std::expected<void, std::string> overlay_respond(std::string_view request_id, std::uint32_t display_id, bool allow,
                                                   bool always_allow, const std::optional<PointerPosition>& pointer);

  // The action that used the request has ended.
  void settle(std::string_view request_id, bool keep);
  void finish_request(bool pause);
  // Stops the foreground operation and the current request, pausing their executions; true when
  // there was either.
  bool stop_all();
  // From an overlay ("display-..." windows only).
  std::expected<void, std::string> stop_request(std::string_view window_label, std::string_view request_id);
  std::expected<void, std::string> stop_execution(std::string_view window_label, std::string_view execution_id);
  // The execution is over: its request ends and it is no longer paused.
  void release_execution(std::string_view execution_id);
  void end_presentation_request(std::string_view execution_id);
  void reset();

  std::expected<ForegroundClaim, std::string> claim_foreground(std::string_view execution_id, CancelFlag cancel);

  std::optional<nlohmann::ordered_json> snapshot() const;
  std::optional<PointerView> pointer_view() const;
  std::optional<CursorControlRequest> current() const;
  std::vector<std::string> paused() const;
  std::uint64_t change_counter() const;

 private:
  friend class ForegroundClaim;
  struct Foreground {
    std::string execution_id;
    CancelFlag cancel;
  };

  bool is_paused(std::string_view execution_id) const;
  void pause(std::string_view execution_id);
  void end_current(bool pause);
  void emit_change(Phase phase);
  void stop_foreground();
  CursorControlRequest& open_request(const shell::App& app, std::string_view execution_id, std::string_view action);
  void start_watchdog(const std::string& request_id);
  void expire(const std::string& request_id);
  void release_claim(const CancelFlag& flag);

  base::async::Clock& clock_;
  boost::asio::any_io_executor executor_;
  EmitterFactory emitters_;
  mutable std::mutex mutex_;
  std::deque<std::string> paused_;
  std::optional<CursorControlRequest> current_;
  std::optional<Foreground> foreground_;
  std::uint64_t counter_ = 0;
};

// The process's state (the real clock, the default runtime), made on first use.
const std::shared_ptr<CursorControlState>& process_state();

}  // namespace app_lib::cursor_control
