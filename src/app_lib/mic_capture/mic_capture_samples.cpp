// The data callbacks: one buffer becomes a mono chunk of the first channel, adds to the level,
// goes to the sink and is appended to the recording under its 600-second cap.
#include <algorithm>
#include <cmath>

#include "app_lib/mic_capture/mic_capture.hpp"
#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"

namespace app_lib::mic_capture_samples {

namespace {

using Ms = std::chrono::duration<double, std::milli>;

template <class T, class Convert>
void on_buffer(CallbackState& s, std::span<const T> data, Instant callback, Instant capture, Convert convert) {
  if (s.stop && s.stop->load()) return;
  auto& clock = s.runtime->clock();
  bool tick_valid = false;
  double tick = 0.0;
  if (s.recording) {
    const double lag = Ms(callback - capture).count();
    const double value = static_cast<double>(clock.tick_ms()) - lag;
    if (callback >= capture && std::isfinite(value) && value >= 0.0) {
      tick_valid = true;
      tick = value;
    }
  }
  const std::size_t c = std::max<std::size_t>(s.channels, 1);
  const bool collect = s.recording || s.sink;
  std::vector<float> chunk;
  if (collect) chunk.reserve((data.size() + c - 1) / c);
  double sum = 0.0;
  std::uint64_t frames = 0;
  for (std::size_t i = 0; i < data.size(); i += c) {
    const float v = convert(data[i]);
    sum += static_cast<double>(v) * static_cast<double>(v);
    ++frames;
    if (collect) chunk.push_back(v);
  }
  if (frames > 0 && s.level) {
    std::lock_guard lock(s.level->mutex);
    s.level->sum_squares += sum;
    s.level->frames += frames;
  }
  if (s.sink && *s.sink) (*s.sink)(chunk, s.sample_rate);
  if (s.recording) {
    auto& r = *s.recording;
    std::lock_guard lock(r.mutex);
    if (r.samples_received < s.recording_cap) {
      const std::uint64_t room = s.recording_cap - r.samples_received;
      if (chunk.size() > room) chunk.resize(static_cast<std::size_t>(room));
      if (r.samples_received == 0) {
        r.capture_tick_valid = tick_valid;
        r.capture_tick = tick;
      }
      if (!r.speech_started) {
        auto loud = std::find_if(chunk.begin(), chunk.end(), [](float v) { return std::fabs(v) >= kSpeechThreshold; });
        if (loud == chunk.end()) {
          r.leading_silence += chunk.size();
        } else {
          const auto j = static_cast<std::size_t>(loud - chunk.begin());
          r.leading_silence += j;
          r.speech_started = true;
          if (r.start) r.first_audio = clock.now() - *r.start;
          r.capture_tick = tick + (s.sample_rate ? static_cast<double>(j) * 1000.0 / s.sample_rate : 0.0);
          if (r.live_sink && *r.live_sink) {
            (*r.live_sink)(std::span<const float>(chunk).subspan(j), s.sample_rate);
          }
        }
      } else if (r.live_sink && *r.live_sink) {
        (*r.live_sink)(chunk, s.sample_rate);
      }
      r.samples_received += chunk.size();
      r.chunks.push_back(std::move(chunk));
    } else if (!r.cap_warned) {
      r.cap_warned = true;
      base::log::warn(kSamplesTarget, "mic capture: recording hit the {}s cap;{:26}further audio is discarded",
                      kRecordingCapSeconds, "");
    }
  }
  if (!data.empty() && s.heartbeat) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - s.start).count();
    s.heartbeat->store(static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)) + 1);
  }
}

}  // namespace

float convert_f32(float v) { return std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f); }
float convert_i16(std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); }
float convert_u16(std::uint16_t v) { return static_cast<float>((static_cast<double>(v) - 32767.5) / 32767.5); }

void on_input_data(CallbackState& state, std::span<const float> data, Instant callback, Instant capture) {
  on_buffer(state, data, callback, capture, convert_f32);
}
void on_input_data_i16(CallbackState& state, std::span<const std::int16_t> data, Instant callback, Instant capture) {
  on_buffer(state, data, callback, capture, convert_i16);
}
void on_input_data_u16(CallbackState& state, std::span<const std::uint16_t> data, Instant callback, Instant capture) {
  on_buffer(state, data, callback, capture, convert_u16);
}

void on_loopback_data(LoopbackState& state, std::span<const float> data, Instant capture) {
  if (!state.origin) state.origin = capture;
  const auto offset = capture > *state.origin ? capture - *state.origin : std::chrono::steady_clock::duration::zero();
  if (state.writer) state.writer(data, state.channels, offset);
}

}  // namespace app_lib::mic_capture_samples
