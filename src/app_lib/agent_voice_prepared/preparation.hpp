#pragma once
// The one prepared-speech slot's shared state and its outcome: the synthesis job hands its
// outcome in (`complete_preparation`), the job's end settles a still pending one
// (`finish_preparation`), and waiters block until a chunk, an outcome or a cancellation.
//
// Threading: every member is guarded by `mutex`; waiters are woken with a broadcast after the
// mutex is released. Safe from any thread.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace app_lib::agent_voice_prepared {

inline constexpr std::string_view kCancelled = "Korvel voice preparation cancelled.";
inline constexpr std::string_view kStopped = "Korvel voice preparation stopped.";

struct PreparedChunk {
  std::string path;  // the chunk's audio file
};

struct Pending {};
struct Ready {};
struct Failed {
  std::string text;
};
using Outcome = std::variant<Pending, Ready, Failed>;

struct VoicePreparationState {
  std::mutex mutex;
  std::deque<PreparedChunk> chunks;
  Outcome outcome = Pending{};
  bool cancelled = false;
  std::condition_variable changed;
};

// What the synthesis ended with.
struct SynthesisFinished {};
struct SynthesisCancelled {};
struct SynthesisFailed {
  std::string text;
};
using SynthesisOutcome = std::variant<SynthesisFinished, SynthesisCancelled, SynthesisFailed>;

// Stores the outcome (replacing whatever was stored) and wakes every waiter.
void complete_preparation(VoicePreparationState& state, SynthesisOutcome outcome);
// A still pending outcome becomes "stopped"; wakes every waiter.
void finish_preparation(VoicePreparationState& state);
// Blocks until a chunk is queued (Ready), an outcome is stored, or the preparation is cancelled.
Outcome wait_for_preparation(VoicePreparationState& state);

}  // namespace app_lib::agent_voice_prepared
