#include "app_lib/companion_core/coding_app_handoff_platform.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "platform/desktop/desktop.hpp"
#include "shell/opener.hpp"
#include "app_lib/desktop_paths/associations.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "app_lib/claude_app_process.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::coding_app_handoff {
namespace {

std::string backslashed_lower(std::string_view text) {
  std::string out = claude_app_process::lower_unicode(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

class HostProcessTable final : public ProcessTable {
 public:
  explicit HostProcessTable(std::filesystem::path root) : root_(std::move(root)) {}
  std::vector<Process> list() override {
    std::vector<Process> out;
    for (auto& p : claude_app_process::list_processes(root_)) out.push_back({p.pid, std::move(p.exe_name)});
    return out;
  }
  std::optional<std::string> image_path(std::uint32_t pid) override {
    return claude_app_process::process_image_path(pid, root_);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::string to_text(const ForegroundSnapshot& snapshot) {
  using K = ForegroundSnapshot::Kind;
  switch (snapshot.kind) {
    case K::Korvel:
      return snapshot.label ? fmt::format("Korvel(Some(\"{}\"))", *snapshot.label) : "Korvel(None)";
    case K::Target: return "Target";
    case K::Shell: return "Shell";
    case K::App: return fmt::format("App({})", snapshot.window);
    case K::Unknown: return "Unknown";
  }
  return "Unknown";
}

std::shared_ptr<ProcessTable> host_process_table(std::filesystem::path proc_root) {
  return std::make_shared<HostProcessTable>(std::move(proc_root));
}

std::string_view association_name(CodingApp app) {
  switch (app) {
    case CodingApp::Claude: return "claude";
    case CodingApp::OpenCode: return "opencode";
    case CodingApp::Codex: return "codex";
  }
  return "";
}

std::optional<CodingAppIdentity> app_exe_matches(CodingApp app, std::string_view path) {
  std::string_view trimmed = base::text::trim_white_space(path);
  while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
  const std::string text = backslashed_lower(trimmed);
  const auto last = text.rfind('\\');
  if (last == std::string::npos || last + 1 == text.size()) return std::nullopt;
  const std::string folder = text.substr(0, last);
  const std::string file = text.substr(last + 1);
  if (app != CodingApp::Claude) return CodingAppIdentity{folder + "\\", file};
  if (file != "claude.exe") return std::nullopt;
  constexpr std::string_view kInstalled = "\\anthropicclaude\\";
  constexpr std::string_view kPackaged = "\\windowsapps\\claude_";
  if (auto at = text.find(kInstalled); at != std::string::npos) {
    return CodingAppIdentity{text.substr(0, at + kInstalled.size()), file};
  }
  if (auto at = text.find(kPackaged); at != std::string::npos) {
    const auto end = text.find('\\', at + kPackaged.size());
    if (end == std::string::npos) return std::nullopt;
    return CodingAppIdentity{text.substr(0, end + 1), file};
  }
  return std::nullopt;
}

bool image_matches(const CodingAppIdentity& identity, std::string_view image_path) {
  const std::string text = backslashed_lower(image_path);
  if (!text.starts_with(identity.folder_prefix)) return false;
  const auto last = text.rfind('\\');
  const std::string_view name = last == std::string::npos ? std::string_view(text) : std::string_view(text).substr(last + 1);
  return name == identity.exe_name;
}

std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!base::text::is_valid_utf8(ext)) return std::nullopt;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "." + ext;
}

std::string command_program(std::string_view command) {
  std::string_view text = base::text::trim_white_space_start(command);
  if (!text.empty() && text.front() == '"') {
    text.remove_prefix(1);
    return std::string(text.substr(0, text.find('"')));
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const char32_t cp = base::text::next_code_point(text, next);
    if (base::text::is_white_space(cp)) break;
    pos = next;
  }
  return std::string(text.substr(0, pos));
}

std::optional<std::string> default_handler_exe(CodingAppDesktop& desktop, std::string_view file_type) {
  if (auto exe = desktop.association(file_type, AssocKind::Executable); exe && !exe->empty()) return exe;
  auto command = desktop.association(file_type, AssocKind::Command);
  if (!command || command->empty()) return std::nullopt;
  return command_program(*command);
}

std::expected<std::vector<WindowHandle>, std::string> list_top_level_windows(
    CodingAppDesktop& desktop, const std::function<bool(WindowHandle)>& filter) {
  auto windows = desktop.top_level_windows();
  if (!windows) return std::unexpected("could not enumerate windows: " + windows.error());
  std::vector<WindowHandle> out;
  for (WindowHandle w : *windows) {
    if (filter(w)) out.push_back(w);
  }
  return out;
}

// ---- the hand-off's desktop on the desktop interface ----

namespace {

class InterfaceDesktop final : public CodingAppDesktop {
 public:
  explicit InterfaceDesktop(std::shared_ptr<platform::desktop::Desktop> desktop) : desktop_(std::move(desktop)) {}

  std::optional<std::string> association(std::string_view name, AssocKind) override {
    auto program = desktop_paths::default_handler_program(name, desktop_paths::AssociationFolders::from_environment());
    if (!program) return std::nullopt;
    return program->string();
  }
  std::optional<ForegroundWindow> foreground_window() override {
    auto window = desktop_->foreground_window();
    if (!window) return std::nullopt;
    auto facts = desktop_->window_facts(*window);
    return ForegroundWindow{*window, facts ? facts->pid : 0, facts && facts->shell};
  }
  std::uint32_t idle_ms() override {
    const auto since = desktop_->input_activity().since_user_input;
    if (!since || since->count() < 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(since->count(), UINT32_MAX));
  }
  std::optional<std::string> focused_own_window_label() override { return std::nullopt; }
  std::optional<WindowHandle> own_window(std::string_view) override { return std::nullopt; }
  std::expected<void, std::string> open_link(const std::string& link) override {
    return shell::open_with_desktop(link, std::nullopt);
  }
  bool wait_for_app_in_front(const CodingAppIdentity& identity) override {
    const auto until = desktop_->now() + std::chrono::milliseconds(1200);
    for (;;) {
      if (auto front = foreground_window(); front && front->pid != 0) {
        auto path = desktop_->process_image_path(front->pid);
        if (path && image_matches(identity, *path)) return true;
      }
      if (desktop_->now() >= until) return false;
      desktop_->sleep_for(std::chrono::milliseconds(100));
    }
  }
  std::expected<void, std::string> restore_previous_foreground(WindowHandle window) override {
    if (desktop_->request_foreground(window)) return {};
    return std::unexpected("the previous window did not come back to the front");
  }
  std::expected<std::vector<WindowHandle>, std::string> top_level_windows() override {
    return desktop_->top_level_windows();
  }

 private:
  std::shared_ptr<platform::desktop::Desktop> desktop_;
};

}  // namespace

std::shared_ptr<CodingAppDesktop> desktop_handoff_desktop(std::shared_ptr<platform::desktop::Desktop> desktop) {
  return std::make_shared<InterfaceDesktop>(std::move(desktop));
}

// ---- DesktopCodingAppPlatform ----

DesktopCodingAppPlatform::DesktopCodingAppPlatform(std::shared_ptr<CodingAppDesktop> desktop,
                                                   std::shared_ptr<ProcessTable> processes, std::uint32_t own_pid)
    : desktop_(std::move(desktop)), processes_(std::move(processes)), own_pid_(own_pid) {}

std::optional<CodingAppIdentity> DesktopCodingAppPlatform::app_identity(CodingApp app) {
  auto exe = desktop_->association(association_name(app), AssocKind::Executable);
  if (!exe || exe->empty()) return std::nullopt;
  return app_exe_matches(app, *exe);
}

bool DesktopCodingAppPlatform::pid_matches(std::uint32_t pid, const CodingAppIdentity& identity) {
  if (pid == 0) return false;
  auto image = processes_->image_path(pid);
  return image && image_matches(identity, *image);
}

bool DesktopCodingAppPlatform::is_running(CodingApp app) {
  auto identity = app_identity(app);
  if (!identity) return false;
  for (const auto& process : processes_->list()) {
    if (process.exe_name == identity->exe_name && pid_matches(process.pid, *identity)) return true;
  }
  return false;
}

bool DesktopCodingAppPlatform::is_frontmost(CodingApp app) {
  auto identity = app_identity(app);
  if (!identity) return false;
  auto front = desktop_->foreground_window();
  if (!front) return false;
  return pid_matches(front->pid, *identity);
}

std::uint32_t DesktopCodingAppPlatform::idle_ms() { return desktop_->idle_ms(); }

ForegroundSnapshot DesktopCodingAppPlatform::foreground_snapshot(CodingApp app) {
  using K = ForegroundSnapshot::Kind;
  auto front = desktop_->foreground_window();
  if (!front) return {K::Unknown, std::nullopt, 0};
  if (front->pid != 0 && front->pid == own_pid_) return {K::Korvel, desktop_->focused_own_window_label(), 0};
  if (front->is_shell) return {K::Shell, std::nullopt, 0};
  if (auto identity = app_identity(app); identity && pid_matches(front->pid, *identity)) {
    return {K::Target, std::nullopt, 0};
  }
  return {K::App, std::nullopt, front->window};
}

std::expected<void, std::string> DesktopCodingAppPlatform::open_link(const std::string& link) {
  return desktop_->open_link(link);
}

bool DesktopCodingAppPlatform::wait_until_frontmost(CodingApp app) {
  auto identity = app_identity(app);
  if (!identity) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3200);
  for (;;) {
    if (desktop_->wait_for_app_in_front(*identity)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

std::expected<void, std::string> DesktopCodingAppPlatform::restore_foreground(const ForegroundSnapshot& snapshot) {
  using K = ForegroundSnapshot::Kind;
  if (snapshot.kind == K::App) return desktop_->restore_previous_foreground(snapshot.window);
  if (snapshot.kind == K::Korvel && snapshot.label) {
    auto window = desktop_->own_window(*snapshot.label);
    if (!window) return std::unexpected("Korvel window " + *snapshot.label + " is gone");
    return desktop_->restore_previous_foreground(*window);
  }
  return {};
}

}  // namespace app_lib::companion_core::coding_app_handoff
