#include "app_lib/companion_core/memory_agent/exact.hpp"

namespace app_lib::companion_core::memory_agent::exact {

nlohmann::json build_run_context(const FinalisedClose& close) {
  return {{"execution_id", close.execution_id.text()},
          {"project_id", close.project_id.text()},
          {"agent_key", "memory-agent"},
          {"memory_model", close.memory_model ? nlohmann::json(*close.memory_model) : nlohmann::json(nullptr)}};
}

}  // namespace app_lib::companion_core::memory_agent::exact
