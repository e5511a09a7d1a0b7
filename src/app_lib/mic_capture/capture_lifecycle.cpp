#include "app_lib/mic_capture/capture_lifecycle.hpp"

#include <cmath>
#include <thread>

#include "app_lib/local_vad/wake_session.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"

namespace app_lib::mic_capture_lifecycle {

void mark_capture_closed(ClosedState& state) {
  {
    std::lock_guard lock(state.mutex);
    state.closed = true;
  }
  state.cv.notify_all();
}

std::expected<void, std::string> wait_capture_closed(VoiceRuntime& runtime, ClosedState& state,
                                                     std::chrono::steady_clock::duration timeout) {
  auto& clock = runtime.clock();
  const auto deadline = clock.now() + timeout;
  std::unique_lock lock(state.mutex);
  if (state.closed) return {};
  if (timeout <= std::chrono::steady_clock::duration::zero()) {
    return std::unexpected(std::string("Microphone did not close before the handoff deadline."));
  }
  if (clock.wait_until(lock, state.cv, deadline, [&] { return state.closed; })) return {};
  return std::unexpected(std::string("Microphone did not close before the handoff deadline."));
}

void register_capture(VoiceRuntime& runtime, const std::shared_ptr<ClosedState>& state) {
  std::lock_guard lock(runtime.capture_list_mutex);
  std::erase_if(runtime.capture_list, [&](const std::weak_ptr<ClosedState>& entry) {
    auto s = entry.lock();
    if (!s) return true;
    std::lock_guard closed(s->mutex);
    return s->closed;
  });
  runtime.capture_list.push_back(state);
}

std::expected<void, std::string> await_all_captures_closed(VoiceRuntime& runtime) {
  std::vector<std::shared_ptr<ClosedState>> states;
  {
    std::lock_guard lock(runtime.capture_list_mutex);
    for (const auto& entry : runtime.capture_list) {
      if (auto s = entry.lock()) states.push_back(std::move(s));
    }
  }
  const auto deadline = runtime.clock().now() + kHandoffDeadline;
  for (const auto& s : states) {
    const auto now = runtime.clock().now();
    const auto left = deadline > now ? deadline - now : std::chrono::steady_clock::duration::zero();
    if (auto waited = wait_capture_closed(runtime, *s, left); !waited) return waited;
  }
  return {};
}

void release_wake_capture(VoiceRuntime& runtime) {
  voice_runtime::WakeCaptureState taken;
  {
    std::lock_guard lock(runtime.wake_capture_mutex);
    taken = std::exchange(runtime.wake_capture, {});
  }
  if (!taken.capture_id) return;
  if (taken.detector) taken.detector->stop->store(true);
  if (taken.microphone && taken.microphone->stop) {
    taken.microphone->stop->store(true);
    if (taken.microphone->closed_state) {
      (void)wait_capture_closed(runtime, *taken.microphone->closed_state, kWakeReleaseWait);
    }
  }
}

}  // namespace app_lib::mic_capture_lifecycle

namespace app_lib::mic_capture::warmup {

std::optional<WarmupResult> take_recording(const std::shared_ptr<RecordingBuffer>& recording) {
  if (!recording) return std::nullopt;
  auto& r = *recording;
  std::lock_guard lock(r.mutex);
  if (r.sample_rate == 0) return std::nullopt;
  const double warmup_ms = static_cast<double>(r.leading_silence) * 1000.0 / r.sample_rate;
  const std::string first_audio =
      r.first_audio ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*r.first_audio).count())
                    : std::string("none");
  base::log::info(kWarmupTarget, "mic capture: recording warmup_ms={} first_audio_ms={}",
                  static_cast<std::int64_t>(std::llround(warmup_ms)), first_audio);
  r.start.reset();
  r.first_audio.reset();
  const std::uint64_t skip = r.speech_started ? r.leading_silence : 0;
  r.leading_silence = 0;
  r.speech_started = false;
  auto chunks = std::move(r.chunks);
  r.chunks = {};
  WarmupResult out;
  out.sample_rate = r.sample_rate;
  out.samples.reserve(static_cast<std::size_t>(r.samples_received > skip ? r.samples_received - skip : 0));
  std::uint64_t to_skip = skip;
  for (const auto& chunk : chunks) {
    std::size_t from = 0;
    if (to_skip > 0) {
      from = static_cast<std::size_t>(std::min<std::uint64_t>(to_skip, chunk.size()));
      to_skip -= from;
    }
    out.samples.insert(out.samples.end(), chunk.begin() + static_cast<std::ptrdiff_t>(from), chunk.end());
  }
  r.samples_received = 0;
  return out;
}

}  // namespace app_lib::mic_capture::warmup

