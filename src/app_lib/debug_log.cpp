#include "app_lib/debug_log.hpp"

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs/file.hpp"

namespace app_lib::debug_log {
namespace {

constexpr std::array<std::string_view, 12> kAdmittedPrefixes = {
    "app_lib::companion_core", "companion_core",          "app_lib::debug_log",
    "app_lib::native_glass",   "app_lib::windows_",       "app_lib::hotkeys_windows",
    "app_lib::auth_token",     "app_lib::audio_playback", "app_lib::mic_capture",
    "app_lib::whisper_stt",    "app_lib::whisper_worker", "app_lib::voice_assets",
};

// The admitted targets, and the warnings and errors of every target (for standard error only).
bool admitted_filter(base::log::Level level, std::string_view target) {
  return level <= base::log::Level::Warn || target_admitted(level, target);
}

std::optional<std::string_view> entry_level(base::log::Level level) {
  switch (level) {
    case base::log::Level::Error: return "error";
    case base::log::Level::Warn: return "warn";
    case base::log::Level::Info: return "info";
    case base::log::Level::Debug: return "debug";
    case base::log::Level::Trace: break;
  }
  return std::nullopt;
}

// Writes all of `data` to `fd`; false on any failure.
// Creates the folder and its missing parents (new folders 0700).
bool make_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return true;
  auto parent = folder.parent_path();
  if (!parent.empty() && parent != folder && !make_folders(parent)) return false;
  if (::mkdir(folder.c_str(), 0700) == 0) return true;
  return errno == EEXIST && std::filesystem::is_directory(folder, ec);
}

// The installed logger: made once and kept until the process ends.
std::mutex g_install_mutex;
std::atomic<Logger*> g_logger{nullptr};

}  // namespace

struct Logger::Ring {
  Ring() { slots.reserve(kRingCapacity); }
  std::vector<DebugLogEntry> slots;
  std::size_t oldest = 0;  // index of the oldest entry once the ring is full

  void push(DebugLogEntry entry) {
    if (slots.size() < kRingCapacity) {
      slots.push_back(std::move(entry));
      return;
    }
    slots[oldest] = std::move(entry);
    oldest = (oldest + 1) % kRingCapacity;
  }
  std::vector<DebugLogEntry> copy() const {
    std::vector<DebugLogEntry> out;
    out.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i) out.push_back(slots[(oldest + i) % slots.size()]);
    return out;
  }
};

nlohmann::ordered_json to_json(const DebugLogEntry& entry) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = entry.id;
  j["timestamp"] = entry.timestamp;
  j["level"] = entry.level;
  j["module"] = entry.module;
  j["message"] = entry.message;
  if (entry.metadata) j["metadata"] = *entry.metadata;
  return j;
}

LocalTime local_now() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int millis = static_cast<int>(ms % 1000);
  if (millis < 0) {
    millis += 1000;
    secs -= 1;
  }
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min,         tm.tm_sec,     millis};
}

std::string format_time_of_day(const LocalTime& t) {
  return fmt::format("{:02}:{:02}:{:02}.{:03}", t.hour, t.minute, t.second, t.millisecond);
}

std::string format_date_time(const LocalTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {}", t.year, t.month, t.day, format_time_of_day(t));
}

void write_to_stderr(std::string_view line) {
  // A missing or failing standard error is not a failure of the caller.
  (void)base::fs::write_all(STDERR_FILENO, line);
}

bool target_admitted(base::log::Level, std::string_view target) {
  for (auto prefix : kAdmittedPrefixes) {
    if (target.starts_with(prefix)) return true;
  }
  return false;
}

std::string_view module_of(std::string_view module_path) {
  auto pos = module_path.rfind("::");
  return pos == std::string_view::npos ? module_path : module_path.substr(pos + 2);
}

Logger::Logger(LoggerOptions options)
    : clock_(options.clock ? std::move(options.clock) : LocalClock(local_now)),
      stderr_writer_(options.stderr_writer ? std::move(options.stderr_writer)
                                           : LineWriter(write_to_stderr)),
      ring_(std::make_unique<Ring>()) {}

Logger::~Logger() = default;

