#pragma once
// The records of the dictation history ("dictation-history.json") and the checks that the
// delivery routes share: screen-recording references, local paths and image references.
//
// Pure functions; safe from any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/read.hpp"

namespace app_lib::dictation_anywhere {

enum class AiState : std::uint8_t { Off, Pending, Ok, NotImproved, Interrupted };
enum class DeliveryState : std::uint8_t { Pending, Pasted, Copied, Failed };
std::string_view ai_word(AiState state);              // "off", "pending", "ok", "not_improved", "interrupted"
std::string_view delivery_word(DeliveryState state);  // "pending", "pasted", "copied", "failed"

// One screen-recording clip attached to a dictation.
struct ScreenRecording {
  std::string clip_id;
  std::string attention_session_id;
  std::string original_path;
  std::uint64_t started_ms = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const ScreenRecording&) const = default;
};

// One dictation of the history; also the order of the keys in the file and in command results.
struct Record {
  std::string id;  // lower-case hyphenated UUID
  std::uint64_t created_at_ms = 0;
  std::string raw;
  std::vector<std::string> prompt_names;
  std::optional<std::string> enhanced;
  AiState ai = AiState::Off;
  std::optional<std::string> ai_code;
  DeliveryState delivery = DeliveryState::Pending;
  std::optional<std::string> delivery_code;
  std::uint64_t image_count = 0;
  std::vector<ScreenRecording> screen_recordings;
  std::optional<std::string> screen_recording_folder;
  bool operator==(const Record&) const = default;
};

void json_read(const base::json::Node& node, ScreenRecording& out);
void json_write(base::json::Ordered& out, const ScreenRecording& value);
void json_read(const base::json::Node& node, Record& out);
void json_write(base::json::Ordered& out, const Record& value);
void json_read(const base::json::Node& node, AiState& out);
void json_write(base::json::Ordered& out, const AiState& value);
void json_read(const base::json::Node& node, DeliveryState& out);
void json_write(base::json::Ordered& out, const DeliveryState& value);

// Whether a text is a history id: 36 characters, the hyphenated UUID form in lower case. Only
// such ids name image files, so a record's id can never reach outside the images folder.
bool is_history_id(std::string_view id);

// The history file's text: a compact JSON array of records, all twelve keys in order.
std::string encode_history(const std::vector<Record>& records);
// Reads the file's text. Any missing required key, wrong type, unknown state word or id that is
// not a history id fails the whole text (the reader's error text).
std::expected<std::vector<Record>, std::string> decode_history(std::string_view text);
// The records as command results give them.
base::json::Ordered records_json(const std::vector<Record>& records);

// The change History::set_ai applies.
struct AiPending {
  std::vector<std::string> prompt_names;
};
struct AiImproved {
  std::string text;
};
struct AiNotImproved {
  std::string code;
};
using AiUpdate = std::variant<AiPending, AiImproved, AiNotImproved>;
void apply_ai_update(Record& record, const AiUpdate& update);

// ---- the shared checks of the delivery routes ----

inline constexpr std::string_view kInvalidScreenRecordings = "invalid_screen_recordings";
inline constexpr std::string_view kImageReferencesChanged = "image_references_changed";

bool is_local_absolute_path(std::string_view path);
std::expected<void, std::string> validate_screen_recordings(const std::vector<ScreenRecording>& recordings,
                                                            const std::optional<std::string>& folder);
// The bracketed numeric references ("[1]", "[02]") of a text, in order.
std::vector<std::string> image_references(std::string_view text);
// Nothing when the improved text keeps the raw text's references in order, else the code.
std::optional<std::string> check_image_references(std::string_view raw, std::string_view improved);

// The foreground window when a recording stopped: its process and its root window.
struct StopTarget {
  std::uint32_t process_id = 0;
  std::uint32_t window = 0;
  bool operator==(const StopTarget&) const = default;
};
struct StopMark {
  std::string recording_id;
  std::optional<StopTarget> target;
  bool operator==(const StopMark&) const = default;
};

// What a finished delivery reports; written with its keys in this order.
struct DeliveryOutcome {
  std::string recording_id;
  std::optional<std::string> history_id;
  DeliveryState delivery = DeliveryState::Pending;
  std::optional<std::string> delivery_code;
  AiState ai = AiState::Off;
  std::optional<std::string> ai_code;
  std::uint64_t raw_chars = 0;
  std::uint64_t delivered_chars = 0;
  std::uint64_t images = 0;
  std::uint64_t images_pasted = 0;
  std::uint64_t screen_recordings = 0;
  std::uint64_t recording_files_offered = 0;
  bool operator==(const DeliveryOutcome&) const = default;
};
void json_read(const base::json::Node& node, DeliveryOutcome& out);
void json_write(base::json::Ordered& out, const DeliveryOutcome& value);

// A polish prompt the user chose.
struct AiPrompt {
  std::string name;
  std::string instruction;
  bool operator==(const AiPrompt&) const = default;
};
void json_read(const base::json::Node& node, AiPrompt& out);
void json_write(base::json::Ordered& out, const AiPrompt& value);

// ---- the delivery request of the page ----

inline constexpr std::string_view kInvalidRecordingId = "invalid_recording_id";
inline constexpr std::size_t kMaxRecordingIdChars = 64;

// 1 to 64 characters, each an ASCII letter or digit, "-" or "_"; else "invalid_recording_id".
std::expected<void, std::string> check_recording_id(std::string_view id);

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
void json_read(const base::json::Node& node, DeliverRequest& out);
void json_write(base::json::Ordered& out, const DeliverRequest& value);

// The compact JSON text of a delivery's answer, keys in the record's order.
std::string delivery_result_json(const DeliveryOutcome& result);

}  // namespace app_lib::dictation_anywhere
