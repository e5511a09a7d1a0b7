#include "app_lib/lib/access_catalogue.hpp"

namespace app_lib::lib {
namespace {

std::vector<std::string> allows(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  for (const auto& c : commands) out.push_back(allow_permission(c));
  return out;
}

FacilityCommands all_default(std::string key, std::vector<std::string> commands) {
  auto grants = allows(commands);
  return {std::move(key), std::move(commands), std::move(grants)};
}

std::vector<FacilityCommands> build() {
  std::vector<FacilityCommands> f;
  f.push_back({"autostart", {"disable", "enable", "is_enabled"}, {"allow-enable", "allow-disable", "allow-is-enabled"}});
  f.push_back({"clipboard-manager",
               {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"},
               {}});
  f.push_back({"core:app",
               {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
                "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
                "set_dock_visibility", "shell_version", "version"},
               {"allow-version", "allow-name", "allow-shell-version", "allow-identifier", "allow-bundle-type",
                "allow-register-listener", "allow-remove-listener"}});
  f.push_back(all_default("core:event", {"emit", "emit_to", "listen", "unlisten"}));
  f.push_back(all_default("core:image", {"from_bytes", "from_path", "new", "rgba", "size"}));
  f.push_back(all_default(
      "core:menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                    "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                    "set_text", "text"}));
  f.push_back(all_default("core:path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize",
                                        "resolve", "resolve_directory"}));
  f.push_back(all_default("core:resources", {"close"}));
  f.push_back(all_default("core:tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
                                        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title",
                                        "set_tooltip", "set_visible"}));
  f.push_back({"core:webview",
               {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
                "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show",
                "webview_size"},
               {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                "allow-internal-toggle-devtools"}});
  std::vector<std::string> window_defaults = {
      "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position", "inner_size",
      "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
      "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor", "theme",
      "title"};
  std::vector<std::string> window_others = {
      "center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
      "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
      "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
      "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
      "set_fullscreen", "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
      "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
      "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
      "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "toggle_maximize",
      "unmaximize", "unminimize", "set_simple_fullscreen"};
  std::vector<std::string> window_all = window_defaults;
  window_all.insert(window_all.end(), window_others.begin(), window_others.end());
  std::sort(window_all.begin(), window_all.end());
  f.push_back({"core:window", window_all, allows(window_defaults)});
  f.push_back({"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"allow-get-current"}});
  f.push_back(all_default("log", {"log"}));
  f.push_back({"opener",
               {"open_path", "open_url", "reveal_item_in_dir"},
               {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}});
  f.push_back({"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"}});
  f.push_back(all_default("store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load",
                                    "reload", "reset", "save", "set", "values"}));
  f.push_back(all_default("updater", {"check", "download", "download_and_install", "install"}));
  return f;
}

}  // namespace

std::string allow_permission(std::string_view command) {
  std::string out = "allow-" + std::string(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

std::string deny_permission(std::string_view command) {
  std::string out = "deny-" + std::string(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

const std::vector<FacilityCommands>& facility_commands() {
  static const std::vector<FacilityCommands> facilities = build();
  return facilities;
}

shell::PermissionCatalogue permission_catalogue() {
  shell::PermissionCatalogue catalogue;
  for (const auto& f : facility_commands()) {
    shell::Manifest m;
    m.default_set = {"default", "", f.default_grants};
    for (const auto& c : f.commands) {
      shell::Permission allow{allow_permission(c), {c}, {}, std::nullopt, std::nullopt};
      shell::Permission deny{deny_permission(c), {}, {c}, std::nullopt, std::nullopt};
      m.permissions.emplace(allow.identifier, std::move(allow));
      m.permissions.emplace(deny.identifier, std::move(deny));
    }
    catalogue.emplace(f.key, std::move(m));
  }
  // The URL opener's default scope: every mail, telephone and web address.
  shell::Permission default_urls{"allow-default-urls", {}, {}, std::vector<nlohmann::json>{}, std::nullopt};
  for (const char* url : {"mailto:*", "tel:*", "http://*", "https://*"})
    default_urls.scope_allow->push_back(nlohmann::json{{"url", url}});
  catalogue["opener"].permissions.emplace(default_urls.identifier, std::move(default_urls));

  shell::Manifest core;
  core.default_set = {"default",
                      "",
                      {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                       "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                       "core:tray:default"}};
  catalogue.emplace("core", std::move(core));
  return catalogue;
}

}  // namespace app_lib::lib
