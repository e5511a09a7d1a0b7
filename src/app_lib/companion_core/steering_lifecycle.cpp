#include "app_lib/companion_core/steering_lifecycle.hpp"

#include <algorithm>

#include "app_lib/companion_core/ws_client/terminal_delivery.hpp"

namespace app_lib::companion_core::steering_lifecycle {

namespace td = ws_client::terminal_delivery;

namespace {
constexpr std::size_t kFinishedIds = 2048;
}

std::vector<Value> SteeringLifecycle::on_terminal_frame(const Value& frame) {
  if (!td::is_terminal_type(frame)) return {};
  auto id = td::frame_execution_id(frame);
  if (!id) return {};
  std::lock_guard lock(mutex_);
  links_.erase(*id);
  if (std::find(finished_.begin(), finished_.end(), *id) == finished_.end()) {
    finished_.push_back(*id);
    while (finished_.size() > kFinishedIds) finished_.pop_front();
  }
  std::vector<Value> out;
  derive_child_frames(*id, frame, out);
  for (const auto& f : out) outbox_[f["data"]["execution_id"].get<std::string>()] = f;
  return out;
}

void SteeringLifecycle::derive_child_frames(const std::string& parent_id, const Value& frame, std::vector<Value>& out) {
  const bool completed = frame["type"] == "execution.completed";
  for (auto it = links_.begin(); it != links_.end();) {
    if (it->second.parent_execution_id != parent_id) {
      ++it;
      continue;
    }
    Value derived = frame;
    Value& data = derived["data"];
    data["execution_id"] = it->first;
    if (completed) {
      data["usage"] = Value::object();
      data["cost_usd"] = 0.0;
    }
    if (it->second.ready) {
      out.push_back(std::move(derived));
      it = links_.erase(it);
    } else {
      it->second.parked_frame = std::move(derived);
      ++it;
    }
  }
}

std::vector<Value> SteeringLifecycle::outbox_frames() const {
  std::lock_guard lock(mutex_);
  std::vector<Value> out;
  for (const auto& [id, f] : outbox_) out.push_back(f);
  return out;
}

void SteeringLifecycle::remove_from_outbox(const Value& frame) {
  auto id = td::frame_execution_id(frame);
  if (!id) return;
  std::lock_guard lock(mutex_);
  if (auto it = outbox_.find(*id); it != outbox_.end() && it->second == frame) outbox_.erase(it);
}

bool SteeringLifecycle::register_steered_follow_up(const std::string& parent_id, const std::string& follow_up_id) {
  std::lock_guard lock(mutex_);
  if (parent_id == follow_up_id) return false;
  if (std::find(finished_.begin(), finished_.end(), parent_id) != finished_.end()) return false;
  if (links_.contains(follow_up_id)) return false;
  links_[follow_up_id] = SteeredLink{parent_id, std::nullopt, false};
  return true;
}

std::optional<Value> SteeringLifecycle::mark_steered_follow_up_ready(const std::string& follow_up_id) {
  std::lock_guard lock(mutex_);
  auto it = links_.find(follow_up_id);
  if (it == links_.end()) return std::nullopt;
  it->second.ready = true;
  auto parked = std::move(it->second.parked_frame);
  it->second.parked_frame.reset();
  if (parked) {
    outbox_[follow_up_id] = *parked;
    links_.erase(it);
  }
  return parked;
}

void SteeringLifecycle::remove_steered_follow_up(const std::string& follow_up_id) {
  std::lock_guard lock(mutex_);
  links_.erase(follow_up_id);
}

bool SteeringLifecycle::has_link(const std::string& follow_up_id) const {
  std::lock_guard lock(mutex_);
  return links_.contains(follow_up_id);
}

}  // namespace app_lib::companion_core::steering_lifecycle
