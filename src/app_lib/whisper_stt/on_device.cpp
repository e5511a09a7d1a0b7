#include "app_lib/whisper_stt/on_device.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <thread>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "app_lib/app_language.hpp"
#include "app_lib/dictation_catalogue/default_engine.hpp"
#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/dictation_spoken_languages/spoken_languages.hpp"
#include "app_lib/mic_capture/capture_lifecycle.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/whisper_live/measures.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::whisper_stt {

namespace dew = dictation_engine_windows;
namespace ws = whisper_stream;

namespace {

constexpr std::string_view kPreparationTarget = "app_lib::whisper_stt::preparation";
constexpr std::string_view kWindDownTarget = "app_lib::whisper_stt::wind_down";
constexpr std::string_view kDefaultTarget = "app_lib::dictation_default";

// Counts a thread of the state from its start to its end.
struct ThreadToken {
  std::shared_ptr<WhisperStt> state;
  explicit ThreadToken(std::shared_ptr<WhisperStt> s) : state(std::move(s)) { state->thread_started(); }
  ThreadToken(const ThreadToken&) = delete;
  ~ThreadToken() { state->thread_ended(); }
};

void emit(WhisperStt& state, std::string_view event, nlohmann::json payload, const std::optional<std::string>& session_id) {
  if (session_id && payload.is_object()) payload["session_id"] = *session_id;
  (void)state.runtime().emit(event, payload);
}

// Events of a dictation reach the page only while it is the engine's current one.
void emit_for_session(WhisperStt& state, const OneShotDictation& d, std::string_view event, nlohmann::json payload) {
  if (d.sequence != state.dictation_seq.load() || d.exit_generation != state.exit_generation.load()) return;
  emit(state, event, std::move(payload), d.session_id);
}

void note_on_device_failure() {
  if (!dictation_default::on_device_failed.exchange(true)) {
    base::log::warn(kDefaultTarget, "dictation: the on-device engine failed; defaulting to Windows dictation");
  }
}

std::optional<Recording> take_recording(const std::shared_ptr<mic_capture::RecordingBuffer>& buffer) {
  auto taken = mic_capture::warmup::take_recording(buffer);
  // A capture that never learnt its rate delivered nothing usable: no recording.
  if (!taken || taken->sample_rate == 0) return std::nullopt;
  return Recording{std::move(taken->samples), taken->sample_rate};
}

// The seconds the recording received, its leading silence left out once speech started.
std::optional<double> captured_seconds(const std::shared_ptr<mic_capture::RecordingBuffer>& buffer) {
  if (!buffer) return std::nullopt;
  std::lock_guard lock(buffer->mutex);
  if (buffer->sample_rate == 0) return std::nullopt;
  const std::uint64_t silent = buffer->speech_started ? buffer->leading_silence : 0;
  const std::uint64_t kept = buffer->samples_received > silent ? buffer->samples_received - silent : 0;
  return static_cast<double>(kept) / buffer->sample_rate;
}

// The system tick, in milliseconds, of the recording's first kept sample.
std::optional<double> recording_start_tick(const std::shared_ptr<mic_capture::RecordingBuffer>& buffer) {
  if (!buffer) return std::nullopt;
  std::lock_guard lock(buffer->mutex);
  if (!buffer->capture_tick_valid) return std::nullopt;
  return buffer->capture_tick;
}

void run_wind_down(std::shared_ptr<WhisperStt> state, OneShotDictation dictation, bool microphone_lost,
                   voice_clock::Instant deadline) {
  ThreadToken token(state);
  struct Slot {
    WhisperStt& s;
    ~Slot() { s.wind_down_in_flight.fetch_sub(1); }
  } slot{*state};
  state->runtime().clock().sleep_for(kWindDownPause);
  const auto captured = captured_seconds(dictation.feed.recording);
  if (captured) base::log::info(kWindDownTarget, "dictation: captured {:.2f}s of audio", *captured);
  const auto start_tick = recording_start_tick(dictation.feed.recording);
  auto recording = take_recording(dictation.feed.recording);
  dictation.feed = mic_capture::LiveFeed();  // closes the capture
  if (!recording) {
    if (microphone_lost) {
      emit_for_session(*state, dictation, "voice-state",
                       {{"state", "error"}, {"code", "audio_route_lost"}, {"message", "The microphone was disconnected while recording."}});
    } else {
      emit_for_session(*state, dictation, "voice-transcript", final_payload({}, 0, std::nullopt));
    }
    return;
  }
  const std::uint32_t rate = recording->sample_rate;
  const std::int64_t duration_ms = static_cast<std::int64_t>(recording->samples.size() * 1000 / rate);
  float peak = 0.0f, first_second_peak = 0.0f;
  for (std::size_t i = 0; i < recording->samples.size(); ++i) {
    const float v = std::fabs(recording->samples[i]);
    if (std::isnan(v)) continue;
    peak = std::max(peak, v);
    if (i < rate) first_second_peak = std::max(first_second_peak, v);
  }
  const bool auto_language = dictation.language == "auto";
  std::expected<ws::WorkerTranscript, std::string> transcript = std::unexpected(std::string());
  if (dictation.stream) transcript = ws::finish_stream(*dictation.stream, state->runtime().clock(), deadline);
  dictation.stream.reset();
  std::string transcriber = "stream";
  std::int64_t speech_ms = duration_ms;
  std::optional<double> segment_offset = start_tick;
  if (!transcript) {
    // The one-shot path transcribes only the span that holds speech.
    transcriber = "recording";
    auto [kept, offset_ms] = trim_to_speech(std::move(recording->samples), rate);
    speech_ms = static_cast<std::int64_t>(kept.size() * 1000 / rate);
    if (segment_offset) *segment_offset += offset_ms;
    const auto recent = auto_language ? state->recent_language.recent(state->runtime().clock().now()) : std::nullopt;
    transcript = transcribe_samples(state, Recording{std::move(kept), rate}, dictation.language, recent, deadline);
  }
  if (!transcript) {
    note_on_device_failure();
    emit_for_session(*state, dictation, "voice-state",
                     {{"state", "error"}, {"code", "transcription_failed"}, {"message", transcript.error()}});
    return;
  }
  if (auto_language) state->recent_language.remember(speech_ms, *transcript, state->runtime().clock().now());
  if (base::log::enabled(base::log::Level::Info, kWindDownTarget)) {
    base::log::info(kWindDownTarget, "dictation: {}ms of audio ({}ms speech) -> {} chars by {} in {}{} (peak {:.3f}, first second {:.3f}){}",
                    duration_ms, speech_ms, base::text::char_count(transcript->text), transcriber,
                    transcript->language.value_or(dictation.language), whisper_live::detection_summary(*transcript), peak,
                    first_second_peak, transcript->dropped ? " dropped=" + *transcript->dropped : std::string());
  }
  const bool blank = transcript->text.find_first_not_of(" \t\r\n") == std::string::npos;
  if (microphone_lost && blank) {
    emit_for_session(*state, dictation, "voice-state",
                     {{"state", "error"}, {"code", "audio_route_lost"}, {"message", "The microphone was disconnected while recording."}});
    return;
  }
  emit_for_session(*state, dictation, "voice-transcript", final_payload(*transcript, duration_ms, segment_offset));
}

std::expected<void, std::string> finish_one_shot(const std::shared_ptr<WhisperStt>& state, std::optional<OneShotDictation> d,
                                                 bool microphone_lost) {
  emit(*state, "voice-state", {{"state", "stopped"}}, std::nullopt);
  if (!d) return {};
  d->stopped->store(true);
  if (d->feed.stop) d->feed.stop->store(true);
  auto in_flight = state->wind_down_in_flight.load();
  while (in_flight < kMaxWindDowns && !state->wind_down_in_flight.compare_exchange_weak(in_flight, in_flight + 1)) {
  }
  if (in_flight >= kMaxWindDowns) {
    emit_for_session(*state, *d, "voice-state",
                     {{"state", "error"}, {"code", "transcription_overloaded"}, {"message", "Local transcription fell behind; restart listening."}});
    return {};
  }
  const auto deadline = state->runtime().clock().now() + kTranscriptionLimit;
  try {
    std::thread(run_wind_down, state, std::move(*d), microphone_lost, deadline).detach();
  } catch (const std::system_error& e) {
    state->wind_down_in_flight.fetch_sub(1);
    base::log::error(kWindDownTarget, "dictation: the wind-down could not start: {}", e.what());
  }
  return {};
}

}  // namespace

