#include "app_lib/claude_app_process.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <unicode/unistr.h>

#include "base/fs/file.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::claude_app_process {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kSmallFile = 1 << 20;

std::vector<std::uint32_t> pids(const fs::path& root) {
  std::vector<std::uint32_t> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::uint32_t pid = 0;
    auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (err == std::errc() && end == name.data() + name.size() && !name.empty()) out.push_back(pid);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string base_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> read_small(const fs::path& path) {
  auto text = base::fs::read_file(path, kSmallFile);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::string lower_unicode(std::string_view text) {
  const std::string valid = base::text::decode_utf8_lossy(text);
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<std::int32_t>(valid.size())))
      .toLower()
      .toUTF8String(out);
  return out;
}

std::optional<std::string> process_image_path(std::uint32_t pid, const fs::path& proc_root) {
  std::error_code ec;
  fs::path target = fs::read_symlink(proc_root / std::to_string(pid) / "exe", ec);
  if (ec || target.empty()) return std::nullopt;
  std::string text = target.string();
  // A replaced or removed executable is still the process's image.
  constexpr std::string_view kDeleted = " (deleted)";
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return text;
}

std::vector<RunningProcess> list_processes(const fs::path& proc_root) {
  std::vector<RunningProcess> out;
  for (std::uint32_t pid : pids(proc_root)) {
    std::string name;
    if (auto image = process_image_path(pid, proc_root)) {
      name = base_name(*image);
    } else if (auto cmdline = read_small(proc_root / std::to_string(pid) / "cmdline"); cmdline && !cmdline->empty()) {
      name = base_name(std::string_view(cmdline->c_str()));
    } else if (auto comm = read_small(proc_root / std::to_string(pid) / "comm")) {
      name = std::string(base::text::trim_white_space_end(*comm));
    } else {
      continue;  // gone meanwhile
    }
    out.push_back({pid, lower_unicode(name)});
  }
  return out;
}

std::vector<ProcessLine> list_process_lines(const fs::path& proc_root) {
  std::vector<ProcessLine> out;
  for (std::uint32_t pid : pids(proc_root)) {
    const fs::path dir = proc_root / std::to_string(pid);
    auto stat = read_small(dir / "stat");
    if (!stat) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses; the last ')' ends it.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    rest = base::text::trim_white_space_start(rest);
    const auto state_end = rest.find(' ');
    if (state_end == std::string_view::npos) continue;
    rest = base::text::trim_white_space_start(rest.substr(state_end));
    std::uint32_t parent = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), parent);
    if (err != std::errc()) continue;
    (void)end;
    std::string command;
    if (auto cmdline = read_small(dir / "cmdline")) {
      while (!cmdline->empty() && cmdline->back() == '\0') cmdline->pop_back();
      std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
      command = base::text::decode_utf8_lossy(*cmdline);
    }
    out.push_back({pid, parent, std::move(command)});
  }
  return out;
}

}  // namespace app_lib::claude_app_process
