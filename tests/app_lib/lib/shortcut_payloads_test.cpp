#include "app_lib/lib/shortcut_payloads.hpp"

#include <gtest/gtest.h>

#include "base/json/text.hpp"

namespace {

namespace lib = app_lib::lib;

TEST(ShortcutPayloads, BindingsWrittenInKeyOrderLeavingOutUnsetTimes) {
  struct Case {
    const char* name;
    lib::ShortcutBinding binding;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"keys and gesture only", {{"Ctrl", "Space"}, "press", {}, {}, {}}, R"({"keys":["Ctrl","Space"],"gesture":"press"})"},
      {"everything", {{"Alt"}, "hold", 350u, 0u, {"Alt", "Shift"}},
       R"({"keys":["Alt"],"gesture":"hold","holdMs":350,"doubleTapMs":0,"holdKeys":["Alt","Shift"]})"},
      {"double tap without hold keys", {{}, "double_tap", {}, 400u, {}}, R"({"keys":[],"gesture":"double_tap","doubleTapMs":400})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::json::dump(lib::serialize_shortcut_binding(c.binding)), c.text);
  }
}

TEST(ShortcutPayloads, StoreListsInAscendingOrder) {
  EXPECT_EQ(lib::serialize_shortcut_bindings({}), R"({"overrides":{},"disabled":[],"needsKey":[]})");
  lib::ShortcutStore store;
  store.overrides["voice.toggle"] = {{"F9"}, "press", {}, {}, {}};
  store.overrides["input.open"] = {{"Ctrl", "K"}, "press", {}, {}, {}};
  store.disabled = {"workspace", "b", "a"};
  store.needs_key = {"z", "Z"};
  EXPECT_EQ(lib::serialize_shortcut_bindings(store),
            R"({"overrides":{"input.open":{"keys":["Ctrl","K"],"gesture":"press"},)"
            R"("voice.toggle":{"keys":["F9"],"gesture":"press"}},"disabled":["a","b","workspace"],"needsKey":["Z","z"]})");
}

TEST(ShortcutStatus, LoadErrorFirstThenRegistrationStatus) {
  lib::SharedTextSlot load_error, registration;
  EXPECT_EQ(lib::shortcut_status(load_error, registration), std::nullopt);
  registration.set("Ctrl+Space is used by another program");
  EXPECT_EQ(lib::shortcut_status(load_error, registration), "Ctrl+Space is used by another program");
  load_error.set("Saved shortcuts could not be loaded. Reset to defaults to recover: bad file");
  EXPECT_EQ(lib::shortcut_status(load_error, registration),
            "Saved shortcuts could not be loaded. Reset to defaults to recover: bad file");
  load_error.set(std::nullopt);
  registration.set(std::nullopt);
  EXPECT_EQ(lib::shortcut_status(load_error, registration), std::nullopt);

  // The process-wide slots start empty.
  EXPECT_EQ(lib::shortcut_status(), std::nullopt);
}

}  // namespace
