#pragma once
// The small records that window, screen and app results are made of (objects with their keys in
// ascending byte order; a number that is not finite is written as null), the lists of them, and
// the reader of the text lines an OCR pass over a window capture found.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_lib/companion_core/desktop_actions/placement.hpp"
#include "app_lib/companion_core/prompt_screens.hpp"

namespace app_lib::companion_core::desktop_actions {

nlohmann::json serialize_rect(const Frame& rect);
nlohmann::json serialize_point(const GlobalPoint& point);
// {frame, position_label, screen_id (null when no display holds the centre)}
nlohmann::json serialize_window_placement(const DisplayForFrame& display);

// One application as find_apps lists them.
struct AppRecord {
  std::string name;
  std::optional<std::string> bundle_id;  // written as null when none
  std::string path;
  bool is_running = false;
  bool operator==(const AppRecord&) const = default;
};
nlohmann::json serialize_app(const AppRecord& app);
nlohmann::json serialize_apps(const std::vector<AppRecord>& apps);

// PromptScreen lists: read (each element in object or array form, the reader's bare message) and
// written (widthPoints and heightPoints left out when none).
base::json::Result<std::vector<prompt_screens::PromptScreen>> read_prompt_screens(const base::json::Value& value);
nlohmann::json serialize_prompt_screen(const prompt_screens::PromptScreen& screen);
nlohmann::json serialize_prompt_screens(const std::vector<prompt_screens::PromptScreen>& screens);

struct TextLine {
  std::string text;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const TextLine&) const = default;
};
struct WindowTextResult {
  std::vector<TextLine> lines;
  bool complete = false;
  bool operator==(const WindowTextResult&) const = default;
};
// From a capture result's `ocr` member (null when absent). Never fails: an element that is not a
// well-formed line is skipped; complete only for status "ok" with neither incomplete nor
// truncated true.
WindowTextResult read_window_text_result(const base::json::Value& ocr);

}  // namespace app_lib::companion_core::desktop_actions
