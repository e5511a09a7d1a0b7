// Addresses, UUIDs and UTF-8 text, each read from the same bytes: what is read is written again
// in a form that reads back the same; lossy decoding yields valid text and leaves valid text
// alone; the boundary helpers stay on character boundaries.
#include <string>

#include "base/net/url.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"
#include "fuzz_support.hpp"

namespace {

void addresses(std::string_view input) {
  auto url = base::net::parse_url(input);
  if (url) {
    const std::string again = url->str();
    auto reread = base::net::parse_url(again);
    fuzz::check(reread.has_value(), "an address written by str() is refused");
    fuzz::check(reread->scheme == url->scheme && reread->host == url->host && reread->port == url->port &&
                    reread->target == url->target,
                "an address reads back otherwise");
    fuzz::check(reread->str() == again, "str() is not stable");
    (void)url->origin();
    (void)url->authority();
  }
  (void)base::net::websocket_url(input);
  const auto newline = input.find('\n');
  if (newline != std::string_view::npos) {
    auto resolved = base::net::resolve_url(input.substr(0, newline), input.substr(newline + 1));
    if (resolved) (void)base::net::parse_url(*resolved);
  }
}

void uuids(std::string_view input) {
  auto uuid = base::text::parse_uuid(input);
  if (uuid) {
    const std::string canonical = uuid->canonical();
    fuzz::check(canonical.size() == 36, "a canonical UUID is not 36 characters");
    fuzz::check(base::text::parse_uuid(canonical) == uuid, "a canonical UUID reads back otherwise");
  }
  if (input.size() >= 16) {
    base::text::Uuid raw;
    for (std::size_t i = 0; i < 16; ++i) raw.bytes[i] = static_cast<std::uint8_t>(input[i]);
    fuzz::check(base::text::parse_uuid(raw.canonical()) == raw, "any 16 bytes read back from their text");
  }
}

void utf8(std::string_view input) {
  namespace t = base::text;
  const bool valid = t::is_valid_utf8(input);
  const std::string decoded = t::decode_utf8_lossy(input);
  fuzz::check(t::is_valid_utf8(decoded), "lossy decoding gave invalid UTF-8");
  fuzz::check(valid == (decoded == input), "valid text is not left alone by lossy decoding");

  std::size_t count = 0;
  std::string rebuilt;
  for (std::size_t pos = 0; pos < decoded.size(); ++count) {
    const std::size_t before = pos;
    t::append_utf8(rebuilt, t::next_code_point(decoded, pos));
    fuzz::check(pos > before && pos <= decoded.size(), "next_code_point did not advance within the text");
    fuzz::check(t::is_char_boundary(decoded, pos), "next_code_point stopped inside a character");
  }
  fuzz::check(rebuilt == decoded, "code points do not rebuild the text");
  fuzz::check(t::char_count(decoded) == count, "char_count disagrees with the code points");

  auto utf16 = t::utf8_to_utf16(decoded);
  fuzz::check(t::utf16_to_utf8(utf16) == decoded, "UTF-16 does not read back");

  const std::size_t cut = input.empty() ? 0 : static_cast<std::uint8_t>(input[0]) % (decoded.size() + 1);
  const auto prefix = t::truncate_utf8(decoded, cut);
  fuzz::check(prefix.size() <= cut && t::is_valid_utf8(prefix), "truncate_utf8 split a character");
  const auto first = t::first_chars(decoded, cut);
  fuzz::check(t::char_count(first) == std::min(cut, count) && t::is_valid_utf8(first), "first_chars miscounted");
  const auto trimmed = t::trim_white_space(decoded);
  fuzz::check(t::is_valid_utf8(trimmed), "trimming split a character");
  fuzz::check(t::trim_white_space_start(t::trim_white_space_end(decoded)) == trimmed, "trims disagree");
  (void)t::equals_ignoring_ascii_case(input, decoded);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  addresses(input);
  uuids(input);
  utf8(input);
  return 0;
}
