#include "app_lib/companion_core/image_content/download.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "app_lib/companion_core/file_content.hpp"
#include "app_lib/companion_core/image_content/parts.hpp"
#include "app_lib/local_image_assets/identity.hpp"
#include "base/async/event.hpp"
#include "base/async/runtime.hpp"
#include "base/log.hpp"
#include "base/net/http.hpp"
#include "base/net/url.hpp"
#include "base/text/base64.hpp"

#include <boost/asio/this_coro.hpp>

namespace app_lib::companion_core::image_content {

using Value = nlohmann::json;

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string debug_id(const Value& record) {
  const auto it = record.is_object() ? record.find("id") : record.end();
  if (!record.is_object() || it == record.end()) return "None";
  return "Some(" + it->dump() + ")";
}

std::string json_id(const Value& record) {
  const auto it = record.is_object() ? record.find("id") : record.end();
  if (!record.is_object() || it == record.end()) return "null";
  return it->dump();
}

boost::asio::awaitable<std::optional<Value>> store_as_document(std::shared_ptr<const Services> services, Value record,
                                                                std::string body) {
  auto folder = services->runtime_state_dir ? services->runtime_state_dir() : std::nullopt;
  if (!folder) co_return std::nullopt;
  auto storing = base::async::run_blocking([&] {
    return file_content::store_document(
        *folder, record, std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  });
  auto stored = co_await std::move(storing);
  if (!stored) {
    base::log::warn(file_content::kLogTarget, "Could not prepare a local document attachment");
    co_return std::nullopt;
  }
  co_return std::move(*stored);
}

boost::asio::awaitable<std::optional<Value>> download_one(std::shared_ptr<const Services> services,
                                                           std::string base_url, std::string token, Value record) {
  auto resolved = resolve_image_url(base_url, record);
  if (!resolved) co_return std::nullopt;
  base::net::RequestOptions options;
  options.timeout = services->download_timeout;
  options.max_redirects = 0;
  options.max_body_bytes = kMaxDownloadBytes;
  base::net::Headers headers = {
      {std::string(local_image_assets::identity::kProtocolHeader),
       std::string(local_image_assets::identity::kProtocolVersion)},
      {"Authorization", "Bearer " + token}};
  auto asking = base::net::request("GET", *resolved, std::move(headers), {}, options);
  auto answer = co_await std::move(asking);
  if (!answer) {
    if (answer.error().kind == base::net::ErrorKind::TooLarge)
      base::log::warn(kLogTarget, "Image {} exceeds size limit", debug_id(record));
    else
      base::log::warn(kLogTarget, "Failed to download image {}", json_id(record));
    co_return std::nullopt;
  }
  if (!answer->ok()) {
    base::log::warn(kLogTarget, "Image download failed with HTTP {} {} for {}", answer->status,
                    base::net::status_reason(answer->status), debug_id(record));
    co_return std::nullopt;
  }
  if (answer->body.size() > kMaxDownloadBytes) co_return std::nullopt;
  const std::string* declared = record_text(record, "content_type");
  const std::string type = declared ? *declared : std::string("application/octet-stream");
  const auto local = record.find("as_local_file");
  const bool as_file = local != record.end() && local->is_boolean() && local->get<bool>();
  if (as_file || !is_inline_image_type(type)) {
    auto storing = store_as_document(services, std::move(record), std::move(answer->body));
    co_return co_await std::move(storing);
  }
  co_return image_block(type, base::text::base64_encode(answer->body));
}

// The downloads' shared progress: the next record to start and the results in record order.
struct Batch {
  std::shared_ptr<const Services> services;
  std::string base_url;
  std::string token;
  std::vector<Value> records;
  std::vector<std::optional<Value>> results;
  std::size_t next = 0;
  std::size_t running = 0;
  std::mutex mutex;
  base::async::Event done;
};

boost::asio::awaitable<void> worker(std::shared_ptr<Batch> batch) {
  // Workers may run on several threads: the index and the results are taken under the batch's
  // mutex, never across a wait.
  for (;;) {
    std::size_t index;
    {
      std::lock_guard lock(batch->mutex);
      if (batch->next >= batch->records.size()) break;
      index = batch->next++;
    }
    std::optional<Value> part;
    try {
      auto fetching = download_one(batch->services, batch->base_url, batch->token, batch->records[index]);
      part = co_await std::move(fetching);
    } catch (const std::exception& e) {
      base::log::warn(kLogTarget, "Failed to download image {}", json_id(batch->records[index]));
    }
    std::lock_guard lock(batch->mutex);
    batch->results[index] = std::move(part);
  }
  bool last;
  {
    std::lock_guard lock(batch->mutex);
    last = --batch->running == 0;
  }
  if (last) batch->done.set();
}

}  // namespace

std::optional<std::string> download_base_url(std::string_view api_url) {
  const std::string base = strip_api_suffix(api_url) + "/";
  if (!base::net::parse_url(base)) return std::nullopt;
  return base;
}

std::optional<std::string> resolve_image_url(const std::string& base_url, const Value& record) {
  const std::string* url = record_text(record, "url");
  if (!url) return std::nullopt;
  std::string_view reference = *url;
  while (reference.starts_with('/')) reference.remove_prefix(1);
  auto resolved = base::net::resolve_url(base_url, reference);
  if (!resolved) {
    base::log::warn(kLogTarget, "Cannot resolve image URL: {}", *url);
    return std::nullopt;
  }
  auto base = base::net::parse_url(base_url);
  auto target = base::net::parse_url(*resolved);
  if (!base || !target || lower(target->host) != lower(base->host) || target->origin() != base->origin() ||
      target->has_userinfo) {
    base::log::warn(kLogTarget, "Image URL host mismatch: {}", *resolved);
    return std::nullopt;
  }
  return target->str();
}

boost::asio::awaitable<std::vector<std::optional<Value>>> download_batch(std::shared_ptr<const Services> services,
                                                                          std::string api_url, std::string token,
                                                                          std::vector<Value> records) {
  std::vector<std::optional<Value>> none(records.size());
  auto base_url = download_base_url(api_url);
  if (!base_url) {
    base::log::warn(kLogTarget, "Cannot parse API URL for image downloads: {}", api_url);
    co_return none;
  }
  auto batch = std::make_shared<Batch>();
  batch->services = std::move(services);
  batch->base_url = std::move(*base_url);
  batch->token = std::move(token);
  batch->records = std::move(records);
  batch->results.resize(batch->records.size());
  const std::size_t workers = std::min(kDownloadsAtOnce, batch->records.size());
  if (workers == 0) co_return none;
  batch->running = workers;
  const auto executor = co_await boost::asio::this_coro::executor;
  for (std::size_t i = 0; i < workers; ++i) base::async::spawn(executor, worker(batch), kLogTarget);
  co_await batch->done.wait();
  co_return std::move(batch->results);
}

}  // namespace app_lib::companion_core::image_content
