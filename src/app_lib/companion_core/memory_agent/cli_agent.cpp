#include "app_lib/companion_core/memory_agent/cli_agent.hpp"
#include "app_lib/companion_core/runtime_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "app_lib/companion_core/adapter_bridge_resources.hpp"
#include "app_lib/companion_core/agent_token.hpp"
#include "app_lib/companion_core/event_receiver/held_address.hpp"
#include "app_lib/companion_core/memory_agent/cli_run.hpp"
#include "app_lib/companion_core/runtime_models.hpp"
#include "base/fs/file.hpp"
#include "base/json/text.hpp"
#include "base/log.hpp"
#include "base/text/utf8.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::memory_agent::cli {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kClaudeTools[] = {
    "mcp__korvel-memory__memory_context", "mcp__korvel-memory__memory_read", "mcp__korvel-memory__memory_write",
    "mcp__korvel-memory__memory_graph", "mcp__korvel-memory__memory_query_conversation_summaries"};

// Where a run's folders go: the test's folder, else this user's private root (empty when it
// cannot be had, which fails the folder's creation).
fs::path agent_temp_dir(const MemoryAgentRunOptions& options) {
  if (!options.temp_dir.empty()) return options.temp_dir;
  auto root = one_shot_cli::isolation::private_temp_root();
  return root ? *root : fs::path();
}

std::string agent_path_text(const fs::path& path) { return base::text::decode_utf8_lossy(path.native()); }

std::string agent_program(const MemoryAgentCandidate& candidate) {
  switch (kind_of(candidate)) {
    case CandidateKind::Claude: return agent_path_text(std::get<ClaudeCandidate>(candidate).path);
    case CandidateKind::Codex: return agent_path_text(std::get<CodexCandidate>(candidate).path);
    case CandidateKind::OpenCode: return std::get<OpenCodeCandidate>(candidate).path;
  }
  return {};
}

base::process::Command agent_command(const MemoryAgentCandidate& candidate, std::vector<std::string> args) {
  base::process::Command command;
  command.argv.push_back(agent_program(candidate));
  for (auto& arg : args) command.argv.push_back(std::move(arg));
  command.search_path = false;
  command.in = base::process::Stdio::Null;
  command.out = base::process::Stdio::Pipe;
  command.err = base::process::Stdio::Pipe;
  return command;
}

void set_env(base::process::Command& command, std::string name, std::string value) {
  command.env_changes[std::move(name)] = std::move(value);
}

// Writes a new private file (exclusive, no link followed, 0600). The system's error text.
std::expected<void, std::string> write_new_private_file(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::process::os_error_text(errno));
  int err = base::fs::write_all(fd, bytes) ? 0 : (errno != 0 ? errno : EIO);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return std::unexpected(base::process::os_error_text(err));
  return {};
}

std::expected<PreparedAttempt, std::string> prepare_claude(const AttemptInputs& in,
                                                           const MemoryAgentRunOptions& options) {
  // The model is one `--model=` element: a value can never be read as an option of its own.
  // No prompt argument: Claude Code reads the prompt from standard input.
  std::vector<std::string> args{"-p", "--model=" + in.model.value_or("sonnet"), "--effort", "low",
                                "--max-turns", "20", "--permission-mode", "bypassPermissions", "--tools"};
  for (auto tool : kClaudeTools) args.emplace_back(tool);
  for (const char* arg : {"--no-session-persistence", "--setting-sources", "local", "--disable-slash-commands",
                          "--no-chrome", "--append-system-prompt-file"})
    args.emplace_back(arg);
  args.push_back(agent_path_text(in.skill_path));
  args.emplace_back("--mcp-config");
  args.push_back(agent_path_text(in.mcp_config));
  args.emplace_back("--strict-mcp-config");
  PreparedAttempt out{agent_command(in.candidate, std::move(args)), std::nullopt, std::nullopt, in.prompt};
  auto& cmd = out.command;
  set_env(cmd, "PATH", in.context.search_path);
  apply_runtime_env(cmd, in.context.managed_env);
  set_env(cmd, "KORVEL_EXECUTION_ID", non_empty_string_field(in.run_context, "execution_id").value_or(""));
  set_env(cmd, "KORVEL_PROJECT_ID", non_empty_string_field(in.run_context, "project_id").value_or(""));
  set_env(cmd, "KORVEL_AGENT_KEY", "memory-agent");
  set_env(cmd, "KORVEL_API_URL", agent_token::api_v1_url(in.context.api_url));
  set_env(cmd, "KORVEL_API_KEY", in.context.account_token);
  set_env(cmd, "KORVEL_EVENT_URL", event_receiver::held_receiver_url(in.context.event_receiver_port).value_or(""));
  cmd.cwd = agent_temp_dir(options);
  return out;
}

