#pragma once
// The dictation sequence worker: one thread that serves the deliveries into other applications
// one request at a time, in the order they were sent, from any sender. It tracks the field each
// recording stopped in (process, root window and accessible runtime id, its text kept only as a
// SHA-256 digest and a length) so that a delivery can ask whether that field is still the one it
// started with, and it keeps the numbering of images going across consecutive dictations into
// the same unchanged field, the caret left at the end. The worker starts on first use; when its
// thread cannot be started, nothing is kept and the next use tries again.
//
// Threads: send() may be called from any thread and never blocks for long; the jobs run on the
// worker's thread ("dictation-image", the name cut to what the system keeps). A check's answer
// comes back on its own one-shot channel. Destroying the worker ends its thread after the job in
// hand (the process's worker is never destroyed).
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app_lib/desktop_text_windows_field.hpp"
#include "platform/desktop/desktop.hpp"

namespace app_lib::companion_core::desktop_dictation_sequence {

struct RecordTrackedField {
  std::string tracking_id;
  std::uint32_t process_id = 0;
  std::uint32_t window = 0;
  std::optional<desktop_text_windows::FocusedFieldText> field;  // none: no field was recorded
};
struct TrackedFieldCheck {
  std::string tracking_id;
  bool flag = false;
  std::shared_ptr<std::promise<bool>> reply;
};
// A recording stopped with this window in front (none: no target, or no consent to control
// input): its focused field is recorded. The answer is the first image number of the
// recording's images (1 when nothing continues).
struct StopRegistration {
  std::string tracking_id;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> target;  // process id, root window
  std::shared_ptr<std::promise<std::uint32_t>> reply;
};
// Whether the field recorded for the recording still holds the focus of its window with a known
// selection; its text and selection now become the mark later checks compare with.
struct InputConfirm {
  std::string tracking_id;
  std::shared_ptr<std::promise<bool>> reply;
};
// The recording's delivery ended: when images went in with a text, the field is remembered with
// the next image number; the recording's entry is forgotten either way.
struct SequenceFinish {
  std::string tracking_id;
  std::string text;
  std::string alternative;
  std::uint32_t count = 0;
  std::shared_ptr<std::promise<std::uint32_t>> reply;
};
using Job = std::variant<RecordTrackedField, TrackedFieldCheck, StopRegistration, InputConfirm, SequenceFinish>;


using Digest = std::array<std::uint8_t, 32>;  // SHA-256
Digest digest_of(std::string_view text);

// The field a sequence works in.
struct FieldIdentity {
  std::uint32_t process_id = 0;
  std::uint32_t window = 0;
  std::vector<std::int32_t> runtime_id;
  bool operator==(const FieldIdentity&) const = default;
};

inline constexpr std::size_t kMaxSequences = 4;
inline constexpr std::size_t kMaxRecentFields = 4;
inline constexpr std::uint32_t kNumberingLimit = 0xFFFFFFFAu;

class SequenceWorker {
 public:
  // Reads the tracked fields on `desktop`; `spawn` starts the thread (tests make it fail);
  // `input_seen` says whether the user pressed a key or the mouse within the time (none: never).
  using Spawn = std::function<std::thread(std::function<void()> loop)>;
  using InputSeen = std::function<bool(std::chrono::steady_clock::duration)>;
  explicit SequenceWorker(std::shared_ptr<platform::desktop::Desktop> desktop, Spawn spawn = {}, InputSeen input_seen = {});
  ~SequenceWorker();
  static SequenceWorker& global();

  // Starts the thread unless it runs; false when it could not be started.
  bool start_worker();
  // Queues the job (starting the worker first); false when the worker cannot run.
  bool send(Job job);

 private:
  struct Mark {
    Digest digest{};
    std::size_t length = 0;
    std::optional<std::pair<std::size_t, std::size_t>> selection;
    std::chrono::steady_clock::time_point at{};
  };
  struct Entry {
    std::string id;
    std::uint32_t process_id = 0;  // where snapshots are taken
    std::uint32_t window = 0;
    std::optional<FieldIdentity> field;  // none: no field is tracked, every check passes
    std::uint32_t first_number = 1;
    std::size_t start_length = 0;
    Digest start_digest{};
    bool start_at_end = false;
    std::optional<Mark> mark;
  };
  struct RecentField {
    FieldIdentity field;
    std::size_t length = 0;
    Digest digest{};
    std::uint32_t next_number = 1;
    bool at_end = false;
  };
  void loop();
  void run(Job& job);
  std::optional<desktop_text_windows::FocusedFieldText> snapshot(std::uint32_t process_id, std::uint32_t window);
  Entry* find(const std::string& id);
  std::uint32_t begin(const std::string& id, std::optional<std::pair<std::uint32_t, std::uint32_t>> target,
                      std::optional<desktop_text_windows::FocusedFieldText> given, bool given_snapshot);
  bool check(const std::string& id, bool strict);
  bool mark(const std::string& id);
  void finish(const std::string& id, const std::string& text, const std::string& alternative, std::uint32_t count);

  std::shared_ptr<platform::desktop::Desktop> desktop_;
  Spawn spawn_;
  InputSeen input_seen_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool started_ = false;
  std::thread thread_;
  bool stopping_ = false;
  // Touched only by the worker's thread.
  std::deque<Entry> entries_;       // arrival order
  std::deque<RecentField> recent_;  // arrival order
};

}  // namespace app_lib::companion_core::desktop_dictation_sequence
