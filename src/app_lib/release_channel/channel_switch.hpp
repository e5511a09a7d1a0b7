#pragma once
// The switch between the production and the preview channel: the storage of the channel being
// left is saved, a restore marker names the channel being entered, `release-channel.json` is
// rewritten, the other windows close and the application restarts.
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "app_lib/release_channel/release_channel.hpp"

namespace app_lib::release_channel::channel_switch {

inline constexpr std::string_view kCannotSwitch = "This Korvel build cannot switch to that channel.";

using Storage = std::map<std::string, std::string>;

// Writes the snapshot of `current` and the marker naming `target`, both atomically.
std::expected<void, std::string> save_channel_data(const std::filesystem::path& folder, Channel current,
                                                   Channel target, const Storage& storage,
                                                   std::string_view marker_id);

// The switch of the process's channel, called from the window `calling_label`.
std::expected<void, std::string> switch_channel(shell::App app, std::string_view calling_label, Channel target,
                                                const Storage& storage);

// The same, from an explicitly given current channel.
std::expected<void, std::string> switch_from(shell::App app, std::string_view calling_label, Channel current,
                                             Channel target, const Storage& storage);

}  // namespace app_lib::release_channel::channel_switch
