#include "app_lib/whisper_stt/stream_transcription.hpp"

#include <thread>

#include "app_lib/local_vad_worker/vad_worker.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/whisper_stt/on_device.hpp"
#include "base/log.hpp"

namespace app_lib::whisper_stream {

namespace {

constexpr std::string_view kStreamTarget = "app_lib::whisper_stt::stream";
constexpr auto kTakeWait = std::chrono::milliseconds(100);

std::string stream_line(std::string_view kind, std::uint64_t id) {
  return nlohmann::json({{"kind", kind}, {"stream", id}}).dump() + "\n";
}

void run_stream(std::shared_ptr<AudioQueue> queue, std::shared_ptr<StreamReply> reply, std::uint64_t id,
                std::shared_ptr<StreamShared> shared, std::weak_ptr<whisper_stt::WhisperStt> weak,
                std::shared_ptr<const std::function<void(const std::string&)>> on_partial) {
  struct Closer {
    AudioQueue& q;
    ~Closer() { q.close_receiver(); }
  } closer{*queue};
  auto state = weak.lock();
  if (!state) {
    reply->send(std::string("local dictation has ended"));
    return;
  }
  std::shared_ptr<WorkerInput> input;
  std::shared_ptr<PendingStreams> pending;
  {
    std::lock_guard lock(state->slot.mutex);
    auto model = state->active_model();
    if (!model) {
      reply->send(std::string("No dictation model is installed yet"));
      return;
    }
    auto worker = whisper_stt::ensure_worker(state->runtime(), state->slot, *model);
    if (!worker) {
      reply->send(worker.error());
      return;
    }
    input = (*worker)->input;
    pending = (*worker)->pending;
  }
  auto& clock = state->runtime().clock();
  register_stream(*pending, id, {reply, on_partial});
  if (!write_stream_line(*input, stream_line("stream-start", id))) {
    fail_stream(*pending, id, std::string(kStopsAcceptingAudio));
    return;
  }
  std::optional<StreamChunk> carried;
  for (;;) {
    if (shared->cancel) break;
    bool closed = false;
    std::optional<StreamChunk> next = carried ? std::exchange(carried, std::nullopt) : queue->take(clock, clock.now() + kTakeWait, closed);
    if (!next) {
      if (closed) break;
      continue;
    }
    if (next->end()) {
      if (!write_stream_line(*input, stream_line("stream-end", id))) fail_stream(*pending, id, std::string(kStopsAcceptingAudio));
      return;
    }
    shared->backlog -= next->samples.size();
    const auto rate = next->sample_rate;
    std::vector<float> batch = std::move(next->samples);
    const std::size_t target = static_cast<std::size_t>(rate / 4);
    while (batch.size() < target) {
      bool gone = false;
      auto more = queue->try_take(gone);
      if (!more) break;
      if (more->end() || more->sample_rate != rate) {
        carried = std::move(more);
        break;
      }
      shared->backlog -= more->samples.size();
      batch.insert(batch.end(), more->samples.begin(), more->samples.end());
    }
    const std::string line = nlohmann::json({{"kind", "stream-audio"},
                                             {"pcm", local_vad_worker::encode_pcm(batch)},
                                             {"sampleRate", rate},
                                             {"stream", id}})
                                 .dump() +
                             "\n";
    if (!write_stream_line(*input, line)) {
      fail_stream(*pending, id, std::string(kStopsAcceptingAudio));
      return;
    }
  }
  forget_stream(*pending, id);
  (void)write_stream_line(*input, stream_line("stream-cancel", id));
}

}  // namespace

AudioQueue::Offer AudioQueue::offer(StreamChunk chunk) {
  std::lock_guard lock(mutex_);
  if (receiver_gone_) return Offer::Closed;
  if (chunks_.size() >= kQueueCapacity) return Offer::Full;
  chunks_.push_back(std::move(chunk));
  changed_.notify_all();
  return Offer::Accepted;
}

std::optional<StreamChunk> AudioQueue::take(voice_clock::VoiceClock& clock, voice_clock::Instant until, bool& closed) {
  std::unique_lock lock(mutex_);
  clock.wait_until(lock, changed_, until, [&] { return !chunks_.empty() || sender_gone_; });
  closed = chunks_.empty() && sender_gone_;
  if (chunks_.empty()) return std::nullopt;
  auto c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

std::optional<StreamChunk> AudioQueue::try_take(bool& closed) {
  std::lock_guard lock(mutex_);
  closed = chunks_.empty() && sender_gone_;
  if (chunks_.empty()) return std::nullopt;
  auto c = std::move(chunks_.front());
  chunks_.pop_front();
  return c;
}

void AudioQueue::close_sender() {
  std::lock_guard lock(mutex_);
  sender_gone_ = true;
  changed_.notify_all();
}

void AudioQueue::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  chunks_.clear();
  changed_.notify_all();
}

DictationStream::~DictationStream() {
  if (!audio) return;
  if (!finished && shared) shared->cancel = true;
  audio->close_sender();
}

DictationStream open_stream(const std::shared_ptr<whisper_stt::WhisperStt>& state,
                            std::function<void(const std::string&)> on_partial) {
  DictationStream s;
  s.id = state->runtime().next_stream_id();
  s.audio = std::make_shared<AudioQueue>();
  s.shared = std::make_shared<StreamShared>();
  s.reply = std::make_shared<StreamReply>();
  auto partial = std::make_shared<const std::function<void(const std::string&)>>(std::move(on_partial));
  try {
    std::thread(run_stream, s.audio, s.reply, s.id, s.shared, std::weak_ptr<whisper_stt::WhisperStt>(state), partial).detach();
  } catch (const std::system_error& e) {
    s.reply->send(std::string("start the dictation stream: ") + e.what());
  }
  return s;
}

void push_live_audio(AudioQueue& queue, StreamShared& shared, std::span<const float> samples, std::uint32_t sample_rate) {
  if (samples.empty() || sample_rate == 0) return;
  const auto backlog = shared.backlog.fetch_add(samples.size()) + samples.size();
  if (backlog > static_cast<std::uint64_t>(sample_rate) * kMaxBacklogSeconds) {
    shared.backlog -= samples.size();
    shared.fell_behind = true;
    return;
  }
  switch (queue.offer(StreamChunk{std::vector<float>(samples.begin(), samples.end()), sample_rate})) {
    case AudioQueue::Offer::Accepted:
      return;
    case AudioQueue::Offer::Full:
      shared.backlog -= samples.size();
      shared.fell_behind = true;
      return;
    case AudioQueue::Offer::Closed:
      shared.backlog -= samples.size();
      return;
  }
}

std::expected<WorkerTranscript, std::string> finish_stream(DictationStream& stream, voice_clock::VoiceClock& clock,
                                                           voice_clock::Instant deadline) {
  stream.finished = true;
  const auto until = std::min(deadline, clock.now() + kFinishWait);
  auto fail = [&](std::string error) -> std::expected<WorkerTranscript, std::string> {
    base::log::warn(kStreamTarget, "dictation: the stream failed ({}); transcribing its audio", error);
    return std::unexpected(std::move(error));
  };
  if (stream.shared->fell_behind) {
    stream.shared->cancel = true;
    return fail(std::string(kFellBehind));
  }
  while (stream.audio->offer(StreamChunk{}) == AudioQueue::Offer::Full) {
    if (clock.now() >= until) {
      stream.shared->cancel = true;
      return fail(std::string(kNotInTime));
    }
    clock.sleep_for(std::chrono::milliseconds(5));
  }
  auto answer = stream.reply->take(clock, until);
  if (!answer) {
    stream.shared->cancel = true;
    return fail(std::string(kNotInTime));
  }
  if (auto* error = std::get_if<std::string>(&*answer)) return fail(*error);
  auto transcript = parse_worker_reply(std::get<nlohmann::json>(*answer));
  if (!transcript) return fail(transcript.error());
  return transcript;
}

}  // namespace app_lib::whisper_stream
