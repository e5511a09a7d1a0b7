#include "app_lib/companion_core/desktop_actions/media_params.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "app_lib/companion_core/desktop_actions/reading.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace j = base::json;

constexpr auto json_record(const MediaStatusParams*) {
  using T = MediaStatusParams;
  return j::record<T>("MediaStatusParams", j::field<&T::bundle_id>("bundle_id"));
}

constexpr auto json_record(const MediaControlParams*) {
  using T = MediaControlParams;
  return j::record<T>("MediaControlParams", j::field<&T::bundle_id>("bundle_id"), j::field<&T::command>("command"),
                      j::field<&T::uri>("uri", j::defaulted), j::field<&T::context_uri>("context_uri", j::defaulted),
                      j::field<&T::volume>("volume", j::defaulted),
                      j::field<&T::position_ms>("position_ms", j::defaulted),
                      j::field<&T::enabled>("enabled", j::defaulted));
}

constexpr auto json_record(const GetBrowserTabsParams*) {
  using T = GetBrowserTabsParams;
  return j::record<T>("GetBrowserTabsParams", j::field<&T::app>("app", j::defaulted),
                      j::field<&T::window_title>("window_title", j::defaulted));
}

constexpr auto json_record(const ActivateTabParams*) {
  using T = ActivateTabParams;
  return j::record<T>("ActivateTabParams", j::field<&T::tab_id>("tab_id")).deny_unknown_fields();
}

constexpr auto json_record(const OpenPaneParams*) {
  using T = OpenPaneParams;
  return j::record<T>("OpenPaneParams", j::field<&T::pane>("pane")).deny_unknown_fields();
}

constexpr auto json_record(const FocusContextParams*) {
  using T = FocusContextParams;
  return j::record<T>("FocusContextParams", j::field<&T::window_id>("window_id"));
}

constexpr auto json_record(const ExtensionSetupParams*) {
  using T = ExtensionSetupParams;
  return j::record<T>("Setup", j::field<&T::browser>("browser"), j::field<&T::setup_id>("setup_id"));
}

constexpr auto json_record(const ExtensionCancelParams*) {
  using T = ExtensionCancelParams;
  return j::record<T>("Cancel", j::field<&T::setup_id>("setup_id"));
}

