#include "app_lib/dictation_anywhere/history_record.hpp"

#include "base/json/record.hpp"

namespace app_lib::dictation_anywhere::history {

namespace j = base::json;

constexpr auto json_record(const Record*) {
  using T = Record;
  return j::record<T>("Record", j::field<&T::id>("id"), j::field<&T::created_at_ms>("created_at_ms"),
                      j::field<&T::raw>("raw"), j::field<&T::prompt_names>("prompt_names"),
                      j::field<&T::enhanced>("enhanced"), j::field<&T::ai>("ai"), j::field<&T::ai_code>("ai_code"),
                      j::field<&T::delivery>("delivery"), j::field<&T::delivery_code>("delivery_code"),
                      j::field<&T::image_count>("image_count", j::defaulted),
                      j::field<&T::screen_recordings>("screen_recordings", j::defaulted),
                      j::field<&T::screen_recording_folder>("screen_recording_folder"));
}
KORVEL_JSON_HOOKS(Record)

std::string record_json(const Record& record) { return j::to_text(record); }

std::string records_json(std::span<const Record> records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += record_json(records[i]);
  }
  out += ']';
  return out;
}

std::expected<std::vector<Record>, std::string> read_records(std::string_view text) {
  return j::read_text<std::vector<Record>>(text);
}

}  // namespace app_lib::dictation_anywhere::history
