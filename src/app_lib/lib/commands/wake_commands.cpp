// Wake listening: its start and stop.
#include "app_lib/dictation_engine_windows/engine.hpp"
#include "app_lib/dictation_engine_windows/speech_app.hpp"
#include "app_lib/lib/commands/define.hpp"
#include "app_lib/lib/commands/define_async.hpp"
#include "app_lib/lib/commands/modules.hpp"
#include "app_lib/lib/voice_replies.hpp"
#include "app_lib/wake_listener/wake_listener.hpp"

namespace app_lib::lib::commands {

namespace {

namespace dew = dictation_engine_windows;
namespace wl = wake_listener;
using Text = std::optional<std::string>;

boost::asio::awaitable<void> run_task(std::function<void()> task) {
  co_await base::async::run_blocking(std::move(task));
}

std::shared_ptr<wl::WakeApp> wake_app(shell::App app, std::shared_ptr<dew::WindowsStt> engine,
                                      std::shared_ptr<dew::SpeechApp> speech) {
  dew::bind_event_target(std::move(app));
  auto wake = std::make_shared<wl::WakeApp>();
  wake->speech = std::move(speech);
  wake->engine = std::move(engine);
  wake->run_aside = [](std::function<void()> task) {
    base::async::spawn(base::async::default_runtime().executor(), run_task(std::move(task)), "app_lib::wake_listener");
  };
  return wake;
}

// The acknowledgement in its fields' order.
std::expected<base::json::Ordered, std::string> answer(std::expected<wl::CommandAck, std::string> ack) {
  if (!ack) return std::unexpected(std::move(ack.error()));
  return to_json(*ack);
}

std::expected<base::json::Ordered, std::string> start_row(shell::App app, std::shared_ptr<dew::WindowsStt> engine,
                                                     std::shared_ptr<dew::SpeechApp> speech, Text input_device_id) {
  return answer(wl::start_wake_listening(wake_app(std::move(app), std::move(engine), std::move(speech)), input_device_id));
}

std::expected<base::json::Ordered, std::string> stop_row(shell::App app, std::shared_ptr<dew::WindowsStt> engine,
                                                    std::shared_ptr<dew::SpeechApp> speech, Text capture_id) {
  return answer(wl::stop_wake_listening(wake_app(std::move(app), std::move(engine), std::move(speech)), capture_id));
}

}  // namespace

void register_wake_commands(CommandTable& table) {
  table.add(async("start_wake_listening", &start_row, AppHandle{}, State<dew::WindowsStt>{"state"},
                  State<dew::SpeechApp>{"whisper"}, Json<Text>{"inputDeviceId"}));
  table.add(async("stop_wake_listening", &stop_row, AppHandle{}, State<dew::WindowsStt>{"state"},
                  State<dew::SpeechApp>{"whisper"}, Json<Text>{"captureId"}));
}

}  // namespace app_lib::lib::commands
