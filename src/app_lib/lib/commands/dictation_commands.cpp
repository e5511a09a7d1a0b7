// One-shot dictation, the default engine, the microphones and the spoken languages of the
// dictation engines.
#include "app_lib/dictation_catalogue/default_engine.hpp"
#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/keyboard_languages/keyboard_languages.hpp"
#include "app_lib/dictation_engine_windows/speech_app.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/voice_replies.hpp"
#include "app_lib/mic_capture/voice_input.hpp"
#include "app_lib/sound_elsewhere/sound_elsewhere.hpp"
#include "app_lib/whisper_stt/on_device.hpp"

namespace app_lib::lib::commands {

namespace {

namespace dew = dictation_engine_windows;
using Text = std::optional<std::string>;

std::expected<std::string, std::string> start_dictation_row(CallingWebview webview, std::shared_ptr<dew::WindowsStt> state,
                                              std::shared_ptr<dew::SpeechApp> engines, std::string session_id, Text engine,
                                              Text input_device_id, Text locale) {
  dew::bind_event_target(webview.app);
  return dew::start_dictation_command(webview.label, *state, engines, session_id, engine, input_device_id, locale);
}

std::expected<void, std::string> stop_dictation_row(shell::App app, std::shared_ptr<dew::WindowsStt> state,
                                                    std::shared_ptr<dew::SpeechApp> engines) {
  dew::bind_event_target(std::move(app));
  return dew::stop_dictation_command(*state, engines);
}

std::expected<nlohmann::json, std::string> supported_locales_row(std::shared_ptr<dew::SpeechApp> engines, Text engine) {
  auto locales = dew::dictation_supported_locales(*engines, engine);
  if (!locales) return std::unexpected(locales.error());
  return dew::serialize_supported_locales(*locales);
}

std::expected<nlohmann::json, std::string> prepare_system_speech_row(std::shared_ptr<dew::WindowsStt> state,
                                                   std::shared_ptr<dew::SpeechApp> engines, Text locale) {
  auto valid = dew::validate_speech_locale(locale);
  if (!valid) return std::unexpected(valid.error());
  return dew::serialize_system_speech_status(dew::prepare_system_speech_blocking(*state, engines, *valid));
}

std::string dictation_engine_row() { return dictation_default::default_engine(); }

// On-device dictation is ready once its model is installed and its worker warmed.
bool whisper_ready_row(std::shared_ptr<dew::SpeechApp> engines) {
  return engines->whisper && engines->whisper->active_model().has_value() && engines->whisper->slot.ready.load();
}

// Blocking (the sound server is asked): runs on the blocking pool.
std::expected<nlohmann::ordered_json, std::string> voice_input_devices_row(std::shared_ptr<dew::SpeechApp> engines) {
  if (!engines->runtime) return std::unexpected(std::string("microphone capture is unavailable"));
  return voice_input::voice_input_devices_answer(*engines->runtime);
}

// Blocking (the sound server's streams are read): runs on the blocking pool.
nlohmann::ordered_json sound_elsewhere_row(bool own_capture) {
  return lib::to_json(sound_elsewhere::check(sound_elsewhere::Readers::system(), own_capture));
}

}  // namespace

void register_dictation_commands(CommandTable& table) {
  table.add(sync("start_dictation", &start_dictation_row, Webview{}, State<dew::WindowsStt>{"state"}, State<dew::SpeechApp>{"whisper"},
                 Json<std::string>{"sessionId"}, Json<Text>{"engine"}, Json<Text>{"inputDeviceId"}, Json<Text>{"locale"}));
  table.add(sync("stop_dictation", &stop_dictation_row, AppHandle{}, State<dew::WindowsStt>{"state"}, State<dew::SpeechApp>{"whisper"}));
  table.add(async("dictation_supported_locales", &supported_locales_row, State<dew::SpeechApp>{"whisper"}, Json<Text>{"engine"}));
  table.add(async("korvel_prepare_system_speech", &prepare_system_speech_row, State<dew::WindowsStt>{"state"},
                  State<dew::SpeechApp>{"whisper"}, Json<Text>{"locale"}));
  table.add(sync("korvel_dictation_engine", &dictation_engine_row));
  table.add(sync("korvel_whisper_ready", &whisper_ready_row, State<dew::SpeechApp>{"whisper"}));
  table.add(async("list_voice_input_devices", &voice_input_devices_row, State<dew::SpeechApp>{"whisper"}));
  table.add(async("korvel_sound_elsewhere", &sound_elsewhere_row, Json<bool>{"ownCapture"}));
  table.add(async("korvel_keyboard_languages", []() -> std::expected<nlohmann::ordered_json, std::string> {
    return nlohmann::ordered_json(keyboard_languages::keyboard_layout_languages());
  }));
}

}  // namespace app_lib::lib::commands
