#include "app_lib/dictation_engine_windows/speech_app.hpp"

#include "app_lib/dictation_vocabulary/voice_events.hpp"
#include "app_lib/keyboard_languages/keyboard_languages.hpp"

#include <mutex>

#include "app_lib/debug_log.hpp"
#include "app_lib/dictation_catalogue/catalogue.hpp"
#include "app_lib/dictation_models/models.hpp"
#include "app_lib/lib/system_services.hpp"
#include "app_lib/sound_elsewhere/sound_elsewhere.hpp"
#include "app_lib/windows_voice_session/session.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/whisper_stt/on_device.hpp"
#include "app_lib/whisper_stt/wake_handover.hpp"
#include "platform/audio/audio_host.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::dictation_engine_windows {

namespace {

class LazyAudioHost final : public platform::audio::AudioHost {
 public:
  std::expected<platform::audio::EndpointListing, std::string> capture_endpoints() override { return host().capture_endpoints(); }
  std::expected<std::vector<std::shared_ptr<platform::audio::Device>>, std::string> input_devices() override {
    return host().input_devices();
  }
  std::shared_ptr<platform::audio::Device> default_input_device() override { return host().default_input_device(); }
  std::shared_ptr<platform::audio::Device> default_output_device() override { return host().default_output_device(); }
  std::expected<void, std::string> watch_devices(platform::audio::NotificationCallback callback) override {
    return host().watch_devices(std::move(callback));
  }
  std::expected<std::vector<std::shared_ptr<platform::audio::Device>>, std::string> output_devices() override {
    return host().output_devices();
  }
  std::expected<std::string, std::string> input_policy() override { return host().input_policy(); }
  // The choice is the sound server's to keep (its default input answers it); a copy stays here
  // for the readers of process_default_input() on this host.
  std::expected<void, std::string> set_process_default_input(platform::audio::Role role,
                                                             const std::optional<std::string>& id) override {
    auto kept = host().set_process_default_input(role, id);
    if (kept) (void)AudioHost::set_process_default_input(role, id);
    return kept;
  }

 private:
  platform::audio::AudioHost& host() {
    std::call_once(once_, [this] {
      auto pulse = platform::audio::pulse_audio_host();
      host_ = pulse ? *pulse : platform::audio::no_audio_host(pulse.error());
    });
    return *host_;
  }
  std::once_flag once_;
  std::shared_ptr<platform::audio::AudioHost> host_;
};

std::mutex g_target_mutex;
std::optional<shell::App> g_target;

}  // namespace

void bind_event_target(shell::App app) {
  std::lock_guard lock(g_target_mutex);
  g_target = std::move(app);
}

windows_voice_session::WindowsEngine hands_free_windows_engine(WindowsStt& state, const std::shared_ptr<SpeechApp>& app) {
  windows_voice_session::WindowsEngine w;
  w.stop = [&state, app]() -> std::expected<void, std::string> {
    if (app->on_device.active && app->on_device.active() && app->on_device.wind_down) return app->on_device.wind_down();
    if (auto r = ensure_engine_thread(state, app); !r) return r;
    return send_engine_command(state, Stop{});
  };
  w.start = [&state, app](const std::optional<std::string>& engine, const std::optional<std::string>& locale,
                          const mic_capture::InputChoice& device) -> std::expected<void, std::string> {
    auto started = start_dictation(state, app, DictationStartRequest{engine, locale, device, std::nullopt});
    if (!started) return std::unexpected(started.error());
    return {};
  };
  return w;
}

std::expected<void, std::string> stop_hands_free_of(WindowsStt& state, const std::shared_ptr<SpeechApp>& app) {
  if (!app->hands_free) return {};
  auto stopped = windows_voice_session::stop_hands_free(*app->hands_free, hands_free_windows_engine(state, app));
  // No capture to stop is what the release wants.
  if (!stopped && stopped.error() != windows_voice_session::kNoCapture) return std::unexpected(stopped.error());
  return {};
}

std::shared_ptr<platform::audio::AudioHost> lazy_audio_host() { return std::make_shared<LazyAudioHost>(); }

