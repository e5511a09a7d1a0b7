// The live segment transcription: committed segments are queued for the "whisper-live" thread
// under the shared limit of on-device transcriptions in flight, judged (missing, no speech, the
// computer's own media), transcribed from their stream or in one go, and each outcome becomes the
// segment's "voice-transcript" or a "voice-state" error; the last segment of a stopped capture is
// followed by "voice-state" "stopped".
#include <condition_variable>
#include <deque>
#include <thread>

#include "app_lib/voice_runtime.hpp"
#include "app_lib/windows_voice_session/session.hpp"
#include "base/log.hpp"

namespace app_lib::windows_voice_session {

namespace wl = whisper_live;
namespace ws = whisper_stream;

namespace {

constexpr std::string_view kLiveTarget = "app_lib::whisper_stt::live";
constexpr std::string_view kDefaultTarget = "app_lib::dictation_default";
constexpr std::string_view kQueueNotRunning = "the live transcription queue is not running";
constexpr std::string_view kOverloadedMessage = "Local transcription fell behind; restart listening.";
constexpr std::size_t kMaxInFlight = 4;

struct ResultSink {
  std::string capture_id;
  std::uint64_t segment_id = 0;
  bool last = false;
};

struct Transcript {
  nlohmann::json payload;
};
struct Failed {
  std::string message;
};
struct Overloaded {};
struct EmptyFinal {};
using LiveResult = std::variant<Transcript, Failed, Overloaded, EmptyFinal>;

// One in-flight place, given back when the job is done.
class InFlightSlot {
 public:
  explicit InFlightSlot(std::atomic<std::size_t>* counter) : counter_(counter) {}
  InFlightSlot(InFlightSlot&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  InFlightSlot& operator=(InFlightSlot&&) = delete;
  ~InFlightSlot() {
    if (counter_) counter_->fetch_sub(1);
  }

 private:
  std::atomic<std::size_t>* counter_;
};

std::optional<InFlightSlot> take_slot(std::atomic<std::size_t>& counter) {
  auto now = counter.load();
  do {
    if (now >= kMaxInFlight) return std::nullopt;
  } while (!counter.compare_exchange_weak(now, now + 1));
  return InFlightSlot(&counter);
}

struct LiveJob {
  live_segment_audio::TakenSegment segment;
  std::shared_ptr<wl::LiveOptions> options;
  ResultSink sink;
  InFlightSlot slot;
};

}  // namespace

struct LiveQueue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<LiveJob> jobs;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::size_t running = 0;
};

namespace {

nlohmann::json error_state_payload(std::string_view code, std::string_view message) {
  return {{"state", "error"}, {"code", code}, {"message", message}};
}

struct LogRecord {
  std::uint64_t segment_id = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t speech_ms = 0;
  std::string by = "recording";
  std::string language;
  bool echo_cancelled = false;
  bool truncated = false;
  const live_segment_audio::SegmentAudio* audio = nullptr;
  wl::EchoEvidence evidence;
};

std::string format_segment_log(const LogRecord& r, std::uint64_t wait_ms, std::optional<std::uint64_t> transcribe_ms,
                               const ws::WorkerTranscript* result, std::string_view word) {
  std::string vad = "vad_peak=- vad_mean=- vad_starts=-";
  if (r.audio && r.audio->vad_frames > 0) {
    vad = fmt::format("vad_peak={:.2f} vad_mean={:.2f} vad_starts={}", r.audio->vad_peak,
                      r.audio->vad_sum / r.audio->vad_frames, r.audio->vad_starts);
  }
  const std::string language = result && result->language ? *result->language : r.language;
  return fmt::format(
      "live whisper segment segment={} duration_ms={} speech_ms={} wait_ms={} transcribe_ms={} by={} language={}{} "
      "echo_cancelled={} truncated={} {} {} result={}",
      r.segment_id, r.duration_ms, r.speech_ms, wait_ms, transcribe_ms.value_or(0), r.by, language, result ? wl::detection_summary(*result) : std::string(),
      r.echo_cancelled ? "yes" : "no", r.truncated ? "yes" : "no", vad, wl::format_echo_evidence(r.evidence), word);
}

void handle_live_result(HandsFree& hands_free, const ResultSink& sink, LiveResult result) {
  std::string event;
  nlohmann::json payload;
  std::visit(
      [&](auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, Transcript>) {
          event = "voice-transcript";
          payload = std::move(r.payload);
          drop_media_phrase(hands_free, payload, sink.segment_id);
        } else if constexpr (std::is_same_v<T, Failed>) {
          event = "voice-state";
          payload = error_state_payload("transcription_failed", r.message);
        } else if constexpr (std::is_same_v<T, Overloaded>) {
          event = "voice-state";
          payload = error_state_payload("transcription_overloaded", kOverloadedMessage);
        } else {
          event = "voice-transcript";
          payload = {{"kind", "final"}, {"text", ""}, {"duration_ms", 0}};
        }
      },
      result);
  bool send = false;
  {
    std::lock_guard lock(hands_free.mutex);
    if (hands_free.session && hands_free.session->capture_id == sink.capture_id) {
      auto& owed = hands_free.session->finalizing_segment_ids;
      auto it = std::find(owed.begin(), owed.end(), sink.segment_id);
      if (it != owed.end()) {
        owed.erase(it);
        merge_envelope(payload, voice_event_envelope(*hands_free.session, VoiceEventKind::State));
        if (payload.value("state", std::string()) != "error") payload["segment_id"] = sink.segment_id;
        send = true;
      }
    }
  }
  if (send) (void)hands_free.runtime().emit(event, payload);
  if (sink.last) emit_stopped(hands_free, sink.capture_id);
}

void append_log(HandsFree& hands_free, const std::string& line) {
  if (hands_free.parts().live_log) hands_free.runtime().debug_append("voice", line);
}

std::expected<ws::WorkerTranscript, std::string> transcribe(HandsFree& hands_free, const whisper_stt::Recording& recording,
                                                            const std::string& language, const std::optional<std::string>& recent,
                                                            voice_clock::Instant deadline) {
  if (hands_free.parts().transcribe) return hands_free.parts().transcribe(recording, language, recent, deadline);
  if (!hands_free.parts().whisper) return std::unexpected(std::string("the on-device engine is not available"));
  return whisper_stt::transcribe_samples(hands_free.parts().whisper, recording, language, recent, deadline);
}

void note_failure(HandsFree& hands_free) {
  auto* flag = &hands_free.runtime().on_device_failure;
  if (!flag->exchange(true)) {
    base::log::warn(kDefaultTarget, "dictation: the on-device engine failed; defaulting to Windows dictation");
  }
}

void run_job(HandsFree& hands_free, LiveJob& job) {
  auto& clock = hands_free.runtime().clock();
  const auto start = clock.now();
  const auto handed = job.segment.mark;
  const auto wait_ms = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(start - handed).count()));
  const auto deadline = handed + whisper_stt::kTranscriptionLimit;
  LogRecord record;
  record.segment_id = job.sink.segment_id;
  record.language = job.options->language;
  if (!job.segment.audio) {
    append_log(hands_free, format_segment_log(record, wait_ms, std::nullopt, nullptr, "missing"));
    handle_live_result(hands_free, job.sink, EmptyFinal{});
    return;
  }
  auto& audio = *job.segment.audio;
  record.audio = &audio;
  const std::uint32_t rate = audio.sample_rate == 0 ? live_segment_audio::kSampleRate : audio.sample_rate;
  record.duration_ms = audio.total_samples * 1000 / rate;
  record.echo_cancelled = audio.frames_seen > 0 && audio.unclean_frames == 0;
  record.truncated = audio.overflowed;
  std::string_view refused;
  std::uint64_t cut = 0;
  if (audio.frames_seen > 0 && audio.frames_seen <= audio.vad_answers && !audio.had_speech) {
    refused = "no_speech";
  } else {
    cut = wl::long_silence_cut(audio.frames, rate);
    std::vector<live_segment_audio::SegmentFrame> evidence_frames;
    for (const auto& f : audio.frames) {
      if (f.sample_offset >= cut && f.has_levels) evidence_frames.push_back(f);
    }
    record.evidence = wl::measure_echo_evidence(evidence_frames, audio.echo_coupling,
                                                [&] { return hands_free.sound_elsewhere().playing(clock.now()); });
    if (record.evidence.media_playing && record.evidence.kind == wl::EvidenceKind::WithMargin &&
        record.evidence.margin_db < wl::kMediaMarginDb) {
      refused = "media_dominated";
    }
  }
  if (!refused.empty()) {
    if (audio.feed && !audio.feed->finished && audio.feed->shared) audio.feed->shared->cancel = true;
    audio.feed.reset();
    append_log(hands_free, format_segment_log(record, wait_ms, std::nullopt, nullptr, refused));
    auto payload = whisper_stt::final_payload({}, static_cast<std::int64_t>(record.duration_ms), std::nullopt);
    payload["echo_cancelled"] = record.echo_cancelled;
    handle_live_result(hands_free, job.sink, Transcript{std::move(payload)});
    return;
  }
  std::expected<ws::WorkerTranscript, std::string> result = std::unexpected(std::string());
  std::optional<double> segment_offset;
  if (audio.feed) {
    result = ws::finish_stream(*audio.feed, clock, deadline);
    audio.feed.reset();
    if (result) {
      record.by = "stream";
      record.speech_ms = record.duration_ms;
      segment_offset = audio.start_ms;
    }
  }
  if (!result) {
    auto samples = audio.samples();
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(cut, samples.size())));
    std::size_t trim = 0;
    if (auto span = wl::speech_span(samples, rate)) {
      trim = span->first;
      const std::size_t end = std::min(span->second, samples.size());
      samples = std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(trim), samples.begin() + static_cast<std::ptrdiff_t>(end));
    }
    const double offset_ms = static_cast<double>(trim + cut) * 1000.0 / rate;
    std::optional<std::string> recent;
    if (job.options->language == "auto") recent = wl::recent_language(job.options->memory, clock.now());
    const std::size_t kept = samples.size();
    result = transcribe(hands_free, whisper_stt::Recording{std::move(samples), rate}, job.options->language, recent, deadline);
    record.by = "recording";
    record.speech_ms = kept * 1000 / rate;
    if (audio.start_ms) segment_offset = *audio.start_ms + offset_ms;
  }
  const auto elapsed = [&] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count());
  };
  if (!result) {
    note_failure(hands_free);
    append_log(hands_free, format_segment_log(record, wait_ms, elapsed(), nullptr, "failed"));
    handle_live_result(hands_free, job.sink, Failed{result.error()});
    return;
  }
  if (job.options->language == "auto") wl::remember_language(job.options->memory, record.speech_ms, *result, clock.now());
  auto payload = whisper_stt::final_payload(*result, static_cast<std::int64_t>(record.speech_ms), segment_offset);
  payload["echo_cancelled"] = record.echo_cancelled;
  handle_live_result(hands_free, job.sink, Transcript{std::move(payload)});
  if (record.evidence.reference_silent) record.evidence.reference_blind = hands_free.sound_elsewhere().playing(clock.now());
  std::string word;
  if (result->dropped) word = "dropped_" + *result->dropped;
  else word = result->text.find_first_not_of(" \t\r\n") == std::string::npos ? "empty" : "ok";
  append_log(hands_free, format_segment_log(record, wait_ms, elapsed(), &*result, word));
}

