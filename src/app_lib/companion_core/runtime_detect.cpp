#include "app_lib/companion_core/runtime_detect.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "app_lib/companion_core/adapter_bridge_resources.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::runtime_detect {

namespace {

namespace fs = std::filesystem;

std::vector<std::string_view> split_semicolons(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(';', start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && text.front() == '"') text.remove_prefix(1);
  while (!text.empty() && text.back() == '"') text.remove_suffix(1);
  return text;
}

bool is_regular_file_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> variable_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr || !base::text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::optional<std::string> find_executable_on_path(std::string_view name, std::string_view search_list) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  auto found = base::process::find_program(name, search_list);
  if (!found) return std::nullopt;
  return base::text::decode_utf8_lossy(found->native());
}

std::optional<std::string> find_executable_windows_style(std::string_view name, std::string_view search_list,
                                                         std::optional<std::string_view> pathext) {
  std::vector<std::string_view> extensions;
  for (std::string_view piece : split_semicolons(pathext.value_or(kDefaultPathExt))) {
    piece = base::text::trim_white_space(piece);
    if (!piece.empty()) extensions.push_back(piece);
  }
  const std::size_t dot = name.rfind('.');
  const bool own_extension = dot != std::string_view::npos && dot > 0;
  for (std::string_view entry : split_semicolons(search_list)) {
    entry = strip_quotes(base::text::trim_white_space(entry));
    if (entry.empty()) continue;
    const fs::path folder{std::string(entry)};
    std::vector<std::string> candidates;
    if (own_extension) candidates.emplace_back(name);
    for (std::string_view ext : extensions) candidates.push_back(std::string(name) + std::string(ext));
    for (const auto& candidate : candidates) {
      const fs::path path = folder / candidate;
      if (is_regular_file_followed(path)) return base::text::decode_utf8_lossy(path.native());
    }
  }
  return std::nullopt;
}

std::optional<std::string> starter_opencode_path(std::optional<std::string_view> override_path,
                                                 std::optional<std::string_view> variable,
                                                 std::optional<fs::path> executable) {
  if (override_path && !override_path->empty()) return std::string(*override_path);
  if (variable) return std::string(*variable);
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  return base::text::decode_utf8_lossy(adapter_bridge::opencode_program(executable->parent_path()).native());
}

std::optional<std::string> starter_opencode_path(std::optional<std::string_view> override_path) {
  auto variable = variable_text(kStarterOpencodeVariable);
  std::optional<fs::path> executable;
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) executable = std::move(self);
  std::optional<std::string_view> variable_view;
  if (variable) variable_view = *variable;
  return starter_opencode_path(override_path, variable_view, executable);
}

bool starter_only(std::optional<std::string_view> variable) {
  return variable && (*variable == "true" || *variable == "TRUE" || *variable == "1");
}

bool starter_only() {
  auto variable = variable_text(kStarterOnlyVariable);
  if (!variable) return false;
  return starter_only(std::string_view(*variable));
}

}  // namespace app_lib::companion_core::runtime_detect
