#pragma once
// Runs the router's start-like and stop requests as tasks of their own, in per-session lanes:
// requests with the same lane key run one after another in scheduling order, and a start waits
// until every stop that was pending when it was scheduled has ended. Nothing else orders them.
// Owned by the router's task and used only from it; dropping it aborts every task not ended
// (waiting tasks never run their work, running work is cancelled at its next wait).
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace app_lib::companion_core::start_scheduler {

using Value = nlohmann::json;
using Work = std::move_only_function<boost::asio::awaitable<void>()>;

class StartScheduler {
 public:
  explicit StartScheduler(boost::asio::any_io_executor executor);
  ~StartScheduler();
  StartScheduler(const StartScheduler&) = delete;
  StartScheduler& operator=(const StartScheduler&) = delete;

  // The lane of a start-like frame's `data`: the first non-empty runtime_storage_key,
  // runtime_session_id, cli_session_id or execution_id (of data.context when present) as
  // "field:value", else "legacy-start"; a start sharing a runtime identifier with a pending
  // start joins that start's lane. Prunes ended lanes and their aliases.
  std::string lane_key(const Value& data);
  // Schedules a start-like work; never waits.
  void schedule(std::string key, Work work);
  // Schedules a stop work ("stop:" + execution id); later starts wait for it.
  void schedule_stop(std::string key, Work work);

  // Inspection for tests: entries currently held (ended ones go at the next call).
  std::size_t lane_count() const;
  std::size_t stop_marker_count() const;
  std::size_t task_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app_lib::companion_core::start_scheduler
