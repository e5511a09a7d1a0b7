#pragma once
// Parsing of UUID texts in every textual form of RFC 9562: 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, and that form after "urn:uuid:". Digits in either case.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace base::text {

using UuidBytes = std::array<std::uint8_t, 16>;

// The 16 bytes of the UUID that `text` spells, or nothing when it is not one of the forms above
// (no white space, no other separators, no partial forms).
std::optional<UuidBytes> parse_uuid(std::string_view text);

inline bool is_uuid(std::string_view text) { return parse_uuid(text).has_value(); }

}  // namespace base::text
