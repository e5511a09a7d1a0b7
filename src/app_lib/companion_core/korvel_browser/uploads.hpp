#pragma once
// Files an agent puts into a page's file field: which files may leave the computer (count, sizes,
// kinds, private places: keys, credentials, password vaults, browser profiles and the program's
// own data), and handing them to the extension in numbered parts ahead of the steps.
//
// Thread contract: the checks keep no state; read_upload_file blocks (run it on the blocking
// pool); send_upload_files is one operation's task and sends one part at a time.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/browser_tasks.hpp"

namespace app_lib::companion_core::korvel_browser::hub {
class BrowserHub;
}

namespace app_lib::companion_core::korvel_browser::uploads {

inline constexpr std::size_t kMaxFiles = 20;
inline constexpr std::uint64_t kMaxFileBytes = 104'857'600;
inline constexpr std::uint64_t kMaxStepBytes = 209'715'200;
inline constexpr std::size_t kPartBytes = 614'400;

std::expected<std::vector<std::string>, std::string> prepare_upload(const std::vector<std::string>& paths);
std::expected<std::string, std::string> validate_upload_path(const std::string& path);
std::string display_path(std::string_view canonical);
bool is_private_location(std::string_view checked);
std::string mime_type_for(std::string_view path);
// Opens the checked path without following a final link and checks the file it opened once more
// (its resolved path, its place, its kind), then reads it whole.
std::expected<std::vector<std::uint8_t>, std::string> read_upload_file(const std::string& checked);
// The file records of one upload step, once every part of every file has been answered.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> send_upload_files(
    std::shared_ptr<hub::BrowserHub> hub, std::shared_ptr<OperationContext> context, std::vector<std::string> paths);

}  // namespace app_lib::companion_core::korvel_browser::uploads
