#include "app_lib/lib/activity_register.hpp"

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "app_lib/shortcut_registry/persistence.hpp"
#include "base/log.hpp"

namespace app_lib::lib {
namespace {

// One mutex over the six slots; every operation holds it only for its own slot work and calls
// nothing outside while holding it.
struct ActivityRegister {
  std::mutex mutex;
  std::array<std::optional<std::string>, kActivityCount> slots;
};

ActivityRegister& activity_register() {
  static ActivityRegister instance;
  return instance;
}

constexpr std::string_view kRecoveryTarget = "app_lib::windows_webview_recovery";

struct NotesSlot {
  std::mutex mutex;
  RecoveryNotes notes;
};

NotesSlot& notes_slot() {
  static NotesSlot instance;
  return instance;
}

RecoveryNotes current_notes() {
  auto& slot = notes_slot();
  std::lock_guard lock(slot.mutex);
  return slot.notes;
}

std::size_t slot_of(Activity activity) { return static_cast<std::size_t>(activity); }

}  // namespace

std::string_view activity_name(Activity activity) {
  switch (activity) {
    case Activity::Dictation: return "Dictation";
    case Activity::LiveVoice: return "LiveVoice";
    case Activity::Voice: return "Voice";
    case Activity::Speech: return "Speech";
    case Activity::TextAttention: return "TextAttention";
    case Activity::ShortcutRecording: return "ShortcutRecording";
  }
  return "Unknown";
}

void set_activity_slot(Activity activity, std::string_view owner_label, bool held) {
  if (slot_of(activity) >= kActivityCount) return;
  std::optional<std::string> value;
  if (held) value.emplace(owner_label);
  auto& reg = activity_register();
  std::lock_guard lock(reg.mutex);
  reg.slots[slot_of(activity)].swap(value);
}

void clear_activity_slot(Activity activity) { set_activity_slot(activity, {}, false); }

std::vector<Activity> release_activities_of(std::string_view owner_label) {
  std::vector<Activity> released;
  released.reserve(kActivityCount);
  auto& reg = activity_register();
  std::lock_guard lock(reg.mutex);
  for (std::size_t i = 0; i < kActivityCount; ++i) {
    auto& slot = reg.slots[i];
    if (slot && *slot == owner_label) {
      slot.reset();
      released.push_back(static_cast<Activity>(i));
    }
  }
  return released;
}

std::optional<std::string> activity_holder(Activity activity) {
  if (slot_of(activity) >= kActivityCount) return std::nullopt;
  auto& reg = activity_register();
  std::lock_guard lock(reg.mutex);
  return reg.slots[slot_of(activity)];
}

std::atomic<bool>& voice_active_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& speech_active_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<bool>& shortcut_recording_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::atomic<std::uint64_t>& shortcut_recording_changes() { return shortcut_registry::store_revision(); }

void set_recovery_notes(RecoveryNotes notes) {
  auto& slot = notes_slot();
  std::lock_guard lock(slot.mutex);
  slot.notes = std::move(notes);
}

void set_voice_active(std::string_view window_label, bool active, const std::optional<std::string>& recording_id,
                      std::optional<std::uint64_t> attention_elapsed_ms) {
  set_activity_slot(Activity::Voice, window_label, active);
  voice_active_flag().store(active);
  if (auto notes = current_notes(); notes.note_voice_activity) {
    notes.note_voice_activity(active ? recording_id : std::nullopt, attention_elapsed_ms);
  }
}

void set_text_attention_active(std::string_view window_label, bool active,
                               const std::optional<std::string>& recording_id) {
  set_activity_slot(Activity::TextAttention, window_label, active);
  if (auto notes = current_notes(); notes.note_text_attention) notes.note_text_attention(active, recording_id);
}

void set_tts_active(std::string_view window_label, bool active) {
  set_activity_slot(Activity::Speech, window_label, active);
  speech_active_flag().store(active);
}

void set_shortcut_recording(std::string_view window_label, bool recording) {
  set_activity_slot(Activity::ShortcutRecording, window_label, recording);
  shortcut_recording_flag().store(recording);
  shortcut_recording_changes().fetch_add(1);
}

std::vector<Activity> release_failed_webview(std::string_view label, const ReleaseActions& actions) {
  const auto released = release_activities_of(label);
  auto say = [&](bool warning, const std::string& line) {
    if (actions.channel) actions.channel(line);
    else if (warning) base::log::warn(kRecoveryTarget, "{}", line);
    else base::log::info(kRecoveryTarget, "{}", line);
  };
  for (const Activity activity : released) {
    switch (activity) {
      case Activity::Dictation:
        if (actions.stop_dictation) {
          if (auto stopped = actions.stop_dictation(); !stopped) {
            say(true, fmt::format("{}'s dictation did not stop: {}", label, stopped.error()));
          }
        }
        break;
      case Activity::LiveVoice:
        if (actions.stop_hands_free) {
          if (auto stopped = actions.stop_hands_free(); !stopped) {
            say(true, fmt::format("{}'s live voice did not stop: {}", label, stopped.error()));
          }
        }
        break;
      case Activity::Voice:
        voice_active_flag().store(false);
        if (actions.clear_voice_activity_note) actions.clear_voice_activity_note();
        break;
      case Activity::Speech:
        speech_active_flag().store(false);
        break;
      case Activity::TextAttention:
        if (actions.clear_text_attention_note) actions.clear_text_attention_note();
        break;
      case Activity::ShortcutRecording:
        shortcut_recording_flag().store(false);
        shortcut_recording_changes().fetch_add(1);
        break;
    }
    say(false, fmt::format("{} let go of {}", label, activity_name(activity)));
  }
  return released;
}

}  // namespace app_lib::lib