WhisperStt::WhisperStt(Options options) : transition_lock(options.transition_lock), options_(std::move(options)) {}
WhisperStt::~WhisperStt() = default;

std::optional<whisper_worker::DictationModel> WhisperStt::active_model() const {
  return options_.active_model ? options_.active_model() : std::nullopt;
}

bool WhisperStt::model_streams(const std::string& id) const { return options_.model_streams && options_.model_streams(id); }

std::filesystem::path WhisperStt::recordings_dir() const {
  if (options_.recordings_dir) return *options_.recordings_dir;
  if (auto run = runtime().env("XDG_RUNTIME_DIR"); run && !run->empty()) return std::filesystem::path(*run) / "korvel-dictation";
  return std::filesystem::temp_directory_path() / ("korvel-dictation-" + std::to_string(::getuid()));
}

std::size_t WhisperStt::threads_running() const {
  std::lock_guard lock(threads_mutex_);
  return threads_;
}
bool WhisperStt::wait_threads_idle(std::chrono::milliseconds bound) const {
  std::unique_lock lock(threads_mutex_);
  return threads_changed_.wait_for(lock, bound, [&] { return threads_ == 0; });
}
bool WhisperStt::wait_threads_idle_advancing(voice_clock::ManualVoiceClock& clock, std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (wait_threads_idle(std::chrono::milliseconds(1))) return true;
    clock.advance(std::chrono::milliseconds(20));
  }
  return false;
}

