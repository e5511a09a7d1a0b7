#pragma once
// Writing asynchronous rows of the command table (include in a module's registration .cpp only).
//
//   table.add(async("get_projects", &get_projects, Json<std::string>{"apiUrl"}));
//
// The dispatcher starts a task on the asynchronous runtime and returns at once; the task decodes
// the arguments (a failure is answered from the task), runs the operation and answers. An
// operation that returns boost::asio::awaitable<R> is awaited on the runtime's workers; any other
// operation is blocking work and runs on the runtime's blocking pool. R follows the rules of
// define.hpp. An exception that escapes the operation is answered as
// "Command <name> failed: <what>".
#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "app_lib/lib/commands/define.hpp"

namespace app_lib::lib::commands {

namespace detail {

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {
  using result = T;
};

// Whether the asynchronous runtime still runs tasks; a call that comes after its shut-down is
// answered at once with "Command <name> failed: the asynchronous runtime has stopped".
bool runtime_running();
void reject_stopped_runtime(const shell::Invoke& call);
std::string failed_text(std::string_view command, std::string_view what);

template <class F, class Params>
boost::asio::awaitable<void> command_task(F fn, Params params, shell::Invoke call) {
  shell::Responder responder = call.responder;
  const std::string command = call.command;
  std::string failure;
  try {
    auto args = decode_all(call, params);
    if (!args) {
      responder.reject(std::move(args.error()));
      co_return;
    }
    using R = decltype(std::apply(fn, std::move(*args)));
    if constexpr (is_awaitable<R>::value) {
      using V = typename is_awaitable<R>::result;
      auto operation = std::apply(fn, std::move(*args));
      if constexpr (std::is_void_v<V>) {
        co_await std::move(operation);
        responder.resolve(nullptr);
      } else {
        V value = co_await std::move(operation);
        responder.respond(to_answer(std::move(value)));
      }
    } else {
      auto blocking = [&] { return call_operation(fn, std::move(*args)); };
      auto work = base::async::default_runtime().run_blocking(std::move(blocking));
      shell::InvokeResult answer = co_await std::move(work);
      responder.respond(std::move(answer));
    }
  } catch (const std::exception& e) {
    failure = failed_text(command, e.what());
  } catch (...) {
    failure = failed_text(command, "unknown failure");
  }
  if (!failure.empty()) responder.reject(std::move(failure));
}

void start_task(boost::asio::awaitable<void> task);

template <class Params>
boost::asio::awaitable<void> delegated_task(void (*handler)(shell::Invoke), Params params, shell::Invoke call) {
  if (auto args = decode_all(call, params); !args) {
    call.responder.reject(std::move(args.error()));
    co_return;
  }
  shell::Responder responder = call.responder;
  const std::string command = call.command;
  try {
    handler(std::move(call));
  } catch (const std::exception& e) {
    if (!responder.answered()) responder.reject(failed_text(command, e.what()));
  }
}

}  // namespace detail

// An asynchronous command whose own handler answers the call: the task decodes the row's
// parameters (answering a failure itself), then hands the whole call over.
template <class... P>
CommandEntry delegated_async(std::string_view name, void (*handler)(shell::Invoke), P... params) {
  std::tuple<P...> list(std::move(params)...);
  CommandEntry entry = detail::make_entry<decltype([](detail::value_t<P>...) {})>(name, Mode::async, list);
  entry.run = [handler, list](shell::Invoke&& call) {
    if (!detail::runtime_running()) {
      detail::reject_stopped_runtime(call);
      return;
    }
    detail::start_task(detail::delegated_task(handler, list, std::move(call)));
  };
  return entry;
}

// An asynchronous command: answered from a task on the asynchronous runtime.
template <class F, class... P>
CommandEntry async(std::string_view name, F fn, P... params) {
  std::tuple<P...> list(std::move(params)...);
  CommandEntry entry = detail::make_entry<F>(name, Mode::async, list);
  entry.run = [fn = std::move(fn), list](shell::Invoke&& call) {
    if (!detail::runtime_running()) {
      detail::reject_stopped_runtime(call);
      return;
    }
    detail::start_task(detail::command_task(fn, list, std::move(call)));
  };
  return entry;
}

}  // namespace app_lib::lib::commands
