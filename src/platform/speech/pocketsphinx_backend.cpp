// The system speech recogniser on pocketsphinx. The library is loaded at the first use; its
// decoder is driven by one decode thread per recogniser, fed from a queue that the capture fills.
// A phrase ends where the decoder's voice detector hears silence after speech: its text is the
// result, and decoding goes on with the next phrase.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "platform/shared_library.hpp"
#include "platform/speech/speech_backend.hpp"

namespace platform::speech {

namespace {

constexpr std::string_view kLog = "platform::speech";

// The decoder's C interface, opaque handles only.
struct Decoder;
struct Config;
struct Api {
  const void* (*ps_args)() = nullptr;
  Decoder* (*ps_init)(Config*) = nullptr;
  int (*ps_free)(Decoder*) = nullptr;
  int (*ps_start_utt)(Decoder*) = nullptr;
  int (*ps_process_raw)(Decoder*, const std::int16_t*, std::size_t, int, int) = nullptr;
  int (*ps_end_utt)(Decoder*) = nullptr;
  const char* (*ps_get_hyp)(Decoder*, std::int32_t*) = nullptr;
  std::uint8_t (*ps_get_in_speech)(Decoder*) = nullptr;
  Config* (*cmd_ln_init)(Config*, const void*, std::int32_t, ...) = nullptr;
  int (*cmd_ln_free_r)(Config*) = nullptr;
};

std::expected<const Api*, std::string> api() {
  static const std::expected<Api, std::string> loaded = []() -> std::expected<Api, std::string> {
    auto lib = SharedLibrary::open("libpocketsphinx.so.3", "the system speech recogniser", "libpocketsphinx3");
    if (!lib) return std::unexpected(lib.error());
    Api a;
    for (auto r : {lib->bind(a.ps_args, "ps_args"), lib->bind(a.ps_init, "ps_init"), lib->bind(a.ps_free, "ps_free"),
                   lib->bind(a.ps_start_utt, "ps_start_utt"), lib->bind(a.ps_process_raw, "ps_process_raw"),
                   lib->bind(a.ps_end_utt, "ps_end_utt"), lib->bind(a.ps_get_hyp, "ps_get_hyp"),
                   lib->bind(a.ps_get_in_speech, "ps_get_in_speech"), lib->bind(a.cmd_ln_init, "cmd_ln_init"),
                   lib->bind(a.cmd_ln_free_r, "cmd_ln_free_r")}) {
      if (!r) return std::unexpected(r.error());
    }
    return a;
  }();
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

// A decoder with its configuration; freed together.
struct DecoderHandle {
  const Api* api = nullptr;
  Config* config = nullptr;
  Decoder* decoder = nullptr;
  DecoderHandle() = default;
  DecoderHandle(const DecoderHandle&) = delete;
  DecoderHandle& operator=(const DecoderHandle&) = delete;
  ~DecoderHandle() {
    if (decoder != nullptr) api->ps_free(decoder);
    if (config != nullptr) api->cmd_ln_free_r(config);
  }
};

std::expected<std::unique_ptr<DecoderHandle>, std::string> open_decoder(const std::string& model_dir) {
  auto a = api();
  if (!a) return std::unexpected(a.error());
  const std::filesystem::path dir(model_dir);
  const auto hmm = (dir / "en-us").string();
  const auto lm = (dir / "en-us.lm.bin").string();
  const auto dict = (dir / "cmudict-en-us.dict").string();
  for (const auto& p : {hmm, lm, dict}) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec)) {
      return std::unexpected("the speech model is not installed (install pocketsphinx-en-us): " + p + " is missing");
    }
  }
  auto handle = std::make_unique<DecoderHandle>();
  handle->api = *a;
  handle->config = (*a)->cmd_ln_init(nullptr, (*a)->ps_args(), 1, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                     dict.c_str(), "-logfn", "/dev/null", static_cast<const char*>(nullptr));
  if (handle->config == nullptr) return std::unexpected(std::string("the speech recogniser refused its configuration"));
  handle->decoder = (*a)->ps_init(handle->config);
  if (handle->decoder == nullptr) return std::unexpected(std::string("the speech recogniser could not load its model"));
  return handle;
}

std::string hypothesis(const DecoderHandle& d) {
  std::int32_t score = 0;
  const char* text = d.api->ps_get_hyp(d.decoder, &score);
  return text == nullptr ? std::string() : std::string(text);
}

