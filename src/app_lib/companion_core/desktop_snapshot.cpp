#include "app_lib/companion_core/desktop_snapshot.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "app_lib/companion_core/desktop_window_capture_windows.hpp"
#include "app_lib/desktop_native/native_runner.hpp"
#include "app_lib/lib/window_roles.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_snapshot {

namespace {

Rect rect_of(const platform::desktop::Rect& r) {
  return Rect{static_cast<double>(r.left), static_cast<double>(r.top),
              static_cast<double>(static_cast<std::uint32_t>(r.right - r.left)),
              static_cast<double>(static_cast<std::uint32_t>(r.bottom - r.top))};
}

// Whether placement along one axis counts: the centres differ by more than a pixel and the screens
// do not all overlap by at least half the narrowest extent.
bool axis_counts(const std::vector<DesktopScreen>& screens, bool horizontal) {
  double min_c = INFINITY, max_c = -INFINITY, min_extent = INFINITY, min_end = INFINITY, max_start = -INFINITY;
  for (const auto& s : screens) {
    double start = horizontal ? s.frame.x : s.frame.y;
    double extent = horizontal ? s.frame.width : s.frame.height;
    double c = start + extent * 0.5;
    min_c = std::min(min_c, c);
    max_c = std::max(max_c, c);
    min_extent = std::min(min_extent, extent);
    min_end = std::min(min_end, start + extent);
    max_start = std::max(max_start, start);
  }
  if (!(max_c - min_c > 1.0)) return false;
  return !(min_extent > 0 && min_end - max_start >= min_extent * 0.5);
}

std::string word(std::uint64_t group, std::uint64_t count, const char* first, const char* last) {
  if (count < 2) return "only";
  if (group == 1) return first;
  if (group == count) return last;
  return "middle";
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> parse_number(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool word_a(std::string_view text) {
  auto t = base::text::trim_white_space(text);
  return t == "true" || t == "True" || t == "TRUE";
}

std::optional<bool> word_b(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string t(base::text::trim_white_space(*text));
  std::ranges::transform(t, t.begin(), [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  if (t == "true") return true;
  if (t == "false") return false;
  return std::nullopt;
}

std::optional<std::uint32_t> screen_holding(const std::vector<DesktopScreen>& screens, double x, double y) {
  for (const auto& s : screens) {
    if (s.frame.x <= x && x < s.frame.x + s.frame.width && s.frame.y <= y && y < s.frame.y + s.frame.height) return s.id;
  }
  return std::nullopt;
}

}  // namespace

std::vector<DesktopScreen> screens_from_displays(const std::vector<platform::desktop::Monitor>& monitors) {
  std::vector<DesktopScreen> out;
  for (const auto& m : monitors) {
    DesktopScreen s;
    s.id = m.id;
    s.screen_id = m.id;
    s.name = lib::display_label(m.device_name);
    s.is_primary = m.primary;
    s.scale_factor = m.scale_factor;
    s.frame = rect_of(m.frame);
    s.work_area = rect_of(m.work_area);
    out.push_back(std::move(s));
  }
  return out;
}

std::pair<std::vector<std::uint64_t>, std::uint64_t> group_ordinals(const std::vector<std::pair<std::size_t, double>>& pairs,
                                                                    std::size_t count) {
  std::vector<std::uint64_t> groups(count, 1);
  std::uint64_t group = 0;
  double anchor = 0;
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i == 0 || std::abs(pairs[i].second - anchor) > 1.0) {
      ++group;
      anchor = pairs[i].second;
    }
    if (pairs[i].first < count) groups[pairs[i].first] = group;
  }
  return {groups, group};
}

void describe_display_placement(std::vector<DesktopScreen>& screens) {
  if (screens.empty()) return;
  const bool horizontal = axis_counts(screens, true);
  const bool vertical = axis_counts(screens, false);
  auto sorted = [&](bool by_x) {
    std::vector<std::pair<std::size_t, double>> pairs;
    for (std::size_t i = 0; i < screens.size(); ++i) pairs.emplace_back(i, by_x ? screens[i].frame.x : screens[i].frame.y);
    std::ranges::stable_sort(pairs, [&](const auto& a, const auto& b) {
      const auto& sa = screens[a.first].frame;
      const auto& sb = screens[b.first].frame;
      double a1 = by_x ? sa.x : sa.y, b1 = by_x ? sb.x : sb.y, a2 = by_x ? sa.y : sa.x, b2 = by_x ? sb.y : sb.x;
      return a1 != b1 ? a1 < b1 : a2 < b2;
    });
    return pairs;
  };
  auto [columns, column_count] = group_ordinals(sorted(true), screens.size());
  auto [rows, row_count] = group_ordinals(sorted(false), screens.size());
  for (std::size_t i = 0; i < screens.size(); ++i) {
    auto& s = screens[i];
    s.ordinal_from_left = columns[i];
    s.ordinal_from_top = rows[i];
    s.horizontal_position = word(columns[i], column_count, "left", "right");
    s.vertical_position = word(rows[i], row_count, "top", "bottom");
    if (horizontal && vertical) {
      const bool h_middle = s.horizontal_position == "middle", v_middle = s.vertical_position == "middle";
      if (h_middle && v_middle) {
        s.position_label = "middle";
      } else if (h_middle) {
        s.position_label = s.vertical_position;
      } else if (v_middle) {
        s.position_label = s.horizontal_position;
      } else {
        s.position_label = s.vertical_position + "-" + s.horizontal_position;
      }
    } else if (horizontal) {
      s.position_label = s.horizontal_position;
    } else if (vertical) {
      s.position_label = s.vertical_position;
    } else {
      s.position_label = "only";
    }
  }
}

std::string display_label(const std::vector<DesktopScreen>& screens, std::size_t count, std::uint32_t display_id) {
  auto it = std::ranges::find_if(screens, [&](const auto& s) { return s.id == display_id; });
  if (it == screens.end()) return "unavailable display";
  if (count == 1 || screens.size() == 1) return "your display";
  auto copy = screens;
  describe_display_placement(copy);
  return copy[static_cast<std::size_t>(it - screens.begin())].position_label + " display";
}

std::vector<DesktopScreen> current_screens(platform::desktop::Desktop& desktop) {
  auto screens = screens_from_displays(desktop.monitors());
  describe_display_placement(screens);
  return screens;
}

nlohmann::json cursor_snapshot(platform::desktop::Desktop& desktop) {
  auto screens = current_screens(desktop);
  auto point = desktop.cursor_position().value_or(platform::desktop::Point{0, 0});
  const double px = point.x, py = point.y;
  nlohmann::json cursor{{"screen_id", nullptr}, {"screen_x", nullptr}, {"screen_y", nullptr}, {"x", px}, {"y", py}};
  for (const auto& s : screens) {
    if (s.frame.x <= px && px < s.frame.x + s.frame.width && s.frame.y <= py && py < s.frame.y + s.frame.height) {
      cursor["screen_id"] = s.id;
      cursor["screen_x"] = px - s.frame.x;
      cursor["screen_y"] = py - s.frame.y;
      break;
    }
  }
  return nlohmann::json{{"cursor", std::move(cursor)}};
}

std::optional<DesktopWindow> read_window_line(std::string_view line, const std::vector<DesktopScreen>& screens) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    auto tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  auto field = [&](std::size_t n) -> std::optional<std::string_view> {
    if (n == 0 || n > fields.size()) return std::nullopt;
    return fields[n - 1];
  };
  if (fields.size() < 9) return std::nullopt;
  auto pid = parse_unsigned(*field(1));
  auto number = parse_unsigned(*field(2));
  auto x = parse_number(*field(5)), y = parse_number(*field(6)), w = parse_number(*field(7)), h = parse_number(*field(8));
  if (!pid || !number || !x || !y || !w || !h) return std::nullopt;
  DesktopWindow win;
  win.pid = *pid;
  win.app_name = std::string(*field(3));
  win.title = std::string(*field(4));
  win.frame = Rect{*x, *y, *w, *h};
  win.is_focused = word_a(*field(9));
  win.is_minimized = field(10) ? word_a(*field(10)) : false;
  std::optional<std::uint64_t> extra;
  if (auto f = field(11)) {
    if (auto v = parse_unsigned(*f); v && *v <= 0xFFFFFFFFull) extra = v;
  }
  win.is_on_screen = word_b(field(12));
  win.is_app_hidden = word_b(field(13));
  if (auto known = word_b(field(14))) {
    win.is_minimized_known = *known;
  } else {
    win.is_minimized_known = word_b(field(10)).has_value();
  }
  const std::string plain = std::to_string(*pid) + ":" + std::to_string(*number);
  if (extra && *extra != 0) {
    win.window_id = std::to_string(*pid) + ":cg:" + std::to_string(*extra);
    win.legacy_window_id = plain;
    auto role = field(15);
    if (role && (*role == "AXStandardWindow" || *role == "AXDialog")) {
      win.is_auxiliary = false;
    } else if (!role || role->empty() || *role == "AXUnknown") {
      win.is_auxiliary = *w < 320 && *h < 200 && base::text::trim_white_space(win.title).empty();
    } else {
      win.is_auxiliary = true;
    }
  } else {
    win.window_id = plain;
  }
  win.is_main = field(16) ? word_a(*field(16)) : false;
  win.screen_id = screen_holding(screens, *x + *w * 0.5, *y + *h * 0.5);
  return win;
}

std::expected<std::vector<DesktopWindow>, std::string> list_desktop_windows(platform::desktop::Desktop& desktop) {
  auto screens = current_screens(desktop);
  auto listing = desktop_window_capture_windows::window_listing(desktop);
  if (!listing) return std::unexpected(listing.error());
  return desktop_native::foreign_windows(*listing, screens);
}

nlohmann::ordered_json serialize_screen(const DesktopScreen& s) {
  auto rect = [](const Rect& r) {
    return nlohmann::ordered_json{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
  };
  return nlohmann::ordered_json{{"id", s.id},
                                {"screen_id", s.screen_id},
                                {"name", s.name},
                                {"is_primary", s.is_primary},
                                {"position_label", s.position_label},
                                {"horizontal_position", s.horizontal_position},
                                {"vertical_position", s.vertical_position},
                                {"ordinal_from_left", s.ordinal_from_left},
                                {"ordinal_from_top", s.ordinal_from_top},
                                {"scale_factor", s.scale_factor},
                                {"units", s.units},
                                {"frame", rect(s.frame)},
                                {"work_area", rect(s.work_area)}};
}

nlohmann::ordered_json serialize_window(const DesktopWindow& w) {
  auto opt = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
  nlohmann::ordered_json out;
  out["window_id"] = w.window_id;
  if (w.legacy_window_id) out["legacy_window_id"] = *w.legacy_window_id;
  out["pid"] = w.pid;
  out["app_name"] = w.app_name;
  out["title"] = w.title;
  out["screen_id"] = opt(w.screen_id);
  out["frame"] = nlohmann::ordered_json{{"x", w.frame.x}, {"y", w.frame.y}, {"width", w.frame.width}, {"height", w.frame.height}};
  out["is_focused"] = w.is_focused;
  out["is_minimized"] = w.is_minimized;
  out["is_minimized_known"] = w.is_minimized_known;
  out["is_on_screen"] = opt(w.is_on_screen);
  out["is_app_hidden"] = opt(w.is_app_hidden);
  if (w.is_auxiliary) out["is_auxiliary"] = true;
  if (w.is_main) out["is_main"] = true;
  if (w.on_other_space) out["on_other_space"] = true;
  return out;
}

}  // namespace app_lib::companion_core::desktop_snapshot
