#include "app_lib/dictation_anywhere/records.hpp"

#include <algorithm>
#include <set>

#include "base/json/record.hpp"
#include "base/json/text.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::dictation_anywhere {

constexpr auto json_choices(const AiState*) {
  return base::json::choices("off", "pending", "ok", "not_improved", "interrupted");
}
constexpr auto json_choices(const DeliveryState*) { return base::json::choices("pending", "pasted", "copied", "failed"); }

constexpr auto json_record(const ScreenRecording*) {
  using T = ScreenRecording;
  namespace j = base::json;
  return j::record<T>("ScreenRecording", j::field<&T::clip_id>("clip_id"),
                      j::field<&T::attention_session_id>("attention_session_id"),
                      j::field<&T::original_path>("original_path"), j::field<&T::started_ms>("started_ms"),
                      j::field<&T::duration_ms>("duration_ms"));
}
constexpr auto json_record(const Record*) {
  using T = Record;
  namespace j = base::json;
  return j::record<T>("Record", j::field<&T::id>("id"), j::field<&T::created_at_ms>("created_at_ms"),
                      j::field<&T::raw>("raw"), j::field<&T::prompt_names>("prompt_names"),
                      j::field<&T::enhanced>("enhanced"), j::field<&T::ai>("ai"), j::field<&T::ai_code>("ai_code"),
                      j::field<&T::delivery>("delivery"), j::field<&T::delivery_code>("delivery_code"),
                      j::field<&T::image_count>("image_count", j::defaulted),
                      j::field<&T::screen_recordings>("screen_recordings", j::defaulted),
                      j::field<&T::screen_recording_folder>("screen_recording_folder"));
}
constexpr auto json_record(const AiPrompt*) {
  using T = AiPrompt;
  namespace j = base::json;
  return j::record<T>("AiPrompt", j::field<&T::name>("name"), j::field<&T::instruction>("instruction"));
}
constexpr auto json_record(const DeliveryOutcome*) {
  using T = DeliveryOutcome;
  namespace j = base::json;
  return j::record<T>("DeliveryOutcome", j::field<&T::recording_id>("recording_id"),
                      j::field<&T::history_id>("history_id"), j::field<&T::delivery>("delivery"),
                      j::field<&T::delivery_code>("delivery_code"), j::field<&T::ai>("ai"),
                      j::field<&T::ai_code>("ai_code"), j::field<&T::raw_chars>("raw_chars"),
                      j::field<&T::delivered_chars>("delivered_chars"), j::field<&T::images>("images"),
                      j::field<&T::images_pasted>("images_pasted"),
                      j::field<&T::screen_recordings>("screen_recordings"),
                      j::field<&T::recording_files_offered>("recording_files_offered"));
}
KORVEL_JSON_HOOKS(DeliveryOutcome)
KORVEL_JSON_HOOKS(ScreenRecording)
KORVEL_JSON_HOOKS(Record)
KORVEL_JSON_HOOKS(AiState)
KORVEL_JSON_HOOKS(DeliveryState)
KORVEL_JSON_HOOKS(AiPrompt)

std::string_view ai_word(AiState state) {
  static constexpr std::string_view words[] = {"off", "pending", "ok", "not_improved", "interrupted"};
  return words[static_cast<std::size_t>(state)];
}
std::string_view delivery_word(DeliveryState state) {
  static constexpr std::string_view words[] = {"pending", "pasted", "copied", "failed"};
  return words[static_cast<std::size_t>(state)];
}

