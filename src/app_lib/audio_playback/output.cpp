#include "app_lib/audio_playback/output.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>

#include <fmt/format.h>

#include "app_lib/voice_runtime.hpp"
#include "base/log.hpp"

namespace app_lib::audio_playback {

namespace pa = platform::audio;
using namespace std::chrono_literals;

namespace {

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace

// One clip's queue on the shared output; the render callback pulls it.
struct Sink {
  DecodedClip clip;
  double step = 1.0;  // source frames per output frame
  double position = 0.0;
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> empty{false};  // everything pulled
  std::atomic<std::uint64_t> drawn{0};
  std::atomic<std::uint32_t> peak{0};
};

class Mixer {
 public:
  explicit Mixer(pa::StreamConfig config) : config_(config) {}

  std::shared_ptr<Sink> add(DecodedClip clip) {
    auto sink = std::make_shared<Sink>();
    sink->step = static_cast<double>(clip.sample_rate) / std::max<std::uint32_t>(config_.sample_rate, 1);
    sink->clip = std::move(clip);
    std::lock_guard lock(mutex_);
    sinks_.push_back(sink);
    return sink;
  }
  void remove(const std::shared_ptr<Sink>& sink) {
    std::lock_guard lock(mutex_);
    std::erase(sinks_, sink);
  }

  // On the output's callback thread: adds every playing sink into the buffer.
  void render(const pa::OutputBuffer& buffer) {
    std::lock_guard lock(mutex_);
    const std::size_t out_channels = std::max<std::uint16_t>(config_.channels, 1);
    const std::size_t frames = buffer.values / out_channels;
    for (auto& sink : sinks_) {
      if (sink->paused.load() || sink->stopped.load() || sink->empty.load()) continue;
      const auto& clip = sink->clip;
      const std::size_t src_channels = std::max<std::uint16_t>(clip.channels, 1);
      const std::size_t src_frames = clip.frames();
      std::uint32_t peak = sink->peak.load(std::memory_order_relaxed);
      std::uint64_t drawn = sink->drawn.load(std::memory_order_relaxed);
      for (std::size_t f = 0; f < frames; ++f) {
        const auto index = static_cast<std::size_t>(sink->position);
        if (index >= src_frames) {
          sink->empty.store(true);
          break;
        }
        const double frac = sink->position - static_cast<double>(index);
        const std::size_t next = std::min(index + 1, src_frames - 1);
        for (std::size_t c = 0; c < out_channels; ++c) {
          const std::size_t sc = src_channels == out_channels ? c : (src_channels == 1 ? 0 : std::min(c, src_channels - 1));
          const float a = clip.samples[index * src_channels + sc] / 32768.0f;
          const float b = clip.samples[next * src_channels + sc] / 32768.0f;
          buffer.data[f * out_channels + c] += static_cast<float>(a + (b - a) * frac);
        }
        const double moved = sink->position + sink->step;
        // Every source frame passed over counts as drawn, its loudest sample as the peak.
        for (auto i = index; i < std::min(static_cast<std::size_t>(moved), src_frames); ++i) {
          for (std::size_t c = 0; c < src_channels; ++c) {
            const double v = std::fabs(clip.samples[i * src_channels + c] / 32768.0) * 10000.0;
            peak = std::max(peak, static_cast<std::uint32_t>(std::clamp(v, 0.0, 4294967295.0)));
          }
          drawn += src_channels;
        }
        sink->position = moved;
      }
      if (src_frames == 0 || static_cast<std::size_t>(sink->position) >= src_frames) sink->empty.store(true);
      sink->drawn.store(drawn);
      sink->peak.store(peak);
    }
  }

