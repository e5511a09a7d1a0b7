#pragma once
// The speech-detection workers: a Node child process running "korvel-vad.mjs" (speech and end of
// turn) or "korvel-wake.mjs" (the wake word). The core writes one JSON line per audio frame on the
// worker's standard input and reads exactly one JSON line back from its standard output; the
// first line the worker writes is its handshake {"ready":true,"ok":true}.
//
// Per worker there are three threads: the owning detector (the only caller of request_reply),
// an unnamed reader that turns the worker's output into replies (one item ahead at most), and an
// unnamed watchdog that ends the child every time a deadline passes: 5 s for the handshake, 2 s
// for a reply, 5 s of idleness after a reply. Time is the runtime's voice clock, so tests move it.
//
//   auto worker = spawn_vad_worker(runtime, stop, /*wake=*/false);
//   if (!worker) return fail(worker.error());
//   auto reply = (*worker)->request_reply(frame);   // the reply object, or the failure text
//
// Dropping the worker ends the child (killed and reaped); a worker is never restarted.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace app_lib::voice_runtime {
class VoiceRuntime;
}

namespace app_lib::local_vad_worker {

inline constexpr std::size_t kMaxReplyLine = 4096;  // bytes, with the "\n"
inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr std::size_t kMaxFrameText = 131072;

inline constexpr std::string_view kNoNode = "Local speech detection requires the bundled Node runtime.";
inline constexpr std::string_view kAssetsMissing =
    "Local speech detection assets are missing. Rebuild or reinstall Korvel.";
inline constexpr std::string_view kNotResponding = "Local speech detector stopped responding.";
inline constexpr std::string_view kModelNotLoaded = "Local speech detector could not load its model.";
inline constexpr std::string_view kDisconnected = "Local speech detector disconnected.";
inline constexpr std::string_view kOversized = "Oversized speech detector response.";
inline constexpr std::string_view kInvalidResponse = "Invalid speech detector response.";
inline constexpr std::string_view kInvalidFrame = "Invalid microphone frame for local speech detection.";

// One frame of mono microphone audio on its way to a worker.
struct VadFrame {
  std::string capture_id;
  std::uint64_t segment_id = 0;  // 1 for wake frames
  std::uint64_t audio_seq = 0;   // from 1 within its stream
  std::uint32_t sample_rate = 0;
  std::string pcm_f32le;  // base64 of the samples as little-endian f32
  bool echo_cancelled = false;
  bool recognition_echo_cancelled = false;
};

// capture_id 1..128 bytes, segment_id and audio_seq not 0, sample_rate 8000..=192000,
// pcm_f32le 1..131072 characters.
bool frame_is_valid(const VadFrame& frame);

// Standard base64 of the samples as little-endian 32-bit floats.
std::string encode_pcm(std::span<const float> samples);

// The frame's seven fields (keys in ascending order, as nlohmann writes them).
nlohmann::json write_frame(const VadFrame& frame);
// The request line: the frame's object with "kind":"audio", compact, ended by "\n".
std::string request_line(const VadFrame& frame);

// The worker's output cut into lines of at most kMaxReplyLine bytes (with the "\n"). Fed with
// the bytes as they come; each complete line is parsed. It is a pure function of its input, so
// it can be fuzzed.
class ReplyLineSplitter {
 public:
  // A parsed line, or the text that ends the reading.
  using Item = std::variant<nlohmann::json, std::string>;
  // Feeds bytes; calls `on_item` for each complete line in order and stops at the first error
  // item (which it also delivers). `on_item` answers false to stop early. Answers whether
  // reading goes on.
  bool feed(std::string_view bytes, const std::function<bool(Item)>& on_item);
  // The end of the output: always the disconnected text (also in the middle of a line).
  static Item end() { return std::string(kDisconnected); }

 private:
  std::string partial_;
};

// What the worker files are, installed or in the development tree; none when neither exists.
struct WorkerFiles {
  std::filesystem::path script;
  std::filesystem::path model;                      // a file (voice activity) or a folder (wake)
  std::optional<std::filesystem::path> smart_turn;  // voice activity only
};
std::optional<WorkerFiles> worker_files(const voice_runtime::VoiceRuntime& runtime, bool wake);

class LocalVadWorker {
 public:
  struct Shared;
  explicit LocalVadWorker(std::shared_ptr<Shared> shared);
  LocalVadWorker(const LocalVadWorker&) = delete;
  LocalVadWorker& operator=(const LocalVadWorker&) = delete;
  // Ends the worker: the watchdog is told first, then the child is killed and reaped.
  ~LocalVadWorker();

  // Sends one frame and waits up to 2 s for its reply. A failed request leaves the child to the
  // owner, who drops the worker.
  std::expected<nlohmann::json, std::string> request_reply(const VadFrame& frame);
  pid_t pid() const;

  // For the start: waits up to 5 s for the handshake.
  std::expected<void, std::string> await_handshake();

 private:
  std::shared_ptr<Shared> shared_;
};

// Starts a worker and waits for its handshake (blocking: up to 5 s). `stop` is the owning
// detector's stop flag; once it is set the watchdog ends the child.
std::expected<std::unique_ptr<LocalVadWorker>, std::string> spawn_vad_worker(
    const std::shared_ptr<voice_runtime::VoiceRuntime>& runtime, std::shared_ptr<std::atomic<bool>> stop, bool wake);

}  // namespace app_lib::local_vad_worker
