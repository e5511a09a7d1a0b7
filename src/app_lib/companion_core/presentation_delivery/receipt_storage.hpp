#pragma once
// The receipt store on disk: one file per presentation of an execution in the folder
// "presentation-receipts", named by the SHA-256 of its receipt key, written through a temporary
// file that is flushed before it is renamed (and the folder flushed after). Edit expectations of
// the stored request are redacted on disk. At most 256 finished records stay in memory.
//
// load_receipts, persist_receipt and prune_receipts are called with the registry's receipt lock
// held; their file work runs on the blocking pool.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app_lib/companion_core/presentation_delivery/registry.hpp"

namespace app_lib::companion_core::presentation_delivery::receipt_storage {

inline constexpr std::size_t kHeldRecords = 256;
inline constexpr std::string_view kFolderName = "presentation-receipts";

// Once per registry: creates `app_data / "presentation-receipts"` and makes it the store's folder.
boost::asio::awaitable<std::optional<PresentationDeliveryError>> configure_receipt_folder(
    PresentationDeliveryRegistry& registry, std::filesystem::path app_data);

std::optional<std::filesystem::path> receipt_path(const ReceiptStore& store, const std::string& key);

// Makes sure the key's record is in memory when its file exists; a receipt left unfinished by an
// earlier run comes back "unknown".
boost::asio::awaitable<std::optional<PresentationDeliveryError>> load_receipts(PresentationDeliveryRegistry& registry,
                                                                              const std::string& key);
// Writes the key's record to its file.
boost::asio::awaitable<std::optional<PresentationDeliveryError>> persist_receipt(PresentationDeliveryRegistry& registry,
                                                                                const std::string& key);
void prune_receipts(ReceiptStore& store, const std::string& current_key);

// The file form: {"execution_id","presentation_id","fingerprint","event","receipt","updated_ms",
// "observed"} in that order, compact; read from that object (any order, a key given twice
// refused) or an array of the seven values.
std::string serialize_record(const Record& record);
std::expected<Record, std::string> deserialize_record(std::string_view text);

}  // namespace app_lib::companion_core::presentation_delivery::receipt_storage