void WhisperStt::thread_started() {
  std::lock_guard lock(threads_mutex_);
  ++threads_;
}
void WhisperStt::thread_ended() {
  std::lock_guard lock(threads_mutex_);
  --threads_;
  threads_changed_.notify_all();
}

// ---- preparation ----

std::expected<void, std::string> warm_worker(const std::shared_ptr<WhisperStt>& state) {
  std::lock_guard lock(state->preparation_mutex);
  for (;;) {
    if (state->slot.ready) return {};
    auto model = state->active_model();
    if (!model) return std::unexpected(std::string(dew::kNoModel));
    const auto generation = state->worker_generation.load();
    auto reply = request_worker(state->runtime().shared_from_this(), state->slot, *model, {{"kind", "warm"}},
                                state->runtime().clock().now() + kTranscriptionLimit);
    std::expected<void, std::string> outcome;
    if (!reply) {
      outcome = std::unexpected(reply.error());
    } else if (!reply->is_object() || reply->value("ok", nlohmann::json()) != true) {
      outcome = std::unexpected(std::string("the dictation worker failed to warm up"));
    }
    if (state->worker_generation.load() == generation) {
      state->slot.ready = outcome.has_value();
      return outcome;
    }
  }
}

void prepare_on_device_engine(const std::shared_ptr<WhisperStt>& state) {
  if (state->slot.ready || state->warming.exchange(true)) return;
  try {
    std::thread([state] {
      ThreadToken token(state);
      std::expected<void, std::string> warmed;
      try {
        warmed = warm_worker(state);
      } catch (...) {
        // Nothing may leave the thread: an abnormal end is a failed warm-up like any other.
        warmed = std::unexpected(std::string("the warm-up panicked"));
      }
      if (!warmed) {
        base::log::warn(kPreparationTarget, "whisper dictation: warm-up failed: {}", warmed.error());
        note_on_device_failure();
      }
      state->warming = false;
    }).detach();
  } catch (const std::system_error& e) {
    state->warming = false;
    base::log::error(kPreparationTarget, "whisper dictation: the warm-up could not start: {}", e.what());
  }
}

std::expected<void, std::string> switch_worker(const std::shared_ptr<WhisperStt>& state) {
  const auto model = state->active_model();
  const std::string active = model ? model->id : std::string();
  {
    std::unique_lock lock(state->slot.mutex, std::try_to_lock);
    if (lock.owns_lock() && (!state->slot.worker || state->slot.worker->model_id == active)) return {};
  }
  base::log::info(kPreparationTarget, "dictation: switching the worker to {}", active);
  state->worker_generation.fetch_add(1);
  state->slot.ready = false;
  prepare_on_device_engine(state);
  return {};
}

