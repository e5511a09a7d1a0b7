#include "base/async/race.hpp"

#include <array>
#include <exception>
#include <memory>

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/async/detail/waiter.hpp"

// Thread contract: `race` may be awaited from any executor, including an unstranded one run by
// several threads. Both branches run on one strand of their own, and every cancellation of a
// branch (the loser's, or the caller's own forwarded to both) is emitted on that strand, never
// from another thread. The caller resumes on its own executor only after both branches have
// ended, so whatever they refer to (the caller's locals, a channel it drops next) is no longer
// in use by then. Cancelling the caller cancels both branches and waits for them to end.
namespace base::async::detail {

namespace asio = boost::asio;

namespace {

// Shared by the two branches, which own it; the caller holds no reference, so a runtime torn
// down with a race pending frees everything. Everything but `caller` is touched only on
// `strand`; `caller` is set before either branch starts.
struct RaceBranches {
  explicit RaceBranches(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}

  asio::strand<asio::any_io_executor> strand;
  std::array<asio::cancellation_signal, 2> signals;
  std::array<bool, 2> started{false, false};
  std::array<bool, 2> ended{false, false};
  bool cancel_requested = false;  // the caller's own cancellation arrived
  int winner = -1;
  std::exception_ptr op_error;
  Waiter<bool, std::exception_ptr> caller;  // (op won, op's exception)

  // On the strand: cancels each branch that is running (so it is suspended now). A branch that
  // has not begun is not signalled: it sees the outcome when it begins. (A coroutine spawned
  // with its cancellation already emitted fails at its first co_await and then again, outside
  // any handler, on its way out.)
  void cancel_running() {
    for (std::size_t i = 0; i < signals.size(); ++i)
      if (started[i] && !ended[i]) signals[i].emit(asio::cancellation_type::terminal);
  }

  // On the strand, from branch `i`'s completion.
  void finish(int i, std::exception_ptr error) {
    ended[static_cast<std::size_t>(i)] = true;
    if (winner < 0) {
      winner = i;
      if (i == 0) op_error = error;
      cancel_running();
    }
    if (ended[0] && ended[1]) caller.complete({}, winner == 0, op_error);
  }
};

// A branch's body as run on the strand: not at all when the race was decided or cancelled before
// it began.
asio::awaitable<void> run_branch(std::shared_ptr<RaceBranches> state, int i, asio::awaitable<void> body) {
  if (state->winner >= 0) co_return;  // lost before it began
  if (state->cancel_requested) throw boost::system::system_error(asio::error::operation_aborted);
  state->started[static_cast<std::size_t>(i)] = true;
  co_await std::move(body);
}

void start_branch(const std::shared_ptr<RaceBranches>& state, int i, asio::awaitable<void> body) {
  auto done = [state, i](std::exception_ptr e) { state->finish(i, e); };
  asio::co_spawn(state->strand, run_branch(state, i, std::move(body)),
                 asio::bind_cancellation_slot(state->signals[static_cast<std::size_t>(i)].slot(),
                                              asio::bind_executor(state->strand, std::move(done))));
}

}  // namespace

asio::awaitable<bool> race(asio::awaitable<void> op, asio::awaitable<void> other) {
  auto ex = co_await asio::this_coro::executor;
  // Named, not a temporary inside the co_await expression: g++ 12 may destroy such temporaries
  // twice.
  auto initiation = [ex, &op, &other](auto handler) {
    auto state = std::make_shared<RaceBranches>(asio::make_strand(ex));
    // The caller's cancellation may come from any thread its executor runs on: it is handed to
    // the strand, which cancels whatever branch is still running.
    on_cancel(handler, [weak = std::weak_ptr<RaceBranches>(state)] {
      if (auto s = weak.lock()) asio::post(s->strand, [s] {
        s->cancel_requested = true;
        s->cancel_running();
      });
    });
    state->caller = Waiter<bool, std::exception_ptr>{std::move(handler)};
    start_branch(state, 0, std::move(op));
    start_branch(state, 1, std::move(other));
  };
  auto [op_won, op_error] =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                    void(boost::system::error_code, bool, std::exception_ptr)>(
          std::move(initiation), asio::use_awaitable);
  if (op_error) std::rethrow_exception(op_error);
  co_return op_won;
}

}  // namespace base::async::detail
