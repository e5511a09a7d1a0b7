#include "app_lib/companion_core/desktop_semantics_shaping.hpp"

#include <algorithm>
#include <cmath>
#include <deque>

#include "base/text/utf8.hpp"

namespace app_lib::companion_core::desktop_semantics_shaping {

std::uint8_t action_bits(const std::vector<std::string>& actions) {
  std::uint8_t bits = 0;
  for (const auto& a : actions) {
    if (a == "invoke") bits |= 1;
    else if (a == "toggle") bits |= 2;
    else if (a == "select") bits |= 4;
    else if (a == "expand") bits |= 8;
    else if (a == "setvalue") bits |= 16;
    else if (a == "scroll") bits |= 32;
  }
  return bits;
}

void unwrap_same_boxes(const std::vector<UnwrapBox>& boxes, std::vector<bool>& keep, const Links& parents,
                       const std::vector<bool>& state_carrier) {
  const std::size_t n = boxes.size();
  auto kept_ancestor = [&](std::size_t c) -> std::optional<std::size_t> {
    auto p = parents[c];
    for (std::size_t steps = 0; p && steps < n; ++steps) {
      if (keep[*p]) return p;
      p = parents[*p];
    }
    return std::nullopt;
  };
  auto same_box = [&](const UnwrapBox& a, const UnwrapBox& c) {
    return a.has_bounds && c.has_bounds && std::fabs(a.x - c.x) <= 2 && std::fabs(a.y - c.y) <= 2 &&
           std::fabs((a.x + a.width) - (c.x + c.width)) <= 2 && std::fabs((a.y + a.height) - (c.y + c.height)) <= 2;
  };
  bool removed = true;
  while (removed) {
    removed = false;
    std::vector<std::size_t> count(n, 0), last(n, 0);
    std::vector<std::optional<std::size_t>> ancestor(n);
    for (std::size_t c = 0; c < n; ++c) {
      if (!keep[c]) continue;
      ancestor[c] = kept_ancestor(c);
      if (ancestor[c]) {
        ++count[*ancestor[c]];
        last[*ancestor[c]] = c;
      }
    }
    for (std::size_t c = 0; c < n; ++c) {
      if (!keep[c] || !ancestor[c]) continue;
      const std::size_t a = *ancestor[c];
      if (!keep[a] || count[a] != 1 || last[a] != c || !same_box(boxes[a], boxes[c])) continue;
      const auto ab = boxes[a].action_bits & ~32, cb = boxes[c].action_bits & ~32;
      bool child_goes;
      if (cb && !ab) child_goes = false;
      else if (ab && !cb) child_goes = true;
      else if (boxes[a].text_input == boxes[c].text_input) child_goes = boxes[a].has_name || !boxes[c].has_name;
      else child_goes = boxes[a].text_input;
      const std::size_t go = child_goes ? c : a, stay = child_goes ? a : c;
      const auto& g = boxes[go];
      const auto& s = boxes[stay];
      if (!parents[go]) continue;
      if (g.has_name && !s.has_name) continue;
      if (g.secret || state_carrier[go]) continue;
      if ((g.action_bits & ~s.action_bits) != 0) continue;
      if (g.on_screen && !s.on_screen) continue;
      keep[go] = false;
      removed = true;
    }
  }
}

std::vector<bool> entry_field_ancestors(const Links& parents, const std::vector<std::string>& roles,
                                        const std::vector<bool>& keep, const std::vector<bool>& operable) {
  std::vector<bool> marked(parents.size(), false);
  static const char* kEntries[] = {"edit", "combobox", "axtextarea", "axcombobox", "axtextfield", "axpopupbutton"};
  for (std::size_t i = parents.size(); i-- > 0;) {
    std::string lower = roles[i];
    for (auto& ch : lower) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    const bool entry = keep[i] && operable[i] && std::ranges::any_of(kEntries, [&](const char* r) { return lower == r; });
    if ((entry || marked[i]) && parents[i]) marked[*parents[i]] = true;
  }
  return marked;
}

std::vector<bool> subtree_starts(const std::vector<bool>& flags, const Links& parents, std::size_t begin, std::size_t end) {
  std::vector<bool> out;
  for (std::size_t i = begin; i < end; ++i) out.push_back(flags[i] && !(parents[i] && flags[*parents[i]]));
  return out;
}

std::vector<std::vector<std::size_t>> children_by_parent(const Links& parents, std::size_t count) {
  std::vector<std::vector<std::size_t>> out(count);
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if (parents[i] && *parents[i] < count) out[*parents[i]].push_back(i);
  }
  return out;
}

bool summarised_by_names(std::string_view role) {
  std::string lower(role);
  for (auto& ch : lower) ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  static const char* kWords[] = {"row", "cell", "text", "image", "axrow", "axcell", "tabitem", "aximage", "listitem",
                                 "treeitem", "dataitem", "griditem", "document", "axtextarea", "axstatictext"};
  return std::ranges::none_of(kWords, [&](const char* r) { return lower == r; });
}

std::string clip_chars(std::string_view text, std::size_t n) {
  if (base::text::char_count(text) <= n) return std::string(text);
  return std::string(base::text::first_chars(text, n)) + "…";
}

namespace {
std::optional<std::string> text_of(const DisplayTexts& t, std::size_t p) {
  const auto& v = p < t.titles.size() && t.titles[p] ? t.titles[p] : (p < t.labels.size() ? t.labels[p] : std::nullopt);
  if (!v) return std::nullopt;
  auto trimmed = base::text::trim_white_space(*v);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}
}  // namespace

std::vector<std::string> omitted_names(const RepeatGroup& group, const DisplayTexts& texts) {
  std::vector<std::string> out;
  if (!summarised_by_names(group.role)) return out;
  for (std::size_t i = 0; i < group.omitted.size() && i < 20; ++i) {
    if (auto t = text_of(texts, group.omitted[i])) out.push_back(clip_chars(*t, 40));
  }
  return out;
}

std::vector<std::string> omitted_first_words(const RepeatGroup& group, const std::vector<std::vector<std::size_t>>& children,
                                             const DisplayTexts& texts) {
  std::vector<std::string> out;
  if (summarised_by_names(group.role)) return out;
  for (std::size_t i = 0; i < group.omitted.size() && i < 20; ++i) {
    std::vector<std::string> parts;
    std::size_t taken = 0;
    std::deque<std::size_t> queue{group.omitted[i]};
    while (!queue.empty() && taken < 5) {
      const auto p = queue.front();
      queue.pop_front();
      if (p < children.size()) queue.insert(queue.end(), children[p].begin(), children[p].end());
      auto t = text_of(texts, p);
      if (!t) continue;
      std::string part;
      std::size_t pos = 0;
      std::string word;
      auto flush = [&] {
        if (word.empty() || taken >= 5) return;
        part += (part.empty() ? "" : " ") + word;
        ++taken;
        word.clear();
      };
      while (pos < t->size()) {
        const std::size_t start = pos;
        const char32_t c = base::text::next_code_point(*t, pos);
        if (base::text::is_white_space(c)) {
          flush();
          word.clear();
        } else {
          word.append(t->substr(start, pos - start));
        }
      }
      flush();
      if (!part.empty()) parts.push_back(std::move(part));
    }
    std::string joined;
    for (const auto& part : parts) joined += (joined.empty() ? "" : " · ") + part;
    if (!joined.empty()) out.push_back(clip_chars(joined, 60));
  }
  return out;
}

}  // namespace app_lib::companion_core::desktop_semantics_shaping