std::expected<void, std::string> release_model_worker(const std::shared_ptr<WhisperStt>& state, std::string_view model_id) {
  std::unique_ptr<whisper_worker::DictationWorker> released;
  {
    std::lock_guard lock(state->slot.mutex);
    if (!state->slot.worker || state->slot.worker->model_id != model_id) return {};
    released = std::move(state->slot.worker);
  }
  kill_worker(std::move(released));
  state->worker_generation.fetch_add(1);
  state->slot.ready = false;
  prepare_on_device_engine(state);
  return {};
}

// ---- one-shot transcription ----

std::vector<std::uint8_t> wav_bytes(const Recording& recording) {
  const auto data = static_cast<std::uint32_t>(recording.samples.size() * 4);
  std::vector<std::uint8_t> out;
  out.reserve(44 + data);
  auto put = [&](const void* p, std::size_t n) {
    out.insert(out.end(), static_cast<const std::uint8_t*>(p), static_cast<const std::uint8_t*>(p) + n);
  };
  auto u32 = [&](std::uint32_t v) { put(&v, 4); };
  auto u16 = [&](std::uint16_t v) { put(&v, 2); };
  put("RIFF", 4), u32(36 + data), put("WAVE", 4), put("fmt ", 4), u32(16), u16(3), u16(1), u32(recording.sample_rate),
      u32(recording.sample_rate * 4), u16(4), u16(32), put("data", 4), u32(data);
  put(recording.samples.data(), recording.samples.size() * 4);
  return out;
}