class PocketsphinxRecogniser final : public Recogniser {
 public:
  explicit PocketsphinxRecogniser(std::unique_ptr<DecoderHandle> decoder) : decoder_(std::move(decoder)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PocketsphinxRecogniser() override { close(); }

  void set_handlers(RecogniserHandlers handlers) override {
    std::lock_guard lock(mutex_);
    handlers_ = std::make_shared<RecogniserHandlers>(std::move(handlers));
  }
  std::expected<std::int32_t, PlatformError> compile() override { return 0; }

  std::expected<void, PlatformError> start() override {
    std::lock_guard lock(mutex_);
    if (quit_) return std::unexpected(PlatformError{0x80004005, "the recogniser is closed"});
    if (running_) return {};
    queue_.clear();
    start_pending_ = true;
    running_ = true;
    changed_.notify_all();
    return {};
  }

  std::expected<void, PlatformError> stop() override {
    std::unique_lock lock(mutex_);
    if (!running_) return {};
    running_ = false;
    stop_pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !stop_pending_ || quit_; });
    return {};
  }

  void accept_audio(std::span<const std::int16_t> samples) override {
    if (samples.empty()) return;
    std::lock_guard lock(mutex_);
    if (!running_) return;
    queue_.emplace_back(samples.begin(), samples.end());
    changed_.notify_all();
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      if (quit_) return;
      quit_ = true;
      handlers_.reset();
      changed_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void emit_hypothesis(const std::shared_ptr<RecogniserHandlers>& h, const std::string& text) {
    if (h && h->on_hypothesis) h->on_hypothesis(text);
  }
  void emit_result(const std::shared_ptr<RecogniserHandlers>& h, const std::string& text) {
    if (h && h->on_result) h->on_result(text, false);
  }

  void run() {
    const Api& a = *decoder_->api;
    Decoder* d = decoder_->decoder;
    bool in_utterance = false;
    bool heard_speech = false;
    std::string last;
    auto end_phrase = [&](const std::shared_ptr<RecogniserHandlers>& h, bool restart) {
      if (in_utterance) {
        a.ps_end_utt(d);
        const std::string text = hypothesis(*decoder_);
        if (!text.empty()) emit_result(h, text);
      }
      in_utterance = false;
      heard_speech = false;
      last.clear();
      if (restart && a.ps_start_utt(d) == 0) in_utterance = true;
    };
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [&] { return quit_ || start_pending_ || stop_pending_ || !queue_.empty(); });
      if (quit_) break;
      auto h = handlers_;
      if (start_pending_) {
        start_pending_ = false;
        lock.unlock();
        end_phrase(nullptr, true);
        lock.lock();
        continue;
      }
      if (!queue_.empty()) {
        auto chunk = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        if (in_utterance) {
          a.ps_process_raw(d, chunk.data(), chunk.size(), 0, 0);
          const bool speech = a.ps_get_in_speech(d) != 0;
          if (speech) heard_speech = true;
          const std::string text = hypothesis(*decoder_);
          if (!text.empty() && text != last) {
            last = text;
            emit_hypothesis(h, text);
          }
          if (heard_speech && !speech) end_phrase(h, true);
        }
        lock.lock();
        continue;
      }
      if (stop_pending_) {
        lock.unlock();
        end_phrase(h, false);
        lock.lock();
        stop_pending_ = false;
        changed_.notify_all();
      }
    }
    lock.unlock();
    if (in_utterance) a.ps_end_utt(d);
  }

  std::unique_ptr<DecoderHandle> decoder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::int16_t>> queue_;
  std::shared_ptr<RecogniserHandlers> handlers_;
  bool running_ = false;
  bool start_pending_ = false;
  bool stop_pending_ = false;
  bool quit_ = false;
  std::thread thread_;
};

class PocketsphinxBackend final : public SpeechBackend {
 public:
  explicit PocketsphinxBackend(std::string model_dir) : model_dir_(std::move(model_dir)) {}
  std::expected<std::vector<SpeechLanguage>, PlatformError> supported_languages() override {
    return std::vector<SpeechLanguage>{{"en-US", "English (United States)"}};
  }
  std::expected<std::string, PlatformError> system_language() override { return std::string("en-US"); }
  std::expected<std::unique_ptr<Recogniser>, PlatformError> create(const std::optional<std::string>& tag) override {
    if (tag && *tag != "en-US") return std::unexpected(PlatformError{0x80070057, "no speech model for " + *tag});
    auto decoder = open_decoder(model_dir_);
    if (!decoder) {
      base::log::warn(kLog, "speech: {}", decoder.error());
      return std::unexpected(PlatformError{0x80004005, decoder.error()});
    }
    return std::make_unique<PocketsphinxRecogniser>(std::move(*decoder));
  }

 private:
  std::string model_dir_;
};

}  // namespace

std::shared_ptr<SpeechBackend> pocketsphinx_backend(std::string model_dir) {
  return std::make_shared<PocketsphinxBackend>(std::move(model_dir));
}

std::expected<std::string, std::string> pocketsphinx_decode(std::span<const std::int16_t> samples,
                                                            const std::string& model_dir) {
  auto decoder = open_decoder(model_dir);
  if (!decoder) return std::unexpected(decoder.error());
  const Api& a = *(*decoder)->api;
  Decoder* d = (*decoder)->decoder;
  if (a.ps_start_utt(d) != 0) return std::unexpected(std::string("the speech recogniser could not start"));
  a.ps_process_raw(d, samples.data(), samples.size(), 0, 1);
  a.ps_end_utt(d);
  return hypothesis(**decoder);
}

}  // namespace platform::speech