std::shared_ptr<windows_voice_session::HandsFree> make_hands_free(const std::shared_ptr<SpeechApp>& speech) {
  windows_voice_session::HandsFree::Parts parts;
  parts.runtime = speech->runtime;
  parts.whisper = speech->whisper;
  parts.transition_lock = &speech->transition_lock;
  parts.open_segment_stream = [weak = std::weak_ptr(speech->whisper)](std::uint64_t) -> std::optional<whisper_stream::DictationStream> {
    auto whisper = weak.lock();
    if (!whisper) return std::nullopt;
    return whisper_stream::open_stream(whisper, {});
  };
  // A hands-free start waits for wake listening to end, as every dictation start does.
  parts.ensure_wake_stopped = [weak = std::weak_ptr(speech->runtime)]() -> std::expected<void, std::string> {
    auto runtime = weak.lock();
    if (!runtime) return {};
    return windows_voice_session_whisper::ensure_wake_stopped(*runtime);
  };
  parts.sound_playing_elsewhere = [] {
    return sound_elsewhere::check(sound_elsewhere::Readers::system(), true).playing;
  };
  return std::make_shared<windows_voice_session::HandsFree>(std::move(parts));
}

std::shared_ptr<voice_runtime::VoiceRuntime> make_voice_runtime(const shell::App& app, std::shared_ptr<HandsFreeSlot> hands_free_slot) {
  voice_runtime::VoiceRuntime::Options options;
  options.host = lazy_audio_host();
  options.resources_dir = lib::resources_dir();
  debug_log::ChannelLogFile file;
  if (auto dir = platform::known_folders().app_local_data_dir(app.config().identifier)) file.local_data_folder = *dir;
  file.product_name = app.config().product_name;
  options.debug_append = [file](std::string_view channel, std::string_view line) { debug_log::append(file, channel, line); };
  options.emit = [](std::string_view event, const nlohmann::json& payload) -> std::expected<void, std::string> {
    std::optional<shell::App> target;
    {
      std::lock_guard lock(g_target_mutex);
      target = g_target;
    }
    if (!target) return std::unexpected(std::string("no window has asked for dictation yet"));
    // Transcripts reach the pages corrected with the user's vocabulary, the heard text beside.
    return dictation_vocabulary::emit_corrected_voice_event(*target, event,
                                                            nlohmann::ordered_json::parse(payload.dump()));
  };
  // The hands-free side is made after the runtime, whose captures reach it through this holder.
  if (hands_free_slot) {
    options.attach_voice_session = [hands_free_slot]() -> std::optional<mic_capture::VoiceSessionAttachment> {
      if (auto hands_free = hands_free_slot->lock()) return windows_voice_session::attach_voice_session(*hands_free);
      return std::nullopt;
    };
  }
  return std::make_shared<voice_runtime::VoiceRuntime>(std::move(options));
}

std::shared_ptr<SpeechApp> make_speech_app(shell::App app) {
  auto hands_free_slot = std::make_shared<HandsFreeSlot>();
  auto speech = std::make_shared<SpeechApp>();
  speech->runtime = make_voice_runtime(app, hands_free_slot);
  speech->speech = platform::speech::pocketsphinx_backend();
  // The system recogniser's language for "auto" follows the user's display languages.
  speech->preferred_ui_languages = [] { return keyboard_languages::preferred_ui_languages(); };
  if (auto dir = platform::known_folders().app_data_dir(app.config().identifier)) speech->data_dir = *dir;
  whisper_stt::WhisperStt::Options on_device;
  on_device.runtime = speech->runtime;
  on_device.active_model = []() -> std::optional<whisper_worker::DictationModel> {
    if (!dictation_catalogue::any_model_ready()) return std::nullopt;
    auto active = dictation_catalogue::active_model();
    return whisper_worker::DictationModel{active.id, active.folder};
  };
  on_device.transition_lock = &speech->transition_lock;
  on_device.model_streams = [](const std::string& id) {
    const auto* entry = dictation_catalogue::find_entry(id);
    return entry != nullptr && entry->streams;
  };
  speech->whisper = std::make_shared<whisper_stt::WhisperStt>(std::move(on_device));
  speech->on_device = whisper_stt::on_device_engine(speech->whisper);
  speech->hands_free = make_hands_free(speech);
  *hands_free_slot = speech->hands_free;
  // The model store switches and releases the on-device worker when the models change.
  std::weak_ptr<whisper_stt::WhisperStt> weak = speech->whisper;
  dictation_models::set_switch_worker([weak]() -> std::expected<void, std::string> {
    auto state = weak.lock();
    return state ? whisper_stt::switch_worker(state) : std::expected<void, std::string>{};
  });
  dictation_models::set_release_worker([weak](std::string_view id) -> std::expected<void, std::string> {
    auto state = weak.lock();
    return state ? whisper_stt::release_model_worker(state, id) : std::expected<void, std::string>{};
  });
  return speech;
}

}  // namespace app_lib::dictation_engine_windows
