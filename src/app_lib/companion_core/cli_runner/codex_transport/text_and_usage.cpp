#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"

#include <limits>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::cli_runner::codex_transport {

namespace {

const Value kNull;

bool contains_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (base::text::is_white_space(base::text::next_code_point(text, pos))) return true;
  }
  return false;
}

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t cp = base::text::next_code_point(text, pos);
    if (base::text::is_white_space(cp)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

bool is_edge_punctuation(char32_t cp) {
  switch (cp) {
    case U'!': case U'"': case U'\'': case U'(': case U')': case U',': case U'.': case U':': case U';':
    case U'?': case U'[': case U']': case U'{': case U'}': case U'\u2018': case U'\u2019': case U'\u201C':
    case U'\u201D':
      return true;
    default:
      return base::text::is_white_space(cp);
  }
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(base::text::next_code_point(text, pos));
  return out;
}

std::string normal_form(std::string_view word) {
  auto cps = code_points(word);
  std::size_t b = 0;
  std::size_t e = cps.size();
  while (b < e && is_edge_punctuation(cps[b])) ++b;
  while (e > b && is_edge_punctuation(cps[e - 1])) --e;
  std::string trimmed;
  for (std::size_t i = b; i < e; ++i) base::text::append_utf8(trimmed, cps[i]);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(trimmed);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool ends_sentence(std::string_view word) {
  auto cps = code_points(word);
  while (!cps.empty()) {
    const char32_t c = cps.back();
    if (c == U'"' || c == U'\'' || c == U')' || c == U']' || c == U'}' || c == U'\u201D' || c == U'\u2019') {
      cps.pop_back();
      continue;
    }
    break;
  }
  if (cps.empty()) return false;
  const char32_t last = cps.back();
  return last == U'.' || last == U'!' || last == U'?';
}

}  // namespace

std::optional<std::uint64_t> unsigned_integer(const Value& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

const Value& member(const Value& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

const Value& at_pointer(const Value& value, const char* pointer) {
  const Value::json_pointer p(pointer);
  return value.is_object() && value.contains(p) ? value[p] : kNull;
}

std::string text_or(const Value& value, std::string fallback) {
  return value.is_string() ? value.get<std::string>() : std::move(fallback);
}

std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> parse_token_usage(const Value& token_usage) {
  const Value& last = member(token_usage, "last");
  std::optional<std::uint64_t> used;
  if (auto total = unsigned_integer(member(last, "totalTokens"))) {
    used = total;
  } else if (auto input = unsigned_integer(member(last, "inputTokens"))) {
    const std::uint64_t output = unsigned_integer(member(last, "outputTokens")).value_or(0);
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    used = *input > max - output ? max : *input + output;
  }
  std::optional<std::uint64_t> window;
  if (auto w = unsigned_integer(member(token_usage, "modelContextWindow")); w && *w > 0) window = w;
  return {used, window};
}

Value apply_token_usage(const Value& current, const Value& params) {
  const Value& token_usage = member(params, "tokenUsage");
  const Value& last = member(token_usage, "last");
  const std::uint64_t output = unsigned_integer(member(last, "outputTokens")).value_or(0);
  std::uint64_t input = 0;
  if (auto total = unsigned_integer(member(last, "totalTokens"))) {
    input = *total >= output ? *total - output : 0;
  } else if (auto in = unsigned_integer(member(last, "inputTokens"))) {
    input = *in;
  }
  auto [used, window] = parse_token_usage(token_usage);
  Value window_out = nullptr;
  if (window) window_out = *window;
  else if (auto prev = unsigned_integer(member(current, "context_window_max"))) window_out = *prev;
  Value record = Value::object();
  record["context_used_tokens"] = used ? Value(*used) : Value(nullptr);
  record["context_window_max"] = window_out;
  record["input_tokens"] = input;
  record["output_tokens"] = output;
  return record;
}

void reset_context_usage(Value& record) {
  Value w = nullptr;
  if (auto prev = unsigned_integer(member(record, "context_window_max")); prev && *prev > 0) w = *prev;
  record = Value{{"context_used_tokens", nullptr}, {"context_window_max", w}};
}

std::optional<std::string> agent_message_delta_text(const Value& params) {
  const Value& delta = member(params, "delta");
  if (delta.is_string()) return delta.get<std::string>();
  if (delta.is_object()) {
    if (delta.contains("text")) {
      if (delta["text"].is_string()) return delta["text"].get<std::string>();
    } else if (delta.contains("content")) {
      if (delta["content"].is_string()) return delta["content"].get<std::string>();
    }
  }
  if (!params.is_object()) return std::nullopt;
  if (params.contains("text")) {
    if (params["text"].is_string()) return params["text"].get<std::string>();
    return std::nullopt;
  }
  if (params.contains("content")) {
    if (params["content"].is_string()) return params["content"].get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

std::string notification_item_id(const Value& params, const Value& item) {
  const std::pair<const Value*, const char*> order[] = {
      {&params, "itemId"}, {&params, "item_id"}, {&params, "id"}, {&item, "id"}, {&params, "threadId"}};
  for (auto [object, key] : order) {
    if (!object->is_object() || !object->contains(key)) continue;
    const Value& v = (*object)[key];
    return v.is_string() ? v.get<std::string>() : std::string("agent_message");
  }
  return "agent_message";
}

std::string merge_agent_message_delta(const std::string& accumulated, const std::string& delta) {
  if (accumulated.empty()) return delta;
  if (delta.starts_with(accumulated)) return delta;
  if (accumulated.starts_with(delta)) return accumulated;
  const std::size_t longest = std::min(accumulated.size(), delta.size());
  for (std::size_t len = longest; len >= 4; --len) {
    if (!base::text::is_char_boundary(delta, len)) continue;
    const std::string_view head(delta.data(), len);
    if (std::string_view(accumulated).ends_with(head) && contains_white_space(head))
      return accumulated + delta.substr(len);
  }
  return accumulated + delta;
}

std::string collapse_repeated_prefix(const std::string& text) {
  const std::string_view t = base::text::trim_white_space(text);
  const auto words = split_words(t);
  const std::size_t count = words.size();
  if (count < 4) return text;
  std::vector<std::string> norm;
  norm.reserve(count);
  for (auto w : words) norm.push_back(normal_form(w));
  if (norm[0].empty()) return text;
  std::optional<std::size_t> cut;
  for (std::size_t g = 1; g + 2 <= count; ++g) {
    if (norm[g] != norm[0]) continue;
    bool sentence = false;
    for (std::size_t k = 0; k < g && !sentence; ++k) sentence = ends_sentence(words[k]);
    if (sentence) continue;
    std::size_t i = 0, previous = 0, pieces = 0;
    bool grew = false;
    bool ok = true;
    while (i < g) {
      const std::size_t cap = std::min(g - i, count - g);
      std::size_t len = 0;
      while (len < cap && norm[i + len] == norm[g + len]) ++len;
      if (len < 1 || len < previous) {
        ok = false;
        break;
      }
      if (pieces > 0 && len > previous) grew = true;
      ++pieces;
      i += len;
      previous = len;
    }
    if (ok && pieces >= 2 && grew) cut = g;
  }
  if (!cut) return text;
  std::string r;
  for (std::size_t k = *cut; k < count; ++k) {
    if (!r.empty()) r.push_back(' ');
    r.append(words[k]);
  }
  return r.size() < t.size() ? r : text;
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport
