#pragma once
// The compiled-in application configuration and the generated context the shell is built from.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shell/context.hpp"

namespace app_lib::lib {

// The minisign public key (base64 of the two-line public-key file) that downloaded updates are
// verified against.
inline constexpr std::string_view kDefaultUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDdFMTQ1QzRDNUVGRDM0MApSV1JBMCsvRnhFWGgxeDQ0RklaOWxiMWJQZzRMTGEv"
    "SlB4LzQyblVBMVkrR3RJRVg4NWRDb2Q0Vgo=";

inline constexpr std::string_view kProductName = "Korvel";
inline constexpr std::string_view kVersion = "0.7.24";
inline constexpr std::string_view kIdentifier = "ai.korvel.desktop";
inline constexpr std::string_view kDeepLinkScheme = "korvel-app";

// Settings of the build that are values rather than logic.
struct ContextSettings {
  std::string updater_pubkey{kDefaultUpdaterPubkey};
};

// Builds the generated context: configuration, package information, the given asset table
// (stored unchanged), the permission catalogue, the access table with its URL scopes and the
// default window icon. The same record on every run; fails only if a compiled-in literal does
// not parse.
std::expected<shell::Context, std::string> generated_context(shell::AssetTable assets,
                                                             const ContextSettings& settings = {});

// Forwarding entry for the configuration thread: builds into the caller's slot and returns it.
std::optional<std::expected<shell::Context, std::string>>& generated_context_into(
    std::optional<std::expected<shell::Context, std::string>>& slot, shell::AssetTable assets);

// The 16 x 16 RGBA default window icon (1,024 bytes).
shell::Icon default_window_icon();

}  // namespace app_lib::lib