bool is_history_id(std::string_view id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

base::json::Ordered records_json(const std::vector<Record>& records) {
  base::json::Ordered out = base::json::Ordered::array();
  for (const auto& r : records) out.push_back(base::json::to_json(r));
  return out;
}

std::string encode_history(const std::vector<Record>& records) { return base::json::dump(records_json(records)); }

std::expected<std::vector<Record>, std::string> decode_history(std::string_view text) {
  auto records = base::json::read_text<std::vector<Record>>(text);
  if (!records) return std::unexpected(std::move(records.error()));
  for (const auto& r : *records)
    if (!is_history_id(r.id)) return std::unexpected("invalid history id");
  return std::move(*records);
}

void apply_ai_update(Record& record, const AiUpdate& update) {
  if (const auto* pending = std::get_if<AiPending>(&update)) {
    record.prompt_names = pending->prompt_names;
    record.ai = AiState::Pending;
    record.enhanced.reset();
    record.ai_code.reset();
  } else if (const auto* improved = std::get_if<AiImproved>(&update)) {
    record.ai = AiState::Ok;
    record.enhanced = improved->text;
    record.ai_code.reset();
  } else {
    record.ai = AiState::NotImproved;
    record.ai_code = std::get<AiNotImproved>(update).code;
    record.enhanced.reset();
  }
}

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_separator(char c) { return c == '\\' || c == '/'; }

bool valid_clip_word(std::string_view s) {
  if (s.empty() || s.size() > 100) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool ends_with_mp4(std::string_view s) {
  return s.size() >= 4 && base::text::equals_ignoring_ascii_case(s.substr(s.size() - 4), ".mp4");
}

}  // namespace

bool is_local_absolute_path(std::string_view p) {
  bool absolute = false;
  if (p.size() >= 3 && is_ascii_letter(p[0]) && p[1] == ':' && is_separator(p[2])) {
    absolute = true;
  } else if (p.starts_with("\\\\")) {
    const std::string_view rest = p.substr(2);
    const auto cut = rest.find_first_of("\\/");
    if (cut != std::string_view::npos) {
      const std::string_view server = rest.substr(0, cut);
      std::string_view share = rest.substr(cut + 1);
      share = share.substr(0, share.find_first_of("\\/"));
      absolute = !server.empty() && !share.empty() && server != "." && server != "?";
    }
  } else if (p.starts_with("/")) {
    absolute = true;
  }
  if (!absolute || p.empty() || p.size() > 4096) return false;
  std::size_t pos = 0;
  while (pos < p.size()) {
    const char32_t cp = base::text::next_code_point(p, pos);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  }
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = start;
    while (end < p.size() && !is_separator(p[end])) ++end;
    const std::string_view part = p.substr(start, end - start);
    if (part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::expected<void, std::string> validate_screen_recordings(const std::vector<ScreenRecording>& recordings,
                                                            const std::optional<std::string>& folder) {
  const auto refuse = std::unexpected(std::string(kInvalidScreenRecordings));
  if (recordings.size() > 8) return refuse;
  if (folder && !is_local_absolute_path(*folder)) return refuse;
  std::set<std::string_view> clips;
  for (const auto& r : recordings) {
    if (!valid_clip_word(r.clip_id) || !valid_clip_word(r.attention_session_id)) return refuse;
    if (!clips.insert(r.clip_id).second) return refuse;
    const std::string_view path = r.original_path;
    if (!is_local_absolute_path(path) || !ends_with_mp4(path)) return refuse;
    if (path.starts_with("\\\\")) {
      const auto separators = std::count_if(path.begin() + 2, path.end(), is_separator);
      if (separators < 2) return refuse;
    }
    if (r.started_ms >= 9007199254740992ULL) return refuse;
    if (r.duration_ms == 0 || r.duration_ms > 21000) return refuse;
  }
  return {};
}

std::vector<std::string> image_references(std::string_view text) {
  std::vector<std::string> out;
  std::size_t open = text.find('[');
  while (open != std::string_view::npos) {
    const std::size_t next_open = text.find('[', open + 1);
    const std::string_view part = text.substr(open + 1, next_open == std::string_view::npos ? std::string_view::npos
                                                                                            : next_open - open - 1);
    const std::size_t close = part.find(']');
    if (close != std::string_view::npos && close > 0) {
      const std::string_view digits = part.substr(0, close);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        out.emplace_back(digits);
    }
    open = next_open;
  }
  return out;
}

std::optional<std::string> check_image_references(std::string_view raw, std::string_view improved) {
  if (image_references(raw) != image_references(improved)) return std::string(kImageReferencesChanged);
  return std::nullopt;
}

namespace {
namespace j = base::json;
}  // namespace

std::expected<void, std::string> check_recording_id(std::string_view id) {
  // Every allowed character is one byte, so a byte count is the character count here.
  if (id.empty() || id.size() > kMaxRecordingIdChars) return std::unexpected(std::string(kInvalidRecordingId));
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::unexpected(std::string(kInvalidRecordingId));
  }
  return {};
}

constexpr auto json_record(const DeliverRequest*) {
  using T = DeliverRequest;
  return j::record<T>("DeliverRequest", j::field<&T::recording_id>("recording_id"), j::field<&T::text>("text"),
                      j::field<&T::prompts>("prompts", j::defaulted), j::field<&T::auto_paste>("auto_paste"),
                      j::field<&T::connected_runtimes>("connected_runtimes", j::defaulted),
                      j::field<&T::late>("late", j::defaulted),
                      j::field<&T::screen_recordings>("screen_recordings", j::defaulted),
                      j::field<&T::screen_recording_folder>("screen_recording_folder", j::defaulted));
}
KORVEL_JSON_HOOKS(DeliverRequest)

std::string delivery_result_json(const DeliveryOutcome& result) { return j::to_text(result); }

}  // namespace app_lib::dictation_anywhere
