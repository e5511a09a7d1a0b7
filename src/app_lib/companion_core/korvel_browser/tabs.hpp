#pragma once
// The browser's tabs as the extension lists them, the agent's view of that list (tab numbers,
// window numbers, ids, marks), and the short tab lines that tell an agent run which tabs are
// open; clean_agent_text, the one cleaner of page texts shown to agents.
//
// Thread contract: the functions keep no state; agent_tab_entries reads the tab notices and tab
// ids under their own locks, one lookup at a time.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"

namespace app_lib::companion_core::korvel_browser::hub {
class BrowserHub;
}

namespace app_lib::companion_core::korvel_browser::tabs {

inline constexpr std::string_view kNoTabList = "the browser sent no tab list";

struct Shown {
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Shown&, const Shown&) = default;
};

struct TabRecord {
  std::int64_t id = 0;
  std::string title;
  std::string url;
  bool active = false;
  bool loading = false;
  bool popup = false;
  std::int64_t window = 0;
  bool picked = false;
  std::optional<Shown> shown;
  bool user_tab = false;
};

// Control characters become spaces, angle brackets and invisible direction marks are dropped;
// at most `max_chars` characters are written.
std::string clean_agent_text(std::string_view text, std::size_t max_chars);
// The host of an http(s) address without trailing dots; none otherwise.
std::optional<std::string> url_host(std::string_view url);

std::expected<std::vector<TabRecord>, std::string> parse_tab_list(const nlohmann::json& reply);
std::optional<std::vector<std::size_t>> window_numbers(const std::vector<TabRecord>& tabs);
nlohmann::json agent_tab_entries(const std::optional<std::string>& owner_key, const std::vector<TabRecord>& tabs);
nlohmann::json tab_list_answer(const std::optional<std::string>& owner_key, const std::vector<TabRecord>& tabs);
std::optional<std::string> tab_lines(const std::vector<TabRecord>& tabs);

// The list with the user's tabs, and without them, on an operation's context.
boost::asio::awaitable<std::expected<std::vector<TabRecord>, std::string>> read_tab_list(
    std::shared_ptr<hub::BrowserHub> hub, std::shared_ptr<OperationContext> context);
boost::asio::awaitable<std::expected<std::vector<TabRecord>, std::string>> tabs_field(
    std::shared_ptr<hub::BrowserHub> hub, std::shared_ptr<OperationContext> context);

// The open-tabs section in front of a run's prompt (the prompt unchanged when no browser answers
// within 500 ms, or the run wants no browser tools).
bool tabs_wanted(const nlohmann::json& start);
boost::asio::awaitable<std::string> describe_open_tabs(std::shared_ptr<hub::BrowserHub> hub, std::string prompt,
                                                       nlohmann::json start, bool korvel_lane);

}  // namespace app_lib::companion_core::korvel_browser::tabs
