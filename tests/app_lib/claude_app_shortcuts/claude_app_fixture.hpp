#pragma once
// A simulated host for the Claude app's shortcut commands: known folders in a temp folder, a
// process table of fake Claude processes, a fake clock, and a record of what was asked of the
// desktop (closing processes, opening links, starting programs).
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app_lib/claude_app_process.hpp"
#include "peers/temp_dir.hpp"
#include "platform/known_folders.hpp"

namespace claude_fixture {

namespace stdfs = std::filesystem;

inline void write(const stdfs::path& path, std::string_view bytes) {
  stdfs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct ClaudeWorld {
  peers::TempDir dir{"korvel-claude-app"};
  platform::KnownFolders folders{platform::KnownFolders::Env{
      {"HOME", (dir / "home").string()},
      {"XDG_CONFIG_HOME", (dir / "config").string()},
      {"XDG_DATA_HOME", (dir / "data").string()}}};
  app_lib::claude_app_process::ClaudeHost host;
  std::chrono::steady_clock::time_point clock{};
  std::set<std::uint32_t> refuses_to_quit;
  std::vector<std::uint32_t> asked_to_close;
  std::vector<std::string> opened_links;
  std::vector<std::vector<std::string>> started;

  ClaudeWorld() {
    stdfs::create_directories(dir / "proc");
    host.folders = &folders;
    host.proc_root = dir / "proc";
    host.ask_to_close = [this](std::uint32_t pid) {
      asked_to_close.push_back(pid);
      if (!refuses_to_quit.contains(pid)) stdfs::remove_all(host.proc_root / std::to_string(pid));
    };
    host.open_link = [this](std::string_view link) -> std::expected<void, std::string> {
      opened_links.emplace_back(link);
      return {};
    };
    host.start_program = [this](const stdfs::path& program, const std::vector<std::string>& args)
        -> std::expected<void, std::string> {
      std::vector<std::string> line{program.string()};
      line.insert(line.end(), args.begin(), args.end());
      started.push_back(std::move(line));
      return {};
    };
    host.now = [this] { return clock; };
    host.sleep = [this](std::chrono::milliseconds d) { clock += d; };
  }

  stdfs::path roaming() const { return dir / "config"; }
  stdfs::path local() const { return dir / "data"; }
  stdfs::path app_exe() const { return local() / "AnthropicClaude" / "app-1.0" / "claude.exe"; }
  stdfs::path default_settings() const { return roaming() / "Claude" / "claude_desktop_config.json"; }
  stdfs::path record() const { return roaming() / "ai.korvel.desktop" / "claude-profiles.json"; }

  // A process in the fake table; an empty argument list leaves its command line unreadable.
  void run(std::uint32_t pid, const std::vector<std::string>& args, std::optional<stdfs::path> exe = std::nullopt) {
    const stdfs::path p = host.proc_root / std::to_string(pid);
    stdfs::create_directories(p);
    stdfs::create_symlink(exe.value_or(app_exe()), p / "exe");
    if (args.empty()) return;
    std::string cmdline;
    for (const auto& a : args) cmdline += a + '\0';
    write(p / "cmdline", cmdline);
  }
};

}  // namespace claude_fixture
