#pragma once
// Locating the piece of a field's text that select_text was asked for. The piece may differ from
// the field's own text in its line breaks ("\r\n" against "\n") and in no-break spaces against
// plain spaces, and in nothing else; the answer is the piece exactly as the field holds it, ready
// for the application's own search. Positions in the held text are UTF-16 code units. Pure text
// work, safe from any thread.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace app_lib::companion_core::desktop_select_text_range {

// What to select: one exact piece, or from start words to the end of their line or to end words.
struct TextPiece {
  std::string text;
  friend bool operator==(const TextPiece&, const TextPiece&) = default;
};
struct TextRange {
  std::string from;
  std::optional<std::string> to;
  friend bool operator==(const TextRange&, const TextRange&) = default;
};
using SelectionTarget = std::variant<TextPiece, TextRange>;

inline constexpr std::string_view kNotFound =
    "select_text_not_found: that text is not in the field exactly as given; copy it from a fresh read of the field";
inline constexpr std::string_view kAmbiguous =
    "select_text_ambiguous: that text is in the field more than once; give a longer piece that occurs only once";
inline constexpr std::string_view kEndNotFound =
    "select_text_not_found: select_to is not in the field after select_from; copy its last words from a fresh read of "
    "the field";
inline constexpr std::string_view kSplitsCharacter = "that text splits a character";

// "\r\n" read as "\n", U+00A0 as a space; per UTF-16 unit of the result, the held text's UTF-16
// offset where its character begins, then the held text's length.
struct Normalised {
  std::string text;
  std::vector<std::size_t> offsets;
};
Normalised normalize_with_offsets(std::string_view text);
// The byte position of the only occurrence (overlapping occurrences count).
std::expected<std::size_t, std::string> find_unique(std::string_view haystack, std::string_view needle);
// The held UTF-16 start and length of a byte span of the normalised text.
std::pair<std::size_t, std::size_t> utf16_span(const Normalised& normalised, std::size_t byte_start, std::size_t byte_end);

std::expected<std::string, std::string> find_range(const SelectionTarget& target, std::string_view field_text);
// Equal once both have "\r\n" read as "\n" and U+00A0 read as a space.
bool same_text(std::string_view a, std::string_view b);

}  // namespace app_lib::companion_core::desktop_select_text_range
