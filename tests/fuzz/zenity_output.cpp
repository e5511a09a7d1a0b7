// The file chooser's output read into the chosen paths: the first line of the input is the
// separator, the rest the output. Every path read is absolute, holds no separator and comes
// from the output.
#include <string>

#include "fuzz_support.hpp"
#include "shell/zenity_dialog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::text(data, size);
  const auto nl = input.find('\n');
  const std::string_view separator = nl == std::string_view::npos ? std::string_view{} : input.substr(0, nl);
  const std::string_view output = nl == std::string_view::npos ? input : input.substr(nl + 1);
  std::size_t total = 0;
  for (const auto& path : shell::zenity_dialog::chosen_paths(output, separator)) {
    const std::string& text = path.native();
    fuzz::check(!text.empty() && text.front() == '/', "a chosen path that is not absolute");
    fuzz::check(separator.empty() || text.find(separator) == std::string::npos, "a chosen path with the separator");
    fuzz::check(output.find(text) != std::string_view::npos, "a chosen path not in the output");
    total += text.size();
  }
  fuzz::check(total <= output.size(), "more path bytes than output");
  return 0;
}
