#include "app_lib/companion_core/terminal_pty/commands.hpp"

#include <exception>

#include "base/async/runtime.hpp"
#include "base/json/record.hpp"
#include "app_lib/companion_core/terminal_pty/setup_terminal.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::terminal_pty {

namespace j = base::json;

namespace {

template <class T>
CommandAnswer answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) return nullptr;
  else return lib::to_json(*result);
}

}  // namespace

// ---- bodies

CommandAnswer terminal_create(const shell::App& app, const TerminalPty& state, const TerminalCreateRequest& req) {
  return answer(create_session(app, state, req));
}

CommandAnswer terminal_write(const TerminalPty& state, std::string_view session_id, std::string_view data) {
  return answer(write_input(state, session_id, data));
}

CommandAnswer terminal_resize(const TerminalPty& state, std::string_view session_id, std::uint16_t rows,
                              std::uint16_t cols) {
  return answer(resize_session(state, session_id, rows, cols));
}

CommandAnswer terminal_status(const TerminalPty& state, std::string_view session_id) {
  return answer(session_status(state, session_id));
}

CommandAnswer terminal_stop(const shell::App& app, const TerminalPty& state, std::string_view session_id) {
  return answer(stop_session(app, state, session_id));
}

CommandAnswer terminal_restart(const shell::App& app, const TerminalPty& state, const TerminalCreateRequest& req) {
  return answer(restart_session(app, state, req));
}

CommandAnswer terminal_interrupt(const TerminalPty& state, std::string_view session_id) {
  return answer(interrupt_session(state, session_id));
}

boost::asio::awaitable<CommandAnswer> onboarding_terminal_release_active(base::async::Runtime& runtime) {
  bool completed = false;
  try {
    auto work = runtime.run_blocking([] { setup_terminal::release_active_terminals(); });
    co_await std::move(work);
    completed = true;
  } catch (...) {
  }
  if (!completed) co_return std::unexpected(std::string(setup_terminal::kCouldNotClose));
  co_return nullptr;
}

boost::asio::awaitable<CommandAnswer> onboarding_terminal_open(shell::App app,
                                                               onboarding_terminal::OpenOnboardingTerminalRequest request) {
  auto opening = onboarding_terminal::open_terminal(std::move(app), std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return onboarding_terminal::to_json(*opened);
}

boost::asio::awaitable<CommandAnswer> onboarding_terminal_release(std::string session_id, bool terminate) {
  auto releasing = onboarding_terminal::release_terminal(std::move(session_id), terminate);
  auto released = co_await std::move(releasing);
  if (!released) co_return std::unexpected(std::move(released.error()));
  co_return nullptr;
}

CommandAnswer onboarding_terminal_was_submitted(std::string_view session_id) {
  auto submitted = setup_terminal::was_submitted(session_id);
  if (!submitted) return std::unexpected(std::move(submitted.error()));
  return *submitted;
}

boost::asio::awaitable<CommandAnswer> focus_onboarding_terminal(shell::App app, std::string session_id) {
  auto focusing = onboarding_terminal::focus_terminal(std::move(app), std::move(session_id));
  auto focused = co_await std::move(focusing);
  if (!focused) co_return std::unexpected(std::move(focused.error()));
  co_return nullptr;
}

// ---- wrappers

CommandAnswer terminal_create_command(const shell::App& app, const base::json::Value& args) {
  auto state = app.state<TerminalPty>("terminal_create");
  if (!state) return std::unexpected(std::move(state.error()));
  auto req = lib::parse_terminal_create_request("terminal_create", "req", args);
  if (!req) return std::unexpected(std::move(req.error()));
  return terminal_create(app, **state, *req);
}

CommandAnswer terminal_write_command(const shell::App& app, const base::json::Value& args) {
  auto state = app.state<TerminalPty>("terminal_write");
  if (!state) return std::unexpected(std::move(state.error()));
  auto id = j::read_arg<std::string>(args, "terminal_write", "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto data = j::read_arg<std::string>(args, "terminal_write", "data");
  if (!data) return std::unexpected(std::move(data.error()));
  return terminal_write(**state, *id, *data);
}

CommandAnswer terminal_resize_command(const shell::App& app, const base::json::Value& args) {
  auto state = app.state<TerminalPty>("terminal_resize");
  if (!state) return std::unexpected(std::move(state.error()));
  auto id = j::read_arg<std::string>(args, "terminal_resize", "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto rows = j::read_arg<std::uint16_t>(args, "terminal_resize", "rows");
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto cols = j::read_arg<std::uint16_t>(args, "terminal_resize", "cols");
  if (!cols) return std::unexpected(std::move(cols.error()));
  return terminal_resize(**state, *id, *rows, *cols);
}

CommandAnswer terminal_status_command(const shell::App& app, const base::json::Value& args) {
  auto state = app.state<TerminalPty>("terminal_status");
  if (!state) return std::unexpected(std::move(state.error()));
  auto id = j::read_arg<std::string>(args, "terminal_status", "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  return terminal_status(**state, *id);
}

CommandAnswer terminal_stop_command(const shell::App& app, const base::json::Value& args) {
  auto state = app.state<TerminalPty>("terminal_stop");
  if (!state) return std::unexpected(std::move(state.error()));
  auto id = j::read_arg<std::string>(args, "terminal_stop", "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  return terminal_stop(app, **state, *id);
}

CommandAnswer terminal_restart_command(const shell::App& app, const base::json::Value& args) {
  auto state = app.state<TerminalPty>("terminal_restart");
  if (!state) return std::unexpected(std::move(state.error()));
  auto req = lib::parse_terminal_create_request("terminal_restart", "req", args);
  if (!req) return std::unexpected(std::move(req.error()));
  return terminal_restart(app, **state, *req);
}

CommandAnswer terminal_interrupt_command(const shell::App& app, const base::json::Value& args) {
  auto state = app.state<TerminalPty>("terminal_interrupt");
  if (!state) return std::unexpected(std::move(state.error()));
  auto id = j::read_arg<std::string>(args, "terminal_interrupt", "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  return terminal_interrupt(**state, *id);
}

boost::asio::awaitable<CommandAnswer> onboarding_terminal_release_active_command(const base::json::Value&) {
  return onboarding_terminal_release_active(base::async::default_runtime());
}

}  // namespace app_lib::companion_core::terminal_pty