 private:
  pa::StreamConfig config_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Sink>> sinks_;
};

struct DeviceThread {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
};

SharedOutput::~SharedOutput() {
  if (!thread) return;
  std::lock_guard lock(thread->mutex);
  thread->stop = true;
  thread->changed.notify_all();
}

ClipPlayback::~ClipPlayback() {
  flags_.stop->store(true);
  if (thread_.joinable()) thread_.join();
}

namespace {

bool has_output_config(const pa::Device& device) { return device.default_output_config().has_value(); }

struct Opened {
  std::shared_ptr<pa::Device> device;
  pa::StreamConfig config;
  std::shared_ptr<Mixer> mixer;
};

// The body of "korvel-audio-device".
void run_device_thread(std::shared_ptr<voice_runtime::VoiceRuntime> runtime, std::shared_ptr<DeviceThread> control,
                       std::promise<std::expected<Opened, std::string>> reply) {
  name_thread("korvel-audio-device");
  auto& host = runtime->host();
  auto device = host.default_output_device();
  if (!device) {
    reply.set_value(std::unexpected(std::string("open audio output: NoDevice")));
    return;
  }
  std::unique_ptr<pa::Stream> stream;
  std::shared_ptr<Mixer> mixer;
  pa::StreamConfig config;
  auto open_on = [&](const std::shared_ptr<pa::Device>& d) -> std::expected<void, std::string> {
    auto c = d->default_output_config();
    if (!c) return std::unexpected(c.error());
    auto m = std::make_shared<Mixer>(*c);
    auto s = d->build_output_stream(*c, [m](const pa::OutputBuffer& b) { m->render(b); },
                                    [](const std::string& error) {
                                      base::log::warn(kLogTarget, "audio: output stream error ({})", error);
                                    });
    if (!s) return std::unexpected(s.error());
    if (auto played = (*s)->play(); !played) return std::unexpected(played.error());
    stream = std::move(*s);
    mixer = std::move(m);
    config = *c;
    return {};
  };
  if (auto first = open_on(device); !first) {
    bool opened = false;
    if (auto all = host.output_devices()) {
      for (const auto& d : *all) {
        if (!has_output_config(*d)) continue;
        if (open_on(d)) {
          device = d;
          opened = true;
          break;
        }
      }
    }
    if (!opened) {
      reply.set_value(std::unexpected("open audio output: " + first.error()));
      return;
    }
  }
  const auto name = device->name();
  base::log::info(kLogTarget, "audio: device opened name={} rate={} channels={} format={}", name ? *name : "<unnamed>",
                  config.sample_rate, config.channels, pa::format_name(config.format));
  reply.set_value(Opened{device, config, mixer});
  std::unique_lock lock(control->mutex);
  control->changed.wait(lock, [&] { return control->stop; });
  lock.unlock();
  stream.reset();
}

// The body of "korvel-agent-voice-audio".
void play_clip(std::shared_ptr<AudioOutput> owner, std::shared_ptr<SharedOutput> output, DecodedClip clip,
               PlaybackFlags flags, std::promise<std::expected<void, std::string>> started) {
  name_thread("korvel-agent-voice-audio");
  auto& clock = owner->runtime().clock();
  auto sink = output->mixer->add(std::move(clip));
  started.set_value({});
  std::uint64_t last_drawn = 0;
  auto last_progress = clock.now();
  bool sink_paused = false;
  for (;;) {
    if (sink->empty.load()) break;
    if (flags.stop->load()) {
      sink->stopped.store(true);
      break;
    }
    const bool pause = flags.pause->load();
    if (pause != sink_paused) {
      sink->paused.store(pause);
      sink_paused = pause;
      last_progress = clock.now();  // a resumed clip gets a full second before it counts as stalled
    }
    if (sink_paused) {
      last_progress = clock.now();
      std::this_thread::sleep_for(20ms);
      continue;
    }
    const auto drawn = sink->drawn.load();
    if (drawn != last_drawn) {
      last_drawn = drawn;
      last_progress = clock.now();
    } else if (clock.now() - last_progress > 1s) {
      base::log::warn(kLogTarget, "audio: the output stopped playing mid-clip; ending it");
      owner->forget_output(output);
      sink->stopped.store(true);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  output->mixer->remove(sink);
  base::log::info(kLogTarget, "audio: clip done drawn={} peak={:.4f}", sink->drawn.load(), sink->peak.load() / 10000.0);
  flags.finished->store(true);
}

}  // namespace

AudioOutput::AudioOutput(std::shared_ptr<voice_runtime::VoiceRuntime> runtime) : runtime_(std::move(runtime)) {}
AudioOutput::~AudioOutput() = default;

bool AudioOutput::same_device(const pa::Device& a, const pa::Device& b) { return a.id() == b.id(); }

std::expected<std::shared_ptr<SharedOutput>, std::string> AudioOutput::open_locked() {
  auto control = std::make_shared<DeviceThread>();
  std::promise<std::expected<Opened, std::string>> reply;
  auto future = reply.get_future();
  std::expected<std::shared_ptr<SharedOutput>, std::string> result = std::unexpected(std::string());
  try {
    std::thread(run_device_thread, runtime_, control, std::move(reply)).detach();
    std::expected<Opened, std::string> opened = std::unexpected(std::string("audio device thread exited"));
    try {
      opened = future.get();
    } catch (const std::future_error&) {
    }
    if (!opened) {
      result = std::unexpected(opened.error());
    } else {
      auto out = std::make_shared<SharedOutput>();
      out->thread = control;
      out->mixer = opened->mixer;
      out->device = opened->device;
      out->config = opened->config;
      result = out;
    }
  } catch (const std::system_error& e) {
    result = std::unexpected(fmt::format("spawn audio device thread: {}", e.what()));
  }
  if (!result) {
    std::lock_guard lock(control->mutex);
    control->stop = true;
    control->changed.notify_all();
  }
  runtime_->start_device_watch();
  if (result) state_ = *result;
  else state_ = result.error();
  return result;
}

std::expected<std::shared_ptr<SharedOutput>, std::string> AudioOutput::current_output(bool force) {
  std::lock_guard lock(mutex_);
  const std::uint64_t changes = runtime_->render_generation.load();
  const bool changed = changes != last_changes_;
  last_changes_ = changes;
  if (auto* failed = std::get_if<std::string>(&state_)) {
    if (!force && !changed) return std::unexpected(*failed);
    return open_locked();
  }
  if (auto* open = std::get_if<std::shared_ptr<SharedOutput>>(&state_)) {
    if (force) return open_locked();
    if (!changed) return *open;
    auto current = runtime_->host().default_output_device();
    if (current && !same_device(*current, *(*open)->device)) {
      base::log::info(kLogTarget, "audio: the default output changed; rebinding playback");
      return open_locked();
    }
    return *open;
  }
  return open_locked();
}

std::shared_ptr<pa::Device> AudioOutput::playback_device() {
  auto out = current_output(true);
  if (!out) return nullptr;
  return (*out)->device;
}

void AudioOutput::forget_output(const std::shared_ptr<SharedOutput>& output) {
  std::lock_guard lock(mutex_);
  if (auto* open = std::get_if<std::shared_ptr<SharedOutput>>(&state_); open && *open == output) state_ = std::monostate{};
}

void AudioOutput::prime_output() {
  try {
    std::thread([self = shared_from_this()] {
      name_thread("korvel-audio-prime");
      auto out = self->current_output(false);
      if (!out) base::log::info(kLogTarget, "audio: no output device to prime ({})", out.error());
    }).detach();
  } catch (const std::system_error&) {
  }
}

std::expected<std::unique_ptr<ClipPlayback>, std::string> AudioOutput::start_clip(DecodedClip clip) {
  auto output = current_output(false);
  if (!output) return std::unexpected(output.error());
  PlaybackFlags flags;
  std::promise<std::expected<void, std::string>> started;
  auto future = started.get_future();
  std::thread thread;
  try {
    thread = std::thread(play_clip, shared_from_this(), *output, std::move(clip), flags, std::move(started));
  } catch (const std::system_error& e) {
    return std::unexpected(fmt::format("spawn audio thread: {}", e.what()));
  }
  std::expected<void, std::string> begun = std::unexpected(std::string("audio thread exited before starting playback"));
  try {
    begun = future.get();
  } catch (const std::future_error&) {
  }
  if (!begun) {
    thread.join();
    return std::unexpected(begun.error());
  }
  return std::make_unique<ClipPlayback>(std::move(flags), std::move(thread));
}

}  // namespace app_lib::audio_playback