namespace {

constexpr std::string_view kSetupError = "Invalid browser extension setup request.";
constexpr std::array<MediaAdapter, 1> kAdapters = {MediaAdapter{"com.spotify.client", "Spotify", "spotify"}};
constexpr std::array<std::string_view, 9> kCommands = {"play",          "pause", "play_pause",  "next_track", "previous_track",
                                                       "set_volume",    "seek",  "set_shuffle", "set_repeat"};
constexpr std::array<std::string_view, 6> kItemKinds = {"track", "album", "playlist", "artist", "episode", "show"};
constexpr std::array<std::string_view, 4> kContextKinds = {"album", "playlist", "artist", "show"};

std::string joined(std::span<const std::string_view> words, std::string_view separator) {
  std::string out;
  for (auto word : words) {
    if (!out.empty()) out += separator;
    out += word;
  }
  return out;
}

bool alphanumeric(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The kind of a scheme:kind:id item, when the item has that form with one of `kinds`.
std::optional<std::string_view> item_kind(std::string_view item, std::string_view scheme,
                                          std::span<const std::string_view> kinds) {
  if (!item.starts_with(scheme) || item.size() <= scheme.size() || item[scheme.size()] != ':') return std::nullopt;
  std::string_view rest = item.substr(scheme.size() + 1);
  auto colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view kind = rest.substr(0, colon);
  if (std::ranges::find(kinds, kind) == kinds.end() || !alphanumeric(rest.substr(colon + 1))) return std::nullopt;
  return kind;
}

std::string invalid_item(std::string_view field, std::string_view scheme, std::span<const std::string_view> kinds) {
  return fmt::format("invalid media {}; expected {}:({}):<alphanumeric id>", field, scheme, joined(kinds, "|"));
}

}  // namespace

base::json::Result<MediaStatusParams> parse_media_status_params(const j::Value& params) {
  return read_params<MediaStatusParams>(params);
}
base::json::Result<MediaControlParams> parse_media_control_params(const j::Value& params) {
  return read_params<MediaControlParams>(params);
}
base::json::Result<GetBrowserTabsParams> parse_get_browser_tabs_params(const j::Value& params) {
  return read_params<GetBrowserTabsParams>(params);
}
base::json::Result<ActivateTabParams> parse_activate_tab_params(const j::Value& params) {
  return read_params<ActivateTabParams>(params);
}
base::json::Result<OpenPaneParams> parse_open_pane_params(const j::Value& params) { return read_params<OpenPaneParams>(params); }
base::json::Result<FocusContextParams> parse_focus_context_params(const j::Value& params) {
  return read_params<FocusContextParams>(params, "invalid focus_context params: ");
}
base::json::Result<ExtensionSetupParams> parse_extension_setup_params(const j::Value& params) {
  auto read = j::read<ExtensionSetupParams>(params);
  if (!read) return std::unexpected(std::string(kSetupError));
  return read;
}
base::json::Result<ExtensionCancelParams> parse_extension_cancel_params(const j::Value& params) {
  auto read = j::read<ExtensionCancelParams>(params);
  if (!read) return std::unexpected(std::string(kSetupError));
  return read;
}

base::json::Result<MediaAdapter> media_adapter_for(std::string_view bundle_id) {
  for (const auto& adapter : kAdapters)
    if (adapter.bundle_id == bundle_id) return adapter;
  std::string supported;
  for (const auto& adapter : kAdapters) {
    if (!supported.empty()) supported += ", ";
    supported += adapter.bundle_id;
  }
  return std::unexpected(
      fmt::format("app_not_scriptable: no media scripting adapter for {}; supported: {}", bundle_id, supported));
}

std::expected<void, std::string> check_media_control(const MediaControlParams& params, std::string_view scheme) {
  const std::string& command = params.command;
  struct Rule {
    std::string_view field;
    bool present;
    std::array<std::string_view, 2> commands;
    std::size_t count;
  };
  const std::array<Rule, 5> rules = {
      Rule{"uri", params.uri.has_value(), {"play", ""}, 1},
      Rule{"context_uri", params.context_uri.has_value(), {"play", ""}, 1},
      Rule{"volume", params.volume.has_value(), {"set_volume", ""}, 1},
      Rule{"position_ms", params.position_ms.has_value(), {"seek", ""}, 1},
      Rule{"enabled", params.enabled.has_value(), {"set_shuffle", "set_repeat"}, 2},
  };
  for (const Rule& rule : rules) {
    if (!rule.present) continue;
    std::span<const std::string_view> allowed(rule.commands.data(), rule.count);
    if (std::ranges::find(allowed, command) == allowed.end()) {
      return std::unexpected(
          fmt::format("{} is only accepted with the {} command", rule.field, joined(allowed, " or ")));
    }
  }
  if (std::ranges::find(kCommands, command) == kCommands.end()) {
    return std::unexpected("unsupported media command: " + command);
  }
  if (command == "set_volume" && (!params.volume || *params.volume > 100)) {
    return std::unexpected(std::string("set_volume requires volume between 0 and 100"));
  }
  if (command == "seek" && !params.position_ms) return std::unexpected(std::string("seek requires position_ms"));
  if ((command == "set_shuffle" || command == "set_repeat") && !params.enabled) {
    return std::unexpected(command + " requires enabled (true or false)");
  }
  if (command == "play") {
    std::optional<std::string_view> uri_kind;
    if (params.uri) {
      uri_kind = item_kind(*params.uri, scheme, kItemKinds);
      if (!uri_kind) return std::unexpected(invalid_item("uri", scheme, kItemKinds));
    }
    if (params.context_uri) {
      if (!item_kind(*params.context_uri, scheme, kContextKinds)) {
        return std::unexpected(invalid_item("context_uri", scheme, kContextKinds));
      }
      if (uri_kind != std::optional<std::string_view>("track")) {
        return std::unexpected(std::string("context_uri needs a track uri to play inside it"));
      }
    }
  }
  return {};
}

}  // namespace app_lib::companion_core::desktop_actions
