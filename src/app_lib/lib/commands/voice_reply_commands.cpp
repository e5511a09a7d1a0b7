// Spoken-reply commands.
#include <atomic>

#include "app_lib/agent_voice/process_voice.hpp"
#include "app_lib/keyboard_languages/keyboard_languages.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/commands/prepared_voice.hpp"
#include "app_lib/lib/commands/voice_replies.hpp"
#include "app_lib/lib/voice_new_chat_route.hpp"
#include "app_lib/lib/voice_replies.hpp"
#include "app_lib/voice_assets/pocket.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "app_lib/windows_tts/process_windows_tts.hpp"

namespace app_lib::lib {

namespace {
std::atomic<bool> g_replies_read_aloud{false};
}

bool replies_read_aloud() { return g_replies_read_aloud.load(); }
void set_replies_read_aloud(bool read_aloud) { g_replies_read_aloud.store(read_aloud); }

namespace commands {

namespace {

using agent_voice::process_agent_voice;

std::expected<std::string, std::string> speak(shell::App app, std::string text, std::string voice,
                                              std::optional<std::string> utterance_id, std::optional<bool> streaming,
                                              std::optional<std::string> execution_id,
                                              std::optional<std::string> tts_source,
                                              std::optional<std::string> prepared_id) {
  agent_voice::SpeakRequest request{std::move(text), std::move(voice), std::move(utterance_id), streaming.value_or(true),
                                    std::move(execution_id), std::move(tts_source), std::move(prepared_id)};
  return process_agent_voice(app)->speak(request);
}

namespace pocket = voice_assets::pocket;

nlohmann::ordered_json status_answer(const pocket::PocketVoiceStatus& status) {
  return nlohmann::ordered_json::parse(pocket::status_json(status));
}

boost::asio::awaitable<void> remove_unneeded_voices(std::vector<std::string> languages, std::filesystem::path root) {
  co_await base::async::default_runtime().run_blocking([&] { pocket::remove_unneeded_voices(languages, root); });
}

// Keeps the reply voices the page wants; the voices no language needs any more are removed in the
// background (the answer does not wait for it).
void voices_wanted(std::vector<std::string> wanted) {
  pocket::set_wanted_pocket_languages(std::move(wanted));
  auto root = pocket::pocket_root();
  if (!pocket::pocket_manifest() || !root) return;
  auto languages = keyboard_languages::user_languages(keyboard_languages::keyboard_layout_languages());
  base::async::spawn(base::async::default_runtime().executor(), remove_unneeded_voices(std::move(languages), *root),
                     "app_lib::voice_assets::pocket");
}

std::expected<nlohmann::ordered_json, std::string> voice_status(std::string language) {
  auto status = pocket::voice_status(language);
  if (!status) return std::unexpected(status.error());
  return status_answer(*status);
}

// Installs one reply-voice folder (its progress reaches the pages as "pocket-voice-progress").
std::expected<nlohmann::ordered_json, std::string> ensure_voice(shell::App app, std::string language) {
  auto directory = pocket::pocket_directory(language);
  auto status = pocket::ensure_voice(language, [app, directory](const base::json::Value& report) mutable {
    if (!directory) return;
    if (auto payload = pocket::progress_payload(*directory, report)) (void)app.emit("pocket-voice-progress", *payload);
  });
  if (!status) return std::unexpected(status.error());
  return status_answer(*status);
}

}  // namespace

void register_voice_reply_commands(CommandTable& table) {
  table.add(async("korvel_pocket_voices_wanted", &voices_wanted, Json<std::vector<std::string>>{"wanted"}));
  table.add(async("korvel_pocket_voice_status", &voice_status, Json<std::string>{"language"}));
  table.add(async("korvel_pocket_voice_ensure", &ensure_voice, AppHandle{}, Json<std::string>{"language"}));
  table.add(async("korvel_agent_voice_speak", &speak, AppHandle{}, Json<std::string>{"text"}, Json<std::string>{"voice"},
                  Json<std::optional<std::string>>{"utteranceId"}, Json<std::optional<bool>>{"streaming"},
                  Json<std::optional<std::string>>{"executionId"}, Json<std::optional<std::string>>{"ttsSource"},
                  Json<std::optional<std::string>>{"preparedId"}));
  table.add(sync(
      "korvel_audio_cancel",
      [](shell::App app, std::optional<std::string> reason) { return process_agent_voice(app)->cancel(std::move(reason)); },
      AppHandle{}, Json<std::optional<std::string>>{"reason"}));
  table.add(sync(
      "tts_pipeline_log", [](shell::App app, std::string msg) { process_agent_voice(app)->log_tts_pipeline(msg); },
      AppHandle{}, Json<std::string>{"msg"}));
  table.add(async(
      "korvel_agent_voice_warm_up", [](shell::App app) { return process_agent_voice(app)->warm_up(); }, AppHandle{}));
  table.add(async(
      "korvel_agent_voice_prewarm",
      [](shell::App app, std::vector<std::string> languages, std::string voice) {
        return process_agent_voice(app)->prewarm(languages, voice);
      },
      AppHandle{}, Json<std::vector<std::string>>{"languages"}, Json<std::string>{"voice"}));
  table.add(async(
      "korvel_agent_voice_prepare",
      [](shell::App app, std::string text, std::string voice) { return process_agent_voice(app)->prepare(text, voice); },
      AppHandle{}, Json<std::string>{"text"}, Json<std::string>{"voice"}));
  table.add(sync(
      "korvel_system_voice_list", [](shell::App app) { return windows_tts::process_windows_tts(app)->list(); },
      AppHandle{}));
  table.add(sync(
      "korvel_system_voice_speak",
      [](shell::App app, std::string text, std::optional<std::string> voice_id, std::optional<std::string> utterance_id) {
        auto voices = windows_tts::process_windows_tts(app);
        return lib::system_voice_speak(
            [&](const std::string& t, const std::string& v, const std::optional<std::string>& u) { return voices->speak(t, v, u); },
            text, voice_id, utterance_id);
      },
      AppHandle{}, Json<std::string>{"text"}, Json<std::optional<std::string>>{"voiceId"},
      Json<std::optional<std::string>>{"utteranceId"}));
  table.add(sync(
      "korvel_system_voice_cancel", [](shell::App app) { windows_tts::process_windows_tts(app)->cancel(); },
      AppHandle{}));
  table.add(sync(
      "korvel_agent_voice_pause", [](shell::App app) { return process_agent_voice(app)->set_playback_paused(true); },
      AppHandle{}));
  table.add(sync(
      "korvel_agent_voice_resume", [](shell::App app) { return process_agent_voice(app)->set_playback_paused(false); },
      AppHandle{}));
  table.add(sync("set_replies_read_aloud", &lib::set_replies_read_aloud, Json<bool>{"readAloud"}));
  // Drops the reply clip prepared ahead when it has this id; any other id changes nothing.
  table.add(sync(
      "korvel_agent_voice_discard_prepared", [](std::string id) { discard_prepared_voice(id); },
      Json<std::string>{"preparedId"}));
  table.add(sync("arm_voice_new_chat_route", &store_voice_new_chat_route,
                 Json<NativeVoiceNewChatRoute>{"route", "NativeVoiceNewChatRoute",
                                               nlohmann::json{{"clientRequestId", "r"}, {"expiresAt", 0}}}));
  table.add(sync("read_voice_new_chat_route", [] { return load_voice_new_chat_route(); }));
  table.add(sync("clear_voice_new_chat_route", &remove_voice_new_chat_route,
                 Json<std::optional<std::string>>{"clientRequestId"}));
}

}  // namespace commands
}  // namespace app_lib::lib
