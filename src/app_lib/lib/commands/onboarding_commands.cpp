// Onboarding, setup-run and first-run commands.
#include <exception>

#include <nlohmann/json.hpp>

#include "app_lib/claude_app_shortcuts/shortcuts.hpp"
#include "app_lib/claude_app_turn_off.hpp"
#include "app_lib/companion_core/runtime_setup/background.hpp"
#include "app_lib/first_run_rehearsal.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/first_run_records.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/login_records.hpp"
#include "app_lib/lib/setup_runs.hpp"

namespace app_lib::lib::commands {
namespace {

namespace rs = companion_core::runtime_setup;

const nlohmann::json kStartRunExample = {{"run_id", "r"}, {"runtime", "codex"}, {"action", "install"}};

// The Claude desktop app's global shortcuts per profile (blocking work).
std::expected<nlohmann::ordered_json, std::string> claude_app_shortcuts_now() {
  const auto& host = claude_app_process::system_claude_host();
  auto record = claude_app_shortcuts::profiles_file(host);
  if (!record) return std::unexpected(record.error());
  try {
    return claude_app_shortcuts::shortcuts_json(claude_app_shortcuts::read_shortcuts_blocking(host, *record));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> turn_off_claude_shortcut(ClaudeSetting setting, std::optional<std::string> profile,
                                                                 bool automatic) {
  const auto& host = claude_app_process::system_claude_host();
  auto record = claude_app_shortcuts::profiles_file(host);
  if (!record) return std::unexpected(record.error());
  try {
    claude_app_shortcuts::Profile wanted;
    if (profile) wanted = std::filesystem::path(*profile);
    auto outcome = claude_app_turn_off::turn_off_blocking(host, *record, wanted, setting, automatic);
    if (!outcome) return std::unexpected(outcome.error());
    return std::string(claude_app_turn_off::outcome_text(*outcome));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

void register_onboarding_commands(CommandTable& table) {
  table.add(async("get_claude_app_shortcuts", &claude_app_shortcuts_now));
  table.add(async("turn_off_claude_app_shortcut", &turn_off_claude_shortcut,
                  Json<ClaudeSetting>{"setting", "ClaudeSetting", nlohmann::json("quickEntry")},
                  Json<std::optional<std::string>>{"profile"}, Json<bool>{"automatic"}));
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
  table.add(async(
      "runtime_setup_run_start",
      [](shell::App app, rs::background::StartRunRequest request, std::optional<std::string> login_id,
         std::optional<std::string> title) {
        return rs::background::runtime_setup_run_start(std::move(app), std::move(request), std::move(login_id),
                                                       std::move(title));
      },
      AppHandle{}, Json<rs::background::StartRunRequest>{"request", "StartRunRequest", kStartRunExample},
      Json<std::optional<std::string>>{"loginId"}, Json<std::optional<std::string>>{"signInWindowTitle"}));
  // Blocking work: the planner looks at the file system.
  table.add(async(
      "runtime_setup_update_supported",
      [](shell::App app, std::string runtime, std::optional<std::string> executable_path) {
        return rs::background::runtime_setup_update_supported(app, runtime, executable_path);
      },
      AppHandle{}, Json<std::string>{"runtime"}, Json<std::optional<std::string>>{"executablePath"}));
  table.add(sync(
      "runtime_setup_run_open_sign_in",
      [](shell::App app, std::string run_id) { return rs::background::open_sign_in_in_browser(app, run_id); },
      AppHandle{}, Json<std::string>{"runId"}));
}

}  // namespace app_lib::lib::commands
