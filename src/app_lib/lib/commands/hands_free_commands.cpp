// Hands-free capture: start, commit, stop and the microphone switch, each answered with its
// acknowledgement (or null for the switch).
#include "app_lib/dictation_catalogue/default_engine.hpp"
#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/dictation_engine_windows/speech_app.hpp"
#include "app_lib/lib/activity_register.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/whisper_stt/on_device.hpp"
#include "app_lib/windows_voice_session/session.hpp"

namespace app_lib::lib::commands {

namespace {

namespace dew = dictation_engine_windows;
namespace wvs = windows_voice_session;
using Text = std::optional<std::string>;

shell::InvokeResult answer(std::expected<wvs::CommandAck, std::string> ack) {
  if (!ack) return std::unexpected(ack.error());
  return lib::to_json(*ack);
}

std::expected<void, std::string> no_hands_free() { return std::unexpected(std::string("hands-free capture is not available")); }

wvs::WindowsEngine windows_engine(dew::WindowsStt& state, const std::shared_ptr<dew::SpeechApp>& app) {
  return dew::hands_free_windows_engine(state, app);
}

// Live capture takes the dictation route: the microphone opened early is closed and a routed
// one-shot dictation is forgotten (an on-device one loses its recording).
void claim_route(dew::SpeechApp& app) {
  std::lock_guard routing(app.routing_lock);
  dew::release_early_capture_after_start(*app.runtime, std::unexpected(std::string("hands-free capture")));
  std::optional<std::pair<std::string, std::string>> removed;
  {
    std::lock_guard lock(app.route_state_mutex);
    removed = std::exchange(app.routing.active_route, std::nullopt);
  }
  if (removed && removed->second == dew::kWhisper && app.whisper) whisper_stt::discard_one_shot(*app.whisper);
}

shell::InvokeResult start_row(CallingWebview webview, std::shared_ptr<dew::WindowsStt> state, std::shared_ptr<dew::SpeechApp> app,
                              Text engine, Text input_device_id, Text locale) {
  dew::bind_event_target(webview.app);
  if (!app->hands_free) return std::unexpected(no_hands_free().error());
  auto args = dew::validate_locale(engine, input_device_id, locale);
  if (!args) return std::unexpected(args.error());
  wvs::StartArguments start;
  start.requested_engine = args->engine ? *args->engine : (app->default_engine ? app->default_engine() : dictation_default::default_engine());
  start.locale = args->locale;
  start.input_device = args->input_device;
  start.engine_word = "system";
  if (start.requested_engine == dew::kWhisper && app->whisper) {
    auto& w = *app->whisper;
    bool ready = w.active.load();
    if (!ready && w.active_model()) {
      whisper_stt::prepare_on_device_engine(app->whisper);
      ready = w.slot.ready.load();
    }
    if (ready) {
      start.engine_word = "whisper";
      start.whisper_ready = true;
      if (auto model = w.active_model()) start.local_stream = w.model_streams(model->id);
    }
  }
  start.claim_route = [app] { claim_route(*app); };
  auto ack = wvs::start_hands_free(*app->hands_free, windows_engine(*state, app), start);
  if (ack && ack->disposition == "accepted") lib::set_activity_slot(lib::Activity::LiveVoice, webview.label, true);
  return answer(std::move(ack));
}

shell::InvokeResult commit_row(shell::App shell_app, std::shared_ptr<dew::WindowsStt> state, std::shared_ptr<dew::SpeechApp> app) {
  dew::bind_event_target(std::move(shell_app));
  if (!app->hands_free) return std::unexpected(no_hands_free().error());
  return answer(wvs::commit_hands_free(*app->hands_free, windows_engine(*state, app)));
}

shell::InvokeResult stop_row(shell::App shell_app, std::shared_ptr<dew::WindowsStt> state, std::shared_ptr<dew::SpeechApp> app) {
  dew::bind_event_target(std::move(shell_app));
  lib::clear_activity_slot(lib::Activity::LiveVoice);
  if (!app->hands_free) return std::unexpected(no_hands_free().error());
  return answer(wvs::stop_hands_free(*app->hands_free, windows_engine(*state, app)));
}

std::expected<void, std::string> set_input_row(std::shared_ptr<dew::WindowsStt> state, std::shared_ptr<dew::SpeechApp> app,
                                               Text input_device_id) {
  if (!app->hands_free) return no_hands_free();
  return wvs::switch_input_device(*app->hands_free, windows_engine(*state, app), input_device_id);
}

}  // namespace

void register_hands_free_commands(CommandTable& table) {
  table.add(sync("continuous_start_dictation", &start_row, Webview{}, State<dew::WindowsStt>{"state"},
                 State<dew::SpeechApp>{"whisper"}, Json<Text>{"engine"}, Json<Text>{"inputDeviceId"}, Json<Text>{"locale"}));
  table.add(sync("continuous_commit_dictation", &commit_row, AppHandle{}, State<dew::WindowsStt>{"state"},
                 State<dew::SpeechApp>{"whisper"}));
  table.add(sync("continuous_stop_dictation", &stop_row, AppHandle{}, State<dew::WindowsStt>{"state"},
                 State<dew::SpeechApp>{"whisper"}));
  table.add(sync("continuous_set_input_dictation", &set_input_row, State<dew::WindowsStt>{"state"},
                 State<dew::SpeechApp>{"whisper"}, Json<Text>{"inputDeviceId"}));
}

}  // namespace app_lib::lib::commands
