#pragma once
// Embedded terminal sessions: the web UI starts a shell or a command in a pseudo terminal under
// a session id of its own choosing, sends keystrokes, resizes, interrupts, restarts or stops
// it, and receives the output as events ("terminal_output", "terminal_error", "terminal_exit",
// "terminal_status", each to every window).
//
// `TerminalPty` is the managed state: one table from session id to the running session, under
// one lock, shared with each session's reader thread. A session's `instance_id` keeps a reader
// of an earlier session from touching a later one that reuses the id.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app_lib/lib/argument_records.hpp"

namespace shell {
class App;
}

namespace app_lib::companion_core::terminal_pty {

using lib::TerminalCreateRequest;
using lib::TerminalSession;

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusStopped = "stopped";
// The program a command with blanks runs under ("-lc"), and the command when none is given,
// when SHELL is not set.
inline constexpr std::string_view kFallbackShell = "/bin/sh";
// Each read of at most this many bytes becomes one output event.
inline constexpr std::size_t kReadChunk = 8192;
// How long a stopped session's clean-up waits for its child before releasing it.
inline constexpr std::chrono::milliseconds kReapWait{2000};

class TerminalPty {
 public:
  TerminalPty();
  ~TerminalPty();
  TerminalPty(const TerminalPty&) = delete;
  TerminalPty& operator=(const TerminalPty&) = delete;

  // The session table with its lock, its reader and clean-up threads' bookkeeping.
  struct Table;
  const std::shared_ptr<Table>& table() const { return table_; }

  // Blocks until no reader or clean-up thread of this table runs any more, up to `timeout`;
  // true when they all ended. For an orderly end (and tests).
  bool wait_for_threads(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<Table> table_;
};

// Starts a session, or answers the running one with the same id unchanged.
std::expected<TerminalSession, std::string> create_session(const shell::App& app, const TerminalPty& sessions,
                                                           const TerminalCreateRequest& request);
// "Terminal session is not running" for an absent session.
std::expected<void, std::string> write_input(const TerminalPty& sessions, std::string_view session_id,
                                             std::string_view data);
// Ctrl+C (0x03) to the session's input; nothing for an absent session.
std::expected<void, std::string> interrupt_session(const TerminalPty& sessions, std::string_view session_id);
// Rows and columns of 0 count as 1. "Terminal session is not running" for an absent session.
std::expected<void, std::string> resize_session(const TerminalPty& sessions, std::string_view session_id,
                                                std::uint16_t rows, std::uint16_t cols);
// "running" with the session's folder and command, or "stopped" with empty ones.
std::expected<TerminalSession, std::string> session_status(const TerminalPty& sessions, std::string_view session_id);
// Ends the session (nothing for an absent one): "stopped" is announced at once and the child
// is released by a clean-up thread.
std::expected<void, std::string> stop_session(const shell::App& app, const TerminalPty& sessions,
                                              std::string_view session_id);
// Stops the request's session (its failure ignored), then creates it from the request.
std::expected<TerminalSession, std::string> restart_session(const shell::App& app, const TerminalPty& sessions,
                                                            const TerminalCreateRequest& request);
// Stops every session and waits for their clean-up (about 2 s at most); answers how many.
std::expected<std::size_t, std::string> stop_all_sessions(const shell::App& app, const TerminalPty& sessions);

}  // namespace app_lib::companion_core::terminal_pty
