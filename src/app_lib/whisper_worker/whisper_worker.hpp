#pragma once
// The dictation worker: a Node child process running "korvel-dictation.mjs" for one dictation
// model. Requests go to its standard input as JSON lines; its output is read by the thread
// "dictation-worker-out", which routes stream lines (those with "stream") to their streams and
// queues every other line for the one-shot requester, in order. Nothing is exchanged at start.
//
//   auto worker = spawn_dictation_worker(runtime, {"base.en", folder});
//   (*worker)->input->write_line(R"({"kind":"warm"})" "\n");
//   auto line = (*worker)->replies.next();   // the one-shot reply line, or none once the output ended
//
// Output lines are capped at 4 MiB and the one-shot lines waiting for a requester at 4 MiB in
// all: a worker that goes past either has its output ended (its streams fail, a waiting request
// fails), so a misbehaving worker cannot make the program grow without bound.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/whisper_worker/whisper_stream.hpp"
#include "base/process/process.hpp"

namespace app_lib::voice_runtime {
class VoiceRuntime;
}

namespace app_lib::whisper_worker {

inline constexpr std::string_view kLogTarget = "app_lib::whisper_worker";
inline constexpr std::size_t kReadBuffer = 8192;
inline constexpr std::size_t kMaxLine = 4 * 1024 * 1024;         // bytes, without the "\n"
inline constexpr std::size_t kMaxQueuedReplies = 4 * 1024 * 1024;  // bytes of unread one-shot lines

// The model the worker runs: its catalogue id and its folder.
struct DictationModel {
  std::string id;
  std::filesystem::path folder;
};

// The one-shot reply channel: lines in arrival order, closed when the reader ends.
struct OneShotChannel {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> lines;
  std::size_t queued_bytes = 0;
  bool sender_gone = false;
  bool receiver_gone = false;
};

// The requester's end; dropping it tells the reader that nobody listens any more.
class OneShotReplies {
 public:
  explicit OneShotReplies(std::shared_ptr<OneShotChannel> channel) : channel_(std::move(channel)) {}
  OneShotReplies(OneShotReplies&&) noexcept = default;
  OneShotReplies& operator=(OneShotReplies&&) noexcept;
  ~OneShotReplies();
  // The next line (no time limit of its own); none once the reader has ended and every line was taken.
  std::optional<std::string> next();

 private:
  void release();
  std::shared_ptr<OneShotChannel> channel_;
};

struct DictationWorker {
  std::optional<base::process::Child> child;
  OneShotReplies replies;
  std::shared_ptr<whisper_stream::WorkerInput> input;
  std::shared_ptr<whisper_stream::PendingStreams> pending;
  std::string model_id;
  std::uint32_t pid = 0;
};

// Starts the worker for `model`. Errors: "Node.js is required for local dictation.",
// "Dictation helper missing: <path>", "Dictation model assets missing: <folder>", "start the
// dictation helper: <system error>", "read the dictation helper: <system error>".
std::expected<std::unique_ptr<DictationWorker>, std::string> spawn_dictation_worker(
    const voice_runtime::VoiceRuntime& runtime, const DictationModel& model);

// The worker's output cut into lines: at "\n", a "\r" before it dropped, the last line without
// "\n" at the end as well. Reading ends at a line that is not UTF-8 or longer than kMaxLine.
// Pure, so it can be fuzzed.
class OutputLineSplitter {
 public:
  // Calls `on_line` for each complete line; answers false when reading must end (a bad line, or
  // `on_line` answered false).
  bool feed(std::string_view bytes, const std::function<bool(std::string_view)>& on_line);
  // The end of the output: the unterminated last line, if any.
  bool finish(const std::function<bool(std::string_view)>& on_line);

 private:
  bool deliver(const std::function<bool(std::string_view)>& on_line);
  std::string partial_;
};

// The body of "dictation-worker-out": reads `output` until its end, routing each line; then
// fails the pending streams with "the dictation worker stopped" and closes the one-shot channel.
void read_worker_output(std::shared_ptr<OneShotChannel> replies, std::shared_ptr<whisper_stream::PendingStreams> pending,
                        int output_fd);

}  // namespace app_lib::whisper_worker
