#include "app_lib/companion_core/desktop_window_text.hpp"

#include <unicode/uchar.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_window_text {

using nlohmann::json;

namespace {

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(base::text::next_code_point(text, pos));
  return out;
}

std::u32string full_lower(char32_t c) {
  icu::UnicodeString s(static_cast<UChar32>(c));
  s.toLower(icu::Locale::getRoot());
  std::u32string out;
  for (std::int32_t i = 0; i < s.length();) {
    const UChar32 cp = s.char32At(i);
    out.push_back(static_cast<char32_t>(cp));
    i += U16_LENGTH(cp);
  }
  return out;
}

// An ASCII letter or digit, or any Unicode alphabetic or numeric character.
bool alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  return u_isUAlphabetic(cp) || u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::size_t edit_distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::string utf8_of(const std::u32string& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i <= to && i < chars.size(); ++i) base::text::append_utf8(out, chars[i]);
  return out;
}

double round_half_away(double v) { return std::round(v); }

std::uint64_t since_ms(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
}

json capture_parameters() { return json{{"ocr", "fast"}, {"ocr_max_lines", 400}, {"max_dimension", 1920}}; }

}  // namespace

NormalizedText normalize_text(std::string_view text) {
  NormalizedText out;
  bool pending = false;
  const std::u32string source = code_points(text);
  for (std::size_t p = 0; p < source.size(); ++p) {
    char32_t c = source[p];
    if (base::text::is_white_space(c)) {
      if (!out.chars.empty()) pending = true;
      continue;
    }
    if (pending) {
      out.chars.push_back(U' ');
      out.positions.push_back(p - 1);
      pending = false;
    }
    if (c == U'\u2018' || c == U'\u2019') c = U'\'';
    if (c == U'\u201C' || c == U'\u201D') c = U'"';
    for (char32_t l : full_lower(c)) {
      out.chars.push_back(l);
      out.positions.push_back(p);
    }
  }
  return out;
}

std::vector<TextMatch> match_line(const OcrLine& line, const NormalizedText& query, bool near) {
  const NormalizedText l = normalize_text(line.text);
  if (l.chars.empty()) return {};
  const std::u32string source = code_points(line.text);
  const double n = static_cast<double>(std::max<std::size_t>(source.size(), 1));
  const std::size_t q = query.chars.size(), len = l.chars.size();
  auto span = [&](std::size_t o, std::size_t t, double score, std::uint8_t tier) {
    const double f0 = static_cast<double>(o) / n, f1 = static_cast<double>(t + 1) / n;
    TextMatch m;
    m.left = line.x + line.width * f0;
    m.x = m.left + (f1 - f0) * line.width * 0.5;
    m.y = line.y + line.height * 0.5;
    m.line_top = line.y;
    m.text = utf8_of(source, o, t);
    m.score = score;
    m.tier = tier;
    return m;
  };
  if (l.chars == query.chars) return {span(l.positions.front(), l.positions.back(), 1.0, 0)};
  std::vector<TextMatch> out;
  if (q > 0 && q < len) {
    for (std::size_t j = 0; j + q <= len; ++j) {
      if (j > 0 && alphanumeric(l.chars[j - 1])) continue;
      if (j + q < len && alphanumeric(l.chars[j + q])) continue;
      if (l.chars.compare(j, q, query.chars) != 0) continue;
      out.push_back(span(l.positions[j], l.positions[j + q - 1],
                         static_cast<double>(q) / static_cast<double>(len) * 0.4 + 0.5, 1));
    }
  }
  if (near && out.empty() && q > 3) {
    const std::size_t allowance = std::max<std::size_t>(q / 6, 1);
    const std::size_t gap = len > q ? len - q : q - len;
    if (allowance >= gap) {
      const std::size_t d = edit_distance(l.chars, query.chars);
      if (d <= allowance)
        out.push_back(span(l.positions.front(), l.positions.back(),
                           1.0 - static_cast<double>(d) / static_cast<double>(std::max(len, q)), 2));
    }
  }
  return out;
}

