#pragma once
// The dictation front: which recogniser takes a one-shot dictation ("whisper", the on-device
// engine, or "system", the system speech recogniser run on the dictation engine thread), the
// routing record of the dictation now running, the engine thread and its command channel, the
// routed start and stop of the dictation commands, and the languages of both engines.
//
// Threads: every operation runs on its caller's thread and blocks it (at most the 30 s of the
// system speech preparation). Lock order, outermost first: the routing lock, the route state lock
// (short reads and writes only), the microphone transition lock, the one-shot lock of the
// on-device engine, the early-capture lock, a capture's own locks. The engine thread takes only
// the route state lock, so it can report a session's end while a routed start waits for it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/mic_capture/mic_capture.hpp"
#include "platform/speech/speech_backend.hpp"

namespace app_lib::voice_runtime {
class VoiceRuntime;
}
namespace app_lib::whisper_stt {
class WhisperStt;
}
namespace app_lib::windows_voice_session {
class HandsFree;
}

namespace app_lib::dictation_engine_windows {

inline constexpr std::string_view kLogTarget = "app_lib::dictation_commands::engine_windows";
inline constexpr std::string_view kWhisper = "whisper";
inline constexpr std::string_view kSystem = "system";
inline constexpr std::string_view kLocaleFile = "dictation-locale";
inline constexpr std::chrono::seconds kPrepareWait{30};
inline constexpr std::chrono::seconds kReleaseMicrophoneWait{4};
inline constexpr std::chrono::milliseconds kExitPause{300};
inline constexpr std::chrono::nanoseconds kPressWindow = std::chrono::milliseconds(2500);

inline constexpr std::string_view kRoutingPoisoned = "Dictation routing is poisoned";
inline constexpr std::string_view kNotRunning = "dictation engine is not running";
inline constexpr std::string_view kStopped = "dictation engine has stopped";
inline constexpr std::string_view kPrepareTimedOut = "Windows speech preparation timed out.";
inline constexpr std::string_view kBadLocale = "locale must be a BCP-47 language tag";
inline constexpr std::string_view kBadDevice = "input device id must not contain newlines";
inline constexpr std::string_view kNoModel = "No dictation model is installed yet";

// The routed dictation now running, and a routed start still in progress.
struct DictationRouting {
  std::optional<std::pair<std::string, std::string>> active_route;  // (session id, engine word)
  std::optional<std::string> pending_session;
  bool pending_cancelled = false;
};

// What the on-device engine offers the front. Absent: the on-device engine cannot take a start
// (no model can be installed on this computer), so every dictation goes to the system engine.
struct OnDeviceEngine {
  std::function<bool()> active;  // a one-shot on-device dictation is running
  std::function<bool()> usable;  // it can take a start now (model installed, worker warm)
  // Starts a one-shot on-device dictation; answers "whisper" or the error text.
  std::function<std::expected<std::string, std::string>(const std::optional<std::string>& locale,
                                                        const std::optional<std::string>& session_id,
                                                        const mic_capture::InputChoice& device)>
      start;
  std::function<std::expected<void, std::string>()> wind_down;
  std::function<void()> stop_at_exit;
};

// The application as the speech engines see it: the voice runtime (devices, clock, events), the
// system speech recogniser, the data folder, the user's languages, and the process-wide locks and
// records of the dictation front. The program keeps one; tests build one each.
struct SpeechApp {
  std::shared_ptr<voice_runtime::VoiceRuntime> runtime;
  std::shared_ptr<platform::speech::SpeechBackend> speech;
  std::optional<std::filesystem::path> data_dir;
  std::function<std::vector<std::string>()> preferred_ui_languages;  // none: no preferences
  std::function<bool()> microphone_consent;                          // none: allowed
  std::function<std::string()> default_engine;                       // none: the machine's rule
  OnDeviceEngine on_device;
  std::shared_ptr<whisper_stt::WhisperStt> whisper;  // the on-device engine's state, when there is one

