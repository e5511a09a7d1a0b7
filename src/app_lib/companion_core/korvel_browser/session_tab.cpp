#include "app_lib/companion_core/korvel_browser/session_tab.hpp"

#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "app_lib/companion_core/korvel_browser/front.hpp"
#include "app_lib/companion_core/korvel_browser/operations.hpp"
#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"

namespace app_lib::companion_core::korvel_browser::session_tab {

namespace {

using boost::asio::awaitable;
using nlohmann::json;

struct PickedTabs {
  std::mutex mutex;
  std::deque<std::pair<std::string, std::int64_t>> entries;  // newest first, one per owner key
};

PickedTabs& picked_tabs() {
  static PickedTabs p;
  return p;
}

std::optional<std::size_t> tab_number(const std::vector<tabs::TabRecord>& list, std::int64_t tab) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].id == tab) return i + 1;
  return std::nullopt;
}

}  // namespace

std::pair<bool, std::int64_t> take_picked_tab(const std::optional<std::string>& owner_key,
                                              std::optional<std::int64_t> user_picked) {
  if (!owner_key) return {false, 0};
  PickedTabs& q = picked_tabs();
  std::lock_guard lock(q.mutex);
  bool mine = false;
  if (user_picked) {
    // A pick of another agent's session tab on this connection is kept for that agent.
    if (auto other = tab_notices::other_owner_of_tab(*owner_key, *user_picked)) {
      std::erase_if(q.entries, [&](const auto& e) { return e.first == *other; });
      q.entries.emplace_front(*other, *user_picked);
      while (q.entries.size() > kMaxPicks) q.entries.pop_back();
    } else {
      mine = true;
    }
  }
  std::optional<std::int64_t> queued;
  auto it = std::find_if(q.entries.begin(), q.entries.end(), [&](const auto& e) { return e.first == *owner_key; });
  if (it != q.entries.end()) {
    queued = it->second;
    q.entries.erase(it);
  }
  if (mine) return {true, *user_picked};
  if (queued) return {true, *queued};
  return {false, 0};
}

std::string moved_tab_notice(std::int64_t moved, std::pair<bool, std::int64_t> session,
                             const std::vector<tabs::TabRecord>& list) {
  const auto number = tab_number(list, moved);
  return fmt::format("{} {}{}.", session.first && session.second == moved ? "Your tab" : "A tab",
                     "was hidden in the Korvel browser window the user is in, so it was moved to another Korvel browser "
                     "window to be shown there; what the user sees stayed as it was. Tab numbers changed with it",
                     number ? fmt::format(": it is tab {} now", *number) : std::string());
}

awaitable<json> user_change_notes(std::shared_ptr<hub::BrowserHub> hub, const std::optional<std::string>& owner_key,
                                  std::optional<std::int64_t> user_picked, const std::vector<std::int64_t>& moved,
                                  std::shared_ptr<OperationContext> context) {
  const auto [picked, tab] = take_picked_tab(owner_key, user_picked);
  json notes = json::object();
  if (!picked && moved.empty()) co_return notes;
  const auto session = tab_notices::noted_tab_for_viewer(owner_key);
  auto listing = tabs::tabs_field(hub, context);
  auto read = co_await std::move(listing);
  const std::vector<tabs::TabRecord> list = read ? std::move(*read) : std::vector<tabs::TabRecord>{};
  if (picked) {
    std::string text = session.first && session.second == tab
                           ? "While you worked, the user brought your tab forward in the Korvel browser"
                           : "While you worked, the user brought another tab forward in the Korvel browser";
    if (auto number = tab_number(list, tab)) text += fmt::format(" (tab {})", *number);
    text += "; you stay in your own tab. If they are using the browser, tell them in a few words that you are working "
            "in it and ask them to leave it to you until you are done.";
    notes["user_picked"] = std::move(text);
  }
  if (!moved.empty()) {
    std::string text;
    for (std::size_t i = 0; i < moved.size(); ++i) {
      if (i) text += ' ';
      text += moved_tab_notice(moved[i], session, list);
    }
    notes["tab_moved"] = std::move(text);
  }
  co_return notes;
}

awaitable<TaskResult> run_in_session_tab(std::shared_ptr<hub::BrowserHub> hub, const WindowOperation& dispatch,
                                         std::string action, json params, std::shared_ptr<OperationContext> context,
                                         std::optional<TabTarget> tab, bool take_over) {
  if (tab) {
    if (take_over) {
      auto taking = front::take_users_tab(hub, context, tab->tab);
      auto taken = co_await std::move(taking);
      if (!taken)
        co_return std::unexpected(
            TaskError{TaskError::Kind::final, operations::rewrite_failure(context->owner_key, taken.error())});
    }
    operations::remember_session_tab(context->owner_key, tab->tab, tab->title, tab->url);
  }
  auto running = dispatch(std::move(action), context, std::move(params));
  auto result = co_await std::move(running);

  TabState state;
  {
    std::lock_guard lock(context->tab_mutex);
    state = std::exchange(context->tab_state, TabState{});
  }
  auto noting = user_change_notes(hub, context->owner_key, state.user_picked, state.moved_to_window, context);
  json notes = co_await std::move(noting);

  if (result) {
    if (result->is_object())
      for (auto& [key, value] : notes.items()) (*result)[key] = value;
    co_return std::move(*result);
  }
  std::string text = std::move(result.error());
  if (!notes.empty()) {
    std::string joined;
    for (auto& [key, value] : notes.items()) {
      if (!joined.empty()) joined += ' ';
      joined += value.get<std::string>();
    }
    text += "\n" + joined;
  }
  co_return std::unexpected(TaskError{TaskError::Kind::final, std::move(text)});
}

awaitable<TaskResult> SessionTabRunner::run_in_session_tab(std::string action, json params,
                                                           std::shared_ptr<OperationContext> context,
                                                           std::optional<TabTarget> tab, bool take_over) {
  if (!context->hub) context->hub = hub_;
  auto hub = context->hub;
  auto running = session_tab::run_in_session_tab(std::move(hub), dispatch_, std::move(action), std::move(params),
                                                 std::move(context), std::move(tab), take_over);
  co_return co_await std::move(running);
}

void clear_picked_tabs() {
  PickedTabs& q = picked_tabs();
  std::lock_guard lock(q.mutex);
  q.entries.clear();
}

}  // namespace app_lib::companion_core::korvel_browser::session_tab
