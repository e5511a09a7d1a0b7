// The Claude desktop app's settings and accelerator texts: reading never fails on any bytes, and
// a rewrite keeps every other member and reads back as an object with an empty shortcut.
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/claude_app_shortcuts/shortcuts.hpp"
#include "app_lib/claude_app_turn_off.hpp"
#include "base/json/text.hpp"
#include "fuzz_support.hpp"

namespace cs = app_lib::claude_app_shortcuts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(fuzz::text(data, size));
  if (auto keys = cs::normalize_accelerator(text)) fuzz::check(!keys->empty(), "an accepted accelerator has no keys");
  (void)cs::parse_preferences({{std::nullopt, text}, {std::filesystem::path("/p/x"), text}});
  auto rewritten = app_lib::claude_app_turn_off::settings_without_shortcut(text, cs::ClaudeSetting::quick_entry);
  if (rewritten && *rewritten) {
    auto back = base::json::parse(**rewritten);
    fuzz::check(back && back->is_object() && (*back)["globalShortcut"] == "", "a rewrite does not read back");
    auto before = base::json::parse(text);
    fuzz::check(before && before->size() + (before->contains("globalShortcut") ? 0 : 1) == back->size(),
                "a rewrite lost members");
  }
  return 0;
}