std::expected<std::filesystem::path, std::string> private_recordings_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("could not write the recording: " + std::string(std::strerror(errno)));
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected("could not write the recording: " + std::string(std::strerror(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected("could not write the recording: " + dir.string() + " is not a private folder of this user");
  }
  return dir;
}

std::expected<void, std::string> write_wav(const std::filesystem::path& path, const Recording& recording) {
  const auto bytes = wav_bytes(recording);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("could not write the recording: " + std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string error = n < 0 ? std::strerror(errno) : "nothing was written";
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected("could not write the recording: " + error);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    const std::string error = std::strerror(errno);
    ::unlink(path.c_str());
    return std::unexpected("could not write the recording: " + error);
  }
  return {};
}

void SpokenLanguageMemory::remember(std::int64_t speech_ms, const ws::WorkerTranscript& result, voice_clock::Instant now) {
  if (speech_ms < kMinSpeechMs || !result.language) return;
  if (result.text.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return;
  std::lock_guard lock(mutex_);
  stored_.emplace(*result.language, now);
}

std::optional<std::string> SpokenLanguageMemory::recent(voice_clock::Instant now) const {
  std::lock_guard lock(mutex_);
  if (!stored_) return std::nullopt;
  if (std::chrono::duration_cast<std::chrono::seconds>(now - stored_->second) >= kRecent) return std::nullopt;
  return stored_->first;
}

std::pair<std::vector<float>, double> trim_to_speech(std::vector<float> samples, std::uint32_t sample_rate) {
  if (sample_rate == 0) return {std::move(samples), 0.0};
  const auto span = whisper_live::speech_span(samples, sample_rate);
  if (!span) return {std::move(samples), 0.0};
  const std::size_t end = std::min(span->second, samples.size());
  samples.erase(samples.begin() + static_cast<std::ptrdiff_t>(end), samples.end());
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(std::min(span->first, end)));
  return {std::move(samples), static_cast<double>(span->first) * 1000.0 / sample_rate};
}

std::vector<std::string> spoken_languages() {
  if (auto set = dictation_spoken_languages::get()) return *set;
  std::vector<std::string> out;
  for (std::string_view candidate : {app_language::current_code(), std::string_view("en")}) {
    auto code = dew::normalize_locale(std::string(candidate));
    if (!code || *code == "auto" || std::find(out.begin(), out.end(), *code) != out.end()) continue;
    out.push_back(*code);
  }
  if (out.empty()) out.emplace_back("en");
  return out;
}

std::expected<ws::WorkerTranscript, std::string> transcribe_samples(const std::shared_ptr<WhisperStt>& state,
                                                                   const Recording& recording, const std::string& language,
                                                                   const std::optional<std::string>& recent_language,
                                                                   voice_clock::Instant deadline) {
  auto model = state->active_model();
  if (!model) return std::unexpected(std::string(dew::kNoModel));
  auto dir = private_recordings_dir(state->recordings_dir());
  if (!dir) return std::unexpected(dir.error());
  static thread_local boost::uuids::random_generator uuids;
  const auto path = *dir / ("korvel-dictation-" + std::to_string(::getpid()) + "-" + boost::uuids::to_string(uuids()) + ".wav");
  if (auto written = write_wav(path, recording); !written) return std::unexpected(written.error());
  const bool keep = state->runtime().env("KORVEL_KEEP_DICTATION_AUDIO").has_value();
  if (keep) base::log::info("app_lib::whisper_stt::transcript", "dictation: keeping recording at {}", path.string());
  nlohmann::json request = {{"kind", "transcribe"}, {"inputPath", path.string()}, {"language", language},
                            {"languages", spoken_languages()},
                            {"recentLanguage", recent_language ? nlohmann::json(*recent_language) : nlohmann::json(nullptr)},
                            {"timed", true}};
  auto reply = request_worker(state->runtime().shared_from_this(), state->slot, *model, request, deadline);
  if (!keep) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  if (!reply) return std::unexpected(reply.error());
  return ws::parse_worker_reply(*reply);
}

nlohmann::json final_payload(const ws::WorkerTranscript& transcript, std::int64_t duration_ms,
                             std::optional<double> start_uptime_ms) {
  nlohmann::json out = {{"kind", "final"}, {"text", transcript.text}, {"duration_ms", duration_ms}};
  const bool blank = transcript.text.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!start_uptime_ms || !std::isfinite(*start_uptime_ms) || *start_uptime_ms < 0 || blank) return out;
  nlohmann::json segments = nlohmann::json::array();
  for (const auto& s : transcript.speech_segments) {
    if (s.start_ms >= static_cast<double>(duration_ms)) continue;
    segments.push_back({{"text", s.text},
                        {"start_uptime_ms", s.start_ms + *start_uptime_ms},
                        {"end_uptime_ms", std::min(s.end_ms, static_cast<double>(duration_ms)) + *start_uptime_ms}});
  }
  if (!segments.empty()) out["speech_segments"] = std::move(segments);
  return out;
}

// ---- the one-shot dictation ----

