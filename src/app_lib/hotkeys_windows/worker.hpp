#pragma once
// The hotkey worker `korvel-hotkeys-worker`: the one consumer of the hook's events. It feeds
// every key change to the gesture matcher and turns its activations, the registered hot keys and
// the hook's own decisions into the events of the pages ("voice-toggle", "tts-escape", ...); while
// voice input listens it also reports a lone Shift and the digits 1 to 9.
//
// Thread contract: a HotkeyWorker belongs to the worker thread; it reads the process-wide flags
// (voice, speech, shortcut recording, store revision) as atomics.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lib/hotkeys_windows/gestures.hpp"
#include "app_lib/hotkeys_windows/hook.hpp"
#include "app_lib/hotkeys_windows_worker.hpp"
#include "shell/app.hpp"

namespace app_lib::hotkeys_windows_worker {

using hotkeys_windows::Clock;

struct WorkerServices {
  std::function<void(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  std::function<hotkeys_windows::Bindings()> bindings;  // the effective bindings, in catalogue order
  std::function<std::uint64_t()> revision;             // the shortcut store's revision
  std::function<void()> note_key_input;
  std::function<void()> note_user_input;
  // The diagnostics log: whether it is on, and one record.
  std::function<bool()> diag_enabled;
  std::function<void(const std::string& line)> diag_log;
  // Lets the dictation engine open the microphone now, ahead of the voice start this press makes.
  std::function<void()> start_early_capture;
  // The pointer on the overlays' displays, and the display id the workspace falls back to.
  std::function<std::optional<CursorOnDisplay>()> cursor_on_display;
  std::function<std::uint32_t()> cursor_display_id;
};
// The process's: events to every page, the shortcut store, the input stamps.
WorkerServices process_worker_services(std::function<void(std::string_view, const nlohmann::ordered_json&)> emit);

// The diagnostics record of a key change: modifiers and Escape by name, codes and scan code;
// every other key as "other", so typed text never reaches the log.
std::string key_record(std::string_view name, std::uint16_t vk, std::uint32_t scan, bool down, bool injected);

// The process's early capture: the press is recorded in the dictation engine's early-capture
// slot and the on-device engine opens its microphone on a thread of its own (nothing without the
// engine's state).
void start_process_early_capture(shell::App app);

class HotkeyWorker {
 public:
  HotkeyWorker(WorkerServices services, Clock::time_point started);

  void handle(const hotkeys_windows::HookEvent& event);
  // The reload check and the matcher's time step; run after every event and at least every 20 ms.
  void step(Clock::time_point now);
  void feed_key(std::string_view name, bool down, Clock::time_point at);
  void held_chord(const hotkeys_windows::Triggers& triggers);

 private:
  std::uint64_t ms_since_start(Clock::time_point at) const;
  void reload();
  void start_early_capture();
  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  // The event of a registered hot key's action with the pointer's place.
  void action_event(std::uint8_t action);
  bool diag() const { return services_.diag_enabled && services_.diag_log && services_.diag_enabled(); }

  WorkerServices services_;
  hotkeys_windows::Bindings bindings_;
  Clock::time_point started_;
  hotkeys_windows::GestureMatcher matcher_;
  std::uint64_t seen_generation_ = UINT64_MAX;
  std::set<std::uint16_t> held_shift_;
  bool shift_down_ = false;
  bool shift_in_chord_ = false;
  bool shift_cancelled_ = false;
};

// The worker's loop: events until the channel closes, a step after each and every 20 ms.
void run_worker(hotkeys_windows::HookChannel& channel, HotkeyWorker& worker);

}  // namespace app_lib::hotkeys_windows_worker