  std::mutex routing_lock;
  std::mutex route_state_mutex;
  DictationRouting routing;
  std::mutex transition_lock;
  // The hands-free capture's side (its voice session slot and live transcription).
  std::shared_ptr<windows_voice_session::HandsFree> hands_free;
};

// ---- engine commands ----

// A one-slot reply: success or an error text. A reply that is never sent reads as dropped.
struct ReplySlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::expected<void, std::string>> answer;
  bool dropped = false;
};
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&&) noexcept = default;
  ~ReplySender();
  void send(std::expected<void, std::string> answer);

 private:
  std::shared_ptr<ReplySlot> slot_;
};

struct ReleaseMicrophone {
  std::shared_ptr<ReplySender> reply;
};
struct Warm {
  std::optional<std::string> locale;
};
struct PrepareLanguage {
  std::shared_ptr<ReplySender> reply;
  std::optional<std::string> locale;
};
struct Start {
  std::optional<std::string> locale;
  std::optional<std::string> session_id;
  mic_capture::InputChoice input_device;
};
struct Stop {};
struct AudioRouteLost {
  std::uint32_t generation = 0;
};
struct SessionEnded {
  std::int32_t status = 0;
  std::uint32_t generation = 0;
};
using EngineCommand = std::variant<ReleaseMicrophone, Warm, PrepareLanguage, Start, Stop, AudioRouteLost, SessionEnded>;

// The unbounded channel of the engine thread. Sends never block; closing it ends the thread.
class EngineChannel {
 public:
  // False once the receiving end is gone.
  bool send(EngineCommand command);
  // The next command, or none once the channel is closed.
  std::optional<EngineCommand> receive();
  void close();
  bool receiver_gone() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<EngineCommand> queue_;
  bool closed_ = false;
};

// The system engine's managed state: the engine channel, set once when the engine thread starts.
// Dropping it closes the channel and waits for the engine thread.
class WindowsStt {
 public:
  WindowsStt() = default;
  ~WindowsStt();
  WindowsStt(const WindowsStt&) = delete;
  WindowsStt& operator=(const WindowsStt&) = delete;
  std::shared_ptr<EngineChannel> channel() const;
  bool running() const { return channel() != nullptr; }

 private:
  friend std::expected<void, std::string> ensure_engine_thread(WindowsStt&, const std::shared_ptr<SpeechApp>&);
  mutable std::mutex mutex_;
  std::shared_ptr<EngineChannel> channel_;
  std::thread thread_;
};

struct DictationStartRequest {
  std::optional<std::string> engine;
  std::optional<std::string> locale;
  mic_capture::InputChoice input_device_id;
  std::optional<std::string> session_id;
};

std::expected<void, std::string> ensure_engine_thread(WindowsStt& state, const std::shared_ptr<SpeechApp>& app);
std::expected<void, std::string> send_engine_command(WindowsStt& state, EngineCommand command);
std::expected<void, std::string> prepare_windows_speech(WindowsStt& state, const std::shared_ptr<SpeechApp>& app,
                                                        const std::optional<std::string>& locale);
// Waits for the engine thread to let go of the microphone before wake listening starts.
std::expected<void, std::string> release_microphone(WindowsStt& state, const std::shared_ptr<SpeechApp>& app);

std::expected<std::string, std::string> route_start_dictation(WindowsStt& state, const std::shared_ptr<SpeechApp>& app,
                                                              const std::string& session_id, DictationStartRequest request);
std::expected<std::string, std::string> start_dictation(WindowsStt& state, const std::shared_ptr<SpeechApp>& app,
                                                        DictationStartRequest request);
std::expected<void, std::string> route_stop_dictation(WindowsStt& state, const std::shared_ptr<SpeechApp>& app);
// The engine's steps at program exit: Stop to the engine thread (and a 300 ms pause) when it runs,
// then the on-device workers.
void stop_at_exit(WindowsStt& state, const std::shared_ptr<SpeechApp>& app);

