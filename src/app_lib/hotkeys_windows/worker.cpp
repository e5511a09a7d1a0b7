#include "app_lib/hotkeys_windows/worker.hpp"

#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app_lib/dictation_catalogue/default_engine.hpp"
#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/hotkeys_windows/diagnostics.hpp"
#include "app_lib/hotkeys_windows/input_stamps.hpp"
#include "app_lib/hotkeys_windows/keys.hpp"
#include "app_lib/hotkeys_windows_worker.hpp"
#include "app_lib/lib/activity_register.hpp"
#include "app_lib/mic_capture/capture_lifecycle.hpp"
#include "app_lib/shortcut_registry/persistence.hpp"
#include "app_lib/voice_runtime.hpp"
#include "app_lib/whisper_stt/on_device.hpp"
#include "base/log.hpp"

namespace app_lib::hotkeys_windows_worker {

using hotkeys_windows::HookEvent;
using J = nlohmann::ordered_json;

namespace {

bool is_shift(std::uint16_t vk) { return vk == 0x10 || vk == 0xA0 || vk == 0xA1; }
bool is_other_modifier(std::uint16_t vk) {
  return vk == 0x11 || vk == 0x12 || (vk >= 0xA2 && vk <= 0xA5) || vk == 0x5B || vk == 0x5C;
}

}  // namespace

WorkerServices process_worker_services(std::function<void(std::string_view, const J&)> emit) {
  WorkerServices s;
  s.emit = std::move(emit);
  s.bindings = [] { return hotkeys_windows::enabled_bindings(); };
  s.revision = [] { return shortcut_registry::store_revision().load(); };
  s.note_key_input = [] { note_key_input(); };
  s.note_user_input = [] { note_user_input(); };
  s.diag_enabled = [] { return diag_enabled(); };
  s.diag_log = [](const std::string& line) { diag_log(line); };
  return s;
}

std::string key_record(std::string_view name, std::uint16_t vk, std::uint32_t scan, bool down, bool injected) {
  const std::string described = hotkeys_windows::is_modifier(name) || name == "Escape"
                                    ? fmt::format("{} vk=0x{:02X} scan=0x{:X}", name, vk, scan)
                                    : std::string("other");
  return fmt::format("key {} {}{}", described, down ? "down" : "up", injected ? " injected" : "");
}

void start_process_early_capture(shell::App app) {
  auto speech = app.try_state<dictation_engine_windows::SpeechApp>();
  if (!speech || !speech->runtime || !speech->whisper) return;
  const auto press = speech->runtime->clock().now();
  dictation_early_capture::record_press(*speech->runtime, press);
  const bool whisper_default =
      (speech->default_engine ? speech->default_engine() : dictation_default::default_engine()) == "whisper";
  try {
    std::thread([whisper = speech->whisper, press, whisper_default] {
      whisper_stt::open_early_capture(whisper, press, whisper_default);
    }).detach();
  } catch (const std::system_error& e) {
    // The press stays recorded; the dictation that follows opens its microphone itself.
    base::log::warn("app_lib::hotkeys_windows_worker", "hotkeys: the early capture did not start: {}", e.what());
  }
}

HotkeyWorker::HotkeyWorker(WorkerServices services, Clock::time_point started)
    : services_(std::move(services)), started_(started) {}

std::uint64_t HotkeyWorker::ms_since_start(Clock::time_point at) const {
  if (at <= started_) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(at - started_).count());
}

void HotkeyWorker::emit(std::string_view event, const J& payload) {
  if (diag()) services_.diag_log(fmt::format("emit {} {}", event, payload.dump(-1, ' ', false, J::error_handler_t::replace)));
  if (services_.emit) services_.emit(event, payload);
}

void HotkeyWorker::reload() {
  const std::uint64_t revision = services_.revision ? services_.revision() : 0;
  if (revision == seen_generation_) return;
  seen_generation_ = revision;
  held_chord(hotkeys_windows::reload_gestures(matcher_, revision));
  bindings_ = services_.bindings ? services_.bindings() : hotkeys_windows::Bindings{};
}

void HotkeyWorker::step(Clock::time_point now) {
  reload();
  if (!lib::shortcut_recording_flag().load())
    held_chord(hotkeys_windows::advance_gestures(matcher_, ms_since_start(now), bindings_));
}

void HotkeyWorker::feed_key(std::string_view name, bool down, Clock::time_point at) {
  reload();
  static const hotkeys_windows::Bindings kNone;
  const bool recording = lib::shortcut_recording_flag().load();
  held_chord(hotkeys_windows::match_key_event(matcher_, name, down, ms_since_start(at), recording ? kNone : bindings_));
}

