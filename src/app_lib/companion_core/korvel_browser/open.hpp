#pragma once
// The "open" operation: a web page shown to the task in its session tab, a new tab, or a tab that
// already shows the page's site (one of the user's own tabs that the extension hands over
// included), then settled, read once and answered with its page view; and the keys by which two
// addresses show the same site or page.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"
#include "app_lib/companion_core/korvel_browser/operations.hpp"
#include "app_lib/companion_core/korvel_browser/tabs.hpp"

namespace app_lib::companion_core::korvel_browser::open {

inline constexpr std::string_view kUnread = "The page opened but did not answer a read in time. Look at it (look what:'tree').";

boost::asio::awaitable<std::expected<nlohmann::json, std::string>> open_operation(
    nlohmann::json params, std::shared_ptr<OperationContext> context);

// The address's host (lower case, trailing dots and a leading "www." removed) with ":port" when
// the port is not the scheme's default; none unless it is an http(s) address with a host.
std::optional<std::string> site_key(std::string_view url);
// The path without trailing "/", then "?query" and "#fragment" when not empty.
std::optional<std::string> path_key(std::string_view url);
std::optional<std::string> page_key(std::string_view url);
bool is_site_root(std::string_view url);
bool same_page(std::string_view a, std::string_view b);

const tabs::TabRecord* find_site_tab(const std::vector<tabs::TabRecord>& list, std::string_view url,
                                     const operations::TabState& state);
bool session_tab_is_blank(const std::vector<tabs::TabRecord>& list, const operations::TabState& state);
std::optional<std::string> tab_position(const std::vector<tabs::TabRecord>& list, const operations::TabState& state);
bool is_timeout_error(std::string_view text);

}  // namespace app_lib::companion_core::korvel_browser::open
