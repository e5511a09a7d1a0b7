#include "app_lib/companion_core/direct_session_claude_app_find.hpp"

#include <fstream>
#include <system_error>

#include "base/json/text.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/shared/model_assets/digest.hpp"

namespace app_lib::companion_core::direct_session_claude_app_find {

namespace fs = std::filesystem;
namespace start = direct_session_claude_app_start;

namespace {

constexpr std::string_view kReminderOpen = "<system-reminder>";
constexpr std::string_view kReminderClose = "</system-reminder>";
constexpr std::string_view kPastedOpen = "<pasted_content id=\"";
constexpr std::string_view kPastedSeparator = "\">";
constexpr std::string_view kPastedClosePrefix = "</pasted_content id=\"";
constexpr std::string_view kWorktreeInfix = "--claude-worktrees-";
constexpr auto kSinceSlack = std::chrono::seconds(5);

bool is_true(const Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

const Value* member(const Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool has_prompt_content(const Value& content) {
  if (content.is_string()) return !base::text::trim_white_space(content.get_ref<const std::string&>()).empty();
  if (!content.is_array()) return false;
  for (const auto& item : content) {
    const Value* type = member(item, "type");
    if (type && type->is_string()) {
      const auto& t = type->get_ref<const std::string&>();
      if (t == "text" || t == "image" || t == "document") return true;
    }
  }
  return false;
}

using base::text::equals_ignoring_ascii_case;

// The first genuine prompt among the lines of `head`.
std::optional<Value> first_prompt_line(std::string_view head) {
  while (!head.empty()) {
    const auto end = head.find('\n');
    const auto line = base::text::decode_utf8_lossy(head.substr(0, end));
    auto entry = base::json::parse_outside_or_discarded(line);
    if (entry.is_object() && is_prompt_entry(entry)) return entry;
    if (end == std::string_view::npos) break;
    head.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> read_head(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string head(kHeadBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  if (in.bad()) return std::nullopt;
  head.resize(static_cast<std::size_t>(in.gcount()));
  return head;
}

std::chrono::system_clock::time_point to_system(fs::file_time_type t) {
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

struct Candidate {
  FoundAppSession session;
  fs::file_time_type written;
};

// The candidate of one transcript file, or none.
std::optional<FoundAppSession> examine(const fs::path& file, const std::string& session_id,
                                       const std::string& project_dir_name, const std::string& key,
                                       std::string_view canonical_folder, std::span<const StartNeedle> needles) {
  auto head = read_head(file);
  if (!head) return std::nullopt;
  auto entry = first_prompt_line(*head);
  if (!entry) return std::nullopt;
  const Value* entrypoint = member(*entry, "entrypoint");
  if (!entrypoint || *entrypoint != "claude-desktop") return std::nullopt;
  const Value* message = member(*entry, "message");
  const Value* content = message ? member(*message, "content") : nullptr;
  if (!content) return std::nullopt;

  const std::string text = content_text(*content);
  const std::string stripped = strip_system_reminders(text);
  const std::string unwrapped = unwrap_pasted_content(stripped);
  const std::string_view prompts[] = {text, stripped, unwrapped};
  bool matched = false;
  for (const auto& needle : needles) {
    for (auto prompt : prompts) {
      if (needle_matches(needle, prompt)) {
        matched = true;
        break;
      }
    }
    if (matched) break;
  }
  if (!matched) return std::nullopt;

  std::string folder;
  const Value* cwd = member(*entry, "cwd");
  if (cwd && cwd->is_string() && !cwd->get_ref<const std::string&>().empty() &&
      start::project_folder_name(cwd->get_ref<const std::string&>()) == project_dir_name) {
    folder = cwd->get<std::string>();
  } else if (project_dir_name == key) {
    folder = std::string(canonical_folder);
  } else {
    return std::nullopt;  // a worktree whose prompt names no folder of it
  }
  return FoundAppSession{session_id, file, std::move(folder)};
}

}  // namespace

std::string collapse_white_space(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    if (word_start == std::string_view::npos) return;
    if (!out.empty()) out += ' ';
    out.append(text.substr(word_start, end - word_start));
    word_start = std::string_view::npos;
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = base::text::next_code_point(text, pos);
    if (base::text::is_white_space(cp)) {
      flush(at);
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
  }
  flush(text.size());
  return out;
}

std::string strip_system_reminders(std::string_view text) {
  auto rest = base::text::trim_white_space_start(text);
  while (rest.size() >= kReminderOpen.size() && rest.starts_with(kReminderOpen)) {
    const auto close = rest.find(kReminderClose, kReminderOpen.size());
    if (close == std::string_view::npos) break;
    rest = base::text::trim_white_space_start(rest.substr(close + kReminderClose.size()));
  }
  return std::string(rest);
}

std::string unwrap_pasted_content(std::string_view text) {
  const auto whole = base::text::trim_white_space(text);
  if (whole.size() < kPastedOpen.size() || !whole.starts_with(kPastedOpen)) return std::string(text);
  const auto separator = whole.find(kPastedSeparator, kPastedOpen.size());
  if (separator == std::string_view::npos) return std::string(text);
  const auto id = whole.substr(kPastedOpen.size(), separator - kPastedOpen.size());
  const auto rest = whole.substr(separator + kPastedSeparator.size());
  std::string closing(kPastedClosePrefix);
  closing.append(id);
  closing.append(kPastedSeparator);
  if (!rest.ends_with(closing)) return std::string(text);
  const auto inner = rest.substr(0, rest.size() - closing.size());
  if (inner.find(kPastedClosePrefix) != std::string_view::npos) return std::string(text);
  return std::string(inner);
}

bool is_prompt_entry(const Value& entry) {
  if (!entry.is_object()) return false;
  const Value* type = member(entry, "type");
  if (!type || *type != "user") return false;
  if (is_true(entry, "isSidechain") || is_true(entry, "isMeta") || is_true(entry, "queueTranscriptOnly")) return false;
  if (const Value* parent = member(entry, "parent_tool_use_id"); parent && !parent->is_null()) return false;
  if (const Value* origin = member(entry, "origin")) {
    if (const Value* kind = member(*origin, "kind"); kind && *kind == "task-notification") return false;
  }
  const Value* message = member(entry, "message");
  const Value* content = message ? member(*message, "content") : nullptr;
  return content && has_prompt_content(*content);
}

std::string content_text(const Value& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& block : content) {
    const Value* type = member(block, "type");
    const Value* text = member(block, "text");
    if (type && *type == "text" && text && text->is_string()) out += text->get_ref<const std::string&>();
  }
  return out;
}

bool needle_matches(const StartNeedle& needle, std::string_view prompt) {
  switch (needle.kind) {
    case StartNeedle::Kind::Text:
      return collapse_white_space(needle.text) == collapse_white_space(prompt);
    case StartNeedle::Kind::Sha256:
      if (needle.text.size() != 64) return false;
      return equals_ignoring_ascii_case(shared::model_assets::sha256_hex(collapse_white_space(prompt)), needle.text);
  }
  return false;
}

std::optional<FoundAppSession> scan_transcripts(const fs::path& config_dir, std::string_view canonical_folder,
                                                std::span<const StartNeedle> needles,
                                                std::chrono::system_clock::time_point since,
                                                const std::set<std::string>& excluded) {
  const auto key = start::project_folder_name(canonical_folder);
  if (!key) return std::nullopt;
  const auto threshold = since - kSinceSlack;
  std::error_code ec;
  fs::directory_iterator projects(config_dir / "projects", ec);
  if (ec) return std::nullopt;

  std::optional<Candidate> held;
  for (auto& p = projects; p != fs::directory_iterator(); p.increment(ec)) {
    if (ec) break;
    const std::string name = base::text::decode_utf8_lossy(p->path().filename().native());
    if (name != *key && !name.starts_with(*key + std::string(kWorktreeInfix))) continue;
    std::error_code list_ec;
    fs::directory_iterator files(p->path(), list_ec);
    if (list_ec) continue;
    for (auto& f = files; f != fs::directory_iterator(); f.increment(list_ec)) {
      if (list_ec) break;
      std::error_code file_ec;
      if (!f->is_regular_file(file_ec) || file_ec) continue;
      const auto& path = f->path();
      if (path.extension() != ".jsonl") continue;
      const auto written = f->last_write_time(file_ec);
      if (file_ec || to_system(written) < threshold) continue;
      std::string session_id = base::text::decode_utf8_lossy(path.stem().native());
      if (excluded.contains(session_id)) continue;
      if (held && held->written >= written) continue;
      auto found = examine(path, session_id, name, *key, canonical_folder, needles);
      if (found) held = Candidate{std::move(*found), written};
    }
  }
  if (!held) return std::nullopt;
  return std::move(held->session);
}

}  // namespace app_lib::companion_core::direct_session_claude_app_find
