#include "platform/hotkeys/fake_hotkeys.hpp"

namespace platform::hotkeys {

std::expected<void, std::string> FakeHotKeys::register_hotkey(std::int32_t id, std::uint32_t modifiers,
                                                              std::uint32_t vk) {
  std::unique_lock lock(mutex_);
  calls_.emplace_back(id, modifiers, vk);
  changed_.wait(lock, [&] { return !registrations_held_; });
  const auto wanted = key(modifiers, vk);
  if (taken_.contains(wanted)) return std::unexpected(std::string(kTakenText));
  for (const auto& [other, keys] : registered_)
    if (other != id && keys == wanted) return std::unexpected(std::string(kTakenText));
  if (registered_.contains(id)) return std::unexpected(std::string(kTakenText));
  registered_[id] = wanted;
  return {};
}

void FakeHotKeys::unregister_hotkey(std::int32_t id) {
  std::lock_guard lock(mutex_);
  registered_.erase(id);
}

std::vector<HotKeyEvent> FakeHotKeys::wait_events(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The limit is a bound on real waiting only: tests drive the loop by presses and stalls.
  changed_.wait_for(lock, limit, [&] { return !events_.empty() && !stalled_; });
  changed_.wait(lock, [&] { return !stalled_; });
  std::vector<HotKeyEvent> out(events_.begin(), events_.end());
  events_.clear();
  return out;
}

void FakeHotKeys::take(std::uint32_t modifiers, std::uint32_t vk) {
  std::lock_guard lock(mutex_);
  taken_.insert(key(modifiers, vk));
}

void FakeHotKeys::give_back(std::uint32_t modifiers, std::uint32_t vk) {
  std::lock_guard lock(mutex_);
  taken_.erase(key(modifiers, vk));
}

bool FakeHotKeys::press(std::uint32_t modifiers, std::uint32_t vk) {
  {
    std::lock_guard lock(mutex_);
    const auto wanted = key(modifiers, vk);
    auto found = std::find_if(registered_.begin(), registered_.end(), [&](const auto& r) { return r.second == wanted; });
    if (found == registered_.end()) return false;
    events_.push_back({found->first, true});
    events_.push_back({found->first, false});
  }
  changed_.notify_all();
  return true;
}

std::size_t FakeHotKeys::pending_events() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

void FakeHotKeys::stall(bool stalled) {
  {
    std::lock_guard lock(mutex_);
    stalled_ = stalled;
  }
  changed_.notify_all();
}

void FakeHotKeys::hold_registrations(bool held) {
  {
    std::lock_guard lock(mutex_);
    registrations_held_ = held;
  }
  changed_.notify_all();
}

std::map<std::int32_t, std::pair<std::uint32_t, std::uint32_t>> FakeHotKeys::registered() const {
  std::lock_guard lock(mutex_);
  return registered_;
}

std::vector<std::tuple<std::int32_t, std::uint32_t, std::uint32_t>> FakeHotKeys::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace platform::hotkeys
