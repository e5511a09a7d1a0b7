// The dictation history file's reader: whatever it accepts is written back to the same records
// (the writer's text reads again as the same list), every id it accepts is a history id, and
// the vocabulary tokenizer and matcher take the same bytes as a transcript without breaking
// character boundaries.
#include <string>

#include "app_lib/dictation_anywhere/records.hpp"
#include "app_lib/dictation_vocabulary/tokens.hpp"
#include "app_lib/dictation_vocabulary/vocabulary.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace da = app_lib::dictation_anywhere;
namespace dv = app_lib::dictation_vocabulary;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto records = da::decode_history(input)) {
    for (const auto& r : *records) fuzz::check(da::is_history_id(r.id), "an accepted id that is no history id");
    const auto again = da::decode_history(da::encode_history(*records));
    fuzz::check(again.has_value() && *again == *records, "written records that do not read back");
  }

  const std::string transcript = base::text::decode_utf8_lossy(input);
  for (const auto& t : dv::tokens::tokenize(transcript)) {
    fuzz::check(t.start < t.end && t.core_start <= t.stem_end && t.stem_end <= t.core_end && t.core_end <= t.end,
                "token offsets out of order");
    fuzz::check(base::text::is_char_boundary(transcript, t.stem_end), "a stem that splits a character");
  }
  static const auto matcher = dv::matcher::build_matcher(dv::built_in::built_in_words(
      dv::normalize({{"GitHub", false, {{"git hub", false, {}}}}, {"Yahoo!", false, {{"ya who", false, {}}}}})));
  if (auto corrected = dv::matcher::apply(matcher, transcript, true))
    fuzz::check(base::text::is_valid_utf8(corrected->text), "a correction that is not UTF-8");
  return 0;
}
