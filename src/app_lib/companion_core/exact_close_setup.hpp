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
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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

// The close-recovery call of the exact-close steps, through this run's client.
class ClientRecoveryApi final : public cli_runner::exact_close_worker::ExactCloseApi {
 public:
  explicit ClientRecoveryApi(std::shared_ptr<const exact_close::api::ExactCloseClient> client)
      : client_(std::move(client)) {}
  boost::asio::awaitable<std::expected<exact_close::RecoveryData, exact_close::api::ExactCloseApiError>>
  post_close_recovery(exact_close::ExactCloseTuple tuple) override;

 private:
  std::shared_ptr<const exact_close::api::ExactCloseClient> client_;
};

}  // namespace app_lib::companion_core::exact_close_setup
