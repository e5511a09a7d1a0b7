#pragma once
// The activity register: which window's page holds each of the voice and attention activities
// that a page starts and must stop, so that the recovery of a failed webview can stop exactly
// what that window left running. Process-wide, in memory only.
//
// Also the body of the command "set_voice_active" and the process-wide flags that the activity
// commands set for the shortcut worker and the webview recovery.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::lib {

// The six activities, in slot order.
enum class Activity : std::uint8_t {
  Dictation = 0,
  LiveVoice = 1,
  Voice = 2,
  Speech = 3,
  TextAttention = 4,
  ShortcutRecording = 5,
};
inline constexpr std::size_t kActivityCount = 6;

// "Dictation", "LiveVoice", "Voice", "Speech", "TextAttention", "ShortcutRecording".
std::string_view activity_name(Activity activity);

// Stores the window label in the slot when `held`, empties the slot otherwise. A later holder
// replaces an earlier one.
void set_activity_slot(Activity activity, std::string_view owner_label, bool held);
// Empties the slot.
void clear_activity_slot(Activity activity);
// Empties every slot held by exactly this label (byte for byte) and answers those activities
// in slot order.
std::vector<Activity> release_activities_of(std::string_view owner_label);
// The label in the slot, if any.
std::optional<std::string> activity_holder(Activity activity);

// ---- flags read by the shortcut worker and the webview recovery ----
std::atomic<bool>& voice_active_flag();
std::atomic<bool>& speech_active_flag();
std::atomic<bool>& shortcut_recording_flag();
// The shortcut store's revision: a change of the recording flag counts as a change of the store.
std::atomic<std::uint64_t>& shortcut_recording_changes();

// What the webview recovery records of the pages' activities. Installed by the recovery; the
// command bodies pass their values on when a note is installed.
struct RecoveryNotes {
  // The page's voice activity: the recording id (only while active) and the elapsed
  // milliseconds it reported.
  std::function<void(const std::optional<std::string>& recording_id, std::optional<std::uint64_t> elapsed_ms)>
      note_voice_activity;
  // The page's text attention.
  std::function<void(bool active, const std::optional<std::string>& recording_id)> note_text_attention;
};
void set_recovery_notes(RecoveryNotes notes);

// Body of "set_voice_active" (arguments `active`, `recordingId`, `attentionElapsedMs`; answers
// null): the `Voice` slot for the calling window, the voice-active flag, then the recovery's
// voice-activity note (the recording id only while active).
void set_voice_active(std::string_view window_label, bool active, const std::optional<std::string>& recording_id,
                      std::optional<std::uint64_t> attention_elapsed_ms);

// Body of "set_text_attention_active" (arguments `active`, `recordingId`; answers null): the
// `TextAttention` slot, then the recovery's text-attention note.
void set_text_attention_active(std::string_view window_label, bool active,
                               const std::optional<std::string>& recording_id);

// Body of "set_tts_active" (argument `active`; answers null): the `Speech` slot, then the
// speech-active flag.
void set_tts_active(std::string_view window_label, bool active);

// Body of "set_shortcut_recording" (argument `recording`; answers null): the
// `ShortcutRecording` slot, then the shortcut-recording flag and one more change.
void set_shortcut_recording(std::string_view window_label, bool recording);

// ---- release for a failed webview ----
// What stopping each released activity takes, supplied by the webview recovery. An action left
// empty is skipped.
struct ReleaseActions {
  std::function<std::expected<void, std::string>()> stop_dictation;
  std::function<std::expected<void, std::string>()> stop_hands_free;
  std::function<void()> clear_voice_activity_note;
  std::function<void()> clear_text_attention_note;
  // Where the release's lines go (the recovery's "webview" channel); none: the program log.
  std::function<void(const std::string& line)> channel;
};

// The window `label` lost its web view: releases its activities (release_activities_of) and,
// for each in slot order, stops it: `Dictation` and `LiveVoice` through the actions (a failure
// is logged as "<label>'s dictation did not stop: <error>" / "<label>'s live voice did not
// stop: <error>"), `Voice` clears the voice-active flag and the voice-activity note, `Speech`
// the speech-active flag, `TextAttention` the text-attention note, `ShortcutRecording` the
// shortcut-recording flag with one more change; then logs "<label> let go of <Activity>".
// Answers the released activities.
std::vector<Activity> release_failed_webview(std::string_view label, const ReleaseActions& actions);

}  // namespace app_lib::lib