QueryOutcome classify_text(const std::vector<OcrLine>& lines, const TextQuery& query, bool complete) {
  if (!complete || lines.empty()) return QueryOutcome{std::nullopt, "unreadable", 0};
  const NormalizedText q = normalize_text(query.text);
  if (q.chars.empty()) return QueryOutcome{std::nullopt, "unreadable", 0};
  std::vector<TextMatch> candidates;
  for (const auto& line : lines) {
    auto found = match_line(line, q, query.near);
    candidates.insert(candidates.end(), found.begin(), found.end());
  }
  if (candidates.empty()) return QueryOutcome{std::nullopt, "absent", 0};
  const auto best = std::ranges::min(candidates, {}, &TextMatch::tier).tier;
  std::erase_if(candidates, [&](const TextMatch& m) { return m.tier != best; });
  const std::uint64_t c = candidates.size();
  std::vector<double> heights;
  for (const auto& line : lines) heights.push_back(line.height);
  std::sort(heights.begin(), heights.end());
  const double h = std::max(heights[heights.size() / 2], 1.0) * 0.5;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const TextMatch& a, const TextMatch& b) { return a.line_top < b.line_top; });
  double anchor = -std::numeric_limits<double>::infinity();
  double row = 0;
  for (auto& m : candidates) {
    if (m.line_top - anchor > h) {
      anchor = m.line_top;
      ++row;
    }
    m.line_top = row;
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const TextMatch& a, const TextMatch& b) {
    return a.line_top != b.line_top ? a.line_top < b.line_top : a.left < b.left;
  });
  if (query.occurrence) {
    const auto k = static_cast<std::uint64_t>(*query.occurrence);
    if (k >= 1 && k <= c) return QueryOutcome{candidates[k - 1], "found", c};
    return QueryOutcome{std::nullopt, "absent", c};
  }
  if (c == 1) return QueryOutcome{candidates.front(), "found", 1};
  return QueryOutcome{std::nullopt, "ambiguous", c};
}

std::optional<OcrLine> line_at_point(const std::vector<OcrLine>& lines, double px, double py) {
  std::optional<OcrLine> best;
  double best_distance = 0;
  for (const auto& line : lines) {
    const double hh = line.height * 0.5;
    if (px < line.x - hh || px > line.x + line.width + hh || py < line.y - hh || py > line.y + line.height + hh) continue;
    const double dx = px - (line.x + line.width * 0.5), dy = py - (line.y + line.height * 0.5);
    const double distance = dx * dx + dy * dy;
    if (!best || distance < best_distance) {
      best = line;
      best_distance = distance;
    }
  }
  return best;
}

json query_result_json(const QueryOutcome& outcome) {
  json out = {{"status", outcome.status}, {"count", outcome.count}};
  if (outcome.match) {
    out["match"] = {{"text", outcome.match->text},
                    {"score", round_half_away(outcome.match->score * 100) / 100},
                    {"x", round_half_away(outcome.match->x)},
                    {"y", round_half_away(outcome.match->y)}};
  }
  return out;
}

boost::asio::awaitable<std::expected<json, std::string>> find_window_text(
    desktop_window_capture::CaptureEnvironment environment, desktop_actions::FindWindowTextParams params) {
  const auto start = std::chrono::steady_clock::now();
  json capture_params = capture_parameters();
  if (params.settle) capture_params["settle"] = *params.settle;
  auto capturing = desktop_window_capture::capture_window(std::move(environment), params.window_id, std::move(capture_params));
  auto captured = co_await std::move(capturing);
  if (!captured) co_return captured;
  if (!captured->is_object()) co_return std::unexpected(std::string("the window capture answered with no metadata"));
  json result = std::move(*captured);
  json ocr = result.contains("ocr") ? std::move(result["ocr"]) : json(nullptr);
  result.erase("ocr");
  result.erase("jpegBase64");
  result.erase("previewJpegBase64");
  const auto read = desktop_actions::read_window_text_result(ocr);
  std::vector<QueryOutcome> outcomes;
  for (const auto& query : params.queries) outcomes.push_back(classify_text(read.lines, query, read.complete));
  // One elapsed time, from before the capture to the end of the classification, for the logs and
  // the answer alike.
  const std::uint64_t elapsed = since_ms(start);
  json results = json::array();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const QueryOutcome& outcome = outcomes[i];
    base::log::info(kLogTarget,
                    "window_text_match window={} status={} count={} score={:.2f} matched={:?} query_chars={} lines={} "
                    "complete={} total_ms={}",
                    params.window_id, outcome.status, outcome.count, outcome.match ? outcome.match->score : 0.0,
                    outcome.match ? outcome.match->text : std::string(), base::text::char_count(params.queries[i].text),
                    read.lines.size(), read.complete, elapsed);
    results.push_back(query_result_json(outcome));
  }
  result["results"] = std::move(results);
  result["elapsed_ms"] = elapsed;
  co_return result;
}

boost::asio::awaitable<std::optional<std::string>> window_text_at_point(
    desktop_window_capture::CaptureEnvironment environment, std::string window_id, double x, double y) {
  const auto start = std::chrono::steady_clock::now();
  auto capturing = desktop_window_capture::capture_window(std::move(environment), window_id, capture_parameters());
  auto captured = co_await std::move(capturing);
  if (!captured || !captured->is_object()) co_return std::nullopt;
  auto image = desktop_element_at_point::capture_screens(*captured, x, y);
  if (!image) co_return std::nullopt;
  const auto read = desktop_actions::read_window_text_result(captured->value("ocr", json(nullptr)));
  auto line = line_at_point(read.lines, image->x, image->y);
  base::log::info(kLogTarget, "window_text_at_point window={} found={} lines={} total_ms={}", window_id, line.has_value(),
                  read.lines.size(), since_ms(start));
  if (!line) co_return std::nullopt;
  co_return line->text;
}

}  // namespace app_lib::companion_core::desktop_window_text
