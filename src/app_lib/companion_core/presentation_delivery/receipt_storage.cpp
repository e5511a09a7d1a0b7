#include "app_lib/companion_core/presentation_delivery/receipt_storage.hpp"

#include <algorithm>

#include "base/async/runtime.hpp"
#include "base/fs/private_file.hpp"
#include "base/json/record.hpp"
#include "app_lib/companion_core/desktop_browser_tabs.hpp"
#include "app_lib/companion_core/presentation_delivery/receipts.hpp"

namespace app_lib::companion_core::presentation_delivery {

constexpr auto json_record(const Record*) {
  using T = Record;
  namespace j = base::json;
  return j::record<T>("Record", j::field<&T::execution_id>("execution_id"),
                      j::field<&T::presentation_id>("presentation_id"), j::field<&T::fingerprint>("fingerprint"),
                      j::field<&T::event>("event"), j::field<&T::receipt>("receipt"),
                      j::field<&T::updated_ms>("updated_ms", j::defaulted), j::field<&T::observed>("observed", j::defaulted));
}

namespace receipt_storage {

using nlohmann::json;
using Kind = PresentationDeliveryError::Kind;

namespace {

constexpr std::size_t kLargestFile = 16u << 20;

std::optional<PresentationDeliveryError> invalid() { return PresentationDeliveryError{Kind::InvalidRequest}; }

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string status_of(const json& receipt) {
  if (receipt.is_object()) {
    auto it = receipt.find("status");
    if (it != receipt.end() && it->is_string()) return it->get<std::string>();
  }
  return "unknown";
}

std::string file_stem(const std::string& key) { return desktop_browser_tabs::sha256_hex(key, ""); }

template <class F>
auto blocking(F fn) {
  return base::async::default_runtime().run_blocking(std::move(fn));
}

}  // namespace

boost::asio::awaitable<std::optional<PresentationDeliveryError>> configure_receipt_folder(
    PresentationDeliveryRegistry& registry, std::filesystem::path app_data) {
  std::filesystem::path folder = app_data / kFolderName;
  auto guard = co_await registry.receipt_lock.lock();
  if (registry.store.configured) co_return std::nullopt;
  auto creating = blocking([&] { return base::fs::ensure_private_folder(folder); });
  auto created = co_await std::move(creating);
  if (!created) co_return invalid();
  registry.store.folder = folder;
  registry.store.configured = true;
  co_return std::nullopt;
}

std::optional<std::filesystem::path> receipt_path(const ReceiptStore& store, const std::string& key) {
  if (!store.folder) return std::nullopt;
  return *store.folder / (file_stem(key) + ".json");
}

boost::asio::awaitable<std::optional<PresentationDeliveryError>> load_receipts(PresentationDeliveryRegistry& registry,
                                                                              const std::string& key) {
  ReceiptStore& store = registry.store;
  if (store.records.contains(key)) co_return std::nullopt;
  auto path = receipt_path(store, key);
  if (!path) co_return std::nullopt;
  auto reading = blocking([&] { return base::fs::read_private_file(*path, kLargestFile); });
  auto text = co_await std::move(reading);
  if (!text) {
    if (text.error().kind == base::fs::ReadFailure::Kind::NotFound) co_return std::nullopt;
    co_return invalid();
  }
  auto record = deserialize_record(*text);
  if (!record) co_return invalid();
  if (receipts::receipt_key(record->presentation_id, record->execution_id) != key) co_return invalid();
  // A receipt still moving when the program ended never learns how its playback went.
  if (record->receipt.is_object()) {
    auto it = record->receipt.find("status");
    if (it != record->receipt.end() && it->is_string() && !receipts::is_terminal_status(it->get<std::string>())) {
      json& r = record->receipt;
      r["status"] = "unknown";
      r["terminal_ms"] = registry.now_unix_ms();
      r["next_action"] = "inspect_playback";
      r["retryable"] = false;
      r["reason"] = "app_restarted_before_completion_receipt";
    }
  }
  store.records.insert_or_assign(key, std::move(*record));
  prune_receipts(store, key);
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<PresentationDeliveryError>> persist_receipt(PresentationDeliveryRegistry& registry,
                                                                                const std::string& key) {
  ReceiptStore& store = registry.store;
  auto path = receipt_path(store, key);
  if (!path) co_return std::nullopt;
  auto it = store.records.find(key);
  if (it == store.records.end()) co_return PresentationDeliveryError{Kind::NotPending};
  std::string bytes;
  try {
    bytes = serialize_record(it->second);
  } catch (...) {
    co_return invalid();
  }
  const std::string temporary = file_stem(key) + ".tmp";
  auto writing = blocking([&] { return base::fs::write_private_file_atomically(*path, bytes, temporary); });
  auto written = co_await std::move(writing);
  if (!written) co_return invalid();
  prune_receipts(store, key);
  co_return std::nullopt;
}

void prune_receipts(ReceiptStore& store, const std::string& current_key) {
  if (!store.folder) return;
  while (store.records.size() > kHeldRecords) {
    auto oldest = store.records.end();
    for (auto it = store.records.begin(); it != store.records.end(); ++it) {
      if (it->first == current_key || !receipts::is_terminal_status(status_of(it->second.receipt))) continue;
      if (oldest == store.records.end() || it->second.updated_ms < oldest->second.updated_ms) oldest = it;
    }
    if (oldest == store.records.end()) return;
    store.records.erase(oldest);
  }
}

std::string serialize_record(const Record& record) {
  json event = record.event;
  // Edit expectations hold what the user is typing: the file keeps only that there was one.
  if (event.is_object()) {
    if (auto steps = event.find("steps"); steps != event.end() && steps->is_array()) {
      for (json& step : *steps) {
        if (step.is_object() && step.contains("edit_expectation")) {
          step.erase("edit_expectation");
          step["edit_expectation_redacted"] = true;
        }
      }
    }
  }
  std::string out = "{\"execution_id\":" + dump(record.execution_id);
  out += ",\"presentation_id\":" + dump(record.presentation_id);
  out += ",\"fingerprint\":" + dump(record.fingerprint);
  out += ",\"event\":" + dump(event);
  out += ",\"receipt\":" + dump(record.receipt);
  out += ",\"updated_ms\":" + std::to_string(record.updated_ms);
  out += ",\"observed\":";
  out += record.observed ? "true" : "false";
  out += "}";
  return out;
}

std::expected<Record, std::string> deserialize_record(std::string_view text) {
  return base::json::read_text<Record>(text);
}

}  // namespace receipt_storage
}  // namespace app_lib::companion_core::presentation_delivery