void HotkeyWorker::handle(const HookEvent& event) {
  const bool voice = lib::voice_active_flag().load();
  const bool recording = lib::shortcut_recording_flag().load();
  if (const auto* key = std::get_if<hotkeys_windows::KeyEvent>(&event)) {
    if (key->down && !key->injected && services_.note_key_input) services_.note_key_input();
    const std::string name = key_name(key->vk).value_or("Unknown" + std::to_string(key->vk));
    if (diag()) services_.diag_log(key_record(name, key->vk, key->scan_code, key->down, key->injected));
    std::set<std::uint16_t> held;
    for (std::uint16_t k = 0; k < 256; ++k)
      if (key->held.test(k)) held.insert(k);
    hotkeys_windows::prune_stale_keys(matcher_, held, name, key->down, bindings_);
    feed_key(name, key->down, key->at);
    // Without a Start menu on this desktop the mask after a Windows-key chord has nothing to do;
    // the matcher still keeps its latch.
    (void)hotkeys_windows::start_menu_mask_needed(matcher_, key->down, recording, bindings_);

    if (is_shift(key->vk) || is_other_modifier(key->vk)) {
      bool c = key->down;
      if (is_shift(key->vk)) {
        if (key->down) held_shift_.insert(key->vk);
        else held_shift_.erase(key->vk);
        c = key->shift_with_modifier;
      }
      const bool quiet = !voice || recording;
      const bool now = !held_shift_.empty();
      if (now != shift_down_ && now) {
        shift_down_ = true;
        shift_in_chord_ = c;
        shift_cancelled_ = false;
        if (!quiet && !c) emit("global-key-down", J{{"key", "Shift"}});
      } else if (now != shift_down_) {
        shift_down_ = false;
        if (!quiet && !shift_in_chord_) emit("global-key-up", J{{"key", "Shift"}});
        shift_in_chord_ = shift_cancelled_ = false;
      } else if (now && !shift_in_chord_ && !shift_cancelled_ && c) {
        shift_cancelled_ = true;
        if (!quiet) emit("global-key-cancel", J{{"key", "Shift"}});
      }
    }
    if (recording) return;
    if (key->down && voice && !key->ctrl && key->vk >= 0x31 && key->vk <= 0x39)
      emit("global-key-down", J{{"key", std::string(1, static_cast<char>(key->vk))}});
  } else if (const auto* hot = std::get_if<hotkeys_windows::RegisteredHotKeyEvent>(&event)) {
    if (recording) return;
    action_event(hot->action);
  } else if (const auto* action = std::get_if<hotkeys_windows::HookActionEvent>(&event)) {
    if (action->action == 2) {
      const std::string digit = "Digit" + std::to_string(action->digit);
      feed_key(digit, true, Clock::now());
      feed_key(digit, false, Clock::now());
      emit("dictation-anywhere-prompt", J{{"prompt", action->digit}});
    } else {
      emit(action->action == 0 ? "tts-escape" : "dictation-anywhere-escape", J::object());
    }
  } else if (const auto* left = std::get_if<hotkeys_windows::LeftButtonDownEvent>(&event)) {
    if (!left->injected && services_.note_user_input) services_.note_user_input();
    feed_key(hotkeys_windows::kPointerLeft, true, Clock::now());
    feed_key(hotkeys_windows::kPointerLeft, false, Clock::now());
  } else if (std::holds_alternative<hotkeys_windows::ResetEvent>(event)) {
    held_chord(hotkeys_windows::reset_gestures(matcher_));
    held_shift_.clear();
    if (shift_down_ && voice && !shift_in_chord_) {
      emit("global-key-cancel", J{{"key", "Shift"}});
      emit("global-key-up", J{{"key", "Shift"}});
    }
    shift_down_ = shift_in_chord_ = shift_cancelled_ = false;
  }
}

void HotkeyWorker::action_event(std::uint8_t action) {
  const auto cursor = action <= 1 && services_.cursor_on_display ? services_.cursor_on_display() : std::nullopt;
  const std::uint32_t id = action == 1 && !cursor && services_.cursor_display_id ? services_.cursor_display_id() : 0;
  if (auto e = registered_hot_key_event(action, cursor, id)) emit(e->first, e->second);
}

void HotkeyWorker::start_early_capture() {
  if (lib::voice_active_flag().load() || lib::speech_active_flag().load()) return;
  if (services_.start_early_capture) services_.start_early_capture();
}

void HotkeyWorker::held_chord(const hotkeys_windows::Triggers& triggers) {
  for (const auto& t : triggers) {
    if (diag())
      services_.diag_log(fmt::format("shortcut {} active={}", t.id,
                                     t.active ? (*t.active ? "Some(true)" : "Some(false)") : "None"));
    if (t.id == "shortcut.voice.new") {
      const bool ext = t.extends == "shortcut.voice.toggle";
      if (!ext) start_early_capture();
      emit("voice-toggle", J{{"startNewConversation", true}, {"extendsHeldChord", ext}});
    } else if (t.id == "shortcut.input.open") {
      action_event(0);
    } else if (t.id == "shortcut.speech.stop") {
      if (lib::speech_active_flag().load()) emit("tts-escape", J::object());
    } else if (t.id == "shortcut.voice.toggle") {
      start_early_capture();
      emit("voice-toggle", J::object());
    } else if (t.id == "shortcut.voice.cancel") {
      if (lib::voice_active_flag().load())
        emit("global-key-down", J{{"key", "Escape"}, {"shortcutId", "shortcut.voice.cancel"}});
    } else if (t.id == hotkeys_windows::kPeekId) {
      const auto cursor = services_.cursor_on_display ? services_.cursor_on_display() : std::nullopt;
      const std::uint32_t id = !cursor && services_.cursor_display_id ? services_.cursor_display_id() : 0;
      auto p = registered_hot_key_event(1, cursor, id)->second;
      p["active"] = t.active == true;
      emit("korv-workspace-preview", p);
    } else if (t.id == "shortcut.toggle_workspace") {
      action_event(1);
    } else if (t.id == "shortcut.voice.continuous") {
      emit("voice-lock", J::object());
    } else if (t.id == "shortcut.dictation.anywhere") {
      start_early_capture();
      emit("dictation-anywhere-toggle", J::object());
    }
  }
}

void run_worker(hotkeys_windows::HookChannel& channel, HotkeyWorker& worker) {
  for (;;) {
    auto event = channel.receive_until(Clock::now() + std::chrono::milliseconds(20));
    if (!event && channel.closed()) return;
    if (event) worker.handle(*event);
    worker.step(Clock::now());
  }
}

}  // namespace app_lib::hotkeys_windows_worker
