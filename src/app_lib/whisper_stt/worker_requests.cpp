#include "app_lib/whisper_stt/worker_requests.hpp"

#include <mutex>
#include <thread>

#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"
#include "base/process/process.hpp"

namespace app_lib::whisper_stt {

namespace {

using namespace std::chrono_literals;

constexpr auto kLockRetry = 10ms;
constexpr auto kWatchPeriod = 250ms;

// Who decided a one-shot request: its reply or its time limit. The one that moves the state away
// from pending decides; the watchdog ends the worker only when it decided, under `ending`, so the
// requester never reaps (and frees the process id of) a worker that the watchdog is still ending.
struct RequestFate {
  enum : int { Pending = 0, Answered = 1, TimedOut = 2 };
  std::atomic<int> state{Pending};
  std::mutex ending;
  bool decide(int fate) {
    int pending = Pending;
    return state.compare_exchange_strong(pending, fate);
  }
};

void watch_worker_time_limit(std::shared_ptr<voice_clock::VoiceClock> clock, voice_clock::Instant deadline,
                             std::shared_ptr<RequestFate> fate, std::uint32_t pid) {
  for (;;) {
    clock->sleep_for(kWatchPeriod);
    if (fate->state.load() != RequestFate::Pending) return;
    if (clock->now() >= deadline) {
      std::lock_guard lock(fate->ending);
      if (!fate->decide(RequestFate::TimedOut)) return;
      base::log::warn(kLogTarget, "whisper dictation: worker exceeded its time limit; ending it");
      end_worker_tree(pid);
      return;
    }
  }
}

}  // namespace

void kill_worker(std::unique_ptr<whisper_worker::DictationWorker> worker) {
  if (!worker) return;
  if (worker->child) (void)worker->child->kill_group();
  worker.reset();
}

void end_worker_tree(std::uint32_t pid) {
  if (pid == 0) return;
  (void)base::process::kill_process_tree(static_cast<pid_t>(pid));
}

std::expected<whisper_worker::DictationWorker*, std::string> ensure_worker(const voice_runtime::VoiceRuntime& runtime,
                                                                          WorkerSlot& slot,
                                                                          const whisper_worker::DictationModel& model) {
  if (slot.worker && slot.worker->model_id == model.id) return slot.worker.get();
  kill_worker(std::move(slot.worker));
  auto started = whisper_worker::spawn_dictation_worker(runtime, model);
  if (!started) return std::unexpected(std::move(started.error()));
  slot.worker = std::move(*started);
  return slot.worker.get();
}

std::expected<nlohmann::json, std::string> request_worker(const std::shared_ptr<voice_runtime::VoiceRuntime>& runtime,
                                                          WorkerSlot& slot, const whisper_worker::DictationModel& model,
                                                          const nlohmann::json& request, voice_clock::Instant deadline) {
  auto& clock = runtime->clock();
  std::unique_lock lock(slot.mutex, std::defer_lock);
  for (;;) {
    if (clock.now() >= deadline) return std::unexpected(std::string(kTimeLimit));
    if (lock.try_lock()) break;
    clock.sleep_for(kLockRetry);
  }
  auto worker = ensure_worker(*runtime, slot, model);
  if (!worker) return std::unexpected(std::move(worker.error()));
  auto fate = std::make_shared<RequestFate>();
  auto end_with = [&](std::string text) -> std::expected<nlohmann::json, std::string> {
    fate->decide(RequestFate::Answered);
    {
      std::lock_guard ending(fate->ending);  // a watchdog ending the worker finishes first
    }
    slot.ready.store(false);
    kill_worker(std::move(slot.worker));
    return std::unexpected(std::move(text));
  };
  try {
    std::thread(watch_worker_time_limit, runtime->clock_shared(), deadline, fate, (*worker)->pid).detach();
  } catch (const std::system_error&) {
    // Without its watchdog the request still ends with the worker's output.
  }
  if (!(*worker)->input->write_line(request.dump() + "\n")) return end_with(std::string(kStoppedAccepting));
  auto line = (*worker)->replies.next();
  if (!line) return end_with(std::string(kStoppedResponding));
  // A reply that comes after the time limit was decided is not taken: the watchdog is ending
  // the worker.
  if (!fate->decide(RequestFate::Answered)) return end_with(std::string(kStoppedResponding));
  try {
    return nlohmann::json::parse(*line);
  } catch (const nlohmann::json::parse_error& e) {
    return end_with(std::string(kUnreadable) + e.what());
  }
}

}  // namespace app_lib::whisper_stt
