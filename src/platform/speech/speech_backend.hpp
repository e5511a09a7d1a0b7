#pragma once
// The system's speech recogniser as the "system" dictation engine sees it: the languages it can
// recognise, the system's own speech language, and recognisers built for one language. A
// recogniser is fed 16 kHz mono 16-bit audio by its owner, and reports hypotheses (the words heard
// so far in the current phrase), results (a finished phrase) and the end of its continuous
// session (a status number) through its handlers.
//
// Implementations: pocketsphinx with Debian's US English model (pocketsphinx_backend.cpp), and
// SimSpeechBackend (sim_speech.hpp), an in-memory model driven by tests.
//
// Threads: the backend and a recogniser's methods are called by one owner thread; the handlers
// run on the recogniser's own thread (or the test's) and must not call back into the recogniser.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::speech {

inline constexpr std::uint32_t kAudioRate = 16000;

// A failure of a platform call: a result code and its system text.
struct PlatformError {
  std::uint32_t code = 0x80004005;  // E_FAIL
  std::string text;
};

struct SpeechLanguage {
  std::string tag;
  std::string display_name;
};

struct RecogniserHandlers {
  std::function<void(const std::string& text)> on_hypothesis;
  // A finished phrase; `rejected` when the recogniser itself has no confidence in it.
  std::function<void(const std::string& text, bool rejected)> on_result;
  // The continuous session ended on its own, with a result status (0 success, 7 time-out, ...).
  std::function<void(std::int32_t status)> on_completed;
};

class Recogniser {
 public:
  virtual ~Recogniser() = default;
  virtual void set_handlers(RecogniserHandlers handlers) = 0;
  // Prepares the dictation grammar; the compilation's status (0: success). May block.
  virtual std::expected<std::int32_t, PlatformError> compile() = 0;
  // Starts and stops continuous recognition. stop() delivers the result of the phrase in progress
  // (through on_result) before it returns. Either may block.
  virtual std::expected<void, PlatformError> start() = 0;
  virtual std::expected<void, PlatformError> stop() = 0;
  // Audio while recognition runs (16 kHz mono); called on the capture's thread, never blocks.
  virtual void accept_audio(std::span<const std::int16_t> samples) = 0;
  // Releases the recogniser's resources; nothing is reported afterwards.
  virtual void close() = 0;
};

class SpeechBackend {
 public:
  virtual ~SpeechBackend() = default;
  virtual std::expected<std::vector<SpeechLanguage>, PlatformError> supported_languages() = 0;
  virtual std::expected<std::string, PlatformError> system_language() = 0;
  // A recogniser for `tag`, or for the system's speech language when absent.
  virtual std::expected<std::unique_ptr<Recogniser>, PlatformError> create(const std::optional<std::string>& tag) = 0;
};

// pocketsphinx with the acoustic model, language model and dictionary under `model_dir`
// (Debian's "/usr/share/pocketsphinx/model/en-us"). It recognises "en-US" only. The library is
// loaded at the first recogniser; a missing library or model is the error of create().
std::shared_ptr<SpeechBackend> pocketsphinx_backend(std::string model_dir = "/usr/share/pocketsphinx/model/en-us");

// Decodes a whole recording at once (16 kHz mono) and answers the text, for one-shot use and for
// comparison with the streaming recogniser.
std::expected<std::string, std::string> pocketsphinx_decode(std::span<const std::int16_t> samples,
                                                            const std::string& model_dir = "/usr/share/pocketsphinx/model/en-us");

}  // namespace platform::speech

namespace platform::speech {

// The samples of a RIFF/WAVE file of 16-bit PCM, mono, 16 kHz (what the recogniser decodes).
// Errors name what is wrong with the header: "not a WAV file", "the WAV file has no format
// chunk", "the WAV file has no data", "unsupported WAV format: ...". Pure, so it can be fuzzed.
std::expected<std::vector<std::int16_t>, std::string> read_wav(std::span<const std::uint8_t> bytes);

}  // namespace platform::speech
