#pragma once
// The tab each agent works in on each browser connection: one notice per owner key, newest
// first, at most 64; a pop-up's notice keeps the notice of the tab that opened it.
//
// Thread contract: every function may be called from any thread; each holds the list's mutex for
// its one call.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app_lib::companion_core::korvel_browser::tab_notices {

inline constexpr std::size_t kMaxNotices = 64;

struct TabNotice {
  std::string owner_key;
  std::string title;
  std::string url;
  std::int64_t tab = 0;
  std::shared_ptr<const TabNotice> opener;  // a pop-up's opener; an opener has none
};

// Replaces the owner key's notice and puts the new one in front.
void push_tab_notice(TabNotice notice);
// A pop-up opened from `current`: its notice, with the current tab's as its opener.
void note_popup_tab(const std::optional<std::string>& owner_key, std::int64_t popup_tab,
                    std::optional<std::int64_t> current_tab, std::string title, std::string url);
// The opener of the owner key's notice for `tab`; none when that notice has none.
std::optional<std::int64_t> noted_opener_tab(const std::optional<std::string>& owner_key, std::optional<std::int64_t> tab);
// (found, tab) of the owner key's notice.
std::pair<bool, std::int64_t> noted_tab_for_viewer(const std::optional<std::string>& owner_key);
// Removes and answers the owner key's notice.
std::optional<TabNotice> take_tab_notice(const std::optional<std::string>& owner_key);

// Removes the owner key's notice when its tab is among `closed`.
void forget_tabs(const std::optional<std::string>& owner_key, const std::vector<std::int64_t>& closed);

// The owner key of the newest notice for `tab` held by another owner key on the same browser
// connection (the text after the last "@" of both keys); none when there is none.
std::optional<std::string> other_owner_of_tab(const std::string& owner_key, std::int64_t tab);

void clear_tab_notices();  // for tests
std::size_t tab_notice_count();

}  // namespace app_lib::companion_core::korvel_browser::tab_notices
