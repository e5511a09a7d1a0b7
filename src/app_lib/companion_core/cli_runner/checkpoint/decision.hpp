#pragma once
// The service's answer to a checkpoint post: skip, or summarise the new part of the chat under
// an exact-close grant. Read strictly (a grant that fails validation refuses the whole decision);
// unknown members are ignored. Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app_lib/companion_core/exact_close/records.hpp"
#include "base/json/fwd.hpp"

namespace app_lib::companion_core::cli_runner::checkpoint {

// Where the new part of the chat begins. Texts are kept exactly as received (untrusted user data).
struct CheckpointAnchor {
  std::uint32_t new_message_count = 0;
  std::string first_user_excerpt;
  std::optional<std::string> first_user_at;  // shown as text, never parsed
  bool operator==(const CheckpointAnchor&) const = default;
};

struct SkipCheckpoint {
  std::string reason;
  bool operator==(const SkipCheckpoint&) const = default;
};

struct SummarizeCheckpoint {
  exact_close::ExactCloseRequest request;
  std::string previous_summary;  // empty or blank: no earlier checkpoint
  CheckpointAnchor anchor;
  bool operator==(const SummarizeCheckpoint&) const = default;
};

enum class CheckpointAction : std::uint8_t { Skip, Summarize };

// Tagged by the member `action` ("skip" or "summarize", case-sensitive), in any position.
struct CheckpointDecision {
  std::variant<SkipCheckpoint, SummarizeCheckpoint> value;
  CheckpointAction action() const { return static_cast<CheckpointAction>(value.index()); }
  bool operator==(const CheckpointDecision&) const = default;
};

// Reads the `data` of the checkpoint reply (an object, or an array: the tag, then the members).
base::json::Result<CheckpointDecision> read_checkpoint_decision(const base::json::Value& data);
// The same from the reply's text, where a repeated member is refused.
base::json::Result<CheckpointDecision> read_checkpoint_decision_text(std::string_view text);
base::json::Result<CheckpointAnchor> read_checkpoint_anchor(const base::json::Value& value);

void json_read(const base::json::Node& node, CheckpointAnchor& out);
void json_read(const base::json::Node& node, CheckpointDecision& out);

}  // namespace app_lib::companion_core::cli_runner::checkpoint
