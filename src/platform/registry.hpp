#pragma once
// The registry values the program reads, as an in-memory model. Key paths and value names are
// compared without regard to letter case. The process instance starts empty; when
// KORVEL_REGISTRY_FIXTURE names a JSON file, that file is loaded on first use:
//   {"HKEY_CURRENT_USER": {"Software\\Korvel\\Korvel": {"InstallSource": "microsoft_store",
//                                                      "HasAccepted": 1}}}
// (hive names may also be written "HKCU" and "HKLM"; a string is REG_SZ, an integer from 0 to
// 4294967295 is REG_DWORD).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

namespace platform::registry {

enum class Hive { CurrentUser, LocalMachine };

// Why a read failed, with the system's codes of each case.
enum class ReadError {
  NotFound = 2,           // ERROR_FILE_NOT_FOUND: key or value missing
  MoreData = 234,         // ERROR_MORE_DATA: the value does not fit the buffer
  UnsupportedType = 1630  // ERROR_UNSUPPORTED_TYPE: the value is of another type
};

// A REG_SZ value is kept as UTF-16 code units (so tests can store ill-formed text).
using Value = std::variant<std::u16string, std::uint32_t>;

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void set_string(Hive hive, std::string_view key, std::string_view name, std::u16string value);
  void set_string(Hive hive, std::string_view key, std::string_view name, std::string_view utf8);
  void set_dword(Hive hive, std::string_view key, std::string_view name, std::uint32_t value);
  void remove_value(Hive hive, std::string_view key, std::string_view name);
  void clear();

  // Reads a REG_SZ value into a buffer of `buffer_bytes` bytes, which must also hold the
  // terminating zero (a value of n UTF-16 units needs 2n + 2 bytes). Answers the units without
  // the terminating zero.
  std::expected<std::u16string, ReadError> get_string(Hive hive, std::string_view key,
                                                      std::string_view name,
                                                      std::size_t buffer_bytes = SIZE_MAX) const;
  // Reads a REG_DWORD value.
  std::expected<std::uint32_t, ReadError> get_dword(Hive hive, std::string_view key,
                                                    std::string_view name) const;

  // Adds the values of a JSON fixture (format above). Error: a text naming the fault.
  std::expected<void, std::string> load_json(std::string_view json_text);
  std::expected<void, std::string> load_file(const std::filesystem::path& path);

 private:
  void put(Hive hive, std::string_view key, std::string_view name, Value value);
  std::expected<Value, ReadError> find(Hive hive, std::string_view key,
                                       std::string_view name) const;

  mutable std::mutex mutex_;
  std::map<std::string, Value> values_;  // by folded "hive\key\0name"
};

// The process-wide instance: empty, or loaded from KORVEL_REGISTRY_FIXTURE on first use (a
// fixture that cannot be read leaves it empty).
Registry& registry();

}  // namespace platform::registry
