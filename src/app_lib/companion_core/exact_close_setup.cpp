#include "app_lib/companion_core/exact_close_setup.hpp"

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

boost::asio::awaitable<std::expected<exact_close::RecoveryData, exact_close::api::ExactCloseApiError>>
ClientRecoveryApi::post_close_recovery(exact_close::ExactCloseTuple tuple) {
  auto client = client_;  // held for the whole call
  auto call = exact_close::api::post_close_recovery(*client, std::move(tuple));
  co_return co_await std::move(call);
}

}  // namespace app_lib::companion_core::exact_close_setup
