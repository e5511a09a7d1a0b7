#pragma once
// The extension's hello: the per-message hook in front of the hub's intake, the Korvel browser's
// set-up marker, consent, and re-asking a host for its hello.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/korvel_browser/hub.hpp"
#include "app_lib/companion_core/korvel_browser/hub_request.hpp"

namespace app_lib::companion_core::korvel_browser {

inline constexpr std::string_view kBridgeLogTarget = "app_lib::companion_core::korvel_browser";

// The Korvel browser's folder (the local data folder + "korvel-browser"), none while unknown.
std::optional<std::filesystem::path> korvel_browser_dir();
// True when the set-up marker "extension-connected" exists there as a regular file.
bool extension_connected_recorded();

namespace hub_hello {

// Called by the host channel for every frame read: records the Korvel browser's set-up once
// (a consenting hello from its own profile), then hands the message to the hub's intake.
void on_host_message(const hub::HostRegistration& registration, bool korvel_profile, const nlohmann::json& message,
                     std::uint64_t frame_size);

// Whether a host's extension says the user consented (true when the host is no longer eligible,
// or when its hello says nothing about it).
bool consent_given(const hub::BrowserHub& hub, const hub::BrowserHostInfo& host);

// Asks one host for a fresh hello and records it: true when recorded.
boost::asio::awaitable<bool> refresh_hello(std::shared_ptr<hub::BrowserHub> hub, hub::Duration timeout,
                                           std::uint64_t host_id);

}  // namespace hub_hello
}  // namespace app_lib::companion_core::korvel_browser
