#include "app_lib/lib/argument_records.hpp"

#include "base/json/record.hpp"

namespace app_lib::lib {

namespace j = base::json;

constexpr auto json_record(const StepWait*) {
  using T = StepWait;
  return j::record<T>("StepWait", j::field<&T::presentation_id>("presentationId"),
                      j::field<&T::execution_id>("executionId"), j::field<&T::step_id>("stepId"),
                      j::field<&T::display_id>("displayId"), j::field<&T::owner_epoch>("ownerEpoch"),
                      j::field<&T::playback_attempt>("playbackAttempt", j::defaulted));
}
KORVEL_JSON_HOOKS(StepWait)

constexpr auto json_record(const ForegroundInteraction*) {
  using T = ForegroundInteraction;
  return j::record<T>("ForegroundInteraction", j::field<&T::presentation_id>("presentationId"),
                      j::field<&T::execution_id>("executionId"), j::field<&T::step_id>("stepId"),
                      j::field<&T::display_id>("displayId"), j::field<&T::owner_epoch>("ownerEpoch"),
                      j::field<&T::action>("action"), j::field<&T::params>("params"))
      .deny_unknown_fields();
}
KORVEL_JSON_HOOKS(ForegroundInteraction)

bool ForegroundInteraction::operator==(const ForegroundInteraction& other) const {
  return presentation_id == other.presentation_id && execution_id == other.execution_id &&
         step_id == other.step_id && display_id == other.display_id && owner_epoch == other.owner_epoch &&
         action == other.action && params == other.params;
}

constexpr auto json_record(const AttachmentRequest*) {
  using T = AttachmentRequest;
  return j::record<T>("AttachmentRequest", j::field<&T::recording_id>("recording_id"),
                      j::field<&T::auto_paste>("auto_paste"),
                      j::field<&T::screen_recordings>("screen_recordings", j::defaulted),
                      j::field<&T::screen_recording_folder>("screen_recording_folder", j::defaulted));
}
KORVEL_JSON_HOOKS(AttachmentRequest)

bool AttachmentRequest::operator==(const AttachmentRequest& other) const {
  return recording_id == other.recording_id && auto_paste == other.auto_paste &&
         screen_recordings == other.screen_recordings && screen_recording_folder == other.screen_recording_folder;
}

constexpr auto json_record(const ScreenshotAreaRequest*) {
  using T = ScreenshotAreaRequest;
  return j::record<T>("ScreenshotAreaRequest", j::field<&T::display_id>("display_id"), j::field<&T::x>("x"),
                      j::field<&T::y>("y"), j::field<&T::width>("width"), j::field<&T::height>("height"));
}
KORVEL_JSON_HOOKS(ScreenshotAreaRequest)

constexpr auto json_record(const TerminalCreateRequest*) {
  using T = TerminalCreateRequest;
  return j::record<T>("TerminalCreateRequest", j::field<&T::session_id>("session_id"), j::field<&T::cwd>("cwd"),
                      j::field<&T::command>("command"), j::field<&T::rows>("rows"), j::field<&T::cols>("cols"));
}
KORVEL_JSON_HOOKS(TerminalCreateRequest)

constexpr auto json_record(const MailComposeDraftRequest*) {
  using T = MailComposeDraftRequest;
  return j::record<T>("MailComposeDraftRequest", j::field<&T::to>("to"), j::field<&T::subject>("subject"),
                      j::field<&T::body>("body"), j::field<&T::screen_id>("screen_id", j::defaulted),
                      j::field<&T::placement>("placement", j::defaulted));
}
KORVEL_JSON_HOOKS(MailComposeDraftRequest)

constexpr auto json_choices(const ClaudeSetting*) { return j::choices("quickEntry", "voice"); }
KORVEL_JSON_HOOKS(ClaudeSetting)

constexpr auto json_choices(const PointerControlPolicy*) {
  return j::choices("ask_every_task", "always_allow", "never_allow");
}
KORVEL_JSON_HOOKS(PointerControlPolicy)

std::string_view name_of(ClaudeSetting setting) {
  static constexpr auto names = json_choices(static_cast<const ClaudeSetting*>(nullptr));
  return names[static_cast<std::size_t>(setting)];
}

std::string_view name_of(PointerControlPolicy policy) {
  static constexpr auto names = json_choices(static_cast<const PointerControlPolicy*>(nullptr));
  return names[static_cast<std::size_t>(policy)];
}

ArgResult<StepWait> parse_step_wait(std::string_view command, std::string_view key, const base::json::Value& args) {
  return j::read_arg<StepWait>(args, command, key);
}

ArgResult<ForegroundInteraction> parse_foreground_interaction(std::string_view command, std::string_view key,
                                                              const base::json::Value& args) {
  return j::read_arg<ForegroundInteraction>(args, command, key);
}

ArgResult<AttachmentRequest> parse_attachment_request(std::string_view command, std::string_view key,
                                                      const base::json::Value& args) {
  return j::read_arg<AttachmentRequest>(args, command, key);
}

ArgResult<ScreenshotAreaRequest> parse_screenshot_area_request(std::string_view command, std::string_view key,
                                                               const base::json::Value& args) {
  return j::read_arg<ScreenshotAreaRequest>(args, command, key);
}

ArgResult<TerminalCreateRequest> parse_terminal_create_request(std::string_view command, std::string_view key,
                                                               const base::json::Value& args) {
  return j::read_arg<TerminalCreateRequest>(args, command, key);
}

ArgResult<MailComposeDraftRequest> parse_mail_compose_draft(std::string_view command, std::string_view key,
                                                            const base::json::Value& args) {
  return j::read_arg<MailComposeDraftRequest>(args, command, key);
}

ArgResult<ClaudeSetting> parse_claude_setting_argument(std::string_view command, std::string_view key,
                                                       const base::json::Value& args) {
  return j::read_arg<ClaudeSetting>(args, command, key);
}

ArgResult<PointerControlPolicy> parse_pointer_control_policy_argument(std::string_view command,
                                                                      std::string_view key,
                                                                      const base::json::Value& args) {
  return j::read_arg<PointerControlPolicy>(args, command, key);
}

constexpr auto json_record(const TerminalSession*) {
  using T = TerminalSession;
  return j::record<T>("TerminalSession", j::field<&T::session_id>("session_id"), j::field<&T::status>("status"),
                      j::field<&T::cwd>("cwd"), j::field<&T::command>("command"));
}

base::json::Ordered to_json(const TerminalSession& session) { return j::to_json(session); }
std::string terminal_session_json(const TerminalSession& session) { return j::to_text(session); }

bool MailDraftResult::operator==(const MailDraftResult& other) const {
  return status == other.status && target_app == other.target_app && recipient == other.recipient &&
         subject == other.subject && window_placement == other.window_placement;
}

void serialize_window_placement_field(base::json::Ordered& object,
                                      const std::optional<base::json::Value>& window_placement) {
  if (window_placement) {
    object["window_placement"] = base::json::Ordered(*window_placement);
  } else {
    object["window_placement"] = nullptr;
  }
}

base::json::Ordered to_json(const MailDraftResult& result) {
  base::json::Ordered out = base::json::Ordered::object();
  out["status"] = result.status;
  out["target_app"] = result.target_app;
  out["recipient"] = result.recipient;
  out["subject"] = result.subject;
  serialize_window_placement_field(out, result.window_placement);
  return out;
}

std::string serialize_mail_draft_result(const MailDraftResult& result) { return j::dump(to_json(result)); }

}  // namespace app_lib::lib
