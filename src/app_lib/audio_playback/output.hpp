#pragma once
// Spoken clips on the one shared audio output of the process.
//
// `AudioOutput` keeps the output open on the default output device (a "korvel-audio-device"
// thread owns the stream for as long as any reference to its `SharedOutput` lives), follows the
// default device through the runtime's render change counter, and remembers a failed open until
// a device changes. Each clip plays on a "korvel-agent-voice-audio" thread (`play_clip`) through
// a sink of the shared output: the output's render callback mixes every sink, converting each
// clip's rate and channels to the output's. The player tells its starter when the clip has
// begun, watches it to its end, holds it while paused and ends it when the output has stopped
// taking samples for more than 1 s.
//
// Threads: every member may be called from any thread. Stall time is the runtime's voice clock;
// the player's polls (5 ms, 20 ms paused) are real sleeps.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app_lib/audio_playback/wav.hpp"
#include "platform/audio/audio_host.hpp"

namespace app_lib::voice_runtime {
class VoiceRuntime;
}

namespace app_lib::audio_playback {

inline constexpr std::string_view kLogTarget = "app_lib::audio_playback";

class Mixer;
struct DeviceThread;

// One open output. The device thread closes the stream when the last reference goes.
struct SharedOutput {
  std::shared_ptr<DeviceThread> thread;  // its stop signal is raised by the destructor
  std::shared_ptr<Mixer> mixer;          // what the players create sinks on
  std::shared_ptr<platform::audio::Device> device;
  platform::audio::StreamConfig config;
  ~SharedOutput();
};

struct PlaybackFlags {
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> pause = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> finished = std::make_shared<std::atomic<bool>>(false);
};

// The handle of one playing clip. Dropping it sets `stop` and joins the player thread.
class ClipPlayback {
 public:
  ClipPlayback(PlaybackFlags flags, std::thread thread) : flags_(std::move(flags)), thread_(std::move(thread)) {}
  ~ClipPlayback();
  ClipPlayback(const ClipPlayback&) = delete;
  ClipPlayback& operator=(const ClipPlayback&) = delete;
  bool finished() const { return flags_.finished->load(); }
  void set_pause(bool pause) { flags_.pause->store(pause); }
  bool paused() const { return flags_.pause->load(); }
  void stop() { flags_.stop->store(true); }

 private:
  PlaybackFlags flags_;
  std::thread thread_;
};

class AudioOutput : public std::enable_shared_from_this<AudioOutput> {
 public:
  explicit AudioOutput(std::shared_ptr<voice_runtime::VoiceRuntime> runtime);
  ~AudioOutput();

  // A reference to the shared output, opening (or reopening) it as the rules say; the error text
  // of the last failed open is answered again without a new attempt until a device changes.
  std::expected<std::shared_ptr<SharedOutput>, std::string> current_output(bool force);
  // Forces a reopen on the current default and answers its device (none on failure).
  std::shared_ptr<platform::audio::Device> playback_device();
  static bool same_device(const platform::audio::Device& a, const platform::audio::Device& b);
  // Forgets the stored output when it is this very one.
  void forget_output(const std::shared_ptr<SharedOutput>& output);
  // Opens the output ahead of the first clip on a "korvel-audio-prime" thread.
  void prime_output();

  // Starts a clip on the shared output and returns once it plays.
  std::expected<std::unique_ptr<ClipPlayback>, std::string> start_clip(DecodedClip clip);

  voice_runtime::VoiceRuntime& runtime() const { return *runtime_; }

 private:
  std::expected<std::shared_ptr<SharedOutput>, std::string> open_locked();

  std::shared_ptr<voice_runtime::VoiceRuntime> runtime_;
  std::mutex mutex_;
  std::variant<std::monostate, std::shared_ptr<SharedOutput>, std::string> state_;
  std::uint64_t last_changes_ = ~0ull;
};

}  // namespace app_lib::audio_playback
