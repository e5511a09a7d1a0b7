// What the dictation pages send and what the history file holds: the delivery request, the
// attachment start, the vocabulary list and the history records. A value that reads writes to a
// text that reads back to the same value.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/dictation_anywhere/records.hpp"
#include "app_lib/dictation_anywhere/records.hpp"
#include "app_lib/dictation_vocabulary/vocabulary.hpp"
#include "app_lib/lib/argument_records.hpp"
#include "base/json/record.hpp"
#include "fuzz_support.hpp"

namespace {

template <class T>
void round_trip(std::string_view input, std::string_view what) {
  auto value = base::json::read_text<T>(input);
  if (!value) return;
  auto again = base::json::read_text<T>(base::json::to_text(*value));
  fuzz::check(again.has_value(), what);
  fuzz::check(*again == *value, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  round_trip<app_lib::dictation_anywhere::DeliverRequest>(input, "a delivery request that does not read back");
  round_trip<app_lib::lib::AttachmentRequest>(input, "an attachment request that does not read back");
  round_trip<std::vector<app_lib::dictation_vocabulary::VocabularyWord>>(input, "a vocabulary that does not read back");
  if (auto records = app_lib::dictation_anywhere::decode_history(input)) {
    auto again = app_lib::dictation_anywhere::decode_history(
        app_lib::dictation_anywhere::encode_history(*records));
    fuzz::check(again.has_value() && *again == *records, "history records that do not read back");
  }
  if (auto id = base::json::read_text<std::string>(input)) {
    const bool ok = app_lib::dictation_anywhere::check_recording_id(*id).has_value();
    fuzz::check(!ok || (!id->empty() && id->size() <= 64), "a recording id out of bounds passed");
  }
  return 0;
}
