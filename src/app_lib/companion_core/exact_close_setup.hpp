#pragma once
// The memory checkpoint service of one companion run: the memory service client, the exact-close
// journal folder of this service address and account token, the in-flight table and a new close
// worker. The setup never fails the companion: without it the run simply has no memory
// checkpoints, and a warning says why.
//
// Thread contract: the setup blocks (folder creation) and runs on the caller's thread at the
// companion start. The service is immutable after construction and shared by the run and every
// exact-close task; its parts say how they synchronise.
#include <expected>
#include <functional>
#include <optional>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/adapter_bridge_memory.hpp"
#include "app_lib/companion_core/cli_runner/exact_close_drive.hpp"
#include "app_lib/companion_core/companion_services.hpp"
#include "app_lib/companion_core/memory_agent/cli_agent.hpp"

#include "app_lib/companion_core/cli_runner/checkpoint/journal_store.hpp"
#include "app_lib/companion_core/cli_runner/exact_close_worker.hpp"
#include "app_lib/companion_core/exact_close/api.hpp"
#include "app_lib/companion_core/exact_close/in_flight.hpp"

namespace app_lib::companion_core::exact_close_setup {

inline constexpr std::string_view kLogTarget = "app_lib::companion_core::exact_close_setup";

struct MemoryCheckpointService {
  std::shared_ptr<const exact_close::api::ExactCloseClient> client;
  std::shared_ptr<cli_runner::checkpoint::ExactCloseJournalStore> journal;
  std::shared_ptr<exact_close::InFlightSet> shared_table;
  cli_runner::exact_close_worker::ExactCloseWorker worker;
};

// The scope folder <data_dir>/exact-close-v2/<SHA-256 of the normalised address, a zero byte and
// the token>, both levels created and required to be real folders. Errors: "invalid journal
// account scope" (token or address unusable), "invalid journal path" (a link in a folder's
// place), "journal I/O error: ..." (a file there, or the system refused).
cli_runner::checkpoint::JournalResult<std::filesystem::path> journal_folder(const std::filesystem::path& data_dir,
                                                                           std::string_view api_address,
                                                                           std::string_view token);

// The journal folder first, then the client. Error: the failing part's display text.
std::expected<MemoryCheckpointService, std::string> create_checkpoint_service(
    const std::filesystem::path& data_dir, std::string_view api_address, std::string_view token,
    exact_close::api::ClientOptions options = {});

// The service, or nothing after the warning "Memory checkpoints have no app-data path: ..." or
// "Memory checkpoints are disabled for this companion run: ...".
std::shared_ptr<const MemoryCheckpointService> setup_memory_checkpoints(
    const std::expected<std::filesystem::path, std::string>& data_dir, std::string_view api_address,
    std::string_view token, exact_close::api::ClientOptions options = {});

// The memory-service calls of the exact-close steps, through this run's client.
class ClientRecoveryApi final : public cli_runner::exact_close_worker::ExactCloseApi {
 public:
  explicit ClientRecoveryApi(std::shared_ptr<const exact_close::api::ExactCloseClient> client)
      : client_(std::move(client)) {}
  boost::asio::awaitable<std::expected<cli_runner::checkpoint::CheckpointDecision, exact_close::api::ExactCloseApiError>>
  post_conversation_checkpoint(exact_close::api::CheckpointRequest request) override;
  boost::asio::awaitable<std::expected<exact_close::RecoveryData, exact_close::api::ExactCloseApiError>>
  post_close_recovery(exact_close::ExactCloseTuple tuple) override;
  boost::asio::awaitable<std::expected<exact_close::CloseAckData, exact_close::api::ExactCloseApiError>>
  post_conversation_close(exact_close::ExactCloseTuple tuple, std::string summary) override;
  boost::asio::awaitable<std::expected<exact_close::FailureAckData, exact_close::api::ExactCloseApiError>>
  post_close_failure(exact_close::ExactCloseTuple tuple, exact_close::CloseFailureCode code,
                     std::string detail) override;
  boost::asio::awaitable<std::expected<bool, exact_close::api::ExactCloseApiError>> post_close_extraction(
      exact_close::CanonicalUuid close_id, exact_close::CanonicalUuid lease_id, exact_close::ExtractionOutcome outcome,
      std::string error) override;

 private:
  std::shared_ptr<const exact_close::api::ExactCloseClient> client_;
};

// The memory settings an extraction starts the memory agent with; none when they cannot be had.
using MemorySettings = std::function<std::optional<adapter_bridge_memory::MemoryAgentContext>()>;

// The skill file <skills>/memory-agent/SKILL.md when it is a regular file.
std::optional<std::filesystem::path> find_memory_agent_skill(const adapter_bridge_memory::MemoryAgentContext& settings);

// The memory agent run of one extraction attempt under the service's lease: the settings and the
// skill file are required ("memory-agent SKILL.md not found"), the runner the service picked is
// tried first, and the companion stop cancels the run.
cli_runner::exact_close_drive::MemoryAgentRun memory_agent_extraction(
    MemorySettings settings, std::shared_ptr<base::async::StopSource> stop,
    memory_agent::cli::MemoryAgentRunOptions options = {});

// The memory checkpoints of one companion run as the companion sees them: the journal steps over
// this run's client, and the close pump started once with the run's worker.
class MemoryCheckpoints final : public companion_runtime::ExactCloseService {
 public:
  MemoryCheckpoints(std::shared_ptr<const MemoryCheckpointService> service, MemorySettings settings,
                    base::async::Clock* clock, boost::asio::any_io_executor executor);

  // The runner checkpoints its runtimes before they are retired, and closes reach its live
  // runtimes through its registry.
  void install(cli_runner::AgentRunner& runner) override;
  void start_worker(std::shared_ptr<cli_runner::AgentRunner> runner) override;
  boost::asio::awaitable<void> shutdown_worker() override;
  boost::asio::awaitable<void> run_claimed_checkpoint_closes(cli_runner::AgentRunner& runner) override;

  const std::shared_ptr<cli_runner::exact_close_worker::ExactCloseService>& steps() const { return steps_; }

 private:
  std::shared_ptr<const MemoryCheckpointService> service_;
  std::shared_ptr<cli_runner::exact_close_worker::ExactCloseService> steps_;
  std::shared_ptr<cli_runner::exact_close_drive::CloseContext> context_;
  boost::asio::any_io_executor executor_;
};

// At a companion start: the leftover private run folders of earlier runs are swept, then the
// run's memory checkpoints are set up (null without them).
std::shared_ptr<companion_runtime::ExactCloseService> start_memory_checkpoints(
    const std::expected<std::filesystem::path, std::string>& data_dir, std::string_view api_address,
    std::string_view token, MemorySettings settings);

}  // namespace app_lib::companion_core::exact_close_setup
