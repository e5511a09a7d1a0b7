#include "app_lib/companion_core/message_router/claude_config.hpp"

#include <gtest/gtest.h>

namespace app_lib::companion_core::message_router {
namespace {

TEST(ClaudeConfigDir, HomeAndOverrideRules) {
  struct Case {
    platform::host::Env env;
    std::optional<std::string> expected;
  } cases[] = {
      {{{"HOME", "/h"}}, "/h/.claude"},
      {{{"HOME", " \t"}, {"USERPROFILE", "/p"}}, "/p/.claude"},
      {{{"HOME", "\u00a0\u2003"}, {"USERPROFILE", "/p"}}, "/p/.claude"},  // Unicode white space is blank
      {{{"HOME", " /h "}}, " /h /.claude"},                                // the untrimmed value is the path
      {{{"USERPROFILE", "  "}}, std::nullopt},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "~"}}, "/h"},
      {{{"CLAUDE_CONFIG_DIR", "~"}}, std::nullopt},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "~/work/claude"}}, "/h/work/claude"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "~\\/\\cfg"}}, "/h/cfg"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "~/"}}, "/h"},
      {{{"CLAUDE_CONFIG_DIR", "~/cfg"}}, std::nullopt},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "~cfg"}}, "~cfg"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", " \u00a0"}}, "/h/.claude"},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", " /cfg "}}, " /cfg "},
      {{{"HOME", "/h"}, {"CLAUDE_CONFIG_DIR", "~/\xff"}}, "~/\xff"},  // not UTF-8: the value itself
      {{{"CLAUDE_CONFIG_DIR", "/cfg"}}, "/cfg"},
  };
  for (const auto& c : cases) {
    auto dir = claude_config_dir(c.env);
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt, c.expected)
        << (c.env.contains("CLAUDE_CONFIG_DIR") ? c.env.at("CLAUDE_CONFIG_DIR") : "(unset)");
  }
}

}  // namespace
}  // namespace app_lib::companion_core::message_router
