#pragma once
// UTF-8 helpers: lossy decoding, validation, boundaries, Unicode white space and UTF-16.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal subpart of an ill-formed sequence with
// U+FFFD (the Unicode "substitution of maximal subparts" practice). Valid input is returned
// unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Decodes the code point that starts at `pos` of well-formed UTF-8 text and advances `pos`
// past it. On an ill-formed sequence it answers U+FFFD and advances past its maximal subpart.
// `pos` must be below text.size().
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `cp` (U+FFFD for a surrogate or a value above U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property (the 25 code points of the Unicode Character Database).
bool is_white_space(char32_t cp);

// Removes White_Space characters from both ends (or one end) of well-formed UTF-8 text.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_white_space_start(std::string_view text);
std::string_view trim_white_space_end(std::string_view text);

// The longest prefix of well-formed UTF-8 text that is at most `max_bytes` long and does not
// split a character.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);
// The first `max_chars` characters (Unicode scalar values) of well-formed UTF-8 text, and the
// number of characters of a text.
std::string_view first_chars(std::string_view text, std::size_t max_chars);
std::size_t char_count(std::string_view text);

// True when byte offset `pos` of UTF-8 text is the start of a character (or the end).
bool is_char_boundary(std::string_view text, std::size_t pos);

// UTF-16 conversions. `utf8_to_utf16` expects well-formed text (ill-formed parts become U+FFFD);
// `utf16_to_utf8` answers nothing when the input holds an unpaired surrogate.
std::u16string utf8_to_utf16(std::string_view text);
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// Whether a and b are the same text when ASCII letters are compared without their case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace base::text
