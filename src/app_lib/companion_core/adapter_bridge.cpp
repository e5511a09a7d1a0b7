#include "app_lib/companion_core/adapter_bridge.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/clock.hpp"
#include "base/async/runtime.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/process/pipe.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "app_lib/companion_core/adapter_bridge_environment.hpp"
#include "app_lib/companion_core/cli_runner/cli_login_env.hpp"
#include "app_lib/companion_core/event_receiver/held_address.hpp"
#include "app_lib/companion_core/event_receiver/token.hpp"

namespace app_lib::companion_core::adapter_bridge {

namespace asio = boost::asio;
using base::json::Ordered;
using base::json::Value;

const std::string_view kCompactionPrompt =
    "Write a handoff summary of this conversation so another model can continue it: the user's goals, decisions "
    "made, files or records changed, and the next steps. "
    "Keep every open commitment to the user, the attached app and window with the last verified UI state, and the "
    "unfinished task steps. Drop raw tool output, UI trees and screenshots.";

namespace {

constexpr std::chrono::seconds kExchangeLimit{15};
constexpr std::size_t kReaderBuffer = 8192;
// A reply line longer than this arrives in pieces and fails to parse (then falls back).
constexpr std::size_t kMaxReplyLine = 64 * 1024 * 1024;
constexpr std::size_t kRawExcerpt = 200;

// The first `n` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) base::text::next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

// The desktop token of the execution that `context` names (the empty id's when it names none).
std::string event_token_of(const Value& context) {
  const auto id = context.is_object() ? context.find("execution_id") : context.end();
  const bool named = context.is_object() && id != context.end() && id->is_string();
  return event_receiver::execution_token(named ? id->get_ref<const std::string&>() : std::string());
}

// The secrets a request hands the bridge: the run's API token, the companion's account token and
// the desktop token of the event receiver. A bridge may echo its input, so every text built from
// its output goes through here before it is cut, returned or logged.
class BridgeSecrets {
 public:
  explicit BridgeSecrets(const std::vector<std::string>& secrets) {
    for (const std::string& secret : secrets) add(secret);
    // Longest first: a secret that contains another is replaced whole.
    std::sort(forms_.begin(), forms_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  }
  BridgeSecrets(const CompanionResources& resources, std::string_view api_token, const Value& context)
      : BridgeSecrets({std::string(api_token), resources.account_token, event_token_of(context)}) {}

  std::string redact(std::string text) const {
    for (const std::string& form : forms_) {
      for (std::size_t pos = text.find(form); pos != std::string::npos; pos = text.find(form, pos)) {
        text.replace(pos, form.size(), kRedacted);
        pos += kRedacted.size();
      }
    }
    return text;
  }

 private:
  static constexpr std::string_view kRedacted = "[redacted]";

  void add(std::string_view secret) {
    if (secret.empty()) return;
    forms_.emplace_back(secret);
    // The form the secret takes inside a JSON string, when that differs.
    try {
      std::string quoted = base::json::dump(Value(std::string(secret)));
      if (quoted.size() >= 2) {
        quoted = quoted.substr(1, quoted.size() - 2);
        if (quoted != secret) forms_.push_back(std::move(quoted));
      }
    } catch (const std::exception&) {
      // Not valid UTF-8: it cannot appear inside a JSON string either.
    }
  }

  std::vector<std::string> forms_;
};

std::optional<std::string_view> one_shot_flag(std::string_view method) {
  if (method == "prepare") return std::string_view("--prepare");
  if (method == "signature") return std::string_view("--signature");
  return std::nullopt;
}

// Reads a result record of `method` from a parsed value or from text.
template <class Source>
base::json::Result<BridgeResult> read_result(std::string_view method, const Source& source) {
  constexpr bool text = std::is_same_v<Source, std::string_view>;
  auto execution = [&] {
    if constexpr (text) return read_prepared_execution(source);
    else return read_prepared_execution_value(source);
  };
  auto signature = [&] {
    if constexpr (text) return read_prepared_signature(source);
    else return read_prepared_signature_value(source);
  };
  if (method == "prepare") {
    auto r = execution();
    if (!r) return std::unexpected(std::move(r.error()));
    return BridgeResult(std::move(*r));
  }
  if (method == "signature") {
    auto r = signature();
    if (!r) return std::unexpected(std::move(r.error()));
    return BridgeResult(std::move(*r));
  }
  return std::unexpected(fmt::format("unknown adapter bridge method: {}", method));
}

// Write the request, read one reply line. Error: the failure text.
asio::awaitable<std::expected<std::string, std::string>> talk_to_bridge(AdapterBridgeProcess& bridge,
                                                                  const std::string& line) {
  auto wrote = co_await bridge.in().write_all(line);
  if (!wrote) co_return std::unexpected(fmt::format("write request: {}", wrote.error()));
  auto newline = co_await bridge.in().write_all("\n");
  if (!newline) co_return std::unexpected(fmt::format("write newline: {}", newline.error()));
  // Pipe writes are not buffered here: nothing is left to flush.
  auto reply = co_await bridge.out().read_line(kMaxReplyLine);
  if (!reply) co_return std::unexpected(std::string("bridge stdout closed"));
  if (!reply->empty() && reply->back() == '\r') reply->pop_back();
  if (!base::text::is_valid_utf8(*reply)) {
    co_return std::unexpected(std::string("read response: stream did not contain valid UTF-8"));
  }
  co_return std::move(*reply);
}

struct OneShotRun {
  std::string out;
  std::string err;
  std::optional<std::string> write_error;
  base::process::ExitStatus status;
};

asio::awaitable<void> feed_input(base::process::Child& child, std::string input, OneShotRun& run) {
  auto& in = child.stdin_pipe();
  auto wrote = co_await in->write_all(input);
  if (!wrote) {
    run.write_error = wrote.error();
    // Ends the readers too: the child is ended with its tree once they are done.
    (void)child.kill();
  }
  in->close();
}

asio::awaitable<void> collect(base::process::PipeReader& from, std::string& into) {
  char chunk[16384];
  for (;;) {
    std::size_t n = co_await from.read_some(std::span<char>(chunk, sizeof chunk));
    if (n == 0) co_return;
    into.append(chunk, n);
  }
}

// Feeds the input and collects both outputs until the child ends. Error: the wait's failure.
asio::awaitable<std::expected<void, std::string>> run_to_end(base::process::Child& child, std::string input,
                                                             OneShotRun& run) {
  using namespace asio::experimental::awaitable_operators;
  try {
    auto writing = feed_input(child, std::move(input), run);
    auto reading_out = collect(*child.stdout_pipe(), run.out);
    auto reading_err = collect(*child.stderr_pipe(), run.err);
    auto all = std::move(writing) && std::move(reading_out) && std::move(reading_err);
    co_await std::move(all);
    if (run.write_error) co_return std::expected<void, std::string>{};
    run.status = co_await child.wait();
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // the time limit's cancellation
    co_return std::unexpected(std::string(e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

// ---- the persistent child ----

AdapterBridgeProcess::AdapterBridgeProcess(std::unique_ptr<base::process::Child> child,
                                           std::unique_ptr<base::process::PipeWriter> in,
                                           std::unique_ptr<base::process::PipeReader> out)
    : child_(std::move(child)), in_(std::move(in)), out_(std::move(out)) {}

AdapterBridgeProcess::~AdapterBridgeProcess() { kill_tree(); }

int AdapterBridgeProcess::pid() const { return child_ ? child_->pid() : 0; }

void AdapterBridgeProcess::kill_tree() {
  if (child_) {
    (void)child_->kill_group();
    child_.reset();
  }
  in_.reset();
  out_.reset();
}

asio::awaitable<std::expected<std::unique_ptr<AdapterBridgeProcess>, std::string>> spawn_adapter_bridge(
    CompanionResources& resources) {
  base::process::Command cmd = adapter_bridge_environment::bridge_command(resources, kStdioServerFlag);
  cmd.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Pipe);
  auto spawned = base::process::spawn(cmd);
  if (!spawned) co_return std::unexpected(fmt::format("spawn bridge: {}", spawned.error()));
  // The child leads its own process group: the stand-in for its job object.
  auto child = std::make_unique<base::process::Child>(std::move(*spawned));
  auto in = std::move(child->stdin_pipe());
  auto out = std::move(child->stdout_pipe());
  if (!in || !out) {
    (void)child->kill_group();
    co_return std::unexpected(std::string("bridge stdio unavailable"));
  }
  if (auto err = std::move(child->stderr_pipe())) {
    auto ex = co_await asio::this_coro::executor;
    // The account and desktop tokens, and the run tokens of the requests in flight or lately
    // finished when a line is read, never reach the log.
    auto in_flight = resources.secrets_in_flight;
    std::vector<std::string> fixed = {resources.account_token};
    auto redact = [in_flight, fixed = std::move(fixed)](std::string line) {
      std::vector<std::string> all = in_flight->snapshot();
      all.insert(all.end(), fixed.begin(), fixed.end());
      return BridgeSecrets(all).redact(std::move(line));
    };
    base::async::spawn(ex, log_bridge_stderr(std::move(err), std::move(redact)), kLogTarget);
  }
  co_return std::make_unique<AdapterBridgeProcess>(std::move(child), std::move(in), std::move(out));
}

asio::awaitable<void> log_bridge_stderr(std::unique_ptr<base::process::PipeReader> err,
                                        std::function<std::string(std::string)> redact) {
  try {
    for (;;) {
      auto line = co_await err->read_line(kReaderBuffer * 1024);
      if (!line) co_return;
      std::string text = base::text::decode_utf8_lossy(*line);
      if (base::text::trim_white_space(text).empty()) continue;
      if (redact) text = redact(std::move(text));
      base::log::debug(kLogTarget, "[adapter bridge] {}", text);
    }
  } catch (const std::exception&) {
    // The first read error ends the task silently.
  }
}

asio::awaitable<void> stop_bridge(CompanionResources& resources) {
  std::unique_ptr<AdapterBridgeProcess> old;
  {
    auto guard = co_await resources.bridge_lock.lock();
    old = std::move(resources.bridge);
  }
  if (old) old->kill_tree();
}

std::optional<int> bridge_pid(CompanionResources& resources) {
  auto guard = resources.bridge_lock.try_lock();
  if (!guard || !resources.bridge) return std::nullopt;
  return resources.bridge->pid();
}

// ---- parameters ----

asio::awaitable<Ordered> build_bridge_params(Value context, std::string api_token, const CompanionResources& resources) {
  Ordered config = Ordered::object();
  config["api_url"] = resources.api_url;
  config["api_token"] = std::move(api_token);
  // Only a port this program's receiver holds; null tells the bridge there is none.
  if (event_receiver::holds_receiver_port(resources.event_receiver_port))
    config["event_receiver_port"] = resources.event_receiver_port;
  else
    config["event_receiver_port"] = nullptr;
  config["event_token"] = event_token_of(context);
  config["skills_dir"] = base::text::decode_utf8_lossy(resources.skills_dir.string());
  config["mcp_servers_dir"] = base::text::decode_utf8_lossy(resources.mcp_servers_dir.string());
  config["compaction_prompt"] = std::string(kCompactionPrompt);

  std::optional<std::string> browser;
  if (resources.neighbours.default_browser) {
    try {
      auto lookup = resources.neighbours.default_browser();
      browser = co_await std::move(lookup);
    } catch (const std::exception& e) {
      base::log::debug(kLogTarget, "default browser lookup failed: {}", e.what());
    }
  }
  config["default_browser"] = browser ? Ordered(*browser) : Ordered(nullptr);

  std::string lane = "yours";
  if (resources.neighbours.browser_lane) {
    try {
      auto lookup = resources.neighbours.browser_lane();
      lane = co_await std::move(lookup);
    } catch (const std::exception& e) {
      base::log::debug(kLogTarget, "browser lane lookup failed: {}", e.what());
    }
  }
  config["browser_lane"] = lane;

  std::optional<std::filesystem::path> recordings;
  if (resources.neighbours.screen_recordings_directory) {
    try {
      recordings = resources.neighbours.screen_recordings_directory();
    } catch (const std::exception&) {
      recordings.reset();
    }
  }
  config["screen_recordings_directory"] =
      recordings ? Ordered(base::text::decode_utf8_lossy(recordings->string())) : Ordered(nullptr);

  Ordered params = Ordered::object();
  params["context"] = Ordered(std::move(context));
  params["config"] = std::move(config);
  co_return params;
}

// ---- requests ----

asio::awaitable<std::expected<BridgeResult, BridgeCallError>> call_persistent(CompanionResources& resources,
                                                                              const std::string& method,
                                                                              const Value& context,
                                                                              const std::string& api_token) {
  auto fail = [](std::string text) { return std::unexpected(BridgeCallError{std::move(text), false}); };
  const BridgeSecrets secrets(resources, api_token, context);
  Ordered params = co_await build_bridge_params(context, api_token, resources);
  const std::uint64_t number = resources.request_counter.fetch_add(1);
  const std::string id = std::to_string(number);
  std::string line;
  try {
    Ordered request = Ordered::object();
    request["id"] = id;
    request["method"] = method;
    request["params"] = std::move(params);
    line = base::json::dump(request);
  } catch (const std::exception& e) {
    co_return fail(fmt::format("serialize request: {}", e.what()));
  }

  auto guard = co_await resources.bridge_lock.lock();
  if (!resources.bridge) {
    auto spawned = co_await spawn_adapter_bridge(resources);
    if (!spawned) co_return fail(std::move(spawned.error()));
    resources.bridge = std::move(*spawned);
  }
  if (resources.bridge->child().try_wait()) {
    // It ended since its last request: replace it.
    auto old = std::move(resources.bridge);
    old->kill_tree();
    auto spawned = co_await spawn_adapter_bridge(resources);
    if (!spawned) co_return fail(std::move(spawned.error()));
    resources.bridge = std::move(*spawned);
  }

  std::expected<std::string, std::string> reply = std::unexpected(std::string());
  {
    auto talking = talk_to_bridge(*resources.bridge, line);
    auto timed = co_await base::async::with_timeout(resources.effective_clock(), kExchangeLimit, std::move(talking));
    if (!timed) co_return fail(fmt::format("adapter bridge persistent {} timed out (15s)", method));
    reply = std::move(*timed);
  }
  if (!reply) co_return fail(std::move(reply.error()));

  auto response = read_bridge_server_response(*reply);
  if (!response) {
    co_return fail(fmt::format("parse bridge response: {} (raw: {})", secrets.redact(response.error()),
                               first_chars(secrets.redact(*reply), kRawExcerpt)));
  }
  if (response->id != id) {
    co_return fail(fmt::format("bridge response id mismatch: expected {}, got {}", id, secrets.redact(response->id)));
  }
  if (response->ok) {
    if (!response->result || response->result->is_null()) co_return fail("bridge response missing result");
    auto record = read_result(method, *response->result);
    if (!record) co_return fail(fmt::format("parse bridge result: {}", secrets.redact(record.error())));
    co_return std::move(*record);
  }
  std::string message =
      response->error ? secrets.redact(std::move(response->error->message)) : std::string("adapter bridge error");
  co_return std::unexpected(BridgeCallError{std::move(message), true});
}

asio::awaitable<std::expected<BridgeResult, std::string>> call_one_shot(CompanionResources& resources,
                                                                        const std::string& method,
                                                                        const Value& context,
                                                                        const std::string& api_token) {
  auto flag = one_shot_flag(method);
  if (!flag) co_return std::unexpected(fmt::format("unknown adapter bridge method: {}", method));
  const BridgeSecrets secrets(resources, api_token, context);
  Ordered params = co_await build_bridge_params(context, api_token, resources);
  std::string input;
  try {
    input = base::json::dump(params);
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("serialize input: {}", e.what()));
  }

  base::process::Command cmd = adapter_bridge_environment::bridge_command(resources, *flag);
  cmd.stdio(base::process::Stdio::Pipe, base::process::Stdio::Pipe, base::process::Stdio::Pipe);
  auto child = base::process::spawn(cmd);
  if (!child) co_return std::unexpected(fmt::format("spawn adapter bridge: {}", child.error()));

  OneShotRun run;
  std::expected<void, std::string> waited;
  {
    auto running = run_to_end(*child, std::move(input), run);
    auto timed = co_await base::async::with_timeout(resources.effective_clock(), kExchangeLimit, std::move(running));
    if (!timed) {
      (void)child->kill_group();
      co_return std::unexpected(fmt::format("adapter bridge {} timed out (15s)", method));
    }
    waited = std::move(*timed);
  }
  if (run.write_error) {
    (void)child->kill_group();
    co_return std::unexpected(fmt::format("write stdin: {}", *run.write_error));
  }
  if (!waited) {
    (void)child->kill_group();
    co_return std::unexpected(fmt::format("adapter bridge: {}", waited.error()));
  }
  if (!run.status.success()) {
    // Ended by a signal: no exit code, reported as -1.
    const int code = run.status.code.value_or(-1);
    const std::string err = secrets.redact(base::text::decode_utf8_lossy(run.err));
    co_return std::unexpected(
        fmt::format("adapter bridge exit {}: {}", code, base::text::trim_white_space(err)));
  }
  // What a successful run reported on standard error (for example the run settings it refused) is
  // logged as the persistent child's is.
  for (std::string_view rest = run.err; !rest.empty();) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string line = base::text::decode_utf8_lossy(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (base::text::trim_white_space(line).empty()) continue;
    base::log::debug(kLogTarget, "[adapter bridge] {}", secrets.redact(std::move(line)));
  }
  auto record = read_result(method, std::string_view(run.out));
  if (!record) {
    const std::string out = secrets.redact(base::text::decode_utf8_lossy(run.out));
    co_return std::unexpected(fmt::format("parse adapter bridge {} output: {} (raw: {})", method,
                                          secrets.redact(record.error()), base::text::truncate_utf8(out, kRawExcerpt)));
  }
  co_return std::move(*record);
}

asio::awaitable<std::expected<BridgeResult, std::string>> call_bridge(CompanionResources& resources,
                                                                      std::string method, Value context,
                                                                      std::string api_token) {
  const SecretsInFlight::Entry in_flight(resources.secrets_in_flight, api_token);
  const SecretsInFlight::Entry event_token_in_flight(resources.secrets_in_flight, event_token_of(context));
  auto persistent = co_await call_persistent(resources, method, context, api_token);
  if (persistent) co_return std::move(*persistent);
  if (persistent.error().reported_by_bridge) co_return std::unexpected(std::move(persistent.error().text));
  base::log::warn(kLogTarget, "adapter bridge persistent {} failed; falling back to one-shot: {}", method,
                  BridgeSecrets(resources, api_token, context).redact(persistent.error().text));
  co_await stop_bridge(resources);
  co_return co_await call_one_shot(resources, method, context, api_token);
}

// ---- prepare and signature ----

std::expected<Value, std::string> bind_login_config_dir(const CompanionResources& resources, Value context) {
  auto bound = cli_runner::cli_login_env::bind_login_config_dir(context, resources.neighbours.login_folders.get());
  if (!bound) return std::unexpected(std::move(bound.error()));
  return context;
}

asio::awaitable<std::expected<PreparedRun, std::string>> prepare(Value context, CompanionResources& resources) {
  auto bound = bind_login_config_dir(resources, std::move(context));
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  if (!resources.agent_tokens) {
    co_return std::unexpected(std::string(
        "Korvel could not get a sign-in for this agent from its server, so the agent did not start. Check your "
        "connection and try again."));
  }
  std::shared_ptr<AgentTokenService> tokens = resources.agent_tokens;
  auto minting = tokens->mint_agent_token();
  auto minted = co_await std::move(minting);
  if (!minted) co_return std::unexpected(std::move(minted.error()));
  auto result = co_await call_bridge(resources, "prepare", std::move(*bound), std::move(minted->token));
  if (!result) {
    tokens->revoke_in_background(minted->id);
    co_return std::unexpected(std::move(result.error()));
  }
  co_return PreparedRun{std::get<PreparedExecution>(std::move(*result)), std::move(minted->id)};
}

asio::awaitable<std::expected<std::string, std::string>> signature(Value context, CompanionResources& resources) {
  auto bound = bind_login_config_dir(resources, std::move(context));
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  auto result = co_await call_bridge(resources, "signature", std::move(*bound), resources.account_token);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return std::get<PreparedSignature>(std::move(*result)).mcp_hash;
}

}  // namespace app_lib::companion_core::adapter_bridge
