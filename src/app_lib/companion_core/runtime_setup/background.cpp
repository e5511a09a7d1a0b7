#include "app_lib/companion_core/runtime_setup/background.hpp"

#include <array>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>
#include <unicode/unistr.h>

#include "app_lib/cli_logins/cli_logins.hpp"
#include "app_lib/companion_core/runtime_setup/command.hpp"
#include "app_lib/companion_core/runtime_setup/sign_in_window.hpp"
#include "app_lib/lib/system_services.hpp"
#include "base/async/channel.hpp"
#include "base/async/clock.hpp"
#include "base/async/event.hpp"
#include "base/async/runtime.hpp"
#include "base/json/record.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "platform/host.hpp"
#include "shell/app.hpp"

namespace app_lib::companion_core::runtime_setup::background {

namespace j = base::json;
namespace fs = std::filesystem;
namespace os = one_shot_cli::process;
using lib::SetupFailureReason;
using lib::SetupRunOutcome;
using namespace std::chrono_literals;

constexpr auto json_record(const StartRunRequest*) {
  using T = StartRunRequest;
  return j::record<T>("StartRunRequest", j::field<&T::run_id>("run_id"), j::field<&T::runtime>("runtime"),
                      j::field<&T::action>("action"), j::field<&T::executable_path>("executable_path"));
}
KORVEL_JSON_HOOKS(StartRunRequest)

// ---- output scanning

namespace {

constexpr std::string_view kClaudeNotice = "Opening browser to sign in";
constexpr std::string_view kCodexNotice = "Starting local login server";
constexpr std::string_view kCodexAuthPrefix = "https://auth.openai.com/";

bool has_control(std::string_view word) {
  std::size_t pos = 0;
  while (pos < word.size()) {
    const char32_t cp = base::text::next_code_point(word, pos);
    if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) return true;
  }
  return false;
}

void take_line(LineBuffer& buffer, std::vector<std::string>& lines) {
  if (!buffer.overflow && !buffer.bytes.empty()) lines.push_back(base::text::decode_utf8_lossy(buffer.bytes));
  buffer.bytes.clear();
  buffer.overflow = false;
}

}  // namespace

std::vector<std::string> split_output_lines(LineBuffer& buffer, std::string_view chunk) {
  std::vector<std::string> lines;
  for (char c : chunk) {
    if (c == '\n' || c == '\r') {
      take_line(buffer, lines);
    } else if (buffer.overflow || buffer.bytes.size() >= kMaxLineBytes) {
      buffer.overflow = true;
      buffer.bytes.clear();
    } else {
      buffer.bytes.push_back(c);
    }
  }
  return lines;
}

std::string strip_terminal_escapes(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] != '\x1b' || i + 1 >= line.size()) {
      out.push_back(line[i++]);
      continue;
    }
    if (line[i + 1] == '[') {  // CSI: parameters and intermediates up to a final byte @ to ~
      i += 2;
      while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
      if (i < line.size()) ++i;
    } else if (line[i + 1] == ']') {  // OSC: up to BEL or ESC "\"
      i += 2;
      while (i < line.size()) {
        if (line[i] == '\x07') {
          ++i;
          break;
        }
        if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    } else {
      out.push_back(line[i++]);
    }
  }
  return out;
}

std::vector<SignInNotice> scan_output_lines(OutputScanner& scanner, const std::vector<std::string>& lines) {
  std::vector<SignInNotice> notices;
  for (const auto& raw : lines) {
    const std::string line = strip_terminal_escapes(raw);
    if (scanner.runtime == "claude") {
      if (line.find(kClaudeNotice) != std::string::npos && !scanner.notice_reported) {
        scanner.notice_reported = true;
        notices.push_back({});
      }
    } else if (scanner.runtime == "codex") {
      if (line.find(kCodexNotice) != std::string::npos) {
        if (!scanner.notice_reported) {
          scanner.notice_reported = true;
          notices.push_back({});
        }
        continue;
      }
      if (scanner.address_reported) continue;
      std::size_t start = 0;
      while (start <= line.size()) {
        const std::size_t end = std::min(line.find(' ', start), line.size());
        const std::string_view word = std::string_view(line).substr(start, end - start);
        if (word.starts_with(kCodexAuthPrefix) && word.size() <= kMaxLineBytes && !has_control(word)) {
          scanner.address_reported = true;
          notices.push_back({std::string(word)});
          break;
        }
        start = end + 1;
      }
    }
  }
  return notices;
}

