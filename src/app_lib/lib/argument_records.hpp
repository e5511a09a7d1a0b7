#pragma once
// Record-valued command arguments: how each is read from the command's arguments (an object by
// key, or an array of its fields in declaration order) and, for the answer records, written.
// A reader takes the command's name, the argument's key and the arguments object, and answers
// the record or the invalid-arguments error that rejects the command before its body runs:
// "invalid args `<key>` for command `<command>`: <reader's message>".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lib/dictation_anywhere/records.hpp"
#include "base/json/read.hpp"

namespace app_lib::lib {

template <class T>
using ArgResult = std::expected<T, std::string>;

// ---- presentation and dictation arguments ----

// `progress` of "await_presentation_step" (array: 5 or 6 elements).
struct StepWait {
  std::string presentation_id;
  std::string execution_id;
  std::string step_id;
  std::uint32_t display_id = 0;
  std::uint64_t owner_epoch = 0;
  std::uint64_t playback_attempt = 1;  // 1 when absent
  bool operator==(const StepWait&) const = default;
};

// `interaction` of "desktop_foreground_action" (array: 7 elements).
struct ForegroundInteraction {
  std::string presentation_id;
  std::string execution_id;
  std::string step_id;
  std::uint32_t display_id = 0;
  std::uint64_t owner_epoch = 0;
  std::string action;
  base::json::Value params;  // any JSON value, required
  bool operator==(const ForegroundInteraction&) const;
};

// `request` of "dictation_anywhere_start_attachments" (snake_case keys; array: 2 to 4 elements).
struct AttachmentRequest {
  std::string recording_id;
  bool auto_paste = false;
  std::vector<dictation_anywhere::ScreenRecording> screen_recordings;  // empty when absent
  std::optional<std::string> screen_recording_folder;
  bool operator==(const AttachmentRequest&) const;
};

void json_read(const base::json::Node& node, StepWait& out);
void json_write(base::json::Ordered& out, const StepWait& value);
void json_read(const base::json::Node& node, ForegroundInteraction& out);
void json_write(base::json::Ordered& out, const ForegroundInteraction& value);
void json_read(const base::json::Node& node, AttachmentRequest& out);
void json_write(base::json::Ordered& out, const AttachmentRequest& value);

ArgResult<StepWait> parse_step_wait(std::string_view command, std::string_view key, const base::json::Value& args);
ArgResult<ForegroundInteraction> parse_foreground_interaction(std::string_view command, std::string_view key,
                                                              const base::json::Value& args);
ArgResult<AttachmentRequest> parse_attachment_request(std::string_view command, std::string_view key,
                                                      const base::json::Value& args);

// ---- screenshot, terminal, mail, Claude app and pointer arguments ----

// `area` of "screenshot_capture_area" (array: exactly 5 elements).
struct ScreenshotAreaRequest {
  std::uint32_t display_id = 0;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const ScreenshotAreaRequest&) const = default;
};

// `req` of "terminal_create" and "terminal_restart" (array: exactly 5 elements, the last four
// may be null).
struct TerminalCreateRequest {
  std::string session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> command;
  std::optional<std::uint16_t> rows;
  std::optional<std::uint16_t> cols;
  bool operator==(const TerminalCreateRequest&) const = default;
};

// `request` of "mail_compose_draft" (array: 3 to 5 elements).
struct MailComposeDraftRequest {
  std::string to;
  std::string subject;
  std::string body;
  std::optional<std::uint32_t> screen_id;
  std::optional<std::string> placement;
  bool operator==(const MailComposeDraftRequest&) const = default;
};

// `setting` of "turn_off_claude_app_shortcut": "quickEntry" or "voice".
enum class ClaudeSetting : std::uint8_t { quick_entry, voice };
// `policy` of "set_pointer_control_policy".
enum class PointerControlPolicy : std::uint8_t { ask_every_task, always_allow, never_allow };

std::string_view name_of(ClaudeSetting setting);
std::string_view name_of(PointerControlPolicy policy);

void json_read(const base::json::Node& node, ScreenshotAreaRequest& out);
void json_write(base::json::Ordered& out, const ScreenshotAreaRequest& value);
void json_read(const base::json::Node& node, TerminalCreateRequest& out);
void json_write(base::json::Ordered& out, const TerminalCreateRequest& value);
void json_read(const base::json::Node& node, MailComposeDraftRequest& out);
void json_write(base::json::Ordered& out, const MailComposeDraftRequest& value);
void json_read(const base::json::Node& node, ClaudeSetting& out);
void json_write(base::json::Ordered& out, const ClaudeSetting& value);
void json_read(const base::json::Node& node, PointerControlPolicy& out);
void json_write(base::json::Ordered& out, const PointerControlPolicy& value);

ArgResult<ScreenshotAreaRequest> parse_screenshot_area_request(std::string_view command, std::string_view key,
                                                               const base::json::Value& args);
ArgResult<TerminalCreateRequest> parse_terminal_create_request(std::string_view command, std::string_view key,
                                                               const base::json::Value& args);
ArgResult<MailComposeDraftRequest> parse_mail_compose_draft(std::string_view command, std::string_view key,
                                                            const base::json::Value& args);
ArgResult<ClaudeSetting> parse_claude_setting_argument(std::string_view command, std::string_view key,
                                                       const base::json::Value& args);
ArgResult<PointerControlPolicy> parse_pointer_control_policy_argument(std::string_view command,
                                                                      std::string_view key,
                                                                      const base::json::Value& args);

// ---- answers ----

// Answer of "terminal_create", "terminal_restart" and "terminal_status".
struct TerminalSession {
  std::string session_id;
  std::string status;
  std::string cwd;
  std::string command;
  bool operator==(const TerminalSession&) const = default;
};
base::json::Ordered to_json(const TerminalSession& session);
std::string terminal_session_json(const TerminalSession& session);

// Answer of "mail_compose_draft".
struct MailDraftResult {
  std::string status;
  std::string target_app;
  std::string recipient;
  std::string subject;
  std::optional<base::json::Value> window_placement;  // null when none
  bool operator==(const MailDraftResult&) const;
};
base::json::Ordered to_json(const MailDraftResult& result);
std::string serialize_mail_draft_result(const MailDraftResult& result);
// Sets the key `window_placement` of `object` to the stored value, or null when there is none.
void serialize_window_placement_field(base::json::Ordered& object,
                                      const std::optional<base::json::Value>& window_placement);

}  // namespace app_lib::lib
