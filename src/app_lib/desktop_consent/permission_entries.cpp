#include "app_lib/desktop_consent/permission_entries.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app_lib/desktop_paths/path_rules.hpp"

namespace app_lib::desktop_consent {
namespace {

nlohmann::json consent_entry(bool allowed, std::initializer_list<const char*> required_for, const char* granted_reason,
                             const char* denied_reason) {
  nlohmann::json entry = nlohmann::json::object();
  entry["status"] = allowed ? "granted" : "denied";
  entry["required_for"] = nlohmann::json::array();
  for (const char* what : required_for) entry["required_for"].push_back(what);
  entry["reason"] = allowed ? granted_reason : denied_reason;
  entry["retryable"] = true;
  return entry;
}

bool allowed(const std::optional<InputConsent>& consent) { return consent && consent->granted; }

}  // namespace

nlohmann::json control_status_of(const std::optional<InputConsent>& consent) {
  return consent_entry(
      allowed(consent), {"focused text inspection", "synthetic click, paste, and copy", "browser tab listing"},
      "The user has allowed Korvel to control and see this computer.",
      "The desktop does not gate this, so Korvel asks for itself, and the user has not agreed. They can turn it on "
      "under Settings > Preferences > Screen and pointer, with the switch called \"Let agents control this PC\" - the "
      "same switch that governs screen capture. There is no system permission to grant.");
}

nlohmann::json screen_status_of(const std::optional<InputConsent>& consent) {
  return consent_entry(
      allowed(consent), {"agent-initiated screenshots"}, "The user has allowed Korvel to see this computer's screen.",
      "The desktop does not gate screen capture, so Korvel asks for itself, and the user has not agreed. They can "
      "turn it on under Settings > Preferences > Screen and pointer, with the switch called \"Let agents control this "
      "PC\" - the same switch that governs typing and clicking. There is no system permission to grant.");
}

nlohmann::json control_status(const shell::App& app) { return control_status_of(read_consent(app)); }
nlohmann::json screen_status(const shell::App& app) { return screen_status_of(read_consent(app)); }

nlohmann::json check_path_access(const std::optional<std::string>& test_path) {
  return check_path_access(test_path, desktop_paths::current_mounts());
}

nlohmann::json check_path_access(const std::optional<std::string>& test_path,
                                 const std::vector<desktop_paths::MountEntry>& mounts) {
  nlohmann::json entry = nlohmann::json::object();
  if (!test_path) {
    entry["status"] = "unknown";
    entry["reason"] = "pass test_path to check explicit file access";
    return entry;
  }
  if (!test_path->starts_with('/')) {
    entry["status"] = "denied";
    entry["reason"] = "test_path must be absolute";
    entry["retryable"] = false;
    return entry;
  }
  entry["path"] = *test_path;
  // A share is never probed: a call on a server that is gone can hang for minutes.
  if (desktop_paths::on_network_share(*test_path, mounts)) {
    entry["status"] = "unknown";
    entry["reason"] = desktop_paths::display_name(*test_path) +
                      " is a file on a network share, which Korvel does not probe; open or reveal it to find out";
    entry["retryable"] = false;
    return entry;
  }
  struct stat info {};
  // The system reads a path only up to a NUL, which would test another path than the one named.
  const bool nul = test_path->find('\0') != std::string::npos;
  if (nul || ::stat(test_path->c_str(), &info) != 0) {
    const int error = nul ? EINVAL : errno;
    entry["status"] = "denied";
    entry["reason"] = fmt::format("{} (os error {})", std::strerror(error), error);
    entry["retryable"] = true;
    return entry;
  }
  entry["status"] = "granted";
  entry["is_directory"] = S_ISDIR(info.st_mode);
  entry["retryable"] = false;
  return entry;
}

}  // namespace app_lib::desktop_consent
