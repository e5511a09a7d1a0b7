#pragma once
// The user's decision whether agents may control and see this computer: one small JSON file in
// the application's local data folder, read anew on every question (no cache), so a change of the
// settings switch counts for the very next action. No decision counts as denied everywhere.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.hpp"

namespace app_lib::desktop_consent {

inline constexpr std::string_view kConsentFileName = "desktop-input-consent.json";
inline constexpr std::uint32_t kConsentVersion = 3;

// Said in refusals and status reports after the refusal's first sentence.
inline constexpr std::string_view kConsentInstruction =
    "The user can turn it on under Settings > Preferences > Screen and pointer, with the switch called \"Let agents "
    "control this PC\".";

struct InputConsent {
  bool granted = false;
  std::uint64_t decided_at = 0;  // seconds since 1970, 0 before it
  std::uint32_t version = kConsentVersion;
  bool operator==(const InputConsent&) const = default;
};

// Parses a stored record: an object holding the three keys (others ignored, a repeated one
// invalid) or an array of exactly the three values; nothing when invalid.
std::optional<InputConsent> parse_consent(std::string_view bytes);
// The file's text as written: five lines, two-space indent, no final line feed.
std::string serialise_consent(const InputConsent& consent);

// In a given folder (created with its parents when missing).
std::expected<std::filesystem::path, std::string> consent_path_in(
    const std::expected<std::filesystem::path, std::string>& folder);
std::optional<InputConsent> read_consent_in(const std::expected<std::filesystem::path, std::string>& folder);
// Writes a temporary sibling, flushes it and renames it over the file, so a reader never finds a
// half-written record.
std::expected<void, std::string> write_consent_in(const std::expected<std::filesystem::path, std::string>& folder,
                                                  bool granted, std::uint64_t now_seconds);

// The same for the application's local data folder.
std::expected<std::filesystem::path, std::string> consent_path(const shell::App& app);
std::optional<InputConsent> read_consent(const shell::App& app);
std::expected<void, std::string> write_consent(const shell::App& app, bool granted);
// The gate: true only for a stored record with `granted` true.
bool consent_granted(const shell::App& app);

}  // namespace app_lib::desktop_consent
