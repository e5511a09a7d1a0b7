#pragma once
// One-shot requests to the dictation worker ("warm", "transcribe"): the worker slot holds at
// most one worker, for one model; a request takes the slot's lock for its whole exchange, so the
// one reply line that comes back is its own (replies carry no request ids).
//
// A request that fails ends the worker: a write that fails, output that ended, a reply later than
// the request's deadline (its watchdog ends the worker's process tree), and a reply line that is
// not JSON (the worker may be out of step with its requests then, and the next request would take
// a reply meant for this one). The next request starts a fresh worker.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/voice_clock.hpp"
#include "app_lib/whisper_worker/whisper_worker.hpp"

namespace app_lib::voice_runtime {
class VoiceRuntime;
}

namespace app_lib::whisper_stt {

inline constexpr std::string_view kLogTarget = "app_lib::whisper_stt";
inline constexpr std::string_view kTimeLimit = "Local transcription exceeded its time limit.";
inline constexpr std::string_view kStoppedAccepting = "the dictation worker stopped accepting requests";
inline constexpr std::string_view kStoppedResponding = "the dictation worker stopped responding";
inline constexpr std::string_view kUnreadable = "unreadable reply from the dictation worker: ";

struct WorkerSlot {
  std::mutex mutex;  // held through a whole one-shot exchange
  std::unique_ptr<whisper_worker::DictationWorker> worker;
  std::atomic<bool> ready{false};
};

// Terminates the worker, waits for it and drops its record (errors ignored). Its reader then
// fails the streams still pending.
void kill_worker(std::unique_ptr<whisper_worker::DictationWorker> worker);
// Ends the process tree the worker leads (without reaping it); 0 does nothing.
void end_worker_tree(std::uint32_t pid);

// The slot's worker for `model` (the slot's lock held), started when the slot holds none or one
// for another model.
std::expected<whisper_worker::DictationWorker*, std::string> ensure_worker(const voice_runtime::VoiceRuntime& runtime,
                                                                          WorkerSlot& slot,
                                                                          const whisper_worker::DictationModel& model);

// Sends one one-shot request and answers the parsed reply, or the failure text.
std::expected<nlohmann::json, std::string> request_worker(const std::shared_ptr<voice_runtime::VoiceRuntime>& runtime,
                                                          WorkerSlot& slot, const whisper_worker::DictationModel& model,
                                                          const nlohmann::json& request, voice_clock::Instant deadline);

}  // namespace app_lib::whisper_stt