std::expected<std::string, std::string> start_one_shot(const std::shared_ptr<WhisperStt>& state,
                                                        const std::optional<std::string>& locale,
                                                        const std::optional<std::string>& session_id,
                                                        const mic_capture::InputChoice& device) {
  if (!state->active_model()) return std::unexpected(std::string(dew::kNoModel));
  prepare_on_device_engine(state);
  auto language = dew::normalize_locale(locale);
  if (!language) return std::unexpected(language.error());
  if (state->active.exchange(true)) return std::string(dew::kWhisper);
  std::lock_guard lock(state->one_shot_mutex);
  const auto sequence = state->dictation_seq.fetch_add(1) + 1;
  std::weak_ptr<WhisperStt> weak = state;
  auto on_lost = [weak, sequence] {
    auto s = weak.lock();
    if (!s) return;
    std::optional<OneShotDictation> d;
    {
      std::lock_guard lock(s->one_shot_mutex);
      if (!s->one_shot || s->dictation_seq.load() != sequence) return;
      s->active = false;
      d = std::exchange(s->one_shot, std::nullopt);
    }
    (void)finish_one_shot(s, std::move(d), true);
  };
  OneShotDictation d;
  d.session_id = session_id;
  d.sequence = sequence;
  d.exit_generation = state->exit_generation.load();
  d.language = *language;
  auto recording = std::make_shared<mic_capture::RecordingBuffer>();
  const auto model = state->active_model();
  if (model && state->model_streams(model->id)) {
    auto stopped = d.stopped;
    const auto exit_generation = d.exit_generation;
    d.stream = ws::open_stream(state, [weak, stopped, sequence, exit_generation, session_id](const std::string& text) {
      auto s = weak.lock();
      if (!s || stopped->load()) return;
      if (s->dictation_seq.load() != sequence || s->exit_generation.load() != exit_generation) return;
      emit(*s, "voice-transcript", {{"kind", "partial"}, {"text", text}}, session_id);
    });
    // Every chunk of the capture goes to the stream as well as to the recording.
    auto queue = d.stream->audio;
    auto shared = d.stream->shared;
    recording->live_sink = std::make_shared<std::function<void(std::span<const float>, std::uint32_t)>>(
        [queue, shared](std::span<const float> samples, std::uint32_t rate) {
          ws::push_live_audio(*queue, *shared, samples, rate);
        });
  }
  // A dictation from the page adopts the microphone opened on the voice key press, when it was
  // opened for the same choice and is still alive.
  bool adopted = false;
  std::optional<mic_capture::Instant> press;
  if (session_id) {
    auto& runtime = state->runtime();
    std::optional<voice_runtime::EarlyCapture> waiting;
    {
      std::lock_guard early(runtime.early_capture_mutex);
      auto& record = runtime.early_capture;
      record.expected_device = device;
      record.start_seen = true;
      if (auto p = std::exchange(record.press_time, std::nullopt)) {
        if (runtime.clock().now() - *p <= dictation_early_capture::kAdoptionWindow) press = p;
      }
      waiting = std::exchange(record.waiting, std::nullopt);
    }
    if (waiting && waiting->choice == device && waiting->feed.recording) {
      std::unique_lock notifier(*waiting->notifier_mutex);
      if (!*waiting->end_notifier) {
        *waiting->end_notifier = on_lost;
        notifier.unlock();
        d.feed = std::move(waiting->feed);
        adopted = true;
      }
    }
    waiting.reset();  // one not adopted is closed
  }
  if (adopted) {
    if (d.stream) {
      // The audio heard since the press reaches the stream first, in one push.
      auto& buffer = *d.feed.recording;
      std::lock_guard lock(buffer.mutex);
      if (buffer.speech_started) {
        std::vector<float> pre_roll;
        std::uint64_t skip = buffer.leading_silence;
        for (const auto& c : buffer.chunks) {
          const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(skip, c.size()));
          skip -= from;
          pre_roll.insert(pre_roll.end(), c.begin() + static_cast<std::ptrdiff_t>(from), c.end());
        }
        (*recording->live_sink)(pre_roll, buffer.sample_rate);
      }
      buffer.live_sink = recording->live_sink;
    }
  } else {
    d.feed = windows_voice_session_whisper::open_whisper_capture(state->runtime(), device, mic_capture::CapturePurpose::Recording,
                                                                recording, on_lost);
  }
  if (press) {
    dictation_early_capture::log_press_to_first_audio(*press, adopted, d.feed.recording);
  }
  state->one_shot = std::move(d);
  emit(*state, "voice-state", {{"state", "recording"}}, std::nullopt);
  return std::string(dew::kWhisper);
}

std::expected<void, std::string> wind_down(const std::shared_ptr<WhisperStt>& state) {
  if (!state->active.exchange(false)) return {};
  std::optional<OneShotDictation> d;
  {
    std::lock_guard lock(state->one_shot_mutex);
    d = std::exchange(state->one_shot, std::nullopt);
  }
  return finish_one_shot(state, std::move(d), false);
}

void discard_one_shot(WhisperStt& state) {
  if (!state.active.exchange(false)) return;
  std::optional<OneShotDictation> d;
  {
    std::lock_guard lock(state.one_shot_mutex);
    d = std::exchange(state.one_shot, std::nullopt);
  }
  d.reset();
  base::log::info(kLogTarget, "dictation: discarded a one-shot recording live mode took over");
}

