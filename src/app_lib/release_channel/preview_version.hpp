#pragma once
// The Preview versions published on the update server, the user's choice to stay on one of them
// (the pin), and the update check of the running channel that honours it.
//
// The update server's base address is the setting KORVEL_UPDATE_SERVER (an https address, or http
// on the loopback host, ending with "/"), else the service's own.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_lib/desktop_update/desktop_update.hpp"
#include "app_lib/lib/preview_versions.hpp"
#include "app_lib/release_channel/release_channel.hpp"
#include "app_lib/release_channel/version.hpp"

namespace shell {
class App;
}

namespace app_lib::release_channel::preview_version {

inline constexpr std::string_view kDefaultUpdateServer = "https://updates.korvel.ai/";
inline constexpr std::size_t kMaxDocumentBytes = 262'144;
inline constexpr std::string_view kPlatformSegment = "linux/";

inline constexpr std::string_view kNonePublished = "No Preview versions are published yet.";
inline constexpr std::string_view kTooLarge = "The version list is too large.";
inline constexpr std::string_view kOnlyPreviewLists = "Only Preview lists its versions.";
inline constexpr std::string_view kOnlyPreviewPins = "Only Preview can stay on a version.";
inline constexpr std::string_view kCannotInstall = "That version can't be installed. Korvel follows the latest Preview.";
inline constexpr std::string_view kNoSelfUpdate = "This Korvel build does not update itself.";

std::string update_server();
std::string versions_url(bool platform);
std::string manifest_url(Channel channel, bool platform);

// Entries whose version reads, none below `lower_bound`, newest first (stable).
std::vector<lib::PreviewVersion> order_versions(std::vector<lib::PreviewVersion> list,
                                                std::optional<Version> lower_bound);

// The published list, ordered, none older than the production release.
boost::asio::awaitable<std::expected<std::vector<lib::PreviewVersion>, std::string>> list_preview_versions(
    bool platform);

// Removes the pin (a failed save is logged) and forgets any prepared update.
void clear_pin(shell::App& app);

// The commands.
boost::asio::awaitable<std::expected<lib::PreviewVersionList, std::string>> preview_versions(shell::App app);
boost::asio::awaitable<std::expected<void, std::string>> preview_version_pin(shell::App app,
                                                                              std::optional<std::string> version);
// The same for a given channel.
boost::asio::awaitable<std::expected<void, std::string>> pin_version(shell::App app, Channel channel,
                                                                      std::optional<std::string> version);

// The update check of `channel` with the pin (when one is given).
boost::asio::awaitable<std::expected<std::optional<desktop_update::Update>, std::string>> check_update(
    shell::App app, Channel channel, std::optional<std::string> pin, bool platform);
// The same for the running channel and its pin.
boost::asio::awaitable<std::expected<std::optional<desktop_update::Update>, std::string>> check_channel_update(
    shell::App app, bool platform);

}  // namespace app_lib::release_channel::preview_version
