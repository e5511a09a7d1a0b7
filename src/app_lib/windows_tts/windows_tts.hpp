#pragma once
// The system's own voices: espeak-ng's voices, listed for the page, one text at a time spoken
// with one of them (espeak-ng runs as a process and writes a WAV to its standard output, which
// plays as a clip on the shared output), with progress events and cancel. A newer utterance
// always replaces an older one: every speak and every cancel move the generation on.
//
// Threads: list and speak each run on a thread of their own ("korvel-windows-tts-list",
// "korvel-windows-tts-speak"), detached; every member may be called from any thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/audio_playback/output.hpp"

namespace app_lib::voice_runtime {
class VoiceRuntime;
}

namespace app_lib::windows_tts {

inline constexpr std::string_view kLogTarget = "app_lib::windows_tts";

struct SystemVoice {
  std::string id;
  std::string name;
  std::string lang;
  std::string quality;  // "natural" or "standard"
  bool novelty = false;
  std::string gender;  // "male", "female" or ""
  std::string description;
};
nlohmann::ordered_json to_json(const SystemVoice& voice);

// The voices of `espeak-ng --voices`, in its order; lines that are not a voice are skipped.
std::vector<SystemVoice> parse_voice_list(std::string_view text);

class WindowsTts : public std::enable_shared_from_this<WindowsTts> {
 public:
  struct Options {
    std::string program = "espeak-ng";  // the synthesiser, by path or name on PATH
  };
  WindowsTts(std::shared_ptr<voice_runtime::VoiceRuntime> runtime, std::shared_ptr<audio_playback::AudioOutput> output,
               Options options);

  // korvel_system_voice_list: the list arrives as "korvel-system-voices".
  std::expected<void, std::string> list();
  // korvel_system_voice_speak (an empty voice id: the default voice).
  std::expected<void, std::string> speak(const std::string& text, const std::string& voice_id,
                                         const std::optional<std::string>& utterance_id);
  // korvel_system_voice_cancel.
  void cancel();

  std::expected<std::vector<SystemVoice>, std::string> enumerate_voices() const;
  std::expected<std::vector<std::uint8_t>, std::string> synthesize(const std::string& text, const std::string& voice_id) const;
  std::uint64_t generation() const { return generation_->load(); }

 private:
  struct Slot {
    std::mutex mutex;
    std::uint64_t generation = 0;
    std::unique_ptr<audio_playback::ClipPlayback> playback;
  };
  void cancel_speaking();
  void speak_and_play(std::string text, std::string voice_id, std::optional<std::string> utterance_id,
                      std::uint64_t generation);
  void emit_state(const std::optional<std::string>& utterance_id, std::string_view state) const;

  std::shared_ptr<voice_runtime::VoiceRuntime> runtime_;
  std::shared_ptr<audio_playback::AudioOutput> output_;
  Options options_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

}  // namespace app_lib::windows_tts
