#pragma once
// An in-memory speech recogniser for tests. The test sets the languages, the system language and
// the failures of each step, and speaks for the recogniser: hypotheses, results and session ends
// are delivered on the test's thread through the handlers of the recogniser in use. A step told to
// hang blocks until the test releases it, as a platform call that misses its deadline does.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech/speech_backend.hpp"

namespace platform::speech {

class SimSpeechBackend final : public SpeechBackend, public std::enable_shared_from_this<SimSpeechBackend> {
 public:
  struct State;
  SimSpeechBackend();
  ~SimSpeechBackend() override;

  // ---- the model ----
  void set_languages(std::vector<SpeechLanguage> languages, std::string system_language);
  void fail_languages(std::optional<PlatformError> error);
  void fail_create(std::optional<PlatformError> error);
  void set_compile_status(std::int32_t status);
  void fail_starts(int count, PlatformError error);
  // The next compile / stop blocks until release_hangs().
  void hang_compile(bool hang);
  void hang_stop(bool hang);
  void release_hangs();

  // ---- the recogniser in use (the last one created and not closed) ----
  bool speak_hypothesis(const std::string& text);
  bool speak_result(const std::string& text, bool rejected = false);
  bool end_session(std::int32_t status);
  int created() const;           // recognisers created over the backend's life
  int open_recognisers() const;  // created and not closed
  bool running() const;          // the recogniser in use is in a session
  int starts() const;            // successful starts over the backend's life
  std::optional<std::string> last_tag() const;  // the tag of the last create
  std::uint64_t samples_heard() const;          // audio fed to recognisers

  // ---- SpeechBackend ----
  std::expected<std::vector<SpeechLanguage>, PlatformError> supported_languages() override;
  std::expected<std::string, PlatformError> system_language() override;
  std::expected<std::unique_ptr<Recogniser>, PlatformError> create(const std::optional<std::string>& tag) override;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::speech
