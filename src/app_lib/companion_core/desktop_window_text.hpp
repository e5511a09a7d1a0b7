#pragma once
// Text in a window, found by text recognition in a fresh capture of it: whether each of a few
// queries is on the window once ("found"), several times ("ambiguous"), not at all ("absent"), or
// the window cannot be read ("unreadable"), and where; and the line of text under a point. The
// matching forgives case, curly quotes and spacing and insists on word boundaries.
//
// Threads: the two operations are tasks of the asynchronous runtime and hold no lock (the
// waiting happens inside the capture); the matching functions are pure.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_actions/result_records.hpp"
#include "app_lib/companion_core/desktop_actions/ui_lookup_params.hpp"
#include "app_lib/companion_core/desktop_window_capture.hpp"

namespace app_lib::companion_core::desktop_window_text {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::desktop_window_text";
using OcrLine = desktop_actions::TextLine;
using desktop_actions::TextQuery;

struct TextMatch {
  std::string text;
  double score = 0;
  double x = 0, y = 0;
  double line_top = 0;  // the row number once classified
  double left = 0;
  std::uint8_t tier = 0;  // 0 whole line, 1 word-bounded part, 2 near match of a whole line
};

struct QueryOutcome {
  std::optional<TextMatch> match;
  std::string status;  // "found", "absent", "ambiguous", "unreadable"
  std::uint64_t count = 0;
};

// Characters (code points) with the position of the source character each came from.
struct NormalizedText {
  std::u32string chars;
  std::vector<std::size_t> positions;
};

NormalizedText normalize_text(std::string_view text);
std::vector<TextMatch> match_line(const OcrLine& line, const NormalizedText& query, bool near);
QueryOutcome classify_text(const std::vector<OcrLine>& lines, const TextQuery& query, bool complete);
std::optional<OcrLine> line_at_point(const std::vector<OcrLine>& lines, double x, double y);
nlohmann::json query_result_json(const QueryOutcome& outcome);

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> find_window_text(
    desktop_window_capture::CaptureEnvironment environment, desktop_actions::FindWindowTextParams params);
boost::asio::awaitable<std::optional<std::string>> window_text_at_point(
    desktop_window_capture::CaptureEnvironment environment, std::string window_id, double x, double y);

}  // namespace app_lib::companion_core::desktop_window_text
