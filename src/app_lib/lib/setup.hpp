#pragma once
// The setup sequence the shell runs once when its loop is ready, the launch action "quit", and
// the starters of the workers that exist once per process.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace app_lib::lib {

// ---- threads and their channels ----

namespace detail {
template <class T>
struct ThreadChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_gone = false;
};
}  // namespace detail

// The sending end of an unbounded channel to a worker thread; copies share the channel and may
// send from any thread. Once every copy is gone the receiver sees the end.
template <class T>
class ThreadSender {
 public:
  explicit ThreadSender(std::shared_ptr<detail::ThreadChannelCore<T>> core) : core_(std::move(core)) { attach(); }
  ThreadSender(const ThreadSender& other) : core_(other.core_) { attach(); }
  ThreadSender(ThreadSender&& other) noexcept : core_(std::move(other.core_)) {}  // `other` is spent
  ThreadSender& operator=(const ThreadSender&) = delete;
  ~ThreadSender() {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      --core_->senders;
    }
    core_->ready.notify_all();
  }
  // Queues `value`; false when the receiving end is gone. Never waits.
  bool send(T value) const {
    {
      std::lock_guard lock(core_->mutex);
      if (core_->receiver_gone) return false;
      core_->queue.push_back(std::move(value));
    }
    core_->ready.notify_one();
    return true;
  }

 private:
  void attach() {
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  std::shared_ptr<detail::ThreadChannelCore<T>> core_;
};

// The receiving end: one owner, which blocks for the next value.
template <class T>
class ThreadReceiver {
 public:
  explicit ThreadReceiver(std::shared_ptr<detail::ThreadChannelCore<T>> core) : core_(std::move(core)) {}
  ThreadReceiver(ThreadReceiver&&) noexcept = default;
  ThreadReceiver& operator=(ThreadReceiver&&) = delete;
  ~ThreadReceiver() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->receiver_gone = true;
    core_->queue.clear();
  }
  // The next value in sending order; nothing once every sender is gone and the queue is empty.
  std::optional<T> receive() {
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->queue.empty() || core_->senders == 0; });
    if (core_->queue.empty()) return std::nullopt;
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    return value;
  }

 private:
  std::shared_ptr<detail::ThreadChannelCore<T>> core_;
};

template <class T>
struct ThreadChannel {
  ThreadSender<T> sender;
  ThreadReceiver<T> receiver;
};

template <class T>
ThreadChannel<T> make_thread_channel() {
  auto core = std::make_shared<detail::ThreadChannelCore<T>>();
  return {ThreadSender<T>(core), ThreadReceiver<T>(core)};
}

// Starts an unnamed, detached thread running `body`. A thread that cannot be created stops the
// program with "failed to spawn thread".
void spawn_detached(std::function<void()> body);

// A slot that is filled at most once; later values are dropped. Reads need no lock once filled.
template <class T>
class OnceSlot {
 public:
  // Stores `value` when the slot is empty. False (and `value` dropped) when it was filled.
  bool fill(T value) {
    std::lock_guard lock(mutex_);
    if (value_) return false;
    value_.emplace(std::move(value));
    filled_.store(&*value_, std::memory_order_release);
    return true;
  }
  // The stored value, or null while the slot is empty.
  const T* get() const { return filled_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::optional<T> value_;
  std::atomic<const T*> filled_{nullptr};
};

// A worker that owns the receiving end of an unbounded channel whose sending end stays in a
// process-wide slot. Only the first start runs a thread.
template <class T>
class OnceChannelWorker {
 public:
  // Creates the channel and puts its sending end into the slot; when the slot was filled
  // already, drops the new channel and returns false. Otherwise runs `body` with the receiving
  // end on a new unnamed thread (which is never joined).
  bool start(std::function<void(ThreadReceiver<T>)> body) {
    auto channel = make_thread_channel<T>();
    if (!slot_.fill(channel.sender)) return false;
    auto receiver = std::make_shared<ThreadReceiver<T>>(std::move(channel.receiver));
    spawn_detached([body = std::move(body), receiver]() mutable { body(std::move(*receiver)); });
    return true;
  }
  // The sending end, or null before the worker started.
  const ThreadSender<T>* sender() const { return slot_.get(); }

 private:
  OnceSlot<ThreadSender<T>> slot_;
};

// ---- the three thread starters ----

// One progress message of the screen recorder: the payload of one "screen-recording" event.
using ScreenRecordingMessage = nlohmann::ordered_json;

// Keeps `app` in the forwarder's process-wide slot and starts the thread that turns every
// message sent through `screen_recording_sender()` into a "screen-recording" event to every page.
// Only the first call starts a thread; later calls drop their handle. True when it started.
bool spawn_screen_recording_forwarder(shell::App app);
// Where the screen recorder sends its progress; null before the forwarder started.
const ThreadSender<ScreenRecordingMessage>* screen_recording_sender();
// The forwarder's body: emits each message as "screen-recording" until every sender is gone.
void forward_screen_recording_events(shell::App app, ThreadReceiver<ScreenRecordingMessage> messages);

// Starts the pointer-polling loop `run` on an unnamed thread that owns `app`, once per process.
// True when it started.
bool spawn_cursor_tracker(shell::App app, std::function<void(shell::App)> run);

// ---- the setup sequence ----

// The steps in their fixed order; a module that brings one adds it to `setup_steps()` at its place.
inline constexpr std::array<std::string_view, 17> kSetupStepOrder = {
    "screen-recording forwarder", "installer hand-off",     "audio output priming", "logger",
    "dictation models",           "reply voices",           "saved shortcuts",      "tray",
    "taskbar presence",           "jump list",              "capture-device override",
    "dictation engine",           "overlays",               "cursor tracker",       "foreground observers",
    "attention gesture",          "hotkeys"};

using StepResult = std::expected<void, std::string>;

struct SetupStep {
  std::string_view name;
  std::function<StepResult(shell::App&)> run;
};

// Whether the running build is on the production channel, where the logger logs nothing
// (installer_handoff::running_channel).
bool logger_channel_is_production(const shell::App& app);

// Records and announces an installer hand-off of this process's own arguments.
void check_installer_handoff(shell::App& app);

// Builds the overlay of every display and builds them again whenever the displays change.
// `spawn_watcher` false leaves the watcher to the caller (tests tick one themselves).
void build_overlays_and_watch(shell::App& app, bool spawn_watcher);

// The steps that exist, in the order of kSetupStepOrder.
const std::vector<SetupStep>& setup_steps();

// Wraps a step whose failure must not end the sequence: the failure is logged at error level
// under the target "app_lib" as `prefix` followed by the error, and the sequence goes on.
SetupStep continue_on_failure(std::string_view name, std::string prefix, std::function<StepResult(shell::App&)> run);

// This process's arguments (program path first) that are valid text; the others are left out.
std::vector<std::string> text_process_args();

// True when the launch action of `args` (program path first) is "quit".
bool launched_with_quit_action(const std::vector<std::string>& args);
// The same for this process's own arguments.
bool launched_with_quit_action();

// Runs the sequence: with the launch action "quit", `exit_now(0)` and nothing else; otherwise
// every step in order, each after the one before has returned. The first failing step ends the
// sequence with its error.
StepResult run_setup(shell::App& app, const std::vector<std::string>& args, const std::vector<SetupStep>& steps,
                     const std::function<void(int)>& exit_now);

// The setup hook the shell runs once: `run_setup` over this process's arguments and
// `setup_steps()`, ending the process at once for "quit".
StepResult setup(shell::App& app);

}  // namespace app_lib::lib
