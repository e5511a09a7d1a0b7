#include "app_lib/agent_voice_prepared/preparation.hpp"

namespace app_lib::agent_voice_prepared {

void complete_preparation(VoicePreparationState& state, SynthesisOutcome outcome) {
  Outcome stored = Ready{};
  if (std::holds_alternative<SynthesisCancelled>(outcome)) stored = Failed{std::string(kCancelled)};
  else if (auto* failed = std::get_if<SynthesisFailed>(&outcome)) stored = Failed{std::move(failed->text)};
  {
    std::lock_guard lock(state.mutex);
    state.outcome = std::move(stored);
  }
  state.changed.notify_all();
}

void finish_preparation(VoicePreparationState& state) {
  {
    std::lock_guard lock(state.mutex);
    if (std::holds_alternative<Pending>(state.outcome)) state.outcome = Failed{std::string(kStopped)};
  }
  state.changed.notify_all();
}

Outcome wait_for_preparation(VoicePreparationState& state) {
  std::unique_lock lock(state.mutex);
  for (;;) {
    if (!state.chunks.empty()) return Ready{};
    if (!std::holds_alternative<Pending>(state.outcome)) return state.outcome;
    if (state.cancelled) return Failed{std::string(kCancelled)};
    state.changed.wait(lock);
  }
}

}  // namespace app_lib::agent_voice_prepared
