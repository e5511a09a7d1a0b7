// Desktop entry files of installed applications and the command lines they hold: reading one
// never fails, and a program taken from a command is a non-empty part of it.
#include <string>

#include "app_lib/web_browser_windows/installed.hpp"
#include "app_lib/windows_browser/browser_programs.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::text(data, size);
  auto entry = app_lib::web_browser_windows::parse_desktop_entry(input);
  for (const auto& type : entry.mime_types) fuzz::check(!type.empty(), "an empty MIME type is listed");
  for (const auto& command : {std::optional<std::string>(std::string(input)), entry.exec}) {
    if (!command) continue;
    if (auto exe = app_lib::windows_browser::exe_from_command(*command)) {
      fuzz::check(!exe->empty(), "an empty program");
      fuzz::check(command->find(*exe) != std::string::npos, "the program is not part of its command");
    }
  }
  return 0;
}
