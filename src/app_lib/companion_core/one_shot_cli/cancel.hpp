#pragma once
// The cancel signal of cancellable background work. Whoever starts the work makes a signal,
// keeps one copy and hands another to the work; firing any copy cancels the work. A fired signal
// stays fired (no reset: new work gets a new signal).
//
//   auto cancel = one_shot_cli::process::new_cancel_signal();
//   spawn(worker(cancel));                 // the worker waits on cancelled(cancel) among others
//   cancel.signal_cancel();                // from any thread
//
// Copies share the flag and the wake-up list. Every call is safe from any thread; a waiter
// resumes on its own executor, never inside signal_cancel().
#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace base::async {
class Event;
}

namespace app_lib::companion_core::one_shot_cli::process {

class CancelSignal {
 public:
  CancelSignal();  // not fired, nobody waiting

  // Sets the flag, then wakes every waiter registered at that moment. Later calls change nothing.
  void signal_cancel() const;
  // The flag: the cheap check before starting anything.
  bool is_cancelled() const;

 private:
  friend boost::asio::awaitable<void> cancelled(const CancelSignal& signal);
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

inline CancelSignal new_cancel_signal() { return CancelSignal(); }

// Completes once the signal has fired (at once when it already has). Meant as one branch of a
// wait on several things: cheap to start, and dropping it unfinished (cancellation, the losing
// side of a race) removes its registration.
boost::asio::awaitable<void> cancelled(const CancelSignal& signal);

}  // namespace app_lib::companion_core::one_shot_cli::process
