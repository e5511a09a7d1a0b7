#include "app_lib/companion_core/cli_runner/exact_close_worker.hpp"

#include "base/async/runtime.hpp"

namespace app_lib::companion_core::cli_runner::exact_close_worker {

struct ResumePermits::State {
  std::mutex mutex;
  std::size_t available = 0;
  bool closed = false;
  // Woken all at once on every release and on close; each re-checks (a cancelled waiter's event
  // may still be listed, so no wake-up is ever given to one waiter alone).
  std::vector<std::shared_ptr<base::async::Event>> waiters;

  void wake_all() {
    for (auto& waiter : waiters) waiter->set();
    waiters.clear();
  }
};

ResumePermits::Permit::~Permit() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->available;
  state_->wake_all();
}

ResumePermits::ResumePermits(std::size_t count) : state_(std::make_shared<State>()) { state_->available = count; }

boost::asio::awaitable<std::optional<ResumePermits::Permit>> ResumePermits::acquire() {
  for (;;) {
    auto waiter = std::make_shared<base::async::Event>();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) co_return std::nullopt;
      if (state_->available > 0) {
        --state_->available;
        co_return Permit(state_);
      }
      state_->waiters.push_back(waiter);
    }
    auto woken = waiter->wait();
    co_await std::move(woken);
  }
}

void ResumePermits::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->wake_all();
}

std::size_t ResumePermits::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

ExactCloseWorker new_worker() {
  return ExactCloseWorker{std::make_shared<base::async::StopSource>(), std::make_shared<std::mutex>(),
                          std::make_shared<PumpTaskList>(), std::make_shared<ResumePermits>(4)};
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
    service.worker.resume_permits->close();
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
