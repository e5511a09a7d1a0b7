// The shortcut hook's path per event: a synthetic stream at 1,000 events a second (typing with
// auto-repeats, Shift and Ctrl + Win chords, digits, clicks and pointer moves, one event a millisecond of the
// desktop's clock) through the hook's key table and decisions and the worker's matcher, with the
// worker's time step after each event as its loop does. The anchor is the bare hand-over of the
// same events through the hook's channel (send and receive, nothing decided).
//
//   bench_hook_path_bench [events (default 200000)] [rounds (default 7)]
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "app_lib/hotkeys_windows/hook.hpp"
#include "app_lib/hotkeys_windows/worker.hpp"
#include "app_lib/shortcut_registry/catalogue.hpp"
#include "goal.hpp"
#include "platform/hotkeys/raw_input.hpp"

namespace {

using namespace app_lib::hotkeys_windows;
using platform::hotkeys::RawInputEvent;
using platform::hotkeys::RawKind;

// Key input that answers the physical state from the stream itself.
class StreamInput final : public platform::hotkeys::RawInput {
 public:
  std::vector<RawInputEvent> wait_events(std::chrono::milliseconds) override { return {}; }
  bool key_down(std::uint16_t vk) override { return vk < 256 && down[vk]; }
  std::uint32_t tick_ms() override { return tick; }
  bool down[256] = {};
  std::uint32_t tick = 0;
};

std::vector<RawInputEvent> stream(std::size_t n) {
  std::vector<RawInputEvent> out;
  std::uint32_t t = 0;
  auto key = [&](std::uint16_t vk, bool down, std::uint32_t scan) {
    RawInputEvent e;
    e.kind = down ? RawKind::KeyDown : RawKind::KeyUp;
    e.vk = vk;
    e.scan = scan;
    e.time_ms = t++;
    out.push_back(e);
  };
  auto click = [&] {
    RawInputEvent e;
    e.kind = RawKind::ButtonDown;
    e.button = 1;
    e.time_ms = t++;
    out.push_back(e);
  };
  auto motion = [&](std::int32_t x) {
    RawInputEvent e;
    e.kind = RawKind::Motion;
    e.x = x;
    e.y = x / 2;
    e.time_ms = t++;
    out.push_back(e);
  };
  for (int i = 0; out.size() < n; ++i) {
    const std::uint16_t letter = static_cast<std::uint16_t>('A' + i % 26);
    key(letter, true, 0x1E);
    if (i % 10 == 0)
      for (int r = 0; r < 5; ++r) key(letter, true, 0x1E);  // auto-repeat
    key(letter, false, 0x1E);
    switch (i % 8) {
      case 0: key(0xA0, true, 0x2A); key('1' + i % 9, true, 0x02); key('1' + i % 9, false, 0x02); key(0xA0, false, 0x2A); break;
      case 3: key(0xA2, true, 0x1D); key(0x5B, true, 0x15B); key(0x5B, false, 0x15B); key(0xA2, false, 0x1D); break;
      case 5: click(); break;
      case 6: motion(i % 1920); motion(i % 1920 + 3); break;
      default: break;
    }
  }
  out.resize(n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const auto events = stream(n);
  const auto bindings = app_lib::hotkeys_windows_registered::active_bindings({});
  std::vector<double> program, anchor;
  std::size_t emitted = 0;
  for (int round = 0; round < rounds; ++round) {
    StreamInput input;
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    app_lib::hotkeys_windows_worker::WorkerServices ws;
    ws.emit = [&](std::string_view, const nlohmann::ordered_json&) { ++emitted; };
    ws.bindings = [&] { return bindings; };
    ws.revision = [] { return std::uint64_t{1}; };
    app_lib::hotkeys_windows_worker::HotkeyWorker worker(ws, start);
    HookServices hs;
    hs.describe_binding = [&](std::string_view id) -> std::optional<app_lib::shortcut_registry::Binding> {
      for (const auto& b : bindings)
        if (b.definition.id == id) return b.binding;
      return std::nullopt;
    };
    Clock::time_point now = start;
    HookChannel channel;
    Hook hook(input, hs, [&](HookEvent e) { channel.send(std::move(e)); }, [&] { return now; });
    hook.install();
    worker.step(now);

    auto t0 = std::chrono::steady_clock::now();
    for (const auto& e : events) {
      if (e.kind == RawKind::KeyDown || e.kind == RawKind::KeyUp) input.down[e.vk] = e.kind == RawKind::KeyDown;
      input.tick = e.time_ms;
      now = start + std::chrono::milliseconds(e.time_ms);
      hook.process(e);
      while (auto h = channel.try_receive()) worker.handle(*h);
      worker.step(now);
    }
    auto t1 = std::chrono::steady_clock::now();
    program.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(n));

    HookChannel bare;
    t0 = std::chrono::steady_clock::now();
    for (const auto& e : events) {
      bare.send(LeftButtonDownEvent{e.injected});
      (void)bare.try_receive();
    }
    t1 = std::chrono::steady_clock::now();
    anchor.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count() / static_cast<double>(n));
  }
  std::sort(program.begin(), program.end());
  std::sort(anchor.begin(), anchor.end());
  const double p = program[program.size() / 2], a = anchor[anchor.size() / 2];
  bench::result("hook path per event (median of rounds)", p, "us");
  bench::result("channel hand-over per event", a, "us");
  bench::result("events sent to pages", static_cast<double>(emitted / static_cast<std::size_t>(rounds)), "events");
  bench::goal_limit("hook path per event at 1,000 events/s (us)", p, a, 20.0);
  return 0;
}
