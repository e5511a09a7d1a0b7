#include "app_lib/companion_core/cli_runner/checkpoint/decision.hpp"

#include "base/json/record.hpp"

namespace app_lib::companion_core::cli_runner::checkpoint {

namespace j = base::json;

constexpr auto json_record(const CheckpointAnchor*) {
  using T = CheckpointAnchor;
  return j::record<T>("CheckpointAnchor", j::field<&T::new_message_count>("new_message_count"),
                      j::field<&T::first_user_excerpt>("first_user_excerpt"),
                      j::field<&T::first_user_at>("first_user_at"));
}

void json_read(const base::json::Node& node, CheckpointAnchor& out) { j::read_declared(node, out); }

constexpr auto json_record(const SkipCheckpoint*) {
  return j::record<SkipCheckpoint>("variant CheckpointDecision::Skip", j::field<&SkipCheckpoint::reason>("reason"));
}

constexpr auto json_record(const SummarizeCheckpoint*) {
  using T = SummarizeCheckpoint;
  return j::record<T>("variant CheckpointDecision::Summarize", j::field<&T::request>("request"),
                      j::field<&T::previous_summary>("previous_summary"), j::field<&T::anchor>("anchor"));
}

namespace {
constexpr std::string_view kCheckpointActions[] = {"skip", "summarize"};
}  // namespace

void json_read(const base::json::Node& node, CheckpointDecision& out) {
  j::read_tagged(node, "internally tagged enum CheckpointDecision", "action", kCheckpointActions, out.value);
}

base::json::Result<CheckpointDecision> read_checkpoint_decision(const base::json::Value& data) {
  return j::read<CheckpointDecision>(data);
}

base::json::Result<CheckpointDecision> read_checkpoint_decision_text(std::string_view text) {
  return j::read_text<CheckpointDecision>(text);
}

base::json::Result<CheckpointAnchor> read_checkpoint_anchor(const base::json::Value& value) {
  return j::read<CheckpointAnchor>(value);
}

}  // namespace app_lib::companion_core::cli_runner::checkpoint
