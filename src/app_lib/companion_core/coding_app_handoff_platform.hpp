#pragma once
// The desktop operations of the coding-app hand-off, and how a coding app's executable and
// processes are recognised.
//
// `CodingAppPlatform` is what the hand-off asks: is an app running or in front, how long the
// user has been idle, what is in front, open a link, wait for the app to come to the front,
// give the focus back. `DesktopCodingAppPlatform` answers from the host's process table and
// from `CodingAppDesktop`, the small window and shell interface that the desktop back-end
// implements (a simulation stands in for it in tests). Every operation may block; callers run
// them as blocking-pool jobs. Implementations are callable from any thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_lib/companion_core/coding_app_handoff_queue.hpp"

namespace platform::desktop {
class Desktop;
}

namespace app_lib::companion_core::coding_app_handoff {

using coding_app_handoff_queue::CodingApp;

// How an app's executable is recognised: its image path (with "\" separators, lower case)
// begins with `folder_prefix` and its file name is `exe_name`.
struct CodingAppIdentity {
  std::string folder_prefix;  // lower case, ends in "\"
  std::string exe_name;       // lower case
  bool operator==(const CodingAppIdentity&) const = default;
};

using WindowHandle = std::uint64_t;

// What was in front before a flash.
struct ForegroundSnapshot {
  enum class Kind : std::uint8_t { Korvel, Target, Shell, App, Unknown };
  Kind kind = Kind::Unknown;
  std::optional<std::string> label;  // Korvel: the label of the program's focused window
  WindowHandle window = 0;           // App: the other application's window
  bool operator==(const ForegroundSnapshot&) const = default;
};
// Korvel(Some("label")), Korvel(None), Target, Shell, App(123), Unknown.
std::string to_text(const ForegroundSnapshot& snapshot);

class CodingAppPlatform {
 public:
  virtual ~CodingAppPlatform() = default;
  virtual bool is_running(CodingApp app) = 0;
  virtual bool is_frontmost(CodingApp app) = 0;
  virtual std::uint32_t idle_ms() = 0;
  virtual ForegroundSnapshot foreground_snapshot(CodingApp app) = 0;
  virtual std::expected<void, std::string> open_link(const std::string& link) = 0;
  virtual bool wait_until_frontmost(CodingApp app) = 0;
  virtual std::expected<void, std::string> restore_foreground(const ForegroundSnapshot& snapshot) = 0;
};

// ---- the desktop interface the back-end implements ----

struct ForegroundWindow {
  WindowHandle window = 0;
  std::uint32_t pid = 0;
  bool is_shell = false;  // the taskbar or the desktop
};

enum class AssocKind : std::uint8_t { Executable, Command };

class CodingAppDesktop {
 public:
  virtual ~CodingAppDesktop() = default;
  // The program registered for a URL scheme ("claude") or a file type (".txt"): its executable,
  // or its open command. None when nothing is registered.
  virtual std::optional<std::string> association(std::string_view name, AssocKind kind) = 0;
  virtual std::optional<ForegroundWindow> foreground_window() = 0;
  // Milliseconds since the user's last real input; 0 when it cannot be read (the user looks busy).
  virtual std::uint32_t idle_ms() = 0;
  // The label of the program's own window that has the focus, if any.
  virtual std::optional<std::string> focused_own_window_label() = 0;
  // The program's own window with that label; none when it is gone.
  virtual std::optional<WindowHandle> own_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> open_link(const std::string& link) = 0;
  // Polls (up to about 1.2 s) until a window of a process of that identity is in front.
  virtual bool wait_for_app_in_front(const CodingAppIdentity& identity) = 0;
  // Fails with "the previous window did not come back to the front".
  virtual std::expected<void, std::string> restore_previous_foreground(WindowHandle window) = 0;
  // The top-level windows in stacking order; an error text when they cannot be listed.
  virtual std::expected<std::vector<WindowHandle>, std::string> top_level_windows() = 0;
};

// The hand-off's desktop on the program's desktop interface: windows, the foreground and the
// user's idleness from `desktop`, link handlers from the XDG associations, links opened with the
// desktop's opener. The program's own windows are in-memory models that never hold the focus of
// the user's desktop, so there is no own window to name or to bring back.
std::shared_ptr<CodingAppDesktop> desktop_handoff_desktop(std::shared_ptr<platform::desktop::Desktop> desktop);

// The process table the platform reads (the host's /proc in production).
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  struct Process {
    std::uint32_t pid = 0;
    std::string exe_name;  // lower case
  };
  virtual std::vector<Process> list() = 0;
  virtual std::optional<std::string> image_path(std::uint32_t pid) = 0;
};
std::shared_ptr<ProcessTable> host_process_table(std::filesystem::path proc_root = "/proc");

class DesktopCodingAppPlatform final : public CodingAppPlatform {
 public:
  DesktopCodingAppPlatform(std::shared_ptr<CodingAppDesktop> desktop, std::shared_ptr<ProcessTable> processes,
                           std::uint32_t own_pid);
  bool is_running(CodingApp app) override;
  bool is_frontmost(CodingApp app) override;
  std::uint32_t idle_ms() override;
  ForegroundSnapshot foreground_snapshot(CodingApp app) override;
  std::expected<void, std::string> open_link(const std::string& link) override;
  bool wait_until_frontmost(CodingApp app) override;
  std::expected<void, std::string> restore_foreground(const ForegroundSnapshot& snapshot) override;

  std::optional<CodingAppIdentity> app_identity(CodingApp app);

 private:
  bool pid_matches(std::uint32_t pid, const CodingAppIdentity& identity);
  std::shared_ptr<CodingAppDesktop> desktop_;
  std::shared_ptr<ProcessTable> processes_;
  std::uint32_t own_pid_;
};

// The top-level windows for which `filter` says yes, in stacking order, or
// "could not enumerate windows: " + the desktop's error.
std::expected<std::vector<WindowHandle>, std::string> list_top_level_windows(
    CodingAppDesktop& desktop, const std::function<bool(WindowHandle)>& filter);

// ---- app identity (pure) ----

// The association name of an app's URL scheme: "claude", "opencode", "codex".
std::string_view association_name(CodingApp app);
// The identity when `path` is the app's executable (Windows-style path data is understood:
// quotes, "/" or "\", any case).
std::optional<CodingAppIdentity> app_exe_matches(CodingApp app, std::string_view path);
bool image_matches(const CodingAppIdentity& identity, std::string_view image_path);
// "." + the extension of the path's last component in ASCII lower case; none without one.
std::optional<std::string> lower_extension(const std::filesystem::path& path);
// The program of an open command: the quoted first part, or the first word.
std::string command_program(std::string_view command);
// The program that opens a file type (".txt"): its executable, else its command's program.
std::optional<std::string> default_handler_exe(CodingAppDesktop& desktop, std::string_view file_type);

}  // namespace app_lib::companion_core::coding_app_handoff
