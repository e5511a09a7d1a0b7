#pragma once
// The "system" dictation engine's worker: the engine thread owns the recogniser and handles the
// engine commands one at a time; the recogniser's handlers (on its own thread) assemble the
// transcript in the shared record and turn session ends into commands. It opens its own capture
// on the chosen microphone at each start and feeds the recogniser from it; a capture error is the
// lost audio route of that start.
//
// Threads: the engine thread alone creates, starts, stops and closes the recogniser. finals,
// hypothesis and session_id each have a lock; finals before hypothesis; emit_state ("stopped")
// and emit_error_state take the route state lock while holding session_id; no lock of the record
// is held while an event is sent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/dictation_engine_windows/engine.hpp"
#include "platform/speech/speech_backend.hpp"

namespace app_lib::windows_stt {

inline constexpr std::string_view kLogTarget = "app_lib::windows_stt";
inline constexpr std::string_view kFinishTarget = "app_lib::windows_stt::finish";
inline constexpr std::string_view kSessionTarget = "app_lib::windows_stt_session";
inline constexpr std::string_view kLocalesTarget = "app_lib::windows_stt_locales";
inline constexpr std::chrono::seconds kCompileDeadline{3};
inline constexpr std::chrono::seconds kStartDeadline{3};
inline constexpr std::chrono::seconds kStopDeadline{1};
inline constexpr std::chrono::milliseconds kFinishPause{150};
inline constexpr std::uint32_t kRestartLimit = 8;
inline constexpr std::uint32_t kTimeoutError = 0x800705B4;
inline constexpr std::uint32_t kFail = 0x80004005;
inline constexpr std::uint32_t kPrivacyDenied = 0x80045509;

struct RecogniserFailure {
  std::string code;
  std::string message;
  friend bool operator==(const RecogniserFailure&, const RecogniserFailure&) = default;
};

struct RecogniserShared {
  std::shared_ptr<dictation_engine_windows::SpeechApp> app;
  std::weak_ptr<dictation_engine_windows::EngineChannel> commands;
  std::mutex finals_mutex;
  std::vector<std::string> finals;
  std::mutex hypothesis_mutex;
  std::string hypothesis;
  std::mutex session_mutex;
  std::optional<std::string> session_id;
  std::atomic<std::uint32_t> generation{0};
  std::atomic<std::uint32_t> restarts{0};
  std::atomic<bool> recording{false};
  std::atomic<bool> accepting_results{false};
};

// The body of the engine thread; returns once the channel is closed.
void run_engine_worker(std::shared_ptr<dictation_engine_windows::EngineChannel> channel,
                       std::shared_ptr<RecogniserShared> shared);

std::string build_transcript(RecogniserShared& shared);
void reset_transcript(RecogniserShared& shared);
nlohmann::json attach_session_id(RecogniserShared& shared, nlohmann::json payload);
void emit_state(RecogniserShared& shared, std::string_view state);
void emit_error_state(RecogniserShared& shared, const RecogniserFailure& failure);

// The recogniser's handlers.
void on_hypothesis(RecogniserShared& shared, const std::string& text);
void on_result(RecogniserShared& shared, const std::string& text, bool rejected);
void on_session_completed(RecogniserShared& shared, std::int32_t status);

// ---- the recogniser session ----

RecogniserFailure error_message(std::int32_t status);
RecogniserFailure start_error_message(const platform::speech::PlatformError& error, bool microphone_allowed);

// Runs `call` on a thread of its own and waits on the runtime's clock until `deadline` at most; a
// missed deadline is the time-out error (the call's late answer is dropped), a lost thread E_FAIL.
template <typename T>
using PlatformResult = std::expected<T, platform::speech::PlatformError>;
PlatformResult<std::int32_t> run_with_deadline(const dictation_engine_windows::SpeechApp& app, std::string_view label,
                                               std::chrono::nanoseconds deadline,
                                               std::function<PlatformResult<std::int32_t>()> call);

std::expected<std::shared_ptr<platform::speech::Recogniser>, RecogniserFailure> prepare_session(
    const std::shared_ptr<RecogniserShared>& shared, const std::optional<std::string>& locale);
PlatformResult<void> start_session(const dictation_engine_windows::SpeechApp& app,
                                   const std::shared_ptr<platform::speech::Recogniser>& recogniser);
void stop_session(const dictation_engine_windows::SpeechApp& app,
                  const std::shared_ptr<platform::speech::Recogniser>& recogniser);

// ---- locales ----

std::optional<std::string> match_locale(std::string_view locale, const std::vector<std::string>& tags);
// The recogniser's languages sorted by lower-cased display name, then tag.
PlatformResult<std::vector<platform::speech::SpeechLanguage>> read_speech_languages(platform::speech::SpeechBackend& backend);
// Writes (temporary file, then rename) or deletes "dictation-locale".
void remember_locale(const dictation_engine_windows::SpeechApp& app, const std::optional<std::string>& locale);
bool locales_match(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace app_lib::windows_stt
