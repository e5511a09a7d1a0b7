// Exact-close records from outside: the service's grant and its close-state replies (generic
// values), the records this program stores (the close tuple, the extraction configuration) and a
// checkpoint journal file's bytes. What reads is written again and reads back equal, and a
// journal record that passes its check passes it again after the round trip.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/checkpoint/journal_record.hpp"
#include "app_lib/companion_core/exact_close/recovery.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace {

namespace ec = app_lib::companion_core::exact_close;
namespace cp = app_lib::companion_core::cli_runner::checkpoint;

template <class T>
void round_trip(std::string_view text, std::string_view what) {
  auto read = T::deserialize(text);
  if (!read) return;
  const std::string written = read->serialize();
  auto again = T::deserialize(written);
  fuzz::check(again.has_value() && *again == *read, what);
  fuzz::check(again->serialize() == written, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  round_trip<ec::ExtractionConfig>(text, "an extraction configuration does not read back");
  round_trip<ec::ExactCloseTuple>(text, "a close tuple does not read back");

  if (auto value = base::json::parse(text)) {
    if (auto request = ec::ExactCloseRequest::deserialize(*value)) {
      auto again = ec::ExactCloseRequest::deserialize(request->to_json_value());
      fuzz::check(again.has_value() && *again == *request, "a close grant does not read back");
    }
    (void)ec::read_recovery_data(*value);
    (void)ec::read_close_ack(*value);
    (void)ec::read_failure_ack(*value);
    (void)ec::read_extraction_ack(*value);
  }

  if (auto record = cp::deserialize_journal_record(text)) {
    const bool valid = !cp::validate_journal_record(*record).has_value();
    const std::string written = cp::serialize_journal_record(*record);
    auto again = cp::deserialize_journal_record(written);
    fuzz::check(again.has_value() && *again == *record, "a journal record does not read back");
    fuzz::check(cp::serialize_journal_record(*again) == written, "a journal record's form is not stable");
    fuzz::check(valid == !cp::validate_journal_record(*again).has_value(), "the record check changed its mind");
    (void)cp::stored_failure_text(text);
  }
  return 0;
}