std::vector<SignInNotice> flush_output_lines(OutputScanner& scanner) {
  std::vector<std::string> lines;
  take_line(scanner.out, lines);
  take_line(scanner.err, lines);
  return scan_output_lines(scanner, lines);
}

// ---- outcome

SetupFailureReason classify_failure_reason(std::string_view stdout_bytes, std::string_view stderr_bytes) {
  std::string joined = base::text::decode_utf8_lossy(stdout_bytes);
  joined += '\n';
  joined += base::text::decode_utf8_lossy(stderr_bytes);
  std::string text;
  icu::UnicodeString::fromUTF8(joined).toLower().toUTF8String(text);
  struct Row {
    SetupFailureReason reason;
    std::vector<std::string_view> phrases;
  };
  static const std::array<Row, 4> rows = {{
      {SetupFailureReason::port_in_use, {"already in use", "address in use", "eaddrinuse"}},
      {SetupFailureReason::installer_busy,
       {"another installation", "installation is already in progress", "being used by another process"}},
      {SetupFailureReason::permission,
       {"permission denied", "access is denied", "access to the path", "operation not permitted",
        "read-only file system", "eacces", "eperm"}},
      {SetupFailureReason::network,
       {"could not resolve host", "failed to connect", "connection refused", "connection timed out",
        "connection reset", "network is unreachable", "temporary failure in name resolution",
        "the remote name could not be resolved", "unable to connect to the remote server", "no such host is known",
        "ssl connect error", "enotfound", "econnrefused", "etimedout", "getaddrinfo"}},
  }};
  for (const auto& row : rows)
    for (std::string_view phrase : row.phrases)
      if (text.find(phrase) != std::string::npos) return row.reason;
  return SetupFailureReason::unknown;
}

RunResult decide_run_result(const std::expected<os::OneShotOutput, std::string>& finished, bool cancelled,
                            bool past_deadline) {
  if (finished) {
    if (finished->exit_code == 0) return {SetupRunOutcome::succeeded, std::nullopt, 0};
    return {SetupRunOutcome::failed, classify_failure_reason(finished->stdout_bytes, finished->stderr_bytes),
            finished->exit_code};
  }
  if (cancelled) return {SetupRunOutcome::cancelled, std::nullopt, std::nullopt};
  if (past_deadline) return {SetupRunOutcome::timed_out, std::nullopt, std::nullopt};
  return {SetupRunOutcome::failed, SetupFailureReason::unknown, std::nullopt};
}

std::string run_log_line(std::string_view run_id, std::string_view runtime, SetupAction action, const RunResult& result,
                         std::chrono::milliseconds elapsed) {
  static constexpr std::array<std::string_view, 4> kOutcomes = {"Succeeded", "Failed", "TimedOut", "Cancelled"};
  static constexpr std::array<std::string_view, 5> kReasons = {"Network", "Permission", "PortInUse", "InstallerBusy",
                                                               "Unknown"};
  const std::string reason =
      result.reason ? fmt::format("Some({})", kReasons[static_cast<std::size_t>(*result.reason)]) : "None";
  const std::string exit = result.exit_code ? fmt::format("Some({})", *result.exit_code) : "None";
  return fmt::format("runtime setup: run {} {} {} {} reason={} exit={} in {} ms", run_id, runtime,
                     action_name(action), kOutcomes[static_cast<std::size_t>(result.outcome)], reason, exit,
                     elapsed.count());
}

// ---- events and registry

void emit_run_event(shell::App& app, const lib::RuntimeSetupRunEvent& event) {
  try {
    if (auto sent = app.emit(lib::kRuntimeSetupRunEvent, lib::serialize_setup_run_event(event)); !sent)
      base::log::warn(kLogTarget, "runtime setup: event delivery failed: {}", sent.error());
  } catch (const std::exception& e) {
    base::log::warn(kLogTarget, "runtime setup: event delivery failed: {}", e.what());
  }
}

