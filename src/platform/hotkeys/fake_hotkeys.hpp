#pragma once
// Hot keys simulated in memory for tests: combinations other programs hold, presses a test
// makes, and a stall that keeps wait_events from returning (a hook thread that stops answering).
// The test controls (take, give_back, press, stall, registered) may be called from any thread.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/hotkeys/hotkeys.hpp"

namespace platform::hotkeys {

class FakeHotKeys final : public HotKeys {
 public:
  // The text of a refusal: the combination is held by another program.
  static constexpr std::string_view kTakenText = "Hot key is already registered (error 1409)";

  std::expected<void, std::string> register_hotkey(std::int32_t id, std::uint32_t modifiers, std::uint32_t vk) override;
  void unregister_hotkey(std::int32_t id) override;
  std::vector<HotKeyEvent> wait_events(std::chrono::milliseconds limit) override;

  // Another program takes / gives back a combination (modifier flags without kModNoRepeat).
  void take(std::uint32_t modifiers, std::uint32_t vk);
  void give_back(std::uint32_t modifiers, std::uint32_t vk);
  // The user presses and releases the combination: an event pair when it is registered here;
  // false when it is not.
  bool press(std::uint32_t modifiers, std::uint32_t vk);
  // Events pressed and not yet taken by wait_events.
  std::size_t pending_events() const;
  // While stalled, wait_events does not return.
  void stall(bool stalled);
  // While held, register_hotkey waits (after recording its call): a pass that is under way.
  void hold_registrations(bool held);
  // id -> (modifiers, vk) of every registration in force.
  std::map<std::int32_t, std::pair<std::uint32_t, std::uint32_t>> registered() const;
  // Every register_hotkey call, in order (id, modifiers, vk).
  std::vector<std::tuple<std::int32_t, std::uint32_t, std::uint32_t>> calls() const;

 private:
  static std::pair<std::uint32_t, std::uint32_t> key(std::uint32_t modifiers, std::uint32_t vk) {
    return {modifiers & ~kModNoRepeat, vk};
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> taken_;
  std::map<std::int32_t, std::pair<std::uint32_t, std::uint32_t>> registered_;
  std::vector<std::tuple<std::int32_t, std::uint32_t, std::uint32_t>> calls_;
  std::deque<HotKeyEvent> events_;
  bool stalled_ = false;
  bool registrations_held_ = false;
};

}  // namespace platform::hotkeys
