#pragma once
// The release channel of this process (production, preview or a local development build),
// settled once from the build's identifier and `release-channel.json`, and the service origin of
// each channel.
//
// The production and preview origins are settings of the deployment: the service's web origins
// unless KORVEL_SERVICE_ORIGIN / KORVEL_PREVIEW_SERVICE_ORIGIN name another one (an https origin,
// or an http origin on the loopback host, such as a service of one's own on this computer). The
// local channel's origin is plain HTTP on the loopback host, port 8001.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class App;
}

namespace app_lib::release_channel {

enum class Channel { Production, Preview, Local };

std::string_view channel_text(Channel channel);
std::optional<Channel> parse_channel(std::string_view text);

inline constexpr std::string_view kStoreName = "release-channel.json";
inline constexpr std::string_view kLocalDevSuffix = ".local-dev";
inline constexpr std::string_view kDefaultProductionOrigin = "https://app.korvel.ai";
inline constexpr std::string_view kDefaultPreviewOrigin = "https://preview.korvel.ai";
inline constexpr std::string_view kLocalOrigin = "http://localhost:8001";

// The service's web origin of a channel (without a trailing "/").
std::string api_origin(Channel channel);

// The path of `release-channel.json`: the application data folder (roaming, joined with the
// identifier). Error: the resolver's text.
std::expected<std::filesystem::path, std::string> store_path(const shell::App& app);

// Reads the channel anew: local for the development identifier (the store is not read); preview
// when the store's "channel" is exactly "preview"; production otherwise, with the warning
// "release channel: store unavailable, using production: <error>" when the store does not load.
Channel load_channel(const shell::App& app);

// The process's channel: load_channel on first use, then the same for the whole process.
Channel current_channel(const shell::App& app);

// The Preview version the user pinned: only in the preview channel, only a version text.
std::optional<std::string> read_preview_version(const shell::App& app);

// The `channel-storage` folder of the application data folder (not created here).
std::expected<std::filesystem::path, std::string> channel_storage_dir(const shell::App& app);

// The page origins under which the shell serves the embedded web UI, in order.
inline constexpr std::string_view kShellOrigins[] = {"korvel://localhost", "http://korvel.localhost",
                                                     "https://korvel.localhost"};

// The start-up script of the overlay, setup and pin windows: the frozen page global
// `window.__KORVEL_CHANNEL__` and, after a channel switch, the restore of the saved local storage;
// only for pages of the shell's own origins.
std::string channel_init_script(const shell::App& app);

}  // namespace app_lib::release_channel