std::expected<PreparedAttempt, std::string> prepare_codex(const AttemptInputs& in,
                                                          const MemoryAgentRunOptions& options) {
  auto run_dir = one_shot_cli::isolation::create_private_run_dir(one_shot_cli::isolation::PrivateRunPurpose::MemoryCodex,
                                                                 agent_temp_dir(options));
  if (!run_dir) return std::unexpected(run_dir.error());
  PreparedAttempt out{{}, std::move(*run_dir), std::nullopt, {}};
  auto& dir = *out.codex_run_dir;
  const fs::path home = dir.path() / ".codex";
  std::error_code ec;
  fs::create_directories(home / "sessions", ec);
  if (ec) return std::unexpected("create Codex home: " + ec.message());
  if (auto copied = dir.copy_codex_sign_in(home); !copied)
    base::log::warn(kLogTarget, "memory Codex: {}", copied.error());

  std::optional<mcp::CodexModelChoice> choice;
  if (in.model) {
    choice = mcp::requested_codex_model(*in.model);
  } else {
    auto catalogue = options.codex_catalogue ? options.codex_catalogue() : runtime_models::codex_models_cache();
    choice = mcp::choose_codex_memory_model(catalogue);
  }
  if (auto written = write_new_private_file(home / "config.toml", mcp::codex_memory_config(in.entry, choice));
      !written)
    return std::unexpected("write Codex config.toml: " + written.error());

  auto skill = base::fs::read_file(in.skill_path, 16 * 1024 * 1024);
  const std::string skill_text = skill ? base::text::decode_utf8_lossy(*skill) : std::string();
  std::string prompt = fmt::format("{}\n\n{}\n\n{}", skill_text, kCodexPromptBridge, in.prompt);

  std::vector<std::string> args{"exec", "--json", "--sandbox", "read-only", "--skip-git-repo-check"};
  if (choice) {
    args.push_back("--model=" + choice->model);
  }
  args.emplace_back("-");  // the instructions come from standard input
  out.input = std::move(prompt);
  out.command = agent_command(in.candidate, std::move(args));
  set_env(out.command, "PATH", in.context.search_path);
  set_env(out.command, "CODEX_HOME", agent_path_text(home));
  apply_runtime_env(out.command, in.context.managed_env);
  out.command.cwd = dir.path();
  return out;
}

