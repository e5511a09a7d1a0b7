#include "platform/registry.hpp"

#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>
#include <unicode/unistr.h>

#include "base/json/text.hpp"
#include "base/fs/file.hpp"
#include "base/text/utf8.hpp"

namespace platform::registry {
namespace {

constexpr std::size_t kFixtureLimit = 16 * 1024 * 1024;

std::string fold(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .foldCase()
      .toUTF8String(out);
  return out;
}

std::string slot(Hive hive, std::string_view key, std::string_view name) {
  std::string out = hive == Hive::CurrentUser ? "HKCU\\" : "HKLM\\";
  out += fold(key);
  out.push_back('\0');
  out += fold(name);
  return out;
}

std::optional<Hive> hive_named(std::string_view name) {
  if (name == "HKEY_CURRENT_USER" || name == "HKCU") return Hive::CurrentUser;
  if (name == "HKEY_LOCAL_MACHINE" || name == "HKLM") return Hive::LocalMachine;
  return std::nullopt;
}

}  // namespace

Registry::Registry() = default;
Registry::~Registry() = default;

void Registry::put(Hive hive, std::string_view key, std::string_view name, Value value) {
  std::lock_guard lock(mutex_);
  values_[slot(hive, key, name)] = std::move(value);
}

void Registry::set_string(Hive hive, std::string_view key, std::string_view name,
                          std::u16string value) {
  put(hive, key, name, std::move(value));
}

void Registry::set_string(Hive hive, std::string_view key, std::string_view name,
                          std::string_view utf8) {
  put(hive, key, name, base::text::utf8_to_utf16(utf8));
}

void Registry::set_dword(Hive hive, std::string_view key, std::string_view name,
                         std::uint32_t value) {
  put(hive, key, name, value);
}

void Registry::remove_value(Hive hive, std::string_view key, std::string_view name) {
  std::lock_guard lock(mutex_);
  values_.erase(slot(hive, key, name));
}

void Registry::clear() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

std::expected<Value, ReadError> Registry::find(Hive hive, std::string_view key,
                                               std::string_view name) const {
  const std::string wanted = slot(hive, key, name);
  std::lock_guard lock(mutex_);
  const auto it = values_.find(wanted);
  if (it == values_.end()) return std::unexpected(ReadError::NotFound);
  return it->second;
}

std::expected<std::u16string, ReadError> Registry::get_string(Hive hive, std::string_view key,
                                                              std::string_view name,
                                                              std::size_t buffer_bytes) const {
  auto value = find(hive, key, name);
  if (!value) return std::unexpected(value.error());
  auto* text = std::get_if<std::u16string>(&*value);
  if (text == nullptr) return std::unexpected(ReadError::UnsupportedType);
  if (buffer_bytes / 2 < text->size() + 1) return std::unexpected(ReadError::MoreData);
  return std::move(*text);
}

std::expected<std::uint32_t, ReadError> Registry::get_dword(Hive hive, std::string_view key,
                                                            std::string_view name) const {
  auto value = find(hive, key, name);
  if (!value) return std::unexpected(value.error());
  const auto* number = std::get_if<std::uint32_t>(&*value);
  if (number == nullptr) return std::unexpected(ReadError::UnsupportedType);
  return *number;
}

std::expected<void, std::string> Registry::load_json(std::string_view json_text) {
  const auto root = base::json::parse_outside_or_discarded(json_text);
  if (root.is_discarded()) return std::unexpected("registry fixture: not valid JSON");
  if (!root.is_object()) return std::unexpected("registry fixture: not a JSON object");

  std::map<std::string, Value> loaded;
  for (const auto& [hive_name, keys] : root.items()) {
    const auto hive = hive_named(hive_name);
    if (!hive) return std::unexpected("registry fixture: unknown hive " + hive_name);
    if (!keys.is_object()) return std::unexpected("registry fixture: " + hive_name + " is not an object");
    for (const auto& [key, names] : keys.items()) {
      if (!names.is_object()) return std::unexpected("registry fixture: key " + key + " is not an object");
      for (const auto& [name, value] : names.items()) {
        if (value.is_string()) {
          loaded[slot(*hive, key, name)] = base::text::utf8_to_utf16(value.get<std::string>());
        } else if (value.is_number_unsigned() &&
                   value.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
          loaded[slot(*hive, key, name)] = static_cast<std::uint32_t>(value.get<std::uint64_t>());
        } else {
          return std::unexpected("registry fixture: value " + name +
                                 " is neither a string nor a 32-bit unsigned integer");
        }
      }
    }
  }
  std::lock_guard lock(mutex_);
  for (auto& [k, v] : loaded) values_[k] = std::move(v);
  return {};
}

std::expected<void, std::string> Registry::load_file(const std::filesystem::path& path) {
  auto text = base::fs::read_file(path, kFixtureLimit);
  if (!text) {
    if (text.error().kind == base::fs::ReadFailure::Kind::TooLarge) {
      return std::unexpected("registry fixture: file is too large");
    }
    return std::unexpected("registry fixture: " + text.error().message);
  }
  return load_json(*text);
}

Registry& registry() {
  static Registry& instance = [] () -> Registry& {
    static Registry r;
    if (const char* fixture = std::getenv("KORVEL_REGISTRY_FIXTURE"); fixture && *fixture) {
      (void)r.load_file(fixture);
    }
    return r;
  }();
  return instance;
}

}  // namespace platform::registry
