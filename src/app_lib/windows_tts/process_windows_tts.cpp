#include "app_lib/windows_tts/process_windows_tts.hpp"

#include <mutex>

#include "app_lib/agent_voice/process_voice.hpp"

namespace app_lib::windows_tts {

std::shared_ptr<WindowsTts> process_windows_tts(const shell::App& app) {
  static std::mutex mutex;
  static std::shared_ptr<WindowsTts> voices;
  std::lock_guard lock(mutex);
  if (!voices) {
    auto replies = agent_voice::process_agent_voice(app);
    voices = std::make_shared<WindowsTts>(
        std::shared_ptr<voice_runtime::VoiceRuntime>(replies, &replies->runtime()), replies->output_shared(),
        WindowsTts::Options{});
  }
  return voices;
}

}  // namespace app_lib::windows_tts
