// Upload paths as agents write them: the private-place test, the display form and the file type
// of any text. A path under a private place stays private whatever follows it.
#include <string>

#include "app_lib/companion_core/korvel_browser/uploads.hpp"
#include "fuzz_support.hpp"

namespace up = app_lib::companion_core::korvel_browser::uploads;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path(fuzz::text(data, size));
  (void)up::display_path(path);
  (void)up::mime_type_for(path);
  (void)up::is_private_location(path);
  fuzz::check(up::is_private_location("/home/a/.ssh/" + path), "a file under .ssh is not private");
  return 0;
}
