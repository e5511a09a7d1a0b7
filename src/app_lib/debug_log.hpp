#pragma once
// The program's logger and its two diagnostic outputs:
// - the debug log (not on the production channel): the sink of base::log that admits the
//   records of a fixed list of targets, writes each to standard error, sends it to every window
//   as "debug-log" and keeps the newest 2000 in memory for `get_debug_logs`; the warnings and
//   errors of other targets go to standard error only. Without it (the production channel,
//   before the setup) base::log itself writes warnings and errors to standard error. Messages
//   pass through base::log::redact on every path;
// - the channel file log: `append` adds one line for a named channel ("voice",
//   "extension-setup", "webview") to the shared log file, on every release channel.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace app_lib::debug_log {

inline constexpr std::size_t kRingCapacity = 2000;
inline constexpr std::string_view kDebugLogEvent = "debug-log";

// One admitted record.
struct DebugLogEntry {
  std::uint64_t id = 0;
  std::string timestamp;  // local time of day, "09:41:07.512"
  std::string level;      // "error", "warn", "info" or "debug"
  std::string module;     // last "::" segment of the module path
  std::string message;
  std::optional<nlohmann::ordered_json> metadata;  // never filled by the logger

  friend bool operator==(const DebugLogEntry&, const DebugLogEntry&) = default;
};

// {"id":…,"timestamp":…,"level":…,"module":…,"message":…} and "metadata" only when present.
nlohmann::ordered_json to_json(const DebugLogEntry& entry);

// A broken-down local wall-clock time.
struct LocalTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};
using LocalClock = std::function<LocalTime()>;
LocalTime local_now();  // the system clock in the local time zone

std::string format_time_of_day(const LocalTime& t);  // "09:41:07.512"
std::string format_date_time(const LocalTime& t);    // "2025-03-14 09:41:07.512"

// Sends an event with its payload to every window (the application handle's emit to all).
using Emitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;
// Writes one whole line (with its line feed) to standard error.
using LineWriter = std::function<void(std::string_view line)>;
void write_to_stderr(std::string_view line);

// True when the target begins with one of the twelve admitted prefixes; the level is not
// looked at.
bool target_admitted(base::log::Level level, std::string_view target);
// The last "::"-separated segment of a module path ("" for "").
std::string_view module_of(std::string_view module_path);

struct LoggerOptions {
  LocalClock clock;     // empty: local_now
  LineWriter stderr_writer;  // empty: write_to_stderr
};

// The logger's state: the id counter, the ring of the newest entries and the emitter.
// The program has one, made by install_logger; tests make their own.
class Logger {
 public:
  explicit Logger(LoggerOptions options = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Stores the emitter when none is stored yet; answers whether it was stored.
  bool set_emitter_once(Emitter emitter);

  // Records one record: a warning or error of a target that is not admitted goes to standard
  // error only; other records of such targets, and trace records (above the logger's maximum
  // level), are dropped; an admitted record is written to standard error, emitted as
  // "debug-log" and kept in the ring.
  void log_entry(const base::log::Record& record);
  void flush() {}

  // Copy of the ring, oldest first.
  std::vector<DebugLogEntry> entries() const;

 private:
  struct Ring;
  LocalClock clock_;
  LineWriter stderr_writer_;
  std::atomic<std::uint64_t> next_id_{0};
  std::mutex emitter_mutex_;
  std::atomic<bool> has_emitter_{false};
  Emitter emitter_;
  mutable std::mutex ring_mutex_;
  std::unique_ptr<Ring> ring_;
};

// Installs the program's logger as the sink of base::log, once per process. On the production
// channel nothing happens (warnings and errors reach standard error through base::log). The ring and the emitter are each stored only when their slot is
// empty; the maximum level becomes Debug only when the sink could be registered.
void install_logger(bool production_channel, Emitter emitter, LoggerOptions options = {});
// Tests: removes the sink, puts the maximum level back to Trace and forgets the installed logger
// (left allocated: a thread may still be writing to it), so the next install_logger installs
// afresh.
void forget_installed_logger();

// The entries of the installed logger, oldest first; empty when none is installed.
std::vector<DebugLogEntry> get_debug_logs();
// The same as a JSON array of entry objects.
nlohmann::ordered_json get_debug_logs_json();

// Where the channel lines go: the "logs" folder of the application's local data folder
// (LocalAppData joined with the application identifier), file "<product name>.log".
struct ChannelLogFile {
  std::optional<std::filesystem::path> local_data_folder;  // empty: could not be resolved
  std::string product_name;                                // empty: "Korvel"
  LocalClock clock;                                        // empty: local_now

  std::optional<std::filesystem::path> folder() const;
  std::optional<std::filesystem::path> path() const;
};

// "2025-03-14 09:41:07.512 [voice] message\n"; the message is kept unchanged.
std::string format_channel_line(const LocalTime& t, std::string_view channel,
                                std::string_view message);

// Appends one line for the channel to the shared log file, creating the folder and file
// when missing. Never fails: every failure drops the line.
void append(const ChannelLogFile& file, std::string_view channel, std::string_view message);

}  // namespace app_lib::debug_log
