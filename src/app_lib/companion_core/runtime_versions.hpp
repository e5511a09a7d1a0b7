#pragma once
// Installed and newest versions of the agent programs. The probes never fail: a program that
// is missing, cannot start, hangs past its limit or prints nothing usable has no version.
#include <chrono>
#include <compare>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::runtime_versions {

inline constexpr std::chrono::seconds kVersionLimit{5};
inline constexpr std::chrono::seconds kNpmLimit{4};
// The whole GitHub request: resolve, connect, TLS, send and the answer.
inline constexpr std::chrono::seconds kGithubLimit{10};
// Output kept of a version probe; the rest is read and dropped.
inline constexpr std::size_t kProbeOutputLimit = 64 * 1024;
inline constexpr std::string_view kGithubLatestRelease = "https://api.github.com/repos/sst/opencode/releases/latest";

// The part of a GitHub release that is read: from an object, or an array [name, tag_name].
struct GithubRelease {
  std::optional<std::string> name;
  std::optional<std::string> tag_name;
  bool operator==(const GithubRelease&) const = default;
};
std::expected<GithubRelease, std::string> parse_github_release(std::string_view text);

// The npm package of an agent kind ("claude_cli", "codex_cli", "opencode_cli").
std::optional<std::string_view> npm_package(std::string_view kind);

// Three dot-separated decimal numbers; the first three of each text compared in order (missing
// or unreadable pieces count as 0, a leading "+" is accepted, later pieces ignored).
std::strong_ordering compare_versions(std::string_view a, std::string_view b);
// The first run of digits and dots that is exactly three non-empty u64 numbers, as it stands.
std::optional<std::string> extract_version(std::string_view text);
// True when the installed text holds a version older than the newest one.
bool update_available(std::string_view installed, const std::optional<std::string>& newest);

// `<executable> --version` with PATH = search list, at most 5 s: the first line of its output,
// trimmed, or nothing when it is empty (the exit status is not looked at).
boost::asio::awaitable<std::optional<std::string>> installed_version(std::string executable,
                                                                     std::string search_list,
                                                                     base::async::Clock& clock);

struct LatestVersionSource {
  bool github = false;                                  // the OpenCode starter's releases
  std::string github_url = std::string(kGithubLatestRelease);  // for tests
};
// npm: `npm view <package> version` (PATH = search list, at most 4 s, exit 0 required) and the
// version in its output. GitHub: the release's tag_name, else its name, the whole request within
// kGithubLimit on the clock.
boost::asio::awaitable<std::optional<std::string>> latest_version(std::string kind, std::string search_list,
                                                                  LatestVersionSource source,
                                                                  base::async::Clock& clock);

}  // namespace app_lib::companion_core::runtime_versions
