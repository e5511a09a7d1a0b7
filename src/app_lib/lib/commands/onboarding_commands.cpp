// Onboarding, setup-run and first-run commands.
#include "app_lib/first_run_rehearsal.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/first_run_records.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/login_records.hpp"
#include "app_lib/lib/setup_runs.hpp"

namespace app_lib::lib::commands {

void register_onboarding_commands(CommandTable& table) {
  // The desktop coding apps of other platforms are not looked for here.
  table.add(sync("onboarding_detect_provider_apps", [] { return onboarding_detect_provider_apps(); }));
  table.add(sync("dev_reset_all_onboarding_tcc", [](shell::App) {}, AppHandle{}));
  table.add(sync(
      "first_run_rehearsal_context",
      [](std::shared_ptr<first_run_rehearsal::FirstRunRehearsal> state) {
        return rehearsal_context_json(rehearsal_context(state->snapshot()));
      },
      State<first_run_rehearsal::FirstRunRehearsal>{"state"}));
  table.add(sync(
      "runtime_setup_run_cancel", [](std::string run_id) { return cancel_setup_run(run_id); },
      Json<std::string>{"runId"}));
  table.add(sync("runtime_setup_run_cancel_all", [] { cancel_all_setup_runs(); }));
}

}  // namespace app_lib::lib::commands
