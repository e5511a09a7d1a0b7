#include "app_lib/companion_core/event_receiver/event_results.hpp"

#include <vector>

#include "base/async/clock.hpp"
#include "base/log.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"

namespace app_lib::companion_core::event_receiver {

using nlohmann::json;

std::string_view event_result_error_text(EventResultError error) {
  switch (error) {
    case EventResultError::Cancelled: return "event result delivery was cancelled";
    case EventResultError::AlreadyPending: return "event result delivery is already pending";
    case EventResultError::TimedOut: return "event result delivery timed out";
  }
  return "event result delivery was cancelled";
}

bool EventResultWaiter::fill(json result) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || result_) return false;
    result_ = std::move(result);
  }
  wake_.set();
  return true;
}

void EventResultWaiter::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  wake_.set();
}

boost::asio::awaitable<std::expected<json, EventResultError>> EventResultWaiter::wait(
    base::async::Clock& clock, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::unexpected(EventResultError::Cancelled);
      if (result_) co_return *result_;
    }
    auto woken = base::async::with_deadline(clock, deadline, wake_.wait());
    auto outcome = co_await std::move(woken);
    if (!outcome) {
      // A result stored in the same instant still counts.
      std::lock_guard lock(mutex_);
      if (closed_) co_return std::unexpected(EventResultError::Cancelled);
      if (result_) co_return *result_;
      co_return std::unexpected(EventResultError::TimedOut);
    }
  }
}

bool EventResultTable::insert(const std::string& delivery_id, std::shared_ptr<EventResultWaiter> waiter) {
  std::lock_guard lock(mutex_);
  return waiters_.emplace(delivery_id, std::move(waiter)).second;
}

void EventResultTable::remove(const std::string& delivery_id, const EventResultWaiter* waiter) {
  std::lock_guard lock(mutex_);
  auto it = waiters_.find(delivery_id);
  if (it != waiters_.end() && it->second.get() == waiter) waiters_.erase(it);
}

void EventResultTable::cancel_event_result(const std::string& delivery_id) {
  std::shared_ptr<EventResultWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(delivery_id);
    if (it == waiters_.end()) return;
    waiter = std::move(it->second);
    waiters_.erase(it);
  }
  waiter->close();
}

void EventResultTable::resolve(const json& data) {
  if (!data.is_object()) return;
  auto id = data.find("delivery_id");
  if (id == data.end() || !id->is_string()) return;
  std::shared_ptr<EventResultWaiter> waiter;
  {
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(id->get<std::string>());
    if (it == waiters_.end()) return;
    waiter = it->second;
  }
  auto text_is = [&](const char* key, const std::string& expected) {
    auto m = data.find(key);
    return m != data.end() && m->is_string() && m->get_ref<const std::string&>() == expected;
  };
  if (!text_is("execution_id", waiter->execution_id()) || !text_is("action", waiter->action())) {
    base::log::warn(kEventResultsTarget, "Rejected mismatched event result delivery={}", id->get<std::string>());
    return;
  }
  (void)waiter->fill(data);
}

void EventResultTable::cancel_execution(const std::string& execution_id) {
  std::vector<std::shared_ptr<EventResultWaiter>> taken;
  {
    std::lock_guard lock(mutex_);
    for (auto it = waiters_.begin(); it != waiters_.end();) {
      if (it->second->execution_id() == execution_id) {
        taken.push_back(std::move(it->second));
        it = waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : taken) w->close();
}

void EventResultTable::close_all() {
  std::map<std::string, std::shared_ptr<EventResultWaiter>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(waiters_);
  }
  for (auto& [id, w] : taken) w->close();
}

std::size_t EventResultTable::size() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

std::shared_ptr<EventResultTable> process_event_results() {
  static const auto table = std::make_shared<EventResultTable>();
  return table;
}

boost::asio::awaitable<void> EventResultLink::link_lost() {
  table_->close_all();
  if (presentations_) {
    auto cancelling = presentation_delivery::cancellation::cancel_task(*presentations_);
    co_await std::move(cancelling);
  }
}

}  // namespace app_lib::companion_core::event_receiver
