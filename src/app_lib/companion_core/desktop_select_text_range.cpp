#include "app_lib/companion_core/desktop_select_text_range.hpp"

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_select_text_range {
namespace {

std::size_t utf16_units(char32_t c) { return c >= 0x10000 ? 2 : 1; }

// The same reading without the table, for the requested texts.
std::string normalised_text(std::string_view text) { return normalize_with_offsets(text).text; }

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) units += utf16_units(base::text::next_code_point(text, pos));
  return units;
}

}  // namespace

Normalised normalize_with_offsets(std::string_view text) {
  Normalised out;
  out.text.reserve(text.size());
  std::size_t held = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = base::text::next_code_point(text, pos);
    if (c == U'\r' && pos < text.size() && text[pos] == '\n') {
      ++pos;
      out.text += '\n';
      out.offsets.push_back(held);
      held += 2;
    } else if (c == 0xA0) {
      out.text += ' ';
      out.offsets.push_back(held);
      held += 1;
    } else {
      // Invalid bytes were read as U+FFFD by the decoder; write what was decoded.
      if (base::text::is_valid_utf8(text.substr(start, pos - start))) {
        out.text.append(text.substr(start, pos - start));
      } else {
        base::text::append_utf8(out.text, c);
      }
      out.offsets.push_back(held);
      if (utf16_units(c) == 2) out.offsets.push_back(held + 1);
      held += utf16_units(c);
    }
  }
  out.offsets.push_back(held);
  return out;
}

std::expected<std::size_t, std::string> find_unique(std::string_view haystack, std::string_view needle) {
  const auto first = haystack.find(needle);
  if (first == std::string_view::npos) return std::unexpected(std::string(kNotFound));
  std::size_t next = first;
  base::text::next_code_point(haystack, next);  // the character after the first one of the match
  if (haystack.find(needle, next) != std::string_view::npos) return std::unexpected(std::string(kAmbiguous));
  return first;
}

std::pair<std::size_t, std::size_t> utf16_span(const Normalised& normalised, std::size_t byte_start, std::size_t byte_end) {
  const std::string_view text = normalised.text;
  const std::size_t u = utf16_length(text.substr(0, byte_start));
  const std::size_t v = u + utf16_length(text.substr(byte_start, byte_end - byte_start));
  const std::size_t start = normalised.offsets[u];
  return {start, normalised.offsets[v] - start};
}

std::expected<std::string, std::string> find_range(const SelectionTarget& target, std::string_view field_text) {
  const Normalised field = normalize_with_offsets(field_text);
  const std::string_view haystack = field.text;
  std::size_t begin = 0, end = 0;
  if (const auto* piece = std::get_if<TextPiece>(&target)) {
    const std::string wanted = normalised_text(piece->text);
    auto at = find_unique(haystack, wanted);
    if (!at) return std::unexpected(at.error());
    begin = *at;
    end = *at + wanted.size();
  } else {
    const auto& range = std::get<TextRange>(target);
    const std::string from = normalised_text(range.from);
    auto at = find_unique(haystack, from);
    if (!at) return std::unexpected(at.error());
    begin = *at;
    const std::size_t from_end = *at + from.size();
    if (!range.to) {
      const auto line_end = haystack.find('\n', from_end);
      end = line_end == std::string_view::npos ? haystack.size() : line_end;
    } else {
      const std::string to = normalised_text(*range.to);
      std::optional<std::size_t> found;
      for (auto hit = haystack.find(to, begin); hit != std::string_view::npos; hit = haystack.find(to, hit + to.size())) {
        if (hit + to.size() >= from_end) {
          found = hit + to.size();
          break;
        }
        if (to.empty()) break;
      }
      if (!found) return std::unexpected(std::string(kEndNotFound));
      end = *found;
    }
  }
  const auto [start, length] = utf16_span(field, begin, end);
  const std::u16string held = base::text::utf8_to_utf16(field_text);
  if (start + length > held.size()) return std::unexpected(std::string(kSplitsCharacter));
  auto decoded = base::text::utf16_to_utf8(std::u16string_view(held).substr(start, length));
  if (!decoded) return std::unexpected(std::string(kSplitsCharacter));
  return *decoded;
}

bool same_text(std::string_view a, std::string_view b) { return normalised_text(a) == normalised_text(b); }

}  // namespace app_lib::companion_core::desktop_select_text_range
