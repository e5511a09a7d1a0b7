// Screenshot, screen-recording permission and screen-recording commands.
#include "app_lib/lib/argument_records.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/system_services.hpp"
#include "app_lib/saved_recording_attachments.hpp"
#include "app_lib/screen_recording.hpp"
#include "app_lib/screenshot.hpp"

namespace app_lib::lib::commands {

namespace {

using Answer = std::expected<nlohmann::json, std::string>;
using screenshot::Screenshot;

screenshot::CaptureContext context_of(shell::App app, std::shared_ptr<Screenshot> service) {
  return screenshot::CaptureContext{std::move(service), std::move(app), nullptr, nullptr};
}

std::atomic<bool>& screen_recording_granted() {
  static std::atomic<bool> granted{false};
  return granted;
}

boost::asio::awaitable<Answer> permission_command(std::string cmd, shell::App app, std::shared_ptr<Screenshot> service) {
  auto run = screenshot::run_capture_command(std::move(cmd), context_of(std::move(app), std::move(service)));
  Answer answer = co_await std::move(run);
  // Only the exact word marks the grant; a member of another type is no grant (and no failure).
  const auto granted = [](const nlohmann::json& value) {
    if (!value.is_object()) return false;
    auto it = value.find("screenRecording");
    return it != value.end() && it->is_string() && it->get_ref<const std::string&>() == "granted";
  };
  if (answer && granted(*answer)) {
    screen_recording_granted() = true;
    write_screen_rec_sidecar_sentinel();
  }
  co_return answer;
}

boost::asio::awaitable<Answer> capture_area(shell::App app, std::shared_ptr<Screenshot> service,
                                            ScreenshotAreaRequest area) {
  nlohmann::json request{{"cmd", "screenshot_area"}, {"display_id", area.display_id}, {"x", area.x},
                         {"y", area.y},              {"width", area.width},           {"height", area.height}};
  auto run = screenshot::capture(std::move(request), context_of(std::move(app), std::move(service)));
  co_return co_await std::move(run);
}

boost::asio::awaitable<Answer> capture_display(shell::App app, std::shared_ptr<Screenshot> service,
                                               std::uint32_t display_id) {
  auto request = screenshot::screenshot_request("display", false);
  request["display_id"] = display_id;
  auto run = screenshot::capture(std::move(request), context_of(std::move(app), std::move(service)));
  co_return co_await std::move(run);
}

std::expected<nlohmann::ordered_json, std::string> finish_recordings(std::vector<std::string> ids) {
  if (ids.size() > 64) return std::unexpected(std::string("Too many screen recording sessions"));
  auto sessions = screen_recording::sessions_to_finish(ids);
  auto collected = screen_recording::collect_finished(sessions, std::chrono::seconds(30));
  if (!collected) return std::unexpected(std::move(collected.error()));
  auto out = nlohmann::ordered_json::array();
  for (const auto& e : *collected) out.push_back(screen_recording::to_json(e));
  return out;
}

}  // namespace

void register_screenshot_commands(CommandTable& table) {
  const nlohmann::json area_example = {{"display_id", 1}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}};
  table.add(async(
      "screenshot_capture_all",
      [](shell::App app, std::shared_ptr<Screenshot> s, std::optional<bool> precision) {
        return screenshot::capture_scope_for_command("all", precision.value_or(false), context_of(app, s));
      },
      AppHandle{}, State<Screenshot>{}, Json<std::optional<bool>>{"precision"}));
  table.add(async(
      "screenshot_capture_cursor_screen",
      [](shell::App app, std::shared_ptr<Screenshot> s, std::optional<bool> precision) {
        return screenshot::capture_scope_for_command("cursor_screen", precision.value_or(false), context_of(app, s));
      },
      AppHandle{}, State<Screenshot>{}, Json<std::optional<bool>>{"precision"}));
  table.add(async("screenshot_capture_display", &capture_display, AppHandle{}, State<Screenshot>{},
                  Json<std::uint32_t>{"displayId"}));
  table.add(async("screenshot_capture_area", &capture_area, AppHandle{}, State<Screenshot>{},
                  Json<ScreenshotAreaRequest>{"area", "ScreenshotAreaRequest", area_example}));
  table.add(async(
      "screenshot_capture_face_ocr",
      [](shell::App app, std::shared_ptr<Screenshot> s) {
        return screenshot::run_capture_command("capture_face_and_ocr", context_of(app, s));
      },
      AppHandle{}, State<Screenshot>{}));
  table.add(async(
      "permissions_check_screen_recording",
      [](shell::App app, std::shared_ptr<Screenshot> s) { return permission_command("permissions.check", app, s); },
      AppHandle{}, State<Screenshot>{}));
  table.add(async(
      "permissions_request_screen_recording",
      [](shell::App app, std::shared_ptr<Screenshot> s) { return permission_command("permissions.request", app, s); },
      AppHandle{}, State<Screenshot>{}));
  table.add(async(
      "permissions_verify_screen_recording_capture",
      [](shell::App app, std::shared_ptr<Screenshot> s) {
        return permission_command("permissions.verify_capture", app, s);
      },
      AppHandle{}, State<Screenshot>{}));
  table.add(sync(
      "discard_screen_recordings",
      [](std::vector<std::string> ids) -> std::expected<void, std::string> {
        return screen_recording::discard_recordings(ids);
      },
      Json<std::vector<std::string>>{"clipIds"}));
  // The wait for the recordings and the file reads run on the blocking pool.
  table.add(async("finish_screen_recordings", &finish_recordings, Json<std::vector<std::string>>{"attentionSessionIds"}));
  table.add(async(
      "read_saved_screen_recording",
      [](std::string clip_id) -> std::expected<nlohmann::ordered_json, std::string> {
        try {
          return saved_recording_attachments::read_saved_screen_recording(clip_id);
        } catch (const std::exception&) {
          return std::unexpected(std::string(saved_recording_attachments::kReadFailed));
        }
      },
      Json<std::string>{"clipId"}));
}

}  // namespace app_lib::lib::commands
