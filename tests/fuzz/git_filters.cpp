// The text of "git config -z --get-regexp ^filter\..*\.(clean|smudge|process)$" from a checkout's
// configuration, as workspace inspection turns it into the settings that switch every filter
// driver off: each named driver gets its three commands emptied and `required` false.
#include <string>

#include "app_lib/companion_core/workspace_state.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"

namespace wi = app_lib::companion_core::workspace_inspect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)wi::filters_off(fuzz::text(data, size));
  const std::string text = base::text::decode_utf8_lossy(fuzz::text(data, size));
  const auto settings = wi::filters_off(text);
  if (!settings) return 0;
  fuzz::check(settings->size() % 4 == 0, "a driver without all four settings");
  for (std::size_t i = 0; i < settings->size(); i += 4) {
    const auto& clean = (*settings)[i];
    fuzz::check(clean.key.starts_with("filter.") && clean.key.ends_with(".clean") && clean.value.empty(),
                "a clean command left on");
    const std::string name = clean.key.substr(7, clean.key.size() - 13);
    fuzz::check((*settings)[i + 1].key == "filter." + name + ".smudge" && (*settings)[i + 1].value.empty(),
                "a smudge command left on");
    fuzz::check((*settings)[i + 2].key == "filter." + name + ".process" && (*settings)[i + 2].value.empty(),
                "a process command left on");
    fuzz::check((*settings)[i + 3].key == "filter." + name + ".required" && (*settings)[i + 3].value == "false",
                "a driver left required");
  }
  return 0;
}
