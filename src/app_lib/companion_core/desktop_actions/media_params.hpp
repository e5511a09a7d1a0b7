#pragma once
// Parameters of media_status, media_control, get_browser_tabs, activate_browser_tab,
// system_settings_open_pane, focus_context, setup_browser_extension and
// cancel_browser_extension_setup, and the checks media_control runs before anything is sent to a
// player. (The web UI's mail_compose_draft request is lib::MailComposeDraftRequest.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_lib/companion_core/desktop_actions/params.hpp"

namespace app_lib::companion_core::desktop_actions {

// Unknown keys ignored.
struct MediaStatusParams {
  std::string bundle_id;
  bool operator==(const MediaStatusParams&) const = default;
};

// Unknown keys ignored; array form: at least bundle_id and command.
struct MediaControlParams {
  std::string bundle_id;
  std::string command;
  std::optional<std::string> uri;
  std::optional<std::string> context_uri;
  std::optional<std::uint8_t> volume;
  std::optional<std::uint64_t> position_ms;
  std::optional<bool> enabled;
  bool operator==(const MediaControlParams&) const = default;
};

// Unknown keys ignored.
struct GetBrowserTabsParams {
  std::optional<std::string> app;
  std::optional<std::string> window_title;
  bool operator==(const GetBrowserTabsParams&) const = default;
};

// Unknown keys refused.
struct ActivateTabParams {
  std::string tab_id;
  bool operator==(const ActivateTabParams&) const = default;
};

// Unknown keys refused.
struct OpenPaneParams {
  std::string pane;
  bool operator==(const OpenPaneParams&) const = default;
};

// Unknown keys ignored.
struct FocusContextParams {
  std::string window_id;
  bool operator==(const FocusContextParams&) const = default;
};

// setup_browser_extension (record name "Setup"); unknown keys ignored.
struct ExtensionSetupParams {
  std::string browser;
  std::string setup_id;
  bool operator==(const ExtensionSetupParams&) const = default;
};

// cancel_browser_extension_setup (record name "Cancel"); unknown keys ignored.
struct ExtensionCancelParams {
  std::string setup_id;
  bool operator==(const ExtensionCancelParams&) const = default;
};

base::json::Result<MediaStatusParams> parse_media_status_params(const base::json::Value& params);
base::json::Result<MediaControlParams> parse_media_control_params(const base::json::Value& params);
base::json::Result<GetBrowserTabsParams> parse_get_browser_tabs_params(const base::json::Value& params);
base::json::Result<ActivateTabParams> parse_activate_tab_params(const base::json::Value& params);
base::json::Result<OpenPaneParams> parse_open_pane_params(const base::json::Value& params);
// "invalid focus_context params: <reader message>"
base::json::Result<FocusContextParams> parse_focus_context_params(const base::json::Value& params);
// Any failure: "Invalid browser extension setup request."
base::json::Result<ExtensionSetupParams> parse_extension_setup_params(const base::json::Value& params);
base::json::Result<ExtensionCancelParams> parse_extension_cancel_params(const base::json::Value& params);

// The media application behind a bundle id: one adapter, for com.spotify.client. Any other id:
// "app_not_scriptable: no media scripting adapter for <id>; supported: com.spotify.client".
struct MediaAdapter {
  std::string_view bundle_id;
  std::string_view name;
  std::string_view uri_scheme;
};
base::json::Result<MediaAdapter> media_adapter_for(std::string_view bundle_id);

// media_control's checks, in order: which fields go with which command, the command word, the
// command's own value, the form of play's items (scheme:kind:alphanumeric id).
std::expected<void, std::string> check_media_control(const MediaControlParams& params, std::string_view scheme);

}  // namespace app_lib::companion_core::desktop_actions
