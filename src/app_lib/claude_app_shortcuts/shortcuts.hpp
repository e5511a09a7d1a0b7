#pragma once
// Which global shortcut the Claude desktop app has in each of its profiles, read from Claude's
// settings files (never changed here).
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_lib/claude_app_shortcuts/profiles.hpp"
#include "base/json/fwd.hpp"

namespace app_lib::claude_app_shortcuts {

struct ClaudeProfile {
  std::optional<std::string> dir;   // null: the default profile
  std::optional<std::string> name;  // null when there is one profile only
  bool operator==(const ClaudeProfile&) const = default;
};

struct ClaudeShortcut {
  ClaudeSetting setting = ClaudeSetting::quick_entry;
  std::vector<std::string> keys;
  std::string gesture = "chord";
  std::vector<ClaudeProfile> profiles;
  bool operator==(const ClaudeShortcut&) const = default;
};

// The profile and its settings text, when one could be read.
using ProfileSettings = std::pair<Profile, std::optional<std::string>>;

std::optional<std::vector<std::string>> normalize_accelerator(std::string_view text);
std::vector<ClaudeShortcut> parse_preferences(const std::vector<ProfileSettings>& profiles);
std::vector<ClaudeShortcut> read_shortcuts_blocking(const ClaudeHost& host, const std::filesystem::path& record_path);

base::json::Ordered shortcuts_json(const std::vector<ClaudeShortcut>& shortcuts);

}  // namespace app_lib::claude_app_shortcuts
