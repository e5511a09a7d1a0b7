#include "app_lib/companion_core/korvel_browser/extension_state.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json/text.hpp"
#include "app_lib/companion_core/korvel_browser/catalogue.hpp"
#include "app_lib/companion_core/korvel_browser/registration.hpp"
#include "platform/known_folders.hpp"

namespace app_lib::companion_core::korvel_browser {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::optional<json> read_json_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto value = base::json::parse_outside(text.str());
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::span<const std::string_view> korvel_ids() { return {registration::kExtensionIds.data(), registration::kExtensionIds.size()}; }

std::optional<fs::path> user_data_of(std::string_view app_name, const std::optional<fs::path>& config_home) {
  const BrowserDescriptor* row = find_browser(app_name);
  if (!row) return std::nullopt;
  std::optional<fs::path> config = config_home;
  if (!config) config = platform::known_folders().get(platform::KnownFolder::RoamingAppData);
  if (!config) return std::nullopt;
  return linux_user_data_folder(*row, *config);
}

}  // namespace

ExtensionState entry_extension_state(const json& entry) {
  bool reasons = false, users = false;
  if (auto it = entry.find("disable_reasons"); it != entry.end()) {
    const json& r = *it;
    if (r.is_array() && !r.empty()) {
      reasons = true;
      users = std::any_of(r.begin(), r.end(), [](const json& e) {
        return (e.is_number_unsigned() || e.is_number_integer()) && !e.is_number_float() && e == 1;
      });
    } else if (r.is_number_unsigned() || (r.is_number_integer() && r.get<std::int64_t>() >= 0)) {
      const auto bits = r.get<std::uint64_t>();
      reasons = bits != 0;
      users = (bits & 1u) != 0;
    } else if (r.is_number()) {
      reasons = true;
    }
  }
  std::optional<std::int64_t> state;
  if (auto it = entry.find("state"); it != entry.end()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) state = it->get<std::int64_t>();
    else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      state = static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  if (users) return ExtensionState::turned_off;
  if (reasons || (state && *state == 0)) return ExtensionState::disabled;
  return ExtensionState::on;
}

std::optional<ExtensionState> extension_state_in_file(const fs::path& folder, std::string_view file,
                                                      std::span<const std::string_view> ids) {
  auto doc = read_json_file(folder / std::string(file));
  if (!doc) return std::nullopt;
  std::optional<ExtensionState> best;
  for (std::string_view id : ids) {
    const json* entry = nullptr;
    try {
      const json::json_pointer pointer("/extensions/settings/" + std::string(id));
      if (doc->contains(pointer)) entry = &doc->at(pointer);
    } catch (const json::exception&) {
      entry = nullptr;
    }
    if (!entry) continue;
    ExtensionState s = entry->is_object() && entry->contains("path") ? entry_extension_state(*entry)
                                                                      : ExtensionState::absent;
    if (!best || s > *best) best = s;
  }
  return best;
}

std::optional<ExtensionState> profile_folder_state(const fs::path& profile, std::span<const std::string_view> ids) {
  if (auto s = extension_state_in_file(profile, "Secure Preferences", ids)) return s;
  return extension_state_in_file(profile, "Preferences", ids);
}

ExtensionState profile_extension_state(const fs::path& user_data, std::span<const std::string_view> ids) {
  std::error_code ec;
  fs::directory_iterator it(user_data, ec), end;
  if (ec) return ExtensionState::absent;
  ExtensionState best = ExtensionState::absent;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (auto s = profile_folder_state(it->path(), ids); s && *s > best) best = *s;
  }
  return best;
}

std::string last_used_profile(const fs::path& user_data) {
  auto doc = read_json_file(user_data / "Local State");
  if (!doc) return "Default";
  const json::json_pointer pointer("/profile/last_used");
  if (!doc->contains(pointer)) return "Default";
  const json& value = doc->at(pointer);
  if (!value.is_string()) return "Default";
  const std::string name = value.get<std::string>();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos)
    return "Default";
  return name;
}

ExtensionState extension_state_in_last_profile(std::string_view app_name, const std::optional<fs::path>& config_home) {
  auto user_data = user_data_of(app_name, config_home);
  if (!user_data) return ExtensionState::absent;
  return profile_folder_state(*user_data / last_used_profile(*user_data), korvel_ids()).value_or(ExtensionState::absent);
}

ExtensionState extension_state_in_any_profile(std::string_view app_name, const std::optional<fs::path>& config_home) {
  auto user_data = user_data_of(app_name, config_home);
  if (!user_data) return ExtensionState::absent;
  return profile_extension_state(*user_data, korvel_ids());
}

}  // namespace app_lib::companion_core::korvel_browser
