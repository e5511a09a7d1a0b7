#include "app_lib/release_channel/version.hpp"

#include <array>

namespace app_lib::release_channel {
namespace {

// 18 digits always fit in 64 bits.
constexpr std::size_t kMaxDigits = 18;

std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (part.empty() || part.size() > kMaxDigits) return std::nullopt;
  if (part.size() > 1 && part.front() == '0') return std::nullopt;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::array<std::uint64_t, 3> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (count == parts.size()) return std::nullopt;  // four or more parts
    auto value = parse_part(part);
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != parts.size()) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

}  // namespace app_lib::release_channel
