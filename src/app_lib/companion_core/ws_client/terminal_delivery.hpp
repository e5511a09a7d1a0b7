#pragma once
// Terminal frames (`execution.completed`, `execution.failed`) kept until the service has them,
// and the per-execution assistant output that rides along in them.
//
// One state per companion run, shared by every WsSender and by the link. One ordinary lock guards
// it; no operation waits while holding it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::ws_client::terminal_delivery {

using Value = nlohmann::json;
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kRememberedIds = 2048;
inline constexpr std::size_t kMaxAssistantBlocks = 256;
inline constexpr std::size_t kMaxAssistantBytes = 1'000'000;

// Whether the service receipts terminal frames (the byte values are the wire-independent codes).
enum class ReceiptMode : std::uint8_t { None = 0, Receipts = 1, Unknown = 2 };

struct AssistantBlock {
  std::optional<std::string> item_id;
  Value block;  // {"text", optional "item_id", optional "phase"}
  bool streaming = false;
};

struct AssistantOutput {
  std::deque<AssistantBlock> blocks;
  bool truncated = false;
  // Running figures kept by record_event: the blocks' text bytes, and how many blocks carry each
  // item id (so that a new id needs no search).
  std::size_t text_bytes = 0;
  std::unordered_map<std::string, std::size_t> item_ids;
};

// Folds one assistant event into a buffer, then applies the limits.
void record_event(AssistantOutput& buffer, const Value& event);
// Applies the limits to a buffer whose blocks were set directly (recounts its running figures).
void enforce_limits(AssistantOutput& buffer);

struct PendingTerminalFrame {
  Value frame;  // as written, with terminal_delivery_id (and assistant output) in data
  std::uint64_t sequence = 0;
  std::optional<Instant> last_write;
};

class TerminalDeliveryState {
 public:
  // The assistant-output capture of a frame queued while the frame is written (see
  // defer_assistant_capture); finishing it, or destroying it, captures the frame unless a
  // terminal frame of its execution has taken it already. Empty for any other frame.
  class DeferredCapture {
   public:
    DeferredCapture() = default;
    DeferredCapture(DeferredCapture&& other) noexcept;
    DeferredCapture& operator=(DeferredCapture&& other) noexcept;
    ~DeferredCapture() { finish(); }
    void finish() noexcept;

   private:
    friend class TerminalDeliveryState;
    DeferredCapture(std::shared_ptr<TerminalDeliveryState> state, std::uint64_t ticket)
        : state_(std::move(state)), ticket_(ticket) {}
    std::shared_ptr<TerminalDeliveryState> state_;
    std::uint64_t ticket_ = 0;
  };

  // True for an execution.completed / execution.failed with a non-empty text data.execution_id:
  // taken over (or dropped as a duplicate). The caller writes every other frame itself.
  bool track_frame(const Value& frame);
  // Pending frames due at `now` (all with force), in take-over order, stamped as written at now.
  // Empty while the receipt mode is unknown.
  std::vector<Value> take_due_frames(Instant now, bool force);
  // After every frame written; in mode none a written terminal frame counts as acknowledged.
  void note_written(const Value& frame);
  // data {execution_id, terminal_delivery_id}: true when it matched a pending frame.
  bool acknowledge(const Value& data);

  ReceiptMode receipt_mode() const;
  void set_receipt_mode(ReceiptMode mode);

  // Assistant-output capture of an outbound frame (stream.event of type assistant), made once
  // the frame has been written so that it adds nothing to the write's latency. `frame` must stay
  // alive and unchanged until the returned capture is finished or destroyed. Tracking a terminal
  // frame first captures its execution's queued frames, so a terminal frame still carries every
  // assistant frame queued before it.
  static DeferredCapture defer_assistant_capture(const std::shared_ptr<TerminalDeliveryState>& state,
                                                 const Value& frame);
  // The agent runner stops capturing an execution's output and drops its buffer.
  void suppress_assistant_capture(const std::string& execution_id);

  // For tests and diagnostics.
  std::size_t pending_count() const;
  std::optional<AssistantOutput> assistant_output(const std::string& execution_id) const;

 private:
  // The last kRememberedIds ids, oldest first out.
  class RememberedIds {
   public:
    bool contains(const std::string& id) const { return set_.contains(id); }
    void add(const std::string& id);

   private:
    std::deque<std::string> order_;
    std::unordered_set<std::string> set_;
  };

  // A deferred capture: its execution id and event point into the frame its owner keeps.
  struct QueuedCapture {
    std::uint64_t ticket = 0;
    const std::string* execution_id = nullptr;
    const Value* event = nullptr;
  };
  void capture_locked(const std::string& execution_id, const Value& event);
  // Captures the queued frames of `execution_id` in queue order, up to and including `through`.
  void run_queued_captures_locked(const std::string& execution_id, std::uint64_t through);
  void finish_capture(std::uint64_t ticket) noexcept;

  mutable std::mutex mutex_;
  std::vector<QueuedCapture> queued_captures_;
  std::uint64_t next_capture_ticket_ = 1;
  RememberedIds acknowledged_;
  RememberedIds capture_suppressed_;
  std::map<std::string, PendingTerminalFrame> pending_;
  std::map<std::string, AssistantOutput> assistant_output_;
  std::uint64_t next_sequence_ = 0;
  ReceiptMode mode_ = ReceiptMode::Unknown;
};

// The execution id of a frame when data.execution_id is text.
std::optional<std::string> frame_execution_id(const Value& frame);
bool is_terminal_type(const Value& frame);

// A version-4 UUID from the system's secure random source, lower-case hyphenated.
std::string new_uuid();

}  // namespace app_lib::companion_core::ws_client::terminal_delivery
