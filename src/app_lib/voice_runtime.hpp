#pragma once
// The process-wide state of the voice features, in one object: the audio host, the clock of the
// voice threads, the ways out (events to the windows, the "voice" channel of the debug log), the
// two device-change counters and the device watch, the list of open captures, the early-capture
// record, the wake-capture slot, the never-cleared on-device failure flag, the stream id counter
// and the lookups of Node and the worker scripts. The program keeps one for its life; tests build
// a fresh one each.
//
// Threads: every member may be used from any thread. The counters and flags are atomics; each
// list or record has its own lock, named beside it. Lock order: the early-capture lock before the
// locks of one capture; the capture list's lock is taken alone.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/mic_capture/endpoint_override.hpp"
#include "app_lib/mic_capture/mic_capture.hpp"
#include "app_lib/voice_clock.hpp"
#include "platform/audio/audio_host.hpp"

namespace app_lib::local_vad {
struct WakeDetectionSession;
}

namespace app_lib::voice_runtime {

using Emitter = std::function<std::expected<void, std::string>(std::string_view event, const nlohmann::json& payload)>;
using ChannelAppender = std::function<void(std::string_view channel, std::string_view message)>;
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// The capture waiting for adoption on a voice key press.
struct EarlyCapture {
  mic_capture::InputChoice choice;
  mic_capture::LiveFeed feed;
  std::shared_ptr<std::mutex> notifier_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::function<void()>> end_notifier = std::make_shared<std::function<void()>>();
  std::uint64_t id = 0;
};

struct EarlyCaptureRecord {
  std::optional<EarlyCapture> waiting;
  std::optional<mic_capture::InputChoice> expected_device;  // none: unset
  bool start_seen = false;
  std::optional<mic_capture::Instant> press_time;
};

// The one wake capture. No capture_id: no capture exists, and the other fields are empty.
struct WakeCaptureState {
  std::optional<std::string> capture_id;
  std::optional<std::string> failure;  // the first failure, or the failure of a stop
  std::shared_ptr<local_vad::WakeDetectionSession> detector;
  std::shared_ptr<mic_capture::LiveFeed> microphone;
  bool microphone_started = false;  // a microphone may be open and must be waited for
  bool stopping = false;            // frames are dropped and no detection is told
};

// The wake commands' lock: one holder at a time, waiters served in arrival order. It is held
// across the commands' waits (on blocking threads); nothing else is.
class WakeCommandLock {
 public:
  class Guard {
   public:
    explicit Guard(WakeCommandLock& lock) : lock_(&lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->unlock();
    }

   private:
    WakeCommandLock* lock_;
  };
  Guard lock() {
    std::unique_lock l(mutex_);
    const std::uint64_t ticket = next_++;
    changed_.wait(l, [&] { return serving_ == ticket; });
    return Guard(*this);
  }

 private:
  void unlock() {
    {
      std::lock_guard l(mutex_);
      ++serving_;
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
};

// Make it with std::make_shared: the voice threads keep it alive while they run.
class VoiceRuntime : public std::enable_shared_from_this<VoiceRuntime> {
 public:
  struct Options {
    std::shared_ptr<platform::audio::AudioHost> host;
    std::shared_ptr<voice_clock::VoiceClock> clock;  // none: the real clock
    Emitter emit;                                    // none: events are dropped
    ChannelAppender debug_append;                    // none: lines are dropped
    EnvReader env;                                   // none: the process environment
    std::optional<std::filesystem::path> resources_dir;
    // The root of the source tree, where development runs find the worker scripts. Only test
    // builds set it; the program has none.
    std::optional<std::filesystem::path> development_root;
    // The hands-free voice session's attachment (the session owns it); none: no session.
    std::function<std::optional<mic_capture::VoiceSessionAttachment>()> attach_voice_session;
  };

  explicit VoiceRuntime(Options options);
  ~VoiceRuntime();
  VoiceRuntime(const VoiceRuntime&) = delete;
  VoiceRuntime& operator=(const VoiceRuntime&) = delete;

  platform::audio::AudioHost& host() const { return *host_; }
  voice_clock::VoiceClock& clock() const { return *clock_; }
  // For threads that may outlive a call (worker readers and watchdogs).
  std::shared_ptr<voice_clock::VoiceClock> clock_shared() const { return clock_; }
  // Events to every window; a failed emit is the caller's to ignore.
  std::expected<void, std::string> emit(std::string_view event, const nlohmann::json& payload) const;
  void debug_append(std::string_view channel, std::string_view message) const;
  std::optional<std::string> env(std::string_view name) const;
  const std::optional<std::filesystem::path>& resources_dir() const { return options_.resources_dir; }
  const std::optional<std::filesystem::path>& development_root() const { return options_.development_root; }
  std::optional<mic_capture::VoiceSessionAttachment> attach_voice_session() const;

  // ---- device changes ----
  std::atomic<std::uint64_t> capture_generation{0};
  std::atomic<std::uint64_t> render_generation{0};
  // Registers the device watch once for the runtime's life; later calls do nothing, and a failed
  // registration is not retried.
  void start_device_watch();
  bool device_watch_running() const { return device_watch_running_.load(); }
  // What a notification does to the counters.
  void count_notification(const platform::audio::DeviceNotification& notification);

  // ---- captures ----
  std::mutex capture_list_mutex;
  std::vector<std::weak_ptr<mic_capture::ClosedState>> capture_list;

  // ---- early capture (the early-capture lock) ----
  std::mutex early_capture_mutex;
  EarlyCaptureRecord early_capture;
  std::atomic<std::uint64_t> early_capture_counter{0};

  // ---- wake capture (its lock is held only for short checks and updates) ----
  std::mutex wake_capture_mutex;
  WakeCaptureState wake_capture;
  WakeCommandLock wake_command_lock;
  // The closed state of the most recently started wake microphone (its own lock, taken alone).
  std::mutex wake_closure_mutex;
  std::shared_ptr<mic_capture::ClosedState> wake_closure;

  // ---- this program's own default input (the override lock, taken alone) ----
  std::mutex endpoint_override_mutex;
  voice_input_endpoint_override::OverrideState endpoint_override;

  // ---- engines ----
  // Set by a failed on-device warm-up or transcription; never cleared.
  std::atomic<bool> on_device_failure{false};
  // Stream transcription ids; the first is 1.
  std::uint64_t next_stream_id() { return stream_ids_.fetch_add(1) + 1; }

 private:
  Options options_;
  std::shared_ptr<platform::audio::AudioHost> host_;
  std::shared_ptr<voice_clock::VoiceClock> clock_;
  std::once_flag device_watch_once_;
  std::atomic<bool> device_watch_running_{false};
  std::atomic<std::uint64_t> stream_ids_{0};
};

}  // namespace app_lib::voice_runtime
