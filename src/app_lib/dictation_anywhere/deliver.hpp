#pragma once
// The delivery of one dictated transcript (`dictation_anywhere_deliver`): admission through the
// registry, the history record, the polish within its deadline, then, under the paste lock, one
// progress event, the insertion (the paste step or the end of the recording's attachment route)
// and one summary line. Also the polish of a history record again (`dictation_anywhere_retry`)
// and the history's image commands.
//
// Threads: the commands run as tasks of the asynchronous runtime; history and file work run on
// the blocking runner, the polish as a task of its own that a lost race leaves to finish alone.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_lib/companion_core/dictation_polish/host.hpp"
#include "app_lib/dictation_anywhere/pipeline_attachments.hpp"

namespace app_lib::dictation_anywhere {

inline constexpr std::string_view kProgressEvent = "dictation-anywhere-progress";

using PolishJob = std::function<boost::asio::awaitable<std::expected<std::string, std::string>>(
    companion_core::dictation_polish::PolishRequest)>;

// What a delivery needs beyond the paste steps' services.
struct DelivererServices {
  std::shared_ptr<DeliveryServices> paste;
  std::shared_ptr<companion_core::dictation_polish::PolishHost> polish_host;
  PolishJob polish;  // polish_job when empty
  std::function<companion_core::dictation_polish::PromptWords()> vocabulary;
  std::function<void(const nlohmann::ordered_json&)> emit_progress;
};

boost::asio::awaitable<std::expected<DeliveryOutcome, std::string>> deliver(
    std::shared_ptr<DelivererServices> services, std::shared_ptr<pipeline::flights::Pipeline> pipeline,
    DeliverRequest request);

// The polish of a transcript against the skip signal and the deadline: the text, or a code
// ("cancelled" for the skip, "timeout", "polish_failed").
boost::asio::awaitable<std::expected<std::string, std::string>> polish_within_deadline(
    const DelivererServices& services, companion_core::dictation_polish::PolishRequest request,
    const pipeline::flights::Cancel& skip);

struct RetryResult {
  std::string history_id;
  AiState ai = AiState::NotImproved;
  std::optional<std::string> ai_code;
  bool copied = false;
};
nlohmann::ordered_json retry_result_json(const RetryResult& result);

boost::asio::awaitable<std::expected<RetryResult, std::string>> retry(std::shared_ptr<DelivererServices> services,
                                                                       std::shared_ptr<pipeline::flights::Pipeline> pipeline,
                                                                       std::string history_id,
                                                                       std::vector<AiPrompt> prompts,
                                                                       std::vector<std::string> connected_runtimes);

// The stored PNG of a record's image, or the store's error text.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> read_history_image(
    const DeliveryServices& services, std::string history_id, std::uint64_t index);
// Puts it on the clipboard as a picture; "clipboard" when it cannot be.
boost::asio::awaitable<std::expected<void, std::string>> copy_history_image(const DeliveryServices& services,
                                                                           std::string history_id, std::uint64_t index);

}  // namespace app_lib::dictation_anywhere
