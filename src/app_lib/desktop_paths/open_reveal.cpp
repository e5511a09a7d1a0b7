#include "app_lib/desktop_paths/open_reveal.hpp"

#include <fmt/format.h>

#include "app_lib/desktop_paths/associations.hpp"
#include "base/process/process.hpp"

namespace app_lib::desktop_paths {
namespace {

namespace fs = std::filesystem;

constexpr int kNotStarted = 127;

std::string open_failure(int code) { return fmt::format("the shell could not open the path (code {})", code); }

}  // namespace

Launcher system_launcher(std::chrono::milliseconds wait) {
  return [wait](const std::vector<std::string>& argv) -> std::expected<std::optional<int>, std::string> {
    base::process::Command command(argv);
    // What the handler starts belongs to the user: it neither shares a group that this program
    // ends nor ends with this program.
    command.own_process_group = false;
    command.kill_on_parent_death = false;
    // The openers' and handlers' own chatter (a bus error of a missing file manager, say) is not
    // this program's output; the outcome is their exit code.
    command.in = base::process::Stdio::Null;
    command.out = base::process::Stdio::Null;
    command.err = base::process::Stdio::Null;
    auto child = base::process::try_spawn(command);
    if (!child) return std::unexpected(child.error().message());
    if (auto status = child->wait_for(wait)) {
      if (status->code) return std::optional<int>(*status->code);
      return std::optional<int>(128 + status->signal.value_or(0));
    }
    child->detach();
    return std::optional<int>();
  };
}

std::string file_uri(const fs::path& path) {
  std::string out = "file://";
  for (const unsigned char c : path.native()) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::expected<void, std::string> shell_open_path(std::string_view text, const Launcher& launcher) {
  // A leading "-" would be read as an option by the opener.
  if (text.empty() || text.front() == '-') return std::unexpected(open_failure(1));
  const std::string target(text);
  auto outcome = launcher({"xdg-open", target});
  if (!outcome) outcome = launcher({"gio", "open", target});
  if (!outcome) return std::unexpected(open_failure(kNotStarted));
  if (*outcome && **outcome != 0) return std::unexpected(open_failure(**outcome));
  return {};
}

std::expected<void, std::string> reveal_in_file_manager(const fs::path& path, const Launcher& launcher) {
  // The item list is GVariant text; a file URI holds no quote or backslash, so it needs none.
  const auto shown = launcher({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1",
                               "--object-path", "/org/freedesktop/FileManager1", "--method",
                               "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path) + "']", ""});
  if (shown && *shown && **shown == 0) return {};
  // No file manager answers on the bus: open the folder that holds the item (the root itself).
  const fs::path folder = path.has_relative_path() ? path.parent_path() : path;
  auto opened = launcher({"xdg-open", folder.string()});
  if (!opened) opened = launcher({"gio", "open", folder.string()});
  if (!opened) return std::unexpected("could not show the path in the file manager: no opener could be started");
  if (*opened && **opened != 0)
    return std::unexpected(fmt::format("could not show the path in the file manager: the opener failed (code {})", **opened));
  return {};
}

std::expected<void, std::string> open_with_judged_handler(const fs::path& resolved, const KindContext& context,
                                                          const Launcher& launcher) {
  if (!context.open_command) return std::unexpected(std::string(kNoHandler));
  auto argv = context.open_command(resolved);
  if (!argv) return std::unexpected(argv.error());
  auto outcome = launcher(*argv);
  if (!outcome) return std::unexpected(open_failure(kNotStarted));
  if (*outcome && **outcome != 0) return std::unexpected(open_failure(**outcome));
  return {};
}

nlohmann::json opened_path_result(const fs::path& path, const std::optional<std::string>& handler_app) {
  nlohmann::json out = nlohmann::json::object();
  out["status"] = "ok";
  out["path"] = path.string();
  if (handler_app) out["handler_app"] = *handler_app;
  return out;
}

std::expected<HandlerApp, std::string> open_path_task(PendingPathApprovals& approvals, std::string_view owner,
                                                      const std::optional<std::string>& token, const fs::path& path,
                                                      const KindContext& context, const Launcher& launcher) {
  auto resolved = authorize_open(approvals, path, owner, token, context);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto opened = open_with_judged_handler(*resolved, context, launcher); !opened)
    return std::unexpected(opened.error());
  return context.handler_name ? context.handler_name(*resolved) : std::nullopt;
}

std::expected<HandlerApp, std::string> reveal_path_task(const fs::path& path, const KindContext& context,
                                                        const Launcher& launcher) {
  if (auto shown = reveal_in_file_manager(path, launcher); !shown) return std::unexpected(shown.error());
  const fs::path folder = path.has_relative_path() ? path.parent_path() : path;
  return context.handler_name ? context.handler_name(folder) : std::nullopt;
}

std::expected<void, std::string> require_local_file(const fs::path& path, const std::vector<MountEntry>& mounts) {
  // A share reached through a link of a local folder is not of this computer either.
  auto kind = describe_path_kind(path, mounts);
  if (!kind || *kind || leads_to_network_share(path, mounts)) return std::unexpected(std::string("Only files on this computer can be linked"));
  return {};
}

std::expected<bool, std::string> open_local_file_task(const fs::path& path, const KindContext& context,
                                                      const Launcher& launcher) {
  if (auto local = require_local_file(path, context.mounts); !local) return std::unexpected(local.error());
  if (auto problem = path_problem(path)) return std::unexpected(*problem);
  auto resolved = resolve_path(path);
  if (!resolved) return std::unexpected(resolved.error());
  if (!risk_kind(path, *resolved, false, context)) {
    if (auto opened = open_with_judged_handler(*resolved, context, launcher); !opened)
      return std::unexpected(opened.error());
    return false;
  }
  if (auto shown = reveal_in_file_manager(*resolved, launcher); !shown) return std::unexpected(shown.error());
  return true;
}

std::expected<void, std::string> reveal_local_file_task(const fs::path& path, const KindContext& context,
                                                        const Launcher& launcher) {
  if (auto local = require_local_file(path, context.mounts); !local) return std::unexpected(local.error());
  if (auto problem = path_problem(path)) return std::unexpected(*problem);
  return reveal_in_file_manager(path, launcher);
}

}  // namespace app_lib::desktop_paths
