// The adapter bridge's replies: one persistent-mode reply line read as its envelope and, when it
// carries a result, as the record of either method; and a one-shot reply text read directly.
#include <string>

#include "app_lib/companion_core/adapter_bridge_records.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace {

namespace ab = app_lib::companion_core::adapter_bridge;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  if (auto response = ab::read_bridge_server_response(text)) {
    if (response->result) {
      (void)ab::read_prepared_execution_value(*response->result);
      (void)ab::read_prepared_signature_value(*response->result);
    }
  } else {
    fuzz::check(!response.error().empty(), "a refused reply without a reason");
  }
  // The one-shot mode: the whole output is the record; the reader's positioned text reading and
  // the generic value reading of the same text agree on whether it is a record.
  auto execution = ab::read_prepared_execution(text);
  auto signature = ab::read_prepared_signature(text);
  if (auto value = base::json::parse(text)) {
    if (signature) fuzz::check(ab::read_prepared_signature_value(*value).has_value(), "a signature read from text only");
    if (execution) fuzz::check(ab::read_prepared_execution_value(*value).has_value(), "a record read from text only");
  }
  return 0;
}