bool Logger::set_emitter_once(Emitter emitter) {
  if (!emitter) return false;
  std::lock_guard lock(emitter_mutex_);
  if (has_emitter_.load(std::memory_order_acquire)) return false;
  emitter_ = std::move(emitter);
  has_emitter_.store(true, std::memory_order_release);
  return true;
}

void Logger::log_entry(const base::log::Record& record) {
  auto level = entry_level(record.level);
  if (!level) return;  // trace lies above the logger's maximum level
  if (!target_admitted(record.level, record.target)) {
    // A warning or error of another target reaches standard error, and only that.
    if (record.level > base::log::Level::Warn) return;
    try {
      stderr_writer_(fmt::format("[{}] [{}] [{}] {}\n", format_time_of_day(clock_()), *level,
                                 module_of(record.target), base::log::redact(record.message)));
    } catch (...) {
    }
    return;
  }

  DebugLogEntry entry;
  // The facade's target is the module path.
  entry.module = std::string(module_of(record.target));
  entry.level = std::string(*level);
  entry.message = base::log::redact(record.message);
  entry.timestamp = format_time_of_day(clock_());
  entry.id = next_id_.fetch_add(1, std::memory_order_relaxed);

  try {
    stderr_writer_(fmt::format("[{}] [{}] [{}] {}\n", entry.timestamp, entry.level, entry.module,
                               entry.message));
  } catch (...) {
  }

  if (has_emitter_.load(std::memory_order_acquire)) {
    try {
      emitter_(kDebugLogEvent, to_json(entry));
    } catch (...) {
      // A failed send is ignored.
    }
  }

  std::lock_guard lock(ring_mutex_);
  ring_->push(std::move(entry));
}

std::vector<DebugLogEntry> Logger::entries() const {
  std::lock_guard lock(ring_mutex_);
  return ring_->copy();
}

void install_logger(bool production_channel, Emitter emitter, LoggerOptions options) {
  if (production_channel) return;
  std::lock_guard lock(g_install_mutex);
  Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) {
    // Kept until the process ends: other threads may log at any time, even during exit.
    logger = new Logger(std::move(options));
    g_logger.store(logger, std::memory_order_release);
  }
  logger->set_emitter_once(std::move(emitter));
  bool registered = base::log::try_set_sink(
      [logger](const base::log::Record& record) { logger->log_entry(record); }, &admitted_filter);
  if (registered) base::log::set_max_level(base::log::Level::Debug);
}

void forget_installed_logger() {
  std::lock_guard lock(g_install_mutex);
  base::log::set_sink({});
  base::log::set_max_level(base::log::Level::Trace);
  // Kept reachable, as the installed one is.
  static auto* forgotten = new std::vector<Logger*>();
  if (Logger* old = g_logger.exchange(nullptr, std::memory_order_acq_rel)) forgotten->push_back(old);
}

std::vector<DebugLogEntry> get_debug_logs() {
  Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger ? logger->entries() : std::vector<DebugLogEntry>{};
}

nlohmann::ordered_json get_debug_logs_json() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& entry : get_debug_logs()) out.push_back(to_json(entry));
  return out;
}

std::optional<std::filesystem::path> ChannelLogFile::folder() const {
  if (!local_data_folder || local_data_folder->empty()) return std::nullopt;
  return *local_data_folder / "logs";
}

std::optional<std::filesystem::path> ChannelLogFile::path() const {
  auto dir = folder();
  if (!dir) return std::nullopt;
  return *dir / ((product_name.empty() ? std::string("Korvel") : product_name) + ".log");
}

std::string format_channel_line(const LocalTime& t, std::string_view channel,
                                std::string_view message) {
  return fmt::format("{} [{}] {}\n", format_date_time(t), channel, message);
}

void append(const ChannelLogFile& file, std::string_view channel, std::string_view message) {
  try {
    auto dir = file.folder();
    if (!dir || !make_folders(*dir)) return;
    auto path = *file.path();
    std::string line =
        format_channel_line(file.clock ? file.clock() : local_now(), channel, message);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)base::fs::write_all(fd, line);
    ::close(fd);
  } catch (...) {
    // Every failure drops the line.
  }
}

}  // namespace app_lib::debug_log