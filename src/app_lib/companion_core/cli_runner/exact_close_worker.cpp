#include "app_lib/companion_core/cli_runner/exact_close_worker.hpp"

#include "base/async/runtime.hpp"

namespace app_lib::companion_core::cli_runner::exact_close_worker {

ExactCloseWorker new_worker() {
  return ExactCloseWorker{std::make_shared<base::async::StopSource>(), std::make_shared<std::mutex>(),
                          std::make_shared<PumpTaskList>()};
}

bool add_pump_task(const ExactCloseWorker& worker, std::shared_ptr<base::async::Event> handle) {
  std::lock_guard lock(worker.pump_tasks->mutex);
  // The flag is set under this lock by stop_worker: no task is added after it.
  if (worker.stopped()) return false;
  worker.pump_tasks->handles.push_back(std::move(handle));
  return true;
}

boost::asio::awaitable<void> stop_worker(ExactCloseService& service) {
  std::vector<std::shared_ptr<base::async::Event>> handles;
  {
    std::lock_guard lock(service.worker.pump_tasks->mutex);
    service.worker.stop->request_stop();
    handles.swap(service.worker.pump_tasks->handles);
  }
  for (const auto& handle : handles) {
    auto ended = handle->wait();
    co_await std::move(ended);
  }
  // A journal operation running when the flag was set finishes first; later ones see the flag
  // under the gate and leave the journal alone.
  auto gate = service.worker.journal_gate;
  auto barrier = service.blocking->run_blocking([gate] { std::lock_guard lock(*gate); });
  co_await std::move(barrier);
}

boost::asio::awaitable<bool> sleep_or_stop(const ExactCloseService& service, base::async::Clock::Duration delay) {
  auto sleep = service.clock->sleep_for(delay);
  auto raced = unless_stopped(service.worker, std::move(sleep));
  auto result = co_await std::move(raced);
  co_return result.has_value();
}

boost::asio::awaitable<StopOr<std::expected<exact_close::RecoveryData, exact_close::api::ExactCloseApiError>>>
recover_unless_stopped(const ExactCloseService& service, const exact_close::ExactCloseTuple& tuple) {
  if (service.worker.stopped()) co_return std::unexpected(Stopped{});
  auto call = service.api->post_close_recovery(tuple);
  auto raced = unless_stopped(service.worker, std::move(call));
  co_return co_await std::move(raced);
}

}  // namespace app_lib::companion_core::cli_runner::exact_close_worker
