#pragma once
// Claude Code's own model list: the executable is started in its stream-JSON mode, asked the
// initialize control request, and the model list of its answer read. Every failure gives an
// empty list; the child's process group is ended when the probe ends.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace base::async {
class Clock;
}

namespace app_lib::companion_core::runtime_models::claude {

inline constexpr std::chrono::seconds kCatalogLimit{8};
inline constexpr std::string_view kRequestId = "korvel-model-catalog";
// Lines longer than this are not a reply; the reading ends there.
inline constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;

// The thirteen arguments after the program.
std::vector<std::string> catalog_arguments();
// The request line, without its line feed.
std::string catalog_request();

// The model list of a line that is the success reply to the request; nothing otherwise.
std::optional<std::vector<nlohmann::json>> match_catalog_reply(const nlohmann::json& line);
// The `models` array as RuntimeModel objects (ids checked, aliases merged).
std::vector<nlohmann::json> parse_catalog(const nlohmann::json& models);
// Reads output lines (as they came, without line feeds) until one is the reply.
std::optional<std::vector<nlohmann::json>> first_catalog_reply(const std::vector<std::string>& lines);

boost::asio::awaitable<std::vector<nlohmann::json>> load_catalog(std::string executable, base::async::Clock& clock);

}  // namespace app_lib::companion_core::runtime_models::claude
