#include "app_lib/companion_core/direct_session_claude_holder.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/json/text.hpp"
#include "app_lib/claude_app_process.hpp"
#include "base/async/runtime.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::direct_session_claude_holder {
namespace {

using Value = base::json::Value;
constexpr std::size_t kWindows[] = {256 * 1024, 8 * 1024 * 1024};

bool flag(const Value& entry, const char* name) {
  auto it = entry.find(name);
  return it != entry.end() && it->is_boolean() && it->get<bool>();
}

const Value* at_pointer(const Value& entry, const char* outer, const char* inner) {
  auto a = entry.find(outer);
  if (a == entry.end() || !a->is_object()) return nullptr;
  auto b = a->find(inner);
  return b == a->end() ? nullptr : &*b;
}

bool white_at(std::string_view text, std::size_t pos, std::size_t* next = nullptr) {
  std::size_t after = pos;
  const char32_t cp = base::text::next_code_point(text, after);
  if (next) *next = after;
  return base::text::is_white_space(cp);
}

// The end of the token that starts at `pos`: the next white space or the end.
std::size_t token_end(std::string_view text, std::size_t pos) {
  while (pos < text.size() && !white_at(text, pos)) {
    std::size_t next = pos;
    base::text::next_code_point(text, next);
    pos = next;
  }
  return pos;
}

std::optional<std::uint32_t> parse_id(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, err] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (err != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

bool ascii_lower_contains(std::string_view text, std::string_view needle) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(needle) != std::string::npos;
}

bool resumes_session(std::string_view cmd, std::string_view id) {
  constexpr std::string_view kResume = "--resume";
  for (std::size_t at = cmd.find(kResume); at != std::string_view::npos; at = cmd.find(kResume, at + 1)) {
    std::size_t i = at + kResume.size();
    if (i < cmd.size() && cmd[i] == '"') ++i;
    if (i >= cmd.size()) continue;
    if (cmd[i] == '=') {
      ++i;
    } else {
      std::size_t next = i;
      if (!white_at(cmd, i, &next)) continue;
      i = next;
      while (i < cmd.size() && white_at(cmd, i, &next)) i = next;
    }
    if (i < cmd.size() && cmd[i] == '"') ++i;
    if (cmd.substr(i, id.size()) != id) continue;
    const std::size_t after = i + id.size();
    if (after == cmd.size() || cmd[after] == '"' || white_at(cmd, after)) return true;
  }
  return false;
}

// The text of the last `window` bytes of the file, starting at a line start.
std::optional<std::string> tail_text(int fd, std::uint64_t size, std::size_t window) {
  const std::uint64_t start = size > window ? size - window : 0;
  std::string bytes(static_cast<std::size_t>(size - start), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(start + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  std::string text = base::text::decode_utf8_lossy(bytes);
  if (start != 0) {
    const auto newline = text.find('\n');
    text = newline == std::string::npos ? std::string() : text.substr(newline + 1);
  }
  return text;
}

std::optional<PromptOrigin> transcript_origin(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::optional<PromptOrigin> origin = PromptOrigin::None;
  for (std::size_t window : kWindows) {
    auto text = tail_text(fd, size, window);
    if (!text) {
      origin.reset();
      break;
    }
    origin = last_prompt_entrypoint(*text);
    if (*origin != PromptOrigin::None || size <= window) break;  // a bigger window reads no more
  }
  ::close(fd);
  return origin;
}

}  // namespace

bool has_prompt_content(const Value& content) {
  if (content.is_string()) return !base::text::trim_white_space(content.get_ref<const std::string&>()).empty();
  if (!content.is_array()) return false;
  return std::any_of(content.begin(), content.end(), [](const Value& part) {
    if (!part.is_object()) return false;
    auto type = part.find("type");
    if (type == part.end() || !type->is_string()) return false;
    const auto& t = type->get_ref<const std::string&>();
    return t == "text" || t == "image" || t == "document";
  });
}

bool is_prompt_entry(const Value& entry) {
  if (!entry.is_object()) return false;
  auto type = entry.find("type");
  if (type == entry.end() || !type->is_string() || type->get_ref<const std::string&>() != "user") return false;
  if (flag(entry, "isSidechain") || flag(entry, "isMeta") || flag(entry, "queueTranscriptOnly")) return false;
  if (auto parent = entry.find("parent_tool_use_id"); parent != entry.end() && !parent->is_null()) return false;
  if (const Value* kind = at_pointer(entry, "origin", "kind");
      kind && kind->is_string() && kind->get_ref<const std::string&>() == "task-notification") {
    return false;
  }
  const Value* content = at_pointer(entry, "message", "content");
  return content && has_prompt_content(*content);
}

PromptOrigin last_prompt_entrypoint(std::string_view text) {
  std::size_t end = text.size();
  if (end > 0 && text[end - 1] == '\n') --end;
  while (true) {
    const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    std::string_view line = text.substr(begin, end - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // A blank line holds no entry; skipping it keeps a tail of many empty lines cheap.
    Value entry = base::text::trim_white_space(line).empty() ? Value() : base::json::parse_outside_or_discarded(line);
    if (!entry.is_discarded() && is_prompt_entry(entry)) {
      auto ep = entry.find("entrypoint");
      const bool desktop = ep != entry.end() && ep->is_string() && ep->get_ref<const std::string&>() == "claude-desktop";
      return desktop ? PromptOrigin::Desktop : PromptOrigin::Other;
    }
    if (newline == std::string_view::npos) break;
    end = newline;
  }
  return PromptOrigin::None;
}

std::optional<ProcessRow> parse_process_line(std::string_view line) {
  std::string_view rest = base::text::trim_white_space_start(line);
  std::size_t cut = token_end(rest, 0);
  auto pid = parse_id(rest.substr(0, cut));
  if (!pid) return std::nullopt;
  rest = base::text::trim_white_space_start(rest.substr(cut));
  cut = token_end(rest, 0);
  auto parent = parse_id(rest.substr(0, cut));
  if (!parent) return std::nullopt;
  std::string_view command;
  if (cut < rest.size()) {
    std::size_t next = cut;
    base::text::next_code_point(rest, next);  // the white space that ended the token
    command = base::text::trim_white_space(rest.substr(next));
  }
  return ProcessRow{*pid, *parent, std::string(command)};
}

std::vector<ProcessRow> parse_process_lines(std::string_view text) {
  std::vector<ProcessRow> out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t newline = text.find('\n', begin);
    if (newline == std::string_view::npos) newline = text.size();
    std::string_view line = text.substr(begin, newline - begin);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto row = parse_process_line(line)) out.push_back(std::move(*row));
    begin = newline + 1;
  }
  return out;
}

bool match_holder(const std::vector<ProcessRow>& rows, std::string_view session_id, std::uint32_t own_pid) {
  std::set<std::uint32_t> own{own_pid};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& row : rows) {
      if (own.contains(row.parent_pid) && own.insert(row.pid).second) grew = true;
    }
  }
  if (session_id.empty()) return false;
  for (const auto& row : rows) {
    if (own.contains(row.pid)) continue;
    if (!ascii_lower_contains(row.command_line, "claude")) continue;
    if (resumes_session(row.command_line, session_id)) return true;
  }
  return false;
}

