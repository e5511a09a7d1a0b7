#pragma once
// The dictation sequence worker: one thread that carries out delivery jobs into other
// applications one at a time, in the order they were sent, from any sender. Its jobs here: record
// the field a delivery went into (tracking id, the window it was in front in, the field's text as
// read then), and check a tracked field (is the recorded field still the focused one of its
// window, holding what was recorded). The worker starts on first use; when its thread cannot be
// started, nothing is kept and the next use tries again.
//
// Threads: send() may be called from any thread and never blocks for long; the jobs run on the
// worker's thread ("dictation-image", the name cut to what the system keeps). A check's answer
// comes back on its own one-shot channel. Destroying the worker ends its thread after the job in
// hand (the process's worker is never destroyed).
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
// Whether the field recorded for the recording still holds the focus of its window (its text
// may have changed: the delivery has just pasted into it).
struct InputConfirm {
  std::string tracking_id;
  std::shared_ptr<std::promise<bool>> reply;
};
// The recording's delivery ended: its recorded field is forgotten.
struct SequenceFinish {
  std::string tracking_id;
  std::string text;
  std::string alternative;
  std::uint32_t count = 0;
  std::shared_ptr<std::promise<std::uint32_t>> reply;
};
using Job = std::variant<RecordTrackedField, TrackedFieldCheck, StopRegistration, InputConfirm, SequenceFinish>;

inline constexpr std::size_t kTrackedEntries = 32;

class SequenceWorker {
 public:
  // Reads the tracked fields on `desktop`; `spawn` starts the thread (tests make it fail).
  using Spawn = std::function<std::thread(std::function<void()> loop)>;
  explicit SequenceWorker(std::shared_ptr<platform::desktop::Desktop> desktop, Spawn spawn = {});
  ~SequenceWorker();
  static SequenceWorker& global();

  // Starts the thread unless it runs; false when it could not be started.
  bool start_worker();
  // Queues the job (starting the worker first); false when the worker cannot run.
  bool send(Job job);

 private:
  struct Entry {
    std::uint32_t process_id = 0;
    std::uint32_t window = 0;
    std::optional<desktop_text_windows::FocusedFieldText> field;
    std::size_t digest = 0;
  };
  void loop();
  void run(Job& job);
  void record(const std::string& id, Entry entry);
  std::optional<desktop_text_windows::FocusedFieldText> read_now(const Entry& entry);

  std::shared_ptr<platform::desktop::Desktop> desktop_;
  Spawn spawn_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool started_ = false;
  std::thread thread_;
  bool stopping_ = false;
  // Touched only by the worker's thread.
  std::map<std::string, Entry> entries_;
  std::deque<std::string> order_;
};

}  // namespace app_lib::companion_core::desktop_dictation_sequence