namespace app_lib::dictation_early_capture {

std::string press_to_first_audio_line(Instant press, bool opened_on_press,
                                      const std::shared_ptr<RecordingBuffer>& recording) {
  std::string value = "none";
  if (recording) {
    std::lock_guard lock(recording->mutex);
    if (recording->start && recording->first_audio) {
      const auto first = *recording->start + *recording->first_audio;
      const auto ms = first > press ? std::chrono::duration_cast<std::chrono::milliseconds>(first - press).count() : 0;
      value = std::to_string(ms);
    }
  }
  return "dictation: hotkey press to first audio sample ms=" + value +
         " mic_opened=" + (opened_on_press ? "on_press" : "on_start");
}

void log_press_to_first_audio(Instant press, bool opened_on_press, const std::shared_ptr<RecordingBuffer>& recording) {
  base::log::info(kTarget, "{}", press_to_first_audio_line(press, opened_on_press, recording));
}

void record_press(VoiceRuntime& runtime, Instant press) {
  std::lock_guard lock(runtime.early_capture_mutex);
  runtime.early_capture.press_time = press;
}

std::optional<InputChoice> early_open_choice(VoiceRuntime& runtime, bool default_engine_is_whisper) {
  std::lock_guard lock(runtime.early_capture_mutex);
  const auto& record = runtime.early_capture;
  if (!record.expected_device) {
    if (default_engine_is_whisper) return InputChoice::automatic();
    return std::nullopt;
  }
  if (record.start_seen) return *record.expected_device;
  return std::nullopt;
}

bool park(VoiceRuntime& runtime, Instant press, InputChoice choice, LiveFeed feed,
          std::shared_ptr<std::function<void()>> end_notifier) {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(runtime.early_capture_mutex);
    auto& record = runtime.early_capture;
    if (record.press_time != press || record.waiting) return false;  // `feed` is dropped: it stops
    id = runtime.early_capture_counter.fetch_add(1) + 1;
    voice_runtime::EarlyCapture parked;
    parked.choice = std::move(choice);
    parked.feed = std::move(feed);
    if (end_notifier) parked.end_notifier = std::move(end_notifier);
    parked.id = id;
    record.waiting = std::move(parked);
  }
  try {
    std::thread([keep = runtime.weak_from_this().lock(), &runtime, id] { expire_early_capture(runtime, id); }).detach();
  } catch (const std::system_error& e) {
    // Without its timer the capture would stay open until a start or stop: close it now.
    base::log::warn(kTarget, "dictation: could not start the adoption timer ({}); closed the microphone", e.what());
    std::optional<voice_runtime::EarlyCapture> dropped;
    std::lock_guard lock(runtime.early_capture_mutex);
    if (runtime.early_capture.waiting && runtime.early_capture.waiting->id == id) {
      dropped.swap(runtime.early_capture.waiting);
    }
  }
  return true;
}

Adoption adopt(VoiceRuntime& runtime, const InputChoice& requested) {
  Adoption out;
  std::optional<voice_runtime::EarlyCapture> waiting;
  {
    std::lock_guard lock(runtime.early_capture_mutex);
    auto& record = runtime.early_capture;
    record.expected_device = requested;
    record.start_seen = true;
    if (auto press = std::exchange(record.press_time, std::nullopt)) {
      if (runtime.clock().now() - *press <= kAdoptionWindow) out.press_time = press;
    }
    waiting.swap(record.waiting);
  }
  if (waiting && waiting->choice == requested) {
    out.feed = std::move(waiting->feed);
    out.end_notifier = waiting->end_notifier;
  }
  return out;  // a capture opened with another choice is dropped here, which stops it
}

void reset_after_other_engine(VoiceRuntime& runtime, bool chose_other_engine) {
  std::optional<voice_runtime::EarlyCapture> dropped;
  std::lock_guard lock(runtime.early_capture_mutex);
  auto& record = runtime.early_capture;
  if (chose_other_engine) {
    record.expected_device = InputChoice::automatic();
    record.start_seen = false;
    record.press_time.reset();
  }
  dropped.swap(record.waiting);
}

void release(VoiceRuntime& runtime) {
  std::optional<voice_runtime::EarlyCapture> dropped;
  std::lock_guard lock(runtime.early_capture_mutex);
  dropped.swap(runtime.early_capture.waiting);
}

void expire_early_capture(VoiceRuntime& runtime, std::uint64_t id) {
  runtime.clock().sleep_for(kAdoptionWindow);
  bool expired = false;
  {
    std::optional<voice_runtime::EarlyCapture> dropped;
    std::lock_guard lock(runtime.early_capture_mutex);
    auto& record = runtime.early_capture;
    if (record.waiting && record.waiting->id == id) {
      record.press_time.reset();
      dropped.swap(record.waiting);
      expired = true;
    }
  }
  if (expired) base::log::info(kTarget, "dictation: no start adopted the microphone opened on the press; closed it");
}

}  // namespace app_lib::dictation_early_capture