std::vector<ProcessRow> host_process_rows(const std::filesystem::path& proc_root) {
  std::vector<ProcessRow> out;
  for (auto& line : claude_app_process::list_process_lines(proc_root)) {
    ProcessRow row{line.pid, line.parent_pid, {}};
    if (ascii_lower_contains(line.command_line, "claude")) row.command_line = std::move(line.command_line);
    out.push_back(std::move(row));
  }
  return out;
}

bool find_holder_blocking(std::string_view session_id, const std::optional<std::filesystem::path>& transcript,
                          std::uint32_t own_pid, const ProcessLister& list_processes) {
  if (!transcript) return false;
  auto origin = transcript_origin(*transcript);
  if (origin != PromptOrigin::Desktop) return false;
  const auto rows = list_processes ? list_processes() : host_process_rows();
  return match_holder(rows, session_id, own_pid);
}

boost::asio::awaitable<bool> find_holder(std::string session_id, std::optional<std::filesystem::path> transcript,
                                         std::uint32_t own_pid) {
  bool held = false;
  try {
    auto job = base::async::run_blocking([&] { return find_holder_blocking(session_id, transcript, own_pid); });
    held = co_await std::move(job);
  } catch (const std::exception&) {
    held = false;
  }
  co_return held;
}

}  // namespace app_lib::companion_core::direct_session_claude_holder