void publish_sign_in_page(shell::App& app, std::string_view run_id, std::optional<std::string> address) {
  const auto holds = lib::setup_run_registry().store_sign_in_url(run_id, std::move(address));
  if (!holds) return;
  emit_run_event(app, lib::SetupRunProgress{std::string(run_id), lib::SetupRunState::awaiting_browser, *holds});
}

std::expected<fs::path, std::string> added_login_config_dir(const shell::App& app, std::string_view cli,
                                                            std::string_view login_id) {
  auto data = setup_data_dir(app);
  if (!data) return std::unexpected(data.error());
  return cli_logins::login_config_dir(*data, cli, login_id);
}

boost::asio::awaitable<bool> wait_for_runs_to_end(std::vector<lib::RunDoneReceiver> receivers,
                                                  base::async::Clock& clock) {
  const auto deadline = clock.now() + kReplacedWait;
  for (auto& receiver : receivers) {
    if (receiver.has_ended()) continue;
    auto wait = receiver.ended->wait();
    auto waited = co_await base::async::with_deadline(clock, deadline, std::move(wait));
    if (!waited) co_return false;
  }
  co_return true;
}

// ---- the run

// Outside the anonymous namespace: coroutine frames hold these.
namespace detail {

struct Chunk {
  os::OneShotStream stream = os::OneShotStream::Stdout;
  std::string bytes;
};

// What reaches the monitor: output chunks in order, then the program's result.
struct MonitorMessage {
  std::optional<Chunk> chunk;
  std::shared_ptr<std::expected<os::OneShotOutput, std::string>> result;
};
using MonitorChannel = base::async::Channel<MonitorMessage>;


struct Environment {
  base::async::Clock* clock;
  boost::asio::any_io_executor executor;
};

Environment environment_of(const shell::App& app) {
  auto settings = app.try_state<RuntimeSetupSettings>();
  Environment env{&base::async::real_clock(), base::async::default_runtime().executor()};
  if (settings && settings->clock) env.clock = settings->clock;
  if (settings && settings->executor) env.executor = *settings->executor;
  return env;
}

struct SetupRunTask {
  shell::App app;
  std::string run_id;
  std::string runtime;
  SetupAction action = SetupAction::install;
  std::chrono::seconds limit{};
  lib::SetupRunKey key;
  std::optional<os::SpawnedOneShot> spawned;
  std::shared_ptr<MonitorChannel> channel;
  os::CancelSignal cancel;
  lib::RunDoneSender done;
  std::optional<sign_in_window::SignInFolder> folder;
  std::optional<std::string> window_title;
  Environment env;
};

boost::asio::awaitable<void> run_and_post(os::SpawnedOneShot spawned, base::async::Clock::TimePoint deadline,
                                          os::CancelSignal cancel, base::async::Clock& clock,
                                          std::shared_ptr<MonitorChannel> channel) {
  auto result = std::make_shared<std::expected<os::OneShotOutput, std::string>>(std::unexpected(std::string()));
  try {
    auto run = os::run_to_completion(std::move(spawned), std::nullopt, deadline, cancel, clock);
    *result = co_await std::move(run);
  } catch (const std::exception& e) {
    *result = std::unexpected(std::string(e.what()));
  }
  base::async::try_send(*channel, MonitorMessage{std::nullopt, std::move(result)});
}

void handle_chunk(shell::App& app, std::string_view run_id, OutputScanner& scanner, const Chunk& chunk) {
  LineBuffer& buffer = chunk.stream == os::OneShotStream::Stdout ? scanner.out : scanner.err;
  for (auto& notice : scan_output_lines(scanner, split_output_lines(buffer, chunk.bytes)))
    publish_sign_in_page(app, run_id, std::move(notice.address));
}

boost::asio::awaitable<void> watch_and_signal(shell::App app, std::string run_id, sign_in_window::SignInFolder folder,
                                              std::optional<std::string> title, os::CancelSignal stop,
                                              base::async::Clock& clock, std::shared_ptr<base::async::Event> ended) {
  try {
    auto watch = sign_in_window::watch_sign_in_url(std::move(app), std::move(run_id), std::move(folder),
                                                   std::move(title), stop, clock);
    co_await std::move(watch);
  } catch (const std::exception& e) {
    base::log::warn(kLogTarget, "runtime setup: sign-in watch ended: {}", e.what());
  }
  ended->set();
}

boost::asio::awaitable<void> monitor_setup_run(SetupRunTask task) {
  base::async::Clock& clock = *task.env.clock;
  const auto started = clock.now();
  // The sign-in window task of an added login.
  std::optional<os::CancelSignal> watch_stop;
  auto watch_ended = std::make_shared<base::async::Event>();
  if (task.folder) {
    watch_stop.emplace();
    boost::asio::co_spawn(task.env.executor,
                          watch_and_signal(task.app, task.run_id, std::move(*task.folder), std::move(task.window_title),
                                           *watch_stop, clock, watch_ended),
                          boost::asio::detached);
    task.folder.reset();
  }
  const auto deadline = clock.now() + task.limit;
  OutputScanner scanner;
  scanner.runtime = task.runtime;
  boost::asio::co_spawn(task.env.executor,
                        run_and_post(std::move(*task.spawned), deadline, task.cancel, clock, task.channel),
                        boost::asio::detached);
  task.spawned.reset();

  std::expected<os::OneShotOutput, std::string> finished = std::unexpected(std::string("no result"));
  for (;;) {
    std::optional<MonitorMessage> message;
    try {
      message = co_await base::async::receive(*task.channel);
    } catch (const std::exception&) {
    }
    if (!message) break;
    if (message->result) {
      finished = std::move(*message->result);
      break;
    }
    if (message->chunk) handle_chunk(task.app, task.run_id, scanner, *message->chunk);
  }
  // What is still waiting, without waiting for more; then the unfinished last lines.
  while (task.channel->try_receive([&](boost::system::error_code ec, MonitorMessage message) {
    if (!ec && message.chunk) handle_chunk(task.app, task.run_id, scanner, *message.chunk);
  })) {
  }
  for (auto& notice : flush_output_lines(scanner)) publish_sign_in_page(task.app, task.run_id, std::move(notice.address));
  task.channel->close();
  task.channel.reset();

  const RunResult result = decide_run_result(finished, task.cancel.is_cancelled(), clock.now() >= deadline);

  if (watch_stop) {
    watch_stop->signal_cancel();
    co_await watch_ended->wait();
    sign_in_window::close_sign_in_window(task.app, task.run_id);
  }
  lib::setup_run_registry().forget_run(task.key, task.run_id);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
  base::log::info(kLogTarget, "{}", run_log_line(task.run_id, task.runtime, task.action, result, elapsed));
  emit_run_event(task.app, lib::SetupRunFinished{task.run_id, result.outcome, result.reason, result.exit_code});
  task.done.reset();
}

struct StartedChild {
  os::SpawnedOneShot spawned;
  std::shared_ptr<MonitorChannel> channel;
};

std::expected<StartedChild, std::string> spawn_setup_child(base::process::Command command, std::string_view runtime,
                                                           SetupAction action,
                                                           const boost::asio::any_io_executor& executor) {
  auto channel = base::async::make_unbounded_channel<MonitorMessage>(executor);
  os::OneShotSpawnOptions options;
  options.drain_grace = kDrainGrace;
  if (action == SetupAction::login) {
    options.contain_descendants = false;
    options.output_observer = std::make_shared<const os::OutputObserver>(
        [channel](os::OneShotStream stream, std::string_view bytes) {
          base::async::try_send(*channel, MonitorMessage{Chunk{stream, std::string(bytes)}, nullptr});
        });
  } else {
    options.contain_descendants = true;
  }
  const std::string label = fmt::format("{} {}", runtime, action_name(action));
  auto spawned = os::spawn_child(std::move(command), label, false, std::move(options), executor);
  if (!spawned) return std::unexpected(std::move(spawned.error()));
  return StartedChild{std::move(*spawned), std::move(channel)};
}

std::optional<fs::path> home_folder(const shell::App& app) {
  if (auto settings = app.try_state<RuntimeSetupSettings>(); settings && settings->home) return settings->home;
  return platform::host::user_profile();
}

std::optional<fs::path> own_executable(const shell::App& app) {
  if (auto settings = app.try_state<RuntimeSetupSettings>(); settings && settings->own_executable)
    return settings->own_executable;
  return lib::current_executable_path();
}

}  // namespace detail