void stop_workers_at_exit(WhisperStt& state) {
  state.slot.ready = false;
  state.exit_generation.fetch_add(1);
  state.active = false;
  {
    std::optional<OneShotDictation> d;
    std::lock_guard lock(state.one_shot_mutex);
    d = std::exchange(state.one_shot, std::nullopt);
  }
  // A transcription in flight holds the worker for up to its time limit; exit does not wait for
  // it: the worker ends with the program (it is started to die with its parent).
  std::unique_lock lock(state.slot.mutex, std::defer_lock);
  for (int tries = 0; tries < 100 && !lock.try_lock(); ++tries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!lock.owns_lock()) {
    base::log::warn(kLogTarget, "dictation: a transcription still holds the worker at exit; leaving it to end with the program");
    return;
  }
  kill_worker(std::move(state.slot.worker));
}

mic_capture::OnLost early_capture_on_lost(std::shared_ptr<std::mutex> notifier_mutex,
                                          std::shared_ptr<std::function<void()>> end_notifier) {
  return [notifier_mutex, end_notifier] {
    std::function<void()> notify;
    {
      std::lock_guard lock(*notifier_mutex);
      if (*end_notifier) notify = *end_notifier;
      else *end_notifier = [] {};  // lost before any dictation adopted it
    }
    if (notify) notify();
  };
}

void open_early_capture(const std::shared_ptr<WhisperStt>& state, mic_capture::Instant press, bool default_engine_is_whisper) {
  auto& runtime = state->runtime();
  auto choice = dictation_early_capture::early_open_choice(runtime, default_engine_is_whisper);
  if (!choice || state->active) return;
  auto notifier_mutex = std::make_shared<std::mutex>();
  auto end_notifier = std::make_shared<std::function<void()>>();
  mic_capture::LiveFeed feed;
  {
    std::unique_lock transition(*state->transition_lock, std::defer_lock);
    if (state->transition_lock) transition.lock();
    feed = windows_voice_session_whisper::open_whisper_capture(runtime, *choice, mic_capture::CapturePurpose::Recording,
                                                               std::make_shared<mic_capture::RecordingBuffer>(),
                                                               early_capture_on_lost(notifier_mutex, end_notifier));
  }
  std::uint64_t id = 0;
  {
    std::lock_guard lock(runtime.early_capture_mutex);
    auto& record = runtime.early_capture;
    if (record.press_time != press || record.waiting) return;  // a later press, or one parked: this one closes
    id = runtime.early_capture_counter.fetch_add(1) + 1;
    voice_runtime::EarlyCapture parked;
    parked.choice = *choice;
    parked.feed = std::move(feed);
    parked.notifier_mutex = notifier_mutex;
    parked.end_notifier = end_notifier;
    parked.id = id;
    record.waiting = std::move(parked);
  }
  try {
    std::thread([keep = runtime.shared_from_this(), id] { dictation_early_capture::expire_early_capture(*keep, id); }).detach();
  } catch (const std::system_error& e) {
    base::log::warn(kLogTarget, "dictation: could not start the adoption timer ({}); closed the microphone", e.what());
    std::optional<voice_runtime::EarlyCapture> dropped;
    std::lock_guard lock(runtime.early_capture_mutex);
    if (runtime.early_capture.waiting && runtime.early_capture.waiting->id == id) dropped.swap(runtime.early_capture.waiting);
  }
}

dew::OnDeviceEngine on_device_engine(const std::shared_ptr<WhisperStt>& state) {
  std::weak_ptr<WhisperStt> weak = state;
  dew::OnDeviceEngine e;
  e.active = [weak] {
    auto s = weak.lock();
    return s && s->active.load();
  };
  e.usable = [weak] {
    auto s = weak.lock();
    if (!s) return false;
    if (s->active) return true;
    if (!s->active_model()) return false;
    prepare_on_device_engine(s);
    return s->slot.ready.load();
  };
  e.start = [weak](const std::optional<std::string>& locale, const std::optional<std::string>& session_id,
                   const mic_capture::InputChoice& device) -> std::expected<std::string, std::string> {
    auto s = weak.lock();
    if (!s) return std::unexpected(std::string("dictation has not been started"));
    return start_one_shot(s, locale, session_id, device);
  };
  e.wind_down = [weak]() -> std::expected<void, std::string> {
    auto s = weak.lock();
    if (!s) return {};
    return wind_down(s);
  };
  e.stop_at_exit = [weak] {
    if (auto s = weak.lock()) stop_workers_at_exit(*s);
  };
  return e;
}

}  // namespace app_lib::whisper_stt
