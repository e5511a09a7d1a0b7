#pragma once
// Version texts of the release channels: exactly three dot-separated decimal parts of 1 to 18
// digits, without a leading zero (except "0" itself), signs, blanks, letters or suffixes.
// Versions order by major, then minor, then patch, numerically.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace app_lib::release_channel {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The triple of a version text, or nothing when the text is not one.
std::optional<Version> parse_version(std::string_view text);

}  // namespace app_lib::release_channel
