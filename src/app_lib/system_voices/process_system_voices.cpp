#include "app_lib/system_voices/process_system_voices.hpp"

#include <mutex>

#include "app_lib/agent_voice/process_voice.hpp"

namespace app_lib::system_voices {

std::shared_ptr<SystemVoices> process_system_voices(const shell::App& app) {
  static std::mutex mutex;
  static std::shared_ptr<SystemVoices> voices;
  std::lock_guard lock(mutex);
  if (!voices) {
    auto replies = agent_voice::process_agent_voice(app);
    voices = std::make_shared<SystemVoices>(
        std::shared_ptr<voice_runtime::VoiceRuntime>(replies, &replies->runtime()), replies->output_shared(),
        SystemVoices::Options{});
  }
  return voices;
}

}  // namespace app_lib::system_voices