std::expected<PreparedAttempt, std::string> prepare_opencode(const AttemptInputs& in,
                                                             const MemoryAgentRunOptions& options) {
  const auto& candidate = std::get<OpenCodeCandidate>(in.candidate);
  std::vector<json> catalogue;
  if (!candidate.starter)
    catalogue = options.cached_runtime_models
                    ? options.cached_runtime_models("opencode_cli", fs::path(candidate.path))
                    : runtime_metadata::cached_models("opencode_cli", fs::path(candidate.path));
  auto model = mcp::route_opencode_memory_model(in.model, candidate.starter, in.context, catalogue);
  if (!model) return std::unexpected(model.error());

  auto uuid = base::text::random_uuid();
  if (!uuid) return std::unexpected("create OpenCode run dir: " + base::process::os_error_text(uuid.error()));
  const fs::path run_dir = agent_temp_dir(options) / ("korvel-memory-opencode-" + uuid->canonical());
  if (::mkdir(run_dir.c_str(), 0700) != 0)
    return std::unexpected("create OpenCode run dir: " + base::process::os_error_text(errno));
  PreparedAttempt out{{}, std::nullopt, OwnedFolder(run_dir), in.prompt};

  const json config = mcp::opencode_memory_config(in.entry, in.skill_path, *model, candidate.starter, in.context);
  // No message argument: OpenCode reads the message from standard input.
  out.command = agent_command(in.candidate, {"run", "--format", "json", "--pure", "--dir", agent_path_text(run_dir)});
  set_env(out.command, "PATH", in.context.search_path);
  set_env(out.command, "OPENCODE_CONFIG_CONTENT", base::json::dump(config));
  set_env(out.command, "OPENCODE_DISABLE_EXTERNAL_SKILLS", "1");
  apply_runtime_env(out.command, in.context.managed_env);
  if (candidate.starter) {
    if (auto ready = prepare_opencode_starter_data(out.command); !ready) return std::unexpected(ready.error());
  }
  out.command.cwd = run_dir;
  return out;
}

// The kind's judgement of a finished program's standard output.
std::expected<void, std::string> judge(CandidateKind kind, std::string_view stdout_bytes) {
  std::optional<std::string> failure;
  if (kind == CandidateKind::Codex) failure = codex_error_event(stdout_bytes);
  if (kind == CandidateKind::OpenCode) failure = opencode_error_event(stdout_bytes);
  if (failure) return std::unexpected(std::move(*failure));
  log_memory_agent_outcome(label_of(kind), stdout_bytes);
  return {};
}


boost::asio::awaitable<std::expected<void, std::string>> run_attempt(const AttemptInputs& inputs,
                                                                    const MemoryAgentRequest& request,
                                                                    const MemoryAgentRunOptions& options,
                                                                    base::async::Clock& clock) {
  const CandidateKind kind = kind_of(inputs.candidate);
  auto prepared = prepare_attempt(inputs, options);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  auto running = run_memory_cli(std::move(prepared->command), label_of(kind), request.deadline, request.stop, clock,
                                std::move(prepared->input));
  auto output = co_await std::move(running);
  // The attempt's folders go (and a refreshed sign-in is handed back) before the judgement.
  prepared->codex_run_dir.reset();
  prepared->opencode_run_dir.reset();
  if (!output) co_return std::unexpected(std::move(output.error()));
  co_return judge(kind, output->stdout_bytes);
}

}  // namespace

OwnedFolder::~OwnedFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string_view label_of(CandidateKind kind) {
  switch (kind) {
    case CandidateKind::Claude: return "Claude";
    case CandidateKind::Codex: return "Codex";
    case CandidateKind::OpenCode: return "OpenCode";
  }
  return "Claude";
}

std::expected<PreparedAttempt, std::string> prepare_attempt(const AttemptInputs& inputs,
                                                            const MemoryAgentRunOptions& options) {
  switch (kind_of(inputs.candidate)) {
    case CandidateKind::Claude: return prepare_claude(inputs, options);
    case CandidateKind::Codex: return prepare_codex(inputs, options);
    case CandidateKind::OpenCode: return prepare_opencode(inputs, options);
  }
  return std::unexpected(std::string("unknown memory agent kind"));
}

void apply_runtime_env(base::process::Command& command, const std::map<std::string, std::string>& runtime_env) {
  for (const auto& [name, value] : runtime_env) {
    const char* own = std::getenv(name.c_str());
    if (own != nullptr && *own != '\0' && base::text::decode_utf8_lossy(own) == own) continue;
    command.env_changes[name] = value;
  }
}

