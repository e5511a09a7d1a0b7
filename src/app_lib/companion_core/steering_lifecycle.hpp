#pragma once
// Follow-ups steered into a running parent's turn: when the parent's terminal frame is sent, a
// terminal frame of the same type is derived for each follow-up and queued in the outbox, which
// the outbound sender empties with its next frame.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace app_lib::companion_core::steering_lifecycle {

using Value = nlohmann::json;

struct SteeredLink {
  std::string parent_execution_id;
  std::optional<Value> parked_frame;
  bool ready = false;
};

class SteeringLifecycle {
 public:
  // Records a terminal frame (execution.completed / execution.failed with text execution_id);
  // returns the derived frames that became ready (they are also put into the outbox).
  std::vector<Value> on_terminal_frame(const Value& frame);
  std::vector<Value> outbox_frames() const;
  void remove_from_outbox(const Value& frame);

  // The follow-up steering's side (the Codex transport).
  bool register_steered_follow_up(const std::string& parent_id, const std::string& follow_up_id);
  std::optional<Value> mark_steered_follow_up_ready(const std::string& follow_up_id);
  void remove_steered_follow_up(const std::string& follow_up_id);

  bool has_link(const std::string& follow_up_id) const;

 private:
  void derive_child_frames(const std::string& parent_id, const Value& frame, std::vector<Value>& out);

  mutable std::mutex mutex_;
  std::deque<std::string> finished_;
  std::map<std::string, SteeredLink> links_;
  std::map<std::string, Value> outbox_;
};

}  // namespace app_lib::companion_core::steering_lifecycle
