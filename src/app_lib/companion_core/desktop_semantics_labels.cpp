#include "app_lib/companion_core/desktop_semantics_labels.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_semantic_search.hpp"
#include "app_lib/companion_core/desktop_semantics_shaping.hpp"
#include "app_lib/companion_core/desktop_semantics_uia.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_semantics_labels {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool blank(const std::optional<std::string>& text) { return !text || base::text::trim_white_space(*text).empty(); }

bool usable_box(const LabelCandidate& c) {
  return c.bounds_usable && std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.width) && std::isfinite(c.height) &&
         c.width > 0 && c.height > 0;
}

bool is_toggle_role(std::string_view role) {
  const auto r = ascii_lower(role);
  return r == "checkbox" || r == "axcheckbox" || r == "radiobutton" || r == "axradiobutton";
}

// Up to three ancestors along the listed-ancestor links.
std::vector<std::size_t> ancestors_of(std::size_t i, const Links& links) {
  std::vector<std::size_t> out;
  auto p = i < links.size() ? links[i] : std::nullopt;
  while (p && out.size() < 3) {
    out.push_back(*p);
    p = *p < links.size() ? links[*p] : std::nullopt;
  }
  return out;
}

enum class Kind { side = 0, above = 1 };
struct Pair {
  double gap = 0;
  Kind kind = Kind::side;
  std::size_t control = 0, text = 0;
};

std::optional<Pair> place(const LabelCandidate& c, const LabelCandidate& t) {
  auto dim = [](double v) { return v < 0 ? 0.0 : v; };
  const double cl = c.x, ct = c.y, cr = c.x + dim(c.width), cb = c.y + dim(c.height);
  const double tl = t.x, tt = t.y, tr = t.x + dim(t.width), tb = t.y + dim(t.height);
  const double twice = 2 * dim(t.height);
  const double tol = std::isnan(twice) ? dim(c.height) : std::min(dim(c.height), twice);
  const bool overlap_v = tb > ct && cb > tt;
  if (is_toggle_role(c.role)) {
    if (overlap_v && tl >= cr && tl - cr <= 2 * tol) return Pair{tl - cr, Kind::side};
    return std::nullopt;
  }
  if (overlap_v && cl >= tr && cl - tr <= 2 * tol) return Pair{cl - tr, Kind::side};
  if (cr > tl && tr > cl && std::fabs(cl - tl) <= tol && ct >= tb && ct - tb <= tol) return Pair{ct - tb, Kind::above};
  return std::nullopt;
}

}  // namespace

std::vector<LabelCandidate> label_candidates(const std::vector<windows_ui_tree::UiTreeNode>& rows,
                                             const std::vector<std::optional<std::string>>& titles,
                                             const std::vector<bool>& listed, const Links& ancestors, bool minimized) {
  std::vector<LabelCandidate> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& n = rows[i];
    auto& c = out[i];
    c.ancestor = i < ancestors.size() ? ancestors[i] : std::nullopt;
    c.listed = i < listed.size() && listed[i];
    c.secure = desktop_semantics_uia::is_secret_node(n);
    const auto bits = desktop_semantics_shaping::action_bits(n.actions);
    c.stateful = (bits & (2 | 4 | 8 | 16)) != 0;
    c.actionable = bits != 0;
    c.bounds_usable = !minimized && !n.offscreen && n.bounds && n.bounds->width > 0 && n.bounds->height > 0;
    if (c.bounds_usable) {
      c.x = n.bounds->x;
      c.y = n.bounds->y;
      c.width = n.bounds->width;
      c.height = n.bounds->height;
    }
    c.role = n.control_type;
    c.title = i < titles.size() ? titles[i] : std::nullopt;
  }
  return out;
}

bool is_form_control_role(std::string_view role) { return desktop_semantic_search::is_input_control_role(role); }

bool needs_label(const LabelCandidate& c) {
  return c.listed && !c.secure && c.stateful && is_form_control_role(c.role) && blank(c.title) && usable_box(c);
}

bool is_label_text(const LabelCandidate& c) {
  static constexpr std::string_view kTexts[] = {"text", "label", "axlabel", "statictext", "axstatictext"};
  const auto r = ascii_lower(c.role);
  return c.listed && !c.actionable && std::ranges::find(kTexts, r) != std::end(kTexts) && !blank(c.title) && usable_box(c);
}

std::vector<std::optional<std::string>> pair_labels(const std::vector<LabelCandidate>& candidates, const Links& ancestors) {
  std::vector<std::optional<std::string>> labels(candidates.size());
  std::vector<std::size_t> controls, texts;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (needs_label(candidates[i])) controls.push_back(i);
    if (is_label_text(candidates[i])) texts.push_back(i);
  }
  if (controls.empty()) return labels;
  std::vector<Pair> pairs;
  for (auto c : controls) {
    const auto mine = ancestors_of(c, ancestors);
    if (mine.empty()) continue;
    for (auto t : texts) {
      if (t == c) continue;
      auto p = place(candidates[c], candidates[t]);
      if (!p) continue;
      const auto theirs = ancestors_of(t, ancestors);
      if (std::ranges::none_of(mine, [&](std::size_t a) { return std::ranges::find(theirs, a) != theirs.end(); })) continue;
      p->control = c;
      p->text = t;
      pairs.push_back(*p);
    }
  }
  std::ranges::stable_sort(pairs, [](const Pair& a, const Pair& b) {
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.gap != b.gap) return a.gap < b.gap;
    if (a.control != b.control) return a.control < b.control;
    return a.text < b.text;
  });
  std::vector<bool> lent(candidates.size(), false);
  for (const auto& p : pairs) {
    if (labels[p.control] || lent[p.text]) continue;
    labels[p.control] = std::string(base::text::trim_white_space(*candidates[p.text].title));
    lent[p.text] = true;
  }
  return labels;
}

std::optional<ElementSummary> element_summary(const base::json::Value& element, const char* key) {
  using desktop_semantic_search::json_string;
  if (!element.is_object()) return std::nullopt;
  auto id = json_string(element, "id");
  auto text = json_string(element, key);
  if (!id || !text) return std::nullopt;
  std::string joined;
  std::string word;
  std::size_t pos = 0;
  auto flush = [&] {
    if (word.empty()) return;
    if (!joined.empty()) joined += ' ';
    joined += word;
    word.clear();
  };
  while (pos < text->size()) {
    const std::size_t start = pos;
    if (base::text::is_white_space(base::text::next_code_point(*text, pos))) {
      flush();
    } else {
      word.append(*text, start, pos - start);
    }
  }
  flush();
  if (base::text::char_count(joined) > 60) joined = std::string(base::text::first_chars(joined, 60)) + "...";
  return ElementSummary{*id, json_string(element, "role").value_or(""), std::move(joined)};
}

}  // namespace app_lib::companion_core::desktop_semantics_labels
