#pragma once
// Outcomes the service reports back for an MCP event (`mcp.event.result`): the /events request
// that forwarded the event registers a waiter under a fresh delivery id, the link's receive loop
// fills it, and the request waits on it for at most 15 s.
//
// Thread contract: every member function may be called from any thread. The table's and each
// waiter's mutexes are held only for short sections that never await; the table's lock is always
// released before a waiter's is taken.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/async/event.hpp"
#include "app_lib/companion_core/ws_client/ws_client.hpp"

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::presentation_delivery {
class PresentationDeliveryRegistry;
}

namespace app_lib::companion_core::event_receiver {

inline constexpr std::chrono::seconds kEventResultWait{15};
inline constexpr std::string_view kEventResultsTarget =
    "app_lib::companion_core::presentation_delivery::event_results";

// How a result wait ends without a result.
enum class EventResultError { Cancelled, AlreadyPending, TimedOut };

// "event result delivery was cancelled" / "... is already pending" / "... timed out".
std::string_view event_result_error_text(EventResultError error);

// One forwarded event's wait for its result. Shared by the waiting request and the link.
class EventResultWaiter {
 public:
  EventResultWaiter(std::string execution_id, std::string action)
      : execution_id_(std::move(execution_id)), action_(std::move(action)) {}

  const std::string& execution_id() const { return execution_id_; }
  const std::string& action() const { return action_; }

  // Stores the result when the slot is open and empty; wakes the waiter. False otherwise.
  bool fill(nlohmann::json result);
  // Closes the slot (the wait ends as cancelled, even when a result is stored) and wakes it.
  void close();

  // The stored result, or Cancelled / TimedOut (`deadline` on `clock`).
  boost::asio::awaitable<std::expected<nlohmann::json, EventResultError>> wait(
      base::async::Clock& clock, std::chrono::steady_clock::time_point deadline);

 private:
  const std::string execution_id_;
  const std::string action_;
  std::mutex mutex_;
  std::optional<nlohmann::json> result_;
  bool closed_ = false;
  base::async::Event wake_;
};

// The delivery ids awaiting a result, shared by the receiver and the link.
class EventResultTable {
 public:
  // Inserts the waiter; false when the delivery id is already registered.
  bool insert(const std::string& delivery_id, std::shared_ptr<EventResultWaiter> waiter);
  // Removes the entry only when it still refers to `waiter`.
  void remove(const std::string& delivery_id, const EventResultWaiter* waiter);
  // Removes the entry and closes its waiter; a missing entry is not an error.
  void cancel_event_result(const std::string& delivery_id);
  // The `data` of an `mcp.event.result` frame: fills the waiter of its delivery id when the
  // execution id and action match it ("Rejected mismatched event result delivery={}" otherwise).
  void resolve(const nlohmann::json& data);
  // Closes every waiter of the execution (it was cancelled) and removes them.
  void cancel_execution(const std::string& execution_id);
  // Closes every waiter and empties the table.
  void close_all();
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<EventResultWaiter>> waiters_;
};

// The process's table (used when a receiver is not given its own).
std::shared_ptr<EventResultTable> process_event_results();

// What the link is lent: results resolve waiters; a lost link cancels them all, and every
// pending presentation of `presentations` (when given).
class EventResultLink final : public ws_client::PresentationLink {
 public:
  explicit EventResultLink(std::shared_ptr<EventResultTable> table,
                           std::shared_ptr<presentation_delivery::PresentationDeliveryRegistry> presentations = nullptr)
      : table_(std::move(table)), presentations_(std::move(presentations)) {}
  void resolve_event_result(const ws_client::Value& data) override { table_->resolve(data); }
  boost::asio::awaitable<void> link_lost() override;

 private:
  std::shared_ptr<EventResultTable> table_;
  std::shared_ptr<presentation_delivery::PresentationDeliveryRegistry> presentations_;
};

}  // namespace app_lib::companion_core::event_receiver
