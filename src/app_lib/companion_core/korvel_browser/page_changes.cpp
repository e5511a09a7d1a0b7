#include "app_lib/companion_core/korvel_browser/page_changes.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>

#include "app_lib/companion_core/korvel_browser/tabs.hpp"

namespace app_lib::companion_core::korvel_browser::page_changes {

namespace {

using nlohmann::json;
using page_view::PageView;
using page_view::Row;

struct Entry {
  PageView view;
  std::string viewer;
  std::int64_t tab = 0;
};

struct Memory {
  std::mutex mutex;
  std::deque<Entry> entries;  // newest first
};

Memory& memory() {
  static Memory m;
  return m;
}

bool same_mark(const json& a, const json& b, const char* key) {
  auto ia = a.find(key);
  auto ib = b.find(key);
  const bool in_a = ia != a.end(), in_b = ib != b.end();
  if (!in_a && !in_b) return true;
  if (in_a != in_b) return false;
  return *ia == *ib;
}

void remember_locked(Memory& m, const std::string& viewer, std::int64_t tab, const PageView& view) {
  std::erase_if(m.entries, [&](const Entry& e) { return e.viewer == viewer && e.tab == tab && e.view.url == view.url; });
  m.entries.push_front(Entry{view, viewer, tab});
  while (m.entries.size() > kMaxViews) m.entries.pop_back();
}

}  // namespace

std::optional<json> diff_page_views(const PageView& earlier, const PageView& later,
                                    const std::unordered_set<std::uint64_t>& quiet) {
  // Rows of one id pair up in page order, so a view that repeats an id still equals itself.
  std::unordered_map<std::uint64_t, std::vector<const Row*>> by_id;
  by_id.reserve(earlier.rows.size());
  for (auto row = earlier.rows.rbegin(); row != earlier.rows.rend(); ++row) by_id[row->id].push_back(&*row);
  std::size_t left = earlier.rows.size();

  json added = json::array(), changed = json::array();
  for (const Row& row : later.rows) {
    auto it = by_id.find(row.id);
    if (it == by_id.end() || it->second.empty()) {
      added.push_back(page_view::row_to_element(row, false));
      continue;
    }
    const Row* before = it->second.back();
    it->second.pop_back();
    --left;
    if (before->fields == row.fields) continue;
    if (!quiet.empty() && quiet.contains(row.id) && same_mark(before->fields, row.fields, "invalid") &&
        same_mark(before->fields, row.fields, "enabled") && same_mark(before->fields, row.fields, "expanded"))
      continue;
    changed.push_back(page_view::row_to_element(row, false));
  }
  if (added.size() + changed.size() > kMaxChangedRows) return std::nullopt;

  json record = json::object();
  if (!added.empty()) record["added"] = std::move(added);
  if (!changed.empty()) record["changed"] = std::move(changed);
  if (left != 0) record["removed"] = left;
  auto before_media = page_view::media_lines(earlier.media, false).value_or(std::vector<std::string>{});
  auto after_media = page_view::media_lines(later.media, false).value_or(std::vector<std::string>{});
  if (before_media != after_media) record["media"] = page_view::media_lines(later.media, true).value_or(std::vector<std::string>{});
  json alerts = json::array();
  for (const auto& alert : later.alerts)
    if (std::find(earlier.alerts.begin(), earlier.alerts.end(), alert) == earlier.alerts.end()) alerts.push_back(alert);
  if (!alerts.empty()) record["alerts"] = std::move(alerts);
  return record;
}

void remember_view(const std::optional<std::string>& viewer, std::optional<std::int64_t> tab, const PageView& view) {
  if (!viewer || !tab) return;
  Memory& m = memory();
  std::lock_guard lock(m.mutex);
  remember_locked(m, *viewer, *tab, view);
}

bool has_remembered_view(const std::optional<std::string>& viewer, std::optional<std::int64_t> tab,
                         const std::string& url) {
  if (!viewer || !tab) return false;
  Memory& m = memory();
  std::lock_guard lock(m.mutex);
  for (const Entry& e : m.entries)
    if (e.viewer == *viewer && e.tab == *tab && e.view.url == url) return true;
  return false;
}

std::optional<json> since_last_view(const std::optional<std::string>& viewer, std::optional<std::int64_t> tab,
                                    const PageView& view) {
  if (!viewer || !tab) return std::nullopt;
  std::optional<json> diff;
  {
    Memory& m = memory();
    std::lock_guard lock(m.mutex);
    const Entry* found = nullptr;
    for (const Entry& e : m.entries) {
      if (e.viewer == *viewer && e.tab == *tab && e.view.url == view.url && e.view.document == view.document &&
          e.view.numbering == view.numbering) {
        found = &e;
        break;
      }
    }
    if (!found) return std::nullopt;
    diff = diff_page_views(found->view, view, {});
  }
  if (!diff) return std::nullopt;
  remember_view(viewer, tab, view);
  json out = json::object();
  out["url"] = tabs::clean_agent_text(view.url, page_view::kUrlChars);
  out["title"] = tabs::clean_agent_text(view.title, page_view::kTitleChars);
  out["since_your_last_view"] = diff->empty() ? json("nothing") : std::move(*diff);
  out["whole_page"] = "desktop_interact look what:'tree'";
  page_view::add_omission_notes(view, out);
  if (view.sign_in_form.value_or(false)) out["sign_in_form"] = true;
  return out;
}

void clear_view_memory() {
  Memory& m = memory();
  std::lock_guard lock(m.mutex);
  m.entries.clear();
}

}  // namespace app_lib::companion_core::korvel_browser::page_changes