void run_live_dictation(std::weak_ptr<HandsFree> weak, std::shared_ptr<LiveQueue> queue) {
  for (;;) {
    std::optional<LiveJob> job;
    {
      std::unique_lock lock(queue->mutex);
      queue->changed.wait(lock, [&] { return !queue->jobs.empty() || queue->sender_gone; });
      if (queue->jobs.empty()) break;
      job.emplace(std::move(queue->jobs.front()));
      queue->jobs.pop_front();
      ++queue->running;
    }
    if (auto hands_free = weak.lock()) {
      run_job(*hands_free, *job);
    }
    job.reset();  // gives the in-flight place back
    std::lock_guard lock(queue->mutex);
    --queue->running;
    queue->changed.notify_all();
    if (weak.expired()) break;
  }
  std::lock_guard lock(queue->mutex);
  queue->receiver_gone = true;
  queue->jobs.clear();
  queue->changed.notify_all();
}

}  // namespace

void emit_stopped(HandsFree& hands_free, const std::string& capture_id) {
  nlohmann::json payload = {{"state", "stopped"}};
  {
    std::lock_guard lock(hands_free.mutex);
    if (!hands_free.session || hands_free.session->capture_id != capture_id) return;
    merge_envelope(payload, voice_event_envelope(*hands_free.session, VoiceEventKind::State));
  }
  (void)hands_free.runtime().emit("voice-state", payload);
}

