#pragma once
// The key-value store plugin: named JSON-object stores kept as files, loaded once per process and
// then shared in memory by everyone who opens the same file. Changes stay in memory until save().
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace shell {

class App;

// Writes a store's text to its file. Error: a text.
using StoreWriter = std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)>;

class KeyValueStore {
 public:
  KeyValueStore(std::filesystem::path path, nlohmann::ordered_json values, StoreWriter writer);

  const std::filesystem::path& path() const { return path_; }
  std::optional<nlohmann::ordered_json> get(std::string_view key) const;
  void set(std::string_view key, nlohmann::ordered_json value);
  // Whether the key was there.
  bool remove(std::string_view key);
  // Writes the whole object (compact) to the file, atomically. Error: the writer's text.
  std::expected<void, std::string> save() const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
  nlohmann::ordered_json values_;
  StoreWriter writer_;
};

// The open stores of one application (managed state).
class KeyValueStores {
 public:
  explicit KeyValueStores(StoreWriter writer = {});
  // The store of the file, loaded on first open: a missing file is an empty store; a file that
  // cannot be read, or is not one JSON object, fails with a text naming the file.
  std::expected<std::shared_ptr<KeyValueStore>, std::string> open(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  StoreWriter writer_;
  std::map<std::filesystem::path, std::shared_ptr<KeyValueStore>> open_;
};

// The application's stores: the managed ones, registered with the default writer on first use.
KeyValueStores& key_value_stores(const App& app);

}  // namespace shell
