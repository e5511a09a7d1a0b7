#include "app_lib/companion_core/runtime_claude_refresh.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json/text.hpp"
#include "app_lib/companion_core/one_shot_cli/isolation.hpp"
#include "base/async/clock.hpp"
#include "base/process/capture.hpp"
#include "base/process/process.hpp"

namespace app_lib::companion_core::runtime_claude_refresh {

namespace {

namespace fs = std::filesystem;
namespace bp = base::process;

// The environment both refresh children start from.
void refresh_child_environment(bp::Command& cmd, const std::string& search_list) {
  cmd.search_path = false;
  cmd.set_env("PATH", search_list);
  cmd.remove_env("CLAUDECODE");
  bp::without_console_window(cmd);
}

// Writes the request, then looks for a token other than the refused one every 250 ms while the
// probe runs. The pipe stays open until this ends.
boost::asio::awaitable<std::optional<std::string>> probe_initialize(bp::Child& probe, bp::PipeWriter* input,
                                                                    ClaudeAuthEnv env, AuthStatus status,
                                                                    std::string refused, ClaudeAuthSettings settings,
                                                                    base::async::Clock& clock) {
  if (input == nullptr) co_return std::nullopt;
  std::string request(kInitializeRequest);
  request += '\n';
  auto written = co_await input->write_all(request);
  if (!written) co_return std::nullopt;
  for (;;) {
    auto looking = runtime_claude_auth::find_claude_token(env, status, settings, clock);
    auto token = co_await std::move(looking);
    if (token && token->token != refused) co_return std::move(token->token);
    if (probe.try_wait()) co_return std::nullopt;
    co_await clock.sleep_for(kProbeInterval);
  }
}

// `claude auth status`: signed out only when it printed one JSON value whose loggedIn is false.
boost::asio::awaitable<RefreshOutcome> second_status(const std::string& executable, const std::string& search_list,
                                                     const std::optional<fs::path>& config_folder,
                                                     base::async::Clock& clock) {
  bp::Command cmd({executable, "auth", "status"});
  refresh_child_environment(cmd, search_list);
  runtime_claude_auth::apply_claude_config_dir(cmd, config_folder);
  bp::CaptureLimits limits;
  limits.timeout = kStatusLimit;
  auto captured = co_await bp::capture(std::move(cmd), std::move(limits), clock);
  if (!captured || captured->timed_out) co_return RefreshOutcome{};
  auto value = base::json::parse_outside_or_discarded(captured->out);
  if (value.is_discarded() || !value.is_object()) co_return RefreshOutcome{};
  auto logged_in = value.find("loggedIn");
  if (logged_in != value.end() && logged_in->is_boolean() && !logged_in->get<bool>())
    co_return RefreshOutcome{RefreshOutcome::Kind::SignedOut, {}};
  co_return RefreshOutcome{};
}

}  // namespace

std::vector<std::string> probe_arguments() {
  return {"--print",
          "--input-format",
          "stream-json",
          "--output-format",
          "stream-json",
          "--verbose",
          "--no-session-persistence",
          "--strict-mcp-config",
          "--mcp-config",
          R"({"mcpServers":{}})",
          "--settings",
          R"({"disableAllHooks":true,"enabledPlugins":{}})",
          "--setting-sources",
          "",
          "--tools",
          "",
          "--disable-slash-commands",
          "--no-chrome"};
}

boost::asio::awaitable<RefreshOutcome> refresh_claude_token(std::string executable, std::string search_list,
                                                            std::optional<fs::path> config_folder, ClaudeAuthEnv env,
                                                            AuthStatus status, std::string refused_token,
                                                            ClaudeAuthSettings settings, base::async::Clock& clock) {
  std::optional<std::string> new_token;
  auto folder = one_shot_cli::isolation::make_private_run_dir(kProbeFolderPrefix);
  if (folder) {
    std::vector<std::string> argv{executable};
    for (auto& a : probe_arguments()) argv.push_back(std::move(a));
    bp::Command cmd(std::move(argv));
    refresh_child_environment(cmd, search_list);
    cmd.set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    runtime_claude_auth::apply_claude_config_dir(cmd, config_folder);
    cmd.cwd = *folder;
    cmd.stdio(bp::Stdio::Pipe, bp::Stdio::Null, bp::Stdio::Null);
    auto probe = bp::spawn(cmd);
    if (probe) {
      std::unique_ptr<bp::PipeWriter> input = std::move(probe->stdin_pipe());
      auto probing = probe_initialize(*probe, input.get(), env, status, refused_token, settings, clock);
      auto limited = base::async::with_timeout(clock, kProbeLimit, std::move(probing));
      auto found = co_await std::move(limited);
      if (found) new_token = std::move(*found);
      input.reset();  // the probe reads the end of its input
      auto exiting = base::async::with_timeout(clock, kProbeExitWait, probe->wait());
      auto exited = co_await std::move(exiting);
      if (!exited) (void)probe->kill_group();  // killed and reaped
    }
    std::error_code ec;
    fs::remove_all(*folder, ec);
  }
  if (new_token) co_return RefreshOutcome{RefreshOutcome::Kind::NewToken, std::move(*new_token)};
  auto status_check = second_status(executable, search_list, config_folder, clock);
  co_return co_await std::move(status_check);
}

}  // namespace app_lib::companion_core::runtime_claude_refresh
