#pragma once
// Body of "register_prompt_screens": records the displays the web UI showed for an execution's
// prompt in the companion's PromptScreenRegistry.
#include <string>
#include <vector>

#include "app_lib/companion_core/prompt_screens.hpp"

namespace shell {
class App;
}

namespace app_lib::lib {

// Does nothing when the registry is not managed, the id is empty or there are no screens;
// otherwise prunes, stores and evicts as the registry does. The command answers null always.
void store_prompt_screens(const shell::App& app, const std::string& execution_id,
                          std::vector<companion_core::prompt_screens::PromptScreen> screens);

}  // namespace app_lib::lib
