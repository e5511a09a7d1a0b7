// The echo lane of a hands-free capture: one thread, "korvel-echo-lane", takes the session's
// microphone chunks, records what the default output plays (the loopback of the output device)
// as the reference, passes both through the echo canceller in 10 ms frames at 48 kHz and hands
// each frame back to the session with its levels and whether the canceller had settled. When the
// canceller or the reference fails, the lane goes off for good and passes frames through; when
// the default output changes, it follows. Every change is a line on the "voice" channel.
#include <cmath>
#include <thread>

#include "app_lib/mic_capture/mic_capture.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/windows_echo_lane/canceller.hpp"
#include "app_lib/windows_voice_session/session.hpp"
#include "base/log.hpp"

namespace app_lib::windows_voice_session {

namespace wel = windows_echo_lane;
namespace pa = platform::audio;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLaneTarget = "app_lib::windows_voice_session::echo_lane";
constexpr std::uint8_t kNone = 255;
constexpr std::uint32_t kHold = 50;
constexpr std::size_t kReferenceKeep = 24000;

constexpr std::array<std::string_view, 10> kOffReasons = {
    "canceller_unavailable", "no_output_device", "endpoint_mismatch", "loopback_open_failed", "loopback_silent",
    "loopback_failed",       "reference_overflow", "lane_failed",     "capture_stalled",      "processing_failed"};
constexpr std::array<std::string_view, 4> kResettleReasons = {"reference_gap", "reference_burst", "reference_quiet",
                                                              "endpoint_changed"};
enum Off : std::uint8_t {
  CancellerUnavailable = 0, NoOutputDevice, EndpointMismatch, LoopbackOpenFailed, LoopbackSilent, LoopbackFailed,
  ReferenceOverflow, LaneFailed, CaptureStalled, ProcessingFailed
};
enum Resettle : std::uint8_t { ReferenceGap = 0, ReferenceBurst, ReferenceQuiet, EndpointChanged };

struct ReferenceBuffer {
  std::size_t capacity = 0;
  std::mutex mutex;
  std::vector<float> samples;
  std::optional<std::chrono::steady_clock::duration> expected;
  bool overflowed = false;
  bool gap = false;
  std::uint32_t rate = 1;
};

struct Loopback {
  std::unique_ptr<pa::Stream> stream;
  voice_clock::Instant checked_at{};
  voice_clock::Instant data_at{};
  std::shared_ptr<pa::Device> device;
  std::shared_ptr<ReferenceBuffer> buffer;
  std::shared_ptr<std::atomic<bool>> error;
  std::unique_ptr<wel::EchoCanceller> parked;
  std::uint32_t rate = 48000;
};

struct Lane {
  // Weak: the session holds the lane's queue, so the lane must not hold the session's owner.
  std::weak_ptr<HandsFree> hands_free;
  std::shared_ptr<voice_runtime::VoiceRuntime> runtime_keep;
  wel::CancellerFactory make_canceller;
  std::string capture_id;
  std::shared_ptr<wel::LaneQueue> queue;
  std::shared_ptr<wel::LaneShared> shared;

  wel::FrameCutter capture, reference;
  std::unique_ptr<wel::EchoCanceller> processor;
  std::uint32_t hold = 0, starved = 0, resettle_count = 0;
  float reference_level = 0.0f;
  bool is_off = false, resync = false, stalled = false;
  std::uint8_t pending_resettle = kNone, off_reason = kNone;
  std::optional<Loopback> loopback;
  std::optional<std::uint64_t> last_generation;

  voice_runtime::VoiceRuntime& runtime() { return *runtime_keep; }
  // Hands the output to the session side; false once the hands-free side is gone.
  template <class F>
  bool to_session(F&& f) {
    auto owner = hands_free.lock();
    if (!owner) return false;
    f(*owner);
    return true;
  }
  void line(std::string text) { runtime().debug_append("voice", text); }

