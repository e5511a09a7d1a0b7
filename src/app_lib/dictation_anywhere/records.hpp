#pragma once
// The records that cross between the dictation pages and dictation anywhere: the recording-id
// rule every dictation command applies, the delivery request and its answer, the polish prompts,
// the screen recordings attached to a dictation and the two outcome states.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/read.hpp"

namespace app_lib::dictation_anywhere {

inline constexpr std::string_view kInvalidRecordingId = "invalid_recording_id";
inline constexpr std::size_t kMaxRecordingIdChars = 64;

// 1 to 64 characters, each an ASCII letter or digit, "-" or "_"; else "invalid_recording_id".
std::expected<void, std::string> check_recording_id(std::string_view id);

// How the text reached the user, and how the polish went.
enum class DictationDeliveryState : std::uint8_t { Pending, Pasted, Copied, Failed };
enum class AiState : std::uint8_t { Off, Pending, Ok, NotImproved, Interrupted };
std::string_view name_of(DictationDeliveryState state);  // "pending", "pasted", "copied", "failed"
std::string_view name_of(AiState state);  // "off", "pending", "ok", "not_improved", "interrupted"

// One polish prompt the user chose: its name (kept in the history) and its instruction.
struct AiPrompt {
  std::string name;
  std::string instruction;
  bool operator==(const AiPrompt&) const = default;
};

// One screen recording taken during a dictation. The two times take only whole non-negative
// numbers (5.0 and -1 are refused).
struct ScreenRecording {
  std::string clip_id;
  std::string attention_session_id;
  std::string original_path;
  std::uint64_t started_ms = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const ScreenRecording&) const = default;
};

// `request` of "dictation_anywhere_deliver": an object by key, or an array of 4 to 8 elements in
// field order (the elements after `auto_paste` may be left off).
struct DeliverRequest {
  std::string recording_id;
  std::string text;
  std::vector<AiPrompt> prompts;  // empty when absent; null is refused
  bool auto_paste = false;
  std::vector<std::string> connected_runtimes;
  bool late = false;
  std::vector<ScreenRecording> screen_recordings;
  std::optional<std::string> screen_recording_folder;  // null is the same as absent
  bool operator==(const DeliverRequest&) const = default;
};

// The answer of a delivery; every key is always written, absent values as null.
struct DictationDeliveryResult {
  std::string recording_id;
  std::optional<std::string> history_id;
  DictationDeliveryState delivery = DictationDeliveryState::Pending;
  std::optional<std::string> delivery_code;
  AiState ai = AiState::Off;
  std::optional<std::string> ai_code;
  std::uint64_t raw_chars = 0;        // Unicode scalar values of the raw transcript
  std::uint64_t delivered_chars = 0;
  std::uint64_t images = 0;
  std::uint64_t images_pasted = 0;
  std::uint64_t screen_recordings = 0;  // a count here, a list in the request
  std::uint64_t recording_files_offered = 0;
  bool operator==(const DictationDeliveryResult&) const = default;
};

void json_read(const base::json::Node& node, DictationDeliveryState& out);
void json_write(base::json::Ordered& out, const DictationDeliveryState& value);
void json_read(const base::json::Node& node, AiState& out);
void json_write(base::json::Ordered& out, const AiState& value);
void json_read(const base::json::Node& node, AiPrompt& out);
void json_write(base::json::Ordered& out, const AiPrompt& value);
void json_read(const base::json::Node& node, ScreenRecording& out);
void json_write(base::json::Ordered& out, const ScreenRecording& value);
void json_read(const base::json::Node& node, DeliverRequest& out);
void json_write(base::json::Ordered& out, const DeliverRequest& value);
void json_read(const base::json::Node& node, DictationDeliveryResult& out);
void json_write(base::json::Ordered& out, const DictationDeliveryResult& value);

// The compact JSON text of an answer, keys in the record's order.
std::string delivery_result_json(const DictationDeliveryResult& result);

}  // namespace app_lib::dictation_anywhere