// After a routed start: a start on the system engine or a failed one closes the capture opened
// early on the key press; an on-device start has adopted it.
void release_early_capture_after_start(voice_runtime::VoiceRuntime& runtime,
                                       const std::expected<std::string, std::string>& result);

// The system engine's report that one of its sessions ended (route state lock only).
void release_route(SpeechApp& app, std::string_view engine, const std::optional<std::string>& session_id);

// The remembered spoken language from "dictation-locale", validated.
std::optional<std::string> remembered_locale(const SpeechApp& app);

// ---- languages ----

struct LanguageEntry {
  std::string_view code;
  std::string_view name;
};
// The on-device engine's 99 languages, in the table's fixed order.
const std::vector<LanguageEntry>& dictation_languages();
std::optional<std::string> dictation_language_code(std::string_view locale);
std::expected<std::string, std::string> normalize_locale(const std::optional<std::string>& locale);
std::optional<std::string> valid_locale_text(std::string_view text);
std::string locale_unavailable_message(std::string_view locale);
std::expected<std::string, std::string> choose_windows_locale(const std::optional<std::string>& requested,
                                                              const std::vector<std::string>& preferred,
                                                              const std::vector<std::string>& supported,
                                                              const std::string& system_language);
struct WindowsSpeechLanguages {
  std::vector<platform::speech::SpeechLanguage> languages;
  std::string default_tag;
};
std::expected<WindowsSpeechLanguages, std::string> list_windows_speech_languages(const SpeechApp& app);
std::expected<std::string, std::string> resolve_windows_locale(const SpeechApp& app,
                                                               const std::optional<std::string>& requested);

// The start commands' argument check.
struct VoiceArguments {
  std::optional<std::string> engine;
  mic_capture::InputChoice input_device;
  std::optional<std::string> locale;
};
std::expected<VoiceArguments, std::string> validate_locale(const std::optional<std::string>& engine,
                                                           const std::optional<std::string>& input_device_id,
                                                           const std::optional<std::string>& locale);

// The bodies of the dictation commands.
std::expected<std::string, std::string> start_dictation_command(std::string_view window_label, WindowsStt& state,
                                                                const std::shared_ptr<SpeechApp>& app,
                                                                const std::string& session_id,
                                                                const std::optional<std::string>& engine,
                                                                const std::optional<std::string>& input_device_id,
                                                                const std::optional<std::string>& locale);
std::expected<void, std::string> stop_dictation_command(WindowsStt& state, const std::shared_ptr<SpeechApp>& app);

}  // namespace app_lib::dictation_engine_windows

namespace app_lib::dictation_engine_windows {

// ---- the speech locale commands ----

struct SupportedLocales {
  std::vector<std::pair<std::string, std::string>> locales;  // (id, name)
  std::string default_id;
};
nlohmann::json serialize_supported_locales(const SupportedLocales& locales);
// ("auto", "Automatic"), then the on-device table sorted by lower-cased name.
SupportedLocales on_device_supported_locales();
std::expected<SupportedLocales, std::string> dictation_supported_locales(const SpeechApp& app,
                                                                         const std::optional<std::string>& engine);

struct SystemSpeechStatus {
  bool ready = false;
  std::optional<std::string> locale;
  std::optional<std::string> error;
};
nlohmann::json serialize_system_speech_status(const SystemSpeechStatus& status);
// The argument check of the preparation command: none for absent, blank or "auto".
std::expected<std::optional<std::string>, std::string> validate_speech_locale(const std::optional<std::string>& locale);
SystemSpeechStatus prepare_system_speech_blocking(WindowsStt& state, const std::shared_ptr<SpeechApp>& app,
                                                  const std::optional<std::string>& locale);

}  // namespace app_lib::dictation_engine_windows
