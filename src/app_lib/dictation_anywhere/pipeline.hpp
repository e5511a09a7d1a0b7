#pragma once
// The process-wide registry of dictation-anywhere recordings: where each recent recording
// stopped, the images staged for the current one, the deliveries running now and the outcomes
// of the last ones, the recordings called off, the attachment routes and the history records
// being polished again. It decides whether a delivery of a recording starts, joins the running
// one, answers a stored outcome or is refused, and it holds the paste lock that makes
// insertions into other applications take turns.
//
// Threads: every operation takes the state mutex for a short section without awaiting, file work
// or logging a delivery; outcomes and cancels are published after it is released. The paste lock
// is asynchronous and served in arrival order.
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/one_shot_cli/cancel.hpp"
#include "app_lib/dictation_anywhere/images.hpp"
#include "app_lib/dictation_anywhere/records.hpp"
#include "app_lib/lib/argument_records.hpp"
#include "base/async/event.hpp"
#include "base/async/mutex.hpp"

namespace app_lib::dictation_anywhere::pipeline::flights {

using Cancel = companion_core::one_shot_cli::process::CancelSignal;

inline constexpr std::size_t kMaxStopMarks = 4;
inline constexpr std::size_t kMaxFinished = 8;
inline constexpr std::size_t kMaxCancelled = 8;
inline constexpr std::size_t kMaxAttachmentJobs = 8;

inline constexpr std::string_view kDeliveryCancelled = "delivery_cancelled";
inline constexpr std::string_view kAlreadyDelivering = "already_delivering";
inline constexpr std::string_view kAttachmentsBusy = "attachments_busy";

// One value handed to any number of waiters; closing it without a value wakes them with none.
template <class T>
class Cell {
 public:
  // The first publish or close decides; later ones change nothing.
  void publish(T value) {
    {
      std::lock_guard lock(mutex_);
      if (decided_) return;
      decided_ = true;
      value_ = std::move(value);
    }
    done_.set();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      if (decided_) return;
      decided_ = true;
    }
    done_.set();
  }
  std::optional<T> peek() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  boost::asio::awaitable<std::optional<T>> wait() {
    co_await done_.wait();
    co_return peek();
  }

 private:
  mutable std::mutex mutex_;
  bool decided_ = false;
  std::optional<T> value_;
  base::async::Event done_;
};

// What an attachment route reports when its paste phase ends.
struct AttachmentCompletion {
  DeliveryState delivery = DeliveryState::Failed;
  std::optional<std::string> code;
  std::uint64_t images = 0;
  std::uint64_t images_pasted = 0;
  std::uint64_t recording_files_offered = 0;
  bool operator==(const AttachmentCompletion&) const = default;
};

// The images a recording takes with it: PNG bytes in index order, and which are still previews
// of screen recordings.
struct TakenImages {
  std::vector<images::Png> pngs;
  std::vector<std::size_t> preview_positions;
  bool has_non_preview() const { return preview_positions.size() < pngs.size(); }
};

// An attachment route started for a recording before its transcript arrived.
struct AttachmentJob {
  std::string recording_id;
  TakenImages images;
  std::vector<ScreenRecording> screen_recordings;
  std::optional<std::string> screen_recording_folder;
  std::optional<StopTarget> stop_target;
  Cancel cancel;
  std::atomic<bool> claimed{false};  // a main delivery of the recording shares the job
  Cell<std::optional<std::string>> history_id;
  Cell<AttachmentCompletion> completion;
};

struct StagedImage {
  images::Png png;
  bool preview = false;
};
struct StagedSet {
  std::string recording_id;
  std::map<std::size_t, StagedImage> images;  // by index
};

using OutcomeCell = Cell<DeliveryOutcome>;

struct FlightEntry {
  Cancel skip;
  Cancel cancel;
  std::shared_ptr<OutcomeCell> outcome;
};

class Pipeline;

// Owned by the one call that started a recording's delivery; dropping it unfinished removes the
// flight, cancels the claimed attachment job and lets joined calls see no outcome.
class FlightGuard {
 public:
  FlightGuard() = default;
  FlightGuard(FlightGuard&& other) noexcept;
  FlightGuard& operator=(FlightGuard&& other) noexcept;
  ~FlightGuard();
  void release();

  std::string recording_id;
  TakenImages staged;
  Cancel skip;
  Cancel cancel;
  std::shared_ptr<AttachmentJob> attachment_job;
  std::optional<StopTarget> stop_target;

 private:
  friend class Pipeline;
  Pipeline* pipeline_ = nullptr;
  std::shared_ptr<OutcomeCell> outcome_;
};

struct Started {
  FlightGuard guard;
};
struct Joined {
  std::shared_ptr<OutcomeCell> outcome;
};
struct Finished {
  DeliveryOutcome outcome;
};
using FlightStart = std::variant<Started, Joined, Finished>;

