#include "app_lib/agent_voice/process_voice.hpp"

#include <mutex>

#include "app_lib/debug_log.hpp"
#include "app_lib/lib/system_services.hpp"
#include "app_lib/voice_runtime.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::agent_voice {

namespace {
std::mutex g_mutex;
std::shared_ptr<AgentVoice> g_voice;
}  // namespace

std::shared_ptr<AgentVoice> process_agent_voice(const shell::App& app) {
  std::lock_guard lock(g_mutex);
  if (g_voice) return g_voice;
  voice_runtime::VoiceRuntime::Options options;
  if (auto host = platform::audio::pulse_audio_host()) options.host = *host;
  else options.host = platform::audio::no_audio_host(host.error());
  options.emit = [app](std::string_view event, const nlohmann::json& payload) {
    return shell::App(app).emit(event, nlohmann::ordered_json::parse(payload.dump()));
  };
  debug_log::ChannelLogFile file;
  if (auto dir = platform::known_folders().app_local_data_dir(app.config().identifier)) file.local_data_folder = *dir;
  file.product_name = app.config().product_name;
  options.debug_append = [file](std::string_view channel, std::string_view line) { debug_log::append(file, channel, line); };
  options.resources_dir = lib::resources_dir();
  auto runtime = std::make_shared<voice_runtime::VoiceRuntime>(std::move(options));
  g_voice = std::make_shared<AgentVoice>(runtime);
  g_voice->output().prime_output();
  return g_voice;
}

void install_process_agent_voice(std::shared_ptr<AgentVoice> voice) {
  std::lock_guard lock(g_mutex);
  g_voice = std::move(voice);
}

}  // namespace app_lib::agent_voice
