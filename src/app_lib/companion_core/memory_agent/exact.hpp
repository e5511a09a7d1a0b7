#pragma once
// The run context of the memory agent for one finalised exact close.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/exact_close/records.hpp"

namespace app_lib::companion_core::memory_agent::exact {

// What the extraction step knows of the close the agent extracts from.
struct FinalisedClose {
  exact_close::CanonicalUuid execution_id;
  exact_close::CanonicalUuid project_id;
  std::optional<std::string> memory_model;
};

// {"agent_key":"memory-agent","execution_id":"<uuid>","memory_model":<name or null>,
//  "project_id":"<uuid>"}
nlohmann::json build_run_context(const FinalisedClose& close);

}  // namespace app_lib::companion_core::memory_agent::exact
