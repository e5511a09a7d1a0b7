#include "base/async/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/detail/waiter.hpp"
#include "base/log.hpp"

namespace base::async {

namespace asio = boost::asio;

namespace {

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

// An io_context whose services (and with them its pending handlers and coroutines) can be shut
// down before it is destroyed. A coroutine of one context may hold objects of another (a lane's
// request awaiting the workers' work, or the reverse): every context is shut down before any is
// destroyed, so no object outlives the services it belongs to.
class Context : public asio::io_context {
 public:
  using asio::io_context::io_context;
  void shut_down_services() { shutdown(); }
};

}  // namespace

struct Runtime::Impl {
  // Declared first so it is destroyed last: pending handlers and coroutines go with it.
  Context io;
  std::vector<std::unique_ptr<Context>> lanes;
  std::vector<WorkGuard> keep_alive;
  asio::thread_pool blocking;
  std::vector<std::thread> threads;
  std::mutex shutdown_mutex;
  std::atomic<bool> shut_down = false;

  explicit Impl(const Options& o)
      : io(static_cast<int>(o.workers == 0 ? 1 : o.workers)), blocking(o.blocking == 0 ? 1 : o.blocking) {
    keep_alive.push_back(asio::make_work_guard(io));
    for (std::size_t i = 0; i < o.lanes; ++i) {
      lanes.push_back(std::make_unique<Context>(1));
      keep_alive.push_back(asio::make_work_guard(*lanes.back()));
    }
    const std::size_t n = o.workers == 0 ? 1 : o.workers;
    for (std::size_t i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
    for (auto& lane : lanes) threads.emplace_back([lane = lane.get()] { lane->run(); });
  }
  ~Impl() {
    io.shut_down_services();
    for (auto& lane : lanes) lane->shut_down_services();
  }
};

Runtime::Runtime() : Runtime(Options{}) {}
Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>(options)) {}
Runtime::~Runtime() { shutdown(); }

asio::io_context& Runtime::io() { return impl_->io; }
asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }
std::vector<asio::any_io_executor> Runtime::lanes() {
  std::vector<asio::any_io_executor> out;
  for (auto& lane : impl_->lanes) out.emplace_back(lane->get_executor());
  return out;
}
bool Runtime::is_shut_down() const { return impl_->shut_down; }

void Runtime::shutdown() {
  std::lock_guard lock(impl_->shutdown_mutex);
  if (impl_->shut_down) return;
  impl_->shut_down = true;
  impl_->keep_alive.clear();
  impl_->io.stop();
  for (auto& lane : impl_->lanes) lane->stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  impl_->blocking.stop();
  impl_->blocking.join();
}

asio::awaitable<void> Runtime::run_blocking_erased(std::function<void()> fn) {
  auto pool = impl_->blocking.get_executor();
  auto initiation = [pool, &fn](auto handler) {
        detail::Waiter<> w{std::move(handler)};
        asio::post(pool, [fn = std::move(fn), w = std::move(w)]() mutable {
          fn();
          w.complete({});
        });
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(initiation), asio::use_awaitable);
}

void Runtime::block_on_erased(asio::awaitable<void> aw) {
  if (impl_->shut_down) throw std::logic_error("block_on: the runtime is shut down");
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  asio::co_spawn(impl_->io, std::move(aw), [&](std::exception_ptr e) {
    std::lock_guard lock(m);
    error = e;
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
}

Runtime& default_runtime() {
  static Runtime* rt = new Runtime();
  return *rt;
}

void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task, std::string_view log_target) {
  asio::co_spawn(ex, std::move(task), [target = std::string(log_target)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      base::log::error(target, "task failed: {}", ex.what());
    } catch (...) {
      base::log::error(target, "task failed");
    }
  });
}

}  // namespace base::async
