#pragma once
// The shared dictation-anywhere state that the dictation commands meet in: the stop marks of the
// last recordings, each recording's staged attachments, the running deliveries and their cancel
// signals, the one recording whose attachments are being staged, and the recordings the user
// discarded. One lock guards it all; a holder that failed leaves it usable.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/dictation_anywhere/records.hpp"
#include "base/json/read.hpp"

namespace app_lib::dictation_anywhere::pipeline::flights {

// A flag that, once set, stays set and wakes whoever waits on it.
class Signal {
 public:
  // Sets the flag and runs the waiters' wake-ups (each once, outside the signal's own lock).
  void set();
  bool is_set() const;
  // Runs `wake` when the flag is set: at once when it already is. Signals are set under the
  // pipeline's lock, so a wake-up only wakes (posts work, notifies): it never takes that lock.
  void on_set(std::function<void()> wake);

 private:
  mutable std::mutex lock_;
  bool set_ = false;
  std::vector<std::function<void()>> waiters_;
};

// The foreground at the moment a recording was stopped.
struct ForegroundAtStop {
  bool found = false;       // a foreground window existed and its owner's process id was known
  std::uint32_t pid = 0;    // meaningless when not found
  std::uint64_t window = 0; // its top-level window; meaningless when not found
  bool operator==(const ForegroundAtStop&) const = default;
};

struct StopMark {
  std::string recording_id;
  ForegroundAtStop foreground;
  bool operator==(const StopMark&) const = default;
};

// The attachments staged for one recording; `cancelled` is set when the recording is discarded.
struct AttachmentSet {
  Signal cancelled;
};

// A delivery that is running: the polish and the delivery can each be cancelled.
struct RunningDelivery {
  Signal cancel_polish;
  Signal cancel_delivery;
};

// The recording whose attachments are being staged now, with its items by key.
struct ActiveAttachments {
  std::string recording_id;
  std::map<std::string, base::json::Value> items;
};

inline constexpr std::size_t kMaxStopMarks = 4;
inline constexpr std::size_t kMaxDiscarded = 8;
inline constexpr std::size_t kMaxKeptResults = 8;

// A finished delivery's answer, kept for later calls of the same recording.
struct KeptResult {
  std::string recording_id;
  DeliveryOutcome result;
};

class Pipeline {
 public:
  struct Parts {
    std::deque<StopMark> stop_marks;  // oldest first
    std::map<std::string, std::shared_ptr<AttachmentSet>> attachment_sets;
    std::map<std::string, std::shared_ptr<RunningDelivery>> deliveries;
    std::optional<ActiveAttachments> active;
    std::deque<std::string> discarded;  // oldest first, no repeats
    std::deque<KeptResult> results;     // oldest first, one per recording
  };

  // Runs `fn` with the parts under the lock.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard guard(lock_);
    return fn(parts_);
  }

 private:
  std::mutex lock_;
  Parts parts_;
};

// Records that `recording_id` was stopped with this foreground: the recording keeps one mark,
// the newest, and only the last four recordings keep theirs. "invalid_recording_id" for a bad id
// (nothing changes).
std::expected<void, std::string> mark_stop(Pipeline& pipeline, std::string recording_id,
                                           const ForegroundAtStop& foreground);

// Discards a recording's attachments: its staged set is cancelled and removed, a running
// delivery of it is cancelled (both signals), it stops being the active recording, its stop marks
// go, and it joins the last eight discarded recordings. "invalid_recording_id" for a bad id.
std::expected<void, std::string> discard_attachments(Pipeline& pipeline, std::string_view recording_id);

// Keeps a finished delivery's answer (replacing an older one of the recording); the last eight
// recordings keep theirs.
void keep_result(Pipeline& pipeline, DeliveryOutcome result);
std::optional<DeliveryOutcome> kept_result(Pipeline& pipeline, std::string_view recording_id);

// Whether the recording was discarded (among the last eight).
bool was_discarded(Pipeline& pipeline, std::string_view recording_id);

}  // namespace app_lib::dictation_anywhere::pipeline::flights
