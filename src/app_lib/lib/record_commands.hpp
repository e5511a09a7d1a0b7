#pragma once
// Command wrappers for the commands whose bodies need nothing beyond the records and slots of
// this module: each decodes its arguments (an argument that cannot be read rejects the call
// with the invalid-arguments error and the body does not run), calls the body and answers its
// JSON value or its error text. The dispatcher maps the command names to these.
#include <expected>
#include <string>

#include "base/json/fwd.hpp"

namespace shell {
class App;
}

namespace app_lib::lib {

using CommandAnswer = std::expected<base::json::Ordered, std::string>;

// "arm_voice_new_chat_route" {route: NativeVoiceNewChatRoute} -> null
CommandAnswer arm_voice_new_chat_route(const base::json::Value& args);
// "read_voice_new_chat_route" {} -> the route or null
CommandAnswer read_voice_new_chat_route(const base::json::Value& args);
// "clear_voice_new_chat_route" {clientRequestId?: text|null} -> true or false
CommandAnswer clear_voice_new_chat_route(const base::json::Value& args);
// "get_connection_app_observation" {} -> ConnectionAppObservation or null
CommandAnswer get_connection_app_observation(const base::json::Value& args);
// "register_prompt_screens" {executionId: text, screens: [PromptScreen]} -> null
CommandAnswer register_prompt_screens(const shell::App& app, const base::json::Value& args);
// "get_shortcut_status" {} -> text or null
CommandAnswer get_shortcut_status(const base::json::Value& args);
// "runtime_setup_run_cancel" {runId: text} -> null, or "invalid setup session id"
CommandAnswer runtime_setup_run_cancel(const base::json::Value& args);
// "runtime_setup_run_cancel_all" {} -> null
CommandAnswer runtime_setup_run_cancel_all(const base::json::Value& args);
// "onboarding_detect_provider_apps" {} -> ProviderApps
CommandAnswer onboarding_detect_provider_apps_command(const base::json::Value& args);

}  // namespace app_lib::lib
