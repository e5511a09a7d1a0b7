#pragma once
// Shared helpers for native sub-agent events: the common contract fields every native sub-agent
// event carries, and the table that keeps the execution first attributed to each native id.
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::cli_runner::native_children {

using Value = nlohmann::json;

// Sets `native_event_contract`, `native_capabilities`, `occupancy` and, when given with 1 to 255
// bytes, `native_run_id` (with `run_identity_source`, and `run_started` when started) and `model`
// (with `model_source` "observed").
void native_event_contract_json(Value& event, const std::optional<std::string>& native_run_id,
                                const std::string& run_identity_source, bool run_started,
                                const std::optional<std::string>& model);

// The identity first recorded for `native_id`, recording `candidate` when the id is new; an empty
// id, or an unknown id with an empty candidate, gives the candidate back unrecorded.
std::string first_identity_for_native_id(std::map<std::string, std::string>& table, const std::string& native_id,
                                         const std::string& candidate);

}  // namespace app_lib::companion_core::cli_runner::native_children
