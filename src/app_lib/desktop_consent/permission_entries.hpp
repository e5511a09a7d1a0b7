#pragma once
// Entries of the agent's permission report that describe this program's own gates: control and
// screen consent (both from the one consent switch) and access to a path the agent names.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/desktop_consent/input_consent.hpp"
#include "app_lib/desktop_paths/path_rules.hpp"

namespace app_lib::desktop_consent {

// From a read of the consent file (nothing: no decision, counted as denied). Keys sorted.
nlohmann::json control_status_of(const std::optional<InputConsent>& consent);
nlohmann::json screen_status_of(const std::optional<InputConsent>& consent);
nlohmann::json control_status(const shell::App& app);  // reads the file
nlohmann::json screen_status(const shell::App& app);   // reads the file again

// The `files` entry: unknown without a path, denied for a relative one, unknown for a path on a
// network share (never probed), else whether the entry can be reached (links followed).
nlohmann::json check_path_access(const std::optional<std::string>& test_path);
nlohmann::json check_path_access(const std::optional<std::string>& test_path,
                                 const std::vector<desktop_paths::MountEntry>& mounts);

}  // namespace app_lib::desktop_consent
