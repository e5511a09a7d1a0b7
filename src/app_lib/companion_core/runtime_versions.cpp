#include "app_lib/companion_core/runtime_versions.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/async/clock.hpp"
#include "base/json/record.hpp"
#include "base/net/http.hpp"
#include "base/process/capture.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::runtime_versions {

constexpr auto json_record(const GithubRelease*) {
  using T = GithubRelease;
  namespace j = base::json;
  return j::record<T>("GithubRelease", j::field<&T::name>("name"), j::field<&T::tag_name>("tag_name"));
}

namespace {

std::optional<std::uint64_t> version_piece(std::string_view piece, bool allow_plus) {
  if (allow_plus && piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  return value;
}

std::array<std::uint64_t, 3> version_numbers(std::string_view text) {
  std::array<std::uint64_t, 3> out{0, 0, 0};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3 && start <= text.size(); ++i) {
    const std::size_t end = text.find('.', start);
    const std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out[i] = version_piece(piece, true).value_or(0);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

bool is_three_part_version(std::string_view run) {
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = run.find('.', start);
    const std::string_view piece = run.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!version_piece(piece, false)) return false;
    ++parts;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts == 3;
}

base::process::Command probe_command(std::vector<std::string> argv, const std::string& search_list) {
  base::process::Command cmd(std::move(argv));
  cmd.set_env("PATH", search_list);
  base::process::without_console_window(cmd);
  return cmd;
}

}  // namespace

std::expected<GithubRelease, std::string> parse_github_release(std::string_view text) {
  return base::json::read_text<GithubRelease>(text);
}

std::optional<std::string_view> npm_package(std::string_view kind) {
  if (kind == "claude_cli") return "@anthropic-ai/claude-code";
  if (kind == "codex_cli") return "@openai/codex";
  if (kind == "opencode_cli") return "opencode-ai";
  return std::nullopt;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  return version_numbers(a) <=> version_numbers(b);
}

std::optional<std::string> extract_version(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool in_run = i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.');
    if (in_run) continue;
    const std::string_view run = text.substr(start, i - start);
    if (is_three_part_version(run)) return std::string(run);
    start = i + 1;
  }
  return std::nullopt;
}

bool update_available(std::string_view installed, const std::optional<std::string>& newest) {
  auto version = extract_version(installed);
  if (!version || !newest) return false;
  return compare_versions(*version, *newest) == std::strong_ordering::less;
}

boost::asio::awaitable<std::optional<std::string>> installed_version(std::string executable, std::string search_list,
                                                                     base::async::Clock& clock) {
  auto cmd = probe_command({std::move(executable), "--version"}, search_list);
  cmd.search_path = false;
  base::process::CaptureLimits limits;
  limits.timeout = kVersionLimit;
  limits.max_output = kProbeOutputLimit;
  auto captured = co_await base::process::capture(std::move(cmd), std::move(limits), clock);
  if (!captured || captured->timed_out) co_return std::nullopt;
  const std::string text = base::text::decode_utf8_lossy(captured->out);
  std::string_view line = std::string_view(text).substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = base::text::trim_white_space(line);
  if (line.empty()) co_return std::nullopt;
  co_return std::string(line);
}

boost::asio::awaitable<std::optional<std::string>> latest_version(std::string kind, std::string search_list,
                                                                  LatestVersionSource source,
                                                                  base::async::Clock& clock) {
  if (source.github) {
    base::net::Headers headers{{"Accept", "application/vnd.github+json"}, {"User-Agent", "korvel-desktop"}};
    // One total limit on the clock, so a stalled answer cannot hold the metadata pass.
    base::net::RequestOptions options;
    options.timeout = kGithubLimit;
    options.max_body_bytes = 4 * 1024 * 1024;
    auto requesting = base::net::request("GET", source.github_url, std::move(headers), {}, std::move(options));
    auto limited = base::async::with_timeout(clock, kGithubLimit, std::move(requesting));
    auto timed = co_await std::move(limited);
    if (!timed || !*timed) co_return std::nullopt;
    auto& response = *timed;
    auto release = parse_github_release(response->body);
    if (!release) co_return std::nullopt;
    if (release->tag_name)
      if (auto v = extract_version(*release->tag_name)) co_return v;
    if (release->name) co_return extract_version(*release->name);
    co_return std::nullopt;
  }
  auto package = npm_package(kind);
  if (!package) co_return std::nullopt;
  auto cmd = probe_command({"npm", "view", std::string(*package), "version"}, search_list);
  base::process::CaptureLimits limits;
  limits.timeout = kNpmLimit;
  limits.max_output = kProbeOutputLimit;
  auto captured = co_await base::process::capture(std::move(cmd), std::move(limits), clock);
  if (!captured || captured->timed_out || !captured->status.success()) co_return std::nullopt;
  const std::string text = base::text::decode_utf8_lossy(captured->out);
  co_return extract_version(base::text::trim_white_space(text));
}

}  // namespace app_lib::companion_core::runtime_versions
