#pragma once
// UUIDs as text: every textual form of RFC 9562 read, the canonical form written.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // The canonical text: 36 characters, lower-case hexadecimal digits in the groups
  // 8-4-4-4-12 joined by hyphens.
  std::string canonical() const;
  bool operator==(const Uuid&) const = default;
};

// Reads a UUID in one of its textual forms, hexadecimal digits in either letter case:
//   32 digits                                  "67e5504410b1426f9247bb680e5fe0c8"
//   hyphenated 8-4-4-4-12 (36 characters)      "67e55044-10b1-426f-9247-bb680e5fe0c8"
//   hyphenated in braces (38 characters)       "{67e55044-10b1-426f-9247-bb680e5fe0c8}"
//   hyphenated after "urn:uuid:" (45 characters; the prefix in either letter case)
// Nothing for any other text (no surrounding white space, no other separators).
std::optional<Uuid> parse_uuid(std::string_view text);

// A random version-4 UUID from the system's generator; on failure the errno value.
std::expected<Uuid, int> random_uuid();

inline bool is_uuid(std::string_view text) { return parse_uuid(text).has_value(); }

}  // namespace base::text