using namespace detail;

boost::asio::awaitable<std::expected<void, std::string>> runtime_setup_run_start(
    shell::App app, StartRunRequest request, std::optional<std::string> login_id,
    std::optional<std::string> sign_in_window_title) {
  using Failure = std::unexpected<std::string>;
  if (auto valid = lib::check_setup_session_id(request.run_id); !valid) co_return Failure(valid.error());
  auto action = parse_setup_action(request.action);
  if (!action) co_return Failure(action.error());
  if (auto runtime = parse_onboarding_runtime(request.runtime); !runtime) co_return Failure(runtime.error());
  auto context = plan_context(app);
  if (!context) co_return Failure(context.error());
  auto plan = plan_setup_command(request.runtime, *action, request.executable_path, *context);
  if (!plan) co_return Failure(plan.error());
  const auto home = home_folder(app);
  if (!home || home->empty()) co_return Failure(std::string("the home directory is unavailable"));

  std::optional<fs::path> claude_config_dir;
  if (login_id) {
    if (*action != SetupAction::login || request.runtime != "claude")
      co_return Failure(std::string("only Claude sign-in can use an added login"));
    auto folder = added_login_config_dir(app, "claude_cli", *login_id);
    if (!folder) co_return Failure(folder.error());
    claude_config_dir = std::move(*folder);
  }
  auto command = build_setup_command(*plan, context->setup_path, *home, claude_config_dir);
  if (!command) co_return Failure(command.error());

  std::optional<sign_in_window::SignInFolder> folder;
  if (claude_config_dir) {
    auto prepared = sign_in_window::prepare_sign_in_folder(setup_data_dir(app), fs::file_time_type::clock::now());
    if (!prepared) co_return Failure(prepared.error());
    if (auto env = sign_in_window::capture_sign_in_url_env(*prepared, *command, own_executable(app)); !env)
      co_return Failure(env.error());
    folder.emplace(std::move(*prepared));
  }

  const Environment env = environment_of(app);
  os::CancelSignal cancel;
  lib::RunDoneSender done;
  lib::SetupRunKey key{request.runtime, login_id};
  auto older = lib::setup_run_registry().register_run(key, lib::SetupRunEntry{request.run_id, std::nullopt, cancel,
                                                                                done.receiver()});
  if (older) {
    std::vector<lib::RunDoneReceiver> waits{std::move(*older)};
    auto wait = wait_for_runs_to_end(std::move(waits), *env.clock);
    (void)co_await std::move(wait);
  }
  const std::chrono::seconds limit = *action == SetupAction::login ? kLoginLimit : kInstallLimit;
  if (cancel.is_cancelled()) {
    lib::setup_run_registry().forget_run(key, request.run_id);
    co_return Failure(std::string("setup was replaced by a newer request"));
  }
  auto child = spawn_setup_child(std::move(*command), request.runtime, *action, env.executor);
  if (!child) {
    lib::setup_run_registry().forget_run(key, request.run_id);
    co_return Failure(child.error());
  }
  emit_run_event(app, lib::SetupRunProgress{request.run_id, lib::SetupRunState::running, false});

  SetupRunTask task{app,
                    request.run_id,
                    request.runtime,
                    *action,
                    limit,
                    std::move(key),
                    std::move(child->spawned),
                    std::move(child->channel),
                    cancel,
                    std::move(done),
                    std::move(folder),
                    std::move(sign_in_window_title),
                    env};
  base::async::spawn(env.executor, monitor_setup_run(std::move(task)), kLogTarget);
  co_return std::expected<void, std::string>{};
}

bool runtime_setup_update_supported(const shell::App& app, std::string_view runtime,
                                    const std::optional<std::string>& executable_path) {
  auto context = plan_context(app);
  if (!context) return false;
  return plan_setup_command(runtime, SetupAction::update, executable_path, *context).has_value();
}

std::expected<void, std::string> open_sign_in_in_browser(shell::App& app, std::string_view run_id) {
  if (auto valid = lib::check_setup_session_id(run_id); !valid) return valid;
  auto url = lib::setup_run_registry().sign_in_url(run_id);
  if (!url) return std::unexpected(std::string("no sign-in page is waiting for this setup"));
  auto opened = app.open_url(*url);
  if (!opened) return std::unexpected("failed to open the sign-in page: " + opened.error());
  sign_in_window::close_sign_in_window(app, run_id);
  return {};
}

}  // namespace app_lib::companion_core::runtime_setup::background
