#include "app_lib/companion_core/image_content/builder.hpp"

#include "app_lib/companion_core/file_content.hpp"
#include "app_lib/companion_core/image_content/cache.hpp"
#include "app_lib/companion_core/image_content/download.hpp"
#include "app_lib/companion_core/image_content/parts.hpp"
#include "app_lib/local_image_assets/store.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/text/base64.hpp"
#include "base/text/uuid.hpp"

namespace app_lib::companion_core::image_content {

using Value = nlohmann::json;
using Task = boost::asio::awaitable<std::optional<Value>>;

namespace {

constexpr std::string_view kLocalReadWarning = "Could not read a local image for the current account";

// The outcome of the account-local store for one record: a part, no image there, or an error
// that is final for the record.
struct LocalOutcome {
  std::optional<Value> part;
  bool failed = false;
};

boost::asio::awaitable<LocalOutcome> local_image(const Services& services, const std::string& api_url,
                                                 const std::string& token, const Value& record) {
  LocalOutcome none;
  LocalOutcome failed{std::nullopt, true};
  const std::string* id = record_text(record, "id");
  if (!id) co_return none;
  const std::string* kind = record_text(record, "storage_kind");
  const bool marked_local = kind && *kind == "local";
  auto root = services.store_root ? services.store_root() : std::nullopt;
  if (!root) co_return none;
  if (!check_session_token(services, token)) co_return failed;
  auto api_base = local_image_api_base(services, api_url);
  if (!api_base) co_return failed;
  auto uuid = base::text::parse_uuid(*id);
  if (!uuid) co_return none;

  auto reading_identity = base::async::run_blocking([&] { return check_account_identity(*root, *api_base, token); });
  auto identity = co_await std::move(reading_identity);
  if (!identity) co_return failed;
  std::string scope;
  if (*identity) {
    scope = **identity;
  } else if (marked_local && services.fetch_identity) {
    auto fetching = services.fetch_identity(*root, *api_base, token);
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return failed;
    scope = std::move(*fetched);
  } else {
    co_return none;
  }

  const std::string canonical = uuid->canonical();
  auto reading = base::async::run_blocking([&] { return local_image_assets::read_worker(*root, scope, canonical); });
  auto read = co_await std::move(reading);
  if (!read) co_return marked_local ? failed : none;
  if (!check_session_token(services, token)) co_return failed;
  if (!*read) co_return none;
  auto part = parse_data_url_image(**read);
  co_return LocalOutcome{std::move(part), false};
}

// The part's payload decoded and stored as a document with the effective type.
boost::asio::awaitable<std::optional<Value>> as_document(const Services& services, Value record, const Value& part,
                                                         std::string type) {
  const Value* data = part.contains("source") && part["source"].is_object() && part["source"].contains("data")
                          ? &part["source"]["data"]
                          : nullptr;
  if (!data || !data->is_string()) co_return std::nullopt;
  auto bytes = base::text::base64_decode(data->get_ref<const std::string&>());
  if (!bytes) co_return std::nullopt;
  record["content_type"] = std::move(type);
  auto folder = services.runtime_state_dir ? services.runtime_state_dir() : std::nullopt;
  if (!folder) co_return std::nullopt;
  auto storing = base::async::run_blocking([&] { return file_content::store_document(*folder, record, *bytes); });
  auto stored = co_await std::move(storing);
  if (!stored) {
    base::log::warn(file_content::kLogTarget, "Could not prepare a local document attachment");
    co_return std::nullopt;
  }
  co_return std::move(*stored);
}

std::string effective_type(const Value& record, const Value& part) {
  if (const std::string* declared = record_text(record, "content_type")) return *declared;
  if (part.contains("source") && part["source"].is_object()) {
    const auto& source = part["source"];
    if (source.contains("media_type") && source["media_type"].is_string()) return source["media_type"].get<std::string>();
  }
  return "application/octet-stream";
}

bool wants_local_file(const Value& record) {
  const auto it = record.find("as_local_file");
  return it != record.end() && it->is_boolean() && it->get<bool>();
}

// A record's slot after step 1: a part, nothing yet (queue it), or final emptiness.
struct Slot {
  std::optional<Value> part;
  bool settled = false;
};

boost::asio::awaitable<Slot> resolve_record(const Services& services, const std::string& api_url,
                                            const std::string& token, const Value& record) {
  std::optional<Value> part;
  if (record.is_object()) {
    auto looking = local_image(services, api_url, token, record);
    auto local = co_await std::move(looking);
    if (local.failed) {
      base::log::warn(kLogTarget, "{}", kLocalReadWarning);
      co_return Slot{std::nullopt, true};
    }
    part = std::move(local.part);
    if (!part && services.cache) {
      if (const std::string* id = record_text(record, "id")) {
        auto taking = services.cache->take(companion_cache_key(api_url, token, *id));
        part = co_await std::move(taking);
      }
    }
    if (!part) part = inline_image_block(record);
  }
  if (!part) co_return Slot{};
  const std::string type = effective_type(record, *part);
  if (!wants_local_file(record) && is_inline_image_type(type)) co_return Slot{std::move(part), true};
  auto storing = as_document(services, record, *part, type);
  auto stored = co_await std::move(storing);
  co_return Slot{std::move(stored), true};
}

}  // namespace

boost::asio::awaitable<std::expected<Value, std::string>> build_attachment_content(
    std::shared_ptr<const Services> services, std::string api_url, std::string token, std::string prompt,
    Value attachments) {
  using Result = std::expected<Value, std::string>;
  if (!attachments.is_array() || attachments.empty()) co_return Result(Value(std::move(prompt)));

  std::vector<std::optional<Value>> slots(attachments.size());
  std::vector<Value> queued;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    auto resolving = resolve_record(*services, api_url, token, attachments[i]);
    auto slot = co_await std::move(resolving);
    if (slot.settled) {
      slots[i] = std::move(slot.part);
    } else {
      queued.push_back(attachments[i]);
      positions.push_back(i);
    }
  }
  if (!queued.empty()) {
    auto downloading = download_batch(services, api_url, token, std::move(queued));
    auto downloaded = co_await std::move(downloading);
    for (std::size_t q = 0; q < downloaded.size() && q < positions.size(); ++q) slots[positions[q]] = std::move(downloaded[q]);
  }

  Value parts = Value::array();
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    const Value& record = attachments[i];
    if (!slots[i]) {
      const std::string* name = record_text(record, "original_filename");
      const Value quoted = name ? Value(*name) : Value("attachment");
      co_return Result(std::unexpected("Could not load attachment " +
                                       quoted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    }
    if (auto context = screenshot_context_text(record)) parts.push_back(Value{{"type", "text"}, {"text", *context}});
    parts.push_back(std::move(*slots[i]));
  }
  if (!prompt.empty()) parts.push_back(Value{{"type", "text"}, {"text", std::move(prompt)}});
  if (parts.empty()) co_return Result(Value(std::move(prompt)));
  co_return Result(std::move(parts));
}

}  // namespace app_lib::companion_core::image_content
