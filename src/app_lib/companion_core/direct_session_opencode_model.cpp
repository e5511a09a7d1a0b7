#include "app_lib/companion_core/direct_session_opencode_model.hpp"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/process/capture.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/cli_runner/server_transport/server_transport.hpp"
#include "app_lib/companion_core/direct_session_opencode.hpp"
#include "app_lib/companion_core/runtime_detect.hpp"

namespace app_lib::companion_core::direct_session_opencode_model {

namespace asio = boost::asio;

std::optional<OpenCodeModelRef> requested_model(const Value& data) {
  if (!data.is_object()) return std::nullopt;
  auto model = data.find("model");
  if (model == data.end() || !model->is_object()) return std::nullopt;
  auto provider = model->find("provider_id");
  auto id = model->find("model_id");
  if (provider == model->end() || id == model->end() || !provider->is_string() || !id->is_string()) return std::nullopt;
  if (base::text::trim_white_space(provider->get_ref<const std::string&>()).empty() ||
      base::text::trim_white_space(id->get_ref<const std::string&>()).empty())
    return std::nullopt;
  return OpenCodeModelRef{provider->get<std::string>(), id->get<std::string>()};
}

std::optional<OpenCodeModelRef> parse_model_line(std::string_view text) {
  auto trimmed = base::text::trim_white_space(text);
  auto bar = trimmed.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto provider = base::text::trim_white_space(trimmed.substr(0, bar));
  auto model = base::text::trim_white_space(trimmed.substr(bar + 1));
  if (provider.empty() || model.empty()) return std::nullopt;
  return OpenCodeModelRef{std::string(provider), std::string(model)};
}

asio::awaitable<std::optional<OpenCodeModelRef>> last_used_model(Value data, std::string search_path,
                                                                 base::async::Clock& clock) {
  if (data.is_object() && data.contains("model_explicit") && data["model_explicit"] == Value(true))
    co_return requested_model(data);
  const char* home = std::getenv("HOME");
  if (!home) co_return requested_model(data);
  const auto db = std::filesystem::path(home) / ".local/share/opencode/opencode.db";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(db, ec)) co_return requested_model(data);
  auto sqlite = runtime_detect::find_executable_on_path("sqlite3", search_path);
  if (!sqlite) co_return requested_model(data);
  base::process::Command cmd({*sqlite, "-separator", "|", db.string(), std::string(kLastModelQuery)});
  cmd.search_path = false;
  base::process::without_console_window(cmd);
  base::process::CaptureLimits limits;
  limits.timeout = std::chrono::seconds(5);
  auto running = base::process::capture(std::move(cmd), limits, clock);
  auto captured = co_await std::move(running);
  if (!captured || captured->timed_out || !captured->status.success()) co_return requested_model(data);
  if (auto found = parse_model_line(base::text::decode_utf8_lossy(captured->out))) co_return found;
  co_return requested_model(data);
}

}  // namespace app_lib::companion_core::direct_session_opencode_model

namespace app_lib::companion_core::direct_session_opencode_requests {

namespace asio = boost::asio;

Value prompt_body(const std::string& message,
                  const std::optional<direct_session_opencode_model::OpenCodeModelRef>& model) {
  Value body{{"parts", Value::array({Value{{"text", message}, {"type", "text"}}})}};
  if (model) body["model"] = Value{{"modelID", model->second}, {"providerID", model->first}};
  return body;
}

asio::awaitable<std::expected<void, std::string>> prompt_async(
    std::string base_url, std::string session_id, std::string message,
    std::optional<direct_session_opencode_model::OpenCodeModelRef> model) {
  const auto url = direct_session_opencode::address(base_url, {"session", session_id, "prompt_async"});
  auto posting = direct_session_opencode::send_request("POST", url, prompt_body(message, model));
  auto reply = co_await std::move(posting);
  if (!reply) co_return std::unexpected("Could not send that turn: " + reply.error().text());
  if (reply->status >= 400 && reply->status <= 599)
    co_return std::unexpected(fmt::format("OpenCode would not take that turn: HTTP status {} for {}",
                                          cli_runner::server_transport::status_text(reply->status),
                                          url));
  co_return std::expected<void, std::string>{};
}

}  // namespace app_lib::companion_core::direct_session_opencode_requests
