#include "app_lib/companion_core/desktop_actions/permission_report.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_lib/desktop_consent/permission_entries.hpp"
#include "app_lib/lib/system_services.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::desktop_actions {

namespace {

struct Pane {
  std::string_view name;
  std::string_view page;
};
constexpr std::array<Pane, 3> kPanes = {Pane{"microphone", "ms-settings:privacy-microphone"},
                                        Pane{"camera", "ms-settings:privacy-webcam"},
                                        Pane{"speech_recognition", "ms-settings:privacy-speech"}};

}  // namespace

AppIdentity app_identity(const shell::App& app) {
  const auto& config = app.config();
  return AppIdentity{config.product_name.empty() ? std::string("Korvel") : config.product_name, config.identifier,
                     config.version};
}

nlohmann::json post_event_permission_status() {
  return nlohmann::json{{"status", "not_required"},
                        {"required_for", nlohmann::json::array()},
                        {"reason",
                         "Windows does not provide a post-event authorization. Korvel's own control consent is "
                         "reported under accessibility."},
                        {"moves_system_cursor", true},
                        {"retryable", false}};
}

nlohmann::json automation_permission_status(const std::vector<std::string>&) {
  return nlohmann::json{{"status", "not_applicable"},
                        {"required_for", nlohmann::json::array()},
                        {"reason",
                         "Automation permission is a macOS concept, and the Apple applications it governs are not "
                         "present on this platform."},
                        {"targets", nlohmann::json::array()}};
}

nlohmann::json macos_app_permission_status(MacosApp app) {
  const std::string_view name = app == MacosApp::calendar ? "Calendar" : "Reminders";
  return nlohmann::json{{"status", "not_applicable"},
                        {"required_for", nlohmann::json::array()},
                        {"reason", fmt::format("{} is a macOS app, with no counterpart on this platform.", name)},
                        {"retryable", false}};
}

nlohmann::json permission_report(const AppIdentity& identity, nlohmann::json accessibility,
                                 nlohmann::json screen_recording, nlohmann::json files,
                                 const std::vector<std::string>& target_apps) {
  nlohmann::json out = nlohmann::json::object();
  out["status"] = "ok";
  out["app_identity"] = nlohmann::json{{"name", identity.name},
                                       {"bundle_id", identity.bundle_id},
                                       {"configured_bundle_id", identity.bundle_id},
                                       {"version", identity.version}};
  out["local_api"] = nlohmann::json{{"host", kLocalApiHost}, {"port", kLocalApiPort}, {"version", identity.version}};
  out["accessibility"] = std::move(accessibility);
  out["input_control"] = post_event_permission_status();
  out["screen_recording"] = std::move(screen_recording);
  out["automation"] = automation_permission_status(target_apps);
  out["calendar"] = macos_app_permission_status(MacosApp::calendar);
  out["reminders"] = macos_app_permission_status(MacosApp::reminders);
  out["files"] = std::move(files);
  return out;
}

nlohmann::json permission_report(const shell::App& app, const PermissionStatusParams& params) {
  return permission_report(app_identity(app), desktop_consent::control_status(app), desktop_consent::screen_status(app),
                           desktop_consent::check_path_access(params.test_path),
                           params.target_apps.value_or(std::vector<std::string>{}));
}

std::optional<std::string> privacy_settings_uri(std::string_view pane) {
  for (const Pane& row : kPanes)
    if (row.name == pane) return std::string(row.page);
  return std::nullopt;
}

std::string unknown_pane_error(std::string_view pane) {
  std::string names;
  for (const Pane& row : kPanes) {
    if (!names.empty()) names += ", ";
    names += row.name;
  }
  return fmt::format("unknown pane {}; this platform has: {}", pane, names);
}

std::expected<void, std::string> open_privacy_pane(std::string_view pane) {
  auto page = privacy_settings_uri(pane);
  if (!page) return std::unexpected(unknown_pane_error(pane));
  auto opened = lib::open_settings_url(*page);
  if (!opened) return std::unexpected("opening the pane stopped: " + opened.error());
  return {};
}

}  // namespace app_lib::companion_core::desktop_actions
