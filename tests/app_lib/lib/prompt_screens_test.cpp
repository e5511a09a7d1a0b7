#include "app_lib/lib/prompt_screens.hpp"

#include <gtest/gtest.h>

#include "base/async/clock.hpp"
#include "shell/app.hpp"

namespace {

using app_lib::companion_core::prompt_screens::PromptScreen;
using app_lib::companion_core::prompt_screens::PromptScreenRegistry;
namespace lib = app_lib::lib;

TEST(StorePromptScreens, StoresOnlyWithARegistryAnIdAndScreens) {
  shell::App app{shell::Context{}};
  lib::store_prompt_screens(app, "exec", {PromptScreen{}});  // no registry: nothing happens

  base::async::ManualClock clock;
  auto registry = std::make_shared<PromptScreenRegistry>(clock);
  ASSERT_TRUE(app.manage(registry));
  lib::store_prompt_screens(app, "", {PromptScreen{}});
  lib::store_prompt_screens(app, "exec", {});
  EXPECT_TRUE(registry->entries.empty());

  PromptScreen one;
  one.display_id = 3;
  lib::store_prompt_screens(app, "exec", {one});
  ASSERT_EQ(registry->entries.size(), 1u);
  EXPECT_EQ(registry->entries.at("exec").screens, std::vector<PromptScreen>{one});
  EXPECT_EQ(registry->entries.at("exec").registered_at, clock.now());
}

}  // namespace
