#include "app_lib/companion_core/exact_close_setup.hpp"

#include "app_lib/companion_core/cli_runner/cli_runner.hpp"
#include "app_lib/companion_core/cli_runner/exact_close_checkpoint.hpp"
#include "app_lib/companion_core/one_shot_cli/isolation.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"

namespace app_lib::companion_core::exact_close_setup {

namespace ck = cli_runner::checkpoint;

ck::JournalResult<std::filesystem::path> journal_folder(const std::filesystem::path& data_dir,
                                                        std::string_view api_address, std::string_view token) {
  const auto scope_error = ck::ExactCloseJournalError::of(ck::ExactCloseJournalError::Kind::InvalidAccountScope);
  if (token.empty() || token.size() > exact_close::api::kMaxTokenBytes) return std::unexpected(scope_error);
  auto normalised = exact_close::api::validate_api_url(api_address);
  if (!normalised) return std::unexpected(scope_error);
  return ck::prepare_journal_folder(data_dir, *normalised, token);
}

std::expected<MemoryCheckpointService, std::string> create_checkpoint_service(const std::filesystem::path& data_dir,
                                                                              std::string_view api_address,
                                                                              std::string_view token,
                                                                              exact_close::api::ClientOptions options) {
  auto folder = journal_folder(data_dir, api_address, token);
  if (!folder) return std::unexpected(folder.error().text());
  auto journal = std::make_shared<ck::ExactCloseJournalStore>(*folder);
  auto client = exact_close::api::build_api_client(api_address, token, std::move(options));
  if (!client) return std::unexpected(client.error().text());
  return MemoryCheckpointService{std::move(*client), std::move(journal), std::make_shared<exact_close::InFlightSet>(),
                                 cli_runner::exact_close_worker::new_worker()};
}

std::shared_ptr<const MemoryCheckpointService> setup_memory_checkpoints(
    const std::expected<std::filesystem::path, std::string>& data_dir, std::string_view api_address,
    std::string_view token, exact_close::api::ClientOptions options) {
  if (!data_dir) {
    base::log::warn(kLogTarget, "Memory checkpoints have no app-data path: {}", data_dir.error());
    return nullptr;
  }
  auto service = create_checkpoint_service(*data_dir, api_address, token, std::move(options));
  if (!service) {
    base::log::warn(kLogTarget, "Memory checkpoints are disabled for this companion run: {}", service.error());
    return nullptr;
  }
  return std::make_shared<const MemoryCheckpointService>(std::move(*service));
}

boost::asio::awaitable<std::expected<ck::CheckpointDecision, exact_close::api::ExactCloseApiError>>
ClientRecoveryApi::post_conversation_checkpoint(exact_close::api::CheckpointRequest request) {
  auto client = client_;
  auto call = exact_close::api::post_conversation_checkpoint(*client, std::move(request));
  co_return co_await std::move(call);
}

boost::asio::awaitable<std::expected<exact_close::RecoveryData, exact_close::api::ExactCloseApiError>>
ClientRecoveryApi::post_close_recovery(exact_close::ExactCloseTuple tuple) {
  auto client = client_;  // held for the whole call
  auto call = exact_close::api::post_close_recovery(*client, std::move(tuple));
  co_return co_await std::move(call);
}

boost::asio::awaitable<std::expected<exact_close::CloseAckData, exact_close::api::ExactCloseApiError>>
ClientRecoveryApi::post_conversation_close(exact_close::ExactCloseTuple tuple, std::string summary) {
  auto client = client_;
  auto call = exact_close::api::post_conversation_close(*client, std::move(tuple), std::move(summary));
  co_return co_await std::move(call);
}

boost::asio::awaitable<std::expected<exact_close::FailureAckData, exact_close::api::ExactCloseApiError>>
ClientRecoveryApi::post_close_failure(exact_close::ExactCloseTuple tuple, exact_close::CloseFailureCode code,
                                      std::string detail) {
  auto client = client_;
  auto call = exact_close::api::post_close_failure(*client, std::move(tuple), code, std::move(detail));
  co_return co_await std::move(call);
}

boost::asio::awaitable<std::expected<bool, exact_close::api::ExactCloseApiError>> ClientRecoveryApi::post_close_extraction(
    exact_close::CanonicalUuid close_id, exact_close::CanonicalUuid lease_id, exact_close::ExtractionOutcome outcome,
    std::string error) {
  auto client = client_;
  auto call = exact_close::api::post_close_extraction(*client, std::move(close_id), std::move(lease_id), outcome,
                                                      std::move(error));
  co_return co_await std::move(call);
}

std::optional<std::filesystem::path> find_memory_agent_skill(const adapter_bridge_memory::MemoryAgentContext& settings) {
  const auto path = settings.skills_dir / "memory-agent" / "SKILL.md";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

cli_runner::exact_close_drive::MemoryAgentRun memory_agent_extraction(MemorySettings settings,
                                                                       std::shared_ptr<base::async::StopSource> stop,
                                                                       memory_agent::cli::MemoryAgentRunOptions options) {
  return [settings = std::move(settings), stop = std::move(stop), options = std::move(options)](
             cli_runner::exact_close_drive::ExtractionRequest request)
             -> boost::asio::awaitable<std::expected<void, std::string>> {
    auto memory = settings ? settings() : std::nullopt;
    std::optional<std::filesystem::path> skill;
    if (memory) skill = find_memory_agent_skill(*memory);
    if (!skill) co_return std::unexpected(std::string("memory-agent SKILL.md not found"));
    memory_agent::cli::MemoryAgentRequest run;
    run.deadline = request.work_deadline;
    run.context = std::make_shared<const adapter_bridge_memory::MemoryAgentContext>(std::move(*memory));
    run.run_context = std::move(request.run_context);
    run.prompt = std::move(request.prompt);
    run.skill_path = std::move(*skill);
    run.stop = one_shot_cli::process::new_cancel_signal();
    run.exact = memory_agent::mcp::ExactIds{request.close_id, request.lease_id};
    if (request.runner) {
      switch (*request.runner) {
        case exact_close::ExtractionRunner::claude: run.preferred = memory_agent::cli::CandidateKind::Claude; break;
        case exact_close::ExtractionRunner::codex: run.preferred = memory_agent::cli::CandidateKind::Codex; break;
        case exact_close::ExtractionRunner::opencode: run.preferred = memory_agent::cli::CandidateKind::OpenCode; break;
      }
    }
    // The companion stop cancels the agent run.
    std::optional<base::async::StopCallback> on_stop;
    if (stop) on_stop.emplace(stop->get_token(), [signal = run.stop] { signal.signal_cancel(); });
    auto running = memory_agent::cli::run_memory_agent(std::move(run), options);
    co_return co_await std::move(running);
  };
}

MemoryCheckpoints::MemoryCheckpoints(std::shared_ptr<const MemoryCheckpointService> service, MemorySettings settings,
                                     base::async::Clock* clock, boost::asio::any_io_executor executor)
    : service_(std::move(service)),
      steps_(std::make_shared<cli_runner::exact_close_worker::ExactCloseService>()),
      context_(std::make_shared<cli_runner::exact_close_drive::CloseContext>()),
      executor_(std::move(executor)) {
  steps_->store = service_->journal;
  steps_->in_flight = service_->shared_table;
  steps_->worker = service_->worker;
  steps_->blocking = &base::async::default_runtime();
  steps_->clock = clock ? clock : &base::async::real_clock();
  steps_->api = std::make_shared<ClientRecoveryApi>(service_->client);
  context_->run_agent = memory_agent_extraction(std::move(settings), service_->worker.stop);
  if (!executor_) executor_ = base::async::default_runtime().executor();
}

void MemoryCheckpoints::install(cli_runner::AgentRunner& runner) {
  auto* cli = dynamic_cast<cli_runner::CliRunner*>(&runner);
  if (!cli) return;
  context_->runtimes = std::make_shared<cli_runner::exact_close_checkpoint::RegistryCloseRuntimes>(cli->weak_from_this());
  auto checkpoints = std::make_shared<cli_runner::exact_close_checkpoint::RunCheckpoints>();
  checkpoints->service = steps_;
  checkpoints->context = context_;
  cli->set_memory_checkpoints(std::move(checkpoints));
}

boost::asio::awaitable<void> MemoryCheckpoints::run_claimed_checkpoint_closes(cli_runner::AgentRunner& runner) {
  auto* cli = dynamic_cast<cli_runner::CliRunner*>(&runner);
  if (!cli) co_return;
  auto closing = cli_runner::exact_close_checkpoint::run_claimed_checkpoint_closes(*cli);
  co_await std::move(closing);
}

void MemoryCheckpoints::start_worker(std::shared_ptr<cli_runner::AgentRunner>) {
  cli_runner::exact_close_drive::start_pump(steps_, context_, executor_);
}

boost::asio::awaitable<void> MemoryCheckpoints::shutdown_worker() {
  auto steps = steps_;
  auto stopping = cli_runner::exact_close_worker::stop_worker(*steps);
  co_await std::move(stopping);
}

std::shared_ptr<companion_runtime::ExactCloseService> start_memory_checkpoints(
    const std::expected<std::filesystem::path, std::string>& data_dir, std::string_view api_address,
    std::string_view token, MemorySettings settings) {
  one_shot_cli::isolation::sweep_leftover_run_dirs();
  auto service = setup_memory_checkpoints(data_dir, api_address, token);
  if (!service) return nullptr;
  return std::make_shared<MemoryCheckpoints>(std::move(service), std::move(settings), nullptr,
                                             boost::asio::any_io_executor{});
}

}  // namespace app_lib::companion_core::exact_close_setup
