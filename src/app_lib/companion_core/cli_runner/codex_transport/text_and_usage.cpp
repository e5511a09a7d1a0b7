#include "app_lib/companion_core/cli_runner/codex_transport/text_and_usage.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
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

// Calls visit(word) for each word of the text (split at runs of white space, no empty words)
// until it answers false. Words are visited rather than collected: a long message would
// otherwise cost a large array of views on every pass.
template <class Visit>
void for_each_word(std::string_view text, Visit&& visit) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const auto byte = static_cast<unsigned char>(text[pos]);
    // ASCII (most of a message) without the decoder: its white space is tab to carriage return
    // and the space.
    const char32_t cp = byte < 0x80 ? (++pos, char32_t{byte}) : base::text::next_code_point(text, pos);
    if (cp < 0x80 ? (cp == U' ' || (cp >= U'\t' && cp <= U'\r')) : base::text::is_white_space(cp)) {
      if (start != std::string_view::npos && !visit(text.substr(start, at - start))) return;
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) visit(text.substr(start));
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
  // ASCII words (most of them) lower-case as Unicode does, without the round trip through ICU.
  if (std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::size_t b = 0;
    std::size_t e = word.size();
    while (b < e && is_edge_punctuation(static_cast<unsigned char>(word[b]))) ++b;
    while (e > b && is_edge_punctuation(static_cast<unsigned char>(word[e - 1]))) --e;
    std::string out(word.substr(b, e - b));
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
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
  // Read from the end, byte-wise: the closing marks are ASCII or the two typographic quotes, and
  // an ASCII byte is always a character of its own.
  while (!word.empty()) {
    const char c = word.back();
    if (c == '"' || c == '\'' || c == ')' || c == ']' || c == '}') {
      word.remove_suffix(1);
    } else if (word.ends_with("\u201D") || word.ends_with("\u2019")) {
      word.remove_suffix(3);
    } else {
      break;
    }
  }
  if (word.empty()) return false;
  const char last = word.back();
  return last == '.' || last == '!' || last == '?';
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
  if (longest < 4) return accumulated + delta;
  // An overlap must hold a whole white-space character: it is at least as long as the end of the
  // delta's first one.
  std::size_t shortest = 0;
  for (std::size_t pos = 0; pos < longest;) {
    if (base::text::is_white_space(base::text::next_code_point(delta, pos))) {
      shortest = pos;
      break;
    }
  }
  if (shortest == 0 || shortest > longest) return accumulated + delta;
  shortest = std::max<std::size_t>(shortest, 4);
  // The lengths at which the delta's head ends the accumulated text, longest first, are the
  // longest such head and then its borders (Knuth-Morris-Pratt), found in time linear in the
  // overlap window.
  const std::string_view head(delta.data(), longest);
  const std::string_view tail = std::string_view(accumulated).substr(accumulated.size() - longest);
  std::vector<std::uint32_t> border(longest, 0);
  for (std::size_t k = 1, m = 0; k < longest; ++k) {
    while (m > 0 && head[k] != head[m]) m = border[m - 1];
    if (head[k] == head[m]) ++m;
    border[k] = static_cast<std::uint32_t>(m);
  }
  std::size_t matched = 0;
  for (const char c : tail) {
    while (matched > 0 && (matched == longest || head[matched] != c)) matched = border[matched - 1];
    if (head[matched] == c) ++matched;
  }
  for (std::size_t len = matched; len >= shortest; len = border[len - 1]) {
    if (base::text::is_char_boundary(delta, len)) return accumulated + delta.substr(len);
  }
  return accumulated + delta;
}

std::string collapse_repeated_prefix(const std::string& text) {
  const std::string_view t = base::text::trim_white_space(text);
  if (t.size() > std::numeric_limits<std::uint32_t>::max()) return text;  // word starts are 32-bit
  // First pass: the number of words and the first that ends a sentence (no word before g may).
  std::size_t count = 0;
  std::optional<std::size_t> first_sentence_end;
  for_each_word(t, [&](std::string_view word) {
    if (!first_sentence_end && ends_sentence(word)) first_sentence_end = count;
    ++count;
    return true;
  });
  if (count < 4) return text;
  // g runs over 1..count-2.
  const std::size_t last_g = std::min(count - 2, first_sentence_end.value_or(count));
  if (last_g < 1) return text;
  // A piece is compared with the words from g on and never reaches past 2g, so only the words
  // before 2 * last_g matter. Equal normal forms get equal numbers; each word's start is kept
  // for the cut.
  const std::size_t used = std::min(count, 2 * last_g);
  std::vector<std::uint32_t> norm;
  std::vector<std::uint32_t> start;
  norm.reserve(used);
  start.reserve(used);
  {
    std::unordered_map<std::string, std::uint32_t> numbers;
    bool empty_first = false;
    for_each_word(t, [&](std::string_view word) {
      std::string form = normal_form(word);
      if (norm.empty() && form.empty()) {
        empty_first = true;
        return false;
      }
      norm.push_back(numbers.try_emplace(std::move(form), static_cast<std::uint32_t>(numbers.size())).first->second);
      start.push_back(static_cast<std::uint32_t>(word.data() - t.data()));
      return norm.size() < used;
    });
    if (empty_first) return text;
  }
  // z[i]: how many words from i on equal the words from 0 on (the Z function of the word list), so
  // the common length of the words from i and from g is known without comparing whenever
  // z[i] != z[g].
  std::vector<std::uint32_t> z(used, 0);
  z[0] = static_cast<std::uint32_t>(used);
  for (std::size_t k = 1, left = 0, right = 0; k < used; ++k) {
    std::size_t len = k < right ? std::min(right - k, static_cast<std::size_t>(z[k - left])) : 0;
    while (k + len < used && norm[len] == norm[k + len]) ++len;
    z[k] = static_cast<std::uint32_t>(len);
    if (k + len > right) {
      left = k;
      right = k + len;
    }
  }
  // The last g that qualifies wins, so the search runs from the end and stops at the first. Its
  // work is bounded: a text built to make every g fail late keeps its opening.
  std::size_t budget = 16 * used + 4096;
  std::optional<std::size_t> cut;
  for (std::size_t g = last_g; g >= 1 && !cut; --g) {
    if (norm[g] != norm[0]) continue;
    const std::size_t first = std::min<std::size_t>({z[g], g, count - g});
    // One piece covering the opening, or a first piece at the cap so no later one can be longer.
    if (first == g || first == count - g) continue;
    std::size_t i = first, previous = first, pieces = 1;
    bool grew = false;
    bool ok = true;
    while (i < g) {
      if (budget == 0) return text;
      --budget;
      const std::size_t cap = std::min(g - i, count - g);
      std::size_t len = std::min<std::size_t>(z[i], first);
      if (z[i] == first) {
        while (len < cap && norm[i + len] == norm[g + len] && budget > 0) {
          ++len;
          --budget;
        }
        if (budget == 0) return text;
      }
      len = std::min(len, cap);
      if (len < 1 || len < previous) {
        ok = false;
        break;
      }
      if (len > previous) grew = true;
      ++pieces;
      i += len;
      previous = len;
    }
    if (ok && pieces >= 2 && grew) cut = g;
  }
  if (!cut) return text;
  std::string r;
  r.reserve(t.size() - start[*cut]);
  for_each_word(t.substr(start[*cut]), [&r](std::string_view word) {
    if (!r.empty()) r.push_back(' ');
    r.append(word);
    return true;
  });
  return r.size() < t.size() ? r : text;
}

}  // namespace app_lib::companion_core::cli_runner::codex_transport
