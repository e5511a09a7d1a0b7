// The text matching of text selection and option choice over texts from other applications and
// agents: the field's text and the requested pieces, split at NUL bytes (the first byte picks a
// piece, a range to the line's end or a range to end words), and the option names of a list.
#include <string>
#include <vector>

#include "app_lib/companion_core/desktop_option_pick.hpp"
#include "app_lib/companion_core/desktop_secret_fields.hpp"
#include "app_lib/companion_core/desktop_select_text_range.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace sr = app_lib::companion_core::desktop_select_text_range;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string all = base::text::decode_utf8_lossy(fuzz::text(data + 1, size - 1));
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= all.size(); ++i) {
    if (i == all.size() || all[i] == '\0') {
      parts.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::string& field = parts[0];
  const std::string first = parts.size() > 1 ? parts[1] : std::string("a");
  if (first.empty()) return 0;
  sr::SelectionTarget target = sr::TextPiece{first};
  if (data[0] % 3 == 1) target = sr::TextRange{first, std::nullopt};
  if (data[0] % 3 == 2 && parts.size() > 2 && !parts[2].empty()) target = sr::TextRange{first, parts[2]};
  if (auto wanted = sr::find_range(target, field)) {
    fuzz::check(field.find(*wanted) != std::string::npos, "a wanted piece that is not in the field");
    if (const auto* piece = std::get_if<sr::TextPiece>(&target)) {
      fuzz::check(sr::same_text(*wanted, piece->text), "a piece found that reads differently");
    }
  } else {
    fuzz::check(!wanted.error().empty(), "a refusal without a reason");
  }
  (void)app_lib::companion_core::desktop_secret_fields::secret_words(parts);
  const std::vector<std::string> options(parts.begin() + 1, parts.end());
  const auto match = app_lib::companion_core::desktop_option_pick::match_option(options, field);
  if (const auto* one = std::get_if<app_lib::companion_core::desktop_option_pick::OneMatch>(&match)) {
    fuzz::check(one->index < options.size(), "an option index past the list");
  } else {
    (void)app_lib::companion_core::desktop_option_pick::no_choice_error(field, options, match);
  }
  return 0;
}
