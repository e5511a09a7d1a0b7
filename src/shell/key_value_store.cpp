#include "shell/key_value_store.hpp"

#include <fmt/format.h>

#include "base/fs/atomic_write.hpp"
#include "base/fs/file.hpp"
#include "shell/app.hpp"

namespace shell {
namespace {

constexpr std::size_t kMaxStoreBytes = 16 * 1024 * 1024;

}  // namespace

KeyValueStore::KeyValueStore(std::filesystem::path path, nlohmann::ordered_json values, StoreWriter writer)
    : path_(std::move(path)), values_(std::move(values)), writer_(std::move(writer)) {}

std::optional<nlohmann::ordered_json> KeyValueStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void KeyValueStore::set(std::string_view key, nlohmann::ordered_json value) {
  std::lock_guard lock(mutex_);
  values_[std::string(key)] = std::move(value);
}

bool KeyValueStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  return values_.erase(std::string(key)) > 0;
}

std::expected<void, std::string> KeyValueStore::save() const {
  std::string text;
  {
    std::lock_guard lock(mutex_);
    text = values_.dump();
  }
  return writer_(path_, text);
}

KeyValueStores::KeyValueStores(StoreWriter writer) : writer_(std::move(writer)) {
  if (!writer_) writer_ = [](const std::filesystem::path& path, std::string_view bytes) {
    return base::fs::write_file_atomically(path, bytes);
  };
}

std::expected<std::shared_ptr<KeyValueStore>, std::string> KeyValueStores::open(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(path); it != open_.end()) return it->second;
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  auto read = base::fs::read_file(path, kMaxStoreBytes);
  if (read) {
    values = nlohmann::ordered_json::parse(*read, nullptr, false);
    if (values.is_discarded() || !values.is_object())
      return std::unexpected(fmt::format("the store {} is not a JSON object", path.string()));
  } else if (read.error().kind == base::fs::ReadFailure::Kind::TooLarge) {
    return std::unexpected(fmt::format("the store {} is too large", path.string()));
  } else if (read.error().kind != base::fs::ReadFailure::Kind::NotFound) {
    return std::unexpected(fmt::format("could not read the store {}: {}", path.string(), read.error().message));
  }
  auto store = std::make_shared<KeyValueStore>(path, std::move(values), writer_);
  open_.emplace(path, store);
  return store;
}

KeyValueStores& key_value_stores(const App& app) {
  if (auto stores = app.try_state<KeyValueStores>()) return *stores;
  App handle = app;
  handle.manage(std::make_shared<KeyValueStores>());
  return *app.try_state<KeyValueStores>();
}

}  // namespace shell
