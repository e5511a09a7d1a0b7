#include "app_lib/companion_core/terminal_pty/setup_terminal.hpp"

#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "app_lib/companion_core/terminal_pty/setup_console.hpp"
#include "platform/pty.hpp"

namespace app_lib::companion_core::terminal_pty::setup_terminal {

namespace {

namespace pty = platform::pty;
constexpr std::string_view kLogTarget = "app_lib::windows_job_object";

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

struct Registry : SetupTerminalRegistry {
  std::mutex mutex;
};

Registry& registry() {
  static Registry* r = new Registry();  // process-wide, lives to the end of the program
  return *r;
}

}  // namespace

LockedRegistry lock_registry() {
  auto& r = registry();
  return LockedRegistry{std::unique_lock(r.mutex), r};
}

std::expected<SetupConsoleProcess, std::string> start_setup_console(const std::vector<std::string>& argv,
                                                                    std::string_view path_value,
                                                                    const std::optional<std::filesystem::path>& cwd) {
  if (argv.empty()) return std::unexpected(std::string("could not create the setup console process"));
  for (const auto& a : argv)
    if (has_nul(a)) return std::unexpected(std::string("setup console argument contains a null character"));
  if (has_nul(path_value)) return std::unexpected(std::string("setup console PATH contains a null character"));
  auto pair = pty::open_pty(pty::PtySize{});
  if (!pair) return std::unexpected(std::string("could not create the setup console process"));
  pty::PtyCommand command;
  command.argv = argv;
  command.env["PATH"] = std::string(path_value);
  command.env["TERM"] = "xterm-256color";
  command.cwd = cwd;
  auto child = pair->client.spawn(command);
  if (!child) return std::unexpected(std::string("could not create the setup console process"));
  SetupConsoleProcess console;
  console.process_id = static_cast<std::uint32_t>(child->pid());
  console.process = std::make_shared<pty::PtyChild>(std::move(*child));
  console.terminal = std::make_shared<pty::PtyMaster>(std::move(pair->master));
  return console;
}

std::expected<void, std::string> stop_setup_console(pty::PtyChild& process) {
  auto state = process.try_wait();
  if (!state) return std::unexpected(std::string("could not check the setup console process"));
  if (*state) return {};
  if (!process.kill()) return std::unexpected(std::string("could not stop the setup console process"));
  return {};
}

std::expected<void, std::string> wait_setup_console(pty::PtyChild& process) {
  auto ended = process.wait_for(kConsoleWait);
  if (!ended) return std::unexpected(std::string("could not wait for the setup console process"));
  if (!*ended) return std::unexpected(std::string("setup console returned an unexpected wait result"));
  return {};
}

void release_setup_console(SetupConsoleProcess console, const std::filesystem::path& folder) {
  if (console.process) {
    if (auto killed = console.process->kill(); !killed)
      base::log::warn(kLogTarget, "job: TerminateJobObject failed: {}", killed.error());
    (void)stop_setup_console(*console.process);
    (void)wait_setup_console(*console.process);
  }
  console.terminal.reset();  // the console's output ends, and with it its window
  close_console_window(console.window);
  console.window.reset();
  if (!folder.empty()) {
    for (int attempt = 0; attempt < kFolderRemovalAttempts; ++attempt) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      if (!ec) break;
      std::error_code exists_ec;
      (void)std::filesystem::symlink_status(folder, exists_ec);
      if (exists_ec) break;  // it can no longer be examined: gone
      std::this_thread::sleep_for(kFolderRemovalPause);
    }
  }
  console.process.reset();
}

// A moved-from session owns nothing, so dropping it closes nothing.
SetupTerminalSession::SetupTerminalSession(SetupTerminalSession&& other) noexcept
    : session_id(std::move(other.session_id)),
      runtime(std::move(other.runtime)),
      action(std::move(other.action)),
      folder(std::exchange(other.folder, {})),
      console(std::exchange(other.console, {})),
      window(other.window),
      submitted(other.submitted),
      completed(other.completed),
      credential_saved(other.credential_saved) {}

SetupTerminalSession& SetupTerminalSession::operator=(SetupTerminalSession&& other) noexcept {
  if (this != &other) {
    close();
    session_id = std::move(other.session_id);
    runtime = std::move(other.runtime);
    action = std::move(other.action);
    folder = std::exchange(other.folder, {});
    console = std::exchange(other.console, {});
    window = other.window;
    submitted = other.submitted;
    completed = other.completed;
    credential_saved = other.credential_saved;
  }
  return *this;
}

SetupTerminalSession::~SetupTerminalSession() { close(); }

void SetupTerminalSession::close() {
  if (!console.process && !console.terminal && !console.window && folder.empty()) return;
  release_setup_console(std::exchange(console, {}), std::exchange(folder, {}));
}

bool validate_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > 128) return false;
  for (char c : session_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::expected<std::vector<SetupTerminalSession>, std::string> reserve_new_terminal(std::string_view session_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.pending || r.active) return std::unexpected(std::string(kAlreadyActive));
  r.pending = std::string(session_id);
  return std::exchange(r.retired, {});
}

void cancel_reservation(std::string_view session_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.pending && *r.pending == session_id) r.pending.reset();
}

std::expected<void, std::string> activate_terminal(SetupTerminalSession session) {
  auto& r = registry();
  std::optional<SetupTerminalSession> earlier;
  {
    std::unique_lock lock(r.mutex);
    if (!r.pending || *r.pending != session.session_id) {
      lock.unlock();
      session.close();
      return std::unexpected(std::string(kLaunchCancelled));
    }
    r.pending.reset();
    earlier = std::exchange(r.active, std::move(session));
  }
  if (earlier) earlier->close();
  return {};
}

std::expected<void, std::string> release_terminal_now(std::string_view session_id) {
  if (!validate_session_id(session_id)) return std::unexpected(std::string(kInvalidSessionId));
  std::optional<SetupTerminalSession> taken;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.pending && *r.pending == session_id) r.pending.reset();
    if (r.active && r.active->session_id == session_id) taken = std::exchange(r.active, std::nullopt);
  }
  if (taken) taken->close();
  return {};
}

void release_active_terminals() {
  std::vector<SetupTerminalSession> taken;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.pending.reset();
    taken = std::exchange(r.retired, {});
    if (r.active) taken.push_back(std::move(*std::exchange(r.active, std::nullopt)));
  }
  for (auto& session : taken) session.close();
}

std::expected<bool, std::string> was_submitted(std::string_view session_id) {
  if (!validate_session_id(session_id)) return std::unexpected(std::string(kInvalidSessionId));
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.active || r.active->session_id != session_id) return false;
  if (r.active->submitted) return true;
  auto status = setup_console::read_console_status(r.active->folder, r.active->session_id);
  return status && status->submitted;
}

std::optional<std::pair<std::string, std::uint32_t>> active_terminal() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.active) return std::nullopt;
  return std::pair{r.active->session_id, r.active->console.process_id};
}

}  // namespace app_lib::companion_core::terminal_pty::setup_terminal