std::expected<void, std::string> prepare_opencode_starter_data(base::process::Command& command) {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::unexpected(std::string("HOME missing: environment variable not found"));
  const std::string text(home);
  if (base::text::decode_utf8_lossy(text) != text)
    return std::unexpected("HOME missing: environment variable was not valid unicode: " +
                           base::text::decode_utf8_lossy(text));
  const fs::path folder = fs::path(text) / ".korvel-companion" / "opencode-starter";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected("create OpenCode starter data dir: " + ec.message());
  command.env_changes["XDG_DATA_HOME"] = agent_path_text(folder);
  return {};
}

void log_memory_agent_outcome(std::string_view label, std::string_view stdout_bytes) {
  const std::string text = base::text::decode_utf8_lossy(stdout_bytes);
  const std::string_view trimmed = base::text::trim_white_space(text);
  if (trimmed.empty())
    base::log::warn(kDiagnosticsTarget, "{} memory agent completed with empty stdout", label);
  else
    base::log::info(kDiagnosticsTarget, "{} memory agent completed ({} chars)", label, trimmed.size());
}

boost::asio::awaitable<std::expected<void, std::string>> run_memory_agent(MemoryAgentRequest request,
                                                                          MemoryAgentRunOptions options) {
  base::async::Clock& clock = options.clock ? *options.clock : base::async::real_clock();
  const auto& context = *request.context;
  if (!context.agent_tokens) co_return std::unexpected(std::string(agent_token::kNoTokenText));
  auto minting = context.agent_tokens->mint_agent_token();
  auto minted = co_await std::move(minting);
  if (!minted) co_return std::unexpected(std::move(minted.error()));
  // Declared first, so it goes last: after the configuration file that holds the token.
  RunToken token(context.agent_tokens, std::move(*minted));

  const mcp::MemoryContext run_context_copy = mcp::with_run_api_key(context, token.token());
  auto entry = mcp::memory_server_entry(run_context_copy, request.run_context, request.exact, false);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  auto config_file = mcp::write_mcp_servers_file(*entry, options.temp_dir, token.id());
  if (!config_file) co_return std::unexpected(std::move(config_file.error()));

  const std::optional<std::string> memory_model = non_empty_string_field(request.run_context, "memory_model");
  const std::string execution = non_empty_string_field(request.run_context, "execution_id").value_or("unknown");

  MemoryAgentRunSettings settings{run_context_copy.search_path, std::nullopt};
  if (!run_context_copy.opencode_program.empty()) settings.starter_opencode = run_context_copy.opencode_program;
  auto candidates = candidate_runtimes(settings, request.run_context);
  prefer_runtime(candidates, request.preferred);
  if (candidates.empty()) {
    config_file->remove();
    co_return std::unexpected(std::string(kNoCandidate));
  }

  std::vector<std::string> failures;
  for (const auto& candidate : candidates) {
    const CandidateKind kind = kind_of(candidate);
    const std::string_view label = label_of(kind);
    base::log::info(kLogTarget, "Spawning memory agent for execution {} using {}", execution, label);
    AttemptInputs inputs{candidate,
                         request.preferred == kind ? memory_model : std::nullopt,
                         request.prompt,
                         request.skill_path,
                         config_file->path(),
                         *entry,
                         run_context_copy,
                         request.run_context};
    auto attempt = run_attempt(inputs, request, options, clock);
    auto outcome = co_await std::move(attempt);
    if (outcome) {
      config_file->remove();
      co_return std::expected<void, std::string>{};
    }
    base::log::warn(kLogTarget, "Memory agent failed with {}: {}", label, outcome.error());
    failures.push_back(fmt::format("{}: {}", label, outcome.error()));
  }
  config_file->remove();
  co_return std::unexpected(all_candidates_failed(failures));
}

}  // namespace app_lib::companion_core::memory_agent::cli