// Removes its history id from the retry set when dropped.
class RetryClaim {
 public:
  RetryClaim(Pipeline& pipeline, std::string id) : pipeline_(&pipeline), id_(std::move(id)) {}
  RetryClaim(RetryClaim&& other) noexcept : pipeline_(std::exchange(other.pipeline_, nullptr)), id_(std::move(other.id_)) {}
  RetryClaim& operator=(RetryClaim&&) = delete;
  ~RetryClaim();

 private:
  Pipeline* pipeline_;
  std::string id_;
};

// The request of "dictation_anywhere_start_attachments", as the command records read it.
using AttachmentRequest = lib::AttachmentRequest;

class Pipeline {
 public:
  struct State {
    std::deque<StopMark> stop_marks;  // oldest first
    std::deque<DeliveryOutcome> finished;
    std::deque<std::string> cancelled;
    std::optional<StagedSet> staged;
    std::map<std::string, FlightEntry> flights;
    std::map<std::string, std::shared_ptr<AttachmentJob>> attachment_jobs;
    std::set<std::string> retrying;
  };

  base::async::AsyncMutex& paste_lock() { return paste_lock_; }

  // Admission of a delivery: a stored outcome, a join, a start, or "delivery_cancelled" /
  // "invalid_screen_recordings" (nothing changes on a refusal).
  std::expected<FlightStart, std::string> begin(const std::string& recording_id,
                                                const std::vector<ScreenRecording>& recordings,
                                                const std::optional<std::string>& folder, bool late);
  // Stores the outcome (the last eight are kept), removes the flight and the job (uncancelled),
  // then wakes every joined call with it.
  void finish(FlightGuard guard, DeliveryOutcome outcome);
  // Raises a running delivery's skip handle; logs it. Nothing for an id without one.
  void skip_polish(std::string_view recording_id);
  // A new recording begins: the staged set goes, and attachment jobs without a delivery are
  // cancelled with their recordings added to the cancelled ones.
  void supersede_pending();
  // Removes the recording's attachment job raising its cancel (a late delivery never waits on it).
  void cancel_attachment_job(const std::string& recording_id);

  // Stages one image; the refusal word, or nothing. `now_ms` is the wall clock in milliseconds
  // since 1970 (none before it).
  std::expected<void, std::string> stage_image(const std::string& recording_id, std::uint64_t index,
                                               std::vector<std::uint8_t> body, std::optional<std::uint64_t> deadline,
                                               bool preview, std::optional<std::uint64_t> now_ms);
  // Admission of an attachment route: none (nothing to start), the registered job, or a refusal.
  std::expected<std::shared_ptr<AttachmentJob>, std::string> begin_attachments(const AttachmentRequest& request);

  // One mark per recording, the last four recordings; "invalid_recording_id" changes nothing.
  std::expected<void, std::string> mark_stop(std::string recording_id, std::optional<StopTarget> target);
  // Calls a recording off: its job cancelled, its running delivery skipped and cancelled, its
  // staged set and stop marks gone, the id added to the cancelled ones.
  std::expected<void, std::string> discard(std::string_view recording_id);

  // "busy" when the history id is being retried already.
  std::expected<RetryClaim, std::string> claim_retry(std::string history_id);

  // Runs `fn` with the state under the lock (tests and the commands' own reads).
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard guard(mutex_);
    return fn(state_);
  }

 private:
  friend class FlightGuard;
  friend class RetryClaim;
  void release(FlightGuard& guard);
  static void add_cancelled(State& state, const std::string& id);

  base::async::AsyncMutex paste_lock_;
  std::mutex mutex_;
  State state_;
};

// ---- image staging ----

inline constexpr std::uint64_t kMaxStageDeadline = 9007199254740991ULL;  // 2^53 - 1
inline constexpr std::size_t kMaxStagedBytes = 8 * 1024 * 1024;
inline constexpr std::uint32_t kMaxStagedSide = 4096;
inline constexpr std::uint64_t kMaxImageIndex = 5;

// An unsigned decimal with one optional leading "+" that fits 64 bits.
std::optional<std::uint64_t> parse_unsigned_header(std::string_view text);
// The deadline header, or "invalid_stage_deadline".
std::expected<std::uint64_t, std::string> parse_stage_deadline(std::string_view text);
// Tab and the visible ASCII characters from space to "~".
bool header_chars_ok(std::string_view text);
// The width and height of a PNG file's header; none when the bytes are no PNG with both non-zero.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::vector<std::uint8_t>& bytes);

// The raw request of "dictation_anywhere_stage_image": the body (none when it was not binary)
// and the header lookup.
struct StageRequest {
  std::optional<std::vector<std::uint8_t>> body;
  std::optional<std::string> index;
  std::optional<std::string> recording_id;
  std::optional<std::string> expires_at_ms;
  std::optional<std::string> kind;
};
std::expected<void, std::string> stage_image(Pipeline& pipeline, StageRequest request,
                                             std::optional<std::uint64_t> now_ms);

}  // namespace app_lib::dictation_anywhere::pipeline::flights
