// The reader of the persisted e-mail recovery record (the credential's JSON text). Whatever it
// accepts is written back to a text that reads as the same record.
#include <string>

#include "app_lib/desktop_signin/email_recovery/state.hpp"
#include "fuzz_support.hpp"

namespace er = app_lib::desktop_signin::email_recovery::state;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  if (auto record = er::read_pending(input)) {
    const std::string written = er::pending_text(*record);
    auto again = er::read_pending(written);
    fuzz::check(again.has_value(), "a written record does not read back");
    fuzz::check(again && *again == *record, "a written record reads back as another one");
    (void)record->matches(record->api_url, 0);
  }
  (void)er::same_state(input, "AAAAAAAAAAAAAAAAAAAAAA");
  (void)er::utf16_length(input);
  return 0;
}
