#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace app_lib::companion_core::korvel_browser::tab_notices {

namespace {

struct NoticeList {
  std::mutex mutex;
  std::deque<TabNotice> notices;  // newest first
};

NoticeList& notice_list() {
  static NoticeList list;
  return list;
}

}  // namespace

void push_tab_notice(TabNotice notice) {
  NoticeList& l = notice_list();
  std::lock_guard lock(l.mutex);
  std::erase_if(l.notices, [&](const TabNotice& n) { return n.owner_key == notice.owner_key; });
  l.notices.push_front(std::move(notice));
  while (l.notices.size() > kMaxNotices) l.notices.pop_back();
}

void note_popup_tab(const std::optional<std::string>& owner_key, std::int64_t popup_tab,
                    std::optional<std::int64_t> current_tab, std::string title, std::string url) {
  if (!owner_key || !current_tab) return;
  auto opener = std::make_shared<TabNotice>(TabNotice{*owner_key, std::move(title), std::move(url), *current_tab, nullptr});
  push_tab_notice(TabNotice{*owner_key, {}, {}, popup_tab, std::move(opener)});
}

std::optional<std::int64_t> noted_opener_tab(const std::optional<std::string>& owner_key, std::optional<std::int64_t> tab) {
  if (!owner_key || !tab) return std::nullopt;
  NoticeList& l = notice_list();
  std::lock_guard lock(l.mutex);
  for (const auto& n : l.notices) {
    if (n.owner_key == *owner_key && n.tab == *tab) return n.opener ? std::optional(n.opener->tab) : std::nullopt;
  }
  return std::nullopt;
}

std::pair<bool, std::int64_t> noted_tab_for_viewer(const std::optional<std::string>& owner_key) {
  if (!owner_key) return {false, 0};
  NoticeList& l = notice_list();
  std::lock_guard lock(l.mutex);
  for (const auto& n : l.notices)
    if (n.owner_key == *owner_key) return {true, n.tab};
  return {false, 0};
}

std::optional<TabNotice> take_tab_notice(const std::optional<std::string>& owner_key) {
  if (!owner_key) return std::nullopt;
  NoticeList& l = notice_list();
  std::lock_guard lock(l.mutex);
  auto it = std::find_if(l.notices.begin(), l.notices.end(), [&](const TabNotice& n) { return n.owner_key == *owner_key; });
  if (it == l.notices.end()) return std::nullopt;
  TabNotice taken = std::move(*it);
  l.notices.erase(it);
  return taken;
}

void forget_tabs(const std::optional<std::string>& owner_key, const std::vector<std::int64_t>& closed) {
  if (!owner_key) return;
  NoticeList& l = notice_list();
  std::lock_guard lock(l.mutex);
  std::erase_if(l.notices, [&](const TabNotice& n) {
    return n.owner_key == *owner_key && std::find(closed.begin(), closed.end(), n.tab) != closed.end();
  });
}

std::optional<std::string> other_owner_of_tab(const std::string& owner_key, std::int64_t tab) {
  auto connection = [](std::string_view key) -> std::optional<std::string_view> {
    const auto at = key.rfind('@');
    if (at == std::string_view::npos) return std::nullopt;
    return key.substr(at + 1);
  };
  const auto own = connection(owner_key);
  if (!own) return std::nullopt;
  NoticeList& l = notice_list();
  std::lock_guard lock(l.mutex);
  for (const auto& n : l.notices)
    if (n.tab == tab && n.owner_key != owner_key && connection(n.owner_key) == own) return n.owner_key;
  return std::nullopt;
}

void clear_tab_notices() {
  std::lock_guard lock(notice_list().mutex);
  notice_list().notices.clear();
}

std::size_t tab_notice_count() {
  std::lock_guard lock(notice_list().mutex);
  return notice_list().notices.size();
}

}  // namespace app_lib::companion_core::korvel_browser::tab_notices
