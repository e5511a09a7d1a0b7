#include "app_lib/dictation_vocabulary/vocabulary_words.hpp"

#include "base/json/record.hpp"

namespace app_lib::dictation_vocabulary {

namespace j = base::json;

constexpr auto json_record(const HeardAs*) {
  using T = HeardAs;
  return j::record<T>("HeardAs", j::field<&T::text>("text"), j::field<&T::real_word>("real_word"),
                      j::field<&T::contexts>("contexts", j::defaulted));
}
KORVEL_JSON_HOOKS(HeardAs)

constexpr auto json_record(const VocabularyWord*) {
  using T = VocabularyWord;
  return j::record<T>("VocabularyWord", j::field<&T::text>("text"), j::field<&T::real_word>("real_word"),
                      j::field<&T::heard_as>("heard_as", j::defaulted));
}
KORVEL_JSON_HOOKS(VocabularyWord)

}  // namespace app_lib::dictation_vocabulary
