#include "app_lib/lib/commands/define.hpp"

#include "base/async/runtime.hpp"
#include "app_lib/lib/commands/define_async.hpp"

namespace app_lib::lib::commands::detail {

namespace {
constexpr std::string_view kLogTarget = "app_lib::lib";
}

std::expected<const nlohmann::json*, std::string> json_body(const shell::Invoke& call, std::string_view key) {
  if (const auto* json = std::get_if<nlohmann::json>(&call.body)) return json;
  return std::unexpected(
      base::json::invalid_args(key, call.command, base::json::bytes_payload(call.command, key)));
}

std::expected<shell::App, std::string> take(const AppHandle&, const shell::Invoke& call) { return call.app; }

std::expected<CallingWindow, std::string> take(const Window&, const shell::Invoke& call) {
  // Every webview of this shell fills its own window; one that does not is no window of ours.
  if (call.webview_label != call.window_label) return std::unexpected(std::string(kNotAWebviewWindow));
  return CallingWindow{call.app, call.window_label};
}

std::expected<CallingWebview, std::string> take(const Webview&, const shell::Invoke& call) {
  return CallingWebview{call.app, call.webview_label};
}

std::expected<RawRequest, std::string> take(const Request&, const shell::Invoke& call) {
  RawRequest request;
  if (const auto* bytes = std::get_if<std::vector<std::uint8_t>>(&call.body)) request.body = *bytes;
  request.headers = call.headers;
  return request;
}

std::string failed_text(std::string_view command, std::string_view what) {
  return fmt::format("Command {} failed: {}", command, what);
}

bool runtime_running() { return !base::async::default_runtime().is_shut_down(); }

void reject_stopped_runtime(const shell::Invoke& call) {
  call.responder.reject(failed_text(call.command, "the asynchronous runtime has stopped"));
}

void start_task(boost::asio::awaitable<void> task) {
  base::async::spawn(base::async::default_runtime().executor(), std::move(task), kLogTarget);
}

}  // namespace app_lib::lib::commands::detail
