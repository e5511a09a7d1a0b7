#include "app_lib/lib/record_commands.hpp"

#include "base/json/record.hpp"
#include "app_lib/lib/connection_app_observation.hpp"
#include "app_lib/lib/login_records.hpp"
#include "app_lib/lib/prompt_screens.hpp"
#include "app_lib/lib/setup_runs.hpp"
#include "app_lib/lib/shortcut_payloads.hpp"
#include "app_lib/lib/voice_new_chat_route.hpp"

namespace app_lib::lib {

namespace j = base::json;
using companion_core::prompt_screens::PromptScreen;

CommandAnswer arm_voice_new_chat_route(const base::json::Value& args) {
  auto route = parse_voice_new_chat_route("arm_voice_new_chat_route", "route", args);
  if (!route) return std::unexpected(std::move(route.error()));
  store_voice_new_chat_route(std::move(*route));
  return nullptr;
}

CommandAnswer read_voice_new_chat_route(const base::json::Value&) {
  return j::to_json(load_voice_new_chat_route());
}

CommandAnswer clear_voice_new_chat_route(const base::json::Value& args) {
  auto id = j::read_arg<std::optional<std::string>>(args, "clear_voice_new_chat_route", "clientRequestId");
  if (!id) return std::unexpected(std::move(id.error()));
  return remove_voice_new_chat_route(*id);
}

CommandAnswer get_connection_app_observation(const base::json::Value&) {
  auto observation = connection_app_observation();
  if (!observation) return nullptr;
  return to_json(*observation);
}

CommandAnswer register_prompt_screens(const shell::App& app, const base::json::Value& args) {
  auto execution_id = j::read_arg<std::string>(args, "register_prompt_screens", "executionId");
  if (!execution_id) return std::unexpected(std::move(execution_id.error()));
  auto screens = j::read_arg<std::vector<PromptScreen>>(args, "register_prompt_screens", "screens");
  if (!screens) return std::unexpected(std::move(screens.error()));
  store_prompt_screens(app, *execution_id, std::move(*screens));
  return nullptr;
}

CommandAnswer get_shortcut_status(const base::json::Value&) { return j::to_json(shortcut_status()); }

CommandAnswer runtime_setup_run_cancel(const base::json::Value& args) {
  auto run_id = j::read_arg<std::string>(args, "runtime_setup_run_cancel", "runId");
  if (!run_id) return std::unexpected(std::move(run_id.error()));
  if (auto cancelled = cancel_setup_run(*run_id); !cancelled) return std::unexpected(std::move(cancelled.error()));
  return nullptr;
}

CommandAnswer runtime_setup_run_cancel_all(const base::json::Value&) {
  cancel_all_setup_runs();
  return nullptr;
}

CommandAnswer onboarding_detect_provider_apps_command(const base::json::Value&) {
  return j::to_json(onboarding_detect_provider_apps());
}

}  // namespace app_lib::lib
