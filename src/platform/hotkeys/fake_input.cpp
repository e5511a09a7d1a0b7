#include "platform/hotkeys/raw_input.hpp"

namespace platform::hotkeys {

void FakeInput::apply_physical_locked() {
  while (!entries_.empty() && !entries_.front().event) {
    if (entries_.front().vk < 256) down_[entries_.front().vk] = entries_.front().down;
    entries_.pop_front();
  }
}

std::vector<RawInputEvent> FakeInput::wait_events(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] {
    apply_physical_locked();
    return !entries_.empty();
  });
  apply_physical_locked();
  if (entries_.empty()) return {};
  RawInputEvent e = *entries_.front().event;
  entries_.pop_front();
  if ((e.kind == RawKind::KeyDown || e.kind == RawKind::KeyUp) && e.vk < 256) down_[e.vk] = e.kind == RawKind::KeyDown;
  return {e};
}

bool FakeInput::key_down(std::uint16_t vk) {
  std::lock_guard lock(mutex_);
  return vk < 256 && down_[vk];
}

std::uint32_t FakeInput::tick_ms() {
  std::lock_guard lock(mutex_);
  return tick_;
}

void FakeInput::push(RawInputEvent event) {
  {
    std::lock_guard lock(mutex_);
    event.time_ms = tick_;
    entries_.push_back({event});
  }
  changed_.notify_all();
}

void FakeInput::key(std::uint16_t vk, bool down, std::uint32_t scan, bool injected) {
  RawInputEvent e;
  e.kind = down ? RawKind::KeyDown : RawKind::KeyUp;
  e.vk = vk;
  e.scan = scan;
  e.extended = (scan & 0x100) != 0;
  e.injected = injected;
  push(e);
}

void FakeInput::repeat(std::uint16_t vk, int count, std::uint32_t scan) {
  for (int i = 0; i < count; ++i) key(vk, true, scan);
}

void FakeInput::tap(std::uint16_t vk, std::uint32_t scan) {
  key(vk, true, scan);
  key(vk, false, scan);
}

void FakeInput::button(std::uint8_t b, bool down, bool injected, std::int32_t x, std::int32_t y) {
  RawInputEvent e;
  e.kind = down ? RawKind::ButtonDown : RawKind::ButtonUp;
  e.button = b;
  e.injected = injected;
  e.x = x;
  e.y = y;
  push(e);
}

void FakeInput::wheel(std::int32_t x, std::int32_t y) {
  RawInputEvent e;
  e.kind = RawKind::Wheel;
  e.button = 4;
  e.x = x;
  e.y = y;
  push(e);
}

void FakeInput::motion(std::int32_t x, std::int32_t y, bool injected) {
  RawInputEvent e;
  e.kind = RawKind::Motion;
  e.injected = injected;
  e.x = x;
  e.y = y;
  push(e);
}

void FakeInput::set_physical(std::uint16_t vk, bool down) {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) {
    if (vk < 256) down_[vk] = down;
  } else {
    entries_.push_back({std::nullopt, vk, down});
  }
}

void FakeInput::advance(std::uint32_t ms) {
  std::lock_guard lock(mutex_);
  tick_ += ms;  // wraps like the desktop's clock
}

void FakeInput::set_tick(std::uint32_t ms) {
  std::lock_guard lock(mutex_);
  tick_ = ms;
}

std::size_t FakeInput::pending() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : entries_) n += e.event.has_value();
  return n;
}

}  // namespace platform::hotkeys
