#pragma once
// Opening a path (or a link the desktop can open) with its default handler, and showing a path
// in the file manager. Every handler runs from an argument vector, never through a shell:
// xdg-open, falling back to `gio open`; the file manager is asked through its D-Bus interface
// (org.freedesktop.FileManager1) where one answers, else its folder is opened with xdg-open.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/desktop_paths/path_kind.hpp"

namespace app_lib::desktop_paths {

// Starts a program: its exit code when it ended within the launcher's wait, nothing when it is
// still running (it is then left to run: a handler that stays in the foreground), or the reason
// it could not start.
using Launcher = std::function<std::expected<std::optional<int>, std::string>(const std::vector<std::string>& argv)>;

// The real launcher: waits up to `wait` for the program's exit.
Launcher system_launcher(std::chrono::milliseconds wait = std::chrono::seconds(5));

// "file://" and the path with every byte outside the unreserved set and '/' percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// Nothing, or "the shell could not open the path (code N)" (N: the opener's exit code; 127 when
// no opener could be started).
std::expected<void, std::string> shell_open_path(std::string_view text, const Launcher& launcher);

// Opens a resolved path with the application that the path checks judged (the context's
// open_command), never with an opener's own choice: nothing, the command's error (kNoHandler
// when none opens such a path), or "the shell could not open the path (code N)".
std::expected<void, std::string> open_with_judged_handler(const std::filesystem::path& resolved,
                                                          const KindContext& context, const Launcher& launcher);

// Shows the path selected in a file manager window; nothing or an error text.
std::expected<void, std::string> reveal_in_file_manager(const std::filesystem::path& path, const Launcher& launcher);

// {"handler_app":<name>,"path":<path as received>,"status":"ok"}, the name only when known.
nlohmann::json opened_path_result(const std::filesystem::path& path,
                                          const std::optional<std::string>& handler_app = std::nullopt);

// The blocking work of the agent's open_path and reveal_path actions: the display name of the
// application that opened the path (reveal: the file manager's, the handler of its folder) when
// it is known, or an error text.
using HandlerApp = std::optional<std::string>;
std::expected<HandlerApp, std::string> open_path_task(PendingPathApprovals& approvals, std::string_view owner,
                                                      const std::optional<std::string>& token,
                                                      const std::filesystem::path& path, const KindContext& context,
                                                      const Launcher& launcher);
std::expected<HandlerApp, std::string> reveal_path_task(const std::filesystem::path& path, const KindContext& context,
                                                        const Launcher& launcher);

// Nothing for a path on a disk of this computer; "Only files on this computer can be linked"
// for a path on a network share (also through a link) or one the path rules refuse.
std::expected<void, std::string> require_local_file(const std::filesystem::path& path,
                                                    const std::vector<MountEntry>& mounts);

// The web UI's opening of a file linked into a project: an ordinary file is opened; a risky one
// (its download mark aside) is shown in the file manager instead. True when it was shown.
std::expected<bool, std::string> open_local_file_task(const std::filesystem::path& path, const KindContext& context,
                                                      const Launcher& launcher);
std::expected<void, std::string> reveal_local_file_task(const std::filesystem::path& path,
                                                        const KindContext& context, const Launcher& launcher);

}  // namespace app_lib::desktop_paths