  std::expected<Loopback, std::uint8_t> open_loopback(std::shared_ptr<pa::Device> device) {
    auto format = device->default_output_config();
    if (!format) {
      base::log::warn(kLaneTarget, "echo lane: no mix format for the playback endpoint ({})", format.error());
      return std::unexpected(LoopbackOpenFailed);
    }
    if (format->format != pa::SampleFormat::F32) {
      base::log::warn(kLaneTarget, "echo lane: unexpected loopback format {}", pa::format_name(format->format));
      return std::unexpected(LoopbackOpenFailed);
    }
    Loopback lb;
    lb.buffer = std::make_shared<ReferenceBuffer>();
    lb.buffer->rate = std::max<std::uint32_t>(format->sample_rate, 1);
    lb.buffer->capacity = format->sample_rate / 2;
    lb.error = std::make_shared<std::atomic<bool>>(false);
    const std::size_t channels = std::max<std::size_t>(format->channels, 1);
    auto state = std::make_shared<mic_capture_samples::LoopbackState>();
    state->channels = channels;
    state->writer = [buffer = lb.buffer](std::span<const float> data, std::size_t ch, std::chrono::steady_clock::duration offset) {
      std::lock_guard lock(buffer->mutex);
      if (buffer->overflowed) return;
      if (buffer->expected && offset > *buffer->expected + 5ms) buffer->gap = true;
      const std::size_t frames = data.size() / ch;
      buffer->expected = offset + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(frames) / buffer->rate));
      if (buffer->samples.size() + frames > buffer->capacity) {
        buffer->samples.clear();
        buffer->overflowed = true;
        return;
      }
      for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < ch; ++c) sum += data[f * ch + c];
        buffer->samples.push_back(sum / static_cast<float>(ch));
      }
    };
    auto stream = device->build_input_stream(
        *format,
        [state](const pa::InputBuffer& b) {
          if (b.format != pa::SampleFormat::F32) return;
          mic_capture_samples::on_loopback_data(*state, std::span(static_cast<const float*>(b.data), b.values), b.capture);
        },
        [error = lb.error](const std::string& e) {
          base::log::warn(kLaneTarget, "echo lane: loopback stream error ({})", e);
          error->store(true);
        });
    if (!stream) {
      base::log::warn(kLaneTarget, "echo lane: could not open the loopback stream ({})", stream.error());
      return std::unexpected(LoopbackOpenFailed);
    }
    if (auto played = (*stream)->play(); !played) {
      base::log::warn(kLaneTarget, "echo lane: could not start the loopback stream ({})", played.error());
      return std::unexpected(LoopbackOpenFailed);
    }
    lb.stream = std::move(*stream);
    lb.device = std::move(device);
    lb.checked_at = lb.data_at = runtime().clock().now();
    lb.rate = lb.buffer->rate;
    return lb;
  }

  bool is_default(const pa::Device& device) {
    auto current = runtime().host().default_output_device();
    return current && current->id() == device.id();
  }

  void start() {
    auto made = make_canceller ? make_canceller() : wel::webrtc_canceller();
    if (!made) return go_off_at_start(CancellerUnavailable);
    auto device = runtime().host().default_output_device();
    if (!device) return go_off_at_start(NoOutputDevice, std::move(*made));
    auto opened = open_loopback(device);
    if (!opened) return go_off_at_start(opened.error(), std::move(*made));
    loopback = std::move(*opened);
    loopback->parked = std::move(*made);
  }
  void go_off_at_start(std::uint8_t reason, std::unique_ptr<wel::EchoCanceller> freed = nullptr) {
    freed.reset();
    off_reason = reason;
    reference.reset();
  }

  void go_off(std::uint8_t reason) {
    if (off_reason == kNone) off_reason = reason;
    processor.reset();
    reference.reset();
  }

  void report() {
    if (pending_resettle != kNone) {
      line(fmt::format("windows echo lane resettle reason={} count={}", kResettleReasons[pending_resettle], resettle_count));
      pending_resettle = kNone;
    }
    if (off_reason != kNone && !is_off) {
      is_off = true;
      loopback.reset();
      if (shared->report_off()) line(fmt::format("windows echo lane off reason={}", kOffReasons[off_reason]));
    }
  }

  void problem(std::uint8_t reason) {
    if (hold == 0) {
      ++resettle_count;
      if ((resettle_count & (resettle_count - 1)) == 0) pending_resettle = reason;
    }
    hold = kHold;
  }

  void install(std::unique_ptr<wel::EchoCanceller> p) {
    if (off_reason != kNone) return;
    processor = std::move(p);
    capture.reset();
    resync = true;
    hold = kHold;
    starved = 0;
  }

  void reopen(std::uint8_t reason) {
    std::unique_ptr<wel::EchoCanceller> parked = std::move(loopback->parked);
    loopback.reset();
    auto device = runtime().host().default_output_device();
    if (!device) {
      runtime().clock().sleep_for(300ms);
      device = runtime().host().default_output_device();
    }
    if (!device) return go_off(reason);
    auto opened = open_loopback(device);
    if (!opened) return go_off(opened.error());
    loopback = std::move(*opened);
    loopback->parked = std::move(parked);
    reference.reset();
    resync = true;
    stalled = false;
    starved = 0;
    if (processor) problem(EndpointChanged);
    line("windows echo lane followed the output");
  }

  void tick() {
    if (!loopback) return;
    const auto now = runtime().clock().now();
    if (loopback->error->load()) return reopen(LoopbackFailed);
    if (now - loopback->checked_at >= 1s) {
      loopback->checked_at = now;
      if (!is_default(*loopback->device)) return reopen(EndpointMismatch);
    }
    std::vector<float> samples;
    bool gap = false, overflowed = false;
    {
      std::lock_guard lock(loopback->buffer->mutex);
      samples.swap(loopback->buffer->samples);
      gap = std::exchange(loopback->buffer->gap, false);
      overflowed = loopback->buffer->overflowed;
    }
    if (overflowed) return go_off(ReferenceOverflow);
    if (!samples.empty()) {
      loopback->data_at = now;
      if (loopback->parked) {
        std::uint8_t expected = 0;
        if (shared->report_state.compare_exchange_strong(expected, 1)) {
          install(std::move(loopback->parked));
          line("windows echo lane on");
        } else {
          loopback->parked.reset();
        }
      }
    } else {
      if (now - loopback->data_at > 1s) return go_off(LoopbackSilent);
      if (loopback->parked) return;
    }
    if (gap && processor) problem(ReferenceGap);
    if (!processor) return;
    reference.push(samples, loopback->rate);
    if (reference.buffered() > kReferenceKeep) {
      reference.keep_newest(kReferenceKeep);
      stalled = true;
    }
  }

  void process(wel::LaneChunk& chunk) {
    if (resync) {
      resync = false;
      stalled = false;
      const std::uint32_t rate = chunk.sample_rate == 0 ? 1 : chunk.sample_rate;
      reference.keep_newest(chunk.samples.size() * wel::kLaneRate / rate);
    } else if (stalled) {
      stalled = false;
      go_off(CaptureStalled);
    }
    capture.push(chunk.samples, chunk.sample_rate);
    while (capture.has_frame()) {
      auto frame = capture.pop();
      bool processed = false;
      std::optional<std::pair<float, float>> levels;
      if (processor) {
        double squares = 0.0;
        for (float s : frame) squares += static_cast<double>(s) * s;
        const double mic_mean = squares / wel::kFrameSamples;
        int consumed = 0;
        bool failed = false;
        while (reference.has_frame() && !failed) {
          auto ref = reference.pop();
          double ref_squares = 0.0;
          for (float s : ref) ref_squares += static_cast<double>(s) * s;
          reference_level += (static_cast<float>(ref_squares / wel::kFrameSamples) - reference_level) * 0.1f;
          failed = processor->process_reverse(ref) != 0;
          ++consumed;
        }
        auto raw = frame;
        if (!failed) failed = processor->process_capture(frame) != 0;
        if (failed) {
          frame = std::move(raw);
          go_off(ProcessingFailed);
        } else {
          processed = true;
          if (consumed == 0) {
            if (++starved >= 6) problem(ReferenceQuiet);
          } else {
            starved = 0;
            if (consumed >= 6) problem(ReferenceBurst);
          }
          levels = std::pair{static_cast<float>(std::sqrt(mic_mean)), std::sqrt(reference_level)};
        }
      }
      const bool settled = hold == 0 && processed;
      if (hold > 0) --hold;
      LaneFrame out{std::move(frame), chunk.segment_id, settled, levels};
      if (!to_session([&](HandsFree& h) { handle_lane_frame(h, capture_id, std::move(out)); })) shared->bypassed = true;
    }
  }

  void run() {
    start();
    for (;;) {
      report();
      if (shared->bypassed.load()) break;
      wel::LaneInput input;
      const auto wait = queue->receive(runtime().clock(), runtime().clock().now() + 200ms, input);
      if (wait == voice_queue::QueueWait::Closed) {
        report();
        break;
      }
      if (wait == voice_queue::QueueWait::TimedOut) {
        tick();
        continue;
      }
      if (auto* commit = std::get_if<wel::LaneCommit>(&input)) {
        to_session([&](HandsFree& h) { handle_lane_commit(h, capture_id, commit->segment_id); });
        continue;
      }
      auto& chunk = std::get<wel::LaneChunk>(input);
      tick();
      if (last_generation != chunk.generation) {
        last_generation = chunk.generation;
        capture.reset();
        resync = true;
        hold = kHold;
        starved = 0;
      }
      process(chunk);
    }
    loopback.reset();
    processor.reset();
    queue->close_receiver();
    shared->ended = true;
    to_session([&](HandsFree& h) { handle_lane_ended(h, capture_id); });
  }
};

}  // namespace

wel::LaneHandle start_echo_lane(HandsFree& hands_free, const std::string& capture_id) {
  auto queue = std::make_shared<wel::LaneQueue>();
  auto shared = std::make_shared<wel::LaneShared>();
  wel::LaneHandle handle(queue, shared);
  try {
    auto lane = std::make_shared<Lane>();
    lane->hands_free = hands_free.weak_from_this();
    lane->runtime_keep = hands_free.runtime().shared_from_this();
    lane->make_canceller = hands_free.parts().make_canceller;
    lane->capture_id = capture_id;
    lane->queue = queue;
    lane->shared = shared;
    std::thread thread([lane] { lane->run(); });
    pthread_setname_np(thread.native_handle(), "korvel-echo-lane");
    thread.detach();
  } catch (const std::system_error& e) {
    base::log::warn(kLaneTarget, "echo lane: could not start its thread ({})", e.what());
    queue->close_receiver();
  }
  return handle;
}

}  // namespace app_lib::windows_voice_session
