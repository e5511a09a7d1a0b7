#pragma once
// The client side of the reply-voice helper: one long-lived Node child running
// "korvel-agent-voice.mjs", spoken to in JSON lines on its standard input and output, strictly
// one request at a time (the helper lock is held for a whole request), cancelled through a
// separate control lock with a kill fallback (the cancel watchdog), preempted background work,
// and a helper that broke retired and replaced on the next request.
//
//   auto lock = worker.lock_helper();
//   auto helper = worker.spawn_helper();        // the running helper, or the error text
//   worker.send_request(line, RequestClass::Speech, true, seq);
//   auto reply = worker.next_reply(**helper);   // blocks until the helper answers
//
// Threads: every member may be called from any thread. Per helper an unnamed reader thread
// turns its output into replies and an unnamed copier passes its standard error on; each written
// cancel starts an unnamed watchdog that sleeps on the runtime's voice clock. Lock order: the
// helper lock, then the control lock; the control lock is never held while waiting.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process/process.hpp"

namespace app_lib::voice_runtime {
class VoiceRuntime;
}

namespace app_lib::agent_voice_worker {

inline constexpr std::string_view kCancelled = "Korvel voice request cancelled.";
inline constexpr std::string_view kNoNode = "Node.js is required to synthesize Korvel voice audio.";
inline constexpr std::string_view kExited = "Korvel voice helper exited.";
inline constexpr std::string_view kStdinMissing = "Korvel voice helper stdin missing.";
inline constexpr std::string_view kStdoutMissing = "Korvel voice helper stdout missing.";
inline constexpr std::string_view kSynthesisFailed = "Korvel voice synthesis failed.";
inline constexpr std::string_view kNoOutputPath = "Korvel voice synthesis returned no output path.";
inline constexpr std::string_view kScriptName = "korvel-agent-voice.mjs";

enum class RequestClass { Warm, Speech, Background };
enum class BusyState { Idle, Busy, Cancelling };

// A failure of the helper itself (it is retired and the request may run once more).
struct HelperFailure {
  std::string text;
};

// The running helper: the child and the receiving end of its reply channel.
class Helper {
 public:
  struct Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::variant<nlohmann::json, std::string>> items;  // a reply or an error text
    bool sender_gone = false;
    bool receiver_gone = false;
  };
  Helper(base::process::Child child, std::shared_ptr<Channel> channel)
      : child_(std::move(child)), channel_(std::move(channel)) {}
  ~Helper();
  pid_t pid() const { return child_.pid(); }
  base::process::Child& child() { return child_; }
  const std::shared_ptr<Channel>& channel() const { return channel_; }

 private:
  base::process::Child child_;
  std::shared_ptr<Channel> channel_;
};

struct Control {
  std::unique_ptr<base::process::PipeWriter> stdin_pipe;
  pid_t pid = 0;
  BusyState state = BusyState::Idle;
  RequestClass request_class = RequestClass::Warm;
  std::optional<std::chrono::steady_clock::time_point> step_deadline;
  bool step_is_load = false;
  std::uint64_t cancel_ticket = 0;
  std::uint64_t cancel_counter = 0;
};

// The last voice and languages spoken: what a re-warm loads again.
struct WarmTarget {
  std::string voice;
  std::vector<std::string> languages;
};

class AgentVoiceWorker : public std::enable_shared_from_this<AgentVoiceWorker> {
 public:
  struct Options {
    // The speech request sequence of the speak path (only read here).
    std::shared_ptr<std::atomic<std::uint64_t>> sequence;
    // The user's preferred interface languages (appended to a prewarm's); none: none.
    std::function<std::vector<std::string>()> preferred_languages;
    // Where the helper's own standard error goes, one line at a time; none: this program's.
    std::function<void(std::string_view line)> stderr_line;
  };
  AgentVoiceWorker(std::shared_ptr<voice_runtime::VoiceRuntime> runtime, Options options);
  ~AgentVoiceWorker();

  // ---- the building blocks of a request ----
  std::unique_lock<std::mutex> lock_helper() { return std::unique_lock(helper_mutex_); }
  // With the helper lock held: the running helper, started when there is none.
  std::expected<Helper*, std::string> spawn_helper();
  enum class Sent { Sent, Refused };
  std::expected<Sent, HelperFailure> send_request(std::string_view line, RequestClass request_class, bool check_sequence,
                                                  std::uint64_t sequence);
  std::expected<nlohmann::json, HelperFailure> next_reply(Helper& helper);
  static std::expected<void, std::string> reply_ok(const nlohmann::json& reply);
  std::expected<void, HelperFailure> finish_request(Helper& helper);
  // With the helper lock held: kills and reaps the helper; whether a cancel was in progress.
  bool retire_helper();
  void set_idle();
  void cancel_current();
  void preempt_background();
  void leave_foreground();
  // Enters the foreground for a scope (preempt on entry, leave on exit).
  class Foreground {
   public:
    explicit Foreground(AgentVoiceWorker& w) : worker_(&w) { w.preempt_background(); }
    ~Foreground() { if (worker_) worker_->leave_foreground(); }
    Foreground(const Foreground&) = delete;
    Foreground& operator=(const Foreground&) = delete;

   private:
    AgentVoiceWorker* worker_;
  };

  // ---- whole requests ----
  std::expected<nlohmann::json, std::string> synthesize(const nlohmann::json& request, RequestClass request_class,
                                                        bool check_sequence, std::uint64_t sequence);
  std::expected<std::filesystem::path, std::string> synthesize_to_file(const std::string& text, const std::string& voice,
                                                                       const std::filesystem::path& output,
                                                                       std::uint64_t sequence);

  // ---- warm-up, prewarm and re-warm ----
  std::expected<void, std::string> warm_up();  // the body of korvel_agent_voice_warm_up
  std::expected<void, std::string> prewarm(const std::vector<std::string>& languages, const std::string& voice);
  void record_warm_target(const std::string& voice, const std::vector<std::string>& languages);
  static nlohmann::json build_rewarm_request(const std::string& voice, const std::vector<std::string>& languages);
  void rewarm_after_restart();
  std::optional<WarmTarget> warm_target() const;

  // ---- observation (tests, logs) ----
  pid_t helper_pid() const;
  BusyState busy_state() const;
  std::uint64_t foreground_count() const { return foreground_.load(); }
  bool rewarm_pending() const { return rewarm_pending_.load(); }
  std::uint64_t current_sequence() const { return options_.sequence->load(); }
  voice_runtime::VoiceRuntime& runtime() const { return *runtime_; }

  struct Shared;  // what the helper's threads and the watchdogs keep alive

 private:
  void send_cancel_locked(std::vector<pid_t>& kill_now);
  std::expected<base::process::Command, std::string> helper_command() const;

  std::shared_ptr<voice_runtime::VoiceRuntime> runtime_;
  Options options_;
  std::mutex helper_mutex_;
  std::unique_ptr<Helper> helper_;
  std::shared_ptr<Shared> shared_;
  std::atomic<std::uint64_t> foreground_{0};
  std::atomic<bool> rewarm_pending_{false};
  mutable std::mutex warm_mutex_;
  std::optional<WarmTarget> warm_target_;
};

// The voice names a reply may be spoken in.
bool known_voice(std::string_view voice);

}  // namespace app_lib::agent_voice_worker
