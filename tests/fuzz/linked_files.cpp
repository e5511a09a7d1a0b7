// linked-files.json as found on disk: a table that reads writes back in its compact form, and that
// form reads back to the same table.
#include "app_lib/linked_files/linked_files.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace lf = app_lib::linked_files;
  auto table = lf::parse_links(fuzz::text(data, size));
  if (!table) return 0;
  const std::string written = lf::serialize_links(*table);
  auto again = lf::parse_links(written);
  fuzz::check(again.has_value(), "a written table does not read back");
  fuzz::check(*again == *table, "a written table reads back different");
  fuzz::check(lf::serialize_links(*again) == written, "writing is not stable");
  return 0;
}
