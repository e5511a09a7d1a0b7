// Display texts of Claude app shortcut settings and the AI polish state names.
#include "app_lib/lib/enumeration_texts.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.hpp"

namespace {

using namespace app_lib::lib;

TEST(EnumerationTexts, ClaudeSettingDisplayText) {
  EXPECT_EQ(fmt::format("{}", ClaudeSetting::quick_entry), "QuickEntry");
  EXPECT_EQ(fmt::format("[{:>12}]", ClaudeSetting::voice), "[Voice]") << "width and alignment are not applied";
  EXPECT_EQ(fmt::format("claude_app_turn_off: turned off Claude's {} shortcut in {}", ClaudeSetting::voice, "settings"),
            "claude_app_turn_off: turned off Claude's Voice shortcut in settings");
}

TEST(EnumerationTexts, AiPolishStateNames) {
  const std::vector<std::pair<const char*, AiPolishState>> names = {{"ok", AiPolishState::ok},
                                                                    {"off", AiPolishState::off},
                                                                    {"pending", AiPolishState::pending},
                                                                    {"not_improved", AiPolishState::not_improved},
                                                                    {"interrupted", AiPolishState::interrupted}};
  for (const auto& [name, state] : names) {
    EXPECT_EQ(ai_polish_state_from_str(name), state);
    EXPECT_EQ(ai_polish_state_name(state), name);
  }
  const std::string listed = "expected one of `off`, `pending`, `ok`, `not_improved`, `interrupted`";
  for (const char* bad : {"OK", "Ok", " ok", "ok ", "not-improved", ""}) {
    EXPECT_EQ(ai_polish_state_from_str(bad).error(), fmt::format("unknown variant `{}`, {}", bad, listed)) << bad;
  }
  EXPECT_EQ(base::json::read_text<AiPolishState>(R"({"interrupted":null})"), AiPolishState::interrupted);
  EXPECT_EQ(base::json::read_text<AiPolishState>(R"({"Interrupted":null})").error(),
            "unknown variant `Interrupted`, " + listed + " at line 1 column 14");
  EXPECT_EQ(base::json::to_text(AiPolishState::not_improved), R"("not_improved")");
}

}  // namespace
