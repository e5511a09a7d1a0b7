#include "app_lib/companion_core/cli_runner/native_children.hpp"

namespace app_lib::companion_core::cli_runner::native_children {

void native_event_contract_json(Value& event, const std::optional<std::string>& native_run_id,
                                const std::string& run_identity_source, bool run_started,
                                const std::optional<std::string>& model) {
  if (!event.is_object()) return;
  std::string correlation = "unavailable";
  if (auto it = event.find("provider"); it != event.end() && it->is_string()) {
    if (*it == "opencode") correlation = "provider_message";
    else if (*it == "codex") correlation = "provider_turn";
  }
  event["native_event_contract"] = 1;
  event["native_capabilities"] = Value{{"run_correlation", correlation},
                                       {"release", "unverified"},
                                       {"resume_after_release", "unverified"},
                                       {"capacity_accounting", "unverified"}};
  event["occupancy"] = Value{{"state", "unknown"}, {"scope", "provider_runtime"}, {"evidence", "unavailable"}};
  if (native_run_id && !native_run_id->empty() && native_run_id->size() <= 255) {
    event["native_run_id"] = *native_run_id;
    event["run_identity_source"] = run_identity_source;
    if (run_started) event["run_started"] = true;
  }
  if (model && !model->empty() && model->size() <= 255) {
    event["model"] = *model;
    event["model_source"] = "observed";
  }
}

std::string first_identity_for_native_id(std::map<std::string, std::string>& table, const std::string& native_id,
                                         const std::string& candidate) {
  if (native_id.empty()) return candidate;
  if (auto it = table.find(native_id); it != table.end()) return it->second;
  if (candidate.empty()) return candidate;
  table.emplace(native_id, candidate);
  return candidate;
}

}  // namespace app_lib::companion_core::cli_runner::native_children
