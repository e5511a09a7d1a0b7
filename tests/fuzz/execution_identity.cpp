// A runtime folder's execution identity record as a later bind or unbind reads it: the file's
// bytes read as a record (a JSON object of at most the file's size limit, or none), then bound to
// the run "e-1", and its identifiers read as canonical UUID texts. A record that reads writes out
// as JSON that reads back as the same record.
#include <string>

#include "app_lib/companion_core/execution_identity.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace ei = app_lib::companion_core::execution_identity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  auto record = ei::parse_identity_record(input);
  if (!record) return 0;
  fuzz::check(record->is_object() && input.size() <= ei::kMaxRecordBytes, "a record that is no object, or too long");
  for (const char* key : {"conversation_id", "runtime_session_id", "binding_execution_id"}) {
    const auto it = record->find(key);
    if (auto uuid = ei::canonical_uuid_text(it == record->end() ? nullptr : &*it)) {
      fuzz::check(uuid->size() == 36, "a canonical UUID text of another length");
    }
  }
  const std::string written = base::json::dump(*record);
  const auto again = ei::parse_identity_record(written);
  fuzz::check(written.size() > ei::kMaxRecordBytes || (again && *again == *record), "a record does not read back");
  if (auto bound = ei::record_bound_to(std::move(record), "e-1")) {
    fuzz::check((*bound)["binding_execution_id"] == "e-1", "bound to another run");
  }
  return 0;
}
