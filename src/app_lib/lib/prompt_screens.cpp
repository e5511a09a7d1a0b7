#include "app_lib/lib/prompt_screens.hpp"

#include "shell/app.hpp"

namespace app_lib::lib {

void store_prompt_screens(const shell::App& app, const std::string& execution_id,
                          std::vector<companion_core::prompt_screens::PromptScreen> screens) {
  auto registry = app.try_state<companion_core::prompt_screens::PromptScreenRegistry>();
  if (!registry) return;
  if (execution_id.empty() || screens.empty()) return;
  registry->store(execution_id, std::move(screens));
}

}  // namespace app_lib::lib
