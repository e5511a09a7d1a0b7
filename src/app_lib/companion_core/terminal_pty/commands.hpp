#pragma once
// The terminal commands of the web UI. Each comes twice:
// - the body, taking the decoded arguments and answering the JSON value (null where the
//   operation returns nothing) or the operation's error text unchanged;
// - the wrapper, which decodes the arguments in order (the app handle, then the managed
//   `TerminalPty` as `state`, then the JSON arguments left to right; the first that fails
//   answers its error and nothing runs) and calls the body.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/fwd.hpp"
#include "app_lib/companion_core/terminal_pty/onboarding_terminal.hpp"
#include "app_lib/companion_core/terminal_pty/terminal_pty.hpp"

namespace shell {
class App;
}

namespace base::async {
class Runtime;
}

namespace app_lib::companion_core::terminal_pty {

using CommandAnswer = std::expected<base::json::Ordered, std::string>;

// ---- bodies

CommandAnswer terminal_create(const shell::App& app, const TerminalPty& state, const TerminalCreateRequest& req);
CommandAnswer terminal_write(const TerminalPty& state, std::string_view session_id, std::string_view data);
CommandAnswer terminal_resize(const TerminalPty& state, std::string_view session_id, std::uint16_t rows,
                              std::uint16_t cols);
CommandAnswer terminal_status(const TerminalPty& state, std::string_view session_id);
CommandAnswer terminal_stop(const shell::App& app, const TerminalPty& state, std::string_view session_id);
CommandAnswer terminal_restart(const shell::App& app, const TerminalPty& state, const TerminalCreateRequest& req);
CommandAnswer terminal_interrupt(const TerminalPty& state, std::string_view session_id);
// Releases every setup terminal on `runtime`'s blocking pool; null, or "could not close setup
// terminal" when that work did not complete.
boost::asio::awaitable<CommandAnswer> onboarding_terminal_release_active(base::async::Runtime& runtime);
// Opens the onboarding setup terminal: its OnboardingTerminalWindow, or the open's error text.
boost::asio::awaitable<CommandAnswer> onboarding_terminal_open(shell::App app,
                                                               onboarding_terminal::OpenOnboardingTerminalRequest request);
// Releases one setup terminal (`terminate`: at once, else after its closing prompt): null.
boost::asio::awaitable<CommandAnswer> onboarding_terminal_release(std::string session_id, bool terminate);
// Whether the active setup terminal of the id was confirmed: a boolean.
CommandAnswer onboarding_terminal_was_submitted(std::string_view session_id);
// Gives the active setup terminal keyboard focus again: null.
boost::asio::awaitable<CommandAnswer> focus_onboarding_terminal(shell::App app, std::string session_id);

// ---- wrappers over the command's JSON arguments

// "terminal_create" {req: TerminalCreateRequest} -> TerminalSession
CommandAnswer terminal_create_command(const shell::App& app, const base::json::Value& args);
// "terminal_write" {sessionId: text, data: text} -> null
CommandAnswer terminal_write_command(const shell::App& app, const base::json::Value& args);
// "terminal_resize" {sessionId: text, rows: u16, cols: u16} -> null
CommandAnswer terminal_resize_command(const shell::App& app, const base::json::Value& args);
// "terminal_status" {sessionId: text} -> TerminalSession
CommandAnswer terminal_status_command(const shell::App& app, const base::json::Value& args);
// "terminal_stop" {sessionId: text} -> null
CommandAnswer terminal_stop_command(const shell::App& app, const base::json::Value& args);
// "terminal_restart" {req: TerminalCreateRequest} -> TerminalSession
CommandAnswer terminal_restart_command(const shell::App& app, const base::json::Value& args);
// "terminal_interrupt" {sessionId: text} -> null
CommandAnswer terminal_interrupt_command(const shell::App& app, const base::json::Value& args);
// "onboarding_terminal_release_active" {} -> null (on the default runtime's blocking pool)
boost::asio::awaitable<CommandAnswer> onboarding_terminal_release_active_command(const base::json::Value& args);

}  // namespace app_lib::companion_core::terminal_pty
