#include "platform/speech/sim_speech.hpp"

namespace platform::speech {

struct SimSpeechBackend::State {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<SpeechLanguage> languages{{"en-US", "English (United States)"}};
  std::string system_language = "en-US";
  std::optional<PlatformError> languages_error, create_error;
  std::int32_t compile_status = 0;
  int start_failures = 0;
  PlatformError start_error;
  bool hang_compile = false, hang_stop = false;
  std::uint64_t hang_release = 0;
  int created = 0, open = 0, starts = 0;
  std::optional<std::string> last_tag;
  std::uint64_t samples = 0;
  struct Current {
    std::uint64_t id = 0;
    std::shared_ptr<RecogniserHandlers> handlers;
    bool running = false;
  };
  std::optional<Current> current;

  void wait_release(std::unique_lock<std::mutex>& lock) {
    const auto seen = hang_release;
    changed.wait(lock, [&] { return hang_release != seen; });
  }
};

namespace {

class SimRecogniser final : public Recogniser {
 public:
  SimRecogniser(std::shared_ptr<SimSpeechBackend::State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  ~SimRecogniser() override { close(); }
  void set_handlers(RecogniserHandlers handlers) override {
    std::lock_guard lock(state_->mutex);
    if (mine()) state_->current->handlers = std::make_shared<RecogniserHandlers>(std::move(handlers));
  }
  std::expected<std::int32_t, PlatformError> compile() override {
    std::unique_lock lock(state_->mutex);
    if (state_->hang_compile) state_->wait_release(lock);
    return state_->compile_status;
  }
  std::expected<void, PlatformError> start() override {
    std::lock_guard lock(state_->mutex);
    if (state_->start_failures > 0) {
      --state_->start_failures;
      return std::unexpected(state_->start_error);
    }
    if (mine()) state_->current->running = true;
    ++state_->starts;
    return {};
  }
  std::expected<void, PlatformError> stop() override {
    std::unique_lock lock(state_->mutex);
    if (state_->hang_stop) state_->wait_release(lock);
    if (mine()) state_->current->running = false;
    return {};
  }
  void accept_audio(std::span<const std::int16_t> samples) override {
    std::lock_guard lock(state_->mutex);
    state_->samples += samples.size();
  }
  void close() override {
    std::lock_guard lock(state_->mutex);
    if (closed_) return;
    closed_ = true;
    --state_->open;
    if (mine()) state_->current.reset();
  }

 private:
  bool mine() const { return state_->current && state_->current->id == id_; }
  std::shared_ptr<SimSpeechBackend::State> state_;
  std::uint64_t id_;
  bool closed_ = false;
};

}  // namespace

SimSpeechBackend::SimSpeechBackend() : state_(std::make_shared<State>()) {}
SimSpeechBackend::~SimSpeechBackend() { release_hangs(); }

void SimSpeechBackend::set_languages(std::vector<SpeechLanguage> languages, std::string system_language) {
  std::lock_guard lock(state_->mutex);
  state_->languages = std::move(languages);
  state_->system_language = std::move(system_language);
}
void SimSpeechBackend::fail_languages(std::optional<PlatformError> error) {
  std::lock_guard lock(state_->mutex);
  state_->languages_error = std::move(error);
}
void SimSpeechBackend::fail_create(std::optional<PlatformError> error) {
  std::lock_guard lock(state_->mutex);
  state_->create_error = std::move(error);
}
void SimSpeechBackend::set_compile_status(std::int32_t status) {
  std::lock_guard lock(state_->mutex);
  state_->compile_status = status;
}
void SimSpeechBackend::fail_starts(int count, PlatformError error) {
  std::lock_guard lock(state_->mutex);
  state_->start_failures = count;
  state_->start_error = std::move(error);
}
void SimSpeechBackend::hang_compile(bool hang) {
  std::lock_guard lock(state_->mutex);
  state_->hang_compile = hang;
}
void SimSpeechBackend::hang_stop(bool hang) {
  std::lock_guard lock(state_->mutex);
  state_->hang_stop = hang;
}
void SimSpeechBackend::release_hangs() {
  std::lock_guard lock(state_->mutex);
  state_->hang_compile = state_->hang_stop = false;
  ++state_->hang_release;
  state_->changed.notify_all();
}

namespace {
template <typename F>
bool deliver(const std::shared_ptr<SimSpeechBackend::State>& state, F f) {
  std::shared_ptr<RecogniserHandlers> h;
  {
    std::lock_guard lock(state->mutex);
    if (!state->current || !state->current->handlers) return false;
    h = state->current->handlers;
  }
  f(*h);
  return true;
}
}  // namespace

bool SimSpeechBackend::speak_hypothesis(const std::string& text) {
  return deliver(state_, [&](RecogniserHandlers& h) { if (h.on_hypothesis) h.on_hypothesis(text); });
}
bool SimSpeechBackend::speak_result(const std::string& text, bool rejected) {
  return deliver(state_, [&](RecogniserHandlers& h) { if (h.on_result) h.on_result(text, rejected); });
}
bool SimSpeechBackend::end_session(std::int32_t status) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->current) state_->current->running = false;
  }
  return deliver(state_, [&](RecogniserHandlers& h) { if (h.on_completed) h.on_completed(status); });
}
int SimSpeechBackend::created() const {
  std::lock_guard lock(state_->mutex);
  return state_->created;
}
int SimSpeechBackend::open_recognisers() const {
  std::lock_guard lock(state_->mutex);
  return state_->open;
}
bool SimSpeechBackend::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->current && state_->current->running;
}
int SimSpeechBackend::starts() const {
  std::lock_guard lock(state_->mutex);
  return state_->starts;
}
std::optional<std::string> SimSpeechBackend::last_tag() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_tag;
}
std::uint64_t SimSpeechBackend::samples_heard() const {
  std::lock_guard lock(state_->mutex);
  return state_->samples;
}

std::expected<std::vector<SpeechLanguage>, PlatformError> SimSpeechBackend::supported_languages() {
  std::lock_guard lock(state_->mutex);
  if (state_->languages_error) return std::unexpected(*state_->languages_error);
  return state_->languages;
}
std::expected<std::string, PlatformError> SimSpeechBackend::system_language() {
  std::lock_guard lock(state_->mutex);
  if (state_->languages_error) return std::unexpected(*state_->languages_error);
  return state_->system_language;
}
std::expected<std::unique_ptr<Recogniser>, PlatformError> SimSpeechBackend::create(const std::optional<std::string>& tag) {
  std::lock_guard lock(state_->mutex);
  state_->last_tag = tag;
  if (state_->create_error) return std::unexpected(*state_->create_error);
  const auto id = static_cast<std::uint64_t>(++state_->created);
  ++state_->open;
  state_->current = State::Current{id, nullptr, false};
  return std::make_unique<SimRecogniser>(state_, id);
}

}  // namespace platform::speech
