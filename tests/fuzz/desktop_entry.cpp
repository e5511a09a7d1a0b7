// An application's desktop entry file: its [Desktop Entry] keys and its Exec value turned into
// arguments (never a shell string).
#include <string>

#include "fuzz_support.hpp"
#include "platform/desktop/desktop_entries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text(data, size);
  auto entry = platform::desktop::parse_desktop_entry(text);
  if (!entry) {
    fuzz::check(!entry.error().empty(), "a refused entry without a reason");
    return 0;
  }
  if (entry->exec) {
    auto argv = platform::desktop::exec_arguments(*entry->exec, entry->name, entry->icon.value_or(""), "/x.desktop");
    if (argv) fuzz::check(!argv->empty() && !argv->front().empty(), "an empty program");
  }
  (void)platform::desktop::exec_arguments(text, "n", "i", "/k");
  return 0;
}
