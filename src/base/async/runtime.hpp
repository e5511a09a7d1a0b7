#pragma once
// The asynchronous runtime: one io_context run by a pool of worker threads, a separate blocking
// pool for file and other long synchronous work, and lanes: io_contexts run by one thread each,
// for the local servers whose requests should not be handed between workers.
//
//   auto& rt = base::async::default_runtime();
//   base::async::spawn(rt.executor(), task(), "app_lib::x");      // detached, failures logged
//   std::string text = co_await rt.run_blocking([&] { return read_big_file(path); });
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace base::async {

class Runtime {
 public:
  struct Options {
    std::size_t workers = 4;   // threads running the io_context
    std::size_t blocking = 4;  // threads of the blocking pool
    std::size_t lanes = 2;     // single-threaded io_contexts (lanes())
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  boost::asio::any_io_executor executor();
  // The lanes' executors. A connection served on a lane runs each of its requests on the lane's
  // one thread, from the socket's readiness to the answer: no hand-off between workers, which
  // costs more than a small request itself. Work on a lane must not block it.
  std::vector<boost::asio::any_io_executor> lanes();

  // Runs `aw` on the runtime and blocks the calling thread until it finishes; for code outside
  // the runtime (the main thread, tests). Never call it from one of the runtime's own threads.
  // An exception of `aw` is captured in the task and rethrown here; on a shut-down runtime it
  // throws std::logic_error.
  template <class T>
  T block_on(boost::asio::awaitable<T> aw) {
    if constexpr (std::is_void_v<T>) {
      block_on_erased(std::move(aw));
    } else {
      std::optional<T> out;
      block_on_erased(store_result(std::move(aw), out));
      return std::move(*out);
    }
  }

  // Stops the io_context and the blocking pool and joins their threads; unfinished tasks are
  // destroyed with the runtime. Idempotent; never call it from one of the runtime's own threads.
  void shutdown();
  bool is_shut_down() const;

  // Runs `fn` on the blocking pool and resumes the caller on its own executor with fn's result.
  // An exception thrown by `fn` is captured on the pool thread and rethrown in the awaiting
  // coroutine. Not cancellable: the caller resumes only after `fn` has returned (so `fn` may
  // safely reference the caller's locals).
  // (Operands of co_await are kept in named locals throughout base/async: g++ 12 may destroy
  // temporaries of a co_await expression twice.)
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr error;
    if constexpr (std::is_void_v<R>) {
      std::function<void()> job = [&] {
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
      };
      co_await run_blocking_erased(std::move(job));
      if (error) std::rethrow_exception(error);
    } else {
      std::optional<R> out;
      std::function<void()> job = [&] {
        try {
          out.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
      };
      co_await run_blocking_erased(std::move(job));
      if (error) std::rethrow_exception(error);
      co_return std::move(*out);
    }
  }

 private:
  boost::asio::awaitable<void> run_blocking_erased(std::function<void()> fn);
  void block_on_erased(boost::asio::awaitable<void> aw);
  template <class T>
  static boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> aw, std::optional<T>& out) {
    out.emplace(co_await std::move(aw));
  }
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide runtime, built on first use with default options and never destroyed; the
// program calls `default_runtime().shutdown()` during its orderly exit.
Runtime& default_runtime();

// `default_runtime().run_blocking(fn)`.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  return default_runtime().run_blocking(std::move(fn));
}

// Starts a detached task on `ex`. A task that ends with an exception is logged under
// `log_target` at error level (the exception's what(), nothing more) and goes no further.
void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
           std::string_view log_target);

}  // namespace base::async
