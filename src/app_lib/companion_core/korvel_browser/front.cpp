#include "app_lib/companion_core/korvel_browser/front.hpp"

#include <deque>
#include <mutex>

#include "app_lib/companion_core/korvel_browser/requests.hpp"
#include "app_lib/companion_core/korvel_browser/tab_ids.hpp"
#include "app_lib/companion_core/korvel_browser/tab_notices.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "base/async/runtime.hpp"
#include "base/text/utf8.hpp"

namespace app_lib::companion_core::korvel_browser::front {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct FrontNotes {
  std::mutex mutex;
  std::deque<std::pair<std::string, std::int64_t>> notes;  // newest first
};

FrontNotes& front_notes() {
  static FrontNotes n;
  return n;
}

std::optional<std::int64_t> exact_tab(const json& value) {
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

bool input_seen_within(platform::desktop::Desktop& desktop, std::chrono::milliseconds window) {
  const auto activity = desktop.input_activity();
  return activity.since_user_input && *activity.since_user_input < window;
}

std::expected<void, std::string> raise_browser_window(platform::desktop::Desktop& desktop, std::uint32_t pid,
                                                      std::string_view title_hint) {
  auto windows = windows_desktop_windows::list_windows(desktop);
  if (!windows) return std::unexpected(windows.error());
  const std::string_view hint = base::text::trim_white_space(title_hint);
  const windows_desktop_windows::ListedWindow* chosen = nullptr;
  if (!hint.empty())
    for (const auto& w : *windows)
      if (w.pid == pid && std::string_view(w.title).starts_with(hint)) {
        chosen = &w;
        break;
      }
  if (!chosen)
    for (const auto& w : *windows)
      if (w.pid == pid) {
        chosen = &w;
        break;
      }
  if (!chosen) return std::unexpected(std::string(kNoWindow));
  if (chosen->is_foreground) return {};
  if (!windows_desktop_control::wait_until_foreground(desktop, chosen->hwnd)) return std::unexpected(std::string(kFocusHeld));
  return {};
}

boost::asio::awaitable<void> bring_browser_forward(std::shared_ptr<hub::BrowserHub> hub,
                                                   std::shared_ptr<platform::desktop::Desktop> desktop,
                                                   std::optional<std::int64_t> tab,
                                                   std::shared_ptr<OperationContext> context, std::string title_hint,
                                                   json& answer) {
  auto fail = [&answer](std::string text) {
    answer["in_front"] = false;
    answer["not_in_front"] = std::move(text);
  };
  if (!desktop) {
    fail(std::string(kNoWindow));
    co_return;
  }
  // Wait while the user is at the keyboard or mouse: at most 20 pauses of 150 ms.
  for (int pauses = 0; input_seen_within(*desktop, 1s); ++pauses) {
    if (pauses >= 20) {
      fail(std::string(kUserBusy));
      co_return;
    }
    auto pausing = requests::sleep_within_deadline(150ms, context);
    co_await std::move(pausing);
  }
  if (tab) {
    auto activating = requests::send_with_deadline(hub, "activate_tab", json{{"id", *tab}}, context);
    auto activated = co_await std::move(activating);
    if (!activated) {
      fail(activated.error());
      co_return;
    }
  }
  json params = {{"focused", true}};
  if (tab) params["tab_id"] = *tab;
  auto focusing = requests::send_with_deadline(hub, "window", std::move(params), context);
  auto focused = co_await std::move(focusing);
  if (!focused) {
    fail(focused.error());
    co_return;
  }
  std::expected<void, std::string> raised;
  try {
    const std::uint32_t pid = context->browser_pid;
    auto raising = base::async::run_blocking([desktop, pid, title_hint] { return raise_browser_window(*desktop, pid, title_hint); });
    raised = co_await std::move(raising);
  } catch (const std::exception& e) {
    raised = std::unexpected(std::string("bringing the browser forward failed: ") + e.what());
  }
  if (!raised) {
    fail(raised.error());
    co_return;
  }
  answer["in_front"] = true;
  if (context->owner_key) {
    if (tab) {
      note_front_tab(context->owner_key, true, *tab);
    } else {
      auto [found, noted] = tab_notices::noted_tab_for_viewer(context->owner_key);
      note_front_tab(context->owner_key, found, noted);
    }
  }
}

void note_front_tab(const std::optional<std::string>& owner_key, bool found, std::int64_t tab) {
  if (!owner_key || !found) return;
  FrontNotes& n = front_notes();
  std::lock_guard lock(n.mutex);
  std::erase_if(n.notes, [&](const auto& note) { return note.first == *owner_key; });
  n.notes.emplace_front(*owner_key, tab);
  while (n.notes.size() > kMaxFrontNotes) n.notes.pop_back();
}

bool front_tab_is(const std::optional<std::string>& owner_key, std::optional<std::int64_t> tab) {
  if (!owner_key || !tab) return false;
  FrontNotes& n = front_notes();
  std::lock_guard lock(n.mutex);
  for (const auto& [owner, noted] : n.notes)
    if (owner == *owner_key) return noted == *tab;
  return false;
}

void clear_front_notes() {
  FrontNotes& n = front_notes();
  std::lock_guard lock(n.mutex);
  n.notes.clear();
}

boost::asio::awaitable<std::expected<void, std::string>> take_users_tab(std::shared_ptr<hub::BrowserHub> hub,
                                                                        std::shared_ptr<OperationContext> context,
                                                                        std::int64_t tab) {
  auto asking = requests::send_with_deadline(hub, "take_users_tab", json{{"tab_id", tab}}, context);
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  std::optional<std::int64_t> named;
  if (reply->is_object())
    if (auto it = reply->find("tab_id"); it != reply->end()) named = exact_tab(*it);
  if (named != tab) co_return std::unexpected(std::string(kTabUnavailable));
  if (context->owner_key) tab_ids::mark_taken_over(*context->owner_key, tab);
  co_return std::expected<void, std::string>{};
}

}  // namespace app_lib::companion_core::korvel_browser::front
