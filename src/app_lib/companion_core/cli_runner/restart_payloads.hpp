#pragma once
// Start payloads that the companion builds itself: the configuration update of a config.changed
// frame, its merge into a start payload, and the resume payloads of queued turns.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/cli_runner/runtime_registry.hpp"

namespace app_lib::companion_core::cli_runner {

struct ResumePayload {
  std::string execution_id;
  Value payload;
};

// A copy of data.config (when an object) with the configuration keys present at the top level
// of `data` copied over it (a present null included).
Value config_update(const Value& data);
// Every member of `update` into the top level of an object payload; other payloads unchanged.
void merge_config(Value& payload, Value update);
// The turn's start payload marked as a resume of its execution; none without id or payload.
std::optional<ResumePayload> resume_payload(QueuedTurn turn);

namespace pause {
// The resume payloads of a queue, in order, one per non-empty execution id.
std::vector<Value> queued_resume_payloads(std::vector<QueuedTurn> turns);
}  // namespace pause

}  // namespace app_lib::companion_core::cli_runner