void drop_media_phrase(HandsFree& hands_free, nlohmann::json& payload, std::uint64_t segment_id) {
  const std::string text = payload.contains("text") && payload["text"].is_string() ? payload["text"].get<std::string>() : "";
  auto duration = payload.find("duration_ms");
  if (duration == payload.end() || !duration->is_number_integer()) return;
  const std::int64_t ms = duration->get<std::int64_t>();
  if (ms > 2499 || !wl::is_media_phrase(text) || !hands_free.sound_elsewhere().playing(hands_free.runtime().clock().now())) return;
  payload["text"] = "";
  payload.erase("speech_segments");
  hands_free.runtime().debug_append("voice",
                                    fmt::format("live whisper segment segment={} speech_ms={} dropped=media_phrase", segment_id, ms));
}

void feed_live_audio(const std::shared_ptr<HandsFree>& hands_free, LiveBatch batch) {
  if (batch.segments.empty() && batch.final) {
    emit_stopped(*hands_free, batch.capture_id);
    return;
  }
  for (std::size_t i = 0; i < batch.segments.size(); ++i) {
    auto& segment = batch.segments[i];
    ResultSink sink{batch.capture_id, segment.segment_id, batch.final && i + 1 == batch.segments.size()};
    auto slot = take_slot(hands_free->in_flight());
    if (!slot) {
      LogRecord record;
      record.segment_id = segment.segment_id;
      record.language = batch.options->language;
      append_log(*hands_free, format_segment_log(record, 0, std::nullopt, nullptr, "overloaded"));
      handle_live_result(*hands_free, sink, Overloaded{});
      continue;
    }
    std::shared_ptr<LiveQueue> queue;
    {
      std::lock_guard lock(hands_free->live_mutex);
      if (!hands_free->live_queue) {
        hands_free->live_queue = std::make_shared<LiveQueue>();
        try {
          std::thread thread(run_live_dictation, std::weak_ptr<HandsFree>(hands_free), hands_free->live_queue);
          pthread_setname_np(thread.native_handle(), "whisper-live");
          thread.detach();
        } catch (const std::system_error& e) {
          base::log::warn(kLiveTarget, "whisper dictation: live queue did not start: {}", e.what());
          hands_free->live_queue->receiver_gone = true;
        }
      }
      queue = hands_free->live_queue;
    }
    bool sent = false;
    {
      std::lock_guard lock(queue->mutex);
      if (!queue->receiver_gone) {
        queue->jobs.push_back(LiveJob{std::move(segment), batch.options, sink, std::move(*slot)});
        sent = true;
      }
    }
    if (sent) {
      queue->changed.notify_all();
      continue;
    }
    slot.reset();
    handle_live_result(*hands_free, sink, Failed{std::string(kQueueNotRunning)});
  }
}

// The live thread ends once its queue is closed (when the hands-free side goes).
void close_live_queue(HandsFree& hands_free) {
  std::lock_guard lock(hands_free.live_mutex);
  if (!hands_free.live_queue) return;
  {
    std::lock_guard queue_lock(hands_free.live_queue->mutex);
    hands_free.live_queue->sender_gone = true;
  }
  hands_free.live_queue->changed.notify_all();
}

bool live_idle(HandsFree& hands_free) {
  std::shared_ptr<LiveQueue> queue;
  {
    std::lock_guard lock(hands_free.live_mutex);
    queue = hands_free.live_queue;
  }
  if (!queue) return true;
  std::lock_guard lock(queue->mutex);
  return queue->jobs.empty() && queue->running == 0;
}

}  // namespace app_lib::windows_voice_session
