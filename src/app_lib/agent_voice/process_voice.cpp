#include "app_lib/agent_voice/process_voice.hpp"

#include <mutex>

#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/dictation_engine_windows/speech_app.hpp"
#include "app_lib/keyboard_languages/keyboard_languages.hpp"
#include "app_lib/voice_runtime.hpp"

namespace app_lib::agent_voice {

namespace {
std::mutex g_mutex;
std::shared_ptr<AgentVoice> g_voice;
}  // namespace

std::shared_ptr<AgentVoice> process_agent_voice(const shell::App& app) {
  std::lock_guard lock(g_mutex);
  if (g_voice) return g_voice;
  // One voice state for the whole program: the replies play on the sound server connection,
  // clock and device watch the dictation engines use.
  std::shared_ptr<voice_runtime::VoiceRuntime> runtime;
  if (auto speech = shell::App(app).try_state<dictation_engine_windows::SpeechApp>(); speech && speech->runtime) {
    runtime = speech->runtime;
  } else {
    runtime = dictation_engine_windows::make_voice_runtime(app);
  }
  // The shared state's events go to the bound application's pages.
  dictation_engine_windows::bind_event_target(app);
  AgentVoice::Options options;
  options.preferred_languages = [] { return keyboard_languages::preferred_ui_languages(); };
  g_voice = std::make_shared<AgentVoice>(runtime, std::move(options));
  g_voice->output().prime_output();
  return g_voice;
}

void install_process_agent_voice(std::shared_ptr<AgentVoice> voice) {
  std::lock_guard lock(g_mutex);
  g_voice = std::move(voice);
}

}  // namespace app_lib::agent_voice
