#include "app_lib/whisper_stt/worker_requests.hpp"

#include <thread>

#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"
#include "base/process/process.hpp"

namespace app_lib::whisper_stt {

namespace {

using namespace std::chrono_literals;

constexpr auto kLockRetry = 10ms;
constexpr auto kWatchPeriod = 250ms;

void watch_worker_time_limit(std::shared_ptr<voice_clock::VoiceClock> clock, voice_clock::Instant deadline,
                             std::shared_ptr<std::atomic<bool>> done, std::uint32_t pid) {
  for (;;) {
    clock->sleep_for(kWatchPeriod);
    if (done->load()) return;
    if (clock->now() >= deadline) {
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
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto end_with = [&](std::string text) -> std::expected<nlohmann::json, std::string> {
    done->store(true);
    slot.ready.store(false);
    kill_worker(std::move(slot.worker));
    return std::unexpected(std::move(text));
  };
  try {
    std::thread(watch_worker_time_limit, runtime->clock_shared(), deadline, done, (*worker)->pid).detach();
  } catch (const std::system_error&) {
    // Without its watchdog the request still ends with the worker's output.
  }
  if (!(*worker)->input->write_line(request.dump() + "\n")) return end_with(std::string(kStoppedAccepting));
  auto line = (*worker)->replies.next();
  if (!line) return end_with(std::string(kStoppedResponding));
  done->store(true);
  try {
    return nlohmann::json::parse(*line);
  } catch (const nlohmann::json::parse_error& e) {
    return end_with(std::string(kUnreadable) + e.what());
  }
}

}  // namespace app_lib::whisper_stt
